#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ovrin::test {

namespace {

// The network namespace the test process started in, opened before any test can leave it.
const int startNetns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

std::string nsLink(const std::string& path) {
    char buf[64] = {};
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// X servers choose their display number by the abstract socket, which each network namespace
// has its own of, but share the socket files in /tmp/.X11-unix. A server started inside a
// private namespace can therefore take a number a server outside already has, replace its
// socket file and, leaving, remove it: clients in other namespaces then reach the wrong server
// or none. Every server runs in the namespace the test process started in instead; clients in a
// private one reach it through its socket file.
std::vector<std::string> inStartNamespace() {
    if (startNetns < 0) return {};
    const std::string start =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(startNetns);
    const std::string here = nsLink("/proc/thread-self/ns/net");
    if (here.empty() || here == nsLink(start)) return {};
    return {"nsenter", "--net=" + start, "--"};
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const Options& opts, std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<Xvfb> {
        if (why) *why = m;
        return nullptr;
    };
    // Xvfb chooses its display number itself (-displayfd with none given) and writes it to that
    // descriptor once ready. It takes the lowest number whose abstract socket it can bind in its
    // network namespace, moving on past those other servers hold, so servers started at the same
    // moment, by parallel tests or a second run of the suite, each get one of their own. With
    // -displayfd Xvfb writes no lock file, so a number named here could only be checked by that
    // same bind: a server given a number another one holds exits ("server already running").
    int pipefd[2];
    if (pipe(pipefd) != 0) return fail("pipe failed");
    const std::string screen = std::to_string(opts.width) + "x" + std::to_string(opts.height) +
                               "x" + std::to_string(opts.depth);
    std::vector<std::string> argv = {"Xvfb",       "-displayfd", std::to_string(pipefd[1]),
                                     "-screen",    "0",          screen,
                                     "-noreset",   "-nolisten",  "tcp",
                                     "+extension", "RANDR",      "+extension",
                                     "XTEST",      "+extension", "MIT-SHM",
                                     "-ac"};
    if (opts.auditConnections) {
        argv.push_back("-audit");
        argv.push_back("2");
    }
    if (opts.endsWithProcess) {
        const std::vector<std::string> onExit = {"setpriv", "--pdeathsig", "TERM", "--"};
        argv.insert(argv.begin(), onExit.begin(), onExit.end());
    }
    const auto prefix = inStartNamespace();
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    Process::Options po;
    po.captureOutput = true;
    auto proc = Process::start(argv, po);
    close(pipefd[1]);
    if (!proc) {
        close(pipefd[0]);
        return fail("Xvfb could not be started (is the xvfb package installed?)");
    }
    std::string num;
    pollfd p{pipefd[0], POLLIN, 0};
    // Ready in well under a second on a quiet machine; with every core busy many times over it
    // has taken 20 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 100) > 0) {
            char c;
            ssize_t n = read(pipefd[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            num.push_back(c);
        }
        if (!proc->running()) break;
    }
    close(pipefd[0]);
    if (num.empty()) return fail("Xvfb did not report a display: " + proc->stderrText());

    auto x = std::unique_ptr<Xvfb>(new Xvfb());
    x->proc_ = std::move(proc);
    x->display_ = ":" + num;
    x->endsWithProcess_ = opts.endsWithProcess;
    if (const char* d = std::getenv("DISPLAY")) {
        x->hadDisplay_ = true;
        x->previousDisplay_ = d;
    }
    setenv("DISPLAY", x->display_.c_str(), 1);
    if (!opts.monitors.empty() && !x->setMonitors(opts.monitors))
        return fail("xrandr --setmonitor failed");
    return x;
}

Xvfb::~Xvfb() {
    if (hadDisplay_)
        setenv("DISPLAY", previousDisplay_.c_str(), 1);
    else
        unsetenv("DISPLAY");
    if (endsWithProcess_ && proc_) proc_->detach();
    proc_.reset();
}

void Xvfb::kill() {
    if (!proc_ || !proc_->running()) return;
    ::kill(proc_->pid(), SIGKILL);
    proc_->wait(std::chrono::seconds(10));
}

size_t Xvfb::connectionsFrom(pid_t pid) const {
    // "client 3 connected from local host ( uid=0 gid=0 pid=3705 )"
    const std::string log = proc_ ? proc_->stderrText() : std::string();
    const std::string mark = " pid=" + std::to_string(pid) + " )";
    size_t n = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t lineStart = log.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
        if (log.find(" connected from ", lineStart) < at) ++n;
    }
    return n;
}

int Xvfb::run(const std::string& command) const {
    return shell("DISPLAY=" + display_ + " " + command);
}

std::string Xvfb::output(const std::string& command) const {
    return shellOutput("DISPLAY=" + display_ + " " + command);
}

bool Xvfb::setMonitors(const std::vector<Monitor>& monitors) const {
    // Drop any monitors set before, then add the new ones ("*name" marks the primary).
    std::string list =
        output("xrandr --listmonitors 2>/dev/null | tail -n +2 | awk '{print $2}' | tr -d '*+'");
    size_t pos = 0;
    while (pos < list.size()) {
        size_t nl = list.find('\n', pos);
        std::string name = list.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? list.size() : nl + 1;
        if (!name.empty() && name != "screen")
            run("xrandr --delmonitor " + name + " >/dev/null 2>&1");
    }
    // The first monitor takes over Xvfb's one output ("screen"), so its automatic monitor goes.
    bool first = true;
    for (const auto& m : monitors) {
        std::string geom = std::to_string(m.width) + "/" + std::to_string(m.width / 4) + "x" +
                           std::to_string(m.height) + "/" + std::to_string(m.height / 4) + "+" +
                           std::to_string(m.x) + "+" + std::to_string(m.y);
        std::string name = (m.primary ? "*" : "") + m.name;
        std::string output = first ? "screen" : "none";
        first = false;
        if (run("xrandr --setmonitor '" + name + "' " + geom + " " + output + " >/dev/null 2>&1") !=
            0)
            return false;
    }
    return true;
}

std::optional<ManagedScreen> startManagedScreen(const Xvfb::Options& options, std::string* why) {
    ManagedScreen screen;
    std::string xWhy;
    screen.xvfb = Xvfb::start(options, &xWhy);
    if (!screen.xvfb) {
        if (why) *why = "Xvfb: " + xWhy;
        return std::nullopt;
    }
    Process::Options env;
    env.env["DISPLAY"] = screen.xvfb->display();
    screen.wm = Process::start({"openbox", "--sm-disable"}, env);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         screen.wm && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        if (screen.xvfb->output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
            std::string::npos)
            return screen;
    if (why) *why = "openbox did not start";
    return std::nullopt;
}

}  // namespace ovrin::test
