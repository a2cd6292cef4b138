/*
 * Stands in for a streaming host on real sockets, with a control, a media and a discovery thread
 * and, on request, a fourth that streams frames. A client says hello over TCP, gets the configured
 * answer, then registers its UDP address with a UdpHello carrying the token; video and audio go to
 * that address. The lock `mu_` guards what the threads and the test share, such as the client
 * socket, the media peer, the frame history and the pending keyframe flag. Frames carry their own
 * id, size and a computable pattern, so a receiver can prove them intact without a reference copy.
 */
#include "support/fake_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "support/netns.h"
#include "wire/discovery.h"
#include "wire/media.h"

namespace ovrin::test {

Bytes fakeFrame(uint32_t id, bool key, size_t size) {
    // The header takes 4 + 1 + 4 = 9 bytes, so smaller requests are raised to that.
    if (size < 9) size = 9;
    ByteWriter w(size);
    w.u32(id).u8(key ? 1 : 0).u32(static_cast<uint32_t>(size));
    Bytes b = w.take();
    b.resize(size);
    // The pattern depends on id, position and key flag, so mixed-up fragments show. For key frame
    // 2, byte 9 is 2 * 131 + 9 * 7 + 3 = 328, cut to 72.
    for (size_t i = 9; i < size; ++i) b[i] = static_cast<uint8_t>(id * 131 + i * 7 + (key ? 3 : 0));
    return b;
}

std::optional<FakeFrameInfo> checkFakeFrame(ByteSpan frame) {
    ByteReader r(frame);
    auto id = r.u32();
    auto key = r.u8();
    auto size = r.u32();
    // The stated size must match the real one before the frame is rebuilt from its header. That
    // keeps a damaged size field from causing a huge allocation, and gives std::equal two ranges
    // of one length.
    if (!id || !key || !size || *size != frame.size()) return std::nullopt;
    Bytes expect = fakeFrame(*id, *key != 0, *size);
    if (!std::equal(expect.begin(), expect.end(), frame.begin())) return std::nullopt;
    return FakeFrameInfo{*id, *key != 0, *size};
}

std::optional<std::vector<FakeFrameInfo>> splitFakeFrames(ByteSpan stream) {
    std::vector<FakeFrameInfo> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        ByteReader r(stream, pos);
        r.skip(5);
        auto size = r.u32();
        // Sizes below 9 are refused because a size of 0 would never move `pos` on. The upper bound
        // subtracts instead of adding, so it cannot overflow. Frames of 9 and 20 bytes put `pos`
        // at 9, then 29. An empty stream gives an empty list, not a failure.
        if (!size || *size < 9 || *size > stream.size() - pos) return std::nullopt;
        auto info = checkFakeFrame(stream.subspan(pos, *size));
        if (!info) return std::nullopt;
        out.push_back(*info);
        pos += *size;
    }
    return out;
}

namespace {

Fd bound(int type, uint32_t addrNet, uint16_t port) {
    SocketOptions at;
    at.bindAddress = addrNet;
    return openBoundSocket(type, port, at).fd;
}

}  // namespace

std::unique_ptr<FakeHost> FakeHost::start(const Options& opts, std::string* why) {
    auto fail = [&](const std::string& m) -> std::unique_ptr<FakeHost> {
        if (why) *why = m;
        return nullptr;
    };
    std::unique_ptr<FakeHost> h(new FakeHost());
    h->opts_ = opts;
    std::optional<NetnsPair::Enter> enter;
    if (opts.netns) {
        enter.emplace(*opts.netns);
        if (!enter->ok()) return fail("cannot enter namespace " + *opts.netns);
    }
    uint32_t discoAddr = INADDR_ANY;
    // A socket bound to one unicast address does not receive broadcasts on Linux, so only probes
    // sent straight to that address get an answer.
    if (!opts.answerBroadcast) discoAddr = ::inet_addr(opts.unicastAddr.c_str());
    // The kernel picks the TCP port and the other two follow from it: 40000 puts media on 40001
    // and discovery on 40002. If either is taken, the loop starts over. Ports above 65533 are
    // passed over, since port + 2 must stay within 65535.
    for (int attempt = 0; attempt < 50 && !h->disco_; ++attempt) {
        h->listen_ = bound(SOCK_STREAM, INADDR_ANY, 0);
        if (!h->listen_) return fail("tcp bind failed");
        uint16_t port = localPort(h->listen_.get());
        if (port > 65533) continue;
        h->media_ = bound(SOCK_DGRAM, INADDR_ANY, static_cast<uint16_t>(port + 1));
        if (!h->media_) continue;
        h->disco_ = bound(SOCK_DGRAM, discoAddr, static_cast<uint16_t>(port + 2));
        if (h->disco_) h->port_ = port;
    }
    if (!h->disco_) return fail("no free port triple");
    if (::listen(h->listen_.get(), 4) != 0) return fail("listen failed");

    // Runs before the namespace is left, so the addresses listed in discovery replies belong to
    // the same network as the sockets.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK))
                h->ownAddrs_.push_back(
                    reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        ::freeifaddrs(list);
    }
    enter.reset();

    FakeHost* self = h.get();
    h->threads_.emplace_back([self] { self->acceptLoop(); });
    h->threads_.emplace_back([self] { self->mediaLoop(); });
    h->threads_.emplace_back([self] { self->discoveryLoop(); });
    return h;
}

FakeHost::~FakeHost() {
    stopStream();
    stop_ = true;
    {
        std::lock_guard lock(mu_);
        // Wakes acceptLoop if it is blocked reading from the client, so that the join below can
        // finish. Shutdown keeps the descriptor number valid while that thread still uses it.
        if (client_) ::shutdown(client_.get(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
}

uint64_t FakeHost::hostClockUs() const {
    // Adds as signed numbers so that the offset may be negative: a clock of 1000000 with offset
    // -250000 gives 750000.
    return static_cast<uint64_t>(static_cast<int64_t>(monotonicUs()) + opts_.clockOffsetUs);
}

// Serves one client at a time: the next connection is accepted only after the read loop of the
// current one ends.
void FakeHost::acceptLoop() {
    while (!stop_) {
        if (!waitReadable(listen_.get(), 50)) continue;
        int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Fd conn(c);
        auto first = wire::readControlMessage(conn.get(), monotonicUs() + 5'000'000);
        if (first.status != wire::ReadStatus::ok) continue;
        auto hello = wire::Hello::decode(first.message.payload);
        // Taken before `conn` is moved away; the read loop below goes on using this number.
        int fd = conn.get();
        {
            // The hello and its socket change together under the lock. `received_` starts afresh
            // with each connection, while `hellos_` collects across them. A first message that
            // does not decode leaves `hello_` empty.
            std::lock_guard lock(mu_);
            hello_ = hello;
            if (hello) hellos_.push_back(*hello);
            client_ = std::move(conn);
            received_.clear();
        }
        // Sends nothing back, yet still goes on to read and record what the client sends.
        if (opts_.silent) {
        } else if (opts_.rawReply) {
            std::lock_guard lock(mu_);
            sendAll(client_.get(), *opts_.rawReply, 2000);
        } else if (opts_.replyInstead) {
            sendControl(opts_.replyInstead->first, opts_.replyInstead->second);
        } else {
            wire::HelloAck ack;
            ack.status = opts_.status;
            if (opts_.statusFor && hello) {
                std::lock_guard lock(mu_);
                // The index counts decoded hellos from 0 over the host's lifetime, so a test can
                // refuse the first attempt and accept the second. The callback runs with `mu_`
                // held.
                ack.status = opts_.statusFor(static_cast<int>(hellos_.size()) - 1, *hello);
            }
            ack.token = opts_.token;
            ack.udpPort = static_cast<uint16_t>(port_ + 1);
            ack.width = opts_.width;
            ack.height = opts_.height;
            ack.fps = opts_.fps;
            if (opts_.grantRequest && hello) {
                // The size is granted only as a pair: a request for 1280 x 0 keeps the configured
                // width and height. The frame rate is decided separately.
                if (hello->width > 0 && hello->height > 0) {
                    ack.width = hello->width;
                    ack.height = hello->height;
                }
                if (hello->fps > 0) ack.fps = hello->fps;
            }
            ack.kbps = opts_.kbps;
            ack.hevc = hello ? hello->hevc : 0;
            // Echoes the client's flags, with the telemetry bit taken out when this host is set
            // not to offer it.
            ack.flags = static_cast<uint8_t>((hello ? hello->flags : 0) &
                                             ~(opts_.telemetry ? 0 : wire::HelloFlags::telemetry));
            ack.displayId = hello ? hello->displayId : 0;
            ack.displays = opts_.displays;
            ack.hostName = opts_.name;
            ack.hostOS = opts_.hostOS;
            sendControl(static_cast<uint8_t>(wire::ControlMessageType::HelloAck), ack.encode());
        }
        while (!stop_) {
            if (!waitReadable(fd, 50)) continue;
            // The read happens before the lock is taken, so a slow client does not hold up the
            // other threads.
            auto m = wire::readControlMessage(fd);
            if (m.status != wire::ReadStatus::ok) break;
            std::lock_guard lock(mu_);
            if (m.message.type == static_cast<uint8_t>(wire::ControlMessageType::KeyframeRequest)) {
                // Leaves a mark for streamLoop, which makes its next frame a key frame. The
                // request is also recorded like other messages.
                ++keyframeRequests_;
                forceKey_ = true;
            }
            received_.push_back(std::move(m.message));
        }
    }
}

std::vector<FakeHost::Pointer> FakeHost::pointerPackets() const {
    std::lock_guard lock(mu_);
    return pointer_;
}

bool FakeHost::waitForHello(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // Checks every 5 ms. A timeout of 0 returns false even if a hello is already there, as the
    // time is tested first.
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mu_);
            if (hello_) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::optional<wire::Hello> FakeHost::hello() const {
    std::lock_guard lock(mu_);
    return hello_;
}

void FakeHost::sendControl(uint8_t type, ByteSpan payload) {
    auto frame = wire::controlFrame(type, payload);
    // The lock is held through the send, so frames from the test's thread and from acceptLoop
    // cannot mix on the wire. Without a client, or if framing fails, the message is dropped
    // silently.
    std::lock_guard lock(mu_);
    if (frame && client_) sendAll(client_.get(), *frame, 2000);
}

void FakeHost::closeControl() {
    std::lock_guard lock(mu_);
    // Only shuts the connection down: acceptLoop then sees its read fail and goes back to
    // accepting.
    if (client_) ::shutdown(client_.get(), SHUT_RDWR);
}

std::vector<wire::ControlMessage> FakeHost::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

void FakeHost::sendUdp(ByteSpan bytes) {
    // Copies the address out so that the send itself runs without the lock. Until a UdpHello has
    // registered a peer, packets are dropped.
    std::optional<sockaddr_storage> peer;
    {
        std::lock_guard lock(mu_);
        peer = mediaPeer_;
    }
    if (!peer) return;
    ::sendto(media_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&*peer), sizeof(sockaddr_in));
}

void FakeHost::mediaLoop() {
    Bytes buf(2048);
    while (!stop_) {
        if (!waitReadable(media_.get(), 50)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(media_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        // Also covers the -1 of a failed receive.
        if (n < 8) continue;
        ByteSpan pkt(buf.data(), static_cast<size_t>(n));
        auto h = wire::UdpHeader::read(pkt);
        if (!h || h->token != opts_.token) continue;
        switch (h->mediaKind()) {
            case wire::MediaKind::UdpHello: {
                ++udpHellos_;
                std::lock_guard lock(mu_);
                // A new address or port needs a key frame to start decoding from; a repeated hello
                // from the same one does not force another. `from` was zeroed above, so padding
                // bytes do not upset the comparison.
                if (!mediaPeer_ || std::memcmp(&*mediaPeer_, &from, sizeof(sockaddr_in)) != 0) {
                    mediaPeer_ = from;
                    forceKey_ = true;
                }
                break;
            }
            case wire::MediaKind::MouseMove: {
                if (auto m = wire::MouseMove::decode(pkt)) {
                    std::lock_guard lock(mu_);
                    pointer_.push_back({false, m->x, m->y});
                }
                break;
            }
            case wire::MediaKind::MouseRelative: {
                if (auto m = wire::MouseRelative::decode(pkt)) {
                    std::lock_guard lock(mu_);
                    pointer_.push_back({true, m->dx, m->dy});
                }
                break;
            }
            case wire::MediaKind::Ping: {
                auto p = wire::Ping::decode(pkt);
                if (!p) break;
                wire::Pong pong;
                pong.token = opts_.token;
                pong.clientSendUs = p->clientSendUs;
                if (opts_.telemetry) pong.hostRecvUs = hostClockUs();
                pong.hostSendUs = hostClockUs();
                Bytes out = pong.encode();
                ::sendto(media_.get(), out.data(), out.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&from), len);
                break;
            }
            case wire::MediaKind::Nack: {
                auto nack = wire::Nack::decode(pkt);
                if (!nack) break;
                ++nacks_;
                std::pair<bool, Bytes> frame;
                {
                    std::lock_guard lock(mu_);
                    auto it = history_.find(nack->frameId);
                    if (it == history_.end()) break;
                    frame = it->second;
                }
                uint64_t count = wire::fragmentCountFor(frame.second.size());
                std::vector<uint16_t> want = nack->indices;
                // A Nack without indices asks for the whole frame.
                if (want.empty())
                    for (uint64_t i = 0; i < count; ++i) want.push_back(static_cast<uint16_t>(i));
                for (uint16_t i : want) {
                    if (i >= count) continue;
                    wire::VideoFragment f;
                    f.token = opts_.token;
                    f.keyframe = frame.first;
                    f.frameId = nack->frameId;
                    f.index = i;
                    f.count = static_cast<uint16_t>(count);
                    f.captureUs = hostClockUs();
                    // The index was checked against `count`, so the offset lies within the frame.
                    // With a limit of 1000, a frame of 2500 bytes would send min(1000, 500) = 500
                    // bytes for index 2.
                    size_t off = size_t{i} * wire::maxFragmentPayload;
                    f.payload = ByteSpan(frame.second)
                                    .subspan(off, std::min(wire::maxFragmentPayload,
                                                           frame.second.size() - off));
                    sendUdp(f.encode());
                }
                break;
            }
            case wire::MediaKind::TelemetryReport:
                ++telemetryReports_;
                break;
            default:
                break;
        }
    }
}

void FakeHost::discoveryLoop() {
    Bytes buf(2048);
    while (!stop_) {
        if (!waitReadable(disco_.get(), 50)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(disco_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || !opts_.discovery || !wire::isDiscoveryProbe(ByteSpan(buf.data(), size_t(n))))
            continue;
        wire::DiscoveryReply r;
        r.tcpPort = port_;
        r.hostName = opts_.name;
        r.displays = opts_.displays;
        for (uint32_t a : ownAddrs_) r.links.push_back({a, opts_.linkKind});
        r.hostOS = wire::HostOS::linux_;
        Bytes out = r.encode();
        // Called on the discovery thread after the reply is encoded, so it can delay the reply but
        // not change its content.
        if (opts_.beforeDiscoveryReply) opts_.beforeDiscoveryReply();
        ::sendto(disco_.get(), out.data(), out.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
}

bool FakeHost::waitForMediaClient(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mu_);
            if (mediaPeer_) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FakeHost::sendFrame(uint32_t id, bool key, const Bytes& data,
                         const std::vector<uint16_t>& skip) {
    {
        std::lock_guard lock(mu_);
        // Stored before sending, skipped fragments included, so a Nack can fetch what `skip`
        // withheld as if it had been lost. The history keeps at most 512 frames, and a Nack for a
        // dropped one gets no answer.
        history_[id] = {key, data};
        while (history_.size() > 512) history_.erase(history_.begin());
    }
    uint64_t count = wire::fragmentCountFor(data.size());
    // Read once, so that the fragments of a frame carry the same capture time.
    uint64_t cap = hostClockUs();
    for (uint64_t i = 0; i < count; ++i) {
        if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
        wire::VideoFragment f;
        f.token = opts_.token;
        f.keyframe = key;
        f.frameId = id;
        f.index = static_cast<uint16_t>(i);
        f.count = static_cast<uint16_t>(count);
        f.captureUs = cap;
        size_t off = i * wire::maxFragmentPayload;
        f.payload =
            ByteSpan(data).subspan(off, std::min(wire::maxFragmentPayload, data.size() - off));
        sendUdp(f.encode());
    }
}

void FakeHost::sendAudio(uint32_t seq, uint8_t channels, std::span<const int16_t> samples) {
    sendUdp(wire::AudioPacket::encode(opts_.token, seq, hostClockUs(), 48000, channels, samples));
}

void FakeHost::startStream(int fps, std::function<size_t(uint32_t)> sizeOf) {
    // Ends a running stream first; assigning to a std::thread that is still joinable would
    // terminate the program.
    stopStream();
    streaming_ = true;
    stream_ = std::thread([this, fps, sizeOf = std::move(sizeOf)] { streamLoop(fps, sizeOf); });
}

void FakeHost::stopStream() {
    streaming_ = false;
    if (stream_.joinable()) stream_.join();
}

void FakeHost::streamLoop(int fps, std::function<size_t(uint32_t)> sizeOf) {
    // At 60 fps this is 16666 us. A rate of 0 or less counts as 1, which avoids dividing by zero.
    auto period = std::chrono::microseconds(1'000'000 / std::max(fps, 1));
    auto due = std::chrono::steady_clock::now();
    while (streaming_ && !stop_) {
        bool key;
        {
            std::lock_guard lock(mu_);
            if (!mediaPeer_) {
                due = std::chrono::steady_clock::now() + period;
                std::this_thread::sleep_until(due);
                continue;
            }
            // Reads and clears the flag in one step under the lock, so a request arriving later is
            // kept for the next frame.
            key = std::exchange(forceKey_, false);
        }
        uint32_t id = nextId_++;
        sendFrame(id, key, fakeFrame(id, key, sizeOf(id)));
        // Advances from the previous due time, not from now, so time spent sending does not slow
        // the average rate.
        due += period;
        std::this_thread::sleep_until(due);
    }
}

}  // namespace ovrin::test
