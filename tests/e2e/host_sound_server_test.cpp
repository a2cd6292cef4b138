// ovrin-host beside a sound server that accepts connections and then never answers (a private
// PulseAudio under SIGSTOP): a viewer that asks for audio streams without it within seconds and
// is told so, and a viewer without audio is never held up by another start waiting on the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/host_program.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/test_client.h"
#include "support/test_folder.h"
#include "support/xvfb.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the issue allows from connecting to a moving picture.
constexpr auto streamingWithin = 5s;

class FrozenSoundServer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        pulse_ = PulseServer::start(&why);  // PULSE_SERVER of this process, so of the host
        if (!pulse_) GTEST_SKIP() << "PulseAudio unavailable: " << why;
        xvfb_ = Xvfb::start({640, 480, 24, {}}, &why);
        ASSERT_TRUE(xvfb_) << why;
        home_ = freshTestFolder("ovrin-sound");
        host_ = startHostProgram(port_, "123456", programEnv(home_, xvfb_->display()));
        ASSERT_TRUE(host_) << "host did not start";
        ASSERT_EQ(::kill(pulse_->pid(), SIGSTOP), 0);
        frozen_ = true;
    }
    void TearDown() override {
        // The sound server always runs again, whatever failed on the way.
        if (frozen_) ::kill(pulse_->pid(), SIGCONT);
        host_.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }
    TestClient::Options viewer(bool audio) const {
        auto o = viewerOptions(port_, "123456", 4000);
        if (audio) o.hello.flags |= wire::HelloFlags::audio;
        return o;
    }
    size_t linesWith(const std::string& text) const {
        const std::string out = host_->stdoutText();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    }
    // Connects and waits for the first frame; the time from connecting to it.
    std::chrono::steady_clock::duration streamFrom(const TestClient::Options& o,
                                                   std::unique_ptr<TestClient>& client) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string why;
        client = TestClient::connect(o, &why);
        EXPECT_TRUE(client) << why;
        if (!client) return std::chrono::hours(1);
        EXPECT_EQ(client->ack().status, 0);
        client->startMedia();
        EXPECT_TRUE(client->waitForFrameCount(1, 20s)) << "no picture";
        return std::chrono::steady_clock::now() - t0;
    }

    std::unique_ptr<PulseServer> pulse_;
    std::unique_ptr<Xvfb> xvfb_;
    fs::path home_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> host_;
    bool frozen_ = false;
};

TEST_F(FrozenSoundServer, AViewerAskingForAudioStreamsWithoutItAndIsToldWhy) {
    std::unique_ptr<TestClient> client;
    const auto took = streamFrom(viewer(true), client);
    ASSERT_TRUE(client);
    EXPECT_LT(took, streamingWithin) << host_->stdoutText();
    EXPECT_FALSE(client->ack().flags & wire::HelloFlags::audio) << "audio granted without a server";
    // The line follows the HelloAck, so it may come after the first picture.
    EXPECT_TRUE(host_->waitForOutput("audio=false (sound server not answering)", 10s))
        << host_->stdoutText();
    EXPECT_EQ(linesWith("audio=false (sound server not answering)"), 1u) << host_->stdoutText();
}

TEST_F(FrozenSoundServer, AViewerWithoutAudioIsNotHeldByAStartWaitingOnTheServer) {
    const size_t capturesBefore = linesWith("capture: display ");
    auto first = std::async(std::launch::async, [&] {
        std::string why;
        return TestClient::connect(viewer(true), &why);
    });
    // The audio viewer's start is under way (its capture runs) before the second one connects.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (linesWith("capture: display ") == capturesBefore &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(linesWith("capture: display "), capturesBefore) << host_->stdoutText();

    std::unique_ptr<TestClient> second;
    const auto took = streamFrom(viewer(false), second);
    ASSERT_TRUE(second);
    EXPECT_LT(took, streamingWithin) << host_->stdoutText();
    first.wait();
}

// The headless client as a user runs it: connected without the audio it asked for, it says so
// once connected and in every statistics line.
TEST_F(FrozenSoundServer, TheHeadlessClientShowsTheSessionHasNoSound) {
    auto env = programEnv(home_, xvfb_->display());
    auto client = Process::start({builtProgram("ovrin"), "127.0.0.1", "--headless", "--port",
                                  std::to_string(port_), "--password", "123456", "--seconds", "3"},
                                 env);
    ASSERT_TRUE(client);
    const auto status = client->wait(30s);
    ASSERT_TRUE(status) << "the headless client did not end";
    const std::string err = client->stderrText();
    EXPECT_EQ(*status, 0) << err;
    EXPECT_NE(err.find(", audio false,"), std::string::npos) << err;
    EXPECT_NE(err.find("  音频 关\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("音频包"), std::string::npos) << err;
}

}  // namespace
