#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/socket.h"
#include "wire/control.h"

namespace ovrin::test {

// A minimal viewer for host tests, on the wire protocol alone: the TCP handshake, UdpHello, the
// reassembly of fragments into access units, Nack for missing fragments (and whole frames),
// giving a frame up with a keyframe request, telemetry reports of its loss counts, Pings as
// keep-alive, and the input and viewport messages. Its sockets are made on the thread that
// calls `connect` (so in that thread's network namespace). Two threads of its own (TCP and UDP
// receive) end when it is destroyed.
class TestClient {
  public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 0;
        wire::Hello hello;
        // A frame still incomplete this long after its first fragment is given up.
        std::chrono::milliseconds giveUpAfter{500};
        // Send TelemetryReports every 500 ms (only when the Hello asks for telemetry).
        bool reportTelemetry = true;
        // The round-trip time those reports claim (min and p95), 0 for none: a viewer behind a
        // congested link.
        uint32_t reportedRttUs = 0;
        // The port media packets go to on `host`: 0 for the HelloAck's, else e.g. a LossyRelay's
        // in front of it.
        uint16_t udpPort = 0;
    };

    struct Frame {
        uint32_t id = 0;
        bool key = false;
        Bytes data;  // one Annex-B access unit
        uint64_t captureUs = 0;
        uint64_t completeUs = 0;  // monotonicUs when the last fragment arrived
        uint16_t fragments = 0;
    };

    struct Stats {
        uint64_t nacksSent = 0;
        uint64_t keyframeRequests = 0;
        uint64_t fragmentsResent = 0;  // fragments that arrived after a Nack for them
        uint64_t pktsExpected = 0;
        uint64_t pktsMissingOrig = 0;
        uint64_t audioPackets = 0;
        std::set<uint32_t> givenUp;
    };

    // Connects, sends the Hello and waits for the HelloAck. None (with `why`) on failure; a
    // refused Hello still returns a client whose `ack().status` says why.
    static std::unique_ptr<TestClient> connect(const Options& options, std::string* why = nullptr);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    const wire::HelloAck& ack() const { return ack_; }

    // Opens the media path: UdpHello (repeated until the host answers), then Pings every 500 ms.
    void startMedia();
    // Stops every UDP send (the host then sees a silent viewer).
    void goSilent();

    bool sendControl(wire::ControlMessageType type, ByteSpan payload);
    bool sendKey(uint16_t scancode, bool down);
    bool sendMouseButton(uint8_t button, bool down, uint16_t x, uint16_t y);
    bool sendViewport(uint16_t width, uint16_t height);
    bool requestKeyframe();
    void sendMouseMove(uint16_t x, uint16_t y);

    // Frames completed so far, in completion order.
    std::vector<Frame> frames() const;
    // Waits until `pred` holds for some completed frame; returns it.
    std::optional<Frame> waitForFrame(const std::function<bool(const Frame&)>& pred,
                                      std::chrono::milliseconds timeout) const;
    bool waitForFrameCount(size_t n, std::chrono::milliseconds timeout) const;
    // Control messages received after the HelloAck.
    std::vector<wire::ControlMessage> control() const;
    std::optional<wire::ControlMessage> waitForControl(wire::ControlMessageType type,
                                                       std::chrono::milliseconds timeout) const;
    // True once the host closed the control connection.
    bool waitForClose(std::chrono::milliseconds timeout) const;
    Stats stats() const;
    // Ids from the first to the newest frame seen that were neither completed nor given up.
    std::vector<uint32_t> unaccounted() const;

  private:
    struct Partial {
        uint16_t count = 0;  // 0 until a fragment says
        bool key = false;
        uint64_t captureUs = 0;
        std::map<uint16_t, Bytes> parts;
        std::set<uint16_t> nacked;  // indices asked for again
        // Asked for whole before any of its fragments came (all were lost): every fragment that
        // arrives is a resend.
        bool wholeNacked = false;
        uint64_t firstSeenUs = 0;
        uint64_t lastNackUs = 0;
        int nacks = 0;
    };

    TestClient() = default;
    void tcpLoop();
    void udpLoop();
    void handlePacket(ByteSpan pkt, uint64_t now);
    void placeholdersUpTo(uint32_t id, uint64_t now);
    void repairTick(uint64_t now);
    void sendUdp(const Bytes& pkt);
    void sendTelemetry(uint64_t now);
    void accountFrame(const Partial& p, uint16_t received);

    Options opts_;
    wire::HelloAck ack_;
    Fd tcp_;
    Fd udp_;
    std::mutex sendMu_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Frame> frames_;
    std::vector<wire::ControlMessage> control_;
    bool closed_ = false;
    bool mediaStarted_ = false;
    bool silent_ = false;
    bool heard_ = false;
    Stats stats_;
    std::map<uint32_t, Partial> partial_;
    std::set<uint32_t> done_;
    std::optional<uint32_t> firstId_;
    uint32_t newestId_ = 0;
    uint64_t lastKeyReqUs_ = 0;
    uint32_t telemetrySeq_ = 0;
    uint32_t framesRx_ = 0;
    uint32_t mouseSeq_ = 0;
    uint64_t pktsExpectedBig_ = 0;
    uint64_t pktsMissingBig_ = 0;

    bool stopping_ = false;  // under mu_
    std::thread tcpThread_;
    std::thread udpThread_;
};

}  // namespace ovrin::test
