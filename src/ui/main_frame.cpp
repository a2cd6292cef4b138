#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/main_view.h"
#include "ui/pages.h"

namespace ovrin::ui {

void build_main_frame(MainView& view) {
    auto* layout = new QVBoxLayout(&view);
    auto* pages = new QStackedWidget(&view);
    pages->setObjectName("pages");
    pages->addWidget(make_devices_page(view));
    pages->addWidget(make_host_page(view));
    pages->addWidget(make_settings_page(view));
    pages->addWidget(make_about_page(view));
    layout->addWidget(pages);
}

}  // namespace ovrin::ui
