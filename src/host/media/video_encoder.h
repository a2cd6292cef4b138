#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/stage_sampler.h"
#include "platform/frame.h"
#include "platform/video_codec.h"

namespace ovrin::host {

// How long before the in-flight frame is expected to finish the next one may go to the codec,
// in µs. Process-wide; only the command-line host changes it (--encode-lead-ms).
extern std::atomic<uint64_t> encodeLeadUs;

struct EncoderStats {
    int encoded = 0;
    int dropped = 0;
    int superseded = 0;
    int keyframes = 0;
    StageSummary encQueue;  // wait in the slot
    StageSummary encode;    // codec time
    StageSummary pipeline;  // capture to output
};

// What the encode thread does next with a frame in the slot (pure, so it is tested by table).
struct EncodeStep {
    bool take = false;
    uint64_t waitUs = 0;  // 0: wait for a submission or an output
};
EncodeStep chooseEncodeStep(bool framePending, uint64_t backlogUs, int inFlight, uint64_t leadUs,
                            uint64_t svcEstUs, uint64_t lastSubmitUs, uint64_t lastDoneUs,
                            uint64_t nowUs);

// Appends `in` (Annex-B with 3- or 4-byte start codes) to `out` with every NAL unit behind
// 00 00 00 01. Zero bytes trailing a NAL unit are dropped; bytes before the first start code
// are ignored.
void appendAnnexB(ByteSpan in, Bytes& out);

// Turns captured frames into H.264 or HEVC access units on its own thread ("ovrin.encode").
// Frames reach the thread through a one-frame slot in which the newest wins. Keyframes are forced
// by generation counters so that every request is answered; rate changes apply before the next
// frame (the codec is reopened where it cannot change live). Each emitted frame is one Annex-B
// access unit, parameter sets in front of key frames, with a frame id that goes on counting in
// the encoder that replaces this one (firstFrameId = the old one's nextFrameId).
class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
  public:
    // Called on the encode thread, outside the lock, once per emitted frame in order.
    using Output = std::function<void(Bytes data, bool key, uint64_t captureUs,
                                      uint64_t encodeDoneUs, uint32_t frameId)>;
    struct Options {
        platform::VideoCodecFactory codecFactory;  // default: platform::VideoCodec::open
        ClockFn clock;                             // default: monotonicUs
    };

    // Opens the codec and starts the thread. Throws HostError (encoder) when the codec cannot
    // be opened; nothing runs then.
    static std::shared_ptr<VideoEncoder> create(int width, int height, int fps, int kbps, bool hevc,
                                                uint32_t firstFrameId, Output output,
                                                Options options);
    static std::shared_ptr<VideoEncoder> create(int width, int height, int fps, int kbps, bool hevc,
                                                uint32_t firstFrameId, Output output) {
        return create(width, height, fps, kbps, hevc, firstFrameId, std::move(output), Options{});
    }
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Capture queue. Never blocks on encoding; a frame of another size is ignored.
    void submit(platform::FramePtr frame, uint64_t ptsUs, uint64_t captureUs);
    // Merged with an earlier request not yet applied; applied by the thread before its next frame.
    void setRate(std::optional<int> fps, std::optional<int> kbps);
    // Ends the thread, which still emits the frames it has in hand. Returns when it has ended or
    // after `timeout`; outputs that come later are dropped, so they never carry ids the next
    // encoder starts at. A second call returns at once.
    void stop(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Counters and samplers since the previous call; resets them.
    EncoderStats stats();
    // Raises forceKeyGen: the next frame encoded is a key frame.
    void raiseForceKeyGen();
    // The UDP sender's queued send time; the thread holds frames back while it is large.
    void setSendBacklogSource(std::function<uint64_t()> source);

    uint32_t nextFrameId() const;
    int width() const { return width_; }
    int height() const { return height_; }
    bool hevc() const { return hevc_; }

  private:
    struct Signals;
    struct Pending {
        platform::FramePtr frame;
        uint64_t ptsUs = 0;
        uint64_t captureUs = 0;
        uint64_t submitUs = 0;
    };
    struct RateRequest {
        std::optional<int> fps, kbps;
    };
    // Bookkeeping of a frame inside the codec; owned by the encode thread.
    struct InFlight {
        int64_t seq = 0;
        uint64_t captureUs = 0;
        uint64_t startUs = 0;
        uint64_t gen = 0;
        bool forced = false;
    };

    VideoEncoder(int width, int height, int fps, int kbps, bool hevc, uint32_t firstFrameId,
                 Output output, Options options);
    static void threadMain(std::weak_ptr<VideoEncoder> weak, std::shared_ptr<Signals> signals);
    bool step(uint64_t& waitUs);  // false: stopped
    void shutdown();
    Result<std::unique_ptr<platform::VideoCodec>> openCodec(
        const platform::VideoCodecConfig& config);
    void applyRate(const RateRequest& rate);
    void encode(Pending job);
    void handlePackets(std::vector<platform::CodecPacket> packets, int64_t throughSeq);
    void finishFrame(const InFlight& meta, const platform::CodecPacket* packet);
    void signalLocked();  // lock_ held: wakes the thread unless a wake-up is outstanding
    uint64_t now() const { return clock_(); }

    const int width_, height_;
    const bool hevc_;
    const Output output_;
    const platform::VideoCodecFactory codecFactory_;
    const ClockFn clock_;
    std::shared_ptr<Signals> signals_;

    // Encode thread only (and construction).
    std::unique_ptr<platform::VideoCodec> codec_;
    std::deque<InFlight> inFlightFrames_;
    int64_t nextSeq_ = 0;
    int currentFps_, currentKbps_;

    mutable std::mutex lock_;
    int inFlight_ = 0;
    uint64_t forceKeyGen_ = 1;
    uint64_t inFlightKeyGen_ = 0;
    uint64_t satisfiedKeyGen_ = 0;
    uint32_t nextFrameId_;
    std::optional<RateRequest> pendingRate_;
    int statEncoded_ = 0, statDropped_ = 0, statSuperseded_ = 0, statKeyframes_ = 0;
    StageSampler encQueueSampler_{512}, encodeSampler_{512}, pipelineSampler_{512};
    uint64_t lastSubmitUs_ = 0;
    uint64_t lastDoneUs_ = 0;
    uint64_t svcEstUs_ = 0;
    std::optional<Pending> pending_;
    bool wakePending_ = false;
    bool running_ = true;
    bool invalidated_ = false;
    bool abandoned_ = false;  // stop gave up waiting: later outputs are dropped
    std::shared_ptr<const std::function<uint64_t()>> sendBacklogUs_;
};

// The capture path's way to the current encoder: swapped under its lock while the encoder is
// restarted, so frames reach the old encoder, none, or the new one, never a stopped one.
struct EncoderSink {
    std::mutex lock;
    std::shared_ptr<VideoEncoder> enc;
};

}  // namespace ovrin::host
