/*
 * Translates wire scancodes to macOS keycodes and Linux evdev codes. One constant table holds all
 * three numbers per key; a pair array and a hash index are each built from it on first use and
 * then only read. A key is therefore added or changed in the table alone, and both lookups follow.
 */
#include "wire/keymap.h"

#include <array>
#include <unordered_map>

namespace ovrin::wire {

namespace {

// One table row. The table's length is written by hand: with fewer rows than that it still
// compiles, but the rest become all-zero rows and scancode 0 would count as a key.
struct Key {
    uint16_t scancode;
    uint16_t mac;
    uint16_t evdev;
};

// Scancode, macOS virtual keycode, evdev code. Set-1 codes 0x01..0x58 equal their evdev codes.
constexpr std::array<Key, 121> kKeys{{
    {0x01, 53, 1},      {0x02, 18, 2},      {0x03, 19, 3},      {0x04, 20, 4},
    {0x05, 21, 5},      {0x06, 23, 6},      {0x07, 22, 7},      {0x08, 26, 8},
    {0x09, 28, 9},      {0x0A, 25, 10},     {0x0B, 29, 11},     {0x0C, 27, 12},
    {0x0D, 24, 13},     {0x0E, 51, 14},     {0x0F, 48, 15},     {0x10, 12, 16},
    {0x11, 13, 17},     {0x12, 14, 18},     {0x13, 15, 19},     {0x14, 17, 20},
    {0x15, 16, 21},     {0x16, 32, 22},     {0x17, 34, 23},     {0x18, 31, 24},
    {0x19, 35, 25},     {0x1A, 33, 26},     {0x1B, 30, 27},     {0x1C, 36, 28},
    {0x1D, 59, 29},     {0x1E, 0, 30},      {0x1F, 1, 31},      {0x20, 2, 32},
    {0x21, 3, 33},      {0x22, 5, 34},      {0x23, 4, 35},      {0x24, 38, 36},
    {0x25, 40, 37},     {0x26, 37, 38},     {0x27, 41, 39},     {0x28, 39, 40},
    {0x29, 50, 41},     {0x2A, 56, 42},     {0x2B, 42, 43},     {0x2C, 6, 44},
    {0x2D, 7, 45},      {0x2E, 8, 46},      {0x2F, 9, 47},      {0x30, 11, 48},
    {0x31, 45, 49},     {0x32, 46, 50},     {0x33, 43, 51},     {0x34, 47, 52},
    {0x35, 44, 53},     {0x36, 60, 54},     {0x37, 67, 55},     {0x38, 58, 56},
    {0x39, 49, 57},     {0x3A, 57, 58},     {0x3B, 122, 59},    {0x3C, 120, 60},
    {0x3D, 99, 61},     {0x3E, 118, 62},    {0x3F, 96, 63},     {0x40, 97, 64},
    {0x41, 98, 65},     {0x42, 100, 66},    {0x43, 101, 67},    {0x44, 109, 68},
    {0x45, 71, 69},     {0x46, 107, 70},    {0x47, 89, 71},     {0x48, 91, 72},
    {0x49, 92, 73},     {0x4A, 78, 74},     {0x4B, 86, 75},     {0x4C, 87, 76},
    {0x4D, 88, 77},     {0x4E, 69, 78},     {0x4F, 83, 79},     {0x50, 84, 80},
    {0x51, 85, 81},     {0x52, 82, 82},     {0x53, 65, 83},     {0x56, 10, 86},
    {0x57, 103, 87},    {0x58, 111, 88},    {0x64, 105, 183},   {0x65, 107, 184},
    {0x66, 113, 185},   {0x67, 106, 186},   {0x68, 64, 187},    {0x69, 79, 188},
    {0x6A, 80, 189},    {0x6B, 90, 190},    {0x70, 104, 93},    {0x73, 94, 89},
    {0x7B, 102, 94},    {0x7D, 93, 124},    {0x7E, 95, 121},    {0xE01C, 76, 96},
    {0xE01D, 62, 97},   {0xE020, 74, 113},  {0xE02E, 73, 114},  {0xE030, 72, 115},
    {0xE035, 75, 98},   {0xE037, 105, 99},  {0xE038, 61, 100},  {0xE047, 115, 102},
    {0xE048, 126, 103}, {0xE049, 116, 104}, {0xE04B, 123, 105}, {0xE04D, 124, 106},
    {0xE04F, 119, 107}, {0xE050, 125, 108}, {0xE051, 121, 109}, {0xE052, 114, 110},
    {0xE053, 117, 111}, {0xE05B, 55, 125},  {0xE05C, 54, 126},  {0xE05D, 110, 127},
    {0xE11D, 113, 119},
}};

// Keeps table order and lives until the process ends, so the span handed out stays valid.
// Scancodes are unique but mac codes are not: 105 stands at both 0x64 and 0xE037, and 107 at 0x46
// and 0x65, so a reverse mapping has to choose one.
const std::array<std::pair<uint16_t, uint16_t>, kKeys.size()>& macPairs() {
    static const auto pairs = [] {
        std::array<std::pair<uint16_t, uint16_t>, kKeys.size()> out{};
        for (size_t i = 0; i < kKeys.size(); ++i) out[i] = {kKeys[i].scancode, kKeys[i].mac};
        return out;
    }();
    return pairs;
}

const std::unordered_map<uint16_t, const Key*>& byScancode() {
    // A host session injects the keys that arrive until the process ends, also while it exits:
    // never destroyed.
    static const auto* map = [] {
        auto* m = new std::unordered_map<uint16_t, const Key*>();
        // The map points into the constant table, which outlives it. emplace keeps the first row
        // if a scancode is ever listed twice.
        for (const auto& k : kKeys) m->emplace(k.scancode, &k);
        return m;
    }();
    return *map;
}

}  // namespace

std::span<const std::pair<uint16_t, uint16_t>> scancodeToMacKeyTable() {
    return macPairs();
}

// An absent key is nullopt rather than 0, because 0 is a real mac keycode: 0x1E maps to it.
std::optional<uint16_t> scancodeToMacKey(uint16_t scancode) {
    auto it = byScancode().find(scancode);
    if (it == byScancode().end()) return std::nullopt;
    return it->second->mac;
}

// The prefix is part of the key: 0x1D gives 29 while 0xE01D gives 97. Gaps in the table, such as
// 0x54, give nullopt.
std::optional<uint16_t> scancodeToEvdev(uint16_t scancode) {
    auto it = byScancode().find(scancode);
    if (it == byScancode().end()) return std::nullopt;
    return it->second->evdev;
}

}  // namespace ovrin::wire
