/*
 * Turns the system cursor into messages for a viewer that draws it itself. On a timer, poll
 * fetches a changed image, prepareCursor scales it and converts its alpha, and cursorIdentity
 * gives the number that decides between sending the full shape, a short reference or nothing.
 * start and stop share the timer under a lock, while the record of sent shapes needs none because
 * only poll touches it.
 */
#include "host/input/cursor_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "wire/control.h"

namespace ovrin::host {

namespace {

constexpr int kMinSide = 8;
constexpr int kMaxSide = 128;

SerialQueue& cursorQueue() {
    // Lives for the whole process so a monitor may be released on any thread, this one included.
    static SerialQueue& q = SerialQueue::forProcess("ovrin.cursor");
    return q;
}

// Each side is limited on its own, so a thin image can change its proportions: 100x4 at scale 1
// becomes 100x8.
int scaledSide(int side, double scale) {
    const double v = std::round(side * scale);
    return static_cast<int>(std::clamp(v, double(kMinSide), double(kMaxSide)));
}

// Bilinear resampling of premultiplied pixels (premultiplied values interpolate correctly).
Bytes resample(const Bytes& src, int sw, int sh, int dw, int dh) {
    if (sw == dw && sh == dh) return src;
    Bytes out(static_cast<uint64_t>(dw) * dh * 4);
    auto at = [&](int x, int y, int c) {
        return double(src[(static_cast<uint64_t>(y) * sw + x) * 4 + c]);
    };
    for (int y = 0; y < dh; ++y) {
        // Maps pixel centres onto pixel centres, clamped to the source. Going from 2 rows to 4,
        // the rows read at 0 (from -0.25), 0.25, 0.75 and 1 (from 1.25).
        const double sy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, double(sh - 1));
        const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, sh - 1);
        const double fy = sy - y0;
        for (int x = 0; x < dw; ++x) {
            const double sx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, double(sw - 1));
            const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, sw - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 4; ++c) {
                const double top = at(x0, y0, c) * (1 - fx) + at(x1, y0, c) * fx;
                const double bottom = at(x0, y1, c) * (1 - fx) + at(x1, y1, c) * fx;
                out[(static_cast<uint64_t>(y) * dw + x) * 4 + c] = static_cast<uint8_t>(
                    std::clamp(std::lround(top * (1 - fy) + bottom * fy), 0L, 255L));
            }
        }
    }
    return out;
}

// Uses the side as drawn, not the scale, so it stays right when the side was limited. Hot spot 10
// of 24 drawn at 36 becomes 15; the clamp keeps it inside the picture.
uint16_t scaledHot(int hot, int drawn, int source) {
    const double v = double(hot) * drawn / source;
    return static_cast<uint16_t>(std::clamp(v, 0.0, double(drawn - 1)));
}

}  // namespace

std::optional<CursorPicture> prepareCursor(const platform::CursorImage& image, double scale) {
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    const uint64_t bytes =
        static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * 4;
    // resample indexes by width and height alone, so a buffer of another size would be read past
    // its end.
    if (image.pixels.size() != bytes) return std::nullopt;
    if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
    const int w = scaledSide(image.width, scale);
    const int h = scaledSide(image.height, scale);
    CursorPicture pic;
    pic.width = static_cast<uint16_t>(w);
    pic.height = static_cast<uint16_t>(h);
    pic.pixels = resample(image.pixels, image.width, image.height, w, h);
    for (size_t i = 0; i + 3 < pic.pixels.size(); i += 4) {
        const unsigned a = pic.pixels[i + 3];
        // Alpha 0 would divide by zero, and at 255 both forms of alpha are equal.
        if (a == 0 || a == 255) continue;
        // A channel of 64 at alpha 128 becomes 127. The limit of 255 catches a channel larger than
        // its alpha, which would not fit a byte.
        for (int c = 0; c < 3; ++c)
            pic.pixels[i + c] = static_cast<uint8_t>(std::min(255u, pic.pixels[i + c] * 255u / a));
    }
    pic.hotX = scaledHot(image.hotX, w, image.width);
    pic.hotY = scaledHot(image.hotY, h, image.height);
    return pic;
}

uint32_t cursorIdentity(const CursorPicture& p) {
    uint32_t h = 2166136261u;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 16777619u;
    };
    for (uint8_t b : p.pixels) mix(b);
    // The size and hot spot count too, so equal pixels with another hot spot are a different
    // cursor.
    for (uint16_t v : {p.width, p.height, p.hotX, p.hotY}) {
        mix(static_cast<uint8_t>(v & 0xFF));
        mix(static_cast<uint8_t>(v >> 8));
    }
    // 0 is what lastId_ holds before the first image, so a cursor with that identity would be
    // taken for unchanged.
    return h == 0 ? 1 : h;
}

CursorMonitor::CursorMonitor(std::unique_ptr<platform::CursorSource> source, double scale,
                             MessageSink send)
    : source_(std::move(source)), scale_(scale), send_(std::move(send)) {}

CursorMonitor::~CursorMonitor() {
    std::lock_guard lk(mu_);
    timer_.cancel();
}

void CursorMonitor::start() {
    cursorQueue().post(weakJob(shared_from_this(), [](CursorMonitor& self) {
        std::lock_guard lk(self.mu_);
        // stop may have run before this job did, and a second start must not add a second timer.
        if (self.stopped_ || self.timer_.active()) return;
        self.timer_ = cursorQueue().repeat(
            std::chrono::milliseconds(30),
            weakJob(self.shared_from_this(), [](CursorMonitor& m) { m.poll(); }),
            std::chrono::microseconds(0));
    }));
}

void CursorMonitor::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    timer_.cancel();
}

void CursorMonitor::poll() {
    // changed() is on the left so that it is asked on every tick. dirty_ keeps a change alive when
    // the image could not be fetched.
    dirty_ = source_->changed() || dirty_;
    if (!dirty_) return;
    auto image = source_->image();
    if (!image) return;  // try again next tick
    // Cleared before the image is prepared: one that cannot be used is not tried again until the
    // next change.
    dirty_ = false;
    auto pic = prepareCursor(*image, scale_);
    if (!pic) return;
    const uint32_t id = cursorIdentity(*pic);
    if (id == lastId_) return;
    lastId_ = id;
    if (sent_.contains(id)) {
        send_(static_cast<uint8_t>(wire::ControlMessageType::CursorSet),
              wire::CursorSet{id}.encode());
        return;
    }
    sent_.insert(id);
    sentOrder_.push_back(id);
    // The oldest by first sending goes, since CursorSet does not renew an entry. The identity just
    // added is at the back and stays.
    if (sentOrder_.size() > kMaxRemembered) {
        sent_.erase(sentOrder_.front());
        sentOrder_.pop_front();
    }
    wire::CursorShape shape{id,         pic->hotX,   pic->hotY,
                            pic->width, pic->height, std::move(pic->pixels)};
    send_(static_cast<uint8_t>(wire::ControlMessageType::CursorShape), shape.encode());
}

}  // namespace ovrin::host
