// Whole-pipeline run against a peer, on one 1920x1080 Xvfb with desktop-like content drawn at
// 60 fps: a page of text scrolling in a window, a moving rectangle, a noisy video region, and a
// frame-number timecode in 16 black/white blocks (and their complement) at the top left. An
// in-process host streams it to the wire-level test client on loopback; then ffmpeg's x11grab +
// libx264 (ultrafast, zerolatency, same bit rate) streams the same scene as raw H.264 over UDP
// to a receiver that decodes each frame as it arrives. Both sides get the same warm-up. The
// timecode read from each decoded picture names the drawn frame, which gives draw -> decoded and
// the luma PSNR against the picture as drawn. After the motion the scene stops; the PSNR of the
// picture a second later shows whether a still screen ends up sharp. Then a single change on the
// still screen (the next scene frame, drawn once): the frames the host sends for it and its CPU
// in the 1.5 s that follow, and the PSNR of the picture a second after it ("still_after_change").
// Prints JSON lines, with the machine's load average; never fails.
//   bench_pipeline [--seconds N] [--runs N] [--skip-peer]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/socket.h"
#include "host/session/session_pipeline.h"
#include "host/transport/control_server.h"
#include "host/transport/udp_server.h"
#include "platform/scaler.h"
#include "support/process.h"
#include "support/test_client.h"
#include "support/xvfb.h"
#include "viewer/video_decoder.h"
#include "viewer/video_sample.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// Last: Xlib's macros (None, Success, Status) clash with names in the project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace ovrin;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kKbps = 18662;  // the default for 1080p60: 0.15 bit per pixel and frame
constexpr uint64_t kFrameUs = 16'667;
constexpr int kBlock = 20, kCodeBits = 16;

double loadAverage() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

// CPU ms of this process's threads that carry a name of their own (the host's threads; the
// client's threads and the main thread keep the program's name).
double namedThreadsCpuMs(const std::string& programName) {
    double ms = 0;
    long tick = sysconf(_SC_CLK_TCK);
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == programName.substr(0, 15)) continue;
        std::ifstream stat(base + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        ms += static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(tick);
    }
    closedir(d);
    return ms;
}

// The scene, frame by frame, in B, G, R, X bytes; the same function draws it on the screen and
// renders the reference a decoded picture is compared with.
class Scene {
  public:
    Scene() : background_(static_cast<size_t>(kW) * kH * 4), page_(kPageW * kPageH * 4) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) put(background_.data(), kW, x, y, 0x3a5f8a + (y / 8));
        uint32_t seed = 7;
        auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
        for (size_t i = 0; i < page_.size(); i += 4) std::memcpy(&page_[i], "\xf4\xf4\xf4\xff", 4);
        for (int cy = 4; cy + 16 <= kPageH; cy += 18)
            for (int cx = 8; cx + 8 <= kPageW - 8; cx += 8) {
                if (rnd() % 7 == 0) continue;
                for (int k = 2 + rnd() % 2; k > 0; --k) {
                    int kind = rnd() % 3, at = rnd() % 6, from = rnd() % 6;
                    for (int i = from; i < 12; ++i) {
                        int x = cx + 1 + (kind == 0 ? at : kind == 1 ? i % 6 : i / 2);
                        int y = cy + 2 + (kind == 1 ? 2 * at : i);
                        put(page_.data(), kPageW, x, y, 0x202020);
                    }
                }
            }
    }

    void render(int n, uint8_t* out) const {
        std::memcpy(out, background_.data(), background_.size());
        // The text window, scrolling two lines of pixels a frame.
        const int off = (n * 2) % (kPageH - kWinH);
        for (int y = 0; y < kWinH; ++y)
            std::memcpy(out + (static_cast<size_t>(kWinY + y) * kW + kWinX) * 4,
                        &page_[static_cast<size_t>(off + y) * kPageW * 4], kPageW * 4);
        // A rectangle moving across the right half.
        const int rx = 1150 + (n * 6) % 560, ry = 160 + (n * 3) % 300;
        fill(out, rx, ry, 200, 120, 0xe07020);
        // A video region: a moving gradient with grain.
        uint32_t seed = 0x9e3779b9u * static_cast<uint32_t>(n + 1);
        for (int y = 0; y < 270; ++y)
            for (int x = 0; x < 480; ++x) {
                seed = seed * 1664525u + 1013904223u;
                int g = ((x + y + 4 * n) % 200) + static_cast<int>(seed >> 28);
                uint8_t* p = out + (static_cast<size_t>(660 + y) * kW + 1300 + x) * 4;
                p[0] = static_cast<uint8_t>(g / 2);
                p[1] = static_cast<uint8_t>(g);
                p[2] = static_cast<uint8_t>(40 + g / 3);
            }
        // The timecode: the frame number's 16 bits, then their complement as a check.
        for (int b = 0; b < 2 * kCodeBits; ++b) {
            bool bit = (n >> (b % kCodeBits)) & 1;
            if (b >= kCodeBits) bit = !bit;
            fill(out, 8 + b * kBlock, 8, kBlock, kBlock, bit ? 0xffffff : 0x000000);
        }
    }

  private:
    static constexpr int kPageW = 1000, kPageH = 3000, kWinX = 100, kWinY = 150, kWinH = 800;
    static void put(uint8_t* buf, int stride, int x, int y, uint32_t rgb) {
        uint8_t* p = buf + (static_cast<size_t>(y) * stride + x) * 4;
        p[0] = rgb & 0xff;
        p[1] = (rgb >> 8) & 0xff;
        p[2] = (rgb >> 16) & 0xff;
        p[3] = 0xff;
    }
    static void fill(uint8_t* buf, int x0, int y0, int w, int h, uint32_t rgb) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) put(buf, kW, x, y, rgb);
    }
    std::vector<uint8_t> background_, page_;
};

// The frame number in a decoded picture's timecode; -1 when it does not read back.
int readTimecode(const uint8_t* y, int stride) {
    int code = 0, check = 0;
    for (int b = 0; b < 2 * kCodeBits; ++b) {
        int sum = 0;
        const int cx = 8 + b * kBlock + kBlock / 2 - 2, cy = 8 + kBlock / 2 - 2;
        for (int dy = 0; dy < 4; ++dy)
            for (int dx = 0; dx < 4; ++dx) sum += y[(cy + dy) * stride + cx + dx];
        const bool bit = sum / 16 > 128;
        if (b < kCodeBits)
            code |= bit << b;
        else
            check |= bit << (b - kCodeBits);
    }
    return (code ^ check) == 0xffff ? code : -1;
}

double lumaPsnr(const platform::I420Frame& ref, const uint8_t* y, int stride) {
    double se = 0;
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            double d = double(ref.y()[r * ref.strideY + c]) - double(y[r * stride + c]);
            se += d * d;
        }
    double mse = se / (double(kW) * kH);
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Draws the scene on the X screen at 60 fps, records when each frame was on the screen, and
// stops at `lastFrame`, leaving it still.
class Painter {
  public:
    explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Painter() {
        stop();
        if (image_) {
            XShmDetach(dpy_, &shm_);
            XDestroyImage(image_);
            shmdt(shm_.shmaddr);
        }
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() {
        if (!dpy_) return false;
        int s = DefaultScreen(dpy_);
        image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, s), DefaultDepth(dpy_, s), ZPixmap,
                                 nullptr, &shm_, kW, kH);
        if (!image_) return false;
        shm_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * kH, IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(dpy_, &shm_);
        XSync(dpy_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        gc_ = DefaultGC(dpy_, s);
        return true;
    }
    // One frame every 1/60 s from now until `freeze`.
    void run() {
        stop();
        const int lastFrame = (1 << kCodeBits) - 1;
        drawnUs_.assign(static_cast<size_t>(lastFrame) + 1, 0);
        last_ = -1;
        drawing_ = -1;
        stop_ = false;
        thread_ = std::thread([this, lastFrame] {
            const uint64_t start = monotonicUs();
            for (int n = 0; n <= lastFrame && !stop_; ++n) {
                const uint64_t due = start + static_cast<uint64_t>(n) * kFrameUs;
                const uint64_t now = monotonicUs();
                if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
                scene_.render(n, reinterpret_cast<uint8_t*>(image_->data));
                XShmPutImage(dpy_, DefaultRootWindow(dpy_), gc_, image_, 0, 0, 0, 0, kW, kH, False);
                XSync(dpy_, False);
                std::lock_guard g(mu_);
                drawnUs_[static_cast<size_t>(n)] = monotonicUs();
                drawing_ = n;
            }
        });
    }
    // Draws frame `n` once on a still screen and returns when it was on the screen.
    uint64_t drawOnce(int n) {
        stop();
        scene_.render(n, reinterpret_cast<uint8_t*>(image_->data));
        XShmPutImage(dpy_, DefaultRootWindow(dpy_), gc_, image_, 0, 0, 0, 0, kW, kH, False);
        XSync(dpy_, False);
        std::lock_guard g(mu_);
        return drawnUs_[static_cast<size_t>(n)] = monotonicUs();
    }
    // Stops drawing: the screen keeps the last frame.
    void freeze() {
        stop();
        last_ = drawing_.load();
    }
    // The frame the scene stopped at; -1 while it moves.
    int lastFrame() const { return last_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() {
        stop_ = true;
        join();
    }
    uint64_t drawnUs(int n) {
        std::lock_guard g(mu_);
        return n >= 0 && static_cast<size_t>(n) < drawnUs_.size() ? drawnUs_[static_cast<size_t>(n)]
                                                                  : 0;
    }
    const Scene& scene() const { return scene_; }

  private:
    Display* dpy_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    GC gc_{};
    Scene scene_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> last_{-1}, drawing_{-1};
    std::mutex mu_;
    std::vector<uint64_t> drawnUs_;
};

// The decoded pictures of one side: the frame each showed and when, with the luma kept for every
// fourth picture and for the still picture.
struct Shot {
    int n = -1;
    uint64_t decodedUs = 0;
    std::vector<uint8_t> y;  // kW × kH, or empty
};
struct Collector {
    std::vector<Shot> shots;
    std::optional<Shot> still;  // the last picture of the stopped scene within 1 s of its drawing
    std::optional<Shot> lastStill;    // the last picture of the stopped scene, whenever it came
    int changed = -1;                 // the frame drawn once on the still screen
    std::optional<Shot> changeStill;  // its last picture within 1 s of its drawing
    int unreadable = 0;
    int index = 0;
};

void collect(Collector& c, Painter& painter, const uint8_t* y, int stride, uint64_t decodedUs) {
    const int n = readTimecode(y, stride);
    if (n < 0) {
        ++c.unreadable;
        return;
    }
    if (c.changed >= 0 && n == c.changed) {
        if (decodedUs > painter.drawnUs(n) + 1'000'000) return;
        Shot s{n, decodedUs, std::vector<uint8_t>(static_cast<size_t>(kW) * kH)};
        for (int r = 0; r < kH; ++r)
            std::memcpy(&s.y[static_cast<size_t>(r) * kW], y + static_cast<size_t>(r) * stride, kW);
        c.changeStill = std::move(s);
        return;
    }
    const int last = painter.lastFrame();
    const bool stopped = last >= 0 && n == last;
    const bool still = stopped && decodedUs <= painter.drawnUs(n) + 1'000'000;
    Shot s{n, decodedUs, {}};
    if (stopped || c.index++ % 4 == 0) {
        s.y.resize(static_cast<size_t>(kW) * kH);
        for (int r = 0; r < kH; ++r)
            std::memcpy(&s.y[static_cast<size_t>(r) * kW], y + static_cast<size_t>(r) * stride, kW);
    }
    if (still) c.still = s;
    if (stopped)
        c.lastStill = std::move(s);
    else
        c.shots.push_back(std::move(s));
}

struct Seen {
    std::vector<uint64_t> drawToDecodedUs;
    std::vector<double> psnr;
    std::map<uint64_t, int> perSecond;
    double stillPsnr = 0;
    double lastStillPsnr = 0;
    int unreadable = 0;
};

double psnrOf(const Scene& scene, const Shot& s) {
    auto ref = platform::I420Frame::make(kW, kH);
    std::vector<uint8_t> bgra(static_cast<size_t>(kW) * kH * 4);
    scene.render(s.n, bgra.data());
    platform::argbToI420(bgra.data(), kW * 4, kW, kH, *ref);
    return lumaPsnr(*ref, s.y.data(), kW);
}

Seen analyse(const Collector& c, Painter& painter, uint64_t fromUs, uint64_t toUs) {
    Seen s;
    s.unreadable = c.unreadable;
    for (const auto& shot : c.shots) {
        if (shot.decodedUs < fromUs || shot.decodedUs > toUs) continue;
        const uint64_t drawn = painter.drawnUs(shot.n);
        if (drawn && shot.decodedUs >= drawn) s.drawToDecodedUs.push_back(shot.decodedUs - drawn);
        s.perSecond[(shot.decodedUs - fromUs) / 1'000'000] += 1;
        if (!shot.y.empty()) s.psnr.push_back(psnrOf(painter.scene(), shot));
    }
    if (c.still) s.stillPsnr = psnrOf(painter.scene(), *c.still);
    if (c.lastStill) s.lastStillPsnr = psnrOf(painter.scene(), *c.lastStill);
    return s;
}

nlohmann::json summary(const char* impl, const Seen& s, double seconds, double cpuMsPerFrame,
                       size_t frames, double mbps) {
    int minPerSecond = 0;
    bool first = true;
    const auto whole = static_cast<uint64_t>(seconds);
    for (uint64_t sec = 0; sec < whole; ++sec) {
        auto it = s.perSecond.find(sec);
        int n = it == s.perSecond.end() ? 0 : it->second;
        minPerSecond = first ? n : std::min(minPerSecond, n);
        first = false;
    }
    std::vector<double> p = s.psnr;
    std::sort(p.begin(), p.end());
    double mean = 0;
    for (double v : p) mean += v;
    return {{"bench", "pipeline"},
            {"impl", impl},
            {"width", kW},
            {"height", kH},
            {"kbps", kKbps},
            {"seconds", seconds},
            {"frames", frames},
            {"fps", seconds > 0 ? static_cast<double>(frames) / seconds : 0},
            {"min_decoded_per_second", minPerSecond},
            {"mbps", mbps},
            {"host_cpu_ms_per_frame", cpuMsPerFrame},
            {"draw_to_decoded_p50_ms", percentile(s.drawToDecodedUs, 0.5)},
            {"draw_to_decoded_p95_ms", percentile(s.drawToDecodedUs, 0.95)},
            {"motion_psnr_mean_db", p.empty() ? 0 : mean / static_cast<double>(p.size())},
            {"motion_psnr_p5_db", p.empty() ? 0 : p[p.size() / 20]},
            {"still_psnr_after_1s_db", s.stillPsnr},
            {"still_psnr_last_db", s.lastStillPsnr},
            {"unreadable_timecodes", s.unreadable},
            {"load_average_1min", loadAverage()}};
}

constexpr uint64_t kWarmUpUs = 500'000;
constexpr uint64_t kStillWaitUs = 1'300'000;
constexpr uint64_t kChangeWindowUs = 1'500'000;

// The row of the single change on a still screen.
nlohmann::json stillAfterChange(const Collector& c, const Painter& painter, size_t frames,
                                double cpuMs) {
    return {{"bench", "pipeline"},
            {"case", "still_after_change"},
            {"impl", "ovrin"},
            {"window_ms", kChangeWindowUs / 1000},
            {"frames_sent", frames},
            {"host_cpu_ms", cpuMs},
            {"psnr_after_1s_db", c.changeStill ? psnrOf(painter.scene(), *c.changeStill) : 0.0},
            {"load_average_1min", loadAverage()}};
}

std::pair<nlohmann::json, nlohmann::json> ovrinRun(Painter& painter, int seconds) {
    host::HostOptions opts;
    opts.port = 0;
    auto udp = std::make_shared<host::UdpServer>(0);
    udp->start();
    auto env = std::make_shared<host::LiveSessionEnvironment>(udp, opts);
    auto server = host::ControlServer::create(opts, env, "bench");
    server->start();

    painter.run();
    test::TestClient::Options o;
    o.port = server->port();
    o.hello.fps = 60;
    o.hello.kbps = kKbps;
    o.hello.password = "bench";
    std::string why;
    auto client = test::TestClient::connect(o, &why);
    if (!client) return {{{"bench", "pipeline"}, {"impl", "ovrin"}, {"error", why}}, {}};
    client->startMedia();
    client->waitForFrameCount(1, 5s);
    std::this_thread::sleep_for(std::chrono::microseconds(kWarmUpUs));
    const uint64_t from = monotonicUs();
    const double cpu0 = namedThreadsCpuMs("bench_pipeline");
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = namedThreadsCpuMs("bench_pipeline");
    const uint64_t to = monotonicUs();
    painter.freeze();
    std::this_thread::sleep_for(std::chrono::microseconds(kStillWaitUs));
    // One change on the still screen.
    const double cpuA = namedThreadsCpuMs("bench_pipeline");
    const int changed = painter.lastFrame() + 1;
    const uint64_t changeUs = painter.drawOnce(changed);
    std::this_thread::sleep_for(std::chrono::microseconds(kChangeWindowUs));
    const double cpuB = namedThreadsCpuMs("bench_pipeline");
    auto frames = client->frames();
    if (auto s = server->current()) s->close("bench over", 2);
    for (int i = 0; i < 300 && server->current(); ++i) std::this_thread::sleep_for(10ms);
    client.reset();

    // The viewer's decode stage over the received frames: a frame counts as decoded at its
    // arrival plus its decode time (the decoder is idle when a frame arrives).
    size_t measured = 0;
    uint64_t bytes = 0;
    Collector c;
    c.changed = changed;
    size_t afterChange = 0;
    viewer::SampleBuilder builder(false);
    viewer::FormatDecoder decoder;
    for (const auto& f : frames) {
        const uint64_t t0 = monotonicUs();
        auto sample = builder.makeSampleBuffer(f.id, f.key, f.data);
        auto picture =
            sample ? decoder.decode(*sample) : Result<platform::PicturePtr>(fail("no sample"));
        const uint64_t spent = monotonicUs() - t0;
        if (f.completeUs >= from && f.completeUs <= to) {
            ++measured;
            bytes += f.data.size();
        }
        if (f.completeUs >= changeUs && f.completeUs <= changeUs + kChangeWindowUs) ++afterChange;
        if (!picture || !*picture) continue;
        collect(c, painter, (*picture)->y, (*picture)->strideY, f.completeUs + spent);
    }
    const Seen seen = analyse(c, painter, from, to);
    const double secs = static_cast<double>(to - from) / 1e6;
    return {
        summary("ovrin", seen, secs, measured ? (cpu1 - cpu0) / static_cast<double>(measured) : 0,
                measured, static_cast<double>(bytes) * 8 / secs / 1e6),
        stillAfterChange(c, painter, afterChange, cpuB - cpuA)};
}

double processCpuMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ffmpeg x11grab + libx264 at the same rate, raw H.264 over UDP. Each encoded frame leaves in
// one flush; the receiver only records the datagrams and when they came. Afterwards, as for the
// host, each frame is decoded and counts as decoded at its arrival plus its decode time: its
// arrival is that of the last datagram before the one that shows the next frame's start.
nlohmann::json peerRun(Painter& painter, const test::Xvfb& x, int seconds) {
    Fd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int big = 16 << 20;
    ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&a), &len);

    struct Datagram {
        std::vector<uint8_t> data;
        uint64_t arrivedUs;
    };
    std::vector<Datagram> got;
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    std::thread rxThread([&] {
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            pollfd p{rx.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t r = ::recv(rx.get(), buf.data(), buf.size(), 0);
            if (r <= 0) continue;
            got.push_back({{buf.begin(), buf.begin() + r}, monotonicUs()});
            ++count;
        }
    });

    painter.run();
    const std::string url =
        "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?pkt_size=32768";
    auto ff = test::Process::start({"ffmpeg",
                                    "-nostdin",
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-f",
                                    "x11grab",
                                    "-draw_mouse",
                                    "0",
                                    "-framerate",
                                    "60",
                                    "-video_size",
                                    "1920x1080",
                                    "-i",
                                    x.display(),
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "ultrafast",
                                    "-tune",
                                    "zerolatency",
                                    "-b:v",
                                    std::to_string(kKbps) + "k",
                                    "-flush_packets",
                                    "1",
                                    "-f",
                                    "h264",
                                    url});
    // The same warm-up as the host: half a second from the first frame received.
    for (int i = 0; i < 1000 && count == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::microseconds(kWarmUpUs));
    const uint64_t from = monotonicUs();
    const double cpu0 = ff ? processCpuMs(ff->pid()) : 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = ff ? processCpuMs(ff->pid()) : 0;
    const uint64_t to = monotonicUs();
    painter.freeze();
    std::this_thread::sleep_for(std::chrono::microseconds(kStillWaitUs));
    ff.reset();
    stop = true;
    rxThread.join();

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    Collector c;
    size_t measured = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& d = got[i];
        if (d.arrivedUs >= from && d.arrivedUs <= to) bytes += d.data.size();
        const uint8_t* in = d.data.data();
        int left = static_cast<int>(d.data.size());
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            int used = av_parser_parse2(parser, ctx, &out, &outSize, in, left, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
            in += used;
            left -= used;
            if (outSize == 0) continue;
            const uint64_t arrived = got[i > 0 ? i - 1 : 0].arrivedUs;
            if (arrived >= from && arrived <= to) ++measured;
            pkt->data = out;
            pkt->size = outSize;
            const uint64_t t0 = monotonicUs();
            if (avcodec_send_packet(ctx, pkt) < 0) continue;
            while (avcodec_receive_frame(ctx, pic) == 0) {
                collect(c, painter, pic->data[0], pic->linesize[0], arrived + (monotonicUs() - t0));
                av_frame_unref(pic);
            }
        }
    }
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    av_parser_close(parser);
    const Seen seen = analyse(c, painter, from, to);
    const double secs = static_cast<double>(to - from) / 1e6;
    return summary("ffmpeg-x11grab-libx264", seen, secs,
                   measured ? (cpu1 - cpu0) / static_cast<double>(measured) : 0, measured,
                   static_cast<double>(bytes) * 8 / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3, runs = 1;
    bool peer = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        if (!std::strcmp(argv[i], "--skip-peer")) peer = false;
    }
    std::string why;
    auto x = test::Xvfb::start(test::Xvfb::Options{kW, kH, 24, {}}, &why);
    if (!x) {
        std::printf("{\"bench\":\"pipeline\",\"error\":\"Xvfb: %s\"}\n", why.c_str());
        return 0;
    }
    setenv("DISPLAY", x->display().c_str(), 1);
    {
        Painter painter(x->display());
        if (!painter.ok()) {
            std::printf("{\"bench\":\"pipeline\",\"error\":\"cannot draw on the screen\"}\n");
            return 0;
        }
        for (int r = 0; r < runs; ++r) {
            auto [ours, change] = ovrinRun(painter, seconds);
            ours["run"] = r;
            ours["goals"] = {{"draw_to_decoded_p50_ms", 10},
                             {"min_decoded_per_second", 58},
                             {"still_psnr_after_1s_db", 40}};
            std::printf("%s\n", ours.dump().c_str());
            if (!change.is_null()) {
                change["run"] = r;
                std::printf("%s\n", change.dump().c_str());
            }
            std::fflush(stdout);
            if (!peer) continue;
            auto theirs = peerRun(painter, *x, seconds);
            theirs["run"] = r;
            std::printf("%s\n", theirs.dump().c_str());
            const double a = ours.value("host_cpu_ms_per_frame", 0.0);
            const double b = theirs.value("host_cpu_ms_per_frame", 0.0);
            nlohmann::json ratio = {{"bench", "pipeline"},
                                    {"compare", "host_cpu_ms_per_frame ovrin/ffmpeg"},
                                    {"run", r},
                                    {"ratio", b > 0 ? a / b : 0.0}};
            std::printf("%s\n", ratio.dump().c_str());
            std::fflush(stdout);
        }
    }
    // Leave without static destructors: process-wide X connections must not outlive Xvfb's
    // shutdown noisily.
    std::fflush(stdout);
    x.reset();
    _exit(0);
}
