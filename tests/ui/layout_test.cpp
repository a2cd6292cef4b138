// The main window's layout as a person sees it, on the whole view at the window's usual size:
// every page at its own natural height and packed to the top, each page opening at its top
// whatever another was scrolled to, and the connect form holding still under the pointer while
// rows and hints come and go. When OVRIN_SCREENS names a folder, every state checked here is
// also saved there as a picture, in light and dark.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <cstdlib>
#include <string>

#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using test::process_events;
using test::wait_until;

core::discovery::Found host_at(uint32_t addr, std::string name, bool display) {
    core::discovery::Found f;
    f.addr = addr;
    f.name = std::move(name);
    f.port = 47800;
    f.os = 2;
    if (display) f.displays = {{1, 2560, 1440, true, "DELL U2720Q"}};
    return f;
}

class LayoutTest : public test::UiTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        theme::init();
        theme::Theme::instance().set_mode(GetParam());
        AppStateOptions options;
        options.start_scanner = false;
        options.quit = [] {};
        options.local_links = [] {
            return std::vector<std::pair<uint32_t, uint8_t>>{{0xC0A80102, 1}};
        };
        state = std::make_unique<AppState>(fake.hooks(), std::move(options));
    }
    void TearDown() override {
        view.reset();
        if (state && state->session) {
            state->session->ctl.stop->store(true);
            wait_until([&] { return !state->session; });
        }
        state.reset();
        theme::Theme::instance().set_mode(false);
        UiTest::TearDown();
    }
    // The view at the main window's usual size, shown; `height` smaller makes pages scroll.
    void open(int height = 660) {
        view = std::make_unique<MainView>(*state);
        view->resize(980, height);
        view->show();
        process_events();
    }
    template <class W = QWidget>
    W* find(const char* name) const {
        auto* w = view->findChild<W*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    // Where a widget is within the view. Names are found among the devices page's widgets.
    QRect at(const char* name) const {
        auto* w = find("page-devices")->findChild<QWidget*>(name);
        if (!w) w = find(name);
        return QRect(w->mapTo(view.get(), QPoint(0, 0)), w->size());
    }
    QScrollArea* scroll_of(const char* page) const {
        for (QWidget* w = find(page); w; w = w->parentWidget())
            if (auto* s = qobject_cast<QScrollArea*>(w)) return s;
        ADD_FAILURE() << page << " scrolls nowhere";
        return nullptr;
    }
    // Runs the event loop until the devices page has been laid out at its natural height (a
    // change relayouts in several passes).
    void settle() {
        process_events();
        EXPECT_TRUE(wait_until([&] {
            auto* page = find("page-devices");
            return page->height() == page->heightForWidth(page->width());
        }));
    }
    void click(const char* name) {
        QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton);
        process_events();
    }
    void show_found(std::vector<core::discovery::Found> hosts) {
        state->found = std::move(hosts);
        state->notify();
        process_events();
    }
    // Saves what the view shows when the run asks for pictures.
    void picture(const std::string& what) const {
        const char* dir = std::getenv("OVRIN_SCREENS");
        if (!dir || !*dir) return;
        view->grab().save(QString::fromStdString(
            std::string(dir) + "/unit-" + (GetParam() ? "dark-" : "light-") + what + ".png"));
    }

    test::FakeHooks fake;
    std::unique_ptr<AppState> state;
    std::unique_ptr<MainView> view;
};

// Every page packs its sections to the top at their natural height: the devices page's title
// and hint stay 0.125 rem apart with the refresh button level with them, the empty LAN card
// holds one text block, a found row is one title and one subtitle line tall with its dot in the
// middle, and each other page's header sits at the top of the content column.
TEST_P(LayoutTest, PagesTakeTheirNaturalHeight) {
    open();
    picture("devices-fresh");
    auto* title = view->findChild<QLabel*>("section-title");
    auto* hint = view->findChild<QLabel*>("section-hint");
    ASSERT_TRUE(title && hint);
    const QRect t(title->mapTo(view.get(), QPoint(0, 0)), title->size());
    const QRect h(hint->mapTo(view.get(), QPoint(0, 0)), hint->size());
    EXPECT_LE(h.top() - t.bottom() - 1, kit::rem(0.125) + 1) << "title to hint";
    EXPECT_GE(h.top(), t.bottom());
    // The refresh button is aligned with the header's bottom, not floating above the title.
    const QRect refresh = at("refresh");
    EXPECT_GE(refresh.top(), t.top() - 2);
    EXPECT_NEAR(refresh.bottom(), h.bottom(), 4);
    // The empty card: the text block and its padding, nothing more.
    EXPECT_LT(at("lan-card").height(), at("lan-empty").height() + 20);

    show_found({host_at(0xC0A80114, "studio", true)});
    picture("devices-found");
    const QRect row = at("found-0");
    EXPECT_GE(row.height(), 36);
    EXPECT_LE(row.height(), 60) << "one found row";
    auto* dot_label = find("found-0")->findChild<QLabel*>("dot");
    ASSERT_TRUE(dot_label);
    const QRect dot(dot_label->mapTo(view.get(), QPoint(0, 0)), dot_label->size());
    EXPECT_NEAR(dot.center().y(), row.center().y(), 2);
    // Sampled: the dot is drawn in the online colour, the row's foot is the card's background.
    const QImage shot = view->grab().toImage();
    const auto& theme = theme::Theme::instance();
    EXPECT_EQ(shot.pixelColor(dot.center()).rgb(), theme.color("success.background").rgb());
    EXPECT_NE(shot.pixelColor(dot.center().x(), row.bottom() - 2).rgb(),
              theme.color("success.background").rgb());
    // A second row follows the first at once.
    show_found({host_at(0xC0A80114, "studio", true), host_at(0xC0A80115, "den", false)});
    EXPECT_EQ(at("found-0"), row);
    EXPECT_LE(at("found-1").top() - row.bottom(), 3);

    // The other pages: their header at the column's top, their sections one after another.
    for (auto [index, page] :
         {std::pair{Page::Host, "page-host"}, std::pair{Page::Settings, "page-settings"},
          std::pair{Page::About, "page-about"}}) {
        state->page = index;
        state->notify();
        process_events();
        picture(page);
        auto* p = find(page);
        EXPECT_TRUE(p->isVisible()) << page;
        EXPECT_LE(p->height(), p->sizeHint().height() + 1) << page;
        EXPECT_NEAR(p->mapTo(view.get(), QPoint(0, 0)).y(), t.top(), 6) << page;
    }
}

// Scrolling one page never leaves another opened part-way down: each opens at its top, also
// when the user comes back to the one scrolled.
TEST_P(LayoutTest, EachPageOpensAtItsTop) {
    state->found = {host_at(0xC0A80114, "studio", true), host_at(0xC0A80115, "den", true)};
    open(420);
    auto* devices = scroll_of("page-devices");
    ASSERT_TRUE(devices);
    ASSERT_GT(devices->verticalScrollBar()->maximum(), 0) << "the devices page must scroll here";
    devices->verticalScrollBar()->setValue(devices->verticalScrollBar()->maximum());
    process_events();
    picture("devices-scrolled");

    for (const char* nav : {"nav-settings", "nav-host", "nav-about", "nav-devices"}) {
        click(nav);
        const std::string page = std::string("page-") + (nav + 4);
        auto* scroll = scroll_of(page.c_str());
        ASSERT_TRUE(scroll);
        picture(page + "-after-scroll");
        EXPECT_EQ(scroll->verticalScrollBar()->value(), 0) << page;
        // The header shows whole, right under the top of the content.
        const QPoint top = find(page.c_str())->mapTo(scroll->viewport(), QPoint(0, 0));
        EXPECT_GE(top.y(), 0) << page;
        EXPECT_LE(top.y(), kit::rem(1.25) + 4) << page;
        // Scrolled again before the next page is opened.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        process_events();
    }
}

// What the user is about to click stays where it is when the display row appears (a found
// host's address typed) and when the bitrate hint appears (a high bitrate typed).
TEST_P(LayoutTest, TheFormHoldsStillWhileRowsAndHintsAppear) {
    // Two hosts: nothing is filled in by itself.
    state->found = {host_at(0xC0A80114, "studio", true), host_at(0xC0A80115, "den", true)};
    open();
    settle();
    const QRect address = at("address");
    const QRect resolution = at("resolution");
    EXPECT_FALSE(find("display-row")->isVisible());
    auto* input = find<QLineEdit>("address");
    input->setFocus();
    QTest::keyClicks(input, "192.168.1.20");
    settle();
    picture("form-display-row");
    ASSERT_TRUE(find("display-row")->isVisible());
    EXPECT_EQ(at("address"), address);
    EXPECT_EQ(at("resolution"), resolution);
    EXPECT_GT(at("display").top(), address.bottom());
    EXPECT_LT(at("display").bottom(), resolution.top());

    // A custom quality, then a bitrate high enough for the hint.
    click("quality-4");
    settle();
    ASSERT_TRUE(find("mbps-row")->isVisible());
    const QRect mbps = at("mbps");
    const QRect codec = at("codec");
    EXPECT_FALSE(find("hint-0")->isVisible());
    auto* rate = find<QLineEdit>("mbps");
    rate->setFocus();
    rate->selectAll();
    QTest::keyClicks(rate, "300");
    settle();
    picture("form-bitrate-hint");
    ASSERT_TRUE(find("hint-0")->isVisible());
    EXPECT_EQ(find<QLabel>("hint-0")->text(),
              "码率很高：需要千兆有线网络。Wi-Fi 下建议「超清」或更低。");
    for (auto [name, was] : {std::pair{"address", address}, std::pair{"resolution", resolution},
                             std::pair{"mbps", mbps}, std::pair{"codec", codec}})
        EXPECT_EQ(at(name), was) << name;
}

INSTANTIATE_TEST_SUITE_P(Themes, LayoutTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace ovrin::ui
