#include "ui/main_view.h"

#include "ui/pages.h"

namespace ovrin::ui {

MainView::MainView(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName("main-view");
    build_main_frame(*this);
}

MainView::~MainView() = default;

}  // namespace ovrin::ui
