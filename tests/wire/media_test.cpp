/*
 * Pins the UDP media formats byte for byte: a shared eight-byte header, then video fragments,
 * input, timing, loss reports, audio and telemetry. Tests encode a value, check its size or bytes,
 * then decode it whole, cut short or altered. Multi-byte fields are little-endian, and decoders
 * signal refusal with an empty result.
 */
#include <gtest/gtest.h>

#include "wire/media.h"

using namespace ovrin;
using namespace ovrin::wire;

static Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

TEST(UdpHeader, WriteAndRead) {
    ByteWriter w;
    writeUdpHeader(w, 0x30, 0, 0);
    EXPECT_EQ(w.data(), hex({'V', 'Q', 0x30, 0, 0, 0, 0, 0}));
    // Header order is two magic bytes, kind, flags, then the token, whose bytes 4, 3, 2, 1 read as
    // 0x01020304.
    auto h = UdpHeader::read(hex({0x56, 0x51, 16, 1, 4, 3, 2, 1}));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, 16);
    EXPECT_EQ(h->flags, 1);
    EXPECT_EQ(h->token, 0x01020304u);
    EXPECT_FALSE(UdpHeader::read(hex({0x56, 0x51, 16, 1, 4, 3, 2})));  // 7 bytes
    EXPECT_FALSE(UdpHeader::read(hex({0x51, 0x56, 16, 1, 4, 3, 2, 1})));  // other magic
}

TEST(VideoFragment, FragmentCountsTable) {
    // An empty frame still needs one fragment, and 2753 is two full payloads of 1376 plus one
    // byte, giving 3. The last case yields 65536, one more than the 16-bit count field can carry,
    // so the helper must not wrap or clamp.
    struct {
        uint64_t size, count;
    } cases[] = {{0, 1}, {1, 1}, {1376, 1}, {1377, 2}, {2753, 3}, {1376ULL * 65535, 65535},
                 {1376ULL * 65535 + 1, 65536}};
    for (auto c : cases) EXPECT_EQ(fragmentCountFor(c.size), c.count) << c.size;
}

TEST(VideoFragment, HeaderFieldsAndChecks) {
    Bytes payload(1376, 0xEE);
    VideoFragment f{0xCAFEBABE, true, 0x11223344, 2, 3, 0x0102030405060708ULL, payload};
    Bytes b = f.encode();
    // A 24-byte header plus the largest payload, 1376, fills a packet of exactly 1400 bytes.
    ASSERT_EQ(b.size(), 1400u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 24),
              hex({0x56, 0x51, 16, 1, 0xBE, 0xBA, 0xFE, 0xCA, 0x44, 0x33, 0x22, 0x11, 2, 0, 3, 0,
                   8, 7, 6, 5, 4, 3, 2, 1}));
    auto back = VideoFragment::decode(b);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->keyframe);
    EXPECT_EQ(back->payload.size(), 1376u);

    // At 1401 bytes the payload would be 1377, over the limit, so decoding refuses it.
    Bytes tooBig = b;
    tooBig.push_back(0);
    EXPECT_FALSE(VideoFragment::decode(tooBig));
    VideoFragment bad = f;
    bad.index = 3;  // index must be below count
    EXPECT_FALSE(VideoFragment::decode(bad.encode()));
    EXPECT_FALSE(VideoFragment::decode(ByteSpan(b).first(23)));
    // A fragment with no payload is valid, in line with a size of 0 counting as one fragment.
    VideoFragment empty{1, false, 5, 0, 1, 0, {}};
    EXPECT_TRUE(VideoFragment::decode(empty.encode()));
}

TEST(MediaPackets, FixedLayouts) {
    EXPECT_EQ(UdpHello({7, 42}).encode(), hex({0x56, 0x51, 17, 0, 7, 0, 0, 0, 42, 0, 0, 0}));
    // A hello holding only the eight-byte header is accepted, and the absent field reads as 0.
    EXPECT_EQ(UdpHello::decode(ByteSpan(UdpHello({7, 42}).encode()).first(8))->lastDelivered, 0u);
    EXPECT_EQ(MouseMove({7, 3, 0xFFFF, 0}).encode(),
              hex({0x56, 0x51, 18, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0, 0}));
    // Relative motion is signed, so -1 travels as 0xFFFF in two's complement, the same bytes as
    // the absolute coordinate 65535 above.
    EXPECT_EQ(MouseRelative({7, 4, -1, 2}).encode(),
              hex({0x56, 0x51, 23, 0, 7, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 2, 0}));
    EXPECT_EQ(FrameAnnounce({7, 99}).encode(), hex({0x56, 0x51, 22, 0, 7, 0, 0, 0, 99, 0, 0, 0}));
    EXPECT_EQ(Ping({7, 0x0102}).encode(), hex({0x56, 0x51, 20, 0, 7, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(MouseMove::decode(ByteSpan(MouseMove({7, 3, 1, 1}).encode()).first(15)));
    EXPECT_FALSE(Ping::decode(FrameAnnounce({7, 1}).encode()));  // wrong kind
}

TEST(MediaPackets, PongForms) {
    // Without hostRecvUs the packet is 24 bytes, and with it 32. The decoder has to tell the forms
    // apart so that 300 lands in hostSendUs both times.
    Pong plain{7, 100, std::nullopt, 300};
    Bytes p = plain.encode();
    ASSERT_EQ(p.size(), 24u);
    auto d = Pong::decode(p);
    EXPECT_FALSE(d->hostRecvUs);
    EXPECT_EQ(d->hostSendUs, 300u);
    Pong tele{7, 100, 200, 300};
    Bytes t = tele.encode();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(Pong::decode(t)->hostRecvUs, 200u);
    EXPECT_EQ(Pong::decode(t)->hostSendUs, 300u);
    EXPECT_FALSE(Pong::decode(ByteSpan(t).first(23)));
}

TEST(MediaPackets, NackCountsAreChecked) {
    Nack n{7, 12, {0, 5, 9}};
    Bytes b = n.encode();
    // Header 8, frame number 4, count 2 and three 16-bit indices make 20 bytes.
    ASSERT_EQ(b.size(), 20u);
    EXPECT_EQ(Nack::decode(b)->indices, (std::vector<uint16_t>{0, 5, 9}));
    EXPECT_FALSE(Nack::decode(ByteSpan(b).first(19)));  // claims more than it holds
    Bytes whole = Nack{7, 12, {}}.encode();
    EXPECT_EQ(whole.size(), 14u);
    EXPECT_TRUE(Nack::decode(whole)->indices.empty());
    // Keeps the first 12 bytes and claims 65535 indices with none following, so the count must be
    // checked against the bytes left.
    Bytes liar = ByteWriter().raw(ByteSpan(whole).first(12)).u16(0xFFFF).take();
    EXPECT_FALSE(Nack::decode(liar));
}

TEST(MediaPackets, AudioLengthMustBeExact) {
    std::vector<int16_t> s = {1, -1, 2, -2};
    Bytes b = AudioPacket::encode(7, 1, 5000, 48000, 2, s);
    // The fixed part takes 27 bytes and four 16-bit samples take 8. Over two channels, that makes
    // two sample frames.
    ASSERT_EQ(b.size(), 27u + 8);
    auto a = AudioPacket::decode(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sampleFrames, 2);
    // The sample 1 fills pcm bytes 0 and 1, so byte 2 is the low byte of -1.
    EXPECT_EQ(a->pcm[2], 0xFF);
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_FALSE(AudioPacket::decode(longer));
    EXPECT_FALSE(AudioPacket::decode(ByteSpan(b).first(b.size() - 1)));
    // The encoder accepts zero channels; it is the decoder that refuses them.
    Bytes zeroCh = AudioPacket::encode(7, 1, 0, 48000, 0, {});
    EXPECT_FALSE(AudioPacket::decode(zeroCh));
}

TEST(Telemetry, SchemasAndLengths) {
    ClientTelemetry t;
    t.seq = 3;
    t.lastFrameId = 77;
    t.pktsMissingOrig = 5;
    t.decodeQueueMax = 2;
    t.pktsExpectedBig = 10;
    t.pktsMissingBig = 1;
    Bytes b = TelemetryReport{9, t}.encode();
    // An eight-byte header precedes a 112-byte record, so record offset n sits at packet byte 8 +
    // n.
    ASSERT_EQ(b.size(), 120u);
    EXPECT_EQ(b[8], 2);
    EXPECT_EQ(b[8 + 96], 5);  // pktsMissingOrig at record offset 96
    EXPECT_EQ(b[8 + 102], 2);
    EXPECT_EQ(b[8 + 104], 10);
    EXPECT_EQ(TelemetryReport::decode(b)->telemetry, t);

    // Up to record offset 104 the fields are mandatory: 111 bytes cut into them, while 112 hold
    // them all and leave the two Big counters at 0.
    EXPECT_FALSE(TelemetryReport::decode(ByteSpan(b).first(111)));
    auto at112 = TelemetryReport::decode(ByteSpan(b).first(112));
    ASSERT_TRUE(at112);
    EXPECT_EQ(at112->telemetry.pktsExpectedBig, 0u);
    EXPECT_EQ(at112->telemetry.lastFrameId, 77u);

    // The schema byte decides too: marked 1, a full-length packet still has its Big counters
    // ignored.
    Bytes schema1 = b;
    schema1[8] = 1;
    auto s1 = TelemetryReport::decode(schema1);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->telemetry.pktsExpectedBig, 0u);
    Bytes schema0 = b;
    schema0[8] = 0;
    EXPECT_FALSE(TelemetryReport::decode(schema0));
    // Values beyond 32 bits saturate instead of wrapping; truncating 2^40 would give 0.
    EXPECT_EQ(clampUs(1ULL << 40), 0xFFFFFFFFu);
}
