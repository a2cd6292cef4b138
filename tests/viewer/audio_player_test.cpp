// The audio player's jitter buffer and sequence rules, driven by hand (no audio output).
#include "viewer/audio_player.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrin::viewer {
namespace {

// `frames` frames of `channels` interleaved s16le samples; sample i of channel c is value(i, c).
Bytes packet(int frames, int channels, int16_t (*value)(int, int)) {
    Bytes b;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            // The cast to unsigned makes the shift plain for negative samples too. Low byte goes
            // first: 1000 is 0x03E8 and gives E8 03, and -32768 gives 00 80.
            const auto v = static_cast<uint16_t>(value(i, c));
            b.push_back(static_cast<uint8_t>(v & 0xFF));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
    return b;
}
// Each channel gets its own constant, 1000 for the first and 2000 for the second, so an output
// value tells which input channel it came from.
int16_t channelIndex(int, int c) {
    return static_cast<int16_t>(1000 * (c + 1));
}
// The value restarts at 0 with each packet, so a rendered sample tells its place within the packet
// it came from.
int16_t frameIndex(int i, int) {
    return static_cast<int16_t>(i);
}

struct Rendered {
    std::vector<float> l, r;
};
Rendered render(AudioPlayer& p, int64_t n) {
    // -9 lies outside the range of any converted sample, so a position the player left unwritten
    // would show up in a comparison.
    Rendered out{std::vector<float>(static_cast<size_t>(n), -9.0f),
                 std::vector<float>(static_cast<size_t>(n), -9.0f)};
    p.render(n, out.l.data(), out.r.data());
    return out;
}

TEST(AudioPlayer, SequenceRulesCountLossAndDropDuplicatesLateAndFarAhead) {
    struct Case {
        const char* name;
        std::vector<uint32_t> seqs;
        uint64_t lost;
        int64_t packetsQueued;
    };
    // Lost counts the numbers skipped: 8 then 1008 skips 9 to 1007, which is 999. From 8, both
    // 1009 and 2000 are too far ahead; 9 then still follows 8 with no loss, because dropped
    // packets leave the base alone. In the wrap case only 0 is missing.
    const Case cases[] = {
        {"first packet whatever its number", {5000}, 0, 1},
        {"1, 2, 5 lose two", {1, 2, 5}, 2, 3},
        {"a duplicate is dropped", {7, 7}, 0, 1},
        {"an older packet is dropped", {7, 6}, 0, 1},
        {"a gap of 999 is accepted", {8, 1008}, 999, 2},
        {"a gap of 1000 is dropped, and the base stays", {8, 1009, 2000, 9}, 0, 2},
        {"the sequence wraps", {0xFFFFFFFF, 1}, 1, 2},
    };
    for (const auto& c : cases) {
        AudioPlayer p;
        const Bytes b = packet(10, 2, channelIndex);
        for (uint32_t s : c.seqs) p.push(s, 48000, 2, b);
        EXPECT_EQ(p.lost(), c.lost) << c.name;
        EXPECT_EQ(p.queued(), 10 * c.packetsQueued) << c.name;
    }
}

TEST(AudioPlayer, IgnoresOtherRatesAndNoChannels) {
    AudioPlayer p;
    p.push(1, 44100, 2, packet(10, 2, channelIndex));
    p.push(2, 48000, 0, packet(10, 2, channelIndex));
    EXPECT_EQ(p.queued(), 0);
}

TEST(AudioPlayer, MonoIsDoubledAndOnlyTheFirstTwoOfManyChannelsPlay) {
    struct Case {
        int channels;
        float left, right;
    };
    for (Case c :
         {Case{1, 1000 / 32768.0f, 1000 / 32768.0f}, Case{6, 1000 / 32768.0f, 2000 / 32768.0f}}) {
        AudioPlayer p;
        // 7 packets of 240 frames make 1680, enough to pass the 1440 frames of pre-buffering and
        // too few to be trimmed.
        for (uint32_t s = 1; s <= 7; ++s)
            p.push(s, 48000, static_cast<uint8_t>(c.channels),
                   packet(240, c.channels, channelIndex));
        EXPECT_EQ(p.queued(), 7 * 240) << c.channels;
        auto out = render(p, 4);
        EXPECT_FLOAT_EQ(out.l[0], c.left) << c.channels;
        EXPECT_FLOAT_EQ(out.r[3], c.right) << c.channels;
    }
}

TEST(AudioPlayer, SampleExtremesMapToMinusOneAndJustBelowOne) {
    AudioPlayer p;
    // 1440 frames are just enough for playback to start with the first render.
    p.push(1, 48000, 2,
           packet(1440, 2, [](int i, int) -> int16_t { return i % 2 ? 32767 : -32768; }));
    auto out = render(p, 2);
    EXPECT_EQ(out.l[0], -1.0f);
    EXPECT_FLOAT_EQ(out.l[1], 32767 / 32768.0f);
}

TEST(AudioPlayer, PrebuffersThirtyMillisecondsAndRestartsAfterAnUnderrun) {
    AudioPlayer p;
    uint32_t seq = 1;
    // 30 ms at 48000 frames a second is 1440 frames, so 1439 is one short. The silent render must
    // leave them queued.
    p.push(seq++, 48000, 2, packet(1439, 2, frameIndex));
    auto silent = render(p, 256);
    EXPECT_EQ(silent.l, std::vector<float>(256, 0.0f));
    EXPECT_FALSE(p.playing());
    EXPECT_EQ(p.queued(), 1439);

    p.push(seq++, 48000, 2, packet(1, 2, frameIndex));  // 1440 now
    auto first = render(p, 1340);
    EXPECT_TRUE(p.playing());
    EXPECT_FLOAT_EQ(first.l[5], 5 / 32768.0f);  // oldest first
    EXPECT_EQ(p.queued(), 100);

    // 512 asked with 100 queued: the 100, then silence, then pre-buffering again.
    auto dry = render(p, 512);
    // 1340 frames are gone, so index 98 is frame 1438, the last of the first packet. Index 99 is
    // the one-frame packet, whose value is 0.
    EXPECT_FLOAT_EQ(dry.l[98], 1438 / 32768.0f);
    EXPECT_EQ(dry.l[100], 0.0f);
    EXPECT_EQ(dry.r[511], 0.0f);
    EXPECT_FALSE(p.playing());
    // 1000 frames stay under the 1440 needed and 440 more reach it. Reading 3 at index 3 then
    // shows that the silent render took nothing.
    p.push(seq++, 48000, 2, packet(1000, 2, frameIndex));
    EXPECT_EQ(render(p, 10).l, std::vector<float>(10, 0.0f));
    p.push(seq++, 48000, 2, packet(440, 2, frameIndex));
    EXPECT_FLOAT_EQ(render(p, 10).l[3], 3 / 32768.0f);
}

TEST(AudioPlayer, TrimsToTheNewestFortyMillisecondsPastOneHundredTwenty) {
    AudioPlayer p;
    uint32_t seq = 1;
    // 24 × 240 is 5760 frames, exactly 120 ms, which is still allowed. One frame more cuts the
    // queue to 1920, or 40 ms.
    for (int i = 0; i < 24; ++i) p.push(seq++, 48000, 2, packet(240, 2, frameIndex));
    EXPECT_EQ(p.queued(), 5760);
    p.push(seq++, 48000, 2, packet(1, 2, [](int, int) -> int16_t { return 77; }));
    EXPECT_EQ(p.queued(), 1920);
    auto out = render(p, 1920);
    EXPECT_FLOAT_EQ(out.l[1919], 77 / 32768.0f);  // the newest frame is the last one kept
    EXPECT_FLOAT_EQ(out.l[1918], 239 / 32768.0f);
}

TEST(AudioPlayer, AnOutputThatCannotStartLeavesThePlayerSilent) {
    class Broken : public platform::AudioOutput {
      public:
        Result<void> start(Render) override { return fail("no device"); }
        void stop() override {}
    };
    // The player gets its output from a factory, so the failing start() here comes back as false
    // from the player's own start().
    AudioPlayer p([] { return std::make_unique<Broken>(); });
    EXPECT_FALSE(p.start());
}

}  // namespace
}  // namespace ovrin::viewer
