/*
 * Answers colour scheme queries over a private bus and can signal a change of the value. The
 * service object is handed to PrivateBus, which runs it on its own thread, while a plain pointer
 * kept here lets the test change the value directly.
 */
#include "support/qt/stand_in_portal.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <atomic>

#include "support/qt/private_bus.h"

namespace ovrin::test {

namespace {

constexpr auto path = "/org/freedesktop/portal/desktop";
constexpr auto interface = "org.freedesktop.portal.Settings";

class SettingsService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    // Atomic because the test's thread writes it while the bus's thread reads it to answer calls.
    std::atomic<unsigned> scheme{0};

  public slots:
    QDBusVariant ReadOne(const QString& ns, const QString& key) {
        // Any other namespace or key is answered with 0 rather than a D-Bus error.
        if (ns != "org.freedesktop.appearance" || key != "color-scheme")
            return QDBusVariant(QVariant(0u));
        return QDBusVariant(QVariant(uint(scheme.load())));
    }
};

}  // namespace

struct StandInPortal::Parts {
    SettingsService* service = nullptr;  // owned by the bus
    std::unique_ptr<PrivateBus> bus;
};

StandInPortal::StandInPortal() : parts_(std::make_unique<Parts>()) {}

StandInPortal::~StandInPortal() = default;

std::unique_ptr<StandInPortal> StandInPortal::start(const std::filesystem::path& socket,
                                                    unsigned scheme, std::string* why) {
    std::unique_ptr<StandInPortal> self(new StandInPortal);
    auto& p = *self->parts_;
    auto service = std::make_unique<SettingsService>();
    service->scheme = scheme;
    // The pointer is taken before ownership moves to the bus, and is good for as long as the bus
    // lives.
    p.service = service.get();
    p.bus = PrivateBus::start(socket, {std::move(service), path, "org.freedesktop.portal.Desktop"},
                              why);
    if (!p.bus) return nullptr;
    return self;
}

const std::string& StandInPortal::address() const {
    return parts_->bus->address();
}

bool StandInPortal::set_scheme(unsigned scheme, bool announce) {
    // Stored before the signal goes out, so a reader that asks again on hearing it gets the new
    // value.
    parts_->service->scheme = scheme;
    if (!announce) return true;
    auto changed = QDBusMessage::createSignal(path, interface, "SettingChanged");
    changed << QString("org.freedesktop.appearance") << QString("color-scheme")
            << QVariant::fromValue(QDBusVariant(QVariant(uint(scheme))));
    return parts_->bus->connection().send(changed);
}

}  // namespace ovrin::test

#include "stand_in_portal.moc"
