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

namespace ovrin::host {

class TelemetryLogger;

// Slows password guessing per source address and host-wide. Pure: the caller passes the time
// and does the waiting. A few failures cost nothing; after that every attempt from the address
// waits a delay that doubles with each failure, and attempts that overlap are spaced one delay
// apart, so opening many connections at once guesses no faster. Past a number of recent
// failures from all addresses together, every attempt also takes the next host-wide slot, so
// spreading guesses over many addresses guesses no faster either. An address is forgotten after
// a quiet spell or a correct password, never while it is still being slowed down.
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
        // Host-wide: failures (from any address) that cost nothing, the spacing of attempts
        // beyond them, and the quiet spell after which the count starts again.
        int64_t globalFreeFailures = 30;
        std::chrono::microseconds globalSpacing{std::chrono::milliseconds(500)};
        std::chrono::microseconds globalForgetAfter{std::chrono::minutes(1)};
    };

    PasswordThrottle() = default;
    explicit PasswordThrottle(Policy policy) : policy_(policy) {}

    // When the password check of a new attempt may run (monotonicUs, >= nowUs); none when the
    // address (or the host) already has attempts queued past `maxWait`, or the table is full of
    // addresses still being slowed down: refuse it without checking. Every admitted attempt
    // ends in `failed` or `succeeded`.
    std::optional<uint64_t> admit(uint32_t ip, uint64_t nowUs);
    void failed(uint32_t ip, uint64_t nowUs);
    void succeeded(uint32_t ip);

  private:
    struct Entry {
        int64_t failures = 0;
        int64_t inFlight = 0;
        uint64_t nextUs = 0;  // earliest slot for the next attempt
        uint64_t lastUs = 0;
    };
    uint64_t delayUs(int64_t attempts) const;
    void prune(uint64_t nowUs);

    bool throttled(const Entry& e, uint64_t nowUs) const;

    Policy policy_;
    std::unordered_map<uint32_t, Entry> entries_;
    int64_t globalFailures_ = 0;
    uint64_t globalLastFailureUs_ = 0;
    uint64_t globalNextUs_ = 0;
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
        // any one address. Past either bound the oldest connection within it that has not sent
        // its Hello yet is dropped for the newcomer, so idle connections can neither pile up
        // threads nor keep a viewer out; when every one of them has spoken, the newcomer is
        // closed instead.
        size_t maxHandshakes = 16;
        size_t maxHandshakesPerAddress = 4;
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
    enum class PasswordCheck { match, mismatch, throttled };
    // Waits out the address's throttle, then compares with the current password in constant
    // time for equal lengths. `throttled`: the throttle refused the attempt, nothing was
    // compared.
    PasswordCheck checkPassword(uint32_t peerIP, std::string_view given);
    // Makes `session` current and returns the one it replaces (null when none); none at all,
    // and nothing changed, while hosting is off.
    std::optional<std::shared_ptr<Session>> makeCurrent(const std::shared_ptr<Session>& session);
    // The connection's first message arrived, so it is no longer dropped for a newcomer. False
    // when it was dropped already: the handshake ends without a reply.
    bool helloArrived(const Session* session);
    // A connection's handshake ended (started, refused or dropped). Once per connection.
    void handshakeEnded(const Session* session);
    // Handshakes in flight, and those of them still waiting for their first message.
    size_t handshakes() const;
    size_t silentHandshakes() const;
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
        const Session* id;
        std::weak_ptr<Session> session;
        uint32_t peerIP;
        bool heard = false;  // its first message arrived
    };
    // Under `lock_`: takes `session` in as a handshake, dropping a silent one when a bound is
    // reached (returned in `dropped`). False, with the reason, when there is no room for it.
    bool admitHandshake(const std::shared_ptr<Session>& session, uint32_t peerIP,
                        std::optional<Handshake>& dropped, std::string& refusal);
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

    std::mutex throttleMu_;
    PasswordThrottle throttle_;

    std::shared_ptr<Listener> listener_;
    std::thread acceptThread_;
    uint16_t boundPort_ = 0;
};

}  // namespace ovrin::host
