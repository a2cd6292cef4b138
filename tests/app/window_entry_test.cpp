// The program's window paths on a private X display: `ovrin --background` docks its icon in an
// XEmbed tray (Debian's `trayer`) and opens no window; a second plain `ovrin` hands over to the
// running one and ends; without a tray the application says so and runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using ovrin::test::Process;
namespace fs = std::filesystem;

class WindowEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        x = ovrin::test::Xvfb::start(ovrin::test::Xvfb::Options{800, 600, 24, {}}, &why);
        ASSERT_TRUE(x) << why;
        home = fs::temp_directory_path() / ("ovrin-window-entry-" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        env = {{"HOME", home.string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_STATE_HOME", (home / "state").string()},
               {"DISPLAY", x->display()},
               {"QT_QPA_PLATFORM", "xcb"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ovrin-test-bus"}};
    }
    void TearDown() override {
        procs.clear();
        x.reset();
        fs::remove_all(home);
    }

    Process* start(std::vector<std::string> argv) {
        Process::Options o;
        o.env = env;
        procs.push_back(Process::start(argv, o));
        return procs.back().get();
    }
    // Polls the window tree until `pred` holds on it.
    bool tree_until(const std::function<bool(const std::string&)>& pred) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
            if (pred(x->output("xwininfo -root -tree"))) return true;
        return false;
    }
    bool stderr_until(Process* p, const std::string& text) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
            if (p->stderrText().find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<ovrin::test::Xvfb> x;
    fs::path home;
    std::map<std::string, std::string> env;
    std::vector<std::unique_ptr<Process>> procs;
};

TEST_F(WindowEntry, BackgroundStartDocksInTheTrayAndASecondLaunchHandsOver) {
    start({"trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200", "--height", "40"});
    ASSERT_TRUE(tree_until([](const std::string& t) { return t.find("\"panel\"") != t.npos; }))
        << "trayer did not start";
    Process* app = start({ovrin::test::builtProgram("ovrin"), "--background"});
    // The icon's window is docked inside the panel: a child named "ovrin" of class "ovrin".
    EXPECT_TRUE(tree_until([](const std::string& t) {
        auto panel = t.find("\"panel\"");
        return panel != t.npos && t.find("\"ovrin\": (\"ovrin\" \"ovrin\")", panel) != t.npos;
    }));
    EXPECT_EQ(app->stderrText().find("tray icon:"), std::string::npos);
    // A background start opens no window of its own.
    EXPECT_EQ(x->output("xwininfo -root -tree").find("ovrin 远程桌面"), std::string::npos);

    Process* second = start({ovrin::test::builtProgram("ovrin")});
    auto status = second->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(app->running());
}

TEST_F(WindowEntry, WithoutATrayTheApplicationSaysSoAndRunsOn) {
    Process* app = start({ovrin::test::builtProgram("ovrin"), "--background"});
    EXPECT_TRUE(stderr_until(app, "tray icon: no system tray is available\n"));
    EXPECT_TRUE(app->running());
}

}  // namespace
