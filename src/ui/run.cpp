#include "ui/run.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <cstdio>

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
    if (!options.background && state.open_main_window) state.open_main_window();
    launched->tray = install_tray(state);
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

    // A plain start brings the running instance's window forward, a background start finds it
    // already running, a start with a host hands its session to it: either way one
    // application remains.
    const QString socket = instance_socket_path();
    if (options.request) {
        const HandOver handed = hand_over_session(socket, *options.request);
        if (handed.outcome == HandOver::Taken) return 0;
        if (handed.outcome == HandOver::Refused) {
            std::fprintf(stderr, "error: %s\n", handed.reason.c_str());
            return 1;
        }
        if (ask_running_instance(socket, false)) {
            std::fputs("error: the running ovrin did not take the session request\n", stderr);
            return 1;
        }
    } else if (ask_running_instance(socket, !options.background)) {
        return 0;
    }

    // From here on this process is the running instance: its log may replace the last one.
    if (hooks.redirect_logs) hooks.redirect_logs();
    // Asked to end by a signal, it ends as a quit from the menu does: the session closed,
    // hosting stopped (held keys released), the configuration saved, temporary files removed.
    QuitSignals quit_signals;
    std::unique_ptr<QSocketNotifier> signal_notifier;
    if (quit_signals.fd() >= 0) {
        signal_notifier =
            std::make_unique<QSocketNotifier>(quit_signals.fd(), QSocketNotifier::Read);
        QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&quit_signals] {
            if (!quit_signals.take()) return;
            if (auto* state = app_state_global())
                state->update([](AppState& s) { s.quit(); });
            else
                QCoreApplication::quit();
        });
    }

    // Closing the main window quits unless the tray can bring it back.
    set_main_window_env({.tray_available = [] { return tray_installed(); }});
    auto launched = on_launch(std::move(hooks), std::move(options));
    std::unique_ptr<InstanceServer> server;
    if (!ask_running_instance(socket, false))
        server = InstanceServer::listen(socket, on_reopen, on_handed_session);
    int status = QApplication::exec();
    server.reset();
    launched.reset();
    return status;
}

}  // namespace ovrin::ui
