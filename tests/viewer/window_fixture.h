#pragma once
// What the viewer window tests share: one QApplication per test program (offscreen, or xcb on a
// private Xvfb), event pumping with a deadline, and a session's parameters for the scripted fake
// host on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_host.h"
#include "support/qt/pump.h"
#include "viewer/viewer_types.h"
#include "wire/control.h"

class QApplication;

namespace ovrin::test {

class Xvfb;

// Creates the QApplication in SetUp with the Qt main queue installed, and deletes it in TearDown.
// `offscreen` keeps a QT_QPA_PLATFORM the caller set; `xcbOnXvfb` starts its own Xvfb first and,
// when that fails, leaves no application and says why in skipReason().
class QtWindowEnvironment : public testing::Environment {
  public:
    enum class Platform { offscreen, xcbOnXvfb };
    QtWindowEnvironment(Platform platform, const char* programName);
    ~QtWindowEnvironment() override;
    void SetUp() override;
    void TearDown() override;

    // Empty when the application is up; set after a failed SetUp.
    static const std::string& skipReason();

  private:
    Platform platform_;
    const char* programName_;
    std::unique_ptr<Xvfb> x_;
    QApplication* app_ = nullptr;
};

// A viewer session's parameters for `host` on loopback: its port, its password, no audio and no
// clipboard; size and frame rate left to the caller.
viewer::ViewerParams fakeHostParams(const FakeHost& host);

// How many control messages of `type` the host has received since the Hello.
size_t countReceived(const FakeHost& host, wire::ControlMessageType type);

}  // namespace ovrin::test
