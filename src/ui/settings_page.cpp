#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "core/config.h"
#include "ui/appearance.h"
#include "ui/main_view.h"
#include "ui/page_parts.h"
#include "ui/pages.h"
#include "ui/settings_rows.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {

namespace {

using namespace parts;

const std::array<const char*, 3> appearanceLabels = {"跟随系统", "浅色", "深色"};

class SettingsPage : public QWidget {
  public:
    SettingsPage(MainView& view, QWidget* parent)
        : QWidget(parent), view_(view), st_(view.app_state()) {
        setObjectName("page-settings");
        auto* v = column(this, 1.25);
        v->addWidget(section_header("设置", "保存在本机，下次启动沿用"));

        auto* look = new QWidget;
        auto* lv = column(look, 0.5);
        lv->addWidget(section_label("外观"));
        auto* look_card = card();
        look_card->layout()->addWidget(setting_row(
            "主题", "浅色或深色；跟随系统时随系统设置自动切换", build_appearance_choice(), true));
        lv->addWidget(look_card);
        v->addWidget(look);

        auto* session = new QWidget;
        auto* sv = column(session, 0.5);
        auto* heading = new QWidget;
        auto* hh = new QHBoxLayout(heading);
        hh->setContentsMargins(rem(0.25), 0, rem(0.25), 0);
        hh->setSpacing(rem(0.5));
        auto* title = section_label("远程会话");
        title->setContentsMargins(0, 0, 0, 0);
        hh->addWidget(title, 0, Qt::AlignBaseline);
        auto* note = text("下次连接生效，会话中可在工具条里改");
        bind_style(note, [] {
            return QStringLiteral("QLabel { font-size: 12px; color: %1; }")
                .arg(color("muted.foreground", 0.75));
        });
        hh->addWidget(note, 0, Qt::AlignBaseline);
        hh->addStretch(1);
        sv->addWidget(heading);
        sv->addWidget(build_rows(OptionSection::Session));
        v->addWidget(session);

        auto* program = new QWidget;
        auto* pv = column(program, 0.5);
        pv->addWidget(section_label("程序"));
        pv->addWidget(build_rows(OptionSection::Program));
        v->addWidget(program);
        v->addStretch(1);

        observer_ = st_.observe([this] { sync(); });
        connect(&theme::Theme::instance(), &theme::Theme::changed, this, [this] { sync(); });
        sync();
    }
    ~SettingsPage() override { st_.unobserve(observer_); }

    void sync() {
        // Settings travel with a session: none changes while one runs.
        const bool locked = st_.session.has_value();
        for (size_t i = 0; i < switches_.size(); ++i) {
            switches_[i]->setChecked(optionRows[i].get(st_.config));
            switches_[i]->setEnabled(!locked);
        }
        const size_t chosen = size_t(st_.config.ui.appearance);
        const bool dark = theme::Theme::instance().is_dark();
        for (size_t i = 0; i < segments_.size(); ++i) {
            const bool selected = i == chosen;
            auto* s = segments_[i];
            s->setChecked(selected);
            // The chosen segment takes no clicks.
            s->setCursor(selected ? Qt::ArrowCursor : Qt::PointingHandCursor);
            const QString sheet =
                selected ? QStringLiteral(
                               "QPushButton { color: %1; background-color: %2; border: none; "
                               "border-radius: 4px; padding: 0 %3px; font-size: %4px; }")
                               .arg(color("foreground"), color(dark ? "secondary.active.background"
                                                                    : "popover.background"))
                               .arg(rem(0.625))
                               .arg(rem(0.875))
                         : QStringLiteral(
                               "QPushButton { color: %1; background: transparent; border: none; "
                               "border-radius: 4px; padding: 0 %2px; font-size: %3px; } "
                               "QPushButton:hover { color: %4; }")
                               .arg(color("muted.foreground"))
                               .arg(rem(0.625))
                               .arg(rem(0.875))
                               .arg(color("foreground"));
            if (s->styleSheet() != sheet) s->setStyleSheet(sheet);
        }
    }

  private:
    QWidget* build_appearance_choice() {
        auto* group = new QFrame;
        group->setObjectName("appearance-choice");
        group->setAttribute(Qt::WA_StyledBackground, true);
        bind_style(group, [] {
            return QStringLiteral(
                       "QFrame#appearance-choice { background-color: %1; border: 1px solid %2; "
                       "border-radius: 6px; }")
                .arg(color("muted.background"), color("border"));
        });
        auto* h = new QHBoxLayout(group);
        h->setContentsMargins(3, 3, 3, 3);  // 2 px inside the 1 px border
        h->setSpacing(2);
        for (size_t i = 0; i < appearanceLabels.size(); ++i) {
            auto* s = new QPushButton(appearanceLabels[i]);
            s->setObjectName(QStringLiteral("appearance-choice-%1").arg(i));
            s->setCheckable(true);
            s->setFixedHeight(24);
            connect(s, &QPushButton::clicked, this, [this, i] {
                if (size_t(st_.config.ui.appearance) != i) set_appearance(uint8_t(i));
                sync();
            });
            segments_.push_back(s);
            h->addWidget(s);
        }
        return group;
    }

    void set_appearance(uint8_t a) {
        st_.update([a](AppState& s) {
            s.config.ui.appearance = core::Appearance(a);
            s.config.save();
        });
        apply_appearance(core::Appearance(a), nullptr);
    }

    QWidget* build_rows(OptionSection section) {
        auto* c = card();
        bool first = true;
        for (size_t i = 0; i < optionRows.size(); ++i) {
            const OptionRow& row = optionRows[i];
            if (row.section != section) continue;
            auto* sw = new QCheckBox;
            sw->setObjectName(row.id);
            connect(sw, &QCheckBox::clicked, this, [this, i](bool on) {
                st_.update([&](AppState& s) {
                    optionRows[i].set(s.config, on);
                    s.config.save();
                });
            });
            switches_.push_back(sw);
            c->layout()->addWidget(setting_row(row.label, row.description, sw, first));
            first = false;
        }
        return c;
    }

    MainView& view_;
    AppState& st_;
    AppState::ObserverId observer_ = 0;
    std::vector<QCheckBox*> switches_;  // in the order of optionRows
    std::vector<QPushButton*> segments_;
};

}  // namespace

QWidget* make_settings_page(MainView& view) {
    return new SettingsPage(view, &view);
}

}  // namespace ovrin::ui
