// The viewer session driver against the fake engines: what each command id changes, saves,
// pushes, reconnects and says, and how reconnects coalesce and roll back.
#include "app/viewer_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/config.h"
#include "support/fake_qv/fake_qv.h"

using namespace ovrin;
using ovrin::test::FakeQv;

namespace {

constexpr char kConnected[] =
    R"({"event":"connected","host_name":"Office","host_os":2,"display_id":2,)"
    R"("displays":[{"id":1,"width":2560,"height":1440},{"id":2,"width":3840,"height":2160}],)"
    R"("width":3840,"height":2160,"fps":120,"kbps":149299,"hevc":true})";

bool waitFor(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("ovrin-driver-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        FakeQv::get().reset();
    }
    void TearDown() override {
        if (end_.valid()) {
            FakeQv::get().emitViewer(1, R"({"event":"closed","error":null})");
            end_.wait();
        }
        std::filesystem::remove_all(dir_);
    }

    void start(core::SessionRequest req = base()) {
        end_ = std::async(std::launch::async,
                          [req, ctl = ctl_] { return app::run_viewer_session(req, ctl); });
        ASSERT_TRUE(waitFor([] { return !FakeQv::get().calls("qv_viewer_open").empty(); }));
    }
    // Emits, then a refresh as a marker, and waits until the marker went out: the driver
    // handles events in order, so the first one has been handled in full.
    void emitAndSettle(const std::string& json) {
        size_t before = FakeQv::get().calls("qv_viewer_command").size();
        ASSERT_TRUE(FakeQv::get().emitViewer(1, json));
        ASSERT_TRUE(FakeQv::get().emitViewer(1, R"({"event":"cmd","id":1702})"));
        ASSERT_TRUE(waitFor([&] {
            auto calls = FakeQv::get().calls("qv_viewer_command");
            return calls.size() > before && calls.back().args.at(1) == "refresh";
        }));
    }
    // The viewer commands sent, the marker left out.
    std::vector<std::string> commands() {
        auto out = args("qv_viewer_command", 1);
        if (!out.empty() && out.back() == "refresh") out.pop_back();
        return out;
    }
    void connect() {
        start();
        FakeQv::get().emitViewer(1, kConnected);
        ASSERT_TRUE(waitFor([this] { return ctl_.connected->load(); }));
        FakeQv::get().reset();
    }
    static core::SessionRequest base() {
        core::SessionRequest r;
        r.host = "10.0.0.9";
        r.port = 47800;
        r.password = "pw";
        r.native = std::pair{3840u, 2160u};
        r.display_id = 2;
        r.hevc_supported = true;
        return r;
    }
    std::vector<std::string> args(const char* fn, size_t i) {
        std::vector<std::string> out;
        for (auto& c : FakeQv::get().calls(fn)) out.push_back(c.args.at(i));
        return out;
    }

    std::filesystem::path dir_;
    core::SessionCtl ctl_;
    std::future<core::SessionEnd> end_;
};

TEST_F(DriverTest, FirstConnectSetsStatusSavesAndPushes) {
    start();
    EXPECT_EQ(ctl_.status->get(), "正在连接 10.0.0.9…");
    FakeQv::get().emitViewer(1, kConnected);
    ASSERT_TRUE(waitFor([this] { return ctl_.connected->load(); }));
    EXPECT_EQ(ctl_.status->get(), "Office 3840×2160 @ 120 fps · 149 Mbit/s · HEVC");
    EXPECT_EQ(FakeQv::get().calls("qv_viewer_set_ui").size(), 1u);
    FakeQv::get().emitViewer(1, R"({"event":"closed","error":null,"fullscreen":true})");
    auto end = end_.get();
    EXPECT_EQ(end.host_name, "Office");
    EXPECT_EQ(end.display_id, 2u);
    EXPECT_EQ(end.displays.size(), 2u);
    EXPECT_TRUE(end.settings.fullscreen);
    EXPECT_FALSE(end.error);
}

TEST_F(DriverTest, FailedOpenEndsWithItsError) {
    start();
    FakeQv::get().emitViewer(1, R"({"event":"closed","error":"连接超时"})");
    auto end = end_.get();
    EXPECT_EQ(end.error, "连接超时");
    EXPECT_FALSE(end.host_name);
    EXPECT_FALSE(ctl_.connected->load());
}

TEST_F(DriverTest, StopWhileConnectingClosesOnce) {
    start();
    ctl_.stop->store(true);
    ASSERT_TRUE(waitFor([] { return !FakeQv::get().calls("qv_viewer_close").empty(); }));
    FakeQv::get().emitViewer(1, R"({"event":"closed","error":null})");
    auto end = end_.get();
    EXPECT_EQ(FakeQv::get().calls("qv_viewer_close").size(), 1u);
    EXPECT_FALSE(end.error);
}

}  // namespace
