/*
 * Turns the program's arguments into either the settings for a run or a text and exit status for
 * the caller to act on. parseHostArgs walks the list once, feeding number texts through
 * parseHostInt or parseHostDecimal and storing what they return. An unreadable number ends the
 * walk at once, while a bad port is only remembered, because a viewer check does not need one. A
 * later option overrides an earlier one of the same name.
 */
#include "host/host_cli.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

namespace ovrin::host {

const char* const hostUsageText =
    "ovrin-host — low-latency LAN screen streaming host (Linux), command-line version\n"
    "\n"
    "usage: ovrin-host [options]\n"
    "  --port N          TCP control port (UDP uses N+1). default 47800\n"
    "  --password S      password for this run (default: the one saved in the app's config)\n"
    "  --max-fps N          upper bound for the client's fps request. default 144\n"
    "  --max-bitrate K      upper bound in kbps. default 400000\n"
    "  --scroll-scale F     pixels per 1/120 wheel unit. default 0.4\n"
    "  --telemetry-log P    JSONL telemetry log path (empty disables). default "
    "~/.local/state/ovrin/telemetry.jsonl\n"
    "  --pace-mbps N        cap the video send rate in Mbit/s (100-900; adaptive pacing only goes "
    "lower).\n"
    "  --encode-lead-ms X   just-in-time encoder submission lead (default 2; 0 = queue the next "
    "frame at once).\n"
    "  --fast-scale         window-sized streams: scale during capture (no extra latency, softer "
    "text)\n"
    "                       instead of GPU area averaging (crisper, about +4 ms)\n"
    "\n"
    "viewer check (the viewer window itself is in the ovrin app):\n"
    "  --viewer-test ADDR        headless: connect, decode for --seconds N (default 6), print\n"
    "                            stats, no input sent. Needs --connect-password. Options:\n"
    "                            --codec h264|hevc, --fps N, --display ID, --viewport WxH (sent\n"
    "                            halfway), --png PATH (last frame)\n";

// Strips at most one sign, builds the magnitude digit by digit, then applies the sign and the
// range. Spaces, a second sign or any other character give none.
std::optional<int64_t> parseHostInt(const std::string& s, int64_t min, int64_t max) {
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    // Refuses a lone sign, which leaves nothing here. INT64_MAX has 19 digits, so longer text is
    // refused too, leading zeros included.
    if (v.empty() || v.size() > 19) return std::nullopt;
    int64_t out = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests before multiplying, since signed overflow is undefined. With out =
        // 922337203685477580 a next digit 7 still fits and gives INT64_MAX, while 8 makes the
        // limit 922337203685477579 and is refused.
        if (out > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        out = out * 10 + (c - '0');
    }
    if (neg) out = -out;
    if (out < min || out > max) return std::nullopt;
    return out;
}

std::optional<double> parseHostDecimal(const std::string& s) {
    // strtod skips leading white space by itself, so " 1" has to be turned away before the call.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
    // The C locale's reading regardless of the process locale.
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    char* end = nullptr;
    double v = strtod_l(s.c_str(), &end, c);
    freelocale(c);
    // The number must reach the end of the text: "2ms" stops at the m, and text without a number
    // leaves `end` at the start. Exponents are read, so "1e3" is 1000.
    if (end != s.c_str() + s.size()) return std::nullopt;
    // nan and inf would poison every rate and scale computed from them.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

HostCliOutcome parseHostArgs(const std::vector<std::string>& args,
                             const std::string& defaultTelemetryPath) {
    HostCliRun run;
    run.options.telemetryLogPath = defaultTelemetryPath;
    ViewerTestOptions vt;
    bool viewerTest = false;
    // Kept until the walk is over, so that --viewer-test or --help further along still works after
    // a bad port.
    std::optional<std::string> portError;
    std::optional<std::string> badValue;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        static const char* withValue[] = {
            "--port",         "--password",         "--max-fps",   "--max-bitrate",
            "--scroll-scale", "--telemetry-log",    "--pace-mbps", "--encode-lead-ms",
            "--viewer-test",  "--connect-password", "--seconds",   "--codec",
            "--fps",          "--display",          "--viewport",  "--png"};
        bool takesValue = false;
        for (const char* w : withValue) takesValue |= a == w;
        // Looked for only where an option may stand: in "--password -h" the -h is the password.
        if (a == "-h" || a == "--help") return HostCliExit{hostUsageText, 0};
        // Accepted without any effect.
        if (a == "--no-menubar") continue;
        if (a == "--fast-scale") {
            run.fastScale = true;
            continue;
        }
        if (!takesValue) return HostCliExit{"unknown option " + a + "\n" + hostUsageText, 0};
        if (i + 1 >= args.size()) return HostCliExit{"missing value for " + a + "\n", 2};
        // Moves past the value, so the loop never sees it as an option. The value is taken as it
        // is, even when it starts with dashes.
        const std::string& v = args[++i];
        // A number that cannot be read is refused, never replaced by a default: a host on
        // another port than asked for, or a check of another length, looks like it works.
        // The message names the values that take effect, [min, max]. `clamped`: any 64-bit
        // integer is read, and one outside [min, max] acts as the nearer end (the option clamps
        // it, or the host's negotiation and the Hello's 16- and 32-bit fields do).
        auto integer = [&](int64_t min, int64_t max, bool clamped = false) {
            // With `clamped`, --max-fps 5 is returned as 5 although the message would name 10 as
            // the lowest. Without it, as for --display, a number outside the range is refused like
            // unreadable text.
            auto n = clamped ? parseHostInt(v, INT64_MIN, INT64_MAX) : parseHostInt(v, min, max);
            if (!n)
                badValue = "invalid " + a + " " + v + ": use an integer from " +
                           std::to_string(min) + " to " + std::to_string(max);
            return n;
        };
        // `range` is only wording for the message; no bound is checked here.
        auto decimal = [&](const char* range) {
            auto d = parseHostDecimal(v);
            if (!d) badValue = "invalid " + a + " " + v + ": use a decimal number" + range;
            return d;
        };
        if (a == "--port") {
            // Port 0 would let the system pick a control port nobody could be told, and N+1,
            // N+2 must be ports too: refuse them, and what is no port at all, clearly.
            auto p = parseHostInt(v, 0, 65535);
            if (!p || *p == 0 || *p > 65533)
                portError = "invalid --port " + v + ": use 1..65533 (UDP uses N+1 and N+2)";
            else {
                // The check above leaves 1..65533, so the cast loses nothing and N+2 is at most
                // 65535. A good port also clears the error of an earlier bad one.
                run.options.port = static_cast<uint16_t>(*p);
                portError.reset();
            }
        } else if (a == "--password") {
            // An empty password counts as none given and also cancels an earlier --password.
            if (v.empty())
                run.password.reset();
            else
                run.password = v;
        } else if (a == "--max-fps") {
            if (auto n = integer(10, 65535, true)) run.options.maxFps = *n;
        } else if (a == "--max-bitrate") {
            if (auto n = integer(2000, 0xFFFFFFFFLL, true)) run.options.maxBitrateKbps = *n;
        } else if (a == "--scroll-scale") {
            if (auto d = decimal("")) run.options.scrollScale = *d;
        } else if (a == "--telemetry-log") {
            run.options.telemetryLogPath = v;
        } else if (a == "--pace-mbps") {
            // This limit is applied here, so 50 is stored as 100 and 2000 as 900.
            if (auto n = integer(100, 900, true)) run.paceMbps = std::clamp<int64_t>(*n, 100, 900);
        } else if (a == "--encode-lead-ms") {
            if (auto d = decimal(" from 0 to 20")) {
                // Clamping comes before the cast, because converting a negative or huge double to
                // an unsigned integer is undefined. 2.5 becomes 2500 microseconds, and 50 is held
                // at 20 and becomes 20000.
                double ms = std::clamp(*d, 0.0, 20.0);
                run.encodeLeadUs = static_cast<uint64_t>(ms * 1000.0);
            }
        } else if (a == "--viewer-test") {
            viewerTest = true;
            vt.address = v;
        } else if (a == "--connect-password") {
            vt.password = v;
        } else if (a == "--seconds") {
            if (auto d = decimal(", 0 or more")) vt.seconds = *d;
        } else if (a == "--codec") {
            // Folds A to Z by hand, so the result does not depend on the process locale: "HEVC"
            // matches too.
            std::string l = v;
            for (char& c : l)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            vt.hevc = l == "hevc";
        } else if (a == "--fps") {
            if (auto n = integer(0, 65535, true)) vt.fps = *n;
        } else if (a == "--display") {
            // Range-checked rather than clamped, so the cast cannot turn one display's ID into
            // another's.
            if (auto n = integer(0, 0xFFFFFFFFLL)) vt.displayId = static_cast<uint32_t>(*n);
        } else if (a == "--viewport") {
            // Splits at each x and keeps the pieces that read as integers. Only exactly two
            // numbers set the viewport: "1280x720" gives {1280, 720}, while "1280" leaves it as it
            // was.
            std::vector<int64_t> nums;
            size_t start = 0;
            // `<=` lets a text ending in x run once more with `start` at its end, where substr
            // yields an empty piece that is skipped.
            while (start <= v.size()) {
                size_t x = v.find('x', start);
                std::string piece =
                    v.substr(start, x == std::string::npos ? std::string::npos : x - start);
                if (!piece.empty())
                    if (auto n = parseHostInt(piece, INT64_MIN, INT64_MAX)) nums.push_back(*n);
                if (x == std::string::npos) break;
                start = x + 1;
            }
            if (nums.size() == 2) vt.viewport = std::make_pair(nums[0], nums[1]);
        } else if (a == "--png") {
            vt.png = v;
        }
        // Checked after each option, so the first unreadable number decides the outcome and the
        // options behind it are not looked at.
        if (badValue) return HostCliExit{*badValue + "\n", 2};
    }
    if (viewerTest) {
        // Returns ahead of the port check: a viewer check succeeds here even when --port was bad.
        run.viewerTest = vt;
        return run;
    }
    if (portError) return HostCliExit{*portError + "\n", 2};
    return run;
}

}  // namespace ovrin::host
