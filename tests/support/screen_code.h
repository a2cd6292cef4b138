#pragma once
// A frame number drawn on a host's screen and read back from a picture of wherever a viewer
// shows it, at any scale: one row of 16 black/white blocks for the number's bits and 16 for
// their complement, on a black band at the top of the screen, with a magenta bar under the row
// that tells where it lies and how wide it is shown.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ovrin::test::screen_code {

constexpr int kBlock = 20;
constexpr int kBits = 16;
constexpr int kLeft = 8;
constexpr int kCodeTop = 8;
constexpr int kBarTop = kCodeTop + kBlock + 4;
constexpr int kBarHeight = 8;
constexpr int kRowWidth = 2 * kBits * kBlock;
// The screen's top rows hold nothing but the code on black.
constexpr int kBandHeight = kBarTop + kBarHeight + 8;
constexpr uint32_t kBarRgb = 0xFF00FF;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// What to fill on the host's screen for frame `n` (its low 16 bits), in order: the bar, then
// every block, each white or black.
std::vector<std::pair<Rect, uint32_t>> fills(int n);

// A picture as 0xRRGGBB pixels, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// Where the bar lies in a picture (its left and top edge) and how the row is scaled there.
struct Placement {
    double left = 0, top = 0, scale = 1;
    // The rectangle holding the blocks and the bar, with a margin, for grabbing only that.
    Rect area() const;
    // The same placement seen from a grab of `area()`.
    Placement within(const Rect& grabbed) const;
};

// The bar in `picture`: the first row with a long enough run of magenta; none when there is
// no such row or the row shows narrower than a fifth of its size.
std::optional<Placement> locate(const Picture& picture);

// The frame number shown at `at`; -1 when the blocks do not read back (the check disagrees,
// or they lie outside the picture).
int read(const Picture& picture, const Placement& at);

}  // namespace ovrin::test::screen_code
