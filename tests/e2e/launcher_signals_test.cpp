// Both programs started the way an operator keeps them running past a terminal: under `nohup`
// (SIGHUP ignored) or as a shell's background job (SIGINT ignored). The ignored signal then
// arrives; the viewer in control keeps its stream, a new viewer still gets in, and only a signal
// the launcher left alone (SIGTERM) ends the program, the normal way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/host_program.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "246810";

struct Launch {
    const char* name;
    bool app;  // `ovrin --background` hosting from its configuration, else ovrin-host
    std::vector<std::string> launcher;
    int signal;
};

// `sh -c 'trap "" INT; exec …'` leaves SIGINT ignored across the exec, as a non-interactive
// shell does for a job it puts in the background.
const Launch kLaunches[] = {
    {"HostUnderNohupGetsSighup", false, {"nohup"}, SIGHUP},
    {"HostAsBackgroundJobGetsSigint",
     false,
     {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""},
     SIGINT},
    {"AppUnderNohupGetsSighup", true, {"nohup"}, SIGHUP},
    {"AppAsBackgroundJobGetsSigint", true, {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}, SIGINT},
};

void PrintTo(const Launch& c, std::ostream* os) {
    *os << c.name;
}

// True once no thread of `pid` has `sig` pending: it was delivered or, ignored, dropped. A quit
// it triggered is then already on its way.
bool signalTaken(pid_t pid, int sig) {
    const uint64_t bit = uint64_t{1} << (sig - 1);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
            if (std::stoull(line.substr(7), nullptr, 16) & bit) return false;
        }
    }
    return true;
}

class LauncherSignals : public ::testing::TestWithParam<Launch> {
  protected:
    void SetUp() override {
        std::string why;
        auto desktop = startChangingDesktop({640, 480, 24, {}}, 100ms, &why);
        ASSERT_TRUE(desktop) << why;
        desktop_ = std::move(*desktop);
        home_ = freshTestFolder("ovrin-launcher-signals");
    }
    void TearDown() override {
        program_.reset();
        desktop_.painter.reset();
        desktop_.xvfb.reset();
        if (!home_.empty()) fs::remove_all(home_);
    }

    // Starts the program under the launcher and returns once a viewer could connect; sets port_.
    std::unique_ptr<TestClient> startAndConnect() {
        const Launch& l = GetParam();
        auto env = programEnv(home_, desktop_.xvfb->display());
        env.env["HOME"] = home_.string();
        env.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        std::unique_ptr<TestClient> client;
        for (int attempt = 0; attempt < 5 && !client; ++attempt) {
            port_ = freePortTriple();
            std::vector<std::string> argv = l.launcher;
            if (l.app) {
                fs::create_directories(home_ / "ovrin");
                std::ofstream(home_ / "ovrin" / "config.json")
                    << R"({"host": {"enabled": true, "port": )" << port_ << R"(, "password": ")"
                    << kPassword << R"("}})";
                argv.push_back(builtProgram("ovrin"));
                argv.push_back("--background");
            } else {
                for (const std::string& a :
                     {builtProgram("ovrin-host"), std::string("--port"), std::to_string(port_),
                      std::string("--password"), std::string(kPassword)})
                    argv.push_back(a);
            }
            program_ = Process::start(argv, env);
            if (!program_) continue;
            waitUntil(
                [&] {
                    client = TestClient::connect(viewerOptions(port_, kPassword, 4000));
                    return (client && client->ack().status == 0) || !program_->running();
                },
                20s);
            if (client && client->ack().status != 0) client.reset();
        }
        return client;
    }
    std::string output() const {
        return program_ ? program_->stdoutText() + program_->stderrText() : std::string();
    }

    ChangingDesktop desktop_;
    fs::path home_;
    uint16_t port_ = 0;
    std::unique_ptr<Process> program_;
};

TEST_P(LauncherSignals, AnIgnoredSignalLeavesItHostingAndSigtermStillEndsIt) {
    const Launch& l = GetParam();
    auto inControl = startAndConnect();
    ASSERT_TRUE(inControl) << "no viewer got in\n" << output();
    inControl->startMedia();
    ASSERT_TRUE(inControl->waitForFrameCount(1, 20s)) << output();

    ASSERT_EQ(::kill(program_->pid(), l.signal), 0);
    ASSERT_TRUE(waitUntil([&] { return signalTaken(program_->pid(), l.signal); }, 10s));

    // The viewer in control keeps getting new pictures of the changing screen, with no Bye.
    const size_t before = inControl->frames().size();
    EXPECT_TRUE(inControl->waitForFrameCount(before + 5, 20s)) << output();
    EXPECT_FALSE(inControl->waitForControl(wire::ControlMessageType::Bye, 0ms));
    inControl.reset();

    // A new viewer still gets in and receives the stream.
    std::string why;
    auto next = TestClient::connect(viewerOptions(port_, kPassword, 4000), &why);
    ASSERT_TRUE(next) << why << "\n" << output();
    EXPECT_EQ(next->ack().status, 0);
    next->startMedia();
    EXPECT_TRUE(next->waitForFrameCount(1, 20s)) << output();
    EXPECT_TRUE(program_->running()) << output();

    // A signal the launcher did not ignore still ends it the normal way.
    ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
    const auto status = program_->wait(20s);
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << output();
    EXPECT_EQ(*status, 0) << output();
    EXPECT_TRUE(next->waitForControl(wire::ControlMessageType::Bye, 10s));
}

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherSignals, ::testing::ValuesIn(kLaunches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::test
