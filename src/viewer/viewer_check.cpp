/*
 * Runs a viewer session against a host for a set time without a window, and reports what arrived
 * and whether it decoded. The session's callbacks post frames and audio counts to a serial queue
 * that owns the decoder, while events go into a mutex-guarded struct. The main loop takes a
 * snapshot of both about once a second and logs it. Shutdown follows a fixed order: close the
 * session, wait for its threads, clear the callbacks, drain the queue, then read the totals and
 * stop the queue. The result is an exit code.
 */
#include "viewer/viewer_check.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/serial_queue.h"
#include "base/utf8.h"
#include "viewer/video_decoder.h"
#include "wire/control.h"

namespace ovrin::viewer {
namespace {

using Clock = std::chrono::steady_clock;

// A list of texts the way the check prints it: ["a", "b"], quotes and backslashes escaped.
// Texts from the host are made terminal-safe first.
std::string quotedList(const std::vector<std::string>& items) {
    // An empty list gives [], and the text a"b comes out as "a\"b". Escaping for the terminal runs
    // first, so a backslash in its result is doubled here like one from the text itself.
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : escapeControl(items[i])) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// Touched only on the check's decode queue.
struct DecodeSide {
    explicit DecodeSide(bool hevc, platform::VideoDecoderFactory f) : decoder(hevc, std::move(f)) {}
    TestDecoder decoder;
    // Counts key frames handed to the decoder, whether or not they decode.
    int64_t keyframes = 0;
    int64_t audioFrames = 0;
};

// Written by the session's TCP thread, read by the check.
struct EventSide {
    std::mutex mu;
    int64_t shapes = 0;
    int64_t sets = 0;
    std::vector<std::string> sizes;
    std::optional<std::string> closeReason;
};

// The host OS byte by name. A byte this side does not know reads as a Mac, as the session's
// key combinations do.
const char* hostOsName(uint8_t os) {
    switch (os) {
        case wire::HostOS::windows:
            return "Windows";
        case wire::HostOS::linux_:
            return "Linux";
        default:
            return "Mac";
    }
}

std::string helloLine(const ViewerInfo& info) {
    std::vector<std::string> displays;
    // One entry looks like 1:Name 1920x1080*, where the star marks the main display. The name goes
    // in raw because quotedList escapes the finished entry; the host name is printed outside a
    // list and needs its own loop below.
    for (const auto& d : info.displays)
        displays.push_back(std::to_string(d.id) + ":" + d.name + " " + std::to_string(d.width) +
                           "x" + std::to_string(d.height) + (d.main ? "*" : ""));
    std::string hostName;
    for (char c : escapeControl(info.hostName)) {
        if (c == '"' || c == '\\') hostName += '\\';
        hostName += c;
    }
    return "viewer-test: HelloAck host=\"" + hostName + "\" os=" + hostOsName(info.hostOS) + " " +
           std::to_string(info.width) + "x" + std::to_string(info.height) + " @ " +
           std::to_string(info.fps) + " fps " + std::to_string(info.kbps) + " kbps " +
           (info.hevc ? "HEVC" : "H.264") + " audio=" + (info.audio ? "true" : "false") +
           " clipboard=" + (info.clipboard ? "true" : "false") +
           " display=" + std::to_string(info.displayId) + " displays=" + quotedList(displays);
}

}  // namespace

// Takes a host with an optional port and falls back to port 47800 when there is just one piece.
// "myhost:5000" gives myhost and 5000. Blank text, text made only of colons, and text with three
// or more pieces give none.
std::optional<std::pair<std::string, uint16_t>> parseHostPort(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::vector<std::string_view> pieces;
    for (size_t start = 0; start <= text.size();) {
        // Without another colon, find returns npos, which is cut to the text's end. `start` then
        // becomes size + 1 and the loop finishes.
        const size_t colon = std::min(text.find(':', start), text.size());
        if (colon > start) pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    if (pieces.size() == 1) return std::pair{std::string(text), uint16_t{47800}};
    if (pieces.size() != 2) return std::nullopt;
    std::string_view digits = pieces[1];
    // std::from_chars does not accept a plus sign, so one is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint16_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Requires the number to use up all the digits: "80x" stops early and is refused, and 70000
    // fails as out of range for 16 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return std::pair{std::string(pieces[0]), port};
}

// Bits per second are pixels per second times a factor chosen by preset, cut to whole kbps and
// held within 3000 to 400000. At 2560x1440, 60 fps and preset 2, 221184000 * 0.15 / 1000 gives
// 33177. At 640x480 and 30 fps the same preset gives 1382, which is raised to 3000. A preset
// outside 0 to 3 uses the nearest one.
int64_t defaultBitrateKbps(int64_t width, int64_t height, int64_t fps, int preset) {
    static constexpr double kFactors[] = {0.04, 0.08, 0.15, 0.30};
    const double f = kFactors[std::clamp(preset, 0, 3)];
    const double kbps = std::trunc(f * (double(width) * double(height) * double(fps)) / 1000);
    return static_cast<int64_t>(std::clamp(kbps, 3000.0, 400000.0));
}

// Returns 2 for a bad address or missing password, 1 when connecting throws a ViewerError, 3 when
// nothing was decoded or a decode error occurred, and 0 otherwise.
int runViewerCheck(const ViewerCheckOptions& options) {
    const auto hostPort = parseHostPort(options.address);
    if (!hostPort || !options.password) {
        std::fputs("--viewer-test needs ADDR and --connect-password\n", stdout);
        std::fflush(stdout);
        return 2;
    }
    ViewerParams params;
    params.host = hostPort->first;
    params.port = hostPort->second;
    params.password = *options.password;
    params.fps = options.fps;
    // The bitrate is worked out for 2560x1440 whatever the host's real size, which is only read
    // from the session once it is connected.
    params.kbps = defaultBitrateKbps(2560, 1440, options.fps, 2);
    params.hevc = options.hevc;
    params.displayId = options.displayId;
    log("viewer-test: connecting to " + params.host + ":" + std::to_string(params.port) + " (" +
        (params.hevc ? "HEVC" : "H.264") + ", " + std::to_string(params.fps) + " fps, " +
        std::to_string(params.kbps) + " kbps)");

    std::shared_ptr<ViewerSession> session;
    try {
        session = ViewerSession::connect(params, options.connect);
    } catch (const ViewerError& e) {
        log("viewer-test: FAILED: " + e.description());
        return 1;
    }
    const ViewerInfo& info = session->info();
    log(helloLine(info));

    auto queue = std::make_shared<SerialQueue>("viewer-test.decode");
    // The decoder takes its codec from the connected session's info, not from the requested
    // options. The callbacks hold the queue and both state objects by shared pointer, so these
    // outlive any callback still set.
    auto decode = std::make_shared<DecodeSide>(info.hevc, options.decoderFactory);
    auto events = std::make_shared<EventSide>();
    session->setOnFrame([queue, decode](VideoFrame f) {
        // The frame is moved into the task, so its data stays alive until the queue gets to it,
        // and decoding does not hold up the thread that delivers frames.
        queue->post([decode, f = std::move(f)] {
            if (f.key) ++decode->keyframes;
            decode->decoder.decode(f.id, f.key, f.data);
        });
    });
    session->setOnAudio([queue, decode](uint32_t, uint32_t, uint8_t channels, ByteSpan samples) {
        if (channels == 0) return;  // no frame can be counted in a packet that names no channel
        // A sample is two bytes, so 3840 bytes with two channels are 960 frames. Only this count
        // is posted; `samples` is a view and is not used after the callback returns.
        const int64_t frames = static_cast<int64_t>(samples.size() / (2u * channels));
        queue->post([decode, frames] { decode->audioFrames += frames; });
    });
    session->setOnEvent([events](const ViewerEvent& e) {
        std::lock_guard lock(events->mu);
        if (std::holds_alternative<ViewerEvent::CursorShape>(e.value)) {
            ++events->shapes;
        } else if (std::holds_alternative<ViewerEvent::CursorSet>(e.value)) {
            ++events->sets;
        } else if (auto* s = std::get_if<ViewerEvent::StreamSize>(&e.value)) {
            events->sizes.push_back(std::to_string(s->width) + "x" + std::to_string(s->height) +
                                    "@" + std::to_string(s->fromFrameId));
        } else if (auto* c = std::get_if<ViewerEvent::Closed>(&e.value)) {
            events->closeReason = c->reason;
        }
    });
    // The callbacks are set before this call so that nothing the session delivers once started
    // finds them missing.
    session->start();

    const auto t0 = Clock::now();
    const auto duration = std::chrono::duration<double>(options.seconds);
    ViewerStats prev = session->stats();
    int64_t prevDecoded = 0;
    bool viewportSent = false;
    // The time is tested only between one-second sleeps, so 2.5 seconds take three passes, and a
    // duration of zero goes straight to the shutdown.
    while (Clock::now() - t0 < duration) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Sent once, on the first pass at or after half time, so that the log covers the stream
        // both before and after the request.
        if (options.viewport && !viewportSent && Clock::now() - t0 >= duration / 2) {
            log("viewer-test: viewport " + std::to_string(options.viewport->first) + "x" +
                std::to_string(options.viewport->second));
            session->sendViewport(options.viewport->first, options.viewport->second);
            viewportSent = true;
        }
        const ViewerStats now = session->stats();
        int64_t decoded = 0, errors = 0, keyframes = 0;
        std::pair<int, int> size;
        // Runs on the decode queue because that is the only place the decoder may be touched. The
        // locals can be captured by reference since sync returns only after the lambda has run.
        queue->sync([&] {
            decoded = decode->decoder.decoded();
            errors = decode->decoder.errors();
            size = decode->decoder.lastSize();
            keyframes = decode->keyframes;
        });
        char line[512];
        // Received frames, decoded frames and Mbit/s are differences from the previous pass, taken
        // as one second; the other counters are running totals. A difference of 1250000 bytes
        // prints as 10.0 Mbit/s, and 1500 microseconds as 1.50 ms.
        std::snprintf(
            line, sizeof line,
            "viewer-test: %lld fps rx, %lld decoded, %.1f Mbit/s, rtt %.2f ms, dropped %lld, nacks "
            "%lld, kf req %lld, decode errors %lld, keyframes %lld, picture %dx%d",
            static_cast<long long>(now.frames - prev.frames),
            static_cast<long long>(decoded - prevDecoded),
            double(now.bytes - prev.bytes) * 8 / 1000000, double(now.rttUs) / 1000,
            static_cast<long long>(now.dropped), static_cast<long long>(now.nacks),
            static_cast<long long>(now.keyframeRequests), static_cast<long long>(errors),
            static_cast<long long>(keyframes), size.first, size.second);
        log(line);
        std::optional<std::string> reason;
        {
            std::lock_guard lock(events->mu);
            // Copied out so that logging happens without the lock, which the event callback also
            // needs.
            reason = events->closeReason;
        }
        // Tested after the line is logged, so the last interval is still reported. Leaving the
        // loop here runs the same shutdown and summary as a full-length run.
        if (reason) {
            log("viewer-test: session closed: " + *reason);
            break;
        }
        prev = now;
        prevDecoded = decoded;
    }

    // Decoding has stopped only once no receive thread can hand over another frame and the
    // queue has run every frame it was given; the totals are read after that.
    session->close();
    session->waitForThreads(std::chrono::seconds(3));
    session->setOnFrame(nullptr);
    session->setOnAudio(nullptr);
    session->setOnEvent(nullptr);
    int64_t decoded = 0, errors = 0, audioFrames = 0;
    // Repeats the read for the final totals, because frames may have been decoded since the last
    // pass of the loop.
    queue->sync([&] {
        decoded = decode->decoder.decoded();
        errors = decode->decoder.errors();
        audioFrames = decode->audioFrames;
    });
    {
        std::lock_guard lock(events->mu);
        log("viewer-test: done: decoded " + std::to_string(decoded) + ", errors " +
            std::to_string(errors) + ", cursor shapes " + std::to_string(events->shapes) +
            ", cursor sets " + std::to_string(events->sets) + ", stream sizes " +
            quotedList(events->sizes) + ", audio " + std::to_string(audioFrames) + " frames");
    }
    if (options.png) {
        bool saved = false;
        // The image belongs to the decoder, so it is also written on the queue. Without an image,
        // or when writing fails, `saved` stays false; this is logged but does not change the exit
        // code.
        queue->sync([&] {
            const auto& image = decode->decoder.lastImage();
            if (!image) return;
            auto written = platform::writePicturePng(*image, *options.png);
            if (!written) log("viewer-test: " + written.error().text());
            saved = written.has_value();
        });
        log("viewer-test: " + std::string(saved ? "saved" : "could not save") + " " + *options.png);
    }
    // Comes after the last sync, as each sync needs a running queue.
    queue->stop();
    return decoded > 0 && errors == 0 ? 0 : 3;
}

}  // namespace ovrin::viewer
