// ViewerController: numbered commands, the pop-up menus, the pushed UI model and the clipboard
// switch. Main thread only.
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <algorithm>

#include "platform/clipboard_sync.h"
#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/edge_chrome_view.h"
#include "viewer/window/populate_menu.h"
#include "viewer/window/viewer_controller.h"
#include "viewer/window/viewer_toolbar.h"

namespace ovrin::viewer {

void ViewerController::performCommand(uint32_t id) {
    if (onCommand) {
        onCommand(id);
        return;
    }
    switch (id) {
        case 1500:
            toggleFullScreen();
            break;
        case 1501:
            setGameMode(!gameMode_);
            break;
        case 1507:
            showStats = !showStats;
            updateStatsDisplay();
            break;
        case 1508:
            showToolbar = !showToolbar;
            updateChromeVisibility();
            updateStatsDisplay();
            break;
        case 1700:
            minimize();
            break;
        case 1701:
            close();
            break;
        case 1702:
            // Asked for by the user: sent at once, past the automatic requests' spacing.
            if (!closed_) session_->requestKeyframeNow();
            break;
        default:
            break;
    }
}

void ViewerController::menuItemClicked(uint32_t tag) {
    if (tag > 0) performCommand(tag);
}

void ViewerController::showMenu(const std::string& kind, QWidget* anchor, QPoint point) {
    if (closed_ || menuOpen_ || !anchor) return;
    auto it = uiModel_.menus.find(kind);
    if (it == uiModel_.menus.end() || it->second.empty()) return;
    // The menu's items may close the window or make the owner drop this controller.
    auto self = shared_from_this();
    std::weak_ptr<ViewerController> weak = self;
    QMenu menu(window_.get());
    std::vector<ViewerMenuEntry> entries = it->second;
    // The toolbar's "more" also holds the pills a narrow window has no room for, the edge
    // panel's those a narrow screen has no room for.
    std::vector<ViewerMenuEntry> overflow;
    if (anchor == toolbarController_->button("more"))
        overflow = toolbarController_->overflowEntries(uiModel_);
    else if (anchor == edgeChrome_->panelButton("more"))
        overflow = edgeChrome_->overflowEntries(uiModel_);
    if (!overflow.empty()) entries.push_back(ViewerMenuEntry::separator());
    entries.insert(entries.end(), overflow.begin(), overflow.end());
    populateMenu(&menu, entries, this, [weak](uint32_t id) {
        if (auto s = weak.lock()) s->menuItemClicked(id);
    });

    menuOpen_ = true;
    activeMenu_ = &menu;
    // The menu takes the keys from here on, their releases included: nothing may stay held on
    // the host meanwhile, and every key pressed after it is a fresh press.
    keys_.focusLost();
    unlockMouse();
    edgeChrome_->setMenuOpen(true);
    edgeChrome_->cancelCollapse();

    const QPoint at = anchor->mapToGlobal(point);
    const bool chosen = menu.exec(at) != nullptr;

    activeMenu_ = nullptr;
    menuOpen_ = false;
    edgeChrome_->setMenuOpen(false);
    if (edgeChrome_->expanded() && edgeChrome_->window()) {
        const QPoint pointer = edgeChrome_->mapFromGlobal(QCursor::pos(edgeChrome_->screen()));
        if (!edgeChrome_->rect().contains(pointer)) edgeChrome_->scheduleCollapse();
    }
    if (chosen && isFullscreen_) collapseEdgePanel();
    if (closed_) return;
    view_->setFocus();
    lockMouse();  // only in game mode with the window active
}

void ViewerController::openMainMenu() {
    if (closed_) return;
    if (isFullscreen_) {
        if (edgeChrome_->isHidden())
            showMenu("full", view_, QPoint(view_->width() / 2, 8));
        else
            showMenu("full", edgeChrome_, QPoint(0, edgeChrome_->height() + 4));
        return;
    }
    ChromePillButton* more = toolbarController_->button("more");
    if (more && more->window() == window_.get() && more->isVisible())
        showMenu("full", more, QPoint(0, more->height() + 4));
    else
        showMenu("full", view_, QPoint(std::max(view_->width() - 220, 16), 8));
}

void ViewerController::applyUIModel(const std::string& text) {
    if (closed_) return;
    std::optional<ViewerUIModel> model = ViewerUIModel::parse(text);
    if (!model) return;
    uiModel_ = std::move(*model);
    showStats = uiModel_.showStats;
    updateStatsDisplay();
    showToolbar = uiModel_.showToolbar;
    updateChromeVisibility();
    updateStatsDisplay();
    edgePos = uiModel_.edgePos;
    // Held keys go up under the mapping they went down with.
    setSwapCmdCtrl(uiModel_.swapCtrlCmd);
    toolbarController_->update(uiModel_);
    keepToolbarInsideScreen();
    edgeChrome_->update(uiModel_, QString::fromStdString(lastStatsText_));
    updateChromeVisibility();
    updateStatsDisplay();
}

void ViewerController::setClipboardSync(bool on) {
    if (closed_) return;
    if (!on) {
        if (clipboard_) {
            clipboard_->stop();
            clipboard_.reset();
        }
        return;
    }
    if (clipboard_) return;
    auto clip = parts_.clipboard ? parts_.clipboard : platform::systemClipboard();
    // Sends to whichever session is current when the text changes, across reconnects.
    std::weak_ptr<ViewerController> weak = shared_from_this();
    clipboard_ = std::make_shared<platform::ClipboardSync>(clip, [weak](const std::string& text) {
        if (auto self = weak.lock()) self->session_->sendClipboard(text);
    });
    clipboard_->start();
}

}  // namespace ovrin::viewer
