// The chrome controls, the toolbar row and the edge chrome on the offscreen platform: state,
// colours, sizes, the callbacks each click gives, and the timed behaviour driven by hand.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QToolBar>
#include <set>

#include "chrome_test_support.h"
#include "viewer/window/chrome_geometry.h"
#include "viewer/window/chrome_icons.h"
#include "viewer/window/chrome_pill_button.h"
#include "viewer/window/chrome_style.h"
#include "viewer/window/display_tabs.h"
#include "viewer/window/edge_chrome_view.h"
#include "viewer/window/stats_label.h"
#include "viewer/window/toast_view.h"
#include "viewer/window/viewer_toolbar.h"
#include "viewer/window/viewer_view.h"

namespace ovrin::test {
namespace {

using namespace viewer;
using chrome::grey;
using chrome::srgb;

// The fixture owns one top-level window. Widgets that the tests create with new and this window as
// parent are deleted with it, which is why few tests delete what they make.
class ChromeControls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ensureQtApp("offscreen"); }

    // An active top-level window: hover only counts in the active window.
    QWidget* activeWindow(int w = 800, int h = 600) {
        // A second call replaces the window and destroys the earlier one with its children, so
        // pointers taken from the first must not be used afterwards.
        window = std::make_unique<QWidget>();
        window->resize(w, h);
        window->show();
        window->activateWindow();
        // Activation arrives through the event loop, hence the wait. It is an EXPECT because the
        // fatal ASSERT form can't be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return window.get();
    }
    // The event is delivered directly, without moving a real pointer. QEnterEvent takes the same
    // point three times: in the widget, in its window and on the screen.
    static void enter(QWidget* w) {
        QEnterEvent e(QPointF(2, 2), w->mapTo(w->window(), QPointF(2, 2)),
                      w->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(w, &e);
    }
    static void leave(QWidget* w) {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }

    std::unique_ptr<QWidget> window;
};

const QString kLongStats = QStringLiteral("1920×1080 H.264 · 60 fps · RTT 0.8 ms · 42 Mbit/s");

// `shown` is the whole of `text`, or its first parts ending where a " · " starts, or nothing:
// never a part cut short.
bool wholeParts(const QString& shown, const QString& text) {
    // With "60 fps · 8 ms" as the text, "60 fps" passes because the rest starts with the
    // separator, while "60 f" fails.
    return shown.isEmpty() || shown == text ||
           (text.startsWith(shown) && text.mid(shown.size()).startsWith(" \u00B7 "));
}

TEST_F(ChromeControls, EveryToolSymbolAndChevronHasAnIcon) {
    // "unknown" stands for any tool name without a symbol of its own; it must still map to one
    // that can be drawn.
    for (const char* tool : {"quality", "keys", "game", "audio", "stats", "fullscreen", "minimize",
                             "disconnect", "more", "unknown"}) {
        for (bool active : {false, true}) {
            const QString name = symbolNameForTool(tool, active);
            EXPECT_TRUE(hasChromeSymbol(name)) << name.toStdString();
            const QImage img = chromeSymbol(name, QSize(14, 14), Qt::red).toImage();
            // Some ink, all of it in the tint.
            int inked = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // Faint edge pixels are left out of the comparison. rgb() reports full opacity
                    // whatever the pixel's alpha is, so only the colour is compared for the rest.
                    if (c.alpha() > 128) {
                        ++inked;
                        EXPECT_EQ(c.rgb(), QColor(Qt::red).rgb());
                    }
                }
            EXPECT_GT(inked, 10) << name.toStdString();
        }
    }
    EXPECT_TRUE(hasChromeSymbol("chevron.down"));
    EXPECT_TRUE(hasChromeSymbol("chevron.up"));
    EXPECT_FALSE(hasChromeSymbol("no.such.symbol"));
    // An unknown name gives a null pixmap, so a caller can tell it from an icon that drew nothing.
    EXPECT_TRUE(chromeSymbol("no.such.symbol", QSize(14, 14), Qt::red).isNull());
}

TEST_F(ChromeControls, PillTakesCommandMenuSymbolAndHighlightFromItsTool) {
    // Being active does not always mean a highlight: "audio" and the unknown "warp" are active
    // here and keep their plain symbol. "more" has no command id and gets the menu "full" instead,
    // while an unknown tool falls back to "circle" and keeps its id.
    struct Case {
        ViewerToolDef tool;
        const char* symbol;
        bool highlight;
        std::optional<std::string> menu;
        std::optional<uint32_t> id;
    } cases[] = {
        {{"game", "游戏", true, 1501u}, "gamecontroller.fill", true, std::nullopt, 1501u},
        {{"game", "游戏", false, 1501u}, "gamecontroller", false, std::nullopt, 1501u},
        {{"stats", "统计", true, 1507u}, "chart.bar.fill", true, std::nullopt, 1507u},
        {{"audio", "声音", true, 1503u}, "speaker.wave.2", false, std::nullopt, 1503u},
        {{"more", "更多", false, std::nullopt}, "ellipsis.circle", false, "full", std::nullopt},
        {{"warp", "跃迁", true, 9u}, "circle", false, std::nullopt, 9u},
    };
    for (const auto& c : cases) {
        ChromePillButton pill(c.tool.tool, "x", false);
        pill.configure(c.tool);
        EXPECT_EQ(pill.symbolName(), c.symbol) << c.tool.tool;
        EXPECT_EQ(pill.isActiveHighlight(), c.highlight) << c.tool.tool;
        EXPECT_EQ(pill.menuKind(), c.menu) << c.tool.tool;
        EXPECT_EQ(pill.cmdId(), c.id) << c.tool.tool;
        EXPECT_EQ(pill.title(), QString::fromStdString(c.tool.label));
        EXPECT_EQ(pill.toolTip(), QString::fromStdString(c.tool.label));
        // Qt::TabFocus is also a bit within StrongFocus and WheelFocus, so the mask rules out
        // every policy that puts the pill in the Tab order.
        EXPECT_FALSE(pill.focusPolicy() & Qt::TabFocus);
    }
}

TEST_F(ChromeControls, PillIsItsContentPlus14WithTitleAnd12Without) {
    for (bool dark : {false, true}) {
        ChromePillButton titled("game", "游戏模式", dark);
        titled.configure({"game", "游戏模式", false, 1501u});
        // The content width is fractional because it includes measured text. It is rounded up
        // before the padding is added, so the last glyph keeps its room.
        EXPECT_EQ(titled.sizeHint().width(), std::ceil(titled.contentWidth()) + 14);
        EXPECT_EQ(titled.sizeHint().height(), dark ? 28 : 24);
        ChromePillButton bare("game", "", dark);
        bare.configure({"game", "", false, 1501u});
        EXPECT_EQ(bare.sizeHint().width(), std::ceil(bare.contentWidth()) + 12);
        // With no title the pill is 14 + 12 = 26 wide; no gap for a missing text is counted.
        EXPECT_EQ(bare.contentWidth(), 14);  // the icon alone
        // A label containing '&' is shown as written and makes no shortcut.
        ChromePillButton amp("x", "A&B", dark);
        EXPECT_EQ(amp.title(), "A&B");
        // QAbstractButton turns an "&" in its own text into a shortcut, so "A&B" would claim Alt+B
        // if the title were handed on unescaped.
        EXPECT_TRUE(amp.shortcut().isEmpty());
    }
}

TEST_F(ChromeControls, PillColoursBySurfaceAndState) {
    QWidget* win = activeWindow();
    const QPalette pal = win->palette();
    // The light surface takes its colours from the palette, so the expected values are worked out
    // from the same window and not written as constants.
    const QColor label = chrome::labelColor(pal), accent = chrome::accentColor(pal);
    // The first two rows differ only in hover and expect the same colours: on the light surface an
    // active pill's highlight wins over the hover tint. The dark surface uses fixed colours.
    struct Case {
        const char* tool;
        bool active, dark, hover;
        QColor tint, background;
    } cases[] = {
        {"game", true, false, false, accent, chrome::withAlpha(accent, 0.16)},
        {"game", true, false, true, accent, chrome::withAlpha(accent, 0.16)},
        {"keys", false, false, true, label, chrome::withAlpha(label, 0.08)},
        {"keys", false, false, false, label, Qt::transparent},
        // Only the dark panel's disconnect pill turns red.
        {"disconnect", false, false, true, label, chrome::withAlpha(label, 0.08)},
        {"disconnect", false, true, true, Qt::white, srgb(0.77, 0.17, 0.11, 0.95)},
        {"disconnect", false, true, false, grey(0.90), Qt::transparent},
        {"stats", true, true, false, srgb(0.38, 0.80, 1.00), srgb(0.15, 0.25, 0.36, 0.95)},
        {"stats", false, true, true, grey(0.96), grey(1.0, 0.14)},
        {"stats", false, true, false, grey(0.90), Qt::transparent},
    };
    for (const auto& c : cases) {
        // The pill is a child of the active window, which hover depends on. It is deleted at the
        // end of each turn so that no earlier pill lies at the same place.
        auto* pill = new ChromePillButton(c.tool, "t", c.dark, win);
        pill->configure({c.tool, "t", c.active, 1u});
        pill->move(400, 300);  // away from the pointer
        pill->show();
        if (c.hover) enter(pill);
        EXPECT_EQ(pill->hovered(), c.hover);
        EXPECT_EQ(pill->tint(), c.tint) << c.tool << " dark " << c.dark << " hover " << c.hover;
        EXPECT_EQ(pill->background(), c.background)
            << c.tool << " dark " << c.dark << " hover " << c.hover;
        // Leaving must clear the hover state in every case, also where the pointer never entered.
        leave(pill);
        EXPECT_FALSE(pill->hovered());
        delete pill;
    }
}

TEST_F(ChromeControls, PillOutsideTheActiveWindowIgnoresThePointer) {
    activeWindow();
    QWidget other;
    other.resize(100, 50);
    auto* pill = new ChromePillButton("keys", "按键", true, &other);
    pill->configure({"keys", "按键", false, std::nullopt});
    other.show();
    // The test means something only while the other window holds the activation, so this stops it
    // if showing the second window took it over.
    ASSERT_FALSE(other.isActiveWindow());
    enter(pill);
    EXPECT_FALSE(pill->hovered());
    EXPECT_EQ(pill->background(), QColor(Qt::transparent));
}

TEST_F(ChromeControls, PressedAndDisabledPillsDimTheirContent) {
    QWidget* win = activeWindow();
    auto* host = new QWidget(win);
    // Black has lightness 0, so the sum below counts only what the pill itself paints, and the
    // dark-surface pill paints light content.
    host->setAutoFillBackground(true);
    QPalette pal = host->palette();
    pal.setColor(QPalette::Window, Qt::black);
    host->setPalette(pal);
    host->setGeometry(300, 300, 120, 40);
    auto* pill = new ChromePillButton("keys", "按键", true, host);
    pill->configure({"keys", "按键", false, 5u});
    pill->adjustSize();
    host->show();
    // Total brightness of the light content on black.
    auto ink = [&] {
        const QImage img = pill->grab().toImage();
        long sum = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) sum += img.pixelColor(x, y).lightness();
        return sum;
    };
    const long normal = ink();
    pill->setDown(true);
    const long pressed = ink();
    // The pressed state is taken off before disabling, so that the last picture shows the disabled
    // look alone and not both effects together.
    pill->setDown(false);
    pill->setEnabled(false);
    const long disabled = ink();
    EXPECT_GT(normal, 0);
    // Pressing must take away more than a fifth of the brightness, and disabling must dim further
    // than pressing does.
    EXPECT_LT(pressed, normal * 0.8);
    EXPECT_LT(disabled, pressed);
}

// The ids count up from 1600, so tabs(3, 1) gives 1600, 1601 and 1602 with 1601 current. The
// tooltip carries markup on purpose, to show whether it is escaped.
std::vector<ViewerDisplayTab> tabs(int n, int current = 0) {
    std::vector<ViewerDisplayTab> out;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i + 1);
        out.push_back({"显示器 " + k, k, "<b>tip</b> " + k, 1600u + i, i == current});
    }
    return out;
}

TEST_F(ChromeControls, TabRowRebuildsOnlyWhenTabsOrLabelChoiceChange) {
    DisplayTabsView row(false);
    // A row without tabs takes no room: it starts hidden and hides again when the list becomes
    // empty.
    EXPECT_TRUE(row.isHidden());
    row.update(tabs(2), false);
    EXPECT_FALSE(row.isHidden());
    // This is a copy of the button pointers. Comparing it after the next update shows whether the
    // same widgets were kept, since a rebuild makes new ones.
    auto first = row.buttons();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]->title(), "显示器 2");
    // Host texts show literally in the tooltip.
    EXPECT_TRUE(first[1]->toolTip().contains("&lt;b&gt;"));
    row.update(tabs(2), false);
    EXPECT_EQ(row.buttons(), first);
    // Only the choice between long and short labels changes here. The buttons are read from the
    // row again, because the pointers in `first` may no longer be valid after a rebuild.
    row.update(tabs(2), true);
    ASSERT_EQ(row.buttons().size(), 2u);
    EXPECT_EQ(row.buttons()[1]->title(), "2");
    row.update(tabs(2, 1), true);
    EXPECT_TRUE(row.buttons()[1]->isCurrent());
    row.update({}, true);
    EXPECT_TRUE(row.isHidden());
    EXPECT_TRUE(row.buttons().empty());
}

TEST_F(ChromeControls, ClickOnTheCurrentTabSendsNothing) {
    DisplayTabsView row(true);
    std::vector<uint32_t> selected;
    row.onSelect = [&](uint32_t id) { selected.push_back(id); };
    // The second tab, id 1601, is the current one, so the first click below has to stay silent
    // while the other two report their ids in click order.
    row.update(tabs(3, 1), false);
    auto b = row.buttons();
    b[1]->click();
    EXPECT_TRUE(selected.empty());
    b[2]->click();
    b[0]->click();
    EXPECT_EQ(selected, (std::vector<uint32_t>{1602, 1600}));
}

TEST_F(ChromeControls, TabColoursFollowSurfaceAndSystemPalette) {
    QWidget* win = activeWindow();
    QPalette darkPal = win->palette();
    darkPal.setColor(QPalette::Window, QColor(40, 40, 40));
    darkPal.setColor(QPalette::WindowText, QColor(230, 230, 230));
    // On the light surface the expected colours depend on the palette: the current tab is a white
    // plate with a dark hairline, or under a dark palette a faint white one. The dark surface
    // draws no border in any of its rows.
    struct Case {
        bool darkSurface, darkPalette, current, hover;
        QColor text, background, border;
    } cases[] = {
        {true, false, true, false, grey(0.97), grey(1.0, 0.16), Qt::transparent},
        {true, false, false, false, grey(0.72), Qt::transparent, Qt::transparent},
        {true, false, false, true, grey(0.97), grey(1.0, 0.08), Qt::transparent},
        {false, false, true, false, chrome::labelColor(win->palette()), Qt::white, grey(0.0, 0.13)},
        {false, false, false, true, chrome::labelColor(win->palette()), grey(0.0, 0.06),
         Qt::transparent},
        {false, false, false, false, chrome::secondaryLabelColor(win->palette()), Qt::transparent,
         Qt::transparent},
        {false, true, true, false, QColor(230, 230, 230), grey(1.0, 0.13), grey(1.0, 0.10)},
        {false, true, false, true, QColor(230, 230, 230), grey(1.0, 0.08), Qt::transparent},
    };
    for (const auto& c : cases) {
        ViewerDisplayTab t{"显示器", "1", "tip", 7, c.current};
        auto* tab = new DisplayTabButton(t, "显示器", c.darkSurface, win);
        // The palette is set after the tab was built, so colours worked out once in the
        // constructor would fail these rows.
        if (c.darkPalette) tab->setPalette(darkPal);  // a switch to the dark system look
        tab->move(400, 300);                          // away from the pointer
        tab->show();
        if (c.hover) enter(tab);
        EXPECT_EQ(tab->textColor(), c.text) << c.darkSurface << c.darkPalette << c.current;
        EXPECT_EQ(tab->background(), c.background) << c.darkSurface << c.darkPalette << c.current;
        EXPECT_EQ(tab->border(), c.border) << c.darkSurface << c.darkPalette << c.current;
        EXPECT_EQ(tab->font().weight(), c.current ? QFont::Medium : QFont::Normal);
        // The height depends on the surface alone and must stay the same for current and hovered
        // tabs.
        EXPECT_EQ(tab->sizeHint().height(), c.darkSurface ? 26 : 22);
        delete tab;
    }
}

TEST_F(ChromeControls, ToastDelayDependsOnTheTrailingEllipsis) {
    using std::chrono::milliseconds;
    // Only the single character "…" marks a message as ongoing; three full stops get the short
    // delay. With the last argument false the given seconds count instead, even for a text with an
    // ellipsis: 1.5 gives 1500 ms.
    EXPECT_EQ(ToastView::hideDelay("正在重新连接…", 0, true), milliseconds(8000));
    EXPECT_EQ(ToastView::hideDelay("已复制", 0, true), milliseconds(2200));
    EXPECT_EQ(ToastView::hideDelay("正在重新连接...", 0, true), milliseconds(2200));
    EXPECT_EQ(ToastView::hideDelay("已复制", 5, false), milliseconds(5000));
    EXPECT_EQ(ToastView::hideDelay("已复制…", 1.5, false), milliseconds(1500));
}

TEST_F(ChromeControls, ToastShowsFadesAndHides) {
    QWidget* win = activeWindow(800, 600);
    // The toast owns its timer, while the test keeps the timer's shared state. That lets the test
    // read the delay and fire the timer without waiting 8 seconds.
    auto timer = std::make_shared<FakeTimer::State>();
    auto* toast = new ToastView(win, std::make_unique<FakeTimer>(timer));
    toast->show("正在重新连接…", 0, true);
    EXPECT_TRUE(toast->isVisible());
    EXPECT_EQ(timer->delay, std::chrono::milliseconds(8000));
    // The fade runs in real time, unlike the hide timer, so the event loop has to turn until it is
    // complete.
    ASSERT_TRUE(pumpUntil([&] { return toast->opacity() >= 1.0; }));
    // Placed 56 below the top, centred, label inset 14/7.
    const QFontMetricsF fm(toast->label()->font());
    // The expected layout is computed from the label's own font, so it holds whatever font the
    // platform supplies. The 56 checked below is the one figure that doesn't come from the layout
    // function.
    const auto want =
        chrome::toastLayout(fm.horizontalAdvance("正在重新连接…"), fm.height(), 800, 600);
    EXPECT_EQ(toast->geometry(), chrome::toTopDown(want.frame, 600));
    EXPECT_EQ(toast->geometry().top(), 56);
    // The label's rectangle is relative to the toast, so it is converted with the toast's height
    // and not the window's.
    EXPECT_EQ(toast->label()->geometry(), chrome::toTopDown(want.label, want.frame.height));
    // Never a mouse target.
    EXPECT_EQ(win->childAt(toast->geometry().center()), nullptr);

    ASSERT_TRUE(fire(*timer));
    ASSERT_TRUE(pumpUntil([&] { return toast->isHidden(); }));
    EXPECT_LE(toast->opacity(), 0.01);

    // A new message during the fade-out keeps the toast up.
    toast->show("已复制", 0, true);
    ASSERT_TRUE(pumpUntil([&] { return toast->opacity() >= 1.0; }));
    fire(*timer);
    // 60 ms lets the fade-out get under way, so that the next message arrives in the middle of it.
    pumpFor(std::chrono::milliseconds(60));
    toast->show("已复制", 0, true);
    ASSERT_TRUE(pumpUntil([&] { return toast->opacity() >= 1.0; }));
    // The interrupted fade-out would have ended within this time. If its end still hid the widget,
    // the new message would vanish here.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(toast->isVisible());

    // An empty message hides it at once.
    toast->show("", 0, true);
    EXPECT_TRUE(toast->isHidden());
    // Hiding at once has to stop the timer too; otherwise a shot left over from the old message
    // could cut the next one short.
    EXPECT_FALSE(timer->active);
}

TEST_F(ChromeControls, ToastInANarrowViewIsStill120Wide) {
    QWidget* win = activeWindow(100, 300);
    // Without a timer argument the toast uses one of its own, and the last check shows that it is
    // running.
    auto* toast = new ToastView(win);
    toast->show("一段相当长的提示文字", 0, true);
    EXPECT_EQ(toast->geometry().width(), 120);
    // The width never goes below 120. Centred in a view 100 wide, the left edge is (100 - 120) / 2
    // = -10, so the toast sticks out equally on both sides.
    EXPECT_EQ(toast->geometry().left(), -10);
    EXPECT_TRUE(toast->hideTimerActive());
}

// Relative luminance: each channel is turned from its sRGB value into linear light, then weighted,
// with green counting most. Black gives 0 and white gives 1.
double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The lighter colour goes on top whichever argument it is, so the order doesn't matter. The result
// runs from 1 for equal colours to 1.05 / 0.05 = 21 for white on black.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The application's light scheme colours every widget's text dark; the toast's text stays
// white on its dark plate.
TEST_F(ChromeControls, ToastTextIsWhiteOnItsPlateUnderAnAppWideTextColour) {
    const QString before = qApp->styleSheet();
    qApp->setStyleSheet("QWidget { color: rgba(36, 37, 41, 255); }");
    QWidget* win = activeWindow(480, 240);
    win->setObjectName("page");
    // The selector names the window by its object name, so the light background applies to the
    // window only and is not inherited by the toast.
    win->setStyleSheet("QWidget#page { background-color: #fafafa; }");
    auto* toast = new ToastView(win);
    toast->show("已复制到剪贴板", 0, true);
    ASSERT_TRUE(pumpUntil([&] { return toast->opacity() >= 1.0; }));
    const QImage shot = grabAndSave(win, "toast-under-app-colour");
    // The style sheet belongs to the whole application, and later tests compare colours, so the
    // earlier one goes back as soon as the picture is taken.
    qApp->setStyleSheet(before);
    const QRect at = toast->geometry();
    // 5 pixels in from the left edge is still plate, because the label starts only 14 pixels in.
    const QColor plate = shot.pixelColor(at.left() + 5, at.center().y());
    const QRect text = toast->label()->geometry().translated(at.topLeft());
    // Glyph edges blend with the plate, so the brightest pixel in the label comes closest to the
    // real text colour. The search starts from the plate's colour: text no lighter than the plate
    // leaves a contrast of 1 and fails.
    QColor ink = plate;
    for (int y = text.top(); y <= text.bottom(); ++y)
        for (int x = text.left(); x <= text.right(); ++x)
            if (luminance(shot.pixelColor(x, y)) > luminance(ink)) ink = shot.pixelColor(x, y);
    EXPECT_GE(contrast(ink, plate), 4.5)
        << ink.name().toStdString() << " on " << plate.name().toStdString();
    // A mid grey could pass the contrast check on a dark plate; this one asks for text close to
    // white.
    EXPECT_GT(ink.lightness(), 230) << ink.name().toStdString();
}

// ---- window toolbar ----

std::vector<std::string> names(const std::vector<ViewerToolDef>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.tool);
    return out;
}

TEST_F(ChromeControls, ToolbarStartsWithTheDefaultToolsCarryingNoCommand) {
    ViewerToolbarController tb;
    EXPECT_EQ(tb.toolbar()->objectName(), "ovrin.viewer.toolbar");
    EXPECT_EQ(tb.toolOrder(), names(ViewerToolbarController::defaultTools()));
    EXPECT_EQ(tb.itemIdentifiers().front(), "ovrin.viewer.stats");
    EXPECT_EQ(tb.itemIdentifiers().back(), "ovrin.viewer.tool.more");
    std::vector<uint32_t> cmds;
    std::vector<std::string> menus;
    // No model has been given yet, so the default pills carry no ids. Only the three with a menu
    // may react to a click.
    tb.onCommand = [&](uint32_t id) { cmds.push_back(id); };
    tb.onMenu = [&](const std::string& k, QWidget* anchor) {
        menus.push_back(k);
        // The menu is to open at the pill that was clicked. The kind equals the tool's name except
        // for "full", which belongs to "more".
        EXPECT_EQ(anchor, tb.button(k == "full" ? "more" : k));
    };
    for (const auto& t : tb.toolOrder()) tb.button(t)->click();
    EXPECT_TRUE(cmds.empty());
    EXPECT_EQ(menus, (std::vector<std::string>{"quality", "keys", "full"}));
    EXPECT_EQ(tb.button("game")->title(), "游戏");
}

TEST_F(ChromeControls, ToolbarClicksGiveCommandsOrMenuRequests) {
    ViewerToolbarController tb;
    tb.update(sampleModel(1));
    std::vector<uint32_t> cmds;
    std::vector<std::pair<std::string, QWidget*>> menus;
    tb.onCommand = [&](uint32_t id) { cmds.push_back(id); };
    tb.onMenu = [&](const std::string& k, QWidget* a) { menus.emplace_back(k, a); };
    for (const auto& t : {"quality", "keys", "game", "audio", "stats", "fullscreen", "more"})
        tb.button(t)->click();
    // The ids come in click order: game, audio, stats, fullscreen. The other three tools ask for
    // menus and must not send a command as well.
    EXPECT_EQ(cmds, (std::vector<uint32_t>{1501, 1503, 1507, 1500}));
    ASSERT_EQ(menus.size(), 3u);
    // The cast makes the pair's type match the vector's element, since button() returns the
    // derived class.
    EXPECT_EQ(menus[2], std::make_pair(std::string("full"), (QWidget*)tb.button("more")));
    EXPECT_TRUE(tb.button("game")->isActiveHighlight());
    // Without callbacks nothing happens.
    tb.onCommand = nullptr;
    tb.onMenu = nullptr;
    tb.button("game")->click();
    tb.button("more")->click();
}

TEST_F(ChromeControls, ToolbarRebuildsItemsOnlyWhenOrderOrDisplaysChange) {
    ViewerToolbarController tb;
    auto model = sampleModel(0);
    tb.update(model);
    // The first update may rebuild the items itself, so later counts are compared with this value
    // and not with zero.
    const int base = tb.rebuildCount();
    auto* game = tb.button("game");
    ASSERT_TRUE(game);

    // Same order, new state: pills change in place.
    model.toolbar[2].active = false;
    model.toolbar[2].label = "游戏模式";
    tb.update(model);
    EXPECT_EQ(tb.rebuildCount(), base);
    EXPECT_EQ(tb.button("game"), game);
    EXPECT_EQ(game->title(), "游戏模式");
    EXPECT_FALSE(game->isActiveHighlight());

    // An empty toolbar list keeps pills and order; the tabs still follow.
    auto empty = sampleModel(2);
    empty.toolbar.clear();
    tb.update(empty);
    EXPECT_EQ(tb.toolOrder(), names(model.toolbar));
    EXPECT_EQ(tb.displayTabs()->buttons().size(), 2u);
    EXPECT_EQ(tb.itemIdentifiers().front(), "ovrin.viewer.displays");
    // The single rebuild comes from the two displays that appeared; the empty tool list is not
    // taken as a change of order.
    EXPECT_EQ(tb.rebuildCount(), base + 1);

    // A tool dropped loses its item; brought back, it is the same pill.
    auto dropped = model;
    dropped.toolbar.erase(dropped.toolbar.begin() + 2);
    tb.update(dropped);
    EXPECT_EQ(tb.toolOrder(), names(dropped.toolbar));
    // The pill is hidden and not deleted, which is why the pointer taken at the start can still be
    // used here and after the tool returns.
    EXPECT_TRUE(game->isHidden());
    EXPECT_EQ(tb.makeItem("ovrin.viewer.tool.game"), game);  // the pill is still known
    tb.update(model);
    EXPECT_EQ(tb.button("game"), game);
    EXPECT_FALSE(game->isHidden());

    // No displays any more: statistics and the flexible space lead again.
    auto ids = tb.itemIdentifiers();
    EXPECT_EQ(ids[0], "ovrin.viewer.stats");
    EXPECT_EQ(ids[1], "ovrin.viewer.flexible-space");
    EXPECT_FALSE(tb.hasDisplays());
    // An unknown tool and an identifier of another form both give null, so the caller has to be
    // ready for no widget.
    EXPECT_EQ(tb.makeItem("ovrin.viewer.tool.nonesuch"), nullptr);
    EXPECT_EQ(tb.makeItem("something.else"), nullptr);
}

TEST_F(ChromeControls, ToolbarTabsUseShortLabelsAboveThreeDisplays) {
    ViewerToolbarController tb;
    // Three displays still get full labels and four get the short ones, so the limit lies between
    // the two models.
    tb.update(sampleModel(3));
    EXPECT_FALSE(tb.displayTabs()->useShort());
    EXPECT_EQ(tb.displayTabs()->buttons()[0]->title(), "显示器 1");
    tb.update(sampleModel(4));
    EXPECT_TRUE(tb.displayTabs()->useShort());
    EXPECT_EQ(tb.displayTabs()->buttons()[3]->title(), "4");
    std::vector<uint32_t> cmds;
    tb.onCommand = [&](uint32_t id) { cmds.push_back(id); };
    // A tab reports through the same onCommand as the pills. The third tab carries id 1602, as the
    // ids start at 1600.
    tb.displayTabs()->buttons()[2]->click();
    EXPECT_EQ(cmds, std::vector<uint32_t>{1602});
}

// The toolbar in a main window above a view of at least `viewMin`, as the viewer window holds it.
struct ToolbarWindow {
    QMainWindow win;
    // Members are destroyed in reverse order, so the controller goes before the window that holds
    // its toolbar.
    ViewerToolbarController tb;

    explicit ToolbarWindow(QSize viewMin) {
        win.addToolBar(Qt::TopToolBarArea, tb.toolbar());
        auto* view = new QWidget;
        view->setMinimumSize(viewMin);
        win.setCentralWidget(view);
    }
    // Resizes the window to `width` (its minimum where that is wider), shows it and lays it out
    // there; false when it never got that wide.
    bool showAt(int width, int height) {
        win.resize(width, height);
        win.show();
        // The layout reacts to posted requests, so they are sent by hand on each turn. The width
        // waited for is the larger of the wish and the window's minimum, as the window can't get
        // narrower than that.
        const bool sized = pumpUntil([&] {
            QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return win.width() == std::max(width, win.minimumSizeHint().width());
        });
        // The resize that ended the wait may have posted another layout request; this sends it
        // before the caller measures anything.
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return sized;
    }
};

// A window narrower than the toolbar: the statistics give way first, then the pills from the
// end move into "更多", whose menu then holds them; "更多" itself always stays.
TEST_F(ChromeControls, ToolbarOverflowsIntoMoreInANarrowWindow) {
    ToolbarWindow w({320, 180});
    QMainWindow& win = w.win;
    ViewerToolbarController& tb = w.tb;
    auto model = sampleModel(2);
    // Both menu tools get one entry each, so that a submenu made from either can be checked for
    // its contents further down.
    model.menus["quality"] = {ViewerMenuEntry::item("1080p", 1402u, true, true)};
    model.menus["keys"] = {ViewerMenuEntry::item("Ctrl+Alt+Del", 1800u, false, true)};
    tb.update(model);
    tb.setStats("1920×1080 · 60 fps · 12.3 Mbit/s · 8 ms", true, false);
    // The window may be far narrower than everything at once.
    EXPECT_LE(win.minimumSizeHint().width(), 400);

    std::vector<std::string> before;
    for (int width : {1200, 640, 520, 400}) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(w.showAt(width, 400));
        grabAndSave(&win, "toolbar-" + std::to_string(width));
        // "more" is the last tool and never hidden, so the expected tail ends one before it. With
        // seven tools and two hidden, the tail is the fifth and the sixth.
        const auto& hidden = tb.overflow();
        // The pills hidden are the last ones before "more", in order.
        std::vector<std::string> tail(tb.toolOrder().end() - 1 - static_cast<long>(hidden.size()),
                                      tb.toolOrder().end() - 1);
        EXPECT_EQ(hidden, tail);
        EXPECT_GE(hidden.size(), before.size());  // narrower never shows more
        before = hidden;
        // What is shown lies inside the toolbar, side by side.
        int right = 0;
        for (const auto& name : tb.toolOrder()) {
            ChromePillButton* pill = tb.button(name);
            const bool gone = std::find(hidden.begin(), hidden.end(), name) != hidden.end();
            EXPECT_EQ(pill->isVisible(), !gone) << name;
            if (gone) continue;
            const QRect r(pill->mapTo(&win, QPoint(0, 0)), pill->size());
            // Each pill has to start at or after the right edge of the one before, which catches
            // both overlaps and a changed order.
            EXPECT_GE(r.left(), right) << name;
            EXPECT_LE(r.right(), win.width()) << name;
            right = r.right();
        }
        // A pill goes only when it would not fit even with no statistics at all.
        if (!hidden.empty()) {
            // The first name in the list is the pill hidden last. If the room left to the
            // statistics were as wide as that pill, the pill should have been kept.
            EXPECT_LT(tb.statsField()->width(), tb.button(hidden.front())->sizeHint().width());
        }
        if (width == 1200) {
            EXPECT_TRUE(hidden.empty());
        }
    }
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(tb.button("more")->isVisible());

    // The "more" menu's extra rows stand for the hidden pills.
    const auto entries = tb.overflowEntries(model);
    // The extra rows follow the order of the hidden pills, so index i means the same tool in both
    // lists.
    ASSERT_EQ(entries.size(), before.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = before[i];
        const auto& tool = *std::find_if(model.toolbar.begin(), model.toolbar.end(),
                                         [&](const auto& t) { return t.tool == name; });
        EXPECT_EQ(entries[i].label, tool.label);
        if (name == "quality" || name == "keys") {
            // A tool that opens a menu becomes a submenu with its entries, here the single one put
            // into the model above. The others become plain commands that keep their id and their
            // checked state.
            EXPECT_EQ(entries[i].kind, ViewerMenuEntry::Kind::Sub);
            EXPECT_EQ(entries[i].items.size(), 1u);
        } else {
            EXPECT_EQ(entries[i].kind, ViewerMenuEntry::Kind::Item);
            EXPECT_EQ(entries[i].id, tool.id);
            EXPECT_EQ(entries[i].checked, tool.active);
        }
    }

    // Wide again: everything is back and the menu holds nothing extra.
    win.resize(1200, 400);
    // The pills come back through the layout, so its requests are sent on every poll until nothing
    // is hidden.
    ASSERT_TRUE(pumpUntil([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return tb.overflow().empty();
    }));
    EXPECT_TRUE(tb.overflowEntries(model).empty());
}

TEST_F(ChromeControls, ToolbarStatisticsText) {
    ViewerToolbarController tb;
    // The show flag governs only the figures. The game mode text appears whenever the mode is on,
    // and the separator only when both parts are there. With neither, the field is hidden.
    struct Case {
        QString text;
        bool show, game;
        QString want;
    } cases[] = {
        {"60 fps", false, false, ""},
        {"", true, true, "游戏模式"},
        {"60 fps", true, true, "游戏模式 \u00B7 60 fps"},
        {"60 fps", true, false, "60 fps"},
        {"60 fps", false, true, "游戏模式"},
    };
    for (const auto& c : cases) {
        tb.setStats(c.text, c.show, c.game);
        EXPECT_EQ(tb.statsField()->text(), c.want);
        EXPECT_EQ(tb.statsField()->isHidden(), c.want.isEmpty());
    }
}

// The toolbar, the edge tab, the open panel and the overlay all set the statistics in the
// system's proportional face, every digit in a cell of one width.
TEST_F(ChromeControls, StatisticsShareOneProportionalFaceWithEqualDigits) {
    QWidget* win = activeWindow();
    ViewerToolbarController tb;
    auto* edge = new EdgeChromeView(win);
    auto* view = new ViewerView(nullptr, win);
    const std::pair<const char*, const StatsLabel*> labels[] = {
        {"toolbar", tb.statsField()},
        {"edge tab", edge->tabStatsLabel()},
        {"edge panel", edge->panelStatsLabel()},
        {"overlay", view->statsOverlay()},
    };
    const QString family = QFontInfo(QApplication::font()).family();
    for (const auto& [name, label] : labels) {
        SCOPED_TRACE(name);
        // QFontInfo describes the font that was really matched, where QFont would only repeat what
        // was asked for.
        const QFontInfo face(label->font());
        EXPECT_EQ(face.family(), family);
        EXPECT_FALSE(face.fixedPitch());
        // In a fixed-pitch face both strings would be equally wide, so this catches a monospaced
        // font even if the platform reports its pitch wrongly.
        EXPECT_NE(label->widthOf("iiii"), label->widthOf("WWWW"));
        // The strings compared have digits in the same places and differ only in which digits they
        // are, so any difference in width comes from the digits.
        const int w = label->widthOf("1111 fps · 0.1 ms");
        for (const char* other : {"0000 fps · 8.8 ms", "4747 fps · 9.0 ms", "8888 fps · 1.1 ms"})
            EXPECT_EQ(label->widthOf(other), w) << other;
    }
}

// Less room than the text takes shows its first parts; less than its first part, nothing.
TEST_F(ChromeControls, StatisticsLabelShowsWholePartsOrNothing) {
    StatsLabel label;
    label.setText(kLongStats);
    // These widths are measured and not written down, so the cases sit exactly on the limits in
    // any font. An exact fit shows the part and one pixel less drops it; below the first part
    // nothing is left.
    const int whole = label.fittingWidth();
    const int first = label.widthOf("1920×1080 H.264");
    const int two = label.widthOf("1920×1080 H.264 · 60 fps");
    struct Case {
        int width;
        QString want;
    } cases[] = {
        {whole + 40, kLongStats},
        {whole, kLongStats},
        {whole - 1, "1920×1080 H.264 · 60 fps · RTT 0.8 ms"},
        {two, "1920×1080 H.264 · 60 fps"},
        {two - 1, "1920×1080 H.264"},
        {first, "1920×1080 H.264"},
        {first - 1, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(label.textFor(c.width), c.want) << c.width;
        // textFor only answers for a given width, while shownText follows the widget's real size.
        // Both have to agree at every limit.
        label.resize(c.width, 20);
        EXPECT_EQ(label.shownText(), c.want) << c.width;
    }
}

// However narrow the window, the toolbar's statistics show whole parts inside their field, or
// nothing; never a text cut to "…".
TEST_F(ChromeControls, ToolbarStatisticsShowWholePartsAtEveryWidth) {
    ToolbarWindow w({100, 100});
    QMainWindow& win = w.win;
    ViewerToolbarController& tb = w.tb;
    tb.update(sampleModel(2));
    // Game mode is on, so the text starts with "游戏模式" and that becomes the first part, the last
    // one to go as the window narrows.
    tb.setStats(kLongStats, true, true);
    const QString text = tb.statsField()->text();
    win.show();
    std::set<QString> seen;
    for (int width = 1300; width >= 300; width -= 20) {
        SCOPED_TRACE(width);
        ASSERT_TRUE(w.showAt(width, 300));
        StatsLabel* field = tb.statsField();
        // A hidden field counts as showing nothing, which is one of the allowed results.
        const QString shown = field->isVisible() ? field->shownText() : QString();
        EXPECT_TRUE(wholeParts(shown, text)) << shown.toStdString();
        EXPECT_LE(field->widthOf(shown), field->width());
        seen.insert(shown);
    }
    // The sweep went from the whole text through its shorter forms to none.
    EXPECT_TRUE(seen.count(text));
    EXPECT_TRUE(seen.count("游戏模式"));
    EXPECT_TRUE(seen.count(""));
}

// ---- full-screen edge chrome ----

class EdgeChrome : public ChromeControls {
  protected:
    void SetUp() override {
        QWidget* win = activeWindow(800, 600);
        timer = std::make_shared<FakeTimer::State>();
        // The window owns the edge chrome as its parent, so the fixture keeps a plain pointer. The
        // timer's state is shared, as in the toast test.
        edge = new EdgeChromeView(win, std::make_unique<FakeTimer>(timer));
        edge->onCommand = [this](uint32_t id) {
            commands.push_back(id);
            // The state is recorded inside the callback, because afterwards a test could no longer
            // tell whether the panel closed before or after the command went out.
            expandedAtCommand = edge->expanded();
        };
        edge->onMenu = [this](const std::string& k, QWidget*) { menus.push_back(k); };
        edge->onEdgePosChanged = [this](double p) { positions.push_back(p); };
        edge->update(sampleModel(2), QString());
        edge->show();
    }
    // The pill is looked up at each use, since a model update may replace the widgets. It gives
    // null for a tool that isn't in the panel, and callers use the result directly.
    ChromePillButton* pill(const std::string& tool) {
        for (auto* p : edge->panelButtons())
            if (p->toolName() == tool) return p;
        return nullptr;
    }
    void clickTab() {
        // The point (20, 5) lies inside the tab in its smallest form, 56 × 12, and so also in the
        // wider form with statistics.
        QTest::mouseClick(edge, Qt::LeftButton, {}, QPoint(20, 5));
        ASSERT_TRUE(edge->expanded());
    }

    std::shared_ptr<FakeTimer::State> timer;
    EdgeChromeView* edge = nullptr;
    std::vector<uint32_t> commands;
    std::vector<std::string> menus;
    std::vector<double> positions;
    // This starts as true, so a test that expects false also fails when no command arrived at all.
    bool expandedAtCommand = true;
};

TEST_F(EdgeChrome, StartsHiddenAndCollapsedAtTheTopCentre) {
    EdgeChromeView fresh(window.get());
    EXPECT_TRUE(fresh.isHidden());
    EXPECT_FALSE(fresh.expanded());
    EXPECT_EQ(fresh.edgePos(), 0.5);
    EXPECT_EQ(fresh.focusPolicy(), Qt::NoFocus);
    // At position 0.5 the tab is centred: 400 - 56 / 2 = 372. The chevron, 12 × 8, is centred
    // inside it, which gives (22, 2).
    EXPECT_EQ(edge->geometry(), QRect(372, 0, 56, 12));
    EXPECT_FALSE(edge->tabContainer()->isHidden());
    EXPECT_TRUE(edge->panelContainer()->isHidden());
    EXPECT_EQ(edge->tabChevron()->geometry(), QRect(22, 2, 12, 8));
}

TEST_F(EdgeChrome, StatisticsWidenTheTab) {
    edge->setStats("60 fps · 12.0 Mbps", true);
    const int labelW = edge->tabStatsLabel()->fittingWidth();
    // With a label 100 wide the tab is 128 wide and starts at 336. The label's cell then runs from
    // 8 to 112, where the chevron begins: 10 wide, with 6 left to the edge.
    const int w = labelW + 28;
    EXPECT_EQ(edge->geometry(), QRect(static_cast<int>(std::lround(400 - w / 2.0)), 0, w, 22));
    EXPECT_EQ(edge->tabStatsLabel()->geometry(), QRect(8, 3, w - 24, 15));
    EXPECT_EQ(edge->tabChevron()->geometry(), QRect(w - 16, 6, 10, 10));
    EXPECT_FALSE(edge->tabStatsLabel()->isHidden());
    EXPECT_FALSE(edge->panelStatsLabel()->isHidden());
    edge->setStats("60 fps", false);
    // Turning the statistics off brings back the small tab even though a text was passed.
    EXPECT_EQ(edge->geometry(), QRect(372, 0, 56, 12));
    EXPECT_TRUE(edge->tabStatsLabel()->isHidden());
}

TEST_F(EdgeChrome, ModelEdgePositionIsLimited) {
    auto m = sampleModel(0);
    m.edgePos = 1.4;
    edge->update(m, QString());
    // A position beyond 1 is cut to 1, which puts the tab flush with the right edge, 800 - 56 =
    // 744.
    EXPECT_EQ(edge->edgePos(), 1.0);
    EXPECT_EQ(edge->geometry(), QRect(800 - 56, 0, 56, 12));
    m.edgePos = 0;
    edge->update(m, QString());
    EXPECT_EQ(edge->geometry().left(), 0);
    clickTab();
    // The tab may touch the screen's edge, while the open panel keeps 8 pixels away from it.
    EXPECT_EQ(edge->geometry().left(), 8);
    EXPECT_EQ(edge->geometry().height(), 40);
}

TEST_F(EdgeChrome, PanelReadsTabsStatisticsPillsCollapse) {
    edge->setStats("60 fps", true);
    clickTab();
    EXPECT_TRUE(edge->tabContainer()->isHidden());
    EXPECT_FALSE(edge->panelContainer()->isHidden());
    EXPECT_FALSE(timer->active);  // opening starts no collapse
    pumpFor(std::chrono::milliseconds(50));
    auto* tabs = edge->panelDisplayTabs();
    ASSERT_EQ(tabs->buttons().size(), 2u);
    EXPECT_EQ(tabs->buttons()[0]->title(), "1");  // the panel uses short labels
    EXPECT_TRUE(tabs->darkSurface());
    const int tabsRight = tabs->geometry().right();
    const int statsLeft = edge->panelStatsLabel()->geometry().left();
    // QRect::right() is the last pixel inside, left + width - 1, so one more is taken off to get
    // the free gap of 10.
    EXPECT_EQ(statsLeft - tabsRight - 1, 10);
    // Starting from the statistics and moving x along with every pill checks the whole reading
    // order, up to the collapse button after the loop.
    int x = statsLeft;
    for (auto* p : edge->panelButtons()) {
        EXPECT_GT(p->geometry().left(), x);
        EXPECT_TRUE(p->darkSurface());
        x = p->geometry().left();
    }
    EXPECT_GT(edge->collapseButton()->geometry().left(), x);
    EXPECT_EQ(edge->collapseButton()->title(), "收起");
    EXPECT_EQ(edge->collapseButton()->symbolName(), "chevron.up");
    EXPECT_EQ(edge->geometry().height(), 40);
    EXPECT_GE(edge->geometry().width(), 320);
    EXPECT_EQ(edge->geometry().top(), 0);
}

// The figures change every second; the open panel's pills must not move with them.
TEST_F(EdgeChrome, OpenPanelKeepsItsPillsInPlaceAsTheStatisticsChange) {
    // Wide enough for the whole panel: the pills are not squeezed against the screen's edge.
    window->resize(1600, 600);
    edge->setStats(kLongStats, true);
    clickTab();
    // The panel is at most 16 narrower than the window. Being below that shows there is room left
    // to grow, which the stable positions rely on.
    ASSERT_LT(edge->geometry().width(), 1600 - 16);
    const auto places = [&] {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        std::vector<int> x;
        // Positions are taken in the window and not in the panel: the panel grows to the left, so
        // a pill that stands still on the screen moves within its parent.
        for (auto* p : edge->panelButtons()) x.push_back(p->mapTo(window.get(), QPoint()).x());
        x.push_back(edge->collapseButton()->mapTo(window.get(), QPoint()).x());
        return x;
    };
    const std::vector<int> before = places();
    for (const char* text :
         {"1920×1080 H.264 · 9 fps · RTT 12 ms · 9.5 Mbit/s",
          "1920×1080 H.264 · 120 fps · RTT 0.8 ms · 125 Mbit/s",
          "1920×1080 H.264 · 60 fps · RTT 3 ms · 42 Mbit/s",
          // A part of its own comes: the panel grows on its left.
          "1920×1080 H.264 · 60 fps · 跳帧 12/s · RTT 3 ms · 42 Mbit/s", "640×480 H.264"}) {
        SCOPED_TRACE(text);
        edge->setStats(QString::fromUtf8(text), true);
        EXPECT_EQ(places(), before);
        // Equal positions alone could hide a shortened text, so the whole text must show as well.
        EXPECT_EQ(edge->panelStatsLabel()->shownText().toStdString(), text)
            << edge->panelStatsLabel()->width();
    }
}

// A model pushed while the panel is open (a host rate change, the statistics switched on or off)
// rebuilds its pills: they stand where they stood, side by side at their own widths, at once,
// and the statistics take their room on the left.
TEST_F(EdgeChrome, AModelPushedIntoTheOpenPanelLeavesItsPillsWhereTheyWere) {
    window->resize(1280, 600);
    auto model = sampleModel(2);
    model.showStats = false;
    edge->update(model, kLongStats);
    clickTab();
    // Each pill's place in the window, and its width.
    const auto places = [&] {
        std::vector<std::pair<int, int>> x;
        for (auto* p : edge->panelButtons()) {
            EXPECT_FALSE(p->isHidden()) << p->toolName();
            x.push_back({p->mapTo(window.get(), QPoint()).x(), p->width()});
        }
        x.push_back({edge->collapseButton()->mapTo(window.get(), QPoint()).x(),
                     edge->collapseButton()->width()});
        return x;
    };
    const auto before = places();
    // This checks the starting layout itself. Without it, pills that overlapped from the beginning
    // would count as unmoved.
    for (size_t i = 1; i < before.size(); ++i)
        ASSERT_GE(before[i].first, before[i - 1].first + before[i - 1].second) << i;
    // The first push changes nothing about the statistics, the second switches them on and the
    // third off again, so both directions and a plain rebuild are covered.
    for (const bool stats : {false, true, false}) {
        SCOPED_TRACE(stats);
        model.showStats = stats;
        edge->update(model, kLongStats);
        // As the push left it, before the event loop turns.
        EXPECT_EQ(places(), before);
        EXPECT_EQ(!edge->panelStatsLabel()->isHidden(), stats);
        pumpFor(std::chrono::milliseconds(50));
        // A layout request posted by the push runs only when the event loop turns, so the places
        // are compared a second time.
        EXPECT_EQ(places(), before);
    }
}

// On a screen 640 wide the open panel holds what fits, each pill whole; the pills it has no room
// for go from the end ("more" stays), and its "more" menu gets them.
TEST_F(EdgeChrome, ANarrowScreensPanelHidesTheLastPillsIntoItsMoreMenu) {
    // At 640 wide, with 8 free on each side, the panel has 624 pixels for nine pills, the tabs,
    // the statistics and the collapse button.
    window->resize(640, 400);
    auto model = sampleModel(2);
    model.panel = {
        {"quality", "画质", false, std::nullopt}, {"keys", "按键", false, std::nullopt},
        {"game", "游戏", false, 1501u},           {"audio", "声音", true, 1503u},
        {"stats", "统计", true, 1507u},           {"fullscreen", "退出全屏", true, 1500u},
        {"minimize", "最小化", false, 1700u},     {"disconnect", "断开", false, 1701u},
        {"more", "更多", false, std::nullopt},
    };
    model.menus["keys"] = {ViewerMenuEntry::item("Ctrl+Alt+Del", 2001u, false, true)};
    edge->update(model, kLongStats);
    edge->setStats(kLongStats, true);
    clickTab();
    const QRect panel = edge->geometry();
    EXPECT_GE(panel.left(), 8);
    EXPECT_LE(panel.right(), 640 - 8);
    ASSERT_FALSE(edge->overflow().empty());
    std::vector<std::string> shown, hidden;
    int right = 0;
    // Hidden pills stay in the list, so one pass sorts the names into both groups in panel order
    // and checks that the visible ones don't overlap.
    for (auto* p : edge->panelButtons()) {
        (p->isHidden() ? hidden : shown).push_back(p->toolName());
        if (p->isHidden()) continue;
        const QRect g(p->mapTo(edge, QPoint()), p->size());
        // Pills are left out whole and never squeezed: each one still shown has the width it asks
        // for.
        EXPECT_EQ(p->width(), p->sizeHint().width()) << p->toolName();
        EXPECT_GE(g.left(), right) << p->toolName();
        EXPECT_LE(g.right(), edge->width()) << p->toolName();
        right = g.right() + 1;
    }
    EXPECT_EQ(hidden, edge->overflow());
    EXPECT_EQ(shown.back(), "more");
    // The hidden ones are the last before "more".
    EXPECT_EQ(hidden.back(), "disconnect");
    // The collapse button comes after the pills and isn't part of the overflow, so it has to fit
    // whatever else is hidden.
    EXPECT_LE(edge->collapseButton()->mapTo(edge, QPoint()).x() + edge->collapseButton()->width(),
              edge->width());
    // In the menu: "keys" as its submenu, the others as their commands, checked when on.
    const auto entries = edge->overflowEntries(model);
    ASSERT_EQ(entries.size(), hidden.size());
    for (size_t i = 0; i < hidden.size(); ++i) {
        SCOPED_TRACE(hidden[i]);
        if (hidden[i] == "keys") {
            EXPECT_EQ(entries[i].kind, ViewerMenuEntry::Kind::Sub);
            continue;
        }
        EXPECT_EQ(entries[i].kind, ViewerMenuEntry::Kind::Item);
        EXPECT_EQ(entries[i].checked, hidden[i] == "fullscreen" || hidden[i] == "stats");
    }
    grabAndSave(window.get(), "edge-panel-640");
    // A model pushed into the open panel (the statistics switched, a host rate change) keeps
    // the pills it has no room for hidden, also once the event loop has turned, and the others
    // where they stood.
    const auto places = [&] {
        std::vector<std::pair<std::string, int>> x;
        // Hidden pills are recorded as -1, so a pill that appears or disappears counts as a change
        // just as a moved one does.
        for (auto* p : edge->panelButtons())
            x.push_back({p->toolName(), p->isHidden() ? -1 : p->mapTo(edge, QPoint()).x()});
        return x;
    };
    const auto before = places();
    for (const bool stats : {false, true}) {
        SCOPED_TRACE(stats);
        model.showStats = stats;
        // Index 4 is the "stats" tool in the panel set above; its state changes together with the
        // statistics, as in a real push.
        model.panel[4].active = stats;
        edge->update(model, kLongStats);
        EXPECT_EQ(places(), before);
        pumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(places(), before);
        EXPECT_EQ(edge->overflow(), hidden);
    }
    // Room again: every pill is back.
    window->resize(1280, 400);
    // The chrome is fitted again to its parent's new size before the pills are checked; the
    // earlier resizes were followed by an update or new statistics instead.
    edge->layoutAtEdge();
    EXPECT_TRUE(edge->overflow().empty());
    for (auto* p : edge->panelButtons()) EXPECT_FALSE(p->isHidden()) << p->toolName();
}

// A collapsed tab in a narrow view holds the parts of the statistics that fit, or none.
TEST_F(EdgeChrome, TheTabShowsWholePartsOfTheStatisticsOrNone) {
    edge->setStats(kLongStats, true);
    struct Case {
        int viewWidth;
        bool label;
    } cases[] = {{800, true}, {320, true}, {250, true}, {120, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewWidth);
        window->resize(c.viewWidth, 600);
        edge->layoutAtEdge();
        StatsLabel* label = edge->tabStatsLabel();
        EXPECT_EQ(!label->isHidden(), c.label);
        if (!c.label) {
            EXPECT_EQ(edge->geometry().size(), QSize(56, 12));
            continue;
        }
        const QString shown = label->shownText();
        EXPECT_FALSE(shown.isEmpty());
        EXPECT_TRUE(wholeParts(shown, kLongStats)) << shown.toStdString();
        EXPECT_LE(edge->geometry().width(), std::max(c.viewWidth - 16, 56));
        // The tab shrinks to the parts it shows and doesn't fill the width that was available.
        EXPECT_EQ(edge->geometry().width(), label->widthOf(shown) + 28);
    }
}

TEST_F(EdgeChrome, PanelPillsCommandsMenusAndCollapse) {
    clickTab();
    pill("more")->click();
    EXPECT_EQ(menus, std::vector<std::string>{"full"});
    // A menu needs its pill as the anchor, so opening one leaves the panel open, whereas a command
    // closes it.
    EXPECT_TRUE(edge->expanded());
    pill("game")->click();
    EXPECT_EQ(commands, std::vector<uint32_t>{1501});
    EXPECT_FALSE(expandedAtCommand);  // closed before the command went out
    EXPECT_FALSE(edge->expanded());

    clickTab();
    edge->collapseButton()->click();
    EXPECT_FALSE(edge->expanded());
    // Collapsing is the panel's own matter: the count stays at the one command from "game".
    EXPECT_EQ(commands.size(), 1u);

    clickTab();
    edge->panelDisplayTabs()->buttons()[1]->click();
    // The second tab's id shows that the callback ran again, so the state recorded with it is from
    // this click.
    EXPECT_EQ(commands.back(), 1601u);
    EXPECT_FALSE(expandedAtCommand);
}

TEST_F(EdgeChrome, LeavingCollapsesAfterTheDelayUnlessAMenuIsOpen) {
    clickTab();
    enter(edge);
    leave(edge);
    ASSERT_TRUE(timer->active);
    // The delay is read from the fake timer, so the test fires it directly and doesn't wait 700
    // ms.
    EXPECT_EQ(timer->delay, std::chrono::milliseconds(700));
    enter(edge);  // back in time: no collapse
    EXPECT_FALSE(timer->active);
    leave(edge);
    ASSERT_TRUE(fire(*timer));
    EXPECT_FALSE(edge->expanded());
    EXPECT_EQ(edge->geometry(), QRect(372, 0, 56, 12));

    clickTab();
    // With a menu open, leaving the panel must not even start the timer, since the pointer goes
    // from the panel to the menu.
    edge->setMenuOpen(true);
    leave(edge);
    EXPECT_FALSE(timer->active);
    // A shot already pending when a menu opened does not close the panel either.
    edge->setMenuOpen(false);
    // The collapse is scheduled first and the menu opened second, so the open menu has to be
    // checked again when the timer fires and not only when it starts.
    edge->scheduleCollapse();
    edge->setMenuOpen(true);
    fire(*timer);
    EXPECT_TRUE(edge->expanded());
}

TEST_F(EdgeChrome, ShortPressOpensLongerPressDragsAndReportsOnce) {
    // 3 px and back: a click.
    QTest::mousePress(edge, Qt::LeftButton, {}, QPoint(28, 5));
    // The press ends 3 pixels from where it began, which is still a click: the panel opens and no
    // new position is reported.
    QTest::mouseMove(edge, QPoint(31, 5));
    QTest::mouseRelease(edge, Qt::LeftButton, {}, QPoint(31, 5));
    EXPECT_TRUE(edge->expanded());
    EXPECT_TRUE(positions.empty());
    edge->setExpanded(false, true);

    // 5 px, then 100: a drag; reported once on release.
    const QPoint start(28, 5);
    // The starting point is kept in screen coordinates, because the tab moves under the pointer
    // and local positions shift with it.
    const QPointF g0 = edge->mapToGlobal(QPointF(start));
    QTest::mousePress(edge, Qt::LeftButton, {}, start);
    QMouseEvent m1(QEvent::MouseMove, QPointF(start + QPoint(5, 0)), g0 + QPointF(5, 0),
                   Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(edge, &m1);
    EXPECT_EQ(edge->geometry().left(), 377);
    const QPointF g2 = g0 + QPointF(100, 0);
    // The tab has already moved by 5, so the local position is worked out again from the screen
    // position; reusing the old one would make the two disagree.
    QMouseEvent m2(QEvent::MouseMove, edge->mapFromGlobal(g2), g2, Qt::NoButton, Qt::LeftButton,
                   {});
    QApplication::sendEvent(edge, &m2);
    // The shift is measured from the press and not added to the last move: 372 + 100 = 472, not
    // 477.
    EXPECT_EQ(edge->geometry().left(), 472);
    EXPECT_TRUE(positions.empty());
    QMouseEvent up(QEvent::MouseButtonRelease, edge->mapFromGlobal(g2), g2, Qt::LeftButton,
                   Qt::NoButton, {});
    QApplication::sendEvent(edge, &up);
    // Letting go after a drag must not count as the click that opens the panel.
    EXPECT_FALSE(edge->expanded());
    ASSERT_EQ(positions.size(), 1u);
    // The position is the tab's centre as a share of the window's width: (472 + 28) / 800 = 0.625.
    EXPECT_DOUBLE_EQ(positions[0], 0.625);
    EXPECT_EQ(edge->edgePos(), 0.625);
}

}  // namespace
}  // namespace ovrin::test
