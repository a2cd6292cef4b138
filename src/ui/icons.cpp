#include "ui/icons.h"

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "ui/embedded_assets.h"
#include "ui/theme.h"

namespace ovrin::ui {

namespace {

constexpr std::string_view kitPrefix = "icons/";

// The compiled-in asset behind each of our icons, in table order.
constexpr const char* extraPaths[] = {"icons/monitor.svg", "icons/screen-share.svg",
                                      "icons/sun.svg", "icons/moon.svg", "icons/sun-moon.svg"};

}  // namespace

std::vector<std::string> ExtraIcons::list(std::string_view prefix) {
    std::vector<std::string> out;
    for (const char* p : extraPaths)
        if (std::string_view(p).starts_with(prefix)) out.emplace_back(p);
    return out;
}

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
    return KitIcons(OVRIN_KIT_ICON_DIR);
}

Result<std::vector<std::string>> KitIcons::list(std::string_view prefix) const {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("icon set " + dir_.string()));
    std::vector<std::string> out;
    for (const auto& entry : it) {
        const auto name = entry.path().filename().string();
        if (!name.ends_with(".svg")) continue;
        std::string path = std::string(kitPrefix) + name;
        if (path.starts_with(prefix)) out.push_back(std::move(path));
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::optional<QByteArray>> KitIcons::load(std::string_view path) const {
    // Only "icons/<file>.svg" maps into the folder; nothing can reach outside it.
    if (!path.starts_with(kitPrefix)) return std::optional<QByteArray>{};
    std::string_view name = path.substr(kitPrefix.size());
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." ||
        !name.ends_with(".svg"))
        return std::optional<QByteArray>{};
    const auto file = dir_ / std::string(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::optional<QByteArray>{};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    if (!in && !in.eof()) return fail("cannot read " + file.string());
    const std::string bytes = data.str();
    return std::optional<QByteArray>(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

Result<std::vector<std::string>> AppAssets::list(std::string_view prefix) const {
    auto kit = kit_.list(prefix);
    if (!kit) return std::unexpected(kit.error());
    auto all = std::move(*kit);
    for (auto& p : ExtraIcons::list(prefix)) all.push_back(std::move(p));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

Result<std::optional<QByteArray>> AppAssets::load(std::string_view path) const {
    if (auto own = ExtraIcons::load(path)) return own;
    if (path.empty()) return std::optional<QByteArray>{};
    auto kit = kit_.load(path);
    if (!kit) return kit;
    if (!*kit) return fail("no asset \"" + std::string(path) + "\"");
    return kit;
}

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
    QPixmap pixmap(size * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

namespace {

template <class W, class Apply>
void bind(W* widget, std::string path, std::string color_key, QSize size, Apply apply) {
    auto assets = std::make_shared<AppAssets>();
    auto refresh = [widget, assets, path = std::move(path), key = std::move(color_key), size,
                    apply] {
        apply(widget, render_icon(*assets, path, theme::Theme::instance().color(key), size,
                                  widget->devicePixelRatioF()));
    };
    refresh();
    // The connection ends with the widget (its context object).
    QObject::connect(&theme::Theme::instance(), &theme::Theme::changed, widget, refresh);
}

}  // namespace

void bind_icon(QAbstractButton* button, std::string path, std::string color_key, QSize size) {
    bind(button, std::move(path), std::move(color_key), size,
         [size](QAbstractButton* b, const QPixmap& p) {
             b->setIcon(QIcon(p));
             b->setIconSize(size);
         });
}

void bind_icon(QLabel* label, std::string path, std::string color_key, QSize size) {
    bind(label, std::move(path), std::move(color_key), size,
         [](QLabel* l, const QPixmap& p) { l->setPixmap(p); });
}

}  // namespace ovrin::ui
