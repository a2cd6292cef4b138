#include "support/qt/stand_in_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>

#include "support/process.h"

namespace ovrin::test {

namespace {

constexpr auto path = "/org/freedesktop/portal/desktop";
constexpr auto interface = "org.freedesktop.portal.Settings";

class SettingsService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    std::atomic<unsigned> scheme{0};

  public slots:
    QDBusVariant ReadOne(const QString& ns, const QString& key) {
        if (ns != "org.freedesktop.appearance" || key != "color-scheme")
            return QDBusVariant(QVariant(0u));
        return QDBusVariant(QVariant(uint(scheme.load())));
    }
};

}  // namespace

struct StandInPortal::Parts {
    std::unique_ptr<Process> daemon;
    std::string address;
    QString connection;
    QThread thread;
    SettingsService* service = nullptr;
};

StandInPortal::StandInPortal() : parts_(std::make_unique<Parts>()) {}

StandInPortal::~StandInPortal() {
    if (parts_->service) QDBusConnection(parts_->connection).unregisterObject(path);
    QDBusConnection::disconnectFromBus(parts_->connection);
    parts_->thread.quit();
    parts_->thread.wait();
    delete parts_->service;
}

std::unique_ptr<StandInPortal> StandInPortal::start(const std::filesystem::path& socket,
                                                    unsigned scheme, std::string* why) {
    std::unique_ptr<StandInPortal> self(new StandInPortal);
    auto& p = *self->parts_;
    p.daemon = Process::start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=1", "--address=unix:path=" + socket.string()});
    if (!p.daemon || !p.daemon->waitForOutput("unix:", std::chrono::seconds(10))) {
        *why = "dbus-daemon did not start: " + (p.daemon ? p.daemon->stderrText() : "");
        return nullptr;
    }
    p.address = "unix:path=" + socket.string();
    p.connection = "stand-in-portal-" + QString::fromStdString(socket.string());
    p.thread.start();
    p.service = new SettingsService;
    p.service->scheme = scheme;
    p.service->moveToThread(&p.thread);
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(p.address), p.connection);
    if (!bus.isConnected() ||
        !bus.registerObject(path, p.service, QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        *why = "the portal's service could not be registered";
        return nullptr;
    }
    return self;
}

const std::string& StandInPortal::address() const {
    return parts_->address;
}

bool StandInPortal::set_scheme(unsigned scheme, bool announce) {
    parts_->service->scheme = scheme;
    if (!announce) return true;
    auto changed = QDBusMessage::createSignal(path, interface, "SettingChanged");
    changed << QString("org.freedesktop.appearance") << QString("color-scheme")
            << QVariant::fromValue(QDBusVariant(QVariant(uint(scheme))));
    return QDBusConnection(parts_->connection).send(changed);
}

}  // namespace ovrin::test

#include "stand_in_portal.moc"
