// The host page over the real host back-end (the engine in this process, behind qv.h) under a
// private Xvfb: the switch starts hosting, a test viewer connects with the page's password, and
// the page shows it as the controlling peer until it is cut off.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <atomic>
#include <thread>

#include "app/platform_hooks.h"
#include "bridge/qv.h"
#include "core/config.h"
#include "support/ports.h"
#include "support/test_client.h"
#include "support/test_folder.h"
#include "ui/harness.h"
#include "ui/main_view.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

class HostPageReal : public test::UiTest {};

// config.json hosting at `port` with the tests' password.
void saveHostConfig(uint16_t port) {
    core::Config config;
    config.host.port = port;
    config.host.password = "135790";
    config.save();
}

// The app's state as the window has it, without the LAN scan.
AppStateOptions pageOptions() {
    AppStateOptions options;
    options.start_scanner = false;
    options.quit = [] {};
    return options;
}

// Another program's socket on `port` (listening, for TCP), kept until closed; -1 if it failed.
int holdPort(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(HostPageReal, TheSwitchStartsTheEngineAndThePageShowsTheConnectedViewer) {
    qv_init();
    theme::init();
    theme::Theme::instance().set_mode(false);
    const uint16_t port = ovrin::test::freePortTriple();
    saveHostConfig(port);

    AppState state(app::platform_hooks(), pageOptions());
    MainView view(state);
    view.resize(720, 900);
    // Shown in front, as the sidebar's "本机" does.
    ASSERT_TRUE(view.findChild<QWidget*>("page-host"));
    state.page = Page::Host;  // the frame follows the state's page
    state.notify();
    view.show();

    auto* sw = view.findChild<QAbstractButton*>("host-enabled");
    auto* status = view.findChild<QLabel*>("status-text");
    ASSERT_TRUE(sw && status);
    sw->click();
    ASSERT_TRUE(state.hosting) << state.host_error.value_or("");
    EXPECT_TRUE(sw->isChecked());
    EXPECT_EQ(status->text(), "正在等待连接");
    // Under Xvfb both needs are met: the display with MIT-SHM, and XTEST.
    EXPECT_EQ(view.findChildren<QLabel*>("perm-granted").size(), 2);

    ovrin::test::TestClient::Options o;
    o.port = port;
    o.hello.fps = 30;
    o.hello.kbps = 4000;
    o.hello.password = "135790";
    std::unique_ptr<ovrin::test::TestClient> client;
    std::string why;
    std::atomic<bool> done{false};
    // The host's handshake needs the main thread's event loop turning meanwhile.
    std::thread t([&] {
        client = ovrin::test::TestClient::connect(o, &why);
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 30s));
    t.join();
    ASSERT_TRUE(client) << why;
    ASSERT_EQ(client->ack().status, 0);
    client->startMedia();

    ASSERT_TRUE(
        wait_until([&] { return status->text().startsWith("正在被控制：127.0.0.1 · "); }, 20s))
        << status->text().toStdString();
    auto* cut = view.findChild<QAbstractButton*>("host-disconnect");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->isVisible());
    view.grab().save(ovrin::test::testPicture("host-page-real").c_str());

    cut->click();
    ASSERT_TRUE(wait_until([&] { return status->text() == "正在等待连接"; }, 10s))
        << status->text().toStdString();
    client.reset();

    sw->click();
    EXPECT_FALSE(state.hosting);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(status->text(), "未开启：其他设备无法控制这台电脑");
}

// Another program holds a port hosting needs: the line names the port the user set when that
// one is taken, and the whole range when it is the media port after it, which the user never
// typed. (A taken discovery port only turns LAN discovery off.)
TEST_F(HostPageReal, APortAnotherProgramHoldsIsNamedInWords) {
    qv_init();
    theme::init();
    const uint16_t port = ovrin::test::freePortTriple();
    const std::string p = std::to_string(port);
    const std::string range = p + "–" + std::to_string(port + 2);
    const struct {
        int type;
        uint16_t held;
        std::string named;
    } cases[] = {
        {SOCK_STREAM, port, p},
        {SOCK_DGRAM, uint16_t(port + 1), range},
    };
    saveHostConfig(port);
    for (const auto& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.held) + " held");
        const int held = holdPort(c.type, c.held);
        ASSERT_GE(held, 0);

        AppState state(app::platform_hooks(), pageOptions());
        MainView view(state);
        auto* sw = view.findChild<QAbstractButton*>("host-enabled");
        auto* error = view.findChild<QLabel*>("host-error");
        ASSERT_TRUE(sw && error);
        sw->click();
        test::process_events();
        EXPECT_FALSE(state.hosting);
        // The line says which port in words; the system's errno stays in the log.
        const std::string expected = "无法开启被控端：端口 " + c.named + " 已被占用";
        EXPECT_EQ(state.host_error, expected);
        EXPECT_EQ(error->text().toStdString(), expected);
        ::close(held);
    }
}

// A hand-edited port the engine cannot use (0, or one with no room for N+1 and N+2): the ports
// row says so before the start, and the start refuses it in the same words, in the app's
// language; nothing is left running.
TEST_F(HostPageReal, APortTheHostCannotUseIsNamedSoByTheRowAndByTheStart) {
    qv_init();
    theme::init();
    for (const uint16_t port : {uint16_t(0), uint16_t(65534), uint16_t(65535)}) {
        SCOPED_TRACE(port);
        saveHostConfig(port);
        AppState state(app::platform_hooks(), pageOptions());
        MainView view(state);
        auto* sw = view.findChild<QAbstractButton*>("host-enabled");
        auto* error = view.findChild<QLabel*>("host-error");
        auto* ports = view.findChild<QLabel*>("host-ports");
        ASSERT_TRUE(sw && error && ports);
        const std::string unusable = "端口 " + std::to_string(port) + " 不能用（可用 1–65533）";
        EXPECT_EQ(ports->text().toStdString(), unusable);
        sw->click();
        test::process_events();
        EXPECT_FALSE(state.hosting);
        EXPECT_FALSE(sw->isChecked());
        EXPECT_EQ(error->text().toStdString(), "无法开启被控端：" + unusable);
        EXPECT_EQ(ports->text().toStdString(), unusable);
        EXPECT_EQ(qv_host_port(), 0);
    }
}

// Another socket holds the discovery port N+2: hosting starts without discovery, the start banner
// says discovery is off, and the ports row does not name a port nothing answers on.
TEST_F(HostPageReal, ATakenDiscoveryPortShowsAsDiscoveryOffInTheLogAndTheRow) {
    qv_init();
    theme::init();
    const uint16_t port = ovrin::test::freePortTriple();
    const int held = holdPort(SOCK_DGRAM, uint16_t(port + 2));
    ASSERT_GE(held, 0);
    saveHostConfig(port);
    AppState state(app::platform_hooks(), pageOptions());
    MainView view(state);
    auto* sw = view.findChild<QAbstractButton*>("host-enabled");
    auto* ports = view.findChild<QLabel*>("host-ports");
    ASSERT_TRUE(sw && ports);
    const std::string n = std::to_string(port), n1 = std::to_string(port + 1),
                      n2 = std::to_string(port + 2);
    EXPECT_EQ(ports->text().toStdString(), "TCP " + n + " / UDP " + n1 + "（发现 " + n2 + "）");

    ::testing::internal::CaptureStdout();
    sw->click();
    test::process_events();
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(state.hosting) << state.host_error.value_or("") << log;
    EXPECT_NE(log.find("LAN discovery disabled: "), std::string::npos) << log;
    EXPECT_NE(log.find("listening on TCP " + n + " / UDP " + n1 + ", discovery off\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("discovery UDP"), std::string::npos) << log;
    EXPECT_EQ(qv_host_port(), port);
    EXPECT_EQ(qv_host_discovery_port(), 0);
    const std::string off = "TCP " + n + " / UDP " + n1 + "（发现已关闭：UDP " + n2 + " 无法使用）";
    EXPECT_EQ(ports->text().toStdString(), off);
    view.grab().save(ovrin::test::testPicture("host-page-discovery-off").c_str());
    ::close(held);
}

}  // namespace
}  // namespace ovrin::ui
