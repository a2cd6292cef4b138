#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/socket.h"
#include "wire/control.h"
#include "wire/display_list.h"

namespace ovrin::test {

// Content of test frames: u32 id, u8 key, u32 size, then a pattern derived from all three, so a
// receiver can tell a frame that is corrupt, misplaced or from another id.
Bytes fakeFrame(uint32_t id, bool key, size_t size);
// Checks one frame made by `fakeFrame`; its id, key and size on success.
struct FakeFrameInfo {
    uint32_t id = 0;
    bool key = false;
    size_t size = 0;
};
std::optional<FakeFrameInfo> checkFakeFrame(ByteSpan frame);
// Splits a stream of back-to-back fake frames (a dump file); none at the first corrupt frame.
std::optional<std::vector<FakeFrameInfo>> splitFakeFrames(ByteSpan stream);

// A scripted host speaking the wire protocol: TCP control on port N (handshake, scripted
// messages, records what the client sends), UDP media on N + 1 (UdpHello, Ping/Pong, Nack
// resends from a frame history, a frame stream) and discovery on N + 2. Its sockets can be
// made inside a network namespace. Threads and sockets go when it is destroyed.
class FakeHost {
  public:
    struct Options {
        std::string name = "fake-host";
        std::vector<wire::DisplayInfo> displays{{1, 1920, 1080, true, "Main"}};
        uint8_t linkKind = 1;              // kind of its own addresses in discovery replies
        std::optional<std::string> netns;  // make the sockets in this namespace
        bool answerBroadcast = true;       // false: the discovery socket is bound to `unicastAddr`
        std::string unicastAddr;           // required when answerBroadcast is false
        bool discovery = true;             // answer discovery probes at all
        // Called before each discovery reply goes out: a test holds the reply back with it to
        // make it come when it likes (after a flood, say).
        std::function<void()> beforeDiscoveryReply;
        // Handshake.
        uint8_t status = 0;
        std::optional<std::pair<uint8_t, Bytes>> replyInstead;  // sent instead of the HelloAck
        std::optional<Bytes> rawReply;  // bytes written as they are instead of the HelloAck
        bool silent = false;            // never answer the Hello
        uint32_t token = 0x51A7;
        uint16_t fps = 60;
        uint32_t kbps = 8000;
        uint16_t width = 1920, height = 1080;
        bool telemetry = true;              // grant telemetry (32-byte Pongs, reports)
        int64_t clockOffsetUs = 5'000'000;  // host clock = local monotonic + this
        uint8_t hostOS = 2;                 // the HelloAck's host OS byte (1 Windows, 2 Linux)
        // The HelloAck's status for each Hello (counted from 0); `status` when empty. A reconnect
        // test refuses the second Hello with it.
        std::function<uint8_t(int index, const wire::Hello& hello)> statusFor;
        // Grant the size and frame rate the Hello asks for (when above 0) instead of the above.
        bool grantRequest = false;
    };

    static std::unique_ptr<FakeHost> start(const Options& opts, std::string* why = nullptr);
    ~FakeHost();

    uint16_t port() const { return port_; }

    // Control channel.
    bool waitForHello(std::chrono::milliseconds timeout);
    std::optional<wire::Hello> hello() const;
    void sendControl(uint8_t type, ByteSpan payload);
    void closeControl();
    std::vector<wire::ControlMessage> received() const;  // after the Hello

    // Media.
    bool waitForMediaClient(std::chrono::milliseconds timeout);
    // Sends every fragment of a frame except those in `skip` (kept for Nack resends).
    void sendFrame(uint32_t id, bool key, const Bytes& data,
                   const std::vector<uint16_t>& skip = {});
    // A stream of `fakeFrame`s at `fps`: sizes from `sizeOf(id)`, a keyframe first, then on
    // every KeyframeRequest. Ids continue from the last frame sent.
    void startStream(int fps, std::function<size_t(uint32_t)> sizeOf);
    void stopStream();
    uint32_t framesSent() const { return nextId_.load() - 1; }
    // One AudioPacket of 48 kHz interleaved s16 `samples` in `channels` channels.
    void sendAudio(uint32_t seq, uint8_t channels, std::span<const int16_t> samples);

    // Pointer datagrams received, in order: MouseMove (x, y) and MouseRelative (dx, dy).
    struct Pointer {
        bool relative = false;
        int x = 0, y = 0;
    };
    std::vector<Pointer> pointerPackets() const;

    int keyframeRequests() const { return keyframeRequests_.load(); }
    int nacks() const { return nacks_.load(); }
    int telemetryReports() const { return telemetryReports_.load(); }
    int udpHellos() const { return udpHellos_.load(); }
    // Every Hello received, in order.
    std::vector<wire::Hello> hellos() const {
        std::lock_guard lock(mu_);
        return hellos_;
    }

    uint64_t hostClockUs() const;

  private:
    FakeHost() = default;
    void acceptLoop();
    void mediaLoop();
    void discoveryLoop();
    void streamLoop(int fps, std::function<size_t(uint32_t)> sizeOf);
    void sendUdp(ByteSpan bytes);

    Options opts_;
    uint16_t port_ = 0;
    Fd listen_, media_, disco_;
    std::vector<uint32_t> ownAddrs_;  // network order
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;

    mutable std::mutex mu_;
    Fd client_;
    std::optional<wire::Hello> hello_;
    std::vector<wire::Hello> hellos_;
    std::vector<wire::ControlMessage> received_;
    std::optional<sockaddr_storage> mediaPeer_;
    std::map<uint32_t, std::pair<bool, Bytes>> history_;
    std::vector<Pointer> pointer_;
    bool forceKey_ = true;

    std::atomic<uint32_t> nextId_{1};
    std::atomic<int> keyframeRequests_{0}, nacks_{0}, telemetryReports_{0}, udpHellos_{0};
    std::atomic<bool> streaming_{false};
    std::thread stream_;
};

}  // namespace ovrin::test
