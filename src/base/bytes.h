#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Little-endian reader over bytes it does not own. Every read is bounds-checked: when too few
// bytes remain the result is empty and the position stays where it was. Wire input is hostile;
// nothing here allocates more than the bytes that are actually present.
class ByteReader {
  public:
    explicit ByteReader(ByteSpan data, size_t pos = 0)
        : data_(data), pos_(pos > data.size() ? data.size() : pos) {}

    std::optional<uint8_t> u8();
    std::optional<uint16_t> u16();
    std::optional<uint32_t> u32();
    std::optional<uint64_t> u64();
    std::optional<int16_t> i16();
    // u8 length + that many bytes, decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
    std::optional<std::string> str8();
    // The next n bytes, borrowed.
    std::optional<ByteSpan> bytes(uint64_t n);
    bool skip(uint64_t n);

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    ByteSpan rest() const { return data_.subspan(pos_); }

  private:
    bool has(uint64_t n) const { return n <= data_.size() - pos_; }
    uint64_t le(size_t n);

    ByteSpan data_;
    size_t pos_;
};

// Little-endian writer that appends to a growable buffer.
class ByteWriter {
  public:
    ByteWriter() = default;
    explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

    ByteWriter& u8(uint8_t v);
    ByteWriter& u16(uint16_t v);
    ByteWriter& u32(uint32_t v);
    ByteWriter& u64(uint64_t v);
    ByteWriter& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    // str8: one length byte, then the UTF-8 bytes cut to at most 255 at a character boundary.
    ByteWriter& string(std::string_view text);
    ByteWriter& raw(ByteSpan bytes);
    ByteWriter& raw(std::string_view bytes);

    const Bytes& data() const { return buf_; }
    Bytes& data() { return buf_; }
    size_t size() const { return buf_.size(); }
    Bytes take() { return std::move(buf_); }

  private:
    Bytes buf_;
};

// A number held wider than its wire field, as the field's nearest value: below 0 as 0, above the
// field's largest as that largest.
constexpr uint16_t clampU16(int64_t v) {
    return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}
constexpr uint32_t clampU32(int64_t v) {
    return static_cast<uint32_t>(v < 0 ? 0 : v > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : v);
}

// The str8 cut: at most 255 bytes; when byte 255 is not ASCII the character it belongs to is
// removed whole (even one that ends exactly at byte 255).
std::string_view str8Cut(std::string_view text);

}  // namespace ovrin
