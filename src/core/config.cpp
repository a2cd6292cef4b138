#include "core/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "base/paths.h"
#include "base/socket.h"
#include "core/log.h"

namespace ovrin::core {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- stream parameters ----

namespace {

constexpr uint64_t hevcAutoPixels = 4096000;
constexpr uint32_t minKbps = 3000;
constexpr uint32_t maxKbps = 400000;

std::pair<uint16_t, uint16_t> preset_box(Resolution r) {
    switch (r) {
        case Resolution::Native:
            return {0, 0};
        case Resolution::R2160:
            return {3840, 2160};
        case Resolution::R1944:
            return {3456, 1944};
        case Resolution::R1800:
            return {3200, 1800};
        case Resolution::R1440:
            return {2560, 1440};
        case Resolution::R1080:
            return {1920, 1080};
        case Resolution::R720:
            return {1280, 720};
    }
    return {2560, 1440};
}

double quality_factor(Quality q) {
    switch (q) {
        case Quality::Smooth:
            return 0.04;
        case Quality::High:
            return 0.08;
        case Quality::Ultra:
            return 0.15;
        case Quality::Original:
            return 0.3;
        case Quality::Custom:
            break;
    }
    return 0.15;
}

}  // namespace

StreamParams Settings::to_params(const std::string& password, uint32_t display_id,
                                 std::optional<std::pair<uint32_t, uint32_t>> native,
                                 bool hevc_supported) const {
    const auto [nw, nh] = native.value_or(std::pair<uint32_t, uint32_t>{2560, 1440});
    const auto [pw, ph] = preset_box(resolution);

    // The size the host will really send: the box fitted to the native aspect, never enlarged.
    uint64_t fw = nw, fh = nh;
    if (resolution != Resolution::Native) {
        const double inf = std::numeric_limits<double>::infinity();
        const double sx = nw ? double(pw) / nw : inf;
        const double sy = nh ? double(ph) / nh : inf;
        const double s = std::min({sx, sy, 1.0});
        fw = uint64_t(std::round(nw * s));
        fh = uint64_t(std::round(nh * s));
    }

    StreamParams p;
    if (quality == Quality::Custom) {
        p.kbps = std::clamp<uint32_t>(custom_mbps, 2, 400) * 1000;
    } else {
        const double kbps = double(fh) * double(fw) * fps * quality_factor(quality) / 1000;
        p.kbps = uint32_t(std::clamp(std::trunc(kbps), double(minKbps), double(maxKbps)));
    }
    switch (codec) {
        case Codec::Hevc:
            p.hevc = true;
            break;
        case Codec::H264:
            p.hevc = false;
            break;
        case Codec::Auto:
            p.hevc = hevc_supported && fw * fh > hevcAutoPixels;
            break;
    }
    p.password = password;
    p.display_id = display_id;
    p.width = pw;
    p.height = ph;
    p.fps = fps;
    p.cursor_in_video = cursor_in_video;
    p.audio = audio;
    p.clipboard = clipboard;
    p.swap_ctrl_cmd = swap_ctrl_cmd;
    return p;
}

// ---- the file ----

namespace {

constexpr std::array<std::string_view, 7> resolutionNames = {"Native", "R2160", "R1944", "R1800",
                                                             "R1440",  "R1080", "R720"};
constexpr std::array<std::string_view, 5> qualityNames = {"Smooth", "High", "Ultra", "Original",
                                                          "Custom"};
constexpr std::array<std::string_view, 3> codecNames = {"Auto", "H264", "Hevc"};
constexpr std::array<std::string_view, 3> appearanceNames = {"System", "Light", "Dark"};

constexpr int maxNesting = 128;

// Any broken rule: the whole file is rejected.
struct Malformed : std::exception {
    const char* what() const noexcept override { return "malformed config"; }
};

template <class E, size_t N>
std::string enum_name(E e, const std::array<std::string_view, N>& names) {
    return std::string(names.at(size_t(e)));
}

// A variant name in a string, or an object whose only key is the name with a null value.
template <class E, size_t N>
E read_enum(const json& v, const std::array<std::string_view, N>& names) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = v.get_ptr<const std::string*>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = &v.begin().key();
    }
    if (name) {
        for (size_t i = 0; i < N; ++i)
            if (*name == names[i]) return E(i);
    }
    throw Malformed{};
}

bool read_bool(const json& v) {
    if (!v.is_boolean()) throw Malformed{};
    return v.get<bool>();
}

std::string read_string(const json& v) {
    if (!v.is_string()) throw Malformed{};
    return v.get<std::string>();
}

// An integer literal within T's range; fractions, exponents and negatives are errors.
template <class T>
T read_uint(const json& v) {
    uint64_t n = 0;
    if (v.type() == json::value_t::number_unsigned) {
        n = v.get<uint64_t>();
    } else if (v.type() == json::value_t::number_integer && v.get<int64_t>() == 0) {
        n = 0;  // "-0"
    } else {
        throw Malformed{};
    }
    if (n > std::numeric_limits<T>::max()) throw Malformed{};
    return T(n);
}

// Any number. Magnitudes beyond a float's range are held at the largest finite float: an
// infinity would be written as null and make the next load reject the whole file.
float clamp_to_float(double d) {
    if (std::isnan(d)) return Settings{}.edge_pos;
    constexpr double lim = std::numeric_limits<float>::max();
    return float(std::clamp(d, -lim, lim));
}

float read_float(const json& v) {
    if (!v.is_number()) throw Malformed{};
    return clamp_to_float(v.get<double>());
}

// The members of a record given as an object (any order, unknown keys skipped) or as an array
// of its values in key order (missing trailing values default, surplus ones are errors).
// Null where the key is absent.
template <size_t N>
std::array<const json*, N> members(const json& v, const std::array<std::string_view, N>& keys) {
    std::array<const json*, N> out{};
    if (v.is_object()) {
        for (size_t i = 0; i < N; ++i) {
            auto it = v.find(keys[i]);
            if (it != v.end()) out[i] = &*it;
        }
    } else if (v.is_array()) {
        if (v.size() > N) throw Malformed{};
        for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    } else {
        throw Malformed{};
    }
    return out;
}

template <class T, class F>
void take(const json* v, T& field, F read) {
    if (v) field = read(*v);
}

Settings read_settings(const json& v) {
    static constexpr std::array<std::string_view, 14> keys = {
        "resolution", "fps",        "quality",         "custom_mbps",   "codec",
        "audio",      "clipboard",  "cursor_in_video", "swap_ctrl_cmd", "fullscreen",
        "vsync",      "show_stats", "show_toolbar",    "edge_pos"};
    const auto m = members(v, keys);
    Settings s;
    take(m[0], s.resolution,
         [](const json& j) { return read_enum<Resolution>(j, resolutionNames); });
    take(m[1], s.fps, read_uint<uint16_t>);
    take(m[2], s.quality, [](const json& j) { return read_enum<Quality>(j, qualityNames); });
    take(m[3], s.custom_mbps, read_uint<uint32_t>);
    take(m[4], s.codec, [](const json& j) { return read_enum<Codec>(j, codecNames); });
    take(m[5], s.audio, read_bool);
    take(m[6], s.clipboard, read_bool);
    take(m[7], s.cursor_in_video, read_bool);
    take(m[8], s.swap_ctrl_cmd, read_bool);
    take(m[9], s.fullscreen, read_bool);
    take(m[10], s.vsync, read_bool);
    take(m[11], s.show_stats, read_bool);
    take(m[12], s.show_toolbar, read_bool);
    take(m[13], s.edge_pos, read_float);
    return s;
}

SavedHost read_saved_host(const json& v) {
    static constexpr std::array<std::string_view, 7> keys = {
        "addr", "port", "name", "password", "display_id", "last_used", "os"};
    const auto m = members(v, keys);
    SavedHost h;
    take(m[0], h.addr, read_string);
    take(m[1], h.port, read_uint<uint16_t>);
    take(m[2], h.name, read_string);
    take(m[3], h.password, read_string);
    take(m[4], h.display_id, read_uint<uint32_t>);
    take(m[5], h.last_used, read_uint<uint64_t>);
    take(m[6], h.os, [](const json& j) -> std::optional<uint8_t> {
        if (j.is_null()) return std::nullopt;
        return read_uint<uint8_t>(j);
    });
    return h;
}

HostConfig read_host_config(const json& v) {
    static constexpr std::array<std::string_view, 3> keys = {"enabled", "password", "port"};
    const auto m = members(v, keys);
    HostConfig h;
    take(m[0], h.enabled, read_bool);
    take(m[1], h.password, read_string);
    take(m[2], h.port, read_uint<uint16_t>);
    return h;
}

UiConfig read_ui_config(const json& v) {
    static constexpr std::array<std::string_view, 3> keys = {"close_to_tray", "hide_during_session",
                                                             "appearance"};
    const auto m = members(v, keys);
    UiConfig u;
    take(m[0], u.close_to_tray, read_bool);
    take(m[1], u.hide_during_session, read_bool);
    take(m[2], u.appearance,
         [](const json& j) { return read_enum<Appearance>(j, appearanceNames); });
    return u;
}

Config read_config(const json& v) {
    static constexpr std::array<std::string_view, 4> keys = {"settings", "hosts", "host", "ui"};
    const auto m = members(v, keys);
    Config c;
    take(m[0], c.settings, read_settings);
    if (m[1]) {
        if (!m[1]->is_array()) throw Malformed{};
        for (const json& h : *m[1]) c.hosts.push_back(read_saved_host(h));
    }
    take(m[2], c.host, read_host_config);
    take(m[3], c.ui, read_ui_config);
    return c;
}

// Parses the bytes, rejecting what the plain parser lets through: a key given twice in one
// object (it would keep the last one) and nesting deeper than 128 levels.
json parse_strict(std::string_view text) {
    std::vector<std::unordered_set<std::string>> seen;
    auto check = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (depth >= maxNesting) throw Malformed{};
                seen.emplace_back();
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key:
                if (seen.empty() || !seen.back().insert(parsed.get<std::string>()).second)
                    throw Malformed{};
                break;
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    return json::parse(text, check);
}

// The shortest decimal text that reads back as the same float, integral values with ".0"
// (printing the float widened to a double would give 0.30000001192092896 for 0.3).
std::string float_text(float f) {
    f = clamp_to_float(f);
    char buf[48];
    const char* end = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr;
    const std::string_view sci(buf, size_t(end - buf));  // shortest digits, e.g. "-2.5e+00"
    const size_t e = sci.find('e');
    const char* exp_begin = sci.data() + e + 1;
    if (*exp_begin == '+') ++exp_begin;
    int exp = 0;
    std::from_chars(exp_begin, end, exp);
    if (exp < -5 || exp >= 16) return std::string(sci);

    const bool negative = sci.front() == '-';
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c >= '0' && c <= '9') digits += c;
    std::string out = negative ? "-" : "";
    if (exp < 0) {
        out += "0.";
        out.append(size_t(-exp - 1), '0');
        out += digits;
    } else if (digits.size() <= size_t(exp) + 1) {
        out += digits;
        out.append(size_t(exp) + 1 - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, size_t(exp) + 1);
        out += '.';
        out += digits.substr(size_t(exp) + 1);
    }
    return out;
}

// Stands in for edge_pos while the document is printed; replaced by float_text afterwards,
// since the JSON library prints only doubles. Settings come first and hold no other text that
// could match, so the first occurrence is the one.
constexpr std::string_view edgePosMark = "\001edge_pos\001";

ordered_json settings_json(const Settings& s) {
    ordered_json j = ordered_json::object();
    j["resolution"] = enum_name(s.resolution, resolutionNames);
    j["fps"] = s.fps;
    j["quality"] = enum_name(s.quality, qualityNames);
    j["custom_mbps"] = s.custom_mbps;
    j["codec"] = enum_name(s.codec, codecNames);
    j["audio"] = s.audio;
    j["clipboard"] = s.clipboard;
    j["cursor_in_video"] = s.cursor_in_video;
    j["swap_ctrl_cmd"] = s.swap_ctrl_cmd;
    j["fullscreen"] = s.fullscreen;
    j["vsync"] = s.vsync;
    j["show_stats"] = s.show_stats;
    j["show_toolbar"] = s.show_toolbar;
    j["edge_pos"] = std::string(edgePosMark);
    return j;
}

ordered_json saved_host_json(const SavedHost& h) {
    ordered_json j = ordered_json::object();
    j["addr"] = h.addr;
    j["port"] = h.port;
    j["name"] = h.name;
    j["password"] = h.password;
    j["display_id"] = h.display_id;
    j["last_used"] = h.last_used;
    j["os"] = h.os ? ordered_json(*h.os) : ordered_json(nullptr);
    return j;
}

std::string serialise(const Config& c) {
    ordered_json j = ordered_json::object();
    j["settings"] = settings_json(c.settings);
    j["hosts"] = ordered_json::array();
    for (const SavedHost& h : c.hosts) j["hosts"].push_back(saved_host_json(h));
    j["host"] = ordered_json::object();
    j["host"]["enabled"] = c.host.enabled;
    j["host"]["password"] = c.host.password;
    j["host"]["port"] = c.host.port;
    j["ui"] = ordered_json::object();
    j["ui"]["close_to_tray"] = c.ui.close_to_tray;
    j["ui"]["hide_during_session"] = c.ui.hide_during_session;
    j["ui"]["appearance"] = enum_name(c.ui.appearance, appearanceNames);
    std::string text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    const std::string mark = ordered_json(std::string(edgePosMark)).dump();
    text.replace(text.find(mark), mark.size(), float_text(c.settings.edge_pos));
    return text;
}

std::optional<std::string> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, size_t(n));
    }
}

// A temporary file written in full, or what failed.
struct Written {
    std::optional<fs::path> path;
    Error why;  // when there is no path
    explicit operator bool() const { return path.has_value(); }
};

// The name a temporary file beside `target` is made from. Failures name it, not the unique
// name drawn from it: that one is gone by then, and the same failure reads the same each time.
std::string temp_pattern(const fs::path& target) {
    return target.string() + ".XXXXXX";
}

// Writes all of `data` to a fresh file private to the user beside `target` and returns its
// path; on any failure what failed (nothing is left behind then). A unique name per save, so
// savers in different processes never write into each other's temporary file. (No
// std::expected here: the fuzz build compiles this file with clang, whose libstdc++ 12 has none.)
Written write_private_temp(const fs::path& target, std::string_view data) {
    const std::string pattern = temp_pattern(target);
    std::string name = pattern;
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        return {std::nullopt, errnoError("create " + pattern, err)};
    }
    auto fail = [&](const char* what, int err) -> Written {
        ::unlink(name.c_str());
        return {std::nullopt, errnoError(std::string(what) + " " + pattern, err)};
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write", errno);
        if (n == 0) return fail("write", EIO);
        data.remove_prefix(size_t(n));
    }
    // On disk before the rename, or a crash could leave an empty config.json.
    if (::fsync(fd.get()) != 0) return fail("fsync", errno);
    if (::close(fd.release()) != 0) return fail("close", errno);
    return {fs::path(name), {}};
}

// An exclusive lock on `config.json.lock` for the life of the object, shared by every process
// of this user: a save's rename and a broken file's move aside then never cross. Without the
// lock file (read-only folder) the work goes ahead unlocked. Threads of this process are kept
// apart by the mutex, since flock locks belong to the open file.
class FileLock {
  public:
    explicit FileLock(const fs::path& dir) : guard_(mutex()) {
        fd_ = Fd(::open((dir / "config.json.lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_)
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> guard_;
    Fd fd_;
};

fs::path broken_name(const fs::path& dir, int age) {
    return dir / (age == 0 ? std::string("config.json.broken")
                           : "config.json.broken." + std::to_string(age));
}

bool exists_locked(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

// Every record an application takes from config.json, or saves there, is also kept as
// config.json.good, where no hand edit of config.json reaches it. Each running application's copy
// is such a record, so one that starts while config.json is broken starts from the newest of
// them, not from the defaults, and its first save cannot put the defaults in place of what the
// others hold. A missing config.json is no damage but a reset (a first start, or the user
// removed it): the record goes with it. The caller holds the lock.
fs::path good_name(const fs::path& dir) {
    return dir / "config.json.good";
}

void keep_good_locked(const fs::path& dir, const std::string& text) {
    const fs::path good = good_name(dir);
    if (const auto kept = read_file(good); kept && *kept == text) return;
    if (const auto temp = write_private_temp(good, text))
        if (::rename(temp.path->c_str(), good.c_str()) != 0) ::unlink(temp.path->c_str());
}

std::optional<Config> last_good_locked(const fs::path& dir) {
    const auto text = read_file(good_name(dir));
    if (!text) return std::nullopt;
    return Config::parse(*text);
}

// What became of a config.json that failed to load.
enum class Aside { NotBroken, Moved, LeftInPlace };

// A config.json that failed to load is set aside as config.json.broken before anything can save
// over it, so the hosts and passwords in it can still be recovered by hand; the broken files kept
// before it move one name on, the oldest beyond the bound is dropped. `replacement`, when given,
// takes its place and is kept as the last good record. It is written in full before anything
// moves, and the broken file gets its second name by a hard link before the replacement is
// renamed over it (neither writes any data), so config.json is there at every instant: a missing
// one would read as the user's reset to the next program that starts, and take the last good
// record with it. When the replacement cannot be written (a full disk) nothing moves, and the
// next start tries again. Checked again here: another process may have saved a good file
// meanwhile. `then` and `otherwise` say how the caller goes on when the file was set aside and
// when it was left in place, for the log line. The caller holds the lock.
Aside set_broken_aside_locked(const fs::path& dir, const std::optional<std::string>& replacement,
                              std::string_view then, std::string_view otherwise) {
    const fs::path file = dir / "config.json";
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return Aside::NotBroken;
    if (const auto text = read_file(file); text && Config::parse(*text)) return Aside::NotBroken;
    const std::string unread = "config: " + file.string() + " could not be read; ";
    auto left_in_place = [&](const Error& why) {
        core_log(unread + "left in place, as what should take its place could not be written (" +
                 why.text() + "); " + std::string(otherwise));
        return Aside::LeftInPlace;
    };
    std::optional<fs::path> temp;
    if (replacement) {
        auto written = write_private_temp(file, *replacement);
        if (!written) return left_in_place(written.why);
        temp = std::move(written.path);
    }
    const fs::path aside = broken_name(dir, 0);
    // An earlier start that stopped before its replacement stood left the same file under both
    // names: it is kept already.
    struct stat kept {};
    bool linked =
        ::lstat(aside.c_str(), &kept) == 0 && kept.st_dev == st.st_dev && kept.st_ino == st.st_ino;
    auto not_moved = [&](int err, const std::string& what) {
        const Error why = errnoError(what, err);
        if (temp) ::unlink(temp->c_str());
        core_log(unread + "left in place, as it could not be moved aside (" + why.text() + "); " +
                 std::string(otherwise));
        return Aside::LeftInPlace;
    };
    if (!linked) {
        for (int age = Config::maxBrokenKept - 1; age > 0; --age)
            ::rename(broken_name(dir, age - 1).c_str(), broken_name(dir, age).c_str());
        linked = temp && ::link(file.c_str(), aside.c_str()) == 0;
        // Without a replacement, or on a file system without hard links, the file is renamed
        // aside; the replacement then follows at once.
        if (!linked && ::rename(file.c_str(), aside.c_str()) != 0) {
            const int err = errno;
            return not_moved(err, "rename " + file.string() + " to " + aside.string());
        }
    } else if (!temp && ::unlink(file.c_str()) != 0) {
        const int err = errno;
        return not_moved(err, "unlink " + file.string());
    }
    ::chmod(aside.c_str(), 0600);
    if (temp && ::rename(temp->c_str(), file.c_str()) != 0) {
        const int err = errno;
        const Error why = errnoError("rename " + temp->string() + " to " + file.string(), err);
        ::unlink(temp->c_str());
        if (!linked) ::rename(aside.c_str(), file.c_str());
        return left_in_place(why);
    }
    if (replacement) keep_good_locked(dir, *replacement);
    core_log(unread + "moved aside to " + aside.string() + ", " + std::string(then));
    return Aside::Moved;
}

// The record config.json holds, kept as the last good one; none when it is missing or does not
// load. The caller holds the lock.
std::optional<Config> read_and_keep_locked(const fs::path& dir) {
    const auto text = read_file(dir / "config.json");
    if (!text) return std::nullopt;
    auto c = Config::parse(*text);
    if (c) keep_good_locked(dir, *text);
    return c;
}

// The line logged for the failure the saves of this process last met, empty once one went
// through: a failure is logged once however often it is met again (a program tries again at
// each later change), and again only after a save went through or when it fails otherwise.
// Guarded by the lock's mutex.
std::string& failing_save() {
    static std::string line;
    return line;
}

// Replaces config.json by `text` and keeps it as the last good record; false when it could not.
// A failure is logged (once, see `failing_save`) and leaves the previous file as it was. The
// caller holds the lock.
bool replace_locked(const fs::path& dir, const std::string& text) {
    const fs::path target = dir / "config.json";
    auto temp = write_private_temp(target, text);
    if (temp && ::rename(temp.path->c_str(), target.c_str()) != 0) {
        const int err = errno;
        temp.why = errnoError("rename " + temp_pattern(target) + " to " + target.string(), err);
        ::unlink(temp.path->c_str());
        temp.path.reset();
    }
    std::string& failing = failing_save();
    if (!temp) {
        std::string line = "config: " + target.string() + " could not be saved (" +
                           temp.why.text() + "); this change is not saved";
        if (line != failing) core_log(line);
        failing = std::move(line);
        return false;
    }
    if (!failing.empty()) core_log("config: " + target.string() + " saved again");
    failing.clear();
    keep_good_locked(dir, text);
    return true;
}

}  // namespace

std::optional<fs::path> data_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (!(xdg && *xdg == '/') && !(home && *home)) return std::nullopt;
    return configDir();
}

Config Config::load() {
    const auto dir = data_dir();
    if (!dir) return {};
    FileLock lock(*dir);
    if (auto c = read_and_keep_locked(*dir)) return std::move(*c);
    if (!exists_locked(*dir / "config.json")) {
        // What the user removed stays removed: no later start or save may bring it back.
        if (::unlink(good_name(*dir).c_str()) == 0)
            core_log("config: " + (*dir / "config.json").string() +
                     " was removed; starting from defaults (its last good record is removed too)");
        return {};
    }
    // The last good record takes the broken file's place as it was kept.
    const auto good_text = read_file(good_name(*dir));
    auto good = good_text ? parse(*good_text) : std::nullopt;
    set_broken_aside_locked(
        *dir, good ? good_text : std::nullopt,
        good ? "starting from the last good record (config.json.good), put in its place"
             : "starting from defaults",
        good ? "starting from the last good record (config.json.good)" : "starting from defaults");
    return good.value_or(Config{});
}

std::optional<Config> Config::peek(std::optional<std::string>* seen) {
    const auto dir = data_dir();
    if (!dir) return std::nullopt;
    FileLock lock(*dir);
    if (!seen) return read_and_keep_locked(*dir);
    auto text = read_file(*dir / "config.json");
    if (text == *seen) return std::nullopt;
    *seen = text;
    if (!text) return std::nullopt;
    auto c = parse(*text);
    if (c) keep_good_locked(*dir, *text);
    return c;
}

std::optional<Config> Config::parse(std::string_view text) {
    try {
        return read_config(parse_strict(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Config::text() const {
    return serialise(*this);
}

void Config::save() const {
    const auto dir = data_dir();
    if (!dir) return;
    std::string text;
    try {
        text = serialise(*this);
    } catch (const std::exception&) {
        return;
    }
    // The file holds passwords: the folder is private to the user.
    ensurePrivateDir(*dir);
    FileLock lock(*dir);
    replace_locked(*dir, text);
}

Config Config::save_edit(const ConfigEdit& edit, const Config& fallback, bool* written) {
    if (written) *written = false;
    const auto dir = data_dir();
    if (!dir) {
        Config c = fallback;
        edit(c);
        return c;
    }
    const fs::path target = *dir / "config.json";
    ensurePrivateDir(*dir);
    // Read, edit and replace under one hold of the lock: a save of another process between the
    // read and the rename would otherwise be lost.
    FileLock lock(*dir);
    std::optional<Config> current;
    if (const auto text = read_file(target)) current = parse(*text);
    const bool broken = !current && exists_locked(target);
    if (broken) current = last_good_locked(*dir);
    const bool from_good = current.has_value();
    if (!current) current = fallback;
    edit(*current);
    std::string text;
    try {
        text = serialise(*current);
    } catch (const std::exception&) {
        return std::move(*current);
    }
    // A broken file is set aside only as the result takes its place; when it cannot be, the
    // broken file stays rather than leave no file at all.
    Aside aside = Aside::NotBroken;
    if (broken)
        aside = set_broken_aside_locked(*dir, text,
                                        from_good ? "saving the last good record with this change"
                                                  : "saving this program's own copy of the "
                                                    "settings instead",
                                        "this change is not saved");
    const bool saved =
        aside == Aside::Moved || (aside == Aside::NotBroken && replace_locked(*dir, text));
    if (written) *written = saved;
    return std::move(*current);
}

void carry_changes(const Settings& before, const Settings& after, Settings& into) {
    auto carry = [](const auto& b, const auto& a, auto& i) {
        if (!(a == b)) i = a;
    };
    carry(before.resolution, after.resolution, into.resolution);
    carry(before.fps, after.fps, into.fps);
    carry(before.quality, after.quality, into.quality);
    carry(before.custom_mbps, after.custom_mbps, into.custom_mbps);
    carry(before.codec, after.codec, into.codec);
    carry(before.audio, after.audio, into.audio);
    carry(before.clipboard, after.clipboard, into.clipboard);
    carry(before.cursor_in_video, after.cursor_in_video, into.cursor_in_video);
    carry(before.swap_ctrl_cmd, after.swap_ctrl_cmd, into.swap_ctrl_cmd);
    carry(before.fullscreen, after.fullscreen, into.fullscreen);
    carry(before.vsync, after.vsync, into.vsync);
    carry(before.show_stats, after.show_stats, into.show_stats);
    carry(before.show_toolbar, after.show_toolbar, into.show_toolbar);
    carry(before.edge_pos, after.edge_pos, into.edge_pos);
    // A field added to Settings and forgotten above would silently not carry: this binding of
    // exactly fourteen names stops the build instead.
    [[maybe_unused]] const auto& [f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] =
        after;
}

void carry_changes(const Config& before, const Config& after, Config& into) {
    carry_changes(before.settings, after.settings, into.settings);
    if (before.hosts != after.hosts) {
        auto same_place = [](const SavedHost& a, const SavedHost& b) {
            return a.addr == b.addr && a.port == b.port;
        };
        auto find = [&](const std::vector<SavedHost>& list, const SavedHost& h) {
            return std::find_if(list.begin(), list.end(),
                                [&](const SavedHost& e) { return same_place(e, h); });
        };
        for (const SavedHost& h : before.hosts)
            if (find(after.hosts, h) == after.hosts.end())
                std::erase_if(into.hosts, [&](const SavedHost& e) { return same_place(e, h); });
        // Oldest first, so the newest ends up first.
        for (auto it = after.hosts.rbegin(); it != after.hosts.rend(); ++it)
            if (const auto was = find(before.hosts, *it);
                was == before.hosts.end() || !(*was == *it))
                into.remember(*it);
    }
    auto carry = [](const auto& b, const auto& a, auto& i) {
        if (!(a == b)) i = a;
    };
    carry(before.host.enabled, after.host.enabled, into.host.enabled);
    carry(before.host.password, after.host.password, into.host.password);
    carry(before.host.port, after.host.port, into.host.port);
    carry(before.ui.close_to_tray, after.ui.close_to_tray, into.ui.close_to_tray);
    carry(before.ui.hide_during_session, after.ui.hide_during_session, into.ui.hide_during_session);
    carry(before.ui.appearance, after.ui.appearance, into.ui.appearance);
    // As for the settings: a field added and forgotten above stops the build.
    [[maybe_unused]] const auto& [c1, c2, c3, c4] = after;
    [[maybe_unused]] const auto& [h1, h2, h3] = after.host;
    [[maybe_unused]] const auto& [u1, u2, u3] = after.ui;
}

bool usable_host_port(long long port) {
    return port >= 1 && port <= 65533;
}

std::string unusable_port_text(uint16_t port) {
    return "端口 " + std::to_string(port) + " 不能用（可用 1–65533）";
}

void Config::remember(SavedHost h) {
    std::erase_if(hosts, [&](const SavedHost& e) { return e.addr == h.addr && e.port == h.port; });
    hosts.insert(hosts.begin(), std::move(h));
    if (hosts.size() > maxHosts) hosts.resize(maxHosts);
}

std::string new_password() {
    constexpr uint64_t range = 1000000;
    // Values at or above the last whole multiple of the range are drawn again, so every
    // password is equally likely.
    constexpr uint64_t limit = std::numeric_limits<uint64_t>::max() / range * range;
    uint64_t v = limit;
    while (v >= limit) {
        ssize_t n = -1;
        do {
            n = ::getrandom(&v, sizeof v, 0);
        } while (n < 0 && errno == EINTR);
        if (n != ssize_t(sizeof v)) {
            std::random_device rd;
            v = (uint64_t(rd()) << 32) | rd();
        }
    }
    char text[8];
    std::snprintf(text, sizeof text, "%06u", unsigned(v % range));
    return text;
}

}  // namespace ovrin::core
