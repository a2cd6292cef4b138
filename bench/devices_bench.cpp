// What one scan result costs the devices page: the first render of N found hosts (up to the
// cap), and a later notify where nothing changed. Offscreen Qt; run `bench_devices`.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <memory>
#include <string>

#include "ui/main_view.h"
#include "ui/state.h"

namespace {

using namespace ovrin::ui;

std::vector<ovrin::core::discovery::Found> hosts(int n, int salt) {
    std::vector<ovrin::core::discovery::Found> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        out[size_t(i)].name = "host-" + std::to_string(i + salt);
        out[size_t(i)].addr = 0x0A000000u + uint32_t(i);
        out[size_t(i)].port = 47800;
        out[size_t(i)].local_link = "有线";
    }
    return out;
}

std::unique_ptr<AppState> make_state() {
    AppStateOptions options;
    options.start_scanner = false;
    options.quit = [] {};
    return std::make_unique<AppState>(PlatformHooks{}, std::move(options));
}

// A new list of N hosts replacing an empty one: rows are created.
void BM_FirstRender(benchmark::State& st) {
    auto state = make_state();
    MainView view(*state);
    for (auto _ : st) {
        state->on_msg(ovrin::ui::msg::Found{hosts(int(st.range(0)), 0)});
        QApplication::processEvents();
        st.PauseTiming();
        state->on_msg(ovrin::ui::msg::Found{{}});
        QApplication::processEvents();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_FirstRender)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Every host renamed: each row rewritten in place.
void BM_AllChanged(benchmark::State& st) {
    auto state = make_state();
    MainView view(*state);
    int salt = 0;
    state->on_msg(ovrin::ui::msg::Found{hosts(int(st.range(0)), salt)});
    for (auto _ : st) {
        state->on_msg(ovrin::ui::msg::Found{hosts(int(st.range(0)), ++salt)});
        QApplication::processEvents();
    }
}
BENCHMARK(BM_AllChanged)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A notify with the same list: nothing to rewrite.
void BM_Unchanged(benchmark::State& st) {
    auto state = make_state();
    MainView view(*state);
    state->on_msg(ovrin::ui::msg::Found{hosts(int(st.range(0)), 0)});
    for (auto _ : st) {
        state->notify();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_Unchanged)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", "/tmp/ovrin-bench-devices", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/ovrin-bench-devices/config", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
