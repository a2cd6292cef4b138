#include "host/transport/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/thread_name.h"
#include "host/host_error.h"
#include "host/transport/telemetry_log.h"

namespace ovrin::host {

// --- PasswordThrottle ---------------------------------------------------------------------

uint64_t PasswordThrottle::delayUs(int64_t attempts) const {
    if (attempts < policy_.freeFailures) return 0;
    uint64_t base = static_cast<uint64_t>(policy_.baseDelay.count());
    uint64_t cap = static_cast<uint64_t>(policy_.maxDelay.count());
    int64_t doublings = attempts - policy_.freeFailures;
    uint64_t d = base;
    for (int64_t i = 0; i < doublings && d < cap; ++i) d *= 2;
    return std::min(d, cap);
}

bool PasswordThrottle::throttled(const Entry& e, uint64_t nowUs) const {
    if (e.inFlight > 0) return true;
    uint64_t forget = static_cast<uint64_t>(policy_.forgetAfter.count());
    bool quiet = nowUs >= e.lastUs && nowUs - e.lastUs >= forget;
    return !quiet && e.failures >= policy_.freeFailures;
}

void PasswordThrottle::prune(uint64_t nowUs) {
    uint64_t forget = static_cast<uint64_t>(policy_.forgetAfter.count());
    std::erase_if(entries_, [&](const auto& kv) {
        const Entry& e = kv.second;
        return e.inFlight == 0 && nowUs >= e.lastUs && nowUs - e.lastUs >= forget;
    });
    // Still full (a flood from many addresses): drop the idle entry seen longest ago among those
    // not being slowed down; forgetting a throttled one would hand it free guesses again.
    while (entries_.size() >= policy_.maxAddresses) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (!throttled(it->second, nowUs) &&
                (oldest == entries_.end() || it->second.lastUs < oldest->second.lastUs))
                oldest = it;
        if (oldest == entries_.end()) break;
        entries_.erase(oldest);
    }
}

std::optional<uint64_t> PasswordThrottle::admit(uint32_t ip, uint64_t nowUs) {
    if (!entries_.contains(ip)) {
        prune(nowUs);
        // Every address known is still being slowed down: a new one would evict none of them.
        if (entries_.size() >= policy_.maxAddresses) return std::nullopt;
    }
    if (globalFailures_ > 0 && nowUs >= globalLastFailureUs_ &&
        nowUs - globalLastFailureUs_ >= static_cast<uint64_t>(policy_.globalForgetAfter.count()))
        globalFailures_ = 0;
    Entry& e = entries_[ip];
    uint64_t forget = static_cast<uint64_t>(policy_.forgetAfter.count());
    if (e.inFlight == 0 && e.lastUs != 0 && nowUs >= e.lastUs && nowUs - e.lastUs >= forget)
        e = Entry{};
    uint64_t slot = std::max(nowUs, e.nextUs) + delayUs(e.failures + e.inFlight);
    const bool hostWide = globalFailures_ >= policy_.globalFreeFailures;
    if (hostWide) slot = std::max(slot, globalNextUs_);
    if (slot - nowUs > static_cast<uint64_t>(policy_.maxWait.count())) {
        if (e.inFlight == 0 && e.failures == 0) entries_.erase(ip);
        return std::nullopt;
    }
    e.nextUs = slot;
    e.inFlight += 1;
    e.lastUs = nowUs;
    if (hostWide) globalNextUs_ = slot + static_cast<uint64_t>(policy_.globalSpacing.count());
    return slot;
}

void PasswordThrottle::failed(uint32_t ip, uint64_t nowUs) {
    auto it = entries_.find(ip);
    if (it == entries_.end()) {
        globalFailures_ += 1;
        globalLastFailureUs_ = std::max(globalLastFailureUs_, nowUs);
        return;
    }
    it->second.inFlight = std::max<int64_t>(0, it->second.inFlight - 1);
    it->second.failures += 1;
    it->second.lastUs = std::max(it->second.lastUs, nowUs);
    globalFailures_ += 1;
    globalLastFailureUs_ = std::max(globalLastFailureUs_, nowUs);
}

void PasswordThrottle::succeeded(uint32_t ip) {
    auto it = entries_.find(ip);
    if (it == entries_.end()) return;
    if (it->second.inFlight > 1) {
        // Other attempts from this address are still queued: keep their spacing.
        it->second.inFlight -= 1;
        it->second.failures = 0;
        return;
    }
    entries_.erase(it);
}

// --- ControlServer ------------------------------------------------------------------------

// Shared by the server and its accept thread, so the descriptor outlives whichever ends last and
// a shutdown from the server never reaches a reused number.
struct ControlServer::Listener {
    Fd fd;
    std::atomic<bool> stopping{false};
};

ControlServer::ControlServer(HostOptions opts, std::shared_ptr<SessionEnvironment> env,
                             std::string password, Tuning tuning)
    : opts_(std::move(opts)),
      env_(std::move(env)),
      telemetry_(std::make_shared<TelemetryLogger>(opts_.telemetryLogPath)),
      tuning_(tuning),
      password_(std::move(password)),
      throttle_(tuning.throttle) {}

std::shared_ptr<ControlServer> ControlServer::create(HostOptions opts,
                                                     std::shared_ptr<SessionEnvironment> env,
                                                     std::string password, Tuning tuning) {
    return std::shared_ptr<ControlServer>(
        new ControlServer(std::move(opts), std::move(env), std::move(password), tuning));
}

ControlServer::~ControlServer() {
    if (listener_) {
        listener_->stopping = true;
        // Wakes the blocked accept (EINVAL on a shut-down listener).
        ::shutdown(listener_->fd.get(), SHUT_RDWR);
    }
    if (acceptThread_.joinable()) {
        if (acceptThread_.get_id() == std::this_thread::get_id())
            acceptThread_.detach();
        else
            acceptThread_.join();
    }
}

void ControlServer::start() {
    // A TCP listener only may reuse its address: it lets the host restart while old connections
    // sit in TIME_WAIT.
    SocketOptions listener;
    listener.reuseAddress = true;
    OpenedSocket s = openBoundSocket(SOCK_STREAM, opts_.port, listener);
    if (!s) throw HostError::socket("tcp", opts_.port, s);
    Fd fd = std::move(s.fd);
    if (::listen(fd.get(), 4) != 0) throw HostError::socket("listen: " + std::to_string(errno));
    const uint16_t bound = localPort(fd.get());
    boundPort_ = bound != 0 ? bound : opts_.port;

    listener_ = std::make_shared<Listener>();
    listener_->fd = std::move(fd);
    acceptThread_ = std::thread(acceptLoop, listener_, weak_from_this(), tuning_.acceptBackoff);
}

void ControlServer::acceptLoop(std::shared_ptr<Listener> listener,
                               std::weak_ptr<ControlServer> weak,
                               std::chrono::milliseconds backoff) {
    setThreadName("ovrin.tcp.accept");
    while (!listener->stopping) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c =
            ::accept4(listener->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (listener->stopping) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the pending connection stays queued, so retrying at
            // once would spin. Wait a little for sessions to end.
            std::this_thread::sleep_for(backoff);
            continue;
        }
        Fd conn(c);
        auto self = weak.lock();
        if (!self) return;
        bool enabled;
        {
            std::lock_guard l(self->lock_);
            enabled = self->enabled_;
        }
        if (enabled) self->handleConnection(std::move(conn), peer.sin_addr.s_addr);
    }
}

bool ControlServer::admitHandshake(const std::shared_ptr<Session>& session, uint32_t peerIP,
                                   std::optional<Handshake>& dropped, std::string& refusal) {
    const auto fromPeer =
        static_cast<size_t>(std::count_if(handshakes_.begin(), handshakes_.end(),
                                          [&](const Handshake& h) { return h.peerIP == peerIP; }));
    const bool peerFull = fromPeer >= tuning_.maxHandshakesPerAddress;
    if (peerFull || handshakes_.size() >= tuning_.maxHandshakes) {
        // A viewer sends its Hello right after connecting: a connection still silent is the
        // one to give up. A full address only ever gives up its own.
        auto victim = std::find_if(handshakes_.begin(), handshakes_.end(), [&](const Handshake& h) {
            return !h.heard && (!peerFull || h.peerIP == peerIP);
        });
        if (victim == handshakes_.end()) {
            refusal = peerFull
                          ? std::to_string(fromPeer) + " handshakes from it already in progress"
                          : std::to_string(handshakes_.size()) + " handshakes already in progress";
            return false;
        }
        dropped = *victim;
        handshakes_.erase(victim);
    }
    handshakes_.push_back({session.get(), session, peerIP});
    return true;
}

void ControlServer::handleConnection(Fd fd, uint32_t peerIP) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session::Shared shared{opts_,       env_,           telemetry_,     weak_from_this(),
                           startMutex_, tuning_.limits, tuning_.threads};
    // Closing the session's socket (on return, when refused) ends the connection.
    auto session = Session::create(std::move(fd), peerIP, std::move(shared));
    std::optional<Handshake> dropped;
    std::string refusal;
    bool admitted;
    {
        std::lock_guard l(lock_);
        admitted = admitHandshake(session, peerIP, dropped, refusal);
    }
    if (!admitted) {
        log("TCP connection from " + ipv4Text(peerIP) + " closed: " + refusal);
        return;
    }
    if (dropped) {
        log("host: dropped a connection from " + ipv4Text(dropped->peerIP) +
            " that sent no Hello, to make room for " + ipv4Text(peerIP));
        if (auto s = dropped->session.lock()) s->dropSilent();
    }
    log("TCP connection from " + ipv4Text(peerIP));
    auto thread = tuning_.threads([session]() mutable {
        setThreadName("ovrin.session");
        session->run();
        session.reset();
    });
    if (thread) {
        thread->detach();
        return;
    }
    log("TCP connection from " + ipv4Text(peerIP) + " closed: no thread could be started for it");
    handshakeEnded(session.get());
}

bool ControlServer::helloArrived(const Session* session) {
    std::lock_guard l(lock_);
    auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                           [&](const Handshake& h) { return h.id == session; });
    if (it == handshakes_.end()) return false;
    it->heard = true;
    return true;
}

void ControlServer::handshakeEnded(const Session* session) {
    std::lock_guard l(lock_);
    std::erase_if(handshakes_, [&](const Handshake& h) { return h.id == session; });
}

size_t ControlServer::handshakes() const {
    std::lock_guard l(lock_);
    return handshakes_.size();
}

size_t ControlServer::silentHandshakes() const {
    std::lock_guard l(lock_);
    return static_cast<size_t>(std::count_if(handshakes_.begin(), handshakes_.end(),
                                             [](const Handshake& h) { return !h.heard; }));
}

void ControlServer::setPassword(std::string password) {
    std::lock_guard l(lock_);
    password_ = std::move(password);
}

void ControlServer::setEnabled(bool enabled) {
    std::lock_guard l(lock_);
    enabled_ = enabled;
}

bool ControlServer::enabled() const {
    std::lock_guard l(lock_);
    return enabled_;
}

std::shared_ptr<Session> ControlServer::current() const {
    std::lock_guard l(lock_);
    return current_;
}

void ControlServer::setOnStatus(StatusFn fn) {
    auto snapshot = fn ? std::make_shared<const StatusFn>(std::move(fn)) : nullptr;
    std::lock_guard l(lock_);
    onStatus_ = std::move(snapshot);
}

ControlServer::PasswordCheck ControlServer::checkPassword(uint32_t peerIP, std::string_view given) {
    std::optional<uint64_t> slot;
    {
        std::lock_guard t(throttleMu_);
        slot = throttle_.admit(peerIP, monotonicUs());
    }
    if (!slot) return PasswordCheck::throttled;
    uint64_t now = monotonicUs();
    if (*slot > now) std::this_thread::sleep_for(std::chrono::microseconds(*slot - now));

    std::string expected;
    {
        std::lock_guard l(lock_);
        expected = password_;
    }
    bool match = expected.size() == given.size();
    if (match) {
        // Every byte pair, no early exit: the time taken says nothing about where it differs.
        unsigned diff = 0;
        for (size_t i = 0; i < given.size(); ++i)
            diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
        match = diff == 0;
    }
    std::lock_guard t(throttleMu_);
    if (match)
        throttle_.succeeded(peerIP);
    else
        throttle_.failed(peerIP, monotonicUs());
    return match ? PasswordCheck::match : PasswordCheck::mismatch;
}

std::optional<std::shared_ptr<Session>> ControlServer::makeCurrent(
    const std::shared_ptr<Session>& session) {
    std::lock_guard l(lock_);
    // Hosting went off while this handshake ran (the password wait can take seconds).
    if (!enabled_) return std::nullopt;
    return std::exchange(current_, session);
}

void ControlServer::reportStatus(const Session* session, std::optional<SessionStatus> status) {
    std::shared_ptr<Session> ended;  // released outside the lock
    uint64_t seq;
    {
        std::lock_guard l(lock_);
        if (current_.get() != session) return;
        if (!status) ended = std::move(current_);
        seq = ++statusSeq_;
    }
    postMain([weak = weak_from_this(), seq, status = std::move(status)] {
        if (auto self = weak.lock()) self->deliverStatus(seq, status);
    });
}

void ControlServer::deliverStatus(uint64_t seq, const std::optional<SessionStatus>& status) {
    std::shared_ptr<const StatusFn> fn;
    {
        std::lock_guard l(lock_);
        // Two reports can reach the main queue in the other order than they were decided;
        // the older one would show a state that no longer holds.
        if (seq <= deliveredSeq_) return;
        deliveredSeq_ = seq;
        fn = onStatus_;
    }
    if (fn && *fn) (*fn)(status);
}

}  // namespace ovrin::host
