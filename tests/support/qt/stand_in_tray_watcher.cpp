/*
 * Keeps a list of tray items that programs register over a private bus, and sends calls back to
 * them. Registrations arrive on the bus's thread and the test reads the list from its own, so a
 * mutex guards it. PrivateBus owns the service object; a plain pointer kept here gives the test
 * access to the list.
 */
#include "support/qt/stand_in_tray_watcher.h"

#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <mutex>

#include "support/qt/private_bus.h"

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
    // A host is reported from the start, so a program that checks for one before showing its icon
    // finds it.
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    QStringList registered() const {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so callers can walk it while new items arrive.
        return items;
    }

    mutable std::mutex mutex;
    QStringList items;

  public slots:
    void RegisterStatusNotifierItem(const QString& item) {
        std::lock_guard lock(mutex);
        // Items are kept in order of arrival; one that registers twice is listed twice, and none
        // is removed.
        items << item;
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

}  // namespace

struct StandInTrayWatcher::Parts {
    WatcherService* service = nullptr;  // owned by the bus
    std::unique_ptr<PrivateBus> bus;
};

StandInTrayWatcher::StandInTrayWatcher() : parts_(std::make_unique<Parts>()) {}

StandInTrayWatcher::~StandInTrayWatcher() = default;

std::unique_ptr<StandInTrayWatcher> StandInTrayWatcher::start(const std::filesystem::path& socket,
                                                              std::string* why) {
    std::unique_ptr<StandInTrayWatcher> self(new StandInTrayWatcher);
    auto& p = *self->parts_;
    auto watcher = std::make_unique<WatcherService>();
    p.service = watcher.get();
    // Properties are exported along with the slots, because the item list and the host flag are
    // read as D-Bus properties.
    p.bus =
        PrivateBus::start(socket,
                          {std::move(watcher), path, service,
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties},
                          why);
    if (!p.bus) return nullptr;
    return self;
}

const std::string& StandInTrayWatcher::address() const {
    return parts_->bus->address();
}

std::vector<std::string> StandInTrayWatcher::items() const {
    std::vector<std::string> out;
    for (const auto& item : parts_->service->registered()) out.push_back(item.toStdString());
    return out;
}

bool StandInTrayWatcher::click(const std::string& item, const std::string& method, int x,
                               int y) const {
    // The item string is used as the destination bus name, so it should be one that items()
    // returned.
    auto call = QDBusMessage::createMethodCall(QString::fromStdString(item), "/StatusNotifierItem",
                                               "org.kde.StatusNotifierItem",
                                               QString::fromStdString(method));
    call << x << y;
    // Sent without waiting for a reply: true means the message was queued, not that the item acted
    // on it.
    return parts_->bus->connection().send(call);
}

}  // namespace ovrin::test

#include "stand_in_tray_watcher.moc"
