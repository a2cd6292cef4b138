#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/socket.h"
#include "wire/control.h"
#include "wire/media.h"

namespace ovrin::test {

// A host (on 127.0.0.1 unless told otherwise) that a viewer test scripts step by step: a TCP
// listener, one accepted control connection and a UDP media socket. `serve` answers Nacks from its
// frame history and Pings with Pongs on a thread of its own, the way the real host does.
class ScriptedHost {
  public:
    // Listens on `address` (IPv4 text), port chosen by the system.
    explicit ScriptedHost(const char* address = "127.0.0.1");
    ~ScriptedHost();

    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udpPort_; }

    // Accepts one connection and reads its first message (normally Hello).
    std::optional<wire::ControlMessage> acceptFirst(std::chrono::milliseconds timeout);
    void sendControl(uint8_t type, ByteSpan payload);
    void sendRaw(ByteSpan bytes);
    void closeConnection();
    std::optional<wire::ControlMessage> readControl(std::chrono::milliseconds timeout);
    // A status-0 HelloAck granting what a test usually needs.
    static wire::HelloAck okAck(uint32_t token, uint16_t udpPort, bool telemetry = false);

    // Next UDP packet of `kind` (any kind when 0); remembers the sender as the viewer.
    std::optional<Bytes> recvUdp(std::chrono::milliseconds timeout, uint8_t kind = 0);
    std::optional<sockaddr_in> viewerAddress() const {
        std::lock_guard lk(mu_);
        return viewer_;
    }
    // To the viewer's remembered address.
    void sendUdp(ByteSpan packet);
    // Fragments a frame (1376-byte payloads), keeps it for resends and sends those that `skip`
    // does not skip (all by default).
    void sendFrame(uint32_t token, uint32_t id, bool key, ByteSpan data,
                   const std::vector<uint16_t>& skip = {});

    // Starts the thread that answers Nacks and Pings; counts what it resent.
    void serve();
    uint64_t resent() const { return resent_.load(); }
    // Ids of the frames `serve` resent fragments of.
    std::set<uint32_t> resentFrames() const {
        std::lock_guard lk(mu_);
        return resentFrames_;
    }
    // The first TelemetryReport `serve` saw.
    std::optional<wire::ClientTelemetry> firstTelemetry() const {
        std::lock_guard lk(mu_);
        return firstTelemetry_;
    }

  private:
    void serveLoop();
    Bytes fragment(uint32_t token, uint32_t id, bool key, ByteSpan data, uint16_t index) const;

    Fd listener_, conn_, udp_;
    uint16_t tcpPort_ = 0, udpPort_ = 0;
    mutable std::mutex mu_;
    std::optional<sockaddr_in> viewer_;
    struct Sent {
        uint32_t token;
        bool key;
        Bytes data;
    };
    std::map<uint32_t, Sent> history_;
    std::optional<wire::ClientTelemetry> firstTelemetry_;
    std::set<uint32_t> resentFrames_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> resent_{0};
    std::thread server_;
};

}  // namespace ovrin::test
