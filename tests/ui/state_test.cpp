// The message channel and the application state: ordering across threads, refusal after
// close, notification without recursion, and what each message does to the state.
#include "ui/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QThread>
#include <map>
#include <thread>

#include "ui/fake_hooks.h"
#include "ui/harness.h"

namespace ovrin::ui {
namespace {

using test::FakeHooks;
using test::wait_until;
using ::testing::ElementsAre;

// Each producer sends texts of the form thread:index, so "2:17" appends 17 to got[2]. Order is
// required within one thread only; how the threads interleave is left open.
TEST(MsgChannel, PostsFromSeveralThreadsArriveInOrderOnTheMainThread) {
    constexpr int threads = 4, perThread = 200;
    std::map<int, std::vector<int>> got;
    bool off_main = false;
    int total = 0;
    // got, total and off_main have no lock. They rely on the handler running on the thread that
    // waits below, which off_main checks.
    MsgPump pump([&](Msg m) {
        off_main |= QThread::currentThread() != test::app().thread();
        const auto& text = *std::get<msg::HostPeer>(m).peer;
        auto colon = text.find(':');
        got[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
        ++total;
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([t, tx = pump.sender()] {
            for (int i = 0; i < perThread; ++i)
                ASSERT_TRUE(tx.send(msg::HostPeer{std::to_string(t) + ":" + std::to_string(i)}));
        });
    // This thread handles no messages while it joins, so a send that waited for its message to be
    // handled would hang here. All 4 * 200 = 800 messages are queued by the time the joins are
    // done.
    for (auto& p : producers) p.join();
    ASSERT_TRUE(wait_until([&] { return total == threads * perThread; }));
    EXPECT_FALSE(off_main);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(got[t].size(), size_t(perThread));
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(got[t][i], i) << "thread " << t;
    }
}

TEST(MsgChannel, ASendAfterCloseIsRefusedAndDropped) {
    int handled = 0;
    // Declared outside the block so that it outlives the pump and can be tried again after the
    // pump's destruction.
    MsgSender tx;
    {
        MsgPump pump([&](Msg) { ++handled; });
        tx = pump.sender();
        ASSERT_TRUE(tx.send(msg::Scanning{true}));
        pump.close();
        EXPECT_FALSE(tx.send(msg::Scanning{false}));
        // Gives the message queued before the close its chance to be delivered; without this,
        // handled == 0 would prove little.
        test::process_events();
    }
    EXPECT_FALSE(tx.send(msg::Scanning{false}));  // pump gone
    EXPECT_EQ(handled, 0);                        // queued messages went with the close
    // A default-constructed sender belongs to no channel and refuses in the same way.
    EXPECT_FALSE(MsgSender().send(msg::Scanning{true}));
}

class AppStateTest : public test::UiTest {
  protected:
    std::unique_ptr<AppState> make(AppStateOptions options = {}) {
        // Forced off even if a test asks for it: a running scanner would swap the kick flag back
        // and make the checks on it depend on timing.
        options.start_scanner = false;
        // The default quit captures the fixture, so the state must be destroyed before the
        // fixture, as it is when a test holds it in a local variable.
        if (!options.quit) options.quit = [this] { ++quits; };
        return std::make_unique<AppState>(fake.hooks(), std::move(options));
    }
    FakeHooks fake;
    int quits = 0;
};

TEST_F(AppStateTest, ANotifyInsideANotifyRunsOnceMoreNotRecursively) {
    auto state = make();
    int depth = 0, max_depth = 0, runs = 0;
    state->observe([&] {
        ++depth;
        max_depth = std::max(max_depth, depth);
        // Only the first run asks again. If each run did, there would always be one more to do and
        // notify() would not return.
        if (++runs == 1) {
            state->notify();
            state->update([](AppState& s) { s.page = Page::Settings; });
        }
        --depth;
    });
    state->notify();
    EXPECT_EQ(max_depth, 1);
    EXPECT_EQ(runs, 2);  // both nested requests folded into one more run
    // Shows that the folding leaves nothing behind: a later call from outside gives exactly one
    // more run.
    state->notify();
    EXPECT_EQ(runs, 3);
}

TEST_F(AppStateTest, MessagesFromWorkersChangeTheStateAndNotify) {
    auto state = make();
    int notes = 0;
    state->observe([&] { ++notes; });
    auto tx = state->sender();
    core::discovery::Found a;
    a.name = "A";
    tx.send(msg::Found{{a}});
    tx.send(msg::Scanning{false});
    tx.send(msg::StartupDone{false});
    tx.send(msg::HostPeer{"viewer-1"});
    // Waits for the count of notifications rather than for a field, which also proves that each of
    // the four messages notified once.
    ASSERT_TRUE(wait_until([&] { return notes == 4; }));
    EXPECT_EQ(state->found.size(), 1u);
    EXPECT_FALSE(state->scanning);
    EXPECT_EQ(state->hevc, 0);
    EXPECT_EQ(state->peer, "viewer-1");
    // An empty list replaces the earlier one instead of being merged into it, and a HostPeer
    // without a value clears the peer.
    tx.send(msg::Found{});
    tx.send(msg::HostPeer{std::nullopt});
    ASSERT_TRUE(wait_until([&] { return notes == 6; }));
    EXPECT_TRUE(state->found.empty());
    EXPECT_FALSE(state->peer);
}

// Follows the epoch through one session: 0 until connected, 1 at the first notification after
// connecting, still 1 after a settings change, 2 once the session has ended.
TEST_F(AppStateTest, SessionChangedCountsOnlyAConnectedSession) {
    auto state = make();
    state->on_msg(msg::SessionChanged{});  // no session
    EXPECT_EQ(state->session_epoch, 0u);
    state->start_session(test::request_to("10.0.0.2", "1", 47800), true);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    state->on_msg(msg::SessionChanged{});  // not connected yet
    EXPECT_EQ(state->session_epoch, 0u);
    // Must be stored before the notification, because the handling looks at this flag to decide
    // whether the change counts.
    state->session->ctl.connected->store(true);
    state->session->ctl.notify->call();  // as the driver does, from its thread
    ASSERT_TRUE(wait_until([&] { return state->session_epoch == 1; }));
    // A later notification (a reconnect with the viewer's new settings) redraws the window with
    // those settings but is no new connect.
    int notes = 0;
    state->observe([&] { ++notes; });
    core::Settings picked = state->config.settings;
    picked.resolution = core::Resolution::R720;
    picked.fps = 30;
    state->session->ctl.settings->set(picked);
    state->session->ctl.notify->call();
    ASSERT_TRUE(wait_until([&] { return notes > 0; }));
    EXPECT_EQ(state->session_epoch, 1u);
    EXPECT_EQ(state->settings_in_view(), picked);
    EXPECT_NE(state->config.settings, picked);  // for this session only until it ends
    state->session->ctl.stop->store(true);
    ASSERT_TRUE(wait_until([&] { return !state->session; }));
    EXPECT_EQ(state->session_epoch, 2u);
}

// How a session end is applied, by whether it connected and whether the password is kept.
struct EndCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores,
    // and must differ between cases.
    const char* what;
    bool connected;
    bool remember;
    std::optional<std::string> error;
};

class SessionEndTest : public AppStateTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTest, AppliesTheEnd) {
    const EndCase& c = GetParam();
    {  // an earlier visit remembered the password
        // Written to disk before make(), so that the state starts out with these two hosts in its
        // config.
        core::Config cfg;
        cfg.hosts.push_back(test::saved_host("10.0.0.7", 5000, "old", "111111"));
        cfg.hosts.push_back(test::saved_host("10.0.0.8", 47800, "other"));
        cfg.save();
    }
    auto state = make();
    state->selected_display = 3;
    core::SessionEnd end;
    end.settings = state->config.settings;
    end.settings.fps = 60;  // changed in the viewer
    // The session's own connected flag is never set in this test; what tells a connected end apart
    // is the host data filled in here.
    if (c.connected) {
        end.host_name = "studio";
        end.display_id = 9;
        end.host_os = 2;
    }
    end.error = c.error;
    // Set before the session starts, so the fake has this end ready to report when the session is
    // stopped.
    fake.set_end(end);
    core::SessionRequest request = test::request_to("10.0.0.7", "222222", 5000);
    state->start_session(request, c.remember);
    ASSERT_TRUE(state->session);
    EXPECT_TRUE(state->scan->stop);
    ASSERT_TRUE(fake.wait_for_sessions(1));
    state->session->ctl.stop->store(true);
    ASSERT_TRUE(wait_until([&] { return !state->session; }));

    // Read back from disk, so the checks cover what was saved and not just the state in memory.
    // Changed settings are kept in all cases, even when the connection failed.
    const core::Config saved = core::Config::load();
    EXPECT_EQ(saved.settings.fps, 60);
    ASSERT_EQ(saved.hosts.size(), 2u);
    if (c.connected) {
        const auto& h = saved.hosts.front();
        EXPECT_EQ(h.addr, "10.0.0.7");
        EXPECT_EQ(h.port, 5000);
        EXPECT_EQ(h.name, "studio");
        // Without remember, the earlier "111111" is erased too, not merely left unchanged.
        EXPECT_EQ(h.password, c.remember ? "222222" : "");
        EXPECT_EQ(h.display_id, 9u);
        EXPECT_EQ(h.os, std::optional<uint8_t>(2));
        EXPECT_GT(h.last_used, 0u);
        EXPECT_EQ(state->selected_display, 9u);
        EXPECT_EQ(state->scan->copy_targets().front(),
                  (std::pair<std::string, uint16_t>{"10.0.0.7", 5000}));
    } else {
        EXPECT_EQ(saved.hosts.front().name, "old");
        // The failed attempt used "222222" with remember set, yet the old password stays: only a
        // connected session may replace it.
        EXPECT_EQ(saved.hosts.front().password, "111111");
        EXPECT_EQ(state->selected_display, 3u);
    }
    if (c.error)
        EXPECT_EQ(state->status, (StatusMessage{*c.error, StatusMessage::Error}));
    else
        EXPECT_EQ(state->status, (StatusMessage{"会话已结束", StatusMessage::Info}));
    // Only the end is counted, since the connect was never signalled.
    EXPECT_EQ(state->session_epoch, 1u);
    EXPECT_FALSE(state->scan->stop);
    // Stays set because no scanner thread runs here to take it.
    EXPECT_TRUE(state->scan->kick);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEndTest,
    ::testing::Values(EndCase{"connected_remembered", true, true, std::nullopt},
                      EndCase{"connected_not_remembered", true, false, std::nullopt},
                      EndCase{"never_connected", false, true, "无法连接到 10.0.0.7:5000"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(AppStateTest, ASessionEndWithoutASessionChangesNothingButNotifies) {
    auto state = make();
    int notes = 0;
    state->observe([&] { ++notes; });
    state->on_msg(msg::SessionEnded{test::session_end("x")});
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(state->session_epoch, 0u);
    EXPECT_FALSE(state->status);
    // No config file exists, so the stray end did not trigger a save either.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(AppStateTest, TrayCommands) {
    std::vector<std::string> clipboard;
    AppStateOptions options;
    options.local_links = [] { return std::vector<std::pair<uint32_t, uint8_t>>{{0xC0A80105, 1}}; };
    options.set_clipboard = [&](const std::string& t) { clipboard.push_back(t); };
    auto state = make(std::move(options));
    int opened = 0;
    state->open_main_window = [&] { ++opened; };
    auto tx = state->sender();

    tx.send(msg::Tray{uint8_t(TrayCommand::ToggleHosting)});
    ASSERT_TRUE(wait_until([&] { return state->hosting; }));
    EXPECT_TRUE(core::Config::load().host.enabled);

    tx.send(msg::Tray{uint8_t(TrayCommand::CopyAddress)});
    ASSERT_TRUE(wait_until([&] { return clipboard.size() == 1; }));
    EXPECT_EQ(clipboard[0], "ovrin Test-PC  地址 192.168.1.5  密码 " + state->config.host.password);

    tx.send(msg::Tray{uint8_t(TrayCommand::OpenMainWindow)});
    ASSERT_TRUE(wait_until([&] { return opened == 1; }));

    // Disconnect: stops the running session and the peer.
    state->start_session(test::request_to("10.0.0.2", "1", 47800), true);
    // Sent ahead of Disconnect from the same thread, so the peer is already known when the command
    // is handled.
    tx.send(msg::HostPeer{"viewer"});
    tx.send(msg::Tray{uint8_t(TrayCommand::Disconnect)});
    ASSERT_TRUE(wait_until([&] { return !state->session; }));
    // The start comes from the first ToggleHosting and the disconnect from the Disconnect command.
    // Only the port is checked in the start entry.
    EXPECT_THAT(fake.host->calls(),
                ElementsAre(::testing::StartsWith("start 47800 "), "disconnect"));

    tx.send(msg::Tray{uint8_t(TrayCommand::ToggleHosting)});
    ASSERT_TRUE(wait_until([&] { return !state->hosting; }));
    EXPECT_FALSE(state->peer);

    tx.send(msg::Tray{7});  // any value past 4 quits
    ASSERT_TRUE(wait_until([&] { return quits == 1; }));
}

}  // namespace
}  // namespace ovrin::ui
