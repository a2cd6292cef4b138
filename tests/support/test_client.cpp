/*
 * Connects over TCP and UDP, then leaves reception to two threads: one queues control messages,
 * the other paces its own sends, drains datagrams and repairs loss. Fragments gather in `partial_`
 * by frame id; a complete frame moves to `frames_`, one that waits too long is given up, and both
 * ids end in `done_` so that late fragments are ignored. Test threads read results under `mu_` and
 * sleep on `cv_`. TCP sends are serialised by `sendMu_`, and nothing is sent while `mu_` is held.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/clock.h"
#include "wire/media.h"
#include "wire/telemetry.h"

namespace ovrin::test {

using wire::ControlMessageType;

namespace {

constexpr uint64_t firstNackAfterUs = 8'000;
constexpr uint64_t nackRepeatUs = 30'000;
constexpr int maxNacks = 12;
constexpr uint64_t keyRequestGapUs = 200'000;
constexpr uint64_t telemetryEveryUs = 500'000;
constexpr uint64_t pingEveryUs = 500'000;
constexpr uint64_t helloEveryUs = 100'000;
constexpr uint32_t maxPlaceholders = 64;

// Compares ids across wrap-around: `a` is newer when it lies less than half the range ahead.
// newer(1, 0xFFFFFFFF) has d = 2 and holds; newer(5, 7) has d = 0xFFFFFFFE and does not.
bool newer(uint32_t a, uint32_t b) {
    uint32_t d = a - b;
    return d != 0 && d < 0x80000000u;
}

}  // namespace

std::unique_ptr<TestClient> TestClient::connect(const Options& options, std::string* why) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<TestClient> {
        if (why) *why = text;
        return nullptr;
    };
    std::unique_ptr<TestClient> c(new TestClient());
    c->opts_ = options;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1)
        return fail("bad address " + options.host);
    c->tcp_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c->tcp_) return fail("tcp socket");
    if (::connect(c->tcp_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("connect to " + options.host + " failed");
    auto hello = options.hello.encode();
    if (!hello) return fail("hello does not encode");
    if (!c->sendControl(ControlMessageType::Hello, *hello)) return fail("hello not sent");
    // Read on the caller's thread before tcpLoop exists, so the HelloAck never lands in
    // `control_`.
    auto reply = wire::readControlMessage(c->tcp_.get(), monotonicUs() + 20'000'000);
    if (reply.status != wire::ReadStatus::ok ||
        reply.message.type != static_cast<uint8_t>(ControlMessageType::HelloAck))
        return fail("no HelloAck");
    auto ack = wire::HelloAck::decode(reply.message.payload);
    if (!ack) return fail("bad HelloAck");
    c->ack_ = *ack;

    c->udp_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!c->udp_) return fail("udp socket");
    int buf = 8 << 20;
    ::setsockopt(c->udp_.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    addr.sin_port = htons(options.udpPort != 0 ? options.udpPort : ack->udpPort);
    // Connecting the datagram socket fixes its peer: plain send and recv suffice, and datagrams
    // from other addresses are not delivered.
    if (::connect(c->udp_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("udp connect");
    // The threads start last: a failure above destroys a client with nothing to join, and `ack_`
    // and `opts_` no longer change once other threads read them without a lock.
    c->tcpThread_ = std::thread([p = c.get()] { p->tcpLoop(); });
    c->udpThread_ = std::thread([p = c.get()] { p->udpLoop(); });
    return c;
}

// The shutdown wakes tcpLoop from its blocking read, while udpLoop sees `stopping_` after a poll
// of at most 2 ms. Both joins come before any member is destroyed, so neither thread outlives the
// sockets or the state it uses.
TestClient::~TestClient() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    if (tcp_) ::shutdown(tcp_.get(), SHUT_RDWR);
    if (tcpThread_.joinable()) tcpThread_.join();
    if (udpThread_.joinable()) udpThread_.join();
}

void TestClient::startMedia() {
    std::lock_guard l(mu_);
    mediaStarted_ = true;
}

void TestClient::goSilent() {
    std::lock_guard l(mu_);
    silent_ = true;
}

bool TestClient::sendControl(ControlMessageType type, ByteSpan payload) {
    auto frame = wire::controlFrame(type, payload);
    if (!frame) return false;
    // Test threads and udpLoop's keyframe requests share this socket; the lock keeps one message's
    // bytes from landing inside another's.
    std::lock_guard l(sendMu_);
    return sendAll(tcp_.get(), *frame, 5000) == IoStatus::ok;
}

bool TestClient::sendKey(uint16_t scancode, bool down) {
    return sendControl(ControlMessageType::KeyEvent,
                       wire::KeyEvent{scancode, static_cast<uint8_t>(down ? 1 : 0)}.encode());
}

bool TestClient::sendMouseButton(uint8_t button, bool down, uint16_t x, uint16_t y) {
    return sendControl(
        ControlMessageType::MouseButton,
        wire::MouseButton{button, static_cast<uint8_t>(down ? 1 : 0), x, y}.encode());
}

bool TestClient::sendViewport(uint16_t width, uint16_t height) {
    return sendControl(ControlMessageType::Viewport, wire::Viewport{width, height}.encode());
}

bool TestClient::requestKeyframe() {
    return sendControl(ControlMessageType::KeyframeRequest, {});
}

void TestClient::sendMouseMove(uint16_t x, uint16_t y) {
    uint32_t seq;
    {
        std::lock_guard l(mu_);
        seq = ++mouseSeq_;
    }
    sendUdp(wire::MouseMove{ack_.token, seq, x, y}.encode());
}

void TestClient::sendUdp(const Bytes& pkt) {
    ::send(udp_.get(), pkt.data(), pkt.size(), MSG_NOSIGNAL);
}

void TestClient::tcpLoop() {
    while (true) {
        auto r = wire::readControlMessage(tcp_.get());
        std::lock_guard l(mu_);
        if (r.status != wire::ReadStatus::ok) {
            // Any status but ok ends the loop for good. Waking the waiters lets waitForClose
            // return at once.
            closed_ = true;
            cv_.notify_all();
            return;
        }
        control_.push_back(std::move(r.message));
        cv_.notify_all();
    }
}

void TestClient::udpLoop() {
    uint8_t buf[2048];
    uint64_t lastHello = 0, lastPing = 0, lastTelemetry = 0;
    while (true) {
        bool started, silent, heard;
        {
            // The flags are copied once a round so that the sends below run without the lock; a
            // goSilent made meanwhile takes effect in the next round.
            std::lock_guard l(mu_);
            if (stopping_) return;
            started = mediaStarted_;
            silent = silent_;
            heard = heard_;
        }
        uint64_t now = monotonicUs();
        if (started && !silent) {
            // Repeats until handlePacket has accepted a datagram carrying this session's token.
            if (!heard && now - lastHello >= helloEveryUs) {
                sendUdp(wire::UdpHello{ack_.token, 0}.encode());
                lastHello = now;
            }
            if (now - lastPing >= pingEveryUs) {
                sendUdp(wire::Ping{ack_.token, now}.encode());
                lastPing = now;
            }
            if (opts_.reportTelemetry && (opts_.hello.flags & wire::HelloFlags::telemetry) &&
                heard && now - lastTelemetry >= telemetryEveryUs) {
                sendTelemetry(now);
                lastTelemetry = now;
            }
        }
        pollfd p{udp_.get(), POLLIN, 0};
        // The short poll bounds how late the timers above and repairTick run when nothing arrives.
        // Once woken, the inner loop drains what is queued before any repair, so fragments already
        // here are not asked for again.
        if (::poll(&p, 1, 2) > 0) {
            while (true) {
                ssize_t n = ::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                handlePacket(ByteSpan(buf, static_cast<size_t>(n)), monotonicUs());
            }
        }
        // Silence stops giving up too, so unfinished frames then stay in `partial_`.
        if (!silent) repairTick(monotonicUs());
    }
}

// Makes empty entries for the ids strictly between `newestId_` and `id`, so that repairTick can
// Nack frames of which nothing came. With `newestId_` 10 and `id` 14 these are 11, 12 and 13. Call
// it before moving `newestId_`, or the gap is no longer visible. At most maxPlaceholders ids are
// visited, oldest first, those skipped included.
void TestClient::placeholdersUpTo(uint32_t id, uint64_t now) {
    // mu_ held. Frames between the newest seen and `id` were lost whole.
    if (!firstId_) return;
    uint32_t made = 0;
    for (uint32_t f = newestId_ + 1; newer(id, f) && made < maxPlaceholders; ++f, ++made) {
        if (done_.count(f) || partial_.count(f)) continue;
        Partial& p = partial_[f];
        p.firstSeenUs = now;
    }
}

void TestClient::handlePacket(ByteSpan pkt, uint64_t now) {
    auto h = wire::UdpHeader::read(pkt);
    if (!h || h->token != ack_.token) return;
    std::lock_guard l(mu_);
    heard_ = true;
    switch (h->mediaKind()) {
        case wire::MediaKind::VideoFragment: {
            auto f = wire::VideoFragment::decode(pkt);
            if (!f) return;
            if (done_.count(f->frameId)) return;
            // The first fragment to arrive sets where the stream begins for this client, even in
            // the middle of a frame.
            if (!firstId_) {
                firstId_ = f->frameId;
                newestId_ = f->frameId;
            } else if (newer(f->frameId, newestId_)) {
                placeholdersUpTo(f->frameId, now);
                newestId_ = f->frameId;
            } else if (!partial_.count(f->frameId) && newer(*firstId_, f->frameId)) {
                return;  // older than the stream this client joined
            }
            // Finds the frame's entry, or creates it when there is none. A placeholder already has
            // `firstSeenUs`, so its deadline runs from when the gap was noticed, but its `count`
            // is still 0.
            Partial& p = partial_[f->frameId];
            if (p.firstSeenUs == 0) p.firstSeenUs = now;
            if (p.count == 0) p.count = f->count;
            // The first fragment's count binds the frame. With mismatches, indices out of range
            // and, below, duplicates dropped, parts.size() == count means that indices 0 to count
            // - 1 are all present.
            if (f->count != p.count || f->index >= p.count) return;
            p.key = f->keyframe;
            p.captureUs = f->captureUs;
            if (p.parts.count(f->index)) return;
            // An index asked for counts as resent even when the original was merely late.
            if (p.wholeNacked || p.nacked.count(f->index)) ++stats_.fragmentsResent;
            p.parts.emplace(f->index, Bytes(f->payload.begin(), f->payload.end()));
            if (p.parts.size() == p.count) {
                Frame fr;
                fr.id = f->frameId;
                fr.key = p.key;
                fr.captureUs = p.captureUs;
                fr.completeUs = now;
                fr.fragments = p.count;
                // The map is ordered by index, so the payloads join correctly whatever order they
                // arrived in.
                for (auto& [i, b] : p.parts) fr.data.insert(fr.data.end(), b.begin(), b.end());
                // `p` refers into `partial_`, so this has to come before the erase.
                accountFrame(p, static_cast<uint16_t>(p.count));
                ++framesRx_;
                done_.insert(f->frameId);
                partial_.erase(f->frameId);
                frames_.push_back(std::move(fr));
                cv_.notify_all();
            }
            break;
        }
        case wire::MediaKind::FrameAnnounce: {
            auto a = wire::FrameAnnounce::decode(pkt);
            if (!a || !firstId_ || !newer(a->lastFrameId, newestId_)) return;
            // The end is exclusive, hence the + 1: with `newestId_` 10 and an announced 12,
            // entries for 11 and 12 are made. This reveals lost frames that no later fragment has
            // exposed yet.
            placeholdersUpTo(a->lastFrameId + 1, now);
            newestId_ = a->lastFrameId;
            break;
        }
        case wire::MediaKind::AudioPacket:
            ++stats_.audioPackets;
            break;
        default:
            break;
    }
}

void TestClient::accountFrame(const Partial& p, uint16_t received) {
    // mu_ held. Fragments that needed a Nack (or never came) were missing the first time.
    uint64_t resentGot = 0;
    for (const auto& part : p.parts)
        if (p.wholeNacked || p.nacked.count(part.first)) ++resentGot;
    // What came unasked is `received` less the resends; the rest was missing. Of 10 fragments, 9
    // came, 2 of them after a Nack: 10 - (9 - 2) = 3. `received` must equal p.parts.size(), or the
    // subtraction could wrap.
    uint64_t missing = p.count - (received - resentGot);
    stats_.pktsExpected += p.count;
    stats_.pktsMissingOrig += missing;
    // Large frames count in both the general totals and these.
    if (p.count >= 49) {
        pktsExpectedBig_ += p.count;
        pktsMissingBig_ += missing;
    }
}

// Gives up overdue frames and Nacks the others that are due. Packets are collected under `mu_` and
// sent after its release, so a slow TCP send does not hold up the readers.
void TestClient::repairTick(uint64_t now) {
    std::vector<Bytes> out;
    {
        std::lock_guard l(mu_);
        bool wantKey = false;
        for (auto it = partial_.begin(); it != partial_.end();) {
            Partial& p = it->second;
            const uint32_t id = it->first;
            if (now - p.firstSeenUs > static_cast<uint64_t>(opts_.giveUpAfter.count()) * 1000) {
                // A placeholder that no fragment reached has an unknown size, so it adds nothing
                // to the packet totals and shows only in `givenUp`.
                if (p.count) accountFrame(p, static_cast<uint16_t>(p.parts.size()));
                stats_.givenUp.insert(id);
                done_.insert(id);
                it = partial_.erase(it);
                wantKey = true;
                continue;
            }
            // Nacks fall due at about 8, 38, 68 ms and so on after the frame was first seen. The
            // twelfth comes at 8 + 11 * 30 = 338 ms at the earliest, within the default 500 ms
            // before giving up.
            bool due = p.nacks == 0 ? now - p.firstSeenUs >= firstNackAfterUs
                                    : now - p.lastNackUs >= nackRepeatUs;
            if (due && p.nacks < maxNacks) {
                wire::Nack n{ack_.token, id, {}};
                if (p.count) {
                    // Names the lowest missing indices up to the limit. Only those named enter
                    // `nacked`, so one left out still counts as an original if it arrives.
                    for (uint16_t i = 0; i < p.count && n.indices.size() < wire::maxNackIndices;
                         ++i)
                        if (!p.parts.count(i)) {
                            n.indices.push_back(i);
                            p.nacked.insert(i);
                        }
                } else {
                    // With no count known there are no indices to name; the Nack goes out with an
                    // empty list.
                    p.wholeNacked = true;
                }
                out.push_back(n.encode());
                p.lastNackUs = now;
                ++p.nacks;
                ++stats_.nacksSent;
            }
            ++it;
        }
        // One request serves all frames given up in this round. Inside the gap the wish is
        // dropped, not kept for later; the next frame given up raises it again.
        if (wantKey && now - lastKeyReqUs_ >= keyRequestGapUs) {
            lastKeyReqUs_ = now;
            ++stats_.keyframeRequests;
        } else {
            wantKey = false;
        }
        if (wantKey) out.push_back({});  // marker: a keyframe request over TCP
    }
    for (auto& b : out) {
        if (b.empty())
            requestKeyframe();
        else
            sendUdp(b);
    }
}

void TestClient::sendTelemetry(uint64_t now) {
    wire::TelemetryReport r;
    r.token = ack_.token;
    {
        std::lock_guard l(mu_);
        auto& t = r.telemetry;
        t.intervalMs = static_cast<uint16_t>(telemetryEveryUs / 1000);
        t.seq = ++telemetrySeq_;
        t.lastFrameId = newestId_;
        // These are running totals since the connection, not amounts per interval. Nothing is
        // rendered here, so the rendered count repeats the received one.
        t.framesRx = framesRx_;
        t.framesRendered = framesRx_;
        t.dropsNet = static_cast<uint32_t>(stats_.givenUp.size());
        t.nacksSent = static_cast<uint32_t>(stats_.nacksSent);
        t.keyframeReqs = static_cast<uint32_t>(stats_.keyframeRequests);
        t.pktsExpected = static_cast<uint32_t>(stats_.pktsExpected);
        t.pktsMissingOrig = static_cast<uint32_t>(stats_.pktsMissingOrig);
        t.pktsExpectedBig = static_cast<uint32_t>(pktsExpectedBig_);
        t.pktsMissingBig = static_cast<uint32_t>(pktsMissingBig_);
        t.rttMinUs = t.rttP95Us = opts_.reportedRttUs;
    }
    (void)now;
    sendUdp(r.encode());
}

std::vector<TestClient::Frame> TestClient::frames() const {
    std::lock_guard l(mu_);
    return frames_;
}

// Looks through frames already completed before it sleeps, so an earlier match returns at once.
// `pred` runs with `mu_` held and must not call this client's locking methods, which would
// deadlock.
std::optional<TestClient::Frame> TestClient::waitForFrame(
    const std::function<bool(const Frame&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    std::optional<Frame> found;
    cv_.wait_for(l, timeout, [&] {
        for (const auto& f : frames_)
            if (pred(f)) {
                found = f;
                return true;
            }
        return false;
    });
    return found;
}

bool TestClient::waitForFrameCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return frames_.size() >= n; });
}

std::vector<wire::ControlMessage> TestClient::control() const {
    std::lock_guard l(mu_);
    return control_;
}

std::optional<wire::ControlMessage> TestClient::waitForControl(
    ControlMessageType type, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    std::optional<wire::ControlMessage> found;
    // Messages are not consumed: repeated calls for one type return the same first match.
    cv_.wait_for(l, timeout, [&] {
        for (const auto& m : control_)
            if (m.type == static_cast<uint8_t>(type)) {
                found = m;
                return true;
            }
        return false;
    });
    return found;
}

bool TestClient::waitForClose(std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return closed_; });
}

TestClient::Stats TestClient::stats() const {
    std::lock_guard l(mu_);
    return stats_;
}

std::vector<uint32_t> TestClient::unaccounted() const {
    std::lock_guard l(mu_);
    std::vector<uint32_t> out;
    if (!firstId_) return out;
    for (uint32_t id = *firstId_; !newer(id, newestId_); ++id) {
        // Ids still under repair are left out. If `newestId_` jumps from 10 to 100, placeholders
        // cover 11 to 74, and 75 to 99 are listed here unless their fragments turn up.
        if (!done_.count(id) && !partial_.count(id)) out.push_back(id);
        if (id == newestId_) break;
    }
    return out;
}

}  // namespace ovrin::test
