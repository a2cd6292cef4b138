#include "host/session/stream_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ovrin::host {

std::atomic<bool> fastScale{false};

int64_t scaledKbps(int64_t kbps, FrameSize base, FrameSize cur) {
    if (base.width < 1 || base.height < 1) return kbps;
    double r = std::sqrt((static_cast<double>(cur.width) * cur.height) /
                         (static_cast<double>(base.width) * base.height));
    double factor = r < 1 ? std::max(r, 0.5) : 1.0;
    return std::max<int64_t>(2000, static_cast<int64_t>(factor * static_cast<double>(kbps)));
}

StreamResizer::StreamResizer(FrameSize native, FrameSize base)
    : native_(native), base_(base), cur_(base) {}

void StreamResizer::setViewport(int width, int height) {
    viewport_ = {width, height};
}

namespace {
// Clean seconds before a level is given back.
constexpr int64_t linkRecoverySecs = 30;
constexpr int64_t cpuRecoverySecs = 5;
}  // namespace

size_t StreamResizer::badWindows() const {
    return static_cast<size_t>(std::count_if(netBadWindows_.begin(), netBadWindows_.end(),
                                             [](Verdict v) { return v != Verdict::clean; }));
}

std::optional<std::string> StreamResizer::updateCongestion(const OneSecMetrics& m,
                                                           const AdaptiveController& adaptive,
                                                           uint64_t now) {
    if (hidden_) return std::nullopt;
    bool bad = adaptive.lastNetBad;
    if (m.encFrames >= 10) {
        netBadWindows_.push_back(!bad                    ? Verdict::clean
                                 : adaptive.lastHostLate ? Verdict::cpu
                                                         : Verdict::link);
        if (netBadWindows_.size() > 8) netBadWindows_.pop_front();
        cleanSecs_ = bad ? 0 : cleanSecs_ + 1;
    } else if (bad) {
        cleanSecs_ = 0;
    } else if (m.clientFresh) {
        ++cleanSecs_;
    }
    if (now < congestHoldUntilUs_) return std::nullopt;
    const size_t badCount = badWindows();
    if (m.encFrames >= 10 && badCount >= 4 &&
        adaptive.currentKbps <= adaptive.initialKbps * 6 / 10 &&
        congestLevel_ + 1 < static_cast<int>(congestionScales.size())) {
        const auto cpuCount = static_cast<size_t>(
            std::count(netBadWindows_.begin(), netBadWindows_.end(), Verdict::cpu));
        const bool cpu = cpuCount * 2 >= badCount;
        ++congestLevel_;
        levelForCpu_[static_cast<size_t>(congestLevel_)] = cpu;
        netBadWindows_.clear();
        congestHoldUntilUs_ = now + 10'000'000;
        return cpu ? "cpu" : "congestion";
    }
    if (congestLevel_ > 0 &&
        cleanSecs_ >= (levelForCpu_[static_cast<size_t>(congestLevel_)] ? cpuRecoverySecs
                                                                        : linkRecoverySecs)) {
        --congestLevel_;
        cleanSecs_ = 0;
        congestHoldUntilUs_ = now + 10'000'000;
        return "recovered";
    }
    return std::nullopt;
}

std::optional<FrameSize> StreamResizer::wanted() const {
    if (native_.width < 1 || native_.height < 1 || base_.width < 1) return std::nullopt;
    const double nw = native_.width, nh = native_.height;
    double s = base_.width / nw;
    if (viewport_.width >= 1 && viewport_.height >= 1)
        s = std::min({s, viewport_.width / nw, viewport_.height / nh});
    s *= congestionScales[static_cast<size_t>(congestLevel_)];
    s = std::max(s, 640.0 / nw);
    // The small allowance keeps exact ratios (1280 / 1920 · 1920) from rounding a pixel down.
    int w = static_cast<int>(std::floor(s * nw + 1e-6)) & ~1;
    int h = static_cast<int>(std::floor(nh * w / nw + 1e-6)) & ~1;
    FrameSize next{std::min(base_.width, w), std::min(base_.height, h)};
    if (next == cur_) return std::nullopt;
    if (w < base_.width) {
        int d = std::abs(next.width - cur_.width);
        if (cur_.width < 640 ? d < 32 : d < cur_.width / 20) return std::nullopt;
    }
    return next;
}

StreamResizer::Plan StreamResizer::plan(uint64_t now) {
    auto next = wanted();
    if (!next) return {};
    if (lastResizeUs_ == 0 || now - lastResizeUs_ >= minResizeIntervalUs)
        return {Action::apply, *next};
    if (resizeScheduled_) return {};
    resizeScheduled_ = true;
    return {Action::defer, {}};
}

FrameSize StreamResizer::beginRestart(FrameSize size) {
    FrameSize previous = cur_;
    cur_ = size;
    return previous;
}

FrameSize startStreamSize(FrameSize native, int requestedWidth, int requestedHeight) {
    int width = native.width, height = native.height;
    if (requestedWidth >= 1 && requestedHeight >= 1 && native.width > 0 && native.height > 0) {
        double s = std::min({static_cast<double>(requestedWidth) / native.width,
                             static_cast<double>(requestedHeight) / native.height, 1.0});
        // A viewer asking for less than the encoder takes gets the smallest size that keeps
        // the display's shape, not a refusal.
        const double floor =
            static_cast<double>(minStreamSide) / std::min(native.width, native.height);
        s = std::min(std::max(s, floor), 1.0);
        width = static_cast<int>(s * native.width);
        height = static_cast<int>(s * native.height);
        width = std::min(std::max(width, minStreamSide), native.width);
        height = std::min(std::max(height, minStreamSide), native.height);
    }
    return {width & ~1, height & ~1};
}

}  // namespace ovrin::host
