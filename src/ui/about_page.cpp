/*
 * Builds the about page as one column: a version card, a card of keyboard shortcuts and a card
 * with two folder paths. make_about_page puts it together once, from top to bottom. The row
 * helpers return widgets without a parent, which the card layouts adopt when the rows are added.
 * The shortcuts are only displayed here and nothing is bound to them; the buttons do no more than
 * copy a path to the clipboard.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/paths.h"
#include "core/config.h"
#include "ui/icons.h"
#include "ui/main_view.h"
#include "ui/page_parts.h"
#include "ui/pages.h"
#include "wire/control.h"

namespace ovrin::ui {

namespace {

using namespace parts;

// These letters repeat the Ctrl+Alt+Shift keys of kTable in ui/actions.cpp. Nothing links the two
// lists, so a changed binding has to be changed here as well.
struct Shortcut {
    char letter;
    const char* description;
};

// The viewer window's global shortcuts, Ctrl+Alt+Shift with the letter.
constexpr Shortcut shortcuts[] = {
    {'F', "全屏 / 退出全屏"},
    {'G', "游戏模式（锁定鼠标，发送相对位移）"},
    {'O', "打开菜单"},
    {'T', "显示 / 隐藏贴边工具条"},
    {'S', "显示统计"},
    {'M', "最小化"},
    {'Q', "断开"},
};

QLabel* keycap(const QString& content) {
    auto* cap = kit::plain_label(content);
    cap->setObjectName("keycap");
    cap->setAlignment(Qt::AlignCenter);
    cap->setMinimumWidth(20);
    // The sheet is put together inside the lambda, so size and colours are looked up on each call
    // instead of being fixed now. The number fills %1 first; the three-string arg then fills %2 to
    // %4.
    bind_style(cap, [] {
        return QStringLiteral(
                   "QLabel { padding: 0 %1px; border-radius: 4px; border: 1px solid %2; "
                   "background-color: %3; font-size: 12px; color: %4; }")
            .arg(rem(0.375))
            .arg(color("border"), color("muted.background"), color("muted.foreground"));
    });
    return cap;
}

// Rows after the first draw a line on their top edge, so lines appear only between rows: seven
// rows give six lines, and a single row gives none.
QWidget* plain_row(bool first, double vertical_rem) {
    auto* row = new QWidget;
    // The style selector below matches this property, which confines the border to the row itself;
    // a bare QWidget rule would also draw it on the child widgets.
    row->setProperty("aboutRow", true);
    if (!first) {
        // A plain QWidget does not paint style sheet borders without this attribute.
        row->setAttribute(Qt::WA_StyledBackground, true);
        bind_style(row, [] {
            return QStringLiteral("QWidget[aboutRow=\"true\"] { border-top: 1px solid %1; }")
                .arg(color("border"));
        });
    }
    // Callers cast row->layout() back to QHBoxLayout without a check, so the layout type must stay
    // the same.
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(rem(1), rem(vertical_rem), rem(1), rem(vertical_rem));
    h->setSpacing(rem(0.5));
    return row;
}

// One folder of the "配置和日志" card: what it holds, its path, and a button copying the path.
QWidget* folder_row(const QString& what, const QString& path, const char* id, const char* copy_id,
                    bool first) {
    auto* row = plain_row(first, 0.5);
    auto* h = static_cast<QHBoxLayout*>(row->layout());
    auto* name = styled_text(what, 0.875, "muted.foreground");
    name->setMinimumWidth(rem(2.5));
    h->addWidget(name);
    auto* path_label = kit::plain_label(path);
    path_label->setObjectName(id);
    path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bind_style(path_label, [] {
        return QStringLiteral("QLabel { font-size: %1px; font-family: monospace; }")
            .arg(rem(0.875));
    });
    // Stretch 1 gives the path the spare width and so keeps the copy button at the right edge.
    h->addWidget(path_label, 1);
    auto* copy = new QPushButton;
    copy->setObjectName(copy_id);
    copy->setToolTip("复制路径");
    bind_icon(copy, "icons/copy.svg", "foreground", QSize(16, 16));
    // The path is captured by value because the click comes long after this function has returned.
    QObject::connect(copy, &QPushButton::clicked, copy, [path] {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(path);
    });
    h->addWidget(copy);
    return row;
}

}  // namespace

QWidget* make_about_page(MainView& view) {
    auto* page = new QWidget(&view);
    page->setObjectName("page-about");
    auto* v = column(page, 1.25);
    v->addWidget(section_header("关于", "局域网低延迟远程桌面"));

    auto* version = card();
    auto* inner = new QWidget;
    auto* iv = column(inner, 0.125);
    iv->setContentsMargins(rem(1), rem(0.75), rem(1), rem(0.75));
    // The version is a literal to be edited here, while the protocol number below follows
    // wire::protocolVersion.
    auto* name = styled_text("ovrin 0.3.0", 1.0, {}, 600);
    name->setObjectName("about-version");
    iv->addWidget(name);
    auto* protocol =
        styled_text(QStringLiteral("协议 v%1  ·  %2").arg(wire::protocolVersion).arg("Linux"),
                    0.875, "muted.foreground");
    protocol->setObjectName("about-protocol");
    iv->addWidget(protocol);
    version->layout()->addWidget(inner);
    v->addWidget(version);

    auto* keys = new QWidget;
    auto* kv = column(keys, 0.5);
    kv->addWidget(section_label("远程窗口快捷键"));
    auto* key_card = card();
    bool first = true;
    for (const auto& s : shortcuts) {
        auto* row = plain_row(first, 0.5);
        row->setObjectName(QStringLiteral("shortcut-%1").arg(QChar(s.letter)));
        auto* h = static_cast<QHBoxLayout*>(row->layout());
        h->addWidget(styled_text(s.description, 0.875));
        // The stretch pushes the key text to the right edge, whatever the length of the
        // description.
        h->addStretch(1);
        h->addWidget(keycap(QStringLiteral("Ctrl+Alt+Shift+%1").arg(QChar(s.letter))));
        key_card->layout()->addWidget(row);
        first = false;
    }
    kv->addWidget(key_card);
    v->addWidget(keys);

    auto* folder = new QWidget;
    auto* fv = column(folder, 0.5);
    fv->addWidget(section_label("配置和日志"));
    auto* folder_card = card();
    // The configuration and the logs live in different XDG folders: show both.
    const auto dir = core::data_dir();
    // data_dir may yield nothing; the row is then still shown, with an empty path.
    folder_card->layout()->addWidget(
        folder_row("配置", dir ? QString::fromStdString(dir->string()) : QString(), "data-dir",
                   "copy-dir", true));
    folder_card->layout()->addWidget(folder_row("日志", QString::fromStdString(stateDir().string()),
                                                "log-dir", "copy-log-dir", false));
    fv->addWidget(folder_card);
    v->addWidget(folder);
    // Takes the leftover height, so the cards stay together at the top of a tall page.
    v->addStretch(1);
    return page;
}

}  // namespace ovrin::ui
