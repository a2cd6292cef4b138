// ovrin-host --viewer-test against an ovrin-host streaming a private X display that shows a test
// card of four coloured quadrants: the check's PNG shows the card, its statistics show frames
// decoded and none failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/x11_draw.h"
#include "support/fake_host.h"
#include "support/host_program.h"
#include "support/process.h"
#include "support/xvfb.h"
#include "viewer/test_card.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the check program as a separate process against a real host, once per codec; the bool
// parameter is true for HEVC. Each test gets its own display and folder, and the host and the
// check are started with the same environment. The evidence is then read in two ways: the text the
// check printed, and the PNG it left in the folder before TearDown removes it.
class ViewerCheckProgram : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::string why;
        xvfb = Xvfb::start({640, 480, 24, {}}, &why);
        ASSERT_TRUE(xvfb) << why;
        // Row by row from the top left: q = 1 gives (320, 0), q = 2 gives (0, 240). The card has
        // to be on the root window before the host starts streaming it.
        for (int q = 0; q < 4; ++q)
            fillRoot((q % 2) * 320, (q / 2) * 240, 320, 240, kTestCardRgb[q]);
        // The process id and codec keep parallel runs and the two parameter values out of each
        // other's folders.
        home = fs::temp_directory_path() / ("ovrin-viewer-check-" + std::to_string(getpid()) +
                                            (GetParam() ? "-hevc" : "-h264"));
        fs::create_directories(home);
    }
    // Also runs when the display failed to start and SetUp stopped early, with home not yet set.
    void TearDown() override { fs::remove_all(home); }

    Process::Options env() const { return programEnv(home, xvfb->display()); }

    std::unique_ptr<Xvfb> xvfb;
    fs::path home;
};

TEST_P(ViewerCheckProgram, PngOfTheLastFrameShowsTheHostsTestCardAndNoFrameFailed) {
    const bool hevc = GetParam();
    uint16_t port = 0;
    auto host = startHostProgram(port, "271828", env(), {"--telemetry-log", ""});
    ASSERT_TRUE(host) << "ovrin-host did not start";

    const fs::path png = home / "last.png";
    auto check =
        // Long enough for software HEVC's first key frame on a loaded machine (3 s was not).
        Process::start({builtProgram("ovrin-host"), "--seconds", "10", "--codec",
                        hevc ? "HEVC" : "h264", "--png", png.string(), "--viewer-test",
                        "127.0.0.1:" + std::to_string(port), "--connect-password", "271828"},
                       env());
    ASSERT_TRUE(check);
    // An empty status means the check was still running after 60 s, which is a different failure
    // from a nonzero exit code.
    const auto status = check->wait(60s);
    const std::string out = check->stdoutText();
    ASSERT_TRUE(status) << out;
    EXPECT_EQ(*status, 0) << out << check->stderrText();

    EXPECT_NE(out.find(std::string(" 640x480 @ ")), std::string::npos) << out;
    // The codec reported must be the one asked for, so an HEVC run that fell back to H.264 fails
    // here.
    EXPECT_NE(out.find(hevc ? " HEVC audio=" : " H.264 audio="), std::string::npos) << out;
    // The matches point into `out`, which must stay alive and unchanged while `m` is read.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(viewer-test: done: decoded (\d+), errors (\d+))")))
        << out;
    // Without this, a run that decoded nothing would pass with zero errors.
    EXPECT_GT(std::stoi(m[1]), 0) << out;
    EXPECT_EQ(m[2], "0") << out;
    EXPECT_NE(out.find("decode errors 0, keyframes "), std::string::npos) << out;
    EXPECT_NE(out.find("picture 640x480"), std::string::npos) << out;
    EXPECT_NE(out.find("viewer-test: saved " + png.string()), std::string::npos) << out;

    auto image = readPng(png.string());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 640);
    EXPECT_EQ(image->height, 480);
    std::string why;
    EXPECT_TRUE(showsTestCard(*image, 16, &why)) << why;
}

// Test names allow no dot, hence H264 here although the program prints H.264.
INSTANTIATE_TEST_SUITE_P(Codecs, ViewerCheckProgram, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "HEVC" : "H264"; });

// The check names the host's OS from the byte its HelloAck carries: a Mac host is not a Linux one.
TEST(ViewerCheckHostOs, TheHelloAckLineNamesTheOsOfTheHostsByte) {
    // 9 stands for a byte with no name of its own, which is reported as Mac.
    const std::pair<uint8_t, std::string> cases[] = {
        {0, "Mac"}, {1, "Windows"}, {2, "Linux"}, {9, "Mac"}};
    for (const auto& [os, name] : cases) {
        FakeHost::Options o;
        o.hostOS = os;
        std::string why;
        auto host = FakeHost::start(o, &why);
        ASSERT_TRUE(host) << why;
        Process::Options env;  // nothing of the machine's own config or state
        env.env["XDG_CONFIG_HOME"] = env.env["XDG_STATE_HOME"] = "/nonexistent-ovrin-test";
        auto p = Process::start({builtProgram("ovrin-host"), "--viewer-test",
                                 "127.0.0.1:" + std::to_string(host->port()), "--connect-password",
                                 "pw", "--seconds", "0"},
                                env);
        ASSERT_TRUE(p);
        // Only that the check ends is required; its exit code is not looked at.
        ASSERT_TRUE(p->wait(30s)) << "os byte " << int(os);
        EXPECT_NE(p->stdoutText().find("viewer-test: HelloAck host=\"fake-host\" os=" + name +
                                       " 1920x1080 @ 60 fps"),
                  std::string::npos)
            << "os byte " << int(os) << "\n"
            << p->stdoutText();
    }
}

}  // namespace
}  // namespace ovrin::test
