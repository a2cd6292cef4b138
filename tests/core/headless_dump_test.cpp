// The headless client's --dump file: a frame is in the file as soon as it is delivered, not once
// later frames have filled a buffer, so a reader of a pipe sees the stream as it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/headless.h"
#include "core/net.h"
#include "support/fake_host.h"

namespace ovrin::core::headless {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessDump, ASmallFrameReachesTheFileAtOnce) {
    auto host = test::FakeHost::start({});
    ASSERT_TRUE(host);
    StreamParams p;
    p.password = "pw";
    p.fps = 60;
    p.kbps = 5000;
    auto conn = net::connect("127.0.0.1", host->port(), p);
    ASSERT_TRUE(conn) << conn.error().text();
    conn->stats->ready = true;
    ASSERT_TRUE(host->waitForMediaClient(5s));

    auto path =
        std::filesystem::temp_directory_path() / ("ovrin-dump-whole-" + std::to_string(::getpid()));
    Options opts;
    opts.seconds = 30;
    auto dump = DumpWriter::open(path.string());
    ASSERT_TRUE(dump) << dump.error().text();
    opts.dump = *dump;
    std::ostringstream err;
    Result<void> result;
    std::thread loop([&] { result = headless::run(std::move(*conn), opts, err); });

    const Bytes frame = test::fakeFrame(1, true, 200);
    host->sendFrame(1, true, frame);
    // Nothing else is sent: the frame must not wait for more.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    std::error_code ec;
    auto size = [&] {
        auto n = std::filesystem::file_size(path, ec);
        return ec ? 0 : n;
    };
    while (std::chrono::steady_clock::now() < deadline && size() < frame.size())
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(size(), frame.size()) << err.str();

    host->closeControl();
    loop.join();
    std::filesystem::remove(path, ec);
}

}  // namespace
}  // namespace ovrin::core::headless
