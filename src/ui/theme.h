#pragma once
// The application's two colour schemes. The theme document (assets/theme.json, compiled in) is
// parsed here into `ThemeConfig`s held by a registry; the current theme has a light and a dark
// configuration and a mode, and turns the active configuration into a QPalette and one
// generated style sheet for the whole application. Views name colours by their key in the
// document ("primary.background") and ask `Theme::color`.
//
// Everything here runs on the main thread.
#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ovrin::ui::theme {

// "#rrggbb" or "#rrggbbaa" (hexadecimal, either case). Qt's own parser reads eight digits as
// "#aarrggbb", so the document's translucent colours need this one.
std::optional<QColor> parse_color(std::string_view text);
// The colour as QSS writes it: "rgba(r, g, b, a)" with alpha 0..255.
QString css_color(const QColor& color);

struct ThemeConfig {
    std::string name;
    bool dark = false;
    int font_size = 14;
    int radius = 6;
    int radius_lg = 8;
    // In document order.
    std::vector<std::pair<std::string, QColor>> colors;

    // Invalid QColor when the key is not there.
    QColor color(std::string_view key) const;
};

// The theme configurations of one document, in document order. An error names what is wrong
// (malformed JSON, a missing field, a colour that does not parse).
Result<std::vector<ThemeConfig>> parse_document(std::string_view json);

// The document compiled into the program.
std::string_view embedded_document();

// Every theme configuration loaded so far, found by name. A later one of the same name
// replaces the earlier.
class ThemeRegistry {
  public:
    Result<void> load(std::string_view json);
    const ThemeConfig* find(std::string_view name) const;

  private:
    std::vector<ThemeConfig> themes_;
};
ThemeRegistry& registry();

// The kit's own defaults, in effect until `init` installs the document's schemes.
ThemeConfig default_light();
ThemeConfig default_dark();

// A chevron pointing down in `color`, as an SVG file the style sheet can name; empty when it
// cannot be written.
QString chevron_image(const QColor& color);

// `families` with the preferred Chinese family among `installed` added after them (moved there
// when it is listed already), so Latin text keeps its font and Chinese gets one with real
// weights; unchanged when none is installed.
QStringList with_cjk_family(QStringList families, const QStringList& installed);

QPalette make_palette(const ThemeConfig& config);
QString make_style_sheet(const ThemeConfig& config);

// The current theme: light and dark configurations and which one is in effect. A mode switch
// (`set_mode`) applies the active configuration's palette and style sheet to the running
// QApplication (when there is one) and emits `changed`, after which views redraw and icons are
// rendered again in the new colours.
class Theme : public QObject {
    Q_OBJECT
  public:
    static Theme& instance();
    // False until the first `set_mode`.
    bool has_mode() const { return has_mode_; }
    bool is_dark() const { return dark_; }
    const ThemeConfig& light() const { return light_; }
    const ThemeConfig& dark() const { return dark_config_; }
    const ThemeConfig& active() const { return dark_ ? dark_config_ : light_; }
    // Take effect at the next `set_mode`.
    void set_light(ThemeConfig config) { light_ = std::move(config); }
    void set_dark(ThemeConfig config) { dark_config_ = std::move(config); }
    void set_mode(bool dark);
    // The active configuration's colour; invalid when the key is not there.
    QColor color(std::string_view key) const { return active().color(key); }

  signals:
    void changed();

  private:
    Theme();
    ThemeConfig light_;
    ThemeConfig dark_config_;
    bool dark_ = false;
    bool has_mode_ = false;
};

// Loads the embedded document into the registry and makes "ovrin Light" and "ovrin Dark" the
// current theme's configurations. On failure writes "theme: " and the error to standard error
// and leaves the themes as they were. The colours take effect at the next `set_mode`.
void init();
// `init` with another document (tests).
void init_with(std::string_view document);

}  // namespace ovrin::ui::theme
