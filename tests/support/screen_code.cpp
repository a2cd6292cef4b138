/*
 * Turns a frame number into rectangles to paint and reads it back from a picture. The caller
 * paints what fills returns; locate finds the bar in a picture and derives position and scale from
 * it, and read samples the blocks above the bar with that placement. To grab less, pass the result
 * of area to within and read the smaller picture with the placement it returns.
 */
#include "support/screen_code.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ovrin::test::screen_code {

namespace {

bool nearBar(uint32_t rgb) {
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Wide limits let a bar blurred by scaling or compression still match, while white fails on
    // green.
    return r > 180 && b > 180 && g < 80;
}

int luma(uint32_t rgb) {
    return (((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF)) / 3;
}

}  // namespace

std::vector<std::pair<Rect, uint32_t>> fills(int n) {
    std::vector<std::pair<Rect, uint32_t>> out;
    out.push_back({{kLeft, kBarTop, kRowWidth, kBarHeight}, kBarRgb});
    for (int b = 0; b < 2 * kBits; ++b) {
        bool bit = (n >> (b % kBits)) & 1;
        // For n = 5, blocks 0 and 2 are white in the first half, and blocks 16 and 18 are black in
        // the second.
        if (b >= kBits) bit = !bit;
        out.push_back({{kLeft + b * kBlock, kCodeTop, kBlock, kBlock}, bit ? 0xFFFFFFu : 0u});
    }
    return out;
}

Rect Placement::area() const {
    const int margin = 4;
    const int x = static_cast<int>(std::floor(left)) - margin;
    // top is the bar's edge and the blocks start 24 rows higher: at top 100 and scale 0.5 they
    // start at 88, and the margin makes it 84.
    const int y = static_cast<int>(std::floor(top - (kBarTop - kCodeTop) * scale)) - margin;
    const int w = static_cast<int>(std::ceil(kRowWidth * scale)) + 2 * margin;
    const int h =
        static_cast<int>(std::ceil((kBarTop - kCodeTop + kBarHeight) * scale)) + 2 * margin;
    return {std::max(x, 0), std::max(y, 0), w, h};
}

Placement Placement::within(const Rect& grabbed) const {
    return {left - grabbed.x, top - grabbed.y, scale};
}

std::optional<Placement> locate(const Picture& picture) {
    // A run at least this long: a fifth of the row's width.
    const int minRun = kRowWidth / 5;
    for (int y = 0; y < picture.height; ++y) {
        int runStart = -1, bestStart = -1, bestLen = 0;
        // One step past the right edge counts as off, which closes a run that touches the edge.
        for (int x = 0; x <= picture.width; ++x) {
            const bool on = x < picture.width && nearBar(picture.at(x, y));
            if (on && runStart < 0) runStart = x;
            if (!on && runStart >= 0) {
                if (x - runStart > bestLen) {
                    bestLen = x - runStart;
                    bestStart = runStart;
                }
                runStart = -1;
            }
        }
        if (bestLen >= minRun)
            return Placement{double(bestStart), double(y), bestLen / double(kRowWidth)};
    }
    return std::nullopt;
}

int read(const Picture& picture, const Placement& at) {
    int code = 0, check = 0;
    // The middle of the blocks is 14 unscaled rows above the bar: 24 less half a block.
    const double cy = at.top - (kBarTop - kCodeTop - kBlock / 2.0) * at.scale;
    for (int b = 0; b < 2 * kBits; ++b) {
        const double cx = at.left + (b * kBlock + kBlock / 2.0) * at.scale;
        int sum = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = static_cast<int>(std::lround(cx)) + dx;
                const int y = static_cast<int>(std::lround(cy)) + dy;
                if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return -1;
                sum += luma(picture.at(x, y));
                ++n;
            }
        // The mean of nine pixels around the centre evens out noise and stays clear of blurred
        // block edges.
        const bool bit = sum / n > 128;
        if (b < kBits)
            code |= bit << b;
        else
            check |= bit << (b - kBits);
    }
    // 5 pairs with 0xFFFA. An all-black row gives 0 and 0, so it is rejected rather than read as
    // frame 0.
    return (code ^ check) == 0xFFFF ? code : -1;
}

}  // namespace ovrin::test::screen_code
