// libavcodec behind the VideoCodec seam: libx264 / libx265 in software, h264_vaapi on a GPU.
#include <libyuv/convert_from.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "platform/av/av_util.h"
#include "platform/video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace ovrin::platform {
namespace {

using av::avErr;
using av::AvFramePtr;
using av::AvPacketPtr;
using av::CtxPtr;

// Turns I420 pictures into H.264 or HEVC packets through libavcodec. Opening picks the encoder:
// HEVC goes to libx265, while H.264 tries the GPU when a render node exists and falls back to
// libx264 when that open fails. An encode call lends the picture to a software encoder or uploads
// it to a GPU surface, sends it, then collects the packets that are ready. The picture size and
// the frame rate behind the time base stay fixed from opening on; libx264 takes a new bitrate in
// place, the others refuse it. A flush ends the stream, so no encode may follow it.
struct BufferUnref {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

enum class Backend { x264, x265, vaapi };

// Low-latency settings per encoder: no B-frames, no lookahead, an infinite GOP with IDRs only
// on request, in-band parameter sets before every IDR. x265 needs open-gop=0 (else a forced key
// is a CRA) and one frame thread (else three frames of delay).
struct Option {
    const char* key;
    const char* value;
};
constexpr Option kX264Options[] = {
    {"preset", "ultrafast"},
    {"tune", "zerolatency"},
    {"forced-idr", "1"},
    {"x264-params",
     "keyint=infinite:scenecut=0:bframes=0:repeat-headers=1:annexb=1:sliced-threads=1"},
};
constexpr Option kX265Options[] = {
    {"preset", "ultrafast"},
    {"tune", "zerolatency"},
    {"forced-idr", "1"},
};
// Followed by ":pools=N": x265 sizes its own thread pool from the cores it sees, not from the
// process's CPU affinity, unless it is told.
constexpr const char* kX265Params =
    "keyint=-1:open-gop=0:frame-threads=1:scenecut=0:bframes=0:rc-lookahead=0:repeat-headers=1:"
    "annexb=1:log-level=error";
constexpr Option kVaapiOptions[] = {
    {"async_depth", "1"},
    {"rc_mode", "CBR"},
};

// Sets the encoder's private options, which it reads while opening, so this has to run before
// avcodec_open2. The strings are copied and need to live only for the call.
void applyOptions(AVCodecContext* ctx, std::span<const Option> options) {
    for (const auto& o : options) {
        int rc = av_opt_set(ctx->priv_data, o.key, o.value, 0);
        // A rejected option is not fatal: the encoder's own default stays.
        if (rc < 0) log(std::string("  codec option ") + o.key + " rejected (" + avErr(rc) + ")");
    }
}

// Used at opening with both rates equal, so the bitrate is taken as it is, and later by setRate
// with the actual frame rate. The buffer size field is an int while the computed size has 64 bits,
// hence the cap: 4 Gbit/s after scaling would ask for 2.7 Gbit, more than an int holds.
void setRateFields(AVCodecContext* ctx, int openFps, int fps, int kbps) {
    const VideoRateLimits r = videoRateLimits(openFps, fps, kbps);
    ctx->bit_rate = r.averageBps;
    ctx->rc_max_rate = r.maxRateBps;
    ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(r.bufferBits, INT_MAX));
}

// The cores this process may run on (its affinity), which a pinned run narrows.
int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the affinity cannot be read, the machine's core count stands in; that may be reported
    // as 0, so both paths return at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

// A cheap look at names only: it spares machines without a render node the attempt to open VAAPI,
// but true does not promise a working encoder, so open still needs its fallback.
bool vaapiRenderNodePresent() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().starts_with("renderD")) return true;
    return false;
}

class AvVideoCodec final : public VideoCodec {
  public:
    // Everything is owned by `self` from the start, so each early return frees what was built so
    // far. The context fields, the options and the VAAPI frame pool must all be in place before
    // avcodec_open2, which fixes the encoder's configuration.
    static Result<std::unique_ptr<VideoCodec>> create(const VideoCodecConfig& cfg,
                                                      Backend backend) {
        const char* encName = backend == Backend::x264   ? "libx264"
                              : backend == Backend::x265 ? "libx265"
                                                         : "h264_vaapi";
        const AVCodec* codec = avcodec_find_encoder_by_name(encName);
        if (!codec) return fail(std::string(encName) + ": encoder not available");
        auto self = std::unique_ptr<AvVideoCodec>(new AvVideoCodec());
        self->backend_ = backend;
        self->name_ = encName;
        self->openFps_ = std::max(cfg.fps, 1);
        self->width_ = cfg.width;
        self->height_ = cfg.height;
        self->ctx_.reset(avcodec_alloc_context3(codec));
        self->pkt_.reset(av_packet_alloc());
        if (!self->ctx_ || !self->pkt_) return fail(std::string(encName) + ": out of memory");
        AVCodecContext* c = self->ctx_.get();
        c->width = cfg.width;
        c->height = cfg.height;
        // Timestamps passed to encode count in this unit: opened at 60 fps, a pts of 120 means two
        // seconds, whatever rate frames really arrive at.
        c->time_base = AVRational{1, self->openFps_};
        c->framerate = AVRational{self->openFps_, 1};
        c->max_b_frames = 0;
        c->gop_size =
            backend == Backend::vaapi ? INT_MAX / 2 : -1;  // -1: the codec's own infinite GOP
        // libyuv has no BT.709 matrix: the pictures are BT.601 limited range and the VUI says so.
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_primaries = AVCOL_PRI_SMPTE170M;
        c->color_trc = AVCOL_TRC_SMPTE170M;
        c->color_range = AVCOL_RANGE_MPEG;
        setRateFields(c, self->openFps_, self->openFps_, cfg.kbps);
        const int threads = encoderThreadsFor(cfg.width, cfg.height, availableCores());
        switch (backend) {
            case Backend::x264:
                c->pix_fmt = AV_PIX_FMT_YUV420P;
                c->thread_count = threads;
                applyOptions(c, kX264Options);
                break;
            case Backend::x265: {
                c->pix_fmt = AV_PIX_FMT_YUV420P;
                applyOptions(c, kX265Options);
                // The thread limit goes into the parameter string here, because x265 takes its
                // pool size from there; libx264 gets the same number through thread_count.
                const std::string params =
                    std::string(kX265Params) + ":pools=" + std::to_string(threads);
                const Option p{"x265-params", params.c_str()};
                applyOptions(c, std::span(&p, 1));
                break;
            }
            case Backend::vaapi: {
                if (auto r = self->setUpVaapi(); !r) return std::unexpected(r.error());
                applyOptions(c, kVaapiOptions);
                break;
            }
        }
        if (int rc = avcodec_open2(c, codec, nullptr); rc < 0)
            return fail(std::string(encName) + ": avcodec_open2: " + avErr(rc));
        return self;
    }

    // Returns the packets that are ready after this picture, possibly none. A picture of another
    // size is refused before the codec sees it, since the context and the VAAPI surfaces were made
    // for the opening size.
    Result<std::vector<CodecPacket>> encode(const FramePtr& frame, int64_t pts,
                                            bool forceKey) override {
        if (!frame || frame->width != width_ || frame->height != height_)
            return fail(name_ + ": frame size mismatch");
        AvFramePtr f(av_frame_alloc());
        if (!f) return fail(name_ + ": out of memory");
        if (backend_ == Backend::vaapi) {
            if (auto r = uploadVaapi(*frame, f.get()); !r) return std::unexpected(r.error());
        } else if (auto r = wrap(frame, f.get()); !r) {
            return std::unexpected(r.error());
        }
        f->pts = pts;
        f->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (int rc = avcodec_send_frame(ctx_.get(), f.get()); rc < 0)
            return fail(name_ + ": avcodec_send_frame: " + avErr(rc));
        std::vector<CodecPacket> out;
        // Emptying the codec after each picture leaves it ready to accept the next one.
        if (auto r = drain(out); !r) return std::unexpected(r.error());
        return out;
    }

    // The null frame tells the codec that the input has ended, and draining then yields what it
    // still held. A second call returns an empty list, and an error on the way just ends the list
    // early.
    std::vector<CodecPacket> flush() override {
        std::vector<CodecPacket> out;
        if (flushed_) return out;
        flushed_ = true;
        if (avcodec_send_frame(ctx_.get(), nullptr) >= 0) (void)drain(out);
        return out;
    }

    bool setRate(int fps, int kbps) override {
        // Only libx264 re-reads its rate fields before each frame; the others keep their
        // opening values, so they are reopened.
        if (backend_ != Backend::x264) return false;
        setRateFields(ctx_.get(), openFps_, fps, kbps);
        return true;
    }

    bool hardware() const override { return backend_ == Backend::vaapi; }
    std::string name() const override { return name_; }

  private:
    AvVideoCodec() = default;

    // Lends the frame's planes to the codec without a copy; the codec's reference keeps them.
    Result<void> wrap(const FramePtr& frame, AVFrame* f) {
        // A heap copy of the shared pointer keeps the picture alive until the codec drops its last
        // reference, which may be after encode has returned; the buffer's free callback then
        // deletes it. If the buffer cannot be created, that callback never runs, so the copy is
        // deleted by hand.
        auto* holder = new FramePtr(frame);
        AVBufferRef* buf = av_buffer_create(
            const_cast<uint8_t*>(frame->data.data()), frame->data.size(),
            [](void* opaque, uint8_t*) { delete static_cast<FramePtr*>(opaque); }, holder,
            AV_BUFFER_FLAG_READONLY);
        if (!buf) {
            delete holder;
            return fail(name_ + ": out of memory");
        }
        f->buf[0] = buf;
        f->format = AV_PIX_FMT_YUV420P;
        f->width = frame->width;
        f->height = frame->height;
        f->data[0] = const_cast<uint8_t*>(frame->y());
        f->data[1] = const_cast<uint8_t*>(frame->u());
        f->data[2] = const_cast<uint8_t*>(frame->v());
        f->linesize[0] = frame->strideY;
        f->linesize[1] = frame->strideUV;
        f->linesize[2] = frame->strideUV;
        f->color_range = AVCOL_RANGE_MPEG;
        f->colorspace = AVCOL_SPC_SMPTE170M;
        return {};
    }

    // Builds the device, a pool of GPU surfaces and one staging frame in system memory. It
    // replaces the context's pixel format and attaches the pool, so create calls it before opening
    // the codec.
    Result<void> setUpVaapi() {
        AVBufferRef* dev = nullptr;
        if (int rc = av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
            rc < 0)
            return fail("h264_vaapi: no VAAPI device: " + avErr(rc));
        device_.reset(dev);
        BufPtr frames(av_hwframe_ctx_alloc(dev));
        if (!frames) return fail("h264_vaapi: out of memory");
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = width_;
        fc->height = height_;
        fc->initial_pool_size = 8;
        if (int rc = av_hwframe_ctx_init(frames.get()); rc < 0)
            return fail("h264_vaapi: surface pool: " + avErr(rc));
        ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
        // The context gets a reference of its own and releases it itself; frames_ keeps another
        // for taking surfaces in uploadVaapi.
        ctx_->hw_frames_ctx = av_buffer_ref(frames.get());
        frames_ = std::move(frames);
        nv12_.reset(av_frame_alloc());
        if (!nv12_) return fail("h264_vaapi: out of memory");
        nv12_->format = AV_PIX_FMT_NV12;
        nv12_->width = width_;
        nv12_->height = height_;
        if (int rc = av_frame_get_buffer(nv12_.get(), 0); rc < 0)
            return fail("h264_vaapi: staging frame: " + avErr(rc));
        return {};
    }

    // Goes in two steps, because the surfaces hold NV12, with U and V interleaved in one plane,
    // while the picture has them apart: convert into the staging frame, then copy that to a
    // surface from the pool. The surface returns to the pool when its last reference is dropped.
    Result<void> uploadVaapi(const I420Frame& frame, AVFrame* hw) {
        // If something still refers to the staging buffer, this gives the frame a new one instead
        // of overwriting it.
        if (int rc = av_frame_make_writable(nv12_.get()); rc < 0)
            return fail("h264_vaapi: staging frame: " + avErr(rc));
        libyuv::I420ToNV12(frame.y(), frame.strideY, frame.u(), frame.strideUV, frame.v(),
                           frame.strideUV, nv12_->data[0], nv12_->linesize[0], nv12_->data[1],
                           nv12_->linesize[1], width_, height_);
        if (int rc = av_hwframe_get_buffer(frames_.get(), hw, 0); rc < 0)
            return fail("h264_vaapi: surface: " + avErr(rc));
        if (int rc = av_hwframe_transfer_data(hw, nv12_.get(), 0); rc < 0)
            return fail("h264_vaapi: upload: " + avErr(rc));
        return {};
    }

    Result<void> drain(std::vector<CodecPacket>& out) {
        for (;;) {
            int rc = avcodec_receive_packet(ctx_.get(), pkt_.get());
            // EAGAIN means the encoder wants another picture first, EOF that a flush has delivered
            // everything; both are normal ends.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return fail(name_ + ": avcodec_receive_packet: " + avErr(rc));
            CodecPacket p;
            p.pts = pkt_->pts;
            p.key = (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
            // The bytes are copied out because pkt_ is reused for the next packet and unreferenced
            // just below.
            p.data.assign(pkt_->data, pkt_->data + pkt_->size);
            av_packet_unref(pkt_.get());
            out.push_back(std::move(p));
        }
    }

    Backend backend_ = Backend::x264;
    std::string name_;
    int openFps_ = 60;
    int width_ = 0;
    int height_ = 0;
    bool flushed_ = false;
    BufPtr device_;  // released after ctx_ (declared before it)
    BufPtr frames_;
    CtxPtr ctx_;
    AvPacketPtr pkt_;
    AvFramePtr nv12_;
};

}  // namespace

// One thread per 500,000 pixels, rounded to nearest, between 2 and 8, and then no more than the
// cores but at least 1. 1920x1080 gives 2,323,600 / 500,000 = 4, 3840x2160 would give 17 and is
// held to 8, and a single core always gets 1.
int encoderThreadsFor(int width, int height, int cores) {
    const int64_t pixels = static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
    const int wanted = static_cast<int>(std::clamp<int64_t>((pixels + 250'000) / 500'000, 2, 8));
    return std::max(1, std::min(wanted, cores));
}

// The encoder shares out bits as if openFps frames came each second, so at a lower real rate the
// nominal bitrate is raised to keep the real one. Opened at 60, running at 30 with 10,000 kbps:
// scaled is 20,000,000, halfSecondBytes 1,687,500, the peak rate 27,000,000 bit/s and the buffer
// 13,500,000 bits. The lower bounds of 1 prevent a division by zero.
VideoRateLimits videoRateLimits(int openFps, int fps, int kbps) {
    const int64_t bps = static_cast<int64_t>(std::max(kbps, 1)) * 1000;
    const int64_t scaled = bps * std::max(openFps, 1) / std::max(fps, 1);
    // kbps × 1000 × 135 / 1600 bytes per half second, in bits and bits per second.
    const int64_t halfSecondBytes = scaled * 135 / 1600;
    return {scaled, halfSecondBytes * 8 * 2, halfSecondBytes * 8};
}

Result<std::unique_ptr<VideoCodec>> VideoCodec::open(const VideoCodecConfig& config) {
    av::routeAvLog();
    // Both sides must be even because I420 stores one U and one V sample for each 2x2 block of
    // pixels.
    if (config.width < 2 || config.height < 2 || config.width % 2 || config.height % 2)
        return fail("invalid frame size " + std::to_string(config.width) + "x" +
                    std::to_string(config.height));
    if (config.hevc) return AvVideoCodec::create(config, Backend::x265);
    if (vaapiRenderNodePresent()) {
        // A failure here is logged, not returned: the caller sees an error for H.264 only if
        // libx264 cannot open either.
        auto hw = AvVideoCodec::create(config, Backend::vaapi);
        if (hw) return hw;
        log("encoder: VAAPI unavailable (" + hw.error().text() + "), using libx264");
    }
    return AvVideoCodec::create(config, Backend::x264);
}

}  // namespace ovrin::platform
