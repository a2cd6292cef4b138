#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/socket.h"
#include "host/host_options.h"
#include "wire/control.h"
#include "wire/display_list.h"

namespace ovrin::host {

class ControlServer;
class Session;
class TelemetryLogger;

// Starts a thread running `body`; none when the system has no thread to give (a process or
// cgroup task limit). The host starts every per-connection and per-session thread through one
// of these, so such a failure ends that connection, never the process.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> startThread(std::function<void()> body);

// Why a session ended when it was ended on this computer (hosting switched off, a disconnect
// from the application); its viewer gets Bye 2.
inline constexpr const char* endedHereReason = "disconnected on this computer";
// Why a session ended when the host's X server went away (a logout, the server crashing): the
// viewer gets the same Bye 2, as it ended on this computer too.
inline constexpr const char* displayServerLostReason = "the X server went away";

// What the application is told about the current session.
struct SessionStatus {
    std::string peer;  // dotted IPv4
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    int64_t kbps = 0;
    bool hevc = false;
    std::string displayName;
    bool audio = false;
    bool operator==(const SessionStatus&) const = default;
};

// The handshake's outcome that the pipeline is built from.
struct StartRequest {
    wire::DisplayInfo display;
    uint16_t requestedWidth = 0;
    uint16_t requestedHeight = 0;
    uint16_t requestedFps = 0;  // as asked in Hello, not yet bounded
    int64_t fps = 0;            // negotiated limits
    int64_t kbps = 0;
    bool hevc = false;
    uint8_t flags = 0;  // Hello flags & 0x0F
    bool telemetry = false;
};

// What the pipeline settled on: the stream size and the rate controller's first targets.
struct StartResult {
    int64_t width = 0;
    int64_t height = 0;
    int64_t fps = 0;
    int64_t kbps = 0;
    uint32_t revision = 0;
    // System audio is being sent (asked for and actually captured).
    bool audio = false;
    // Audio was asked for and is off: why, for the "session started" line.
    std::string audioOff{};
    // Audio was asked for and its sound server still to be reached: `connectAudio` decides.
    bool audioPending = false;
};

// The outcome of reaching the sound server for a session.
struct AudioStart {
    bool on = false;
    std::string whyOff;  // empty when on, or when the session closed meanwhile
};

// The streaming side of one session: capture, scaling, encoding, the UDP session, input,
// cursor and clipboard tracking, metrics. The session drives it through these calls and
// guarantees their order:
// - `start` runs on the session thread, never at the same time as another session's `start`
//   and never at the same time as this pipeline's `stop`. It throws HostError on failure.
// - `stop` runs exactly once, after `start` has returned (or when `start` never ran), on
//   whichever thread closes the session. Its steps, in order: release all input (before
//   anything that could be slow), cancel the metrics timer, stop the cursor monitor, the
//   clipboard sync, the capture, the audio and the encoder, end the UDP session of the token.
// - `connectAudio` runs on the session thread after a `start` that left audio pending, outside
//   the start serialisation: a frozen sound server must hold up no other session. It may race
//   with `stop` and then leaves no audio running.
// - `handleMessage` runs on the session thread for each viewer message after the handshake;
//   it may race with `stop` and must then do nothing harmful.
class SessionPipeline {
  public:
    virtual ~SessionPipeline() = default;
    virtual StartResult start(const StartRequest& request) = 0;
    virtual AudioStart connectAudio() { return {}; }
    virtual void handleMessage(uint8_t type, ByteSpan payload) = 0;
    virtual void stop() = 0;
};

// What a session is created with, for the pipeline to keep.
struct PipelineContext {
    uint32_t token = 0;
    uint32_t peerIP = 0;  // network byte order
    HostOptions opts;
    // For the pipeline's callbacks to send, queue and close; hold it weakly.
    std::weak_ptr<Session> session;
    // The session records of the metrics loop go here (may be null).
    std::shared_ptr<TelemetryLogger> telemetry;
    // For status reports of rate changes; may be gone.
    std::weak_ptr<ControlServer> server;
};

// What sessions need of the rest of the host. One per control server, shared by all sessions;
// every call may come from any session thread.
class SessionEnvironment {
  public:
    virtual ~SessionEnvironment() = default;
    // The displays of this host, in order; empty when none can be listed.
    virtual std::vector<wire::DisplayInfo> listDisplays() = 0;
    virtual uint16_t udpPort() = 0;
    // The computer's name as HelloAck carries it.
    virtual std::string hostName() = 0;
    virtual std::unique_ptr<SessionPipeline> createPipeline(const PipelineContext& context) = 0;
    // Keeps the link and the local display awake for a started session (AWDL hold, display
    // keep-awake). Returns what releases them, called once; may return an empty function.
    virtual std::function<void()> acquireHolds(int fd, const std::string& peer) = 0;
};

// Time limits of one connection. Tests shorten them.
struct SessionLimits {
    // From accept to a complete first message. A viewer sends its Hello right after connecting;
    // a connection silent this long only holds a handshake slot.
    std::chrono::milliseconds helloTimeout{3000};
    // One frame written to the viewer; a viewer that takes longer has its socket shut down.
    std::chrono::milliseconds writeTimeout{5000};
    // After the Bye that ends a session before it started, how long the host waits for the
    // client to close first: a client reads the Bye before the end of the stream only then.
    std::chrono::milliseconds byeLinger{1000};
    // Frames queued for the viewer and not yet written; beyond this the socket is shut down.
    size_t maxQueuedBytes = 8u << 20;
};

// The one path by which a connection's frames reach its socket. Direct sends (handshake,
// Bye) and queued frames (cursor, clipboard, rate updates from other threads) are serialised by
// `writeMu_`; each frame is written whole within the write timeout or the socket is shut down,
// so a live connection never carries half a frame. The descriptor is closed only by `finish`,
// on the session thread after its last read, so no write or shutdown reaches a reused number.
class ControlWriter {
  public:
    ControlWriter(Fd fd, std::string peer, SessionLimits limits, ThreadStarter threads);
    ~ControlWriter();
    ControlWriter(const ControlWriter&) = delete;
    ControlWriter& operator=(const ControlWriter&) = delete;

    int fd() const { return fdNum_; }
    // Blocks at most the write timeout. False when nothing was written.
    bool send(uint8_t type, ByteSpan payload);
    // Never blocks on the socket. Frames wait until `open`; a full queue shuts the socket down.
    bool queue(uint8_t type, ByteSpan payload);
    // Starts the writer thread, which holds queued frames until `open`. False when no thread
    // could be started.
    bool startThread();
    // Starts writing queued frames (after the handshake's own messages are out).
    void open();
    // Shuts the socket down in both directions; every later write does nothing.
    void shutdown();
    // Stops the writer thread and closes the descriptor. Session thread only, after its reads.
    void finish();

  private:
    bool writeFrame(const Bytes& frame);
    void fail(const char* why);
    void run();

    std::string peer_;
    SessionLimits limits_;
    ThreadStarter threads_;
    int fdNum_;

    std::mutex writeMu_;  // one frame at a time; guards fd_ being closed
    Fd fd_;

    std::mutex fdMu_;  // guards dead_ and the shutdown; never held across a send
    bool dead_ = false;

    std::mutex queueMu_;  // guards the fields below
    std::condition_variable queueCv_;
    std::deque<Bytes> queued_;
    size_t queuedBytes_ = 0;
    bool open_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// One viewer connection: the handshake, the message loop and the teardown. Owned by its
// session thread until `run` returns and by the server's `current` while it is current.
class Session : public std::enable_shared_from_this<Session> {
  public:
    struct Shared {
        HostOptions opts;
        std::shared_ptr<SessionEnvironment> env;
        std::shared_ptr<TelemetryLogger> telemetry;  // may be null
        std::weak_ptr<ControlServer> server;
        // Serialises pipeline starts across sessions (and a start with its own clean-up), so a
        // session replaced mid-start never touches the UDP server after its successor began.
        std::shared_ptr<std::mutex> startMutex;
        SessionLimits limits;
        ThreadStarter threads = startThread;
    };

    static std::shared_ptr<Session> create(Fd fd, uint32_t peerIP, Shared shared);
    // Waits until every session of the process has ended (its thread, its close and its
    // pipeline's teardown all over), until `until`, or until the X server is known to be gone
    // (a teardown may be parked on it for good); false when one still runs then.
    static bool waitAllEnded(std::chrono::steady_clock::time_point until);
    // Waits until no close of the process is still telling its viewer and the telemetry of the
    // end (the X server is not needed for that), or until the exit's deadline.
    static void waitAllTold();

    // The session thread's body: handshake, message loop, close.
    void run();

    // Idempotent teardown. `byeCode` != 0 sends Bye to a started session first. Any thread.
    void close(const std::string& reason, uint8_t byeCode);
    // What a close leaves to its teardown once the viewer and the telemetry are told.
    struct Closing {
        std::string reason;
        bool wasStarted = false;
        std::shared_ptr<SessionPipeline> pipeline;
        std::function<void()> release;
    };
    // `close` in two steps, for a caller that must not wait on the X server: the first tells
    // the viewer (Bye) and the telemetry of the end and needs no X server; none when the
    // session was already closed. The second tears the pipeline down and reports the session
    // over. Any thread.
    std::optional<Closing> tellEnd(const std::string& reason, uint8_t byeCode);
    void tearDown(Closing closing);
    // Ends a connection that has not sent its first message: its socket is shut down and its
    // handshake ends without a reply. Any thread.
    void dropSilent();
    // For a process about to exit because its X server went away: tells a started session's
    // viewer (Bye with `byeCode`), shuts the socket down and records and logs the end, touching
    // none of the session's X-bound parts, whose connections are broken. Later closes do
    // nothing. Any thread.
    void sayGoodbye(const std::string& reason, uint8_t byeCode);

    // Writes one frame now, bounded by the write timeout (session thread, closing thread).
    bool sendMessage(wire::ControlMessageType type, ByteSpan payload);
    // Queues one frame for the session's writer; never blocks (main thread, metrics queue).
    bool queueMessage(wire::ControlMessageType type, ByteSpan payload);

    uint32_t token() const { return token_; }
    uint32_t peerIP() const { return peerIP_; }
    const std::string& peer() const { return peer_; }
    const HostOptions& opts() const { return shared_.opts; }
    bool started() const;
    bool stopped() const;

  private:
    // Counts the session among those of the process from its construction to the end of its
    // destruction (the pipeline it still holds is torn down then).
    struct Alive {
        Alive();
        ~Alive();
        Alive(const Alive&) = delete;
        Alive& operator=(const Alive&) = delete;
    };

    // Marks a close telling its viewer and the telemetry of the end, from the moment the
    // session is marked stopped until the end is recorded.
    struct Telling {
        Telling();
        ~Telling();
        Telling(const Telling&) = delete;
        Telling& operator=(const Telling&) = delete;
    };

    Session(Fd fd, uint32_t peerIP, Shared shared);
    // True when the session started and its message loop should run.
    bool handshake();
    void refuse(wire::HelloAckStatus status);
    // Runs the pipeline's start under the start mutex; none when it failed (after the refusal
    // and the close) or the session was closed meanwhile (`closed` set; the caller answers).
    std::optional<StartResult> startPipeline(const StartRequest& request, bool& closed);
    // The negotiated request for `hello` on the display it chooses among `displays`.
    static StartRequest requestFor(const wire::Hello& hello,
                                   const std::vector<wire::DisplayInfo>& displays,
                                   const HostOptions& opts);
    // A HelloAck with status 0 for `req`, the stream's size being the display's own.
    wire::HelloAck standInAck(const StartRequest& req,
                              const std::vector<wire::DisplayInfo>& displays) const;
    // Tells a viewer whose session ended before it started why: `standIn`, then Bye `bye`.
    void answerEnded(const wire::HelloAck& standIn, uint8_t bye);
    // Closed during the handshake: gives the viewer the answer the close left to this thread.
    // Before its HelloAck (`standIn` given): the stand-in and the close's Bye, or status 3 for a
    // close without a Bye code; after it (none): the close's Bye.
    void answerClosed(const std::optional<wire::HelloAck>& standIn);

    Alive alive_;  // first: destroyed last
    Shared shared_;
    uint32_t peerIP_;
    std::string peer_;
    uint32_t token_;
    ControlWriter writer_;

    mutable std::mutex stateMu_;  // guards the fields below; never held across a call out
    bool stopped_ = false;
    bool started_ = false;
    bool starting_ = false;  // the pipeline's start is running: close leaves its stop to us
    // The session thread still owes the viewer its answer: a close meanwhile leaves the socket
    // open and its Bye to that thread.
    bool handshaking_ = true;
    uint8_t closedBye_ = 0;
    std::string closedReason_;
    std::shared_ptr<SessionPipeline> pipeline_;
    std::function<void()> releaseHolds_;
};

}  // namespace ovrin::host
