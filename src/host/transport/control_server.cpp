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
#include <utility>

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

void PasswordThrottle::makeRoom(uint64_t nowUs) {
    // A flood of newcomers to a full table searches it once a second, not once an attempt.
    if (nowUs < sweepAfterUs_) return;
    sweepAfterUs_ = nowUs + 1'000'000;
    // Only addresses with nothing against them give up their place: forgetting one that gave
    // wrong passwords would hand it (or a newcomer) its free failures again.
    std::erase_if(entries_, [&](const auto& kv) {
        return forgotten(kv.second, nowUs) || (kv.second.inFlight == 0 && kv.second.failures == 0);
    });
}

PasswordThrottle::Ticket PasswordThrottle::ticketFor(uint32_t ip, uint64_t nowUs) {
    using Kind = Ticket::Kind;
    for (const Known& k : known_)
        if (k.ip == ip) return {Kind::known, ip};
    if (entries_.contains(ip)) return {Kind::own, ip};
    if (full()) makeRoom(nowUs);
    return {full() ? Kind::shared : Kind::own, ip};
}

PasswordThrottle::Entry* PasswordThrottle::find(const Ticket& ticket) {
    return const_cast<Entry*>(std::as_const(*this).find(ticket));
}

const PasswordThrottle::Entry* PasswordThrottle::find(const Ticket& ticket) const {
    switch (ticket.kind) {
        case Ticket::Kind::shared:
            return &shared_;
        case Ticket::Kind::known:
            for (const Known& k : known_)
                if (k.ip == ticket.ip) return &k.entry;
            return nullptr;
        case Ticket::Kind::own:
            break;
    }
    auto it = entries_.find(ticket.ip);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<uint64_t> PasswordThrottle::admit(const Ticket& ticket, uint64_t nowUs,
                                                bool mayWait) {
    Entry* found = find(ticket);
    const bool fresh = !found;
    // An own ticket for an address not in the table was handed out with room for it.
    Entry& e = found ? *found : entries_[ticket.ip];
    if (e.lastUs != 0 && forgotten(e, nowUs)) e = Entry{};
    const uint64_t slot = std::max(nowUs, e.nextUs) + delayUs(e.failures + e.inFlight);
    if (slot - nowUs > static_cast<uint64_t>(policy_.maxWait.count()) ||
        (!mayWait && slot > nowUs)) {
        if (fresh) entries_.erase(ticket.ip);
        return std::nullopt;
    }
    e.nextUs = slot;
    e.inFlight += 1;
    e.lastUs = nowUs;
    return slot;
}

bool PasswordThrottle::mustWait(const Ticket& ticket, uint64_t nowUs) const {
    const Entry* e = find(ticket);
    if (!e || forgotten(*e, nowUs)) return false;
    return std::max(nowUs, e->nextUs) + delayUs(e->failures + e->inFlight) > nowUs;
}

void PasswordThrottle::failed(const Ticket& ticket, uint64_t nowUs) {
    Entry* e = find(ticket);
    if (!e) return;
    e->inFlight = std::max<int64_t>(0, e->inFlight - 1);
    e->failures += 1;
    e->lastUs = std::max(e->lastUs, nowUs);
}

void PasswordThrottle::succeeded(const Ticket& ticket, uint64_t nowUs) {
    if (Entry* e = find(ticket)) {
        e->inFlight = std::max<int64_t>(0, e->inFlight - 1);
        // The shared throttle keeps its count: one address knowing the password says nothing
        // about the others that share it.
        if (ticket.kind != Ticket::Kind::shared) e->failures = 0;
        // Out of the table once nothing of its own is queued; other attempts queued keep their
        // spacing until they are over.
        if (ticket.kind == Ticket::Kind::own && e->inFlight == 0) entries_.erase(ticket.ip);
    }
    remember(ticket.ip, nowUs);
}

void PasswordThrottle::remember(uint32_t ip, uint64_t nowUs) {
    for (Known& k : known_)
        if (k.ip == ip) {
            k.sinceUs = nowUs;
            return;
        }
    if (policy_.maxKnown == 0) return;
    if (known_.size() >= policy_.maxKnown) {
        // The oldest success gives way, one with no attempt queued first (a queued attempt
        // ends on the entry it was admitted to).
        auto oldest = known_.end();
        for (auto it = known_.begin(); it != known_.end(); ++it) {
            if (oldest == known_.end()) {
                oldest = it;
                continue;
            }
            const bool idle = it->entry.inFlight == 0, oldestIdle = oldest->entry.inFlight == 0;
            if (idle != oldestIdle ? idle : it->sinceUs < oldest->sinceUs) oldest = it;
        }
        known_.erase(oldest);
    }
    known_.push_back({ip, nowUs, Entry{}});
}

void PasswordThrottle::abandoned(const Ticket& ticket, uint64_t slotUs) {
    Entry* e = find(ticket);
    if (!e) return;
    e->inFlight = std::max<int64_t>(0, e->inFlight - 1);
    // No later attempt was spaced from this one: the next is spaced from the one before, as if
    // this one had never come. Attempts that end unchecked never guessed anything.
    if (e->nextUs == slotUs) {
        const uint64_t d = delayUs(e->failures + e->inFlight);
        e->nextUs = slotUs > d ? slotUs - d : 0;
    }
}

bool PasswordThrottle::loggedIn(uint32_t ip) const {
    return std::any_of(known_.begin(), known_.end(), [&](const Known& k) { return k.ip == ip; });
}

int64_t PasswordThrottle::failures(const Ticket& ticket, uint64_t nowUs) const {
    const Entry* e = find(ticket);
    if (!e) return 0;
    uint64_t forget = static_cast<uint64_t>(policy_.forgetAfter.count());
    if (nowUs >= e->lastUs && nowUs - e->lastUs >= forget) return 0;
    return e->failures;
}

int64_t PasswordThrottle::failures(uint32_t ip, uint64_t nowUs) const {
    using Kind = Ticket::Kind;
    for (const Known& k : known_)
        if (k.ip == ip) return failures(Ticket{Kind::known, ip}, nowUs);
    if (entries_.contains(ip) || !full()) return failures(Ticket{Kind::own, ip}, nowUs);
    return failures(Ticket{Kind::shared, ip}, nowUs);
}

// --- ControlServer ------------------------------------------------------------------------

namespace {

// Addresses sharing the throttle are one line when it starts and a count every ten seconds
// while it lasts, however many addresses take part.
RefusalLog::Policy sharedLogPolicy(RefusalLog::Policy p) {
    p.burst = 1;
    p.window = std::max<std::chrono::microseconds>(p.window, std::chrono::seconds(10));
    return p;
}

// The viewer's end of the connection is gone (or the host shut it down). A viewer sends its
// Hello and then only reads until HelloAck, so the end of its stream is the end of it; bytes it
// sends meanwhile wake nothing.
bool peerGone(int fd, int timeoutMs) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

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
      repeated_(tuning.refusalLog),
      sharedLog_(sharedLogPolicy(tuning.refusalLog)) {}

std::shared_ptr<ControlServer> ControlServer::create(HostOptions opts,
                                                     std::shared_ptr<SessionEnvironment> env,
                                                     std::string password, Tuning tuning) {
    return std::shared_ptr<ControlServer>(
        new ControlServer(std::move(opts), std::move(env), std::move(password), tuning));
}

ControlServer::~ControlServer() {
    stopAccepting();
}

void ControlServer::stopAccepting() {
    {
        std::lock_guard l(lock_);
        enabled_ = false;
    }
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
    // Waiting out a throttle (or woken to end unchecked) holds no handshake place.
    using Step = Handshake::Step;
    return h.step != Step::waiting && h.step != Step::evicted && h.step != Step::left;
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
        // An address that gave the right password before keeps its connections against every
        // other address: its viewer may not have sent its Hello yet on a busy machine, and a
        // flood's newcomer with no failures yet is no reason to lose it.
        auto givable = [&](const Handshake& h) {
            if (h.step != Step::silent && h.step != Step::heard) return false;
            if (h.peerIP == peerIP) return true;
            return !peerFull && !throttle_.loggedIn(h.peerIP);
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

bool ControlServer::leftWhileWaiting(Handshake& h) {
    if (h.step != Handshake::Step::waiting || !peerGone(h.fd, 0)) return false;
    throttle_.abandoned(h.ticket, h.slotUs);
    h.step = Handshake::Step::left;
    return true;
}

size_t ControlServer::waitingOn(const PasswordThrottle::Ticket& ticket) {
    // A viewer that gave up and tries again at once finds its earlier attempt's place free,
    // whether or not that attempt's thread has woken to see it go.
    size_t n = 0;
    for (Handshake& h : handshakes_)
        if (h.step == Handshake::Step::waiting && h.ticket.sameThrottle(ticket) &&
            !leftWhileWaiting(h))
            ++n;
    return n;
}

bool ControlServer::refusedUnchecked(uint32_t peerIP, uint64_t nowUs) {
    const auto ticket = throttle_.ticketFor(peerIP, nowUs);
    return waitingOn(ticket) >= tuning_.maxWaitingPerAddress && throttle_.mustWait(ticket, nowUs);
}

void ControlServer::handleConnection(Fd fd, uint32_t peerIP) {
    // An attempt that would be refused unchecked once its Hello came is refused now, before a
    // thread and a session are made for it: a flood of them then moves through the accept
    // queue fast, and a viewer's connection queued behind them is reached sooner.
    bool refuse;
    {
        std::lock_guard l(lock_);
        refuse = refusedUnchecked(peerIP, monotonicUs());
    }
    if (refuse) {
        logRepeated(
            "password attempt throttled", peerIP,
            "password attempt from " + ipv4Text(peerIP) + " throttled: refused without checking");
        return;
    }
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
        const bool idle = !repeated_.nextDueUs() && !sharedLog_.nextDueUs();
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
        const uint64_t now = monotonicUs();
        lines = repeated_.due(now);
        for (std::string& line : sharedLog_.due(now)) lines.push_back(std::move(line));
        next = repeated_.nextDueUs();
        if (auto shared = sharedLog_.nextDueUs(); shared && (!next || *shared < *next))
            next = shared;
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

ControlServer::PasswordCheck ControlServer::checkPassword(const Session* session, int fd,
                                                          uint32_t peerIP, std::string_view given) {
    using Step = Handshake::Step;
    auto find = [&] {
        return std::find_if(handshakes_.begin(), handshakes_.end(),
                            [&](const Handshake& h) { return h.id == session; });
    };
    PasswordThrottle::Ticket ticket;
    uint64_t slotUs = 0;
    std::shared_ptr<Session> evicted;
    bool shared = false;
    {
        std::unique_lock l(lock_);
        auto it = find();
        if (it == handshakes_.end()) return PasswordCheck::dropped;
        const uint64_t now = monotonicUs();
        ticket = throttle_.ticketFor(peerIP, now);
        shared = ticket.kind == PasswordThrottle::Ticket::Kind::shared;
        const size_t waitingOnThrottle = waitingOn(ticket);
        size_t waiting = 0;
        auto mostFailed = handshakes_.end();
        int64_t mostFailures = throttle_.failures(ticket, now);
        for (auto h = handshakes_.begin(); h != handshakes_.end(); ++h) {
            if (h->step != Step::waiting) continue;
            ++waiting;
            const int64_t f = throttle_.failures(h->ticket, now);
            if (f > mostFailures) {
                mostFailures = f;
                mostFailed = h;
            }
        }
        // An address waits out its own delay whatever other addresses do: its waiting place
        // is its own, and where all are taken, the busiest guesser gives up its place.
        // Addresses that share a throttle share its place too.
        const bool room = waiting < tuning_.maxWaiting || mostFailed != handshakes_.end();
        const auto slot =
            throttle_.admit(ticket, now, room && waitingOnThrottle < tuning_.maxWaitingPerAddress);
        if (!slot) {
            it->step = Step::heard;
            l.unlock();
            if (shared) logShared(peerIP);
            return PasswordCheck::throttled;
        }
        slotUs = *slot;
        it->ticket = ticket;
        it->slotUs = slotUs;
        if (slotUs == now) {
            it->step = Step::checking;
        } else {
            if (waiting >= tuning_.maxWaiting) {
                mostFailed->step = Step::evicted;
                throttle_.abandoned(mostFailed->ticket, mostFailed->slotUs);
                evicted = mostFailed->session.lock();
            }
            // Waiting out its throttle, the attempt gives its place to whoever comes next.
            it->step = Step::waiting;
            it->fd = fd;
        }
    }
    if (shared) logShared(peerIP);
    // Refused unchecked at once: the end of its connection wakes the attempt that gave way.
    if (evicted) evicted->dropSilent();
    evicted.reset();

    // Waits out the slot, and gives it up the moment the viewer goes: an attempt nobody waits
    // for any more is never checked, and its place is free for the viewer's next try.
    bool gone = false;
    for (;;) {
        const uint64_t now = monotonicUs();
        const int ms = now >= slotUs ? 0 : static_cast<int>((slotUs - now + 999) / 1000);
        gone = peerGone(fd, ms);
        if (gone || monotonicUs() >= slotUs) break;
    }
    std::unique_lock l(lock_);
    auto it = find();
    if (it == handshakes_.end()) return PasswordCheck::dropped;
    if (it->step == Step::evicted) return PasswordCheck::throttled;
    // Its viewer went: seen already by a newcomer that needed its place, or now.
    if (it->step == Step::left) return PasswordCheck::dropped;
    if (gone) {
        throttle_.abandoned(ticket, slotUs);
        it->step = Step::left;
        return PasswordCheck::dropped;
    }
    it->step = Step::checking;
    const std::string expected = password_;
    l.unlock();

    bool match = expected.size() == given.size();
    if (match) {
        // Every byte pair, no early exit: the time taken says nothing about where it differs.
        unsigned diff = 0;
        for (size_t i = 0; i < given.size(); ++i)
            diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(given[i]);
        match = diff == 0;
    }
    l.lock();
    passwordChecks_ += 1;
    if (match)
        throttle_.succeeded(ticket, monotonicUs());
    else
        throttle_.failed(ticket, monotonicUs());
    return match ? PasswordCheck::match : PasswordCheck::mismatch;
}

void ControlServer::logShared(uint32_t peerIP) {
    std::vector<std::string> lines;
    bool started;
    {
        std::lock_guard l(logMu_);
        const bool idle = !sharedLog_.nextDueUs() && !repeated_.nextDueUs();
        lines = sharedLog_.add("password throttle shared", "table full",
                               "host: password throttle full (" +
                                   std::to_string(tuning_.throttle.maxAddresses) +
                                   " addresses): attempts from " + ipv4Text(peerIP) +
                                   " and other addresses without a place share one throttle",
                               monotonicUs());
        started = idle && (sharedLog_.nextDueUs() || repeated_.nextDueUs());
    }
    if (started && listener_) listener_->signal();
    for (const std::string& text : lines) log(text);
}

uint64_t ControlServer::passwordChecks() const {
    std::lock_guard l(lock_);
    return passwordChecks_;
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
