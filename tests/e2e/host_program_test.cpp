// ovrin-host as users run it, with ovrin's own command line as the viewer: on loopback, across
// two network namespaces (discovery and streaming), with a wrong password, and the host object's
// enable switch as the application uses it.
#include "support/host_program.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/socket.h"
#include "core/discovery.h"
#include "core/interface_kinds.h"
#include "host/host.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/xvfb.h"
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Gives each test its own virtual X display and its own home folder; the programs a test starts
// take both from env(), so their state files land under `home` and what they capture is that
// display. Tests start programs through startHost() and viewer(), or build the argv themselves and
// pass env() to it.
class HostProgram : public ::testing::Test {
  protected:
    // A failed ASSERT here makes gtest skip the test body, so tests use `xvfb` without checking
    // it. TearDown still runs then, with `home` empty and nothing to remove.
    void SetUp() override {
        std::string why;
        xvfb = Xvfb::start({1280, 720, 24, {}}, &why);
        ASSERT_TRUE(xvfb) << why;
        xvfb->run("xsetroot -solid '#336699'");
        home = freshTestFolder("ovrin-hostprog");
    }
    void TearDown() override { fs::remove_all(home); }

    // Returns a fresh set of options by value, so a test can change HOME or add a variable for one
    // program without affecting the next. `ns` names the network namespace to run the program in.
    Process::Options env(std::optional<std::string> ns = std::nullopt) {
        return programEnv(home, xvfb->display(), std::move(ns));
    }

    // `port` is an in-out argument: callers pass 0 and read back the TCP port the host got. Its
    // two neighbours belong to the host too, port + 1 for UDP media and port + 2 for discovery.
    // The result is null when the host did not start, so callers check it first.
    std::unique_ptr<Process> startHost(uint16_t& port, const std::string& password,
                                       std::optional<std::string> ns = std::nullopt) {
        return startHostProgram(port, password, env(std::move(ns)));
    }

    // Starts the command-line viewer and returns while it runs; the caller waits for it and then
    // reads its output. The program path goes in front as argv[0], so `args` holds only the
    // options.
    std::unique_ptr<Process> viewer(const std::vector<std::string>& args,
                                    std::optional<std::string> ns = std::nullopt) {
        std::vector<std::string> argv = {builtProgram("ovrin")};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process::start(argv, env(ns));
    }

    std::unique_ptr<Xvfb> xvfb;
    fs::path home;
};

// Counts the viewer's periodic statistics by their "fps ... Mbit/s" part: text holding "60 fps
// 12.5 Mbit/s" twice gives 2. A default-constructed sregex_iterator is the end marker, so the
// distance between the two is the number of matches, 0 for none.
size_t statLines(const std::string& err) {
    std::regex re(R"(fps\s+[0-9.]+ Mbit/s)");
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(err.begin(), err.end(), re), std::sregex_iterator()));
}

TEST_F(HostProgram, HeadlessViewerReceivesAStreamAndAWrongPasswordIsRefused) {
    uint16_t port = 0;
    // No password given and none saved: the host draws one.
    auto host = startHost(port, "");
    ASSERT_TRUE(host) << "host did not start";
    std::string banner = host->stdoutText();
    EXPECT_NE(banner.find("listening on TCP " + std::to_string(port) + " / UDP " +
                          std::to_string(port + 1) + ", discovery UDP " + std::to_string(port + 2)),
              std::string::npos)
        << banner;
    EXPECT_NE(banner.find("telemetry log: " + (home / "ovrin" / "telemetry.jsonl").string()),
              std::string::npos)
        << banner;
    // Output piped, as under a service manager: the operator still reads the password there.
    std::smatch m;
    // Exactly six digits up to the line's end, so a longer or shorter password fails the match.
    // `m` points into `banner`, which therefore has to stay alive and unchanged until the digits
    // are copied out.
    const std::regex passwordLine(R"(\] password: ([0-9]{6})\n)");
    ASSERT_TRUE(std::regex_search(banner, m, passwordLine)) << banner;
    const std::string password = m[1];

    // The viewer ends by itself after 4 s of --seconds; the 30 s wait is only a limit for a hung
    // one. The 3 statistics lines expected below are one fewer than the seconds asked for, which
    // leaves room for connecting.
    auto v = viewer({"127.0.0.1", "--port", std::to_string(port), "--headless", "--seconds", "4",
                     "--password", password, "--dump", (home / "stream.h264").string()});
    auto status = v->wait(30s);
    ASSERT_TRUE(status);
    std::string err = v->stderrText();
    EXPECT_EQ(*status, 0) << err << "\nhost:\n" << host->stdoutText() << host->stderrText();
    EXPECT_NE(err.find("connected to "), std::string::npos) << err;
    EXPECT_GE(statLines(err), 3u) << err;
    EXPECT_GT(fs::file_size(home / "stream.h264"), 1000u);

    // The host drew its password at random, so a fixed wrong guess could be right once in a while:
    // if it drew 000000, the viewer tries 000001 instead.
    auto bad = viewer({"127.0.0.1", "--port", std::to_string(port), "--headless", "--password",
                       password == "000000" ? "000001" : "000000"});
    status = bad->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // Compares the whole of stderr, so a "connected to" line or statistics before the refusal
    // would fail too.
    EXPECT_EQ(bad->stderrText(), "error: 密码错误 (wrong password)\n");
}

TEST_F(HostProgram, DiscoverAndStreamAcrossNamespaces) {
    OVRIN_NETNS_OR_SKIP(net);
    uint16_t port = 0;
    auto host = startHost(port, "135790", net->nsA());
    ASSERT_TRUE(host) << "host did not start";

    // No address is given: the viewer in the other namespace has to find the host by its discovery
    // reply, and the line it prints must carry the address of the host's side of the link.
    auto d = viewer({"--discover", "--port", std::to_string(port)}, net->nsB());
    auto status = d->wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    std::string out = d->stdoutText();
    EXPECT_NE(out.find(net->addrA() + ":" + std::to_string(port) + "  "), std::string::npos)
        << out << "host:\n"
        << host->stdoutText() << host->stderrText();
    EXPECT_NE(out.find("  (v2)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1280×720 main"), std::string::npos) << out;

    // The reply names the host's link: a veth is Ethernet, so wired.
    std::optional<core::discovery::Found> found;
    // On Linux a network namespace is entered per thread, so the probe runs on a thread of its own
    // and the test's thread stays where it was. `found` needs no lock, as it is read only after
    // the join.
    std::thread t([&] {
        NetnsPair::Enter in(net->nsB());
        found = core::discovery::probe(net->addrA(), port, 10s);  // returns at the first reply
    });
    t.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->host_link, "有线");
    EXPECT_EQ(found->os, wire::HostOS::linux_);
    // ASSERT rather than EXPECT, since the next line indexes the first display.
    ASSERT_FALSE(found->displays.empty()) << host->stdoutText() << host->stderrText();
    EXPECT_EQ(found->displays[0].pixelWidth, 1280);

    auto v = viewer({net->addrA(), "--port", std::to_string(port), "--headless", "--seconds", "3",
                     "--password", "135790"},
                    net->nsB());
    status = v->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << v->stderrText();
    EXPECT_GE(statLines(v->stderrText()), 2u) << v->stderrText();
}

// Each case checks the exit status and how stdout begins. The highest port is 65533 because the
// host also uses the two ports above it: 65533 + 2 = 65535, the last one there is.
TEST_F(HostProgram, OptionErrorsAndUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;
    } cases[] = {
        {{"--help"},
         0,
         "ovrin-host — low-latency LAN screen streaming host (Linux), command-line version\n"},
        {{"extra"}, 0, "unknown option extra\novrin-host — "},
        {{"--port"}, 2, "missing value for --port\n"},
        {{"--port", "0"}, 2, "invalid --port 0: use 1..65533"},
        {{"--port", "65534"}, 2, "invalid --port 65534: use 1..65533"},
        {{"--max-fps", "abc"}, 2, "invalid --max-fps abc: use an integer from 10 to 65535\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {builtProgram("ovrin-host")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto p = Process::start(argv, env());
        auto status = p->wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status) << c.args[0];
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(p->stdoutText().rfind(c.outStart, 0), 0u) << p->stdoutText();
    }
    // A port already taken: "fatal: " and status 1.
    Fd taken(socket(AF_INET, SOCK_STREAM, 0));
    // The zeroed address has port 0, so the kernel picks a free port at bind and getsockname reads
    // it back into `a`. `taken` stays open to the end of the test, which keeps the port occupied
    // while the host tries it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(taken.get(), 1);
    socklen_t len = sizeof a;
    getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    // The kernel may pick 65534 or 65535. The host would turn those down as invalid options with
    // status 2 before trying to bind, so the check is left out for them.
    if (port <= 65533) {
        auto p = Process::start(
            {builtProgram("ovrin-host"), "--port", std::to_string(port), "--password", "1"}, env());
        auto status = p->wait(15s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_NE(p->stdoutText().find("fatal: "), std::string::npos) << p->stdoutText();
    }
}

// A crash on a machine with AWDL, or a home folder carried over, leaves the marker behind. Quick
// exits then raced the guard's start-up work and aborted; now each run clears the marker once,
// says so in one line, and exits normally.
TEST_F(HostProgram, QuickExitsWithAStaleAwdlMarkerNeverAbort) {
    const fs::path marker = home / "ovrin" / "awdl-down";
    struct Run {
        std::string program;
        int times;
    } runs[] = {{"ovrin-host", 50}, {"ovrin", 10}};
    for (const auto& r : runs) {
        // The marker is written anew before every run because the run before it removed it;
        // without that only the first run would exercise the clean-up.
        for (int i = 0; i < r.times; ++i) {
            fs::create_directories(marker.parent_path());
            { std::ofstream(marker).put('\n'); }
            auto p = Process::start({builtProgram(r.program), "--help"}, env());
            auto status = p->wait(20s);
            ASSERT_TRUE(status) << r.program;
            ASSERT_EQ(*status, 0) << r.program << " run " << i << "\n" << p->stderrText();
            // Both streams are joined, so the line counts wherever the program prints it.
            const std::string out = p->stdoutText() + p->stderrText();
            EXPECT_NE(out.find("awdl: no awdl0 on this machine; removed the marker"),
                      std::string::npos)
                << out;
            EXPECT_FALSE(fs::exists(marker));
        }
    }
}

// Runs the host once per way of choosing the state folder and checks the mode of each folder it
// had to create, the parents included.
TEST_F(HostProgram, StateFolderItCreatesIsPrivateWithTheParentsItCreates) {
    // Child processes inherit the umask. Under 022 a folder made with the usual 0777 would come
    // out as 0755, so 0700 below shows that the host asks for private folders itself.
    const mode_t oldMask = ::umask(022);
    const struct {
        const char* name;
        std::string xdgStateHome;
        std::vector<fs::path> made;  // the folders the host has to create, under `home`
    } cases[] = {
        {"default under HOME", "", {"h/.local", "h/.local/state", "h/.local/state/ovrin"}},
        {"XDG_STATE_HOME", (home / "xdg/state").string(), {"xdg", "xdg/state", "xdg/state/ovrin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "h" stands for a home folder that already exists. The first case creates it and the
        // second finds it there (EEXIST). It is not in `made`, so its own 0755 is not checked.
        ASSERT_TRUE(::mkdir((home / "h").c_str(), 0755) == 0 || errno == EEXIST);
        auto options = env();
        options.env["HOME"] = (home / "h").string();
        options.env["XDG_STATE_HOME"] = c.xdgStateHome;
        uint16_t port = 0;
        auto host = startHostProgram(port, "1", options);
        ASSERT_TRUE(host) << "host did not start";
        const fs::path log = home / c.made.back() / "telemetry.jsonl";
        // The log may appear a little after the host reports its port, so the test polls for it.
        // Once the file exists, the folders above it do too.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(log)) << host->stdoutText();
        for (const fs::path& dir : c.made) {
            struct stat st {};
            ASSERT_EQ(::stat((home / dir).c_str(), &st), 0) << dir;
            // The mask drops the file-type bits that st_mode also holds.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        }
    }
    ::umask(oldMask);
}

TEST_F(HostProgram, AWaylandSessionIsNamedInOneLine) {
    // The second round, without WAYLAND_DISPLAY set by the test, shows that the line depends on
    // the session and is not printed regardless.
    for (bool wayland : {true, false}) {
        auto options = env();
        if (wayland) options.env["WAYLAND_DISPLAY"] = "wayland-0";
        uint16_t port = 0;
        auto host = startHostProgram(port, "1", options);
        ASSERT_TRUE(host) << "host did not start";
        const std::string out = host->stdoutText();
        const std::string line =
            "host: this is a Wayland session; only X11 programs (XWayland) are captured and "
            "controlled\n";
        const auto at = out.find(line);
        EXPECT_EQ(at != std::string::npos, wayland) << out;
        if (at != std::string::npos) {
            // Searching again from just past the first match finds a second copy, if there is one.
            EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
        }
    }
}

// Probes the host while enabled, disabled and enabled again. The first answer shows that the later
// silence comes from the switch and not from the network, and the last shows that the switch works
// both ways.
TEST_F(HostProgram, DisabledHostNeitherAnswersNorAccepts) {
    OVRIN_NETNS_OR_SKIP(net);
    uint16_t port = freePortTriple();
    std::unique_ptr<host::Host> h;
    {
        // The host runs inside the test process here, and a socket belongs to the namespace it was
        // created in. Creating the host within this scope therefore puts it on side A, while `h`
        // outlives the scope.
        NetnsPair::Enter in(net->nsA());
        ASSERT_TRUE(in.ok());
        host::HostOptions o;
        o.port = port;
        h = host::Host::create(o, "111111");
    }
    core::set_interface_kinds(core::read_interface_kinds());
    // Asks from side B for at most 500 ms; an empty result means that no reply came in that time.
    auto probeFromB = [&] {
        std::optional<core::discovery::Found> f;
        std::thread t([&] {
            NetnsPair::Enter in(net->nsB());
            f = core::discovery::probe(net->addrA(), port, 500ms);
        });
        t.join();
        return f;
    };
    auto found = probeFromB();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, port);
    EXPECT_FALSE(found->displays.empty());

    h->setEnabled(false);
    EXPECT_FALSE(probeFromB());
    // New connections are closed at once, with no HelloAck.
    std::thread t([&] {
        NetnsPair::Enter in(net->nsB());
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, net->addrA().c_str(), &a.sin_addr);
        // The connection itself must succeed even while the host is disabled: the refusal shows
        // only afterwards, when no valid message can be read.
        ASSERT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        wire::Hello hello;
        // This is the right password, so a refusal cannot be put down to a wrong one.
        hello.password = "111111";
        sendAll(s.get(), *wire::controlFrame(wire::ControlMessageType::Hello, *hello.encode()),
                1000);
        // The second argument is a point in time on the monotonic clock in microseconds, here 3 s
        // from now, not a duration.
        auto r = wire::readControlMessage(s.get(), monotonicUs() + 3'000'000);
        EXPECT_NE(r.status, wire::ReadStatus::ok);
    });
    t.join();
    h->setEnabled(true);
    EXPECT_TRUE(probeFromB());
    h.reset();
}

}  // namespace
