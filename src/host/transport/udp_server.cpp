/*
 * Carries the audio and video of one viewer session at a time over a single UDP socket, with one
 * thread receiving and one sending. Producers queue jobs under sendLock_ and raise sendWake_; the
 * send thread drains repairs, audio and then one video frame per pass, pacing video and repairs.
 * The receive thread checks each packet against the session's token and address, learns the
 * viewer's port from its hello, and turns Nacks into repair requests. Starting or ending a session
 * bumps sessionGen_, which makes the send thread drop its frame history. Callbacks run on the
 * receive thread, outside the locks.
 */
#include "host/transport/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/thread_priority.h"
#include "host/host_error.h"
#include "wire/media.h"

namespace ovrin::host {

namespace {

constexpr int sendBufferBytes = 4 * 1024 * 1024;
constexpr int receiveBufferBytes = 1024 * 1024;
// Expedited forwarding is DSCP 46, held in the upper six bits of the TOS byte: 46 << 2 = 0xB8.
constexpr int expeditedForwardingTos = 0xB8;
// Room for one datagram; recvfrom cuts a longer one to this size and discards the rest.
constexpr size_t receiveBufferSize = 2048;
// Longest sleep of the send loop while the session has not sent a frame yet; a wake-up ends it
// early.
constexpr uint64_t firstFrameWaitUs = 50'000;
// Frames of more than this many fragments are paced; smaller ones go out at once.
constexpr uint64_t unpacedFragments = 16;
// Pacer sleeps are not topped up by spinning: with 1 ns timer slack they wake 20-40 µs late,
// well inside the burst window, so the pacer's virtual clock makes the time up on the next
// packets; spinning would cost CPU for no gain in rate (bench_pacing measures both).
constexpr uint64_t paceSpinNs = 0;
// Repair work may queue what the link carries in this time at the pace rate, and never less
// than `repairQueueFloor` fragments: enough for a lost key frame, not for a flood.
constexpr uint64_t repairQueueUs = 50'000;
constexpr uint64_t repairQueueFloor = 256;
// Fragments resent per pass while a frame is going out or waiting: the frame keeps at least
// half the link. With no video waiting, repair goes on in larger batches.
constexpr size_t repairBesideVideo = 4;
constexpr size_t repairWhileIdle = 32;

// Both arguments are already in network byte order, as recvfrom delivered them, so nothing is
// swapped here.
sockaddr_in toSockaddr(uint32_t ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip;
    sa.sin_port = port;
    return sa;
}

}  // namespace

UdpServer::UdpServer(uint16_t port) {
    // No SO_REUSEADDR: on Linux it would let another process bind this port and read the stream.
    SocketOptions media;
    media.receiveBuffers = {receiveBufferBytes};
    media.sendBuffer = sendBufferBytes;
    media.tos = expeditedForwardingTos;
    OpenedSocket s = openBoundSocket(SOCK_DGRAM, port, media);
    if (!s) throw HostError::socket("udp", port, s);
    fd_ = std::move(s.fd);
    // With port 0 the kernel picks the port, so the number to publish has to be read back from the
    // socket.
    const uint16_t bound = localPort(fd_.get());
    port_ = bound != 0 ? bound : port;

    // Linux caps the buffers at wmem_max/rmem_max instead of refusing: say what we got.
    log("host: UDP media socket on port " + std::to_string(port_) + ", send buffer " +
        std::to_string(grantedBufferBytes(fd_.get(), SO_SNDBUF)) + " bytes, receive buffer " +
        std::to_string(grantedBufferBytes(fd_.get(), SO_RCVBUF)) + " bytes");
}

// stopping_ is set before the release so that the woken send loop sees it. The receive loop
// notices within its 100 ms wait. Both joins finish before the members, the socket among them, are
// destroyed.
UdpServer::~UdpServer() {
    stopping_.store(true);
    sendWake_.release();
    if (recvThread_.joinable()) recvThread_.join();
    if (sendThread_.joinable()) sendThread_.join();
}

// A second call does nothing while the threads exist. The check takes no lock, so calls must come
// from one thread at a time.
void UdpServer::start() {
    if (recvThread_.joinable() || sendThread_.joinable()) return;
    recvThread_ = std::thread([this] { receiveLoop(); });
    sendThread_ = std::thread([this] { sendLoop(); });
}

// ---- session state -------------------------------------------------------------------------

void UdpServer::beginSession(uint32_t token, uint32_t allowedIP, bool telemetry) {
    {
        std::lock_guard lk(lock_);
        token_ = token;
        allowedIP_ = allowedIP;
        telemetryEnabled_ = telemetry;
        // The viewer's port is unknown until its hello arrives; until then the send thread drops
        // what it takes from the queues.
        clientAddr_.reset();
        lastMouseSeq_ = 0;
        // Silence is counted from the start of the session until the first valid packet arrives.
        lastClientUs_ = monotonicUs();
    }
    bool signal = false;
    {
        // Taken after lock_ is released, not inside it. A job of the old session that is already
        // on the send thread is caught by its token, which no longer matches.
        std::lock_guard lk(sendLock_);
        repair_.clear();
        audioQueue_.clear();
        videoQueue_.clear();
        {
            std::lock_guard bl(backlogLock_);
            backlogBytes_ = 0;
        }
        // enqueueAudio increments before use, so the first packet of a session carries number 1.
        audioSeq_ = 0;
        // Changed under the same lock that empties the queues. The send thread compares it with
        // appliedSessionGen_ and clears history_ itself, because that map has no lock.
        sessionGen_ += 1;
        // exchange returns the old flag, so several posts before the send thread wakes lead to a
        // single release.
        signal = !std::exchange(wakePending_, true);
    }
    // Released outside the lock so that the woken thread does not run straight into a held mutex.
    if (signal) sendWake_.release();
}

void UdpServer::endSession(uint32_t token) {
    {
        std::lock_guard lk(lock_);
        // A late end of a replaced session is ignored: after begin(7) and begin(9), end(7) leaves
        // session 9 running.
        if (token != token_) return;
        token_ = 0;
        clientAddr_.reset();
        telemetryEnabled_ = false;
    }
    bool signal = false;
    {
        std::lock_guard lk(sendLock_);
        repair_.clear();
        audioQueue_.clear();
        videoQueue_.clear();
        // Also stops a repair batch in progress, which compares this number before every fragment.
        sessionGen_ += 1;
        signal = !std::exchange(wakePending_, true);
    }
    if (signal) sendWake_.release();
}

void UdpServer::setPaceMbps(int64_t mbps) {
    std::lock_guard lk(paceLock_);
    // The send thread picks the new value up in refreshPace, at each pass of its loop and after
    // every fourth fragment of a paced frame.
    paceMbpsShared_ = std::clamp(mbps, paceMinMbps, paceMaxMbps);
}

// The function is stored behind a shared pointer so the receive thread can copy the pointer under
// callbackLock_ and call it unlocked. A call already under way keeps the old function alive and
// may still be running when this returns, so whatever the function captured must outlive that
// call. The other three setters work the same way.
void UdpServer::setOnMouseMove(MouseMoveFn fn) {
    std::lock_guard lk(callbackLock_);
    onMouseMove_ = fn ? std::make_shared<const MouseMoveFn>(std::move(fn)) : nullptr;
}
void UdpServer::setOnMouseRelative(MouseRelativeFn fn) {
    std::lock_guard lk(callbackLock_);
    onMouseRelative_ = fn ? std::make_shared<const MouseRelativeFn>(std::move(fn)) : nullptr;
}
void UdpServer::setOnClientReady(ClientReadyFn fn) {
    std::lock_guard lk(callbackLock_);
    onClientReady_ = fn ? std::make_shared<const ClientReadyFn>(std::move(fn)) : nullptr;
}
void UdpServer::setOnTelemetry(TelemetryFn fn) {
    std::lock_guard lk(callbackLock_);
    onTelemetry_ = fn ? std::make_shared<const TelemetryFn>(std::move(fn)) : nullptr;
}

// ---- producers -----------------------------------------------------------------------------

void UdpServer::enqueueVideo(std::shared_ptr<const Bytes> data, bool key, uint64_t captureUs,
                             uint64_t encodeDoneUs, uint32_t frameId, uint32_t token) {
    if (!data) return;
    {
        // Counted before the job becomes visible. In the other order the send thread could
        // subtract the bytes first, be clamped at zero, and leave the later addition behind as
        // backlog that is never sent.
        std::lock_guard bl(backlogLock_);
        backlogBytes_ += static_cast<int64_t>(data->size());
    }
    bool signal = false;
    {
        std::lock_guard lk(sendLock_);
        // The token is not checked here; sendVideoJob drops a job of another session and gives its
        // bytes back to the backlog.
        videoQueue_.push_back(
            VideoJob{std::move(data), key, captureUs, encodeDoneUs, frameId, token});
        signal = !std::exchange(wakePending_, true);
    }
    if (signal) sendWake_.release();
}

// Encodes on the caller's thread. The number is drawn and the packet queued under two separate
// holds of sendLock_, so queue order matches sequence order when a single thread produces audio.
void UdpServer::enqueueAudio(std::span<const int16_t> samples, int channels, uint32_t sampleRate,
                             uint64_t ptsUs, uint32_t token) {
    if (channels <= 0 || token == 0) return;
    // A larger packet cannot be described by its header; the viewer would drop it anyway.
    const uint64_t frames = samples.size() / static_cast<uint64_t>(channels);
    if (channels > 255 || frames > 0xFFFF) return;
    {
        // Audio of an ended session must not use up numbers of the current one's sequence.
        std::lock_guard lk(lock_);
        if (token != token_) return;
    }
    uint32_t seq = 0;
    {
        std::lock_guard lk(sendLock_);
        seq = ++audioSeq_;
    }
    Bytes pkt = wire::AudioPacket::encode(token, seq, ptsUs, sampleRate,
                                          static_cast<uint8_t>(channels), samples);
    bool signal = false;
    {
        std::lock_guard lk(sendLock_);
        audioQueue_.push_back(AudioJob{std::move(pkt), token});
        signal = !std::exchange(wakePending_, true);
    }
    if (signal) sendWake_.release();
}

// Time the queued video needs at the current pace. One Mbit/s is one bit per microsecond, so bits
// divided by Mbps give microseconds: 1,000,000 bytes at 100 Mbps are 8,000,000 / 100 = 80,000 µs.
uint64_t UdpServer::sendBacklogUs() const {
    int64_t backlog = 0;
    {
        std::lock_guard bl(backlogLock_);
        backlog = backlogBytes_;
    }
    int64_t mbps = 0;
    {
        std::lock_guard pl(paceLock_);
        mbps = std::max(paceMbpsShared_, paceMinMbps);
    }
    return static_cast<uint64_t>(std::max<int64_t>(backlog, 0)) * 8 / static_cast<uint64_t>(mbps);
}

// Time since the last packet that passed the token and address check, whatever its kind. Empty
// when the token is 0 or not the current session's.
std::optional<uint64_t> UdpServer::clientSilenceUs(uint32_t token) const {
    std::lock_guard lk(lock_);
    if (token == 0 || token != token_) return std::nullopt;
    return satSub(monotonicUs(), lastClientUs_);
}

// Taking the counters sets them back to zero, so each call covers the time since the previous one
// and two callers would split the figures between them.
UdpStats UdpServer::stats() {
    std::lock_guard lk(statsLock_);
    UdpStats s;
    s.frames = std::exchange(statFrames_, 0);
    s.bytes = std::exchange(statBytes_, 0);
    s.retransmits = std::exchange(statRetransmits_, 0);
    s.sendErrors = std::exchange(statSendErrors_, 0);
    s.sendQueue = sendQueueSampler_.takeSummary();
    s.txPace = txPaceSampler_.takeSummary();
    s.capToTx = capToTxSampler_.takeSummary();
    s.sendLate = sendLateSampler_.takeSummary();
    return s;
}

void UdpServer::reduceBacklog(int64_t bytes) {
    std::lock_guard bl(backlogLock_);
    // beginSession zeroes the count while a frame of the old session may still be going out; its
    // later subtractions would otherwise push the count below zero.
    backlogBytes_ = std::max<int64_t>(backlogBytes_ - bytes, 0);
}

// ---- receive thread ------------------------------------------------------------------------

void UdpServer::receiveLoop() {
    setThreadName("ovrin.udp.recv");
    (void)raiseThreadPriority(ServiceClass::transport);
    uint8_t buf[receiveBufferSize];
    while (!stopping_.load()) {
        // A bounded wait so that destruction is noticed; arrivals end the wait at once.
        if (!waitReadable(fd_.get(), 100)) continue;
        sockaddr_in src{};
        socklen_t srcLen = sizeof src;
        // Readiness from the wait is a hint: the kernel may still drop the datagram, for instance
        // on a bad checksum. Without MSG_DONTWAIT the call could then block and delay shutdown.
        ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&src), &srcLen);
        if (n < 0) continue;
        // Stamped before any parsing or locking, so the receive time in a pong leaves out the
        // host's own handling.
        const uint64_t recvUs = monotonicUs();
        if (n < static_cast<ssize_t>(wire::udpHeaderSize) || src.sin_family != AF_INET) continue;
        handlePacket(ByteSpan(buf, static_cast<size_t>(n)), src.sin_addr.s_addr, src.sin_port,
                     recvUs);
    }
}

// Runs on the receive thread, callbacks included, so a slow callback holds up every packet behind
// it. The source port is not part of the check, because it can change during a session.
void UdpServer::handlePacket(ByteSpan pkt, uint32_t srcIp, uint16_t srcPort, uint64_t recvUs) {
    auto header = wire::UdpHeader::read(pkt);
    if (!header) return;
    bool telemetry = false;
    {
        std::lock_guard lk(lock_);
        // Token 0 means no session. It is tested separately because a packet carrying 0 would
        // otherwise match the idle state.
        if (token_ == 0 || header->token != token_ || srcIp != allowedIP_) return;
        telemetry = telemetryEnabled_;
        lastClientUs_ = recvUs;
    }

    switch (header->mediaKind()) {
        case wire::MediaKind::UdpHello: {
            bool changed = false;
            {
                std::lock_guard lk(lock_);
                // The address was already compared with allowedIP_, so the port alone can differ.
                // A repeated hello from the same port ends here; the first one and each port
                // change reach the callback.
                changed = !clientAddr_ || clientAddr_->port != srcPort;
                clientAddr_ = Endpoint{srcIp, srcPort};
            }
            if (!changed) return;
            log("client UDP endpoint " + ipv4Text(srcIp) + ":" + std::to_string(ntohs(srcPort)));
            std::shared_ptr<const ClientReadyFn> cb;
            {
                std::lock_guard lk(callbackLock_);
                cb = onClientReady_;
            }
            if (cb) (*cb)();
            return;
        }
        case wire::MediaKind::MouseMove: {
            auto m = wire::MouseMove::decode(pkt);
            if (!m) return;
            {
                std::lock_guard lk(lock_);
                // Unsigned distance that survives wrap-around. Last 0xFFFFFFFF and new 2 give 3,
                // which is accepted; last 10 and new 10 give 0, a duplicate; last 10 and new 9
                // give 0xFFFFFFFF, a late packet. The last two are dropped.
                const uint32_t d = m->seq - lastMouseSeq_;
                if (d < 1 || d > 0x80000000U) return;
                lastMouseSeq_ = m->seq;
            }
            std::shared_ptr<const MouseMoveFn> cb;
            {
                std::lock_guard lk(callbackLock_);
                cb = onMouseMove_;
            }
            if (cb) (*cb)(m->x, m->y);
            return;
        }
        case wire::MediaKind::Nack: {
            auto n = wire::Nack::decode(pkt);
            if (!n) return;
            int64_t mbps = 0;
            {
                std::lock_guard pl(paceLock_);
                mbps = std::max(paceMbpsShared_, paceMinMbps);
            }
            // Mbps times microseconds gives bits, and / 8 gives bytes. At 100 Mbps, 50 ms carry
            // 625,000 bytes; if a packet with its overhead took 1250 bytes, the cap would be 500
            // fragments. At 20 Mbps the same sum gives 100, so the floor of 256 applies.
            const uint64_t linkCarries = static_cast<uint64_t>(mbps) * repairQueueUs / 8 /
                                         (wire::maxVideoPacket + SendPacer::wireOverhead);
            const size_t cap = static_cast<size_t>(std::max(linkCarries, repairQueueFloor));
            bool signal = false;
            {
                std::lock_guard lk(sendLock_);
                if (repair_.request(recvUs, n->frameId, n->indices, cap) == 0) return;
                signal = !std::exchange(wakePending_, true);
            }
            if (signal) sendWake_.release();
            return;
        }
        // Answered from the receive thread, so the reply does not wait behind queued video. It
        // goes to the ping's own source and therefore works before any hello.
        case wire::MediaKind::Ping: {
            auto p = wire::Ping::decode(pkt);
            if (!p) return;
            wire::Pong pong;
            pong.token = header->token;
            pong.clientSendUs = p->clientSendUs;
            if (telemetry) pong.hostRecvUs = recvUs;
            // Read last, just before encoding, so that the viewer can tell the host's handling
            // time from the network's.
            pong.hostSendUs = monotonicUs();
            const Bytes out = pong.encode();
            const ssize_t r =
                sendDatagram(fd_.get(), out, toSockaddr(srcIp, srcPort), MSG_DONTWAIT);
            // A full send buffer simply loses this pong and is not counted as an error.
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                std::lock_guard lk(statsLock_);
                statSendErrors_ += 1;
            }
            return;
        }
        // There is no sequence check as for MouseMove: each decoded delta is passed on in order of
        // arrival, late ones included.
        case wire::MediaKind::MouseRelative: {
            auto m = wire::MouseRelative::decode(pkt);
            if (!m) return;
            std::shared_ptr<const MouseRelativeFn> cb;
            {
                std::lock_guard lk(callbackLock_);
                cb = onMouseRelative_;
            }
            if (cb) (*cb)(m->dx, m->dy);
            return;
        }
        case wire::MediaKind::TelemetryReport: {
            auto t = wire::TelemetryReport::decode(pkt);
            if (!t) return;
            std::shared_ptr<const TelemetryFn> cb;
            {
                std::lock_guard lk(callbackLock_);
                cb = onTelemetry_;
            }
            if (cb) (*cb)(t->telemetry);
            return;
        }
        default:
            return;
    }
}

// ---- send thread ---------------------------------------------------------------------------

std::pair<std::optional<UdpServer::Endpoint>, uint32_t> UdpServer::currentTarget() const {
    // Both values are copied under one lock, so the endpoint and the token belong to the same
    // session.
    std::lock_guard lk(lock_);
    return {clientAddr_, token_};
}

// Keeps a copy for the send thread, so that pace needs no lock for each packet.
void UdpServer::refreshPace() {
    std::lock_guard lk(paceLock_);
    paceMbps_ = static_cast<uint64_t>(std::max(paceMbpsShared_, paceMinMbps));
}

// Called after a packet has gone out, with its length. When the pacer names a time, the thread
// sleeps until then and adds up how late it woke; sendVideoJob reports that sum as lateness.
void UdpServer::pace(size_t packetLen, bool mayWait) {
    if (auto until = pacer_.onPacket(packetLen, mayWait, monotonicNs(), paceMbps_)) {
        sleepUntilNs(*until, paceSpinNs);
        paceOversleepNs_ += satSub(monotonicNs(), *until);
    }
}

void UdpServer::sendWithRetry(const uint8_t* data, size_t len, const Endpoint& to) {
    const sockaddr_in sa = toSockaddr(to.ip, to.port);
    int retries = 0;
    while (true) {
        if (sendDatagram(fd_.get(), ByteSpan(data, len), sa) >= 0) return;
        // A full queue gets three more attempts with 50 µs sleeps between them, so at most four in
        // all. Other errors, or a fourth failure, count one send error and give the packet up.
        if ((errno == ENOBUFS || errno == EAGAIN || errno == EWOULDBLOCK) && retries < 3) {
            ++retries;
            timespec ts{0, 50'000};
            ::nanosleep(&ts, nullptr);
            continue;
        }
        std::lock_guard lk(statsLock_);
        statSendErrors_ += 1;
        return;
    }
}

// Builds the packet in the shared pktScratch_, so it must run on the send thread. If the payload
// limit were 1000, a frame of 2500 bytes would give index 2 the offset 2000 and 500 bytes. An
// empty frame goes out as a bare header.
void UdpServer::sendFragment(const FrameHistoryEntry& e, uint32_t index, const Endpoint& to) {
    const uint64_t size = e.data->size();
    const uint64_t offset = static_cast<uint64_t>(index) * wire::maxFragmentPayload;
    const size_t payload =
        offset < size
            ? static_cast<size_t>(std::min<uint64_t>(wire::maxFragmentPayload, size - offset))
            : 0;
    wire::VideoFragment f;
    f.token = e.token;
    f.keyframe = e.key;
    f.frameId = e.frameId;
    f.index = static_cast<uint16_t>(index);
    f.count = static_cast<uint16_t>(e.count);
    f.captureUs = e.captureUs;
    f.writeHeader(pktScratch_);
    if (payload)
        std::memcpy(pktScratch_ + wire::videoFragmentHeaderSize, e.data->data() + offset, payload);
    sendWithRetry(pktScratch_, wire::videoFragmentHeaderSize + payload, to);
}

// Sends waiting audio first, then a batch of repairs. sendVideoJob calls it in the middle of a
// frame and passes that frame; sendLoop calls it with none. The result is true once anything was
// taken from the queues, even if it was then dropped.
bool UdpServer::serveRetransmitsAndAudio(const FrameHistoryEntry* sending) {
    std::deque<AudioJob> audio;
    uint64_t gen = 0;
    repairBatch_.clear();
    {
        std::lock_guard lk(sendLock_);
        // Tells the repair queue how far the current frame has got before a batch is taken from
        // it.
        if (sending) repair_.setSent(sending->frameId, sending->sentCount);
        const bool videoWaits = sending || !videoQueue_.empty();
        repair_.take(monotonicUs(), videoWaits ? repairBesideVideo : repairWhileIdle, repairBatch_);
        // The swap empties the queue at once, so producers are not held up while the packets are
        // sent.
        audio.swap(audioQueue_);
        // Read under the same lock as the batch, so a later change proves that the session ended
        // after the batch was taken.
        gen = sessionGen_.load();
    }
    if (repairBatch_.empty() && audio.empty()) return false;
    auto [ep, token] = currentTarget();
    if (!ep || token == 0) return true;

    for (const AudioJob& a : audio)
        if (a.token == token) sendWithRetry(a.pkt.data(), a.pkt.size(), *ep);

    int64_t resent = 0;
    // A batch of up to four fragments does not sleep, so it cannot hold up a waiting frame; larger
    // batches, taken with no video waiting, may.
    const bool mayWait = repairBatch_.size() > repairBesideVideo;
    for (const RepairQueue::Fragment& q : repairBatch_) {
        // An ended session's repair stops here, not after its batch.
        if (sessionGen_.load() != gen) break;
        auto it = history_.find(q.frameId);
        if (it == history_.end()) continue;
        const FrameHistoryEntry& entry = *it->second;
        // Fragments from sentCount onward have not gone out yet and will follow in the normal
        // course of the frame.
        if (entry.token != token || q.index >= entry.sentCount) continue;
        sendFragment(entry, q.index, *ep);
        ++resent;
        pace(wire::videoFragmentHeaderSize +
                 std::min<uint64_t>(
                     wire::maxFragmentPayload,
                     satSub(entry.data->size(), uint64_t{q.index} * wire::maxFragmentPayload)),
             mayWait);
    }
    if (resent) {
        std::lock_guard lk(statsLock_);
        statRetransmits_ += resent;
    }
    return true;
}

// Sends one frame from first to last fragment and keeps it in history_ for repairs. Every path
// returns the job's full size to the backlog, at once when the frame is dropped or piece by piece
// as it goes out.
void UdpServer::sendVideoJob(const VideoJob& job) {
    const uint64_t size = job.data->size();
    auto [ep, token] = currentTarget();
    // Rounds up: with a limit of 1000, 2500 bytes give 3499 / 1000 = 3 fragments. An empty frame
    // gives 0 and is raised to 1 below.
    const uint64_t fragments = (size + wire::maxFragmentPayload - 1) / wire::maxFragmentPayload;
    const uint64_t count = std::max<uint64_t>(fragments, 1);
    if (!ep || token == 0 || job.token != token || count > wire::maxFragmentsPerFrame) {
        reduceBacklog(static_cast<int64_t>(size));
        return;
    }

    // Base of the delay figures. If encoding ended at 1000, earlier work at 5000, and this is
    // 5020, the queue delay is 4020 but the pickup was just 20 late.
    const uint64_t start = monotonicUs();
    const uint64_t queueDelay = satSub(start, job.encodeDoneUs);
    const uint64_t capToTx = satSub(start, job.captureUs);
    // A queue behind the pacing of earlier frames is the link's budget; a wait while the thread
    // had nothing else to do is the CPU's.
    const uint64_t pickupLate = satSub(start, std::max(job.encodeDoneUs, lastWorkEndUs_));
    // Discards oversleep left over from idle repair batches, so the sum covers this frame alone.
    paceOversleepNs_ = 0;

    auto entry = std::make_shared<FrameHistoryEntry>(FrameHistoryEntry{
        job.data, job.key, job.captureUs, job.frameId, job.token, static_cast<uint32_t>(count), 0});
    // A repeated id replaces its entry; drop the old position too, so evicting it later cannot
    // take the new entry with it.
    if (history_.erase(job.frameId)) std::erase(historyOrder_, job.frameId);
    // Evicts the oldest frame; a later Nack for it finds no entry and is skipped.
    if (historyOrder_.size() >= historyLimit) {
        history_.erase(historyOrder_.front());
        historyOrder_.pop_front();
    }
    history_[job.frameId] = entry;
    historyOrder_.push_back(job.frameId);
    {
        std::lock_guard lk(sendLock_);
        // Registered before the first fragment leaves, so a Nack that arrives while the frame is
        // still going out refers to a known frame.
        repair_.addFrame(job.frameId, static_cast<uint32_t>(count));
    }

    for (uint64_t i = 0; i < count; ++i) {
        sendFragment(*entry, static_cast<uint32_t>(i), *ep);
        // history_ shares this entry, so repairs served inside the loop see the new count
        // immediately.
        entry->sentCount = static_cast<uint32_t>(i + 1);
        const uint64_t payload = std::min<uint64_t>(
            wire::maxFragmentPayload, size - std::min(size, i * wire::maxFragmentPayload));
        reduceBacklog(static_cast<int64_t>(payload));
        bool mayWait = false;
        // The last fragment does not wait, since no packet of this frame follows it. A frame of 17
        // fragments may sleep after the first 16 and serves repairs and audio after fragments 4,
        // 8, 12 and 16.
        if (fragments > unpacedFragments && i + 1 < fragments) {
            mayWait = true;
            if ((i + 1) % 4 == 0) {
                // Keep audio and retransmissions flowing during a large frame.
                serveRetransmitsAndAudio(entry.get());
                refreshPace();
            }
        }
        // Small frames are reported to the pacer too, though without leave to sleep.
        pace(wire::videoFragmentHeaderSize + payload, mayWait);
    }

    {
        std::lock_guard lk(sendLock_);
        // The loop last reported a count before the final fragments, or not at all for a small
        // frame, so the full count is set here.
        repair_.setSent(job.frameId, entry->sentCount);
    }
    const uint64_t end = monotonicUs();
    lastFrameId_ = job.frameId;
    lastSendUs_ = end;
    lastWorkEndUs_ = end;
    std::lock_guard lk(statsLock_);
    statFrames_ += 1;
    statBytes_ += static_cast<int64_t>(size);
    sendQueueSampler_.add(queueDelay);
    txPaceSampler_.add(end - start);
    capToTxSampler_.add(capToTx);
    sendLateSampler_.add(pickupLate + paceOversleepNs_ / 1000);
}

void UdpServer::sendFrameAnnounce() {
    auto [ep, token] = currentTarget();
    if (!ep || token == 0 || lastFrameId_ == 0) return;
    const Bytes pkt = wire::FrameAnnounce{token, lastFrameId_}.encode();
    sendWithRetry(pkt.data(), pkt.size(), *ep);
    // Restarts the idle interval, so announcements repeat at that spacing while no video is sent.
    lastSendUs_ = monotonicUs();
}

// Each pass applies a session change, serves repairs and audio, sends at most one frame, announces
// if idle, and waits only when nothing was done. Taking one frame at a time gives audio and
// repairs a turn between frames.
void UdpServer::sendLoop() {
    setThreadName("ovrin.udp.send");
    (void)raiseThreadPriority(ServiceClass::transport);
    preparePacingThread();
    while (!stopping_.load()) {
        uint64_t gen = 0;
        {
            std::lock_guard lk(sendLock_);
            gen = sessionGen_;
        }
        if (gen != appliedSessionGen_) {
            // Nothing of an earlier session is ever resent or announced.
            appliedSessionGen_ = gen;
            history_.clear();
            historyOrder_.clear();
            lastFrameId_ = 0;
            lastSendUs_ = 0;
            pacer_.reset();
        }
        refreshPace();

        bool did = serveRetransmitsAndAudio();
        if (did) lastWorkEndUs_ = monotonicUs();
        std::optional<VideoJob> job;
        {
            std::lock_guard lk(sendLock_);
            if (!videoQueue_.empty()) {
                job = std::move(videoQueue_.front());
                videoQueue_.pop_front();
            }
        }
        if (job) {
            sendVideoJob(*job);
            did = true;
        }

        uint64_t now = monotonicUs();
        // lastSendUs_ moves with video and announcements but not with audio or repairs, so those
        // do not put off an announcement.
        if (lastFrameId_ != 0 && lastSendUs_ != 0 && now - lastSendUs_ >= announceIdleUs)
            sendFrameAnnounce();
        if (did) continue;

        now = monotonicUs();
        uint64_t waitUs = firstFrameWaitUs;
        if (lastSendUs_ != 0) {
            const uint64_t since = satSub(now, lastSendUs_);
            // When the interval is already over, for example because an announcement had no
            // endpoint to go to, a 1 ms wait keeps the loop from spinning.
            waitUs = since < announceIdleUs ? announceIdleUs - since : 1000;
        }
        {
            std::lock_guard lk(sendLock_);
            // Work may have arrived since the queues were read above; going round again serves it
            // without waiting.
            if (repair_.queued() != 0 || !audioQueue_.empty() || !videoQueue_.empty() ||
                sessionGen_ != appliedSessionGen_)
                continue;
        }
        // The flag is cleared after the wake-up was taken. A producer that still found it set has
        // already queued its job, and the next pass looks at every queue before waiting again. On
        // a timeout the flag stays as it is, because a release may be on its way.
        if (sendWake_.try_acquire_for(std::chrono::microseconds(waitUs))) {
            std::lock_guard lk(sendLock_);
            wakePending_ = false;
        }
    }
}

}  // namespace ovrin::host
