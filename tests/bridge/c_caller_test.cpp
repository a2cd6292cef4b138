// A strict C11 program hosting through the C interface the way qv.h asks (qv_init first, on the
// main thread), that blocks SIGTERM, SIGINT and SIGHUP only after qv_init and takes them through
// a signalfd in its own loop: whatever threads the library started by then, a stop sent to the
// process reaches that loop. Its viewer holds Left Ctrl, Left Shift and the left button; on the
// signal the program shuts the host down: the viewer gets its Bye, the telemetry records the
// session's end, nothing stays held, and the program ends with 0. Each signal once on a quiet
// machine and once with every core busy.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/x11_recorder.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "wire/control.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "135790";  // the C program's

struct StopCase {
    const char* name;
    int signal;
};

const StopCase kStops[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CCallerSignals : public ::testing::TestWithParam<StopCase> {
  protected:
    void SetUp() override { home_ = freshTestFolder("ovrin-c-caller"); }
    void TearDown() override {
        if (!home_.empty()) fs::remove_all(home_);
    }

    // One round; empty when everything held, else what went wrong.
    std::string round(int signal, int n) {
        std::string why;
        auto desktop = startChangingDesktop({640, 480, 24, {}}, 50ms, &why);
        if (!desktop) return "no X server: " + why;
        const fs::path home = home_ / ("round" + std::to_string(n));
        auto env = programEnv(home, desktop->xvfb->display());
        env.env["HOME"] = home.string();
        env.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        std::unique_ptr<Process> caller;
        uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && !caller; ++attempt) {
            port = freePortTriple();
            caller = Process::start({builtProgram("qv_c11_caller"), std::to_string(port)}, env);
            if (caller && !caller->waitForOutput("hosting", 30s)) caller.reset();
        }
        if (!caller) return "the C program did not host";
        auto output = [&] { return caller->stdoutText() + caller->stderrText(); };

        ::setenv("DISPLAY", desktop->xvfb->display().c_str(), 1);
        auto client = TestClient::connect(viewerOptions(port, kPassword, 4000), &why);
        if (!client || client->ack().status != 0)
            return "the viewer did not get in: " + why + "\n" + output();
        client->startMedia();
        if (!client->waitForFrameCount(1, 30s)) return "no picture\n" + output();
        auto rec = EventRecorder::open(false);
        if (!rec) return "no X connection of the test";
        auto held = [&] { return heldCtrlShiftButtons(*rec); };
        client->sendKey(29, true);  // Left Ctrl
        client->sendKey(42, true);  // Left Shift
        client->sendMouseButton(0, true, 100, 100);
        if (!waitUntil([&] { return held() == kCtrlShiftButtonHeld; }, 30s))
            return "the viewer's keys and button never went down:" + held() + "\n" + output();

        ::kill(caller->pid(), signal);
        const auto status = caller->wait(20s);
        if (!status) return "still running after the signal\n" + output();
        if (*status != 0)
            return "ended with status " + std::to_string(*status) + " (128 + signal: killed)\n" +
                   output();
        if (caller->stdoutText().find("signal " + std::to_string(signal)) == std::string::npos)
            return "the program's own loop never took the signal\n" + output();
        const auto bye = client->waitForControl(wire::ControlMessageType::Bye, 10s);
        if (!bye) return "the viewer got no Bye\n" + output();
        if (fileText(home / "ovrin" / "telemetry.jsonl").find(R"("session_end")") ==
            std::string::npos)
            return "no session_end in the telemetry\n" + output();
        if (!waitUntil([&] { return held().empty(); }, 10s))
            return "still held after the program ended:" + held();
        return {};
    }

    fs::path home_;
};

TEST_P(CCallerSignals, AStopReachesTheCallersLoopWhichShutsTheHostDown) {
    const StopCase& c = GetParam();
    std::string fault = round(c.signal, 0);
    EXPECT_TRUE(fault.empty()) << "quiet: " << fault;
    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held()) GTEST_SKIP() << "another test kept every core busy for three minutes";
    auto hogs = busyLoopOnEveryCore(std::chrono::seconds(120));
    fault = round(c.signal, 1);
    EXPECT_TRUE(fault.empty()) << "every core busy: " << fault;
}

INSTANTIATE_TEST_SUITE_P(Signals, CCallerSignals, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::test
