// The viewer's display path at 1920x1080 H.264: per frame, decode (libavcodec), convert
// (libswscale straight to the target size) and paint (the view's paint of the new image), each
// p50/p95; then the whole path as the window runs it (renderer queue → frame sink → GUI thread
// → painted), received-complete → painted p50/p95 with frames fed one at a time; then a 60 fps
// feed: frames shown, frames replaced before they were painted, CPU ms per shown frame. One JSON
// object per line on stdout. Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says
// otherwise (xcb under an X server measures the real flush). Never fails.
//   bench_display [--frames N] [--width W --height H]   (target size, default 1920x1080)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/frame.h"
#include "platform/picture_scaler.h"
#include "platform/video_codec.h"
#include "viewer/video_decoder.h"
#include "viewer/video_renderer.h"
#include "viewer/video_sample.h"
#include "viewer/window/frame_sink.h"
#include "viewer/window/viewer_view.h"

namespace {

using namespace ovrin;

// Content that changes every frame: a moving gradient with a band of fine noise.
platform::FramePtr content(int w, int h, int n) {
    auto f = platform::I420Frame::make(w, h);
    const int band0 = h / 3, band1 = band0 + h / 4;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->y() + static_cast<size_t>(y) * f->strideY;
        uint32_t seed = static_cast<uint32_t>(y * 7919 + n * 8);
        for (int x = 0; x < w; ++x) {
            if (y >= band0 && y < band1) {
                seed = seed * 1664525u + 1013904223u;
                row[x] = static_cast<uint8_t>(16 + (seed >> 24) % 220);
            } else {
                row[x] = static_cast<uint8_t>(16 + (x + y + n * 3) % 220);
            }
        }
    }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            f->u()[y * f->strideUV + x] = static_cast<uint8_t>(64 + (x + n) % 128);
            f->v()[y * f->strideUV + x] = static_cast<uint8_t>(64 + (y + n * 2) % 128);
        }
    return f;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

bool pumpUntil(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300, tw = 1920, th = 1080;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(10, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--width"))
            tw = std::max(16, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--height"))
            th = std::max(16, std::atoi(argv[++i]));
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int w = 1920, h = 1080;

    // The stream: real x264 output of changing content, encoded before anything is timed.
    auto codec = platform::VideoCodec::open({w, h, 60, 20000, false});
    if (!codec) {
        std::fprintf(stderr, "skipped: %s\n", codec.error().text().c_str());
        return 0;
    }
    std::vector<platform::FramePtr> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(content(w, h, i));
    std::vector<viewer::VideoFrame> stream;
    for (int i = 0; i < frames; ++i) {
        auto packets = (*codec)->encode(pictures[i % pictures.size()], i, i == 0);
        if (!packets) break;
        for (auto& p : *packets)
            stream.push_back({static_cast<uint32_t>(stream.size() + 1), p.key, std::move(p.data)});
    }

    // Stages one by one.
    {
        viewer::SampleBuilder builder(false);
        viewer::FormatDecoder decoder;
        auto scaler = platform::PictureScaler::create();
        QImage image = viewer::scalerImage(QSize(tw, th));
        QImage screen(tw, th, QImage::Format_RGB32);  // what a raster backing store is
        std::vector<double> decodeMs, convertMs, paintMs;
        for (const auto& f : stream) {
            auto sample = builder.makeSampleBuffer(f.id, f.key, f.data);
            if (!sample) continue;
            const uint64_t t0 = monotonicUs();
            auto picture = decoder.decode(*sample);
            const uint64_t t1 = monotonicUs();
            if (!picture || !*picture) continue;
            scaler->convert(**picture, image.bits(), static_cast<int>(image.bytesPerLine()), tw,
                            th);
            const uint64_t t2 = monotonicUs();
            {
                QPainter p(&screen);
                p.drawImage(QPointF(0, 0), image);
            }
            const uint64_t t3 = monotonicUs();
            decodeMs.push_back((t1 - t0) / 1e3);
            convertMs.push_back((t2 - t1) / 1e3);
            paintMs.push_back((t3 - t2) / 1e3);
        }
        for (auto [name, v] :
             {std::pair{"decode", &decodeMs}, {"convert", &convertMs}, {"paint", &paintMs}})
            std::printf(
                "{\"bench\":\"display_stage\",\"stage\":\"%s\",\"codec\":\"h264\",\"source\":"
                "\"%dx%d\",\"target\":\"%dx%d\",\"frames\":%zu,\"p50_ms\":%.3f,\"p95_ms\":%.3f}\n",
                name, w, h, tw, th, v->size(), percentile(*v, 0.5), percentile(*v, 0.95));
        std::fflush(stdout);
    }

    // The window's own path: renderer queue → sink → GUI thread → painted.
    auto sink = std::make_shared<viewer::RasterFrameSink>();
    viewer::ViewerView view(sink);
    view.setStreamSize(QSizeF(w, h));
    view.resize(tw, th);
    view.show();
    pumpUntil([&] { return view.isVisible(); }, 2000);
    auto renderer = viewer::VideoRenderer::init(
        false, [] {}, sink);

    std::vector<double> latencyMs;
    for (const auto& f : stream) {
        const uint64_t before = view.paintedFrames();
        const uint64_t t0 = monotonicUs();
        renderer->submit(f);
        if (!pumpUntil([&] { return view.paintedFrames() > before; }, 2000)) continue;
        latencyMs.push_back((monotonicUs() - t0) / 1e3);
    }
    std::printf(
        "{\"bench\":\"received_to_painted\",\"codec\":\"h264\",\"target\":\"%dx%d\",\"platform\":"
        "\"%s\",\"frames\":%zu,\"p50_ms\":%.3f,\"p95_ms\":%.3f}\n",
        tw, th, qPrintable(QGuiApplication::platformName()), latencyMs.size(),
        percentile(latencyMs, 0.5), percentile(latencyMs, 0.95));
    std::fflush(stdout);

    // A 60 fps feed, as the session hands frames over: is every one shown?
    renderer->reset(false, [] {});
    const uint64_t paintedBefore = view.paintedFrames();
    const uint64_t replacedBefore = sink->stats().replaced;
    const double cpu0 = cpuMs();
    const uint64_t start = monotonicUs();
    size_t next = 0;
    // Fed from precise timers on an idle event loop, so the CPU counted is the path's own.
    QEventLoop loop;
    QTimer feed;
    feed.setSingleShot(true);
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        renderer->submit(stream[next++]);
        if (next == stream.size()) {
            loop.quit();
            return;
        }
        const uint64_t due = start + next * 1'000'000 / 60, now = monotonicUs();
        feed.start(due > now ? static_cast<int>((due - now) / 1000) : 0);
    });
    feed.start(0);
    loop.exec();
    renderer->waitIdle();
    pumpUntil([&] { return false; }, 100);
    const double seconds = (monotonicUs() - start) / 1e6;
    const uint64_t shown = view.paintedFrames() - paintedBefore;
    std::printf(
        "{\"bench\":\"display_60fps\",\"codec\":\"h264\",\"target\":\"%dx%d\",\"fed\":%zu,"
        "\"shown\":%llu,\"replaced_unshown\":%llu,\"shown_fps\":%.1f,\"cpu_ms_per_frame\":%.3f}\n",
        tw, th, stream.size(), static_cast<unsigned long long>(shown),
        static_cast<unsigned long long>(sink->stats().replaced - replacedBefore), shown / seconds,
        shown ? (cpuMs() - cpu0) / static_cast<double>(shown) : 0.0);
    return 0;
}
