// Capture cost per frame (MIT-SHM grab + BGRA->I420, optionally scaled) on a private Xvfb, with
// a change drawn before every grab so each one yields a complete frame. Goals: under 1 ms at
// 1920x1080 and under 3 ms at 3840x2160. `--benchmark_format=json` for machine-readable output.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/displays.h"
#include "platform/screen_grabber.h"
#include "support/xvfb.h"

namespace {

using ovrin::platform::ScreenGrabber;

struct Screen {
    std::unique_ptr<ovrin::test::Xvfb> xvfb;
    Display* draw = nullptr;
    GC gc{};
    uint32_t monitorId = 0;
    unsigned long colour = 0;

    Screen(int w, int h) {
        ovrin::test::Xvfb::Options o;
        o.width = w;
        o.height = h;
        std::string why;
        xvfb = ovrin::test::Xvfb::start(o, &why);
        if (!xvfb) {
            std::fprintf(stderr, "Xvfb: %s\n", why.c_str());
            return;
        }
        draw = XOpenDisplay(nullptr);
        gc = XCreateGC(draw, DefaultRootWindow(draw), 0, nullptr);
        auto src = ovrin::platform::DisplaySource::create();
        if (src)
            if (auto mons = (*src)->monitors(); mons && !mons->empty())
                monitorId = mons->front().id;
    }
    ~Screen() {
        if (draw) {
            XFreeGC(draw, gc);
            XCloseDisplay(draw);
        }
    }
    // A small change somewhere on the screen; synced so the damage is reported before the grab.
    void change() {
        XSetForeground(draw, gc, colour = (colour + 0x010203) & 0xFFFFFF);
        XFillRectangle(draw, DefaultRootWindow(draw), gc, static_cast<int>(colour % 512), 64, 256,
                       256);
        XSync(draw, False);
    }
};

void grabChanged(benchmark::State& state, int w, int h, int outW, int outH) {
    Screen screen(w, h);
    if (!screen.draw) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto g = ScreenGrabber::create({screen.monitorId, outW, outH, false});
    if (!g) {
        state.SkipWithError(g.error().text().c_str());
        return;
    }
    (*g)->grab();  // warm: the first grab maps the buffers
    int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.change();
        state.ResumeTiming();
        auto r = (*g)->grab();
        frames += r.outcome == ScreenGrabber::Outcome::frame;
        benchmark::DoNotOptimize(r.frame);
    }
    state.counters["complete_frames"] = static_cast<double>(frames);
}

void grabIdle(benchmark::State& state) {
    Screen screen(1920, 1080);
    if (!screen.draw) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto g = ScreenGrabber::create({screen.monitorId, 1920, 1080, false});
    if (!g) {
        state.SkipWithError(g.error().text().c_str());
        return;
    }
    (*g)->grab();
    for (auto _ : state) benchmark::DoNotOptimize((*g)->grab().outcome);
}

BENCHMARK_CAPTURE(grabChanged, 1920x1080, 1920, 1080, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grabChanged, 3840x2160, 3840, 2160, 3840, 2160)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(grabChanged, 3840x2160_to_1920x1080, 3840, 2160, 1920, 1080)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(grabIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
