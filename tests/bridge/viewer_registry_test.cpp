// The viewer functions of qv.h on the real viewer window (Qt's offscreen platform, the event loop
// as the main thread) against scripted fake hosts on loopback: handles in call order, refused
// parameters, closing before and right after the connection, exactly one "closed" per handle and
// nothing after it, handle 0 as the active viewer, and each function reaching the window.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/main_queue.h"
#include "base/socket.h"
#include "bridge/qv.h"
#include "core/config.h"
#include "core/session_ui.h"
#include "support/fake_host.h"
#include "support/qt/pump.h"
#include "wire/control.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class QtEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "bridge_viewer_registry_tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        qv_init();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    QApplication* app_ = nullptr;
};
const auto* const kQt = testing::AddGlobalTestEnvironment(new QtEnvironment);

// Everything queued on the main thread so far has run, events of the bridge included.
void settle() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    postMain([done] { done->store(true); });
    ASSERT_TRUE(pumpUntil([&] { return done->load(); }));
}

// What one viewer's callback received, and whether each came on the main thread.
struct Events {
    mutable std::mutex mu;
    std::vector<json> got;
    std::vector<bool> onMain;
    static void record(void* ctx, const char* text) {
        auto* e = static_cast<Events*>(ctx);
        std::lock_guard lk(e->mu);
        e->got.push_back(json::parse(text));
        e->onMain.push_back(isMainThread());
    }
    std::vector<json> all() const {
        std::lock_guard lk(mu);
        return got;
    }
    size_t count(const std::string& event) const {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (auto& e : got) n += e.value("event", "") == event;
        return n;
    }
    std::optional<json> last(const std::string& event) const {
        std::lock_guard lk(mu);
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (it->value("event", "") == event) return *it;
        return std::nullopt;
    }
};

std::string params(uint16_t port, int fps = 60) {
    json p = {{"host", "127.0.0.1"},   {"port", port},
              {"password", "pw"},      {"width", 0},
              {"height", 0},           {"fps", fps},
              {"kbps", 8000},          {"hevc", false},
              {"audio", false},        {"clipboard", false},
              {"display_id", 1},       {"cursor_in_video", false},
              {"swap_ctrl_cmd", true}, {"show_stats", false},
              {"show_toolbar", true},  {"edge_pos", 0.5},
              {"fullscreen", false}};
    return p.dump();
}

// A port where nothing listens: one the system just handed out and took back.
uint16_t refusedPort() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The viewer's UI model as the application writes it for a host of `hostOS`, with these two
// switches.
std::string uiModel(bool swap, bool stats, uint8_t hostOS = 2) {
    core::Settings settings;
    settings.swap_ctrl_cmd = swap;
    settings.show_stats = stats;
    core::SessionInfo host;
    host.name = "fake-host";
    host.host_os = hostOS;
    core::session_ui::UiState state{.host = &host, .settings = settings};
    return core::session_ui::ui_json(state).dump();
}

std::vector<std::string> clipboardTexts(const FakeHost& host) {
    std::vector<std::string> out;
    for (const auto& m : host.received())
        if (m.type == uint8_t(wire::ControlMessageType::ClipboardText))
            if (auto t = wire::ClipboardText::decode(m.payload)) out.push_back(t->text);
    return out;
}

QWidget* windowTitled(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

class ViewerRegistry : public testing::Test {
  protected:
    // Closes what the test left open and waits for each "closed", so no window outlives it.
    void TearDown() override {
        for (auto& [h, e] : open_)
            if (e->count("closed") == 0) qv_viewer_close(h);
        for (auto& [h, e] : open_)
            EXPECT_TRUE(pumpUntil([&] { return e->count("closed") == 1; })) << "handle " << h;
    }

    std::pair<uint64_t, Events*> open(const std::string& text) {
        auto& [h, e] = open_.emplace_back(0, std::make_unique<Events>());
        h = qv_viewer_open(text.c_str(), &Events::record, e.get());
        return {h, e.get()};
    }
    std::pair<uint64_t, Events*> openConnected(uint16_t port) {
        auto [h, e] = open(params(port));
        EXPECT_TRUE(pumpUntil([e = e] { return e->count("connected") == 1; })) << "handle " << h;
        return {h, e};
    }
    static std::unique_ptr<FakeHost> host(const std::string& name = "fake-host",
                                          uint8_t hostOS = 2) {
        FakeHost::Options o;
        o.name = name;
        o.hostOS = hostOS;
        o.discovery = false;
        o.grantRequest = true;
        auto h = FakeHost::start(o);
        EXPECT_TRUE(h);
        return h;
    }

    std::deque<std::pair<uint64_t, std::unique_ptr<Events>>> open_;
};

TEST_F(ViewerRegistry, HandlesFollowCallOrderAndEachEndsWithOneClosed) {
    auto fake = host();
    ASSERT_TRUE(fake);
    auto [h1, e1] = open(params(fake->port()));
    auto [h2, e2] = open(R"({"host":"127.0.0.1"})");
    auto [h3, e3] = open(params(refusedPort()));
    // Handles start at 1 in a fresh process (ctest runs each test in one of its own).
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_EQ(h1, 1u);
    }
    EXPECT_EQ(h2, h1 + 1);
    EXPECT_EQ(h3, h2 + 1);

    ASSERT_TRUE(pumpUntil([&] { return e1->count("connected") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return e3->count("closed") == 1; }));
    qv_viewer_close(h1);
    ASSERT_TRUE(pumpUntil([&] { return e1->count("closed") == 1; }));
    settle();

    auto all1 = e1->all();
    ASSERT_EQ(all1.size(), 2u);
    EXPECT_EQ(all1[0]["host_name"], "fake-host");
    EXPECT_TRUE(all1[1]["error"].is_null());
    // The window existed: its switches go back with the end.
    EXPECT_TRUE(all1[1].contains("fullscreen") && all1[1].contains("show_stats") &&
                all1[1].contains("edge_pos"));
    ASSERT_EQ(e2->all().size(), 1u);
    EXPECT_EQ(e2->all()[0]["error"], "参数错误");
    ASSERT_EQ(e3->all().size(), 1u);
    EXPECT_TRUE(e3->all()[0]["error"].is_string());
    EXPECT_NE(e3->all()[0]["error"], "参数错误");
    for (auto* e : {e1, e2, e3})
        for (bool main : e->onMain) EXPECT_TRUE(main);
}

TEST_F(ViewerRegistry, RefusedParametersCloseOnTheCallersThreadBeforeOpenReturns) {
    const char* bad[] = {"",
                         "null",
                         "[]",
                         "not json",
                         R"({"host":"127.0.0.1"})",
                         R"({"password":"pw"})",
                         R"({"host":7,"password":"pw"})"};
    for (const char* text : bad) {
        Events e;
        uint64_t h = 0;
        std::thread caller([&] { h = qv_viewer_open(text, &Events::record, &e); });
        caller.join();
        EXPECT_NE(h, 0u) << text;
        ASSERT_EQ(e.all().size(), 1u) << text;
        EXPECT_EQ(e.all()[0], json::parse(R"({"event":"closed","error":"参数错误"})")) << text;
        EXPECT_FALSE(e.onMain[0]) << text;
        // No slot: the handle names nothing.
        qv_viewer_close(h);
        qv_viewer_command(h, "close");
        settle();
        EXPECT_EQ(e.all().size(), 1u) << text;
    }
    Events e;
    EXPECT_NE(qv_viewer_open(nullptr, &Events::record, &e), 0u);
    EXPECT_EQ(e.all().size(), 1u);
}

TEST_F(ViewerRegistry, CloseRightAfterOpenGivesOneClosedAndNoConnected) {
    auto fake = host();
    ASSERT_TRUE(fake);
    struct Case {
        const char* name;
        uint16_t port;
        bool error;
    };
    const Case cases[] = {{"host answers", fake->port(), false},
                          {"nothing listens", refusedPort(), true}};
    for (const auto& c : cases) {
        auto [h, e] = open(params(c.port));
        qv_viewer_close(h);
        ASSERT_TRUE(pumpUntil([e = e] { return e->count("closed") == 1; })) << c.name;
        settle();
        auto all = e->all();
        ASSERT_EQ(all.size(), 1u) << c.name;
        // The close cancels a connect still under way, which then has no error to report; one
        // refused before the close came reports its refusal.
        const json& error = all[0]["error"];
        if (c.error)
            EXPECT_TRUE(error.is_null() ||
                        (error.is_string() &&
                         error.get<std::string>().find("对方没有运行被控端") != std::string::npos))
                << c.name << all[0].dump();
        else
            EXPECT_TRUE(error.is_null()) << c.name << all[0].dump();
        EXPECT_FALSE(all[0].contains("fullscreen")) << c.name;
    }
}

TEST_F(ViewerRegistry, CloseDuringTheHandshakeCancelsTheViewer) {
    std::atomic<bool> helloSeen{false}, release{false};
    FakeHost::Options o;
    o.discovery = false;
    // Holds the HelloAck until the test lets it go.
    o.statusFor = [&](int, const wire::Hello&) -> uint8_t {
        helloSeen = true;
        while (!release) std::this_thread::sleep_for(2ms);
        return 0;
    };
    auto fake = FakeHost::start(o);
    ASSERT_TRUE(fake);
    auto [h, e] = open(params(fake->port()));
    ASSERT_TRUE(pumpUntil([&] { return helloSeen.load(); }));
    qv_viewer_close(h);
    settle();
    release = true;
    ASSERT_TRUE(pumpUntil([e = e] { return e->count("closed") == 1; }));
    settle();
    auto all = e->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0]["error"].is_null());
    EXPECT_TRUE(windowTitled("fake-host") == nullptr);
}

TEST_F(ViewerRegistry, EachFunctionReachesTheWindow) {
    auto fake = host("fake-host", 0);
    ASSERT_TRUE(fake);
    auto [h, e] = openConnected(fake->port());
    ASSERT_TRUE(fake->waitForMediaClient(10s));
    auto state = [] {
        char* t = qv_viewer_state();
        std::string s = t ? t : "<null>";
        qv_free(t);
        return s;
    };
    // Towards a Mac host the swap is what the parameters asked.
    EXPECT_EQ(state(), R"({"swap_ctrl_cmd":true,"show_stats":false})");

    // The UI model sets the window's switches (and brings the "full" menu).
    qv_viewer_set_ui(h, uiModel(false, true, 0).c_str());
    EXPECT_EQ(state(), R"({"swap_ctrl_cmd":false,"show_stats":true})");
    qv_viewer_set_ui(h, "not json");
    EXPECT_EQ(state(), R"({"swap_ctrl_cmd":false,"show_stats":true})");

    // Game mode: the window reports each change.
    qv_viewer_command(h, "game_on");
    ASSERT_TRUE(pumpUntil([e = e] { return e->count("window_state") == 1; }));
    EXPECT_EQ(*e->last("window_state"),
              json::parse(R"({"event":"window_state","fullscreen":false,"game":true})"));
    qv_viewer_command(h, "game");
    ASSERT_TRUE(pumpUntil([e = e] { return e->count("window_state") == 2; }));
    EXPECT_EQ((*e->last("window_state"))["game"], false);
    qv_viewer_command(h, "game_off");  // already off: no change, no event
    settle();
    EXPECT_EQ(e->count("window_state"), 2u);

    // Clipboard sync on: local text goes to the host; off: it does not.
    QClipboard* clip = QGuiApplication::clipboard();
    qv_viewer_command(h, "clipboard_on");
    settle();
    clip->setText("first");
    ASSERT_TRUE(pumpUntil([&] { return clipboardTexts(*fake).size() == 1; }));
    EXPECT_EQ(clipboardTexts(*fake)[0], "first");
    qv_viewer_command(h, "clipboard_off");
    settle();
    clip->setText("while off");
    qv_viewer_command(h, "clipboard_on");  // takes what is there now as seen
    settle();
    clip->setText("third");
    ASSERT_TRUE(pumpUntil([&] { return clipboardTexts(*fake).size() >= 2; }));
    EXPECT_EQ(clipboardTexts(*fake), (std::vector<std::string>{"first", "third"}));

    // The "full" menu opens (and is closed again from here).
    std::atomic<bool> sawMenu{false};
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            sawMenu = true;
            popup->close();
        }
    });
    closer.start(20);
    qv_viewer_command(h, "menu_full");
    ASSERT_TRUE(pumpUntil([&] { return sawMenu.load(); }));
    closer.stop();

    // Reconnect with new parameters: a second handshake; text without host or password: nothing.
    qv_viewer_reconnect(h, R"({"port":1,"fps":30})");
    qv_viewer_reconnect(h, params(fake->port(), 30).c_str());
    ASSERT_TRUE(pumpUntil([e = e] { return e->count("reconnected") == 1; }));
    EXPECT_EQ((*e->last("reconnected"))["fps"], 30);
    ASSERT_EQ(fake->hellos().size(), 2u);
    EXPECT_EQ(fake->hellos()[1].fps, 30);
    EXPECT_EQ(e->count("reconnect_failed"), 0u);
}

TEST_F(ViewerRegistry, AStaleHandleGetsNoEvent) {
    auto fake = host();
    ASSERT_TRUE(fake);
    auto [h, e] = openConnected(fake->port());
    qv_viewer_command(h, "close");
    ASSERT_TRUE(pumpUntil([e = e] { return e->count("closed") == 1; }));
    const size_t events = e->all().size();

    qv_viewer_set_ui(h, uiModel(true, true).c_str());
    qv_viewer_reconnect(h, params(fake->port()).c_str());
    qv_viewer_toast(h, "x");
    qv_viewer_send_combo(h, "[29,56,83]");
    qv_viewer_close(h);
    for (const char* name : {"close", "game_on", "game", "fullscreen", "stats_on", "refresh",
                             "clipboard_on", "menu_full", "minimize"})
        qv_viewer_command(h, name);
    settle();
    EXPECT_EQ(e->all().size(), events);
    EXPECT_EQ(fake->hellos().size(), 1u);
    char* state = qv_viewer_state();
    EXPECT_STREQ(state, "null");
    qv_free(state);
}

TEST_F(ViewerRegistry, HandleZeroActsOnTheActiveViewer) {
    auto alpha = host("alpha");
    auto beta = host("beta");
    ASSERT_TRUE(alpha && beta);
    auto [ha, ea] = openConnected(alpha->port());
    auto [hb, eb] = openConnected(beta->port());
    for (auto [name, mine, other] : {std::tuple{"beta", eb, ea}, std::tuple{"alpha", ea, eb}}) {
        QWidget* w = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (w = windowTitled(name)) != nullptr; })) << name;
        w->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return w->isActiveWindow(); })) << name;
        const size_t before = other->count("window_state");
        qv_viewer_command(0, "game");
        ASSERT_TRUE(pumpUntil([mine = mine] { return mine->count("window_state") >= 1; })) << name;
        settle();
        EXPECT_EQ(other->count("window_state"), before) << name;
    }
    // Closing handle 0 closes the active one (alpha, activated last), and only it.
    qv_viewer_close(0);
    ASSERT_TRUE(pumpUntil([ea = ea] { return ea->count("closed") == 1; }));
    settle();
    EXPECT_EQ(eb->count("closed"), 0u);
}

// Asked from another thread while the main thread is busy for longer than a short wait would
// allow, the state still comes from the window: "null" would mean there is none.
TEST_F(ViewerRegistry, TheStateAskedFromAnotherThreadWaitsForABusyMainThread) {
    auto fake = host("fake-host", 0);
    ASSERT_TRUE(fake);
    openConnected(fake->port());
    std::atomic<bool> asking{false}, answered{false};
    std::string text;
    std::thread asker([&] {
        asking = true;
        char* t = qv_viewer_state();
        text = t ? t : "<null>";
        qv_free(t);
        answered = true;
    });
    while (!asking) std::this_thread::yield();
    // The main thread is busy: it runs no events for a second and a half, longer than a short
    // wait inside qv_viewer_state would allow. This is the load the test puts on, not a wait for
    // a result; the answer is awaited below with a deadline.
    const auto busy_until = std::chrono::steady_clock::now() + 1500ms;
    while (!answered && std::chrono::steady_clock::now() < busy_until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pumpUntil([&] { return answered.load(); }));
    asker.join();
    EXPECT_EQ(text, R"({"swap_ctrl_cmd":true,"show_stats":false})");
}

}  // namespace
}  // namespace ovrin::test
