#include "platform/clipboard_sync.h"

#include <chrono>

#include "base/main_queue.h"

namespace ovrin::platform {

namespace {

SerialQueue& tickQueue() {
    // Process-wide, never destroyed: a sync may be released on any thread, this one included.
    static SerialQueue& q = SerialQueue::forProcess("ovrin.clipboard");
    return q;
}

}  // namespace

ClipboardSync::ClipboardSync(std::shared_ptr<Clipboard> clipboard, SendText send)
    : clipboard_(std::move(clipboard)), send_(std::move(send)) {}

ClipboardSync::~ClipboardSync() {
    timer_.cancel();
}

void ClipboardSync::start() {
    postMain(weakJob(shared_from_this(), [](ClipboardSync& self) {
        if (self.stopped_ || self.timer_.active()) return;
        self.lastChange_ = self.clipboard_->changeCount();
        self.timer_ =
            tickQueue().repeat(std::chrono::milliseconds(400), [w = self.weak_from_this()] {
                auto s = w.lock();
                if (!s || s->tickPending_.exchange(true)) return;
                postMain([w] {
                    if (auto s = w.lock()) {
                        s->tickPending_ = false;
                        s->poll();
                    }
                });
            });
    }));
}

void ClipboardSync::stop() {
    // Holds the object until it has run, so the timer ends even if the owner lets go at once.
    postMain([self = shared_from_this()] {
        self->stopped_ = true;
        self->timer_.cancel();
    });
}

void ClipboardSync::apply(std::string text) {
    postMain(weakJob(shared_from_this(), [text = std::move(text)](ClipboardSync& self) {
        self.clipboard_->setText(text);
        self.lastChange_ = self.clipboard_->changeCount();
    }));
}

void ClipboardSync::poll() {
    if (stopped_) return;
    const int64_t c = clipboard_->changeCount();
    if (c == lastChange_) return;
    lastChange_ = c;
    auto text = clipboard_->text();
    if (!text) return;  // not text: the change counts as seen
    if (text->empty() || text->size() > kMaxTextBytes) return;
    send_(*text);
}

}  // namespace ovrin::platform
