#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::core {

// Numbered 0, 1, 2, ... in this order: the viewer menus and command ids use the numbers, the
// file uses the names.
enum class Resolution : uint8_t { Native, R2160, R1944, R1800, R1440, R1080, R720 };
enum class Quality : uint8_t { Smooth, High, Ultra, Original, Custom };
enum class Codec : uint8_t { Auto, H264, Hevc };
// System follows the desktop's light or dark mode.
enum class Appearance : uint8_t { System, Light, Dark };

// The concrete stream request sent to a host in Hello.
struct StreamParams {
    std::string password;
    uint32_t kbps = 0;
    uint32_t display_id = 0;
    // Viewer window size hint (width, height).
    std::optional<std::pair<uint16_t, uint16_t>> viewport;
    // A box the host fits its display into, keeping the aspect ratio and never enlarging;
    // 0 x 0 asks for the native size.
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t fps = 0;
    bool hevc = false;
    bool cursor_in_video = false;
    bool audio = false;
    bool clipboard = false;
    bool swap_ctrl_cmd = false;
    bool operator==(const StreamParams&) const = default;
};

// Stream and viewer preferences. Field order is the file's key order.
struct Settings {
    Resolution resolution = Resolution::R1440;
    uint16_t fps = 120;
    Quality quality = Quality::Ultra;
    // Used when quality is Custom, limited to 2..400 then; stored unchanged.
    uint32_t custom_mbps = 80;
    Codec codec = Codec::Auto;
    bool audio = true;
    bool clipboard = true;
    bool cursor_in_video = false;
    bool swap_ctrl_cmd = true;
    bool fullscreen = false;
    bool vsync = false;
    bool show_stats = true;
    bool show_toolbar = true;
    // Position of the full-screen edge toolbar along the screen edge, 0 to 1.
    float edge_pos = 0.5f;
    bool operator==(const Settings&) const = default;

    // The stream request these settings make. `native` is the chosen display's size when known
    // (2560 x 1440 is assumed otherwise); the bitrate and an Auto codec are worked out for the
    // size the host will really send, while the request carries the preset's box. Pure.
    StreamParams to_params(const std::string& password, uint32_t display_id,
                           std::optional<std::pair<uint32_t, uint32_t>> native,
                           bool hevc_supported) const;
};

// A remembered host.
struct SavedHost {
    std::string addr;  // as typed or found: IPv4 text or a name
    uint16_t port = 0;
    std::string name;
    std::string password;  // empty when the user chose not to remember it
    uint32_t display_id = 0;
    uint64_t last_used = 0;     // seconds since 1970-01-01 UTC
    std::optional<uint8_t> os;  // 0 macOS, 1 Windows, 2 Linux, as the host reported
    bool operator==(const SavedHost&) const = default;
};

// This machine as a host.
struct HostConfig {
    bool enabled = false;
    // Empty until hosting first starts and draws one with new_password().
    std::string password;
    uint16_t port = 47800;  // TCP control; UDP media port + 1, discovery port + 2
    bool operator==(const HostConfig&) const = default;
};

// Main-window preferences.
struct UiConfig {
    bool close_to_tray = true;
    bool hide_during_session = true;
    Appearance appearance = Appearance::System;
    bool operator==(const UiConfig&) const = default;
};

struct Config;
// One change a user made, applied to the record as the file holds it when the change is saved.
using ConfigEdit = std::function<void(Config&)>;

// Everything the user sets, kept whole in config.json. Every running application (one per X
// display) holds a copy; a change is saved as an edit of the file's current record (`save_edit`),
// so what the other applications saved meanwhile stays.
struct Config {
    static constexpr size_t maxHosts = 20;
    // Broken files kept aside: config.json.broken (the newest), then config.json.broken.1 up to
    // config.json.broken.4; an older one is dropped.
    static constexpr int maxBrokenKept = 5;

    Settings settings;
    std::vector<SavedHost> hosts;  // newest first
    HostConfig host;
    UiConfig ui;
    bool operator==(const Config&) const = default;

    // Never fails. A record that loads is also kept as config.json.good, the last good record:
    // every record an application holds was kept there as it took or saved it. A file that
    // exists but does not load (unreadable or malformed) is moved aside as config.json.broken
    // (older broken files move on to config.json.broken.1 and so on; one log line), so no save
    // can destroy the hosts it holds, and the last good record is put in its place and given;
    // without one, the complete defaults. When the record cannot be written in its place (a
    // full disk), the broken file stays where it is and the record is given all the same: a
    // missing file is only ever one the user removed. A missing file is a reset: the complete
    // defaults, and the last good record is removed with it. Any thread.
    static Config load();
    // The record config.json holds now (kept as the last good record, as by `load`); none when
    // it is missing or does not load. Leaves config.json alone: for watching the file while
    // another program may be writing it by hand. With `seen`, the text the caller last read or
    // wrote there (none for no file): none also while the file still holds that text, and
    // `seen` becomes what it holds. A watcher's own saves and failed writes change the folder
    // without changing the file, so they wake it without making it write again.
    static std::optional<Config> peek(std::optional<std::string>* seen = nullptr);
    // The record a config.json text holds; none when it breaks any reading rule.
    static std::optional<Config> parse(std::string_view text);
    // The config.json text of this record, as `save` writes it.
    std::string text() const;
    // Saves one change. Under the lock shared by all processes of the user it reads the file as
    // it is now, applies `edit` to that record and replaces the file with the result, so what
    // other processes saved meanwhile stays and, where two changed the same field, the later
    // save wins. A file that does not load (moved aside first, as by `load`) is replaced by
    // `edit` applied to the last good record (see `load`); a missing file, or a broken one
    // without a last good record, by `edit` applied to `fallback`, the caller's own copy: a
    // program still running when its file was removed saves what it holds; a broken file is
    // moved aside only as the result takes its place. Returns the record that results, also
    // when it could not be written (the failure is logged, once while the same failure lasts,
    // and leaves the previous file as it was, broken or not); `written` tells which. Any thread.
    static Config save_edit(const ConfigEdit& edit, const Config& fallback,
                            bool* written = nullptr);
    // Replaces the file with this whole record (a first file, or one a test lays out), through
    // a uniquely named temporary sibling and a rename under the same lock, and keeps it as the
    // last good record; a failure is logged and leaves the previous file.
    // The application saves its changes with `save_edit`.
    void save() const;
    // Puts `host` first, dropping every entry with the same addr and port, keeping at most 20.
    void remember(SavedHost host);
};

// Copies into `into` each field of `after` that differs from `before`: the changes made to one
// copy of the settings, laid over another.
void carry_changes(const Settings& before, const Settings& after, Settings& into);
// The same for a whole record. A saved host (by address and port) that `after` dropped is
// dropped from `into`; one it added or changed is put first, as `remember` does.
void carry_changes(const Config& before, const Config& after, Config& into);

// Whether a host can listen on control port `port`: it binds TCP N and UDP N+1 and N+2, and
// port 0 would be one no viewer can be told. What the app tells a person of one it cannot use,
// in its own language.
bool usable_host_port(long long port);
std::string unusable_port_text(uint16_t port);

// The folder holding config.json ($XDG_CONFIG_HOME/ovrin, default ~/.config/ovrin); none when
// neither XDG_CONFIG_HOME nor HOME is set. Creates nothing.
std::optional<std::filesystem::path> data_dir();

// A fresh six-digit host password ("000123" is possible), from the OS random source.
std::string new_password();

}  // namespace ovrin::core
