// The program's window paths on a private X display: `ovrin --background` docks its icon in an
// XEmbed tray (Debian's `trayer`) and opens no window; a second plain `ovrin` hands over to the
// running one and ends, also when both start at once, and gives up with its reason on one that
// does not answer; "允许被控" chosen in the tray's menu hosts this display for a real
// client; without a tray a background start says so and shows the main window, whose close
// ends it; a signal ends it as a quit does; a display that does not answer is named; an
// installed copy keeps command-line output where the user sent it and leaves the running
// instance's log alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/x11_recorder.h"
#include "support/host_program.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/wait.h"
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
        env.merge(ovrin::test::privateRunDirs(home));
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

// Shown main windows on the display, of any process.
std::vector<std::string> main_windows(const ovrin::test::Xvfb& x) {
    std::istringstream ids(
        x.output("xdotool search --onlyvisible --name '^ovrin 远程桌面$' 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
}

// Two plain launches at nearly the same instant, as a double-clicked launcher gives: exactly
// one becomes the instance, with one main window; the other hands over to it and ends with
// status 0. Several rounds, as the race it guards is one of timing.
TEST_F(WindowEntry, TwoLaunchesAtOnceLeaveOneInstanceWithOneWindow) {
    start({"openbox", "--sm-disable"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Process* a = start({ovrin::test::builtProgram("ovrin")});
        Process* b = start({ovrin::test::builtProgram("ovrin")});
        ASSERT_TRUE(until([&] { return !a->running() || !b->running(); }))
            << "both still run\n"
            << a->stderrText() << b->stderrText();
        Process* gone = a->running() ? b : a;
        Process* kept = gone == a ? b : a;
        const auto status = gone->wait(1s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << gone->stderrText();
        ASSERT_TRUE(until([&] { return !main_windows(*x).empty(); })) << kept->stderrText();
        EXPECT_EQ(main_windows(*x).size(), 1u);
        EXPECT_TRUE(kept->running()) << kept->stderrText();
        // Ended as a quit does, ready for the next round.
        ASSERT_EQ(::kill(kept->pid(), SIGTERM), 0);
        const auto quit = kept->wait(20s);
        ASSERT_TRUE(quit);
        EXPECT_EQ(*quit, 0);
        ASSERT_TRUE(until([&] { return main_windows(*x).empty(); }));
    }
}

// A later plain launch waits for the running instance's answer. Stopped (SIGSTOP), that
// instance never answers: after a bounded wait the later launch says so and ends with status
// 1, showing nothing. Running again, it answers. Killed outright, it leaves its lock and
// socket files behind, and the next launch becomes the instance all the same.
TEST_F(WindowEntry, ALaterLaunchWaitsBoundedlyForTheInstanceAndOutlivesItsCrash) {
    start({"openbox", "--sm-disable"});
    Process* app = start({ovrin::test::builtProgram("ovrin")});
    ASSERT_TRUE(until([&] { return main_windows(*x).size() == 1; })) << app->stderrText();

    ASSERT_EQ(::kill(app->pid(), SIGSTOP), 0);
    Process* second = start({ovrin::test::builtProgram("ovrin")});
    const auto refused = second->wait(60s);
    ::kill(app->pid(), SIGCONT);
    ASSERT_TRUE(refused) << "the later launch waits without end";
    EXPECT_EQ(*refused, 1);
    // Its last line (Qt may warn about the environment before it).
    EXPECT_TRUE(second->stderrText().ends_with(
                    "\nerror: the running ovrin did not take the request to open its window\n") ||
                second->stderrText() ==
                    "error: the running ovrin did not take the request to open its window\n")
        << second->stderrText();
    EXPECT_TRUE(second->stdoutText().empty()) << second->stdoutText();

    Process* third = start({ovrin::test::builtProgram("ovrin")});
    const auto answered = third->wait(30s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 0) << third->stderrText();
    EXPECT_EQ(main_windows(*x).size(), 1u);
    EXPECT_TRUE(app->running());

    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    ASSERT_TRUE(app->wait(20s));
    ASSERT_TRUE(until([&] { return main_windows(*x).empty(); }));
    Process* next = start({ovrin::test::builtProgram("ovrin")});
    ASSERT_TRUE(until([&] { return main_windows(*x).size() == 1; })) << next->stderrText();
    EXPECT_TRUE(next->running()) << next->stderrText();
    Process* after = start({ovrin::test::builtProgram("ovrin")});
    const auto handed = after->wait(30s);
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, 0) << after->stderrText();
    EXPECT_EQ(main_windows(*x).size(), 1u);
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

// Where no tray exists nothing but another launch could bring a window up: a background start
// says so and shows the main window, and closing that window, as a person does under a window
// manager (Alt+F4), ends the program.
TEST_F(WindowEntry, WithoutATrayABackgroundStartShowsTheMainWindowThatQuitsWhenClosed) {
    start({"openbox", "--sm-disable"});
    ASSERT_TRUE(until([&] {
        return x->output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
               std::string::npos;
    })) << "openbox did not start";
    Process* app = start({ovrin::test::builtProgram("ovrin"), "--background"});
    EXPECT_TRUE(stderr_until(app, "tray icon: no system tray is available\n"));
    std::string main;
    ASSERT_TRUE(until([&] {
        const auto shown = main_windows(*x);
        if (shown.size() != 1) return false;
        main = shown[0];
        return x->output("xwininfo -id " + main).find("Map State: IsViewable") != std::string::npos;
    })) << "no main window shown\n"
        << x->output("xwininfo -root -tree") << app->stderrText();
    EXPECT_TRUE(app->running());

    ASSERT_TRUE(until([&] {
        x->run("xdotool windowactivate --sync " + main + " 2>/dev/null");
        return x->output("xdotool getwindowfocus").find(main) == 0;
    }));
    ASSERT_EQ(x->run("xdotool key alt+F4"), 0);
    const auto status = app->wait(20s);
    ASSERT_TRUE(status) << "closing the only window left the program running";
    EXPECT_EQ(*status, 0) << app->stderrText();
}

// The private temporary folders (Qt's, named ovrin-style-…) in `dir`.
std::vector<std::string> style_folders(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().starts_with("ovrin-style-"))
            out.push_back(entry.path().filename().string());
    return out;
}

// SIGTERM, SIGINT and SIGHUP end the program as "退出 ovrin" does: the viewer it hosts gets the
// Bye of a stopped host, the key that viewer held goes up on this display, the private
// temporary folder is removed, and the status is 0.
class QuitOnSignal : public WindowEntry, public ::testing::WithParamInterface<int> {};

TEST_P(QuitOnSignal, EndsTheProgramAsAQuitDoes) {
    const uint16_t port = ovrin::test::freePortTriple();
    const std::string password = "135790";
    fs::create_directories(home / "config" / "ovrin");
    std::ofstream(home / "config" / "ovrin" / "config.json")
        << R"({"host": {"enabled": true, "port": )" << port << R"(, "password": ")" << password
        << R"("}})";
    const fs::path tmp = env["TMPDIR"];
    Process* app = start({ovrin::test::builtProgram("ovrin")});
    ASSERT_TRUE(until([&] { return !style_folders(tmp).empty(); })) << "no temporary folder\n"
                                                                    << app->stderrText();

    std::unique_ptr<ovrin::test::TestClient> client;
    ASSERT_TRUE(until([&] {
        client = ovrin::test::TestClient::connect(ovrin::test::viewerOptions(port, password, 8000));
        return client && client->ack().status == 0;
    })) << app->stdoutText()
        << app->stderrText();
    client->startMedia();
    // 'A' held down by the viewer: X keycode 38.
    ASSERT_TRUE(client->sendKey(0x1E, true));
    auto a_down = [] {
        auto down = ovrin::test::serverKeysDown();
        return std::find(down.begin(), down.end(), 38u) != down.end();
    };
    ASSERT_TRUE(until(a_down)) << app->stdoutText();

    ASSERT_EQ(::kill(app->pid(), GetParam()), 0);
    const auto status = app->wait(20s);
    ASSERT_TRUE(status) << "still running after the signal\n" << app->stderrText();
    EXPECT_EQ(*status, 0) << app->stderrText();
    const auto bye = client->waitForControl(ovrin::wire::ControlMessageType::Bye, 10s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(ovrin::wire::Bye::decode(bye->payload).known(),
              ovrin::wire::ByeReason::hostDisconnected);
    EXPECT_FALSE(a_down());
    EXPECT_TRUE(style_folders(tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitOnSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

// A stop asked at any moment of a start, from the program's first instruction on, ends it as a
// quit does, with 0: never by the signal. Each moment is a condition the test sees the program
// reach (never a pause): its own code runs (it holds SIGTERM: before any library's initialiser,
// right after the dynamic loader, in which no code of the program runs, has mapped its
// libraries), it has started a second thread (the library's), it has taken the instance lock
// (the window application) or opened its ports (the host program), its window shows.
enum class StartMoment { ownCodeRuns, secondThread, lockTaken, listening, windowShown };

struct StopAtStartCase {
    const char* name;
    bool host_program;  // ovrin-host, else the window application (`ovrin`)
    StartMoment moment;
};

const StopAtStartCase kStopAtStart[] = {
    {"AppAsSoonAsItsOwnCodeRuns", false, StartMoment::ownCodeRuns},
    {"AppAtItsSecondThread", false, StartMoment::secondThread},
    {"AppOnceItHoldsTheInstanceLock", false, StartMoment::lockTaken},
    {"AppOnceItsWindowShows", false, StartMoment::windowShown},
    {"HostProgramAsSoonAsItsOwnCodeRuns", true, StartMoment::ownCodeRuns},
    {"HostProgramAtItsSecondThread", true, StartMoment::secondThread},
    {"HostProgramOnceItListens", true, StartMoment::listening},
};

void PrintTo(const StopAtStartCase& c, std::ostream* os) {
    *os << c.name;
}

class StopAtStart : public WindowEntry, public ::testing::WithParamInterface<StopAtStartCase> {
  protected:
    static size_t threads_of(pid_t pid) {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    static bool blocks_sigterm(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return false;
    }
    bool lock_taken() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home / "state" / "ovrin", ec))
            if (entry.path().filename().string().starts_with("instance-") &&
                entry.path().extension() == ".lock")
                return true;
        return false;
    }
};

TEST_P(StopAtStart, EndsWithStatusZero) {
    const StopAtStartCase& c = GetParam();
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(home / "state");
        const uint16_t port = ovrin::test::freePortTriple();
        Process* p = c.host_program ? start({ovrin::test::builtProgram("ovrin-host"), "--port",
                                             std::to_string(port), "--password", "135790"})
                                    : start({ovrin::test::builtProgram("ovrin")});
        ASSERT_TRUE(p);
        // Polled as fast as it goes: the moments of interest pass within milliseconds.
        auto reached = [&] {
            switch (c.moment) {
                case StartMoment::ownCodeRuns:
                    return blocks_sigterm(p->pid());
                case StartMoment::secondThread:
                    return threads_of(p->pid()) >= 2;
                case StartMoment::lockTaken:
                    return lock_taken();
                case StartMoment::listening:
                    return p->stdoutText().find("password: ") != std::string::npos;
                case StartMoment::windowShown:
                    return !windows_of(p->pid()).empty();
            }
            return false;
        };
        ASSERT_TRUE(ovrin::test::waitUntil([&] { return reached() || !p->running(); }, 30s,
                                           c.moment == StartMoment::windowShown ? 20ms : 0ms));
        ASSERT_TRUE(p->running()) << "ended before the moment\n" << p->stderrText();
        ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
        const auto status = p->wait(30s);
        ASSERT_TRUE(status) << "still running after the signal\n" << p->stderrText();
        EXPECT_EQ(*status, 0) << "128 + signal: ended by it\n" << p->stderrText();
        procs.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, StopAtStart, ::testing::ValuesIn(kStopAtStart),
                         [](const auto& info) { return std::string(info.param.name); });

// A display number nothing serves (no socket, no lock file).
std::string absent_display() {
    for (int n = 6000; n < 7000; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            return ":" + std::to_string(n);
    return ":6999";
}

// DISPLAY names a display that does not answer: the window application says which one and ends
// with status 1; the command-line modes never open a display at all.
TEST(ProgramStart, AnUnreachableDisplayIsNamedAndTheCommandLineNeedsNone) {
    const fs::path home =
        fs::temp_directory_path() / ("ovrin-no-display-" + std::to_string(getpid()));
    fs::remove_all(home);
    const std::string display = absent_display();
    Process::Options o;
    o.env = {{"HOME", home.string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_STATE_HOME", (home / "state").string()},
             {"DISPLAY", display},
             {"QT_QPA_PLATFORM", "xcb"}};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // how standard output and error begin
        bool whole_err;        // standard error is exactly `err`
    };
    const std::string nothing = std::to_string(ovrin::test::freePortTriple());
    const std::string line = "error: cannot open display " + display + "\n";
    const Case cases[] = {
        {{}, 1, "", line, true},
        {{"--background"}, 1, "", line, true},
        {{"--help"}, 0, "usage: ovrin ", "", true},
        {{"--discover", "--port", nothing}, 0, "", "", false},
        {{"--headless", "127.0.0.1", "--port", nothing, "--password", "x"},
         1,
         "",
         "error: ",
         false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {ovrin::test::builtProgram("ovrin")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string name = argv.size() > 1 ? argv[1] : "(no argument)";
        auto p = Process::start(argv, o);
        const auto status = p->wait(30s);
        ASSERT_TRUE(status) << name;
        EXPECT_EQ(*status, c.status) << name << "\n" << p->stderrText();
        EXPECT_TRUE(p->stdoutText().starts_with(c.out)) << name << "\n" << p->stdoutText();
        if (c.whole_err)
            EXPECT_EQ(p->stderrText(), c.err) << name;
        else
            EXPECT_TRUE(p->stderrText().starts_with(c.err)) << name << "\n" << p->stderrText();
    }
    fs::remove_all(home);
}

// An installed copy (outside the build tree) run with its output sent to files: the running
// window application writes its log to host.log, and later runs (the usage, the LAN listing, a
// second launch) print where they were told to and leave that log as it is.
TEST_F(WindowEntry, AnInstalledCopyKeepsCommandLineOutputOutOfTheRunningInstancesLog) {
    const fs::path installed = home / "opt" / "bin" / "ovrin";
    fs::create_directories(installed.parent_path());
    fs::copy_file(ovrin::test::builtProgram("ovrin"), installed);
    const fs::path log = home / "state" / "ovrin" / "host.log";

    Process* app = start({installed.string()});
    ASSERT_TRUE(until([&] { return fs::exists(log) && !windows_of(app->pid()).empty(); }))
        << app->stderrText();
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    // Its standard error is the log file itself.
    const std::string fd2 = "/proc/" + std::to_string(app->pid()) + "/fd/2";

    const std::string port = std::to_string(ovrin::test::freePortTriple());
    const std::vector<std::vector<std::string>> runs = {
        {"--help"}, {"--help"}, {"--discover", "--port", port}, {}};
    for (const auto& args : runs) {
        std::vector<std::string> argv = {installed.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string name = args.empty() ? "(no argument)" : args[0];
        Process* run = start(argv);
        const auto status = run->wait(30s);
        ASSERT_TRUE(status) << name;
        EXPECT_EQ(*status, 0) << name << "\n" << run->stderrText();
        if (name == "--help") {
            EXPECT_TRUE(run->stdoutText().starts_with("usage: ovrin ")) << run->stdoutText();
            EXPECT_EQ(run->stderrText(), "");
        }
        if (name == "--discover") {
            EXPECT_FALSE(run->stdoutText().empty());
        }
        struct stat now {};
        ASSERT_EQ(::stat(log.c_str(), &now), 0) << name;
        EXPECT_EQ(now.st_ino, before.st_ino) << "host.log was replaced by " << name;
        EXPECT_EQ(fs::read_symlink(fd2), log) << name;
        EXPECT_FALSE(fs::exists(log.parent_path() / "host.old.log")) << name;
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("usage: ovrin"), std::string::npos);
    EXPECT_TRUE(app->running());
}

// One user's programs on two displays share the state folder, and so host.log. The second
// display's program, started while the first runs, leaves the first's log in place and adds its
// own output to it: what the first writes after that (a viewer's session) is still in host.log,
// beside the second's failed hosting on the same ports. Once neither runs, the next start moves
// the whole log aside.
TEST_F(WindowEntry, AnInstalledCopyOnASecondDisplayAddsToTheRunningOnesLog) {
    const fs::path installed = home / "opt" / "bin" / "ovrin";
    fs::create_directories(installed.parent_path());
    fs::copy_file(ovrin::test::builtProgram("ovrin"), installed);
    const fs::path log = home / "state" / "ovrin" / "host.log";
    const fs::path old = log.parent_path() / "host.old.log";
    auto text = [](const fs::path& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const uint16_t port = ovrin::test::freePortTriple();
    const std::string password = "135790";
    fs::create_directories(home / "config" / "ovrin");
    std::ofstream(home / "config" / "ovrin" / "config.json")
        << R"({"host": {"enabled": true, "password": ")" << password << R"(", "port": )" << port
        << "}}";
    std::string why;
    auto second = ovrin::test::Xvfb::start(ovrin::test::Xvfb::Options{800, 600, 24, {}}, &why);
    ASSERT_TRUE(second) << why;

    Process* a = start({installed.string()});
    const std::string listening = "listening on TCP " + std::to_string(port);
    ASSERT_TRUE(until([&] { return text(log).find(listening) != std::string::npos; })) << text(log);
    const auto on_second = env;
    env["DISPLAY"] = second->display();
    Process* b = start({installed.string()});
    env = on_second;
    // B hosts too, as the file asks, and fails: the ports are A's.
    ASSERT_TRUE(until([&] { return text(log).find("hosting: ") != std::string::npos; }))
        << text(log) << "\nhost.old.log:\n"
        << text(old);

    Process* client =
        start({ovrin::test::builtProgram("ovrin"), "--headless", "127.0.0.1", "--port",
               std::to_string(port), "--password", password, "--seconds", "1"});
    const auto status = client->wait(30s);
    ASSERT_TRUE(status) << client->stderrText();
    EXPECT_EQ(*status, 0) << client->stderrText();
    EXPECT_TRUE(until([&] { return text(log).find("session started for ") != std::string::npos; }))
        << text(log) << "\nhost.old.log:\n"
        << text(old);
    EXPECT_NE(text(log).find(listening), std::string::npos) << text(log);
    EXPECT_FALSE(fs::exists(old)) << text(old);
    for (Process* p : {a, b})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(p->pid()) + "/fd/2"), log);

    for (Process* p : {a, b}) {
        ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
        ASSERT_TRUE(p->wait(30s));
    }
    const std::string both = text(log);
    Process* again = start({installed.string()});
    ASSERT_TRUE(until([&] {
        const std::string now = text(log);
        return text(old) == both && now.find(listening) != std::string::npos &&
               now.find("session started for ") == std::string::npos;
    })) << "host.log:\n"
        << text(log) << "\nhost.old.log:\n"
        << text(old);
    EXPECT_TRUE(again->running());
}

}  // namespace
