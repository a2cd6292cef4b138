// ClipboardSync on the real QClipboard, with Qt on a private Xvfb and other X clients copying
// and pasting.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <future>

#include "base/main_queue.h"
#include "platform/clipboard.h"
#include "platform/clipboard_sync.h"
#include "platform/qt/main_queue_qt.h"
#include "platform/x11_recorder.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

// Checks that text copied by another X client comes out through ClipboardSync's callback, and that
// text applied to the sync can be pasted elsewhere without coming back. One X server and one
// QGuiApplication serve the whole suite, while each test gets a new ClipboardSync whose callback
// appends to `sent`. Qt handles its events only while the test thread pumps them, so waits go
// through pumpUntil or pumpFor instead of sleeping.
class QtClipboardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        xvfb = Xvfb::start(Xvfb::Options{}, &why).release();
        ASSERT_TRUE(xvfb) << why;
        // Qt picks its platform plugin while the application object is constructed, so this has to
        // be set first.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QGuiApplication keeps referring to argc and argv for its whole life, so they must
        // outlive this function.
        static int argc = 1;
        static char arg0[] = "clipboard_qt_tests";
        static char* argv[] = {arg0, nullptr};
        app = new QGuiApplication(argc, argv);
        setMainQueue(platform::qtMainQueue());
    }
    static void TearDownTestSuite() {
        setMainQueue(nullptr);
        // The application goes before the server, since its X connection still needs one while it
        // closes.
        delete app;
        delete xvfb;
    }

    void SetUp() override {
        ASSERT_TRUE(app);
        sync = std::make_shared<platform::ClipboardSync>(
            platform::systemClipboard(), [this](const std::string& t) { sent.push_back(t); });
        sync->start();
        pumpFor(std::chrono::milliseconds(100));
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when `sync` may still be null.
        if (sync) sync->stop();
        pumpFor(std::chrono::milliseconds(50));
    }

    // Runs Qt's event loop (the main queue) until `pred` holds or `timeout` passes.
    static bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    static void pumpFor(std::chrono::milliseconds d) {
        pumpUntil([] { return false; }, d);
    }

    static inline Xvfb* xvfb = nullptr;
    static inline QGuiApplication* app = nullptr;
    std::shared_ptr<platform::ClipboardSync> sync;
    std::vector<std::string> sent;
};

TEST_F(QtClipboardTest, TextCopiedByAnotherClientReachesTheSession) {
    auto owner = ClipboardOwner::start("copied on the host ✓ 你好");
    ASSERT_TRUE(owner);
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(sent, std::vector<std::string>{"copied on the host ✓ 你好"});
}

TEST_F(QtClipboardTest, TextFromTheSessionIsPastableAndNotSentBack) {
    sync->apply("from the viewer ✓");
    pumpFor(std::chrono::milliseconds(100));
    // Another client pastes while Qt, the owner now, answers on this thread.
    auto pasted =
        std::async(std::launch::async, [] { return readClipboard(std::chrono::seconds(5)); });
    // Polling with a zero wait keeps this thread free to serve the paste; blocking on the future
    // would stall the very owner the reader is waiting for. The 6 s limit outlasts the reader's
    // own 5 s.
    ASSERT_TRUE(pumpUntil(
        [&] { return pasted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(6)));
    EXPECT_EQ(pasted.get(), "from the viewer ✓");
    pumpFor(std::chrono::milliseconds(1000));  // more than two polls
    EXPECT_TRUE(sent.empty()) << sent.front();
}

}  // namespace
}  // namespace ovrin::test
