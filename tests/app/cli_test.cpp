/*
 * Checks the command line from both ends: the built program run as a child process, and
 * parse_command_line called directly. The program runs share one temporary config home, filled
 * once before the first of them, and compare exit status, standard output and standard error in
 * full. The direct calls show what a process run cannot, such as which request fields come from
 * the options and which from the saved host. Both ways use savedConfig(), so changing its values
 * shifts expectations in each.
 */
#include "app/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

using namespace ovrin;
using namespace ovrin::app;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives an
// empty string and no failure here; the mismatch then shows in the rows that expect the usage
// text.
std::string golden(const std::string& name) {
    std::ifstream f(std::string(OVRIN_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

core::Config savedConfig() {
    core::Config c;
    core::SavedHost withPw;
    withPw.addr = "10.0.0.5";
    withPw.port = 47800;
    withPw.password = "246810";
    withPw.display_id = 7;
    core::SavedHost noPw = withPw;
    noPw.addr = "10.0.0.6";
    noPw.password = "";
    c.hosts = {withPw, noPw};
    return c;
}

// A config home with two saved hosts, for the program runs.
class CliProgram : public ::testing::Test {
  protected:
    // The environment is set before save(), so that the hosts are written under the temporary
    // folder, where the programs started later look for them. The process id in the name keeps
    // test processes running at the same time apart.
    static void SetUpTestSuite() {
        home = fs::temp_directory_path() / ("ovrin-cli-" + std::to_string(getpid()));
        fs::create_directories(home);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("XDG_STATE_HOME", home.c_str(), 1);
        // The window modes then stop at the missing display instead of opening the application.
        unsetenv("DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        savedConfig().save();
    }
    static void TearDownTestSuite() { fs::remove_all(home); }
    static inline fs::path home;
};

struct CliRun {
    std::vector<std::string> args;
    std::string out;  // "<usage>" stands for the golden usage text
    std::string err;
    int status;
};

TEST_F(CliProgram, GoldenTableOfCommandLines) {
    const std::string usage = golden("usage.txt");
    // Rows that expect this, with status 1, got through the command line and failed only at
    // opening a window; a refused command line ends with status 2.
    const std::string none =
        "error: no X display to open the application on (DISPLAY is not set)\n";
    // Arguments are judged left to right: -h wins over a bad option after it, while --bogus before
    // --discover is refused. An option takes the next word as its value whatever it is, so --port
    // --fps fails as a number. Some rows sit just outside a limit: 4294967296 = 2^32 for bitrate
    // and display, 18446744073709551616 = 2^64 for seconds, 319 or 239 for the size. --background
    // passes alone but is unknown beside --fullscreen.
    std::vector<CliRun> runs = {
        {{"--help"}, "<usage>", "", 0},
        {{"-h", "--bogus"}, "<usage>", "", 0},
        {{"10.0.0.1", "-h", "--port"}, "<usage>", "", 0},
        {{"--headless"}, "<usage>", "", 0},
        {{"--port", "5000"}, "<usage>", "", 0},
        {{"--port", "+8000", "--res", "720p", "--no-audio", "--no-clipboard", "--cursor-in-video",
          "--no-swap-ctrl-cmd", "--fullscreen", "--vsync", "--dump", "x", "--seconds", "3"},
         "<usage>",
         "",
         0},
        {{}, "", none, 1},
        {{"--background"}, "", none, 1},
        {{"-psn_0_4711"}, "", none, 1},
        {{"10.0.0.5"}, "", none, 1},  // saved password: the application would open and connect
        {{"--background", "--fullscreen"},
         "",
         "error: unknown option --background\n\n<usage>\n",
         2},
        {{"10.0.0.1", "--bogus"}, "", "error: unknown option --bogus\n\n<usage>\n", 2},
        {{"--bogus", "--discover"}, "", "error: unknown option --bogus\n\n<usage>\n", 2},
        {{"--host", "--password", "p"}, "", "error: unknown option --host\n\n<usage>\n", 2},
        {{"--port"}, "", "error: --port needs a value\n", 2},
        {{"10.0.0.1", "--password"}, "", "error: --password needs a value\n", 2},
        {{"10.0.0.1", "--res"}, "", "error: --res needs a value\n", 2},
        {{"10.0.0.1", "--codec"}, "", "error: --codec needs a value\n", 2},
        {{"10.0.0.1", "--dump"}, "", "error: --dump needs a value\n", 2},
        {{"10.0.0.1", "--seconds"}, "", "error: --seconds needs a value\n", 2},
        {{"--port", "--fps", "10.0.0.1"}, "", "error: invalid digit found in string\n", 2},
        {{"10.0.0.1", "--port", "70000"}, "", "error: number too large to fit in target type\n", 2},
        {{"10.0.0.1", "--port", "-5"}, "", "error: invalid digit found in string\n", 2},
        {{"10.0.0.1", "--port", "abc"}, "", "error: invalid digit found in string\n", 2},
        {{"10.0.0.1", "--port", "0"}, "", "error: invalid --port 0: use 1..65535\n", 2},
        {{"--discover", "--port", "00"}, "", "error: invalid --port 00: use 1..65535\n", 2},
        {{"10.0.0.1", "--fps", "+"}, "", "error: invalid digit found in string\n", 2},
        {{"10.0.0.1", "--width", ""}, "", "error: cannot parse integer from empty string\n", 2},
        {{"10.0.0.1", "--bitrate", "4294967296"},
         "",
         "error: number too large to fit in target type\n",
         2},
        {{"10.0.0.1", "--display", "4294967296"},
         "",
         "error: number too large to fit in target type\n",
         2},
        {{"10.0.0.1", "--seconds", "18446744073709551616"},
         "",
         "error: number too large to fit in target type\n",
         2},
        {{"10.0.0.1", "--res", "8K", "--password", "x"}, "", "error: unknown resolution 8k\n", 2},
        {{"10.0.0.1", "--codec", "VP9"}, "", "error: unknown codec vp9\n", 2},
        {{"a", "b"}, "", "error: more than one host given\n", 2},
        {{"10.0.0.1"}, "", "error: --password is required (no saved password for 10.0.0.1)\n", 2},
        {{""}, "", "error: --password is required (no saved password for )\n", 2},
        {{"10.0.0.5", "--port", "47801"},
         "",
         "error: --password is required (no saved password for 10.0.0.5)\n",
         2},
        {{"10.0.0.6"}, "", "error: --password is required (no saved password for 10.0.0.6)\n", 2},
        {{"10.0.0.1", "--password", "p", "--width", "1920"},
         "",
         "error: --width and --height go together\n",
         2},
        {{"10.0.0.1", "--password", "p", "--height", "1080"},
         "",
         "error: --width and --height go together\n",
         2},
        {{"10.0.0.1", "--password", "p", "--width", "319", "--height", "240"},
         "",
         "error: stream size out of range\n",
         2},
        {{"10.0.0.1", "--password", "p", "--width", "320", "--height", "239"},
         "",
         "error: stream size out of range\n",
         2},
        {{"10.0.0.1", "--password", "p", "--fps", "0"},
         "",
         "error: stream parameters out of range\n",
         2},
        {{"10.0.0.1", "--password", "p", "--bitrate", "499"},
         "",
         "error: stream parameters out of range\n",
         2},
        // The password check comes first, then the size, then the rates.
        {{"10.0.0.1", "--width", "1", "--fps", "0"},
         "",
         "error: --password is required (no saved password for 10.0.0.1)\n",
         2},
        {{"10.0.0.1", "--password", "p", "--width", "1", "--height", "1", "--fps", "0"},
         "",
         "error: stream size out of range\n",
         2},
    };
    for (const auto& r : runs) {
        std::vector<std::string> argv = {test::builtProgram("ovrin")};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        auto p = test::Process::start(argv);
        ASSERT_TRUE(p);
        // Only a hang meets this deadline: a loaded machine starts a sanitized program slowly.
        auto status = p->wait(std::chrono::seconds(60));
        std::string label;
        for (const auto& a : r.args) label += "[" + a + "] ";
        ASSERT_TRUE(status.has_value()) << label;
        // Replaces the first marker only, and 7 is its length; text without a marker is compared
        // as it stands.
        auto expand = [&](std::string s) {
            auto at = s.find("<usage>");
            if (at != std::string::npos) s.replace(at, 7, usage);
            return s;
        };
        EXPECT_EQ(*status, r.status) << label;
        EXPECT_EQ(p->stdoutText(), expand(r.out)) << label;
        EXPECT_EQ(p->stderrText(), expand(r.err)) << label;
    }
}

// A fixed answer for the callable that parse_command_line takes as its third argument. An explicit
// --codec H265 still yields Hevc with it.
bool noHevc() {
    return false;
}

TEST(CliParse, RequestFieldsFollowOptionsAndSavedHost) {
    auto c = savedConfig();
    // 60 differs from both --fps values below, so the 90 expected later must come from the command
    // line.
    c.settings.fps = 60;
    auto o = parse_command_line(
        {"10.0.0.5", "--headless", "--res",     "4K",        "--fps",  "30",       "--fps",
         "90",       "--codec",    "H265",      "--bitrate", "500",    "--width",  "320",
         "--height", "240",        "--seconds", "+5",        "--dump", "-out.h264"},
        c, noHevc);
    auto* h = std::get_if<RunHeadless>(&o);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->request.host, "10.0.0.5");
    EXPECT_EQ(h->request.password, "246810");
    // Neither --display nor --port was given, so both come from the saved host, as the password
    // does.
    EXPECT_EQ(h->request.display_id, 7u);
    EXPECT_EQ(h->request.port, 47800);
    EXPECT_EQ(h->request.settings.resolution, core::Resolution::R2160);
    EXPECT_EQ(h->request.settings.fps, 90);  // the last repeat wins
    EXPECT_EQ(h->request.settings.codec, core::Codec::Hevc);
    EXPECT_EQ(h->request.bitrate, 500u);
    // 320 by 240 and a bitrate of 500 are accepted here, while the table above refuses 319, 239
    // and 499: the lower limits are inclusive.
    EXPECT_EQ(h->request.size, (std::pair<uint16_t, uint16_t>(320, 240)));
    EXPECT_EQ(h->seconds, 5u);
    EXPECT_EQ(h->dump, "-out.h264");  // a value is taken whatever it looks like

    // Without --headless the result is a window request, even with --dump given.
    auto w = parse_command_line({"10.0.0.5", "--password", "", "--display", "3", "--dump", "x"}, c,
                                noHevc);
    auto* win = std::get_if<RunWindow>(&w);
    ASSERT_TRUE(win && win->request);
    EXPECT_EQ(win->request->password, "");  // an empty --password still counts
    EXPECT_EQ(win->request->display_id, 3u);

    auto r = parse_command_line({"--res", "原生", "10.0.0.1", "--password", "p"}, c, noHevc);
    EXPECT_EQ(std::get<RunWindow>(r).request->settings.resolution, core::Resolution::Native);
}

TEST(CliParse, DiscoverTakesThePortGivenBeforeOrAfterIt) {
    core::Config c;
    // An unknown option behind --discover is ignored, yet a later --port still replaces an earlier
    // one: 6000 wins over 5000.
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
    } cases[] = {
        {{"--discover"}, 47800},
        {{"--discover", "--port", "5000"}, 5000},
        {{"--port", "5000", "--discover", "--bogus"}, 5000},
        {{"--port", "5000", "--discover", "--port", "6000"}, 6000},
    };
    for (const auto& t : cases) {
        auto r = parse_command_line(t.args, c, noHevc);
        ASSERT_TRUE(std::holds_alternative<RunDiscover>(r)) << t.args.back();
        EXPECT_EQ(std::get<RunDiscover>(r).port, t.port) << t.args.back();
    }
    // A --port behind --discover is still checked: a bad or missing value is an error, not a fall
    // back to 47800.
    EXPECT_TRUE(std::holds_alternative<CliError>(
        parse_command_line({"--discover", "--port", "abc"}, c, noHevc)));
    EXPECT_TRUE(
        std::holds_alternative<CliError>(parse_command_line({"--discover", "--port"}, c, noHevc)));
}

TEST(CliParse, ProgramArgsDropPsnAndScrubHidesThePassword) {
    // Writable arrays instead of string literals, because scrub_password changes the text in
    // place.
    char a0[] = "ovrin", a1[] = "-psn_0_1", a2[] = "10.0.0.1", a3[] = "--password", a4[] = "secret";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    EXPECT_EQ(program_args(5, argv),
              (std::vector<std::string>{"10.0.0.1", "--password", "secret"}));
    // Runs after program_args, whose strings are copies, since the password is gone from argv
    // afterwards. The indices count the raw argv, where -psn_0_1 still holds place 1, so the
    // password is at 4.
    scrub_password(5, argv);
    EXPECT_STREQ(argv[4], "xxxxxx");
    EXPECT_STREQ(argv[2], "10.0.0.1");
}

}  // namespace
