#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "support/small_disk.h"

namespace ovrin::core {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Points HOME and XDG_CONFIG_HOME at a fresh temporary folder so no test touches the real home.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* var : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::string pattern = (fs::temp_directory_path() / "ovrin-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [var, v] : saved_) {
            if (v)
                ::setenv(var.c_str(), v->c_str(), 1);
            else
                ::unsetenv(var.c_str());
        }
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    fs::path dir() const { return root_ / "xdg" / "ovrin"; }
    fs::path file() const { return dir() / "config.json"; }
    void put(const std::string& text) {
        fs::create_directories(dir());
        write_text(file(), text);
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The record the example fixture was written from.
Config example_config() {
    Config c;
    c.settings.resolution = Resolution::R2160;
    c.settings.fps = 60;
    c.settings.quality = Quality::Custom;
    c.settings.custom_mbps = 150;
    c.settings.codec = Codec::Hevc;
    c.settings.audio = false;
    c.settings.clipboard = false;
    c.settings.cursor_in_video = true;
    c.settings.swap_ctrl_cmd = false;
    c.settings.fullscreen = true;
    c.settings.vsync = true;
    c.settings.show_stats = false;
    c.settings.show_toolbar = false;
    c.settings.edge_pos = 0.3f;
    c.hosts.push_back({"192.168.1.20", 47800, "书房的电脑", "123456", 69733382, 1735689600, 1});
    c.hosts.push_back({"studio.local", 47900, "say \"hi\"\\\t\x01\xc3\xa9", "", 0,
                       18446744073709551615ull, std::nullopt});
    c.host = {true, "004211", 47900};
    c.ui = {false, false, Appearance::Dark};
    return c;
}

const fs::path fixtures = OVRIN_CORE_FIXTURES;

TEST_F(ConfigFile, MissingFileLoadsEveryDefault) {
    const Config c = Config::load();
    EXPECT_EQ(c.settings.resolution, Resolution::R1440);
    EXPECT_EQ(c.settings.fps, 120);
    EXPECT_EQ(c.settings.quality, Quality::Ultra);
    EXPECT_EQ(c.settings.custom_mbps, 80u);
    EXPECT_EQ(c.settings.codec, Codec::Auto);
    EXPECT_TRUE(c.settings.audio);
    EXPECT_TRUE(c.settings.clipboard);
    EXPECT_FALSE(c.settings.cursor_in_video);
    EXPECT_TRUE(c.settings.swap_ctrl_cmd);
    EXPECT_FALSE(c.settings.fullscreen);
    EXPECT_FALSE(c.settings.vsync);
    EXPECT_TRUE(c.settings.show_stats);
    EXPECT_TRUE(c.settings.show_toolbar);
    EXPECT_EQ(c.settings.edge_pos, 0.5f);
    EXPECT_TRUE(c.hosts.empty());
    EXPECT_FALSE(c.host.enabled);
    EXPECT_EQ(c.host.password, "");
    EXPECT_EQ(c.host.port, 47800);
    EXPECT_TRUE(c.ui.close_to_tray);
    EXPECT_TRUE(c.ui.hide_during_session);
    EXPECT_EQ(c.ui.appearance, Appearance::System);
    EXPECT_FALSE(fs::exists(file())) << "loading creates nothing";
}

TEST_F(ConfigFile, BrokenFileLoadsAsWholeDefaults) {
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    // Each text is a whole file with one broken rule; a valid host is present so a partial
    // read would show.
    const std::string host = R"("hosts":[{"addr":"a","port":1}])";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invalid json", "{"},
        {"empty file", ""},
        {"trailing garbage", "{" + host + "} x"},
        {"two values", "{" + host + "} {}"},
        {"top level number", "5"},
        {"top level null", "null"},
        {"surplus top-level array value", "[{},[],{},{},1]"},
        {"enum wrong case", "{" + host + R"(,"settings":{"quality":"ultra"}})"},
        {"enum unknown name", "{" + host + R"(,"settings":{"codec":"AV1"}})"},
        {"enum object with value", "{" + host + R"(,"ui":{"appearance":{"Dark":1}}})"},
        {"enum object two keys",
         "{" + host + R"(,"ui":{"appearance":{"Dark":null,"Light":null}}})"},
        {"enum as number", "{" + host + R"(,"settings":{"resolution":4}})"},
        {"fps above u16", "{" + host + R"(,"settings":{"fps":70000}})"},
        {"fps with fraction", "{" + host + R"(,"settings":{"fps":60.0}})"},
        {"fps with exponent", "{" + host + R"(,"settings":{"fps":6e1}})"},
        {"fps negative", "{" + host + R"(,"settings":{"fps":-1}})"},
        {"fps as text", "{" + host + R"(,"settings":{"fps":"120"}})"},
        {"fps null", "{" + host + R"(,"settings":{"fps":null}})"},
        {"custom_mbps above u32", "{" + host + R"(,"settings":{"custom_mbps":4294967296}})"},
        {"bool as number", "{" + host + R"(,"settings":{"audio":1}})"},
        {"bool null", "{" + host + R"(,"ui":{"close_to_tray":null}})"},
        {"edge_pos null", "{" + host + R"(,"settings":{"edge_pos":null}})"},
        {"number beyond double range", "{" + host + R"(,"settings":{"edge_pos":-1e400}})"},
        {"edge_pos text", "{" + host + R"(,"settings":{"edge_pos":"0.5"}})"},
        {"settings surplus array value", "{" + host + R"(,"settings":[)" +
                                             R"("R1440",120,"Ultra",80,"Auto",true,true,false,)" +
                                             R"(true,false,false,true,true,0.5,1]})"},
        {"settings as text", "{" + host + R"(,"settings":"x"})"},
        {"settings null", "{" + host + R"(,"settings":null})"},
        {"hosts as object", R"({"hosts":{"addr":"a"}})"},
        {"host entry as number", R"({"hosts":[{"addr":"a"},3]})"},
        {"addr as number", R"({"hosts":[{"addr":5}]})"},
        {"addr null", R"({"hosts":[{"addr":null}]})"},
        {"saved port above u16", R"({"hosts":[{"addr":"a","port":65536}]})"},
        {"display_id negative", R"({"hosts":[{"addr":"a","display_id":-1}]})"},
        {"last_used above u64", R"({"hosts":[{"addr":"a","last_used":18446744073709551616}]})"},
        {"os above u8", R"({"hosts":[{"addr":"a","os":300}]})"},
        {"os as text", R"({"hosts":[{"addr":"a","os":"1"}]})"},
        {"host port fraction", "{" + host + R"(,"host":{"port":47800.5}})"},
        {"host password as number", "{" + host + R"(,"host":{"password":123456}})"},
        {"duplicate key", "{" + host + R"(,"ui":{"appearance":"Dark","appearance":"Light"}})"},
        {"duplicate top-level key", "{" + host + "," + host + "}"},
        {"duplicate key in an ignored value", "{" + host + R"(,"x":{"a":1,"a":2}})"},
        {"nesting deeper than 128", "{" + host + R"(,"x":)" + deep + "}"},
        {"invalid utf-8", "{" + host + ",\"host\":{\"password\":\"\xff\"}}"},
        {"comment", "{" + host + "/* c */}"},
    };
    for (const auto& [name, text] : cases) {
        put(text);
        EXPECT_EQ(Config::load(), Config{}) << name;
    }
}

// A file that failed to load is kept aside before any save can replace it: the hosts and
// passwords in it are not lost because one value was broken.
TEST_F(ConfigFile, BrokenFileIsMovedAsideBeforeASaveCouldReplaceIt) {
    const std::string broken = R"({"hosts":[{"addr":"10.0.0.7","port":47800,"password":"135790"}],)"
                               R"("settings":{"fps":"120"}})";
    put("an older broken file");
    EXPECT_EQ(Config::load(), Config{});
    put(broken);
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_FALSE(fs::exists(file()));
    const fs::path aside = dir() / "config.json.broken";
    EXPECT_EQ(read_text(aside), broken);
    EXPECT_EQ(mode_of(aside), 0600u);

    EXPECT_EQ(read_text(dir() / "config.json.broken.1"), "an older broken file")
        << "the first broken file is kept under a name of its own";

    example_config().save();
    EXPECT_EQ(read_text(aside), broken) << "the save left the broken file alone";
    EXPECT_EQ(Config::load(), example_config());
    EXPECT_EQ(read_text(aside), broken) << "a good file is not moved";
}

// Files broken again and again (a tool that keeps writing a bad one): each is kept aside under
// its own name, the newest as config.json.broken, up to five; older ones are dropped, so the
// folder never grows without bound. A save that finds a broken file moves it aside the same
// way before it writes.
TEST_F(ConfigFile, BrokenFilesAreEachKeptUpToFiveNewestFirst) {
    const int broken_count = 12;
    Config saved;
    saved.settings.fps = 30;
    for (int i = 0; i < broken_count; ++i) {
        put("broken " + std::to_string(i));
        // After the first save, the last good record takes the defaults' place.
        if (i % 2 == 0)
            EXPECT_EQ(Config::load(), i == 0 ? Config{} : saved);
        else
            Config::save_edit([](Config& c) { c.settings.fps = 30; }, Config{});
    }
    for (int age = 0; age < Config::maxBrokenKept; ++age) {
        const fs::path aside = dir() / (age == 0 ? std::string("config.json.broken")
                                                 : "config.json.broken." + std::to_string(age));
        EXPECT_EQ(read_text(aside), "broken " + std::to_string(broken_count - 1 - age)) << aside;
        EXPECT_EQ(mode_of(aside), 0600u);
    }
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
        (void)e;
        ++files;
    }
    // The kept five, the last save's config.json, its last good record and the lock.
    EXPECT_EQ(files, Config::maxBrokenKept + 3);
    EXPECT_EQ(Config::load().settings.fps, 30);
}

TEST_F(ConfigFile, UnreadableFileLoadsDefaults) {
    fs::create_directories(file());  // a folder where the file should be
    EXPECT_EQ(Config::load(), Config{});
}

TEST_F(ConfigFile, PartialFileKeepsWhatItHoldsAndDefaultsTheRest) {
    const std::string nested127 = std::string(126, '[') + std::string(126, ']');
    struct Case {
        std::string name;
        std::string text;
        std::function<void(Config&)> expect;  // applied to the defaults
    };
    const std::vector<Case> cases = {
        {"only appearance", R"({"ui":{"appearance":"Dark"}})",
         [](Config& c) { c.ui.appearance = Appearance::Dark; }},
        {"saved host without port", R"({"hosts":[{"addr":"h","name":"n"}]})",
         [](Config& c) {
             c.hosts.push_back({"h", 0, "n", "", 0, 0, std::nullopt});
         }},
        {"host without port", R"({"host":{"enabled":true}})",
         [](Config& c) { c.host.enabled = true; }},
        {"unknown keys at every level",
         R"({"x":[1,2],"settings":{"extra":[1,2],"fps":60},"hosts":[{"addr":"h","y":{}}],)"
         R"("ui":{"z":null}})",
         [](Config& c) {
             c.settings.fps = 60;
             c.hosts.push_back({"h", 0, "", "", 0, 0, std::nullopt});
         }},
        {"records as arrays", R"([["Native",30],[["h",5]],[true],[false,false,"Light"]])",
         [](Config& c) {
             c.settings.resolution = Resolution::Native;
             c.settings.fps = 30;
             c.hosts.push_back({"h", 5, "", "", 0, 0, std::nullopt});
             c.host.enabled = true;
             c.ui = {false, false, Appearance::Light};
         }},
        {"enum as object", R"({"settings":{"codec":{"H264":null}}})",
         [](Config& c) { c.settings.codec = Codec::H264; }},
        {"type limits",
         R"({"settings":{"fps":65535,"custom_mbps":4294967295},"hosts":[)"
         R"({"port":65535,"display_id":4294967295,"last_used":18446744073709551615,)"
         R"("os":255}]})",
         [](Config& c) {
             c.settings.fps = 65535;
             c.settings.custom_mbps = 4294967295u;
             c.hosts.push_back({"", 65535, "", "", 4294967295u, 18446744073709551615ull, 255});
         }},
        {"minus zero integer", R"({"settings":{"fps":-0}})", [](Config& c) { c.settings.fps = 0; }},
        {"edge_pos integer", R"({"settings":{"edge_pos":1}})",
         [](Config& c) { c.settings.edge_pos = 1.0f; }},
        {"edge_pos negative exponent", R"({"settings":{"edge_pos":-25e-1}})",
         [](Config& c) { c.settings.edge_pos = -2.5f; }},
        {"edge_pos beyond float range clamps", R"({"settings":{"edge_pos":1e39}})",
         [](Config& c) { c.settings.edge_pos = FLT_MAX; }},
        {"edge_pos below float range clamps", R"({"settings":{"edge_pos":-1e39}})",
         [](Config& c) { c.settings.edge_pos = -FLT_MAX; }},
        {"nesting of 128", R"({"x":)" + nested127 + "}", [](Config&) {}},
        {"whitespace around", " \n\t{}\r\n ", [](Config&) {}},
    };
    for (const auto& tc : cases) {
        put(tc.text);
        Config want;
        tc.expect(want);
        EXPECT_EQ(Config::load(), want) << tc.name;
    }
}

TEST_F(ConfigFile, SavedBytesMatchTheFormat) {
    Config{}.save();
    EXPECT_EQ(read_text(file()), read_text(fixtures / "config_defaults.json"));
    example_config().save();
    EXPECT_EQ(read_text(file()), read_text(fixtures / "config_example.json"));
}

TEST_F(ConfigFile, SaveThenLoadGivesTheSameRecord) {
    const Config c = example_config();
    c.save();
    EXPECT_EQ(Config::load(), c);
    // and the fixture itself loads to the record it shows
    put(read_text(fixtures / "config_example.json"));
    EXPECT_EQ(Config::load(), c);
}

TEST_F(ConfigFile, EdgePosPrintsAsShortestFloatText) {
    const std::vector<std::pair<float, std::string>> cases = {
        {0.5f, "0.5"},
        {1.0f, "1.0"},
        {0.3f, "0.3"},
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {-2.5f, "-2.5"},
        {0.0001f, "0.0001"},
        {0.00001f, "0.00001"},
        {1e-6f, "1e-06"},
        {16777216.0f, "16777216.0"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e+16"},
        {-1.1872045e20f, "-1.1872045e+20"},
        {FLT_MAX, "3.4028235e+38"},
        {std::nextafter(0.3f, 1.0f), "0.30000004"},
    };
    for (const auto& [value, text] : cases) {
        Config c;
        c.settings.edge_pos = value;
        c.save();
        EXPECT_NE(read_text(file()).find("\"edge_pos\": " + text + "\n"), std::string::npos)
            << text;
        EXPECT_EQ(Config::load().settings.edge_pos, value) << text;
    }
}

TEST_F(ConfigFile, OutOfRangeEdgePosNeverCostsTheHosts) {
    put(R"({"settings":{"edge_pos":1e39},"hosts":[{"addr":"h","port":1,"password":"p"}]})");
    Config c = Config::load();
    ASSERT_EQ(c.hosts.size(), 1u);
    c.save();
    EXPECT_EQ(Config::load(), c);

    // Values that cannot be JSON numbers never reach the file either.
    for (float bad : {HUGE_VALF, -HUGE_VALF, std::nanf("")}) {
        c.settings.edge_pos = bad;
        c.save();
        const Config back = Config::load();
        EXPECT_EQ(back.hosts, c.hosts) << bad;
        EXPECT_TRUE(std::isfinite(back.settings.edge_pos)) << bad;
    }
}

TEST_F(ConfigFile, FileAndFolderArePrivate) {
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms(0755));

    example_config().save();
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(dir() / "config.json.good"), 0600u);
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_TRUE(e.path().filename() == "config.json" ||
                    e.path().filename() == "config.json.good" ||
                    e.path().filename() == "config.json.lock")
            << "left behind: " << e.path();
    EXPECT_EQ(Config::load(), example_config());
}

TEST_F(ConfigFile, SaveCreatesMissingFolders) {
    ASSERT_FALSE(fs::exists(root_ / "xdg"));
    example_config().save();
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(Config::load(), example_config());
}

TEST_F(ConfigFile, FailedWriteKeepsThePreviousFile) {
    example_config().save();
    const std::string before = read_text(file());
    // A file size limit makes the temporary file's write fail part way.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Config{}.save();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(read_text(file()), before);
    EXPECT_EQ(read_text(dir() / "config.json.good"), before);
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_TRUE(e.path().filename() == "config.json" ||
                    e.path().filename() == "config.json.good" ||
                    e.path().filename() == "config.json.lock")
            << "left behind: " << e.path();
}

TEST_F(ConfigFile, WithoutHomeNothingIsReadOrWritten) {
    put(read_text(fixtures / "config_example.json"));
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(data_dir(), std::nullopt);
    EXPECT_EQ(Config::load(), Config{});
    Config{}.save();
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    EXPECT_EQ(Config::load(), example_config()) << "the file was left alone";
}

TEST_F(ConfigFile, DataDirFollowsXdgConfigHome) {
    EXPECT_EQ(data_dir(), root_ / "xdg" / "ovrin");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // ignored, as XDG says
    EXPECT_EQ(data_dir(), root_ / ".config" / "ovrin");
}

TEST_F(ConfigFile, ConcurrentSavesNeverLeaveABrokenFile) {
    std::vector<Config> versions;
    for (int i = 0; i < 4; ++i) {
        Config c = example_config();
        c.host.port = uint16_t(1000 + i);
        // Different lengths, so interleaved writes would show as a broken file.
        for (int k = 0; k < i * 5; ++k) c.remember({"h" + std::to_string(k), 1, "", "", 0, 0, {}});
        versions.push_back(c);
    }
    versions[0].save();
    std::atomic<bool> done{false};
    std::vector<std::thread> savers;
    for (const Config& c : versions)
        savers.emplace_back([&c] {
            for (int k = 0; k < 150; ++k) c.save();
        });
    int loads = 0, broken = 0;
    std::thread reader([&] {
        while (!done) {
            const Config got = Config::load();
            ++loads;
            if (std::find(versions.begin(), versions.end(), got) == versions.end()) ++broken;
        }
    });
    for (auto& t : savers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(broken, 0) << "of " << loads << " loads";
    EXPECT_NE(std::find(versions.begin(), versions.end(), Config::load()), versions.end());
}

// Two processes saving in a loop while this one reads: every read finds one whole record.
TEST_F(ConfigFile, SavesFromSeveralProcessesNeverLeaveABrokenFile) {
    std::vector<Config> versions;
    for (int i = 0; i < 2; ++i) {
        Config c = example_config();
        c.host.port = uint16_t(2000 + i);
        for (int k = 0; k < i * 15; ++k) c.remember({"h" + std::to_string(k), 1, "", "", 0, 0, {}});
        versions.push_back(c);
    }
    versions[0].save();
    std::vector<pid_t> children;
    for (const Config& c : versions) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int k = 0; k < 300; ++k) c.save();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int loads = 0, broken = 0;
    for (;;) {
        const Config got = Config::load();
        ++loads;
        if (std::find(versions.begin(), versions.end(), got) == versions.end()) ++broken;
        int running = 0;
        for (pid_t pid : children)
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) ++running;
        if (running == 0) break;
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(broken, 0) << "of " << loads << " loads";
    EXPECT_FALSE(fs::exists(dir() / "config.json.broken"));
}

// A start that stopped (crashed, was killed) after it gave the broken file its second name and
// before the last good record took its place: the next start finishes the work, without keeping
// the broken text twice.
TEST_F(ConfigFile, ABrokenFileHalfSetAsideIsFinishedByTheNextStart) {
    put(example_config().text());
    ASSERT_EQ(Config::load(), example_config());
    const std::string cut = R"({"settings": {"fps": 60,)";
    put(cut);
    ASSERT_EQ(::link(file().c_str(), (dir() / "config.json.broken").c_str()), 0);
    EXPECT_EQ(Config::load(), example_config());
    EXPECT_EQ(Config::parse(read_text(file())), example_config());
    EXPECT_EQ(read_text(dir() / "config.json.broken"), cut);
    EXPECT_FALSE(fs::exists(dir() / "config.json.broken.1"));
}

// The lines the configuration logged since the last call (they still reach standard error).
std::vector<std::string> take_log() {
    static std::mutex mu;
    static std::vector<std::string> lines;
    static std::once_flag installed;
    std::call_once(installed, [] {
        set_log_sink([](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        });
    });
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
}

// The disk is full while config.json is cut short, or while a change is saved. Nothing may leave
// the folder without config.json (the next start would take that for the user's reset and remove
// the last good record) or claim a write that failed: the file stays as it was, the last good
// record stays, the log says what was not done. Once there is room again the next start sets the
// broken file aside and gives the saved hosts and passwords.
TEST_F(ConfigFile, AFullDiskNeverCostsTheSavedHosts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
    fs::create_directories(root_ / "xdg");
    std::string why;
    const auto disk = test::SmallDisk::mount(root_ / "xdg", 64 * 1024, &why);
    ASSERT_TRUE(disk) << why;
    const std::string good = example_config().text();
    const std::string cut = good.substr(0, good.size() / 2);
    Config changed = example_config();
    changed.settings.fps = 30;
    const auto change = [](Config& c) { c.settings.fps = 30; };
    struct Case {
        const char* name;
        bool broken;  // config.json cut short before the disk fills
        std::function<Config()> act;
        Config given;        // what the program goes on with
        std::string logged;  // the tail of the line it logs
    };
    const std::string full = ": No space left on device); ";
    const std::vector<Case> cases = {
        {"a start", true, [] { return Config::load(); }, example_config(),
         full + "starting from the last good record (config.json.good)"},
        {"a saved change", true, [&] { return Config::save_edit(change, Config{}); }, changed,
         full + "this change is not saved"},
        {"a saved change to a good file", false,
         [&] { return Config::save_edit(change, Config{}); }, changed,
         full + "this change is not saved"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(dir());
        put(good);
        ASSERT_EQ(Config::load(), example_config());
        if (test.broken) put(cut);
        const std::string before = read_text(file());
        ASSERT_TRUE(disk->fill());
        take_log();
        EXPECT_EQ(test.act(), test.given);
        const auto log = take_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0].ends_with(test.logged)) << log[0];
        EXPECT_EQ(log[0].find("moved aside"), std::string::npos) << log[0];
        EXPECT_EQ(read_text(file()), before) << "config.json is as it was";
        EXPECT_EQ(read_text(dir() / "config.json.good"), good);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename());
        EXPECT_EQ(names,
                  (std::set<std::string>{"config.json", "config.json.good", "config.json.lock"}));

        disk->free();
        EXPECT_EQ(Config::load(), example_config()) << "a start once there is room";
        EXPECT_EQ(Config::load(), example_config()) << "and the one after it";
        EXPECT_EQ(Config::parse(read_text(file())), example_config());
        if (test.broken) {
            EXPECT_EQ(read_text(dir() / "config.json.broken"), cut);
        }
    }
}

// The disk is full while a program that follows config.json holds a change it could not save. A
// save that keeps failing the same way is logged once, and says so when one goes through; a
// follower's look at the file writes the last good record again only when the text changed, so
// its own failed write, which changes the folder, does not make it write again.
TEST_F(ConfigFile, AFullDiskFailureIsLoggedOnceAndTriedAgainOnlyForAChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
    fs::create_directories(root_ / "xdg");
    std::string why;
    const auto disk = test::SmallDisk::mount(root_ / "xdg", 64 * 1024, &why);
    ASSERT_TRUE(disk) << why;
    put(example_config().text());
    ASSERT_EQ(Config::load(), example_config());
    Config edited = example_config();
    edited.settings.fps = 30;
    ASSERT_TRUE(disk->fill());
    put(edited.text());  // in place: the page it had is all it needs
    take_log();

    std::optional<std::string> seen;
    EXPECT_EQ(Config::peek(&seen), edited);
    EXPECT_EQ(seen, edited.text());
    EXPECT_EQ(read_text(dir() / "config.json.good"), example_config().text()) << "no room";
    EXPECT_EQ(Config::peek(&seen), std::nullopt) << "the same text is no news";
    bool written = true;
    for (int fps : {90, 144}) {
        EXPECT_EQ(
            Config::save_edit([&](Config& c) { c.settings.fps = fps; }, {}, &written).settings.fps,
            fps);
        EXPECT_FALSE(written);
    }
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u) << "the same failure twice";
    EXPECT_TRUE(log[0].ends_with("config.json could not be saved (write " + file().string() +
                                 ".XXXXXX: No space left on device); this change is not saved"))
        << log[0];
    EXPECT_EQ(read_text(file()), edited.text());

    disk->free();
    EXPECT_EQ(Config::peek(&seen), std::nullopt) << "room alone is no change";
    EXPECT_EQ(read_text(dir() / "config.json.good"), example_config().text());
    edited.settings.fps = 60;
    put(edited.text());
    EXPECT_EQ(Config::peek(&seen), edited);
    EXPECT_EQ(read_text(dir() / "config.json.good"), edited.text());
    EXPECT_EQ(Config::save_edit([](Config& c) { c.settings.fps = 90; }, {}, &written).settings.fps,
              90);
    EXPECT_TRUE(written);
    log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with("config.json saved again")) << log[0];
}

SavedHost saved_host(std::string addr, std::string password = "") {
    return SavedHost{std::move(addr), 47800, "pc", std::move(password), 0, 0, std::nullopt};
}

// Two applications (one per X display) each load the file, then each saves a change of its
// own, the second from a copy that does not know the first's change. The file keeps both;
// where both changed the same thing the later save wins. Either application's copy after its
// save is the whole file.
TEST_F(ConfigFile, EditsFromTwoStaleCopiesBothStay) {
    struct Case {
        const char* name;
        ConfigEdit first, second;
        ConfigEdit expect;  // applied to the starting record
    };
    const auto remember = [](SavedHost h) { return [h](Config& c) { c.remember(h); }; };
    const std::vector<Case> cases = {
        {"two settings fields", [](Config& c) { c.settings.fps = 60; },
         [](Config& c) { c.settings.quality = Quality::High; },
         [](Config& c) {
             c.settings.fps = 60;
             c.settings.quality = Quality::High;
         }},
        {"one settings field: the later wins", [](Config& c) { c.settings.fps = 60; },
         [](Config& c) { c.settings.fps = 90; }, [](Config& c) { c.settings.fps = 90; }},
        {"a remembered host with its password, and a frame rate",
         remember(saved_host("10.0.0.5", "424242")), [](Config& c) { c.settings.fps = 144; },
         [](Config& c) {
             c.remember(saved_host("10.0.0.5", "424242"));
             c.settings.fps = 144;
         }},
        {"two remembered hosts, the later first", remember(saved_host("10.0.0.5", "1")),
         remember(saved_host("10.0.0.6", "2")),
         [](Config& c) {
             c.remember(saved_host("10.0.0.5", "1"));
             c.remember(saved_host("10.0.0.6", "2"));
         }},
        {"one host remembered twice: the later password", remember(saved_host("10.0.0.5", "1")),
         remember(saved_host("10.0.0.5", "2")),
         [](Config& c) { c.remember(saved_host("10.0.0.5", "2")); }},
        {"a host forgotten while another is remembered",
         [](Config& c) { std::erase_if(c.hosts, [](auto& h) { return h.addr == "old"; }); },
         remember(saved_host("10.0.0.6", "2")),
         [](Config& c) {
             std::erase_if(c.hosts, [](auto& h) { return h.addr == "old"; });
             c.remember(saved_host("10.0.0.6", "2"));
         }},
        {"hosting and the appearance", [](Config& c) { c.host.enabled = true; },
         [](Config& c) { c.ui.appearance = Appearance::Dark; },
         [](Config& c) {
             c.host.enabled = true;
             c.ui.appearance = Appearance::Dark;
         }},
        {"the host password and a switch", [](Config& c) { c.host.password = "777777"; },
         [](Config& c) { c.settings.audio = false; },
         [](Config& c) {
             c.host.password = "777777";
             c.settings.audio = false;
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Config start;
        start.remember(saved_host("old", "000000"));
        start.save();
        const Config one = Config::load();
        const Config two = Config::load();
        const Config after_first = Config::save_edit(test.first, one);
        const Config after_second = Config::save_edit(test.second, two);
        Config expected = start;
        test.expect(expected);
        EXPECT_EQ(Config::load(), expected);
        EXPECT_EQ(after_second, expected);
        Config first_alone = start;
        test.first(first_alone);
        EXPECT_EQ(after_first, first_alone);
    }
}

// Without a file to edit, the change lands on the caller's copy: a first save keeps what the
// application had, and a broken file is kept aside rather than merged.
TEST_F(ConfigFile, AnEditWithoutAFileStartsFromTheCallersCopy) {
    const Config mine = example_config();
    EXPECT_EQ(Config::save_edit([](Config& c) { c.settings.fps = 30; }, mine).settings.fps, 30);
    Config expected = mine;
    expected.settings.fps = 30;
    EXPECT_EQ(Config::load(), expected);

    put("{ not json");
    EXPECT_EQ(Config::peek(), std::nullopt);
    EXPECT_EQ(read_text(file()), "{ not json") << "peeking moves nothing";
    Config::save_edit([](Config& c) { c.settings.fps = 90; }, mine);
    expected.settings.fps = 90;
    EXPECT_EQ(Config::peek(), expected);
    EXPECT_EQ(read_text(dir() / "config.json.broken"), "{ not json");
}

// One application holds the record (as it loaded it, adopted it while watching, or saved it);
// config.json is then broken by a hand edit cut short. A second application that starts now, and
// its first save made from the copy it started with, keep every host, password and hosting
// setting the first one holds, in whichever order the two come: the record was kept aside as the
// first application took it, not when it noticed the damage. The broken text stays set aside.
TEST_F(ConfigFile, ABrokenFileGivesTheRecordTheRunningApplicationsHold) {
    struct Case {
        const char* name;
        std::function<Config()> first_takes;  // how the running application got its record
        std::function<void()> damage;
    };
    const std::string cut = R"({"settings": {"fps": 60,)";
    const auto by_hand = [this] { put(example_config().text()); };
    const std::vector<Case> cases = {
        {"loaded, then broken",
         [&] {
             by_hand();
             return Config::load();
         },
         [&] { put(cut); }},
        {"watched, then broken",
         [&] {
             Config{}.save();
             by_hand();
             return *Config::peek();
         },
         [&] { put(cut); }},
        {"saved, then broken",
         [&] { return Config::save_edit([](Config& c) { c = example_config(); }, Config{}); },
         [&] { put(cut); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(dir());
        const Config first = test.first_takes();
        ASSERT_EQ(first, example_config());
        test.damage();
        // The first application does not notice: its watch finds nothing to take.
        EXPECT_EQ(Config::peek(), std::nullopt);
        const Config second = Config::load();
        EXPECT_EQ(second, first);
        const Config saved = Config::save_edit([](Config& c) { c.settings.fps = 30; }, Config{});
        Config expected = first;
        expected.settings.fps = 30;
        EXPECT_EQ(saved, expected);
        EXPECT_EQ(Config::peek(), expected);
        EXPECT_EQ(read_text(dir() / "config.json.broken"), cut);
    }

    // Both start while the file is broken: each starts from the record, which takes the broken
    // file's place, and the broken text is set aside once.
    fs::remove_all(dir());
    by_hand();
    (void)Config::load();
    put(cut);
    EXPECT_EQ(Config::load(), example_config());
    EXPECT_EQ(Config::peek(), example_config());
    EXPECT_EQ(Config::load(), example_config());
    EXPECT_EQ(read_text(dir() / "config.json.broken"), cut);
    EXPECT_FALSE(fs::exists(dir() / "config.json.broken.1"));
}

// A person removes config.json to start afresh. What was kept of it goes with it: the next start
// gives the complete defaults, so does every start after it and a save made from there, and no
// file in the folder holds a removed host or password. A program still running from before
// saves what it holds (see AnEditWithoutAFileStartsFromTheCallersCopy).
TEST_F(ConfigFile, ARemovedFileIsAReset) {
    for (const bool saved_first : {false, true}) {
        SCOPED_TRACE(saved_first ? "saved by a program" : "loaded by a program");
        fs::remove_all(dir());
        if (saved_first)
            Config::save_edit([](Config& c) { c = example_config(); }, Config{});
        else
            put(example_config().text());
        ASSERT_EQ(Config::load(), example_config());
        fs::remove(file());
        EXPECT_EQ(Config::peek(), std::nullopt);
        EXPECT_EQ(Config::load(), Config{});
        EXPECT_EQ(Config::load(), Config{}) << "a second program starting";
        Config expected;
        expected.settings.fps = 30;
        EXPECT_EQ(Config::save_edit([](Config& c) { c.settings.fps = 30; }, Config{}), expected);
        EXPECT_EQ(Config::load(), expected);
        for (const auto& e : fs::directory_iterator(dir())) {
            const std::string text = read_text(e.path());
            for (const char* secret : {"123456", "004211", "192.168.1.20"})
                EXPECT_EQ(text.find(secret), std::string::npos) << e.path() << " holds " << secret;
        }
    }
}

// Two processes each make 200 changes that read what is there: every one counts, as each edit
// reads, changes and replaces the file under one hold of the lock.
TEST_F(ConfigFile, EditsFromSeveralProcessesAreNeverLost) {
    Config start;
    start.host.port = 0;
    start.save();
    constexpr int perProcess = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int k = 0; k < perProcess; ++k) {
                Config::save_edit(
                    [&](Config& c) {
                        ++c.host.port;
                        if (p == 0) c.settings.custom_mbps = uint32_t(k + 1);
                        if (p == 1) c.settings.fps = uint16_t(k + 1);
                    },
                    Config{});
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Config got = Config::load();
    EXPECT_EQ(got.host.port, 2 * perProcess);
    EXPECT_EQ(got.settings.custom_mbps, uint32_t(perProcess));
    EXPECT_EQ(got.settings.fps, perProcess);
}

// Only the fields that differ between the two copies move, each on its own.
TEST(CarryChanges, OnlyChangedFieldsMove) {
    Settings before;
    Settings after = before;
    after.fps = 60;
    after.edge_pos = 0.25f;
    after.vsync = !before.vsync;
    Settings into;
    into.quality = Quality::Smooth;
    into.fps = 144;
    into.audio = false;
    carry_changes(before, after, into);
    Settings expected;
    expected.quality = Quality::Smooth;
    expected.audio = false;
    expected.fps = 60;
    expected.edge_pos = 0.25f;
    expected.vsync = after.vsync;
    EXPECT_EQ(into, expected);

    Settings untouched = into;
    carry_changes(after, after, untouched);
    EXPECT_EQ(untouched, into) << "no change carries nothing";
}

// A whole record's changes laid over another copy: each field that differs moves on its own;
// a saved host the change dropped goes, one it added or changed comes first, the others stay.
TEST(CarryChanges, AWholeRecordCarriesItsHostsOneByOne) {
    auto host = [](std::string addr, std::string password) {
        return SavedHost{std::move(addr), 47800, "pc", std::move(password), 0, 0, std::nullopt};
    };
    Config before;
    before.hosts = {host("10.0.0.1", "1"), host("10.0.0.2", "2"), host("10.0.0.3", "3")};
    Config after = before;
    after.hosts = {host("10.0.0.4", "4"), host("10.0.0.3", "33"), host("10.0.0.1", "1")};
    after.host.password = "135790";
    after.ui.appearance = Appearance::Dark;
    after.settings.fps = 30;
    Config into;
    into.hosts = {host("10.0.0.9", "9"), host("10.0.0.2", "2"), host("10.0.0.1", "1"),
                  host("10.0.0.3", "3")};
    into.host.port = 47900;
    into.ui.close_to_tray = false;
    carry_changes(before, after, into);
    Config expected;
    expected.hosts = {host("10.0.0.4", "4"), host("10.0.0.3", "33"), host("10.0.0.9", "9"),
                      host("10.0.0.1", "1")};
    expected.host = {false, "135790", 47900};
    expected.ui = {false, true, Appearance::Dark};
    expected.settings.fps = 30;
    EXPECT_EQ(into, expected);

    Config untouched = into;
    carry_changes(after, after, untouched);
    EXPECT_EQ(untouched, into) << "no change carries nothing";
}

TEST(ConfigRemember, NewestFirstWithoutDuplicatesAtMostTwenty) {
    auto host = [](std::string addr, uint16_t port, std::string name = "") {
        return SavedHost{std::move(addr), port, std::move(name), "", 0, 0, std::nullopt};
    };
    Config c;
    c.hosts = {host("a", 1, "old1"), host("b", 1), host("a", 1, "old2"), host("a", 2)};
    c.remember(host("a", 1, "new"));
    EXPECT_EQ(c.hosts, (std::vector<SavedHost>{host("a", 1, "new"), host("b", 1), host("a", 2)}));

    Config full;
    for (int i = 0; i < 20; ++i) full.hosts.push_back(host("h" + std::to_string(i), 1));
    full.remember(host("n", 1));
    ASSERT_EQ(full.hosts.size(), 20u);
    EXPECT_EQ(full.hosts.front().addr, "n");
    EXPECT_EQ(full.hosts.back().addr, "h18") << "the oldest entry is dropped";

    // A case difference in the address is another host.
    Config cased;
    cased.hosts = {host("Box", 1)};
    cased.remember(host("box", 1));
    EXPECT_EQ(cased.hosts.size(), 2u);
}

TEST(NewPassword, SixRandomDigits) {
    std::set<std::string> seen;
    std::set<char> leading;
    for (int i = 0; i < 2000; ++i) {
        const std::string p = new_password();
        ASSERT_EQ(p.size(), 6u) << p;
        for (char ch : p) ASSERT_TRUE(ch >= '0' && ch <= '9') << p;
        seen.insert(p);
        leading.insert(p[0]);
    }
    EXPECT_GT(seen.size(), 1950u) << "passwords repeat far more than chance allows";
    EXPECT_EQ(leading.size(), 10u) << "leading zeros and every first digit occur";
}

}  // namespace
}  // namespace ovrin::core
