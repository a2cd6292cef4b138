#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/bytes.h"
#include "base/serial_queue.h"
#include "platform/cursor_source.h"

namespace ovrin::host {

// Hands one control message (type, payload) to the session. It must not block: the session's
// closure puts the message on the session's writer queue and returns, so a viewer that stops
// reading never stalls the caller.
using MessageSink = std::function<void(uint8_t type, Bytes payload)>;

// A cursor as it travels in CursorShape: 8..128 pixels a side, B G R A with straight alpha.
struct CursorPicture {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    Bytes pixels;
};

// Scales the image to `scale` (stream pixels per screen pixel) with each side kept in 8..128,
// undoes the premultiplied alpha and scales the hot spot with it. None for an empty or
// inconsistent image.
std::optional<CursorPicture> prepareCursor(const platform::CursorImage& image, double scale);

// FNV-1a 32 over the pixels, then width, height, hotX, hotY as u16 little-endian; never 0.
uint32_t cursorIdentity(const CursorPicture& picture);

// Follows the system cursor for a viewer that draws it itself: each distinct image is sent once
// per session as CursorShape, a return to one already sent as CursorSet, nothing while it stays.
//
// Polls every 30 ms on a process-wide queue ("ovrin.cursor"), acting only when the source
// reports a change. Queued work holds the monitor weakly. The sink is called on that queue.
class CursorMonitor : public std::enable_shared_from_this<CursorMonitor> {
  public:
    // Shapes remembered as sent; the oldest is forgotten (and sent in full if it comes back).
    static constexpr size_t kMaxRemembered = 256;

    // Create with std::make_shared. `scale` is stream pixels per screen pixel.
    CursorMonitor(std::unique_ptr<platform::CursorSource> source, double scale, MessageSink send);
    ~CursorMonitor();
    CursorMonitor(const CursorMonitor&) = delete;
    CursorMonitor& operator=(const CursorMonitor&) = delete;

    // Any thread; returns at once. After stop, start does nothing.
    void start();
    void stop();
    // One observation. Runs on the monitor's queue (tests call it directly, never concurrently).
    void poll();

  private:
    const std::unique_ptr<platform::CursorSource> source_;
    const double scale_;
    const MessageSink send_;

    std::mutex mu_;  // guards stopped_ and timer_
    bool stopped_ = false;
    TimerHandle timer_;

    // Touched only by poll.
    bool dirty_ = false;
    uint32_t lastId_ = 0;
    std::unordered_set<uint32_t> sent_;
    std::deque<uint32_t> sentOrder_;
};

}  // namespace ovrin::host
