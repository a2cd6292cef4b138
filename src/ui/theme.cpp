/*
 * Turns JSON theme documents into the look of a Qt widgets application. A document is parsed into
 * theme configurations, which a process-wide registry keeps by name. The Theme singleton holds one
 * light and one dark configuration, starting from a small built-in pair, and set_mode builds a
 * palette, a font and a style sheet from the active one, installs them on the application and then
 * emits changed(). Missing colours travel as invalid QColor values, and the palette and sheet
 * builders skip them, so an incomplete theme still gives a usable result. init_with loads a
 * document before it looks up the application's two themes by name.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ui/embedded_assets.h"

namespace ovrin::ui::theme {

namespace {

// Takes both letter cases and returns -1 for anything else; callers must test for that before
// doing arithmetic with the result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Small documents in the document's own format: what the application looks like when the
// embedded document cannot be loaded.
constexpr std::string_view defaultDocument = R"({"themes": [
 {"name": "Default Light", "mode": "light", "font.size": 14, "radius": 6, "radius.lg": 8,
  "colors": {"background": "#ffffff", "foreground": "#09090b", "border": "#e4e4e7",
   "input.border": "#e4e4e7", "ring": "#18181b", "selection.background": "#3b82f640",
   "muted.background": "#f4f4f5", "muted.foreground": "#71717a",
   "secondary.background": "#f4f4f5", "secondary.hover.background": "#e4e4e7",
   "secondary.foreground": "#18181b", "primary.background": "#18181b",
   "primary.foreground": "#fafafa", "danger.background": "#ef4444",
   "danger.foreground": "#fafafa", "link": "#2563eb", "popover.background": "#ffffff",
   "popover.foreground": "#09090b", "list.background": "#ffffff",
   "list.active.background": "#3b82f626"}},
 {"name": "Default Dark", "mode": "dark", "font.size": 14, "radius": 6, "radius.lg": 8,
  "colors": {"background": "#09090b", "foreground": "#fafafa", "border": "#27272a",
   "input.border": "#27272a", "ring": "#d4d4d8", "selection.background": "#3b82f640",
   "muted.background": "#27272a", "muted.foreground": "#a1a1aa",
   "secondary.background": "#27272a", "secondary.hover.background": "#3f3f46",
   "secondary.foreground": "#fafafa", "primary.background": "#fafafa",
   "primary.foreground": "#18181b", "danger.background": "#7f1d1d",
   "danger.foreground": "#fafafa", "link": "#60a5fa", "popover.background": "#09090b",
   "popover.foreground": "#fafafa", "list.background": "#09090b",
   "list.active.background": "#3b82f626"}}]})";

// The index relies on the order in the built-in document, 0 for light and 1 for dark, and is not
// range-checked. Reordering the themes there would swap the two defaults.
ThemeConfig default_config(size_t index) {
    auto parsed = parse_document(defaultDocument);
    return parsed ? (*parsed)[index] : ThemeConfig{};
}

// A missing key is no error and gives the fallback, while a key with the wrong type fails: 14 is
// taken, but 14.0 and "14" are refused.
Result<int> read_int(const nlohmann::json& theme, const char* key, int fallback) {
    auto it = theme.find(key);
    if (it == theme.end()) return fallback;
    if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" is not a whole number");
    return it->get<int>();
}

// Chinese families with real regular and bold faces, best first.
constexpr const char* cjkFamilies[] = {"Noto Sans CJK SC", "Source Han Sans SC", "Noto Sans SC"};

}  // namespace

// Returns the path of an SVG arrow in the given colour, drawn on first request and reused
// afterwards. An empty string means there is no image, because the colour is invalid or the file
// could not be made; make_style_sheet then leaves the arrow rule out.
QString chevron_image(const QColor& color) {
    if (!color.isValid()) return {};
    // Private to this process (a fresh folder only we can write), removed when it ends.
    static QTemporaryDir dir(QDir::tempPath() + "/ovrin-style-XXXXXX");
    // The folder is created once, at the first call with a valid colour, so if that fails every
    // later call ends here too.
    if (!dir.isValid()) return {};
    // Alpha is part of the file name, so two colours that differ only in opacity get separate
    // files. Opaque #71717a becomes chevron-ff71717a.svg.
    const QString hex = color.name(QColor::HexArgb).mid(1);
    const QString path = dir.filePath(QStringLiteral("chevron-%1.svg").arg(hex));
    if (QFile::exists(path)) return path;
    QFile file(path);
    // NewOnly makes the open fail if the file already exists, so this never overwrites an image a
    // style sheet may be using.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return {};
    // The stroke takes the plain #rrggbb colour, with alpha passed separately as a fraction in
    // stroke-opacity.
    const QByteArray svg =
        QStringLiteral(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" "
            "viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"%1\" stroke-opacity=\"%2\" "
            "stroke-width=\"2.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
            "<path d=\"m6 9 6 6 6-6\"/></svg>")
            .arg(color.name(QColor::HexRgb))
            .arg(color.alphaF())
            .toUtf8();
    // A partly written file must not stay behind: the existence check above would hand it out as a
    // finished image on the next call.
    if (file.write(svg) != svg.size()) {
        file.remove();
        return {};
    }
    return path;
}

// Accepts #rrggbb and #rrggbbaa, with alpha last, unlike Qt's own #aarrggbb order. "#3b82f640"
// gives red 59, green 130, blue 246, alpha 64. Short forms such as "#fff" fail the length test,
// which also makes the later indexing valid.
std::optional<QColor> parse_color(std::string_view text) {
    if (text.size() != 7 && text.size() != 9) return std::nullopt;
    if (text[0] != '#') return std::nullopt;
    // Alpha starts at 255, so a seven-character colour, which fills only the first three values,
    // comes out opaque.
    int v[4] = {0, 0, 0, 255};
    // Runs three times for 7 characters and four times for 9, reading one pair of digits after the
    // '#' each time.
    for (size_t i = 0; i < (text.size() - 1) / 2; ++i) {
        int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        v[i] = hi * 16 + lo;
    }
    return QColor(v[0], v[1], v[2], v[3]);
}

// Writes alpha on the 0 to 255 scale, as the other channels, not as a CSS fraction: #3b82f640
// becomes rgba(59, 130, 246, 64).
QString css_color(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// An absent key gives an invalid QColor, not black. Callers must test isValid() to tell a missing
// colour from a real one.
QColor ThemeConfig::color(std::string_view key) const {
    for (const auto& [k, c] : colors)
        if (k == key) return c;
    return {};
}

// All or nothing: the first malformed theme fails the whole document, so callers never receive a
// partial list. Themes come out in document order, which default_config depends on. Unknown keys
// are ignored.
Result<std::vector<ThemeConfig>> parse_document(std::string_view json) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before anything else is read.
    auto doc = nlohmann::ordered_json::parse(json, nullptr, false);
    if (doc.is_discarded()) return fail("the theme document is not valid JSON");
    auto themes = doc.is_object() ? doc.find("themes") : doc.end();
    if (themes == doc.end() || !themes->is_array())
        return fail("the theme document has no \"themes\" list");
    std::vector<ThemeConfig> out;
    for (const auto& t : *themes) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string())
            return fail("a theme has no name");
        ThemeConfig config;
        config.name = t["name"].get<std::string>();
        // Adds the theme's name to an error. It reads config by reference, so it may be used only
        // before config is moved into the list.
        auto in_theme = [&](std::string message) {
            return Error(std::move(message)).context("theme \"" + config.name + "\"");
        };
        auto mode = t.find("mode");
        if (mode == t.end() || !mode->is_string() || (*mode != "light" && *mode != "dark"))
            return std::unexpected(in_theme("\"mode\" is neither \"light\" nor \"dark\""));
        config.dark = *mode == "dark";
        // The fallbacks are the values a fresh ThemeConfig already has, so a theme that omits a
        // size keeps the type's default.
        auto font = read_int(t, "font.size", config.font_size);
        auto radius = read_int(t, "radius", config.radius);
        auto radius_lg = read_int(t, "radius.lg", config.radius_lg);
        // All three results must be checked before they are dereferenced below. When several are
        // wrong, the first in this order is the one reported.
        for (auto* r : {&font, &radius, &radius_lg})
            if (!*r) return std::unexpected(in_theme(r->error().message()));
        config.font_size = *font;
        config.radius = *radius;
        config.radius_lg = *radius_lg;
        auto colors = t.find("colors");
        // The colour list is optional. A theme without one is valid, and every lookup in it then
        // gives an invalid colour.
        if (colors != t.end()) {
            if (!colors->is_object())
                return std::unexpected(in_theme("\"colors\" is not an object"));
            for (const auto& [key, value] : colors->items()) {
                // A value that is not a string is treated like a malformed colour, so both end in
                // the same error naming the key.
                auto c = value.is_string() ? parse_color(value.get<std::string>()) : std::nullopt;
                if (!c)
                    return std::unexpected(
                        in_theme("colour \"" + key + "\" is not #rrggbb or #rrggbbaa"));
                config.colors.emplace_back(key, *c);
            }
        }
        out.push_back(std::move(config));
    }
    return out;
}

// The view points straight at the asset's bytes without copying them. If the asset is absent the
// view is empty, which parse_document rejects as invalid JSON, so init then reports an error and
// keeps the current themes.
std::string_view embedded_document() {
    for (const auto& a : embedded_assets())
        if (std::string_view(a.path) == "theme.json")
            return {reinterpret_cast<const char*>(a.data), a.size};
    return {};
}

// Parses everything before touching the registry, so a failed load changes nothing.
Result<void> ThemeRegistry::load(std::string_view json) {
    auto parsed = parse_document(json);
    if (!parsed) return std::unexpected(parsed.error());
    for (auto& t : *parsed) {
        // Names stay unique: a theme replaces an earlier one of the same name, and within one
        // document the last of two namesakes wins. The comparison must come before the move below,
        // which empties t.name.
        std::erase_if(themes_, [&](const ThemeConfig& old) { return old.name == t.name; });
        themes_.push_back(std::move(t));
    }
    return {};
}

// The pointer refers to the registry's own entry and null means no such name. Do not keep it
// across a load, which may erase that entry; copy the configuration instead.
const ThemeConfig* ThemeRegistry::find(std::string_view name) const {
    for (const auto& t : themes_)
        if (t.name == name) return &t;
    return nullptr;
}

// Created on first use and shared by the whole process, so themes from successive loads add up
// here.
ThemeRegistry& registry() {
    static ThemeRegistry r;
    return r;
}

ThemeConfig default_light() {
    return default_config(0);
}
ThemeConfig default_dark() {
    return default_config(1);
}

// Starts from a default QPalette and overrides only the roles the theme has colours for.
QPalette make_palette(const ThemeConfig& config) {
    QPalette p;
    // Takes the first key with a valid colour and leaves the role alone if there is none. The
    // built-in themes have no "list.even.background", for example, so AlternateBase gets their
    // "muted.background". The colour goes to all colour groups, disabled included.
    auto set = [&](QPalette::ColorRole role, std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            QColor c = config.color(key);
            if (c.isValid()) {
                p.setColor(role, c);
                return;
            }
        }
    };
    set(QPalette::Window, {"background"});
    set(QPalette::WindowText, {"foreground"});
    set(QPalette::Base, {"background"});
    set(QPalette::AlternateBase, {"list.even.background", "muted.background"});
    set(QPalette::Text, {"foreground"});
    set(QPalette::Button, {"secondary.background"});
    set(QPalette::ButtonText, {"secondary.foreground", "foreground"});
    set(QPalette::BrightText, {"primary.foreground"});
    set(QPalette::Highlight, {"primary.background"});
    set(QPalette::HighlightedText, {"primary.foreground"});
    set(QPalette::PlaceholderText, {"muted.foreground"});
    set(QPalette::ToolTipBase, {"popover.background"});
    set(QPalette::ToolTipText, {"popover.foreground"});
    set(QPalette::Link, {"link"});
    set(QPalette::LinkVisited, {"link"});
    set(QPalette::Mid, {"border"});
    set(QPalette::Dark, {"input.border", "border"});
    set(QPalette::Midlight, {"border"});
    // Must follow the calls above, since each of them also writes the disabled group and would
    // undo the muted text colour.
    QColor muted = config.color("muted.foreground");
    if (muted.isValid())
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, muted);
    return p;
}

// Builds the sheet from a fixed table of rules, filling in the theme's colours and radius, then
// adds the arrow images. Calling it may therefore write files, through chevron_image.
QString make_style_sheet(const ThemeConfig& config) {
    // Each rule names its keys; a rule whose colour the configuration lacks is left out, so a
    // partial theme still gives a valid sheet.
    struct Rule {
        const char* selector;
        std::vector<std::pair<const char*, const char*>> props;  // QSS property, colour key
        // Fixed declarations put after the colours; "%r" in them stands for the theme's corner
        // radius.
        const char* extra;
    };
    // Order matters. Among rules of equal specificity Qt lets the last one win, so :pressed stands
    // after :hover to show while the pointer is over the button.
    const std::vector<Rule> rules = {
        // No app-wide text colour: the palette carries it, with its disabled group. A
        // `QWidget { color }` rule would paint every state alike and beat the palettes that
        // widgets set for themselves (the viewer's toast).
        {"QMainWindow, QDialog", {{"background-color", "background"}}, ""},
        {"QLineEdit",
         {{"background-color", "background"},
          {"border-color", "input.border"},
          {"selection-background-color", "selection.background"}},
         "border-width: 1px; border-style: solid; border-radius: %r; padding: 4px 8px;"},
        {"QLineEdit:focus", {{"border-color", "ring"}}, ""},
        {"QLineEdit:disabled", {{"color", "muted.foreground"}}, ""},
        {"QPushButton",
         {{"background-color", "secondary.background"},
          {"color", "secondary.foreground"},
          {"border-color", "border"}},
         "border-width: 1px; border-style: solid; border-radius: %r; padding: 4px 12px;"},
        {"QPushButton:hover", {{"background-color", "secondary.hover.background"}}, ""},
        {"QPushButton:pressed", {{"background-color", "secondary.active.background"}}, ""},
        {"QPushButton:disabled", {{"color", "muted.foreground"}}, ""},
        {"QPushButton[kind=\"primary\"]",
         {{"background-color", "button.primary.background"},
          {"color", "button.primary.foreground"},
          {"border-color", "button.primary.background"}},
         ""},
        {"QPushButton[kind=\"primary\"]:hover",
         {{"background-color", "button.primary.hover.background"}},
         ""},
        {"QPushButton[kind=\"primary\"]:pressed",
         {{"background-color", "button.primary.active.background"}},
         ""},
        {"QPushButton[kind=\"danger\"]",
         {{"background-color", "button.danger.background"},
          {"color", "button.danger.foreground"},
          {"border-color", "button.danger.background"}},
         ""},
        {"QPushButton[kind=\"danger\"]:hover",
         {{"background-color", "button.danger.hover.background"}},
         ""},
        {"QPushButton[kind=\"danger\"]:pressed",
         {{"background-color", "button.danger.active.background"}},
         ""},
        // A select: the rounded field with its chevron inside, no separate button.
        {"QComboBox",
         {{"background-color", "background"},
          {"border-color", "input.border"},
          {"selection-background-color", "list.active.background"}},
         "border-width: 1px; border-style: solid; border-radius: %r; padding: 4px 26px 4px 8px;"},
        {"QComboBox:focus, QComboBox:on", {{"border-color", "ring"}}, ""},
        {"QComboBox::drop-down",
         {},
         "subcontrol-origin: padding; subcontrol-position: center right; width: 20px; "
         "border: none; background: transparent;"},
        {"QComboBox QAbstractItemView",
         {{"background-color", "popover.background"},
          {"color", "popover.foreground"},
          {"selection-background-color", "list.hover.background"},
          {"selection-color", "popover.foreground"}},
         ""},
        {"QMenu",
         {{"background-color", "popover.background"},
          {"color", "popover.foreground"},
          {"border-color", "border"}},
         "border-width: 1px; border-style: solid;"},
        {"QMenu::item:selected", {{"background-color", "list.hover.background"}}, ""},
        // After the rules that colour text: a disabled row or control never looks live.
        {"QMenu::item:disabled, QComboBox:disabled, QCheckBox:disabled, QRadioButton:disabled, "
         "QComboBox QAbstractItemView::item:disabled",
         {{"color", "muted.foreground"}},
         ""},
        {"QToolTip",
         {{"background-color", "popover.background"},
          {"color", "popover.foreground"},
          {"border-color", "border"}},
         "border-width: 1px; border-style: solid;"},
        {"QListView, QListWidget, QTreeView",
         {{"background-color", "list.background"}, {"border-color", "border"}},
         ""},
        {"QListView::item:hover, QListWidget::item:hover",
         {{"background-color", "list.hover.background"}},
         ""},
        {"QListView::item:selected, QListWidget::item:selected",
         {{"background-color", "list.active.background"}, {"border-color", "list.active.border"}},
         ""},
        {"QScrollBar", {{"background-color", "scrollbar.background"}}, ""},
        {"QScrollBar::handle",
         {{"background-color", "scrollbar.thumb.background"}},
         "border-radius: 3px;"},
        {"QScrollBar::handle:hover",
         {{"background-color", "scrollbar.thumb.hover.background"}},
         ""},
        {"QLabel[role=\"muted\"]", {{"color", "muted.foreground"}}, ""},
        {"QLabel[role=\"error\"]", {{"color", "danger.background"}}, ""},
        {"QLabel[role=\"link\"]", {{"color", "link"}}, ""},
    };
    QString sheet;
    for (const auto& rule : rules) {
        QString body;
        for (const auto& [prop, key] : rule.props) {
            QColor c = config.color(key);
            // Drops only this property; the rule's other colours still apply.
            if (!c.isValid()) continue;
            body += QStringLiteral(" %1: %2;").arg(prop, css_color(c));
        }
        // A rule that wanted colours and got none goes entirely, its fixed part included, so a
        // field without any of its colours loses its border and padding too. A rule that lists no
        // colours, such as the combo box's drop-down, is kept for its fixed part.
        if (body.isEmpty() && !rule.props.empty()) continue;
        QString extra = QString::fromUtf8(rule.extra);
        // With radius 6, "border-radius: %r;" becomes "border-radius: 6px;".
        extra.replace("%r", QStringLiteral("%1px").arg(config.radius));
        if (!extra.isEmpty()) body += " " + extra;
        // Each property in body brings its own leading space, so the light default's focus rule
        // reads "QLineEdit:focus { border-color: rgba(24, 24, 27, 255); }".
        sheet += QStringLiteral("%1 {%2 }\n").arg(QString::fromUtf8(rule.selector), body);
    }
    // The select's chevron. Style sheets draw arrows only from images: one per colour.
    const std::pair<const char*, const char*> arrows[] = {
        {"QComboBox::down-arrow", "muted.foreground"},
        {"QComboBox::down-arrow:disabled", "input.border"},
    };
    for (const auto& [selector, key] : arrows) {
        const QString image = chevron_image(config.color(key));
        // Without an image the arrow rule is left out, so the sheet never names an empty path.
        if (image.isEmpty()) continue;
        sheet += QStringLiteral("%1 { image: url(%2); width: 12px; height: 12px; }\n")
                     .arg(QString::fromUtf8(selector), image);
    }
    return sheet;
}

// Puts the best installed Chinese family at the end of the list, so that the families before it
// still supply the glyphs they have. With none installed the list comes back unchanged.
QStringList with_cjk_family(QStringList families, const QStringList& installed) {
    // Chinese text comes from the first family that has its glyphs. Most desktop sans fonts
    // have none, and the fallback Qt would pick may have no bold face (titles at weight 600
    // then come out regular) or draw Japanese forms of the characters.
    for (const char* name : cjkFamilies) {
        const QString family = QString::fromLatin1(name);
        if (!installed.contains(family)) continue;
        // Removing the name first moves it rather than repeating it: A, Noto Sans CJK SC, B
        // becomes A, B, Noto Sans CJK SC. set_mode feeds the application's current font back in,
        // so without this the list would grow at every switch.
        families.removeAll(family);
        families.append(family);
        // One family is enough; the names after it are only substitutes for when it is not
        // installed.
        break;
    }
    return families;
}

// Both configurations are filled from the built-in document, so there is something to apply before
// any theme is loaded, or when loading fails.
Theme::Theme() : light_(default_light()), dark_config_(default_dark()) {}

Theme& Theme::instance() {
    // Never deleted, so no destructor runs at exit and code that runs late in the shutdown can
    // still use the reference.
    static Theme* theme = new Theme;  // lives as long as the process, like the kit's global
    return *theme;
}

// Records the mode, restyles the whole application and then tells the listeners. It does the full
// work even when the mode is unchanged, which makes it usable for applying an edited configuration
// again.
void Theme::set_mode(bool dark) {
    dark_ = dark;
    has_mode_ = true;
    // The cast gives null when there is no application yet or it is not a widgets one. The mode is
    // still recorded and the signal still sent, but nothing is styled.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        const ThemeConfig& c = active();
        app->setPalette(make_palette(c));
        // Starts from the application's current font, so only the size and the family list change
        // and its other attributes stay.
        QFont font = app->font();
        font.setPixelSize(c.font_size);
        font.setFamilies(with_cjk_family(
            font.families().isEmpty() ? QStringList{font.family()} : font.families(),
            QFontDatabase::families()));
        app->setFont(font);
        app->setStyleSheet(make_style_sheet(c));
    }
    // Sent last, so that listeners find the new palette, font and sheet already installed.
    emit changed();
}

// Loads the document and hands its light and dark themes to the Theme singleton. Needs no
// particular earlier call, since both singletons are created on demand.
void init_with(std::string_view document) {
    if (auto loaded = registry().load(document); !loaded) {
        std::fprintf(stderr, "theme: %s\n", loaded.error().text().c_str());
        // Returning here leaves the mode and both configurations as they were; a bad document
        // costs a line on stderr, not the start of the program.
        return;
    }
    const ThemeConfig* light = registry().find("ovrin Light");
    const ThemeConfig* dark = registry().find("ovrin Dark");
    Theme& theme = Theme::instance();
    // Dark is the mode when none has been chosen; a mode set earlier is kept.
    if (!theme.has_mode()) theme.set_mode(true);
    // A name the registry lacks is passed over, so that side keeps the configuration it already
    // has.
    if (light) theme.set_light(*light);
    if (dark) theme.set_dark(*dark);
}

void init() {
    init_with(embedded_document());
}

}  // namespace ovrin::ui::theme
