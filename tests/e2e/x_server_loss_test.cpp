// The X server going away under a running program, as at a logout or when the server crashes:
// every time, the program ends with status 1 (never by a signal, never with a core dump), and a
// host tells its viewer why before it goes. Each case runs many rounds, half of them with a busy
// loop on every core, where two of the program's threads meeting the broken connection together
// is likeliest:
// - the host program, the application hosting and a program hosting through the C interface,
//   each streaming to the real headless viewer when their X server is ended (SIGTERM) or
//   crashes (SIGKILL);
// - the viewer window, streaming from a host on another X server, when its own X server is.
// And at a logout, where the session manager stops the hosting program (SIGTERM) as its X server
// ends at the same moment, a few milliseconds later, or stops answering: the program ends within
// a few seconds, the application always with 0 (it was asked to stop, whichever end it saw
// first; the others with 0 or 1), and its viewer is told. The session's telemetry is complete.
// And a stop that meets a viewer connecting (a SIGTERM just after its Hello, or its Hello
// completed just after the SIGTERM, as when it reconnects at a logout): the program ends within
// a few seconds and never by a signal, a viewer with the right password is never told it is
// wrong, and one that is answered is told the session ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/socket.h"
#include "core/discovery.h"
#include "platform/x11_recorder.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "wire/control.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "135790";  // the C interface probe's
constexpr const char* kCauseLine = "x11: the X server ";

constexpr const char* kEndedOnHost = "被控端那边断开了连接\n";

enum class Program { hostProgram, appHosting, cInterfaceHost, viewerWindow };

enum class Ending {
    xServerGone,       // the X server ends (SIGTERM)
    logout,            // SIGTERM to the program, SIGKILL to its X server at the same instant
    xServerSoonAfter,  // SIGTERM, the X server SIGKILLed 10–50 ms later
    xServerFrozen,     // the X server SIGSTOPped, then SIGTERM; it stays frozen
    // A stop meeting a viewer, with the X server running:
    stopAfterHello,  // SIGTERM 0–60 ms after a viewer's Hello (its session still starting)
    helloAfterStop,  // a viewer's Hello completed 0–100 ms after the SIGTERM
};

// Within this long of its SIGTERM the program has ended, whatever its X server does.
constexpr auto kStopBound = 10s;

// What the hosting application shares its X server with, and how it is started.
enum class AppShell {
    bare,            // `ovrin --background` alone: no window manager, no tray
    windowNoTray,    // `ovrin --background` under openbox and no tray: the main window shows
    trayWindowOpen,  // `ovrin` under openbox with a tray (trayer): its icon docked, window open
};

struct LossCase {
    const char* name;
    Program program;
    int rounds;
    Ending ending = Ending::xServerGone;
    AppShell shell = AppShell::bare;
    // With `xServerFrozen`, the viewer holds its keys a random 0 to this long before the freeze,
    // and the stop comes a random 0 to this long after it, while the program goes on with the
    // server stopped and a viewer on the network looks for it.
    std::chrono::milliseconds frozenUpTo{0};
};

const LossCase kCases[] = {
    {"HostProgram", Program::hostProgram, 12},
    {"AppHosting", Program::appHosting, 6},
    {"CInterfaceHost", Program::cInterfaceHost, 6},
    {"ViewerWindow", Program::viewerWindow, 6},
    {"AppHostingAtLogout", Program::appHosting, 6, Ending::logout},
    {"AppHostingXServerSoonAfterStop", Program::appHosting, 6, Ending::xServerSoonAfter},
    {"AppHostingXServerFrozenAtStop", Program::appHosting, 3, Ending::xServerFrozen},
    {"CInterfaceHostAtLogout", Program::cInterfaceHost, 4, Ending::logout},
    {"CInterfaceHostXServerSoonAfterStop", Program::cInterfaceHost, 4, Ending::xServerSoonAfter},
    {"CInterfaceHostXServerFrozenAtStop", Program::cInterfaceHost, 3, Ending::xServerFrozen},
};

// Rounds of each: half on a quiet machine, half with every core busy.
const LossCase kStopCases[] = {
    {"HostProgramStoppedAfterHello", Program::hostProgram, 16, Ending::stopAfterHello},
    {"HostProgramHelloAfterStop", Program::hostProgram, 10, Ending::helloAfterStop},
    {"AppHostingStoppedAfterHello", Program::appHosting, 10, Ending::stopAfterHello},
    {"AppHostingHelloAfterStop", Program::appHosting, 10, Ending::helloAfterStop},
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string outputOf(const std::unique_ptr<Process>& p) {
    return p ? p->stdoutText() + p->stderrText() : std::string();
}

// The exit statuses `program` may end with after `ending`. The X server's loss alone is an
// error; a stop asked is not, even when the server goes away around it: a session manager can
// rely on the application's 0. The host program and the C interface's probe end as they may.
std::set<int> allowedStatuses(Program program, Ending ending) {
    if (ending == Ending::xServerGone) return {1};
    if (program == Program::appHosting) return {0};
    return {0, 1};
}

// One round's verdict; empty when everything held.
struct Round {
    int status = -1;  // the program's exit status (128 + signal when killed, -1 still running)
    std::string fault;
    std::string log;
    std::chrono::milliseconds took{-1};  // from the stop to the program's end
};

// What a host logs when it ends while a session still waits on its X server.
constexpr const char* kStillWaits = "a session still waits on the X server";

// Whether a host started next on control port `port` could bind its ports: TCP `port` as its
// listener binds it (SO_REUSEADDR, which a connection lingering in TIME_WAIT does not stop) and
// UDP `port`+1 and +2. Empty when it could, else the first port still held.
std::string hostPortsHeld(uint16_t port) {
    auto bound = [](int type, uint16_t p) {
        Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        const int one = 1;
        if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(p);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    };
    if (!bound(SOCK_STREAM, port)) return "TCP port " + std::to_string(port);
    for (int p : {port + 1, port + 2})
        if (!bound(SOCK_DGRAM, static_cast<uint16_t>(p))) return "UDP port " + std::to_string(p);
    return {};
}

class XServerLoss : public ::testing::TestWithParam<LossCase> {
  protected:
    void SetUp() override { home_ = freshTestFolder("ovrin-x-server-loss"); }
    void TearDown() override {
        if (home_.empty()) return;
        fs::remove_all(home_);
    }

    Process::Options env(const std::string& name, const std::string& display) {
        const fs::path dir = home_ / name;
        fs::create_directories(dir);
        auto o = programEnv(dir, display);
        o.env["HOME"] = dir.string();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        return o;
    }

    // Starts the hosting program of this case on `display`, on a free port set in `port`;
    // returns once it accepts viewers.
    std::unique_ptr<Process> startHosting(Program program, const std::string& display,
                                          const std::string& name, uint16_t& port,
                                          AppShell shell = AppShell::bare) {
        auto o = env(name, display);
        if (program == Program::hostProgram) return startHostProgram(port, kPassword, o);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePortTriple();
            std::unique_ptr<Process> p;
            if (program == Program::appHosting) {
                fs::create_directories(home_ / name / "ovrin");
                std::ofstream(home_ / name / "ovrin" / "config.json")
                    << R"({"host": {"enabled": true, "port": )" << port << R"(, "password": ")"
                    << kPassword << R"("}})";
                if (shell == AppShell::trayWindowOpen)
                    p = Process::start({builtProgram("ovrin")}, o);
                else
                    p = Process::start({builtProgram("ovrin"), "--background"}, o);
            } else {
                p = Process::start(
                    {builtProgram("qv_exit_probe"), "--host-until-ended", std::to_string(port)}, o);
            }
            if (!p) continue;
            // The application says nothing when it starts hosting: it hosts once a viewer can
            // get its first answer.
            if (program == Program::cInterfaceHost && !p->waitForOutput("hosting", 20s)) continue;
            // Another run on this machine may have taken the port first: the application then
            // keeps running without hosting, and the port answers for someone else.
            if (program == Program::appHosting &&
                !waitUntil([&] { return listensOn(p->pid(), port) || !p->running(); }, 20s))
                continue;
            if (p->running()) return p;
        }
        return nullptr;
    }

    // Whether process `pid` itself listens on TCP `port` (IPv4 or IPv6, any address).
    static bool listensOn(pid_t pid, uint16_t port) {
        std::set<std::string> inodes;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // the column titles
            while (std::getline(in, line)) {
                std::istringstream f(line);
                std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
                if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                      timeout >> inode))
                    continue;
                const auto colon = local.rfind(':');
                if (state == "0A" && colon != std::string::npos &&
                    std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                    inodes.insert("socket:[" + inode + "]");
            }
        }
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code rc;
            if (inodes.count(fs::read_symlink(fd.path(), rc).string())) return true;
        }
        return false;
    }

    // The real headless viewer, streaming once it printed its first statistics line.
    std::unique_ptr<Process> startHeadlessViewer(uint16_t port, std::string* why) {
        auto p = Process::start({builtProgram("ovrin"), "127.0.0.1", "--port", std::to_string(port),
                                 "--password", kPassword, "--headless", "--seconds", "60"},
                                env("viewer", ""));
        if (!p) {
            *why = "the headless viewer did not start";
            return nullptr;
        }
        if (!waitUntil(
                [&] { return p->stderrText().find(" fps ") != std::string::npos || !p->running(); },
                30s) ||
            !p->running()) {
            *why = "the headless viewer did not stream:\n" + outputOf(p);
            return nullptr;
        }
        return p;
    }

    // A changing desktop with `program` hosting it as `name`, on a port of its own.
    struct HostedDesktop {
        std::optional<ChangingDesktop> desktop;
        std::vector<std::unique_ptr<Process>> shell;  // window manager, tray
        std::unique_ptr<Process> host;                // ends before its desktop
        uint16_t port = 0;
        std::string name;
        std::string fault;  // empty when both started
    };
    HostedDesktop startHostedDesktop(Program program, std::string name,
                                     AppShell shell = AppShell::bare) {
        HostedDesktop h;
        h.name = std::move(name);
        std::string why;
        h.desktop = startChangingDesktop({640, 480, 24, {}}, 20ms, &why);
        if (!h.desktop) {
            h.fault = "no X server: " + why;
            return h;
        }
        Xvfb& x = *h.desktop->xvfb;
        const std::string display = x.display();
        if (shell != AppShell::bare) {
            h.shell.push_back(
                Process::start({"openbox", "--sm-disable"}, {{{"DISPLAY", display}}, false, {}}));
            if (!waitUntil(
                    [&] {
                        return x.output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                               std::string::npos;
                    },
                    20s)) {
                h.fault = "openbox did not start";
                return h;
            }
        }
        if (shell == AppShell::trayWindowOpen) {
            h.shell.push_back(Process::start({"trayer", "--edge", "top", "--widthtype", "pixel",
                                              "--width", "200", "--height", "40"},
                                             {{{"DISPLAY", display}}, false, {}}));
            if (!waitUntil(
                    [&] {
                        return x.output("xwininfo -root -tree").find("\"panel\"") !=
                               std::string::npos;
                    },
                    20s)) {
                h.fault = "trayer did not start";
                return h;
            }
        }
        h.host = startHosting(program, display, h.name, h.port, shell);
        if (!h.host) {
            h.fault = "the host did not start";
            return h;
        }
        if (shell != AppShell::bare &&
            !waitUntil(
                [&] {
                    return x.output("xwininfo -root -tree").find("ovrin 远程桌面") !=
                               std::string::npos ||
                           !h.host->running();
                },
                30s))
            h.fault = "the main window did not show\nhost:\n" + outputOf(h.host);
        return h;
    }

    // A host on its X server whose viewer streams when that server ends as `ending` says.
    Round hostRound(Program program, Ending ending, int round) {
        Round r;
        std::string why;
        HostedDesktop hosted = startHostedDesktop(program, "host" + std::to_string(round));
        if (!hosted.fault.empty()) {
            r.fault = hosted.fault;
            return r;
        }
        auto& [desktop, shell, host, port, name, fault] = hosted;
        auto viewer = startHeadlessViewer(port, &why);
        if (!viewer) {
            r.fault = why + "\nhost:\n" + outputOf(host);
            return r;
        }
        // The viewer streams once it has the host's answer, a moment before the host's session
        // has started; a stop in between is answered by the session's own thread.
        auto hostLog = [&] {
            std::ifstream in(home_ / name / "ovrin" / "host.log");  // the application's
            return outputOf(host) + std::string(std::istreambuf_iterator<char>(in), {});
        };
        if (!waitUntil([&] { return hostLog().find("session started for ") != std::string::npos; },
                       30s)) {
            r.fault = "the host did not start the session:\n" + hostLog();
            return r;
        }
        const auto stoppedAt = std::chrono::steady_clock::now();
        switch (ending) {
            case Ending::xServerGone:
                // Ended in order, or crashed: every other round.
                ::kill(desktop->xvfb->pid(), round % 2 ? SIGKILL : SIGTERM);
                break;
            case Ending::logout:
                ::kill(host->pid(), SIGTERM);
                desktop->xvfb->kill();
                break;
            case Ending::xServerSoonAfter: {
                std::uniform_int_distribution<int> ms(10, 50);
                const auto after = std::chrono::milliseconds(ms(random_));
                ::kill(host->pid(), SIGTERM);
                std::this_thread::sleep_for(after);
                desktop->xvfb->kill();
                break;
            }
            case Ending::xServerFrozen:
                ::kill(desktop->xvfb->pid(), SIGSTOP);
                ::kill(host->pid(), SIGTERM);
                break;
            case Ending::stopAfterHello:
            case Ending::helloAfterStop:
                break;  // rounds of their own
        }
        desktop->painter.reset();
        const auto status = host->wait(30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - stoppedAt);
        r.status = status ? *status : -1;
        r.took = took;
        const std::string portHeld = hostPortsHeld(port);
        // The headless viewer ends with 0 after the host's Bye, with 1 on a lost connection.
        const auto viewerStatus = viewer->wait(30s);
        desktop->xvfb->kill();  // frozen until its host was gone
        desktop->xvfb.reset();
        const std::string hostText = hostLog();
        r.log = "host:\n" + hostText + "\nviewer:\n" + outputOf(viewer);
        std::string telemetry;
        {
            std::ifstream in(home_ / name / "ovrin" / "telemetry.jsonl");
            telemetry.assign(std::istreambuf_iterator<char>(in), {});
        }
        const size_t causes = count(outputOf(host), kCauseLine);
        if (!allowedStatuses(program, ending).contains(r.status))
            r.fault = "ended with " + std::to_string(r.status);
        else if (ending == Ending::xServerGone ? causes != 1 : causes > 1)
            r.fault = "the host's log does not name the cause once";
        else if (ending != Ending::xServerGone && took > kStopBound)
            r.fault = "ended " + std::to_string(took.count()) + " ms after its SIGTERM";
        // Once its X server is gone, nothing waits for a thread parked on it: the program ends
        // long before its exit bound, and the ports are free for the next start.
        else if (ending == Ending::logout && count(hostText, kStillWaits) != 0)
            r.fault = "the host waited on its gone X server until it gave up";
        // One stop, one line, though the stop is asked twice (the signal, then the program's end).
        else if (count(hostText, kStillWaits) > 1)
            r.fault = "the host said more than once that a session still waits";
        else if (!portHeld.empty())
            r.fault = portHeld + " is still bound after the end";
        else if (viewerStatus != 0 || !viewer->stderrText().ends_with(kEndedOnHost))
            r.fault = "the viewer was not told the session ended on the host";
        else if (count(telemetry, "\"session_start\"") != 1 ||
                 count(telemetry, "\"session_end\"") != 1)
            r.fault = "the telemetry log does not hold the session's start and end:\n" + telemetry;
        return r;
    }

    // What a viewer connecting to a stopping host was told: the HelloAck's status and the Bye
    // after it, none when the connection closed first.
    static constexpr const char* kNoConnection = "no connection to the host";
    struct Told {
        std::optional<uint8_t> ack;
        std::optional<uint8_t> bye;
        std::string fault;
    };

    // Connects to `port` and sends a Hello with the right password but for its last byte;
    // `beforeLast` runs, the last byte goes, `afterLast` runs. Then reads what the host says
    // until its Bye or the end of the connection.
    static Told helloAround(uint16_t port, const std::function<void()>& beforeLast,
                            const std::function<void()>& afterLast) {
        Told t;
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto hello = viewerOptions(port, kPassword, 4000).hello.encode();
        const auto frame =
            hello ? wire::controlFrame(wire::ControlMessageType::Hello, *hello) : std::nullopt;
        if (!fd || !frame ||
            ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            t.fault = kNoConnection;
            return t;
        }
        const bool sent = ::send(fd.get(), frame->data(), frame->size() - 1, MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(frame->size() - 1);
        beforeLast();
        (void)::send(fd.get(), frame->data() + frame->size() - 1, 1, MSG_NOSIGNAL);
        afterLast();
        if (!sent) return t;
        const uint64_t until = monotonicUs() + 30'000'000;
        for (;;) {
            const auto r = wire::readControlMessage(fd.get(), until);
            if (r.status != wire::ReadStatus::ok) break;
            const auto type = static_cast<wire::ControlMessageType>(r.message.type);
            if (type == wire::ControlMessageType::HelloAck) {
                if (auto ack = wire::HelloAck::decode(r.message.payload)) t.ack = ack->status;
            } else if (type == wire::ControlMessageType::Bye && !r.message.payload.empty()) {
                t.bye = r.message.payload[0];
                break;
            }
        }
        return t;
    }

    static std::string telemetryOf(const fs::path& dir) {
        std::ifstream in(dir / "ovrin" / "telemetry.jsonl");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A viewer connecting while the hosting program is stopped (`stopAfterHello`,
    // `helloAfterStop`). `told` counts what viewers were told, by kind.
    Round connectingRound(Program program, Ending ending, int round,
                          std::map<std::string, int>& told) {
        Round r;
        HostedDesktop hosted = startHostedDesktop(program, "host" + std::to_string(round));
        if (!hosted.fault.empty()) {
            r.fault = hosted.fault;
            return r;
        }
        auto& [desktop, shell, host, port, name, fault] = hosted;
        std::chrono::steady_clock::time_point stoppedAt;
        auto stop = [&] {
            stoppedAt = std::chrono::steady_clock::now();
            ::kill(host->pid(), SIGTERM);
        };
        auto pause = [&](int maxMs) {
            std::uniform_int_distribution<int> ms(0, maxMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(random_)));
        };
        const Told t = ending == Ending::stopAfterHello ? helloAround(
                                                              port, [] {},
                                                              [&] {
                                                                  pause(60);
                                                                  stop();
                                                              })
                                                        : helloAround(
                                                              port,
                                                              [&] {
                                                                  stop();
                                                                  pause(100);
                                                              },
                                                              [] {});
        const auto status = host->wait(30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - stoppedAt);
        r.status = status ? *status : -1;
        desktop->painter.reset();
        desktop->xvfb.reset();
        const std::string telemetry = telemetryOf(home_ / name);
        r.log = "host:\n" + outputOf(host) + "\ntelemetry:\n" + telemetry;
        const std::string kind = !t.ack
                                     ? "closed unanswered"
                                     : "HelloAck " + std::to_string(*t.ack) +
                                           (t.bye ? ", Bye " + std::to_string(*t.bye) : ", no Bye");
        ++told[kind];
        if (!t.fault.empty())
            r.fault = t.fault;
        else if (r.status != 0)
            r.fault = "ended with " + std::to_string(r.status);
        else if (took > kStopBound)
            r.fault = "ended " + std::to_string(took.count()) + " ms after its SIGTERM";
        else if (t.ack && *t.ack != 0)
            r.fault = "the viewer was told " + kind;
        else if (t.ack && t.bye != 2)
            r.fault = "the viewer was answered and not told the session ended: " + kind;
        else if (count(telemetry, "\"session_start\"") != count(telemetry, "\"session_end\""))
            r.fault = "a session started and has no end in the telemetry log";
        return r;
    }

    // The viewer window streaming from `port` when its own X server is killed.
    Round viewerRound(uint16_t port, const std::unique_ptr<Process>& host, int round) {
        Round r;
        std::string why;
        auto screen = Xvfb::start({1280, 800, 24, {}}, &why);
        if (!screen) {
            r.fault = "no X server: " + why;
            return r;
        }
        const size_t sessionsBefore = count(host->stdoutText(), "session started for ");
        auto viewer =
            Process::start({builtProgram("ovrin"), "127.0.0.1", "--port", std::to_string(port),
                            "--password", kPassword, "--no-audio", "--no-clipboard"},
                           env("window" + std::to_string(round), screen->display()));
        // Streaming: the host started the session, and the window shows pictures for a moment.
        if (!viewer ||
            !waitUntil(
                [&] {
                    return count(host->stdoutText(), "session started for ") > sessionsBefore ||
                           !viewer->running();
                },
                30s) ||
            !viewer->running()) {
            r.fault =
                "the viewer did not connect:\n" + outputOf(viewer) + "\nhost:\n" + outputOf(host);
            return r;
        }
        // The window is up and its session runs before its server goes.
        if (!viewer->waitForOutput("viewer: connected to ", 30s)) {
            r.fault = "the viewer window never came up:\n" + outputOf(viewer);
            return r;
        }
        ::kill(screen->pid(), SIGTERM);
        const auto status = viewer->wait(30s);
        r.status = status ? *status : -1;
        screen.reset();
        r.log = "viewer:\n" + outputOf(viewer);
        if (r.status != 1) r.fault = "ended with " + std::to_string(r.status);
        return r;
    }

    // Rounds 0 to `count`: the first half on a quiet machine, the rest with every core busy.
    // False when another test kept the machine for the busy half (then not run).
    static bool halfQuietHalfBusy(int count, const std::function<void(int)>& round) {
        for (int n = 0; n < count / 2; ++n) round(n);
        EveryCoreTurn turn(std::chrono::seconds(180));
        if (!turn.held()) return false;
        auto hogs = busyLoopOnEveryCore(std::chrono::seconds(300));
        for (int n = count / 2; n < count; ++n) round(n);
        return true;
    }
    static constexpr const char* kNoTurn =
        "another test kept every core of the machine busy for three minutes";

    // Rounds made by `one` (half quiet, half busy), each telling what its viewer was told:
    // prints the exit statuses and the answers, and fails with the first fault.
    static void statusRounds(int rounds,
                             const std::function<Round(int, std::map<std::string, int>&)>& one) {
        std::map<int, int> statuses;
        std::map<std::string, int> told;
        std::string firstFault;
        const bool ran = halfQuietHalfBusy(rounds, [&](int n) {
            const Round r = one(n, told);
            ++statuses[r.status];
            if (!r.fault.empty() && firstFault.empty())
                firstFault = "round " + std::to_string(n) + ": " + r.fault + "\n" + r.log;
        });
        if (!ran) GTEST_SKIP() << kNoTurn;
        std::string summary;
        for (const auto& [status, n] : statuses)
            summary += " " + std::to_string(status) + ": " + std::to_string(n);
        for (const auto& [kind, n] : told) summary += "; " + kind + ": " + std::to_string(n);
        std::printf("%d rounds, exit status: rounds%s\n", rounds, summary.c_str());
        EXPECT_TRUE(firstFault.empty()) << firstFault;
    }

    fs::path home_;
    std::minstd_rand random_{std::random_device{}()};
};

TEST_P(XServerLoss, EveryRoundEndsWithStatusOneQuietOrBusy) {
    const LossCase& c = GetParam();

    // The viewer window's host has an X server of its own, which stays.
    std::optional<ChangingDesktop> hostDesktop;
    std::unique_ptr<Process> host;
    uint16_t port = 0;
    if (c.program == Program::viewerWindow) {
        std::string why;
        hostDesktop = startChangingDesktop({640, 480, 24, {}}, 20ms, &why);
        ASSERT_TRUE(hostDesktop) << why;
        host = startHosting(Program::hostProgram, hostDesktop->xvfb->display(), "host", port);
        ASSERT_TRUE(host);
    }

    std::map<int, int> statuses;  // status → rounds
    std::string firstFault;
    const bool ran = halfQuietHalfBusy(c.rounds, [&](int round) {
        const Round r = c.program == Program::viewerWindow ? viewerRound(port, host, round)
                                                           : hostRound(c.program, c.ending, round);
        ++statuses[r.status];
        if (!r.fault.empty() && firstFault.empty())
            firstFault = "round " + std::to_string(round) + ": " + r.fault + "\n" + r.log;
    });
    if (host) {
        EXPECT_TRUE(host->running()) << "the viewers' host ended:\n" << outputOf(host);
    }
    host.reset();
    hostDesktop.reset();

    // The quiet rounds count also when the busy ones found no turn.
    int rounds = 0;
    std::string summary;
    for (const auto& [status, n] : statuses) {
        rounds += n;
        summary += " " + std::to_string(status) + ": " + std::to_string(n);
    }
    std::printf("%d rounds, exit status: rounds%s\n", rounds, summary.c_str());
    int allowed = 0;
    for (int status : allowedStatuses(c.program, c.ending)) allowed += statuses[status];
    EXPECT_EQ(allowed, rounds) << "exit status: rounds" << summary;
    EXPECT_TRUE(firstFault.empty()) << firstFault;
    if (!ran) GTEST_SKIP() << kNoTurn;
}

INSTANTIATE_TEST_SUITE_P(Programs, XServerLoss, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class HostStop : public XServerLoss {};

TEST_P(HostStop, EveryRoundEndsCleanlyAndTellsTheViewerTheTruth) {
    const LossCase& c = GetParam();
    statusRounds(c.rounds, [&](int n, std::map<std::string, int>& told) {
        return connectingRound(c.program, c.ending, n, told);
    });
}

INSTANTIATE_TEST_SUITE_P(Programs, HostStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A viewer holding keys and a button when its host is stopped with the X server frozen, as at a
// logout whose X server stops answering: the host cannot wait for that server, yet once the
// server runs again (after the host has gone), nothing the viewer held may still be down, also
// when the server stops again for moments just after (under load it stops between requests).
// The application also with its main window shown (no tray) or open beside its tray icon, and
// stopped up to 8 s after its server froze: what its window and discovery do with the stopped
// server meanwhile must not keep the releases from being queued.
// And whether the X server was frozen or killed with the host (a logout), nothing of the host
// holds its ports once it has been reaped: a host started again at once starts.
class HeldInputAtStop : public XServerLoss {
  protected:
    // One round; empty when nothing was left held, else what went wrong.
    std::string round(const LossCase& c, int n) {
        const Program program = c.program;
        const Ending ending = c.ending;
        std::string why;
        HostedDesktop hosted = startHostedDesktop(program, "held" + std::to_string(n), c.shell);
        if (!hosted.fault.empty()) return hosted.fault;
        auto& [desktop, shell, host, port, name, fault] = hosted;
        ::setenv("DISPLAY", desktop->xvfb->display().c_str(), 1);
        auto viewer = TestClient::connect(viewerOptions(port, kPassword, 4000), &why);
        if (!viewer) return "the viewer did not connect: " + why + "\nhost:\n" + outputOf(host);
        viewer->startMedia();
        if (!viewer->waitForFrameCount(1, 30s)) return "no picture\nhost:\n" + outputOf(host);
        auto rec = EventRecorder::open(false);  // the test's own look at the server
        if (!rec) return "no X connection of the test";
        auto held = [&] { return heldCtrlShiftButtons(*rec); };
        viewer->sendKey(29, true);  // Left Ctrl
        viewer->sendKey(42, true);  // Left Shift
        viewer->sendMouseButton(0, true, 100, 100);
        if (!waitUntil([&] { return held() == kCtrlShiftButtonHeld; }, 30s))
            return "the viewer's keys and button never went down:" + held() + "\nhost:\n" +
                   outputOf(host);
        const std::string display = desktop->xvfb->display();
        const pid_t server = desktop->xvfb->pid();
        // A viewer's device list asks for this host as it does for a saved one, until it ends.
        // The probes also pace the round: counted, not timed, so a slow machine stretches it.
        constexpr auto kProbeWait = 450ms;
        std::atomic<bool> looking{c.frozenUpTo.count() > 0 && ending != Ending::logout};
        std::atomic<int> probes{0};
        std::thread lookingForHost;
        if (looking)
            lookingForHost = std::thread([&] {
                while (looking) {
                    (void)core::discovery::probe("127.0.0.1", port, kProbeWait);
                    ++probes;
                }
            });
        // Probes unanswered while the server is stopped take kProbeWait each: up to
        // `frozenUpTo` of them.
        std::uniform_int_distribution<int> upTo(0, int(c.frozenUpTo / kProbeWait));
        const auto afterProbes = [&](int more) {
            const int until = probes + more;
            return waitUntil([&] { return probes >= until || !looking; }, 60s);
        };
        struct StopLooking {
            std::atomic<bool>& looking;
            std::thread& thread;
            ~StopLooking() {
                looking = false;
                if (thread.joinable()) thread.join();
            }
        } stopLooking{looking, lookingForHost};
        // A person holds them a moment, while the program goes about its business.
        if (!afterProbes(upTo(random_))) return "the host's discovery stopped answering";
        if (ending == Ending::logout) {
            rec.reset();
            ::kill(host->pid(), SIGTERM);
            desktop->xvfb->kill();
        } else {
            ::kill(server, SIGSTOP);
            // The program goes on a while with its server stopped, as at a logout whose X server
            // hangs before the session manager gets to the programs: asked for by the viewers.
            (void)afterProbes(upTo(random_));
            ::kill(host->pid(), SIGTERM);
        }
        const auto status = host->wait(60s);
        looking = false;
        const std::string portHeld = status ? hostPortsHeld(port) : std::string();
        if (ending != Ending::logout) {
            // Brief stops just after it runs again, as a loaded machine makes them: each stop
            // comes as soon as the server is seen running, each resume as soon as it is seen
            // stopped.
            ::kill(server, SIGCONT);
            for (int i = 0; i < 3; ++i) {
                waitUntil([&] { return !stopped(server); }, 10s, 0ms);
                ::kill(server, SIGSTOP);
                waitUntil([&] { return stopped(server); }, 10s, 0ms);
                ::kill(server, SIGCONT);
            }
        }
        if (!status) return "the host did not end\nhost:\n" + outputOf(host);
        if (!allowedStatuses(program, Ending::xServerFrozen).contains(*status))
            return "the host ended with " + std::to_string(*status) + "\nhost:\n" + outputOf(host);
        if (!portHeld.empty())
            return portHeld + " was still bound when the host had ended\nhost:\n" + outputOf(host);
        if (ending != Ending::logout) {
            // The server handles what the host left it once it runs again.
            waitUntil([&] { return held().empty(); }, 20s);
            const std::string left = held();
            desktop->painter.reset();
            if (!left.empty())
                return "still held after the X server resumed:" + left + "\nhost:\n" +
                       outputOf(host);
        }
        // And nothing of the host stays behind once it has, or once the server has gone.
        if (!waitUntil([&] { return keepersOf(display) == 0; }, 20s))
            return "a process of the host still holds a connection to the X server";
        return {};
    }

    // Whether process `pid` is stopped by a signal (state T in /proc/PID/stat).
    static bool stopped(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const size_t name = stat.rfind(')');
        return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'T';
    }

    // Living processes named "ovrin-keeper" that a program started for `display` left.
    static int keepersOf(const std::string& display) {
        const std::string mark = "DISPLAY=" + display + std::string(1, '\0');
        int n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            if (!std::getline(comm, name) || name != "ovrin-keeper") continue;
            std::ifstream environ(entry.path() / "environ", std::ios::binary);
            const std::string env((std::istreambuf_iterator<char>(environ)), {});
            // A keeper that has ended but is not yet reaped shows no environment.
            if ((std::string(1, '\0') + env).find(std::string(1, '\0') + mark) != std::string::npos)
                ++n;
        }
        return n;
    }
};

TEST_P(HeldInputAtStop, LeavesNothingHeldAndNoPortBound) {
    const LossCase& c = GetParam();
    std::string firstFault;
    int faults = 0;
    const bool ran = halfQuietHalfBusy(c.rounds, [&](int n) {
        const std::string fault = round(c, n);
        if (fault.empty()) return;
        ++faults;
        if (firstFault.empty()) firstFault = "round " + std::to_string(n) + ": " + fault;
    });
    if (!ran) GTEST_SKIP() << kNoTurn;
    EXPECT_EQ(faults, 0) << firstFault;
}

// Rounds of each: half on a quiet machine, half with every core busy.
const LossCase kHeldCases[] = {
    {"HostProgram", Program::hostProgram, 6, Ending::xServerFrozen},
    {"AppHosting", Program::appHosting, 6, Ending::xServerFrozen},
    {"CInterfaceHost", Program::cInterfaceHost, 4, Ending::xServerFrozen},
    {"HostProgramAtLogout", Program::hostProgram, 4, Ending::logout},
    {"AppHostingAtLogout", Program::appHosting, 4, Ending::logout},
    {"AppWindowShownNoTray", Program::appHosting, 4, Ending::xServerFrozen, AppShell::windowNoTray,
     8s},
    {"AppWindowOpenWithTray", Program::appHosting, 4, Ending::xServerFrozen,
     AppShell::trayWindowOpen, 8s},
};

INSTANTIATE_TEST_SUITE_P(Programs, HeldInputAtStop, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At a logout (SIGTERM to the program, its X server killed at the same instant), once the X
// server is gone nothing waits for a thread parked on it: every round ends without the host
// giving up on a session still waiting on it, the ports free. Prints each round's end time.
class Logout : public XServerLoss {};

TEST_P(Logout, EndsWithoutWaitingOnTheGoneXServer) {
    const LossCase& c = GetParam();
    std::string firstFault, times;
    const bool ran = halfQuietHalfBusy(c.rounds, [&](int n) {
        const Round r = hostRound(c.program, Ending::logout, n);
        times += (n == c.rounds / 2 ? " | busy:" : " ") + std::to_string(r.took.count());
        if (!r.fault.empty() && firstFault.empty())
            firstFault = "round " + std::to_string(n) + ": " + r.fault + "\n" + r.log;
    });
    if (!ran) GTEST_SKIP() << kNoTurn;
    std::printf("%d rounds, ended after the stop (ms), quiet:%s\n", c.rounds, times.c_str());
    EXPECT_TRUE(firstFault.empty()) << firstFault;
}

// Rounds of each: half on a quiet machine, half with every core busy.
const LossCase kLogoutCases[] = {
    {"HostProgram", Program::hostProgram, 10, Ending::logout},
    {"AppHosting", Program::appHosting, 10, Ending::logout},
    {"CInterfaceHost", Program::cInterfaceHost, 6, Ending::logout},
};

INSTANTIATE_TEST_SUITE_P(Programs, Logout, ::testing::ValuesIn(kLogoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A launcher that stops the hosting program as soon as it says its first line, while a viewer
// connects as soon as it can: the stop is taken as one whenever it comes, so the program never
// ends by the signal, and a viewer that was let in is told the session ended, which the
// telemetry records.
class StopAtFirstLine : public XServerLoss {
  protected:
    // A port that another program took between the draw and the host's bind ends the host
    // before any stop: that round is made again on other ports.
    Round round(Program program, int n, std::map<std::string, int>& told) {
        for (int attempt = 1;; ++attempt) {
            std::map<std::string, int> heard;
            Round r = attemptRound(program, n, heard);
            if (attempt < 3 && r.status == 1 && r.log.find("errno 98") != std::string::npos) {
                fs::remove_all(home_ / ("first" + std::to_string(n)));
                continue;
            }
            for (const auto& [kind, count] : heard) told[kind] += count;
            return r;
        }
    }
    Round attemptRound(Program program, int n, std::map<std::string, int>& told) {
        Round r;
        std::string why;
        auto desktop = startChangingDesktop({640, 480, 24, {}}, 20ms, &why);
        if (!desktop) {
            r.fault = "no X server: " + why;
            return r;
        }
        const std::string name = "first" + std::to_string(n);
        auto o = env(name, desktop->xvfb->display());
        const uint16_t port = freePortTriple();
        const fs::path appLog = home_ / name / "ovrin" / "host.log";
        std::unique_ptr<Process> host;
        if (program == Program::hostProgram) {
            host = Process::start({builtProgram("ovrin-host"), "--port", std::to_string(port),
                                   "--password", kPassword},
                                  o);
        } else {
            fs::create_directories(home_ / name / "ovrin");
            std::ofstream(home_ / name / "ovrin" / "config.json")
                << R"({"host": {"enabled": true, "port": )" << port << R"(, "password": ")"
                << kPassword << R"("}})";
            host = Process::start({builtProgram("ovrin"), "--background"}, o);
        }
        if (!host) {
            r.fault = "the host did not start";
            return r;
        }
        // Its output, or the application's log when it runs installed.
        auto firstLine = [&] {
            if (outputOf(host).find('\n') != std::string::npos) return true;
            std::ifstream in(appLog);
            std::string line;
            return static_cast<bool>(std::getline(in, line));
        };
        // The viewer knocks until the host answers or has ended.
        std::atomic<bool> ended{false};
        Told t;
        std::thread viewer([&] {
            for (;;) {
                t = helloAround(
                    port, [] {}, [] {});
                if (t.fault != kNoConnection || ended) break;
                std::this_thread::sleep_for(2ms);
            }
        });
        if (!waitUntil([&] { return firstLine() || !host->running(); }, 60s)) {
            r.fault = "the host said nothing";
        } else {
            std::uniform_int_distribution<int> ms(0, 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms(random_)));
            ::kill(host->pid(), SIGTERM);
        }
        const auto status = host->wait(30s);
        ended = true;
        viewer.join();
        r.status = status ? *status : -1;
        desktop->painter.reset();
        desktop->xvfb.reset();
        std::ifstream in(appLog);
        const std::string hostText =
            outputOf(host) + std::string(std::istreambuf_iterator<char>(in), {});
        const std::string telemetry = telemetryOf(home_ / name);
        r.log = "host:\n" + hostText + "\ntelemetry:\n" + telemetry;
        const std::string kind = t.fault == kNoConnection ? "never connected"
                                 : !t.ack
                                     ? "closed unanswered"
                                     : "HelloAck " + std::to_string(*t.ack) +
                                           (t.bye ? ", Bye " + std::to_string(*t.bye) : ", no Bye");
        ++told[kind];
        if (!r.fault.empty()) return r;
        if (r.status != 0)
            r.fault = "ended with " + std::to_string(r.status);
        else if (t.ack && t.bye != 2)
            r.fault = "the viewer was answered and not told the session ended: " + kind;
        else if (count(telemetry, "\"session_start\"") != count(telemetry, "\"session_end\""))
            r.fault = "a session started and has no end in the telemetry log";
        return r;
    }
};

TEST_P(StopAtFirstLine, IsTakenAsAStop) {
    const LossCase& c = GetParam();
    statusRounds(c.rounds, [&](int n, std::map<std::string, int>& told) {
        return round(c.program, n, told);
    });
}

// Rounds of each: half on a quiet machine, half with every core busy.
const LossCase kFirstLineCases[] = {
    {"HostProgram", Program::hostProgram, 40},
    {"AppHosting", Program::appHosting, 16},
};

INSTANTIATE_TEST_SUITE_P(Programs, StopAtFirstLine, ::testing::ValuesIn(kFirstLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::test
