// The real headless viewer streaming from a real ovrin-host on Xvfb, when the host ends the
// session: stopped by its operator, left without its X server, or both at a logout (the session
// manager's SIGTERM with the X server ending at the same moment, a few milliseconds later, or
// frozen and staying so). The host says why in a Bye and closes the connection right after it;
// the viewer must print the Bye's reason every time, never the close behind it, and a host
// asked to stop must be gone within a few seconds, in many rounds, first on a quiet machine and
// then beside a busy loop on every core. And a host that is frozen (SIGSTOP) when the viewer
// comes accepts the connection (the system does that for it) but never answers: the viewer must
// say so in plain words once its wait for the answer has passed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "base/clock.h"
#include "support/host_program.h"
#include "support/machine_load.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "246810";
// The end text of Bye 2, which a host sends when its session ended on its own side.
constexpr const char* kEndedOnHost = "被控端那边断开了连接";

enum class HostFate {
    stopped,           // SIGTERM: the host program ends its session and exits with 0
    xServerGone,       // its Xvfb killed: the host exits with 1
    frozenBefore,      // SIGSTOP before the viewer comes
    logout,            // SIGTERM, and its Xvfb SIGKILLed at the same instant
    xServerSoonAfter,  // SIGTERM, and its Xvfb SIGKILLed 10–50 ms later
    xServerFrozen,     // its Xvfb SIGSTOPped, then SIGTERM; the server stays frozen
};

// Within this long of its SIGTERM the host program has ended, whatever its X server does.
constexpr auto kStopBound = 10s;

struct EndCase {
    const char* name;
    HostFate fate;
    int quietRounds;
    int busyRounds;  // with every core busy
    // The host program's exit statuses allowed after the round (none: not awaited).
    std::vector<int> hostStatus;
    int viewerStatus;
    // What the viewer's standard error ends with.
    std::string errEnd;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kToldEnded = std::string("keyframes)\n") + kEndedOnHost + "\n";

const EndCase kCases[] = {
    {"HostStopped", HostFate::stopped, 8, 8, {0}, 0, kToldEnded},
    {"XServerGone", HostFate::xServerGone, 6, 6, {1}, 0, kToldEnded},
    // The client waits 15 s for the host's answer: one round says enough.
    {"HostFrozen",
     HostFate::frozenBefore,
     1,
     0,
     {},
     1,
     "error: waiting for HelloAck: the host did not answer within 15 s\n"},
    // At a logout the host may meet the X server's end while it stops (1) or not (0).
    {"Logout", HostFate::logout, 8, 8, {0, 1}, 0, kToldEnded},
    {"XServerSoonAfterStop", HostFate::xServerSoonAfter, 8, 8, {0, 1}, 0, kToldEnded},
    {"XServerFrozenAtStop", HostFate::xServerFrozen, 3, 3, {0, 1}, 0, kToldEnded},
};

class HeadlessHostEnd : public ::testing::TestWithParam<EndCase> {
  protected:
    void SetUp() override { home_ = freshTestFolder("ovrin-headless-host-end"); }
    void TearDown() override {
        if (home_.empty()) return;
        fs::remove_all(home_);
        std::error_code ec;
        fs::remove(home_.parent_path(), ec);  // the last case out removes the suite's folder
    }

    Process::Options env(const std::string& name, const std::string& display) {
        fs::create_directories(home_ / name);
        return programEnv(home_ / name, display);
    }

    // One round; empty when everything held, else what went wrong with both programs' output.
    std::string round(const EndCase& c, int n) {
        std::string why;
        auto desktop = startChangingDesktop({640, 480, 24, {}}, 20ms, &why);
        if (!desktop) return "no X server: " + why;
        uint16_t port = 0;
        auto host = startHostProgram(port, kPassword,
                                     env("host" + std::to_string(n), desktop->xvfb->display()));
        if (!host) return "the host did not start";
        if (c.fate == HostFate::frozenBefore) ::kill(host->pid(), SIGSTOP);

        const uint64_t began = monotonicUs();
        auto viewer =
            Process::start({builtProgram("ovrin"), "127.0.0.1", "--port", std::to_string(port),
                            "--password", kPassword, "--headless", "--seconds", "120"},
                           env("viewer" + std::to_string(n), ""));
        if (!viewer) return "the viewer did not start";
        // The viewer's few lines first: a long host log must not push them out of a report
        // that keeps only the head.
        auto log = [&] {
            return "\nviewer:\n" + viewer->stderrText() + "\nhost:\n" + host->stdoutText() +
                   host->stderrText();
        };
        if (c.fate != HostFate::frozenBefore) {
            // Streaming: its first statistics line is out, and the host's session has started
            // (the viewer streams a moment before; a stop in between is answered later).
            if (!waitUntil(
                    [&] {
                        return (viewer->stderrText().find(" fps ") != std::string::npos &&
                                host->stdoutText().find("session started for ") !=
                                    std::string::npos) ||
                               !viewer->running();
                    },
                    60s) ||
                !viewer->running()) {
                const bool streamed = viewer->stderrText().find(" fps ") != std::string::npos;
                const bool started =
                    host->stdoutText().find("session started for ") != std::string::npos;
                return std::string("the viewer did not stream (") +
                       (viewer->running() ? "still running" : "ended") +
                       (streamed ? ", streamed" : ", no statistics line") +
                       (started ? ", host session started)" : ", no host session start)") +
                       log();
            }
        }
        // The host is stopped, its X server ends or freezes, or both.
        std::optional<uint64_t> stoppedAt;
        switch (c.fate) {
            case HostFate::stopped:
                stoppedAt = monotonicUs();
                ::kill(host->pid(), SIGTERM);
                break;
            case HostFate::xServerGone:
                ::kill(desktop->xvfb->pid(), SIGTERM);
                desktop->painter.reset();
                break;
            case HostFate::frozenBefore:
                break;
            case HostFate::logout:
                stoppedAt = monotonicUs();
                ::kill(host->pid(), SIGTERM);
                desktop->xvfb->kill();
                break;
            case HostFate::xServerSoonAfter: {
                std::uniform_int_distribution<int> ms(10, 50);
                const auto after = std::chrono::milliseconds(ms(random_));
                stoppedAt = monotonicUs();
                ::kill(host->pid(), SIGTERM);
                std::this_thread::sleep_for(after);
                desktop->xvfb->kill();
                break;
            }
            case HostFate::xServerFrozen:
                ::kill(desktop->xvfb->pid(), SIGSTOP);
                stoppedAt = monotonicUs();
                ::kill(host->pid(), SIGTERM);
                break;
        }
        desktop->painter.reset();
        std::optional<int> hostStatus;
        uint64_t stopTookMs = 0;
        if (stoppedAt) {
            hostStatus = host->wait(30s);
            stopTookMs = (monotonicUs() - *stoppedAt) / 1000;
        }
        const auto viewerStatus = viewer->wait(60s);
        const uint64_t tookMs = (monotonicUs() - began) / 1000;
        if (c.fate == HostFate::frozenBefore) ::kill(host->pid(), SIGCONT);
        if (!c.hostStatus.empty() && !stoppedAt) hostStatus = host->wait(30s);
        // Frozen until its host is gone.
        desktop->xvfb->kill();

        const std::string err = viewer->stderrText();
        if (viewerStatus != c.viewerStatus)
            return "the viewer ended with " +
                   (viewerStatus ? std::to_string(*viewerStatus) : "nothing") + log();
        if (!err.ends_with(c.errEnd)) return "the viewer did not end with its reason" + log();
        if (!c.hostStatus.empty() &&
            (!hostStatus || std::ranges::find(c.hostStatus, *hostStatus) == c.hostStatus.end()))
            return "the host ended with " + (hostStatus ? std::to_string(*hostStatus) : "nothing") +
                   log();
        if (stoppedAt && std::chrono::milliseconds(stopTookMs) > kStopBound)
            return "the host ended " + std::to_string(stopTookMs) + " ms after its SIGTERM" + log();
        if (c.fate == HostFate::frozenBefore && (tookMs < 15'000 || tookMs > 15'000 + 15'000))
            return "the viewer gave up after " + std::to_string(tookMs) + " ms" + log();
        return {};
    }

    fs::path home_;
    std::minstd_rand random_{std::random_device{}()};
};

TEST_P(HeadlessHostEnd, TheViewerSaysWhyInEveryRound) {
    const EndCase& c = GetParam();
    int n = 0;
    auto rounds = [&](int count, const char* phase) {
        for (int i = 0; i < count; ++i, ++n) {
            const std::string fault = round(c, n);
            ASSERT_TRUE(fault.empty()) << phase << " round " << i << ": " << fault;
        }
    };
    rounds(c.quietRounds, "quiet");
    if (HasFatalFailure() || c.busyRounds == 0) return;

    EveryCoreTurn turn(std::chrono::seconds(180));
    if (!turn.held())
        GTEST_SKIP() << "another test kept every core of the machine busy for three minutes";
    const auto hogs = busyLoopOnEveryCore(std::chrono::seconds(300));
    rounds(c.busyRounds, "busy");
}

INSTANTIATE_TEST_SUITE_P(Fates, HeadlessHostEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ovrin::test
