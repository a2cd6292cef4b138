// The command-line viewer check against the scripted fake host on loopback, fed with a real
// encoded test card.
#include "viewer/viewer_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/fake_host.h"
#include "viewer/test_card.h"
#include "wire/control.h"

namespace ovrin::viewer {
namespace {

using namespace std::chrono_literals;

// Runs one table through parseHostPort, where nullopt means the text was refused rather than
// replaced by a default. A missing port gives 47800, but a port that is present and wrong is never
// defaulted.
TEST(ParseHostPort, ReadsHostAndOptionalPort) {
    using R = std::optional<std::pair<std::string, uint16_t>>;
    struct Case {
        const char* text;
        R want;
    };
    // Spaces and tabs around the text are trimmed and a plus sign before the port is accepted.
    // 70000 is refused because a port must fit in 16 bits, and "a:1:2" because it leaves three
    // non-empty pieces.
    const Case cases[] = {
        {"192.168.1.20", R{{"192.168.1.20", 47800}}},
        {" \t192.168.1.20:5000\t ", R{{"192.168.1.20", 5000}}},
        {"host:+80", R{{"host", 80}}},
        {"192.168.1.20:x", std::nullopt},
        {"192.168.1.20:70000", std::nullopt},
        {"a:1:2", std::nullopt},
        {"a::5", R{{"a", 5}}},  // empty pieces do not count
        {"", std::nullopt},
        {" \t", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHostPort(c.text), c.want) << c.text;
}

TEST(DefaultBitrate, FollowsThePresetFactorWithinItsLimits) {
    struct Case {
        int64_t w, h, fps;
        int preset;
        int64_t want;
    };
    // The expected rates work out as pixels per second times a factor, cut to whole kbps: 2560 *
    // 1440 * 60 * 0.15 = 33,177,600 bit/s gives 33177, and half the frame rate gives 16588, not
    // 16589. The 3000 and 400000 rows pin the lower and upper limits. Presets outside the range
    // still give a rate: 9 works out at a factor of 0.30 and -1 at 0.04.
    for (Case c : {Case{2560, 1440, 60, 2, 33177}, Case{2560, 1440, 30, 2, 16588},
                   Case{1280, 720, 30, 0, 3000}, Case{7680, 4320, 240, 3, 400000},
                   Case{2560, 1440, 60, 9, 66355}, Case{1920, 1080, 60, -1, 4976}})
        EXPECT_EQ(defaultBitrateKbps(c.w, c.h, c.fps, c.preset), c.want)
            << c.w << " " << c.fps << " " << c.preset;
}

// The -1 start value differs from the statuses 0 to 3 that the tests expect, so an unset result
// cannot pass for a real one.
struct CheckRun {
    int status = -1;
    std::string out;
};

// Runs the check on a second thread so that the calling thread can play the host through
// whileRunning. Capturing replaces stdout for the whole process, so it starts before that thread
// does.
CheckRun runCaptured(const ViewerCheckOptions& o, const std::function<void()>& whileRunning = {}) {
    CheckRun r;
    testing::internal::CaptureStdout();
    auto f = std::async(std::launch::async, [&] { return runViewerCheck(o); });
    if (whileRunning) whileRunning();
    // Waits for the check to end before the capture is read; the other order could lose the last
    // lines printed.
    r.status = f.get();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

ViewerCheckOptions optionsFor(const test::FakeHost& host, double seconds) {
    ViewerCheckOptions o;
    o.address = "127.0.0.1:" + std::to_string(host.port());
    o.password = "secret";
    o.seconds = seconds;
    // Short limits keep a failed handshake from holding the test for long.
    o.connect.connectTimeout = 2s;
    o.connect.replyTimeout = 2s;
    return o;
}

TEST(ViewerCheck, WithoutAddressOrPasswordStopsWithStatus2) {
    ViewerCheckOptions noPassword;
    noPassword.address = "127.0.0.1";
    ViewerCheckOptions twoColons;
    twoColons.address = "a:1:2";
    twoColons.password = "x";
    // Each case has one fault, a missing password or an unusable address, and both must end in the
    // same usage line.
    for (const auto& o : {noPassword, twoColons}) {
        auto r = runCaptured(o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "--viewer-test needs ADDR and --connect-password\n");
    }
}

TEST(ViewerCheck, RefusedPasswordFailsWithStatus1) {
    test::FakeHost::Options ho;
    // This is the status byte in the host's HelloAck, where 1 means a wrong password. The check's
    // own exit status 1 below is a separate number.
    ho.status = 1;
    auto host = test::FakeHost::start(ho);
    ASSERT_TRUE(host);
    auto r = runCaptured(optionsFor(*host, 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("viewer-test: FAILED: 密码错误"), std::string::npos) << r.out;
}

// The parameter picks the codec: true for HEVC, false for H.264.
class ViewerCheckStream : public testing::TestWithParam<bool> {};

TEST_P(ViewerCheckStream, DecodesTheStreamPrintsStatisticsAndSavesTheLastPicture) {
    const bool hevc = GetParam();
    auto frames = test::encodeTestCard(hevc, 320, 240, 20);
    ASSERT_EQ(frames.size(), 20u);
    test::FakeHost::Options ho;
    // The announced size matches the encoded card, so the HelloAck, the StreamSize message and the
    // decoded picture all agree.
    ho.width = 320;
    ho.height = 240;
    auto host = test::FakeHost::start(ho);
    ASSERT_TRUE(host);
    auto o = optionsFor(*host, 1.5);
    o.hevc = hevc;
    o.viewport = {{1280, 720}};
    // The process id and codec in the name keep test processes running side by side from sharing a
    // file.
    const auto png =
        std::filesystem::temp_directory_path() /
        ("ovrin-check-" + std::to_string(getpid()) + (hevc ? "-hevc" : "-h264") + ".png");
    o.png = png.string();

    // A failed ASSERT in here leaves only the lambda; runCaptured still waits for the check and
    // collects its output.
    auto r = runCaptured(o, [&] {
        ASSERT_TRUE(host->waitForMediaClient(3s));
        // The last value is the frame id from which the size applies; it comes back as "320x240@1"
        // in the closing summary.
        host->sendControl(uint8_t(wire::ControlMessageType::StreamSize),
                          wire::StreamSize{320, 240, 1}.encode());
        // Frame ids start at 1. Twenty frames 5 ms apart take about 100 ms, well within the 1.5 s
        // run.
        for (uint32_t i = 0; i < frames.size(); ++i) {
            host->sendFrame(i + 1, frames[i].key, frames[i].data);
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // 33177 is the requested rate, equal to the 2560x1440, 60 fps, preset 2 case above. The 8000
    // kbps in the HelloAck line is the host's own figure.
    EXPECT_NE(r.out.find(std::string("viewer-test: connecting to 127.0.0.1:") +
                         std::to_string(host->port()) + " (" + (hevc ? "HEVC" : "H.264") +
                         ", 60 fps, 33177 kbps)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find(
            std::string(
                "viewer-test: HelloAck host=\"fake-host\" os=Linux 320x240 @ 60 fps 8000 kbps ") +
            (hevc ? "HEVC" : "H.264") + " audio=true"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("displays=[\"1:Main 1920x1080*\"]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("decode errors 0, keyframes 1, picture 320x240"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("viewer-test: viewport 1280x720"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find(
            "viewer-test: done: decoded 20, errors 0, cursor shapes 0, cursor sets 0, stream sizes "
            "[\"320x240@1\"], audio 0 frames"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("viewer-test: saved " + png.string()), std::string::npos) << r.out;
    auto image = test::readPng(png.string());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 320);
    std::string why;
    EXPECT_TRUE(test::showsTestCard(*image, 12, &why)) << why;
    std::filesystem::remove(png);

    bool viewport = false;
    // The flag is overwritten by each Viewport message, so the last one decides; one that does not
    // decode counts as false.
    for (const auto& m : host->received())
        if (m.type == uint8_t(wire::ControlMessageType::Viewport)) {
            auto v = wire::Viewport::decode(m.payload);
            viewport = v && v->width == 1280 && v->height == 720;
        }
    EXPECT_TRUE(viewport);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ViewerCheckStream, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "HEVC" : "H264"; });

TEST(ViewerCheck, HostEndingTheSessionIsReportedAndDecodedFramesStillCount) {
    auto frames = test::encodeTestCard(false, 320, 240, 5);
    auto host = test::FakeHost::start({});
    ASSERT_TRUE(host);
    auto r = runCaptured(optionsFor(*host, 4), [&] {
        ASSERT_TRUE(host->waitForMediaClient(3s));
        for (uint32_t i = 0; i < frames.size(); ++i)
            host->sendFrame(i + 1, frames[i].key, frames[i].data);
        // Leaves time for the five frames to be decoded before the session ends.
        std::this_thread::sleep_for(300ms);
        // Bye and the closed connection both signal the end, yet the closing line must appear
        // once, with the text for reason 2.
        host->sendControl(uint8_t(wire::ControlMessageType::Bye), wire::Bye{2}.encode());
        host->closeControl();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    size_t lines = 0;
    // Counts the matches; stepping p past each one keeps find from returning it again.
    for (size_t p = 0;
         (p = r.out.find("viewer-test: session closed: 被控端断开了连接", p)) != std::string::npos;
         ++p)
        ++lines;
    EXPECT_EQ(lines, 1u) << r.out;
    EXPECT_NE(r.out.find("viewer-test: done: decoded 5, errors 0"), std::string::npos) << r.out;
    // The check ended on the close, well before its 4 s.
    EXPECT_EQ(r.out.find("viewer-test: 0 fps rx, 0 decoded"), std::string::npos) << r.out;
}

TEST(ViewerCheck, NoVideoGivesStatus3AndNoPng) {
    auto host = test::FakeHost::start({});
    ASSERT_TRUE(host);
    // With zero seconds to run and no frames sent, the check connects normally but has nothing to
    // decode or save.
    auto o = optionsFor(*host, 0);
    o.png = (std::filesystem::temp_directory_path() / "ovrin-check-none.png").string();
    auto r = runCaptured(o);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("viewer-test: done: decoded 0, errors 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("viewer-test: could not save " + *o.png), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(*o.png));
}

TEST(ViewerCheck, UndecodableFramesGiveStatus3EvenWithPicturesDecoded) {
    auto frames = test::encodeTestCard(false, 320, 240, 3);
    auto host = test::FakeHost::start({});
    ASSERT_TRUE(host);
    // The ids 1, 2 and 3 leave no gap, so the session passes the broken frames on to the decoder
    // instead of waiting for a missing one.
    auto r = runCaptured(optionsFor(*host, 1), [&] {
        ASSERT_TRUE(host->waitForMediaClient(3s));
        host->sendFrame(1, true, frames[0].data);
        host->sendFrame(2, false, Bytes{0, 0, 0, 1, 0x41});  // a slice with nothing in it
        host->sendFrame(3, false, Bytes{9, 9, 9});           // no NAL unit at all
    });
    // One decoded picture does not make up for decode errors, whereas the early close above still
    // gives 0 because it had none.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("viewer-test: done: decoded 1, errors 2"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ovrin::viewer
