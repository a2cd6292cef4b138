#pragma once
// A stand-in for a desktop's StatusNotifier tray (the "org.kde.StatusNotifierWatcher" service
// with a host registered) on a private session bus: a dbus-daemon of its own and the service on
// a thread of its own. A program given its address shows its tray icon there, over D-Bus, and
// the test plays the tray's part by calling the item's methods, as a panel does on a click.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ovrin::test {

class StandInTrayWatcher {
  public:
    // Listens at `socket`; none (with the reason in `why`) when the bus or the service cannot
    // start.
    static std::unique_ptr<StandInTrayWatcher> start(const std::filesystem::path& socket,
                                                     std::string* why);
    ~StandInTrayWatcher();

    // The bus address for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const;
    // The bus names of the items registered so far.
    std::vector<std::string> items() const;
    // Calls `method` ("Activate", "SecondaryActivate", "ContextMenu") of item `service` with a
    // position, as a panel does on a click there; whether the call went out.
    bool click(const std::string& service, const std::string& method, int x, int y) const;

    struct Parts;

  private:
    StandInTrayWatcher();
    std::unique_ptr<Parts> parts_;
};

}  // namespace ovrin::test
