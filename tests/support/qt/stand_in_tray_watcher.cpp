#include "support/qt/stand_in_tray_watcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <mutex>

#include "support/process.h"

namespace ovrin::test {

namespace {

constexpr auto path = "/StatusNotifierWatcher";
constexpr auto service = "org.kde.StatusNotifierWatcher";

class WatcherService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered)

  public:
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    QStringList registered() const {
        std::lock_guard lock(mutex);
        return items;
    }

    mutable std::mutex mutex;
    QStringList items;

  public slots:
    void RegisterStatusNotifierItem(const QString& item) {
        std::lock_guard lock(mutex);
        items << item;
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

}  // namespace

struct StandInTrayWatcher::Parts {
    std::unique_ptr<Process> daemon;
    std::string address;
    QString connection;
    QThread thread;
    WatcherService* service = nullptr;
};

StandInTrayWatcher::StandInTrayWatcher() : parts_(std::make_unique<Parts>()) {}

StandInTrayWatcher::~StandInTrayWatcher() {
    if (parts_->service) QDBusConnection(parts_->connection).unregisterObject(path);
    QDBusConnection::disconnectFromBus(parts_->connection);
    parts_->thread.quit();
    parts_->thread.wait();
    delete parts_->service;
}

std::unique_ptr<StandInTrayWatcher> StandInTrayWatcher::start(const std::filesystem::path& socket,
                                                              std::string* why) {
    std::unique_ptr<StandInTrayWatcher> self(new StandInTrayWatcher);
    auto& p = *self->parts_;
    p.daemon = Process::start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=1", "--address=unix:path=" + socket.string()});
    if (!p.daemon || !p.daemon->waitForOutput("unix:", std::chrono::seconds(10))) {
        *why = "dbus-daemon did not start: " + (p.daemon ? p.daemon->stderrText() : "");
        return nullptr;
    }
    p.address = "unix:path=" + socket.string();
    p.connection = "stand-in-tray-" + QString::fromStdString(socket.string());
    p.thread.start();
    p.service = new WatcherService;
    p.service->moveToThread(&p.thread);
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(p.address), p.connection);
    if (!bus.isConnected() ||
        !bus.registerObject(
            path, p.service,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
        !bus.registerService(service)) {
        *why = "the tray watcher's service could not be registered";
        return nullptr;
    }
    return self;
}

const std::string& StandInTrayWatcher::address() const {
    return parts_->address;
}

std::vector<std::string> StandInTrayWatcher::items() const {
    std::vector<std::string> out;
    for (const auto& item : parts_->service->registered()) out.push_back(item.toStdString());
    return out;
}

bool StandInTrayWatcher::click(const std::string& item, const std::string& method, int x,
                               int y) const {
    auto call = QDBusMessage::createMethodCall(QString::fromStdString(item), "/StatusNotifierItem",
                                               "org.kde.StatusNotifierItem",
                                               QString::fromStdString(method));
    call << x << y;
    return QDBusConnection(parts_->connection).send(call);
}

}  // namespace ovrin::test

#include "stand_in_tray_watcher.moc"
