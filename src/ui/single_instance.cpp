#include "ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cstdio>

#include "base/paths.h"

namespace ovrin::ui {

namespace {

constexpr QByteArrayView openRequest = "open\n";
// Enough for a peer on a loaded machine; a live instance answers within milliseconds.
constexpr int connectTimeoutMs = 2000;
constexpr int readTimeoutMs = 5000;

}  // namespace

QString instance_socket_path() {
    auto dir = stateDir();
    ensurePrivateDir(dir);
    return QString::fromStdString((dir / "instance").string());
}

bool ask_running_instance(const QString& path, bool open_window) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(connectTimeoutMs)) return false;
    bool sent = true;
    if (open_window) {
        socket.write(openRequest.data(), openRequest.size());
        sent = socket.waitForBytesWritten(connectTimeoutMs);
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return sent;
}

InstanceServer::~InstanceServer() = default;

std::unique_ptr<InstanceServer> InstanceServer::listen(const QString& path,
                                                       std::function<void()> on_open) {
    std::unique_ptr<InstanceServer> self(new InstanceServer);
    self->on_open_ = std::move(on_open);
    self->server_ = std::make_unique<QLocalServer>();
    self->server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!self->server_->listen(path)) {
        // A socket file without a listener is left from an earlier run that did not end cleanly.
        QLocalServer::removeServer(path);
        if (!self->server_->listen(path)) {
            std::fprintf(stderr, "single instance: %s\n",
                         self->server_->errorString().toStdString().c_str());
            return nullptr;
        }
    }
    auto* server = self->server_.get();
    auto* raw = self.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server, raw] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            auto read = [peer, raw] {
                // One short line is all a peer ever says; more is not read.
                if (!peer->canReadLine() && peer->bytesAvailable() < 64) return;
                QByteArray line = peer->readLine(64);
                peer->disconnectFromServer();
                if (line == openRequest && raw->on_open_) raw->on_open_();
            };
            QObject::connect(peer, &QLocalSocket::readyRead, peer, read);
            // A peer that says nothing is dropped.
            QTimer::singleShot(readTimeoutMs, peer, [peer] { peer->abort(); });
            // What arrived with the connection itself.
            if (peer->bytesAvailable() > 0) read();
        }
    });
    return self;
}

}  // namespace ovrin::ui
