/*
 * Passes values between threads through a mutex-guarded queue that sender and receiver handles
 * share by shared_ptr. Sending appends under the lock and wakes the receiver, which takes values
 * in arrival order. Each handle's lifetime is part of the protocol: senders are counted, and
 * closing the receiver clears a flag, so either end learns that the other has gone. The queue has
 * no limit, so a slow receiver lets it grow.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ovrin::core {

// Unbounded multi-producer channel. Senders are copyable; the channel is disconnected for the
// receiver once every sender is gone and the queue is empty, and for senders once the receiver
// is gone (`send` then returns false and drops the value).
template <class T>
class Channel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        // Counts live handles, not threads: make() leaves 1, a copy makes it 2, and a move keeps
        // it at 2.
        size_t senders = 0;
        bool receiverAlive = true;
    };

  public:
    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        // Taking the argument by value means a copy is counted before the old state is released,
        // so self-assignment never drops the count to zero.
        Sender& operator=(Sender o) {
            detach();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Sender() { detach(); }

        bool send(T value) const {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mu);
                // Checked under the same lock as close(), so no value can be queued after the
                // receiver has cleared the queue.
                if (!s_->receiverAlive) return false;
                s_->items.push_back(std::move(value));
            }
            s_->cv.notify_one();
            return true;
        }
        void reset() {
            detach();
            s_.reset();
        }

      private:
        void attach() {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
        void detach() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                --s_->senders;
            }
            // A receiver blocked on an empty queue must wake to see that the last sender has gone.
            s_->cv.notify_all();
        }
        std::shared_ptr<State> s_;
    };

    enum class Status { value, timeout, disconnected };
    struct Received {
        Status status;
        std::optional<T> value;
    };

    class Receiver {
      public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Receiver() { close(); }

        Received tryRecv() { return recvUntil(std::chrono::steady_clock::time_point::min()); }
        // Needs a receiver that holds a state, not a default-constructed or moved-from one. Queued
        // values are still delivered after the deadline or the last sender's exit, since both are
        // considered only while the queue is empty.
        Received recvUntil(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(s_->mu);
            while (s_->items.empty()) {
                if (s_->senders == 0) return {Status::disconnected, std::nullopt};
                // A value may arrive between the timeout and retaking the lock, so the queue is
                // checked again before giving up.
                if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                    s_->items.empty())
                    return {s_->senders == 0 ? Status::disconnected : Status::timeout,
                            std::nullopt};
            }
            T v = std::move(s_->items.front());
            s_->items.pop_front();
            return {Status::value, std::move(v)};
        }
        // Blocks until a value arrives; none once disconnected.
        std::optional<T> recv() {
            std::unique_lock lock(s_->mu);
            s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            T v = std::move(s_->items.front());
            s_->items.pop_front();
            return v;
        }
        void close() {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            s_->receiverAlive = false;
            s_->items.clear();
        }

      private:
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace ovrin::core
