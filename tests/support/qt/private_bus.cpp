/*
 * Starts a dbus-daemon on a given socket and serves one object there from a separate thread. The
 * start method waits for the daemon, moves the object to the thread, then connects and registers
 * it. Teardown goes the other way: unregister, disconnect, stop the thread, delete the object.
 */
#include "support/qt/private_bus.h"

#include <QThread>
#include <chrono>

#include "support/process.h"

namespace ovrin::test {

struct PrivateBus::Parts {
    std::unique_ptr<Process> daemon;
    std::string address;
    QString connection;
    QThread thread;
    QString path;
    std::unique_ptr<QObject> service;
};

PrivateBus::PrivateBus() : parts_(std::make_unique<Parts>()) {}

PrivateBus::~PrivateBus() {
    // A start that failed early also ends here, when there may be no service yet.
    if (parts_->service) QDBusConnection(parts_->connection).unregisterObject(parts_->path);
    QDBusConnection::disconnectFromBus(parts_->connection);
    // The service's calls run on the thread: it ends before the service goes.
    parts_->thread.quit();
    parts_->thread.wait();
    parts_->service.reset();
}

std::unique_ptr<PrivateBus> PrivateBus::start(const std::filesystem::path& socket, Service service,
                                              std::string* why) {
    std::unique_ptr<PrivateBus> self(new PrivateBus);
    auto& p = *self->parts_;
    p.daemon = Process::start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=1", "--address=unix:path=" + socket.string()});
    // The daemon prints its address on standard output, so that text is the sign that it is up.
    if (!p.daemon || !p.daemon->waitForOutput("unix:", std::chrono::seconds(10))) {
        *why = "dbus-daemon did not start: " + (p.daemon ? p.daemon->stderrText() : "");
        return nullptr;
    }
    p.address = "unix:path=" + socket.string();
    // Qt keeps connections by name in the process; using the socket path keeps buses on different
    // sockets apart.
    p.connection = "private-bus-" + QString::fromStdString(socket.string());
    p.path = service.path;
    p.thread.start();
    p.service = std::move(service.object);
    p.service->moveToThread(&p.thread);
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(p.address), p.connection);
    // The object is registered before the name is claimed, so a client that sees the name finds
    // the object behind it.
    if (!bus.isConnected() || !bus.registerObject(p.path, p.service.get(), service.exports) ||
        !bus.registerService(service.name)) {
        *why = service.name.toStdString() + " could not be registered on the private bus";
        return nullptr;
    }
    return self;
}

const std::string& PrivateBus::address() const {
    return parts_->address;
}

QDBusConnection PrivateBus::connection() const {
    return QDBusConnection(parts_->connection);
}

}  // namespace ovrin::test
