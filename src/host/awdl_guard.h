#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/serial_queue.h"

namespace ovrin::host {

// What the guard asks of the system; tests substitute a fake.
class AwdlSystem {
  public:
    virtual ~AwdlSystem() = default;
    virtual std::optional<std::string> interfaceNameForIPv4(uint32_t addrNetworkOrder) = 0;
    virtual std::set<std::string> wifiInterfaceNames() = 0;
    virtual bool isInterfaceUp(const std::string& name) = 0;
    // False where the machine has no such link at all (every Linux machine, for awdl0).
    virtual bool interfaceExists(const std::string& name) = 0;
    // Runs "/usr/bin/sudo" with these arguments; true on exit code 0.
    virtual bool runPrivileged(const std::vector<std::string>& args) = 0;

    // getifaddrs, sysfs and posix_spawn. Linux has no awdl0, so the guard never runs a command.
    static std::shared_ptr<AwdlSystem> system();
};

// Takes the AWDL interface down while at least one stream runs over Wi-Fi, keeps it down, and
// brings it back 5 s after the last one ends, at process exit, or at the next start after a
// crash (the marker file). Every state change runs on its own serial queue.
class AwdlGuard : public std::enable_shared_from_this<AwdlGuard> {
  public:
    struct Timing {
        std::chrono::microseconds tick{std::chrono::seconds(1)};
        std::chrono::microseconds restoreDelay{std::chrono::seconds(5)};
    };

    // One holder's token. `release` may be called from several threads; only the first counts.
    // Dropping a hold that was never released releases it.
    class Hold {
      public:
        explicit Hold(std::weak_ptr<AwdlGuard> guard) : guard_(std::move(guard)) {}
        ~Hold() { release(); }
        void release();

      private:
        std::mutex lock_;
        bool released_ = false;
        std::weak_ptr<AwdlGuard> guard_;
    };

    // The process's guard (never destroyed), on the real system, marker in the state folder.
    static std::shared_ptr<AwdlGuard> shared();

    static std::shared_ptr<AwdlGuard> make(std::shared_ptr<AwdlSystem> system,
                                           std::filesystem::path marker, Timing timing);
    ~AwdlGuard();

    // None (and no effect) unless `fd` is an IPv4 socket whose local address is on a Wi-Fi
    // interface. `reason` goes into the log only.
    std::shared_ptr<Hold> acquire(int fd, const std::string& reason);
    // Same checks from a local address already known (network byte order).
    std::shared_ptr<Hold> acquireForAddress(uint32_t localAddr, const std::string& reason);

    // Registers the exit handler once and restores an interface an earlier run left down (or
    // clears a marker where there is no interface). Done before it returns, so a program that
    // exits at once never overlaps this work.
    void installExitHook();

    // The exit handler's work: cancel what is pending and restore now. Waits for it.
    void restoreNow(const std::string& reason);

    struct State {
        int64_t holders = 0;
        bool downedByUs = false;
        bool denied = false;
        int64_t reDowns = 0;
        bool timer = false;
        bool pendingRestore = false;
    };
    // Waits for queued steps, then reads the state (tests).
    State state();

    static constexpr const char* interfaceName = "awdl0";

  private:
    AwdlGuard(std::shared_ptr<AwdlSystem> system, std::filesystem::path marker, Timing timing);
    void releaseOne();
    void holdOnQueue(const std::string& reason, const std::string& ifname);
    void turnOff();
    void restore(const std::string& reason);
    void exitHookStep(bool registerHandler);
    bool createMarker();
    void removeMarker();

    std::shared_ptr<AwdlSystem> system_;
    std::filesystem::path marker_;
    Timing timing_;
    SerialQueue q_{"ovrin.awdl"};
    // Fields below are touched only on q_.
    int64_t holders_ = 0;
    bool downedByUs_ = false;
    bool denied_ = false;
    int64_t reDowns_ = 0;
    std::optional<TimerHandle> timer_;
    std::optional<TimerHandle> pendingRestore_;
    bool exitHookInstalled_ = false;
    // Open and flock'ed while the marker is ours, so another process's start-up sees a live owner.
    int markerFd_ = -1;
};

}  // namespace ovrin::host
