// The whole program on two private X displays: `ovrin <host> --port … --password …` runs as a
// separate process on B (under openbox) against a real ovrin-host streaming A's test card. Its
// windows are found by process id and title with xdotool, their pictures grabbed from B's
// screen; A's recording client sees the keys typed on B; what the program remembers is read
// from the config file in its private XDG folders, what it did from its log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/socket.h"
#include "e2e/two_screens.h"
#include "platform/x11_draw.h"
#include "support/fake_host.h"
#include "support/host_program.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/qt/stand_in_portal.h"
#include "support/qt/stand_in_tray_watcher.h"
#include "support/test_folder.h"
#include "viewer/test_card.h"

namespace ovrin::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Port `port` of the loopback address.
sockaddr_in loopbackPort(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// How long `what` took, for the log: a figure to read, not a pass mark.
void printTook(const char* what, std::chrono::steady_clock::duration took) {
    std::cout << "[ " << what << " took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms ]\n";
}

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

// A resolver for programs run in its network namespace that answers the first `answered` queries
// "no such name" and then none at all, as a name server that went away: `ip netns exec` puts
// /etc/netns/<namespace>/resolv.conf in place of the system's, and it names a UDP port in the
// namespace that this object reads and leaves unanswered.
class UnansweringResolver {
  public:
    static std::unique_ptr<UnansweringResolver> create(int answered, std::string* why) {
        auto r = std::unique_ptr<UnansweringResolver>(new UnansweringResolver(answered));
        r->net_ = NetnsPair::create(why);
        if (!r->net_) return nullptr;
        r->conf_ = fs::path("/etc/netns") / r->net_->nsB();
        std::error_code ec;
        fs::create_directories(r->conf_, ec);
        // One try of 30 s: a lookup ends by a cancel, not by running out, within a test.
        std::ofstream(r->conf_ / "resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        std::thread([&] {
            NetnsPair::Enter in(r->net_->nsB());
            if (!in.ok()) return;
            r->fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in at = loopbackPort(53);
            if (::bind(r->fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
                r->fd_.reset();
        }).join();
        if (!r->fd_) {
            if (why) *why = "no resolver port in the namespace";
            return nullptr;
        }
        r->thread_ = std::thread([raw = r.get()] { raw->serve(); });
        return r;
    }
    ~UnansweringResolver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        if (!conf_.empty()) fs::remove_all(conf_, ec);
    }
    const std::string& netns() const { return net_->nsB(); }
    // Waits until `n` queries have come in.
    bool queried(int n, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return queries_ >= n; });
    }

  private:
    explicit UnansweringResolver(int answered) : answered_(answered) {}
    void serve() {
        uint8_t buf[512];
        while (!stop_) {
            if (!waitReadable(fd_.get(), 50)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            int count;
            {
                std::lock_guard lk(mu_);
                count = ++queries_;
            }
            cv_.notify_all();
            if (count > answered_) continue;
            // The question sent back as a response: NXDOMAIN, no records.
            buf[2] = 0x81;
            buf[3] = 0x83;
            std::memset(buf + 6, 0, 6);
            ::sendto(fd_.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    const int answered_;
    std::unique_ptr<NetnsPair> net_;
    fs::path conf_;
    Fd fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    int queries_ = 0;
};

class ProgramWindowE2E : public TwoScreens {
  protected:
    void SetUp() override {
        TwoScreens::SetUp();
        if (IsSkipped()) return;
        clientHome = freshTestFolder("ovrin-program");
    }
    void TearDown() override {
        program.reset();
        fs::remove_all(clientHome);
    }

    // `ovrin` with `args` on B, in this test's own folders (and network namespace).
    void startProgram(const std::vector<std::string>& args,
                      std::optional<std::string> netns = std::nullopt) {
        program = startOvrin(clientHome, args, {}, std::move(netns));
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
    void writeConfig(const std::string& text) const {
        fs::create_directories(clientHome / "ovrin");
        std::ofstream(clientHome / "ovrin" / "config.json") << text;
    }
    // The program's main window once it is shown, active and has the X input focus (where
    // xdotool's keys go).
    std::optional<std::string> activeMainWindow() const {
        std::optional<std::string> main;
        if (!pumpUntil([&] { return (main = mainWindow()).has_value(); }, 40s)) return {};
        const bool active = pumpUntil([&] {
            viewerX->run("xdotool windowactivate --sync " + *main + " 2>/dev/null");
            return viewerX->output("xdotool getwindowfocus").find(*main) == 0;
        });
        return active ? main : std::nullopt;
    }

    // Moves B's real pointer to `at` in window `id` and presses `button` `times` (4 and 5 are
    // the wheel's notches up and down). The motion and the buttons go out in order on one
    // connection, so the buttons land where the pointer went.
    static void pointerClick(const std::string& id, QPoint at, int button = 1, int times = 1) {
        ASSERT_EQ(viewerX->run("xdotool mousemove --window " + id + " " + std::to_string(at.x()) +
                               " " + std::to_string(at.y()) + " click --repeat " +
                               std::to_string(times) + " --delay 80 " + std::to_string(button)),
                  0);
    }

    // A real ovrin-host on the LAN: in namespace A of `net`, answering discovery on the
    // default port, with password kPassword; none when it does not come up.
    std::unique_ptr<Process> startLanHost(const NetnsPair& net) const {
        const fs::path hostHome = clientHome / "host";
        fs::create_directories(hostHome);
        auto lanHost = Process::start(
            {builtProgram("ovrin-host"), "--password", kPassword, "--telemetry-log", ""},
            programEnv(hostHome, hostX->display(), net.nsA()));
        if (!lanHost || !lanHost->waitForOutput("password: ", 20s)) return nullptr;
        return lanHost;
    }
    // The LAN host (startLanHost) starts a session for the program, which runs on.
    void expectSessionOn(const Process& lanHost) const {
        EXPECT_TRUE(pumpUntil(
            [&] { return lanHost.stdoutText().find("session started for ") != std::string::npos; },
            40s))
            << "host:\n"
            << lanHost.stdoutText() << "\n"
            << programOutput();
        EXPECT_TRUE(program->running());
    }

    // Waits until the main window shows a found host's online dot: the pixels of the success
    // colour in the devices column (right of the sidebar, left of the middle). Leaves the
    // window, its shot and the dot's bounds.
    bool waitForOnlineDot(std::optional<std::string>& main, QImage& shot, QRect& dot) const {
        return pumpUntil(
            [&] {
                if (!(main = mainWindow())) return false;
                shot = grabWindow(*main);
                dot = QRect();
                for (int y = 0; y < shot.height(); ++y)
                    for (int x = 190; x < shot.width() / 2; ++x)
                        if (nearColour(shot.pixel(x, y) & 0xFFFFFF, 0x669F59, 24))
                            dot |= QRect(x, y, 1, 1);
                return !dot.isEmpty();
            },
            40s);
    }

    // Where window `id` lies on B's screen.
    static std::optional<QRect> geometryOf(const std::string& id) {
        std::istringstream out(
            viewerX->output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
        std::map<std::string, int> v;
        for (std::string line; std::getline(out, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        if (!v.count("X") || !v.count("WIDTH") || v["WIDTH"] <= 0) return std::nullopt;
        return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
    }

    // trayer on B: an XEmbed tray, light by default, or black (`dark`).
    static std::unique_ptr<Process> startTrayer(bool dark) {
        std::vector<std::string> argv = {"trayer",  "--edge", "top",      "--widthtype", "pixel",
                                         "--width", "200",    "--height", "40"};
        if (dark)
            argv.insert(argv.end(),
                        {"--transparent", "true", "--tint", "0x000000", "--alpha", "0"});
        Process::Options env;
        env.env["DISPLAY"] = viewerX->display();
        auto tray = Process::start(argv, env);
        if (!tray || !pumpUntil([&] {
                return viewerX->output("xwininfo -root -tree").find("\"panel\"") !=
                       std::string::npos;
            }))
            return nullptr;
        return tray;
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
    shot.save(testPicture("program-viewer").c_str());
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
    after.save(testPicture("program-main-after-session").c_str());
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
    // form, in view without scrolling; no viewer window ever opened and nothing was remembered.
    std::optional<std::string> main;
    ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()) && !iconic(*main); }))
        << programOutput();
    QImage shot;
    EXPECT_TRUE(pumpUntil([&] {
        shot = grabWindow(*main);
        return countNear(shot, {0xD36151, 0xD07277}, 20) > 40;
    })) << "no error text in view in the main window";
    shot.save(testPicture("program-main-wrong-password").c_str());
    EXPECT_FALSE(viewerWindow());
    const nlohmann::json cfg = config();
    EXPECT_TRUE(!cfg.is_object() || !cfg.contains("hosts") || cfg["hosts"].empty()) << cfg.dump();
    EXPECT_TRUE(program->running());
}

// Rows of `shot` between `top` and `bottom` (exclusive) with ink: a pixel in columns [x0, x1)
// further than `tolerance` from `paper`.
std::vector<bool> inkRows(const QImage& shot, int top, int bottom, int x0, int x1, uint32_t paper,
                          int tolerance) {
    std::vector<bool> rows;
    for (int y = top; y < bottom; ++y) {
        bool ink = false;
        for (int x = x0; x < x1 && !ink; ++x)
            ink = !nearColour(shot.pixel(x, y) & 0xFFFFFF, paper, tolerance);
        rows.push_back(ink);
    }
    return rows;
}

// A real host on the LAN (its own network namespace, answering discovery on the default port)
// shows on a fresh start as one compact row under a tight header: measured on B's screen, the
// card holding the row is about one two-line row tall with the row's dot in its middle, and
// the title and the hint above it are one line gap apart.
TEST_F(ProgramWindowE2E, AFoundHostShowsAsOneCompactRowUnderATightHeader) {
    OVRIN_NETNS_OR_SKIP(net);
    auto lanHost = startLanHost(*net);
    ASSERT_TRUE(lanHost);
    startProgram({}, net->nsB());

    // The found host's online dot: a small blob of the success colour.
    std::optional<std::string> main;
    QImage shot;
    QRect dot;
    ASSERT_TRUE(waitForOnlineDot(main, shot, dot)) << programOutput();
    shot.save(testPicture("program-found-host").c_str());
    EXPECT_LE(dot.width(), 9);
    EXPECT_LE(dot.height(), 9);

    // The card around the row: its borders above and below the dot, left of the row's text.
    const int x = dot.left() - 6;
    const uint32_t card = shot.pixel(x, dot.center().y()) & 0xFFFFFF;
    int top = dot.center().y(), bottom = dot.center().y();
    while (top > 0 && nearColour(shot.pixel(x, top - 1) & 0xFFFFFF, card, 6)) --top;
    while (bottom + 1 < shot.height() && nearColour(shot.pixel(x, bottom + 1) & 0xFFFFFF, card, 6))
        ++bottom;
    const int height = bottom - top + 1;
    EXPECT_GE(height, 40);
    EXPECT_LE(height, 64) << "the card of one found row";
    EXPECT_NEAR(dot.center().y(), (top + bottom) / 2, 3);

    // Above the card: the title's line of ink, a small gap, the hint's line, then the card.
    const uint32_t paper = shot.pixel(x, top - 4) & 0xFFFFFF;
    const int from = std::max(0, top - 80);
    const auto rows = inkRows(shot, from, top - 1, dot.left() - 12, dot.left() + 300, paper, 48);
    std::vector<std::pair<int, int>> lines;  // [first, last] rows of each run of ink
    for (int i = 0; i < int(rows.size()); ++i)
        if (rows[size_t(i)]) {
            if (lines.empty() || lines.back().second != i - 1) lines.push_back({i, i});
            lines.back().second = i;
        }
    ASSERT_GE(lines.size(), 2u) << "title and hint above the card";
    const auto title = lines[lines.size() - 2], hint = lines.back();
    EXPECT_LE(hint.first - title.second - 1, 10) << "between the title and the hint";
    EXPECT_LE(from + hint.second, top) << "the hint stays above the card";
    EXPECT_LE(top - (from + hint.second), 24) << "the card follows the header";
}

// The input boxes `width` pixels wide on `shot`, top to bottom. A box is drawn as a flat top
// border (its rounded corners cut a few pixels off each end) over a flat inside of another
// colour; its height runs from that border down to the next pixel of the border's colour
// just inside its left edge, where no text reaches. Found by their look rather than by fixed
// offsets, so the window's fonts and layout may move them.
std::vector<QRect> inputBoxes(const QImage& shot, int width) {
    auto px = [&](int x, int y) { return shot.pixel(x, y) & 0xFFFFFF; };
    std::vector<QRect> boxes;
    for (int y = 1; y + 3 < shot.height(); ++y)
        for (int x = 0; x < shot.width();) {
            const uint32_t border = px(x, y);
            int end = x;
            while (end < shot.width() && px(end, y) == border) ++end;
            const int run = end - x, start = x;
            x = end;
            if (run < width - 16 || run > width - 6) continue;
            const int mid = start + run / 2;
            if (px(mid, y - 1) == border || px(mid, y + 2) == border) continue;
            // The flat inside just below the border, nearly as wide as the box.
            const uint32_t inside = px(mid, y + 2);
            int left = mid, right = mid;
            while (left > 0 && px(left - 1, y + 2) == inside) --left;
            while (right + 1 < shot.width() && px(right + 1, y + 2) == inside) ++right;
            if (right - left + 1 < width - 12 || right - left + 1 > width) continue;
            int bottom = y + 3;
            while (bottom < std::min(shot.height() - 1, y + 80) &&
                   !nearColour(px(start + 1, bottom), border, 8))
                ++bottom;
            if (bottom - y < 16 || bottom - y >= 80) continue;
            boxes.push_back(QRect(QPoint(left - 1, y), QPoint(right + 1, bottom)));
        }
    return boxes;
}

// A person picks the found host by clicking its row, clicks into the password field, types the
// host's password and presses Enter: the session starts on that host. The form first holds a
// remembered host nobody answers for (with its own saved password), so only the click can have
// put the found host's address in.
TEST_F(ProgramWindowE2E, ClickingAFoundHostsRowAndTypingItsPasswordConnectsToIt) {
    OVRIN_NETNS_OR_SKIP(net);
    auto lanHost = startLanHost(*net);
    ASSERT_TRUE(lanHost);
    writeConfig(R"({"hosts": [{"addr": "127.0.0.1", "port": )" + std::to_string(freePortTriple()) +
                R"(, "name": "书房", "password": "975310"}]})");
    startProgram({}, net->nsB());

    // The found host's online dot.
    std::optional<std::string> main;
    QImage shot;
    QRect dot;
    ASSERT_TRUE(waitForOnlineDot(main, shot, dot)) << programOutput();
    shot.save(testPicture("program-pick-before").c_str());
    ASSERT_LE(dot.height(), 9) << "more than the found row's dot";
    // The remembered host fills the form: no display list, so one 330-pixel box fewer
    // (address, resolution, codec) than once the found host with its displays is picked.
    const size_t wide = inputBoxes(shot, 330).size();

    // Click the row in its blank middle, right of its texts.
    ASSERT_NO_FATAL_FAILURE(pointerClick(*main, {dot.center().x() + 400, dot.center().y()}));
    std::vector<QRect> password;
    ASSERT_TRUE(pumpUntil(
        [&] {
            shot = grabWindow(*main);
            password = inputBoxes(shot, 210);
            return inputBoxes(shot, 330).size() == wide + 1 && password.size() == 1;
        },
        20s))
        << "the click did not pick the found host (no display select appeared)";
    shot.save(testPicture("program-pick-after").c_str());

    ASSERT_NO_FATAL_FAILURE(pointerClick(*main, password[0].center()));
    ASSERT_EQ(viewerX->run(std::string("xdotool type --delay 40 ") + kPassword), 0);
    ASSERT_EQ(viewerX->run("xdotool key Return"), 0);
    expectSessionOn(*lanHost);
}

// Turning the mouse wheel over the 分辨率 select, which the user never clicked, scrolls the page
// under the pointer and changes no setting: config.json stays byte for byte as written. A
// remembered host makes the page taller than the window, so it has room to scroll. Each notch
// is checked on its own: once the page moved, the program has handled that notch, so the
// file is compared after every turn the program has seen, with no waiting on a clock.
TEST_F(ProgramWindowE2E, TheWheelOverAnUnclickedSelectScrollsThePageAndChangesNoSetting) {
    const std::string written =
        R"({"settings": {"resolution": "R1080", "codec": "H264"}, "hosts": [{"addr": "127.0.0.1", )"
        R"("port": )" +
        std::to_string(freePortTriple()) + R"(, "name": "书房", "password": "975310"}]})";
    writeConfig(written);
    auto stored = [&] {
        std::ifstream in(clientHome / "ovrin" / "config.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    startProgram({});

    // Where the page stands: the password field, the only box 210 pixels wide, is the mark.
    // The 分辨率 select is the first 330-pixel box below it (the display row between them is
    // hidden, as the remembered host lists no displays). Their order on the page is fixed;
    // their pixels depend on fonts, so both are found on the screen.
    std::optional<std::string> main;
    QImage shot;
    QRect mark, resolution;
    auto locate = [&] {
        shot = grabWindow(*main);
        const auto marks = inputBoxes(shot, 210);
        if (marks.size() != 1) return false;
        mark = marks[0];
        for (const QRect& box : inputBoxes(shot, 330))
            if (box.top() > mark.bottom()) {
                resolution = box;
                return true;
            }
        return false;
    };
    ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()) && locate(); }, 40s))
        << programOutput();
    shot.save(testPicture("program-wheel-before").c_str());

    // Down, up, down: every notch over the select moves the page, never the select (back and
    // forth, as the page may have less than two notches of room).
    for (const int button : {5, 4, 5}) {
        SCOPED_TRACE(button == 5 ? "a notch down" : "a notch up");
        ASSERT_NO_FATAL_FAILURE(pointerClick(*main, resolution.center(), button));
        const int was = mark.top();
        const bool scrolled = pumpUntil(
            [&] { return locate() && (button == 5 ? mark.top() < was : mark.top() > was); }, 20s);
        EXPECT_EQ(stored(), written) << "a setting changed";
        ASSERT_TRUE(scrolled) << "the page did not scroll under the pointer";
    }
    shot.save(testPicture("program-wheel-after").c_str());
    EXPECT_TRUE(program->running()) << programOutput();
}

// A program quit by any road ends with status 0: Ctrl+Q in the main window, "退出 ovrin" in
// the tray's menu, and the close button when closing is not to the tray.
TEST_F(ProgramWindowE2E, EveryQuitEndsTheProgramWithStatusZero) {
    {
        SCOPED_TRACE("Ctrl+Q");
        startProgram({});
        auto main = activeMainWindow();
        ASSERT_TRUE(main) << programOutput();
        ASSERT_EQ(viewerX->run("xdotool key ctrl+q"), 0);
        const auto status = program->wait(20s);
        ASSERT_TRUE(status) << programOutput();
        EXPECT_EQ(*status, 0) << programOutput();
    }
    {
        SCOPED_TRACE("the close button with closing to the tray off");
        writeConfig(R"({"ui": {"close_to_tray": false}})");
        startProgram({});
        std::optional<std::string> main;
        ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()).has_value(); }, 40s))
            << programOutput();
        requestClose(std::stoul(*main));
        const auto status = program->wait(20s);
        ASSERT_TRUE(status) << programOutput();
        EXPECT_EQ(*status, 0) << programOutput();
        fs::remove(clientHome / "ovrin" / "config.json");
    }
    {
        SCOPED_TRACE("the tray's quit item");
        auto tray = startTrayer(false);
        ASSERT_TRUE(tray) << "trayer did not start";
        startProgram({"--background"});
        std::vector<std::pair<std::string, std::string>> shown;
        ASSERT_TRUE(pumpUntil([&] { return (shown = windowsOf(program->pid())).size() == 1; }))
            << "no tray icon\n"
            << programOutput();
        const std::string icon = shown[0].first;
        // A left click opens the menu; Up from no item picks its last, "退出 ovrin".
        ASSERT_EQ(viewerX->run("xdotool mousemove --window " + icon + " 4 4 click 1"), 0);
        ASSERT_TRUE(pumpUntil([&] { return windowsOf(program->pid()).size() >= 2; })) << "no menu";
        ASSERT_EQ(viewerX->run("xdotool key --delay 50 Up Return"), 0);
        const auto status = program->wait(20s);
        ASSERT_TRUE(status) << programOutput();
        EXPECT_EQ(*status, 0) << programOutput();
    }
}

// Whether something listens on TCP `port` of the loopback address.
bool tcpListening(uint16_t port) {
    const Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in addr = loopbackPort(port);
    return connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Whether UDP `port` of the loopback address is free to bind.
bool udpFree(uint16_t port) {
    const Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in addr = loopbackPort(port);
    return bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// No tray on B: nothing could bring a closed window back, so closing it ends the program, its
// hosting with it, whichever way it is closed: the close button or Ctrl+W.
TEST_F(ProgramWindowE2E, WithoutATrayClosingTheWindowEndsTheProgramAndItsHosting) {
    for (const bool byKey : {false, true}) {
        SCOPED_TRACE(byKey ? "Ctrl+W" : "the close button");
        const uint16_t hostPort = freePortTriple();
        writeConfig(R"({"host": {"enabled": true, "port": )" + std::to_string(hostPort) + "}}");
        startProgram({});
        std::optional<std::string> main = byKey ? activeMainWindow() : std::nullopt;
        if (!byKey) pumpUntil([&] { return (main = mainWindow()).has_value(); }, 40s);
        ASSERT_TRUE(main) << programOutput();
        ASSERT_TRUE(pumpUntil([&] { return tcpListening(hostPort); }, 40s)) << programOutput();
        if (byKey)
            ASSERT_EQ(viewerX->run("xdotool key ctrl+w"), 0);
        else
            requestClose(std::stoul(*main));
        const auto status = program->wait(20s);
        ASSERT_TRUE(status) << "still running after its window closed\n" << programOutput();
        EXPECT_EQ(*status, 0) << programOutput();
        EXPECT_FALSE(tcpListening(hostPort));
        EXPECT_TRUE(udpFree(hostPort + 1));
        EXPECT_TRUE(udpFree(hostPort + 2));
    }
}

// `ovrin <host> …` while ovrin runs: the running program opens the session, the later one ends.
TEST_F(ProgramWindowE2E, ASecondLaunchWithAHostHandsItsSessionToTheRunningProgram) {
    const size_t sessions = hostCount("session started for ");
    startProgram({});
    ASSERT_TRUE(pumpUntil([&] { return mainWindow().has_value(); }, 40s)) << programOutput();
    auto second = startOvrin(
        clientHome, {"127.0.0.1", "--port", std::to_string(port), "--password", kPassword});
    ASSERT_TRUE(second);
    const auto status = second->wait(30s);
    ASSERT_TRUE(status) << second->stderrText();
    EXPECT_EQ(*status, 0) << second->stderrText();
    EXPECT_TRUE(hostSays("session started for ", sessions + 1)) << host->stdoutText();
    ASSERT_TRUE(pumpUntil([&] { return viewerWindow().has_value(); }, 40s)) << programOutput();
    EXPECT_TRUE(program->running());
    int mains = 0;
    for (const auto& [id, name] : windowsOf(program->pid(), true)) mains += name == kMainTitle;
    EXPECT_EQ(mains, 1);
}

// `ovrin <host> …` while the running program is in a session: the later launch ends with status
// 1 and says why in one line on standard error; the running program stays in its one session
// and shows the same line in its main window.
TEST_F(ProgramWindowE2E, ASecondLaunchDuringASessionExitsWithItsReason) {
    const size_t sessions = hostCount("session started for ");
    const std::vector<std::string> args = {"127.0.0.1", "--port", std::to_string(port),
                                           "--password", kPassword};
    startProgram(args);
    ASSERT_TRUE(pumpUntil([&] { return viewerWindow().has_value(); }, 40s)) << programOutput();
    ASSERT_TRUE(hostSays("session started for ", sessions + 1)) << host->stdoutText();

    // The main window as a plain `ovrin` brings it forward: the danger colour it shows already
    // (the disconnect button).
    std::optional<std::string> main;
    auto danger = [&] {
        if (!(main = mainWindow()) || iconic(*main)) return -1;
        return countNear(grabWindow(*main), {0xD36151, 0xD07277}, 20);
    };
    auto plain = startOvrin(clientHome, {});
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->wait(30s), 0) << plain->stderrText();
    int before = -1;
    ASSERT_TRUE(pumpUntil([&] { return (before = danger()) > 0; }, 30s)) << programOutput();

    auto second = startOvrin(clientHome, args);
    ASSERT_TRUE(second);
    const auto status = second->wait(30s);
    ASSERT_TRUE(status) << second->stderrText();
    EXPECT_EQ(*status, 1);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // Its last line (Qt may warn about the test's environment before it).
    const std::string err = second->stderrText();
    const std::string line =
        "error: 已有会话进行中（正在控制 " + target + "）：请先断开，再连接 " + target + "\n";
    EXPECT_TRUE(err == line || err.ends_with("\n" + line)) << err;

    // The main window shows the line in the danger colour, beside the button.
    EXPECT_TRUE(pumpUntil([&] { return danger() > before + 40; }, 30s))
        << "no refusal shown in the main window\n"
        << programOutput();
    if (main) grabWindow(*main).save(testPicture("program-second-launch-refused").c_str());
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(viewerWindow().has_value());
    EXPECT_EQ(hostCount("session started for "), sessions + 1);
}

// A double click on the tray icon opens the main window of a program started in the tray only.
// Then the tray restarts black: the icon docks again and its glyph turns light on the panel.
TEST_F(ProgramWindowE2E, ADoubleClickOnTheTrayIconOpensTheWindowAndTheGlyphFollowsTheDock) {
    auto tray = startTrayer(false);
    ASSERT_TRUE(tray) << "trayer did not start";
    startProgram({"--background"});
    auto icon = [&]() -> std::optional<std::string> {
        for (const auto& [id, name] : windowsOf(program->pid()))
            if (name != kMainTitle) return id;
        return std::nullopt;
    };
    std::optional<std::string> docked;
    ASSERT_TRUE(pumpUntil([&] { return (docked = icon()).has_value(); }, 40s)) << "no tray icon\n"
                                                                               << programOutput();
    EXPECT_FALSE(mainWindow());
    ASSERT_EQ(viewerX->run("xdotool mousemove --window " + *docked +
                           " 4 4 click --repeat 2 --delay 80 1"),
              0);
    EXPECT_TRUE(pumpUntil([&] { return mainWindow().has_value(); }, 20s))
        << "the double click opened no window\n"
        << programOutput();

    // The glyph's share of light and dark pixels where the icon sits on B's screen.
    auto glyph = [&](QImage& shot) {
        const auto at = (docked = icon()) ? geometryOf(*docked) : std::nullopt;
        if (!at) return std::pair{0, 0};
        shot = QGuiApplication::primaryScreen()
                   ->grabWindow(0, at->x(), at->y(), at->width(), at->height())
                   .toImage();
        return std::pair{countNear(shot, {0xFFFFFF}, 40), countNear(shot, {0x000000}, 40)};
    };
    QImage shot;
    ASSERT_TRUE(pumpUntil([&] { return glyph(shot).second > 20; }, 20s))
        << "no dark glyph on the light panel";
    tray.reset();
    tray = startTrayer(true);
    ASSERT_TRUE(tray) << "trayer did not start again";
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto [light, dark] = glyph(shot);
            return light > 20 && dark > shot.width() * shot.height() / 2;
        },
        20s))
        << "no light glyph on the dark panel";
    shot.scaled(shot.size() * 4).save(testPicture("program-tray-dark-redock").c_str());
    EXPECT_TRUE(program->running());
}

// A desktop whose tray speaks StatusNotifier shows the menu itself on a right click and passes a
// left click on to the program ("Activate"): that opens the main window.
TEST_F(ProgramWindowE2E, ALeftClickOnAStatusNotifierTrayIconOpensTheWindow) {
    std::string why;
    auto tray = StandInTrayWatcher::start(clientHome / "tray-bus", &why);
    ASSERT_TRUE(tray) << why;
    program =
        startOvrin(clientHome, {"--background"}, {{"DBUS_SESSION_BUS_ADDRESS", tray->address()}});
    ASSERT_TRUE(program);
    std::vector<std::string> items;
    ASSERT_TRUE(pumpUntil([&] { return !(items = tray->items()).empty(); }, 40s))
        << "no icon in the tray\n"
        << programOutput();
    EXPECT_FALSE(mainWindow());
    ASSERT_TRUE(tray->click(items[0], "Activate", 20, 20));
    EXPECT_TRUE(pumpUntil([&] { return mainWindow().has_value(); }, 20s))
        << "the click opened no window\n"
        << programOutput();
    program.reset();
}

// A person clicks into the empty password field and types while the LAN scan first finds a
// host: the scan may fill the address, but the password keeps exactly what was typed, so Enter
// connects to that host.
TEST_F(ProgramWindowE2E, TypingAPasswordWhileAScanArrivesKeepsExactlyWhatWasTyped) {
    OVRIN_NETNS_OR_SKIP(net);
    startProgram({}, net->nsB());  // nothing on the LAN yet: the form stays empty
    std::optional<std::string> main;
    QImage shot;
    std::vector<QRect> password;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!(main = mainWindow())) return false;
            shot = grabWindow(*main);
            return (password = inputBoxes(shot, 210)).size() == 1;
        },
        40s))
        << programOutput();
    ASSERT_NO_FATAL_FAILURE(pointerClick(*main, password[0].center()));
    const std::string typed = kPassword;
    ASSERT_EQ(viewerX->run("xdotool type --delay 40 " + typed.substr(0, 4)), 0);

    auto lanHost = startLanHost(*net);
    ASSERT_TRUE(lanHost);
    QRect dot;
    ASSERT_TRUE(waitForOnlineDot(main, shot, dot)) << programOutput();
    ASSERT_EQ(viewerX->run("xdotool type --delay 40 " + typed.substr(4)), 0);
    ASSERT_EQ(viewerX->run("xdotool key Return"), 0);
    expectSessionOn(*lanHost);
}

// A person who works the form with the keyboard reaches the 帧率 and 画质 choices with Tab (they
// stand between 分辨率 and the codec) and changes them with the arrow keys; Shift+Tab goes back.
// Every change is saved at once, so the configuration file shows each one.
TEST_F(ProgramWindowE2E, TheFrameRateAndQualityChoicesTakeTabAndArrowKeys) {
    startProgram({});
    std::optional<std::string> main;
    QImage shot;
    std::vector<QRect> password;
    ASSERT_TRUE(pumpUntil(
        [&] {
            if (!(main = activeMainWindow())) return false;
            shot = grabWindow(*main);
            return (password = inputBoxes(shot, 210)).size() == 1;
        },
        40s))
        << programOutput();
    // From the password field: the 记住密码 box, 分辨率 (the display row is hidden), then 帧率.
    ASSERT_NO_FATAL_FAILURE(pointerClick(*main, password[0].center()));
    const struct {
        const char* keys;
        int fps;
        const char* quality;
    } steps[] = {
        {"Tab Tab Tab Right", 144, "Ultra"},  // from the default 120 to the last segment
        {"Right", 144, "Ultra"},              // nothing after the last
        {"Left Left", 90, "Ultra"},
        {"Tab Left", 90, "High"},  // 画质, one back from 超清
        {"Down", 90, "Ultra"},
        {"shift+Tab Up", 60, "Ultra"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.keys);
        ASSERT_EQ(viewerX->run(std::string("xdotool key --delay 80 ") + step.keys), 0);
        nlohmann::json cfg;
        EXPECT_TRUE(pumpUntil(
            [&] {
                cfg = config();
                return cfg.is_object() && cfg["settings"]["fps"] == step.fps &&
                       cfg["settings"]["quality"] == step.quality;
            },
            20s))
            << cfg.dump();
    }
    grabWindow(*main).save(testPicture("program-choice-keys").c_str());
    EXPECT_TRUE(program->running()) << programOutput();
}

// Share of `shot`'s pixels near `colour`.
double shareNear(const QImage& shot, uint32_t colour) {
    if (shot.isNull()) return 0;
    return double(countNear(shot, {colour}, 6)) / (shot.width() * shot.height());
}

TEST_F(ProgramWindowE2E, FollowsTheDesktopsColourSchemeWhileItRuns) {
    std::string why;
    auto portal = StandInPortal::start(clientHome / "bus", 1, &why);  // prefers dark
    ASSERT_TRUE(portal) << why;
    program = startOvrin(clientHome, {}, {{"DBUS_SESSION_BUS_ADDRESS", portal->address()}});
    ASSERT_TRUE(program);
    std::optional<std::string> main;
    ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()).has_value(); }, 40s))
        << programOutput();
    const uint32_t darkBackground = 0x282c33, lightBackground = 0xfafafa;
    QImage shot;
    EXPECT_TRUE(pumpUntil([&] {
        shot = grabWindow(*main);
        return shareNear(shot, darkBackground) > 0.3;
    })) << "not dark at start";
    shot.save(testPicture("program-portal-dark").c_str());

    // The desktop switches to light: the open window follows.
    ASSERT_TRUE(portal->set_scheme(2));
    EXPECT_TRUE(pumpUntil([&] {
        shot = grabWindow(*main);
        return shareNear(shot, lightBackground) > 0.3;
    })) << "still dark after the desktop switched to light";
    shot.save(testPicture("program-portal-light").c_str());
    EXPECT_TRUE(program->running());
    program.reset();
}

// The desktop's scheme changes while a session runs: every dot that showed the session (or the
// hosting) in the dark scheme's success colour shows the light scheme's afterwards, none turns
// grey.
TEST_F(ProgramWindowE2E, TheSessionDotsFollowTheDesktopsSchemeDuringASession) {
    std::string why;
    auto portal = StandInPortal::start(clientHome / "bus", 1, &why);  // prefers dark
    ASSERT_TRUE(portal) << why;
    writeConfig(R"({"ui": {"hide_during_session": false}})");
    program = startOvrin(clientHome,
                         {"127.0.0.1", "--port", std::to_string(port), "--password", kPassword},
                         {{"DBUS_SESSION_BUS_ADDRESS", portal->address()}});
    ASSERT_TRUE(program);
    ASSERT_TRUE(pumpUntil([&] { return viewerWindow().has_value(); }, 40s)) << programOutput();
    std::optional<std::string> main;
    ASSERT_TRUE(pumpUntil([&] { return (main = mainWindow()).has_value(); }, 40s))
        << programOutput();
    const uint32_t darkSuccess = 0xa1c181, lightSuccess = 0x669f59;
    // The main window in front of the viewer, with its session dots drawn.
    QImage shot;
    std::vector<QPoint> dots;
    ASSERT_TRUE(pumpUntil([&] {
        viewerX->run("xdotool windowactivate --sync " + *main + " 2>/dev/null");
        shot = grabWindow(*main);
        dots.clear();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (nearColour(shot.pixel(x, y) & 0xFFFFFF, darkSuccess, 6))
                    dots.emplace_back(x, y);
        return dots.size() >= 40;  // the form's 7 × 7 dot and the status bar's
    })) << "no session dot in the dark scheme";
    shot.save(testPicture("program-session-dark").c_str());

    ASSERT_TRUE(portal->set_scheme(2));
    int wrong = 0;
    EXPECT_TRUE(pumpUntil([&] {
        shot = grabWindow(*main);
        wrong = 0;
        for (const QPoint& p : dots)
            wrong += !nearColour(shot.pixel(p) & 0xFFFFFF, lightSuccess, 6);
        return wrong == 0;
    })) << wrong
        << " of " << dots.size() << " dot pixels lost their colour";
    shot.save(testPicture("program-session-light").c_str());
    EXPECT_TRUE(program->running());
    program.reset();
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
    EXPECT_EQ(*status, 0) << programOutput();
    printTook("quit", took);
}

// A host given by a name that the resolver never answers for: 取消 in the main window and
// quitting with Ctrl+Q take effect at once, as they do for an address. The name is looked up
// twice on the way (the probe for the host's display size, then the connect); the resolver
// leaves the first or only the second unanswered.
TEST_F(ProgramWindowE2E, CancelAndQuitDoNotWaitForANameTheResolverNeverAnswers) {
    struct Case {
        const char* name;
        int answered;  // lookups answered "no such name" before the one left hanging
        bool quit;     // Ctrl+Q, else 取消
    };
    const Case cases[] = {
        {"取消 during the probe's lookup", 0, false},
        {"取消 during the connect's lookup", 1, false},
        {"Ctrl+Q during the probe's lookup", 0, true},
        {"Ctrl+Q during the connect's lookup", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto resolver = UnansweringResolver::create(c.answered, &why);
        if (!resolver) GTEST_SKIP() << why;
        fs::remove_all(clientHome / "ovrin");
        startProgram({"ovrin-unanswered-host", "--password", "x"}, resolver->netns());
        ASSERT_TRUE(resolver->queried(c.answered + 1, 30s)) << programOutput();
        auto main = activeMainWindow();
        ASSERT_TRUE(main) << programOutput();
        if (c.quit) {
            ASSERT_EQ(viewerX->run("xdotool key --clearmodifiers ctrl+q"), 0);
            const auto asked = std::chrono::steady_clock::now();
            // Meant to be well under a second; the bound leaves room for a loaded machine and
            // stands below the 3 s the main window waits for a session before quitting.
            const std::optional<int> status = program->wait(2500ms);
            printTook("quit", std::chrono::steady_clock::now() - asked);
            ASSERT_TRUE(status) << "still running after quit\n" << programOutput();
            EXPECT_EQ(*status, 0) << programOutput();
            continue;
        }
        // The connect form's red 取消 button, while it connects.
        std::optional<QRect> cancel;
        ASSERT_TRUE(pumpUntil([&] {
            return (cancel = colourBox(grabWindow(*main), 0xD36151, 12)) && cancel->width() > 40;
        })) << programOutput();
        pointerClick(*main, cancel->center());
        const auto asked = std::chrono::steady_clock::now();
        const bool ended = pumpUntil(
            [&] {
                auto red = colourBox(grabWindow(*main), 0xD36151, 40);
                return !red || red->width() < 20;
            },
            2500ms);
        printTook("取消", std::chrono::steady_clock::now() - asked);
        EXPECT_TRUE(ended) << "still connecting after 取消\n" << programOutput();
        EXPECT_TRUE(program->running());
        program.reset();
    }
}

// A host whose desktop has two displays as high as each other, a wide main one and one half as
// wide, each in a colour of its own. Switching the viewer to the narrow one (its tab in the
// toolbar, as a person does) reshapes the window to the new picture inside the screen, at the
// height it had; also on a small screen scaled by two, where the window also fits when it opens
// on the narrow display and the display tabs then widen its toolbar.
TEST_F(ProgramWindowE2E, SwitchingToANarrowerDisplayFitsTheWindowInsideTheScreen) {
    constexpr uint32_t kWide = 0x2060C0, kNarrow = 0xE08020;
    std::string why;
    auto desk = Xvfb::start(
        {1920, 1080, 24, {{"WIDE", 1280, 1080, 0, 0, true}, {"NARROW", 640, 1080, 1280, 0}}}, &why);
    ASSERT_TRUE(desk) << why;
    fillRoot(0, 0, 1280, 1080, kWide);
    fillRoot(1280, 0, 640, 1080, kNarrow);
    // The host names a display by its monitor's name atom.
    std::string narrowId = desk->output("xlsatoms -name NARROW | cut -f1");
    while (!narrowId.empty() && std::isspace(static_cast<unsigned char>(narrowId.back())))
        narrowId.pop_back();
    ASSERT_FALSE(narrowId.empty());
    const fs::path hostHome = clientHome / "two-displays";
    fs::create_directories(hostHome);
    uint16_t hostPort = 0;
    auto twoDisplays = startHostProgram(hostPort, kPassword, programEnv(hostHome, desk->display()),
                                        {"--telemetry-log", ""});
    ASSERT_TRUE(twoDisplays);
    const QRect screen(0, 0, 1280, 800);  // B, in device pixels

    struct Case {
        int scale;
        bool startNarrow;  // open on the narrow display, else switch to it from the wide one
    };
    for (const Case& c : {Case{1, false}, Case{2, false}, Case{2, true}}) {
        SCOPED_TRACE("QT_SCALE_FACTOR=" + std::to_string(c.scale) +
                     (c.startNarrow ? ", opened on the narrow display" : ", switched"));
        fs::remove_all(clientHome / "ovrin");
        std::vector<std::string> args = {"127.0.0.1", "--port", std::to_string(hostPort),
                                         "--password", kPassword};
        if (c.startNarrow) args.insert(args.end(), {"--display", narrowId});
        program = startOvrin(clientHome, args, {{"QT_SCALE_FACTOR", std::to_string(c.scale)}});
        ASSERT_TRUE(program);
        std::optional<std::string> viewer;
        QImage shot;
        std::optional<QRect> picture;
        int tabRight = 0;
        // The first display shows, and the toolbar holds the display tabs: the current one is
        // the only pure white across the middle of the toolbar, on its left.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (!(viewer = viewerWindow())) return false;
                shot = grabWindow(*viewer);
                picture = colourBox(shot, c.startNarrow ? kNarrow : kWide);
                if (!picture || picture->width() < 100) return false;
                tabRight = 0;
                for (int x = 0; x < shot.width() / 2; ++x)
                    if ((shot.pixel(x, picture->top() / 2) & 0xFFFFFF) == 0xFFFFFF) tabRight = x;
                return tabRight > 20;
            },
            40s))
            << programOutput();
        const QRect before = *frameOf(*viewerX, *viewer);
        // The next tab starts 3 points further.
        if (!c.startNarrow)
            pointerClick(*viewer, QPoint(tabRight + 20 * c.scale, picture->top() / 2));

        std::optional<QRect> frame;
        const bool fits = pumpUntil(
            [&] {
                shot = grabWindow(*viewer);
                picture = colourBox(shot, kNarrow);
                frame = frameOf(*viewerX, *viewer);
                // Not a pixel of the wide display's picture stays, beside the bars either.
                return picture && frame && screen.contains(*frame) &&
                       !colourBox(shot, kWide, 24, 1) &&
                       std::abs(picture->width() * 1080 - picture->height() * 640) <= 4 * 1080;
            },
            30s);
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
            testPicture("display-switch-scale" + std::to_string(c.scale) +
                        (c.startNarrow ? "-opened" : ""))
                .c_str());
        ASSERT_TRUE(picture) << "the narrow display never showed\n" << programOutput();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(fits) << "frame " << frame->x() << "," << frame->y() << " " << frame->width()
                          << "x" << frame->height() << ", picture " << picture->width() << "x"
                          << picture->height() << "\n"
                          << programOutput();
        if (c.scale == 1) {
            // Narrower and as high as it was (the picture is what changed shape), not above 1:1.
            EXPECT_LT(frame->width(), before.width());
            EXPECT_LE(frame->height(), before.height() + 2);
            EXPECT_LE(picture->width(), 640);
        }
        program.reset();
    }
}

}  // namespace
}  // namespace ovrin::test
