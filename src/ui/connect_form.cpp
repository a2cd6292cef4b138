/*
 * Works out the stream that the chosen settings would give, and builds the form where the user
 * picks those settings. Choices made on the widgets wired here go through `AppState::update` into
 * the state or the saved configuration. The way back is the `sync` closure, run on
 * `MainView::synced`, which reads the state and brings the widgets in line with it. Both
 * directions depend on `state.session`: while it is set, the inputs are disabled and the
 * disconnect button replaces the connect button. `sync` calls `estimate` afresh on each run, so
 * the footer line and the hints follow the settings and the typed address.
 */
#include "ui/connect_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "ui/kit.h"
#include "ui/main_view.h"
#include "ui/pages.h"
#include "ui/state.h"

namespace ovrin::ui {

namespace {

// Indexed by the segment number of the fps group in `make_connect_form`, so the values and the
// labels there must keep the same order: segment 2 reads "90" and stores kFps[2], which is 90.
constexpr std::array<uint16_t, 5> kFps = {30, 60, 90, 120, 144};
// Equal to 2560×1600, and the comparisons with it are strict: 2560×1600 itself does not count as
// 4K, while 3200×1800 (5760000 pixels) does.
constexpr uint64_t kFourK = 4096000;  // pixels above which a stream counts as 4K

// HEVC pays at 4K only where the host encodes it in hardware (VAAPI); in software x265 is far
// slower than x264. Figures per 3840×2160 frame on 8 cores, as bench_encode measures them.
const char* const kHintH264At4k =
    "提示：4K 建议用 HEVC，前提是被控端有 VAAPI 硬件编码；软件编码 4K 一帧 x264 约 25 ms，x265 约 "
    "170 ms。";
const char* const kHintNoHevc = "这台电脑不能解码 HEVC（显卡不支持 HEVC 硬件解码）：请改用 H.264。";
const char* const kHintHighRate = "码率很高：需要千兆有线网络。Wi-Fi 下建议「超清」或更低。";

// The box the picture must fit in, 16:9 for each preset. Native gives nullopt, which `estimate`
// takes as no limit, so the display's own size stands.
std::optional<std::pair<uint32_t, uint32_t>> preset_size(core::Resolution r) {
    switch (r) {
        case core::Resolution::R2160:
            return std::pair{3840u, 2160u};
        case core::Resolution::R1944:
            return std::pair{3456u, 1944u};
        case core::Resolution::R1800:
            return std::pair{3200u, 1800u};
        case core::Resolution::R1440:
            return std::pair{2560u, 1440u};
        case core::Resolution::R1080:
            return std::pair{1920u, 1080u};
        case core::Resolution::R720:
            return std::pair{1280u, 720u};
        case core::Resolution::Native:
            break;
    }
    return std::nullopt;
}

// Bits per pixel of each frame, which `estimate` multiplies by the pixel count and the frame rate.
// Custom has no factor: `estimate` takes the typed bitrate for it and does not come here, so the
// 0.0 is not used.
double quality_factor(core::Quality q) {
    switch (q) {
        case core::Quality::Smooth:
            return 0.04;
        case core::Quality::High:
            return 0.08;
        case core::Quality::Ultra:
            return 0.15;
        case core::Quality::Original:
            return 0.3;
        case core::Quality::Custom:
            break;
    }
    return 0.0;
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// The size is settled first because the automatic codec choice and the preset bitrates depend on
// the pixel count; the hints come last because they look at codec, size and bitrate together. The
// result depends on the arguments alone.
Estimate estimate(const core::Settings& settings,
                  std::optional<std::pair<uint32_t, uint32_t>> native, uint8_t hevc_decode) {
    const auto [nw, nh] = native.value_or(std::pair{2560u, 1440u});
    Estimate e;
    e.width = nw;
    e.height = nh;
    // A display with a zero side skips the scaling, which would otherwise divide by zero. Its size
    // then stays as given, and a preset quality ends at the 3000 kbps floor.
    if (auto preset = preset_size(settings.resolution); preset && nw > 0 && nh > 0) {
        // The smaller ratio keeps the whole picture inside the box with its proportions, and the
        // 1.0 stops a small display from being enlarged. A 3840×2400 display under R1080 gives
        // min(0.5, 0.45, 1.0) = 0.45, hence 1728×1080.
        const double s = std::min({double(preset->first) / nw, double(preset->second) / nh, 1.0});
        e.width = static_cast<uint32_t>(std::round(s * nw));
        e.height = static_cast<uint32_t>(std::round(s * nh));
    }
    // One side is widened before multiplying, so the product is computed in 64 bits and cannot
    // wrap at 32.
    const uint64_t pixels = uint64_t{e.width} * e.height;
    switch (settings.codec) {
        case core::Codec::Hevc:
            e.hevc = true;
            break;
        case core::Codec::H264:
            e.hevc = false;
            break;
        case core::Codec::Auto:
            // A decoder not yet probed (2) passes as well as a confirmed one (1), so the automatic
            // estimate can turn from HEVC to H.264 once the probe answers 0.
            e.hevc = hevc_decode != 0 && pixels > kFourK;
            break;
    }
    if (settings.quality == core::Quality::Custom) {
        // Out-of-range numbers are pulled in, not refused: 1 gives 2000 kbps and 1000 gives 400000
        // kbps.
        e.kbps = std::clamp<uint32_t>(settings.custom_mbps, 2, 400) * 1000;
    } else {
        // 2560×1440 at 120 fps in Ultra is 3686400 × 120 × 0.15 / 1000 = 66355.2, cut to 66355
        // kbps and shown as 66 Mbit/s.
        const double raw = double(pixels) * settings.fps * quality_factor(settings.quality) / 1000;
        // Clamped while still a double, so the conversion to uint32_t gets a value that fits
        // whatever the size and frame rate.
        e.kbps = static_cast<uint32_t>(std::clamp(std::trunc(raw), 3000.0, 400000.0));
    }
    // This hint needs H.264 and the next one needs HEVC, so at most two of the three can appear
    // together.
    if (!e.hevc && pixels > kFourK) e.hints.emplace_back(kHintH264At4k);
    // Only an outright choice of HEVC gets here, because the automatic choice needs a non-zero
    // `hevc_decode`.
    if (e.hevc && hevc_decode == 0) e.hints.emplace_back(kHintNoHevc);
    if (e.kbps > 150000) e.hints.emplace_back(kHintHighRate);
    e.line = "预计 " + std::to_string(e.width) + "×" + std::to_string(e.height) + " @ " +
             std::to_string(settings.fps) + " fps  ·  " + (e.hevc ? "HEVC" : "H.264") + "  ·  约 " +
             std::to_string(std::lround(e.kbps / 1000.0)) + " Mbit/s";
    return e;
}

// Trims white space at both ends, drops a single leading '+', then reads digits. " +80 " gives 80,
// while "", "+", "+ 80", "8.5" and "-8" give nullopt. The 2 to 400 range is not checked here;
// callers clamp the result.
std::optional<uint32_t> parse_mbps(std::string_view text) {
    // `std::isspace` is undefined for negative values, which the bytes of non-ASCII text can be
    // where char is signed; hence the cast.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        // Tested after each digit, so the value going into the next step is at most 4294967295 and
        // ten times that still fits in 64 bits. However long the input is, the sum cannot wrap
        // round to a small number.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Lays out the rows and the footer, then wires the signals, then defines `sync` and runs it once.
// The text inputs and the selects belong to `view`, which must have created them before this call.
// The closures hold `view` and `state` by reference, so both must outlive the form's connections.
QWidget* make_connect_form(MainView& view) {
    AppState& state = view.app_state();
    auto* form = kit::card(QStringLiteral("connect-form"), &view);
    auto* outer = new QVBoxLayout(form);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* rows = new QWidget(form);
    auto* rows_layout = new QVBoxLayout(rows);
    rows_layout->setContentsMargins(kit::rem(), kit::rem(), kit::rem(), kit::rem());
    rows_layout->setSpacing(kit::rem(0.75));
    outer->addWidget(rows);

    view.address_input->setFixedWidth(330);
    rows_layout->addWidget(kit::labeled_row(QStringLiteral("地址"), view.address_input));

    auto* password_box = new QWidget(rows);
    auto* password_layout = new QHBoxLayout(password_box);
    password_layout->setContentsMargins(0, 0, 0, 0);
    password_layout->setSpacing(kit::rem());
    view.password_input->setFixedWidth(210);
    auto* remember = new QCheckBox(QStringLiteral("记住密码"), password_box);
    remember->setObjectName("remember");
    password_layout->addWidget(view.password_input);
    password_layout->addWidget(remember);
    rows_layout->addWidget(kit::labeled_row(QStringLiteral("密码"), password_box));

    view.display_select->setFixedWidth(330);
    auto* display_row = kit::labeled_select(QStringLiteral("显示器"), view.display_select);
    display_row->setObjectName("display-row");
    {
        // It comes and goes as the address is typed: keep its room, so the rows below it never
        // jump under the pointer when it appears.
        QSizePolicy policy = display_row->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        display_row->setSizePolicy(policy);
    }
    rows_layout->addWidget(display_row);
    view.resolution_select->setFixedWidth(330);
    rows_layout->addWidget(kit::labeled_select(QStringLiteral("分辨率"), view.resolution_select));

    // These labels mirror `kFps`; a rate added to one must be added to the other at the same
    // place.
    auto* fps =
        new kit::SegmentedGroup(QStringLiteral("fps"), {"30", "60", "90", "120", "144"}, rows);
    rows_layout->addWidget(kit::labeled_row(QStringLiteral("帧率"), fps));
    auto* quality = new kit::SegmentedGroup(
        QStringLiteral("quality"),
        {QStringLiteral("流畅"), QStringLiteral("高清"), QStringLiteral("超清"),
         QStringLiteral("原画"), QStringLiteral("自定义")},
        rows);
    rows_layout->addWidget(kit::labeled_row(QStringLiteral("画质"), quality));

    auto* mbps_box = new QWidget(rows);
    auto* mbps_layout = new QHBoxLayout(mbps_box);
    mbps_layout->setContentsMargins(0, 0, 0, 0);
    mbps_layout->setSpacing(kit::rem(0.5));
    view.mbps_input->setFixedWidth(90);
    mbps_layout->addWidget(view.mbps_input);
    mbps_layout->addWidget(kit::text(QStringLiteral("Mbit/s（2–400）"), "muted.foreground"));
    auto* mbps_row = kit::labeled_row(QStringLiteral("码率"), mbps_box);
    mbps_row->setObjectName("mbps-row");
    // Not kept: it opens right under the quality choice that shows it, where the pointer is.
    rows_layout->addWidget(mbps_row);

    view.codec_select->setFixedWidth(330);
    rows_layout->addWidget(kit::labeled_select(QStringLiteral("编码"), view.codec_select));

    // One label for each hint `estimate` knows. `sync` fills them from the front and hides the
    // rest, so a label's place does not tell which warning it carries.
    std::array<QLabel*, 3> hints{};
    for (size_t i = 0; i < hints.size(); ++i) {
        hints[i] = kit::text({}, "warning.background", kit::rem(0.875), rows);
        hints[i]->setObjectName(QStringLiteral("hint-%1").arg(i));
        hints[i]->setWordWrap(true);
        rows_layout->addWidget(hints[i]);
    }

    // Footer: the line above it, then the state column and the button.
    outer->addWidget(kit::separator(form));
    auto* footer = new QWidget(form);
    footer->setObjectName("footer");
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(kit::rem(), kit::rem(0.75), kit::rem(), kit::rem(0.75));
    footer_layout->setSpacing(kit::rem());
    auto* column = new QWidget(footer);
    // With its width hint ignored, a long status text cannot widen the footer or push the buttons
    // out; the column takes the room left over and the wrapped labels grow downwards.
    column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(kit::rem(0.25));
    auto* estimate_line = kit::text({}, "muted.foreground", kit::rem(0.875), column);
    estimate_line->setObjectName("estimate");
    auto* session_state = kit::status_item("ring", {}, column);
    session_state->setObjectName("session-state");
    auto* session_text = kit::text({}, "muted.foreground", 0, column);
    session_text->setObjectName("session-status");
    session_text->setWordWrap(true);
    auto* status = kit::text({}, "muted.foreground", 0, column);
    status->setObjectName("status");
    status->setWordWrap(true);
    for (QWidget* w : {static_cast<QWidget*>(estimate_line), static_cast<QWidget*>(session_state),
                       static_cast<QWidget*>(session_text), static_cast<QWidget*>(status)})
        column_layout->addWidget(w);
    footer_layout->addWidget(column, 1);

    // Both buttons sit in the same row with the same width, and `sync` shows one of them at a
    // time, so the swap does not shift the column beside them.
    auto* connect_button = kit::button(QStringLiteral("连接"), "primary", footer);
    connect_button->setObjectName("connect");
    connect_button->setFixedWidth(112);
    auto* disconnect_button = kit::button(QStringLiteral("断开"), "danger", footer);
    disconnect_button->setObjectName("disconnect");
    disconnect_button->setFixedWidth(112);
    footer_layout->addWidget(connect_button, 0, Qt::AlignVCenter);
    footer_layout->addWidget(disconnect_button, 0, Qt::AlignVCenter);
    outer->addWidget(footer);

    // Tab follows the rows as they read, the checkbox right after the password it belongs to.
    const std::array<QWidget*, 11> tab_order = {view.address_input,
                                                view.password_input,
                                                remember,
                                                view.display_select,
                                                view.resolution_select,
                                                fps,
                                                quality,
                                                view.mbps_input,
                                                view.codec_select,
                                                connect_button,
                                                disconnect_button};
    // Each call puts one widget after its predecessor in the focus chain, so the pairs have to be
    // linked from front to back.
    for (size_t i = 1; i < tab_order.size(); ++i)
        QWidget::setTabOrder(tab_order[i - 1], tab_order[i]);

    // --- Wiring ---------------------------------------------------------------------------
    QObject::connect(remember, &QCheckBox::clicked, form, [&state](bool checked) {
        state.update([&](AppState& s) { s.remember = checked; });
    });
    // Drops an index outside `kFps`, and any choice made during a session, when the settings stay
    // as they are. The saved value reaches the buttons again through `sync`.
    QObject::connect(fps, &kit::SegmentedGroup::chosen, form, [&state](int i) {
        if (i < 0 || static_cast<size_t>(i) >= kFps.size() || state.session) return;
        state.update([&](AppState& s) {
            s.save([&](core::Config& c) { c.settings.fps = kFps[static_cast<size_t>(i)]; });
        });
    });
    // The segment number is cast straight to `core::Quality`, so the five labels must stand in the
    // order of the enumerators. The range check keeps the cast to the values 0 to 4.
    QObject::connect(quality, &kit::SegmentedGroup::chosen, form, [&state](int i) {
        if (i < 0 || i > 4 || state.session) return;
        state.update([&](AppState& s) {
            s.save([&](core::Config& c) { c.settings.quality = static_cast<core::Quality>(i); });
        });
    });
    QObject::connect(connect_button, &QAbstractButton::clicked, form,
                     [&view] { view.connect_clicked(); });
    QObject::connect(disconnect_button, &QAbstractButton::clicked, form, [&state] {
        // The session ends on its own thread; its end message brings the form back.
        if (state.session) state.session->ctl.stop->store(true);
    });

    // --- Sync: every widget above stays; only what differs changes ------------------------
    auto sync = [&view, &state, remember, display_row, fps, quality, mbps_row, hints, estimate_line,
                 session_state, session_text, status, connect_button, disconnect_button] {
        const auto& settings = state.settings_in_view();
        const bool busy = state.session.has_value();

        std::optional<std::pair<uint32_t, uint32_t>> native;
        // Looks for the real size of the remote display: the typed address must parse and belong
        // to a found host. The selected display is tried first, then the first one marked main. If
        // neither exists `native` stays empty and `estimate` assumes 2560×1440.
        if (auto target = view.parse_address_input()) {
            if (const auto* f = state.found_for(target->first, target->second)) {
                const wire::DisplayInfo* pick = nullptr;
                for (const auto& d : f->displays)
                    if (d.id == state.selected_display) pick = &d;
                if (!pick)
                    for (const auto& d : f->displays)
                        if (d.isMain && !pick) pick = &d;
                if (pick)
                    native = std::pair{static_cast<uint32_t>(pick->pixelWidth),
                                       static_cast<uint32_t>(pick->pixelHeight)};
            }
        }
        const Estimate e = estimate(settings, native, state.hevc);

        // The two segmented groups are not in this list; they are locked through `set_interactive`
        // below.
        for (QWidget* w :
             {static_cast<QWidget*>(view.address_input), static_cast<QWidget*>(view.password_input),
              static_cast<QWidget*>(remember), static_cast<QWidget*>(view.display_select),
              static_cast<QWidget*>(view.resolution_select),
              static_cast<QWidget*>(view.codec_select), static_cast<QWidget*>(view.mbps_input)})
            w->setEnabled(!busy);
        if (remember->isChecked() != state.remember) remember->setChecked(state.remember);
        display_row->setVisible(!view.display_ids.empty());

        // A configured rate that has no button, such as 75, gives -1 instead of an index; 90 gives
        // 2.
        const auto fps_at = std::find(kFps.begin(), kFps.end(), settings.fps);
        fps->set_selected(fps_at == kFps.end() ? -1 : static_cast<int>(fps_at - kFps.begin()));
        fps->set_interactive(!busy);
        quality->set_selected(static_cast<int>(settings.quality));
        quality->set_interactive(!busy);
        mbps_row->setVisible(settings.quality == core::Quality::Custom);
        // What the application on another display saved shows here too (the selects follow in
        // MainView), but a number being typed is left as it is.
        if (!view.mbps_input->hasFocus()) {
            // Compares by meaning, not by text: with 400 stored, a typed "500" clamps to 400 and
            // is left alone, while "abc" or "80" is replaced by the stored number.
            const auto typed = parse_mbps(view.mbps_input->text().toStdString());
            if (!typed || std::clamp<uint32_t>(*typed, 2, 400) != settings.custom_mbps)
                view.mbps_input->setText(QString::number(settings.custom_mbps));
        }

        // Labels beyond the current hints are emptied as well as hidden, so no old warning stays
        // in them.
        for (size_t i = 0; i < hints.size(); ++i) {
            const bool shown = i < e.hints.size();
            kit::set_plain(hints[i], shown ? qs(e.hints[i]) : QString());
            hints[i]->setVisible(shown);
        }

        estimate_line->setVisible(!busy);
        kit::set_plain(estimate_line, qs(e.line));
        session_state->setVisible(busy);
        // Hidden first, and shown again below only if there is a session with something to say.
        session_text->setVisible(false);
        if (busy) {
            const auto& session = *state.session;
            // Read once, so the state line, the fallback text and the button label agree even if
            // the session's thread sets the flag meanwhile.
            const bool connected = session.ctl.connected->load();
            if (connected) {
                session_state->set("success.background", QStringLiteral("会话进行中"));
            } else {
                session_state->set("ring",
                                   qs("正在连接 " + host_text(session.host, session.port) + "…"));
            }
            // The session's own text wins. The shortcut reminder stands in once connected; while
            // still connecting, an empty text leaves the line hidden.
            std::string text = session.ctl.status->get();
            if (text.empty() && connected)
                text = "远程窗口已打开。Ctrl+Alt+Shift+Q 断开，Ctrl+Alt+Shift+O 打开菜单。";
            kit::set_plain(session_text, qs(text));
            session_text->setVisible(!text.empty());
            disconnect_button->setText(connected ? QStringLiteral("断开") : QStringLiteral("取消"));
        }
        // Independent of the session: the last message stays on view for as long as the state
        // holds one, in the error colour for errors and muted otherwise.
        status->setVisible(state.status.has_value());
        if (state.status) {
            kit::set_text_color(status, state.status->kind == StatusMessage::Error
                                            ? "danger.background"
                                            : "muted.foreground");
            kit::set_plain(status, qs(state.status->text));
        }
        connect_button->setVisible(!busy);
        disconnect_button->setVisible(busy);
    };
    QObject::connect(&view, &MainView::synced, form, sync);
    // The first fill, since the connection above does nothing until the next `synced`.
    sync();
    return form;
}

}  // namespace ovrin::ui
