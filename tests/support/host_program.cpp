/*
 * Prepares isolated environments for programs under test and starts them: the host on ports it can
 * get, and an X server whose picture keeps changing. Readiness of the host is judged from its
 * standard output, and a failed start is tried again on other ports. Processes are held by
 * unique_ptr, so each early return or new attempt drops what was started before it.
 */
#include "support/host_program.h"

#include <sys/stat.h>

#include <cstdio>

#include "support/ports.h"
#include "support/wait.h"

namespace ovrin::test {

std::map<std::string, std::string> privateRunDirs(const std::filesystem::path& home) {
    const auto runtime = home / "runtime", tmp = home / "tmp";
    // mkdir below makes one level only, so `home` has to exist first. The chmod after it covers a
    // folder that was already there, which mkdir leaves with its old mode.
    std::filesystem::create_directories(home);
    // 0700: libpulse and Qt refuse or warn about a runtime folder that others can enter.
    for (const auto& dir : {runtime, tmp}) {
        ::mkdir(dir.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
    }
    return {{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", tmp.string()}};
}

Process::Options programEnv(const std::filesystem::path& home, const std::string& display,
                            std::optional<std::string> netns) {
    Process::Options o;
    // Assigns the whole map, so it has to come before the single entries below or it would wipe
    // them.
    o.env = privateRunDirs(home);
    o.env["XDG_CONFIG_HOME"] = home.string();
    o.env["XDG_STATE_HOME"] = home.string();
    o.env["DISPLAY"] = display;
    o.env["QT_QPA_PLATFORM"] = "xcb";
    o.netns = std::move(netns);
    return o;
}

std::unique_ptr<Process> startHostProgram(uint16_t& port, const std::string& password,
                                          const Process::Options& options,
                                          const std::vector<std::string>& extraArgs) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Another process can take these ports before the program binds them, hence a new triple
        // for each attempt. After a failure `port` holds the last one tried.
        port = freePortTriple();
        std::vector<std::string> argv = {builtProgram("ovrin-host"), "--port", std::to_string(port),
                                         "--password", password};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        auto p = Process::start(argv, options);
        if (!p) continue;
        // A taken port ends the program at once; with every core busy many times over, a start
        // has taken more than 10 s.
        auto started = [&] { return p->stdoutText().find("password: ") != std::string::npos; };
        // An exit ends the wait early, so a taken port costs little time. A program that runs on
        // without its banner uses up the full 60 s, at worst five times, or 300 s.
        waitUntil([&] { return started() || !p->running(); }, std::chrono::seconds(60));
        if (started()) return p;
    }
    return nullptr;
}

std::optional<ChangingDesktop> startChangingDesktop(const Xvfb::Options& options,
                                                    std::chrono::milliseconds period,
                                                    std::string* why) {
    ChangingDesktop d;
    d.xvfb = Xvfb::start(options, why);
    if (!d.xvfb) return std::nullopt;
    // No pause at all for a zero period: the next colour as soon as the last is set.
    char pause[48] = "";
    // A period of 250 ms gives "sleep 0.250; ", placed after each colour, so a full cycle of four
    // takes a second plus the time to set them.
    if (period.count() > 0)
        std::snprintf(pause, sizeof pause, "sleep %.3f; ",
                      static_cast<double>(period.count()) / 1000.0);
    d.painter = Process::start(
        {"sh", "-c",
         std::string("while true; do for c in '#c03020' '#2080f0' '#30c050' '#f0e020'; do "
                     "xsetroot -solid \"$c\"; ") +
             pause + "done; done"},
        Process::Options{{{"DISPLAY", d.xvfb->display()}}, false, std::nullopt});
    if (!d.painter) {
        if (why) *why = "the painter did not start";
        return std::nullopt;
    }
    return d;
}

TestClient::Options viewerOptions(uint16_t port, const std::string& password, uint32_t kbps) {
    TestClient::Options o;
    o.port = port;
    o.hello.fps = 30;
    o.hello.kbps = kbps;
    // Replaces whatever flags the options start with, so telemetry is the only one set.
    o.hello.flags = wire::HelloFlags::telemetry;
    o.hello.password = password;
    return o;
}

}  // namespace ovrin::test
