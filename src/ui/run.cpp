#include "ui/run.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/process_exit.h"
#include "base/quit_signals.h"
#include "ui/actions.h"
#include "ui/appearance.h"
#include "ui/main_window.h"
#include "ui/single_instance.h"
#include "ui/state.h"
#include "ui/theme.h"
#include "ui/tray.h"

namespace ovrin::ui {

Launched::Launched() = default;

Launched::~Launched() {
    tray.reset();
    // A main window still open holds a view that observes the state.
    QList<QPointer<QWidget>> windows;
    for (auto* widget : QApplication::topLevelWidgets())
        if (qobject_cast<MainWindow*>(widget)) windows << widget;
    for (auto& window : windows) delete window.data();
    actions.reset();
    if (system_color_scheme() == color_scheme.get()) set_system_color_scheme(nullptr);
    color_scheme.reset();
    state.reset();
}

std::unique_ptr<Launched> on_launch(PlatformHooks hooks, StartOptions options) {
    // The widget kit needs no initialisation of its own.
    theme::init();
    auto launched = std::make_unique<Launched>();
    launched->state = std::make_unique<AppState>(std::move(hooks));
    AppState& state = *launched->state;
    launched->color_scheme = portal_color_scheme();
    follow_system_appearance(state, launched->color_scheme.get());
    set_app_state_global(&state);
    state.update([&](AppState& s) { s.startup(std::move(options.request)); });
    launched->actions.reset(&install_actions(state));
    launched->tray = install_tray(state);
    // Without a tray nothing but another launch could bring a window up: a background start
    // shows the main window there too.
    if ((!options.background || !launched->tray) && state.open_main_window)
        state.open_main_window();
    return launched;
}

void on_reopen() {
    if (auto* state = app_state_global(); state && state->open_main_window)
        state->open_main_window();
}

namespace {

// A later `ovrin <host> …` handed its request over: it runs here, beside the main window. One
// session at a time, as from the connect form: while one runs the request is refused, and the
// later launch and this window both say why.
std::optional<std::string> on_handed_session(core::SessionRequest request) {
    auto* state = app_state_global();
    if (!state) return "ovrin 还没有准备好，请稍后再试";
    if (state->open_main_window) state->open_main_window();
    std::optional<std::string> refused;
    state->update([&](AppState& s) {
        if (s.session) {
            refused = session_busy_text(*s.session, request);
            s.status = StatusMessage{*refused, StatusMessage::Error};
            return;
        }
        s.start_session(std::move(request), true);
    });
    return refused;
}

// How long a later launch waits for the running instance to answer: far more than a live one
// needs on a loaded machine (it answers once its event loop runs), and the bound on how long a
// stopped or hung one keeps the user waiting.
constexpr auto answerWait = std::chrono::seconds(10);

// Another process holds the instance lock: a plain start asks it to open its main window, a
// start with a host hands its session request to it, a background start finds it running. The
// exit status, or none when the lock came free meanwhile (`lock` is then ours and this process
// is the instance after all).
std::optional<int> defer_to_instance(const InstancePaths& paths, InstanceLock& lock,
                                     const StartOptions& options) {
    if (options.background) return 0;
    const auto deadline = std::chrono::steady_clock::now() + answerWait;
    for (;;) {
        const HandOver answer = options.request
                                    ? hand_over_session(paths.socket, *options.request, deadline)
                                    : ask_to_open_window(paths.socket, deadline);
        switch (answer.outcome) {
            case HandOver::Taken:
                return 0;
            case HandOver::Refused:
                std::fprintf(stderr, "error: %s\n", answer.reason.c_str());
                return 1;
            case HandOver::NoAnswer:
                break;
            case HandOver::NoListener:
                // Not listening yet (it is starting), or gone: then the lock is free.
                lock = InstanceLock::take(paths.lock);
                if (lock.state() == InstanceLock::Ours) return std::nullopt;
                if (std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                break;
        }
        std::fputs(options.request
                       ? "error: the running ovrin did not take the session request\n"
                       : "error: the running ovrin did not take the request to open its window\n",
                   stderr);
        return 1;
    }
}

}  // namespace

int run(PlatformHooks hooks, StartOptions options) {
    // Without a display QApplication aborts the process; say why instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fputs("error: no X display to open the application on (DISPLAY is not set)\n", stderr);
        return 1;
    }
    // Qt sees none of the program's own arguments: they were read already.
    static char name[] = "ovrin";
    static char* argv[] = {name, nullptr};
    static int argc = 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName("ovrin");
    // Closing the main window keeps the application in the tray.
    QApplication::setQuitOnLastWindowClosed(false);

    // The lock decides, atomically, which launch is the instance; everything else follows it.
    // A plain start brings the running instance's window forward, a background start finds it
    // already running, a start with a host hands its session to it: either way one
    // application remains.
    const InstancePaths paths = instance_paths(qgetenv("DISPLAY").toStdString());
    InstanceLock lock = InstanceLock::take(paths.lock);
    if (lock.state() == InstanceLock::Held)
        if (auto status = defer_to_instance(paths, lock, options)) return *status;
    if (lock.state() == InstanceLock::Unavailable)
        std::fprintf(stderr, "single instance: %s\n", lock.error().c_str());

    // From here on this process is the running instance: its log may replace a finished one.
    if (hooks.redirect_logs) hooks.redirect_logs();
    // Asked to end by a signal, it ends as a quit from the menu does: the session closed,
    // hosting stopped (held keys released), the configuration saved, temporary files removed.
    // The program holds the signals from its first instruction: one that came while it started
    // is taken here, and the quit runs once the event loop does.
    QuitSignals quit_signals([end_hosting = hooks.end_hosting](int) {
        boundExit(0);
        if (end_hosting) end_hosting();
    });
    std::unique_ptr<QSocketNotifier> signal_notifier;
    if (quit_signals.fd() >= 0) {
        signal_notifier =
            std::make_unique<QSocketNotifier>(quit_signals.fd(), QSocketNotifier::Read);
        QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&quit_signals] {
            if (!quit_signals.take()) return;
            // At a logout the X server ends with us, or stops answering: the quit may wait on
            // it, the exit does not.
            boundExit(0);
            if (auto* state = app_state_global())
                state->update([](AppState& s) { s.quit(); });
            else
                QCoreApplication::quit();
        });
    }

    // Closing the main window quits unless the tray can bring it back.
    set_main_window_env({.tray_available = [] { return tray_installed(); }});
    auto launched = on_launch(std::move(hooks), std::move(options));
    // Later launches wait for this; they are answered once the event loop runs.
    std::unique_ptr<InstanceServer> server;
    if (lock.state() == InstanceLock::Ours)
        server = InstanceServer::listen(paths.socket, on_reopen, on_handed_session);
    int status = QApplication::exec();
    server.reset();
    launched.reset();
    return status;
}

}  // namespace ovrin::ui
