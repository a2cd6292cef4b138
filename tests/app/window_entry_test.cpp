// The program's window paths on a private X display: `ovrin --background` docks its icon in an
// XEmbed tray (Debian's `trayer`) and opens no window; a second plain `ovrin` hands over to the
// running one and ends; "允许被控" chosen in the tray's menu hosts this display for a real
// client; without a tray the application says so and runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/ports.h"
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

    // Polls until `pred` holds.
    static bool until(const std::function<bool()>& pred) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
            if (pred()) return true;
        return false;
    }
    // Shown windows of process `pid`.
    std::vector<std::string> windows_of(pid_t pid) {
        std::istringstream ids(x->output("xdotool search --onlyvisible --pid " +
                                         std::to_string(pid) + " 2>/dev/null"));
        std::vector<std::string> out;
        for (std::string id; ids >> id;) out.push_back(id);
        return out;
    }
    nlohmann::json config() const {
        std::ifstream in(home / "config" / "ovrin" / "config.json");
        if (!in) return nullptr;
        return nlohmann::json::parse(in, nullptr, false);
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

TEST_F(WindowEntry, AllowControlFromTheTrayMenuHostsForARealClient) {
    // Hosting on a free port: the configuration names it, nothing else.
    const uint16_t port = ovrin::test::freePortTriple();
    fs::create_directories(home / "config" / "ovrin");
    std::ofstream(home / "config" / "ovrin" / "config.json")
        << R"({"host": {"enabled": false, "port": )" << port << "}}";
    start({"openbox", "--sm-disable"});
    start({"trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200", "--height", "40"});
    ASSERT_TRUE(tree_until([](const std::string& t) { return t.find("\"panel\"") != t.npos; }))
        << "trayer did not start";
    Process* app = start({ovrin::test::builtProgram("ovrin"), "--background"});
    ASSERT_TRUE(until([&] { return windows_of(app->pid()).size() == 1; })) << "no tray icon";
    const std::string icon = windows_of(app->pid())[0];

    // A left click opens the menu; the keys pick its second item, "允许被控".
    ASSERT_EQ(x->run("xdotool mousemove --window " + icon + " 4 4 click 1"), 0);
    ASSERT_TRUE(until([&] { return windows_of(app->pid()).size() >= 2; })) << "no menu";
    ASSERT_EQ(x->run("xdotool key --delay 50 Down Down Return"), 0);
    nlohmann::json cfg;
    ASSERT_TRUE(until([&] {
        cfg = config();
        return cfg.is_object() && cfg["host"]["enabled"] == true;
    })) << app->stderrText();
    const std::string password = cfg["host"]["password"].get<std::string>();
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(cfg["host"]["port"], port);

    // A real client connects with the saved password and receives the stream.
    Process* client =
        start({ovrin::test::builtProgram("ovrin"), "--headless", "127.0.0.1", "--port",
               std::to_string(port), "--password", password, "--seconds", "2"});
    auto status = client->wait(30s);
    ASSERT_TRUE(status) << client->stderrText();
    EXPECT_EQ(*status, 0) << client->stderrText();
    EXPECT_NE(client->stderrText().find("connected to "), std::string::npos)
        << client->stderrText();
    EXPECT_TRUE(until([&] {
        return app->stdoutText().find("session started for ") != std::string::npos;
    })) << app->stdoutText();
    EXPECT_TRUE(app->running());
}

TEST_F(WindowEntry, WithoutATrayTheApplicationSaysSoAndRunsOn) {
    Process* app = start({ovrin::test::builtProgram("ovrin"), "--background"});
    EXPECT_TRUE(stderr_until(app, "tray icon: no system tray is available\n"));
    EXPECT_TRUE(app->running());
}

}  // namespace
