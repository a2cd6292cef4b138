#pragma once
#include <QObject>
#include <cstdint>
#include <functional>
#include <vector>

#include "viewer/viewer_ui_model.h"

class QMenu;

namespace ovrin::viewer {

// Appends actions for `entries` to `menu`, submenus recursively. Every choosable item carries
// its command id in QAction::data() and calls `action` with it when triggered; the connections
// live as long as `target`. The enabled flags alone decide what can be chosen: rows without a
// command are disabled. Labels are taken as plain text ('&' shows as itself). A hotkey becomes
// the action's shortcut Ctrl+Alt+Shift+key, shown in the right-hand column; otherwise a keys
// text goes to that column after a tab. Main thread only.
void populateMenu(QMenu* menu, const std::vector<ViewerMenuEntry>& entries, QObject* target,
                  const std::function<void(uint32_t)>& action);

}  // namespace ovrin::viewer
