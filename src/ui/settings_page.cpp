#include <QWidget>

#include "ui/main_view.h"
#include "ui/pages.h"

namespace ovrin::ui {

QWidget* make_settings_page(MainView& view) {
    auto* page = new QWidget(&view);
    page->setObjectName("page-settings");
    return page;
}

}  // namespace ovrin::ui
