// The viewer through qv.h against a real ovrin-host on loopback: a private Xvfb for the host,
// the viewer window on Qt's offscreen platform with the event loop as the main thread. Each round
// opens a viewer and times "connected" and the first picture painted, then reconnects it with
// another frame rate and times "reconnected", then closes it. Prints one JSON line with p50/p95
// in ms.
//   bench_viewer_open [rounds=20]
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "bridge/qv.h"
#include "support/host_program.h"
#include "support/xvfb.h"
#include "viewer/window/viewer_view.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Collects the event names a viewer reports through its callback so the main loop can poll for
// them. One instance is made per round and its address goes to the viewer as ctx. The mutex lets
// record run on another thread than the one calling has.
struct Events {
    std::mutex mu;
    std::vector<std::string> names;
    static void record(void* ctx, const char* text) {
        auto* e = static_cast<Events*>(ctx);
        // With exceptions turned off, text that is not valid JSON gives a non-object and is stored
        // as an empty name, which matches none of the events waited for.
        json doc = json::parse(text, nullptr, false);
        std::lock_guard lk(e->mu);
        e->names.push_back(doc.is_object() ? doc.value("event", "") : "");
    }
    bool has(const std::string& name) {
        std::lock_guard lk(mu);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

// Keeps the Qt event loop turning while waiting, since nothing else runs it here. The condition is
// tested before the clock, so one that turns true during the last pass still counts.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Sums the frames of the visible windows only, so the total can fall when a window goes. Callers
// therefore compare it with a baseline taken just beforehand.
uint64_t painted() {
    uint64_t n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            if (auto* v = w->findChild<viewer::ViewerView*>()) n += v->paintedFrames();
    return n;
}

std::string params(uint16_t port, int fps) {
    return json{{"host", "127.0.0.1"},   {"port", port},        {"password", "bench"},
                {"width", 1280},         {"height", 720},       {"fps", fps},
                {"kbps", 20000},         {"hevc", false},       {"audio", false},
                {"clipboard", false},    {"display_id", 0},     {"cursor_in_video", false},
                {"swap_ctrl_cmd", true}, {"show_stats", false}, {"show_toolbar", true},
                {"edge_pos", 0.5},       {"fullscreen", false}}
        .dump();
}

// Gives null for no samples, which also keeps ms.size() - 1 from wrapping. The percentile index is
// p times the count, cut down to a whole number: 20 samples give index 10 for p50 and 19, the
// largest, for p95.
json summary(std::vector<double> ms) {
    if (ms.empty()) return nullptr;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
    return {{"p50_ms", at(0.5)}, {"p95_ms", at(0.95)}, {"max_ms", ms.back()}};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    // The final 0 keeps a value already set in the environment.
    setenv("OVRIN_BUILD_DIR", OVRIN_BENCH_PROGRAMS, 0);
    std::string why;
    auto hostX = Xvfb::start({1280, 720, 24, {}}, &why);
    // A machine without Xvfb ends with status 0, while a host that fails to start ends with 1.
    if (!hostX) {
        std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
        return 0;
    }
    hostX->output("xsetroot -solid '#2080f0'");
    const auto home = std::filesystem::temp_directory_path() /
                      ("ovrin-bench-viewer-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    uint16_t port = 0;
    auto host = startHostProgram(port, "bench", programEnv(home, hostX->display()),
                                 {"--telemetry-log", ""});
    if (!host) {
        std::fprintf(stderr, "ovrin-host did not start\n");
        return 1;
    }

    // Qt picks its platform when QApplication is constructed, so this has to come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to these, so they must live as long as app does.
    int qargc = 1;
    char name[] = "bench_viewer_open";
    char* qargv[] = {name, nullptr};
    QApplication app(qargc, qargv);
    qv_init();

    std::vector<double> connected, picture, reconnected;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        Events events;
        const uint64_t before = painted();
        const uint64_t t0 = monotonicUs();
        const uint64_t h = qv_viewer_open(params(port, 60).c_str(), &Events::record, &events);
        // Waiting for either event ends a refused connection early instead of after 20 s. A viewer
        // that connected but has already closed counts as a failure too.
        if (!pumpUntil([&] { return events.has("connected") || events.has("closed"); }) ||
            events.has("closed")) {
            ++failures;
            pumpUntil([&] { return events.has("closed"); });
            continue;
        }
        connected.push_back((monotonicUs() - t0) / 1000.0);
        // Measured from t0 as well, so it includes the connecting time. A timeout here leaves out
        // the sample without adding to failures.
        if (pumpUntil([&] { return painted() > before; }))
            picture.push_back((monotonicUs() - t0) / 1000.0);
        const uint64_t t1 = monotonicUs();
        // The viewer was opened at 60 fps: round 0 asks for 30, round 1 for 60, and so on.
        qv_viewer_reconnect(h, params(port, i % 2 ? 60 : 30).c_str());
        if (pumpUntil(
                [&] { return events.has("reconnected") || events.has("reconnect_failed"); }) &&
            events.has("reconnected"))
            reconnected.push_back((monotonicUs() - t1) / 1000.0);
        else
            ++failures;
        // A picture of the new stream before the window goes.
        const uint64_t shown = painted();
        pumpUntil([&] { return painted() > shown; });
        qv_viewer_close(h);
        // The viewer holds the address of this round's events, so the wait keeps it in scope until
        // the close is recorded or 20 s pass.
        pumpUntil([&] { return events.has("closed"); });
    }
    json j{{"bench", "viewer_open"},
           {"rounds", rounds},
           {"failures", failures},
           {"open_to_connected", summary(connected)},
           {"open_to_first_picture", summary(picture)},
           {"reconnect_to_reconnected", summary(reconnected)}};
    std::printf("%s\n", j.dump().c_str());
    // The host was started with home in its environment, so it is released before that directory
    // is deleted.
    host.reset();
    std::filesystem::remove_all(home);
    return 0;
}
