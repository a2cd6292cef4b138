#pragma once
// Light or dark: the user's choice (`Appearance`), and for "follow the system" the desktop's
// preference as the XDG desktop portal publishes it ("org.freedesktop.appearance"
// "color-scheme": 1 prefers dark). Qt 6.4 has no colour-scheme API of its own. Without a
// portal the system preference is light.
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"

namespace ovrin::ui {

// Where the desktop's preference comes from. Main thread.
class ColorSchemeSource {
  public:
    virtual ~ColorSchemeSource() = default;
    virtual bool prefers_dark() = 0;
    // `on_change` runs on the main thread whenever the preference may have changed.
    virtual void watch(std::function<void()> on_change) = 0;
};

// The desktop portal on the session bus (or on the bus at `bus_address`, for tests). Asks with
// a short time-out, so start-up never hangs on a bus that does not answer.
std::unique_ptr<ColorSchemeSource> portal_color_scheme(const std::string& bus_address = {});

// Whether `appearance` means dark right now; `system` may be null (then light).
bool resolve_dark(core::Appearance appearance, ColorSchemeSource* system);

// Switches the current theme to the mode `appearance` resolves to.
void apply_appearance(core::Appearance appearance, ColorSchemeSource* system);

class AppState;

// The desktop's preference for the whole application, read by the main view when the user
// picks "follow the system"; null before the launch routine sets it (the system is then light).
ColorSchemeSource* system_color_scheme();
void set_system_color_scheme(ColorSchemeSource* source);

// Makes `source` the application's `system_color_scheme`, applies the configured appearance
// and, for as long as `source` lives, applies it again whenever the desktop's preference
// changes while the configuration says "follow the system". `source` must not outlive `state`.
void follow_system_appearance(AppState& state, ColorSchemeSource* source);

}  // namespace ovrin::ui
