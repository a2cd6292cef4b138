// The viewer window's sound on Qt's offscreen platform, against the scripted fake host: the sound
// output connects while the window goes on without it, and is attached when it is ready; an
// output that becomes ready only after its session went (the window closed, a reconnect, the
// controller dropped) is stopped and never attached. The outputs here connect only when the test
// lets them, as a sound server that does not answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_output.h"
#include "support/fake_host.h"
#include "viewer/test_card.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window_fixture.h"

namespace ovrin::viewer {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

const auto* const kQt = testing::AddGlobalTestEnvironment(new test::QtWindowEnvironment(
    test::QtWindowEnvironment::Platform::offscreen, "viewer_window_sound_tests"));

// The outputs of one window, numbered in the order their connects began. Each connect waits
// until the test releases it. A window that waits for one fails rather than hangs: after a
// long limit the connect gives up, as a sound server that never answers is given up.
class SoundGate : public std::enable_shared_from_this<SoundGate> {
  public:
    AudioPlayer::OutputFactory factory() {
        return [self = shared_from_this()] { return std::make_unique<Output>(self); };
    }
    // Lets the connects numbered below `n` finish.
    void release(int n) {
        std::lock_guard l(mu_);
        released_ = n;
        cv_.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, 20s, [&] { return entered_ >= n; });
    }
    int returned() const {
        std::lock_guard l(mu_);
        return returned_;
    }
    // Whether output `i` is started and not stopped.
    bool running(int i) const {
        std::lock_guard l(mu_);
        return renders_.count(i) > 0;
    }
    int stops(int i) const {
        std::lock_guard l(mu_);
        auto it = stops_.find(i);
        return it == stops_.end() ? 0 : it->second;
    }
    // Pulls `n` frames from running output `i`, as the sound server would.
    bool pull(int i, int64_t n, float* left, float* right) const {
        std::lock_guard l(mu_);
        auto it = renders_.find(i);
        if (it == renders_.end()) return false;
        it->second(n, left, right);
        return true;
    }

  private:
    class Output : public platform::AudioOutput {
      public:
        explicit Output(std::shared_ptr<SoundGate> gate) : gate_(std::move(gate)) {}
        ~Output() override { stop(); }
        Result<void> start(Render render) override {
            std::unique_lock l(gate_->mu_);
            index_ = gate_->entered_++;
            gate_->cv_.notify_all();
            const bool go = gate_->cv_.wait_for(l, 30s, [&] { return gate_->released_ > index_; });
            ++gate_->returned_;
            if (!go) return fail("sound server not answering");
            gate_->renders_[index_] = std::move(render);
            return {};
        }
        void stop() override {
            std::lock_guard l(gate_->mu_);
            if (index_ >= 0 && gate_->renders_.erase(index_)) ++gate_->stops_[index_];
        }

      private:
        std::shared_ptr<SoundGate> gate_;
        int index_ = -1;
    };

    mutable std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0, released_ = 0, returned_ = 0;
    std::map<int, platform::AudioOutput::Render> renders_;
    std::map<int, int> stops_;
};

struct Window {
    std::unique_ptr<test::FakeHost> host;
    std::shared_ptr<ViewerController> controller;
    std::shared_ptr<SoundGate> sound = std::make_shared<SoundGate>();
    std::vector<ViewerInfo> reconnected;
};

// A window on a session that was granted audio, its outputs behind `sound`. `connect` is the
// reconnect's handshake (the real one when empty).
void openWindow(Window& w, ViewerController::Parts parts = {}) {
    test::FakeHost::Options ho;
    ho.width = 320;
    ho.height = 240;
    ho.grantRequest = true;
    w.host = test::FakeHost::start(ho);
    ASSERT_TRUE(w.host);
    ViewerParams p = test::fakeHostParams(*w.host);
    p.audio = true;
    auto session = ViewerSession::connect(p);
    ASSERT_TRUE(session->info().audio) << "the host did not grant audio";
    parts.audioOutput = w.sound->factory();
    w.controller = ViewerController::create(session, {}, std::move(parts));
    w.controller->onReconnected = [&w](const ViewerInfo& info) { w.reconnected.push_back(info); };
    // The output's connect began and waits; the window was made without waiting for it.
    ASSERT_TRUE(w.sound->waitEntered(1));
    ASSERT_EQ(w.sound->returned(), 0) << "the window waited for its sound output to connect";
}

// `count` packets of 240 stereo frames, every sample `value`, from sequence `first` on.
void sendSound(test::FakeHost& host, uint32_t first, int count, int16_t value) {
    const std::vector<int16_t> samples(480, value);
    for (int i = 0; i < count; ++i) host.sendAudio(first + static_cast<uint32_t>(i), 2, samples);
}

TEST(ViewerWindowSound, ThePictureShowsWhileTheOutputConnectsAndTheSoundPlaysOnceItIsReady) {
    Window w;
    openWindow(w);
    w.controller->show();
    ASSERT_TRUE(w.host->waitForMediaClient(5s));
    auto frames = test::encodeTestCard(false, 320, 240, 3);
    for (uint32_t i = 0; i < frames.size(); ++i)
        w.host->sendFrame(i + 1, frames[i].key, frames[i].data);
    ASSERT_TRUE(pumpUntil([&] { return w.controller->view()->paintedFrames() >= 1; }));
    EXPECT_EQ(w.sound->returned(), 0) << "the picture waited for the sound output";
    EXPECT_FALSE(w.controller->audio());

    w.sound->release(1);
    ASSERT_TRUE(pumpUntil([&] { return w.controller->audio() != nullptr; }))
        << "the output that became ready was not attached";
    // The host's sound now reaches the output: past the player's 30 ms pre-buffer it plays.
    sendSound(*w.host, 1, 8, 16384);
    ASSERT_TRUE(pumpUntil([&] { return w.controller->audio()->queued() >= 1440; }));
    std::vector<float> left(480), right(480);
    ASSERT_TRUE(w.sound->pull(0, 480, left.data(), right.data()));
    EXPECT_FLOAT_EQ(left[0], 0.5f);
    EXPECT_FLOAT_EQ(right[479], 0.5f);
    w.controller->close();
    EXPECT_EQ(w.sound->stops(0), 1);
}

TEST(ViewerWindowSound, AnOutputReadyOnlyAfterItsSessionWentIsStoppedAndNeverAttached) {
    // The reconnect's handshake waits for the test in the "while reconnecting" case.
    struct ConnectGate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = true;
    };
    struct Case {
        const char* name;
        bool holdReconnect;
        std::function<void(Window&)> end;
        bool reconnects;
    };
    const auto reconnect = [](Window& w) {
        ViewerParams p = w.controller->lastGoodParams();
        p.fps = 50;
        w.controller->reconnect(p);
    };
    const Case cases[] = {
        {"window closed", false, [](Window& w) { w.controller->close(); }, false},
        {"controller dropped", false, [](Window& w) { w.controller.reset(); }, false},
        {"reconnected", false,
         [&](Window& w) {
             reconnect(w);
             ASSERT_TRUE(pumpUntil([&] { return !w.reconnected.empty(); }));
         },
         true},
        // The old session is closed and the new one not there yet: the window still refers to
        // the closed one.
        {"while reconnecting", true, reconnect, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto gate = std::make_shared<ConnectGate>();
        gate->open = !k.holdReconnect;
        ViewerController::Parts parts;
        parts.connect = [gate](const ViewerParams& p, const ConnectOptions& o) {
            std::unique_lock l(gate->mu);
            gate->cv.wait_for(l, 30s, [&] { return gate->open; });
            l.unlock();
            return ViewerSession::connect(p, o);
        };
        Window w;
        openWindow(w, parts);
        if (HasFatalFailure()) return;
        w.controller->show();
        ASSERT_TRUE(w.host->waitForMediaClient(5s));
        k.end(w);
        if (HasFatalFailure()) return;
        EXPECT_EQ(w.sound->returned(), 0) << "ending the session waited for the sound output";

        w.sound->release(1);
        ASSERT_TRUE(pumpUntil([&] { return w.sound->stops(0) == 1; }))
            << "the late output was left running";
        if (w.controller) {
            EXPECT_FALSE(w.controller->audio());
        }
        if (!k.reconnects) continue;

        // The new session connects an output of its own, and that one is attached.
        {
            std::lock_guard l(gate->mu);
            gate->open = true;
        }
        gate->cv.notify_all();
        ASSERT_TRUE(pumpUntil([&] { return !w.reconnected.empty(); }));
        ASSERT_TRUE(w.sound->waitEntered(2));
        w.sound->release(2);
        ASSERT_TRUE(pumpUntil([&] { return w.controller->audio() != nullptr; }));
        EXPECT_TRUE(w.sound->running(1));
        EXPECT_FALSE(w.sound->running(0));
        w.controller->close();
        EXPECT_EQ(w.sound->stops(1), 1);
    }
}

}  // namespace
}  // namespace ovrin::viewer
