// The main window as a person uses it, under a private Xvfb with openbox, with real pointer
// events from xdotool: a real ovrin-host on a second X display, in a network namespace of its
// own, answers the LAN scan the window's scanner sends from a second namespace; clicking
// its row or a remembered host's row fills the connect form and marks the row; the wheel over
// a select the user has not picked scrolls the page and changes no setting; a new error on the
// status line is scrolled into view.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <fstream>
#include <map>
#include <sstream>

#include "core/config.h"
#include "support/discovery_flood.h"
#include "support/host_program.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/test_folder.h"
#include "support/xvfb.h"
#include "ui/devices_model.h"
#include "ui/fake_hooks.h"
#include "ui/harness.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/state.h"
#include "ui/theme.h"
#include "ui/threads.h"

namespace ovrin::ui {
namespace {

using namespace std::chrono_literals;
using test::wait_until;
namespace fs = std::filesystem;

constexpr const char* kPassword = "271828";

// The real LAN, except that the broadcast asks for the port the test host got instead of the
// default one.
class PortScan : public ScanNet {
  public:
    explicit PortScan(uint16_t port) : port_(port) {}
    std::vector<core::discovery::Found> discover(uint16_t,
                                                 std::chrono::milliseconds listen) override {
        return real_->discover(port_, listen);
    }
    std::optional<core::discovery::Found> probe(const std::string& host, uint16_t port,
                                                std::chrono::milliseconds limit) override {
        return real_->probe(host, port, limit);
    }
    void finish(std::vector<core::discovery::Found>& list) override { real_->finish(list); }

  private:
    uint16_t port_;
    std::shared_ptr<ScanNet> real_ = lan_scan_net();
};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The scroll area of the page holding `w`: each page scrolls on its own.
QScrollArea* page_scroll(QWidget* w) {
    for (; w; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
    return nullptr;
}

class DevicesPick : public test::UiTest {
  protected:
    static void SetUpTestSuite() {
        theme::init();
        wm = new QProcess;
        wm->start("openbox", {"--sm-disable"});
        ASSERT_TRUE(wm->waitForStarted());
        // Up once it has claimed the screen: windows opened before would be left undecorated
        // and then taken over mid-test.
        ASSERT_TRUE(wait_until(
            [] {
                QProcess p;
                p.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
                p.waitForFinished(5000);
                return p.readAllStandardOutput().contains("window id");
            },
            30s));
    }
    static void TearDownTestSuite() {
        wm->terminate();
        wm->waitForFinished(5000);
        delete wm;
    }

    // A real ovrin-host on a second X display in network namespace A, for a scanner in B.
    void start_host() {
        std::string why;
        net = ovrin::test::NetnsPair::create(&why);
        if (!net) GTEST_SKIP() << "network namespaces unavailable: " << why;
        const std::string ui_display = getenv("DISPLAY");
        host_x = ovrin::test::Xvfb::start({1024, 768, 24, {}}, &why);
        setenv("DISPLAY", ui_display.c_str(), 1);  // xdotool works on the window's screen
        ASSERT_TRUE(host_x) << why;
        host = ovrin::test::startHostProgram(
            host_port, kPassword,
            ovrin::test::programEnv(home() / "host", host_x->display(), net->nsA()),
            {"--telemetry-log", ""});
        ASSERT_TRUE(host) << "ovrin-host did not start";
    }

    void SetUp() override {
        UiTest::SetUp();
        theme::Theme::instance().set_mode(false);
    }
    void TearDown() override {
        delete window;
        window = nullptr;
        state.reset();
        host.reset();
        host_x.reset();
        net.reset();
        UiTest::TearDown();
    }

    // The application with `hosts` remembered, its main window open and exposed; the LAN
    // scanner runs when `scan`.
    void open(std::vector<core::SavedHost> hosts, QSize size = {}, bool scan = true) {
        core::Config config;
        config.hosts = std::move(hosts);
        config.save();
        AppStateOptions options;
        options.scan_net = std::make_shared<PortScan>(host_port);
        options.quit = [] {};
        options.start_scanner = scan;
        {
            // The scanner thread, started here, scans from namespace B.
            std::optional<ovrin::test::NetnsPair::Enter> in;
            if (net) in.emplace(net->nsB());
            state = std::make_unique<AppState>(fake.hooks(), std::move(options));
        }
        window = open_main_window(*state);
        ASSERT_TRUE(wait_until(
            [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 30s));
        // Resized as a user drags its border.
        if (size.isValid()) {
            ASSERT_EQ(
                QProcess::execute("xdotool",
                                  {"windowsize", "--sync", QString::number(window->winId()),
                                   QString::number(size.width()), QString::number(size.height())}),
                0);
            ASSERT_TRUE(wait_until([&] { return window->size() == size; }));
        }
        view = &window->view();
    }

    // A real left click (or wheel notches: button 4 up, 5 down) at the centre of `w`, scrolled
    // into view first when the page hides it.
    static void click(QWidget* w, int button = 1, int times = 1) {
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                area->ensureWidgetVisible(w, 0, 0);
                test::process_events();
                break;
            }
        // Aimed inside the window as the X server places it. The motion and the buttons go out
        // in order on one connection, so the buttons land where the pointer went.
        const QPoint at = w->mapTo(w->window(), w->rect().center());
        ASSERT_EQ(
            QProcess::execute(
                "xdotool", {"mousemove", "--window", QString::number(w->window()->winId()),
                            QString::number(at.x()), QString::number(at.y()), "click", "--repeat",
                            QString::number(times), "--delay", "60", QString::number(button)}),
            0);
    }
    QWidget* row(const QString& id) const { return view->findChild<QWidget*>(id); }
    static bool selected(QWidget* row) { return row && row->property("selected").toBool(); }
    // The selected row's colour as drawn: the theme's translucent selection over the list.
    static QColor active_colour() {
        const auto& theme = theme::Theme::instance();
        const QColor top = theme.color("list.active.background");
        const QColor under = theme.color("list.background");
        const double a = top.alphaF();
        return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                                float(top.greenF() * a + under.greenF() * (1 - a)),
                                float(top.blueF() * a + under.blueF() * (1 - a)));
    }
    static bool near(const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2;
    }
    // What the screen shows of the window, as real pixels.
    QImage shot() const {
        return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
    }
    // The colour of `row`'s own background, a few pixels inside its right edge (past the texts).
    QColor row_colour(QWidget* row) const {
        const QPoint p = row->mapTo(window, QPoint(row->width() - 6, row->height() / 2));
        const qreal scale = window->devicePixelRatioF();
        return shot().pixelColor(QPoint(int(p.x() * scale), int(p.y() * scale)));
    }

    static inline QProcess* wm = nullptr;
    std::unique_ptr<ovrin::test::NetnsPair> net;
    std::unique_ptr<ovrin::test::Xvfb> host_x;
    std::unique_ptr<ovrin::test::Process> host;
    uint16_t host_port = 0;

    test::FakeHooks fake;
    std::unique_ptr<AppState> state;
    MainWindow* window = nullptr;
    MainView* view = nullptr;
};

TEST_F(DevicesPick, ClickingAFoundOrARecentRowFillsTheFormAndMarksTheRow) {
    start_host();
    if (IsSkipped() || HasFatalFailure()) return;
    // A remembered host nobody answers for: listed as recent, and the form starts with it.
    const uint16_t offline_port = ovrin::test::freePortTriple();
    open({test::saved_host("127.0.0.1", offline_port, "书房", "975310")});
    const QString offline = QString("127.0.0.1:%1").arg(offline_port);
    EXPECT_EQ(view->address_input->text(), offline);
    ASSERT_TRUE(wait_until([&] { return row("found-0") && row("found-0")->isVisible(); }, 30s))
        << "the test host was not found";
    auto* found = row("found-0");
    auto* recent = row("recent-0");
    ASSERT_TRUE(recent && recent->isVisible());
    EXPECT_TRUE(selected(recent));
    EXPECT_FALSE(selected(found));
    const auto host = state->found.at(0);
    ASSERT_EQ(host.port, host_port);
    ASSERT_FALSE(host.displays.empty());
    EXPECT_EQ(ipv4_dotted(host.addr), net->addrA());
    const QString found_text =
        QString("%1:%2").arg(QString::fromStdString(net->addrA())).arg(host_port);

    // The found host: its address, no password (it is not remembered), its display list.
    click(found);
    ASSERT_TRUE(wait_until([&] { return view->address_input->text() == found_text; }))
        << view->address_input->text().toStdString();
    EXPECT_TRUE(view->password_input->text().isEmpty());
    EXPECT_EQ(view->display_select->count(), int(host.displays.size()));
    EXPECT_TRUE(view->display_select->isVisibleTo(window));
    ASSERT_TRUE(wait_until([&] { return selected(found) && !selected(recent); }));
    // Under the pointer that picked it, the row shows the selection, not the hover colour.
    ASSERT_TRUE(wait_until([&] { return near(row_colour(found), active_colour()); }, 5s))
        << row_colour(found).name().toStdString() << " instead of "
        << active_colour().name().toStdString();
    shot().save(ovrin::test::testPicture("devices-selected-light").c_str());
    view->set_appearance(core::Appearance::Dark);
    ASSERT_TRUE(wait_until([&] { return near(row_colour(found), active_colour()); }, 5s))
        << row_colour(found).name().toStdString() << " instead of "
        << active_colour().name().toStdString();
    shot().save(ovrin::test::testPicture("devices-selected-dark").c_str());

    // The remembered host: address with its port, and its saved password; no display list.
    click(recent);
    ASSERT_TRUE(wait_until([&] { return view->address_input->text() == offline; }));
    EXPECT_EQ(view->password_input->text(), "975310");
    EXPECT_EQ(view->display_select->count(), 0);
    EXPECT_TRUE(wait_until([&] { return selected(recent) && !selected(found); }));

    // Back to the found host, type its password and press Enter: the session goes to the
    // address and port the click put in.
    click(found);
    ASSERT_TRUE(wait_until([&] { return view->address_input->text() == found_text; }));
    EXPECT_TRUE(view->password_input->text().isEmpty());
    click(view->password_input);
    ASSERT_TRUE(wait_until([&] { return view->password_input->hasFocus(); }));
    ASSERT_EQ(QProcess::execute("xdotool", {"type", kPassword}), 0);
    ASSERT_TRUE(wait_until([&] { return view->password_input->text() == kPassword; }));
    ASSERT_EQ(QProcess::execute("xdotool", {"key", "Return"}), 0);
    ASSERT_TRUE(wait_until([&] { return fake.requests().size() == 1; }));
    const auto request = fake.requests().front();
    EXPECT_EQ(request.host, net->addrA());
    EXPECT_EQ(request.port, host_port);
    EXPECT_EQ(request.password, kPassword);
    state->session->ctl.stop->store(true);
    EXPECT_TRUE(wait_until([&] { return !state->session; }));
}

// A peer on a second network of the scanning machine answers every probe with many distinct
// replies: thousands from its one address, or 16 from each of 20 or 64 addresses it holds, more
// than the list's 256; at last from the real host's own link address, as from behind one Wi-Fi
// repeater, with the real host no longer remembered. The real host answers too. Every scan the
// flood reached lists it on the LAN with a visible row, no row calls it "离线或未响应", and no
// flooding address has more than 16 rows.
TEST_F(DevicesPick, AFloodingPeerHidesNoRealHostAndASavedHostThatAnswersIsOnline) {
    start_host();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(net->addThird(&why)) << why;
    open({test::saved_host(net->addrA(), host_port, "工作室", kPassword)});
    auto real = [&]() -> int {
        for (size_t i = 0; i < state->found.size(); ++i)
            if (ipv4_dotted(state->found[i].addr) == net->addrA() &&
                state->found[i].port == host_port)
                return int(i);
        return -1;
    };
    auto offline_shown = [&] {
        for (auto* label : view->findChildren<QLabel*>())
            if (label->isVisible() && label->text().contains("离线或未响应")) return true;
        return false;
    };
    auto most_per_flooding_address = [&] {
        std::map<uint32_t, size_t> rows;
        for (const auto& h : state->found)
            if (h.name.starts_with("flood-")) ++rows[h.addr];
        size_t most = 0;
        for (const auto& [addr, n] : rows) most = std::max(most, n);
        return most;
    };

    const struct {
        int addresses;  // 0: the peer's own address only
        int replies;
        bool shares_link;  // the peer's link address is the real host's, from here on
    } cases[] = {{0, 3000, false}, {20, 16, false}, {64, 16, false}, {0, 3000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses" +
                     (c.shares_link ? ", the real host's link address" : ""));
        if (c.shares_link) {
            ASSERT_TRUE(net->shareLinkAddressOfA());
            // Forgotten, so that only the scan can list it: a saved host is also asked directly.
            state->update([&](AppState& s) { s.forget(net->addrA(), host_port); });
        }
        ovrin::test::DiscoveryFlood::Options f;
        f.port = host_port;
        f.netns = net->nsC();
        f.replies = c.replies;
        if (c.addresses > 0) {
            f.from = net->addAliasesToThird(c.addresses);
            ASSERT_EQ(f.from.size(), size_t(c.addresses));
        }
        auto flood = ovrin::test::DiscoveryFlood::start(f, &why);
        ASSERT_TRUE(flood) << why;
        // Each scan that starts after this point and reaches the flood is judged as it ends, on
        // what the page draws from: the found list, and the saved hosts it leaves offline.
        struct Judged {
            int scans = 0;
            std::vector<std::string> faults;
        } judged;
        bool was_scanning = state->scanning, started = false;
        uint64_t probes_at_start = 0;
        const auto id = state->observe([&] {
            if (state->scanning && !was_scanning) {
                started = true;
                probes_at_start = flood->probes();
            } else if (!state->scanning && was_scanning && started &&
                       flood->probes() > probes_at_start) {
                const std::string scan = "scan " + std::to_string(++judged.scans) + ": ";
                if (real() < 0)
                    judged.faults.push_back(scan + "the real host is not among " +
                                            std::to_string(state->found.size()));
                if (!recent_hosts(state->config.hosts, state->found).empty())
                    judged.faults.push_back(scan + "the saved host is left offline");
                if (most_per_flooding_address() > 16)
                    judged.faults.push_back(scan + "more than 16 rows of one address");
            }
            was_scanning = state->scanning;
            // The next scan at once, as the refresh button asks.
            if (!state->scanning) state->scan->kick = true;
        });
        EXPECT_TRUE(wait_until([&] { return judged.scans >= 3; }, 90s)) << judged.scans;
        state->unobserve(id);
        for (const auto& fault : judged.faults) ADD_FAILURE() << fault;
        // What the user sees of it: its row on the LAN, and no row calling anything offline.
        EXPECT_TRUE(wait_until([&] {
            QWidget* listed = real() >= 0 ? row(QString("found-%1").arg(real())) : nullptr;
            return listed && listed->isVisible() && !offline_shown();
        }));
    }
}

TEST_F(DevicesPick, TheWheelOverASelectScrollsThePageUnlessTheSelectHasFocus) {
    // A window short enough for the page to scroll, every setting stored.
    open({}, QSize(MainWindow::kMinWidth, MainWindow::kMinHeight), false);
    state->update([](AppState& s) { s.config.save(); });
    const std::string stored = file_text(config_file());
    ASSERT_FALSE(stored.empty());
    auto* content = page_scroll(view->codec_select);
    ASSERT_TRUE(content);
    QScrollBar* bar = content->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    ASSERT_EQ(bar->value(), 0);
    auto* resolution = view->resolution_select;
    auto* codec = view->codec_select;
    const int resolution_row = resolution->currentIndex();
    const int codec_row = codec->currentIndex();
    // From the foot of the page, wheel up over the codec select: the page moves, and the
    // selects above it pass under the pointer.
    bar->setValue(bar->maximum());
    content->ensureWidgetVisible(codec, 0, 0);
    ASSERT_TRUE(wait_until([&] {
        const QRect r(codec->mapTo(content->viewport(), QPoint()), codec->size());
        return content->viewport()->rect().contains(r);
    }));
    const int before = bar->value();
    ASSERT_GT(before, 0);
    click(codec, 4, 6);
    EXPECT_TRUE(wait_until([&] { return bar->value() < before; }))
        << "the page did not scroll: " << bar->value();
    test::process_events();
    EXPECT_EQ(resolution->currentIndex(), resolution_row);
    EXPECT_EQ(codec->currentIndex(), codec_row);
    EXPECT_EQ(file_text(config_file()), stored);
    // Down again over whatever is there now: still the page.
    const int higher = bar->value();
    click(resolution, 5, 3);
    EXPECT_TRUE(wait_until([&] { return bar->value() > higher; }));
    test::process_events();
    EXPECT_EQ(resolution->currentIndex(), resolution_row);
    EXPECT_EQ(codec->currentIndex(), codec_row);
    EXPECT_EQ(file_text(config_file()), stored);

    // A select the user picked (clicked, list closed again) takes the wheel, and the choice is
    // stored like a click.
    content->ensureWidgetVisible(codec, 0, 40);
    click(codec);
    ASSERT_TRUE(wait_until([&] { return codec->view()->isVisible(); }));
    ASSERT_EQ(QProcess::execute("xdotool", {"key", "Escape"}), 0);
    ASSERT_TRUE(wait_until([&] { return !codec->view()->isVisible() && codec->hasFocus(); }));
    const int at = bar->value();
    click(codec, codec_row == 0 ? 5 : 4);
    ASSERT_TRUE(wait_until([&] { return codec->currentIndex() != codec_row; }));
    EXPECT_EQ(bar->value(), at);
    EXPECT_TRUE(wait_until(
        [&] { return int(core::Config::load().settings.codec) == codec->currentIndex(); }));
}

TEST_F(DevicesPick, ANewErrorOnTheStatusLineIsScrolledIntoView) {
    open({}, QSize(MainWindow::kMinWidth, MainWindow::kMinHeight), false);
    auto* content = page_scroll(view->codec_select);
    auto* status = view->findChild<QLabel*>("status");
    ASSERT_TRUE(content && status);
    ASSERT_EQ(content->verticalScrollBar()->value(), 0);
    // Enter in the empty address field, at the top of the form, asks to connect.
    click(view->address_input);
    ASSERT_TRUE(wait_until([&] { return view->address_input->hasFocus(); }));
    ASSERT_EQ(QProcess::execute("xdotool", {"key", "ctrl+a", "BackSpace", "Return"}), 0);
    ASSERT_TRUE(wait_until([&] { return status->isVisible() && !status->text().isEmpty(); }));
    EXPECT_TRUE(wait_until([&] {
        const QRect r(status->mapTo(content->viewport(), QPoint()), status->size());
        return content->viewport()->rect().contains(r);
    })) << "the status line stays below the fold";
    EXPECT_EQ(status->text(), "请输入被控端的 IP 地址，或在上方选择设备");
}

}  // namespace
}  // namespace ovrin::ui
