#pragma once
// Host name lookups that a caller can stop waiting for. getaddrinfo cannot be interrupted and
// waits as long as the system's resolver does (seconds per server when one never answers), so a
// name is looked up on a detached thread of its own: the caller waits until the answer is in or
// another thread calls `abandon`, and nothing ever joins a thread stuck in the resolver. An
// answer that comes after the caller gave up is dropped with the lookup.
//
// Numeric addresses are read at once on the caller's thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ovrin {

class NameLookup {
  public:
    // The first IPv4 address of a name in network byte order, none when there is none. Runs on
    // the lookup's own thread and may block for any time.
    using Resolver = std::function<std::optional<uint32_t>(const std::string& host)>;

    // Starts looking `host` up (IPv4 only); `resolver` replaces getaddrinfo when given.
    static std::shared_ptr<NameLookup> start(const std::string& host, Resolver resolver = {});

    // Blocks until the answer is in or the lookup is abandoned; none unless an address was
    // found first.
    std::optional<uint32_t> wait();
    // Any thread, any number of times: `wait` returns none at once, now and later.
    void abandon();
    bool abandoned() const;

    // getaddrinfo for stream sockets and IPv4.
    static std::optional<uint32_t> systemResolve(const std::string& host);

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
        std::optional<uint32_t> address;
    };
    explicit NameLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Shared with the lookup thread, which may outlive this object.
    std::shared_ptr<State> state_;
};

}  // namespace ovrin
