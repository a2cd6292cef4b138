#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/host_options.h"
#include "host/session/session.h"
#include "host/transport/refusal_log.h"

namespace ovrin::host {

class TelemetryLogger;

// Slows password guessing per source address. Pure: the caller passes the time and does the
// waiting. A few failures cost nothing; after that every attempt from the address waits a delay
// that doubles with each failure, and attempts that overlap are spaced one delay apart, so
// opening many connections at once guesses no faster. Only an address's own failures slow it:
// a neighbour guessing never delays or refuses anyone else, and an address with no failures of
// its own is admitted at once while the table has room for it. An address is forgotten after a
// quiet spell, or when it gives the right password.
//
// The table holds `maxAddresses`. An address that is being slowed down is never forgotten
// early: that would hand it, or whoever takes its place, its free failures again, and a flood
// from more addresses than the table holds would guess as fast as it connects. So while the
// table is full, addresses it has no room for share one throttle, as if they were one address:
// together they get the free failures of one address and then the delays of one. Addresses that
// gave the right password since the start are kept apart in a short list of their own (the
// oldest success gives way), each with its own throttle, so a viewer that got in before is
// checked at once even while a flood fills the table.
class PasswordThrottle {
  public:
    struct Policy {
        int freeFailures = 3;
        std::chrono::microseconds baseDelay{std::chrono::milliseconds(500)};
        std::chrono::microseconds maxDelay{std::chrono::seconds(8)};
        // Longest wait handed out: a viewer gives up on HelloAck after 15 s.
        std::chrono::microseconds maxWait{std::chrono::seconds(10)};
        std::chrono::microseconds forgetAfter{std::chrono::minutes(10)};
        size_t maxAddresses = 4096;
        // Addresses that gave the right password, remembered for the life of the process.
        size_t maxKnown = 32;
    };

    // Whose throttle an attempt waits out: its address's own, its own as an address that gave
    // the right password before, or the one that addresses without room share.
    struct Ticket {
        enum class Kind : uint8_t { own, known, shared };
        Kind kind = Kind::own;
        uint32_t ip = 0;  // the attempt's address, whichever throttle it waits out
        // The two attempts wait out one throttle.
        bool sameThrottle(const Ticket& o) const {
            return kind == o.kind && (kind == Kind::shared || ip == o.ip);
        }
    };

    PasswordThrottle() = default;
    explicit PasswordThrottle(Policy policy) : policy_(policy) {}

    // The throttle that an attempt from `ip` would wait out now.
    Ticket ticketFor(uint32_t ip, uint64_t nowUs);
    // When the password check of a new attempt may run (monotonicUs, >= nowUs); none when its
    // throttle already has attempts queued past `maxWait`, or when it would have to wait and
    // `mayWait` is false: refuse it without checking. Every admitted attempt ends in `failed`,
    // `succeeded` or `abandoned` with its ticket.
    std::optional<uint64_t> admit(const Ticket& ticket, uint64_t nowUs, bool mayWait = true);
    // Both steps at once.
    std::optional<uint64_t> admit(uint32_t ip, uint64_t nowUs, bool mayWait = true) {
        return admit(ticketFor(ip, nowUs), nowUs, mayWait);
    }
    // A new attempt on the throttle could not be checked at once.
    bool mustWait(const Ticket& ticket, uint64_t nowUs) const;
    void failed(const Ticket& ticket, uint64_t nowUs);
    void succeeded(const Ticket& ticket, uint64_t nowUs);
    // An admitted attempt, due at `slotUs`, ended before its check (its connection closed, or
    // it gave its place to another): it counts as neither, and when it was the last one
    // queued, the next attempt is spaced from the one before it.
    void abandoned(const Ticket& ticket, uint64_t slotUs);
    // The address gave a wrong password lately (and has not given the right one since).
    bool hasFailures(uint32_t ip, uint64_t nowUs) const { return failures(ip, nowUs) > 0; }
    // The address gave the right password before (it is in the short list of such addresses).
    bool loggedIn(uint32_t ip) const;
    // Wrong passwords counted against the throttle that `ip`'s attempts wait out, since it was
    // last forgotten or given the right password.
    int64_t failures(uint32_t ip, uint64_t nowUs) const;
    int64_t failures(const Ticket& ticket, uint64_t nowUs) const;
    // Addresses with a place in the table, and whether newcomers share one throttle now.
    size_t size() const { return entries_.size(); }
    bool full() const { return entries_.size() >= policy_.maxAddresses; }
    size_t maxAddresses() const { return policy_.maxAddresses; }

  private:
    struct Entry {
        int64_t failures = 0;
        int64_t inFlight = 0;
        uint64_t nextUs = 0;  // earliest slot for the next attempt
        uint64_t lastUs = 0;
    };
    struct Known {
        uint32_t ip;
        uint64_t sinceUs;  // its last right password
        Entry entry;
    };
    uint64_t delayUs(int64_t attempts) const;
    void makeRoom(uint64_t nowUs);
    bool forgotten(const Entry& e, uint64_t nowUs) const;
    Entry* find(const Ticket& ticket);
    const Entry* find(const Ticket& ticket) const;
    void remember(uint32_t ip, uint64_t nowUs);

    Policy policy_;
    std::unordered_map<uint32_t, Entry> entries_;
    std::vector<Known> known_;
    Entry shared_;
    uint64_t sweepAfterUs_ = 0;  // a full table is searched for forgotten addresses this often
};

// The host's TCP listener on the control port. Accepts viewers while enabled, runs each
// connection's handshake on a thread of its own and keeps the one current session: a viewer
// that passes the password check replaces whatever session was running. Reports the current
// session's status to the application on the main queue.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
  public:
    using StatusFn = std::function<void(const std::optional<SessionStatus>&)>;

    struct Tuning {
        SessionLimits limits;
        PasswordThrottle::Policy throttle;
        // Pause after a failed accept (descriptor limit, memory), so the loop never spins.
        std::chrono::milliseconds acceptBackoff{100};
        // Connections accepted whose handshake has not ended yet, from all addresses and from
        // any one address; those waiting out their address's password throttle are not
        // counted. Past the overall bound the newcomer takes the place of a connection from the
        // address with the most wrong passwords (the oldest of those), never from one that gave
        // fewer than the newcomer's own address; or, when the newcomer's own address gave none,
        // of the oldest connection that has not sent its Hello yet. A connection from an address
        // that gave the right password before is never taken for a newcomer from another
        // address. Past the per-address bound, likewise among that address's own. So neither
        // idle connections nor guessing keeps a viewer out, nor pushes out one that mistyped
        // less or one that logged in before. With no such place the newcomer is closed.
        size_t maxHandshakes = 16;
        size_t maxHandshakesPerAddress = 4;
        // Attempts waiting out their address's throttle: from one address (addresses that
        // share the throttle count as one), and from all. An attempt past the per-address bound
        // is refused unchecked (its own address holds the place), unless the viewer of the one
        // holding it has closed its connection: an attempt whose viewer closes the connection
        // gives up its place at once, before its own thread wakes to see it, and is never
        // checked. Past the overall bound it takes the place of the waiting attempt from the
        // address with the most failures, when that has more than its own; that attempt is
        // refused unchecked. Each waiting attempt holds a thread and a descriptor.
        size_t maxWaitingPerAddress = 1;
        size_t maxWaiting = 256;
        RefusalLog::Policy refusalLog;
        // Starts the threads of connections and sessions (tests inject failures).
        ThreadStarter threads = startThread;
    };

    // Creates the telemetry log from `opts.telemetryLogPath`. Call `start` to listen.
    static std::shared_ptr<ControlServer> create(HostOptions opts,
                                                 std::shared_ptr<SessionEnvironment> env,
                                                 std::string password, Tuning tuning);
    static std::shared_ptr<ControlServer> create(HostOptions opts,
                                                 std::shared_ptr<SessionEnvironment> env,
                                                 std::string password) {
        return create(std::move(opts), std::move(env), std::move(password), Tuning{});
    }
    // Stops accepting. Sessions already running end on their own.
    ~ControlServer();
    // Accepts no connection from now on, for good, and starts no session (as while disabled).
    // Once it returns no new session is made; those already made go on.
    void stopAccepting();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Opens the listener on 0.0.0.0:port and starts "ovrin.tcp.accept". Throws HostError
    // (socket). Once.
    void start();
    // The bound port (the options' port, or the one the system picked for port 0).
    uint16_t port() const { return boundPort_; }

    void setPassword(std::string password);
    // While disabled, new connections are closed at once; running sessions are the caller's.
    void setEnabled(bool enabled);
    bool enabled() const;
    std::shared_ptr<Session> current() const;
    // Called on the main queue with the current session's status, or none when it ended.
    void setOnStatus(StatusFn fn);
    const std::shared_ptr<TelemetryLogger>& telemetry() const { return telemetry_; }
    const HostOptions& opts() const { return opts_; }

    // --- For sessions ---------------------------------------------------------------------
    enum class PasswordCheck { match, mismatch, throttled, dropped };
    // Waits out the address's throttle (holding no handshake place meanwhile), then compares
    // with the current password in constant time for equal lengths. `throttled`: the throttle
    // refused the attempt, nothing was compared. `dropped`: the connection lost its place to a
    // newcomer, or the viewer closed `fd` (its connection), before its check began; it ends
    // without a reply.
    PasswordCheck checkPassword(const Session* session, int fd, uint32_t peerIP,
                                std::string_view given);
    // Passwords compared since the start (refused and dropped attempts are not).
    uint64_t passwordChecks() const;
    // Makes `session` current and returns the one it replaces (null when none); none at all,
    // and nothing changed, while hosting is off.
    std::optional<std::shared_ptr<Session>> makeCurrent(const std::shared_ptr<Session>& session);
    // The connection's first message arrived: unless its address gave wrong passwords, it is
    // no longer dropped for a newcomer. False when it was dropped already: the handshake ends
    // without a reply.
    bool helloArrived(const Session* session);
    // A connection's handshake ended (started, refused or dropped). Once per connection.
    void handshakeEnded(const Session* session);
    // Handshakes in flight, those of them still waiting for their first message, and those
    // waiting out a password throttle.
    size_t handshakes() const;
    size_t silentHandshakes() const;
    size_t waitingHandshakes() const;
    // Logs a refusal or another line that a flood repeats; repeats of one kind from one
    // address within a second are counted into one line.
    void logRepeated(std::string_view kind, uint32_t peerIP, std::string line);
    // Delivers `status` (or none) of `session` on the main queue, only while it is current;
    // none also stops it being current. Deliveries that lost a race to a newer one are dropped.
    void reportStatus(const Session* session, std::optional<SessionStatus> status);

  private:
    ControlServer(HostOptions opts, std::shared_ptr<SessionEnvironment> env, std::string password,
                  Tuning tuning);
    struct Listener;
    static void acceptLoop(std::shared_ptr<Listener> listener, std::weak_ptr<ControlServer> weak,
                           std::chrono::milliseconds backoff);
    void handleConnection(Fd fd, uint32_t peerIP);
    struct Handshake {
        // `evicted`: was waiting, gave its place to another; ends unchecked when it wakes.
        // `left`: was waiting, and its viewer closed the connection; ends unchecked.
        enum class Step { silent, heard, checking, waiting, evicted, left };
        const Session* id;
        std::weak_ptr<Session> session;
        uint32_t peerIP;
        Step step = Step::silent;
        // While waiting: the throttle it waits out, its slot there, and its connection's socket
        // (open until the handshake ends), where its viewer's leaving is seen.
        PasswordThrottle::Ticket ticket{};
        uint64_t slotUs = 0;
        int fd = -1;
    };
    // Under `lock_`: takes `session` in as a handshake, making room when a bound is reached
    // (the connection given up is returned in `dropped`). False, with the reason, when there is
    // no room for it.
    bool admitHandshake(const std::shared_ptr<Session>& session, uint32_t peerIP, uint64_t nowUs,
                        std::optional<Handshake>& dropped, std::string& refusal);
    static bool holdsPlace(const Handshake& h);
    // Under `lock_`: an attempt from `peerIP` now would be refused unchecked: it would have to
    // wait, and its throttle's waiting place is taken.
    bool refusedUnchecked(uint32_t peerIP, uint64_t nowUs);
    // Under `lock_`: attempts waiting out `ticket`'s throttle. Those whose viewer has left give
    // up their place first.
    size_t waitingOn(const PasswordThrottle::Ticket& ticket);
    // Under `lock_`: a waiting attempt whose viewer has closed its connection gives up its
    // place now, unchecked (it becomes `left`); true when it did.
    bool leftWhileWaiting(Handshake& h);
    // Under `lock_`: counts of handshakes holding a place, overall and from `peerIP`.
    size_t placesTaken() const;
    size_t placesTaken(uint32_t peerIP) const;
    // Writes the counts of repeated lines whose window ended; when the next is due.
    std::optional<uint64_t> flushRepeated();
    // Notes an attempt from an address that found no place in the throttle's table.
    void logShared(uint32_t peerIP);
    void deliverStatus(uint64_t seq, const std::optional<SessionStatus>& status);

    HostOptions opts_;
    std::shared_ptr<SessionEnvironment> env_;
    std::shared_ptr<TelemetryLogger> telemetry_;
    Tuning tuning_;
    std::shared_ptr<std::mutex> startMutex_ = std::make_shared<std::mutex>();

    mutable std::mutex lock_;  // guards the fields below; never held while anything blocks
    std::shared_ptr<Session> current_;
    std::string password_;
    bool enabled_ = true;
    std::shared_ptr<const StatusFn> onStatus_;
    uint64_t statusSeq_ = 0;
    uint64_t deliveredSeq_ = 0;
    std::vector<Handshake> handshakes_;  // oldest first
    PasswordThrottle throttle_;
    uint64_t passwordChecks_ = 0;

    std::mutex logMu_;  // guards repeated_ and sharedLog_
    RefusalLog repeated_;
    RefusalLog sharedLog_;

    std::shared_ptr<Listener> listener_;
    std::thread acceptThread_;
    uint16_t boundPort_ = 0;
};

}  // namespace ovrin::host
