#include "base/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"

namespace ovrin {

namespace {

std::mutex brokerMu;
std::shared_ptr<const RealtimeBroker> installedBroker;  // guarded by brokerMu

struct Wanted {
    int realtime;  // 0: never real time
    int nice;
};

Wanted wantedFor(ServiceClass c) {
    switch (c) {
        case ServiceClass::transport:
        case ServiceClass::receive:
            return {12, -15};
        case ServiceClass::capture:
        case ServiceClass::encode:
        case ServiceClass::decode:
            break;
    }
    // Real time for the frame work takes the CPU from the very program whose picture is being
    // streamed, and from the X server the grabs go through: with real-time grabs a 60 fps scene
    // reached the viewer at 30-50 fps on a loaded machine. The encoder's heavy, parallel work
    // would do so more. On the viewer, a real-time decoder that falls behind would never let go
    // of a core it shares with the window's own thread, which paints the pictures and takes the
    // user's input.
    return {0, -10};
}

// sched_setscheduler and setpriority with a thread id act on that one thread on Linux.
pid_t thisThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

class SystemScheduler final : public SchedulerCalls {
  public:
    bool setRealtime(int priority) override {
        sched_param p{};
        p.sched_priority = priority;
        return ::sched_setscheduler(thisThread(), SCHED_RR, &p) == 0;
    }
    bool setNice(int nice) override {
        return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thisThread()), nice) == 0;
    }
    int realtimeLimit() override {
        rlimit r{};
        if (::getrlimit(RLIMIT_RTPRIO, &r) != 0) return 0;
        return r.rlim_cur == RLIM_INFINITY ? 99 : static_cast<int>(r.rlim_cur);
    }
    Result<void> brokerRealtime(int priority) override {
        std::shared_ptr<const RealtimeBroker> broker;
        {
            std::lock_guard l(brokerMu);
            broker = installedBroker;
        }
        if (!broker) return fail("no real-time broker");
        return (*broker)(priority);
    }
    Saved save() override {
        Saved s;
        s.policy = ::sched_getscheduler(thisThread());
        sched_param p{};
        if (::sched_getparam(thisThread(), &p) == 0) s.priority = p.sched_priority;
        s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thisThread()));
        return s;
    }
    void restore(const Saved& s) override {
        sched_param p{};
        p.sched_priority = s.priority;
        if (s.policy >= 0) (void)::sched_setscheduler(thisThread(), s.policy, &p);
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(thisThread()), s.nice);
    }
};

}  // namespace

void setRealtimeBroker(RealtimeBroker broker) {
    auto snap = broker ? std::make_shared<const RealtimeBroker>(std::move(broker)) : nullptr;
    std::lock_guard l(brokerMu);
    installedBroker = std::move(snap);
}

SchedulerCalls& SchedulerCalls::system() {
    // Threads that start while the process exits still ask: never destroyed.
    static auto* calls = new SystemScheduler();
    return *calls;
}

PriorityRaise raiseThreadPriority(ServiceClass c, SchedulerCalls& calls) {
    const Wanted w = wantedFor(c);
    std::string brokerRefusal;
    if (w.realtime > 0) {
        if (calls.setRealtime(w.realtime)) return PriorityRaise::realtime;
        // Unprivileged: as high as the limit allows. A limit below the wanted priority keeps the
        // classes' order only roughly, which is still far better than competing with every
        // program.
        const int limit = calls.realtimeLimit();
        if (limit >= 1 && limit < w.realtime) {
            if (calls.setRealtime(limit)) return PriorityRaise::realtime;
        }
        // Not allowed at all: ask the system's broker, as sound servers do.
        if (limit < 1) {
            auto granted = calls.brokerRealtime(w.realtime);
            if (granted) return PriorityRaise::realtime;
            brokerRefusal = granted.error().text();
        }
    }
    const PriorityRaise got = calls.setNice(w.nice) ? PriorityRaise::nice : PriorityRaise::none;
    // Without real time a busy CPU delays every packet: worth one line, not one per thread.
    const std::string why =
        "(not permitted" +
        (brokerRefusal.empty() ? std::string() : "; RealtimeKit: " + brokerRefusal) + "); ";
    const std::string running = got == PriorityRaise::nice ? "at nice " + std::to_string(w.nice)
                                                           : std::string("at normal priority");
    if (c == ServiceClass::transport && !calls.refusalLogged.exchange(true))
        log("host: no real-time priority for the send and receive threads " + why +
            "running them " + running + ", so a busy CPU slows the stream");
    if (c == ServiceClass::receive && !calls.viewerRefusalLogged.exchange(true))
        log("viewer: no real-time priority for the receive thread " + why + "running it " +
            running + ", so a busy CPU slows the picture");
    return got;
}

void withRaisedPriority(ServiceClass c, const std::function<void()>& fn, SchedulerCalls& calls) {
    const auto saved = calls.save();
    (void)raiseThreadPriority(c, calls);
    fn();
    calls.restore(saved);
}

}  // namespace ovrin
