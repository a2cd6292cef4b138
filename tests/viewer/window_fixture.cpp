/*
 * Sets the Qt platform in the environment before constructing the QApplication, which reads it
 * then, and keeps the failure text in a function-local static so that tests can ask for it without
 * an environment object.
 */
#include "window_fixture.h"

#include <QApplication>
#include <cstdlib>

#include "platform/qt/main_queue_qt.h"
#include "support/xvfb.h"

namespace ovrin::test {

namespace {
std::string& skipReasonText() {
    static std::string text;
    return text;
}
}  // namespace

QtWindowEnvironment::QtWindowEnvironment(Platform platform, const char* programName)
    : platform_(platform), programName_(programName) {}

// Defined here, where Xvfb is a complete type, because the header only forward-declares it and
// unique_ptr needs the full type to delete it.
QtWindowEnvironment::~QtWindowEnvironment() = default;

void QtWindowEnvironment::SetUp() {
    if (platform_ == Platform::xcbOnXvfb) {
        std::string why;
        x_ = Xvfb::start({1280, 800, 24, {}}, &why);
        if (!x_) {
            skipReasonText() = "Xvfb: " + why;
            return;
        }
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    // QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    // Static because argv points into its buffer, which must outlive the application.
    static std::string name;
    name = programName_;
    static char* argv[] = {name.data(), nullptr};
    app_ = new QApplication(argc, argv);
    setMainQueue(platform::qtMainQueue());
}

void QtWindowEnvironment::TearDown() {
    // The application goes before the X server it is connected to. After a failed SetUp both
    // pointers are null and this does nothing.
    delete app_;
    app_ = nullptr;
    x_.reset();
}

const std::string& QtWindowEnvironment::skipReason() {
    return skipReasonText();
}

viewer::ViewerParams fakeHostParams(const FakeHost& host) {
    viewer::ViewerParams p;
    p.host = "127.0.0.1";
    p.port = host.port();
    p.password = "pw";
    p.audio = false;
    p.clipboard = false;
    return p;
}

size_t countReceived(const FakeHost& host, wire::ControlMessageType type) {
    size_t n = 0;
    for (const auto& m : host.received()) n += m.type == uint8_t(type);
    return n;
}

}  // namespace ovrin::test
