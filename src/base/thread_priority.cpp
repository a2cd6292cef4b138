#include "base/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovrin {

namespace {

struct Wanted {
    int realtime;  // 0: never real time
    int nice;
};

Wanted wantedFor(ServiceClass c) {
    switch (c) {
        case ServiceClass::transport:
            return {12, -15};
        case ServiceClass::capture:
        case ServiceClass::encode:
            break;
    }
    // Real time for the frame work takes the CPU from the very program whose picture is being
    // streamed, and from the X server the grabs go through: with real-time grabs a 60 fps scene
    // reached the viewer at 30-50 fps on a loaded machine. The encoder's heavy, parallel work
    // would do so more.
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

SchedulerCalls& SchedulerCalls::system() {
    // Threads that start while the process exits still ask: never destroyed.
    static auto* calls = new SystemScheduler();
    return *calls;
}

PriorityRaise raiseThreadPriority(ServiceClass c, SchedulerCalls& calls) {
    const Wanted w = wantedFor(c);
    if (w.realtime > 0) {
        if (calls.setRealtime(w.realtime)) return PriorityRaise::realtime;
        // Unprivileged: as high as the limit allows. A limit below the wanted priority keeps the
        // classes' order only roughly, which is still far better than competing with every
        // program.
        if (int limit = calls.realtimeLimit(); limit >= 1 && limit < w.realtime) {
            if (calls.setRealtime(limit)) return PriorityRaise::realtime;
        }
    }
    if (calls.setNice(w.nice)) return PriorityRaise::nice;
    return PriorityRaise::none;
}

void withRaisedPriority(ServiceClass c, const std::function<void()>& fn, SchedulerCalls& calls) {
    const auto saved = calls.save();
    (void)raiseThreadPriority(c, calls);
    fn();
    calls.restore(saved);
}

}  // namespace ovrin
