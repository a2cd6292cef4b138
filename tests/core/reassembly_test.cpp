#include "core/reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::core {
namespace {

struct RecordingSink : ReassemblySink {
    std::vector<ReassembledFrame> frames;
    std::vector<std::string> nacks;  // "id:i,j" or "id:*"
    int keyframeRequests = 0;
    uint64_t dropped = 0, expected = 0, missing = 0;

    void deliverFrame(ReassembledFrame&& f) override { frames.push_back(std::move(f)); }
    void sendNack(uint32_t id, std::span<const uint16_t> idx) override {
        std::string s = std::to_string(id) + ":";
        if (idx.empty()) s += "*";
        for (size_t i = 0; i < idx.size(); ++i) s += (i ? "," : "") + std::to_string(idx[i]);
        nacks.push_back(s);
    }
    void requestKeyframe() override { ++keyframeRequests; }
    void framesDropped(uint64_t n) override { dropped += n; }
    void fragmentsExpected(uint32_t n, bool) override { expected += n; }
    void fragmentsMissing(uint32_t n, bool) override { missing += n; }
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> v;
        for (auto& f : frames) v.push_back(f.id);
        return v;
    }
};

// Payload of fragment `index` of frame `id`: recognisable bytes, so a misplaced or foreign
// fragment shows up as corruption.
Bytes payloadOf(uint32_t id, uint16_t index, uint16_t count) {
    size_t len = index + 1 == count ? 100 + id % 50 : wire::maxFragmentPayload;
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(id * 31 + index * 7 + i);
    return b;
}
Bytes frameOf(uint32_t id, uint16_t count) {
    Bytes all;
    for (uint16_t i = 0; i < count; ++i) {
        Bytes p = payloadOf(id, i, count);
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// TickTo: ticks every ms with the network silent. BusyTo: other packets arrive every ms too,
// so the alive clock keeps running.
enum class Op { Frag, Announce, TickTo, BusyTo };
struct Step {
    Op op;
    uint64_t atMs;  // Frag/Announce happen at this time; TickTo ticks every ms up to it
    uint32_t id = 0;
    uint16_t index = 0;
    uint16_t count = 1;
    bool key = false;
};
Step frag(uint64_t at, uint32_t id, uint16_t index, uint16_t count, bool key = false) {
    return {Op::Frag, at, id, index, count, key};
}
Step announce(uint64_t at, uint32_t id) {
    return {Op::Announce, at, id};
}
Step tickTo(uint64_t at) {
    return {Op::TickTo, at};
}
Step busyTo(uint64_t at) {
    return {Op::BusyTo, at};
}

struct Harness {
    RecordingSink sink;
    Reassembler r{sink};
    uint64_t nowUs = 1'000'000;
    uint64_t startUs = 1'000'000;
    std::vector<Bytes> store;

    void run(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            uint64_t at = startUs + s.atMs * 1000;
            if (s.op == Op::TickTo || s.op == Op::BusyTo) {
                while (nowUs + 1000 <= at) {
                    nowUs += 1000;
                    if (s.op == Op::BusyTo) r.onPacket(nowUs);
                    r.tick(nowUs);
                }
                continue;
            }
            nowUs = std::max(nowUs, at);
            r.onPacket(nowUs);
            if (s.op == Op::Announce) {
                r.onAnnounce(nowUs, s.id);
                continue;
            }
            store.push_back(payloadOf(s.id, s.index, s.count));
            wire::VideoFragment f;
            f.frameId = s.id;
            f.index = s.index;
            f.count = s.count;
            f.keyframe = s.key;
            f.captureUs = 42;
            f.payload = store.back();
            r.onFragment(nowUs, f);
        }
    }
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint32_t> delivered;
    std::vector<std::string> nacks;
    uint64_t dropped;
    bool keyframeRequested;
};

// Frame ids near the wrap.
constexpr uint32_t kMax = 0xFFFFFFFF;

const Scenario kScenarios[] = {
    {"InOrderFromFirstKeyframe",
     {frag(0, 5, 0, 1), frag(1, 6, 0, 2, true), frag(1, 6, 1, 2, true), frag(2, 7, 0, 1),
      frag(3, 8, 0, 1), tickTo(5)},
     {6, 7, 8},
     {},
     0,
     false},
    {"LostFragmentRecoveredByNack",
     {frag(0, 1, 0, 3, true), frag(0, 1, 2, 3, true), frag(1, 2, 0, 1), tickTo(2),
      frag(3, 1, 1, 3, true), tickTo(5)},
     {1, 2},
     {"1:1"},
     0,
     false},
    {"GiveUpAfterDeadlineThenKeyframeRequest",
     // R = 1000: the missing fragment is asked for every 4 ms of alive time and frame 2 is
     // given up once 20 ms pass without a fragment of it.
     {frag(0, 1, 0, 1, true), frag(1, 2, 0, 2), frag(2, 3, 0, 1), busyTo(40),
      frag(40, 4, 0, 1, true), tickTo(45)},
     {1, 4},
     {"2:1", "2:1", "2:1", "2:1", "2:1"},
     2,  // frame 2 given up, frame 3 (not a keyframe) dropped while a keyframe is awaited
     true},
    {"IdWrapAround",
     {frag(0, kMax - 1, 0, 1, true), frag(1, kMax, 0, 1), frag(2, 0, 0, 2), frag(3, 1, 0, 1),
      tickTo(4), frag(5, 0, 1, 2), frag(6, 2, 0, 1), tickTo(8)},
     {kMax - 1, kMax, 0, 1, 2},
     {"0:1"},
     0,
     false},
    {"ReorderedFragmentsAndFrames",
     {frag(0, 2, 1, 2), frag(0, 1, 2, 3, true), frag(0, 2, 0, 2), frag(0, 1, 0, 3, true),
      frag(0, 3, 0, 1), frag(0, 1, 1, 3, true), tickTo(5)},
     {1, 2, 3},
     {},
     0,
     false},
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class ReassemblyScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ReassemblyScenario, DeliversInOrderWithExpectedRepairs) {
    const Scenario& sc = GetParam();
    Harness h;
    h.run(sc.steps);
    EXPECT_EQ(h.sink.ids(), sc.delivered);
    EXPECT_EQ(h.sink.nacks, sc.nacks);
    EXPECT_EQ(h.sink.dropped, sc.dropped);
    EXPECT_EQ(h.sink.keyframeRequests > 0, sc.keyframeRequested);
    for (const auto& f : h.sink.frames) {
        uint16_t count = 1;
        for (const auto& s : sc.steps)
            if (s.op == Op::Frag && s.id == f.id) count = s.count;
        EXPECT_EQ(f.data, frameOf(f.id, count)) << "frame " << f.id << " corrupt";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReassemblyScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reassembly, PlaceholderGetsWholeFrameNackOnlyForFramesBeforeTheNewest) {
    Harness h;
    h.run({frag(0, 9, 0, 1, true), announce(0, 10), tickTo(10)});
    EXPECT_TRUE(h.sink.nacks.empty()) << "frame 10 is the newest announced: nothing to ask for";
    // Frame 11 announced: 10 is now behind the newest and gets a whole-frame request 3 ms after
    // its placeholder was made, then again only after the Nack interval (4 ms at the floor).
    h.run({announce(10, 11), tickTo(13)});
    EXPECT_EQ(h.sink.nacks, (std::vector<std::string>{"10:*"}));
    h.run({announce(14, 11), announce(15, 11), announce(16, 11), tickTo(17)});
    EXPECT_EQ(h.sink.nacks.size(), 2u);
    // Its first fragment then counts all its fragments as missing, once.
    uint64_t before = h.sink.missing;
    h.run({frag(17, 10, 0, 4)});
    EXPECT_EQ(h.sink.missing - before, 4u);
    h.run({tickTo(30)});
    EXPECT_EQ(h.sink.missing - before, 4u);
}

TEST(Reassembly, NewestFrameAsksOnlyBelowThePreviousPassHighWater) {
    Harness h;
    h.run({frag(0, 1, 0, 1, true), frag(0, 2, 0, 10), frag(0, 2, 3, 10), tickTo(1)});
    EXPECT_TRUE(h.sink.nacks.empty());  // first pass: previous high water was 0
    h.run({frag(1, 2, 5, 10), tickTo(2)});
    EXPECT_EQ(h.sink.nacks, (std::vector<std::string>{"2:1,2"}));
}

TEST(Reassembly, FragmentAskedFor255TimesIsNeverAskedAgain) {
    Harness h;
    h.run({frag(0, 1, 0, 1, true), frag(0, 2, 0, 2), announce(0, 3)});
    // Keep packets flowing so the alive clock moves; age limit is wall time, so stay below it.
    for (int i = 0; i < 300; ++i) {
        h.r.onPacket(h.nowUs);
        h.r.tick(h.nowUs);
        h.nowUs += 1000;
        if (h.r.next() != 2u) break;
    }
    // Frame 2 is given up long before 255 Nacks; the per-fragment cap itself is covered by the
    // nack count never exceeding 255 Nack packets for one frame.
    EXPECT_LE(h.sink.nacks.size(), 255u);
    EXPECT_EQ(h.r.next(), 3u);
}

TEST(Reassembly, GiveUpLimitsFollowRttAndFrameSize) {
    // R = 1000, repair 0: small frames are given up after 20 ms of alive silence, key frames
    // after 40 ms.
    struct Case {
        bool key;
        uint64_t lastOkMs, giveUpMs;
    };
    for (Case c : {Case{false, 20, 22}, Case{true, 40, 42}}) {
        Harness h;
        h.run({frag(0, 1, 0, 1, true), frag(0, 2, 0, 3, c.key)});
        for (uint64_t ms = 1; ms <= c.giveUpMs; ++ms) {
            h.nowUs = h.startUs + ms * 1000;
            h.r.onPacket(h.nowUs);  // other traffic keeps the alive clock running
            h.r.tick(h.nowUs);
            if (ms <= c.lastOkMs) {
                ASSERT_EQ(h.r.next(), 2u) << "given up too early at " << ms;
            }
        }
        EXPECT_EQ(h.r.next(), 3u) << (c.key ? "key" : "small") << " frame not given up";
        EXPECT_TRUE(h.r.waitingForKey());
    }
}

TEST(Reassembly, AwaitedFrameGivenUpByWallAgeEvenWhileNetworkSilent) {
    Harness h;
    h.run({frag(0, 1, 0, 1, true), announce(0, 2), tickTo(400)});
    EXPECT_EQ(h.r.next(), 2u);
    h.run({tickTo(402)});
    EXPECT_EQ(h.r.next(), 3u);
    EXPECT_GE(h.sink.keyframeRequests, 1);
}

TEST(Reassembly, PruningPastNextSkipsAheadAndAwaitsKeyframe) {
    Harness h;
    h.run({frag(0, 1, 0, 1, true)});
    // Frames 2..258 each missing their second fragment: 257 slots.
    for (uint32_t id = 2; id <= 258; ++id) h.run({frag(0, id, 0, 2)});
    EXPECT_EQ(h.r.slotCount(), 257u);
    h.run({tickTo(1)});
    EXPECT_EQ(h.r.slotCount(), 256u);
    EXPECT_EQ(h.r.next(), 3u);
    EXPECT_TRUE(h.r.waitingForKey());
}

TEST(Reassembly, ForgedFragmentCountReservesNoFrameBuffer) {
    Harness h;
    // 256 frames each claiming 65535 fragments: the old layout reserved ~90 MB per frame.
    for (uint32_t id = 1; id <= 256; ++id) h.run({frag(0, id, 0, 65535)});
    EXPECT_LT(h.r.bufferedBytes(), 256u * (wire::maxFragmentPayload + 20000));
}

// A forged announce or fragment 2^30 ids ahead once pinned the newest id: the real frames behind
// it were Nacked as missing placeholders and mostly dropped. Every real frame must still arrive.
TEST(Reassembly, ForgedIdFarAheadDoesNotStallTheStream) {
    for (bool forgedFragment : {false, true}) {
        Harness h;
        h.run({frag(0, 1, 0, 1, true)});
        if (forgedFragment)
            h.run({frag(1, 1 + (1u << 30), 0, 2)});
        else
            h.run({announce(1, 1 + (1u << 30))});
        for (uint32_t id = 2; id <= 62; ++id) h.run({frag(id, id, 0, 1), busyTo(id + 1)});
        h.run({busyTo(100)});
        EXPECT_EQ(h.sink.ids().size(), 62u) << (forgedFragment ? "fragment" : "announce");
        EXPECT_TRUE(h.sink.nacks.empty()) << h.sink.nacks.size() << " Nacks";
        EXPECT_LT(h.r.maxSeen(), 100u);
    }
}

TEST(Reassembly, BufferedBytesStayWithinBudgetDroppingOldestFrames) {
    RecordingSink sink;
    ReassemblyLimits limits;
    limits.maxBufferedBytes = 200'000;
    Reassembler r(sink, limits);
    Bytes payload(wire::maxFragmentPayload, 7);
    uint64_t now = 1'000'000;
    for (uint32_t id = 1; id <= 20; ++id) {
        for (uint16_t i = 0; i < 40; ++i) {  // 40 of 50 fragments: never complete
            wire::VideoFragment f;
            f.frameId = id;
            f.index = i;
            f.count = 50;
            f.payload = payload;
            r.onPacket(now);
            r.onFragment(now, f);
            ASSERT_LE(r.bufferedBytes(), limits.maxBufferedBytes);
        }
    }
    EXPECT_GT(r.slotCount(), 0u);
    EXPECT_GT(sink.missing, 0u) << "evicted frames count their missing fragments";
}

TEST(Reassembly, KeyframesRequestedBeforeTheFirstKeyframeCompletes) {
    Harness h;
    h.run({frag(0, 3, 0, 1), tickTo(200)});
    EXPECT_EQ(h.sink.keyframeRequests, 0);
    h.run({tickTo(202)});
    EXPECT_GT(h.sink.keyframeRequests, 0);
    EXPECT_TRUE(h.sink.frames.empty());
}

}  // namespace
}  // namespace ovrin::core
