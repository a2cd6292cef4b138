#pragma once
// A private session bus for a stand-in desktop service: a dbus-daemon of its own, and the
// service object on a thread of its own, so that a caller's blocking calls from the test's main
// thread (or from another process) are answered while the test waits.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <filesystem>
#include <memory>
#include <string>

namespace ovrin::test {

class PrivateBus {
  public:
    struct Service {
        std::unique_ptr<QObject> object;  // moved to the bus's thread; lives as long as the bus
        QString path;                     // where it is exported
        QString name;                     // the well-known name it claims
        QDBusConnection::RegisterOptions exports = QDBusConnection::ExportAllSlots;
    };

    // Listens at `socket` and exports `service` there; none (with the reason in `why`) when the
    // bus or the service cannot start.
    static std::unique_ptr<PrivateBus> start(const std::filesystem::path& socket, Service service,
                                             std::string* why);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus address for DBUS_SESSION_BUS_ADDRESS or QDBusConnection::connectToBus.
    const std::string& address() const;
    // The service's own connection, for calls and signals it sends.
    QDBusConnection connection() const;

    struct Parts;

  private:
    PrivateBus();
    std::unique_ptr<Parts> parts_;
};

}  // namespace ovrin::test
