/*
 * Turns key presses and menu clicks into the application's commands. Both routes end in
 * Actions::trigger, which acts on our windows and the shared state or passes a command name to the
 * viewer hook. install_actions creates the instance kept in g_actions and subscribes it to the
 * state, whose notifications lead to sync_dock_and_menus; that refreshes the menus and the
 * activation policy when a relevant value has changed. An application-wide event filter attaches
 * the bindings to windows and notices when a main window closes.
 */
#include "ui/actions.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "ui/main_window.h"
#include "ui/state.h"

namespace ovrin::ui {
namespace {

using enum ActionId;

// Rows must follow the declaration order of ActionId, because action_spec uses the id as the
// index: SessionSwap has value 9 and must be row 9, counting from 0.
constexpr std::array<ActionSpec, 16> kTable{{
    {OpenMain, "ovrin::OpenMain", "Ctrl+0", "打开主窗口"},
    {HideApp, "ovrin::HideApp", "Ctrl+H", "隐藏 ovrin"},
    {HideOthers, "ovrin::HideOthers", "Ctrl+Alt+H", "隐藏其他"},
    {ShowAll, "ovrin::ShowAll", nullptr, "全部显示"},
    {Quit, "ovrin::Quit", "Ctrl+Q", "退出 ovrin"},
    {CloseWindow, "ovrin::CloseWindow", "Ctrl+W", "关闭窗口"},
    {Minimize, "ovrin::Minimize", "Ctrl+M", "最小化"},
    {SessionFullscreen, "ovrin::SessionFullscreen", "Ctrl+Alt+Shift+F", "全屏"},
    {SessionGame, "ovrin::SessionGame", "Ctrl+Alt+Shift+G", "游戏模式（锁定鼠标）"},
    {SessionSwap, "ovrin::SessionSwap", nullptr, "交换 ⌘ 与 Control"},
    {SessionStats, "ovrin::SessionStats", "Ctrl+Alt+Shift+S", "显示统计"},
    {SessionToolbar, "ovrin::SessionToolbar", "Ctrl+Alt+Shift+T", "全屏时显示贴边工具条"},
    {SessionMenu, "ovrin::SessionMenu", "Ctrl+Alt+Shift+O", "打开会话菜单"},
    {SessionRefresh, "ovrin::SessionRefresh", nullptr, "刷新画面"},
    {SessionMinimize, "ovrin::SessionMinimize", "Ctrl+Alt+Shift+M", "最小化"},
    {SessionDisconnect, "ovrin::SessionDisconnect", "Ctrl+Alt+Shift+Q", "断开连接"},
}};

// Each id listed here must have a key in kTable. The constructor and the event filter use bound_
// for these ids without a null check.
constexpr std::array<ActionId, 13> kBindings{
    Quit,         HideApp,           HideOthers,       CloseWindow, Minimize,
    OpenMain,     SessionFullscreen, SessionGame,      SessionMenu, SessionToolbar,
    SessionStats, SessionMinimize,   SessionDisconnect};

// Set by install_actions and cleared by the destructor, so it never points to a deleted instance.
Actions* g_actions = nullptr;

// The active main window: a viewer window, or any window not ours, is none.
MainWindow* active_main_window() {
    return qobject_cast<MainWindow*>(QApplication::activeWindow());
}

}  // namespace

const std::array<ActionSpec, 16>& action_table() {
    return kTable;
}
const ActionSpec& action_spec(ActionId id) {
    return kTable[size_t(id)];
}
const std::array<ActionId, 13>& binding_order() {
    return kBindings;
}

// Without a state or a hook the command is dropped silently, so trigger can call this without
// first checking for a viewer.
void send_viewer_command(const std::string& name) {
    auto* state = app_state_global();
    if (!state || !state->hooks.viewer_command) return;
    state->hooks.viewer_command(name);
}

// No parent: the Qt application outlives the state, and the actions observe the state, so
// whoever installs them ends them before the state.
Actions::Actions(AppState& state) : state_(state) {
    for (const auto& entry : kTable) {
        // ShowAll, SessionSwap and SessionRefresh have no key, so their slots in bound_ stay null.
        if (!entry.key) continue;
        auto* action = new QAction(QString::fromUtf8(entry.menu_item), this);
        action->setObjectName(entry.name);
        action->setShortcut(
            QKeySequence(QString::fromLatin1(entry.key), QKeySequence::PortableText));
        action->setShortcutContext(Qt::ApplicationShortcut);
        const ActionId id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { trigger(id); });
        bound_[size_t(id)] = action;
    }
    // The menus have no parent, so the destructor has to delete them itself.
    menus_ = {new QMenu("ovrin"), new QMenu("远程"), new QMenu("窗口")};
    // Windows that already exist get the bindings now; later ones get them in eventFilter when
    // they are shown or activated.
    for (auto* widget : QApplication::topLevelWidgets())
        for (const auto id : kBindings) widget->addAction(bound_[size_t(id)]);
    // Installed last, since the filter relies on bound_ being filled.
    qApp->installEventFilter(this);
}

Actions::~Actions() {
    if (g_actions == this) g_actions = nullptr;
    // The observer calls back through a raw pointer to this object, so it has to be removed before
    // the object is gone.
    state_.unobserve(observer_);
    for (auto* menu : menus_) delete menu;
}

QAction* Actions::bound(ActionId id) const {
    return bound_[size_t(id)];
}

// Sees the events of every object in the application. Only a bound chord in a main window is
// stopped, by returning true; everything else travels on to its receiver.
bool Actions::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // A text field of the main window claims Ctrl+Alt chords as AltGr text: the bindings
        // win there. Other windows (the viewer) keep what they claim.
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* key = static_cast<QKeyEvent*>(event);
        if (widget && qobject_cast<MainWindow*>(widget->window())) {
            // For example, Ctrl+Alt+H typed in a text field matches HideOthers exactly and is kept
            // from the field. A chord outside kBindings falls through, and the field may claim it.
            const QKeySequence chord(key->keyCombination());
            for (const auto id : kBindings)
                if (bound_[size_t(id)]->shortcut().matches(chord) == QKeySequence::ExactMatch)
                    return true;  // left unaccepted: the shortcut fires
        }
        return false;
    }
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::Show) {
        // A shortcut fires only while a widget holding its action is visible: every top-level
        // window carries the bindings, so they work with the main window closed or hidden.
        if (auto* widget = qobject_cast<QWidget*>(watched);
            widget && widget->isWindow() && !qobject_cast<QMenu*>(widget)) {
            // The contains check leaves the window's action list alone when the same window is
            // activated again. Menus are skipped above because a popup also counts as a window.
            for (const auto id : kBindings) {
                auto* action = bound_[size_t(id)];
                if (!widget->actions().contains(action)) widget->addAction(action);
            }
        }
    } else if (event->type() == QEvent::Close && qobject_cast<MainWindow*>(watched)) {
        // Runs once the event loop is reached again, after the window has handled its close event.
        // With this object as context, the call is dropped if the actions are deleted first.
        QTimer::singleShot(0, this, [this] { on_window_closed(); });
    }
    return false;
}

// Common end point of keys and menu items. Session commands need no check for a running session
// here: the viewer hook may be absent, and disconnecting tests the session itself.
void Actions::trigger(ActionId id) {
    switch (id) {
        case OpenMain:
            open_main_window(state_);
            break;
        case HideApp:
            // Linux has no application hiding: minimise every window of ours instead.
            for (auto* widget : QApplication::topLevelWidgets())
                if (widget->isWindow() && widget->isVisible() && !qobject_cast<QMenu*>(widget))
                    widget->showMinimized();
            break;
        case HideOthers:
        case ShowAll:
            break;  // other applications' windows are not ours to hide on X11
        case Quit:
            state_.update([](AppState& s) { s.quit(); });
            break;
        case CloseWindow:
            // With no main window active, the command goes to the viewer, so Ctrl+W closes
            // whichever kind of window is in use. Minimize below chooses the same way.
            if (auto* window = active_main_window())
                window->remove();
            else
                send_viewer_command("close");
            break;
        case Minimize:
            if (auto* window = active_main_window())
                window->showMinimized();
            else
                send_viewer_command("minimize");
            break;
        case SessionFullscreen:
            send_viewer_command("fullscreen");
            break;
        case SessionGame:
            send_viewer_command("game");
            break;
        case SessionSwap:
            send_viewer_command("swap");
            break;
        case SessionStats:
            send_viewer_command("stats");
            break;
        case SessionToolbar:
            send_viewer_command("toolbar");
            break;
        case SessionMenu:
            send_viewer_command("menu_full");
            break;
        case SessionRefresh:
            send_viewer_command("refresh");
            break;
        case SessionMinimize:
            send_viewer_command("minimize");
            break;
        case SessionDisconnect:
            state_.update([](AppState& s) {
                // Only raises the stop flag; the session object is not destroyed here.
                if (s.session) s.session->ctl.stop->store(true);
            });
            break;
    }
}

// Empties and refills the same three QMenu objects, so menu bars that already hold them show the
// new items without being attached again.
void Actions::build_menus(bool session, bool swap_offered) {
    struct Item {
        int menu;
        std::optional<ActionId> id;  // none: a separator
    };
    static constexpr Item kItems[] = {
        {0, OpenMain},
        {0, {}},
        // "隐藏其他" and "全部显示" are left out: an X11 client cannot hide other programs.
        {0, HideApp},
        {0, {}},
        {0, Quit},
        {1, SessionFullscreen},
        {1, SessionGame},
        {1, SessionSwap},
        {1, SessionStats},
        {1, SessionToolbar},
        {1, {}},
        {1, SessionMenu},
        {1, SessionRefresh},
        {1, {}},
        {1, SessionMinimize},
        {1, SessionDisconnect},
        {2, Minimize},
        {2, CloseWindow},
    };
    for (auto* menu : menus_) menu->clear();
    for (const auto& item : kItems) {
        auto* menu = menus_[size_t(item.menu)];
        if (!item.id) {
            menu->addSeparator();
            continue;
        }
        // The Control/Command swap means something only towards a Mac: towards Linux and
        // Windows hosts Ctrl already is their main modifier, so the item is not offered.
        if (*item.id == SessionSwap && !swap_offered) continue;
        const auto& entry = action_spec(*item.id);
        // The key is shown beside the item; the binding itself lives on the bound action.
        QString text = QString::fromUtf8(entry.menu_item).replace('&', "&&");
        // Text after a tab is drawn in the menu's shortcut column. Calling setShortcut here as
        // well would give two actions the same key, which Qt treats as ambiguous and does not
        // trigger.
        if (entry.key)
            text += "\t" + QKeySequence(QString::fromLatin1(entry.key), QKeySequence::PortableText)
                               .toString(QKeySequence::NativeText);
        auto* action = menu->addAction(text);
        action->setObjectName(QString("menu:%1").arg(entry.name));
        // Menu 1 depends on the session: without one, SessionStats is greyed out while Quit in
        // menu 0 stays usable.
        action->setEnabled(item.menu != 1 || session);
        const ActionId id = *item.id;
        connect(action, &QAction::triggered, this, [this, id] { trigger(id); });
    }
}

// Runs on every state notification, so it compares three flags with the last applied ones and
// returns early if they are equal. A new session that is not yet connected gives {true, true,
// false}; once connected to a host that takes the swap it becomes {true, true, true}, and the
// menus are rebuilt with that item.
void Actions::sync_dock_and_menus() {
    const bool session = state_.session.has_value();
    const bool visible = session || find_main_window() != nullptr;
    // The session test must come first, as the optional is dereferenced after it; host_os is read
    // only once connected is set.
    const bool swap = session && state_.session->ctl.connected->load() &&
                      state_.session->ctl.host_os->load() == 0;
    const std::tuple<bool, bool, bool> now{visible, session, swap};
    if (last_applied_ == now) return;
    last_applied_ = now;
    set_activation_policy(visible ? ActivationPolicy::Regular : ActivationPolicy::Accessory);
    build_menus(session, swap);
}

// Another main window or a running session keeps the current policy.
void Actions::on_window_closed() {
    if (find_main_window()) return;
    if (!state_.session) set_activation_policy(ActivationPolicy::Accessory);
}

// A second call returns the existing instance and ignores its argument.
Actions& install_actions(AppState& state) {
    if (g_actions) return *g_actions;
    QApplication::setQuitOnLastWindowClosed(false);
    auto* actions = new Actions(state);
    g_actions = actions;
    // Fills the menus at once, so they have items before the first state notification.
    actions->build_menus(false);
    if (!find_main_window()) set_activation_policy(ActivationPolicy::Accessory);
    // The returned id is what the destructor passes to unobserve.
    actions->observer_ = state.observe([actions] { actions->sync_dock_and_menus(); });
    install_open_main_window(state);
    return *actions;
}

Actions* installed_actions() {
    return g_actions;
}

// QMenuBar::addMenu does not take ownership, so the menus still belong to Actions and can sit in
// several bars.
void attach_menus(QMenuBar* bar) {
    if (!g_actions) return;
    for (auto* menu : g_actions->menus()) bar->addMenu(menu);
}

}  // namespace ovrin::ui
