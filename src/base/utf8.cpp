/*
 * Checks, repairs and escapes UTF-8 text with one shared decoder, sequenceAt. It reports either
 * the length of a well-formed sequence or how many bytes to skip, and its callers walk the text by
 * that amount. escapeControl runs the text through utf8Repair first and then decodes the result
 * again to judge code points.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstdio>

namespace ovrin {

namespace {

// Length of the well-formed sequence at s[i], or 0 when invalid; `consumed` is set to the
// length of the maximal valid prefix (at least 1) to skip on failure.
size_t sequenceAt(std::string_view s, size_t i, size_t& consumed, uint32_t* cp = nullptr) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    consumed = 1;
    if (c < 0x80) {
        if (cp) *cp = c;
        return 1;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    uint32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        v = c & 0x0F;
        // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
        // admit overlong forms, ED the surrogates, and F4 values above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        v = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        uint8_t t = b(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        v = (v << 6) | (t & 0x3F);
        // Keeps the skip length current in case the next byte fails. For E2 82 41 it is 2 when 41
        // is rejected, so the broken pair becomes one U+FFFD and 41 is read afresh as a letter.
        consumed = k + 1;
    }
    consumed = need;
    if (cp) *cp = v;
    return need;
}

}  // namespace

std::string utf8Repair(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t consumed;
        size_t n = sequenceAt(s, i, consumed);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += consumed;
        }
    }
    return out;
}

bool utf8Valid(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t consumed;
        size_t n = sequenceAt(s, i, consumed);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string escapeControl(std::string_view text) {
    std::string s = utf8Repair(text);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t consumed;
        uint32_t cp = 0;
        // The repaired text is well formed, so n is at least 1 here and the loop moves forward.
        size_t n = sequenceAt(s, i, consumed, &cp);
        char buf[16];
        if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
            out += buf;
        } else if (cp >= 0x80 && cp <= 0x9F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace ovrin
