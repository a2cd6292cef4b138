/*
 * Runs one streaming session on the host, from screen capture to the viewer. Captured frames pass
 * through `feedEncoder` into the encoder held by the shared sink, and the encoded data goes to the
 * UDP server; cursor, clipboard and size messages go out through the control session. `Core` does
 * the work behind `LiveSessionPipeline`, and `LiveSessionEnvironment` supplies its factories.
 * `start` comes first, `connectAudio` may follow, and `stop` ends everything and may be called
 * again. Ticks, resizes and visibility changes run on one metrics queue, while `stateMu` guards
 * the pieces that other threads reach.
 */
#include "host/session/session_pipeline.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/clock.h"
#include "base/computer_name.h"
#include "base/log.h"
#include "base/serial_queue.h"
#include "base/utf8.h"
#include "host/awdl_guard.h"
#include "host/host_error.h"
#include "host/input/cursor_monitor.h"
#include "host/input/input_injector.h"
#include "host/media/audio_capture.h"
#include "host/media/display_list.h"
#include "host/media/downscaler.h"
#include "host/media/keep_awake.h"
#include "host/session/keyframe_spacing.h"
#include "host/session/session_metrics.h"
#include "host/session/stream_resize.h"
#include "host/transport/control_server.h"
#include "host/transport/telemetry_log.h"
#include "host/transport/udp_server.h"
#include "platform/clipboard_sync.h"

namespace ovrin::host {

using wire::ControlMessageType;

namespace {

// Closes that a pipeline asks for itself (silence, capture stopped) run here, off the metrics
// and capture queues. Process-wide and never destroyed.
SerialQueue& closeQueue() {
    static SerialQueue& q = SerialQueue::forProcess("ovrin.session.close");
    return q;
}

constexpr uint64_t reemitIdleUs = 30'000;
// Frame rate for the capture and the encoder while the viewer's window is minimized.
constexpr int hiddenFps = 10;

// The capture's frame callback: the current encoder, scaled to its size first when needed.
void feedEncoder(EncoderSink& sink, Downscaler& scaler, const platform::FramePtr& frame,
                 uint64_t ptsUs, uint64_t captureUs) {
    std::shared_ptr<VideoEncoder> enc;
    {
        // The lock covers just the pointer copy. The copy keeps the encoder alive through `submit`
        // even if a resize or a stop takes it out of the sink meanwhile, and neither has to wait
        // for a frame to be encoded.
        std::lock_guard l(sink.lock);
        enc = sink.enc;
    }
    // The sink is empty while `applyStreamSize` changes encoders and after a stop; frames arriving
    // then are dropped.
    if (!enc || !frame) return;
    if (frame->width == enc->width() && frame->height == enc->height()) {
        enc->submit(frame, ptsUs, captureUs);
        return;
    }
    // Covers frames whose size differs from the encoder's, for example those captured before a
    // resize reached the capture, or all of them when the capture isn't told to resize. A frame
    // the scaler can't deliver is skipped.
    auto scaled = scaler.scale(frame, enc->width(), enc->height());
    if (scaled) enc->submit(std::move(scaled), ptsUs, captureUs);
}

}  // namespace

// Held by a shared pointer so that callbacks and queued jobs can keep weak references: one that
// runs after the pipeline is gone finds nothing and does nothing.
struct LiveSessionPipeline::Core : std::enable_shared_from_this<Core> {
    Core(const PipelineContext& c, std::shared_ptr<UdpServer> u, PipelineDeps d)
        : ctx(c), udp(std::move(u)), deps(std::move(d)) {}

    StartResult start(const StartRequest& req);
    AudioStart connectAudio();
    void handleMessage(uint8_t type, ByteSpan payload);
    void stop();

    void requestKeyframe();
    // The time a deferred key frame request waited for has come (metrics queue).
    void keyframeWake();
    void keyframeStep(bool wake);
    // The argument is true when the window is hidden.
    void setWindowVisible(bool hidden);
    void setViewport(int width, int height);
    void tick();
    void followLayout(const std::shared_ptr<InputInjector>& in);
    void applyDecision(const RateDecision& d, const std::shared_ptr<ScreenCapture>& capture,
                       const std::shared_ptr<VideoEncoder>& encoder);
    void resizeStream(const std::string& reason);
    void applyStreamSize(FrameSize size, const std::string& reason);
    void closeSession(std::string reason);
    void queue(ControlMessageType type, ByteSpan payload);
    void record(nlohmann::json rec);
    // Stores a piece made outside the lock in `slot`, unless the session stopped meanwhile:
    // false then, and the caller ends the piece itself, since `stop` could not find it.
    template <class T>
    bool keepUnlessStopped(T& slot, const T& piece) {
        std::lock_guard l(stateMu);
        if (stopped) return false;
        slot = piece;
        return true;
    }

    const PipelineContext ctx;
    const std::shared_ptr<UdpServer> udp;
    const PipelineDeps deps;
    // Shared with the capture's frame callback, which owns the sink and the scaler itself and so
    // never needs `Core`. The sink has its own lock, which keeps the frame path away from
    // `stateMu`.
    const std::shared_ptr<EncoderSink> sink = std::make_shared<EncoderSink>();
    const std::shared_ptr<Downscaler> scaler = std::make_shared<Downscaler>();
    TelemetryIntake intake;

    std::mutex stateMu;  // guards the fields below; held only to read or swap them
    bool stopped = false;
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<VideoEncoder> encoder;
    std::shared_ptr<InputInjector> input;
    std::shared_ptr<CursorMonitor> cursor;
    std::shared_ptr<platform::ClipboardSync> clipboard;
    std::shared_ptr<AudioCapture> audio;
    TimerHandle metricsTimer;
    // Key frame requests come from the UDP server, the capture and the control channel as well as
    // the metrics queue, so this state is under the lock too.
    KeyframeSpacing keyframeSpacing;

    // Written by `start` before the metrics timer exists; afterwards metrics queue only.
    VideoEncoder::Output encoderOutput;
    // Empty until `start` fills them, and not cleared again afterwards, so a job on the metrics
    // queue that has found them set can rely on them.
    std::optional<SessionMetrics> metrics;
    std::optional<StreamResizer> resizer;
    bool telemetryEnabled = false;
    bool hevc = false;
    std::string displayName;
    std::atomic<bool> audioOn{false};  // set by `connectAudio` on the session thread
    // The size being streamed now, as given in status reports; `applyStreamSize` updates it.
    FrameSize sessionSize;
    std::unique_ptr<platform::DisplaySource> layout;
    // The streamed monitor with its last known position and size, against which `followLayout`
    // detects a change.
    platform::Monitor streamed;

    // Last member: destroyed first, so no queued job outlives the fields it uses.
    SerialQueue metricsQueue{"ovrin.session.metrics"};
};

// Builds the pieces locally, stores them under the lock and starts the timer last. It throws when
// there is no display, when the display is too small or when a piece can't be made or started;
// otherwise the result holds the size and rates actually chosen, which may differ from those
// requested.
StartResult LiveSessionPipeline::Core::start(const StartRequest& req) {
    // Weak, because the capture is owned by `Core` and the callbacks set on it below would
    // otherwise own `Core` in return, so neither would ever be freed.
    auto self = weak_from_this();
    auto newCapture = deps.makeCapture(
        [sink = sink, scaler = scaler](platform::FramePtr f, uint64_t pts, uint64_t cap) {
            feedEncoder(*sink, *scaler, f, pts, cap);
        });
    std::vector<platform::Monitor> displays = newCapture->shareableContent();
    if (displays.empty()) throw HostError::capture("no displays");
    auto found = std::find_if(displays.begin(), displays.end(),
                              [&](const platform::Monitor& m) { return m.id == req.display.id; });
    // The requested display may have gone since the viewer chose it; the first one listed is
    // streamed instead.
    const platform::Monitor monitor = found != displays.end() ? *found : displays.front();

    streamed = monitor;
    if (deps.makeDisplaySource) layout = deps.makeDisplaySource();
    const FrameSize native{monitor.width, monitor.height};
    const FrameSize size = startStreamSize(native, req.requestedWidth, req.requestedHeight);
    // Checked before the UDP session begins and before an encoder exists, so there is neither to
    // undo when this throws.
    if (size.width < minStreamSide || size.height < minStreamSide)
        throw HostError::capture("the display (" + std::to_string(native.width) + "x" +
                                 std::to_string(native.height) + ") is too small to stream");
    const int width = size.width, height = size.height;

    const uint64_t now = monotonicUs();
    AdaptiveController adaptive(width, height, req.requestedFps, req.fps, req.kbps, now);
    // Read back from the controller, not from the request, so that the encoder, the capture and
    // the reply to the viewer all start from the controller's own values.
    const int fps = static_cast<int>(adaptive.currentFps);
    const int kbps = static_cast<int>(adaptive.currentKbps);
    // Filled now because `adaptive` is moved into `metrics` below.
    StartResult result{width, height, adaptive.currentFps, adaptive.currentKbps, adaptive.revision};
    const bool audioAsked = req.flags & wire::HelloFlags::audio;

    telemetryEnabled = req.telemetry;
    sessionSize = {width, height};
    hevc = req.hevc;
    displayName = req.display.name;
    resizer.emplace(native, FrameSize{width, height});
    PaceController pace = sessionPaceController();
    // The server and the metrics start from the same pace; later changes are decided in `metrics`
    // and passed on by `tick`.
    udp->setPaceMbps(pace.mbps);
    metrics.emplace(req.telemetry, std::move(adaptive), pace);

    udp->beginSession(ctx.token, ctx.peerIP, req.telemetry);
    // Kept as a member because a resize hands the same callback to the next encoder. It owns the
    // UDP server and not `Core`, and the token ties the data to this session.
    encoderOutput = [udp = udp, token = ctx.token](Bytes data, bool key, uint64_t captureUs,
                                                   uint64_t doneUs, uint32_t frameId) {
        udp->enqueueVideo(std::move(data), key, captureUs, doneUs, frameId, token);
    };

    // Frame ids start at 1 here; an encoder made by a resize continues where the one before it
    // ended.
    auto newEncoder = VideoEncoder::create(width, height, fps, kbps, req.hevc, 1, encoderOutput,
                                           deps.encoderOptions);
    newEncoder->setSendBacklogSource([udp = udp] { return udp->sendBacklogUs(); });
    {
        // The encoder goes into the sink before the capture starts, or the first frames would find
        // none and be dropped.
        std::lock_guard l(sink->lock);
        sink->enc = newEncoder;
    }

    std::shared_ptr<InputInjector> newInput;
    if (auto inputSink = deps.makeInputSink()) {
        InputInjector::Options io;
        io.scrollScale = ctx.opts.scrollScale;
        io.onUserActivity = declareUserActivity;
        newInput = std::make_shared<InputInjector>(
            std::move(inputSink),
            platform::ScreenRect{monitor.x, monitor.y, monitor.width, monitor.height}, io);
    } else {
        log("host: input injection unavailable (no XTEST); the viewer can only watch");
    }
    // When there is no injector this pointer never locks, so the mouse callbacks below do nothing.
    // The same holds once `stop` has let the injector go, though the callbacks are still set on
    // the server.
    std::weak_ptr<InputInjector> weakInput = newInput;
    udp->setOnMouseMove([weakInput](uint16_t x, uint16_t y) {
        if (auto in = weakInput.lock()) in->moveAbsolute(x, y);
    });
    udp->setOnMouseRelative([weakInput](int16_t dx, int16_t dy) {
        if (auto in = weakInput.lock()) in->moveRelative(dx, dy);
    });
    // A viewer that has just become ready can't decode until it gets a key frame.
    udp->setOnClientReady([self] {
        if (auto c = self.lock()) c->requestKeyframe();
    });
    // Stamped on arrival with the host's clock, the one `tick` compares against, so the viewer's
    // clock plays no part in judging how old a report is.
    udp->setOnTelemetry([self](const wire::ClientTelemetry& report) {
        if (auto c = self.lock()) c->intake.add(report, monotonicUs());
    });

    newCapture->setRefineStill(true);
    newCapture->setOnResumed([self] {
        if (auto c = self.lock()) c->requestKeyframe();
    });
    const bool cursorInVideo = req.flags & wire::HelloFlags::cursorInVideo;
    // The pieces are not stored in `Core` yet, so a failed start is undone here: the encoder is
    // stopped, the sink emptied and the UDP session ended before the error goes on to the caller.
    try {
        newCapture->start(monitor, width, height, fps, cursorInVideo, audioAsked);
    } catch (...) {
        newEncoder->stop();
        {
            std::lock_guard l(sink->lock);
            sink->enc.reset();
        }
        udp->endSession(ctx.token);
        throw;
    }

    // The sound server is reached later, by `connectAudio`, outside the start lock.
    result.audioPending = audioAsked;

    std::shared_ptr<CursorMonitor> newCursor;
    // The pointer is either drawn into the video or sent separately as shapes, never both.
    if (!cursorInVideo) {
        if (auto source = deps.makeCursorSource()) {
            // Ratio of stream to display: a 2560 wide display streamed at 1280 gives 0.5. The
            // lower bound of 1 avoids a division by zero.
            double scale = static_cast<double>(width) / std::max(monitor.width, 1);
            newCursor = std::make_shared<CursorMonitor>(
                std::move(source), scale, [session = ctx.session](uint8_t type, Bytes payload) {
                    if (auto s = session.lock())
                        s->queueMessage(static_cast<ControlMessageType>(type), payload);
                });
        } else {
            log("host: cursor shapes unavailable (no XFIXES)");
        }
    }
    std::shared_ptr<platform::ClipboardSync> newClipboard;
    if (req.flags & wire::HelloFlags::clipboard) {
        newClipboard = std::make_shared<platform::ClipboardSync>(
            deps.clipboard(), [session = ctx.session](const std::string& text) {
                if (auto s = session.lock())
                    s->queueMessage(ControlMessageType::ClipboardText,
                                    wire::ClipboardText{text}.encode());
            });
    }

    // Everything is stored under the lock first, so a close can always find it.
    {
        std::lock_guard l(stateMu);
        capture = newCapture;
        encoder = newEncoder;
        input = newInput;
        cursor = newCursor;
        clipboard = newClipboard;
    }
    if (newCursor) newCursor->start();
    if (newClipboard) newClipboard->start();

    auto timer = metricsQueue.repeat(metricsTickInterval,
                                     weakJob(shared_from_this(), [](Core& c) { c.tick(); }));
    // If `stop` ran before the timer was stored, it cancelled an empty handle, so the timer has to
    // be cancelled here.
    if (!keepUnlessStopped(metricsTimer, timer)) timer.cancel();
    return result;
}

// Connects to the sound server, which may take up to the connect limit, so `stateMu` is not held
// while waiting. That is why `stopped` is checked twice: before, to spare the attempt, and after,
// when the capture is stored. The result is empty for a closed session and carries the reason for
// a failed start.
AudioStart LiveSessionPipeline::Core::connectAudio() {
    {
        std::lock_guard l(stateMu);
        if (stopped) return {};
    }
    auto capture = std::make_shared<AudioCapture>(deps.makeAudioSource());
    capture->setOnAudio([udp = udp, token = ctx.token](std::span<const int16_t> samples,
                                                       int channels, int rate, uint64_t pts) {
        udp->enqueueAudio(samples, channels, static_cast<uint32_t>(rate), pts, token);
    });
    // On failure the reason is logged and the session goes on with video only.
    if (auto r = capture->start(deps.audioConnectLimit); !r) return {false, r.error().message()};
    // Closed while the sound server answered: `stop` found no audio to stop.
    if (!keepUnlessStopped(audio, capture)) {
        capture->stop();
        return {};
    }
    // Status reports and the HelloAck say what is sent, not what was asked for.
    audioOn = true;
    return {true, {}};
}

// Copies the pointers under the lock and acts outside it, so slow input or clipboard work can't
// block the other threads. Payloads that fail to decode and unknown types are ignored, as are
// input and clipboard messages when there is no injector or no clipboard sync.
void LiveSessionPipeline::Core::handleMessage(uint8_t type, ByteSpan payload) {
    std::shared_ptr<InputInjector> in;
    std::shared_ptr<platform::ClipboardSync> clip;
    {
        std::lock_guard l(stateMu);
        in = input;
        clip = clipboard;
    }
    switch (static_cast<ControlMessageType>(type)) {
        case ControlMessageType::KeyEvent:
            if (auto k = wire::KeyEvent::decode(payload); k && in)
                in->key(k->scancode, k->down(), k->repeat());
            break;
        case ControlMessageType::MouseButton:
            if (auto b = wire::MouseButton::decode(payload); b && in)
                in->mouseButton(b->button, b->down(), b->x, b->y, b->noPosition());
            break;
        case ControlMessageType::ScrollEvent:
            if (auto s = wire::ScrollEvent::decode(payload); s && in) in->scroll(s->dx, s->dy);
            break;
        case ControlMessageType::KeyframeRequest:
            requestKeyframe();
            break;
        case ControlMessageType::ReleaseAll:
            if (in) in->releaseAll();
            break;
        case ControlMessageType::ClipboardText:
            // Text that isn't valid UTF-8 is dropped before it can reach the host's clipboard.
            if (auto t = wire::ClipboardText::decode(payload); t && clip && utf8Valid(t->text))
                clip->apply(std::move(t->text));
            break;
        case ControlMessageType::WindowVisibility:
            if (!payload.empty()) {
                // A first byte of 0 means hidden. It is read now because the payload is a view
                // that need not outlive this call, and the change is posted because the resizer
                // belongs to the metrics queue.
                bool hidden = payload[0] == 0;
                metricsQueue.post(
                    weakJob(shared_from_this(), [hidden](Core& c) { c.setWindowVisible(hidden); }));
            }
            break;
        case ControlMessageType::Viewport:
            if (auto v = wire::Viewport::decode(payload)) {
                // Posted for the same reason, with the decoded numbers copied into the job.
                int w = v->width, h = v->height;
                metricsQueue.post(
                    weakJob(shared_from_this(), [w, h](Core& c) { c.setViewport(w, h); }));
            }
            break;
        default:
            break;
    }
}

void LiveSessionPipeline::Core::requestKeyframe() {
    keyframeStep(false);
}

void LiveSessionPipeline::Core::keyframeWake() {
    keyframeStep(true);
}

// Forced key frames stay apart by the spacing, but no request is lost: one inside the spacing
// is answered at its end (a viewer waiting for a key frame shows a frozen picture until then).
void LiveSessionPipeline::Core::keyframeStep(bool wake) {
    std::shared_ptr<VideoEncoder> enc;
    std::shared_ptr<ScreenCapture> cap;
    const uint64_t now = monotonicUs();
    KeyframeSpacing::Step step;
    {
        // The spacing decides under the lock, so two requests from different threads can't both
        // count as the first. The encoder and the capture are picked up just when a key frame is
        // due now; otherwise both stay null and the calls at the end are skipped.
        std::lock_guard l(stateMu);
        if (stopped) return;
        step = wake ? keyframeSpacing.wake(now) : keyframeSpacing.request(now);
        if (step.forceNow) {
            enc = encoder;
            cap = capture;
        }
    }
    // The job is delayed by the time that is left: a wake at 1,500,000 us asked for at 1,200,000
    // us waits 300,000 us.
    if (step.wakeAtUs)
        metricsQueue.postAfter(std::chrono::microseconds(satSub(*step.wakeAtUs, now)),
                               weakJob(shared_from_this(), [](Core& c) { c.keyframeWake(); }));
    // The flag is raised before the last frame is handed on again, so that this frame can become
    // the key frame. On a still screen no other frame might come for a long time.
    if (enc) enc->raiseForceKeyGen();
    if (cap) cap->reemitLastFrame(reemitIdleUs);
}

void LiveSessionPipeline::Core::setWindowVisible(bool hidden) {
    std::shared_ptr<ScreenCapture> cap;
    std::shared_ptr<VideoEncoder> enc;
    {
        std::lock_guard l(stateMu);
        cap = capture;
        enc = encoder;
    }
    // Also returns when the state hasn't changed, so a repeated message neither resets the rates
    // nor logs again.
    if (!cap || !enc || !metrics || !resizer || resizer->hidden() == hidden) return;
    resizer->setHidden(hidden);
    // The controller's own targets are left alone. It keeps deciding while the window is hidden,
    // and on restore its current values are applied.
    const auto& a = metrics->adaptive();
    if (hidden) {
        // The bitrate shrinks with the frame rate but not below 2000 kbps: a scaled 24,000 kbps at
        // 60 fps gives 24,000 * 10 / 60 = 4000, while 9000 kbps would give 1500 and is raised to
        // 2000. The inner bound avoids dividing by zero.
        int64_t k = std::max<int64_t>(2000, resizer->scaledKbps(a.currentKbps) * hiddenFps /
                                                std::max<int64_t>(a.currentFps, 1));
        cap->setFps(hiddenFps);
        enc->setRate(hiddenFps, static_cast<int>(k));
        log("client window minimized: " + std::to_string(hiddenFps) + " fps / " +
            std::to_string(k) + " kbps");
    } else {
        cap->setFps(static_cast<int>(a.currentFps));
        enc->setRate(static_cast<int>(a.currentFps),
                     static_cast<int>(resizer->scaledKbps(a.currentKbps)));
        log("client window restored: " + std::to_string(a.currentFps) + " fps / " +
            std::to_string(a.currentKbps) + " kbps");
    }
}

// Stores the viewer's window size first, so that the plan made by `resizeStream` already takes it
// into account.
void LiveSessionPipeline::Core::setViewport(int width, int height) {
    if (!resizer) return;
    resizer->setViewport(width, height);
    resizeStream("window");
}

void LiveSessionPipeline::Core::resizeStream(const std::string& reason) {
    if (!resizer) return;
    auto plan = resizer->plan(monotonicUs());
    if (plan.action == StreamResizer::Action::apply) {
        applyStreamSize(plan.size, reason);
    } else if (plan.action == StreamResizer::Action::defer) {
        // The deferred job doesn't carry a size. It marks itself as started and plans afresh, so
        // whatever changed during the wait is settled by one resize to the latest state.
        metricsQueue.postAfter(std::chrono::microseconds(minResizeIntervalUs),
                               weakJob(shared_from_this(), [reason](Core& c) {
                                   c.resizer->deferredRunStarted();
                                   c.resizeStream(reason);
                               }));
    }
}

// Replaces the encoder, since each one is made for a fixed size. The sink is emptied and the old
// encoder stopped, then the new one is created and stored, the viewer told, and the sink filled
// again. Frames captured in between are dropped.
void LiveSessionPipeline::Core::applyStreamSize(FrameSize size, const std::string& reason) {
    std::shared_ptr<ScreenCapture> cap;
    std::shared_ptr<VideoEncoder> old;
    {
        std::lock_guard l(stateMu);
        cap = capture;
        old = encoder;
    }
    if (!cap || !old || !encoderOutput || !metrics || !resizer) return;
    {
        std::lock_guard l(sink->lock);
        sink->enc.reset();
    }
    // Stopped before its next frame id is read, so that no frame can still take an id the new
    // encoder will use.
    old->stop();
    // The numbering runs on across the change: if the old encoder ended at 900, the new one starts
    // at 901, and the StreamSize message tells the viewer that the new size holds from frame 901.
    const uint32_t fromFrameId = old->nextFrameId();
    // Returns the size before the change, which is needed to roll the resizer back on failure and
    // for the log line.
    const FrameSize previous = resizer->beginRestart(size);
    const auto& a = metrics->adaptive();
    const int fps = resizer->hidden() ? hiddenFps : static_cast<int>(a.currentFps);
    const int kbps = static_cast<int>(resizer->scaledKbps(a.currentKbps));
    std::shared_ptr<VideoEncoder> next;
    try {
        next = VideoEncoder::create(size.width, size.height, fps, kbps, hevc, fromFrameId,
                                    encoderOutput, deps.encoderOptions);
    } catch (const std::exception& e) {
        log("resize to " + std::to_string(size.width) + "x" + std::to_string(size.height) +
            " failed: " + e.what());
        resizer->restartFailed(previous);
        // The old encoder is already stopped and the sink is empty, so no more video could follow;
        // the session is closed instead of being left frozen.
        if (auto s = ctx.session.lock()) s->close("encoder restart failed", 0);
        return;
    }
    next->setSendBacklogSource([udp = udp] { return udp->sendBacklogUs(); });
    // `stop` may have run while the encoder was being created and found just the old one, so the
    // new one is ended here.
    if (!keepUnlessStopped(encoder, next)) {
        next->stop();
        return;
    }
    // Queued before the sink gets the new encoder, so the message is on its way before any frame
    // of the new size can be made.
    queue(ControlMessageType::StreamSize,
          wire::StreamSize{static_cast<uint16_t>(size.width), static_cast<uint16_t>(size.height),
                           fromFrameId}
              .encode());
    // With `fastScale` on, the capture is told to deliver the new size itself; otherwise
    // `feedEncoder` scales each frame.
    if (fastScale.load()) cap->resize(size.width, size.height);
    {
        std::lock_guard l(sink->lock);
        sink->enc = next;
    }
    // A still screen delivers no frame by itself: hand the last one on again so the viewer
    // gets the new size's keyframe now rather than at the next change.
    cap->reemitLastFrame(reemitIdleUs);
    resizer->restarted(monotonicUs());
    sessionSize = size;
    log("stream " + std::to_string(previous.width) + "x" + std::to_string(previous.height) +
        " -> " + std::to_string(size.width) + "x" + std::to_string(size.height) + " (" + reason +
        "; window " + std::to_string(resizer->viewport().width) + "x" +
        std::to_string(resizer->viewport().height) + ", congestion step " +
        std::to_string(resizer->congestLevel()) + ")");
    record({{"event", "stream_resize"},
            {"reason", reason},
            {"width", size.width},
            {"height", size.height},
            {"viewport_w", resizer->viewport().width},
            {"viewport_h", resizer->viewport().height},
            {"congest_level", resizer->congestLevel()}});
}

// Runs on the metrics queue every 500 ms: checks for silence, follows the monitor layout, gathers
// the statistics and carries out what `SessionMetrics::tick` decides.
void LiveSessionPipeline::Core::tick() {
    auto silence = udp->clientSilenceUs(ctx.token);
    if (silenceExceeded(silence, deps.silenceLimit)) {
        // The session is closed from another queue, so this tick can simply return.
        closeSession(silenceReason(*silence));
        return;
    }
    std::shared_ptr<ScreenCapture> cap;
    std::shared_ptr<VideoEncoder> enc;
    std::shared_ptr<InputInjector> in;
    {
        std::lock_guard l(stateMu);
        if (stopped) return;
        cap = capture;
        enc = encoder;
        in = input;
    }
    followLayout(in);
    if (!cap || !enc || !metrics || !resizer) return;
    TickSnapshot snap;
    // The metrics add these values up over several ticks, so each must cover just the time since
    // the previous tick. For that reason nothing else should take them in between.
    snap.cap = cap->takeDelaySummary();
    snap.capRefines = cap->takeRefineCount();
    snap.enc = enc->stats();
    snap.udp = udp->stats();
    auto taken = intake.take();
    snap.deltas = std::move(taken.deltas);
    snap.lastTelemetryReceivedUs = taken.lastReceivedUs;
    // Read after the reports are taken, so their receive times, from the same clock, are not later
    // than this one.
    snap.nowUs = monotonicUs();

    TickResult r = metrics->tick(snap);
    record(std::move(r.interval));
    if (r.pace) {
        udp->setPaceMbps(r.pace->newMbps);
        log(r.pace->logLine);
        record(std::move(r.pace->record));
    }
    // Must come before the congestion step: a resize replaces the encoder, and the new rate would
    // then go to the stopped one that `enc` still points to.
    if (r.decision) applyDecision(*r.decision, cap, enc);
    if (r.second) {
        // A returned reason means the congestion step changed and the stream size has to be
        // planned again.
        if (auto reason = resizer->updateCongestion(*r.second, metrics->adaptive(), snap.nowUs))
            resizeStream(*reason);
    }
    if (r.statsLine) log(*r.statsLine);
}

// Keeps pointer positions right when the streamed monitor moves or changes its mode. It updates
// the injector's rectangle and leaves the capture alone.
void LiveSessionPipeline::Core::followLayout(const std::shared_ptr<InputInjector>& in) {
    if (!layout || !in) return;
    auto monitors = layout->monitors();
    // A failed query keeps the present mapping; the next tick asks again.
    if (!monitors) return;
    auto now = std::find_if(monitors->begin(), monitors->end(),
                            [&](const platform::Monitor& m) { return m.id == streamed.id; });
    // Gone from the layout: the capture waits for it; the mapping stays until it is back.
    if (now == monitors->end()) return;
    if (now->x == streamed.x && now->y == streamed.y && now->width == streamed.width &&
        now->height == streamed.height)
        return;
    streamed = *now;
    in->setDisplayRect(platform::ScreenRect{now->x, now->y, now->width, now->height});
    log("host: monitor " + now->name + " now at " + std::to_string(now->width) + "x" +
        std::to_string(now->height) + "+" + std::to_string(now->x) + "+" + std::to_string(now->y) +
        "; pointer mapping follows");
}

void LiveSessionPipeline::Core::applyDecision(const RateDecision& d,
                                              const std::shared_ptr<ScreenCapture>& cap,
                                              const std::shared_ptr<VideoEncoder>& enc) {
    // While the window is hidden the reduced rate stays in place. The decision is still reported
    // and logged below, and it takes effect when the window is restored.
    if (!resizer->hidden()) {
        if (d.newFps != d.oldFps) cap->setFps(static_cast<int>(d.newFps));
        // The encoder gets the bitrate scaled by the resizer, whereas the viewer, the log and the
        // status report get the controller's own figure.
        enc->setRate(static_cast<int>(d.newFps), static_cast<int>(resizer->scaledKbps(d.newKbps)));
    }
    // The numbers are clamped to the message's field widths: a negative rate becomes 0, and a
    // frame rate above 65535 would be sent as 65535.
    if (telemetryEnabled)
        queue(ControlMessageType::RateUpdate,
              wire::rateUpdatePayload(
                  d.reason, static_cast<uint16_t>(std::clamp<int64_t>(d.newFps, 0, 0xFFFF)),
                  static_cast<uint32_t>(std::max<int64_t>(d.newKbps, 0)), d.revision));
    log(rateChangeLogLine(d));
    record(rateChangeRecord(d));
    auto server = ctx.server.lock();
    auto session = ctx.session.lock();
    // Both are weak references and may be gone while the session closes; the status is then not
    // reported.
    if (server && session)
        server->reportStatus(session.get(),
                             SessionStatus{session->peer(), sessionSize.width, sessionSize.height,
                                           d.newFps, d.newKbps, hevc, displayName, audioOn.load()});
}

void LiveSessionPipeline::Core::closeSession(std::string reason) {
    // The job holds a weak pointer, so a session that has ended by itself in the meantime is
    // neither kept alive nor closed.
    closeQueue().post([session = ctx.session, reason = std::move(reason)] {
        if (auto s = session.lock()) s->close(reason, 0);
    });
}

void LiveSessionPipeline::Core::queue(ControlMessageType type, ByteSpan payload) {
    if (auto s = ctx.session.lock()) s->queueMessage(type, payload);
}

void LiveSessionPipeline::Core::record(nlohmann::json rec) {
    if (ctx.telemetry) ctx.telemetry->log(std::move(rec));
}

// Ends the session's pieces in a fixed order: input, timer, metrics queue, the sources of data,
// the encoder, and the UDP session last.
void LiveSessionPipeline::Core::stop() {
    std::shared_ptr<ScreenCapture> cap;
    std::shared_ptr<VideoEncoder> enc;
    std::shared_ptr<InputInjector> in;
    std::shared_ptr<CursorMonitor> cur;
    std::shared_ptr<platform::ClipboardSync> clip;
    std::shared_ptr<AudioCapture> aud;
    TimerHandle timer;
    {
        std::lock_guard l(stateMu);
        // A second call returns at once, possibly while the first is still at work, so returning
        // from here doesn't prove that everything has ended.
        if (stopped) return;
        stopped = true;
        // The pieces are moved out under the lock and ended outside it. A running tick takes
        // `stateMu` too, so holding it while waiting for the metrics queue below would deadlock.
        cap = std::move(capture);
        enc = std::move(encoder);
        in = std::move(input);
        cur = std::move(cursor);
        clip = std::move(clipboard);
        aud = std::move(audio);
        timer = metricsTimer;
        capture.reset();
        encoder.reset();
        input.reset();
        cursor.reset();
        clipboard.reset();
        audio.reset();
    }
    // First: nothing else here may keep a viewer's held key or button pressed on the host,
    // however long the rest takes, nor an X server that stopped answering (the releases wait
    // in its queue).
    if (in) in->end();
    timer.cancel();
    // A tick or resize in progress finishes first; pending resizes are dropped. From the
    // metrics queue itself (a failed restart closing the session) this only detaches.
    metricsQueue.stop();
    if (cur) cur->stop();
    if (clip) clip->stop();
    // The capture and the audio stop before the encoder and the UDP session they feed.
    if (cap) cap->stop();
    if (aud) aud->stop();
    {
        std::lock_guard l(sink->lock);
        // `encoder` is empty when the stop arrives before `start` has stored its pieces; an
        // encoder already in the sink is then found here and ended as well.
        if (!enc) enc = sink->enc;
        sink->enc.reset();
    }
    if (enc) enc->stop();
    udp->endSession(ctx.token);
}

// --- LiveSessionPipeline --------------------------------------------------------------------

LiveSessionPipeline::LiveSessionPipeline(const PipelineContext& context,
                                         std::shared_ptr<UdpServer> udp, PipelineDeps deps)
    : core_(std::make_shared<Core>(context, std::move(udp), std::move(deps))) {}

LiveSessionPipeline::~LiveSessionPipeline() {
    // Covers a pipeline that is dropped without `stop`; after an earlier call it does nothing.
    core_->stop();
}

StartResult LiveSessionPipeline::start(const StartRequest& request) {
    return core_->start(request);
}

AudioStart LiveSessionPipeline::connectAudio() {
    return core_->connectAudio();
}

void LiveSessionPipeline::handleMessage(uint8_t type, ByteSpan payload) {
    core_->handleMessage(type, payload);
}

void LiveSessionPipeline::stop() {
    core_->stop();
}

// --- LiveSessionEnvironment -----------------------------------------------------------------

LiveSessionEnvironment::LiveSessionEnvironment(std::shared_ptr<UdpServer> udp, HostOptions opts,
                                               PipelineDeps deps)
    : udp_(std::move(udp)), opts_(std::move(opts)), deps_(std::move(deps)) {
    // Factories that the caller has set are kept and just the empty ones get the platform's
    // default, so single pieces can be replaced without supplying the rest.
    if (!deps_.makeCapture)
        deps_.makeCapture = [](ScreenCapture::FrameFn fn) {
            return ScreenCapture::create(std::move(fn));
        };
    if (!deps_.makeInputSink) deps_.makeInputSink = [] { return platform::createInputSink(); };
    if (!deps_.makeCursorSource)
        deps_.makeCursorSource = [] { return platform::createCursorSource(); };
    if (!deps_.clipboard) deps_.clipboard = platform::systemClipboard;
    if (!deps_.makeAudioSource) deps_.makeAudioSource = platform::AudioSource::create;
    if (!deps_.listDisplays) deps_.listDisplays = [] { return host::listDisplays(); };
    if (!deps_.makeDisplaySource)
        deps_.makeDisplaySource = []() -> std::unique_ptr<platform::DisplaySource> {
            auto source = platform::DisplaySource::create();
            // A failure becomes a null source, with which `followLayout` does nothing and the
            // session runs on with the mapping it started with.
            if (!source) return nullptr;
            return std::move(*source);
        };
    if (!deps_.hostName) deps_.hostName = [] { return computerName(); };
    if (!deps_.acquireHolds)
        deps_.acquireHolds = [](int fd, const std::string& peer) -> std::function<void()> {
            auto hold = AwdlGuard::shared()->acquire(fd, "session for " + peer);
            auto awake = std::make_shared<DisplayAwake>("remote session from " + peer);
            // The returned function shares ownership of both holds, so they last at least as long
            // as it does. They are in shared pointers because a `std::function` must be copyable.
            return [hold, awake] {
                if (hold) hold->release();
                awake->release();
            };
        };
}

std::vector<wire::DisplayInfo> LiveSessionEnvironment::listDisplays() {
    return deps_.listDisplays();
}

uint16_t LiveSessionEnvironment::udpPort() {
    return udp_->port();
}

std::string LiveSessionEnvironment::hostName() {
    return deps_.hostName();
}

std::unique_ptr<SessionPipeline> LiveSessionEnvironment::createPipeline(
    const PipelineContext& context) {
    // Pipelines share the one UDP server, while the factories are copied into each.
    return std::make_unique<LiveSessionPipeline>(context, udp_, deps_);
}

std::function<void()> LiveSessionEnvironment::acquireHolds(int fd, const std::string& peer) {
    return deps_.acquireHolds(fd, peer);
}

}  // namespace ovrin::host
