// Every control-channel reader on arbitrary bytes, plus the stream parser in odd chunks.
#include "wire/control.h"

using namespace ovrin;
using namespace ovrin::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan in(data, size);
    (void)Hello::decode(in);
    (void)Hello::peekVersion(in);
    if (auto a = HelloAck::decode(in)) (void)a->encode();
    (void)KeyEvent::decode(in);
    (void)MouseButton::decode(in);
    (void)ScrollEvent::decode(in);
    (void)CursorShape::decode(in);
    (void)CursorSet::decode(in);
    (void)ClipboardText::decode(in);
    (void)Bye::decode(in);
    (void)RateUpdate::decode(in);
    (void)WindowVisibility::decode(in);
    (void)Viewport::decode(in);
    (void)StreamSize::decode(in);
    ControlFrameParser p;
    // The first byte also picks the chunk length, 1 to 7: a value of 9 gives 3-byte chunks. Empty
    // input takes 1, so data[0] is not read.
    size_t chunk = size ? (data[0] % 7) + 1 : 1;
    for (size_t i = 0; i < size; i += chunk) {
        // The last chunk is cut to what is left, so 10 bytes in threes end with a chunk of 1.
        p.feed(in.subspan(i, std::min(chunk, size - i)));
        while (p.next()) {
        }
    }
    return 0;
}
