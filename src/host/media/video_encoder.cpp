/*
 * Encodes the newest submitted frame on a thread of its own and hands the result, rewritten with
 * uniform start codes, to the output callback. Callers only fill a one-frame slot or a rate
 * request under the lock and signal; the thread wakes, applies the rate, decides whether to take
 * the frame and runs the codec. Key-frame requests are generation numbers that stay open until a
 * key frame answers them. Once the thread runs, the codec, the list of frames in flight and the
 * current rate are used by it alone and need no lock. Call stop to have the codec flushed.
 */
#include "host/media/video_encoder.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/thread_priority.h"
#include "host/host_error.h"

namespace ovrin::host {

// Read afresh at each step, so a change takes effect while encoders run; 0 turns the waiting for a
// lead off.
std::atomic<uint64_t> encodeLeadUs{2000};

namespace {

constexpr uint64_t kBacklogHoldUs = 25'000;  // above this send backlog frames wait in the slot
// Backlog changes raise no signal, so the thread looks again at this interval.
constexpr uint64_t kBacklogPollUs = 2'000;
constexpr uint64_t kMaxLeadWaitUs = 50'000;
// Longer samples are taken for gaps, not for encoding work, and stay out of the estimate.
constexpr uint64_t kMaxServiceSampleUs = 49'999;

// Differences of unsigned times stop at 0 instead of wrapping: since(5, 3) is 2, since(3, 5) is 0.
uint64_t since(uint64_t later, uint64_t earlier) {
    return later > earlier ? later - earlier : 0;
}

}  // namespace

// Decides whether to take the pending frame now and, if not, how long to sleep; a wait of 0 means
// until the next signal. Backlog comes first: the frame stays in the slot, where a newer one can
// still replace it. At most two frames are in flight, and the second goes in only shortly before
// the first should finish.
EncodeStep chooseEncodeStep(bool framePending, uint64_t backlogUs, int inFlight, uint64_t leadUs,
                            uint64_t svcEstUs, uint64_t lastSubmitUs, uint64_t lastDoneUs,
                            uint64_t nowUs) {
    if (framePending && backlogUs > kBacklogHoldUs) return {false, kBacklogPollUs};
    if (inFlight >= 2 || !framePending) return {false, 0};
    if (inFlight == 0) return {true, 0};
    if (leadUs == 0 || svcEstUs <= leadUs) return {true, 0};
    // Aim to hand over the next frame `leadUs` before the one in flight is expected to finish.
    const uint64_t target = std::max(lastSubmitUs, lastDoneUs) + svcEstUs - leadUs;
    // Example: last submit 100,000, last done 98,000, estimate 8,000 and lead 2,000 give a target
    // of 106,000; at 103,000 the answer is to wait 3,000 µs.
    if (nowUs >= target) return {true, 0};
    return {false, std::min(target - nowUs, kMaxLeadWaitUs)};
}

// Copies each unit found between start codes to `out` behind a 4-byte start code. Bytes before the
// first start code are ignored, and input without one adds nothing. For 00 00 01 65 AA 00 00 00 01
// 41 the first unit runs up to the next 00 00 01 at index 6; its trailing zero is cut, which
// leaves 65 AA.
void appendAnnexB(ByteSpan in, Bytes& out) {
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    const size_t n = in.size();
    auto findStart = [&](size_t from) {
        for (size_t k = from; k + 2 < n; ++k) {
            // A start code needs 0 or 1 in this place, so a larger byte rules out three positions
            // at once; together with the loop's own step the search moves on by 3.
            if (in[k + 2] > 1) {
                k += 2;  // no start code can begin at k, k+1 or k+2
                continue;
            }
            if (in[k] == 0 && in[k + 1] == 0 && in[k + 2] == 1) return k;
        }
        return n;
    };
    for (size_t sc = findStart(0); sc < n;) {
        const size_t begin = sc + 3;
        const size_t next = findStart(begin);
        size_t end = next;
        // Drops trailing zero bytes and the leading zero of a 4-byte start code.
        while (end > begin && in[end - 1] == 0) --end;
        // Two start codes in a row enclose nothing, and no start code is written for such a unit.
        if (end > begin) {
            out.insert(out.end(), std::begin(kStart), std::end(kStart));
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(begin),
                       in.begin() + static_cast<std::ptrdiff_t>(end));
        }
        sc = next;
    }
}

// Owned jointly by the encoder and its thread, so the thread can wait on them while the encoder
// itself may go away.
struct VideoEncoder::Signals {
    // Counts above one because the destructor releases it without regard to a signal still
    // pending.
    std::counting_semaphore<INT_MAX> wake{0};
    std::binary_semaphore stopped{0};
};

VideoEncoder::VideoEncoder(int width, int height, int fps, int kbps, bool hevc,
                           uint32_t firstFrameId, Output output, Options options)
    : width_(width),
      height_(height),
      hevc_(hevc),
      output_(std::move(output)),
      codecFactory_(options.codecFactory
                        ? std::move(options.codecFactory)
                        : platform::VideoCodecFactory(&platform::VideoCodec::open)),
      clock_(options.clock ? std::move(options.clock) : ClockFn(&monotonicUs)),
      signals_(std::make_shared<Signals>()),
      currentFps_(fps),
      currentKbps_(kbps),
      nextFrameId_(std::max<uint32_t>(firstFrameId, 1)) {
    // Opened on the creator's thread, so a failure reaches the caller as an exception before any
    // encoder thread exists.
    auto codec = openCodec(platform::VideoCodecConfig{width, height, fps, kbps, hevc});
    if (!codec) throw HostError::encoder("encoder open failed: " + codec.error().text());
    codec_ = std::move(*codec);
    // The codec returns each frame before its encode call does: the flush-each-frame shape.
    log(std::string("encoder: ") + (hevc ? "HEVC" : "H.264") + " " + std::to_string(width) + "x" +
        std::to_string(height) + "@" + std::to_string(fps) + " " + std::to_string(kbps) +
        "kbps hw=" + (codec_->hardware() ? "true" : "false") + " mode=flush-each-frame");
}

std::shared_ptr<VideoEncoder> VideoEncoder::create(int width, int height, int fps, int kbps,
                                                   bool hevc, uint32_t firstFrameId, Output output,
                                                   Options options) {
    auto enc = std::shared_ptr<VideoEncoder>(new VideoEncoder(
        width, height, fps, kbps, hevc, firstFrameId, std::move(output), std::move(options)));
    // Started only once the object is complete and shared. The thread gets a weak reference, so it
    // does not keep the encoder alive, and being detached it ends by itself after stop or
    // destruction.
    std::thread(&VideoEncoder::threadMain, std::weak_ptr<VideoEncoder>(enc), enc->signals_)
        .detach();
    return enc;
}

VideoEncoder::~VideoEncoder() {
    // Lets a waiting thread see that the encoder is gone and end.
    signals_->wake.release();
}

void VideoEncoder::threadMain(std::weak_ptr<VideoEncoder> weak, std::shared_ptr<Signals> signals) {
    setThreadName("ovrin.encode");
    (void)raiseThreadPriority(ServiceClass::encode);
    uint64_t waitUs = 0;
    for (;;) {
        if (waitUs == 0)
            signals->wake.acquire();
        else
            (void)signals->wake.try_acquire_for(std::chrono::microseconds(waitUs));
        // Held for one step only. Keeping it across the wait would stop the encoder from ever
        // being destroyed while its thread sleeps.
        auto self = weak.lock();
        if (!self) break;
        if (!self->step(waitUs)) {
            self->shutdown();
            break;
        }
    }
    // Released after any flush, so whoever acquires it knows that no more output will come from
    // this thread.
    signals->stopped.release();
}

// The caller holds lock_. Signals raised before the thread gets to its next step merge into one,
// so the semaphore does not collect counts that would each cause an empty step.
void VideoEncoder::signalLocked() {
    if (wakePending_) return;
    wakePending_ = true;
    signals_->wake.release();
}

bool VideoEncoder::step(uint64_t& waitUs) {
    std::shared_ptr<const std::function<uint64_t()>> backlogSource;
    {
        std::lock_guard g(lock_);
        backlogSource = sendBacklogUs_;
    }
    // Called without the lock, on a copy of the pointer, so the source may be replaced or may call
    // the encoder meanwhile.
    const uint64_t backlog = backlogSource && *backlogSource ? (*backlogSource)() : 0;
    std::optional<RateRequest> rate;
    std::optional<Pending> job;
    {
        std::lock_guard g(lock_);
        // Cleared in the same locked section that reads the state: what changes afterwards raises
        // a new signal and gets a step of its own.
        wakePending_ = false;
        rate = std::exchange(pendingRate_, std::nullopt);
        if (!running_) return false;
        const auto s =
            chooseEncodeStep(pending_.has_value(), backlog, inFlight_, encodeLeadUs.load(),
                             svcEstUs_, lastSubmitUs_, lastDoneUs_, now());
        if (s.take) job = std::exchange(pending_, std::nullopt);
        waitUs = s.waitUs;
    }
    // The rate goes first, so the frame taken in this step is already encoded with it.
    if (rate) applyRate(*rate);
    if (job) encode(std::move(*job));
    return true;
}

void VideoEncoder::shutdown() {
    if (!codec_) return;
    // The highest possible sequence number completes every frame left: those with a packet go out,
    // the rest count as lost.
    handlePackets(codec_->flush(), INT64_MAX);
    codec_.reset();
}

Result<std::unique_ptr<platform::VideoCodec>> VideoEncoder::openCodec(
    const platform::VideoCodecConfig& config) {
    // A software codec starts its worker threads when it opens; they inherit the raise.
    std::optional<Result<std::unique_ptr<platform::VideoCodec>>> codec;
    withRaisedPriority(ServiceClass::encode, [&] { codec = codecFactory_(config); });
    return std::move(*codec);
}

// Fields not requested keep their present value, and both are raised to at least 1, so a request
// for 0 kbps becomes 1. If the result equals the current rate, the codec is left alone.
void VideoEncoder::applyRate(const RateRequest& rate) {
    if (!codec_) return;
    const int fps = std::max(rate.fps.value_or(currentFps_), 1);
    const int kbps = std::max(rate.kbps.value_or(currentKbps_), 1);
    if (fps == currentFps_ && kbps == currentKbps_) return;
    if (codec_->setRate(fps, kbps)) {
        currentFps_ = fps;
        currentKbps_ = kbps;
        return;
    }
    // The codec cannot change live: reopen it and start the new one with a key frame.
    const uint64_t t0 = now();
    // The new codec is opened while the old one still exists, so a failure leaves encoding going
    // on at the old rate.
    auto fresh = openCodec(platform::VideoCodecConfig{width_, height_, fps, kbps, hevc_});
    if (!fresh) {
        log("encoder: restart at " + std::to_string(kbps) + "kbps @" + std::to_string(fps) +
            "fps failed: " + fresh.error().text());
        return;
    }
    // The old codec's remaining frames are finished before the new one takes over, which keeps
    // frame ids in encoding order.
    handlePackets(codec_->flush(), INT64_MAX);
    codec_ = std::move(*fresh);
    currentFps_ = fps;
    currentKbps_ = kbps;
    {
        std::lock_guard g(lock_);
        // Opens a new generation, which makes the next encoded frame a forced key frame.
        ++forceKeyGen_;
    }
    log("encoder: restarted at " + std::to_string(kbps) + "kbps @" + std::to_string(fps) +
        "fps in " + std::to_string(since(now(), t0)) + " us");
}

void VideoEncoder::encode(Pending job) {
    if (!codec_) return;
    const uint64_t start = now();
    InFlight meta;
    {
        std::lock_guard g(lock_);
        if (inFlight_ > 1) {
            ++statDropped_;
            return;
        }
        ++inFlight_;
        lastSubmitUs_ = start;
        meta.gen = forceKeyGen_;
        // Forces a key frame only if the newest generation is neither answered nor already carried
        // by a frame in flight. With generation 4 requested and 3 answered, one frame is forced
        // and marked; the next is not, unless the first fails to deliver.
        meta.forced = meta.gen != satisfiedKeyGen_ && meta.gen != inFlightKeyGen_;
        if (meta.forced) inFlightKeyGen_ = meta.gen;
        encQueueSampler_.add(since(start, job.submitUs));
    }
    meta.seq = nextSeq_++;
    meta.captureUs = job.captureUs;
    meta.startUs = start;
    // Listed before the codec is called, since handlePackets matches the returned packets against
    // this list.
    inFlightFrames_.push_back(meta);
    auto packets = codec_->encode(job.frame, meta.seq, meta.forced);
    // Gives up this reference before the output is handled, so the picture's buffer is not held
    // longer than needed.
    job.frame.reset();
    if (!packets) {
        // The entry just added is the last one; no packet will come for it.
        inFlightFrames_.pop_back();
        {
            std::lock_guard g(lock_);
            --inFlight_;
            // A forced frame that never reached the codec: force the next one.
            if (meta.forced && inFlightKeyGen_ == meta.gen) inFlightKeyGen_ = 0;
            if (running_ && pending_) signalLocked();
        }
        log("encoder: encode failed: " + packets.error().text());
        return;
    }
    handlePackets(std::move(*packets), meta.seq);
}

// Matches packets, which carry the sequence number as pts, to the frames in flight, oldest first.
// With 5, 6 and 7 in flight, a packet for 6 finishes 5 as lost and 6 with its data; 7 is finished
// as lost too if throughSeq reaches it.
void VideoEncoder::handlePackets(std::vector<platform::CodecPacket> packets, int64_t throughSeq) {
    for (const auto& p : packets) {
        // Frames older than this packet were dropped inside the codec.
        while (!inFlightFrames_.empty() && inFlightFrames_.front().seq < p.pts) {
            const InFlight meta = inFlightFrames_.front();
            inFlightFrames_.pop_front();
            finishFrame(meta, nullptr);
        }
        if (inFlightFrames_.empty() || inFlightFrames_.front().seq != p.pts) continue;  // not ours
        const InFlight meta = inFlightFrames_.front();
        inFlightFrames_.pop_front();
        finishFrame(meta, &p);
    }
    // Each encode call completes its frame: one the codec did not return by now is lost.
    while (!inFlightFrames_.empty() && inFlightFrames_.front().seq <= throughSeq) {
        const InFlight meta = inFlightFrames_.front();
        inFlightFrames_.pop_front();
        finishFrame(meta, nullptr);
    }
}

// Completes one frame; a null packet means it was lost. The first locked section frees its place
// and updates the timing, the second settles the key-frame request and assigns the id. The
// rewriting between them runs unlocked, so submit is not held up by it.
void VideoEncoder::finishFrame(const InFlight& meta, const platform::CodecPacket* packet) {
    const uint64_t done = now();
    const bool failed = packet == nullptr;
    {
        std::lock_guard g(lock_);
        --inFlight_;
        // Time spent behind the previous frame does not count. With the last frame done at 10,000,
        // a start at 8,000 and the end at 14,000, the sample is 4,000 µs; an estimate of 9,000
        // then becomes (4,000 + 4 × 9,000) / 5 = 8,000.
        const uint64_t m = std::max(lastDoneUs_, meta.startUs);
        if (m < done && !failed) {
            const uint64_t svc = done - m;
            // Forced key frames and long gaps would skew the service time.
            if (!meta.forced && svc >= 1 && svc <= kMaxServiceSampleUs)
                svcEstUs_ = svcEstUs_ == 0 ? svc : (svc + 4 * svcEstUs_) / 5;
        } else if (failed && meta.forced && meta.gen == inFlightKeyGen_) {
            // Frees the generation, so the next frame is forced in place of the lost one.
            inFlightKeyGen_ = 0;
        }
        lastDoneUs_ = done;
        if (running_ && inFlight_ <= 1 && pending_) signalLocked();
    }
    if (failed) return;

    Bytes out;
    out.reserve(packet->data.size() + 256);
    appendAnnexB(packet->data, out);
    const uint64_t encodeDoneUs = now();
    uint32_t frameId = 0;
    {
        std::lock_guard g(lock_);
        if (out.empty()) {
            // An output without data takes no id, but it must release its generation, or the
            // key-frame request it carried would never be forced again.
            if (meta.forced && meta.gen == inFlightKeyGen_) inFlightKeyGen_ = 0;
            return;
        }
        if (abandoned_) return;  // ids from here on belong to the encoder that replaced this one
        if (packet->key) {
            // Any key frame answers the requests made before its encoding began, even one that was
            // not forced. A request raised later has a higher generation and stays open.
            satisfiedKeyGen_ = std::max(satisfiedKeyGen_, meta.gen);
            if (meta.gen == inFlightKeyGen_) inFlightKeyGen_ = 0;
        } else if (meta.forced && meta.gen == inFlightKeyGen_) {
            inFlightKeyGen_ = 0;  // the codec ignored the request: force the next frame
        }
        // Only frames that are handed out take an id, so lost and empty ones leave no gap in the
        // numbering.
        frameId = nextFrameId_++;
        ++statEncoded_;
        if (packet->key) ++statKeyframes_;
        // Encode time ends when the codec returned the frame; pipeline time runs from capture and
        // includes the rewriting.
        encodeSampler_.add(since(done, meta.startUs));
        pipelineSampler_.add(since(encodeDoneUs, meta.captureUs));
    }
    // Called without the lock, so the receiver may call submit or setRate from here.
    output_(std::move(out), packet->key, meta.captureUs, encodeDoneUs, frameId);
}

// Puts the frame in the single slot. A frame still waiting there is replaced and counted as both
// dropped and superseded; one that is empty or not of the encoder's size is ignored without being
// counted.
void VideoEncoder::submit(platform::FramePtr frame, uint64_t ptsUs, uint64_t captureUs) {
    if (!frame || frame->width != width_ || frame->height != height_) return;
    const uint64_t t = now();
    std::lock_guard g(lock_);
    if (!running_) return;
    if (pending_) {
        ++statDropped_;
        ++statSuperseded_;
    }
    pending_ = Pending{std::move(frame), ptsUs, captureUs, t};
    // With two frames in flight the thread could not take it yet; finishFrame signals when a place
    // is free.
    if (inFlight_ <= 1) signalLocked();
}

void VideoEncoder::setRate(std::optional<int> fps, std::optional<int> kbps) {
    std::lock_guard g(lock_);
    if (!running_) return;
    // Requests merge until the thread takes them: 30 fps followed by 4000 kbps becomes one change
    // with both, and a later value for the same field wins.
    RateRequest merged = pendingRate_.value_or(RateRequest{});
    if (fps) merged.fps = fps;
    if (kbps) merged.kbps = kbps;
    pendingRate_ = merged;
    signalLocked();
}

// Drops the waiting frame and rate, then waits for the thread to flush the codec and end; frames
// already in the codec may still be output in that time. Only the first call has an effect, and
// later ones return at once.
void VideoEncoder::stop(std::chrono::milliseconds timeout) {
    {
        std::lock_guard g(lock_);
        if (invalidated_) return;
        running_ = false;
        invalidated_ = true;
        pending_.reset();
        pendingRate_.reset();
        signalLocked();
    }
    if (!signals_->stopped.try_acquire_for(timeout)) {
        std::lock_guard g(lock_);
        // The thread may still be inside the codec. From now on finishFrame gives out no ids and
        // starts no output.
        abandoned_ = true;
    }
}

// Counters start again from 0 with each call, so the figures cover the time since the previous
// one.
EncoderStats VideoEncoder::stats() {
    std::lock_guard g(lock_);
    EncoderStats s;
    s.encoded = std::exchange(statEncoded_, 0);
    s.dropped = std::exchange(statDropped_, 0);
    s.superseded = std::exchange(statSuperseded_, 0);
    s.keyframes = std::exchange(statKeyframes_, 0);
    s.encQueue = encQueueSampler_.takeSummary();
    s.encode = encodeSampler_.takeSummary();
    s.pipeline = pipelineSampler_.takeSummary();
    return s;
}

// Raises no signal: the request takes effect with the next frame encoded, and several made before
// that are answered by one key frame.
void VideoEncoder::raiseForceKeyGen() {
    std::lock_guard g(lock_);
    ++forceKeyGen_;
}

void VideoEncoder::setSendBacklogSource(std::function<uint64_t()> source) {
    // An empty function is allowed and counts as no backlog.
    auto snap = std::make_shared<const std::function<uint64_t()>>(std::move(source));
    std::lock_guard g(lock_);
    sendBacklogUs_ = std::move(snap);
}

// The first id not yet given out.
uint32_t VideoEncoder::nextFrameId() const {
    std::lock_guard g(lock_);
    return nextFrameId_;
}

}  // namespace ovrin::host
