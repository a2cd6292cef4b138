// ovrin-host under a viewer that floods Nacks: a connected viewer asks for its largest recent
// frame again and again, at the rate a real one managed (about 76 000 whole-frame Nacks a
// second), for 15 s, then leaves. The next viewer, behind a lossy link, must get its picture
// at once, and the host's memory must not have grown with what the flood asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/socket.h"
#include "support/host_program.h"
#include "support/lossy_relay.h"
#include "support/machine_load.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "wire/media.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Resident memory of `pid` in KiB (VmRSS), 0 when unreadable.
uint64_t residentKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// A 1-bit noise picture as an X bitmap file: encoded frames of it are large, so a whole-frame
// Nack asks for many fragments.
void writeNoiseBitmap(const fs::path& path, int width, int height) {
    std::mt19937 rng(53);
    std::ofstream out(path);
    out << "#define noise_width " << width << "\n#define noise_height " << height
        << "\nstatic unsigned char noise_bits[] = {\n";
    const int bytes = (width + 7) / 8 * height;
    for (int i = 0; i < bytes; ++i) out << "0x" << std::hex << (rng() & 0xFF) << ",";
    out << "};\n";
}

// Sends whole-frame Nacks for `frameId` of session `token` to 127.0.0.1:`udpPort` at about
// `perSecond`, from a socket of its own, until stopped.
class NackFlood {
  public:
    NackFlood(uint16_t udpPort, uint32_t token, uint32_t frameId, uint64_t perSecond)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(udpPort);
        thread_ = std::thread([this, to, token, frameId, perSecond] {
            const Bytes nack = wire::Nack{token, frameId, {}}.encode();
            const uint64_t start = monotonicUs();
            while (!stop_.load()) {
                const uint64_t due = (monotonicUs() - start) * perSecond / 1'000'000;
                for (; sent_.load() < due && !stop_.load(); sent_.fetch_add(1))
                    ::sendto(fd_.get(), nack.data(), nack.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~NackFlood() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t sent() const { return sent_.load(); }

  private:
    Fd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

TEST(HostNackFlood, NextViewerGetsItsPictureAtOnceAndMemoryStaysBounded) {
    std::string why;
    auto xvfb = Xvfb::start({640, 480, 24, {}}, &why);
    ASSERT_TRUE(xvfb) << why;
    const fs::path home = freshTestFolder("ovrin-nack-flood");
    writeNoiseBitmap(home / "noise.xbm", 640, 480);
    ASSERT_EQ(xvfb->run("xsetroot -bitmap '" + (home / "noise.xbm").string() + "'"), 0);

    uint16_t port = 0;
    auto host = startHostProgram(port, "123456", programEnv(home, xvfb->display()));
    ASSERT_TRUE(host) << "host did not start";
    auto options = viewerOptions(port, "123456", 20000);

    auto attacker = TestClient::connect(options, &why);
    ASSERT_TRUE(attacker) << why;
    ASSERT_EQ(attacker->ack().status, 0);
    attacker->startMedia();
    // The noise picture's keyframe is the large frame. A small frame after it can complete
    // first while the keyframe's lost fragments are still being resent, so the largest is
    // picked once the keyframe is in.
    ASSERT_TRUE(attacker->waitForFrame([](const TestClient::Frame& f) { return f.key; }, 20s))
        << host->stdoutText();
    const auto frames = attacker->frames();
    const auto largest = *std::max_element(
        frames.begin(), frames.end(), [](auto& a, auto& b) { return a.fragments < b.fragments; });
    ASSERT_GE(largest.fragments, 20) << "the noise picture should make large frames";
    const uint64_t before = residentKib(host->pid());
    ASSERT_GT(before, 0u);

    uint64_t peak = before;
    {
        // The flood is the test's own thread, and the host's real-time media threads answer it
        // on the same cores: at ordinary priority on a busy machine it fell to a tenth of its
        // rate and short of its size. Above ordinary programs it floods as a viewer on its own
        // machine would.
        std::optional<NackFlood> flood;
        {
            ThreadsStartedAboveLoad floodAbove;
            flood.emplace(attacker->ack().udpPort, attacker->ack().token, largest.id, 76'000);
        }
        // At least 15 s and half a million Nacks: a loaded machine sends them more slowly, so
        // the flood lasts until it has sent them, within a generous deadline.
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + 60s;
        while ((std::chrono::steady_clock::now() < start + 15s || flood->sent() < 500'000u) &&
               std::chrono::steady_clock::now() < deadline) {
            peak = std::max(peak, residentKib(host->pid()));
            std::this_thread::sleep_for(100ms);
        }
        flood->stop();
        ASSERT_GE(flood->sent(), 500'000u) << "the flood never reached its size";
    }
    attacker.reset();  // the flooding viewer leaves

    // The next viewer sits behind a real 5% loss, so its picture needs the repair the flood
    // leaned on. The relay's and the viewer's threads run above ordinary programs, so that on a
    // busy machine the time to the picture is the host's doing, not the test's own.
    ThreadsStartedAboveLoad nextAbove;
    LossyRelay::Options lossy;
    lossy.dropPercentToClient = 5;
    auto relay = LossyRelay::start(port + 1, lossy, &why);
    ASSERT_TRUE(relay) << why;
    options.udpPort = relay->port();
    // A loaded machine may answer a Nack late: the viewer waits for its repairs rather than
    // giving their frames up.
    options.giveUpAfter = 5s;
    const auto t0 = std::chrono::steady_clock::now();
    auto next = TestClient::connect(options, &why);
    ASSERT_TRUE(next) << why;
    ASSERT_EQ(next->ack().status, 0);
    next->startMedia();
    // The picture is the first keyframe: a small frame sent after it can complete while the
    // keyframe's lost fragments are still being resent.
    const auto picture = next->waitForFrame([](const TestClient::Frame& f) { return f.key; },
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                3s - (std::chrono::steady_clock::now() - t0)));
    EXPECT_TRUE(picture) << "the next viewer got no picture within 3 s\n" << host->stdoutText();
    // Fragments lost after the keyframe are repaired in the frames that follow it.
    EXPECT_TRUE(waitUntil([&] { return next->stats().fragmentsResent > 0; }, 30s))
        << relay->counts().droppedToClient << " fragments lost on the way, none resent";
    peak = std::max(peak, residentKib(host->pid()));
    // The flood asked for about 150 million fragments; holding even its requests would take
    // far more than this.
    EXPECT_LT(peak, before + 16 * 1024)
        << "resident memory " << before << " KiB before the flood, " << peak << " KiB at most";

    next.reset();
    host.reset();
    xvfb.reset();
    fs::remove_all(home);
}

}  // namespace
