#pragma once
// A stand-in for the desktop portal's Settings interface ("org.freedesktop.appearance"
// "color-scheme") on a private session bus: a dbus-daemon of its own, and the service on a
// thread of its own, so that a reader's blocking calls from the test's main thread (or from
// another process) are answered while the test waits.
#include <filesystem>
#include <memory>
#include <string>

namespace ovrin::test {

class StandInPortal {
  public:
    // Listens at `socket`; none (with the reason in `why`) when the bus or the service cannot
    // start. Reports `scheme` (0 no preference, 1 dark, 2 light) until told otherwise.
    static std::unique_ptr<StandInPortal> start(const std::filesystem::path& socket,
                                                unsigned scheme, std::string* why);
    ~StandInPortal();

    // The bus address for DBUS_SESSION_BUS_ADDRESS or QDBusConnection::connectToBus.
    const std::string& address() const;
    // Reports `scheme` from now on; with `announce` also signals the change as a desktop does.
    bool set_scheme(unsigned scheme, bool announce = true);

    struct Parts;

  private:
    StandInPortal();
    std::unique_ptr<Parts> parts_;
};

}  // namespace ovrin::test
