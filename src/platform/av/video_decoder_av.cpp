// libavcodec behind the VideoDecoder seam (h264 / hevc in software), and the PNG writer.
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/av/av_util.h"
#include "platform/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace ovrin::platform {
namespace {

using av::avErr;
using av::AvFramePtr;
using av::AvPacketPtr;
using av::CtxPtr;

struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// A null `f` gives a pointer that tests false, so callers need one check for a failed allocation.
std::shared_ptr<AVFrame> shareFrame(AVFrame* f) {
    return std::shared_ptr<AVFrame>(f, [](AVFrame* p) { av_frame_free(&p); });
}

// One packet, one frame and one scaler context are reused from call to call without a lock, so
// calls on one instance must not overlap. Pictures handed out hold their own buffer reference and
// stay valid after the next decode.
class AvVideoDecoder final : public VideoDecoder {
  public:
    static Result<std::unique_ptr<VideoDecoder>> create(const VideoDecoderConfig& cfg) {
        const char* name = cfg.hevc ? "hevc" : "h264";
        const AVCodec* codec = avcodec_find_decoder(cfg.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!codec) return fail(std::string(name) + ": decoder not available");
        // The constructor is private, which std::make_unique cannot reach.
        auto self = std::unique_ptr<AvVideoDecoder>(new AvVideoDecoder());
        self->ctx_.reset(avcodec_alloc_context3(codec));
        self->pkt_.reset(av_packet_alloc());
        self->frame_.reset(av_frame_alloc());
        if (!self->ctx_ || !self->pkt_ || !self->frame_)
            return fail(std::string(name) + ": out of memory");
        AVCodecContext* c = self->ctx_.get();
        // The record goes to the codec as extradata, which it wants padded and owned by itself.
        c->extradata =
            static_cast<uint8_t*>(av_mallocz(cfg.record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata) return fail(std::string(name) + ": out of memory");
        std::copy(cfg.record.begin(), cfg.record.end(), c->extradata);
        c->extradata_size = static_cast<int>(cfg.record.size());
        // Each picture the moment its sample is in: no reordering delay, no frame threads (they
        // hold back one frame per thread). Slices are decoded in parallel instead.
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_type = FF_THREAD_SLICE;
        // hardware_concurrency may return 0 when the count is unknown, and the clamp makes that 1;
        // 16 cores give 8 threads.
        c->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
        // A damaged sample is reported, not concealed, so the caller can ask for a key frame.
        c->err_recognition = AV_EF_EXPLODE;
        if (int rc = avcodec_open2(c, codec, nullptr); rc < 0)
            return fail(std::string(name) + ": avcodec_open2: " + avErr(rc));
        self->name_ = name;
        return self;
    }

    Result<PicturePtr> decode(ByteSpan sample) override {
        // Success with a null picture, without touching the codec. The same result comes back when
        // the codec takes a sample but has no picture to give, so callers must tell "no picture"
        // from an error.
        if (sample.empty()) return PicturePtr{};
        // The packet owns a padded copy: the codec reads a little past the end.
        if (int rc = av_new_packet(pkt_.get(), static_cast<int>(sample.size())); rc < 0)
            return fail(name_ + ": av_new_packet: " + avErr(rc));
        std::copy(sample.begin(), sample.end(), pkt_->data);
        int rc = avcodec_send_packet(ctx_.get(), pkt_.get());
        // On success the codec keeps its own reference, so ours can go at once, whatever rc says;
        // pkt_ is then blank for the next call.
        av_packet_unref(pkt_.get());
        if (rc < 0 && rc != AVERROR(EAGAIN))
            return fail(name_ + ": avcodec_send_packet: " + avErr(rc));
        PicturePtr out;
        // Drains the codec until it asks for more input (EAGAIN) or has ended. With two pictures
        // waiting, the second replaces the first in `out`; an error drops `out` altogether.
        for (;;) {
            rc = avcodec_receive_frame(ctx_.get(), frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) return fail(name_ + ": avcodec_receive_frame: " + avErr(rc));
            const bool damaged =
                frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT);
            if (damaged) {
                av_frame_unref(frame_.get());
                return fail(name_ + ": damaged picture");
            }
            auto picture = toPicture();
            // After a conversion this gives up the codec's buffer; after a move in toPicture the
            // frame is already blank and the call changes nothing.
            av_frame_unref(frame_.get());
            if (!picture) return std::unexpected(picture.error());
            out = std::move(*picture);  // with low delay there is one; the newest wins otherwise
        }
        return out;
    }

    // Drops the codec's buffered pictures and references but keeps it open, so decoding can go on
    // from a key frame without another create.
    void flush() override { avcodec_flush_buffers(ctx_.get()); }

  private:
    AvVideoDecoder() = default;

    // Hands the codec's own planes out by reference when they are 8-bit 4:2:0; anything else
    // (a foreign host's 4:4:4 or 10-bit stream) is converted once.
    Result<PicturePtr> toPicture() {
        const auto fmt = static_cast<AVPixelFormat>(frame_->format);
        std::shared_ptr<AVFrame> held;
        bool fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
        // Both formats share one plane layout; the J variant differs only in meaning full range,
        // which is why it also sets the flag below.
        if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
            held = shareFrame(av_frame_alloc());
            if (!held) return fail(name_ + ": out of memory");
            // Moves the buffer reference, so no pixels are copied, and leaves frame_ blank for the
            // next receive.
            av_frame_move_ref(held.get(), frame_.get());
            fullRange = fullRange || fmt == AV_PIX_FMT_YUVJ420P;
        } else {
            const int w = frame_->width, h = frame_->height;
            // release() hands the old context to libswscale, which returns it when size and format
            // still match and otherwise frees it and makes a new one. If sws_ still held it, reset
            // would free it a second time. Source and target sizes are equal, so only the format
            // changes.
            sws_.reset(sws_getCachedContext(sws_.release(), w, h, fmt, w, h, AV_PIX_FMT_YUV420P,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!sws_)
                return fail(name_ + ": no conversion from pixel format " + std::to_string(fmt));
            held = shareFrame(av_frame_alloc());
            if (!held) return fail(name_ + ": out of memory");
            held->format = AV_PIX_FMT_YUV420P;
            held->width = w;
            held->height = h;
            // Alignment 0 lets libavutil choose, so a row may be longer than the width and readers
            // must step by the stride.
            if (int rc = av_frame_get_buffer(held.get(), 0); rc < 0)
                return fail(name_ + ": av_frame_get_buffer: " + avErr(rc));
            sws_scale(sws_.get(), frame_->data, frame_->linesize, 0, h, held->data, held->linesize);
            fullRange = false;
        }
        auto p = std::make_shared<DecodedPicture>();
        p->width = held->width;
        p->height = held->height;
        p->y = held->data[0];
        p->u = held->data[1];
        p->v = held->data[2];
        p->strideY = held->linesize[0];
        p->strideUV = held->linesize[1];
        p->fullRange = fullRange;
        // The plane pointers above point into `held`; moving it into the picture keeps them valid
        // while the picture lives. It comes last because `held` is empty afterwards.
        p->storage = std::move(held);
        return PicturePtr(std::move(p));
    }

    std::string name_;
    CtxPtr ctx_;
    AvPacketPtr pkt_;
    AvFramePtr frame_;
    SwsPtr sws_;
};

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const VideoDecoderConfig& config) {
    av::routeAvLog();
    return AvVideoDecoder::create(config);
}

// Encodes in memory first and opens the file only once the packet is ready, so a failed conversion
// or encode leaves an existing file at `path` as it was.
Result<void> writePicturePng(const DecodedPicture& picture, const std::string& path) {
    if (picture.width <= 0 || picture.height <= 0 || !picture.y) return fail("png: empty picture");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) return fail("png: encoder not available");
    CtxPtr ctx(avcodec_alloc_context3(codec));
    AvFramePtr rgb(av_frame_alloc());
    AvPacketPtr pkt(av_packet_alloc());
    if (!ctx || !rgb || !pkt) return fail("png: out of memory");
    ctx->width = picture.width;
    ctx->height = picture.height;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // avcodec_open2 rejects a video encoder without a time base; for a single still any valid one
    // will do.
    ctx->time_base = AVRational{1, 1};
    if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
        return fail("png: avcodec_open2: " + avErr(rc));
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = picture.width;
    rgb->height = picture.height;
    if (int rc = av_frame_get_buffer(rgb.get(), 0); rc < 0)
        return fail("png: av_frame_get_buffer: " + avErr(rc));
    // libyuv's "RAW" is R, G, B in memory, which is what PNG stores.
    auto convert = picture.fullRange ? libyuv::J420ToRAW : libyuv::I420ToRAW;
    // libyuv returns 0 on success. An output row needs width × 3 bytes, 1366 × 3 = 4098 for
    // instance, and linesize may be larger, so it is passed along.
    if (convert(picture.y, picture.strideY, picture.u, picture.strideUV, picture.v,
                picture.strideUV, rgb->data[0], rgb->linesize[0], picture.width,
                picture.height) != 0)
        return fail("png: colour conversion failed");
    if (int rc = avcodec_send_frame(ctx.get(), rgb.get()); rc < 0)
        return fail("png: avcodec_send_frame: " + avErr(rc));
    if (int rc = avcodec_receive_packet(ctx.get(), pkt.get()); rc < 0)
        return fail("png: avcodec_receive_packet: " + avErr(rc));
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "wb"));
    if (!f) return std::unexpected(errnoError(path, errno));
    if (std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f.get()) !=
        static_cast<size_t>(pkt->size))
        return std::unexpected(errnoError(path, errno));
    // release() keeps the deleter from closing the file again. The result matters because stdio
    // may write its last buffered bytes only here, where a full disk shows up.
    if (std::fclose(f.release()) != 0) return std::unexpected(errnoError(path, errno));
    return {};
}

}  // namespace ovrin::platform
