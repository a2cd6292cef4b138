#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/serial_queue.h"
#include "platform/clipboard.h"

namespace ovrin::platform {

// Carries plain text between this desktop's clipboard and the peer's, for the host session and
// the viewer window alike. Local changes are polled every 0.4 s on the main queue and handed to
// `send`; text from the peer is written with `apply`, and the change that write causes is taken
// as seen, so it is never sent back.
class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
  public:
    // Called on the main thread with new local text. It must not block: the owner puts the
    // message on its writer queue (the host session's, the viewer's tcp-tx) and returns, so a
    // peer that stops reading never freezes the main thread.
    using SendText = std::function<void(const std::string& text)>;

    // Longest text sent, in UTF-8 bytes; longer (and empty) text is not sent.
    static constexpr size_t kMaxTextBytes = 1'048'512;

    // Create with std::make_shared.
    ClipboardSync(std::shared_ptr<Clipboard> clipboard, SendText send);
    ~ClipboardSync();
    ClipboardSync(const ClipboardSync&) = delete;
    ClipboardSync& operator=(const ClipboardSync&) = delete;

    // Any thread; each returns at once and does its work on the main queue, in call order.
    // start takes the clipboard's current contents as seen and begins polling.
    void start();
    void stop();
    void apply(std::string text);

    // One observation (main thread).
    void poll();

  private:
    const std::shared_ptr<Clipboard> clipboard_;
    const SendText send_;

    // Main thread only (and the destructor, which runs when nothing else holds the object).
    int64_t lastChange_ = 0;
    bool stopped_ = false;
    TimerHandle timer_;
    // At most one poll waits on the main queue at a time.
    std::atomic<bool> tickPending_{false};
};

}  // namespace ovrin::platform
