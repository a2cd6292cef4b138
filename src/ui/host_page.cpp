#include <QWidget>

#include "ui/main_view.h"
#include "ui/pages.h"

namespace ovrin::ui {

QWidget* make_host_page(MainView& view) {
    auto* page = new QWidget(&view);
    page->setObjectName("page-host");
    return page;
}

}  // namespace ovrin::ui
