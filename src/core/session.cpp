/*
 * Resolves a session request into stream parameters and implements the slots through which threads
 * exchange text and callbacks. A slot's mutex covers just the copy or assignment, so the callback
 * itself runs unlocked.
 */
#include "core/session.h"

namespace ovrin::core {

// Above this many pixels an Auto codec picks HEVC, when this machine decodes it.
static constexpr uint64_t hevcAutoPixels = 4096000;

StreamParams SessionRequest::params(bool game_mode) const {
    StreamParams p = settings.to_params(password, display_id, native, hevc_supported);
    if (size) {
        p.width = size->first;
        p.height = size->second;
        // Exactly 2560×1600 is 4096000 pixels, not above the threshold, so H.264 stays. Widening
        // first keeps the product in 64 bits.
        if (settings.codec == Codec::Auto)
            p.hevc = hevc_supported && uint64_t(p.width) * p.height > hevcAutoPixels;
    }
    if (bitrate) p.kbps = *bitrate;
    if (game_mode) p.cursor_in_video = true;
    return p;
}

void SharedText::set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::string SharedText::get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void SharedCallback::set(std::function<void()> fn) {
    // An empty function is stored as null, which call() tests.
    auto next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    std::lock_guard lock(mutex_);
    fn_ = std::move(next);
}

void SharedCallback::call() const {
    std::shared_ptr<const std::function<void()>> fn;
    {
        std::lock_guard lock(mutex_);
        fn = fn_;
    }
    if (fn) (*fn)();
}

}  // namespace ovrin::core
