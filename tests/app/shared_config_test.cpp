// One user, two X displays, one home: the program runs once per display, and both keep their
// changes. A person on display A picks a 画质, connects to a real ovrin-host (on a third display)
// with 记住密码 on and ends the session; a person on display B, whose program loaded the file
// before any of that, clicks a 帧率. Each program shows the other's change, and after both quit
// config.json holds all of them: the host with its password, A's 画质 and B's 帧率. Widgets are
// found on pictures of the screens, clicked and typed into with xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_draw.h"
#include "support/host_program.h"
#include "support/process.h"
#include "support/test_folder.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "271828";
constexpr const char* kMainTitle = "ovrin 远程桌面";

bool until(const std::function<bool()>& pred, std::chrono::seconds limit = 40s) {
    return waitUntil(pred, limit, 100ms);
}

uint32_t rgb(const QImage& shot, int x, int y) {
    return shot.pixel(x, y) & 0xFFFFFF;
}

// The light theme's colours the finders below look for.
constexpr uint32_t kSegmentGroup = 0xEBEBEC;  // a segmented choice's track
constexpr uint32_t kChosen = 0xFFFFFF;        // its chosen segment
constexpr uint32_t kInputInside = 0xFAFAFA;   // inside an input box

// The segmented choices on `shot`, top to bottom (帧率, then 画质): a run of the track's colour
// at least 120 pixels wide with none above it is a track's top edge; its end paddings, of the
// track's colour all the way down, give its height: 16 to 48 (the sidebar, of the same colour,
// is far taller).
std::vector<QRect> segment_groups(const QImage& shot) {
    std::vector<QRect> groups;
    for (int y = 1; y < shot.height(); ++y)
        for (int x = 0; x < shot.width();) {
            int end = x;
            while (end < shot.width() && rgb(shot, end, y) == kSegmentGroup) ++end;
            const int mid = (x + end) / 2;
            if (end - x >= 120 && rgb(shot, mid, y - 1) != kSegmentGroup) {
                // Down both ends: a chosen first or last segment covers one of them.
                int bottom = y;
                for (int column : {x + 1, end - 2}) {
                    int b = y;
                    while (b + 1 < shot.height() && rgb(shot, column, b + 1) == kSegmentGroup) ++b;
                    bottom = std::max(bottom, b);
                }
                if (bottom - y + 1 >= 16 && bottom - y + 1 <= 48)
                    groups.push_back(QRect(QPoint(x, y), QPoint(end - 1, bottom)));
            }
            x = std::max(end, x + 1);
        }
    return groups;
}

// The chosen segment's span in `group` (its run of the chosen colour on a row above the
// labels); empty when none is shown.
QRect chosen_segment(const QImage& shot, const QRect& group) {
    const int y = group.top() + 6;
    QRect best;
    for (int x = group.left(); x <= group.right();) {
        int end = x;
        while (end <= group.right() && rgb(shot, end, y) == kChosen) ++end;
        if (end - x > best.width()) best = QRect(x, y, end - x, 1);
        x = std::max(end, x + 1);
    }
    return best.width() >= 16 ? best : QRect();
}

// Whether the first segment of `group` is the chosen one.
bool first_chosen(const QImage& shot, const QRect& group) {
    const QRect chosen = chosen_segment(shot, group);
    return !chosen.isEmpty() && chosen.left() - group.left() < 8;
}

// The input boxes about `width` pixels wide on `shot`, top to bottom: found as the segmented
// choices are, by the top edge of their inside and its left padding.
std::vector<QRect> input_boxes(const QImage& shot, int width) {
    std::vector<QRect> boxes;
    for (int y = 1; y < shot.height(); ++y)
        for (int x = 0; x < shot.width();) {
            int end = x;
            while (end < shot.width() && rgb(shot, end, y) == kInputInside) ++end;
            const int mid = (x + end) / 2;
            if (end - x >= width - 14 && end - x <= width &&
                rgb(shot, mid, y - 1) != kInputInside) {
                int bottom = y;
                while (bottom + 1 < shot.height() && rgb(shot, x + 2, bottom + 1) == kInputInside)
                    ++bottom;
                if (bottom - y + 1 >= 16 && bottom - y + 1 <= 48)
                    boxes.push_back(QRect(QPoint(x, y), QPoint(end - 1, bottom)));
            }
            x = std::max(end, x + 1);
        }
    return boxes;
}

// For a failed check only (its message is built then): the screen as the check last saw it, kept
// for a person to look at.
std::string evidence(const QImage& shot, const std::string& name) {
    const std::string path = "/tmp/ovrin-shared-config-" + name + ".png";
    return shot.save(QString::fromStdString(path)) ? "\nthe screen: " + path : std::string();
}

// One display with its window manager, the program running on it, and a way to look at it.
struct Screen {
    ManagedScreen managed;
    std::unique_ptr<RootGrabber> grabber;
    std::unique_ptr<Process> program;

    const Xvfb& x() const { return *managed.xvfb; }
    std::string display() const { return x().display(); }

    QImage shot() const {
        const auto picture = grabber->grabAll();
        QImage image(picture.width, picture.height, QImage::Format_RGB32);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) image.setPixel(x, y, picture.at(x, y));
        return image;
    }
    std::optional<std::string> window_named(const std::string& pattern) const {
        std::istringstream ids(x().output("xdotool search --onlyvisible --pid " +
                                          std::to_string(program->pid()) + " --name '" + pattern +
                                          "' 2>/dev/null"));
        std::string id;
        if (ids >> id) return id;
        return std::nullopt;
    }
    std::optional<std::string> main_window() const {
        return window_named(std::string("^") + kMainTitle + "$");
    }
    // The main window, shown, raised and holding the input focus (where xdotool's keys go), and
    // a picture of the screen.
    bool main_in_front(std::string& id, QImage& picture) const {
        return until([&] {
            auto main = main_window();
            if (!main) return false;
            x().run("xdotool windowactivate --sync " + *main + " 2>/dev/null");
            if (x().output("xdotool getwindowfocus").find(*main) != 0) return false;
            id = *main;
            picture = shot();
            return true;
        });
    }
    // A click at `at` on the screen.
    void click(QPoint at) const {
        ASSERT_EQ(x().run("xdotool mousemove --sync " + std::to_string(at.x()) + " " +
                          std::to_string(at.y()) + " click 1"),
                  0);
    }
    void type(const std::string& text) const {
        ASSERT_EQ(x().run("xdotool type --delay 40 '" + text + "'"), 0);
    }
    void key(const std::string& keys) const {
        ASSERT_EQ(x().run("xdotool key --clearmodifiers --delay 60 " + keys), 0);
    }
};

class SharedConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        home = freshTestFolder("ovrin-shared-config");
        std::string why;
        hostX = Xvfb::start(Xvfb::Options{1280, 720, 24, {}}, &why);
        ASSERT_TRUE(hostX) << why;
        fs::create_directories(home / "host");
        host = startHostProgram(port, kPassword, programEnv(home / "host", hostX->display()),
                                {"--telemetry-log", ""});
        ASSERT_TRUE(host) << "ovrin-host did not start";
        for (Screen* s : {&a, &b}) {
            auto managed = startManagedScreen(Xvfb::Options{1280, 900, 24, {}}, &why);
            ASSERT_TRUE(managed) << why;
            s->managed = std::move(*managed);
            s->grabber = RootGrabber::open(s->display());
            ASSERT_TRUE(s->grabber);
        }
    }
    void TearDown() override {
        for (Screen* s : {&a, &b}) {
            s->program.reset();
            s->grabber.reset();
            s->managed.wm.reset();
            s->managed.xvfb.reset();
        }
        host.reset();
        hostX.reset();
        fs::remove_all(home);
    }

    // `ovrin` on `screen` as the user starts it: the shared home, no session bus.
    void start_program(Screen& screen) {
        Process::Options o = programEnv(home / "config", screen.display());
        o.env["HOME"] = home.string();
        o.env["XDG_STATE_HOME"] = (home / "state").string();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        screen.program = Process::start({builtProgram("ovrin")}, o);
        ASSERT_TRUE(screen.program);
    }
    std::string output(const Screen& screen) const {
        return "stderr:\n" + screen.program->stderrText();
    }
    nlohmann::json config() const {
        std::ifstream in(home / "config" / "ovrin" / "config.json");
        if (!in) return nullptr;
        return nlohmann::json::parse(in, nullptr, false);
    }

    fs::path home;
    std::unique_ptr<Xvfb> hostX;
    std::unique_ptr<Process> host;
    uint16_t port = 0;
    Screen a, b;
};

TEST_F(SharedConfig, ChangesMadeOnEitherDisplayAllStayAndShowOnTheOther) {
    start_program(a);
    start_program(b);
    std::string main_a, main_b;
    QImage shot_a, shot_b;
    std::vector<QRect> groups_a, groups_b;
    // Both programs are up, each with its own main window, before either changes anything: B
    // holds the file's record from before A's changes.
    ASSERT_TRUE(until([&] {
        return a.main_in_front(main_a, shot_a) && (groups_a = segment_groups(shot_a)).size() == 2;
    })) << output(a)
        << evidence(shot_a, "a-start");
    ASSERT_TRUE(until([&] {
        return b.main_in_front(main_b, shot_b) && (groups_b = segment_groups(shot_b)).size() == 2;
    })) << output(b)
        << evidence(shot_b, "b-start");
    ASSERT_FALSE(first_chosen(shot_a, groups_a[1])) << "画质 starts at 超清";
    ASSERT_FALSE(first_chosen(shot_b, groups_b[0])) << "帧率 starts at 120";

    // On A: 画质 流畅 (the first segment), then a connection to the host with 记住密码 on.
    ASSERT_NO_FATAL_FAILURE(a.click(groups_a[1].topLeft() + QPoint(16, 12)));
    ASSERT_TRUE(until([&] {
        const auto cfg = config();
        return cfg.is_object() && cfg["settings"]["quality"] == "Smooth";
    })) << config().dump();
    std::vector<QRect> address, password;
    ASSERT_TRUE(until([&] {
        a.main_in_front(main_a, shot_a);
        address = input_boxes(shot_a, 330);
        password = input_boxes(shot_a, 210);
        return !address.empty() && password.size() == 1;
    }));
    ASSERT_NO_FATAL_FAILURE(a.click(address[0].center()));
    ASSERT_NO_FATAL_FAILURE(a.type("127.0.0.1:" + std::to_string(port)));
    ASSERT_NO_FATAL_FAILURE(a.click(password[0].center()));
    ASSERT_NO_FATAL_FAILURE(a.type(kPassword));
    ASSERT_NO_FATAL_FAILURE(a.key("Return"));
    ASSERT_TRUE(until([&] {
        return host->stdoutText().find("session started for ") != std::string::npos;
    })) << host->stdoutText()
        << output(a);
    // The viewer window: the program's shown window that is not its main window.
    std::string viewer;
    ASSERT_TRUE(until([&] {
        std::istringstream ids(a.x().output("xdotool search --onlyvisible --pid " +
                                            std::to_string(a.program->pid()) + " 2>/dev/null"));
        for (std::string id; ids >> id;)
            if (id != main_a &&
                a.x().output("xdotool getwindowname " + id).find(kMainTitle) == std::string::npos)
                viewer = id;
        return !viewer.empty();
    })) << output(a);
    // The person ends the session from the viewer window's keys.
    ASSERT_TRUE(until([&] {
        a.x().run("xdotool windowactivate --sync " + viewer + " 2>/dev/null");
        return a.x().output("xdotool getwindowfocus").find(viewer) == 0;
    }));
    ASSERT_NO_FATAL_FAILURE(a.key("ctrl+alt+shift+q"));
    auto remembered = [&](const nlohmann::json& cfg) {
        if (!cfg.is_object() || !cfg["hosts"].is_array()) return false;
        for (const auto& h : cfg["hosts"])
            if (h["addr"] == "127.0.0.1" && h["port"] == port && h["password"] == kPassword)
                return true;
        return false;
    };
    ASSERT_TRUE(until([&] { return remembered(config()); })) << config().dump() << output(a);

    // On B, which never reloaded by hand: 帧率 30 (the first segment).
    ASSERT_TRUE(b.main_in_front(main_b, shot_b));
    groups_b = segment_groups(shot_b);
    ASSERT_EQ(groups_b.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(b.click(groups_b[0].topLeft() + QPoint(14, 12)));
    ASSERT_TRUE(until([&] {
        const auto cfg = config();
        return cfg.is_object() && cfg["settings"]["fps"] == 30;
    })) << config().dump();
    // B's click kept A's changes.
    auto all_kept = [&](const nlohmann::json& cfg) {
        return remembered(cfg) && cfg["settings"]["quality"] == "Smooth" &&
               cfg["settings"]["fps"] == 30;
    };
    EXPECT_TRUE(all_kept(config())) << config().dump();

    // Each shows the other's change: A's 帧率 is 30, B's 画质 is 流畅.
    EXPECT_TRUE(until([&] {
        return a.main_in_front(main_a, shot_a) && (groups_a = segment_groups(shot_a)).size() == 2 &&
               first_chosen(shot_a, groups_a[0]);
    })) << "A does not show B's 帧率"
        << evidence(shot_a, "a-end");
    EXPECT_TRUE(first_chosen(shot_a, groups_a[1]))
        << "A lost its own 画质" << evidence(shot_a, "a-end");
    EXPECT_TRUE(until([&] {
        return b.main_in_front(main_b, shot_b) && (groups_b = segment_groups(shot_b)).size() == 2 &&
               first_chosen(shot_b, groups_b[1]);
    })) << "B does not show A's 画质"
        << evidence(shot_b, "b-end");
    EXPECT_TRUE(first_chosen(shot_b, groups_b[0]))
        << "B lost its own 帧率" << evidence(shot_b, "b-end");

    // Both quit as a person quits: the file keeps everything.
    for (Screen* s : {&a, &b}) {
        std::string main;
        QImage picture;
        ASSERT_TRUE(s->main_in_front(main, picture));
        ASSERT_NO_FATAL_FAILURE(s->key("ctrl+q"));
        const auto status = s->program->wait(30s);
        ASSERT_TRUE(status) << output(*s);
        EXPECT_EQ(*status, 0) << output(*s);
    }
    EXPECT_TRUE(all_kept(config())) << config().dump();
}

}  // namespace
}  // namespace ovrin::test
