#pragma once
// Pure layout of the viewer chrome (pills, display tabs, toast, edge tab and panel).
//
// Every function here works in bottom-up coordinates: the origin is the bottom-left corner of
// the containing view and y grows upward, the way the chrome's measures are written down. Qt
// places widgets top-down, so each caller converts once, with toTopDown(), right where a frame
// is applied. Sizes are logical pixels (one design point = one logical pixel). Rounding is to
// the nearest whole pixel with halves away from zero (std::round).
#include <QRect>
#include <optional>

namespace ovrin::viewer::chrome {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;  // bottom edge, measured upward from the container's bottom
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// The single flip to Qt: a bottom-up rect inside a container `containerHeight` high becomes a
// top-down QRect. Values are expected whole already; they are rounded, not truncated.
QRect toTopDown(const Rect& r, double containerHeight);

// Pill button: the platform's own content width (icon, gap, title) rounded up, plus 14 with a
// title or 12 without; 28 high on the dark panel, 24 on the light toolbar.
Size pillSize(double contentWidth, bool hasTitle, bool darkSurface);

// Display tab: content width rounded up plus 18; 26 high on the dark panel, 22 on the toolbar.
Size tabSize(double contentWidth, bool darkSurface);

struct ToastFrames {
    Rect frame;  // in the superview
    Rect label;  // in the toast
    bool operator==(const ToastFrames&) const = default;
};
// The toast: centred, its top 56 below the top of a W × H view, its bottom at least 16 above the
// view's bottom; as wide as the label plus 28, capped at W - 40 but allowed 120 in any view.
ToastFrames toastLayout(double labelWidth, double labelHeight, double viewWidth, double viewHeight);

// Edge chrome constants.
inline constexpr double kEdgeTabWidth = 56;
inline constexpr double kEdgeTabHeight = 12;
inline constexpr double kEdgeTabHeightWithStats = 22;
inline constexpr double kEdgePanelHeight = 40;
inline constexpr double kEdgePanelMinWidth = 320;
inline constexpr double kEdgeReservedWidth = 16;
inline constexpr double kEdgePanelMargin = 8;
// A press on the collapsed tab becomes a drag once it has moved more than this far.
inline constexpr double kEdgeDragThreshold = 4;

struct EdgeTabFrames {
    Rect frame;                 // the chrome in its superview
    std::optional<Rect> label;  // in the tab; only with statistics
    Rect chevron;               // in the tab
    bool operator==(const EdgeTabFrames&) const = default;
};
// The collapsed tab at the top edge of a W × H view. `statsLabelWidth` is the statistics
// label's fitting width when statistics show, none otherwise. None when W or H is not positive.
std::optional<EdgeTabFrames> edgeTabLayout(double viewWidth, double viewHeight, double edgePos,
                                           std::optional<double> statsLabelWidth);

// The widest statistics label the collapsed tab can hold in a view `viewWidth` wide.
double edgeTabLabelRoom(double viewWidth);

// The open panel at the top edge: `fittingWidth` is what its row of controls asks for.
std::optional<Rect> edgePanelLayout(double viewWidth, double viewHeight, double edgePos,
                                    double fittingWidth);

// The widest the open panel can be in a view `viewWidth` wide: the view less its reserve; laid
// out again from `open` (see edgePanelKeepLayout), no wider than what lies left of its right
// edge up to the margin, and never narrower than it was.
double edgePanelRoom(double viewWidth, const std::optional<Rect>& open);

// The open panel laid out again while it stays open (new statistics, a pushed model) in a view
// as wide as when it was placed at `open`: as wide as the controls ask but never narrower than
// it was, and growing to the left only, so that its right-hand part, the pills, stays where it
// is under the pointer. Past the left margin it grows no more: the statistics, which show whole
// parts or none, give up room.
std::optional<Rect> edgePanelKeepLayout(double viewWidth, double viewHeight, double fittingWidth,
                                        const Rect& open);

// True once a press has moved far enough along the edge to count as a drag.
bool edgeDragPassesThreshold(double dx);

struct EdgeDragStep {
    double frameX = 0;   // the tab's new left edge
    double edgePos = 0;  // its centre as a fraction of the view's width, in [0, 1]
    bool operator==(const EdgeDragStep&) const = default;
};
// Where the tab goes when the pointer has moved dx since the press that found it at
// `startFrameX`: kept inside the view, the fraction derived from the clamped position.
EdgeDragStep edgeDragStep(double startFrameX, double dx, double viewWidth, double frameWidth);

// A model's edge position limited to [0, 1] (a NaN counts as the middle).
double clampEdgePos(double edgePos);

}  // namespace ovrin::viewer::chrome
