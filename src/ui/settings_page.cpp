/*
 * Builds the settings page and keeps its controls equal to the stored configuration. The switches
 * are generated from `optionRows`, one card per section, while the appearance choice is built by
 * hand. A click writes to the configuration through the application state or the view; in the
 * other direction, an observer on the state runs `sync()`, which reads every control's value back.
 * `sync()` pairs switches with table rows by index alone, so the order in which the cards are
 * built matters.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "core/config.h"
#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/page_parts.h"
#include "ui/pages.h"
#include "ui/settings_rows.h"
#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {

namespace {

using namespace parts;

// Indexed by the numeric value of `core::Appearance`: the segment index is cast to the enum on a
// choice and back in `sync()`, so the order here has to match the enum's.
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
        // The heading row already has the 0.25 rem inset; keeping the label's own would indent
        // this title by 0.5 rem, out of line with the other sections.
        title->setContentsMargins(0, 0, 0, 0);
        hh->addWidget(title, 0, Qt::AlignBaseline);
        auto* note = kit::plain_label("下次连接生效，会话中可在工具条里改");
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

        // Registered only after the controls exist, since `sync()` dereferences `choice_` and
        // walks `switches_`.
        observer_ = st_.observe([this] { sync(); });
        sync();
    }
    // The observer captures `this`, so it must go before the page does. The state therefore has to
    // outlive the page.
    ~SettingsPage() override { st_.unobserve(observer_); }

    // Runs on state changes as well as after a choice, so it must not store anything. `setChecked`
    // emits no `clicked`, which is the signal that saves, so refreshing a switch doesn't write
    // back. The lock covers the Program switches too, but not the appearance choice.
    void sync() {
        // Settings travel with a session: none changes while one runs.
        const bool locked = st_.session.has_value();
        for (size_t i = 0; i < switches_.size(); ++i) {
            switches_[i]->setChecked(optionRows[i].get(st_.config));
            switches_[i]->setEnabled(!locked);
        }
        choice_->set_selected(int(st_.config.ui.appearance));
    }

  private:
    QWidget* build_appearance_choice() {
        choice_ = new kit::SegmentedGroup(
            "appearance-choice", {appearanceLabels[0], appearanceLabels[1], appearanceLabels[2]});
        // The selected segment takes no clicks, so a choice is always a change.
        connect(choice_, &kit::SegmentedGroup::chosen, this, [this](int index) {
            view_.set_appearance(core::Appearance(index));
            sync();
        });
        return choice_;
    }

    // Appends to `switches_` as it goes. The constructor builds Session first, giving indexes 0 to
    // 7, then Program, giving 8 and 9, which equals the table order only because the table lists
    // all Session rows before the Program ones. Mixing the sections there would make `sync()` show
    // one option's value on another's switch.
    QWidget* build_rows(OptionSection section) {
        auto* c = card();
        bool first = true;
        for (size_t i = 0; i < optionRows.size(); ++i) {
            const OptionRow& row = optionRows[i];
            if (row.section != section) continue;
            auto* sw = new kit::Switch;
            sw->setObjectName(row.id);
            // Captures the table index, not `row`, a reference local to the loop body.
            connect(sw, &QAbstractButton::clicked, this, [this, i](bool on) {
                st_.update([&](AppState& s) {
                    s.save([&](core::Config& c) { optionRows[i].set(c, on); });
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
    std::vector<kit::Switch*> switches_;  // in the order of optionRows
    kit::SegmentedGroup* choice_ = nullptr;
};

}  // namespace

QWidget* make_settings_page(MainView& view) {
    // The view becomes the Qt parent, so the page is deleted with it unless it is reparented.
    return new SettingsPage(view, &view);
}

}  // namespace ovrin::ui
