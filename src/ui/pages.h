#pragma once
// The main window's pieces, each built for one MainView. The frame (title strip, sidebar,
// content column, status bar) stacks the four pages and shows the one AppState::page names;
// the devices page holds the connect form. Each builder lives in its own file.
class QWidget;

namespace ovrin::ui {

class MainView;

// Lays the frame out inside the view and creates the pages (main_frame.cpp).
void build_main_frame(MainView& view);

QWidget* make_devices_page(MainView& view);   // page 0 (devices_page.cpp)
QWidget* make_host_page(MainView& view);      // page 1 (host_page.cpp)
QWidget* make_settings_page(MainView& view);  // page 2 (settings_page.cpp)
QWidget* make_about_page(MainView& view);     // page 3 (about_page.cpp)
QWidget* make_connect_form(MainView& view);   // placed by the devices page (connect_form.cpp)

}  // namespace ovrin::ui
