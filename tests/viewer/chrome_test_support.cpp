/*
 * Backs the viewer chrome tests with one Qt application per process, a way to fire the fake timer
 * by hand, a ready UI model and saved widget pictures.
 */
#include "chrome_test_support.h"

#include <QApplication>
#include <QWidget>
#include <cstdlib>

#include "support/test_folder.h"

namespace ovrin::test {

void ensureQtApp(const char* platform) {
    if (QApplication::instance()) return;
    // Qt reads this variable while the application is constructed, so it must be set first.
    setenv("QT_QPA_PLATFORM", platform, 1);
    // QApplication refers to argc and argv for its whole life, so both are static.
    static int argc = 1;
    static char arg0[] = "chrome_tests";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
}

bool fire(FakeTimer::State& s) {
    if (!s.active || !s.fire) return false;
    // The state is cleared before the callback runs, so a callback that starts the timer again
    // keeps its new shot.
    auto f = std::move(s.fire);
    s.fire = nullptr;
    s.active = false;
    f();
    return true;
}

viewer::ViewerUIModel sampleModel(int displays) {
    viewer::ViewerUIModel m;
    m.toolbar = {
        {"quality", "画质", false, std::nullopt},
        {"keys", "按键", false, std::nullopt},
        {"game", "游戏", true, 1501u},
        {"audio", "声音", true, 1503u},
        {"stats", "统计", false, 1507u},
        {"fullscreen", "全屏", false, 1500u},
        {"more", "更多", false, std::nullopt},
    };
    m.panel = {
        {"quality", "画质", false, std::nullopt}, {"game", "游戏", false, 1501u},
        {"stats", "统计", true, 1507u},           {"minimize", "最小化", false, 1700u},
        {"disconnect", "断开", false, 1701u},     {"more", "更多", false, std::nullopt},
    };
    for (int i = 0; i < displays; ++i) {
        const std::string n = std::to_string(i + 1);
        // Ids follow the index: two displays give 1600 and 1601, and the first is the current one.
        m.displays.push_back(
            {"显示器 " + n, n, "内建显示器 " + n, 1600u + static_cast<uint32_t>(i), i == 0});
    }
    return m;
}

QImage grabAndSave(QWidget* w, const std::string& name) {
    QImage img = w->grab().toImage();
    img.save(testPicture("chrome-" + name).c_str());
    return img;
}

}  // namespace ovrin::test

// Fontconfig keeps caches for the life of the process, which the leak checker of the sanitizer
// build reports at exit; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
