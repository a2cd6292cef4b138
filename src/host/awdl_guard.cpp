/*
 * Counts the streams that run over Wi-Fi and switches the interface through sudo ifconfig as that
 * count leaves zero and returns to it. Acquiring and releasing a hold only post work to q_; the
 * posted steps change the count, the repeating timer and the delayed restore, so those fields need
 * no lock. turnOff and restore do the switching, and a flock'ed marker file records that the link
 * is down on this process's account. installExitHook reads a marker left by an ended run and
 * undoes its effect, while restoreNow restores at exit without the delay.
 */
#include "host/awdl_guard.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/net_interfaces.h"
#include "base/paths.h"
#include "platform/privileged.h"

namespace ovrin::host {

namespace {

class LinuxAwdlSystem : public AwdlSystem {
  public:
    std::optional<std::string> interfaceNameForIPv4(uint32_t addr) override {
        return ovrin::interfaceNameForIPv4(addr);
    }
    std::set<std::string> wifiInterfaceNames() override {
        std::set<std::string> out;
        for (const auto& i : ipv4Interfaces())
            if (interfaceKind(i.name) == LinkKind::wifi) out.insert(i.name);
        return out;
    }
    // The ovrin:: prefix here and in the overrides around it picks the free function; without it
    // the method would call itself.
    bool isInterfaceUp(const std::string& name) override { return ovrin::isInterfaceUp(name); }
    bool interfaceExists(const std::string& name) override { return ovrin::interfaceExists(name); }
    bool runPrivileged(const std::vector<std::string>& args) override {
        return platform::runPrivileged(args);
    }
};

// Built at each use: a namespace-scope vector is destroyed during exit, while the exit handler
// may still need the command line.
std::vector<std::string> ifconfigCommand(const char* direction) {
    // With -n sudo fails instead of asking for a password, so a missing permission comes back as
    // false and does not block the queue on a prompt.
    return {"-n", "/sbin/ifconfig", AwdlGuard::interfaceName, direction};
}

}  // namespace

std::shared_ptr<AwdlSystem> AwdlSystem::system() {
    return std::make_shared<LinuxAwdlSystem>();
}

void AwdlGuard::Hold::release() {
    bool was;
    {
        std::lock_guard lk(lock_);
        was = released_;
        released_ = true;
    }
    // Called after lock_ is dropped, and by the one caller that found released_ false. The guard
    // is held weakly, so a hold that outlives it releases nothing.
    if (!was)
        if (auto g = guard_.lock()) g->releaseOne();
}

std::shared_ptr<AwdlGuard> AwdlGuard::shared() {
    // Deliberately never destroyed: the exit handler uses it while statics are torn down.
    static auto* guard = new std::shared_ptr<AwdlGuard>(
        make(AwdlSystem::system(), stateDir() / "awdl-down", Timing{}));
    return *guard;
}

std::shared_ptr<AwdlGuard> AwdlGuard::make(std::shared_ptr<AwdlSystem> system,
                                           std::filesystem::path marker, Timing timing) {
    // The constructor is private, so make_shared cannot reach it. The guard must be owned by a
    // shared_ptr because its methods use shared_from_this and weak_from_this.
    return std::shared_ptr<AwdlGuard>(new AwdlGuard(std::move(system), std::move(marker), timing));
}

AwdlGuard::AwdlGuard(std::shared_ptr<AwdlSystem> system, std::filesystem::path marker,
                     Timing timing)
    : system_(std::move(system)), marker_(std::move(marker)), timing_(timing) {}

AwdlGuard::~AwdlGuard() {
    // The queue stops before the fields its jobs use are taken apart. Closing the descriptor drops
    // the lock but leaves a marker file in place, so a later start can still find it.
    q_.stop();
    if (timer_) timer_->cancel();
    if (pendingRestore_) pendingRestore_->cancel();
    if (markerFd_ >= 0) close(markerFd_);
}

std::shared_ptr<AwdlGuard::Hold> AwdlGuard::acquire(int fd, const std::string& reason) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return nullptr;
    return acquireForAddress(addr.sin_addr.s_addr, reason);
}

std::shared_ptr<AwdlGuard::Hold> AwdlGuard::acquireForAddress(uint32_t localAddr,
                                                              const std::string& reason) {
    auto ifname = system_->interfaceNameForIPv4(localAddr);
    if (!ifname) return nullptr;
    if (!system_->wifiInterfaceNames().contains(*ifname)) return nullptr;
    auto hold = std::make_shared<Hold>(weak_from_this());
    // Posted before the caller receives the hold, so on the serial queue the increment comes
    // before the decrement that the hold's release posts.
    q_.post(weakJob(shared_from_this(),
                    [reason, name = *ifname](AwdlGuard& g) { g.holdOnQueue(reason, name); }));
    return hold;
}

void AwdlGuard::releaseOne() {
    q_.post(weakJob(shared_from_this(), [](AwdlGuard& g) {
        // Only the last holder starts the delay. With a 5 s delay, a release at 0 s, an acquire at
        // 3 s and a release at 4 s restore at 9 s, because the acquire cancels the first delay.
        if (--g.holders_ != 0) return;
        // Captured weakly so that a waiting delay does not keep the guard alive.
        std::weak_ptr<AwdlGuard> weak = g.weak_from_this();
        g.pendingRestore_ = g.q_.postAfter(g.timing_.restoreDelay, [weak] {
            auto s = weak.lock();
            if (!s || s->holders_ != 0) return;
            s->pendingRestore_.reset();
            if (s->timer_) s->timer_->cancel();
            s->timer_.reset();
            s->restore("session ended");
        });
    }));
}

void AwdlGuard::holdOnQueue(const std::string& reason, const std::string& ifname) {
    // Only the step from 0 to 1 goes on; further streams share the timer that is already running.
    if (holders_++ != 0) return;
    if (pendingRestore_) {
        pendingRestore_->cancel();
        pendingRestore_.reset();
        if (timer_) return;  // still in force from the previous connection
    }
    log("awdl: " + reason + " runs over Wi-Fi (" + ifname + ")");
    // A refusal lasts for one run of the timer; a new one tries sudo again, as permission may have
    // been granted since.
    denied_ = false;
    turnOff();
    std::weak_ptr<AwdlGuard> weak = weak_from_this();
    timer_ = q_.repeat(timing_.tick, [weak] {
        if (auto s = weak.lock()) s->turnOff();
    });
}

void AwdlGuard::turnOff() {
    // Without this check a refused command would be run and logged again at every tick.
    if (denied_) return;
    if (!system_->isInterfaceUp(interfaceName)) return;
    if (!system_->runPrivileged(ifconfigCommand("down"))) {
        denied_ = true;
        log("awdl: is on; unless the router's 5 GHz channel is AWDL's (149 in China), Wi-Fi stalls "
            "~90 ms every half second. ovrin may not turn it off (run tools/awdl-permission once "
            "to "
            "allow it)");
        return;
    }
    if (downedByUs_) {
        ++reDowns_;
        // Someone may have removed the marker meanwhile; it must exist while the link is ours.
        createMarker();
        // Logs re-downs 1, 2 and 3, then 20, 40, 60 and so on, so an interface that keeps coming
        // back does not fill the log.
        if (reDowns_ <= 3 || reDowns_ % 20 == 0)
            log("awdl: came back up, turned off again (" + std::to_string(reDowns_) + "x)");
        return;
    }
    downedByUs_ = true;
    createMarker();
    log("awdl: turned off for the session (AirDrop / AirPlay / Continuity until it ends)");
}

void AwdlGuard::restore(const std::string& reason) {
    // Leaves alone an interface this process did not take down, for example when sudo was refused
    // or the link was already down.
    if (!downedByUs_) return;
    if (!system_->interfaceExists(interfaceName)) {
        // Nothing to bring back up: a marker with no such link here is stale (a crash on a
        // machine that had one, or a home folder carried over). Clear it once, spawn nothing.
        downedByUs_ = false;
        reDowns_ = 0;
        removeMarker();
        log(std::string("awdl: no ") + interfaceName + " on this machine; removed the marker (" +
            reason + ")");
        return;
    }
    if (!system_->isInterfaceUp(interfaceName)) {
        if (!system_->runPrivileged(ifconfigCommand("up"))) {
            log("awdl: could not turn it back on (sudo refused): run `sudo ifconfig awdl0 up`");
            // downedByUs_ and the marker stay set, so a later restore, or the next start, tries
            // again.
            return;
        }
    }
    downedByUs_ = false;
    reDowns_ = 0;
    removeMarker();
    log("awdl: turned back on (" + reason + ")");
}

bool AwdlGuard::createMarker() {
    std::error_code ec;
    createPrivateDirs(marker_.parent_path());
    // An open descriptor is not enough: if the file was deleted, the lock sits on an inode no
    // other process can reach by path, so it is closed and a new file is made.
    if (markerFd_ >= 0 && std::filesystem::exists(marker_, ec)) return true;
    if (markerFd_ >= 0) {
        close(markerFd_);
        markerFd_ = -1;
    }
    int fd = open(marker_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    flock(fd, LOCK_EX | LOCK_NB);
    markerFd_ = fd;
    return true;
}

void AwdlGuard::removeMarker() {
    std::error_code ec;
    // Removed while the lock is still held, so no other process finds the marker unlocked and
    // takes it for one left by a crash.
    std::filesystem::remove(marker_, ec);
    if (markerFd_ >= 0) {
        close(markerFd_);
        markerFd_ = -1;
    }
}

void AwdlGuard::installExitHook() {
    q_.sync([this] { exitHookStep(true); });
}

namespace {
std::weak_ptr<AwdlGuard> gExitGuard;
void exitHandler() {
    if (auto g = gExitGuard.lock()) g->restoreNow("exiting");
}
}  // namespace

void AwdlGuard::exitHookStep(bool registerHandler) {
    if (registerHandler && !exitHookInstalled_) {
        exitHookInstalled_ = true;
        gExitGuard = weak_from_this();
        std::atexit(exitHandler);
    }
    // With a holder or a delayed restore, this process is already managing the interface.
    if (holders_ > 0 || pendingRestore_) return;
    std::error_code ec;
    if (!std::filesystem::exists(marker_, ec) || markerFd_ >= 0) return;
    // A marker whose lock another process holds belongs to a live ovrin that still streams:
    // leave its interface and its marker alone.
    int fd = open(marker_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    markerFd_ = fd;
    // Takes over the earlier run's claim, since restore does nothing while this is false. The lock
    // taken above stays in markerFd_ until removeMarker closes it.
    downedByUs_ = true;
    restore("left down by an earlier run");
}

void AwdlGuard::restoreNow(const std::string& reason) {
    q_.sync([this, reason] {
        if (pendingRestore_) pendingRestore_->cancel();
        pendingRestore_.reset();
        // The timer goes before the restore, or its next tick would take the link down again.
        if (timer_) timer_->cancel();
        timer_.reset();
        restore(reason);
    });
}

AwdlGuard::State AwdlGuard::state() {
    State s;
    q_.sync([&] {
        s = State{holders_, downedByUs_,        denied_,
                  reDowns_, timer_.has_value(), pendingRestore_.has_value()};
    });
    return s;
}

}  // namespace ovrin::host
