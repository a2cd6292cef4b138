/*
 * Decides between light and dark and applies the result to the theme. A fixed setting decides
 * alone; the system setting asks a ColorSchemeSource, here one that reads the desktop portal over
 * D-Bus. follow_system_appearance ties it together: it registers the source, applies the current
 * setting, then watches for changes and reads the preference again at each one.
 */
#include "ui/appearance.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QObject>

#include "ui/state.h"
#include "ui/theme.h"

namespace ovrin::ui {

namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto settingsInterface = "org.freedesktop.portal.Settings";
constexpr auto appearanceNamespace = "org.freedesktop.appearance";
constexpr auto colorSchemeKey = "color-scheme";

// Portals wrap the value in one or two variants depending on their version (Read gives
// v(v(u)), ReadOne v(u)).
uint unwrap(QVariant v) {
    // Unwraps at most three layers. A Read reply v(v(u)) holding 1 takes two rounds and gives 1; a
    // value that is not a number gives 0, which prefers_dark reports as false.
    for (int depth = 0;
         depth < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    uint value = v.toUInt(&ok);
    return ok ? value : 0;
}

// QObject must stay the first base class, as moc requires. The class lives in this source file,
// hence the appearance.moc include at the end.
class PortalColorScheme : public QObject, public ColorSchemeSource {
    Q_OBJECT
  public:
    explicit PortalColorScheme(const std::string& address)
        : bus_(address.empty() ? QDBusConnection::sessionBus()
                               : QDBusConnection::connectToBus(QString::fromStdString(address),
                                                               QStringLiteral("ovrin-portal"))) {}

    // Asks the portal anew on each call and caches nothing. A missing bus, an absent portal, an
    // error or an empty reply all count as not dark.
    bool prefers_dark() override {
        if (!bus_.isConnected()) return false;
        QDBusInterface settings(portalService, portalPath, settingsInterface, bus_);
        if (!settings.isValid()) return false;
        // Limits each blocking call to 500 ms, so ReadOne followed by Read can wait for about one
        // second.
        settings.setTimeout(500);
        QDBusMessage reply = settings.call("ReadOne", appearanceNamespace, colorSchemeKey);
        // A portal without ReadOne answers with an error, and the older Read is tried then.
        if (reply.type() != QDBusMessage::ReplyMessage)
            reply = settings.call("Read", appearanceNamespace, colorSchemeKey);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
        return unwrap(reply.arguments().first()) == 1;
    }

    // A later call replaces the callback but does not subscribe twice. If subscribing fails,
    // watching_ stays false and the next call tries again.
    void watch(std::function<void()> on_change) override {
        on_change_ = std::move(on_change);
        if (!bus_.isConnected() || watching_) return;
        watching_ = bus_.connect(portalService, portalPath, settingsInterface, "SettingChanged",
                                 this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    }

  private slots:
    // The portal sends this signal for other settings too, hence the filter. The new value is
    // ignored because the callback is expected to query again.
    void settingChanged(const QString& ns, const QString& key, const QDBusVariant&) {
        if (ns == appearanceNamespace && key == colorSchemeKey && on_change_) on_change_();
    }

  private:
    QDBusConnection bus_;
    std::function<void()> on_change_;
    bool watching_ = false;
};

}  // namespace

std::unique_ptr<ColorSchemeSource> portal_color_scheme(const std::string& bus_address) {
    return std::make_unique<PortalColorScheme>(bus_address);
}

// The source is asked only for the System setting; without a source, that setting resolves to
// light.
bool resolve_dark(core::Appearance appearance, ColorSchemeSource* system) {
    switch (appearance) {
        case core::Appearance::Light:
            return false;
        case core::Appearance::Dark:
            return true;
        case core::Appearance::System:
            break;
    }
    return system && system->prefers_dark();
}

void apply_appearance(core::Appearance appearance, ColorSchemeSource* system) {
    theme::Theme::instance().set_mode(resolve_dark(appearance, system));
}

namespace {
// Not owned: whoever registers the source keeps it alive while it is registered.
ColorSchemeSource* g_system = nullptr;
}  // namespace

ColorSchemeSource* system_color_scheme() {
    return g_system;
}

void set_system_color_scheme(ColorSchemeSource* source) {
    g_system = source;
}

// The callback keeps a reference to the state and the raw source pointer, so both must outlive the
// watch. It reads the setting when a change arrives, so a later switch to or from System is
// respected.
void follow_system_appearance(AppState& state, ColorSchemeSource* source) {
    set_system_color_scheme(source);
    apply_appearance(state.config.ui.appearance, source);
    if (!source) return;
    // A fixed choice is not touched by changes of the desktop's preference.
    source->watch([&state, source] {
        if (state.config.ui.appearance == core::Appearance::System)
            apply_appearance(core::Appearance::System, source);
    });
}

}  // namespace ovrin::ui

#include "appearance.moc"
