/*
 * Opens, reuses and closes the single main window and decides whether closing it ends the
 * application. Opening first looks for a window that is still showing and brings it forward;
 * otherwise it builds one around a new MainView and centres it. Every close is accepted, and
 * closeEvent then asks close_quits whether to call quit on the shared AppState.
 */
#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>

#include "ui/actions.h"
#include "ui/main_view.h"
#include "ui/state.h"

namespace ovrin::ui {
namespace {

MainWindowEnv& env() {
    static MainWindowEnv e;
    return e;
}

ActivationPolicy g_policy = ActivationPolicy::Accessory;

}  // namespace

void set_main_window_env(MainWindowEnv e) {
    env() = std::move(e);
}

void set_activation_policy(ActivationPolicy policy) {
    g_policy = policy;
}
ActivationPolicy activation_policy() {
    return g_policy;
}

// Without a tray every close quits, even one from remove(). With a tray, (false, true, false)
// quits, while setting either close_to_tray or removed keeps the application running.
bool close_quits(bool close_to_tray, bool tray_available, bool removed) {
    if (!tray_available) return true;
    return !removed && !close_to_tray;
}

MainWindow::MainWindow(AppState& state) : state_(state), view_(new MainView(state, this)) {
    setObjectName("main-window");
    // Qt deletes the window once a close is accepted, so it must live on the heap and pointers to
    // it must not be kept.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("ovrin 远程桌面");
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kWidth, kHeight);
    setCentralWidget(view_);
    attach_menus(menuBar());
}

MainWindow::~MainWindow() = default;

void MainWindow::remove() {
    // Set before close(), which runs closeEvent synchronously and reads the flag there.
    removing_ = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->accept();  // the window always closes
    const auto& e = env();
    const bool tray =
        e.tray_available ? e.tray_available() : QSystemTrayIcon::isSystemTrayAvailable();
    if (close_quits(state_.config.ui.close_to_tray, tray, removing_)) state_.quit();
}

MainWindow* find_main_window() {
    // A closed window stays listed until its deferred deletion runs; the hidden checks keep it
    // from being reused.
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<MainWindow*>(widget);
            window && !window->testAttribute(Qt::WA_WState_Hidden) && !window->isHidden())
            return window;
    return nullptr;
}

MainWindow* open_main_window(AppState& state) {
    set_activation_policy(ActivationPolicy::Regular);
    if (auto* window = find_main_window()) {
        // Clears only the minimised bit, so a maximised window comes back maximised.
        if (window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
        return window;
    }
    auto* window = new MainWindow(state);
    if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void install_open_main_window(AppState& state) {
    // Captures state by reference, so it must outlive the callback.
    state.open_main_window = [&state] { open_main_window(state); };
}

}  // namespace ovrin::ui
