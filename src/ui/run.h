#pragma once
// The graphical application's entry: creates the QApplication (only here, so the command-line
// modes need no display), builds everything in the launch routine and runs the event loop.
#include <memory>
#include <optional>

#include "core/session.h"
#include "ui/platform_hooks.h"

namespace ovrin::ui {

class Actions;
class AppState;
class ColorSchemeSource;
class Tray;

struct StartOptions {
    // Opened as soon as the application has started.
    std::optional<core::SessionRequest> request;
    // Start in the tray only: no main window, where the desktop has a tray to start in.
    bool background = false;
};

// Runs the application on the main thread until it quits; the process's exit status. When
// another instance runs on this display, a background start has nothing to do and returns 0 at
// once; a plain start asks it to open its main window and a start with a host hands the session
// to it: 0 once it has answered, 1 with an error line when it refuses or does not answer within
// a bounded wait. Without a display, 1 with an error on standard error.
int run(PlatformHooks hooks, StartOptions options);

// What the launch routine built; lives until the event loop ends. Everything that observes the
// state goes before it: the tray, the main windows, the actions, the desktop's colour-scheme
// watch, and only then the state.
struct Launched {
    std::unique_ptr<AppState> state;
    std::unique_ptr<ColorSchemeSource> color_scheme;
    std::unique_ptr<Actions> actions;
    std::unique_ptr<Tray> tray;
    Launched();
    ~Launched();
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
};

// The launch routine, on the main thread once the QApplication exists: theme, `AppState`,
// appearance, the global state, start-up operations, the tray, then the main window unless
// `background` and the tray is up.
std::unique_ptr<Launched> on_launch(PlatformHooks hooks, StartOptions options);

// A second launch of the program asked for the main window: opens it once the launch routine
// has run; before that, nothing.
void on_reopen();

}  // namespace ovrin::ui
