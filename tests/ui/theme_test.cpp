// The theme document, the colour parser, the generated palette and style sheet, the asset
// source and tinted icons.
#include "ui/theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/test_folder.h"
#include "ui/harness.h"
#include "ui/icons.h"

namespace ovrin::ui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The refused strings each break one rule of the form: no leading #, five, seven or nine digits
// instead of six or eight, a digit that is not hexadecimal, and nothing at all. Letter case does
// not matter, and six digits mean alpha 255.
TEST(ThemeColor, ParsesRgbAndRgbaTheWayTheDocumentWritesThem) {
    const std::pair<const char*, std::optional<QColor>> cases[] = {
        {"#74ade83d", QColor(116, 173, 232, 61)},  // Qt itself would read 0x74 as alpha
        {"#282c33", QColor(40, 44, 51, 255)},
        {"#FFFFFF80", QColor(255, 255, 255, 128)},
        {"#00000000", QColor(0, 0, 0, 0)},
        {"74ade8", std::nullopt},
        {"#74ade", std::nullopt},
        {"#74ade83", std::nullopt},
        {"#74ade83d0", std::nullopt},
        {"#gg0000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = theme::parse_color(text);
        // Asserting that both sides agree on having a value lets the block below dereference the
        // result whenever a colour is wanted.
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            // The packed rgba() value includes alpha, so a colour with its channels right but its
            // alpha in the wrong place still fails.
            EXPECT_EQ(got->rgba(), want->rgba()) << text;
        }
    }
    // Alpha is written as an integer from 0 to 255, not as a fraction: 0x3d comes out as 61.
    EXPECT_EQ(theme::css_color(QColor(116, 173, 232, 61)), "rgba(116, 173, 232, 61)");
}

TEST(ThemeDocument, BothSchemesParseWithEveryKeyInOrder) {
    auto themes = theme::parse_document(theme::embedded_document());
    ASSERT_TRUE(themes) << themes.error().text();
    // The size is asserted before the two entries are taken by index. The order, dark first and
    // light second, is part of what is checked, and a later test erases entry 1 to remove the
    // light scheme.
    ASSERT_EQ(themes->size(), 2u);
    const auto& dark = (*themes)[0];
    const auto& light = (*themes)[1];
    EXPECT_EQ(dark.name, "ovrin Dark");
    EXPECT_TRUE(dark.dark);
    EXPECT_EQ(light.name, "ovrin Light");
    EXPECT_FALSE(light.dark);
    for (const auto* t : {&dark, &light}) {
        EXPECT_EQ(t->font_size, 14);
        EXPECT_EQ(t->radius, 6);
        EXPECT_EQ(t->radius_lg, 8);
        // The colours are an ordered list of name and value pairs. The exact count is asserted
        // here because the loop below indexes both lists up to 82.
        ASSERT_EQ(t->colors.size(), 83u);
    }
    // The same key must stand at the same index in both schemes, so a key added to one scheme has
    // to be added to the other at the same place, and the count of 83 raised here and above.
    for (size_t i = 0; i < 83; ++i) EXPECT_EQ(dark.colors[i].first, light.colors[i].first) << i;
    EXPECT_EQ(dark.colors.front().first, "background");
    EXPECT_EQ(dark.colors[6].first, "selection.background");
    EXPECT_EQ(dark.colors.back().first, "base.cyan");
    EXPECT_EQ(dark.color("selection.background").rgba(), QColor(116, 173, 232, 61).rgba());
    EXPECT_EQ(light.color("background"), QColor(0xfa, 0xfa, 0xfa));
    EXPECT_EQ(dark.color("scrollbar.thumb.background").alpha(), 0x4c);
    EXPECT_EQ(light.color("overlay").rgba(), QColor(0, 0, 0, 0x26).rgba());
}

// Each document fails at a different point: JSON syntax, the list itself, the mode, a colour with
// five digits, and a number given as a string, which is refused rather than converted. Where the
// cases expect a theme's name, the message must quote it so that the faulty entry can be found.
TEST(ThemeDocument, ErrorsNameWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"{", "not valid JSON"},
        {R"({"themes": 3})", "no \"themes\" list"},
        {R"({"themes": [{"name": "x", "mode": "dim"}]})", "theme \"x\": \"mode\""},
        {R"({"themes": [{"name": "x", "mode": "dark", "colors": {"ring": "#12345"}}]})",
         "theme \"x\": colour \"ring\""},
        {R"({"themes": [{"name": "x", "mode": "dark", "radius": "6"}]})", "\"radius\""},
    };
    for (const auto& [doc, want] : cases) {
        auto got = theme::parse_document(doc);
        ASSERT_FALSE(got) << doc;
        EXPECT_THAT(got.error().text(), HasSubstr(want));
    }
}

// The registry and the theme are single objects shared by the whole process. Resetting them before
// each test keeps a scheme that init() installed in one test from satisfying, or spoiling, the
// expectations of the next.
class ThemeTest : public test::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        // Replacing the registry drops whatever was loaded before, so a lookup by name finds only
        // what the test itself loads.
        theme::registry() = theme::ThemeRegistry();
        auto& t = theme::Theme::instance();
        // Only the two schemes are reset here, not the mode. A test that reads colours from the
        // active scheme therefore calls set_mode first.
        t.set_light(theme::default_light());
        t.set_dark(theme::default_dark());
    }
};

TEST_F(ThemeTest, InitInstallsBothSchemesAndAModeSwitchAppliesThem) {
    theme::init();
    auto& t = theme::Theme::instance();
    EXPECT_EQ(t.light().name, "ovrin Light");
    EXPECT_EQ(t.dark().name, "ovrin Dark");
    // Switching the mode updates the application's palette and style sheet before the call
    // returns; the checks read them without running the event loop.
    t.set_mode(true);
    EXPECT_EQ(test::app().palette().color(QPalette::Window), QColor(0x28, 0x2c, 0x33));
    EXPECT_EQ(test::app().palette().color(QPalette::Text), QColor(0xdc, 0xe0, 0xe5));
    EXPECT_THAT(test::app().styleSheet().toStdString(),
                HasSubstr("selection-background-color: rgba(116, 173, 232, 61)"));
    t.set_mode(false);
    EXPECT_EQ(test::app().palette().color(QPalette::Window), QColor(0xfa, 0xfa, 0xfa));
    EXPECT_THAT(test::app().styleSheet().toStdString(),
                HasSubstr("selection-background-color: rgba(92, 120, 226, 61)"));
    // color() answers from the scheme the mode selects, here the light one, without being told
    // which.
    EXPECT_EQ(t.color("primary.background"), QColor(0x4a, 0x6a, 0xd8));
}

TEST_F(ThemeTest, ADocumentWithoutTheLightSchemeKeepsTheDefaultLight) {
    auto full = nlohmann::json::parse(theme::embedded_document());
    // Entry 1 is the light scheme, so the document that remains is valid and holds the dark one
    // alone.
    full["themes"].erase(1);
    // Each half is installed on its own: a scheme that the document lacks leaves the one set in
    // SetUp in place instead of failing the load.
    theme::init_with(full.dump());
    auto& t = theme::Theme::instance();
    EXPECT_EQ(t.light().name, "Default Light");
    EXPECT_EQ(t.dark().name, "ovrin Dark");
}

TEST_F(ThemeTest, ABrokenDocumentPrintsThemeErrorAndKeepsTheThemes) {
    ::testing::internal::CaptureStderr();
    // Colour names are refused even where Qt would know them; only the two hexadecimal forms
    // count.
    theme::init_with(
        R"({"themes": [{"name": "ovrin Dark", "mode": "dark", "colors": {"ring": "blue"}}]})");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so the error must be printed once, with its prefix and
    // line end, and nothing else may be written to stderr.
    EXPECT_EQ(err, "theme: theme \"ovrin Dark\": colour \"ring\" is not #rrggbb or #rrggbbaa\n");
    EXPECT_EQ(theme::Theme::instance().dark().name, "Default Dark");
    // A document with one bad colour is refused as a whole: the scheme does not reach the registry
    // either.
    EXPECT_EQ(theme::registry().find("ovrin Dark"), nullptr);
}

// Colour distance, summed over the channels.
int distance(const QColor& a, const QColor& b) {
    // The result runs from 0 for equal colours to 765 for black against white. Alpha is not
    // counted.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

// The parameter goes straight to set_mode, so true is the dark scheme.
class ThemeSchemeTest : public ThemeTest, public ::testing::WithParamInterface<bool> {};

// Disabled selects and check boxes draw in the disabled ink, enabled ones in the foreground; a
// select is one rounded field with its chevron inside, not a field with a bevelled button.
TEST_P(ThemeSchemeTest, ControlsShowTheirStateAndSelectsTheirChevron) {
    theme::init();
    auto& t = theme::Theme::instance();
    t.set_mode(GetParam());
    QWidget page;
    page.setAttribute(Qt::WA_StyledBackground, true);
    // The selector names the page alone. A plain background-color rule would also reach the
    // controls inside it and change what is being measured.
    page.setStyleSheet(QStringLiteral("QWidget#page { background-color: %1; }")
                           .arg(theme::css_color(t.color("background"))));
    page.setObjectName("page");
    // The layout belongs to the page and the widgets added to it become the page's children, so
    // the page deletes them all when it leaves scope.
    auto* layout = new QVBoxLayout(&page);
    QComboBox* selects[2];
    QCheckBox* checks[2];
    for (int i = 0; i < 2; ++i) {
        selects[i] = new QComboBox;
        selects[i]->addItem(QStringLiteral("1080p  1920×1080"));
        selects[i]->setFixedWidth(200);
        checks[i] = new QCheckBox(QStringLiteral("记住密码"));
        layout->addWidget(selects[i]);
        layout->addWidget(checks[i]);
        // Index 0 is the enabled pair and index 1 the disabled one; the checks below rely on this
        // order.
        selects[i]->setEnabled(i == 0);
        checks[i]->setEnabled(i == 0);
    }
    page.resize(260, 160);
    page.show();
    ASSERT_TRUE(test::wait_until([&] { return page.isVisible(); }));
    // The picture is taken once the page is shown and laid out. The children's geometry() is in
    // page coordinates, so it can be used directly as a position in the picture.
    const QImage shot = page.grab().toImage();
    test::keep_screen(shot, std::string("controls-") + (GetParam() ? "dark" : "light"));
    const QColor bg = t.color("background");
    const QColor fg = t.color("foreground"), muted = t.color("muted.foreground");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "enabled" : "disabled");
        const QColor want = i == 0 ? fg : muted;
        // The text only: the select's left part, the check box's label.
        const QRect select = selects[i]->geometry();
        // For a select 200 pixels wide the area starts 6 pixels in and stops 60 before the right
        // end. That leaves 134 columns holding text but neither the border nor the chevron.
        const QColor text = test::ink_of(shot, select.adjusted(6, 4, -60, -4), bg);
        EXPECT_LT(distance(text, want), 60) << text.name().toStdString();
        // The first 24 pixels are cut off so that the check box's own square does not count as
        // label ink.
        const QRect check = checks[i]->geometry().adjusted(24, 0, 0, 0);
        const QColor label = test::ink_of(shot, check, bg);
        EXPECT_LT(distance(label, want), 60) << label.name().toStdString();
        // Right end of the field: the field's own background around a chevron, no bevel.
        const QRect arrow(select.right() - 22, select.top() + 3, 20, select.height() - 6);
        // The arrow area spans the columns from right - 22 to right - 3 and leaves out three rows
        // at the top and bottom, which keeps the field's border out of the count.
        int plain = 0, total = 0;
        // QRect's bottom() and right() are the last row and column inside the rectangle, hence the
        // inclusive bounds.
        for (int y = arrow.top(); y <= arrow.bottom(); ++y)
            for (int x = arrow.left(); x <= arrow.right(); ++x, ++total)
                if (distance(shot.pixelColor(x, y), bg) < 12) ++plain;
        // More than three quarters of the pixels must be close to the page's background. With an
        // area of 20 by 26, that is over 390 of 520, so a filled button face would fail while a
        // thin chevron passes.
        EXPECT_GT(plain, total * 3 / 4) << "the arrow area is not the field's background";
        const QColor chevron = test::ink_of(shot, arrow, bg);
        // The chevron has its own pair of colours: the muted ink when enabled and the border
        // colour when disabled, not the text's colours.
        EXPECT_LT(distance(chevron, t.color(i == 0 ? "muted.foreground" : "input.border")), 90)
            << chevron.name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, ThemeSchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

TEST(ThemeFont, TheChineseFamilyComesAfterTheOthersOnlyWhenInstalled) {
    const QStringList installed{"DejaVu Sans", "Noto Sans CJK SC", "WenQuanYi Micro Hei"};
    // Qt tries the families in order, so with the Chinese one last, Latin text keeps the font it
    // had.
    EXPECT_EQ(theme::with_cjk_family({"DejaVu Sans"}, installed),
              QStringList({"DejaVu Sans", "Noto Sans CJK SC"}));
    // A family that is already listed is moved to the end, not added a second time.
    EXPECT_EQ(theme::with_cjk_family({"Noto Sans CJK SC", "DejaVu Sans"}, installed),
              QStringList({"DejaVu Sans", "Noto Sans CJK SC"}));
    // Absent: the fonts stay as they were.
    EXPECT_EQ(theme::with_cjk_family({"DejaVu Sans"}, {"DejaVu Sans", "WenQuanYi Micro Hei"}),
              QStringList({"DejaVu Sans"}));
}

// Section titles ("局域网设备") are set at weight 600: the Chinese family must have a real bold
// face, or they come out regular.
TEST(ThemeFont, ChineseTitlesAreDrawnBold) {
    const QStringList families = theme::with_cjk_family({"DejaVu Sans"}, QFontDatabase::families());
    ASSERT_TRUE(families.contains("Noto Sans CJK SC")) << "fonts-noto-cjk is not installed";
    auto ink = [&](int weight) {
        QFont font;
        font.setFamilies(families);
        font.setPixelSize(18);
        font.setWeight(QFont::Weight(weight));
        QTextLayout text(QStringLiteral("局域网设备"), font);
        // The layout has no glyph runs until a line has been created between beginLayout and
        // endLayout.
        text.beginLayout();
        text.createLine();
        text.endLayout();
        const auto runs = text.glyphRuns();
        // A single run means that one font supplied all five characters; a character taken from
        // another font would split the text into more runs.
        EXPECT_EQ(runs.size(), 1);
        if (!runs.isEmpty()) {
            EXPECT_EQ(runs.first().rawFont().familyName(), "Noto Sans CJK SC");
        }
        // Five characters of 18 pixels take about 90, so the title drawn at (2, 2) fits into the
        // 120 by 30 image and no ink is cut off.
        QImage image(120, 30, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        text.draw(&p, QPointF(2, 2));
        p.end();
        long long sum = 0;
        // White adds 0 and black 255, so the sum grows with the area and darkness of the strokes.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) sum += 255 - qGray(image.pixel(x, y));
        return sum;
    };
    const long long regular = ink(400), bold = ink(600);
    // The heavier weight must leave more than 1.2 times the ink: a regular sum of 100000 needs
    // more than 120000. Two identical faces would give a ratio of 1 and fail.
    EXPECT_GT(bold, regular * 6 / 5) << "regular " << regular << ", weight 600 " << bold;
}

// A small stand-in for the installed icon set.
class AssetsTest : public test::UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        kit_dir = home() / "kit";
        std::filesystem::create_directories(kit_dir);
        // Each file holds its own name, so a test can tell a kit file from a compiled-in icon of
        // the same name. README.md lies among them to show that it is not listed as an icon.
        for (const char* name :
             {"sun.svg", "search.svg", "screen-share.svg", "star.svg", "README.md"})
            std::ofstream(kit_dir / name) << "<svg kit=\"" << name << "\"/>";
    }
    std::filesystem::path kit_dir;
};

TEST_F(AssetsTest, ListMergesBothSourcesSortedOnce) {
    AppAssets assets{KitIcons(kit_dir)};
    auto all = assets.list("icons/");
    ASSERT_TRUE(all);
    // Four kit icons and five of the program's own share two names, screen-share and sun, which
    // leaves seven entries. sun-moon.svg comes before sun.svg because '-' sorts before '.'.
    EXPECT_THAT(*all, ElementsAre("icons/monitor.svg", "icons/moon.svg", "icons/screen-share.svg",
                                  "icons/search.svg", "icons/star.svg", "icons/sun-moon.svg",
                                  "icons/sun.svg"));
    // The argument is a plain text prefix, not a folder: "icons/s" drops monitor and moon.
    auto s = assets.list("icons/s");
    ASSERT_TRUE(s);
    EXPECT_THAT(*s, ElementsAre("icons/screen-share.svg", "icons/search.svg", "icons/star.svg",
                                "icons/sun-moon.svg", "icons/sun.svg"));
    // The program's own list is not sorted by itself, so the order seen above is made when the two
    // sources are merged.
    EXPECT_THAT(ExtraIcons::list(""),
                ElementsAre("icons/monitor.svg", "icons/screen-share.svg", "icons/sun.svg",
                            "icons/moon.svg", "icons/sun-moon.svg"));
    // A kit folder that does not exist is an error, not a shorter list, although the program's own
    // icons could still be named.
    auto missing = AppAssets{KitIcons(home() / "none")}.list("icons/");
    EXPECT_FALSE(missing);
}

TEST_F(AssetsTest, LoadPrefersOurIconsAndNamesUnknownPaths) {
    AppAssets assets{KitIcons(kit_dir)};
    auto sun = assets.load("icons/sun.svg");
    // A load has two layers: the outer one says whether it succeeded, the inner one whether there
    // is any data. Both are checked before the bytes are read.
    ASSERT_TRUE(sun && *sun);
    // sun.svg exists in both sources, and the kit's copy must not hide the program's own.
    EXPECT_EQ(**sun, *ExtraIcons::load("icons/sun.svg"));
    EXPECT_THAT((**sun).toStdString(), HasSubstr("<circle cx=\"12\" cy=\"12\" r=\"4\""));
    auto search = assets.load("icons/search.svg");
    ASSERT_TRUE(search && *search);
    EXPECT_EQ(**search, "<svg kit=\"search.svg\"/>");
    EXPECT_FALSE(ExtraIcons::load("icons/Sun.svg"));
    // An empty path succeeds with no data, unlike an unknown path, which is an error.
    auto empty = assets.load("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    // Two of these do exist on disk. "icons/../kit/sun.svg" would lead back into the kit folder
    // and README.md lies in it, yet both are refused: a path has to match a listed name and is not
    // resolved.
    for (const char* path :
         {"icons/Sun.svg", "icons/nope.svg", "icons/../kit/sun.svg", "README.md"}) {
        auto got = assets.load(path);
        ASSERT_FALSE(got) << path;
        EXPECT_THAT(got.error().text(), HasSubstr(path));
    }
}

TEST_F(AssetsTest, TheKitIconsTheWindowUsesAreCompiledIn) {
    // Built without a folder, AppAssets uses the compiled-in kit, so an icon the window starts to
    // use must be added to that set and to the names below.
    auto all = AppAssets().list("icons/");
    ASSERT_TRUE(all) << all.error().text();
    for (const char* used :
         {"icons/chevron-down.svg", "icons/copy.svg", "icons/eye.svg", "icons/eye-off.svg",
          "icons/info.svg", "icons/refresh-cw.svg", "icons/settings.svg", "icons/x.svg"}) {
        EXPECT_THAT(*all, Contains(used));
        auto doc = AppAssets().load(used);
        ASSERT_TRUE(doc && *doc) << used;
        // The currentColor keyword leaves the colour open for the tint; a fixed colour in the file
        // would not follow the theme.
        EXPECT_THAT((**doc).toStdString(), HasSubstr("currentColor")) << used;
    }
    // Served from inside the program, not from a folder that may be missing where it runs.
    EXPECT_TRUE(QFile(":/ovrin/kit/chevron-down.svg").exists());
}

TEST_F(ThemeTest, IconsAreDrawnInTheThemeColourAndRedrawnOnASwitch) {
    theme::init();
    auto& t = theme::Theme::instance();
    t.set_mode(true);
    // The monitor's foot runs along y = 21 from x = 8 to 16 (24-unit grid), 2 units wide.
    QPixmap pm = render_icon(AppAssets(), "icons/monitor.svg", t.color("foreground"), {48, 48});
    ASSERT_FALSE(pm.isNull());
    QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    // 48 pixels for 24 units doubles each coordinate. The foot covers y from 20 to 22 units, which
    // is rows 40 to 44, so (24, 42) lies in its middle, away from smoothed edges, and can be
    // compared exactly.
    EXPECT_EQ(img.pixelColor(24, 42), QColor(0xdc, 0xe0, 0xe5));
    EXPECT_EQ(img.pixelColor(24, 20).alpha(), 0);  // inside the screen: not drawn
    img.save(ovrin::test::testPicture("monitor-icon").c_str());

    QPushButton button;
    bind_icon(&button, "icons/sun.svg", "foreground", {48, 48});
    // The ray from y = 2 to 4 units covers rows 4 to 8, so (24, 6) is its centre. The icon is
    // fetched from the button on each call, because a switch gives the button a new one.
    auto centre_ray = [&] {  // the top ray, (12, 2)-(12, 4)
        return button.icon()
            .pixmap(48, 48)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32)
            .pixelColor(24, 6);
    };
    EXPECT_EQ(centre_ray(), QColor(0xdc, 0xe0, 0xe5));
    t.set_mode(false);
    // Nothing binds the icon again here; the mode switch alone must have redrawn it in the light
    // scheme's foreground.
    EXPECT_EQ(centre_ray(), QColor(0x24, 0x25, 0x29));
}

// QObject::receivers is protected; this reads it for the theme's change signal.
struct SignalPeek : QObject {
    static int receivers_of_changed(theme::Theme& t) {
        return static_cast<SignalPeek&>(static_cast<QObject&>(t)).receivers(SIGNAL(changed()));
    }
};

TEST_F(ThemeTest, BindingAnotherIconToAButtonAddsNoSecondRedraw) {
    theme::init();
    auto& t = theme::Theme::instance();
    t.set_mode(true);
    // The signal may have other receivers already, so only the difference from this count is
    // meaningful.
    const int before = SignalPeek::receivers_of_changed(t);
    QPushButton button;
    // As the title bar's appearance button does on every click.
    for (const char* icon : {"icons/sun-moon.svg", "icons/sun.svg", "icons/moon.svg",
                             "icons/sun-moon.svg", "icons/sun.svg"})
        bind_icon(&button, icon, "foreground", {48, 48});
    // Five bindings must leave one connection. If each added its own, the count would be before +
    // 5 and every switch would draw the icon five times.
    EXPECT_EQ(SignalPeek::receivers_of_changed(t), before + 1);
    // The last icon bound is the one redrawn on a switch.
    t.set_mode(false);
    const QImage shown = button.icon().pixmap(48, 48).toImage();
    // The expected picture is drawn after the switch, in the light foreground, so a button still
    // showing the dark drawing or an earlier icon would differ.
    const QImage sun =
        render_icon(AppAssets(), "icons/sun.svg", t.color("foreground"), {48, 48}).toImage();
    // QImage compares formats as well as pixels, so both pictures are brought to the same format
    // first.
    EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32),
              sun.convertToFormat(QImage::Format_ARGB32));
}

}  // namespace
}  // namespace ovrin::ui
