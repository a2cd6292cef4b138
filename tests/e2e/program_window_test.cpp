// The whole program on two private X displays: `ovrin <host> --port … --password …` runs as a
// separate process on B (under openbox) against a real ovrin-host streaming A's test card. Its
// windows are found by process id and title with xdotool, their pictures grabbed from B's
// screen; A's recording client sees the keys typed on B; what the program remembers is read
// from the config file in its private XDG folders, what it did from its log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/two_screens.h"
#include "platform/x11_draw.h"
#include "support/fake_host.h"
#include "viewer/test_card.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pixels of `shot` within `tolerance` of one of `colours`.
int countNear(const QImage& shot, std::initializer_list<uint32_t> colours, int tolerance) {
    int n = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            for (uint32_t c : colours)
                if (nearColour(shot.pixel(x, y) & 0xFFFFFF, c, tolerance)) {
                    ++n;
                    break;
                }
    return n;
}

class ProgramWindowE2E : public TwoScreens {
  protected:
    void SetUp() override {
        TwoScreens::SetUp();
        if (IsSkipped()) return;
        clientHome = fs::temp_directory_path() /
                     ("ovrin-program-" + std::to_string(getpid()) + "-" +
                      testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(clientHome);
        fs::create_directories(clientHome);
    }
    void TearDown() override {
        program.reset();
        fs::remove_all(clientHome);
    }

    // `ovrin` with `args` on B, in this test's own folders.
    void startProgram(const std::vector<std::string>& args) {
        program = startOvrin(clientHome, args);
        ASSERT_TRUE(program);
    }
    std::string programOutput() const {
        return "stdout:\n" + program->stdoutText() + "\nstderr:\n" + program->stderrText();
    }

    std::optional<std::string> mainWindow(bool all = false) const {
        return mainWindowOf(program->pid(), all);
    }
    std::optional<std::string> viewerWindow() const { return viewerWindowOf(program->pid()); }
    bool iconic(const std::string& id) const {
        return viewerX->output("xprop -id " + id + " WM_STATE").find("Iconic") != std::string::npos;
    }

    nlohmann::json config() const {
        std::ifstream in(clientHome / "ovrin" / "config.json");
        if (!in) return nullptr;
        return nlohmann::json::parse(in, nullptr, false);
    }

    fs::path clientHome;
    std::unique_ptr<Process> program;
};

TEST_F(ProgramWindowE2E, ConnectsFromTheCommandLineTypesOnTheHostAndRemembersItOnClose) {
    const size_t sessions = hostCount("session started for ");
    const size_t ended = hostCount("session ended (connection closed)");
    startProgram({"127.0.0.1", "--port", std::to_string(port), "--password", kPassword});

    // The application opens with the viewer window showing A's card.
    std::optional<std::string> viewer;
    ASSERT_TRUE(pumpUntil([&] { return (viewer = viewerWindow()).has_value(); }, 40s))
        << programOutput();
    EXPECT_TRUE(hostSays("session started for ", sessions + 1));
    std::optional<QRect> card;
    QImage shot;
    ASSERT_TRUE(pumpUntil(
        [&] {
            shot = grabWindow(*viewer);
            card = findCard(shot);
            return card && card->width() > shot.width() / 2;
        },
        30s))
        << programOutput();
    shot.save("/tmp/ovrin-program-viewer.png");
    // The whole card, undistorted: A is 4:3.
    EXPECT_NEAR(double(card->width()) / card->height(), double(kHostW) / kHostH, 0.03);
    for (int q = 0; q < 4; ++q) {
        const int x = card->x() + card->width() / 4 + (q % 2) * card->width() / 2;
        const int y = card->y() + card->height() / 4 + (q / 2) * card->height() / 2;
        const uint32_t got = shot.pixel(x, y) & 0xFFFFFF;
        EXPECT_TRUE(nearColour(got, kTestCardRgb[q], 16))
            << "quadrant " << q << " at " << x << "," << y << ": " << std::hex << got;
    }
    // The main window was opened and steps aside while the session runs.
    std::optional<std::string> main = mainWindow(true);
    ASSERT_TRUE(main) << programOutput();
    EXPECT_TRUE(pumpUntil([&] { return iconic(*main); }));

    // Keys typed on B arrive on A, in order, with the same keycodes.
    ASSERT_EQ(viewerX->run("xdotool windowactivate --sync " + *viewer), 0);
    ASSERT_TRUE(
        pumpUntil([&] { return viewerX->output("xdotool getactivewindow").find(*viewer) == 0; }));
    recorder->clear();
    ASSERT_EQ(viewerX->run("xdotool key --delay 15 a b c Return"), 0);
    const std::vector<std::pair<bool, unsigned>> typed = {{true, 38},  {false, 38}, {true, 56},
                                                          {false, 56}, {true, 54},  {false, 54},
                                                          {true, 36},  {false, 36}};
    ASSERT_TRUE(pumpUntil([&] { return hostKeys().size() >= typed.size(); })) << hostKeys().size();
    EXPECT_EQ(hostKeys(), typed);

    // Closing the viewer ends the host's session and brings the main window back.
    requestClose(std::stoul(*viewer));
    ASSERT_TRUE(hostSays("session ended (connection closed)", ended + 1)) << host->stdoutText();
    ASSERT_TRUE(pumpUntil([&] {
        auto m = mainWindow();
        return !viewerWindow() && m && !iconic(*m);
    })) << programOutput();
    EXPECT_TRUE(program->running());
    // The host is remembered, under the name the host gave, with its port and password.
    nlohmann::json cfg;
    ASSERT_TRUE(pumpUntil([&] {
        cfg = config();
        return cfg.is_object() && cfg["hosts"].is_array() && !cfg["hosts"].empty();
    })) << programOutput();
    const auto& saved = cfg["hosts"][0];
    EXPECT_EQ(saved["addr"], "127.0.0.1");
    EXPECT_EQ(saved["port"], port);
    EXPECT_EQ(saved["password"], kPassword);
    EXPECT_FALSE(saved["name"].get<std::string>().empty());
    // The restored window shows no error.
    const QImage after = grabWindow(*mainWindow());
    after.save("/tmp/ovrin-program-main-after-session.png");
    EXPECT_EQ(countNear(after, {0xD36151, 0xD07277}, 20), 0);
}

TEST_F(ProgramWindowE2E, AWrongPasswordShowsItsErrorInTheMainWindow) {
    const size_t refused = hostCount("wrong password from ");
    startProgram({"127.0.0.1", "--port", std::to_string(port), "--password", "not-the-password"});
    ASSERT_TRUE(hostSays("wrong password from ", refused + 1)) << host->stdoutText();
    ASSERT_TRUE(pumpUntil([&] {
        return program->stdoutText().find("failed: 密码错误") != std::string::npos;
    })) << programOutput();
    // The main window stays up, in front, with the error in the danger colour under the connect
    // form (scrolled to with the wheel, as a user would); no viewer window ever opened and
    // nothing was remembered.
    std::optional<std::string> main;
    ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()) && !iconic(*main); }))
        << programOutput();
    ASSERT_EQ(viewerX->run("xdotool mousemove --window " + *main + " 600 400"), 0);
    QImage shot;
    EXPECT_TRUE(pumpUntil([&] {
        shot = grabWindow(*main);
        if (countNear(shot, {0xD36151, 0xD07277}, 20) > 40) return true;
        viewerX->run("xdotool click 5");
        return false;
    })) << "no error text in the main window";
    shot.save("/tmp/ovrin-program-main-wrong-password.png");
    EXPECT_FALSE(viewerWindow());
    const nlohmann::json cfg = config();
    EXPECT_TRUE(!cfg.is_object() || !cfg.contains("hosts") || cfg["hosts"].empty()) << cfg.dump();
    EXPECT_TRUE(program->running());
}

// Quitting while the program still waits for a host that accepted the connection and never
// answers must not wait out the 15 s handshake: the connect is cancelled and the process ends.
TEST_F(ProgramWindowE2E, QuittingDuringAConnectToASilentHostExitsAtOnce) {
    FakeHost::Options silent;
    silent.silent = true;
    silent.discovery = false;
    auto fake = FakeHost::start(silent);
    ASSERT_TRUE(fake);
    startProgram({"127.0.0.1", "--port", std::to_string(fake->port()), "--password", "x"});
    ASSERT_TRUE(fake->waitForHello(30s)) << programOutput();
    std::optional<std::string> main;
    ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()).has_value(); })) << programOutput();
    ASSERT_EQ(viewerX->run("xdotool windowactivate --sync " + *main +
                           " key --clearmodifiers "
                           "ctrl+q"),
              0);
    const auto asked = std::chrono::steady_clock::now();
    // Meant to be under a second; the bound leaves room for a loaded machine and still stands
    // below the 3 s the main window gives a session to end before it quits without it (and
    // far below the handshake's 15 s that exiting then waited for).
    const std::optional<int> status = program->wait(2500ms);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "still running after quit\n" << programOutput();
    std::cout << "[ quit took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms ]\n";
}

}  // namespace
}  // namespace ovrin::test
