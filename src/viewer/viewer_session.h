#pragma once
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/name_lookup.h"
#include "base/serial_queue.h"
#include "base/socket.h"
#include "core/headless.h"
#include "core/reassembly.h"
#include "viewer/frame_stats.h"
#include "viewer/viewer_types.h"

namespace ovrin::viewer {

// Ends a `ViewerSession::connect` in progress from any thread: the connect stops waiting for
// the host's name, and its socket is shut down, so the TCP connect, the Hello and the wait for
// HelloAck stop at once; the connect throws. A cancel that comes first makes the connect throw
// before it opens anything.
class ConnectCancel {
  public:
    void cancel();
    bool cancelled() const;

  private:
    friend class ViewerSession;
    // The lookup being waited for; false when the connect was already cancelled.
    bool attach(std::shared_ptr<NameLookup> lookup);
    // The socket being connected; false when the connect was already cancelled.
    bool attach(int fd);
    // Before the socket is closed or handed on: a later cancel must not reach its number.
    void detach();

    mutable std::mutex mu_;
    bool cancelled_ = false;
    int fd_ = -1;
    std::shared_ptr<NameLookup> lookup_;
};

// Timeouts of the handshake. The defaults are the product's; tests shorten them.
struct ConnectOptions {
    std::chrono::milliseconds connectTimeout{5000};
    // One deadline for the whole HelloAck, however it is split across reads.
    std::chrono::milliseconds replyTimeout{15000};
    // Monotonic microseconds; monotonicUs when empty. Drives every timer of the session.
    ClockFn clock;
    // Lets another thread end the handshake early (closing or quitting); none: it runs out.
    std::shared_ptr<ConnectCancel> cancel;
    // Looks the host's name up; the system's resolver when empty.
    NameLookup::Resolver resolve;
};

// The viewer's network session with one host: one TCP control connection, one UDP media socket,
// the handshake, a receive thread per socket, and every TCP write on one serial queue.
//
// Threads: `connect` runs on a background thread of the caller's. After `start`, "ovrin.viewer.
// tcp-rx" raises onEvent and "ovrin.viewer.udp-rx" raises onFrame/onAudio and owns reassembly,
// loss repair, round-trip and telemetry state. Senders and `close` may be called from any thread.
// Callbacks are invoked with no lock held; owners move the work to their own threads.
class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
  public:
    using FrameFn = std::function<void(VideoFrame)>;
    // Sequence, sample rate, channel count, interleaved s16le samples.
    using AudioFn = std::function<void(uint32_t, uint32_t, uint8_t, ByteSpan)>;
    using EventFn = std::function<void(const ViewerEvent&)>;

    // Resolves, connects and handshakes; blocks, so never on the main thread. On success nothing
    // runs and nothing was sent on UDP yet. Throws ViewerError with the user-facing text.
    static std::shared_ptr<ViewerSession> connect(const ViewerParams& params,
                                                  const ConnectOptions& options = {});
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    const ViewerParams& params() const { return params_; }
    const ViewerInfo& info() const { return info_; }
    ViewerStats stats() const;

    // Set (or clear) at any time; a thread about to call one holds its own copy.
    void setOnFrame(FrameFn fn);
    void setOnAudio(AudioFn fn);
    void setOnEvent(EventFn fn);
    // Where the frames' decode and paint times come from for the telemetry reports; none: the
    // reports carry no decoder figures. Set before `start`.
    void setFrameStats(std::shared_ptr<FrameStats> stats);

    // Starts the two receive threads once; nothing when already started or closed.
    void start();
    // Ends the session from any thread, any number of times. Raises no `closed` event.
    void close();
    // True once both receive threads have ended (at once when they never ran).
    bool waitForThreads(std::chrono::milliseconds timeout);

    // Frames one control message and queues it on the serial writer. Dropped silently once the
    // TCP side failed, or when the payload is above what a reader accepts.
    void sendTcp(uint8_t type, ByteSpan payload);

    void sendKey(uint16_t scancode, bool down, bool repeat);
    void sendMouseButton(uint8_t button, bool down, uint16_t x, uint16_t y, bool noPosition);
    void sendScroll(int16_t dx, int16_t dy);
    // At most one KeyframeRequest per 200 ms; those inside the window are neither sent nor counted.
    void requestKeyframe();
    // The refresh command's request: counted and noted, but not throttled.
    void requestKeyframeNow();
    // Not sent when the payload (a 0 byte and the UTF-8 text) would exceed 0xFFFEF bytes.
    void sendClipboard(std::string_view text);
    void sendViewport(int64_t width, int64_t height);
    // 0..65535 across the remote display.
    void sendMouseAbsolute(uint16_t x, uint16_t y);
    void sendMouseRelative(int16_t dx, int16_t dy);

    // UDP receive thread only; public so a test can feed datagrams and ticks by hand on a session
    // it never started. `nowUs` comes from the session's clock.
    void handleUdpPacket(ByteSpan datagram);
    void sessionTick(uint64_t nowUs);
    void sendHello(uint64_t nowUs);
    void sendPing(uint64_t nowUs);
    void sendTelemetry(uint64_t nowUs);
    // The smoothed round-trip time driving the loss timers (UDP receive thread).
    uint64_t smoothedRttUs() const { return reasm_.srttUs(); }

  private:
    struct Private {};

  public:
    ViewerSession(Private, ViewerParams params, ViewerInfo info, Fd tcp, Fd udp,
                  sockaddr_in hostUdp, ClockFn clock);

  private:
    // Where reassembly's decisions land: counters, Nack packets, keyframe requests, onFrame.
    class Sink : public core::ReassemblySink {
      public:
        explicit Sink(ViewerSession& s) : s_(s) {}
        void deliverFrame(core::ReassembledFrame&& frame) override;
        void sendNack(uint32_t frameId, std::span<const uint16_t> indices) override;
        void requestKeyframe() override { s_.requestKeyframe(); }
        void framesDropped(uint64_t n) override;
        void fragmentsExpected(uint32_t n, bool big) override;
        void fragmentsMissing(uint32_t n, bool big) override;

      private:
        ViewerSession& s_;
    };

    void tcpReceiveLoop();
    void udpReceiveLoop();
    void handleControlMessage(uint8_t type, ByteSpan payload, std::string& closeReason);
    void handlePong(ByteSpan packet);
    void handleAudio(ByteSpan packet);
    void sendMouseUdp(uint16_t first, uint16_t second, uint8_t kind);
    // Sends under `mu_` while the UDP socket is open; a failed send is ignored.
    void sendUdpLocked(ByteSpan packet);
    void sendUdp(ByteSpan packet);
    // Queues the final close, after every write already queued.
    void closeTcpOnTxQueue();
    void raiseEvent(const ViewerEvent& event);
    void threadEnded();

    const ViewerParams params_;
    const ViewerInfo info_;
    const ClockFn clock_;

    // Callbacks, each replaced whole so a running call keeps the copy it took.
    mutable std::mutex cbMu_;
    std::shared_ptr<const FrameFn> onFrame_;
    std::shared_ptr<const AudioFn> onAudio_;
    std::shared_ptr<const EventFn> onEvent_;
    std::shared_ptr<FrameStats> frameStats_;

    // The TCP side as the serial writer sees it. Queued jobs hold this, never the session, so
    // the session is never destroyed on the writer's own thread.
    struct TcpLink {
        Fd fd;
        bool open = true;  // written only on the writer
        void write(const Bytes& frame);
        void closeNow();
    };
    const std::shared_ptr<TcpLink> tcp_;
    Fd udp_;
    const sockaddr_in hostUdp_;
    const uint32_t hostIP_;  // network order; UDP from any other address is ignored

    // Guards the flags, the counters, mouseSeq, lastKeyframeReq and every UDP send.
    mutable std::mutex mu_;
    bool started_ = false;
    bool stopped_ = false;
    bool udpOpen_ = true;
    uint32_t mouseSeq_ = 0;
    uint64_t lastKeyframeReq_ = 0;
    ViewerStats counters_;
    int threadsRunning_ = 0;
    std::condition_variable threadsCv_;

    // TCP receive thread only: the revision of the last RateUpdate passed on.
    std::optional<uint32_t> lastRateRevision_;

    // UDP receive thread only.
    Sink sink_{*this};
    core::Reassembler reasm_{sink_};
    // Telemetry's loss counters, wrapping like their u32 fields.
    uint32_t pktsExpected_ = 0, pktsMissing_ = 0, pktsExpectedBig_ = 0, pktsMissingBig_ = 0;
    uint64_t lastHello_ = 0;
    uint64_t lastPing_ = 0;
    uint64_t lastTick_ = 0;
    uint64_t lastHeard_ = 0;  // the last packet from the host (udp thread only)
    uint64_t lastTelemetry_ = 0;
    uint32_t telemSeq_ = 0;
    std::vector<uint64_t> rttSamples_;
    FrameTotals frameTotals_;
    // The host's clock from the Pongs: gives frames their capture time on this machine's clock.
    core::headless::ClockSync hostClock_;

    std::thread tcpThread_;
    std::thread udpThread_;
    // Declared last: destroyed (and its thread joined) before the sockets it may still close.
    std::unique_ptr<SerialQueue> txQueue_;
};

}  // namespace ovrin::viewer
