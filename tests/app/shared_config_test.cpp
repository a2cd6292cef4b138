// One user, two X displays, one home: the program runs once per display, and both keep their
// changes. A person on display A picks a 画质, connects to a real ovrin-host (on a third display)
// with 记住密码 on and ends the session; a person on display B, whose program loaded the file
// before any of that, clicks a 帧率. Each program shows the other's change, and after both quit
// config.json holds all of them: the host with its password, A's 画质 and B's 帧率. Then what
// must not touch the saved record: a viewer choice while config.json is broken keeps the
// program's own settings, a failed 允许被控 on one display leaves the other's hosting stored, and
// a session's --fullscreen is not saved. Widgets are found on pictures of the screens, clicked
// and typed into with xdotool.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_draw.h"
#include "platform/x11_recorder.h"
#include "support/host_program.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/test_client.h"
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

// The rows of the saved hosts on `shot` (最近连接, and 局域网设备 for one found online). Each
// begins with a round dot, 7 pixels across: solid through its middle, with the row's colour just
// outside. The rows' dots share a column (the status line's dot sits apart): the most found in
// one.
int host_rows(const QImage& shot) {
    std::map<int, std::vector<int>> dots;  // column -> rows where a dot starts
    for (int y = 1; y + 8 < shot.height(); ++y)
        for (int x = 1; x + 8 < shot.width(); ++x) {
            const uint32_t c = rgb(shot, x + 3, y + 3);
            if (std::min({c >> 16, (c >> 8) & 0xFF, c & 0xFF}) > 0xE0) continue;
            bool solid = true;
            for (int i = 1; i <= 5 && solid; ++i)
                solid = rgb(shot, x + i, y + 3) == c && rgb(shot, x + 3, y + i) == c;
            const uint32_t around = rgb(shot, x - 1, y + 3);
            if (!solid || around == c || rgb(shot, x + 7, y + 3) != around ||
                rgb(shot, x + 3, y - 1) != around || rgb(shot, x + 3, y + 7) != around)
                continue;
            auto& ys = dots[x];
            if (ys.empty() || y - ys.back() > 8) ys.push_back(y);
        }
    size_t most = 0;
    for (const auto& [x, ys] : dots) most = std::max(most, ys.size());
    return int(most);
}

// The sidebar entry of the page in front (a run of its colour 150 to 184 pixels wide, with none
// above it), 30 pixels tall; the entries below it follow every 32 pixels. Empty when none is
// found.
QRect current_nav(const QImage& shot) {
    constexpr uint32_t kCurrentNav = 0xD6D6D8;
    for (int y = 1; y < shot.height(); ++y)
        for (int x = 0; x < shot.width();) {
            int end = x;
            while (end < shot.width() && rgb(shot, end, y) == kCurrentNav) ++end;
            if (end - x >= 150 && end - x <= 184 && rgb(shot, (x + end) / 2, y - 1) != kCurrentNav)
                return QRect(x, y, end - x, 30);
            x = std::max(end, x + 1);
        }
    return {};
}

// The host page's 复制 button: of the password row's three buttons (显示, 复制, 更换密码), each
// of the buttons' colour, the two small ones (38 to 48 pixels) side by side and then the wide
// one, the middle one. Empty when none is found.
QRect copy_button(const QImage& shot) {
    constexpr uint32_t kButton = 0xEBEBEC;
    for (int y = 0; y < shot.height(); ++y) {
        std::vector<std::pair<int, int>> runs;  // [begin, end) of the buttons' colour on this row
        for (int x = 0; x < shot.width();) {
            int end = x;
            while (end < shot.width() && rgb(shot, end, y) == kButton) ++end;
            if (end > x) runs.emplace_back(x, end);
            x = std::max(end, x + 1);
        }
        auto small = [](const std::pair<int, int>& r) {
            return r.second - r.first >= 38 && r.second - r.first <= 48;
        };
        for (size_t i = 0; i + 2 < runs.size(); ++i) {
            const auto &show = runs[i], &copy = runs[i + 1], &renew = runs[i + 2];
            if (small(show) && small(copy) && renew.second - renew.first >= 80 &&
                renew.second - renew.first < 150 && copy.first - show.second <= 12 &&
                renew.first - copy.second <= 12) {
                int bottom = y;
                while (bottom + 1 < shot.height() &&
                       rgb(shot, copy.first + 2, bottom + 1) == kButton)
                    ++bottom;
                if (bottom - y + 1 >= 12)
                    return QRect(QPoint(copy.first, y), QPoint(copy.second - 1, bottom));
            }
        }
    }
    return {};
}

// The host page's 允许被控 switch while it is on: a pill of the primary colour (lighter while the
// pointer is over it) 28 to 38 pixels wide and 14 to 22 tall. Empty when none is found.
QRect switch_on(const QImage& shot) {
    const QColor primary(0x4a, 0x6a, 0xd8);
    auto on = [&](int x, int y) {
        const uint32_t c = rgb(shot, x, y);
        return c == (primary.rgb() & 0xFFFFFF) || c == (primary.lighter(108).rgb() & 0xFFFFFF);
    };
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            if (!on(x, y)) continue;
            // The pill's extent: its colour's run along this row, then down the row's middle.
            QRect box(x, y, 1, 1);
            for (int yy = y; yy < std::min(shot.height(), y + 30); ++yy)
                for (int xx = std::max(0, x - 20); xx < std::min(shot.width(), x + 45); ++xx)
                    if (on(xx, yy)) box |= QRect(xx, yy, 1, 1);
            if (box.width() >= 28 && box.width() <= 38 && box.height() >= 14 && box.height() <= 22)
                return box;
            x += 45;
        }
    return {};
}

// For a failed check only (its message is built then): the screen as the check last saw it, kept
// for a person to look at.
std::string evidence(const QImage& shot, const std::string& name) {
    const std::string path = testPicture(name);
    return shot.save(QString::fromStdString(path)) ? "\nthe screen: " + path : std::string();
}

// The temporary files made in a folder from the time this is made: each is one try to write a
// file there (config.json.XXXXXX for config.json, config.json.good.XXXXXX for its last good
// record), whether it came to anything or not.
class TemporaryFiles {
  public:
    explicit TemporaryFiles(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TemporaryFiles() {
        if (fd_ >= 0) ::close(fd_);
    }
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;
    explicit operator bool() const { return fd_ >= 0; }

    // How many were made for `file` so far.
    size_t of(const std::string& file) {
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
                if (event->len) names_.emplace_back(event->name);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        // A lost event can only hide tries: count it as very many.
        if (overflowed_) return std::numeric_limits<size_t>::max();
        const std::string prefix = file + ".";
        return size_t(std::count_if(names_.begin(), names_.end(), [&](const std::string& name) {
            return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                   name.substr(prefix.size()) != "broken";
        }));
    }

  private:
    int fd_ = -1;
    bool overflowed_ = false;
    std::vector<std::string> names_;
};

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
    // The viewer window: the program's shown window that is not its main window.
    std::optional<std::string> viewer_window() const {
        std::istringstream ids(x().output("xdotool search --onlyvisible --pid " +
                                          std::to_string(program->pid()) + " 2>/dev/null"));
        for (std::string id; ids >> id;)
            if (x().output("xdotool getwindowname " + id).find(kMainTitle) == std::string::npos)
                return id;
        return std::nullopt;
    }
    // For a failed check only: each window of the program as the X server and the window manager
    // see it (name, state, place, whether it is shown), to tell which window went wrong and how.
    std::string windows() const {
        std::string out = "\nthe program's windows:";
        std::istringstream ids(
            x().output("xdotool search --pid " + std::to_string(program->pid()) + " 2>/dev/null"));
        for (std::string id; ids >> id;)
            out += "\n" + id + ": " +
                   x().output("xprop -id " + id +
                              " WM_NAME _NET_WM_STATE WM_STATE 2>&1 | tr -s ' \\t\\n' ' '") +
                   x().output(
                       "xwininfo -id " + id +
                       " 2>&1 | grep -E 'Absolute|Width|Height|Map State' | tr -s ' \\t\\n' ' '");
        return out + "\n";
    }
    // Window `id` holding the input focus (where xdotool's keys go).
    bool focused(const std::string& id) const {
        return until([&] {
            x().run("xdotool windowactivate --sync " + id + " 2>/dev/null");
            return x().output("xdotool getwindowfocus").find(id) == 0;
        });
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
    // The main window in front, its picture showing the two groups of choices (帧率, 画质).
    bool choices_in_front(QImage& picture, std::vector<QRect>& groups) const {
        std::string id;
        return main_in_front(id, picture) && (groups = segment_groups(picture)).size() == 2;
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

    // `ovrin` on `screen` as the user starts it (with `args`): the shared home, no session bus.
    void start_program(Screen& screen, const std::vector<std::string>& args = {}) {
        Process::Options o = programEnv(home / "config", screen.display());
        o.env["HOME"] = home.string();
        o.env["XDG_STATE_HOME"] = (home / "state").string();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ovrin-test-bus";
        std::vector<std::string> argv = {builtProgram("ovrin")};
        argv.insert(argv.end(), args.begin(), args.end());
        screen.program = Process::start(argv, o);
        ASSERT_TRUE(screen.program);
    }
    // `ovrin 127.0.0.1 …` on `screen`, connected to the test's host, and its viewer window.
    void start_session(Screen& screen, std::string& viewer,
                       const std::vector<std::string>& extra = {}) {
        const size_t sessions = count(host->stdoutText(), "session started for ");
        std::vector<std::string> args = {"127.0.0.1", "--port", std::to_string(port), "--password",
                                         kPassword};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(start_program(screen, args));
        ASSERT_TRUE(until([&] {
            return count(host->stdoutText(), "session started for ") > sessions;
        })) << host->stdoutText()
            << output(screen);
        ASSERT_TRUE(until([&] {
            auto id = screen.viewer_window();
            if (id) viewer = *id;
            return id.has_value();
        })) << output(screen);
    }
    // Quits as a person quits: Ctrl+Q in the main window.
    void quit(Screen& screen) {
        std::string main;
        QImage picture;
        ASSERT_TRUE(screen.main_in_front(main, picture)) << output(screen);
        ASSERT_NO_FATAL_FAILURE(screen.key("ctrl+q"));
        const auto status = screen.program->wait(30s);
        ASSERT_TRUE(status) << output(screen);
        EXPECT_EQ(*status, 0) << output(screen);
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string output(const Screen& screen) const {
        return "stdout:\n" + screen.program->stdoutText() + "stderr:\n" +
               screen.program->stderrText();
    }
    fs::path config_file() const { return home / "config" / "ovrin" / "config.json"; }
    void lay_out(const nlohmann::ordered_json& record) const {
        fs::create_directories(config_file().parent_path());
        std::ofstream(config_file()) << record.dump(2);
    }
    // What a person has saved over time: the test's host and another, each with its password,
    // the dark theme and settings of their own.
    nlohmann::ordered_json saved_record() const {
        return {
            {"settings", {{"fps", 60}, {"quality", "High"}, {"fullscreen", false}}},
            {"hosts",
             {{{"addr", "127.0.0.1"}, {"port", port}, {"name", "test"}, {"password", kPassword}},
              {{"addr", "192.168.7.7"},
               {"port", 47800},
               {"name", "书房的电脑"},
               {"password", "314159"}}}},
            {"ui", {{"appearance", "Dark"}}}};
    }
    // Whether `cfg` still holds all of `saved_record`'s hosts, passwords, theme and settings
    // (fullscreen aside).
    bool holds_saved_record(nlohmann::json cfg) const {
        if (!cfg.is_object() || !cfg["hosts"].is_array()) return false;
        for (const auto& want : saved_record()["hosts"]) {
            bool found = false;
            for (const auto& h : cfg["hosts"])
                found = found || (h["addr"] == want["addr"] && h["port"] == want["port"] &&
                                  h["password"] == want["password"]);
            if (!found) return false;
        }
        return cfg["ui"]["appearance"] == "Dark" && cfg["settings"]["fps"] == 60 &&
               cfg["settings"]["quality"] == "High";
    }
    nlohmann::json config() const {
        std::ifstream in(config_file());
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
    std::string viewer;
    ASSERT_TRUE(until([&] {
        auto id = a.viewer_window();
        if (id) viewer = *id;
        return id.has_value();
    })) << output(a);
    // The person ends the session from the viewer window's keys.
    ASSERT_TRUE(a.focused(viewer));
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
    for (Screen* s : {&a, &b}) ASSERT_NO_FATAL_FAILURE(quit(*s));
    EXPECT_TRUE(all_kept(config())) << config().dump();
}

// A hand edit leaves config.json broken while a session runs; the person then makes the viewer
// full screen with its keys. The save writes the program's own record with that change (and says
// so in its log), not the defaults with it: the hosts with their passwords, the theme and the
// settings stay, in the file and in the running program, which saves them again at the end.
TEST_F(SharedConfig, ABrokenFileKeepsTheOwnCopyOnAViewerChoice) {
    lay_out(saved_record());
    std::string viewer;
    ASSERT_NO_FATAL_FAILURE(start_session(a, viewer));
    const std::string broken = "{\"settings\": {\"fps\": 60,";
    std::ofstream(config_file()) << broken;
    ASSERT_TRUE(a.focused(viewer));
    ASSERT_NO_FATAL_FAILURE(a.key("ctrl+alt+shift+f"));
    nlohmann::json cfg;
    ASSERT_TRUE(until([&] {
        cfg = config();
        return cfg.is_object() && cfg["settings"]["fullscreen"] == true;
    })) << output(a);
    EXPECT_TRUE(holds_saved_record(cfg)) << cfg.dump();
    std::ifstream aside(config_file().string() + ".broken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), broken);
    const std::string log = a.program->stdoutText() + a.program->stderrText();
    EXPECT_NE(log.find(" could not be read; moved aside to "), std::string::npos) << log;
    EXPECT_EQ(log.find("starting from defaults"), std::string::npos) << log;

    // The session ends from the viewer's keys and the program quits: all of it is still there.
    ASSERT_TRUE(a.focused(viewer));
    ASSERT_NO_FATAL_FAILURE(a.key("ctrl+alt+shift+q"));
    ASSERT_TRUE(until([&] { return !a.viewer_window(); })) << output(a);
    ASSERT_NO_FATAL_FAILURE(quit(a));
    cfg = config();
    EXPECT_TRUE(holds_saved_record(cfg)) << cfg.dump();
    EXPECT_EQ(cfg["settings"]["fullscreen"], true) << cfg.dump();
}

// The program on display A hosts, as the file says. On display B the person picks 允许被控 in the
// tray menu; the ports are A's, so it fails. The file still says hosting is on, and A, started
// again, hosts again.
TEST_F(SharedConfig, AFailedHostingStartLeavesHostingStored) {
    const uint16_t host_port = freePortTriple();
    const std::string password = "135790";
    lay_out({{"host", {{"enabled", true}, {"password", password}, {"port", host_port}}}});
    auto hosts_for_a_viewer = [&] {
        return until([&] {
            auto client = TestClient::connect(viewerOptions(host_port, password, 8000));
            return client && client->ack().status == 0;
        });
    };
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    ASSERT_TRUE(hosts_for_a_viewer()) << output(a);

    auto tray = Process::start(
        {"trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200", "--height", "40"},
        programEnv(home / "trayer", b.display()));
    ASSERT_TRUE(until([&] {
        return b.x().output("xwininfo -root -tree").find("\"panel\"") != std::string::npos;
    })) << "trayer did not start";
    ASSERT_NO_FATAL_FAILURE(start_program(b, {"--background"}));
    // B tried at its start, as the file asks, and failed: the ports are A's.
    const std::string failed = "hosting: ";
    ASSERT_TRUE(until([&] { return count(b.program->stdoutText(), failed) == 1; })) << output(b);
    std::string icon;
    ASSERT_TRUE(until([&] {
        icon = b.x().output("xdotool search --onlyvisible --pid " +
                            std::to_string(b.program->pid()) + " 2>/dev/null");
        return !icon.empty();
    })) << "no tray icon";
    icon = icon.substr(0, icon.find('\n'));
    // A left click opens the menu; the keys pick its second item, 允许被控.
    ASSERT_EQ(b.x().run("xdotool mousemove --window " + icon + " 4 4 click 1"), 0);
    ASSERT_TRUE(until([&] {
        return count(b.x().output("xdotool search --onlyvisible --pid " +
                                  std::to_string(b.program->pid()) + " 2>/dev/null"),
                     "\n") >= 2;
    })) << "no menu";
    ASSERT_NO_FATAL_FAILURE(b.key("Down Down Return"));
    ASSERT_TRUE(until([&] { return count(b.program->stdoutText(), failed) == 2; })) << output(b);
    // B ends as a quit does, after whatever the failed attempt saved.
    ASSERT_EQ(::kill(b.program->pid(), SIGTERM), 0);
    ASSERT_TRUE(b.program->wait(30s)) << output(b);
    EXPECT_EQ(config()["host"]["enabled"], true) << config().dump();

    ASSERT_NO_FATAL_FAILURE(quit(a));
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    EXPECT_TRUE(hosts_for_a_viewer()) << output(a);
}

// One person, two displays, one home. B runs with two saved hosts (with their passwords) and
// hosting on; a hand edit cut short then leaves config.json broken. Held still, so that it can
// notice nothing before, B is passed by A: A starts on the other display and the person clicks
// 帧率 30 there, A's first save. config.json then holds every host with its password, hosting on
// with its password, the saved 画质 and the new 帧率; the broken text is set aside. A shows the
// hosts: Enter in its form connects to the saved host with the saved password. B, let go, shows
// A's 帧率, and its tray's 复制本机地址和密码 still gives the host password.
TEST_F(SharedConfig, ASecondDisplaysFirstSaveOverABrokenFileKeepsWhatTheFirstHolds) {
    const uint16_t host_port = freePortTriple();
    const std::string host_password = "135790";
    lay_out({{"settings", {{"quality", "Smooth"}}},
             {"hosts",
              {{{"addr", "127.0.0.1"}, {"port", port}, {"name", "test"}, {"password", kPassword}},
               {{"addr", "192.0.2.10"},
                {"port", 47800},
                {"name", "书房的电脑"},
                {"password", "314159"}}}},
             {"host", {{"enabled", true}, {"password", host_password}, {"port", host_port}}}});
    auto kept = [&](const nlohmann::json& cfg) {
        if (!cfg.is_object() || !cfg["hosts"].is_array() || cfg["hosts"].size() != 2) return false;
        const auto& h = cfg["hosts"];
        return h[0]["addr"] == "127.0.0.1" && h[0]["port"] == port &&
               h[0]["password"] == kPassword && h[1]["addr"] == "192.0.2.10" &&
               h[1]["password"] == "314159" && cfg["host"]["enabled"] == true &&
               cfg["host"]["password"] == host_password && cfg["host"]["port"] == host_port &&
               cfg["settings"]["quality"] == "Smooth";
    };
    auto tray = Process::start(
        {"trayer", "--edge", "top", "--widthtype", "pixel", "--width", "200", "--height", "40"},
        programEnv(home / "trayer", b.display()));
    ASSERT_TRUE(until([&] {
        return b.x().output("xwininfo -root -tree").find("\"panel\"") != std::string::npos;
    })) << "trayer did not start";
    ASSERT_NO_FATAL_FAILURE(start_program(b));
    ASSERT_TRUE(until([&] {
        auto client = TestClient::connect(viewerOptions(host_port, host_password, 8000));
        return client && client->ack().status == 0;
    })) << output(b);
    std::string main_a, main_b;
    QImage shot_a, shot_b;
    std::vector<QRect> groups_a, groups_b;
    ASSERT_TRUE(until([&] {
        return b.main_in_front(main_b, shot_b) && (groups_b = segment_groups(shot_b)).size() == 2;
    })) << output(b)
        << evidence(shot_b, "b-start");
    ASSERT_FALSE(first_chosen(shot_b, groups_b[0])) << "帧率 starts at 120";
    ASSERT_TRUE(first_chosen(shot_b, groups_b[1])) << "画质 starts at the saved 流畅";
    ASSERT_EQ(host_rows(shot_b), 2) << evidence(shot_b, "b-start");

    ASSERT_EQ(::kill(b.program->pid(), SIGSTOP), 0);
    const std::string cut = "{\"settings\": {\"quality\": \"Smooth\",";
    std::ofstream(config_file()) << cut;
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    ASSERT_TRUE(until([&] {
        return a.main_in_front(main_a, shot_a) && (groups_a = segment_groups(shot_a)).size() == 2;
    })) << output(a)
        << evidence(shot_a, "a-start");
    EXPECT_TRUE(first_chosen(shot_a, groups_a[1]))
        << "A does not show the saved 画质" << evidence(shot_a, "a-start");
    EXPECT_EQ(host_rows(shot_a), 2) << evidence(shot_a, "a-start");
    ASSERT_NO_FATAL_FAILURE(a.click(groups_a[0].topLeft() + QPoint(14, 12)));
    ASSERT_TRUE(until([&] {
        const auto cfg = config();
        return cfg.is_object() && cfg["settings"]["fps"] == 30;
    })) << config().dump()
        << output(a);
    EXPECT_TRUE(kept(config())) << config().dump();
    std::ifstream aside(config_file().string() + ".broken");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), cut);

    // B, let go, takes A's save and keeps what it held.
    ASSERT_EQ(::kill(b.program->pid(), SIGCONT), 0);
    EXPECT_TRUE(until([&] {
        return b.main_in_front(main_b, shot_b) && (groups_b = segment_groups(shot_b)).size() == 2 &&
               first_chosen(shot_b, groups_b[0]);
    })) << "B does not show A's 帧率"
        << evidence(shot_b, "b-after");
    EXPECT_TRUE(first_chosen(shot_b, groups_b[1]))
        << "B lost the saved 画质" << evidence(shot_b, "b-after");
    EXPECT_EQ(host_rows(shot_b), 2) << "B lost the saved hosts" << evidence(shot_b, "b-after");
    std::string icon;
    ASSERT_TRUE(until([&] {
        std::istringstream ids(b.x().output("xdotool search --onlyvisible --pid " +
                                            std::to_string(b.program->pid()) + " 2>/dev/null"));
        // The icon: the program's one small window, in the panel.
        for (std::string id; ids >> id;) {
            const std::string geometry = b.x().output("xdotool getwindowgeometry " + id);
            const auto at = geometry.find("Geometry: ");
            if (at != std::string::npos && std::atoi(geometry.c_str() + at + 10) < 64) icon = id;
        }
        return !icon.empty();
    })) << "no tray icon";
    // A left click opens the menu; the keys pick its third item, 复制本机地址和密码.
    ASSERT_EQ(b.x().run("xdotool mousemove --window " + icon + " 4 4 click 1"), 0);
    ASSERT_TRUE(until([&] {
        return count(b.x().output("xdotool search --onlyvisible --pid " +
                                  std::to_string(b.program->pid()) + " 2>/dev/null"),
                     "\n") >= 3;
    })) << "no menu";
    ASSERT_NO_FATAL_FAILURE(b.key("Down Down Down Return"));
    ::setenv("DISPLAY", b.display().c_str(), 1);
    std::optional<std::string> copied;
    EXPECT_TRUE(until([&] {
        copied = readClipboard(2s);
        return copied && copied->find("密码 " + host_password) != std::string::npos;
    })) << copied.value_or("(nothing)");
    ::unsetenv("DISPLAY");

    // A's form starts with the newest saved host: Enter connects with its saved password.
    std::vector<QRect> address;
    ASSERT_TRUE(until([&] {
        a.main_in_front(main_a, shot_a);
        address = input_boxes(shot_a, 330);
        return !address.empty();
    }));
    ASSERT_NO_FATAL_FAILURE(a.click(address[0].center()));
    ASSERT_NO_FATAL_FAILURE(a.key("Return"));
    EXPECT_TRUE(until([&] {
        return host->stdoutText().find("session started for ") != std::string::npos;
    })) << host->stdoutText()
        << output(a);
    std::string viewer;
    ASSERT_TRUE(until([&] {
        auto id = a.viewer_window();
        if (id) viewer = *id;
        return id.has_value();
    })) << output(a);
    ASSERT_TRUE(a.focused(viewer));
    ASSERT_NO_FATAL_FAILURE(a.key("ctrl+alt+shift+q"));
    ASSERT_TRUE(until([&] { return !a.viewer_window(); })) << output(a);

    for (Screen* s : {&a, &b}) ASSERT_NO_FATAL_FAILURE(quit(*s));
    const auto cfg = config();
    EXPECT_TRUE(kept(cfg)) << cfg.dump();
    EXPECT_EQ(cfg["settings"]["fps"], 30) << cfg.dump();
}

// The viewer window also changes full screen on its own, and none of that is the person's choice.
// `ovrin HOST --fullscreen` is one session's wish: the window may report full screen, windowed and
// full screen again as it starts; after each such session, ended from the viewer's keys, the saved
// setting is still off. And a person who saved full screen on keeps it when a session's window
// leaves full screen to be minimised.
TEST_F(SharedConfig, TheWindowsOwnFullScreenChangesAreNotSaved) {
    auto full_screen = [&](const std::string& viewer) {
        return a.x()
                   .output("xprop -id " + viewer + " _NET_WM_STATE")
                   .find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    };
    lay_out(saved_record());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string viewer;
        ASSERT_NO_FATAL_FAILURE(start_session(a, viewer, {"--fullscreen"}));
        ASSERT_TRUE(until([&] { return full_screen(viewer); }))
            << output(a) << "the viewer window: " << viewer << a.windows();
        ASSERT_TRUE(a.focused(viewer));
        ASSERT_NO_FATAL_FAILURE(a.key("ctrl+alt+shift+q"));
        ASSERT_TRUE(until([&] { return !a.viewer_window(); })) << output(a);
        ASSERT_NO_FATAL_FAILURE(quit(a));
        auto cfg = config();
        EXPECT_EQ(cfg["settings"]["fullscreen"], false) << cfg.dump();
        EXPECT_TRUE(holds_saved_record(cfg)) << cfg.dump();
    }

    auto record = saved_record();
    record["settings"]["fullscreen"] = true;
    lay_out(record);
    std::string viewer;
    ASSERT_NO_FATAL_FAILURE(start_session(a, viewer));
    ASSERT_TRUE(until([&] { return full_screen(viewer); }))
        << output(a) << "the viewer window: " << viewer << a.windows();
    ASSERT_TRUE(a.focused(viewer));
    ASSERT_NO_FATAL_FAILURE(a.key("ctrl+alt+shift+m"));
    ASSERT_TRUE(until([&] {
        return a.x()
                   .output("xprop -id " + viewer + " _NET_WM_STATE")
                   .find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    })) << output(a);
    // Ended as a quit does, the session's end saved first.
    ASSERT_EQ(::kill(a.program->pid(), SIGTERM), 0);
    const auto status = a.program->wait(30s);
    ASSERT_TRUE(status) << output(a);
    EXPECT_EQ(*status, 0) << output(a);
    auto cfg = config();
    EXPECT_EQ(cfg["settings"]["fullscreen"], true) << cfg.dump();
    EXPECT_TRUE(holds_saved_record(cfg)) << cfg.dump();
}

// A person who saved hosts with their passwords, 帧率 30, 画质 流畅, the dark theme and hosting
// with a password quits ovrin and removes config.json to start afresh. The next start shows the
// defaults (the light theme, 帧率 and 画质 not as saved), does not host, and its first save (帧率
// 30 clicked) writes the defaults with that change: no file in the folder holds a removed host or
// password.
TEST_F(SharedConfig, ARemovedFileStartsAfreshAndKeepsNothingOfIt) {
    const uint16_t host_port = freePortTriple();
    const std::string host_password = "135790";
    auto record = saved_record();
    record["settings"]["fps"] = 30;
    record["settings"]["quality"] = "Smooth";
    record["host"] = {{"enabled", true}, {"password", host_password}, {"port", host_port}};
    lay_out(record);
    auto logs_in = [&] {
        auto client = TestClient::connect(viewerOptions(host_port, host_password, 8000));
        return client && client->ack().status == 0;
    };
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    ASSERT_TRUE(until(logs_in)) << output(a);
    ASSERT_NO_FATAL_FAILURE(quit(a));
    ASSERT_TRUE(fs::remove(config_file()));

    ASSERT_NO_FATAL_FAILURE(start_program(a));
    QImage shot;
    std::vector<QRect> groups;
    // The light theme's segmented choices are found only when the dark theme is gone.
    ASSERT_TRUE(until([&] { return a.choices_in_front(shot, groups); }))
        << output(a) << evidence(shot, "restart");
    EXPECT_FALSE(first_chosen(shot, groups[0])) << "帧率 30 came back" << evidence(shot, "restart");
    EXPECT_FALSE(first_chosen(shot, groups[1]))
        << "画质 流畅 came back" << evidence(shot, "restart");
    EXPECT_FALSE(logs_in()) << "hosting came back";
    ASSERT_NO_FATAL_FAILURE(a.click(groups[0].topLeft() + QPoint(14, 12)));
    nlohmann::json cfg;
    ASSERT_TRUE(until([&] {
        cfg = config();
        return cfg.is_object() && cfg["settings"]["fps"] == 30;
    })) << cfg.dump()
        << output(a);
    EXPECT_EQ(cfg["settings"]["quality"], "Ultra") << cfg.dump();
    EXPECT_EQ(cfg["hosts"], nlohmann::json::array()) << cfg.dump();
    EXPECT_EQ(cfg["host"]["enabled"], false) << cfg.dump();
    EXPECT_EQ(cfg["host"]["password"], "") << cfg.dump();
    EXPECT_EQ(cfg["ui"]["appearance"], "System") << cfg.dump();
    for (const auto& e : fs::directory_iterator(config_file().parent_path())) {
        std::ifstream in(e.path());
        const std::string text(std::istreambuf_iterator<char>(in), {});
        for (const std::string& secret : {std::string(kPassword), std::string("314159"),
                                          host_password, std::string("192.168.7.7")})
            EXPECT_EQ(text.find(secret), std::string::npos) << e.path() << " holds " << secret;
    }
    ASSERT_NO_FATAL_FAILURE(quit(a));
}

// The disk of the config folder is full, and hand edits written into config.json in place (as an
// editor saves; the page the file has is all they need) make it differ from its last good
// record. The program takes each edit (帧率 shows it) and tries once to keep it as the last good
// record; that write fails, and the change it makes in the folder must not make the program try
// again on its own, without end. Hosting, with edits that blank the host's password, it also
// puts the running password back into the file once per edit: that fails too and is logged
// once. With room again, the next edit is kept and the password saved.
TEST_F(SharedConfig, AFullDiskCostsOneTryForEachChangeOfTheFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as a full disk";
    fs::create_directories(home / "config");
    std::string why;
    auto disk = SmallDisk::mount(home / "config", 64 * 1024, &why);
    ASSERT_TRUE(disk) << why;
    const uint16_t host_port = freePortTriple();
    const std::string host_password = "135790";
    auto logs_in = [&] {
        auto client = TestClient::connect(viewerOptions(host_port, host_password, 8000));
        return client && client->ack().status == 0;
    };
    auto text_of = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path good = config_file().string() + ".good";
    for (const bool hosting : {false, true}) {
        SCOPED_TRACE(hosting ? "hosting, the edits blank the password" : "not hosting");
        const std::string at = hosting ? "hosting-" : "";
        nlohmann::ordered_json record = {{"settings", {{"fps", 120}}}};
        if (hosting)
            record["host"] = {{"enabled", true}, {"password", host_password}, {"port", host_port}};
        lay_out(record);
        ASSERT_NO_FATAL_FAILURE(start_program(a));
        QImage shot;
        std::vector<QRect> groups;
        ASSERT_TRUE(until([&] {
            return a.choices_in_front(shot, groups) && !first_chosen(shot, groups[0]);
        })) << output(a)
            << evidence(shot, at + "full-start");
        if (hosting) {
            ASSERT_TRUE(until(logs_in)) << output(a);
        }

        TemporaryFiles tries(config_file().parent_path());
        ASSERT_TRUE(tries);
        ASSERT_TRUE(disk->fill());
        if (hosting) record["host"]["password"] = "";
        // Written in place, and taken once the program shows it.
        auto edit = [&](int fps) {
            record["settings"]["fps"] = fps;
            std::ofstream(config_file(), std::ios::trunc) << record.dump(2);
            return until([&] {
                return a.choices_in_front(shot, groups) &&
                       first_chosen(shot, groups[0]) == (fps == 30);
            });
        };
        ASSERT_TRUE(edit(30)) << output(a) << evidence(shot, at + "full-30");
        ASSERT_TRUE(edit(60)) << output(a) << evidence(shot, at + "full-60");
        EXPECT_EQ(tries.of("config.json.good"), 2u) << "one try to keep each edit";
        EXPECT_EQ(tries.of("config.json"), hosting ? 2u : 0u)
            << "one try to save the password for each edit";
        const std::string log = a.program->stdoutText() + a.program->stderrText();
        EXPECT_EQ(count(log, " could not be saved ("), hosting ? 1u : 0u) << log;
        if (hosting) {
            EXPECT_TRUE(logs_in()) << "the running host keeps its password";
        }

        disk->free();
        ASSERT_TRUE(edit(30)) << output(a) << evidence(shot, at + "room-30");
        EXPECT_TRUE(until([&] {
            const auto cfg = config();
            return cfg.is_object() && cfg["settings"]["fps"] == 30 &&
                   (!hosting || cfg["host"]["password"] == host_password) &&
                   text_of(good) == text_of(config_file());
        })) << config().dump()
            << output(a);
        ASSERT_NO_FATAL_FAILURE(quit(a));
    }
}

// A hand edit written into config.json in place, as an editor saves (the file truncated and
// written again, the folder untouched), shows in the running program as one saved by a rename
// over the file does, in either order and again after a rename; the last good record follows.
TEST_F(SharedConfig, AnEditWrittenInPlaceIsTakenAsARenamedOneIs) {
    lay_out({{"settings", {{"fps", 120}}}});
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    QImage shot;
    std::vector<QRect> groups;
    ASSERT_TRUE(until([&] { return a.choices_in_front(shot, groups); }))
        << output(a) << evidence(shot, "start");
    ASSERT_FALSE(first_chosen(shot, groups[0])) << "帧率 starts at 120";
    auto inode = [&] {
        struct stat st {};
        return ::stat(config_file().c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const auto in_place = [&](const std::string& text) {
        const ino_t before = inode();
        std::ofstream(config_file(), std::ios::trunc) << text;
        EXPECT_EQ(inode(), before) << "not written in place";
    };
    const auto by_rename = [&](const std::string& text) {
        const fs::path temp = config_file().string() + ".edit";
        std::ofstream(temp) << text;
        fs::rename(temp, config_file());
    };
    struct Step {
        const char* how;
        std::function<void(const std::string&)> write;
        int fps;
    };
    const std::vector<Step> steps = {{"in place", in_place, 30},   {"by rename", by_rename, 120},
                                     {"in place", in_place, 30},   {"in place", in_place, 120},
                                     {"by rename", by_rename, 30}, {"in place", in_place, 120}};
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(std::to_string(i) + ": " + step.how);
        const std::string text = nlohmann::ordered_json{{"settings", {{"fps", step.fps}}}}.dump(2);
        step.write(text);
        ASSERT_TRUE(until([&] {
            return a.choices_in_front(shot, groups) &&
                   first_chosen(shot, groups[0]) == (step.fps == 30);
        })) << "帧率 "
            << step.fps << " not shown" << evidence(shot, "edit-" + std::to_string(i));
        EXPECT_TRUE(until([&] {
            std::ifstream in(config_file().string() + ".good");
            const auto good = nlohmann::json::parse(in, nullptr, false);
            return good.is_object() && good["settings"]["fps"] == step.fps;
        })) << "the last good record lags";
    }
    ASSERT_NO_FATAL_FAILURE(quit(a));
}

// The program hosts with its saved password and port; a hand edit then leaves the host without a
// password (blanked, or the host record written as []) or gives it another port. The running host
// keeps the password and port it takes, and so do the file's password and the host page: the
// page's password row looks as before the edit, 复制 there gives that password and port, and a
// viewer still logs in with them. A port edited by hand stays in the file for the next start.
TEST_F(SharedConfig, AHandEditOfTheHostShowsThePasswordAndPortTheHostTakes) {
    const uint16_t host_port = freePortTriple();
    const std::string host_password = "135790";
    const nlohmann::ordered_json host = {
        {"enabled", true}, {"password", host_password}, {"port", host_port}};
    auto logs_in = [&] {
        auto client = TestClient::connect(viewerOptions(host_port, host_password, 8000));
        return client && client->ack().status == 0;
    };
    struct Edit {
        const char* name;
        nlohmann::ordered_json host;
    };
    const uint16_t edited_port = freePortTriple();
    const std::vector<Edit> edits = {
        {"the password blanked", {{"enabled", true}, {"password", ""}, {"port", host_port}}},
        {"the host written as []", nlohmann::ordered_json::array()},
        {"another port", {{"enabled", true}, {"password", host_password}, {"port", edited_port}}}};
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        lay_out({{"host", host}});
        ASSERT_NO_FATAL_FAILURE(start_program(a));
        ASSERT_TRUE(until(logs_in)) << output(a);
        // To the host page: its sidebar entry is the one below 设备's, in front at the start.
        std::string main;
        QImage shot;
        QRect nav, copy;
        ASSERT_TRUE(until([&] {
            return a.main_in_front(main, shot) && !(nav = current_nav(shot)).isEmpty();
        })) << evidence(shot, "start");
        ASSERT_NO_FATAL_FAILURE(a.click(nav.center() + QPoint(0, 32)));
        ASSERT_TRUE(until([&] {
            return a.main_in_front(main, shot) && !(copy = copy_button(shot)).isEmpty();
        })) << evidence(shot, "host-page");
        // The masked password, left of the 显示 button.
        const QRect row(copy.left() - 160, copy.top(), 100, copy.height());
        const QImage before = shot.copy(row);

        const fs::path temp = config_file().string() + ".edit";
        std::ofstream(temp) << nlohmann::ordered_json{{"host", edit.host}}.dump(2);
        fs::rename(temp, config_file());
        EXPECT_TRUE(until([&] {
            const auto cfg = config();
            return cfg.is_object() && cfg["host"].is_object() &&
                   cfg["host"]["password"] == host_password &&
                   (!edit.host.contains("port") || cfg["host"]["port"] == edit.host["port"]);
        })) << config().dump();
        EXPECT_TRUE(until([&] {
            return a.main_in_front(main, shot) && copy_button(shot) == copy &&
                   shot.copy(row) == before;
        })) << "the password row changed"
            << evidence(shot, "after-edit");
        ASSERT_NO_FATAL_FAILURE(a.click(copy.center()));
        ::setenv("DISPLAY", a.display().c_str(), 1);
        std::optional<std::string> copied;
        // The address part carries the running host's port (none only without a network).
        EXPECT_TRUE(until([&] {
            copied = readClipboard(2s);
            return copied && (copied->ends_with(":" + std::to_string(host_port) + "  密码 " +
                                                host_password) ||
                              copied->ends_with("（无网络）  密码 " + host_password));
        })) << copied.value_or("(nothing)");
        ::unsetenv("DISPLAY");
        EXPECT_TRUE(logs_in());
        ASSERT_NO_FATAL_FAILURE(quit(a));
    }
}

// The program hosts on its saved port; a hand edit of config.json gives the host another port. The
// host engine keeps the ports it started with while the program runs, so when the person then
// switches 允许被控 off and on, the page's 复制 still gives the port the host listens on, and a
// viewer given that address gets in. The edited port applies at the program's next start.
TEST_F(SharedConfig, SwitchingHostingOffAndOnAfterAHandEditedPortShowsThePortListenedOn) {
    const uint16_t host_port = freePortTriple();
    const uint16_t edited_port = freePortTriple();
    const std::string host_password = "135790";
    auto logs_in = [&](const std::string& address, uint16_t port) {
        auto options = viewerOptions(port, host_password, 8000);
        options.host = address;
        auto client = TestClient::connect(options);
        return client && client->ack().status == 0;
    };
    lay_out({{"host", {{"enabled", true}, {"password", host_password}, {"port", host_port}}}});
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    ASSERT_TRUE(until([&] { return logs_in("127.0.0.1", host_port); })) << output(a);
    // To the host page: its sidebar entry is the one below 设备's, in front at the start.
    std::string main;
    QImage shot;
    QRect nav, copy, on;
    ASSERT_TRUE(until([&] {
        return a.main_in_front(main, shot) && !(nav = current_nav(shot)).isEmpty();
    })) << evidence(shot, "port-start");
    ASSERT_NO_FATAL_FAILURE(a.click(nav.center() + QPoint(0, 32)));
    ASSERT_TRUE(until([&] {
        return a.main_in_front(main, shot) && !(copy = copy_button(shot)).isEmpty() &&
               !(on = switch_on(shot)).isEmpty();
    })) << evidence(shot, "port-host-page");

    const fs::path temp = config_file().string() + ".edit";
    std::ofstream(temp) << nlohmann::ordered_json{{"host",
                                                   {{"enabled", true},
                                                    {"password", host_password},
                                                    {"port", edited_port}}}}
                               .dump(2);
    fs::rename(temp, config_file());
    // Taken in: the program's own saves keep the edited port.
    ASSERT_NO_FATAL_FAILURE(a.click(on.center()));
    ASSERT_TRUE(until([&] {
        const auto cfg = config();
        return a.main_in_front(main, shot) && switch_on(shot).isEmpty() && cfg.is_object() &&
               cfg["host"]["enabled"] == false && cfg["host"]["port"] == edited_port;
    })) << "hosting did not go off"
        << evidence(shot, "port-off") << config().dump();
    EXPECT_FALSE(logs_in("127.0.0.1", host_port));
    ASSERT_NO_FATAL_FAILURE(a.click(on.center()));
    ASSERT_TRUE(until([&] { return a.main_in_front(main, shot) && switch_on(shot) == on; }))
        << "hosting did not come on" << evidence(shot, "port-on");

    ASSERT_NO_FATAL_FAILURE(a.click(copy.center()));
    ::setenv("DISPLAY", a.display().c_str(), 1);
    std::optional<std::string> copied;
    EXPECT_TRUE(until([&] {
        copied = readClipboard(2s);
        return copied && copied->ends_with("  密码 " + host_password);
    })) << copied.value_or("(nothing)");
    ::unsetenv("DISPLAY");
    // "ovrin {name}  地址 {address}:{port}  密码 {password}", or （无网络） without a network.
    const std::string text = copied.value_or("");
    const auto at = text.find("  地址 "), end = text.rfind("  密码 ");
    ASSERT_TRUE(at != std::string::npos && end > at) << text;
    const std::string address =
        text.substr(at + std::string("  地址 ").size(), end - at - std::string("  地址 ").size());
    if (address != "（无网络）") {
        EXPECT_EQ(address.substr(address.rfind(':')), ":" + std::to_string(host_port)) << text;
        EXPECT_TRUE(logs_in(address.substr(0, address.rfind(':')), host_port)) << text;
    }
    EXPECT_TRUE(logs_in("127.0.0.1", host_port));
    ASSERT_NO_FATAL_FAILURE(quit(a));

    // The next start takes the edited port.
    ASSERT_NO_FATAL_FAILURE(start_program(a));
    EXPECT_TRUE(until([&] { return logs_in("127.0.0.1", edited_port); })) << output(a);
    ASSERT_NO_FATAL_FAILURE(quit(a));
}

// A hand edit gives the host a port it cannot use: 0, or one with no room for N+1 and N+2. The
// next start refuses it in the app's own words (the line the host page shows under the switch),
// nothing listens, and the page's switch stays off.
TEST_F(SharedConfig, AHandEditedPortTheHostCannotUseIsRefusedInTheAppsWords) {
    for (const uint16_t edited : {uint16_t(0), uint16_t(65535)}) {
        SCOPED_TRACE(edited);
        lay_out({{"host", {{"enabled", true}, {"password", "135790"}, {"port", edited}}}});
        ASSERT_NO_FATAL_FAILURE(start_program(a));
        const std::string refused =
            "hosting: 无法开启被控端：端口 " + std::to_string(edited) + " 不能用（可用 1–65533）\n";
        ASSERT_TRUE(until([&] { return count(a.program->stdoutText(), refused) == 1; }))
            << output(a);
        EXPECT_EQ(count(a.program->stdoutText(), "listening on TCP"), 0u) << output(a);
        // To the host page: its sidebar entry is the one below 设备's, in front at the start.
        std::string main;
        QImage shot;
        QRect nav;
        ASSERT_TRUE(until([&] {
            return a.main_in_front(main, shot) && !(nav = current_nav(shot)).isEmpty();
        })) << evidence(shot, "unusable-start");
        ASSERT_NO_FATAL_FAILURE(a.click(nav.center() + QPoint(0, 32)));
        EXPECT_TRUE(until([&] {
            return a.main_in_front(main, shot) && !copy_button(shot).isEmpty() &&
                   switch_on(shot).isEmpty();
        })) << "the host page does not show hosting off"
            << evidence(shot, "unusable-host-page");
        EXPECT_EQ(config()["host"]["port"], edited) << config().dump();
        ASSERT_NO_FATAL_FAILURE(quit(a));
    }
}

}  // namespace
}  // namespace ovrin::test
