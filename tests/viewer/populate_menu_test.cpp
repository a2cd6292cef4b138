// A QMenu filled from the viewer UI model, under the offscreen Qt platform.
#include "viewer/window/populate_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>

#include "viewer/window_fixture.h"

using namespace ovrin::viewer;
using E = ViewerMenuEntry;

namespace {

// The pointer is never read; its initializer registers the environment during static
// initialization, before the tests run. GoogleTest takes ownership, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const qtEnv =
    testing::AddGlobalTestEnvironment(new ovrin::test::QtWindowEnvironment(
        ovrin::test::QtWindowEnvironment::Platform::offscreen, "populate_menu"));

// The first test below addresses these entries by position, 0 to 8, so inserting or reordering one
// shifts its indices. The first entry has no id, yet it sets checked, enabled, keys text and
// hotkey, which lets the test show that they are ignored without a command.
std::vector<E> sample() {
    return {
        E::item("主机 & 伙伴   1920×1080 @60  H.264  30 Mbit/s", std::nullopt, true, true, "K",
                "f"),
        E::separator(),
        E::sub("帧率", {E::item("30 fps", 1200, false, true), E::item("60 fps", 1201, true, true)}),
        E::sub("编码", {E::item("HEVC (H.265)（这台电脑不能硬件解码）", 1402, true, false)}),
        E::separator(),
        E::item("全屏", 1500, false, true, "Ctrl+Alt+Shift+F", "f"),
        E::item("显示桌面", 1603, false, true, "Win+D"),
        E::item("禁用", 42, false, false),
        E::item("空键", 43, false, true, "", ""),
    };
}

}  // namespace

TEST(PopulateMenu, ActionsMirrorTheEntries) {
    QMenu menu;
    QObject target;
    std::vector<uint32_t> clicked;
    populateMenu(&menu, sample(), &target, [&](uint32_t id) { clicked.push_back(id); });

    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), 9);

    // The information row: plain text, disabled, no command, none of its other fields used.
    QAction* info = actions[0];
    // Qt reads a single & in action text as a mnemonic marker, so the label's & has to be doubled
    // to be displayed as one.
    EXPECT_EQ(info->text(), QString::fromUtf8("主机 && 伙伴   1920×1080 @60  H.264  30 Mbit/s"));
    EXPECT_FALSE(info->isEnabled());
    EXPECT_FALSE(info->isChecked());
    EXPECT_TRUE(info->shortcut().isEmpty());
    EXPECT_FALSE(info->data().isValid());

    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_TRUE(actions[4]->isSeparator());

    // Submenus carry their label as title and hold their own items.
    QMenu* fps = actions[2]->menu();
    ASSERT_NE(fps, nullptr);
    EXPECT_EQ(fps->title(), QString::fromUtf8("帧率"));
    EXPECT_TRUE(actions[2]->isEnabled());
    ASSERT_EQ(fps->actions().size(), 2);
    EXPECT_EQ(fps->actions()[0]->text(), "30 fps");
    EXPECT_FALSE(fps->actions()[0]->isChecked());
    EXPECT_EQ(fps->actions()[0]->data().toUInt(), 1200u);
    EXPECT_TRUE(fps->actions()[1]->isChecked());
    EXPECT_EQ(fps->actions()[1]->data().toUInt(), 1201u);

    // value(0) gives null for an empty list, so a missing item fails the assertion below instead
    // of indexing out of range.
    QAction* hevc = actions[3]->menu()->actions().value(0);
    ASSERT_NE(hevc, nullptr);
    EXPECT_TRUE(hevc->isChecked()) << "a disabled item still shows its check";
    EXPECT_FALSE(hevc->isEnabled());

    // A hotkey becomes the shortcut, shown by the menu; the keys text is then unused.
    QAction* full = actions[5];
    EXPECT_EQ(full->text(), QString::fromUtf8("全屏"));
    // The lower-case hotkey f ends up as Ctrl+Alt+Shift+F: the entry supplies the letter and the
    // three modifiers are added to it.
    EXPECT_EQ(full->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_F));
    EXPECT_EQ(full->shortcut().toString(), "Ctrl+Alt+Shift+F");
    EXPECT_EQ(full->data().toUInt(), 1500u);
    EXPECT_TRUE(full->isEnabled());

    // Without a hotkey the keys text goes to the right-hand column after a tab.
    QAction* desk = actions[6];
    EXPECT_EQ(desk->text(), QString::fromUtf8("显示桌面\tWin+D"));
    EXPECT_TRUE(desk->shortcut().isEmpty());

    EXPECT_FALSE(actions[7]->isEnabled()) << "an item without enabled is disabled";
    EXPECT_EQ(actions[7]->data().toUInt(), 42u);
    EXPECT_EQ(actions[8]->text(), QString::fromUtf8("空键"));
    EXPECT_TRUE(actions[8]->shortcut().isEmpty());

    // Triggering reports the command ids; disabled and information rows report nothing.
    fps->actions()[1]->trigger();
    full->trigger();
    desk->trigger();
    // trigger() on a disabled action emits nothing, so neither this row nor id 42 reaches the
    // callback.
    info->trigger();
    actions[7]->trigger();
    EXPECT_EQ(clicked, (std::vector<uint32_t>{1201, 1500, 1603}));

    // The menu is never shown, so it is sized to its contents before grab() renders it into an
    // image.
    menu.adjustSize();
    QImage shot = menu.grab().toImage();
    EXPECT_FALSE(shot.isNull());
    if (qEnvironmentVariableIsSet("OVRIN_SHOT_DIR"))
        shot.save(qEnvironmentVariable("OVRIN_SHOT_DIR") + "/populate_menu.png");
}

TEST(PopulateMenu, ConnectionsEndWithTheTarget) {
    QMenu menu;
    int calls = 0;
    {
        QObject target;
        populateMenu(&menu, {E::item("a", 1, false, true)}, &target, [&](uint32_t) { ++calls; });
        menu.actions()[0]->trigger();
    }
    // The menu and its action outlive target, so this trigger is valid, but destroying target cut
    // the connection and calls stays at 1.
    menu.actions()[0]->trigger();
    EXPECT_EQ(calls, 1);
}

TEST(PopulateMenu, AppendsToWhatTheMenuHas) {
    QMenu menu;
    menu.addAction("existing");
    QObject target;
    populateMenu(&menu, {E::separator(), E::item("g", 1501, false, true, std::nullopt, "G")},
                 &target, [](uint32_t) {});
    // One existing action plus the separator and the item: the old entry keeps index 0 and the new
    // item lands at 2.
    ASSERT_EQ(menu.actions().size(), 3);
    EXPECT_EQ(menu.actions()[0]->text(), "existing");
    EXPECT_EQ(menu.actions()[2]->shortcut().toString(), "Ctrl+Alt+Shift+G");
}
