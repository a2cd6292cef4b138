#pragma once
// Shared by the libavcodec implementations only: owners for the C handles and error text.
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace ovrin::platform::av {

// Sends libav's own log lines through log() (warnings and worse only). Once per process; every
// codec open calls it first.
void routeAvLog();

inline std::string avErr(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, buf, sizeof buf);
    return std::string(buf) + " (" + std::to_string(rc) + ")";
}

struct CodecCtxFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CtxPtr = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using AvFramePtr = std::unique_ptr<AVFrame, FrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, PacketFree>;

}  // namespace ovrin::platform::av
