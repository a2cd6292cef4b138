/*
 * Resolves a host name to one IPv4 address without tying the caller to the resolver. The starting
 * call, the worker thread and the waiting caller meet only in a shared State, guarded by its
 * mutex. The worker stores its result and sets done, abandon sets its own flag, and either one
 * wakes wait.
 */
#include "base/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace ovrin {
namespace {

std::optional<uint32_t> firstIPv4(const std::string& host, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::optional<uint32_t> out;
    for (addrinfo* a = res; a && !out; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in sin{};
        std::memcpy(&sin, a->ai_addr, sizeof sin);
        out = sin.sin_addr.s_addr;
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace

std::optional<uint32_t> NameLookup::systemResolve(const std::string& host) {
    return firstIPv4(host, 0);
}

std::shared_ptr<NameLookup> NameLookup::start(const std::string& host, Resolver resolver) {
    auto state = std::make_shared<State>();
    auto lookup = std::shared_ptr<NameLookup>(new NameLookup(state));
    // Holds its own reference to the state, so a resolver that returns after the NameLookup is
    // gone still writes to live memory.
    auto finish = [state](std::optional<uint32_t> address) {
        {
            std::lock_guard lk(state->mu);
            state->address = address;
            state->done = true;
        }
        state->cv.notify_all();
    };
    // Only the built-in path tries the numeric form first; a resolver passed in is also given
    // numeric addresses.
    if (!resolver) {
        // An address needs no resolver and no thread.
        if (auto numeric = firstIPv4(host, AI_NUMERICHOST)) {
            finish(numeric);
            return lookup;
        }
        resolver = systemResolve;
    }
    try {
        // Host and resolver are captured by value because the thread is detached and may run long
        // after this call has returned.
        std::thread([host, resolver, finish] {
            setThreadName("ovrin.resolve");
            finish(resolver(host));
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: look it up here, as a plain call would.
        finish(resolver(host));
    }
    return lookup;
}

std::optional<uint32_t> NameLookup::wait() {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->done || state_->abandoned; });
    // Tested before the address, so abandoning wins even over an answer that is already stored.
    if (state_->abandoned) return std::nullopt;
    return state_->address;
}

void NameLookup::abandon() {
    {
        std::lock_guard lk(state_->mu);
        state_->abandoned = true;
    }
    state_->cv.notify_all();
}

bool NameLookup::abandoned() const {
    std::lock_guard lk(state_->mu);
    return state_->abandoned;
}

}  // namespace ovrin
