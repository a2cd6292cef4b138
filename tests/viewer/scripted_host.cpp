/*
 * Plays the host side of a viewer session over real sockets: the test drives the TCP control
 * connection and sends frames, while an optional serving thread answers UDP traffic. The viewer's
 * address is not configured but learned from incoming packets, so one must be received before
 * sendUdp can deliver anything. Sent frames go into a bounded history from which Nacks are
 * answered. That history, the viewer address and the telemetry are shared between the threads
 * under mu_.
 */
#include "viewer/scripted_host.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "base/clock.h"

namespace ovrin::test {

namespace {

// Binding to port 0 lets the system choose, so the real port has to be read back from the socket
// and converted from network byte order.
uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

sockaddr_in bindAddress(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

}  // namespace

ScriptedHost::ScriptedHost(const char* address) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = bindAddress(address);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
    tcpPort_ = boundPort(listener_.get());
    udp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::bind(udp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    ::setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    udpPort_ = boundPort(udp_.get());
}

ScriptedHost::~ScriptedHost() {
    // The flag must be set before the join, or serveLoop would never end. The join in turn keeps
    // the loop from using the sockets, mutex and history while the members are destroyed.
    stop_.store(true);
    if (server_.joinable()) server_.join();
}

std::optional<wire::ControlMessage> ScriptedHost::acceptFirst(std::chrono::milliseconds timeout) {
    // The timeout applies to the wait for a connection and then anew to the read, so the call can
    // take about twice as long.
    if (!waitReadable(listener_.get(), static_cast<int>(timeout.count()))) return std::nullopt;
    conn_ = Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return readControl(timeout);
}

std::optional<wire::ControlMessage> ScriptedHost::readControl(std::chrono::milliseconds timeout) {
    auto r = wire::readControlMessage(conn_.get(), monotonicUs() + timeout.count() * 1000);
    if (r.status != wire::ReadStatus::ok) return std::nullopt;
    return r.message;
}

void ScriptedHost::sendControl(uint8_t type, ByteSpan payload) {
    sendRaw(*wire::controlFrame(type, payload));
}

void ScriptedHost::sendRaw(ByteSpan bytes) {
    sendAll(conn_.get(), bytes, 2000);
}

void ScriptedHost::closeConnection() {
    conn_.reset();
}

wire::HelloAck ScriptedHost::okAck(uint32_t token, uint16_t udpPort, bool telemetry) {
    wire::HelloAck ack;
    ack.token = token;
    ack.udpPort = udpPort;
    ack.width = 1920;
    ack.height = 1080;
    ack.fps = 60;
    ack.kbps = 20000;
    ack.flags = wire::HelloFlags::audio | wire::HelloFlags::clipboard |
                (telemetry ? wire::HelloFlags::telemetry : 0);
    ack.displayId = 7;
    ack.displays = {{7, 1920, 1080, true, "DP-1"}};
    ack.hostName = "test-host";
    ack.hostOS = wire::HostOS::linux_;
    return ack;
}

std::optional<Bytes> ScriptedHost::recvUdp(std::chrono::milliseconds timeout, uint8_t kind) {
    // Fixed once, so packets of other kinds do not prolong the wait.
    uint64_t deadline = monotonicUs() + timeout.count() * 1000;
    uint8_t buf[2048];
    while (true) {
        uint64_t now = monotonicUs();
        if (now >= deadline) return std::nullopt;
        // Adding 1 rounds a remainder under a millisecond up: with 400 µs left it waits 1 ms
        // instead of polling with 0 in a tight loop.
        if (!waitReadable(udp_.get(), static_cast<int>((deadline - now) / 1000 + 1))) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(udp_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &flen);
        // Drops failed receives (n is -1) and short packets before buf[2] is read or the sender is
        // remembered.
        if (n < 8) continue;
        {
            std::lock_guard lk(mu_);
            viewer_ = from;
        }
        // A packet of another kind is discarded, not queued, though its sender has already become
        // the viewer.
        if (kind == 0 || buf[2] == kind) return Bytes(buf, buf + n);
    }
}

void ScriptedHost::sendUdp(ByteSpan packet) {
    std::optional<sockaddr_in> to;
    {
        std::lock_guard lk(mu_);
        to = viewer_;
    }
    if (!to) return;
    ::sendto(udp_.get(), packet.data(), packet.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
}

Bytes ScriptedHost::fragment(uint32_t token, uint32_t id, bool key, ByteSpan data,
                             uint16_t index) const {
    wire::VideoFragment f;
    f.token = token;
    f.keyframe = key;
    f.frameId = id;
    f.index = index;
    f.count = static_cast<uint16_t>(wire::fragmentCountFor(data.size()));
    // With 1376-byte payloads, 3000 bytes of data make index 2 start at 2752 and carry the last
    // 248. An index past the end would make the subtraction wrap, so callers keep it below the
    // count.
    size_t off = size_t{index} * wire::maxFragmentPayload;
    f.payload = data.subspan(off, std::min(wire::maxFragmentPayload, data.size() - off));
    return f.encode();
}

void ScriptedHost::sendFrame(uint32_t token, uint32_t id, bool key, ByteSpan data,
                             const std::vector<uint16_t>& skip) {
    {
        std::lock_guard lk(mu_);
        // Stored before the first fragment goes out, so an early Nack already finds the frame.
        // Beyond 32 entries the lowest id is dropped, which is the oldest as long as ids rise. The
        // lock ends before sending because sendUdp takes mu_ itself.
        history_[id] = Sent{token, key, Bytes(data.begin(), data.end())};
        while (history_.size() > 32) history_.erase(history_.begin());
    }
    auto count = static_cast<uint16_t>(wire::fragmentCountFor(data.size()));
    for (uint16_t i = 0; i < count; ++i) {
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
        sendUdp(fragment(token, id, key, data, i));
    }
}

void ScriptedHost::serve() {
    server_ = std::thread([this] { serveLoop(); });
}

void ScriptedHost::serveLoop() {
    while (!stop_.load()) {
        auto p = recvUdp(std::chrono::milliseconds(5));
        if (!p) continue;
        auto h = wire::UdpHeader::read(*p);
        if (!h) continue;
        if (h->mediaKind() == wire::MediaKind::Ping) {
            auto ping = wire::Ping::decode(*p);
            if (!ping) continue;
            wire::Pong pong;
            pong.token = h->token;
            pong.clientSendUs = ping->clientSendUs;
            pong.hostRecvUs = monotonicUs();
            pong.hostSendUs = monotonicUs();
            sendUdp(pong.encode());
        } else if (h->mediaKind() == wire::MediaKind::TelemetryReport) {
            auto r = wire::TelemetryReport::decode(*p);
            std::lock_guard lk(mu_);
            if (r && !firstTelemetry_) firstTelemetry_ = r->telemetry;
        } else if (h->mediaKind() == wire::MediaKind::Nack) {
            auto nack = wire::Nack::decode(*p);
            if (!nack) continue;
            // Copied under the lock, since sendFrame may evict the entry meanwhile and sendUdp
            // needs mu_.
            std::optional<Sent> s;
            {
                std::lock_guard lk(mu_);
                auto it = history_.find(nack->frameId);
                if (it != history_.end()) {
                    s = it->second;
                    resentFrames_.insert(nack->frameId);
                }
            }
            if (!s) continue;
            auto count = static_cast<uint16_t>(wire::fragmentCountFor(s->data.size()));
            // An empty index list requests every fragment of the frame.
            std::vector<uint16_t> which = nack->indices;
            if (which.empty())
                for (uint16_t i = 0; i < count; ++i) which.push_back(i);
            for (uint16_t i : which) {
                if (i >= count) continue;
                sendUdp(fragment(s->token, nack->frameId, s->key, s->data, i));
                // Counts fragments, whereas resentFrames_ collects frame ids.
                resent_.fetch_add(1);
            }
        }
    }
}

}  // namespace ovrin::test
