// Start-up of the ovrin program, timed from its spawn as a separate process on a private X
// display under openbox (the two-display fixture of the whole-program tests):
// - "main_window": plain `ovrin` with a fresh configuration, until its main window is mapped;
// - "first_picture": `ovrin 127.0.0.1 --port … --password …` against an ovrin-host streaming a
//   test card from the second display, until the viewer window shows the card.
// The windows are watched by polling xdotool and grabbing the screen, so each time is late by up
// to one poll (its mean is printed as poll_ms). Prints one JSON line with p50/p95/max in ms.
//   bench_program_start [runs=7]
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <vector>

#include "e2e/two_screens.h"

namespace fs = std::filesystem;
using namespace ovrin::test;

namespace {

class Bench : public TwoScreens {
  public:
    using TwoScreens::kPassword;
    using TwoScreens::port;

    static bool up() {
        SetUpTestSuite();
        if (!skip.empty()) std::fprintf(stderr, "bench_program_start: %s\n", skip.c_str());
        return skip.empty();
    }
    static void down() { TearDownTestSuite(); }

    struct Sample {
        double ms = -1;  // negative: the condition never came
        int polls = 0;
    };

    // Spawns ovrin with `args` in a fresh home and waits for `shown` (given the pid) to hold.
    static Sample time(const std::vector<std::string>& args,
                       const std::function<bool(pid_t)>& shown) {
        const fs::path home =
            fs::temp_directory_path() / ("ovrin-bench-start-" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        Sample s;
        QElapsedTimer t;
        t.start();
        auto program = startOvrin(home, args);
        if (program &&
            pumpUntil([&] { return ++s.polls, shown(program->pid()); }, std::chrono::seconds(60)))
            s.ms = t.nsecsElapsed() / 1e6;
        program.reset();
        fs::remove_all(home);
        return s;
    }

    // A plain start opens no window but its main one (without a tray there is no icon): any
    // mapped window of the process is it. One xdotool run per poll.
    static bool mainWindowShown(pid_t pid) {
        return !viewerX
                    ->output("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                             " 2>/dev/null")
                    .empty();
    }

    // The viewer window is looked up until found; then each poll is one grab of it.
    static std::function<bool(pid_t)> viewerShowsCard() {
        return [id = std::optional<std::string>()](pid_t pid) mutable {
            if (!id) id = viewerWindowOf(pid);
            if (!id) return false;
            const QImage shot = grabWindow(*id);
            const auto card = findCard(shot, 8);
            return card && card->width() > shot.width() / 2;
        };
    }
};

nlohmann::json summary(std::vector<Bench::Sample> samples) {
    std::vector<double> ms;
    double polls = 0;
    for (const auto& s : samples)
        if (s.ms >= 0) {
            ms.push_back(s.ms);
            polls += s.polls;
        }
    nlohmann::json j{{"runs", samples.size()}, {"failed", samples.size() - ms.size()}};
    if (ms.empty()) return j;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
    j["p50_ms"] = at(0.5);
    j["p95_ms"] = at(0.95);
    j["max_ms"] = ms.back();
    j["poll_ms"] = polls > 0 ? std::accumulate(ms.begin(), ms.end(), 0.0) / polls : 0.0;
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (!Bench::up()) {
        Bench::down();
        return 0;
    }
    std::vector<Bench::Sample> main, picture;
    for (int i = 0; i < runs; ++i) main.push_back(Bench::time({}, Bench::mainWindowShown));
    for (int i = 0; i < runs; ++i)
        picture.push_back(Bench::time(
            {"127.0.0.1", "--port", std::to_string(Bench::port), "--password", Bench::kPassword},
            Bench::viewerShowsCard()));
    nlohmann::json j{{"bench", "program_start"},
                     {"main_window", summary(main)},
                     {"first_picture", summary(picture)}};
    std::printf("%s\n", j.dump().c_str());
    Bench::down();
    return 0;
}
