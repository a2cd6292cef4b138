#include "host/host_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/host.h"

using namespace ovrin::host;
namespace fs = std::filesystem;

namespace {

HostCliRun runOf(const std::vector<std::string>& args) {
    auto o = parseHostArgs(args, "/def/telemetry.jsonl");
    EXPECT_TRUE(std::holds_alternative<HostCliRun>(o))
        << (std::holds_alternative<HostCliExit>(o) ? std::get<HostCliExit>(o).text : "");
    return std::holds_alternative<HostCliRun>(o) ? std::get<HostCliRun>(o) : HostCliRun{};
}

HostCliExit exitOf(const std::vector<std::string>& args) {
    auto o = parseHostArgs(args, "/def/telemetry.jsonl");
    EXPECT_TRUE(std::holds_alternative<HostCliExit>(o));
    return std::holds_alternative<HostCliExit>(o) ? std::get<HostCliExit>(o) : HostCliExit{};
}

TEST(HostCli, DefaultsAndValues) {
    auto r = runOf({});
    EXPECT_EQ(r.options.port, 47800);
    EXPECT_EQ(r.options.maxFps, 144);
    EXPECT_EQ(r.options.maxBitrateKbps, 400000);
    EXPECT_DOUBLE_EQ(r.options.scrollScale, 0.4);
    EXPECT_EQ(r.options.telemetryLogPath, "/def/telemetry.jsonl");
    EXPECT_FALSE(r.password);
    EXPECT_EQ(r.paceMbps, 900);
    EXPECT_EQ(r.encodeLeadUs, 2000u);
    EXPECT_FALSE(r.fastScale);
    EXPECT_FALSE(r.viewerTest);

    r = runOf({"--port", "+5000", "--password", "pw", "--no-menubar", "--max-fps", "30",
               "--max-bitrate", "9000", "--scroll-scale", "1.5", "--telemetry-log", "",
               "--fast-scale", "--port", "5002"});
    EXPECT_EQ(r.options.port, 5002);  // the last one wins
    EXPECT_EQ(r.password, "pw");
    EXPECT_EQ(r.options.maxFps, 30);
    EXPECT_EQ(r.options.maxBitrateKbps, 9000);
    EXPECT_DOUBLE_EQ(r.options.scrollScale, 1.5);
    EXPECT_EQ(r.options.telemetryLogPath, "");
    EXPECT_TRUE(r.fastScale);
    EXPECT_FALSE(runOf({"--password", ""}).password);  // empty counts as not given
}

TEST(HostCli, ValueRulesTable) {
    struct Case {
        std::vector<std::string> args;
        int64_t paceMbps;
        uint64_t leadUs;
        double scroll;
        int64_t maxFps;
    } cases[] = {
        {{"--pace-mbps", "50"}, 100, 2000, 0.4, 144},
        {{"--pace-mbps", "5000"}, 900, 2000, 0.4, 144},
        {{"--encode-lead-ms", "0"}, 900, 0, 0.4, 144},
        {{"--encode-lead-ms", "2.5"}, 900, 2500, 0.4, 144},
        {{"--encode-lead-ms", "99"}, 900, 20000, 0.4, 144},
        {{"--encode-lead-ms", "-3"}, 900, 0, 0.4, 144},
        {{"--scroll-scale", "1e0"}, 900, 2000, 1.0, 144},
        {{"--max-fps", "-20"}, 900, 2000, 0.4, -20},
    };
    for (const auto& c : cases) {
        auto r = runOf(c.args);
        EXPECT_EQ(r.paceMbps, c.paceMbps) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.encodeLeadUs, c.leadUs) << c.args[0] << " " << c.args[1];
        EXPECT_DOUBLE_EQ(r.options.scrollScale, c.scroll) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.options.maxFps, c.maxFps) << c.args[0] << " " << c.args[1];
    }
}

TEST(HostCli, PortsOutsideOneTo65533AreRefused) {
    for (std::string bad : {"0", "65534", "65535", "70000", "-1", "abc", "", "80x", "1e3"}) {
        auto e = exitOf({"--port", bad});
        EXPECT_EQ(e.status, 2) << bad;
        EXPECT_EQ(e.text, "invalid --port " + bad + ": use 1..65533 (UDP uses N+1 and N+2)\n");
    }
    EXPECT_EQ(runOf({"--port", "0", "--port", "65533"}).options.port, 65533);
    EXPECT_EQ(runOf({"--port", "abc", "--port", "5000"}).options.port, 5000);
}

// Each message names the values the option takes effect with, not the range of the integer
// type that holds it.
TEST(HostCli, NumbersThatCannotBeReadAreRefusedNamingTheOptionsRange) {
    const std::vector<std::string> check = {"--viewer-test", "a", "--connect-password", "p"};
    auto checkWith = [&](const std::string& option, const std::string& value) {
        auto args = check;
        args.push_back(option);
        args.push_back(value);
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--max-fps", "abc"}, "invalid --max-fps abc: use an integer from 10 to 65535"},
        {{"--max-fps", "6x"}, "invalid --max-fps 6x: use an integer from 10 to 65535"},
        {{"--max-bitrate", "99999999999999999999"},
         "invalid --max-bitrate 99999999999999999999: use an integer from 2000 to 4294967295"},
        {{"--pace-mbps", "x"}, "invalid --pace-mbps x: use an integer from 100 to 900"},
        {{"--scroll-scale", "inf"}, "invalid --scroll-scale inf: use a decimal number"},
        {{"--scroll-scale", " 1"}, "invalid --scroll-scale  1: use a decimal number"},
        {{"--encode-lead-ms", "nan"},
         "invalid --encode-lead-ms nan: use a decimal number from 0 to 20"},
        {checkWith("--seconds", "abc"), "invalid --seconds abc: use a decimal number, 0 or more"},
        {checkWith("--fps", "x"), "invalid --fps x: use an integer from 0 to 65535"},
        {checkWith("--display", "4294967296"),
         "invalid --display 4294967296: use an integer from 0 to 4294967295"},
        {checkWith("--display", "-1"), "invalid --display -1: use an integer from 0 to 4294967295"},
    };
    for (const auto& c : cases) {
        auto e = exitOf(c.args);
        EXPECT_EQ(e.status, 2) << c.args[c.args.size() - 2] << " " << c.args.back();
        EXPECT_EQ(e.text, c.text + "\n");
    }
}

TEST(HostCli, ExitsAndViewerTest) {
    EXPECT_EQ(exitOf({"--help"}).status, 0);
    EXPECT_EQ(exitOf({"--help"}).text, hostUsageText);
    auto e = exitOf({"--max-fps", "30", "extra"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.text, std::string("unknown option extra\n") + hostUsageText);
    e = exitOf({"--password"});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.text, "missing value for --password\n");

    for (auto args : std::vector<std::vector<std::string>>{
             {"--viewer-test", "10.0.0.2", "--codec", "HEVC", "--fps", "30", "--display", "7",
              "--viewport", "1280x720", "--seconds", "2.5", "--connect-password", "p", "--png",
              "/tmp/a.png"},
             {"--codec", "HEVC", "--fps", "30", "--display", "7", "--viewport", "1280x720",
              "--seconds", "2.5", "--connect-password", "p", "--png", "/tmp/a.png", "--viewer-test",
              "10.0.0.2"}}) {
        auto r = runOf(args);
        ASSERT_TRUE(r.viewerTest);
        EXPECT_EQ(r.viewerTest->address, "10.0.0.2");
        EXPECT_TRUE(r.viewerTest->hevc);
        EXPECT_EQ(r.viewerTest->fps, 30);
        EXPECT_EQ(r.viewerTest->displayId, 7u);
        EXPECT_EQ(r.viewerTest->viewport, (std::pair<int64_t, int64_t>(1280, 720)));
        EXPECT_DOUBLE_EQ(r.viewerTest->seconds, 2.5);
        EXPECT_EQ(r.viewerTest->password, "p");
        EXPECT_EQ(r.viewerTest->png, "/tmp/a.png");
    }
    EXPECT_FALSE(runOf({"--viewer-test", "a", "--viewport", "1280x"}).viewerTest->viewport);
    EXPECT_FALSE(runOf({"--viewer-test", "a", "--codec", "vp9"}).viewerTest->hevc);
}

TEST(HostSupport, SavedHostPasswordRules) {
    auto dir = fs::temp_directory_path() / ("ovrin-savedpw-" + std::to_string(getpid()));
    fs::create_directories(dir / "ovrin");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    auto write = [&](const std::string& text) {
        std::ofstream(dir / "ovrin" / "config.json") << text;
    };
    struct {
        const char* json;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"host":{"password":"123456"}})", "123456"},
        {R"({"host":{"password":""}})", std::nullopt},
        {R"({"host":{"password":123456}})", std::nullopt},
        {R"({"host":"x"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"{not json", std::nullopt},
        {R"({"settings":{}})", std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.json);
        EXPECT_EQ(savedHostPassword(), c.want) << c.json;
    }
    fs::remove_all(dir);
    EXPECT_FALSE(savedHostPassword());
}

TEST(HostSupport, LocalAddressesSkipLoopbackAndSpecialRanges) {
    for (const auto& a : localAddresses()) {
        EXPECT_EQ(a.rfind("127.", 0), std::string::npos) << a;
        EXPECT_EQ(a.rfind("169.254.", 0), std::string::npos) << a;
        EXPECT_NE(a.find(" ("), std::string::npos) << a;
    }
}

}  // namespace
