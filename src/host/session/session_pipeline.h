#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_options.h"
#include "host/media/audio_capture.h"
#include "host/media/screen_capture.h"
#include "host/media/video_encoder.h"
#include "host/session/session.h"
#include "platform/audio_source.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/displays.h"
#include "platform/input.h"

namespace ovrin::host {

class UdpServer;

// What the live pipeline creates its pieces with. Each empty member takes this machine's
// facility (X11 capture, input and cursor, the Qt clipboard, PulseAudio, the AWDL guard and
// the display keep-awake); tests replace some.
struct PipelineDeps {
    std::function<std::shared_ptr<ScreenCapture>(ScreenCapture::FrameFn)> makeCapture;
    VideoEncoder::Options encoderOptions;
    // None when input cannot be injected; the session then runs without it.
    std::function<std::unique_ptr<platform::InputSink>()> makeInputSink;
    std::function<std::unique_ptr<platform::CursorSource>()> makeCursorSource;
    std::function<std::shared_ptr<platform::Clipboard>()> clipboard;
    std::function<std::unique_ptr<platform::AudioSource>()> makeAudioSource;
    std::function<std::vector<wire::DisplayInfo>()> listDisplays;
    // Where the streamed monitor is now, read again every metrics tick so the pointer mapping
    // follows a rearranged layout; none leaves the mapping as it started.
    std::function<std::unique_ptr<platform::DisplaySource>()> makeDisplaySource;
    std::function<std::string()> hostName;
    std::function<std::function<void()>(int fd, const std::string& peer)> acquireHolds;
    // A session whose viewer sent nothing for longer than this ends.
    std::chrono::microseconds silenceLimit = std::chrono::seconds(20);
    // A sound server that has not answered within this is given up: the session runs without
    // audio.
    std::chrono::milliseconds audioConnectLimit = AudioCapture::kConnectLimit;
};

// The streaming pipeline of one session: capture -> downscale -> encode -> UDP for the chosen
// display, input injection, cursor and clipboard tracking, audio, and the 500 ms metrics loop
// with its rate decisions and stream resizes on the queue "ovrin.session.metrics".
class LiveSessionPipeline : public SessionPipeline {
  public:
    LiveSessionPipeline(const PipelineContext& context, std::shared_ptr<UdpServer> udp,
                        PipelineDeps deps);
    // Stops whatever still runs.
    ~LiveSessionPipeline() override;

    StartResult start(const StartRequest& request) override;
    AudioStart connectAudio() override;
    void handleMessage(uint8_t type, ByteSpan payload) override;
    void stop() override;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

// The host's sessions as they run on this machine: the control server gets one of these and
// every session's pipeline is built from it on the shared UDP media server.
class LiveSessionEnvironment : public SessionEnvironment {
  public:
    LiveSessionEnvironment(std::shared_ptr<UdpServer> udp, HostOptions opts,
                           PipelineDeps deps = {});

    std::vector<wire::DisplayInfo> listDisplays() override;
    uint16_t udpPort() override;
    std::string hostName() override;
    std::unique_ptr<SessionPipeline> createPipeline(const PipelineContext& context) override;
    std::function<void()> acquireHolds(int fd, const std::string& peer) override;

    const PipelineDeps& deps() const { return deps_; }
    const HostOptions& opts() const { return opts_; }

  private:
    std::shared_ptr<UdpServer> udp_;
    HostOptions opts_;
    PipelineDeps deps_;
};

}  // namespace ovrin::host
