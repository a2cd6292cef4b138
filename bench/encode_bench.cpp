// Per-frame cost of capture + convert + encode, the host's work for every frame, as p50/p95.
// Content is 1920x1080 (and 3840x2160) that changes every frame: a moving gradient with a
// scrolling band of fine detail. Two sources: "capture" draws it on a private Xvfb and grabs it
// with the X11 grabber (MIT-SHM + BGRA->I420), "synthetic" converts it from memory with libyuv.
// Each run is done on all cores and pinned to two. One JSON object per line on stdout; goals
// (1080p60 H.264: p50 <= 7 ms, p95 <= 10 ms on 8 cores; p50 <= 10 ms on 2) are printed beside
// the results and never fail the run.
//   bench_encode [--frames N] [--quick]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/media/video_encoder.h"
#include "platform/displays.h"
#include "platform/scaler.h"
#include "platform/screen_grabber.h"
#include "platform/video_codec.h"
#include "support/xvfb.h"

namespace {

using namespace ovrin;

// Moving content in B, G, R, X bytes.
class Content {
  public:
    Content(int w, int h) : w_(w), h_(h), pix_(static_cast<size_t>(w) * h * 4) {
        detail_.resize(static_cast<size_t>(w) * 2 * 4);
        uint32_t seed = 12345;
        for (auto& b : detail_) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
    }
    const uint8_t* frame(int n) {
        const int band0 = h_ / 3, band1 = band0 + h_ / 4;
        for (int y = 0; y < h_; ++y) {
            uint8_t* row = &pix_[static_cast<size_t>(y) * w_ * 4];
            if (y >= band0 && y < band1) {
                // Fine detail scrolling sideways, like text moving in a window.
                const int off = ((n * 8 + y * 5) % w_) * 4;
                std::memcpy(row, &detail_[off], static_cast<size_t>(w_) * 4);
                continue;
            }
            for (int x = 0; x < w_; ++x) {
                row[x * 4 + 0] = static_cast<uint8_t>(x + n * 3);
                row[x * 4 + 1] = static_cast<uint8_t>(y + n * 2);
                row[x * 4 + 2] = static_cast<uint8_t>((x + y) / 4 + n);
                row[x * 4 + 3] = 0xff;
            }
        }
        return pix_.data();
    }
    int width() const { return w_; }
    int height() const { return h_; }

  private:
    int w_, h_;
    std::vector<uint8_t> pix_, detail_;
};

// Draws the content on a private X server for the grabber to capture.
class XScreen {
  public:
    XScreen(int w, int h) {
        test::Xvfb::Options o;
        o.width = w;
        o.height = h;
        std::string why;
        xvfb_ = test::Xvfb::start(o, &why);
        if (!xvfb_) {
            why_ = "Xvfb: " + why;
            return;
        }
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            why_ = "cannot open the Xvfb display";
            return;
        }
        gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
        auto src = platform::DisplaySource::create();
        if (src)
            if (auto mons = (*src)->monitors(); mons && !mons->empty())
                monitorId_ = mons->front().id;
    }
    ~XScreen() {
        if (dpy_) {
            XFreeGC(dpy_, gc_);
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return dpy_ != nullptr; }
    const std::string& why() const { return why_; }
    uint32_t monitorId() const { return monitorId_; }
    void show(const uint8_t* bgrx, int w, int h) {
        XImage* img =
            XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                         const_cast<char*>(reinterpret_cast<const char*>(bgrx)), w, h, 32, w * 4);
        XPutImage(dpy_, DefaultRootWindow(dpy_), gc_, img, 0, 0, 0, 0, w, h);
        img->data = nullptr;  // not ours to free
        XDestroyImage(img);
        XSync(dpy_, False);
    }

  private:
    std::unique_ptr<test::Xvfb> xvfb_;
    Display* dpy_ = nullptr;
    GC gc_{};
    uint32_t monitorId_ = 0;
    std::string why_;
};

bool pinTo(int cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = cores > 0 ? cores : CPU_SETSIZE;
    for (int i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

double cpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i =
        std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

struct Run {
    const char* source;
    bool hevc;
    int w, h;
    int cores;  // 0 = all
    int frames;
};

void run(const Run& r, XScreen* screen) {
    pinTo(r.cores);  // before the codec starts its threads, so they inherit it
    auto codec = platform::VideoCodec::open({r.w, r.h, 60, r.w >= 3840 ? 60000 : 20000, r.hevc});
    std::string error;
    std::unique_ptr<platform::ScreenGrabber> grabber;
    const std::string encoderName = codec ? (*codec)->name() : "none";
    if (!codec) error = codec.error().text();
    if (error.empty() && screen) {
        auto g = platform::ScreenGrabber::create({screen->monitorId(), r.w, r.h, false});
        if (g)
            grabber = std::move(*g);
        else
            error = g.error().text();
    }
    std::vector<double> totalMs, encodeMs;
    double bytes = 0, cpu = 0;
    int keyframes = 0;
    if (error.empty()) {
        Content content(r.w, r.h);
        auto spare = platform::I420Frame::make(r.w, r.h);
        const int warm = 5;
        for (int n = 0; n < r.frames + warm; ++n) {
            const uint8_t* pix = content.frame(n);
            if (screen) screen->show(pix, r.w, r.h);
            const double cpu0 = cpuMs();
            const uint64_t t0 = monotonicUs();
            platform::FramePtr frame;
            if (grabber) {
                auto g = grabber->grab();
                if (g.outcome != platform::ScreenGrabber::Outcome::frame) continue;
                frame = g.frame;
            } else {
                auto f = spare.use_count() == 1 ? spare : platform::I420Frame::make(r.w, r.h);
                platform::argbToI420(pix, r.w * 4, r.w, r.h, *f);
                frame = f;
            }
            const uint64_t t1 = monotonicUs();
            auto packets = (*codec)->encode(frame, n, n == 0);
            Bytes annexB;
            if (packets)
                for (const auto& p : *packets) {
                    host::appendAnnexB(p.data, annexB);
                    keyframes += p.key && n >= warm;
                }
            const uint64_t t2 = monotonicUs();
            if (n < warm) continue;
            totalMs.push_back((t2 - t0) / 1e3);
            encodeMs.push_back((t2 - t1) / 1e3);
            bytes += static_cast<double>(annexB.size());
            cpu += cpuMs() - cpu0;
        }
    }
    if (codec) codec->reset();  // stop its threads before unpinning
    pinTo(0);
    const size_t n = totalMs.size();
    std::printf(
        "{\"bench\":\"encode\",\"source\":\"%s\",\"codec\":\"%s\",\"encoder\":\"%s\",\"size\":\"%"
        "dx%d\","
        "\"cores\":\"%s\",\"frames\":%zu,\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"encode_p50_ms\":%.2f,"
        "\"encode_p95_ms\":%.2f,\"kbytes_per_frame\":%.1f,\"cpu_ms_per_frame\":%.2f%s%s%s}\n",
        r.source, r.hevc ? "hevc" : "h264", encoderName.c_str(), r.w, r.h,
        r.cores ? std::to_string(r.cores).c_str() : "all", n, pct(totalMs, 0.5), pct(totalMs, 0.95),
        pct(encodeMs, 0.5), pct(encodeMs, 0.95), n ? bytes / n / 1024 : 0.0, n ? cpu / n : 0.0,
        !r.hevc && r.w == 1920
            ? (r.cores ? ",\"goal_p50_ms\":10" : ",\"goal_p50_ms\":7,\"goal_p95_ms\":10")
            : "",
        error.empty() ? "" : ",\"error\":\"", error.empty() ? "" : (error + "\"").c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 240;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = std::max(1, std::atoi(argv[++i]));
        if (!std::strcmp(argv[i], "--quick")) quick = true;
    }
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1920, 1080}, {3840, 2160}};
    for (const auto& s : sizes) {
        if (quick && s.w > 1920) break;
        XScreen screen(s.w, s.h);
        if (!screen.ok()) std::fprintf(stderr, "capture stage skipped: %s\n", screen.why().c_str());
        // HEVC is software-only here and slow: fewer frames, and 4K only in full runs.
        const int n4k = std::max(1, frames / 4);
        for (bool hevc : {false, true})
            for (int cores : {0, 2}) {
                const int count = s.w > 1920 ? n4k : (hevc ? std::max(1, frames / 2) : frames);
                run({"synthetic", hevc, s.w, s.h, cores, count}, nullptr);
                if (screen.ok()) run({"capture", hevc, s.w, s.h, cores, count}, &screen);
            }
    }
    return 0;
}
