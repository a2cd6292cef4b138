#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/socket.h"
#include "base/stage_sampler.h"
#include "host/transport/pacing.h"
#include "host/transport/repair_queue.h"
#include "wire/telemetry.h"

namespace ovrin::host {

// What UdpServer::stats returns: counts since the previous call, then per-frame latencies.
struct UdpStats {
    int64_t frames = 0;       // frames completely sent
    int64_t bytes = 0;        // their encoded bytes
    int64_t retransmits = 0;  // fragments resent for Nacks
    int64_t sendErrors = 0;   // send calls that finally failed
    StageSummary sendQueue;   // encoder done -> start of sending
    StageSummary txPace;      // start -> end of sending a frame's fragments
    StageSummary capToTx;     // capture -> start of sending
    // How late the send thread itself was with each frame: from when it could have started it
    // (the frame was ready and the thread's earlier work was done) to when it did, plus its
    // oversleeps while pacing the frame. Near zero unless the CPU keeps the thread waiting.
    StageSummary sendLate;
};

// The host's one UDP media endpoint (port N+1), serving one viewer session at a time. It learns
// the viewer's address from UdpHello, sends encoded frames as paced 1376-byte fragments, sends
// audio, resends fragments from a history of the last 32 frames on Nack (merged and bounded by
// a RepairQueue, so a flood of Nacks never holds up new frames), announces the newest
// frame while the stream is quiet, answers Ping, and hands mouse packets and telemetry reports
// to the session through callbacks.
//
// Threads: "ovrin.udp.recv" runs the packet handler and every callback (outside all locks);
// "ovrin.udp.send" owns the history, the pacer and the fragment buffer. Producers (encoder,
// audio capture, session) only queue work and wake the send thread. No lock is held while a
// packet is sent, the pacer waits, or a callback runs.
class UdpServer {
  public:
    using MouseMoveFn = std::function<void(uint16_t x, uint16_t y)>;
    using MouseRelativeFn = std::function<void(int16_t dx, int16_t dy)>;
    using ClientReadyFn = std::function<void()>;
    using TelemetryFn = std::function<void(const wire::ClientTelemetry&)>;

    static constexpr size_t historyLimit = 32;
    static constexpr uint64_t announceIdleUs = 20'000;

    // Binds 0.0.0.0:`port` (0 picks a free port, see `port()`). Throws HostError (socket) with
    // "udp socket: <errno>" or "udp bind :<port>: errno <errno>"; nothing stays open then.
    explicit UdpServer(uint16_t port);
    // Stops and joins both threads.
    ~UdpServer();
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    // Starts the receive and send threads; once.
    void start();

    // From now on packets with `token` from `allowedIP` (network byte order) are accepted.
    void beginSession(uint32_t token, uint32_t allowedIP, bool telemetry);
    // Ends the session when `token` is the current one; queued work is dropped.
    void endSession(uint32_t token);
    // Clamped to 20..2000 Mbit/s.
    void setPaceMbps(int64_t mbps);

    // Encoder thread. Frames of another session than the current one, or sent before the
    // viewer's first UdpHello, are dropped at the send step.
    void enqueueVideo(std::shared_ptr<const Bytes> data, bool key, uint64_t captureUs,
                      uint64_t encodeDoneUs, uint32_t frameId, uint32_t token);
    void enqueueVideo(Bytes data, bool key, uint64_t captureUs, uint64_t encodeDoneUs,
                      uint32_t frameId, uint32_t token) {
        enqueueVideo(std::make_shared<const Bytes>(std::move(data)), key, captureUs, encodeDoneUs,
                     frameId, token);
    }
    // Audio queue: interleaved s16 samples, at most 255 channels and 65535 frames per packet.
    void enqueueAudio(std::span<const int16_t> samples, int channels, uint32_t sampleRate,
                      uint64_t ptsUs, uint32_t token);

    // Microseconds needed to send the queued video at the pace rate.
    uint64_t sendBacklogUs() const;
    // Time since the last valid packet of the session (since its begin before any), or none
    // when `token` is not the current session.
    std::optional<uint64_t> clientSilenceUs(uint32_t token) const;
    // Counters since the previous call, and the three latency summaries; resets them.
    UdpStats stats();

    // Replaced by each session start; invoked on the receive thread.
    void setOnMouseMove(MouseMoveFn fn);
    void setOnMouseRelative(MouseRelativeFn fn);
    void setOnClientReady(ClientReadyFn fn);
    void setOnTelemetry(TelemetryFn fn);

    uint16_t port() const { return port_; }

  private:
    struct VideoJob {
        std::shared_ptr<const Bytes> data;
        bool key = false;
        uint64_t captureUs = 0;
        uint64_t encodeDoneUs = 0;
        uint32_t frameId = 0;
        uint32_t token = 0;
    };
    struct AudioJob {
        Bytes pkt;
        uint32_t token = 0;
    };
    // Shared so that a send still under way keeps it while the history drops it.
    struct FrameHistoryEntry {
        std::shared_ptr<const Bytes> data;
        bool key = false;
        uint64_t captureUs = 0;
        uint32_t frameId = 0;
        uint32_t token = 0;
        uint32_t count = 0;
        uint32_t sentCount = 0;
    };
    struct Endpoint {
        uint32_t ip = 0;    // network byte order
        uint16_t port = 0;  // network byte order
    };

    void receiveLoop();
    void handlePacket(ByteSpan pkt, uint32_t srcIp, uint16_t srcPort, uint64_t recvUs);
    void sendLoop();
    // `sending`: the frame whose fragments are going out now, and how many have; repair then
    // takes only a small share of the link so that the frame keeps its pace.
    bool serveRetransmitsAndAudio(const FrameHistoryEntry* sending = nullptr);
    void sendVideoJob(const VideoJob& job);
    void sendFrameAnnounce();
    void sendFragment(const FrameHistoryEntry& e, uint32_t index, const Endpoint& to);
    void sendWithRetry(const uint8_t* data, size_t len, const Endpoint& to);
    void pace(size_t packetLen, bool mayWait);
    void refreshPace();
    void reduceBacklog(int64_t bytes);
    std::pair<std::optional<Endpoint>, uint32_t> currentTarget() const;

    uint16_t port_ = 0;
    Fd fd_;

    mutable std::mutex lock_;
    std::optional<Endpoint> clientAddr_;
    uint32_t token_ = 0;
    uint32_t allowedIP_ = 0;
    bool telemetryEnabled_ = false;
    uint32_t lastMouseSeq_ = 0;
    uint64_t lastClientUs_ = 0;

    mutable std::mutex callbackLock_;
    std::shared_ptr<const MouseMoveFn> onMouseMove_;
    std::shared_ptr<const MouseRelativeFn> onMouseRelative_;
    std::shared_ptr<const ClientReadyFn> onClientReady_;
    std::shared_ptr<const TelemetryFn> onTelemetry_;

    std::mutex sendLock_;
    RepairQueue repair_;
    std::deque<AudioJob> audioQueue_;
    std::deque<VideoJob> videoQueue_;
    uint32_t audioSeq_ = 0;
    // Written under sendLock_; read without it by the send thread between resent fragments, so
    // that a session's repair work stops as soon as the session ends.
    std::atomic<uint64_t> sessionGen_{0};
    bool wakePending_ = false;
    std::counting_semaphore<> sendWake_{0};

    mutable std::mutex backlogLock_;
    int64_t backlogBytes_ = 0;

    // Send thread only.
    uint64_t appliedSessionGen_ = 0;
    std::unordered_map<uint32_t, std::shared_ptr<FrameHistoryEntry>> history_;
    std::deque<uint32_t> historyOrder_;
    uint32_t lastFrameId_ = 0;
    uint64_t lastSendUs_ = 0;
    uint64_t lastWorkEndUs_ = 0;    // when the send thread last finished a piece of work
    uint64_t paceOversleepNs_ = 0;  // past pace deadlines, summed over the current frame
    SendPacer pacer_;
    uint64_t paceMbps_ = paceStartMbps;
    uint8_t pktScratch_[1400] = {};
    std::vector<RepairQueue::Fragment> repairBatch_;

    mutable std::mutex paceLock_;
    int64_t paceMbpsShared_ = paceStartMbps;

    std::mutex statsLock_;
    int64_t statFrames_ = 0;
    int64_t statBytes_ = 0;
    int64_t statRetransmits_ = 0;
    int64_t statSendErrors_ = 0;
    StageSampler sendQueueSampler_{512};
    StageSampler txPaceSampler_{512};
    StageSampler capToTxSampler_{512};
    StageSampler sendLateSampler_{512};

    std::atomic<bool> stopping_{false};
    std::thread recvThread_;
    std::thread sendThread_;
};

}  // namespace ovrin::host
