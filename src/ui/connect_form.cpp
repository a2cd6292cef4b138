#include <QWidget>

#include "ui/main_view.h"
#include "ui/pages.h"

namespace ovrin::ui {

QWidget* make_connect_form(MainView& view) {
    auto* form = new QWidget(&view);
    form->setObjectName("connect-form");
    return form;
}

}  // namespace ovrin::ui
