// The C boundary itself: plain C11 declarations, exactly the qv_* names exported unmangled,
// texts released with qv_free, events that cannot get lost or unwind, refusals before the host
// engine is touched, and the log redirection of qv_redirect_logs. Run under ASan/LSan as unit
// tests, so a text freed the wrong way or never freed shows.
#include "bridge/boundary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/computer_name.h"
#include "base/main_queue.h"
#include "bridge/documents.h"
#include "bridge/log_redirect.h"
#include "bridge/qv.h"
#include "core/interface_kinds.h"
#include "platform/hevc_probe.h"
#include "support/process.h"

extern "C" int qv_c11_function_count(void);

namespace ovrin::bridge {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes a returned text: copies it and releases it the only allowed way.
std::optional<std::string> take(char* text) {
    if (!text) return std::nullopt;
    std::string s = text;
    qv_free(text);
    return s;
}

std::set<std::string> declaredNames() {
    std::set<std::string> names;
    std::string header = slurp(OVRIN_QV_HEADER);
    std::regex decl(R"(\b(qv_[a-z_]+)\()");
    for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(QvBoundary, TheHeaderIsPlainC11AndEveryFunctionLinksWithItsType) {
    EXPECT_EQ(qv_c11_function_count(), 25);
    EXPECT_EQ(declaredNames().size(), 25u);
}

TEST(QvBoundary, TheLibraryExportsExactlyTheQvNamesUnmangled) {
    std::string out =
        test::shellOutput(std::string("nm -g --defined-only '") + OVRIN_BRIDGE_LIBRARY + "'");
    ASSERT_FALSE(out.empty());
    std::set<std::string> unmangled;
    std::set<std::string> functions;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>"; archive member headers and blank lines have fewer fields.
        std::istringstream fields(line);
        std::string addr, type, name;
        if (!(fields >> addr >> type >> name)) continue;
        if (name.rfind("_Z", 0) == 0) continue;  // C++ names stay inside the program
        // The compiler's own helpers (DW.ref.__gxx_personality_v0) are no C identifiers.
        if (name.find('.') != std::string::npos) continue;
        // Qt's headers plant their version tag in every object that includes them.
        if (name.rfind("qt_", 0) == 0) continue;
        unmangled.insert(name);
        if (type == "T") functions.insert(name);
    }
    EXPECT_EQ(unmangled, declaredNames());
    EXPECT_EQ(functions, declaredNames());
}

TEST(QvBoundary, ReturnedTextsAreHeapCopiesReleasedWithQvFree) {
    qv_free(nullptr);
    auto name = take(qv_computer_name());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, computerName());
    EXPECT_EQ(take(qv_interface_kinds()), interfaceKindsText(core::read_interface_kinds()));
    auto addrs = take(qv_local_addresses());
    ASSERT_TRUE(addrs);
    if (!addrs->empty()) {
        EXPECT_NE(addrs->back(), '\n');
        EXPECT_TRUE(std::regex_search(*addrs, std::regex(R"(^\d+\.\d+\.\d+\.\d+ \(.+\))")))
            << *addrs;
    }
    EXPECT_EQ(take(qv_viewer_state()), "null");
    EXPECT_EQ(qv_permissions() & ~3u, 0u);
    EXPECT_EQ(qv_hevc_decode_supported(), platform::hevcDecodeSupported());
}

struct Received {
    std::vector<std::string> texts;
    static void record(void* ctx, const char* json) {
        static_cast<Received*>(ctx)->texts.emplace_back(json);
    }
    static void raise(void*, const char*) { throw std::runtime_error("application callback"); }
};

TEST(QvBoundary, AClosedEventIsNeverDroppedOthersAreWhenTheirDocumentFails) {
    Received r;
    auto broken = []() -> nlohmann::json { throw std::runtime_error("cannot build"); };
    sendEvent(Received::record, &r, "cmd", broken);
    EXPECT_TRUE(r.texts.empty());
    sendEvent(Received::record, &r, "closed", broken);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], R"({"event":"closed","error":null})");
    // Text that is not UTF-8 is replaced, not a failure.
    sendEvent(Received::record, &r, "closed", [] { return closedEvent("\xff"); });
    ASSERT_EQ(r.texts.size(), 2u);
    EXPECT_EQ(r.texts[1], "{\"error\":\"\xEF\xBF\xBD\",\"event\":\"closed\"}");
    // Neither a missing callback nor one that throws unwinds into the engine.
    EXPECT_NO_THROW(sendEvent(nullptr, nullptr, "closed", [] { return cmdEvent(1); }));
    EXPECT_NO_THROW(sendEvent(Received::raise, nullptr, "cmd", [] { return cmdEvent(1); }));
}

// Without a Qt application no event loop could ever deliver a viewer's events (qv_init routes
// them to Qt's, as the program does first): "closed" comes before the open returns.
TEST(QvBoundary, WithoutAQtApplicationAViewerIsClosedBeforeOpenReturns) {
    qv_init();
    Received r;
    const uint64_t h =
        qv_viewer_open(R"({"host":"127.0.0.1","port":9,"password":"pw"})", Received::record, &r);
    EXPECT_NE(h, 0u);
    ASSERT_EQ(r.texts.size(), 1u);
    const auto closed = nlohmann::json::parse(r.texts[0]);
    EXPECT_EQ(closed["event"], "closed");
    ASSERT_TRUE(closed["error"].is_string());
    EXPECT_NE(closed["error"], "参数错误");
    setMainQueue(nullptr);
}

TEST(QvBoundary, HostFunctionsBeforeAnyStartDoNothing) {
    qv_host_stop();
    qv_host_disconnect();
    qv_host_set_password("123456");
    qv_host_shutdown();
    qv_request_permissions();
    qv_open_permission_settings(1);
    SUCCEED();
}

TEST(QvBoundary, BadPortsAndEmptyPasswordsAreRefusedAndLeaveNoHost) {
    Received r;
    const struct {
        uint16_t port;
        const char* password;
        const char* error;
    } cases[] = {
        // The app shows a refused port's text as it is: in its own words.
        {0, "123456", "端口 0 不能用（可用 1–65533）"},
        {65534, "123456", "端口 65534 不能用（可用 1–65533）"},
        {65535, "123456", "端口 65535 不能用（可用 1–65533）"},
        {47800, "", "empty password"},
        {47800, nullptr, "empty password"},
    };
    for (const auto& c : cases) {
        auto error = take(qv_host_start(c.port, c.password, Received::record, &r));
        ASSERT_TRUE(error) << c.port;
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
    // Nothing was kept: the host functions still have no host to act on.
    EXPECT_EQ(qv_host_port(), 0);
    EXPECT_EQ(qv_host_discovery_port(), 0);
    qv_host_disconnect();
    qv_host_stop();
    EXPECT_TRUE(r.texts.empty());
}

TEST(LogRedirect, InstalledMeansOutsideTheBuildTree) {
    EXPECT_FALSE(runsInstalled("/b/build/bin/ovrin", "/b/build"));
    EXPECT_FALSE(runsInstalled("/b/build/bin/../bin/ovrin", "/b/build/"));
    EXPECT_TRUE(runsInstalled("/usr/bin/ovrin", "/b/build"));
    EXPECT_TRUE(runsInstalled("/b/build2/ovrin", "/b/build"));
    EXPECT_FALSE(runsInstalled("", "/b/build"));
}

class QvInit : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qv_init_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "opt" / "bin");
        installed_ = root_ / "opt" / "bin" / "qv_init_probe";
        fs::copy_file(test::builtProgram("qv_init_probe"), installed_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the probe with its state folder under the temporary root; returns its exit status.
    std::unique_ptr<test::Process> run(const std::string& program, const std::string& arg = "") {
        std::vector<std::string> argv = {program};
        if (!arg.empty()) argv.push_back(arg);
        test::Process::Options o;
        o.env = {{"HOME", root_.string()}, {"XDG_STATE_HOME", (root_ / "state").string()}};
        auto p = test::Process::start(argv, o);
        auto status = p->wait(std::chrono::seconds(20));
        EXPECT_EQ(status, std::optional<int>(0));
        return p;
    }
    fs::path logDir() const { return root_ / "state" / "ovrin"; }

    fs::path root_, installed_;
};

TEST_F(QvInit, FromTheBuildTreeNothingIsRedirectedAndStdoutIsLineBuffered) {
    auto p = run(test::builtProgram("qv_init_probe"));
    EXPECT_EQ(p->stdoutText(), "stdout line-buffered=1\n");
    EXPECT_EQ(p->stderrText(), "stderr line\n");
    EXPECT_FALSE(fs::exists(logDir()));
}

TEST_F(QvInit, InstalledWithoutATerminalBothStreamsGoToHostLogAndTheOldOneMovesAside) {
    auto first = run(installed_);
    EXPECT_EQ(first->stdoutText(), "");
    EXPECT_EQ(first->stderrText(), "");
    EXPECT_EQ(slurp(logDir() / "host.log"), "stdout line-buffered=1\nstderr line\n");
    EXPECT_FALSE(fs::exists(logDir() / "host.old.log"));

    std::ofstream(logDir() / "host.log", std::ios::app) << "first run\n";
    run(installed_);
    EXPECT_EQ(slurp(logDir() / "host.old.log"), "stdout line-buffered=1\nstderr line\nfirst run\n");
    EXPECT_EQ(slurp(logDir() / "host.log"), "stdout line-buffered=1\nstderr line\n");
}

TEST_F(QvInit, InstalledWithStandardErrorOnATerminalNothingIsRedirected) {
    auto p = run(installed_, "tty");
    EXPECT_EQ(p->stdoutText(), "stdout line-buffered=1\n");
    EXPECT_FALSE(fs::exists(logDir()));
}

}  // namespace
}  // namespace ovrin::bridge
