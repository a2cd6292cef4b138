#include "viewer/window/populate_menu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QString>

namespace ovrin::viewer {
namespace {

// QMenu reads '&' as a mnemonic marker; labels may carry a host's or a display's name.
QString plain(const std::string& text) {
    return QString::fromStdString(text).replace(u'&', QStringLiteral("&&"));
}

// The hotkey's first character as a Qt key with Ctrl+Alt+Shift; none when it has no key code.
QKeySequence hotkeySequence(const std::string& hotkey) {
    QString s = QString::fromStdString(hotkey);
    if (s.isEmpty()) return {};
    char32_t c = s.toUcs4().value(0);
    // Qt's key codes for printable characters are their upper-case code points.
    QString upper = QString::fromUcs4(&c, 1).toUpper();
    char32_t key = upper.toUcs4().value(0);
    if (key == 0 || key > 0xFFFF) return {};
    return QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier,
                                        static_cast<Qt::Key>(key)));
}

}  // namespace

void populateMenu(QMenu* menu, const std::vector<ViewerMenuEntry>& entries, QObject* target,
                  const std::function<void(uint32_t)>& action) {
    for (const ViewerMenuEntry& e : entries) {
        switch (e.kind) {
            case ViewerMenuEntry::Kind::Separator:
                menu->addSeparator();
                break;
            case ViewerMenuEntry::Kind::Sub: {
                QMenu* sub = menu->addMenu(plain(e.label));
                sub->setTitle(plain(e.label));
                populateMenu(sub, e.items, target, action);
                break;
            }
            case ViewerMenuEntry::Kind::Item: {
                if (!e.id) {
                    // An information row: no command, never choosable.
                    QAction* row = menu->addAction(plain(e.label));
                    row->setEnabled(false);
                    break;
                }
                QAction* a = menu->addAction(plain(e.label));
                uint32_t id = *e.id;
                a->setData(QVariant::fromValue<uint32_t>(id));
                // Only a checked item shows a mark, as an unchecked one has nothing beside it.
                a->setCheckable(e.checked);
                a->setChecked(e.checked);
                a->setEnabled(e.enabled);
                QKeySequence hotkey = e.hotkey ? hotkeySequence(*e.hotkey) : QKeySequence();
                if (!hotkey.isEmpty()) {
                    a->setShortcut(hotkey);
                } else if (e.keys && !e.keys->empty()) {
                    a->setText(plain(e.label) + u'\t' + plain(*e.keys));
                }
                QObject::connect(a, &QAction::triggered, target, [action, id] { action(id); });
                break;
            }
        }
    }
}

}  // namespace ovrin::viewer
