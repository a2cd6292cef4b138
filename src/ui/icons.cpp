/*
 * Finds icon documents by paths such as "icons/sun.svg" and turns them into coloured pixmaps for
 * buttons and labels. ExtraIcons answers from the compiled-in assets, KitIcons from a directory,
 * and AppAssets asks the first before the second. render_icon() loads through AppAssets, writes
 * the colour into the SVG text and paints it. bind_icon() attaches an IconBinding to the widget,
 * which repeats that rendering at each theme change for as long as the widget lives.
 */
#include "ui/icons.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <functional>
#include <memory>

#include "ui/embedded_assets.h"
#include "ui/theme.h"

// The kit's icons are resources of this static library: registered by hand, since nothing
// refers to the generated registration code and the linker would drop it.
static void init_kit_resources() {
    // The static local makes the registration run once however often this is called.
    // Q_INIT_RESOURCE declares a function of the global namespace, so this helper has to stay
    // outside ovrin::ui.
    static const bool once = [] {
        Q_INIT_RESOURCE(kit_icons);
        return true;
    }();
    (void)once;
}

namespace ovrin::ui {

namespace {

constexpr std::string_view kitPrefix = "icons/";

// The compiled-in asset behind each of our icons, in table order.
constexpr const char* extraPaths[] = {"icons/monitor.svg", "icons/screen-share.svg",
                                      "icons/sun.svg", "icons/moon.svg", "icons/sun-moon.svg"};

}  // namespace

// The prefix is matched against the whole path, so "icons/sun" gives "icons/sun.svg" and
// "icons/sun-moon.svg", while an empty prefix gives the full table. The result keeps table order.
std::vector<std::string> ExtraIcons::list(std::string_view prefix) {
    std::vector<std::string> out;
    for (const char* p : extraPaths)
        if (std::string_view(p).starts_with(prefix)) out.emplace_back(p);
    return out;
}

// A path must be in extraPaths and also among the embedded assets. Other embedded files, such as
// the theme document, are therefore not served as icons.
std::optional<QByteArray> ExtraIcons::load(std::string_view path) {
    for (const char* p : extraPaths) {
        if (path != p) continue;
        for (const auto& a : embedded_assets())
            if (path == a.path)
                return QByteArray(reinterpret_cast<const char*>(a.data), qsizetype(a.size));
    }
    return std::nullopt;
}

KitIcons KitIcons::installed() {
    // The resource path below can be read only once the resources are registered.
    init_kit_resources();
    return KitIcons(":/ovrin/kit");
}

Result<std::vector<std::string>> KitIcons::list(std::string_view prefix) const {
    const QDir dir(QString::fromStdString(dir_.string()));
    if (!dir.exists() || !dir.isReadable())
        return fail("icon set " + dir_.string() + ": cannot be read");
    std::vector<std::string> out;
    for (const QString& name : dir.entryList({"*.svg"}, QDir::Files)) {
        std::string path = std::string(kitPrefix) + name.toStdString();
        // Compared with "icons/" already in front, so callers use the same prefixes here as for
        // ExtraIcons.
        if (path.starts_with(prefix)) out.push_back(std::move(path));
    }
    // QDir's default order ignores case; this gives plain byte order.
    std::sort(out.begin(), out.end());
    return out;
}

// Tells two outcomes without data apart: an empty optional for a path that is not an icon of this
// folder, and an error for a file that exists but cannot be opened.
Result<std::optional<QByteArray>> KitIcons::load(std::string_view path) const {
    // Only "icons/<file>.svg" maps into the folder; nothing can reach outside it.
    if (!path.starts_with(kitPrefix)) return std::optional<QByteArray>{};
    std::string_view name = path.substr(kitPrefix.size());
    // For example, "icons/a/b.svg" leaves "a/b.svg", which is refused for its slash.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." ||
        !name.ends_with(".svg"))
        return std::optional<QByteArray>{};
    const std::string file = (dir_ / std::string(name)).string();
    QFile in(QString::fromStdString(file));
    if (!QFileInfo(in).isFile()) return std::optional<QByteArray>{};
    if (!in.open(QIODevice::ReadOnly)) return fail("cannot read " + file);
    return std::optional<QByteArray>(in.readAll());
}

// Merges both sources into one sorted list. If the kit folder cannot be read the whole call fails,
// rather than returning only the compiled-in icons.
Result<std::vector<std::string>> AppAssets::list(std::string_view prefix) const {
    auto kit = kit_.list(prefix);
    if (!kit) return std::unexpected(kit.error());
    auto all = std::move(*kit);
    for (auto& p : ExtraIcons::list(prefix)) all.push_back(std::move(p));
    std::sort(all.begin(), all.end());
    // unique() drops only neighbouring duplicates, so the sort has to come first. A name present
    // in both sources is listed once, and load() then takes the compiled-in one.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

Result<std::optional<QByteArray>> AppAssets::load(std::string_view path) const {
    if (auto own = ExtraIcons::load(path)) return own;
    // An empty path means "no icon" and is not an error, unlike a path that neither source knows,
    // which fails below.
    if (path.empty()) return std::optional<QByteArray>{};
    auto kit = kit_.load(path);
    if (!kit) return kit;
    if (!*kit) return fail("no asset \"" + std::string(path) + "\"");
    return kit;
}

// Returns a null pixmap when the icon is missing, unreadable or not valid SVG; callers get no
// reason.
QPixmap render_icon(const AppAssets& assets, std::string_view path, const QColor& color, QSize size,
                    qreal dpr) {
    auto doc = assets.load(path);
    if (!doc || !*doc) return {};
    // The documents draw in "currentColor"; Qt's renderer has no current colour, so the
    // colour is written in. The alpha goes in its own attribute: SVG 1.1 colours carry none.
    QByteArray svg = **doc;
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    if (color.alpha() != 255)
        svg.replace("<svg",
                    QStringLiteral("<svg stroke-opacity=\"%1\" ").arg(color.alphaF()).toLatin1());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return {};
    // size is in logical pixels: 16x16 at a ratio of 1.5 gives a 24x24 pixmap. As the ratio is set
    // before painting starts, the painter works in logical units and the target rectangle below
    // stays 16x16.
    QPixmap pixmap(size * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

namespace {

// A widget's icon binding: which icon in which colour, redrawn on every theme switch. One per
// widget, so binding again (another icon for the same button) adds no second redraw.
class IconBinding : public QObject {
  public:
    using Apply = std::function<void(const QPixmap&, QSize)>;
    // Draws nothing yet, since path and colour are unknown until set(), which must follow. The
    // widget is the parent and so deletes the binding.
    IconBinding(QWidget* widget, Apply apply) : QObject(widget), widget_(widget), apply_(apply) {
        setObjectName(kName);
        // The connection ends with the binding, a child of the widget.
        connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] { refresh(); });
    }
    // Looks at direct children only, so the binding of a nested widget is not taken for this
    // one's. The object name singles the binding out, so no other direct child may use it.
    static IconBinding* of(QWidget* widget) {
        return widget->findChild<IconBinding*>(kName, Qt::FindDirectChildrenOnly);
    }
    void set(std::string path, std::string color_key, QSize size) {
        path_ = std::move(path);
        key_ = std::move(color_key);
        size_ = size;
        refresh();
    }

  private:
    static constexpr const char* kName = "ovrin-icon-binding";
    void refresh() {
        // The colour and the pixel ratio are looked up at each redraw rather than stored, so the
        // result fits the current theme and the ratio the widget has at that moment.
        apply_(render_icon(assets_, path_, theme::Theme::instance().color(key_), size_,
                           widget_->devicePixelRatioF()),
               size_);
    }
    QWidget* widget_;
    Apply apply_;
    AppAssets assets_;
    std::string path_, key_;
    QSize size_;
};

void bind_widget_icon(QWidget* widget, std::string path, std::string color_key, QSize size,
                      IconBinding::Apply apply) {
    auto* binding = IconBinding::of(widget);
    // apply is used only when the binding is created; a later call keeps the first one. That works
    // because both callbacks capture just the widget, and path, colour and size go through set().
    if (!binding) binding = new IconBinding(widget, std::move(apply));
    binding->set(std::move(path), std::move(color_key), size);
}

}  // namespace

void bind_icon(QAbstractButton* button, std::string path, std::string color_key, QSize size) {
    bind_widget_icon(button, std::move(path), std::move(color_key), size,
                     [button](const QPixmap& p, QSize s) {
                         button->setIcon(QIcon(p));
                         // Without this the button would draw the icon at its style's default
                         // size.
                         button->setIconSize(s);
                     });
}

// The callback ignores the size, since the pixmap carries its pixel ratio and the label shows it
// at the logical size.
void bind_icon(QLabel* label, std::string path, std::string color_key, QSize size) {
    bind_widget_icon(label, std::move(path), std::move(color_key), size,
                     [label](const QPixmap& p, QSize) { label->setPixmap(p); });
}

}  // namespace ovrin::ui
