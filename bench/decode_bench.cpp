// Viewer decode cost per frame on a real 1920x1080 stream: libx264 / libx265 encode content that
// changes every frame (a moving gradient with a scrolling band of fine detail); each access unit
// then goes through sample building and the libavcodec decoder as the viewer does it. Reports
// decode ms per frame (p50/p95) and encode-to-decoded ms (encode + sample + decode, the codec
// share of the capture-to-decoded latency), one JSON object per line on stdout. Never fails.
//   bench_decode [--frames N]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/frame.h"
#include "platform/video_codec.h"
#include "viewer/video_decoder.h"
#include "viewer/video_sample.h"

namespace {

using namespace ovrin;

platform::FramePtr content(int w, int h, int n) {
    auto f = platform::I420Frame::make(w, h);
    const int band0 = h / 3, band1 = band0 + h / 4;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->y() + static_cast<size_t>(y) * f->strideY;
        if (y >= band0 && y < band1) {
            uint32_t seed = static_cast<uint32_t>(y * 7919 + n * 8);
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                row[x] = static_cast<uint8_t>(16 + (seed >> 24) % 220);
            }
            continue;
        }
        for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(16 + (x + y + n * 3) % 220);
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

void run(bool hevc, int frames) {
    const int w = 1920, h = 1080;
    auto codec = platform::VideoCodec::open({w, h, 60, 20000, hevc});
    if (!codec) {
        std::fprintf(stderr, "%s skipped: %s\n", hevc ? "hevc" : "h264",
                     codec.error().text().c_str());
        return;
    }
    std::vector<platform::FramePtr> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(content(w, h, i));

    viewer::SampleBuilder builder(hevc);
    viewer::FormatDecoder decoder;
    std::vector<double> decodeMs, endToEndMs;
    int failures = 0;
    for (int i = 0; i < frames; ++i) {
        const uint64_t t0 = monotonicUs();
        auto packets = (*codec)->encode(pictures[i % pictures.size()], i, i == 0);
        if (!packets) break;
        for (const auto& p : *packets) {
            const uint64_t t1 = monotonicUs();
            auto sample = builder.makeSampleBuffer(static_cast<uint32_t>(i), p.key, p.data);
            if (!sample) {
                ++failures;
                continue;
            }
            auto picture = decoder.decode(*sample);
            const uint64_t t2 = monotonicUs();
            if (!picture || !*picture) {
                ++failures;
                continue;
            }
            decodeMs.push_back(double(t2 - t1) / 1000);
            endToEndMs.push_back(double(t2 - t0) / 1000);
        }
    }
    std::printf(
        "{\"bench\":\"decode\",\"codec\":\"%s\",\"encoder\":\"%s\",\"size\":\"%dx%d\",\"frames\":%"
        "zu,"
        "\"failures\":%d,\"decode_p50_ms\":%.2f,\"decode_p95_ms\":%.2f,\"encode_to_decoded_p50_"
        "ms\":%.2f,"
        "\"encode_to_decoded_p95_ms\":%.2f}\n",
        hevc ? "hevc" : "h264", (*codec)->name().c_str(), w, h, decodeMs.size(), failures,
        percentile(decodeMs, 0.5), percentile(decodeMs, 0.95), percentile(endToEndMs, 0.5),
        percentile(endToEndMs, 0.95));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(1, std::atoi(argv[i + 1]));
    run(false, frames);
    run(true, frames);
    return 0;
}
