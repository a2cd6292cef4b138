#include "ui/channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace ovrin::ui {

namespace detail {

// An eventfd the senders write after queueing, which wakes the main thread's event loop. Every
// sender shares it, so the descriptor outlives the pump while a producer still holds one.
struct Wake {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Wake() {
        if (fd >= 0) ::close(fd);
    }
    void signal() const {
        uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void clear() const {
        uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace detail

bool MsgSender::send(Msg msg) const {
    if (!tx_.send(std::move(msg))) return false;
    wake_->signal();
    return true;
}

MsgPump::MsgPump(std::function<void(Msg)> handler)
    : handler_(std::move(handler)), wake_(std::make_shared<detail::Wake>()) {
    auto [tx, rx] = core::Channel<Msg>::make();
    tx_.emplace(std::move(tx));
    rx_ = std::move(rx);
    notifier_ = std::make_unique<QSocketNotifier>(wake_->fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
}

MsgPump::~MsgPump() {
    *alive_ = false;
    close();
}

MsgSender MsgPump::sender() const {
    return tx_ ? MsgSender(*tx_, wake_) : MsgSender();
}

void MsgPump::close() {
    notifier_.reset();
    rx_.close();
}

void MsgPump::drain() {
    // A handler may run a nested event loop; the outer drain goes on with what is left.
    if (draining_) return;
    draining_ = true;
    wake_->clear();
    auto alive = alive_;
    for (;;) {
        auto got = rx_.tryRecv();
        if (got.status != core::Channel<Msg>::Status::value) break;
        handler_(std::move(*got.value));
        if (!*alive) return;  // the handler destroyed the pump
    }
    draining_ = false;
}

}  // namespace ovrin::ui
