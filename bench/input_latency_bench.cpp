// Key injection latency while the screen is captured: a private 1920x1080 Xvfb whose content
// changes as fast as xsetroot can set it, the host's screen capture running at 60 fps, and key
// presses injected through the host's input sink. Each sample runs from handing the press to the
// sink until an X client (a small focused window on its own connection and thread) receives the
// KeyPress; the time until the sink call returns (after its round trip) is reported beside it.
//
// Two modes, each with its own capture, on the same desktop:
//   shared_lock  - the earlier design, emulated: every injected event and every grab take one
//                  process-wide lock (the old X error-trap mutex), so input waits for a grab in
//                  flight. The lock here spans the whole grab (damage check, XShmGetImage and
//                  the I420 conversion), a little more than the old trap did.
//   own_path     - the product as it is: input on its own X connection, no lock shared with
//                  capture.
// Prints one JSON line per mode with p50/p95/max in µs and the capture rate reached.
//   bench_input_latency [samples=600] [mode=both|shared_lock|own_path]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/media/screen_capture.h"
#include "platform/displays.h"
#include "platform/input.h"
#include "platform/x11_recorder.h"
#include "support/host_program.h"

using namespace ovrin;
using namespace ovrin::test;
using namespace std::chrono_literals;

namespace {

// A grabber whose grabs hold `lock`, as every X error trap once did.
class LockedGrabber : public platform::ScreenGrabber {
  public:
    LockedGrabber(std::unique_ptr<platform::ScreenGrabber> inner, std::mutex& lock)
        : inner_(std::move(inner)), lock_(lock) {}
    Grab grab() override {
        std::lock_guard l(lock_);
        return inner_->grab();
    }
    bool notifiesChanges() const override { return inner_->notifiesChanges(); }
    bool waitForChange(uint64_t timeoutUs) override { return inner_->waitForChange(timeoutUs); }
    void interruptWait() override { inner_->interruptWait(); }
    void resize(int width, int height) override { inner_->resize(width, height); }
    platform::Monitor monitor() const override { return inner_->monitor(); }

  private:
    std::unique_ptr<platform::ScreenGrabber> inner_;
    std::mutex& lock_;
};

// An input sink whose events hold the same lock around their injection and round trip.
class LockedSink : public platform::InputSink {
  public:
    LockedSink(std::unique_ptr<platform::InputSink> inner, std::mutex& lock)
        : inner_(std::move(inner)), lock_(lock) {}
    void key(const platform::KeyStroke& s) override {
        std::lock_guard l(lock_);
        inner_->key(s);
    }
    void pointer(const platform::PointerEvent& e) override {
        std::lock_guard l(lock_);
        inner_->pointer(e);
    }
    void wheel(int vertical, int horizontal, uint64_t flags) override {
        std::lock_guard l(lock_);
        inner_->wheel(vertical, horizontal, flags);
    }
    std::optional<platform::ScreenPoint> pointerPosition() override {
        std::lock_guard l(lock_);
        return inner_->pointerPosition();
    }
    bool capsLock() override {
        std::lock_guard l(lock_);
        return inner_->capsLock();
    }
    void setCapsLock(bool on) override {
        std::lock_guard l(lock_);
        inner_->setCapsLock(on);
    }
    void end() override { inner_->end(); }

  private:
    std::unique_ptr<platform::InputSink> inner_;
    std::mutex& lock_;
};

// KeyPress arrival times at the watching X client, stamped on its own thread.
class KeyWatcher {
  public:
    explicit KeyWatcher(std::unique_ptr<EventRecorder> recorder)
        : recorder_(std::move(recorder)), thread_([this] { run(); }) {}
    ~KeyWatcher() {
        stop_ = true;
        thread_.join();
    }
    // The arrival time of KeyPress number `n` (counted from 1), or none after `timeout`.
    std::optional<uint64_t> waitForPress(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, timeout, [&] { return presses_.size() >= n; })) return std::nullopt;
        return presses_[n - 1];
    }

  private:
    void run() {
        while (!stop_) {
            auto e = recorder_->next(100ms);
            if (!e || e->kind != XInputEvent::keyPress) continue;
            const uint64_t now = monotonicUs();
            {
                std::lock_guard l(mu_);
                presses_.push_back(now);
            }
            cv_.notify_all();
        }
    }

    std::unique_ptr<EventRecorder> recorder_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<uint64_t> presses_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint64_t percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void run(const std::string& mode, int samples) {
    const bool shared = mode == "shared_lock";
    std::mutex trapLock;
    std::atomic<int> frames{0};
    auto capture =
        host::ScreenCapture::create([&](platform::FramePtr, uint64_t, uint64_t) { frames++; },
                                    [&](const platform::ScreenGrabber::Options& o)
                                        -> Result<std::unique_ptr<platform::ScreenGrabber>> {
                                        auto g = platform::ScreenGrabber::create(o);
                                        if (!g || !shared) return g;
                                        return std::unique_ptr<platform::ScreenGrabber>(
                                            new LockedGrabber(std::move(*g), trapLock));
                                    },
                                    []() -> Result<std::vector<platform::Monitor>> {
                                        auto source = platform::DisplaySource::create();
                                        if (!source) return std::unexpected(source.error());
                                        return (*source)->monitors();
                                    });
    std::unique_ptr<platform::InputSink> sink = platform::createInputSink();
    if (!sink) {
        std::fprintf(stderr, "no input sink\n");
        return;
    }
    if (shared) sink = std::make_unique<LockedSink>(std::move(sink), trapLock);
    auto recorder = EventRecorder::open(false);
    if (!recorder) {
        std::fprintf(stderr, "no recording X client\n");
        return;
    }
    KeyWatcher watcher(std::move(recorder));
    auto monitors = capture->shareableContent();
    capture->start(monitors.front(), monitors.front().width, monitors.front().height, 60, false,
                   false);
    std::this_thread::sleep_for(500ms);

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gapUs(2000, 6000);
    std::vector<uint64_t> delivered, returned;
    int lost = 0;
    const int framesBefore = frames.load();
    const uint64_t start = monotonicUs();
    for (int i = 1; i <= samples; ++i) {
        const uint64_t t0 = monotonicUs();
        sink->key({30, true, false, 0});
        returned.push_back(monotonicUs() - t0);
        if (auto seen = watcher.waitForPress(static_cast<size_t>(i - lost), 2s))
            delivered.push_back(*seen - t0);
        else
            ++lost;
        sink->key({30, false, false, 0});
        // Off the capture's cadence, so samples fall anywhere in its frame interval.
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
    }
    const double seconds = static_cast<double>(monotonicUs() - start) / 1e6;
    const int captured = frames.load() - framesBefore;
    capture->stop();
    nlohmann::json j{{"bench", "input_latency"},
                     {"mode", mode},
                     {"samples", delivered.size()},
                     {"lost", lost},
                     {"delivered_p50_us", percentile(delivered, 0.5)},
                     {"delivered_p95_us", percentile(delivered, 0.95)},
                     {"delivered_max_us", percentile(delivered, 1.0)},
                     {"returned_p50_us", percentile(returned, 0.5)},
                     {"returned_p95_us", percentile(returned, 0.95)},
                     {"capture_fps", seconds > 0 ? captured / seconds : 0.0}};
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 600;
    const std::string mode = argc > 2 ? argv[2] : "both";
    std::string why;
    auto desktop = startChangingDesktop({1920, 1080, 24, {}}, 0ms, &why);
    if (!desktop) {
        std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
        return 0;
    }
    for (const char* m : {"shared_lock", "own_path"})
        if (mode == "both" || mode == m) run(m, samples);
    return 0;
}
