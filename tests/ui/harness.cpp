/*
 * Gives UI tests one `QApplication` for the whole run, helpers to drive its event loop and inspect
 * pictures, and a fixture that isolates each test's files. The environment registers itself during
 * static initialisation, and GoogleTest sets it up before the first test and tears it down after
 * the last. `UiTest` then works per test: it redirects the home and XDG directories to a fresh
 * temporary one and puts the old values back afterwards.
 */
#include "ui/harness.h"

#include <QFont>
#include <QFontDatabase>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "core/config.h"
#ifdef OVRIN_UI_HARNESS_XVFB
#include "support/xvfb.h"
#endif

namespace ovrin::ui::test {

namespace {

// Null outside the environment's `SetUp` and `TearDown`, so `app()` may be called from tests but
// not from static initialisers.
QApplication* theApp = nullptr;

constexpr const char* cjkFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
#ifdef OVRIN_UI_HARNESS_XVFB
        std::string why;
        // The display must run before the application is constructed, since Qt connects to it
        // then. On failure the assertion leaves `SetUp` before an application is made.
        xvfb_ = ovrin::test::Xvfb::start(ovrin::test::Xvfb::Options{}, &why);
        ASSERT_TRUE(xvfb_) << "Xvfb: " << why;
        setenv("QT_QPA_PLATFORM", "xcb", 1);
#else
        // Qt reads the platform name while constructing the application, so it is set first. This
        // platform needs no display server.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
        // Tests never talk to the user's desktop session bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ovrin-test-bus", 0);
        theApp = new QApplication(argc_, argv_);
        // Tests hide and close windows freely, and the shared application must survive that.
        QApplication::setQuitOnLastWindowClosed(false);
        // Application fonts can be loaded only once the application exists. A negative id means
        // that the file couldn't be read as a font.
        int id = QFontDatabase::addApplicationFont(cjkFont);
        ASSERT_GE(id, 0) << "cannot load " << cjkFont << " (fonts-wqy-microhei)";
        const auto families = QFontDatabase::applicationFontFamilies(id);
        ASSERT_FALSE(families.isEmpty());
        QFont font(families.first());
        // A size in pixels keeps text the same whatever DPI the screen reports.
        font.setPixelSize(14);
        QApplication::setFont(font);
    }
    void TearDown() override {
        // The application goes before the display server it is connected to.
        delete theApp;
        theApp = nullptr;
#ifdef OVRIN_UI_HARNESS_XVFB
        xvfb_.reset();
#endif
    }

  private:
    // `QApplication` keeps references to these arguments, so they are members that live as long as
    // the environment and not locals of `SetUp`.
    int argc_ = 1;
    char name_[16] = "ovrin-ui-test";
    char* argv_[2] = {name_, nullptr};
#ifdef OVRIN_UI_HARNESS_XVFB
    std::unique_ptr<ovrin::test::Xvfb> xvfb_;
#endif
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QApplication& app() {
    return *theApp;
}

// Handles what is pending and returns without waiting for more. For work finished by another
// thread or a timer, use `wait_until`.
void process_events() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Checks the condition before the clock, so one that already holds succeeds even with a limit of
// zero. The limit is tested only between passes, so a slow event handler can overrun it.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Returns the pixel farthest from the background by summed channel differences: against white,
// (200, 200, 200) scores 165. The first of equals wins, and a rectangle wholly outside the image
// gives back the background.
QColor ink_of(const QImage& image, const QRect& rect, const QColor& background) {
    QColor best = background;
    int farthest = -1;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int d = std::abs(c.red() - background.red()) +
                          std::abs(c.green() - background.green()) +
                          std::abs(c.blue() - background.blue());
            if (d > farthest) {
                farthest = d;
                best = c;
            }
        }
    return best;
}

// Does nothing unless `OVRIN_SCREENS` names a directory, so ordinary runs leave no pictures
// behind.
void keep_screen(const QImage& image, const std::string& name) {
    const char* dir = std::getenv("OVRIN_SCREENS");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((std::filesystem::path(dir) / (name + ".png")).string()));
}

void UiTest::SetUp() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // Draws again while the name is taken, so a test doesn't start in a directory left by another
    // run.
    do {
        home_ = base / ("ovrin-ui-" + std::to_string(rd()));
    } while (std::filesystem::exists(home_));
    std::filesystem::create_directories(home_);
    const std::pair<const char*, std::filesystem::path> vars[] = {
        {"HOME", home_},
        {"XDG_CONFIG_HOME", home_ / ".config"},
        {"XDG_STATE_HOME", home_ / ".local/state"},
        {"XDG_DATA_HOME", home_ / ".local/share"},
        {"XDG_CACHE_HOME", home_ / ".cache"},
    };
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        // An unset variable is kept as `nullopt`, apart from an empty one, so that `TearDown` can
        // unset it again instead of leaving it empty.
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
}

void UiTest::TearDown() {
    for (const auto& [name, value] : saved_env_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    saved_env_.clear();
    std::error_code ec;
    // The overload with an error code doesn't throw, so a file that can't be removed doesn't fail
    // the test.
    std::filesystem::remove_all(home_, ec);
}

// Follows the `XDG_CONFIG_HOME` set above. The path is returned whether or not the file exists
// yet.
std::filesystem::path UiTest::config_file() const {
    return home_ / ".config" / "ovrin" / "config.json";
}

}  // namespace ovrin::ui::test
