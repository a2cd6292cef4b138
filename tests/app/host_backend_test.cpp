// The platform hooks and the host back-end adapter against the fake engines: what reaches qv.h,
// how its answers and events come back, and that every returned text is released with qv_free.
#include <gtest/gtest.h>

#include "app/platform_hooks.h"
#include "support/fake_qv/fake_qv.h"

namespace ovrin::app {
namespace {

using test::FakeQv;

// Runs QvHostBackend and platform_hooks() against the shared FakeQv. A test scripts the engine's
// answers, calls the adapter, then checks either the calls the fake recorded or the host events
// that came back through a sink into seen. The fake is one object used by all these tests, so it
// is reset on both sides of each one. TearDown reads the text counters before its own reset, so
// every test also checks that the adapter released what it was given.
class HostBackendTest : public ::testing::Test {
  protected:
    void SetUp() override { fake().reset(); }
    void TearDown() override {
        EXPECT_EQ(fake().outstandingTexts(), 0u) << "a returned text was not released";
        EXPECT_EQ(fake().foreignFrees(), 0u);
        fake().reset();
    }
    static FakeQv& fake() { return FakeQv::get(); }
    // Edits a copy of the current script and installs it whole, so fields the edit leaves alone
    // keep their earlier values.
    static void script(const std::function<void(FakeQv::Script&)>& edit) {
        auto s = fake().script();
        edit(s);
        fake().setScript(s);
    }

    // Every peer each sink received, tagged with the sink's name.
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    // The returned callable holds this, so it must not run after the fixture is gone. All sinks
    // append to the one list, which keeps the order of events across sinks.
    ui::HostStatusSink sink(const std::string& name) {
        return [this, name](std::optional<std::string> peer) { seen.emplace_back(name, peer); };
    }
};

TEST_F(HostBackendTest, HooksCarryTheComputerNameRepairedAndTheProbe) {
    script([](auto& s) {
        // The byte 0xFF can't occur in UTF-8; the hooks must turn it into U+FFFD, the bytes EF BF
        // BD.
        s.computerName = "desk\xff";
        s.hevcDecode = true;
    });
    auto hooks = platform_hooks();
    EXPECT_EQ(hooks.computer_name, "desk\xEF\xBF\xBD");
    ASSERT_TRUE(hooks.hevc_supported);
    EXPECT_TRUE(hooks.hevc_supported());
    EXPECT_TRUE(hooks.host);

    // With no name from the engine the fallback is used. The hooks are fetched again because the
    // earlier object already holds its name.
    script([](auto& s) { s.computerName.reset(); });
    EXPECT_EQ(platform_hooks().computer_name, "Linux");
}

TEST_F(HostBackendTest, StartPassesThePasswordWithoutNulAndTheStatusCallback) {
    QvHostBackend host;
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL, which a plain C string would end at. The literal is
    // split because "\034" would be read as a single octal escape. Five characters go in and
    // "1234" must come out, not "12".
    ASSERT_TRUE(host.start(47900,
                           "12\0"
                           "34\0"s,
                           sink("a")));
    auto calls = fake().calls("qv_host_start");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"47900", "1234", "callback", "<null>"}));

    host.set_password(
        "9\0"
        "9"s);
    EXPECT_EQ(fake().calls("qv_host_set_password").at(0).args.at(0), "99");
}

TEST_F(HostBackendTest, AFailedStartCarriesThePrefixAndKeepsTheNewSink) {
    QvHostBackend host;
    ASSERT_TRUE(host.start(47800, "111111", sink("first")));
    script([](auto& s) { s.hostStartError = "tcp bind :47800: errno 98\xff"; });
    auto r = host.start(47800, "222222", sink("second"));
    ASSERT_FALSE(r);
    // The message is the fixed prefix followed by the engine's text, with the stray byte repaired
    // as in the computer name.
    EXPECT_EQ(r.error().text(), "无法开启被控端：tcp bind :47800: errno 98\xEF\xBF\xBD");

    // The failed start registered no new callback; the first one's events reach the new sink.
    ASSERT_TRUE(fake().emitHost(R"({"event":"host_status","peer":"10.0.0.2 · 1×1 @ 1 fps · a"})"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "second");
    EXPECT_EQ(seen[0].second, "10.0.0.2 · 1×1 @ 1 fps · a");
}

TEST_F(HostBackendTest, StatusDocumentsReachTheSinkOthersAreIgnored) {
    QvHostBackend host;
    ASSERT_TRUE(host.start(47800, "111111", sink("s")));
    // Of these five documents three reach the sink: "p", the explicit null, and the host_status
    // without a peer, which also counts as no peer. The closed event and the unparsable text add
    // nothing.
    for (const char* doc :
         {R"({"event":"host_status","peer":"p"})", R"({"event":"host_status","peer":null})",
          R"({"event":"closed","peer":"x"})", "garbage", R"({"event":"host_status"})"})
        fake().emitHost(doc);
    // Called directly with null arguments, it must return without calling the sink, so the count
    // below stays at three.
    on_host_status(nullptr, nullptr);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, "p");
    EXPECT_EQ(seen[1].second, std::nullopt);
    EXPECT_EQ(seen[2].second, std::nullopt);
}

TEST_F(HostBackendTest, ASinkMayRestartTheHostFromInsideItsCall) {
    QvHostBackend host;
    int restarts = 0;
    // The first event has no peer, so restarts goes from 0 to 1 and the nested start replaces this
    // sink while it is still running. The second event then goes to "again", leaving restarts at 1
    // and a single entry in seen.
    ASSERT_TRUE(host.start(47800, "111111", [&](std::optional<std::string> peer) {
        // The sink's lock is not held here, or this would deadlock.
        if (!peer && restarts++ == 0) {
            EXPECT_TRUE(host.start(47800, "111111", sink("again")));
        }
    }));
    fake().emitHost(R"({"event":"host_status","peer":null})");
    fake().emitHost(R"({"event":"host_status","peer":"q"})");
    EXPECT_EQ(restarts, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<std::string>>{"again", "q"}));
}

TEST_F(HostBackendTest, PermissionsInOrderFromTheBits) {
    QvHostBackend host;
    // Bit 0 grants the first entry and bit 1 the second. The last case sets every bit except those
    // two and must grant neither.
    const std::pair<uint32_t, std::pair<bool, bool>> cases[] = {{0, {false, false}},
                                                                {1, {true, false}},
                                                                {2, {false, true}},
                                                                {3, {true, true}},
                                                                {0xFFFFFFFC, {false, false}}};
    for (const auto& [bits, granted] : cases) {
        // The init capture is needed before C++20, where a lambda can't capture a structured
        // binding by its plain name.
        script([bits = bits](auto& s) { s.permissions = bits; });
        auto p = host.permissions();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_STREQ(p[0].name, "屏幕录制");
        EXPECT_STREQ(p[0].effect, "对方看不到这台电脑的画面");
        EXPECT_STREQ(p[1].name, "辅助功能");
        EXPECT_STREQ(p[1].effect, "对方的键盘和鼠标操作无效");
        EXPECT_EQ(p[0].granted, granted.first) << bits;
        EXPECT_EQ(p[1].granted, granted.second) << bits;
    }
}

TEST_F(HostBackendTest, TheOtherOperationsAreOneCallEach) {
    // The two ports differ, so an adapter that swapped the getters would fail.
    script([](auto& s) {
        s.hostPort = 55500;
        s.hostDiscoveryPort = 55502;
    });
    QvHostBackend host;
    EXPECT_EQ(host.port(), 55500);
    EXPECT_EQ(host.discovery_port(), 55502);
    host.stop();
    host.disconnect();
    host.open_permission_settings(1);
    host.open_permission_settings(0);
    std::vector<std::string> fns;
    for (const auto& c : fake().calls()) fns.push_back(c.fn);
    // Comparing the whole log in order also catches any extra engine call, including one made
    // while constructing the host.
    EXPECT_EQ(fns,
              (std::vector<std::string>{"qv_host_port", "qv_host_discovery_port", "qv_host_stop",
                                        "qv_host_disconnect", "qv_open_permission_settings",
                                        "qv_open_permission_settings"}));
    EXPECT_EQ(fake().calls("qv_open_permission_settings")[0].args[0], "1");
    EXPECT_EQ(fake().calls("qv_open_permission_settings")[1].args[0], "0");
}

}  // namespace
}  // namespace ovrin::app
