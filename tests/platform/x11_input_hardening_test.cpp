// Input injection as a remote viewer needs it: never held up by the screen capture's X traffic,
// and typing exactly the presses the viewer sent, without the X server's own auto-repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/input.h"
#include "platform/x11/x_util.h"
#include "platform/x11_recorder.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;

class X11InputHardening : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        xvfb = Xvfb::start({640, 480, 24, {}}, &why);
        ASSERT_TRUE(xvfb) << why;
        sink = platform::createInputSink();
        ASSERT_TRUE(sink);
    }
    static bool isDown(unsigned keycode) {
        auto down = serverKeysDown();
        return std::find(down.begin(), down.end(), keycode) != down.end();
    }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<platform::InputSink> sink;
};

TEST_F(X11InputHardening, AKeyIsInjectedWhileAnotherConnectionHoldsAnErrorTrap) {
    // The capture thread keeps an error trap (and its round trip) around every grab on its own
    // connection; here one is held open for as long as the key takes.
    auto capture = platform::x11::openDisplay();
    ASSERT_TRUE(capture);
    std::mutex mu;
    std::condition_variable cv;
    bool trapped = false, release = false;
    std::thread grabber([&] {
        platform::x11::XErrorTrap trap(capture.get());
        std::unique_lock l(mu);
        trapped = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return trapped; });
    }
    auto injected = std::async(std::launch::async, [&] {
        sink->key({30, true, false, 0});  // 'a' (X keycode 38)
    });
    const bool done = injected.wait_for(10s) == std::future_status::ready;
    {
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    grabber.join();
    injected.wait();
    EXPECT_TRUE(done) << "the key waited for another connection's error trap";
    EXPECT_TRUE(isDown(38));
    sink->key({30, false, false, 0});
}

TEST_F(X11InputHardening, HeldKeyIsNotAutoRepeatedByTheServerAndRepeatComesBackOnRelease) {
    const unsigned keycode = 38;  // evdev 30, 'a'
    ASSERT_TRUE(serverAutoRepeats(keycode)) << "Xvfb starts with auto-repeat on";
    sink->key({30, true, false, 0});
    EXPECT_TRUE(isDown(keycode));
    EXPECT_FALSE(serverAutoRepeats(keycode)) << "the server would repeat the held key itself";
    // The viewer's own repeat presses still go through while it is held.
    sink->key({30, true, true, 0});
    EXPECT_TRUE(isDown(keycode));
    sink->key({30, false, false, 0});
    EXPECT_FALSE(isDown(keycode));
    EXPECT_TRUE(serverAutoRepeats(keycode)) << "the local user's auto-repeat was not given back";
}

TEST_F(X11InputHardening, EachRepeatPressOfAHeldKeyReachesAClientAsAPress) {
    // The server drops a press of a key already down once its auto-repeat is off; each of the
    // viewer's repeats must still type one more character in the focused client.
    auto recorder = EventRecorder::open();
    ASSERT_TRUE(recorder);
    recorder->clear();
    const unsigned keycode = 38;  // evdev 30, 'a'
    constexpr int kRepeats = 5;
    sink->key({30, true, false, 0});
    for (int i = 0; i < kRepeats; ++i) sink->key({30, true, true, 0});
    EXPECT_TRUE(isDown(keycode));
    EXPECT_FALSE(serverAutoRepeats(keycode));
    sink->key({30, false, false, 0});

    // Shown as the server shows its own repeats: a release and a press each, then the real release.
    std::vector<std::pair<bool, unsigned>> want{{true, keycode}};
    for (int i = 0; i < kRepeats; ++i) {
        want.push_back({false, keycode});
        want.push_back({true, keycode});
    }
    want.push_back({false, keycode});
    std::vector<std::pair<bool, unsigned>> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
        got.clear();
        for (const auto& e : recorder->events())
            if (e.kind == XInputEvent::keyPress || e.kind == XInputEvent::keyRelease)
                got.push_back({e.kind == XInputEvent::keyPress, e.code});
        if (got.size() < want.size()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(isDown(keycode));
    EXPECT_TRUE(serverAutoRepeats(keycode));
}

TEST_F(X11InputHardening, AutoRepeatIsGivenBackWhenTheSinkGoesWithAKeyStillHeld) {
    const unsigned keycode = 56;  // evdev 48, 'b'
    sink->key({48, true, false, 0});
    EXPECT_FALSE(serverAutoRepeats(keycode));
    sink.reset();
    EXPECT_TRUE(serverAutoRepeats(keycode));
}

int foreignErrors = 0;
int countForeignError(Display*, XErrorEvent*) {
    ++foreignErrors;
    return 0;
}

TEST_F(X11InputHardening, TrapsStillCatchErrorsAfterAnotherLibraryInstalledItsHandler) {
    auto dpy = platform::x11::openDisplay();
    ASSERT_TRUE(dpy);
    // What Qt's xcb platform does once its own Xlib connection is open, after ours.
    auto* before = XSetErrorHandler(countForeignError);
    foreignErrors = 0;
    const Pixmap bogus = 0x1fffffff;
    int trapped = 0;
    {
        platform::x11::XErrorTrap trap(dpy.get());
        XFreePixmap(dpy.get(), bogus);
        trapped = trap.errorCode();
    }
    // An error outside any trap still reaches the handler that was installed last.
    XFreePixmap(dpy.get(), bogus);
    XSync(dpy.get(), False);
    XSetErrorHandler(before);
    EXPECT_EQ(trapped, BadPixmap);
    EXPECT_EQ(foreignErrors, 1);
}

}  // namespace
}  // namespace ovrin::test
