/*
 * Turns integers, strings and byte runs into little-endian wire bytes and back. The reader's
 * public calls check has() before they touch data_ and move pos_ only once the check has passed,
 * so a failed read can be followed by another at the same place. The writer appends to one buffer
 * and returns itself, so calls chain.
 */
#include "base/bytes.h"

#include "base/utf8.h"

namespace ovrin {

// Does no bounds check of its own: the caller must have passed has(n), with n at most 8. Bytes 34
// 12 (hex) give 0x34 | 0x12 << 8 = 0x1234.
uint64_t ByteReader::le(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
}

std::optional<uint8_t> ByteReader::u8() {
    if (!has(1)) return std::nullopt;
    return static_cast<uint8_t>(le(1));
}
std::optional<uint16_t> ByteReader::u16() {
    if (!has(2)) return std::nullopt;
    return static_cast<uint16_t>(le(2));
}
std::optional<uint32_t> ByteReader::u32() {
    if (!has(4)) return std::nullopt;
    return static_cast<uint32_t>(le(4));
}
std::optional<uint64_t> ByteReader::u64() {
    if (!has(8)) return std::nullopt;
    return le(8);
}
std::optional<int16_t> ByteReader::i16() {
    auto v = u16();
    if (!v) return std::nullopt;
    return static_cast<int16_t>(*v);
}

std::optional<std::string> ByteReader::str8() {
    if (!has(1)) return std::nullopt;
    uint8_t len = data_[pos_];
    // Length byte and text are checked together before either is consumed: a length of 5 with 3
    // bytes behind it leaves pos_ on the length byte.
    if (!has(1ULL + len)) return std::nullopt;
    ++pos_;
    auto raw = data_.subspan(pos_, len);
    pos_ += len;
    return utf8Repair(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::optional<ByteSpan> ByteReader::bytes(uint64_t n) {
    if (!has(n)) return std::nullopt;
    auto s = data_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
}

bool ByteReader::skip(uint64_t n) {
    if (!has(n)) return false;
    pos_ += static_cast<size_t>(n);
    return true;
}

ByteWriter& ByteWriter::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}
ByteWriter& ByteWriter::u16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}
ByteWriter& ByteWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
ByteWriter& ByteWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

std::string_view str8Cut(std::string_view text) {
    if (text.size() <= 255) return text;
    // With a two-byte character at bytes 254 and 255 of a longer text, the loop drops its second
    // byte (n = 254) and the step after it the lead byte (n = 253).
    size_t n = 255;
    auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    if (byteAt(n - 1) < 0x80) return text.substr(0, n);
    while (n > 0 && byteAt(n - 1) >= 0x80 && byteAt(n - 1) <= 0xBF) --n;
    if (n > 0 && byteAt(n - 1) >= 0xC0) --n;
    return text.substr(0, n);
}

ByteWriter& ByteWriter::string(std::string_view text) {
    auto cut = str8Cut(text);
    u8(static_cast<uint8_t>(cut.size()));
    return raw(cut);
}

ByteWriter& ByteWriter::raw(ByteSpan bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return *this;
}
ByteWriter& ByteWriter::raw(std::string_view bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return *this;
}

}  // namespace ovrin
