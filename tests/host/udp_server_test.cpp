#include "host/transport/udp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/socket.h"
#include "host/host_error.h"
#include "wire/media.h"

namespace ovrin::host {
namespace {

using wire::MediaKind;

const uint32_t loopback = htonl(INADDR_LOOPBACK);
constexpr uint32_t token = 0xC0FFEE01;

// The viewer's side: one UDP socket on 127.0.0.1 talking to the server.
class Viewer {
  public:
    explicit Viewer(uint16_t serverPort) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = loopback;
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // A frame of 40,000 bytes arrives as a burst of 30 datagrams, and UDP drops what finds no
        // room, so 4 MiB of buffer is requested. The kernel may grant less.
        int rcv = 4 << 20;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        server_ = sa;
        server_.sin_port = htons(serverPort);
    }
    void send(const Bytes& pkt) {
        ::sendto(fd_.get(), pkt.data(), pkt.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    std::optional<Bytes> recv(int timeoutMs = 1000) {
        // Waiting first keeps the blocking recv from hanging the test when no packet comes.
        // Timeout and failed read both give nullopt. One call reads one datagram, and 2048 bytes
        // leave room for headers above the 1376-byte payload.
        if (!waitReadable(fd_.get(), timeoutMs)) return std::nullopt;
        Bytes b(2048);
        ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    // Next packet of `kind`, skipping others (announcements arrive whenever the stream idles).
    // Waits generously: a loaded machine may take seconds; negative checks pass a short time.
    std::optional<Bytes> recvKind(MediaKind kind, int timeoutMs = 10'000) {
        const uint64_t deadline = monotonicUs() + static_cast<uint64_t>(timeoutMs) * 1000;
        while (monotonicUs() < deadline) {
            auto p = recv(static_cast<int>((deadline - monotonicUs()) / 1000) + 1);
            // Byte 2 of a packet holds its kind, so a packet under 3 bytes can't be classified and
            // is skipped too. Skipped packets are gone for good, which matters to a test that
            // wants more than one kind.
            if (p && p->size() >= 3 && (*p)[2] == static_cast<uint8_t>(kind)) return p;
        }
        return std::nullopt;
    }
    // Collects up to `n` fragments in arrival order and returns fewer when one does not come in
    // time; `timeoutMs` applies to each fragment, not to the batch. The raw packets stay in
    // `store` so that callers can inspect header bytes. When `store` grows, the Bytes objects move
    // but their heap buffers stay put, so views into earlier packets remain valid.
    std::vector<wire::VideoFragment> fragments(std::vector<Bytes>& store, size_t n,
                                               int timeoutMs = 10'000) {
        std::vector<wire::VideoFragment> out;
        while (out.size() < n) {
            auto p = recvKind(MediaKind::VideoFragment, timeoutMs);
            if (!p) break;
            store.push_back(std::move(*p));
            auto f = wire::VideoFragment::decode(store.back());
            EXPECT_TRUE(f);
            if (f) out.push_back(*f);
        }
        return out;
    }
    // Sends a Ping and waits for its Pong: every packet sent before it has been handled.
    std::optional<wire::Pong> roundTrip(uint32_t tok = token, uint64_t stamp = 77) {
        send(wire::Ping{tok, stamp}.encode());
        // Pongs with a different stamp answer other pings and are passed over. The loop gives up
        // when recvKind sees no Pong for 10 s. Media read while waiting is discarded, so collect
        // expected fragments before calling this.
        while (auto p = recvKind(MediaKind::Pong)) {
            auto pong = wire::Pong::decode(*p);
            if (pong && pong->clientSendUs == stamp) return pong;
        }
        return std::nullopt;
    }
    void hello(uint32_t tok = token) { send(wire::UdpHello{tok, 0}.encode()); }

  private:
    Fd fd_;
    sockaddr_in server_{};
};

// The i / 251 term breaks the 256-byte period that i * 7 alone would have, so misplaced fragments
// show up. With seed 0, byte 0 is 0 while byte 1376, the start of the second fragment, is (9632 +
// 5) mod 256 = 165.
Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return b;
}

// `server` must be declared before `viewer`, whose initializer asks it for the port that was
// chosen for 0.
struct UdpServerLoopback : ::testing::Test {
    UdpServer server{0};
    Viewer viewer{server.port()};
    std::atomic<int> ready{0};

    void SetUp() override {
        // Installed before start() so that the callback is in place when the first hello is
        // handled.
        server.setOnClientReady([this] { ready.fetch_add(1); });
        server.start();
    }
    // The session has to exist before the hello, since the server matches packets by token. The
    // round trip then proves the hello was handled before `ready` is read. It expects exactly one
    // ready report, so it fits only a fixture that has had no hello yet.
    void connect(bool telemetry = false) {
        server.beginSession(token, loopback, telemetry);
        viewer.hello();
        ASSERT_TRUE(viewer.roundTrip());
        ASSERT_EQ(ready.load(), 1);
    }
    uint32_t nextId = 1;
    // The frame id also serves as pattern seed and as offset of the capture time, so content and
    // header can be checked from the id alone: frame 1 has seed 1 and capture time 1235. Ids rise
    // by one per call, even when the server drops the frame.
    void sendFrame(size_t size, bool key = false) {
        server.enqueueVideo(pattern(size, static_cast<uint8_t>(nextId)), key, 1234 + nextId,
                            monotonicUs(), nextId, token);
        ++nextId;
    }
};

TEST_F(UdpServerLoopback, FrameLeavesAsCeilOfSize1376FragmentsWithHeaderFields) {
    connect();
    // The sizes cover an empty frame, a single byte, one exactly full fragment, two full fragments
    // plus one byte, and a long frame.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1376}, size_t{2753}, size_t{40000}}) {
        SCOPED_TRACE(size);
        const uint32_t id = nextId;
        const bool key = size == 2753;
        sendFrame(size, key);
        // Rounds up, with a minimum of one so that an empty frame still produces a packet. 2753
        // gives 4128 / 1376 = 3 fragments, the last with a single byte; 40000 gives 30.
        const size_t count = std::max<size_t>(1, (size + 1375) / 1376);
        std::vector<Bytes> store;
        auto frags = viewer.fragments(store, count);
        ASSERT_EQ(frags.size(), count);
        Bytes joined;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(frags[i].token, token);
            EXPECT_EQ(frags[i].frameId, id);
            EXPECT_EQ(frags[i].index, i);
            EXPECT_EQ(frags[i].count, count);
            EXPECT_EQ(frags[i].captureUs, 1234 + id);
            EXPECT_EQ(frags[i].keyframe, key) << "every slice of a key frame carries the flag";
            // Checks the raw byte as well as the decoded flag, which pins the flag's position in
            // the packet.
            EXPECT_EQ(store[i][3], key ? 1 : 0);
            if (i + 1 < count) {
                EXPECT_EQ(frags[i].payload.size(), 1376u);
            }
            joined.insert(joined.end(), frags[i].payload.begin(), frags[i].payload.end());
        }
        EXPECT_EQ(joined, pattern(size, static_cast<uint8_t>(id)));
    }
    // The send thread counts a frame just after its last fragment left: collect for a moment.
    UdpStats total;
    const uint64_t deadline = monotonicUs() + 10'000'000;
    while (total.frames < 5 && monotonicUs() < deadline) {
        auto st = server.stats();
        // Frames may be counted across several stats() reads, so the deltas are added up. This
        // relies on each read covering only what happened since the previous one.
        total.frames += st.frames;
        total.bytes += st.bytes;
        total.sendQueue.count += st.sendQueue.count;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(total.frames, 5);
    // Only frame payload counts, 44130 bytes in all; fragment headers are left out.
    EXPECT_EQ(total.bytes, 0 + 1 + 1376 + 2753 + 40000);
    EXPECT_EQ(total.sendQueue.count, 5);
    EXPECT_EQ(server.sendBacklogUs(), 0u);
}

TEST_F(UdpServerLoopback, NothingIsSentBeforeTheFirstHello) {
    server.beginSession(token, loopback, false);
    sendFrame(5000);
    const int16_t samples[4] = {1, 2, 3, 4};
    server.enqueueAudio(samples, 2, 48000, 0, token);
    // The session is open but no hello has told the server which port to send to, so video and
    // audio are both dropped.
    EXPECT_EQ(viewer.recv(150), std::nullopt);
    EXPECT_EQ(server.sendBacklogUs(), 0u) << "dropped frames leave the backlog";
    viewer.hello();
    ASSERT_TRUE(viewer.roundTrip());
    sendFrame(100);
    std::vector<Bytes> store;
    auto frags = viewer.fragments(store, 1);
    ASSERT_EQ(frags.size(), 1u);
    // Id 2 shows that frame 1 was discarded when its turn came, not held back until the hello.
    EXPECT_EQ(frags[0].frameId, 2u);
}

TEST_F(UdpServerLoopback, NackResendsExactlyTheListedIndicesOrTheWholeFrame) {
    connect();
    // Five exactly full fragments, so fragment i starts at byte i * 1376 of the frame. Valid
    // indices are 0 to 4, which makes 5 in the cases below the first one out of range.
    sendFrame(5 * 1376);
    std::vector<Bytes> store;
    ASSERT_EQ(viewer.fragments(store, 5).size(), 5u);

    const struct {
        std::vector<uint16_t> ask;
        std::vector<uint16_t> resent;
    } cases[] = {
        {{1, 3}, {1, 3}},
        {{4, 3, 4}, {4, 3}},    // order kept, a repeat merged
        {{2, 5, 900}, {2}},     // indices not sent are skipped
        {{}, {0, 1, 2, 3, 4}},  // n = 0: the whole frame
    };
    // Seed 1 because this is the fixture's first frame, with id 1.
    const Bytes frame = pattern(5 * 1376, 1);
    for (const auto& c : cases) {
        viewer.send(wire::Nack{token, 1, c.ask}.encode());
        std::vector<Bytes> got;
        auto frags = viewer.fragments(got, c.resent.size());
        std::vector<uint16_t> idx;
        for (auto& f : frags) {
            idx.push_back(f.index);
            EXPECT_EQ(f.frameId, 1u);
            EXPECT_EQ(f.count, 5);
            EXPECT_TRUE(
                std::equal(f.payload.begin(), f.payload.end(), frame.begin() + f.index * 1376));
        }
        // Compares in arrival order, so resends must follow the order of the request, not the
        // order of the indices.
        EXPECT_EQ(idx, c.resent);
        ASSERT_TRUE(viewer.roundTrip());
        EXPECT_EQ(viewer.recvKind(MediaKind::VideoFragment, 30), std::nullopt)
            << "nothing beyond what was asked";
    }
    // The merged repeat and the out-of-range indices are not counted, which leaves 10 resends over
    // the four cases.
    EXPECT_EQ(server.stats().retransmits, 2 + 2 + 1 + 5);
}

TEST_F(UdpServerLoopback, FrameOlderThan32FramesIsNotResent) {
    connect();
    // Frames 1 to 33 are sent, each small enough for one fragment. With a history of 32, frames 2
    // to 33 can still be resent and frame 1 has just fallen out.
    for (int i = 0; i < 33; ++i) sendFrame(100);
    std::vector<Bytes> store;
    ASSERT_EQ(viewer.fragments(store, 33).size(), 33u);
    viewer.send(wire::Nack{token, 1, {}}.encode());   // 33rd newest
    viewer.send(wire::Nack{token, 2, {}}.encode());   // 32nd newest: still kept
    viewer.send(wire::Nack{token, 99, {}}.encode());  // never sent
    std::vector<Bytes> got;
    auto frags = viewer.fragments(got, 1);
    ASSERT_EQ(frags.size(), 1u);
    // The Nack for frame 1 went out first, so an answer to it would have arrived ahead of this
    // one.
    EXPECT_EQ(frags[0].frameId, 2u);
    ASSERT_TRUE(viewer.roundTrip());
    EXPECT_EQ(viewer.recvKind(MediaKind::VideoFragment, 30), std::nullopt);
}

TEST_F(UdpServerLoopback, PingIsAnsweredWithPongOf24Or32Bytes) {
    for (bool telemetry : {false, true}) {
        SCOPED_TRACE(telemetry);
        server.beginSession(token, loopback, telemetry);  // no hello: pongs go to the ping's source
        const uint64_t before = monotonicUs();
        viewer.send(wire::Ping{token, 0x1122334455667788ULL}.encode());
        auto p = viewer.recvKind(MediaKind::Pong);
        ASSERT_TRUE(p);
        // The longer form is used when the session was opened with telemetry, and it is the one in
        // which hostRecvUs must be present.
        EXPECT_EQ(p->size(), telemetry ? 32u : 24u);
        auto pong = wire::Pong::decode(*p);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->token, token);
        EXPECT_EQ(pong->clientSendUs, 0x1122334455667788ULL);
        // Server and test share one process and one monotonic clock, so the times can be ordered
        // directly: before <= hostRecvUs <= hostSendUs <= now.
        EXPECT_GE(pong->hostSendUs, before);
        EXPECT_LE(pong->hostSendUs, monotonicUs());
        if (telemetry) {
            ASSERT_TRUE(pong->hostRecvUs);
            EXPECT_GE(*pong->hostRecvUs, before);
            EXPECT_LE(*pong->hostRecvUs, pong->hostSendUs);
        }
    }
}

TEST_F(UdpServerLoopback, PacketsWithForeignTokenOrSourceAreDropped) {
    server.beginSession(token, loopback, false);
    viewer.hello(token + 1);
    viewer.send(wire::Ping{token + 1, 5}.encode());
    viewer.send(wire::Ping{0, 6}.encode());
    // This frame carries the right token, yet it must not go out: the only hello so far had a
    // foreign token and so set no destination.
    sendFrame(100);
    EXPECT_EQ(viewer.recv(150), std::nullopt);
    EXPECT_EQ(ready.load(), 0);

    // The right token from an address other than the viewer's is ignored too.
    server.beginSession(token, htonl(0x7F000002), false);
    viewer.hello();
    viewer.send(wire::Ping{token, 7}.encode());
    EXPECT_EQ(viewer.recv(150), std::nullopt);
    EXPECT_EQ(ready.load(), 0);
    EXPECT_EQ(server.clientSilenceUs(token + 1), std::nullopt);
}

TEST_F(UdpServerLoopback, HelloFromNewPortReportsReadyAgainRepeatedHelloDoesNot) {
    connect();
    viewer.hello();
    ASSERT_TRUE(viewer.roundTrip());
    EXPECT_EQ(ready.load(), 1);
    // The first viewer's socket is still open, so the kernel gives this one a different port. Same
    // token and address with a new port counts as a new place to send to, hence the second ready
    // report.
    Viewer moved(server.port());
    moved.hello();
    ASSERT_TRUE(moved.roundTrip());
    EXPECT_EQ(ready.load(), 2);
    sendFrame(10);
    std::vector<Bytes> store;
    EXPECT_EQ(moved.fragments(store, 1).size(), 1u) << "media follows the newest hello";
}

TEST_F(UdpServerLoopback, FrameAnnounceFollowsOnlyAfterAFrameAndRepeatsWhileIdle) {
    connect();
    EXPECT_EQ(viewer.recvKind(MediaKind::FrameAnnounce, 80), std::nullopt)
        << "none before the first frame";
    sendFrame(100);
    // Taken before the frame goes out, so a late wake of this thread can only lengthen the gap
    // it measures, never shorten it.
    const uint64_t beforeSend = monotonicUs();
    sendFrame(100);
    std::vector<Bytes> store;
    // Reading both fragments first also discards an announce that slipped in between the two
    // frames and would still name frame 1.
    ASSERT_EQ(viewer.fragments(store, 2).size(), 2u);
    auto a = viewer.recvKind(MediaKind::FrameAnnounce, 10'000);
    ASSERT_TRUE(a);
    EXPECT_GE(monotonicUs() - beforeSend, 15'000u) << "no announce right behind a frame";
    EXPECT_EQ(wire::FrameAnnounce::decode(*a)->lastFrameId, 2u);
    auto again = viewer.recvKind(MediaKind::FrameAnnounce, 10'000);
    ASSERT_TRUE(again) << "announces repeat while idle";
    EXPECT_EQ(wire::FrameAnnounce::decode(*again)->lastFrameId, 2u);
}

TEST_F(UdpServerLoopback, MouseMovesAreAcceptedOnlyInSequenceOrder) {
    std::vector<uint16_t> accepted;
    std::mutex mu;
    // The handlers capture locals by reference, while the server belongs to the fixture and
    // outlives them. The packets that trigger them must therefore be handled before the test body
    // ends, which the round trip below ensures.
    server.setOnMouseMove([&](uint16_t x, uint16_t) {
        std::lock_guard lk(mu);
        accepted.push_back(x);
    });
    std::vector<int16_t> rel;
    server.setOnMouseRelative([&](int16_t dx, int16_t) {
        std::lock_guard lk(mu);
        rel.push_back(dx);
    });
    connect();
    // Sequence distance is taken modulo 2^32: a move is accepted when it is 1 to 2^31 ahead of the
    // last accepted one. Each move sends its array index as x, so the accepted x values tell which
    // entries got through.
    const uint32_t seqs[] = {1,           1, 0x80000001u, 0x80000000u, 0xFFFFFFFFu, 0, 0x7FFFFFFFu,
                             0x80000000u, 1};
    for (uint16_t i = 0; i < std::size(seqs); ++i)
        viewer.send(wire::MouseMove{token, seqs[i], i, 0}.encode());
    viewer.send(wire::MouseRelative{token, 0, -3, 4}.encode());
    viewer.send(wire::MouseRelative{token, 0, -5, 4}.encode());
    ASSERT_TRUE(viewer.roundTrip());
    // Locking must come after the round trip. With `mu` held earlier, a handler would block on it
    // and the Pong could not follow.
    std::lock_guard lk(mu);
    // new; repeat; exactly 2^31 ahead; one back; ahead; wrap to 0; ahead; +1; 2^31 - 1 back.
    EXPECT_EQ(accepted, (std::vector<uint16_t>{0, 2, 4, 5, 6, 7}));
    EXPECT_EQ(rel, (std::vector<int16_t>{-3, -5})) << "relative moves carry no sequence check";
}

TEST_F(UdpServerLoopback, TelemetryReportReachesTheSession) {
    std::optional<wire::ClientTelemetry> got;
    std::mutex mu;
    server.setOnTelemetry([&](const wire::ClientTelemetry& t) {
        std::lock_guard lk(mu);
        got = t;
    });
    connect(true);
    wire::ClientTelemetry t;
    t.seq = 9;
    t.rttMinUs = 1200;
    t.pktsExpectedBig = 77;
    viewer.send(wire::TelemetryReport{token, t}.encode());
    Bytes shortReport = wire::TelemetryReport{token, t}.encode();
    shortReport.resize(111);
    viewer.send(shortReport);
    ASSERT_TRUE(viewer.roundTrip());
    std::lock_guard lk(mu);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, t);
}

TEST_F(UdpServerLoopback, AudioGoesOutInOrderWithTrimmedFrames) {
    connect();
    // With two channels, five samples make two whole frames and 50 is left over; with one channel
    // they make five frames.
    const int16_t samples[5] = {10, -20, 30, -40, 50};  // odd: the last half frame is left out
    server.enqueueAudio(samples, 2, 48000, 99, token);
    server.enqueueAudio(samples, 1, 48000, 100, token);
    server.enqueueAudio(samples, 2, 48000, 100, token + 1);  // another session
    // Sequence numbers start at 1 and count packets across both channel layouts.
    for (uint32_t seq : {1u, 2u}) {
        auto p = viewer.recvKind(MediaKind::AudioPacket);
        ASSERT_TRUE(p);
        auto a = wire::AudioPacket::decode(*p);
        ASSERT_TRUE(a) << "the packet's length matches its header";
        EXPECT_EQ(a->seq, seq);
        EXPECT_EQ(a->sampleFrames, seq == 1 ? 2 : 5);
    }
    EXPECT_EQ(viewer.recvKind(MediaKind::AudioPacket, 80), std::nullopt);
}

TEST_F(UdpServerLoopback, EndedSessionResendsNothingAndReportsNoSilence) {
    connect();
    sendFrame(3000);
    std::vector<Bytes> store;
    // 3000 bytes need three fragments: 1376, 1376 and 248 bytes.
    ASSERT_EQ(viewer.fragments(store, 3).size(), 3u);
    EXPECT_TRUE(server.clientSilenceUs(token));
    server.endSession(token + 5);  // not the current session: nothing happens
    EXPECT_TRUE(server.clientSilenceUs(token));
    server.endSession(token);
    EXPECT_EQ(server.clientSilenceUs(token), std::nullopt);
    server.beginSession(token, loopback, false);  // same token again, fresh history
    viewer.hello();
    viewer.send(wire::Nack{token, 1, {}}.encode());
    ASSERT_TRUE(viewer.roundTrip());
    // Reusing the token does not bring back the old history: frame 1 belonged to the ended
    // session, so the Nack finds nothing to resend.
    EXPECT_EQ(viewer.recvKind(MediaKind::VideoFragment, 50), std::nullopt);
}

// A viewer that sends whole-frame Nacks for one frame from a socket of its own, as fast as it
// can, until stopped.
class NackFlood {
  public:
    NackFlood(uint16_t serverPort, uint32_t frameId)
        : attacker_(serverPort), thread_([this, frameId] {
              // An empty index list asks for the whole frame, so one small packet requests as many
              // fragments as the frame has.
              const Bytes nack = wire::Nack{token, frameId, {}}.encode();
              while (!stop_.load()) {
                  attacker_.send(nack);
                  sent_.fetch_add(1);
              }
          }) {}
    ~NackFlood() { stop(); }
    void stop() {
        // Can be called twice, as happens when a test stops the flood and the destructor runs
        // later: joinable() is false after the first join. The join is required because destroying
        // a running std::thread ends the process.
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t sent() const { return sent_.load(); }
    // Whether `n` Nacks went out within 10 s.
    bool reached(uint64_t n) const {
        const uint64_t deadline = monotonicUs() + 10'000'000;
        // Counts packets handed to the socket, not packets the server has handled.
        while (sent() < n && monotonicUs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return sent() >= n;
    }

  private:
    Viewer attacker_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    // Declared last so that the socket and both atomics are initialized before the thread starts
    // using them.
    std::thread thread_;
};

// Waits until `n` more frames were completely sent; false when the deadline passes first.
// Fragments resent meanwhile are added to `retransmits`.
bool framesSent(UdpServer& server, int64_t n, int timeoutMs, int64_t* retransmits = nullptr) {
    int64_t total = 0;
    const uint64_t deadline = monotonicUs() + static_cast<uint64_t>(timeoutMs) * 1000;
    while (monotonicUs() < deadline) {
        // One snapshot per pass, so frames and retransmits come from the same interval. Reading
        // here uses up the counts, so a caller that needs the retransmits of this period has to
        // pass `retransmits`.
        const UdpStats st = server.stats();
        total += st.frames;
        if (retransmits) *retransmits += st.retransmits;
        if (total >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(UdpServerLoopback, WholeFrameNackFloodLeavesNewFramesTheirLink) {
    connect();
    sendFrame(120 * 1376);
    ASSERT_TRUE(framesSent(server, 1, 10'000));
    NackFlood flood(server.port(), 1);
    // By now 20,000 Nacks have each asked for 120 fragments, 2.4 million in all. Served in plain
    // arrival order, they would hold up a new frame far beyond the 5 s allowed below.
    ASSERT_TRUE(flood.reached(20'000));
    // Each new frame goes out while the flood goes on, not behind everything it asked for.
    int64_t resent = 0;
    for (int i = 0; i < 3; ++i) {
        sendFrame(3 * 1376);
        EXPECT_TRUE(framesSent(server, 1, 5'000, &resent))
            << "frame " << i << " starved by repair work";
    }
    flood.stop();
    // framesSent has collected the resends up to its last read, and this final stats() adds those
    // since then.
    EXPECT_GT(resent + server.stats().retransmits, 0) << "the repair itself still works";
}

TEST_F(UdpServerLoopback, EndedSessionStopsItsRepairAndTheNextSessionsPictureGoesOutAtOnce) {
    connect();
    sendFrame(120 * 1376);
    ASSERT_TRUE(framesSent(server, 1, 10'000));
    {
        // The inner scope joins the flood thread before the session ends, so what remains is the
        // repair work already requested.
        NackFlood flood(server.port(), 1);
        ASSERT_TRUE(flood.reached(20'000));
    }
    server.endSession(token);
    constexpr uint32_t next = token + 1;
    server.beginSession(next, loopback, false);
    Viewer second(server.port());
    second.hello(next);
    ASSERT_TRUE(second.roundTrip(next));
    // Frame id 1 is used again on purpose: the new session numbers its own frames, and the token
    // tells them apart. 2000 bytes make two fragments.
    server.enqueueVideo(pattern(2000), true, 1, monotonicUs(), 1, next);
    std::vector<Bytes> store;
    // The short 2 s limit per fragment is what detects a wait behind the old repair; the default
    // of 10 s could hide it.
    auto frags = second.fragments(store, 2, 2'000);
    ASSERT_EQ(frags.size(), 2u) << "the next session's first frame waited behind the old repair";
    for (const auto& f : frags) EXPECT_EQ(f.token, next);
}

int openFds() {
    // The count includes "." and ".." and the descriptor opendir itself holds, so only the
    // difference between two calls means something.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST(UdpServerSocket, PortInUseFailsWithoutLeakingAndCannotBeShared) {
    UdpServer first(0);
    const int before = openFds();
    try {
        UdpServer second(first.port());
        FAIL() << "a second server bound the media port";
    } catch (const HostError& e) {
        EXPECT_EQ(e.kind(), HostError::Kind::socket);
        // 98 is EADDRINUSE on Linux; the message must name the port as well as the error.
        EXPECT_EQ(std::string(e.what()),
                  "udp bind :" + std::to_string(first.port()) + ": errno 98");
    }
    EXPECT_EQ(openFds(), before) << "a failed construction closes its socket";

    // Nor may any other process's socket, even one asking for SO_REUSEADDR.
    Fd other(::socket(AF_INET, SOCK_DGRAM, 0));
    int one = 1;
    ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(first.port());
    // On Linux two UDP sockets can share an address and port through SO_REUSEADDR only when both
    // have set it, so this bind must fail as long as the server's socket has not.
    EXPECT_NE(::bind(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
}

TEST(UdpServerSocket, BacklogCountsQueuedVideoAtThePaceRate) {
    UdpServer s(0);  // not started: everything stays queued
    s.beginSession(token, loopback, false);
    s.setPaceMbps(5);  // clamped to 20
    s.enqueueVideo(Bytes(25'000), false, 0, 0, 1, token);
    // Bits divided by megabits per second give microseconds: 200,000 / 20 = 10,000. At 100 Mbps
    // the same queue counts as 2,000, so a new pace applies to frames already queued.
    EXPECT_EQ(s.sendBacklogUs(), 25'000u * 8 / 20);
    s.setPaceMbps(100);
    EXPECT_EQ(s.sendBacklogUs(), 25'000u * 8 / 100);
    s.beginSession(token + 1, loopback, false);
    // Opening another session empties the queue of the previous one's video.
    EXPECT_EQ(s.sendBacklogUs(), 0u);
}

}  // namespace
}  // namespace ovrin::host
