// qv_host_* on the real host engine, each test in a private network and UTS namespace of its
// own (so the fixed ports are safe) with its own Xvfb and a Qt application whose event loop is
// the main thread: status events on the main thread, disconnect, stop and restart, and a start
// on a port another socket holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QThread>
#include <mutex>
#include <regex>

#include "base/computer_name.h"
#include "base/socket.h"
#include "bridge/qv.h"
#include "core/discovery.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t port = 47800;
constexpr const char* nullPeer = R"({"event":"host_status","peer":null})";

// Events one callback received, and whether each came on the Qt main thread.
struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> got;
    static void record(void* ctx, const char* json) {
        auto* e = static_cast<Events*>(ctx);
        bool main = QCoreApplication::instance() &&
                    QThread::currentThread() == QCoreApplication::instance()->thread();
        std::lock_guard lk(e->mu);
        e->got.emplace_back(json, main);
    }
    std::vector<std::pair<std::string, bool>> all() {
        std::lock_guard lk(mu);
        return got;
    }
    size_t size() {
        std::lock_guard lk(mu);
        return got.size();
    }
};

// Runs the Qt event loop until `pred` holds or `timeout` passes.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

wire::Hello hello(const std::string& password) {
    wire::Hello h;
    h.fps = 30;
    h.kbps = 8000;
    h.password = password;
    return h;
}

// The control connection alone, on a thread of the pump's choosing: connect, Hello, HelloAck.
std::unique_ptr<TestClient> connectClient(const std::string& password, std::string* why) {
    TestClient::Options o;
    o.port = port;
    o.hello = hello(password);
    std::unique_ptr<TestClient> c;
    std::atomic<bool> done{false};
    // The host's handshake posts to the main thread; keep the loop turning meanwhile.
    std::thread t([&] {
        c = TestClient::connect(o, why);
        done = true;
    });
    pumpUntil([&] { return done.load(); }, 30s);
    t.join();
    return c;
}

class QvHostNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        // Before any thread exists, so the whole process lives in the new namespaces.
        ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWUTS), 0) << strerror(errno);
        ASSERT_EQ(shell("ip link set lo up"), 0);
        ASSERT_EQ(sethostname(hostName, strlen(hostName)), 0);
        std::string why;
        xvfb_ = Xvfb::start(Xvfb::Options{1280, 720, 24, {}}, &why);
        ASSERT_TRUE(xvfb_) << why;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char arg0[] = "bridge_host_netns_tests";
        static char* argv[] = {arg0, nullptr};
        app_ = std::make_unique<QGuiApplication>(argc, argv);
        qv_init();
    }
    void TearDown() override {
        if (!app_) return;
        // Every test ends its host session itself and waits for its end; this only stops new ones.
        qv_host_stop();
        app_.reset();
        xvfb_.reset();
    }

    static constexpr const char* hostName = "ovrin-bridge-test";
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<QGuiApplication> app_;
};

// The host answers a discovery probe. Each answer lists the displays over a fresh X
// connection, which takes hundreds of milliseconds on a loaded machine: the wait is generous
// and ends with the first answer.
bool discoveryAnswers() {
    return core::discovery::probe("127.0.0.1", port, 10s).has_value();
}
// No answer to three probes over two seconds.
bool discoveryQuiet() {
    return !core::discovery::probe("127.0.0.1", port, 2s).has_value();
}

TEST_F(QvHostNetns, StatusOnTheMainThreadThroughDisconnectStopAndRestart) {
    Events first;
    char* err = qv_host_start(port, "135790", Events::record, &first);
    ASSERT_EQ(err, nullptr) << err;

    auto found = core::discovery::probe("127.0.0.1", port, 10s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, computerName());

    std::string why;
    auto client = connectClient("135790", &why);
    ASSERT_TRUE(client) << why;
    ASSERT_EQ(client->ack().status, 0);
    client->startMedia();
    ASSERT_TRUE(pumpUntil([&] { return first.size() >= 1; }, 20s));
    auto got = first.all();
    EXPECT_TRUE(got[0].second) << "status delivered off the main thread";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        got[0].first, m,
        std::regex(
            R"(\{"event":"host_status","peer":"127\.0\.0\.1 · (\d+)×(\d+) @ (\d+) fps · [^"]+"\})")))
        << got[0].first;
    EXPECT_EQ(m[1], std::to_string(client->ack().width));
    EXPECT_EQ(m[2], std::to_string(client->ack().height));

    // Disconnect: the viewer gets Bye 2, the status turns null, hosting stays on.
    size_t before = first.size();
    qv_host_disconnect();
    auto bye = client->waitForControl(wire::ControlMessageType::Bye, 10s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(wire::Bye::decode(bye->payload).reason, std::optional<uint8_t>(2));
    ASSERT_TRUE(pumpUntil(
        [&] { return first.size() > before && first.all().back().first == nullPeer; }, 10s));
    EXPECT_TRUE(first.all().back().second);
    client.reset();
    EXPECT_TRUE(discoveryAnswers());

    // Stop: discovery goes quiet and new viewers get no HelloAck.
    qv_host_stop();
    EXPECT_TRUE(discoveryQuiet());
    auto refused = connectClient("135790", &why);
    EXPECT_FALSE(refused && refused->ack().status == 0);
    refused.reset();

    // A start again (the port argument is ignored now) enables it with the new password, and the
    // new callback gets the events.
    Events second;
    err = qv_host_start(port + 10, "864200", Events::record, &second);
    ASSERT_EQ(err, nullptr) << err;
    EXPECT_TRUE(discoveryAnswers());
    auto old = connectClient("135790", &why);
    ASSERT_TRUE(old) << why;
    EXPECT_EQ(old->ack().status, 1);  // wrong password
    old.reset();
    size_t firstCount = first.size();
    auto fresh = connectClient("864200", &why);
    ASSERT_TRUE(fresh) << why;
    ASSERT_EQ(fresh->ack().status, 0);
    fresh->startMedia();
    ASSERT_TRUE(pumpUntil([&] { return second.size() >= 1; }, 20s));
    EXPECT_NE(second.all()[0].first.find("\"peer\":\"127.0.0.1 · "), std::string::npos);
    EXPECT_EQ(first.size(), firstCount);
    qv_host_disconnect();
    ASSERT_TRUE(pumpUntil(
        [&] { return second.all().back().first == R"({"event":"host_status","peer":null})"; },
        10s));
}

TEST_F(QvHostNetns, AStartOnAHeldPortReportsItAndARetryAfterItIsFreedSucceeds) {
    auto hold = [](int type, uint16_t p) {
        Fd s(::socket(AF_INET, type, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (type == SOCK_STREAM) ::listen(s.get(), 1);
        return s;
    };
    Events events;
    // The control port held: the media socket on port + 1 was already bound by then and must
    // be released with the failed attempt.
    {
        Fd tcp = hold(SOCK_STREAM, port);
        char* err = qv_host_start(port, "135790", Events::record, &events);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(err), "端口 47800 已被占用");
        qv_free(err);
    }
    // The media port held: the user set 47800 and never typed 47801, so the whole range the
    // host needs is named.
    {
        Fd udp = hold(SOCK_DGRAM, port + 1);
        char* err = qv_host_start(port, "135790", Events::record, &events);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(err), "端口 47800–47802 已被占用");
        qv_free(err);
    }
    char* err = qv_host_start(port, "135790", Events::record, &events);
    ASSERT_EQ(err, nullptr) << err;
    EXPECT_TRUE(discoveryAnswers());
    std::string why;
    auto client = connectClient("135790", &why);
    ASSERT_TRUE(client) << why;
    ASSERT_EQ(client->ack().status, 0);
    EXPECT_EQ(client->ack().udpPort, port + 1);
    // The failed attempts installed no callback; the successful one did. The session ends
    // before the test does, so its X connections close while the server still runs.
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= 1; }, 20s));
    EXPECT_NE(events.all()[0].first.find("\"peer\":\"127.0.0.1 · "), std::string::npos);
    qv_host_disconnect();
    EXPECT_TRUE(pumpUntil([&] { return events.all().back().first == nullPeer; }, 10s));
}

TEST_F(QvHostNetns, ComputerNameIsTheMachinesName) {
    char* name = qv_computer_name();
    ASSERT_NE(name, nullptr);
    // Without a pretty name in /etc/machine-info, it is the host name of this UTS namespace.
    if (access("/etc/machine-info", F_OK) != 0) {
        EXPECT_STREQ(name, hostName);
    }
    qv_free(name);
}

}  // namespace
}  // namespace ovrin::test
