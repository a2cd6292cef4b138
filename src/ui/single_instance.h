#pragma once
// One application per user and X display. The first launch takes an exclusive lock on a file in
// the user's private state folder (flock: atomic, and the kernel lets go of it when its holder
// dies, so a crash leaves nothing that blocks the next start) and then listens on a local
// socket beside it. A later plain `ovrin` asks that instance to open its main window, a later
// `ovrin <host> …` hands its session request over; both wait a bounded time for the answer and
// end, so one window and one tray icon remain per display. The instances of one user's displays
// share the configuration: each saves only its changes and follows the others'. Only the lock's
// holder ever removes or creates the socket file.
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/session.h"

class QLocalServer;

namespace ovrin::ui {

struct SocketPath;

// Where one instance's lock file and socket live.
struct InstancePaths {
    std::string lock;
    QString socket;
};

// The display's part of the names: the screen number dropped (":0.0" and ":0" are one display),
// every spelling of the local server's display N given as ":N" ("unix:N", "unix/:N",
// ":0N"), and every character other than ASCII letters, digits, '.', ':' and '-' turned into
// '_'. Empty (no X display) gives "none".
std::string instance_display_key(std::string_view display);

// The paths for `display` in the state folder, which is private to the user (0700):
// "instance-{key}.lock" and "instance-{key}".
InstancePaths instance_paths(std::string_view display);

// The exclusive instance lock, held for as long as this object lives.
class InstanceLock {
  public:
    enum State : uint8_t {
        Ours,         // this process is the instance
        Held,         // a live process holds it: that one is the instance
        Unavailable,  // the lock file cannot be opened: `error` says why
    };
    // Tries once, without waiting.
    static InstanceLock take(const std::string& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    State state() const { return state_; }
    const std::string& error() const { return error_; }

  private:
    InstanceLock() = default;
    int fd_ = -1;
    State state_ = Unavailable;
    std::string error_;
};

// How the instance at a path answered a request of a later launch.
struct HandOver {
    enum Outcome : uint8_t {
        NoListener,  // none could be reached, or it hung up without an answer
        NoAnswer,    // it took the request but did not answer in time
        Taken,       // it opens its window, or the session
        Refused,     // it cannot (a session of its own runs): `reason` says why, in one line
    };
    Outcome outcome = NoListener;
    std::string reason;
};

// Asks the instance listening at `path` to open its main window and waits until `deadline` for
// its answer.
HandOver ask_to_open_window(const QString& path, std::chrono::steady_clock::time_point deadline);

// Hands `request` to the instance listening at `path` and waits until `deadline` for its
// answer.
HandOver hand_over_session(const QString& path, const core::SessionRequest& request,
                           std::chrono::steady_clock::time_point deadline);

// The one line a session hand-over sends (without its line break), and back. A line that is not
// a complete, well-formed request gives none.
std::string encode_session_request(const core::SessionRequest& request);
std::optional<core::SessionRequest> decode_session_request(std::string_view line);

// Listens at `path`; every peer that sends "open" makes `on_open` run on the main thread, every
// peer that hands over a session request makes `on_session` run with it; each gets its answer
// once that has run. Nothing else is read from a peer.
class InstanceServer {
  public:
    // Takes a handed-over request (none) or refuses it with the one line that tells the user
    // why; the peer gets that answer.
    using OnSession = std::function<std::optional<std::string>(core::SessionRequest)>;

    ~InstanceServer();
    // None when the socket cannot be made (the application then runs without it). The caller
    // holds the instance lock, so a socket file already at `path` is a dead instance's and is
    // replaced.
    static std::unique_ptr<InstanceServer> listen(const QString& path,
                                                  std::function<void()> on_open,
                                                  OnSession on_session = {});

  private:
    InstanceServer() = default;
    // Outlives the server, which removes its socket file through it when it closes.
    std::unique_ptr<SocketPath> path_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> on_open_;
    OnSession on_session_;
};

}  // namespace ovrin::ui
