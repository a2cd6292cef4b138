#pragma once
// The application's asset source: ovrin's own icons (`ExtraIcons`, compiled in) over the icons
// of a general-purpose set (`KitIcons`, the ones used compiled in too). Icons are SVG documents
// drawn in "currentColor" strokes; `render_icon` paints one in a theme colour, and
// `bind_icon` keeps a button's or label's icon in the current theme's colour across mode
// switches. Main thread only, except the pure list/load functions.
#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

class QAbstractButton;
class QLabel;

namespace ovrin::ui {

// ovrin's own five icons: "icons/monitor.svg", "icons/screen-share.svg", "icons/sun.svg",
// "icons/moon.svg", "icons/sun-moon.svg", in that order.
struct ExtraIcons {
    // The table's paths, in table order, that begin with `prefix`.
    static std::vector<std::string> list(std::string_view prefix);
    // The document stored under exactly `path` (byte for byte), else nothing.
    static std::optional<QByteArray> load(std::string_view path);
};

// The general-purpose icon set: every "<name>.svg" of one folder (a Qt resource folder too),
// served as "icons/<name>.svg".
class KitIcons {
  public:
    explicit KitIcons(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // The icons of the set the program uses, compiled into it at build time.
    static KitIcons installed();

    // Sorted. An error when the folder cannot be read.
    Result<std::vector<std::string>> list(std::string_view prefix) const;
    // Nothing when the set has no such icon; an error when the file exists but cannot be read.
    Result<std::optional<QByteArray>> load(std::string_view path) const;

  private:
    std::filesystem::path dir_;
};

class AppAssets {
  public:
    explicit AppAssets(KitIcons kit = KitIcons::installed()) : kit_(std::move(kit)) {}

    // Every path of both sources that begins with `prefix`, sorted by bytes, each once. An
    // error of the kit's set is passed on.
    Result<std::vector<std::string>> list(std::string_view prefix) const;
    // Our own icon first (it hides a kit icon of the same path); the empty path gives nothing;
    // a path neither source has is an error naming it.
    Result<std::optional<QByteArray>> load(std::string_view path) const;

  private:
    KitIcons kit_;
};

// The SVG at `path` drawn at `size` logical pixels (times `dpr`) with its "currentColor"
// strokes in `color`. A null pixmap when the icon cannot be loaded or drawn.
QPixmap render_icon(const AppAssets& assets, std::string_view path, const QColor& color, QSize size,
                    qreal dpr = 1.0);

// Sets the icon now in the current theme's colour `color_key` and again after every theme
// switch, for as long as the widget lives.
void bind_icon(QAbstractButton* button, std::string path, std::string color_key, QSize size);
void bind_icon(QLabel* label, std::string path, std::string color_key, QSize size);

}  // namespace ovrin::ui
