// ovrin-host: the command-line host. Turns this X11 desktop into a host without the application's
// window or settings; also carries the viewer check (--viewer-test).
#include <unistd.h>

#include <QGuiApplication>
#include <cstdio>
#include <random>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "core/config.h"
#include "host/awdl_guard.h"
#include "host/host.h"
#include "host/host_cli.h"
#include "host/host_error.h"
#include "host/transport/pacing.h"
#include "host/session/stream_resize.h"
#include "host/media/video_encoder.h"
#include "platform/qt/main_queue_qt.h"
#include "viewer/viewer_check.h"

using namespace ovrin;
using namespace ovrin::host;

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    AwdlGuard::shared()->installExitHook();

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
    if (run.viewerTest) std::exit(viewer::runViewerCheck(*run.viewerTest));

    setPaceCapMbps(run.paceMbps);
    encodeLeadUs = run.encodeLeadUs;
    fastScale = run.fastScale;

    bool generated = false;
    std::string password;
    if (run.password) {
        password = *run.password;
    } else if (auto saved = savedHostPassword()) {
        password = *saved;
    } else {
        password = core::new_password();
        generated = true;
    }

    // The host's main-thread work (clipboard polling, status delivery) runs on Qt's loop.
    QGuiApplication app(argc, argv);
    setMainQueue(platform::qtMainQueue());
    requestPermissions();

    std::unique_ptr<Host> host;
    try {
        host = Host::create(run.options, password);
    } catch (const HostError& e) {
        log(std::string("fatal: ") + e.what());
        std::exit(1);
    }
    // The password goes to the operator's terminal only, never into a log file or pipe.
    if (isatty(STDOUT_FILENO)) {
        log("password: " + password);
    } else {
        log(std::string("password: not shown (standard output is not a terminal); ") +
            (generated ? "pass --password to choose one" : "it is the one given or saved"));
    }
    // The host runs until the process is ended; a run loop that returns is a normal end.
    app.exec();
    host.reset();
    return 0;
}
