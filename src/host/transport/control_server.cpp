#include "host/transport/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool PasswordThrottle::forgotten(const Entry& e, uint64_t nowUs) const {
    uint64_t forget = static_cast<uint64_t>(policy_.forgetAfter.count());
    return e.inFlight == 0 && nowUs >= e.lastUs && nowUs - e.lastUs >= forget;
}

bool PasswordThrottle::throttled(const Entry& e, uint64_t nowUs) const {
    if (e.inFlight > 0) return true;
    return !forgotten(e, nowUs) && e.failures >= policy_.freeFailures;
}

void PasswordThrottle::makeRoom(uint64_t nowUs) {
    std::erase_if(entries_, [&](const auto& kv) { return forgotten(kv.second, nowUs); });
    // Still full (a flood from many addresses). Forgetting an address that is being slowed down
    // hands it free guesses again, so first an idle one that is not, seen longest ago; else the
    // idle one with the fewest failures, seen longest ago. An attempt in flight keeps its entry:
    // its outcome and the spacing of the address's next attempts are recorded there.
    while (entries_.size() >= policy_.maxAddresses) {
        auto victim = entries_.end();
        auto better = [&](const Entry& e, const Entry& than) {
            const bool t = throttled(e, nowUs), tt = throttled(than, nowUs);
            if (t != tt) return !t;
            if (t && e.failures != than.failures) return e.failures < than.failures;
            return e.lastUs < than.lastUs;
        };
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.inFlight == 0 &&
                (victim == entries_.end() || better(it->second, victim->second)))
                victim = it;
        if (victim == entries_.end()) break;
        entries_.erase(victim);
    }
}

std::optional<uint64_t> PasswordThrottle::admit(uint32_t ip, uint64_t nowUs, bool mayWait) {
    // A new address is always taken in: only its own failures may ever hold it up.
    if (!entries_.contains(ip)) makeRoom(nowUs);
    auto [it, fresh] = entries_.try_emplace(ip);
    Entry& e = it->second;
    if (!fresh && e.lastUs != 0 && forgotten(e, nowUs)) e = Entry{};
    const uint64_t slot = std::max(nowUs, e.nextUs) + delayUs(e.failures + e.inFlight);
    if (slot - nowUs > static_cast<uint64_t>(policy_.maxWait.count()) ||
        (!mayWait && slot > nowUs)) {
        if (e.inFlight == 0 && e.failures == 0) entries_.erase(it);
        return std::nullopt;
    }
    e.nextUs = slot;
    e.inFlight += 1;
    e.lastUs = nowUs;
    return slot;
}

void PasswordThrottle::failed(uint32_t ip, uint64_t nowUs) {
    auto it = entries_.find(ip);
    if (it == entries_.end()) return;
    it->second.inFlight = std::max<int64_t>(0, it->second.inFlight - 1);
    it->second.failures += 1;
    it->second.lastUs = std::max(it->second.lastUs, nowUs);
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

void PasswordThrottle::abandoned(uint32_t ip) {
    auto it = entries_.find(ip);
    if (it == entries_.end()) return;
    it->second.inFlight = std::max<int64_t>(0, it->second.inFlight - 1);
}

int64_t PasswordThrottle::failures(uint32_t ip, uint64_t nowUs) const {
    auto it = entries_.find(ip);
    if (it == entries_.end()) return 0;
    const Entry& e = it->second;
    uint64_t forget = static_cast<uint64_t>(policy_.forgetAfter.count());
    if (nowUs >= e.lastUs && nowUs - e.lastUs >= forget) return 0;
    return e.failures;
}

// --- ControlServer ------------------------------------------------------------------------

// Shared by the server and its accept thread, so the descriptor outlives whichever ends last and
// a shutdown from the server never reaches a reused number.
struct ControlServer::Listener {
    Fd fd;
    // Written when counts of repeated lines start being held, so the accept thread writes them
    // out when due even if no further connection comes.
    Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::atomic<bool> stopping{false};
    void signal() const {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
};

ControlServer::ControlServer(HostOptions opts, std::shared_ptr<SessionEnvironment> env,
                             std::string password, Tuning tuning)
    : opts_(std::move(opts)),
      env_(std::move(env)),
      telemetry_(std::make_shared<TelemetryLogger>(opts_.telemetryLogPath)),
      tuning_(tuning),
      password_(std::move(password)),
      throttle_(tuning.throttle),
      repeated_(tuning.refusalLog) {}

std::shared_ptr<ControlServer> ControlServer::create(HostOptions opts,
                                                     std::shared_ptr<SessionEnvironment> env,
                                                     std::string password, Tuning tuning) {
    return std::shared_ptr<ControlServer>(
        new ControlServer(std::move(opts), std::move(env), std::move(password), tuning));
}

ControlServer::~ControlServer() {
    if (listener_) {
        listener_->stopping = true;
        // Wakes the accept thread (a shut-down listener polls as hung up).
        ::shutdown(listener_->fd.get(), SHUT_RDWR);
        listener_->signal();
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
    // A long queue: reconnecting guessers fill a short one, and a viewer whose connection
    // request is dropped there retries only after 1 s, then 3 s.
    if (::listen(fd.get(), SOMAXCONN) != 0)
        throw HostError::socket("listen: " + std::to_string(errno));
    const uint16_t bound = localPort(fd.get());
    boundPort_ = bound != 0 ? bound : opts_.port;

    // The accept thread waits in poll; a connection gone before accept must not block it.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    listener_ = std::make_shared<Listener>();
    listener_->fd = std::move(fd);
    acceptThread_ = std::thread(acceptLoop, listener_, weak_from_this(), tuning_.acceptBackoff);
}

void ControlServer::acceptLoop(std::shared_ptr<Listener> listener,
                               std::weak_ptr<ControlServer> weak,
                               std::chrono::milliseconds backoff) {
    setThreadName("ovrin.tcp.accept");
    std::optional<uint64_t> flushAtUs;
    while (!listener->stopping) {
        // Counts of repeated lines are written when their second ends, also once the flood
        // that caused them is over.
        int waitMs = -1;
        if (flushAtUs) {
            const uint64_t now = monotonicUs();
            waitMs = *flushAtUs > now ? static_cast<int>((*flushAtUs - now + 999) / 1000) : 0;
        }
        pollfd fds[2] = {{listener->fd.get(), POLLIN, 0}, {listener->wake.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, waitMs);
        if (listener->stopping) return;
        if (ready < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(backoff);
            continue;
        }
        if (fds[1].revents != 0) {
            uint64_t n;
            [[maybe_unused]] ssize_t r = ::read(listener->wake.get(), &n, sizeof n);
        }
        if (ready == 0 || fds[1].revents != 0) {
            auto self = weak.lock();
            if (!self) return;
            flushAtUs = self->flushRepeated();
        }
        if (fds[0].revents == 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c =
            ::accept4(listener->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (listener->stopping) return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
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
        flushAtUs = self->flushRepeated();
    }
}

bool ControlServer::holdsPlace(const Handshake& h) {
    // Waiting out a throttle (or woken to be refused) holds no handshake place.
    return h.step != Handshake::Step::waiting && h.step != Handshake::Step::evicted;
}

size_t ControlServer::placesTaken() const {
    return static_cast<size_t>(std::count_if(handshakes_.begin(), handshakes_.end(), holdsPlace));
}

size_t ControlServer::placesTaken(uint32_t peerIP) const {
    return static_cast<size_t>(
        std::count_if(handshakes_.begin(), handshakes_.end(),
                      [&](const Handshake& h) { return h.peerIP == peerIP && holdsPlace(h); }));
}

bool ControlServer::admitHandshake(const std::shared_ptr<Session>& session, uint32_t peerIP,
                                   uint64_t nowUs, std::optional<Handshake>& dropped,
                                   std::string& refusal) {
    using Step = Handshake::Step;
    const size_t fromPeer = placesTaken(peerIP);
    const bool peerFull = fromPeer >= tuning_.maxHandshakesPerAddress;
    if (peerFull || placesTaken() >= tuning_.maxHandshakes) {
        // A connection whose password check has begun is never given up. A viewer sends its
        // Hello right after connecting, so a silent connection is the one to give up; and one
        // from an address that gave wrong passwords goes first, Hello or not, so guessing
        // never pushes out a viewer whose address gave none. Among those, the one from the
        // address with the most failures goes first, and never for a newcomer whose own
        // address gave more: a flood of guesses never pushes out a viewer that mistyped less.
        auto givable = [&](const Handshake& h) {
            return (h.step == Step::silent || h.step == Step::heard) &&
                   (!peerFull || h.peerIP == peerIP);
        };
        const int64_t own = throttle_.failures(peerIP, nowUs);
        auto victim = handshakes_.end();
        int64_t most = std::max<int64_t>(own, 1) - 1;
        for (auto h = handshakes_.begin(); h != handshakes_.end(); ++h) {
            if (!givable(*h)) continue;
            const int64_t f = throttle_.failures(h->peerIP, nowUs);
            if (f > most) {
                most = f;
                victim = h;
            }
        }
        if (victim == handshakes_.end() && (peerFull || own == 0))
            victim = std::find_if(handshakes_.begin(), handshakes_.end(), [&](const Handshake& h) {
                return givable(h) && h.step == Step::silent;
            });
        if (victim == handshakes_.end()) {
            refusal = peerFull
                          ? std::to_string(fromPeer) + " handshakes from it already in progress"
                          : std::to_string(placesTaken()) + " handshakes already in progress";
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
    bool droppedGuessing = false;
    {
        std::lock_guard l(lock_);
        const uint64_t now = monotonicUs();
        admitted = admitHandshake(session, peerIP, now, dropped, refusal);
        if (dropped) droppedGuessing = throttle_.hasFailures(dropped->peerIP, now);
    }
    const std::string ip = ipv4Text(peerIP);
    if (!admitted) {
        logRepeated("TCP connection closed for want of room", peerIP,
                    "TCP connection from " + ip + " closed: " + refusal);
        return;
    }
    if (dropped) {
        const std::string victim = ipv4Text(dropped->peerIP);
        logRepeated("connection dropped for a newcomer", dropped->peerIP,
                    droppedGuessing ? "host: dropped a connection from " + victim +
                                          ", an address that gave wrong passwords, to make "
                                          "room for " +
                                          ip
                                    : "host: dropped a connection from " + victim +
                                          " that sent no Hello, to make room for " + ip);
        if (auto s = dropped->session.lock()) s->dropSilent();
    }
    logRepeated("TCP connection", peerIP, "TCP connection from " + ip);
    auto thread = tuning_.threads([session]() mutable {
        setThreadName("ovrin.session");
        session->run();
        session.reset();
    });
    if (thread) {
        thread->detach();
        return;
    }
    logRepeated("TCP connection closed for want of a thread", peerIP,
                "TCP connection from " + ip + " closed: no thread could be started for it");
    handshakeEnded(session.get());
}

bool ControlServer::helloArrived(const Session* session) {
    std::lock_guard l(lock_);
    auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                           [&](const Handshake& h) { return h.id == session; });
    if (it == handshakes_.end()) return false;
    it->step = Handshake::Step::heard;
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
    return static_cast<size_t>(
        std::count_if(handshakes_.begin(), handshakes_.end(),
                      [](const Handshake& h) { return h.step == Handshake::Step::silent; }));
}

size_t ControlServer::waitingHandshakes() const {
    std::lock_guard l(lock_);
    return static_cast<size_t>(
        std::count_if(handshakes_.begin(), handshakes_.end(),
                      [](const Handshake& h) { return h.step == Handshake::Step::waiting; }));
}

void ControlServer::logRepeated(std::string_view kind, uint32_t peerIP, std::string line) {
    std::vector<std::string> lines;
    bool started;
    {
        std::lock_guard l(logMu_);
        const bool idle = !repeated_.nextDueUs();
        lines = repeated_.add(kind, ipv4Text(peerIP), std::move(line), monotonicUs());
        started = idle && repeated_.nextDueUs();
    }
    // The accept thread may be waiting for a connection with nothing held until now.
    if (started && listener_) listener_->signal();
    for (const std::string& text : lines) log(text);
}

std::optional<uint64_t> ControlServer::flushRepeated() {
    std::vector<std::string> lines;
    std::optional<uint64_t> next;
    {
        std::lock_guard l(logMu_);
        lines = repeated_.due(monotonicUs());
        next = repeated_.nextDueUs();
    }
    for (const std::string& text : lines) log(text);
    return next;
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

ControlServer::PasswordCheck ControlServer::checkPassword(const Session* session, uint32_t peerIP,
                                                          std::string_view given) {
    using Step = Handshake::Step;
    auto find = [&] {
        return std::find_if(handshakes_.begin(), handshakes_.end(),
                            [&](const Handshake& h) { return h.id == session; });
    };
    {
        std::unique_lock l(lock_);
        auto it = find();
        if (it == handshakes_.end()) return PasswordCheck::dropped;
        const uint64_t now = monotonicUs();
        size_t waiting = 0, waitingFromPeer = 0;
        auto mostFailed = handshakes_.end();
        int64_t mostFailures = throttle_.failures(peerIP, now);
        for (auto h = handshakes_.begin(); h != handshakes_.end(); ++h) {
            if (h->step != Step::waiting) continue;
            ++waiting;
            if (h->peerIP == peerIP) ++waitingFromPeer;
            const int64_t f = throttle_.failures(h->peerIP, now);
            if (f > mostFailures) {
                mostFailures = f;
                mostFailed = h;
            }
        }
        // An address waits out its own delay whatever other addresses do: its waiting place
        // is its own, and where all are taken, the busiest guesser gives up its place.
        const bool room = waiting < tuning_.maxWaiting || mostFailed != handshakes_.end();
        const auto slot =
            throttle_.admit(peerIP, now, room && waitingFromPeer < tuning_.maxWaitingPerAddress);
        if (!slot) return PasswordCheck::throttled;
        if (*slot == now) {
            it->step = Step::checking;
        } else {
            if (waiting >= tuning_.maxWaiting) {
                mostFailed->step = Step::evicted;
                throttle_.abandoned(mostFailed->peerIP);
                waitCv_.notify_all();
            }
            // Waiting out its throttle, the attempt gives its place to whoever comes next.
            it->step = Step::waiting;
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(*slot - now);
            waitCv_.wait_until(l, until, [&] {
                auto me = find();
                return me == handshakes_.end() || me->step == Step::evicted;
            });
            it = find();
            if (it == handshakes_.end()) return PasswordCheck::dropped;
            if (it->step == Step::evicted) return PasswordCheck::throttled;
            it->step = Step::checking;
        }
    }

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
    std::lock_guard l(lock_);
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
