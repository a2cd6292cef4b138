/*
 * Pins the control channel's wire format with GoogleTest: literal bytes on one side, encoders and
 * decoders on the other. A message is encoded to a payload, wrapped in a frame with a
 * little-endian length and a type byte, then recovered by the incremental parser or by a blocking
 * socket read. The Hello and HelloAck handshake payloads are tested on their own, without a frame
 * around them. Decoders are also given short, overlong and extreme input, so the tests fix what is
 * refused as well as what is accepted. Each test builds its own state; only the socket test
 * depends on the order of its steps.
 */
#include "wire/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/clock.h"

using namespace ovrin;
using namespace ovrin::wire;

// Takes ints so one list can mix numbers and character literals. Each value is cut to its low 8
// bits, so an entry above 255 would change without any error.
static Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// The length counts the type byte plus the payload but not its own four bytes: an empty message
// has length 1, and two payload bytes give 3.
TEST(ControlFraming, FrameBytesAndLimits) {
    EXPECT_EQ(*controlFrame(ControlMessageType::KeyframeRequest, {}), hex({1, 0, 0, 0, 6}));
    Bytes p{0xAB, 0xCD};
    EXPECT_EQ(*controlFrame(ControlMessageType::Viewport, p), hex({3, 0, 0, 0, 14, 0xAB, 0xCD}));
    EXPECT_TRUE(controlFrame(1, Bytes(maxControlPayload)).has_value());
    EXPECT_FALSE(controlFrame(1, Bytes(maxControlPayload + 1)).has_value());
}

// The same stream fed in every chunk size down to one byte yields the same messages.
TEST(ControlFraming, ParserIsIndependentOfChunking) {
    Bytes stream;
    auto add = [&](uint8_t type, Bytes payload) {
        auto f = *controlFrame(type, payload);
        stream.insert(stream.end(), f.begin(), f.end());
    };
    add(6, {});
    add(9, {});
    add(3, KeyEvent{0xE04B, 1}.encode());
    add(200, {1, 2, 3});  // unknown type: still framed and handed over
    add(10, ClipboardText{std::string(3000, 'x')}.encode());
    // The five frames take 5 + 5 + 8 + 8 + 3006 = 3032 bytes, so the last two sizes deliver
    // everything in one feed. A chunk of 64 carries four whole frames (26 bytes) and the start of
    // the fifth, while sizes below 5 split even the headers.
    for (size_t chunk : {1, 2, 3, 5, 7, 64, 4096, 100000}) {
        ControlFrameParser p;
        std::vector<ControlMessage> got;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            size_t n = std::min(chunk, stream.size() - i);
            // The parser is drained after every feed, since one chunk may complete several
            // messages or none; the bytes of an unfinished frame have to survive until the next
            // feed.
            ASSERT_TRUE(p.feed(ByteSpan(stream).subspan(i, n)));
            while (auto m = p.next()) got.push_back(std::move(*m));
        }
        // Must be an ASSERT: the indexing below would run past the vector if a message were
        // missing.
        ASSERT_EQ(got.size(), 5u) << chunk;
        EXPECT_EQ(got[0].type, 6);
        EXPECT_TRUE(got[0].payload.empty());
        EXPECT_EQ(got[1].type, 9);
        EXPECT_EQ(KeyEvent::decode(got[2].payload)->scancode, 0xE04B);
        EXPECT_EQ(got[3].type, 200);
        // 3000 characters plus the format byte that precedes clipboard text.
        EXPECT_EQ(got[4].payload.size(), 3001u);
    }
}

// Length 0 is refused because the type byte is always counted, so 1 is the smallest valid value.
// The other two lie just above the limit and at the top of the 32-bit range. The header alone
// triggers the failure, and the parser then yields nothing and reports that it failed.
TEST(ControlFraming, BadLengthsFailTheStream) {
    for (uint32_t len : {0u, 0x100001u, 0xFFFFFFFFu}) {
        ControlFrameParser p;
        Bytes head = ByteWriter().u32(len).u8(6).take();
        EXPECT_FALSE(p.feed(head)) << len;
        EXPECT_FALSE(p.next().has_value());
        EXPECT_TRUE(p.failed());
    }
    ControlFrameParser ok;
    EXPECT_TRUE(ok.feed(ByteWriter().u32(0x100000).u8(10).take()));  // the largest is fine
}

TEST(ControlFraming, BlockingReadOverASocket) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    auto f = *controlFrame(ControlMessageType::Viewport, Viewport{1920, 1080}.encode());
    ASSERT_EQ(sendAll(b.get(), f, 1000), IoStatus::ok);
    // The deadline is an absolute point on the monotonic clock, so each read has to compute a
    // fresh one.
    auto r = readControlMessage(a.get(), monotonicUs() + 1'000'000);
    ASSERT_EQ(r.status, ReadStatus::ok);
    EXPECT_EQ(r.message.type, 14);
    EXPECT_EQ(Viewport::decode(r.message.payload)->height, 1080);

    // L = 0x100000 is read in full; 0x100001 is refused before any body is read.
    Bytes big = *controlFrame(10, Bytes(maxControlPayload, 0));
    // The frame is about 1 MiB, more than a socket buffer can be counted on to hold, so the sender
    // needs its own thread while this one drains the other end.
    std::thread w([&] { sendAll(b.get(), big, 5000); });
    r = readControlMessage(a.get(), monotonicUs() + 5'000'000);
    // Join before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable terminates the process.
    w.join();
    ASSERT_EQ(r.status, ReadStatus::ok);
    EXPECT_EQ(r.message.payload.size(), maxControlPayload);

    // Only the five header bytes are sent, so the read must give its verdict from the length
    // without waiting for a body.
    sendAll(b.get(), ByteWriter().u32(0x100001).u8(10).take(), 1000);
    EXPECT_EQ(readControlMessage(a.get(), monotonicUs() + 1'000'000).status, ReadStatus::badLength);

    // Silence: one deadline for the whole frame. End of stream inside a frame reads as eof.
    EXPECT_EQ(readControlMessage(a.get(), monotonicUs() + 50'000).status, ReadStatus::timeout);
    // Length 9 promises a type and eight payload bytes, but only the type and one byte follow.
    // Closing the sending end then makes the reader see the end of the stream mid-frame.
    sendAll(b.get(), hex({9, 0, 0, 0, 10, 0}), 1000);
    b.reset();
    EXPECT_EQ(readControlMessage(a.get(), monotonicUs() + 1'000'000).status, ReadStatus::eof);
}

// Twenty fixed bytes come first, ending in a 16-bit password length, then the password. The
// viewport is an optional four-byte tail with no presence flag: 800x600 appends 0x0320 and 0x0258,
// low byte first.
TEST(Hello, BytesAtTheirOffsets) {
    Hello h;
    h.width = 1920;
    h.height = 1080;
    h.fps = 60;
    h.kbps = 20000;
    h.hevc = 1;
    h.flags = HelloFlags::audio | HelloFlags::clipboard | HelloFlags::telemetry;
    h.displayId = 0x01020304;
    h.password = "123456";
    Bytes expect = hex({2,    0, 0x80, 7, 0x38, 4, 60, 0,   0x20, 0x4E, 0,   0,   1,
                        0x0E, 4, 3,    2, 1,    6, 0,  '1', '2',  '3',  '4', '5', '6'});
    EXPECT_EQ(*h.encode(), expect);
    h.viewport = std::make_pair<uint16_t, uint16_t>(800, 600);
    Bytes withTail = expect;
    for (int b : {0x20, 3, 0x58, 2}) withTail.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(*h.encode(), withTail);
    h.viewport = std::make_pair<uint16_t, uint16_t>(800, 0);  // written only when both > 0
    EXPECT_EQ(*h.encode(), expect);

    auto back = Hello::decode(withTail);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->password, "123456");
    EXPECT_EQ(back->displayId, 0x01020304u);
    EXPECT_EQ(back->flags, 0x0E);
    EXPECT_EQ(Hello::decode(expect)->kbps, 20000u);
}

TEST(Hello, ShortAndOversizeInputs) {
    Hello h;
    h.password = "abc";
    Bytes b = *h.encode();
    EXPECT_FALSE(Hello::decode(ByteSpan(b).first(b.size() - 1)));  // password cut short
    // One byte less than the fixed part, so the password length itself is incomplete.
    EXPECT_FALSE(Hello::decode(ByteSpan(b).first(19)));
    // The version can be read from the first two bytes alone, even when the rest is too short to
    // decode.
    EXPECT_EQ(Hello::peekVersion(ByteSpan(b).first(2)), 2);
    EXPECT_FALSE(Hello::peekVersion(ByteSpan(b).first(1)));
    // The password length is a 16-bit field, so 65535 is the longest that fits; one more makes
    // encoding fail instead of shortening the text.
    h.password = std::string(65536, 'p');
    EXPECT_FALSE(h.encode().has_value());
    h.password = std::string(65535, 'p');
    EXPECT_TRUE(h.encode().has_value());
}

// Both clients build their Hello here: numbers wider than their fields ask for the field's
// nearest value, telemetry is always asked for, and a viewport with a side of 0 is left out.
TEST(Hello, ClientHelloClampsAndFlags) {
    HelloRequest r;
    r.width = 70000;
    r.height = -5;
    // The low 16 and low 32 bits of 1 << 40 are all zero, so plain truncation would give 0 for
    // both fps and kbps. The expected maximums therefore prove clamping.
    r.fps = 1LL << 40;
    r.kbps = 1LL << 40;
    r.hevc = true;
    r.cursorInVideo = true;
    r.displayId = 7;
    r.password = "pw";
    r.viewport = std::pair<int64_t, int64_t>{1LL << 20, 600};
    const Hello big = clientHello(r);
    EXPECT_EQ(big.width, 0xFFFF);
    EXPECT_EQ(big.height, 0);
    EXPECT_EQ(big.fps, 0xFFFF);
    EXPECT_EQ(big.kbps, 0xFFFFFFFFu);
    EXPECT_EQ(big.hevc, 1);
    EXPECT_EQ(big.flags, HelloFlags::cursorInVideo | HelloFlags::telemetry);
    EXPECT_EQ(big.displayId, 7u);
    EXPECT_EQ(big.password, "pw");
    EXPECT_EQ(big.viewport, (std::pair<uint16_t, uint16_t>{0xFFFF, 600}));

    HelloRequest small;
    small.audio = true;
    small.clipboard = true;
    EXPECT_EQ(clientHello(small).flags,
              HelloFlags::audio | HelloFlags::clipboard | HelloFlags::telemetry);
    // A side of -1 counts as 0 here, so it drops the viewport just as a literal 0 does.
    const std::pair<int64_t, int64_t> viewports[] = {{0, 600}, {800, 0}, {-1, 600}};
    for (auto v : viewports) {
        small.viewport = v;
        EXPECT_FALSE(clientHello(small).viewport) << v.first << "x" << v.second;
    }
}

TEST(HelloAck, BytesAndTolerance) {
    HelloAck a;
    a.token = 0xA1B2C3D4;
    a.udpPort = 47801;
    a.width = 1280;
    a.height = 720;
    a.fps = 60;
    a.kbps = 12000;
    a.hevc = 0;
    a.flags = 0x0A;
    a.displayId = 7;
    a.displays = {{7, 1280, 720, true, "A"}};
    a.hostName = "mac";
    a.hostOS = HostOS::linux_;
    Bytes expect = hex({0,    0xD4, 0xC3, 0xB2, 0xA1, 0xB9, 0xBA, 0, 5,   0xD0, 2,   60, 0, 0xE0,
                        0x2E, 0,    0,    0,    0x0A, 7,    0,    0, 0,   1,    7,   0,  0, 0,
                        0,    5,    0xD0, 2,    1,    1,    'A',  3, 'm', 'a',  'c', 2});
    EXPECT_EQ(a.encode(), expect);
    auto back = HelloAck::decode(expect);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->displays, a.displays);
    EXPECT_EQ(back->hostOS, 2);

    // Without the trailing OS byte: 0. Ending inside the display list: none.
    EXPECT_EQ(HelloAck::decode(ByteSpan(expect).first(expect.size() - 1))->hostOS, 0);
    // The display count sits at offset 23 and the one entry starts at 24, so 30 bytes hold its id
    // and width but not its height.
    EXPECT_FALSE(HelloAck::decode(ByteSpan(expect).first(30)));
    EXPECT_FALSE(HelloAck::decode({}));

    // A non-zero status is sent as a single byte with none of the other fields, and the decoder
    // has to accept that one byte as a complete answer.
    for (uint8_t st : {1, 2, 3}) {
        HelloAck r;
        r.status = st;
        EXPECT_EQ(r.encode(), Bytes{st});
        EXPECT_EQ(HelloAck::decode(r.encode())->status, st);
    }
}

// Each decoder must accept exactly its minimum, ignore extra trailing bytes and refuse one byte
// less. Tolerating a longer payload leaves room to append fields without breaking older decoders.
TEST(ControlMessages, MinimumLengthsTable) {
    struct Case {
        const char* name;
        size_t min;
        std::function<bool(ByteSpan)> decodes;
    } cases[] = {
        {"KeyEvent", 3, [](ByteSpan p) { return KeyEvent::decode(p).has_value(); }},
        {"MouseButton", 6, [](ByteSpan p) { return MouseButton::decode(p).has_value(); }},
        {"ScrollEvent", 4, [](ByteSpan p) { return ScrollEvent::decode(p).has_value(); }},
        {"CursorSet", 4, [](ByteSpan p) { return CursorSet::decode(p).has_value(); }},
        {"ClipboardText", 1, [](ByteSpan p) { return ClipboardText::decode(p).has_value(); }},
        {"RateUpdate", 12, [](ByteSpan p) { return RateUpdate::decode(p).has_value(); }},
        {"WindowVisibility", 1, [](ByteSpan p) { return WindowVisibility::decode(p).has_value(); }},
        {"Viewport", 4, [](ByteSpan p) { return Viewport::decode(p).has_value(); }},
        {"StreamSize", 8, [](ByteSpan p) { return StreamSize::decode(p).has_value(); }},
    };
    // Zeros suit every row, including ClipboardText, whose first byte must be format 0 to decode.
    Bytes zeros(32, 0);
    for (const auto& c : cases) {
        EXPECT_TRUE(c.decodes(ByteSpan(zeros).first(c.min))) << c.name;
        EXPECT_TRUE(c.decodes(ByteSpan(zeros).first(c.min + 5))) << c.name << " longer is accepted";
        // Guards the unsigned subtraction, which would wrap for a row with a minimum of 0.
        if (c.min > 0) {
            EXPECT_FALSE(c.decodes(ByteSpan(zeros).first(c.min - 1))) << c.name;
        }
    }
}

TEST(ControlMessages, LayoutsRoundTrip) {
    EXPECT_EQ(KeyEvent({0xE01D, 3}).encode(), hex({0x1D, 0xE0, 3}));
    EXPECT_EQ(MouseButton({1, 1, 32768, 65535}).encode(), hex({1, 1, 0, 0x80, 0xFF, 0xFF}));
    // Scroll deltas are signed 16-bit values in two's complement: -120 is 0xFF88, sent as 0x88,
    // 0xFF.
    EXPECT_EQ(ScrollEvent({-120, 240}).encode(), hex({0x88, 0xFF, 0xF0, 0}));
    EXPECT_EQ(ScrollEvent::decode(hex({0x88, 0xFF, 0xF0, 0}))->dx, -120);
    EXPECT_EQ(StreamSize({1280, 720, 0x01020304}).encode(), hex({0, 5, 0xD0, 2, 4, 3, 2, 1}));
    EXPECT_EQ(ClipboardText{"hi"}.encode(), hex({0, 'h', 'i'}));
    EXPECT_FALSE(ClipboardText::decode(hex({1, 'h', 'i'})));  // format 1 is ignored
    // A lone format byte is valid empty text, not a decoding failure.
    EXPECT_EQ(ClipboardText::decode(hex({0}))->text, "");
    EXPECT_EQ(WindowVisibility::decode(hex({7}))->visible, true);
    EXPECT_EQ(WindowVisibility::decode(hex({0}))->visible, false);
}

// Decoding gives a result even for an empty payload. The raw reason is kept whenever a byte is
// present, while known() answers only for recognised codes, so 7 is reported as a reason but not
// as a known one.
TEST(ControlMessages, ByeReportsWhatItFound) {
    EXPECT_FALSE(Bye::decode({}).reason.has_value());
    EXPECT_FALSE(Bye::decode({}).known());
    EXPECT_EQ(Bye::decode(hex({1})).known(), ByeReason::replaced);
    EXPECT_EQ(Bye::decode(hex({2})).known(), ByeReason::hostDisconnected);
    EXPECT_EQ(Bye::decode(hex({7})).reason, 7);
    EXPECT_FALSE(Bye::decode(hex({7})).known());
    EXPECT_EQ(Bye{2}.encode(), hex({2}));
}

TEST(ControlMessages, CursorShapeSizesIn64Bits) {
    // A 2x2 shape needs 2 * 2 * 4 = 16 pixel bytes, which follow a 12-byte header, 28 in total.
    CursorShape c{9, 1, 2, 2, 2, Bytes(16, 0x7F)};
    Bytes b = c.encode();
    EXPECT_EQ(b.size(), 28u);
    auto back = CursorShape::decode(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels.size(), 16u);
    b.push_back(1);  // a longer payload passes only w*h*4 pixel bytes
    EXPECT_EQ(CursorShape::decode(b)->pixels.size(), 16u);
    EXPECT_FALSE(CursorShape::decode(ByteSpan(b).first(27)));
    // 65535 x 65535 x 4 overflows 32 bits: must be refused, not wrapped.
    Bytes huge = ByteWriter().u32(1).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).take();
    // The dimensions call for 17,179,344,900 pixel bytes and only 64 follow. Held in a signed
    // 32-bit integer that size would become -524,284, which would pass a simple "enough bytes
    // left" comparison.
    huge.resize(huge.size() + 64);
    EXPECT_FALSE(CursorShape::decode(huge));
}

// The arguments are reason, fps, kbps and revision; the leading 1 is supplied by the helper.
// Reason codes without a name are printed with their number, so they stay identifiable.
TEST(RateUpdate, PayloadAndReasonNames) {
    EXPECT_EQ(rateUpdatePayload(3, 60, 20000, 7),
              hex({1, 3, 0x3C, 0, 0x20, 0x4E, 0, 0, 7, 0, 0, 0}));
    auto u = RateUpdate::decode(rateUpdatePayload(5, 30, 1000, 9));
    EXPECT_EQ(u->reason, 5);
    EXPECT_EQ(u->revision, 9u);
    EXPECT_EQ(adaptReasonName(0), "init");
    EXPECT_EQ(adaptReasonName(5), "rollback");
    EXPECT_EQ(adaptReasonName(255), "unknown(255)");
}
