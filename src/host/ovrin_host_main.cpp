// ovrin-host: the command-line host. Turns this X11 desktop into a host without the application's
// window or settings; also carries the viewer check (--viewer-test).

#include <QGuiApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/process_exit.h"
#include "base/quit_signals.h"
#include "core/config.h"
#include "host/awdl_guard.h"
#include "host/host.h"
#include "host/host_cli.h"
#include "host/host_error.h"
#include "host/media/video_encoder.h"
#include "host/session/stream_resize.h"
#include "host/transport/pacing.h"
#include "platform/display_server.h"
#include "platform/permissions.h"
#include "platform/qt/main_queue_qt.h"
#include "platform/realtime_kit.h"
#include "viewer/viewer_check.h"

using namespace ovrin;
using namespace ovrin::host;

// Before any library's initialiser, thread or main: a stop that comes while the program loads
// waits for its quit handling below instead of ending it by the signal.
[[gnu::used, gnu::section(".preinit_array")]] static PreinitEntry holdStopSignalsFirst =
    holdStopSignalsAtStart;

namespace {

// The running host, for the end after the X server went away; set on the main thread.
std::atomic<Host*> gHost{nullptr};
// Set by the first stop signal, whenever it comes: a host that starts after it stops at once.
std::atomic<bool> gStopAsked{false};

// Tells the viewer why the session ends, without touching the host's broken X connections.
void sayGoodbye() {
    if (Host* h = gHost.load())
        if (auto session = h->server().current())
            session->sayGoodbye(displayServerLostReason,
                                static_cast<uint8_t>(wire::ByeReason::hostDisconnected));
}

[[noreturn]] void endForLostDisplay() {
    sayGoodbye();
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    AwdlGuard::shared()->installExitHook();
    // The send and receive threads get real time from RealtimeKit where the process may not
    // take it itself.
    setRealtimeBroker(platform::realtimeKit());

    std::vector<std::string> args(argv + 1, argv + argc);
    auto outcome = parseHostArgs(args, (stateDir() / "telemetry.jsonl").string());
    if (auto* e = std::get_if<HostCliExit>(&outcome)) {
        std::fputs(e->text.c_str(), stdout);
        std::fflush(stdout);
        std::exit(e->status);
    }
    // Hide a given password from the process list once read.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--password" || a == "--connect-password") {
            for (char* p = argv[i + 1]; *p; ++p) *p = 'x';
            ++i;
        }
    }
    auto& run = std::get<HostCliRun>(outcome);
    if (run.viewerTest) {
        // The viewer check has no quit handling: a stop ends it by the signal.
        releaseStopSignals();
        std::exit(viewer::runViewerCheck(*run.viewerTest));
    }

    // The host runs until the process is ended; a run loop that returns is a normal end.
    // SIGTERM, SIGINT and SIGHUP end the session the normal way (Bye, every held key and button
    // released) before the process exits; one its launcher ignored (nohup) stays ignored.
    // The session ends at once, not when the main thread gets to it: that thread may be inside
    // a call to an X server that stopped answering. Taken from here on, before any socket is
    // open: a launcher may stop the host as soon as it says it listens, or sooner.
    std::optional<QuitSignals> quitSignals(std::in_place, [](int) {
        boundExit(0);
        gStopAsked = true;
        if (Host* h = gHost.load()) h->stop();
    });

    setPaceCapMbps(run.paceMbps);
    encodeLeadUs = run.encodeLeadUs;
    fastScale = run.fastScale;

    std::string password;
    if (run.password) {
        password = *run.password;
    } else if (auto saved = savedHostPassword()) {
        password = *saved;
    } else {
        password = core::new_password();
    }

    // Qt would abort with its own message; say what is wrong in the host's words instead.
    if (!platform::displayAvailable()) {
        const char* display = std::getenv("DISPLAY");
        log(std::string("fatal: cannot open the X display ") +
            (display && *display ? std::string("\"") + display + "\"" : "(DISPLAY is not set)"));
        std::exit(1);
    }

    // The host's main-thread work (clipboard polling, status delivery) runs on Qt's loop.
    QGuiApplication app(argc, argv);
    setMainQueue(platform::qtMainQueue());
    requestPermissions();

    // The X server going away ends the program with status 1, and the viewer is told (Bye 2).
    // A thread of the host that meets the break hands it to the main thread; Qt's own
    // connection may meet it first, and Qt then exits from the main thread at once: the viewer
    // is told before any exit handler runs.
    platform::setOnDisplayServerLost([] {
        if (isMainThread()) endForLostDisplay();
        postMain(endForLostDisplay);
    });
    setExitPrologue([] {
        if (gHost && platform::displayServerLost(true)) sayGoodbye();
    });
    // Stopped before it began: no port is opened.
    if (gStopAsked) return 0;
    std::unique_ptr<Host> host;
    try {
        host = Host::create(run.options, password);
    } catch (const HostError& e) {
        log(std::string("fatal: ") + e.what());
        std::exit(1);
    }
    gHost = host.get();
    // A stop during the start found no host to stop.
    if (gStopAsked) host->stop();
    // The operator hands this to whoever connects; a host run under a service manager or
    // with its output redirected must show it too, or nobody can connect. It goes nowhere else.
    log("password: " + password);
    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (quitSignals->fd() >= 0) {
        stopNotifier = std::make_unique<QSocketNotifier>(quitSignals->fd(), QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated,
                         [&quitSignals, &stopNotifier] {
                             if (!quitSignals) return;
                             if (const int signo = quitSignals->take())
                                 log("host: signal " + std::to_string(signo) + ", stopping");
                             // At a logout the X server ends with us, or stops answering: the
                             // teardown may wait on it, the exit does not.
                             boundExit(0);
                             // A second signal ends the process at once.
                             stopNotifier->setEnabled(false);
                             quitSignals.reset();
                             releaseStopSignals();
                             QCoreApplication::quit();
                         });
    }
    app.exec();
    stopNotifier.reset();
    // The program ends now, within the exit bound, whatever the X server does.
    boundExit(0);
    // The X server may go away during the stop: the exit it makes then still finds the host.
    host->stop();
    quitSignals.reset();
    setExitPrologue(nullptr);
    gHost = nullptr;
    // Left to the process's end, as the application's: a session still waiting on the X server
    // uses it.
    (void)host.release();
    // Not a return: the host's threads still run, and an exit one of them makes meanwhile (its
    // X server gone during the stop) must meet this one (see process_exit.h).
    std::exit(0);
}
