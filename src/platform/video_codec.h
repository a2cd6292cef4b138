#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/frame.h"

namespace ovrin::platform {

struct VideoCodecConfig {
    int width = 0;  // even
    int height = 0;
    int fps = 60;
    int kbps = 10000;
    bool hevc = false;
};

// The rate control a software codec is given for an average of `kbps` at `fps`, the codec having
// been opened at `openFps` (x264 paces its bits by the opening rate for good, so a later rate
// change is folded into the figures). The peak is a data-rate limit of 1.35 × the average over
// half a second: a VBV of that rate whose buffer holds half a second of it. A buffer of one
// frame's budget would starve a key frame on a still screen, where nothing refines it later.
struct VideoRateLimits {
    int64_t averageBps = 0;
    int64_t maxRateBps = 0;
    int64_t bufferBits = 0;
};
VideoRateLimits videoRateLimits(int openFps, int fps, int kbps);

// Worker threads for a software codec on a frame of this size, given the machine's cores: about
// one per half million pixels (two for 720p, four for 1080p, eight for 4K), at least two, never
// more than eight or the cores. More threads than the picture needs cost CPU in slice wake-ups
// without making a frame faster: at 1080p eight threads took 1.7 times the CPU per frame of two.
int encoderThreadsFor(int width, int height, int cores);

// One compressed access unit as the codec wrote it: Annex-B, with 3- or 4-byte start codes.
struct CodecPacket {
    int64_t pts = 0;  // the pts of the frame it carries
    bool key = false;
    Bytes data;
};

// The raw codec calls the video encoder sits on: open, encode one frame, change the rate, flush.
// Codecs are opened for one-in-one-out low-delay operation (no reordering, no lookahead), so
// `encode` normally returns the frame's own packet; a frame the codec holds back or drops shows
// up only as a missing pts. An object is used by one thread at a time.
class VideoCodec {
  public:
    virtual ~VideoCodec() = default;

    // Hands over one frame (the codec may keep a reference until it is done with the pixels) and
    // returns every packet that is ready. `forceKey` asks for an IDR with its parameter sets.
    virtual Result<std::vector<CodecPacket>> encode(const FramePtr& frame, int64_t pts,
                                                    bool forceKey) = 0;
    // Ends the stream and returns what the codec still held.
    virtual std::vector<CodecPacket> flush() = 0;
    // Applies a new frame rate and bit rate to the running codec. False when this codec cannot
    // change them live: the caller reopens it with the new values.
    virtual bool setRate(int fps, int kbps) = 0;
    virtual bool hardware() const = 0;
    // "libx264", "libx265", "h264_vaapi"
    virtual std::string name() const = 0;

    // H.264: h264_vaapi when a VAAPI render node works, else libx264. HEVC: libx265.
    static Result<std::unique_ptr<VideoCodec>> open(const VideoCodecConfig& config);
};

using VideoCodecFactory =
    std::function<Result<std::unique_ptr<VideoCodec>>(const VideoCodecConfig&)>;

}  // namespace ovrin::platform
