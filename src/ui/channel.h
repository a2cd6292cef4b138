#pragma once
// The one road from worker threads and platform callbacks into the application state: an
// unbounded multi-producer channel of `Msg` whose receiving end lives on the main thread and
// is drained by the Qt event loop. Producers never block; once the receiving end is closed a
// send drops the message and returns false.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/discovery.h"
#include "core/session.h"

class QSocketNotifier;

namespace ovrin::ui {

// What the menu-bar icon and menu ask for.
enum class TrayCommand : uint8_t {
    OpenMainWindow = 0,
    ToggleHosting = 1,
    CopyAddress = 2,
    Disconnect = 3,
    Quit = 4,  // and any higher value
};

namespace msg {
struct Found {  // result of one LAN scan, in scan order
    std::vector<core::discovery::Found> hosts;
};
struct Scanning {
    bool on = false;
};
struct StartupDone {  // the HEVC probe's answer
    bool hevc = false;
};
struct SessionChanged {};  // the session driver set the connected flag, status or settings
struct SessionEnded {
    core::SessionEnd end;
};
struct HostPeer {  // the viewer controlling this machine, or none
    std::optional<std::string> peer;
};
struct Tray {
    uint8_t command = 0;
};
}  // namespace msg

// Variants in this order.
using Msg = std::variant<msg::Found, msg::Scanning, msg::StartupDone, msg::SessionChanged,
                         msg::SessionEnded, msg::HostPeer, msg::Tray>;

namespace detail {
struct Wake;
}

// A producer's end. Copy it for every producer; any thread.
class MsgSender {
  public:
    MsgSender() = default;
    // False, and the message dropped, when the receiving end is closed (or this sender is
    // empty).
    bool send(Msg msg) const;

  private:
    friend class MsgPump;
    MsgSender(core::Channel<Msg>::Sender tx, std::shared_ptr<detail::Wake> wake)
        : tx_(std::move(tx)), wake_(std::move(wake)) {}
    core::Channel<Msg>::Sender tx_;
    std::shared_ptr<detail::Wake> wake_;
};

// The receiving end, on the main thread: every message is handed to `handler` there, one at a
// time, in the order the channel received them (per producer, the order of sending). A
// handler that spins a nested event loop does not get a second message until it returns.
// Destroying the pump closes the channel.
class MsgPump {
  public:
    explicit MsgPump(std::function<void(Msg)> handler);
    ~MsgPump();
    MsgPump(const MsgPump&) = delete;
    MsgPump& operator=(const MsgPump&) = delete;

    MsgSender sender() const;
    // Closes the channel: queued messages are dropped and every later send fails.
    void close();
    // Hands over every message queued now (tests; the event loop does this by itself).
    void drain();

  private:
    std::function<void(Msg)> handler_;
    std::optional<core::Channel<Msg>::Sender> tx_;
    core::Channel<Msg>::Receiver rx_;
    std::shared_ptr<detail::Wake> wake_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool draining_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovrin::ui
