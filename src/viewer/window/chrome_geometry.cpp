/*
 * Computes where the viewer's chrome goes, as pure functions that keep no state. The edge tab and
 * edge panel share one pattern: pick a width between a minimum and what the view allows, centre it
 * on `edgePos`, then clamp it into the view. A drag runs the other way, turning a clamped position
 * back into an `edgePos` that edgeTabLayout can take.
 */
#include "viewer/window/chrome_geometry.h"

#include <algorithm>
#include <cmath>

namespace ovrin::viewer::chrome {

QRect toTopDown(const Rect& r, double containerHeight) {
    // The top edge in upward coordinates is y + height; its distance from the container's top is
    // Qt's y. In a container 600 high, y = 560 with height 40 gives 0.
    const double top = containerHeight - (r.y + r.height);
    return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(top)),
                 static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

Size pillSize(double contentWidth, bool hasTitle, bool darkSurface) {
    return {std::ceil(contentWidth) + (hasTitle ? 14 : 12), darkSurface ? 28.0 : 24.0};
}

Size tabSize(double contentWidth, bool darkSurface) {
    return {std::ceil(contentWidth) + 18, darkSurface ? 26.0 : 22.0};
}

ToastFrames toastLayout(double labelWidth, double labelHeight, double viewWidth,
                        double viewHeight) {
    // The floor of 120 applies to the cap, not to the toast, so a short label still gives a
    // narrower one. In a view under 120 wide the toast can be wider than the view, and its x turns
    // negative.
    const double width = std::min(std::ceil(labelWidth) + 28, std::max(viewWidth - 40, 120.0));
    const double height = std::ceil(labelHeight) + 14;
    ToastFrames f;
    f.frame = {std::round((viewWidth - width) / 2),
               std::max(std::round(viewHeight - height - 56), 16.0), width, height};
    f.label = {14, 7, width - 28, height - 14};
    return f;
}

std::optional<EdgeTabFrames> edgeTabLayout(double viewWidth, double viewHeight, double edgePos,
                                           std::optional<double> statsLabelWidth) {
    // Written as !(x > 0) so that NaN is refused as well as zero and negatives.
    if (!(viewWidth > 0) || !(viewHeight > 0)) return std::nullopt;
    EdgeTabFrames f;
    double w = kEdgeTabWidth;
    double h = kEdgeTabHeight;
    if (statsLabelWidth) {
        h = kEdgeTabHeightWithStats;
        // For a view 1000 wide and a label of 200 this is min(984, 228) = 228. The label frame
        // below then gets 228 - 24 = 204 and ends at 212, where the chevron starts.
        w = std::min(std::max(kEdgeTabWidth, viewWidth - kEdgeReservedWidth),
                     std::max(kEdgeTabWidth, std::ceil(*statsLabelWidth) + 28));
    }
    const double x =
        std::min(std::max(viewWidth * edgePos - w / 2, 0.0), std::max(viewWidth - w, 0.0));
    w = std::round(w);
    f.frame = {std::round(x), viewHeight - h, w, h};
    if (statsLabelWidth) {
        f.label = Rect{8, std::round((h - 15) / 2), std::max(w - 24, 0.0), 15};
        f.chevron = {w - 16, std::round((h - 10) / 2), 10, 10};
    } else {
        f.chevron = {std::round((w - 12) / 2), std::round((h - 8) / 2), 12, 8};
    }
    return f;
}

// Inverse of the width rule in edgeTabLayout; the 28 must stay the same in both. A view 1000 wide
// leaves 956.
double edgeTabLabelRoom(double viewWidth) {
    return std::max(kEdgeTabWidth, viewWidth - kEdgeReservedWidth) - 28;
}

std::optional<Rect> edgePanelLayout(double viewWidth, double viewHeight, double edgePos,
                                    double fittingWidth) {
    if (!(viewWidth > 0) || !(viewHeight > 0)) return std::nullopt;
    const double w = std::min(std::max(viewWidth - kEdgeReservedWidth, kEdgePanelMinWidth),
                              std::max(fittingWidth, kEdgePanelMinWidth));
    // The right limit never falls below the margin, so a view too narrow for the panel pins it at
    // x = 8 and lets it run past the right edge.
    const double x = std::min(std::max(viewWidth * edgePos - w / 2, kEdgePanelMargin),
                              std::max(viewWidth - w - kEdgePanelMargin, kEdgePanelMargin));
    return Rect{std::round(x), viewHeight - kEdgePanelHeight, std::round(w), kEdgePanelHeight};
}

double edgePanelRoom(double viewWidth, const std::optional<Rect>& open) {
    const double room = std::max(viewWidth - kEdgeReservedWidth, kEdgePanelMinWidth);
    if (!open) return room;
    return std::min(room, std::max(open->x + open->width - kEdgePanelMargin, open->width));
}

std::optional<Rect> edgePanelKeepLayout(double viewWidth, double viewHeight, double fittingWidth,
                                        const Rect& open) {
    if (!(viewWidth > 0) || !(viewHeight > 0)) return std::nullopt;
    // With `open` at x = 200 and 500 wide in a view 1000 wide, the right edge stays at 700. Asking
    // for 600 moves x to 100; asking for 900 is cut to 692, which puts x at 8.
    const double w = std::min(edgePanelRoom(viewWidth, open),
                              std::max({fittingWidth, open.width, kEdgePanelMinWidth}));
    return Rect{std::round(open.x + open.width - w), viewHeight - kEdgePanelHeight, std::round(w),
                kEdgePanelHeight};
}

bool edgeDragPassesThreshold(double dx) {
    return std::abs(dx) > kEdgeDragThreshold;
}

// `dx` is the whole movement since the press, not a step. With a start of 472, a 56 wide tab and a
// view of 1000, dx = 600 stops at x = 944 and gives (944 + 28) / 1000 = 0.972. The width of at
// least 1 prevents division by zero.
EdgeDragStep edgeDragStep(double startFrameX, double dx, double viewWidth, double frameWidth) {
    const double width = std::max(viewWidth, 1.0);
    const double x = std::min(std::max(startFrameX + dx, 0.0), std::max(width - frameWidth, 0.0));
    return {x, clampEdgePos((x + frameWidth / 2) / width)};
}

double clampEdgePos(double edgePos) {
    // std::clamp would pass a NaN through, because its comparisons with NaN are false.
    if (std::isnan(edgePos)) return 0.5;
    return std::clamp(edgePos, 0.0, 1.0);
}

}  // namespace ovrin::viewer::chrome
