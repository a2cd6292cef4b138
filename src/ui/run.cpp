#include "ui/run.h"

#include <QApplication>
#include <cstdio>

#include "ui/actions.h"
#include "ui/appearance.h"
#include "ui/main_window.h"
#include "ui/single_instance.h"
#include "ui/state.h"
#include "ui/theme.h"
#include "ui/tray.h"

namespace ovrin::ui {

Launched::~Launched() = default;

std::unique_ptr<Launched> on_launch(PlatformHooks hooks, StartOptions options) {
    // The widget kit needs no initialisation of its own.
    theme::init();
    auto launched = std::make_unique<Launched>();
    launched->state = std::make_unique<AppState>(std::move(hooks));
    AppState& state = *launched->state;
    // Following the desktop's changes is the main window's business; here only the start.
    auto system = portal_color_scheme();
    apply_appearance(state.config.ui.appearance, system.get());
    set_app_state_global(&state);
    state.update([&](AppState& s) { s.startup(std::move(options.request)); });
    install_actions(state);
    install_open_main_window(state);
    if (!options.background && state.open_main_window) state.open_main_window();
    launched->tray = install_tray(state);
    return launched;
}

void on_reopen() {
    if (auto* state = app_state_global(); state && state->open_main_window)
        state->open_main_window();
}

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

    const QString socket = instance_socket_path();
    // A plain start brings the running instance's window forward, a background start finds
    // it already running; a start with a host runs a session of its own beside it.
    if (!options.request && ask_running_instance(socket, !options.background)) return 0;

    // Closing the main window quits unless something can bring it back: the tray, or a second
    // launch reaching this process through the instance socket.
    auto listening = std::make_shared<bool>(false);
    set_main_window_env({.tray_available = [] { return tray_installed(); },
                         .reachable_by_relaunch = [listening] { return *listening; }});
    auto launched = on_launch(std::move(hooks), std::move(options));
    std::unique_ptr<InstanceServer> server;
    if (!ask_running_instance(socket, false)) server = InstanceServer::listen(socket, on_reopen);
    *listening = server != nullptr;
    int status = QApplication::exec();
    server.reset();
    launched.reset();
    return status;
}

}  // namespace ovrin::ui
