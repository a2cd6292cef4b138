#pragma once
// One application per user: the first instance listens on a local socket in the user's private
// state folder; a later plain `ovrin` connects, asks it to open its main window and ends, and a
// later `ovrin <host> …` hands its session request over and ends, so one window, one tray icon
// and one writer of the configuration remain.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/session.h"

class QLocalServer;

namespace ovrin::ui {

// The socket's path: "instance" in the state folder, which is private to the user (0700).
QString instance_socket_path();

// Whether an instance listens at `path` (a stale socket file left by a crash counts as none);
// with `open_window` it is asked to open its main window.
bool ask_running_instance(const QString& path, bool open_window);

// How the instance listening at a path answered a session hand-over.
struct HandOver {
    enum Outcome : uint8_t {
        NoAnswer,  // none listens, or it did not answer
        Taken,     // it opens the session
        Refused,   // it cannot (a session of its own runs): `reason` says why, in one line
    };
    Outcome outcome = NoAnswer;
    std::string reason;
};

// Hands `request` to the instance listening at `path` and waits for its answer.
HandOver hand_over_session(const QString& path, const core::SessionRequest& request);

// The one line a session hand-over sends (without its line break), and back. A line that is not
// a complete, well-formed request gives none.
std::string encode_session_request(const core::SessionRequest& request);
std::optional<core::SessionRequest> decode_session_request(std::string_view line);

// Listens at `path`; every peer that sends "open" makes `on_open` run on the main thread, every
// peer that hands over a session request makes `on_session` run with it. Nothing else is read
// from a peer.
class InstanceServer {
  public:
    // Takes a handed-over request (none) or refuses it with the one line that tells the user
    // why; the peer gets that answer.
    using OnSession = std::function<std::optional<std::string>(core::SessionRequest)>;

    ~InstanceServer();
    // None when the socket cannot be made (the application then runs without it).
    static std::unique_ptr<InstanceServer> listen(const QString& path,
                                                  std::function<void()> on_open,
                                                  OnSession on_session = {});

  private:
    InstanceServer() = default;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> on_open_;
    OnSession on_session_;
};

}  // namespace ovrin::ui
