/*
 * Draws a tool of the UI model as a flat button with an icon, a title or both. configure() copies
 * out of the tool what the owner and the painting need; applyAppearance() reduces surface,
 * highlight and hover to one tint and one background, which paintEvent() then draws. A change of
 * hover, highlight or palette therefore has to end in applyAppearance(), while a new symbol or
 * title needs just a new size hint and a repaint. The size hint and the painting both take their
 * width from contentWidth(), so they agree on the layout.
 */
#include "viewer/window/chrome_pill_button.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "viewer/window/chrome_geometry.h"
#include "viewer/window/chrome_icons.h"
#include "viewer/window/chrome_style.h"

namespace ovrin::viewer {
namespace {

// In logical pixels, like the icon box; contentWidth() and paintEvent() must use the same gap or
// the content sits off centre.
constexpr double kIconTitleGap = 4;

}  // namespace

std::optional<std::string> menuKindForTool(std::string_view toolName) {
    if (toolName == "quality") return "quality";
    if (toolName == "keys") return "keys";
    if (toolName == "more") return "full";
    return std::nullopt;
}

QString symbolNameForTool(std::string_view toolName, bool active) {
    struct Row {
        std::string_view tool;
        const char* off;
        const char* on;
    };
    static constexpr Row kRows[] = {
        {"quality", "slider.horizontal.3", "slider.horizontal.3"},
        {"keys", "keyboard", "keyboard"},
        {"game", "gamecontroller", "gamecontroller.fill"},
        {"audio", "speaker.slash", "speaker.wave.2"},
        {"stats", "chart.bar", "chart.bar.fill"},
        {"fullscreen", "arrow.up.left.and.arrow.down.right", "arrow.down.right.and.arrow.up.left"},
        {"minimize", "minus", "minus"},
        {"disconnect", "power", "power"},
        {"more", "ellipsis.circle", "ellipsis.circle"},
    };
    for (const auto& r : kRows) {
        if (r.tool == toolName) return QString::fromLatin1(active ? r.on : r.off);
    }
    return QStringLiteral("circle");
}

std::vector<ViewerMenuEntry> overflowMenuEntries(const std::vector<ViewerToolDef>& hidden,
                                                 const ViewerUIModel& model) {
    std::vector<ViewerMenuEntry> entries;
    for (const ViewerToolDef& tool : hidden) {
        if (const auto kind = menuKindForTool(tool.tool)) {
            // A tool that stands for a menu gets no command row as a substitute: when the model
            // lacks that menu or has it empty, the tool is left out of the list.
            auto menu = model.menus.find(*kind);
            if (menu != model.menus.end() && !menu->second.empty())
                entries.push_back(ViewerMenuEntry::sub(tool.label, menu->second));
        } else {
            entries.push_back(
                ViewerMenuEntry::item(tool.label, tool.id, tool.active, tool.id.has_value()));
        }
    }
    return entries;
}

// toolName_ is declared before dangerHover_ in the class and so is initialised first. The
// comparison has to read the member, because the parameter has already been moved from.
ChromePillButton::ChromePillButton(std::string toolName, const QString& title, bool darkSurface,
                                   QWidget* parent)
    : QAbstractButton(parent),
      toolName_(std::move(toolName)),
      darkSurface_(darkSurface),
      dangerHover_(toolName_ == "disconnect") {
    setFocusPolicy(Qt::NoFocus);
    setFont(chrome::systemFont(12));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Hover is kept in hovered_ by the enter and leave events, which repaint through
    // applyAppearance(), so Qt need not add repaints of its own.
    setAttribute(Qt::WA_Hover, false);
    setTitle(title);
    applyAppearance();
}

// toolName_ and dangerHover_ keep their values from the constructor, so the tool passed here
// should be the one the pill was made for.
void ChromePillButton::configure(const ViewerToolDef& tool) {
    cmdId_ = tool.id;
    menuKind_ = menuKindForTool(tool.tool);
    title_ = QString::fromStdString(tool.label);
    setAccessibleName(title_);
    symbol_ = symbolNameForTool(tool.tool, tool.active);
    // The box that setSymbol() gives for its default size: 12 + 2.
    iconBox_ = 14;
    // Only these two tools mark their on state with the highlight; the others by the symbol.
    isActiveHighlight_ = tool.active && (tool.tool == "game" || tool.tool == "stats");
    setToolTip(chrome::plainToolTip(title_));
    updateGeometry();
    applyAppearance();
}

void ChromePillButton::setSymbol(const QString& symbolName, int pointSize) {
    symbol_ = symbolName;
    iconBox_ = pointSize + 2;
    updateGeometry();
    update();
}

void ChromePillButton::setTitle(const QString& title) {
    // Kept out of QAbstractButton::setText, which would turn an '&' into a keyboard shortcut.
    title_ = title;
    setAccessibleName(title);
    updateGeometry();
    update();
}

// The order of the cases is the priority of the states. On the light surface the highlight wins
// over hover, so pointing at a highlighted pill changes nothing, and dangerHover_ has no effect;
// on the dark one the danger colours come before both.
void ChromePillButton::applyAppearance() {
    using namespace chrome;
    const QPalette& pal = palette();
    if (!darkSurface_) {
        if (isActiveHighlight_) {
            tint_ = accentColor(pal);
            background_ = withAlpha(accentColor(pal), 0.16);
        } else if (hovered_) {
            tint_ = labelColor(pal);
            background_ = withAlpha(labelColor(pal), 0.08);
        } else {
            tint_ = labelColor(pal);
            background_ = Qt::transparent;
        }
    } else if (dangerHover_ && hovered_) {
        tint_ = Qt::white;
        background_ = srgb(0.77, 0.17, 0.11, 0.95);
    } else if (isActiveHighlight_) {
        tint_ = srgb(0.38, 0.80, 1.00);
        background_ = srgb(0.15, 0.25, 0.36, 0.95);
    } else if (hovered_) {
        tint_ = grey(0.96);
        background_ = grey(1.0, 0.14);
    } else {
        tint_ = grey(0.90);
        background_ = Qt::transparent;
    }
    update();
}

bool ChromePillButton::hasIcon() const {
    return hasChromeSymbol(symbol_);
}

double ChromePillButton::contentWidth() const {
    const double text = title_.isEmpty() ? 0 : QFontMetricsF(font()).horizontalAdvance(title_);
    // A symbol name without a resource counts as no icon, so the title is not pushed aside by an
    // empty box. With a box of 14 and a title 30 wide the result is 14 + 4 + 30 = 48, without the
    // icon 30, without the title 14.
    if (!hasIcon()) return text;
    return iconBox_ + (title_.isEmpty() ? 0 : kIconTitleGap + text);
}

QSize ChromePillButton::sizeHint() const {
    const auto s = chrome::pillSize(contentWidth(), !title_.isEmpty(), darkSurface_);
    return QSize(static_cast<int>(s.width), static_cast<int>(s.height));
}

void ChromePillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (background_.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(background_);
        p.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    // A pressed pill dims its content, a disabled one more so.
    QColor ink = tint_;
    if (!isEnabled()) {
        // Multiplied, not set, so a tint that is already translucent keeps its proportion;
        // disabled is tested before pressed, so the two factors never combine.
        ink.setAlphaF(ink.alphaF() * 0.35f);
    } else if (isDown()) {
        ink.setAlphaF(ink.alphaF() * 0.6f);
    }
    const double content = contentWidth();
    // Starts on a whole logical pixel: a pill 60 wide with content of 43 has 8.5 to spare on each
    // side and begins at 9.
    double x = std::round((width() - content) / 2);
    // The icon is rendered anew at each paint, in the dimmed ink and for the current pixel ratio,
    // so there is no cached image to refresh when either changes.
    if (hasIcon()) {
        const QPixmap icon =
            chromeSymbol(symbol_, QSize(iconBox_, iconBox_), ink, devicePixelRatioF());
        const int y = (height() - iconBox_) / 2;
        p.drawPixmap(QPointF(x, y), icon);
        x += iconBox_ + kIconTitleGap;
    }
    if (!title_.isEmpty()) {
        p.setFont(font());
        p.setPen(ink);
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
    }
}

void ChromePillButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // Tracking only counts while the window is the active one.
    if (!isActiveWindow()) return;
    hovered_ = true;
    applyAppearance();
}

void ChromePillButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    // Entering an inactive window left hovered_ false, so there is nothing to undo. A hover that
    // did begin is cleared even if the window has become inactive since.
    if (!hovered_) return;
    hovered_ = false;
    applyAppearance();
}

void ChromePillButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // On the light surface the colours are copies taken from the palette and would otherwise stay
    // those of the old one.
    if (event->type() == QEvent::PaletteChange) applyAppearance();
}

}  // namespace ovrin::viewer
