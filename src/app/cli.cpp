/*
 * Turns the argument list into one CliOutcome for the caller to act on. program_args copies argv
 * into strings; parse_command_line walks them left to right, gathering options into locals and a
 * copy of the saved settings. Checks that need several options at once, the saved-host lookup and
 * the building of the session request wait until the loop is done, so options may come in any
 * order. The first error met ends the parse. scrub_password changes argv itself, so it must run
 * after the arguments are copied, or the copy would hold the overwritten password.
 */
#include "app/cli.h"

#include <cstring>

namespace ovrin::app {

using core::Codec;
using core::Resolution;

// Also appended to the error for an unknown option, so it must read well after another message.
// The default port is repeated here as plain text and has to be changed together with the one in
// parse_command_line and in RunDiscover.
const char* const usage_text =
    "usage: ovrin                      open the main window\n"
    "       ovrin --background         start in the tray / menu bar only\n"
    "       ovrin <host-ip> [options]  open it and connect right away\n"
    "\n"
    "  --port N            control port on the host (default 47800; UDP uses N+1)\n"
    "  --password PW       host password (default: the one saved by the launcher)\n"
    "  --res R             native | 4k | 1944p | 1800p | 2k | 1080p | 720p  (default: launcher "
    "setting)\n"
    "  --width W --height H\n"
    "                      exact stream size (the host keeps the aspect ratio, never upscales)\n"
    "  --fps N             frame rate cap\n"
    "  --bitrate KBPS      video bitrate (default: from the quality preset)\n"
    "  --codec auto|h264|hevc\n"
    "  --display ID        host display id (default: main display)\n"
    "  --no-audio          don't stream the Linux host's sound\n"
    "  --no-clipboard      don't sync the clipboard\n"
    "  --cursor-in-video   draw the Linux host's cursor into the video instead of locally\n"
    "  --no-swap-ctrl-cmd  controlling a Mac, send Ctrl as Control (default: Ctrl and\n"
    "                      Super swapped, so Ctrl+C/V is Command+C/V on the Mac)\n"
    "  --fullscreen        start in borderless fullscreen\n"
    "  --vsync             wait for vblank when presenting\n"
    "  --headless          receive and print stats only (no window)\n"
    "  --dump FILE         with --headless: write the elementary stream to FILE\n"
    "  --seconds N         with --headless: exit after N seconds\n"
    "  --discover          list ovrin hosts on the LAN and exit\n"
    "\n"
    "       ovrin-host --password PW [--port N]\n"
    "                      share this PC's screen (Linux host)\n"
    "\n"
    "hotkeys in the viewer: Ctrl+Alt+Shift + F fullscreen, G game mode,\n"
    "  O menu, T toolbar, S stats, M minimize, Q disconnect\n";

std::vector<std::string> program_args(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // macOS may add a process serial number argument when it opens an app from the Finder.
        // Left in, it would make the list non-empty and then be refused as an unknown option
        // instead of opening the main window.
        if (a.rfind("-psn_", 0) == 0) continue;
        out.push_back(std::move(a));
    }
    return out;
}

// Returns either the value or an error text. A lone "+", a minus sign or a space counts as an
// invalid digit. The loop goes on after an overflow, so a bad character later in the text is
// reported in preference to the size.
std::variant<uint64_t, std::string> parse_number(const std::string& text, uint64_t max) {
    std::string_view s = text;
    if (s.empty()) return std::string("cannot parse integer from empty string");
    if (s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::string("invalid digit found in string");
    uint64_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests v * 10 + d <= max without computing it, so v cannot wrap even when max is the
        // largest 64-bit value. With max 65535 and v 6553, digit 5 gives (65530) / 10 = 6553 and
        // passes, while digit 6 gives 65529 / 10 = 6552 and overflows. It relies on max being at
        // least 9; the smallest limit passed is 255.
        if (!overflow && (v > (max - d) / 10)) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (overflow) return std::string("number too large to fit in target type");
    return v;
}

namespace {

// Changes only the bytes A to Z, whatever the locale, so UTF-8 words such as the Chinese one in
// the resolution table pass through intact.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Matches the whole word exactly, so the caller lower-cases it first and table words must be in
// lower case: "4K" arrives as "4k" and gives R2160.
std::optional<Resolution> resolution_keyword(const std::string& k) {
    struct {
        const char* word;
        Resolution r;
    } table[] = {
        {"native", Resolution::Native}, {"原生", Resolution::Native}, {"4k", Resolution::R2160},
        {"2160", Resolution::R2160},    {"2160p", Resolution::R2160}, {"1944", Resolution::R1944},
        {"1944p", Resolution::R1944},   {"3k", Resolution::R1800},    {"1800", Resolution::R1800},
        {"1800p", Resolution::R1800},   {"2k", Resolution::R1440},    {"1440", Resolution::R1440},
        {"1440p", Resolution::R1440},   {"1080", Resolution::R1080},  {"1080p", Resolution::R1080},
        {"720", Resolution::R720},      {"720p", Resolution::R720}};
    for (const auto& e : table)
        if (k == e.word) return e.r;
    return std::nullopt;
}

// Accepts "avc" and "h265" as well as the spellings in the usage text; like the resolution words,
// they must arrive in lower case.
std::optional<Codec> codec_keyword(const std::string& k) {
    if (k == "auto") return Codec::Auto;
    if (k == "avc" || k == "h264") return Codec::H264;
    if (k == "hevc" || k == "h265") return Codec::Hevc;
    return std::nullopt;
}

}  // namespace

// When an option is repeated the last one wins, but a second host is an error. An option takes the
// next argument as its value even if that starts with a dash, so "--password --vsync" sets the
// password to "--vsync".
CliOutcome parse_command_line(const std::vector<std::string>& args, const core::Config& config,
                              bool (*hevc_supported)()) {
    if (args.empty()) return RunWindow{};
    // Recognised only as the sole argument; the loop below has no branch for it, so next to other
    // options it ends up as an unknown option.
    if (args.size() == 1 && args[0] == "--background") return RunWindow{std::nullopt, true};

    std::optional<std::string> host;
    uint16_t port = 47800;
    std::optional<std::string> password;
    // A copy, so options affect this session only and whatever is not given keeps its saved value.
    core::Settings settings = config.settings;
    std::optional<uint16_t> width, height;
    std::optional<uint32_t> bitrate, display;
    std::optional<uint64_t> seconds;
    std::optional<std::string> dump;
    bool headless = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the loop's own index onto the value, so the loop does not read it again as an
        // option. Afterwards args[i] is the value, which the --port error relies on, while `a`
        // still refers to the option name.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto number = [&](uint64_t max) -> std::variant<uint64_t, std::string> {
            auto v = value();
            if (!v) return std::string(a + " needs a value");
            return parse_number(*v, max);
        };
// A macro because the return has to leave parse_command_line itself, which a lambda could not do.
// The cast loses nothing as long as max fits the target's type, so the two must be changed
// together.
#define OVRIN_NUMBER(target, type, max)                                  \
    {                                                                    \
        auto n = number(max);                                            \
        if (auto* e = std::get_if<std::string>(&n)) return CliError{*e}; \
        target = static_cast<type>(std::get<uint64_t>(n));               \
    }
        // Takes effect when reached, so an error in an earlier argument is reported instead.
        if (a == "-h" || a == "--help") return ShowUsage{};
        if (a == "--discover") {
            // Listing needs nothing else, so the rest is not examined, except a port: the
            // natural "ovrin --discover --port N" must list the hosts on N.
            for (size_t j = i + 1; j < args.size(); ++j) {
                if (args[j] != "--port") continue;
                if (j + 1 >= args.size()) return CliError{"--port needs a value"};
                auto n = parse_number(args[++j], 0xFFFF);
                if (auto* e = std::get_if<std::string>(&n)) return CliError{*e};
                port = static_cast<uint16_t>(std::get<uint64_t>(n));
                if (port == 0) return CliError{"invalid --port " + args[j] + ": use 1..65535"};
            }
            // Still holds a --port read before --discover if none follows it.
            return RunDiscover{port};
        }
        if (a == "--port") {
            OVRIN_NUMBER(port, uint16_t, 0xFFFF)
            // No host listens on port 0: a connection there could only fail, unexplained.
            if (port == 0) return CliError{"invalid --port " + args[i] + ": use 1..65535"};
        } else if (a == "--password") {
            auto v = value();
            if (!v) return CliError{a + " needs a value"};
            password = *v;
        } else if (a == "--res") {
            auto v = value();
            if (!v) return CliError{a + " needs a value"};
            auto k = ascii_lower(*v);
            auto r = resolution_keyword(k);
            if (!r) return CliError{"unknown resolution " + k};
            settings.resolution = *r;
        } else if (a == "--width") {
            OVRIN_NUMBER(width, uint16_t, 0xFFFF)
        } else if (a == "--height") {
            OVRIN_NUMBER(height, uint16_t, 0xFFFF)
        } else if (a == "--fps") {
            OVRIN_NUMBER(settings.fps, uint16_t, 0xFFFF)
        } else if (a == "--bitrate") {
            OVRIN_NUMBER(bitrate, uint32_t, 0xFFFFFFFFULL)
        } else if (a == "--codec") {
            auto v = value();
            if (!v) return CliError{a + " needs a value"};
            auto k = ascii_lower(*v);
            auto c = codec_keyword(k);
            if (!c) return CliError{"unknown codec " + k};
            settings.codec = *c;
        } else if (a == "--display") {
            OVRIN_NUMBER(display, uint32_t, 0xFFFFFFFFULL)
        } else if (a == "--no-audio") {
            settings.audio = false;
        } else if (a == "--no-clipboard") {
            settings.clipboard = false;
        } else if (a == "--cursor-in-video") {
            settings.cursor_in_video = true;
        } else if (a == "--no-swap-ctrl-cmd") {
            settings.swap_ctrl_cmd = false;
        } else if (a == "--fullscreen") {
            settings.fullscreen = true;
        } else if (a == "--vsync") {
            settings.vsync = true;
        } else if (a == "--headless") {
            headless = true;
        } else if (a == "--dump") {
            auto v = value();
            if (!v) return CliError{a + " needs a value"};
            dump = *v;
        } else if (a == "--seconds") {
            OVRIN_NUMBER(seconds, uint64_t, ~0ULL)
        } else if (!a.empty() && a[0] == '-') {
            return CliError{"unknown option " + a + "\n\n" + usage_text};
        } else {
            if (host) return CliError{"more than one host given"};
            host = a;
        }
#undef OVRIN_NUMBER
    }

    // Options without a host show the usage text; only an empty list or a lone --background opens
    // the window without a session.
    if (!host) return ShowUsage{};

    const core::SavedHost* saved = nullptr;
    // Runs after the loop because --port may come after the host. Address and port must both
    // match, so a host saved on another port lends neither its password nor its display.
    for (const auto& h : config.hosts) {
        if (h.addr == *host && h.port == port) {
            saved = &h;
            break;
        }
    }
    std::string pw;
    // A password on the command line wins over the saved one, and a saved empty password counts as
    // none.
    if (password) {
        pw = *password;
    } else if (saved && !saved->password.empty()) {
        pw = saved->password;
    } else {
        return CliError{"--password is required (no saved password for " + *host + ")"};
    }
    std::optional<std::pair<uint16_t, uint16_t>> size;
    // Past this check width and height are both set or both absent, which is why testing width
    // alone is enough before reading *height.
    if (width.has_value() != height.has_value())
        return CliError{"--width and --height go together"};
    if (width) {
        // The smallest size is 320x240, so 319x240 is refused; the upper limit of 65535 was
        // applied when the numbers were read.
        if (*height < 240 || *width < 320) return CliError{"stream size out of range"};
        size = std::make_pair(*width, *height);
    }
    // Also catches a saved frame rate of 0, since settings began as the saved ones. A bitrate is
    // checked only when given: 499 is refused, 500 passes.
    if (settings.fps == 0 || (bitrate && *bitrate < 500))
        return CliError{"stream parameters out of range"};

    core::SessionRequest req;
    req.host = *host;
    req.password = pw;
    req.bitrate = bitrate;
    req.settings = settings;
    // An explicit --display wins even when it is 0; next comes the saved host's display, then 0.
    req.display_id = display ? *display : (saved ? saved->display_id : 0);
    req.size = size;
    req.port = port;
    // A null function counts as no HEVC support.
    req.hevc_supported = hevc_supported ? hevc_supported() : false;

    // Only this outcome carries seconds and dump; without --headless they are parsed and checked,
    // then dropped.
    if (headless) return RunHeadless{std::move(req), seconds, dump};
    return RunWindow{std::move(req), false};
}

void scrub_password(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--password") == 0) {
            // Overwrites exactly the value's own bytes in place, so its terminator and the
            // arguments after it stay as they were.
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
            ++i;
        }
    }
}

}  // namespace ovrin::app
