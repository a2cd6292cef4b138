#pragma once
// The UI test harness. Linking `ovrin_ui_harness` gives the test program one QApplication for
// the whole run (platform "offscreen"; `ovrin_ui_harness_xvfb` starts a private Xvfb and uses
// "xcb" instead), with the CJK font loaded so Chinese text renders. Tests derive their fixture
// from `UiTest`, which gives each test a fresh temporary HOME with XDG_CONFIG_HOME,
// XDG_STATE_HOME, XDG_DATA_HOME and XDG_CACHE_HOME inside it, so config.json starts absent.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QRect>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovrin::ui::test {

QApplication& app();

// Runs the event loop until `pred` holds or `limit` passes; returns whether it holds.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
// Runs the event loop for events already posted (no waiting).
void process_events();

// The pixel of `rect` in `image` that differs most from `background` (the ink of text or a
// glyph drawn on it).
QColor ink_of(const QImage& image, const QRect& rect, const QColor& background);
// Saves `image` as `name`.png in $OVRIN_SCREENS when that is set (pictures to look at).
void keep_screen(const QImage& image, const std::string& name);

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& home() const { return home_; }
    // Where core::Config keeps its file for this test.
    std::filesystem::path config_file() const;

  private:
    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace ovrin::ui::test
