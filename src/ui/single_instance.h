#pragma once
// One application per user: the first instance listens on a local socket in the user's private
// state folder; a later plain `ovrin` connects, asks it to open its main window and ends. A
// window closed to the tray has no other way back when the tray is missing or out of reach.
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

namespace ovrin::ui {

// The socket's path: "instance" in the state folder, which is private to the user (0700).
QString instance_socket_path();

// Whether an instance listens at `path` (a stale socket file left by a crash counts as none);
// with `open_window` it is asked to open its main window.
bool ask_running_instance(const QString& path, bool open_window);

// Listens at `path`; every peer that sends "open" makes `on_open` run on the main thread.
// Nothing else is read from a peer.
class InstanceServer {
  public:
    ~InstanceServer();
    // None when the socket cannot be made (the application then runs without it).
    static std::unique_ptr<InstanceServer> listen(const QString& path,
                                                  std::function<void()> on_open);

  private:
    InstanceServer() = default;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> on_open_;
};

}  // namespace ovrin::ui
