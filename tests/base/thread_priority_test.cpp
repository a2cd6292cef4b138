// Raising a thread's service class: what is tried, in which order, and the silent fallback when
// the system refuses, with a scripted scheduler and with the real one in an unprivileged child.
#include "base/thread_priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace ovrin {
namespace {

struct ScriptedScheduler : SchedulerCalls {
    int realtimeUpTo = 0;  // highest priority granted; 0: real time refused
    int limit = 0;
    bool niceAllowed = false;
    std::vector<int> realtimeTried;
    std::vector<int> niceTried;
    int policy = SCHED_OTHER, priority = 0, nice = 0;

    bool setRealtime(int p) override {
        realtimeTried.push_back(p);
        if (p > realtimeUpTo) return false;
        policy = SCHED_RR;
        priority = p;
        return true;
    }
    bool setNice(int n) override {
        niceTried.push_back(n);
        if (!niceAllowed) return false;
        nice = n;
        return true;
    }
    int realtimeLimit() override { return limit; }
    Saved save() override { return {policy, priority, nice}; }
    void restore(const Saved& s) override {
        policy = s.policy;
        priority = s.priority;
        nice = s.nice;
    }
};

TEST(ThreadPriority, EachClassTakesTheBestTheSystemAllowsAndFallsBackSilently) {
    struct Case {
        ServiceClass cls;
        int realtimeUpTo, limit;
        bool niceAllowed;
        PriorityRaise expected;
        int priority, nice;
    };
    const Case cases[] = {
        // Privileged: transport is real time.
        {ServiceClass::transport, 99, 0, true, PriorityRaise::realtime, 12, 0},
        // The frame work is never real time: a lower nice value only.
        {ServiceClass::capture, 99, 0, true, PriorityRaise::nice, 0, -10},
        {ServiceClass::encode, 99, 0, true, PriorityRaise::nice, 0, -10},
        // Unprivileged with RLIMIT_RTPRIO 5: as high as the limit.
        {ServiceClass::transport, 5, 5, true, PriorityRaise::realtime, 5, 0},
        // No real time at all: nice.
        {ServiceClass::transport, 0, 0, true, PriorityRaise::nice, 0, -15},
        {ServiceClass::capture, 0, 0, false, PriorityRaise::none, 0, 0},
        // Nothing allowed: the thread stays as it was.
        {ServiceClass::transport, 0, 0, false, PriorityRaise::none, 0, 0},
        {ServiceClass::encode, 0, 0, false, PriorityRaise::none, 0, 0},
    };
    for (const auto& c : cases) {
        ScriptedScheduler s;
        s.realtimeUpTo = c.realtimeUpTo;
        s.limit = c.limit;
        s.niceAllowed = c.niceAllowed;
        EXPECT_EQ(raiseThreadPriority(c.cls, s), c.expected) << static_cast<int>(c.cls);
        EXPECT_EQ(s.priority, c.priority) << static_cast<int>(c.cls);
        EXPECT_EQ(s.nice, c.nice) << static_cast<int>(c.cls);
        if (c.cls != ServiceClass::transport) {
            EXPECT_TRUE(s.realtimeTried.empty());
        }
    }
}

TEST(ThreadPriority, ARaiseForAWhileIsUndoneAfterwards) {
    ScriptedScheduler s;
    s.realtimeUpTo = 99;
    s.niceAllowed = true;
    int niceInside = 0;
    withRaisedPriority(
        ServiceClass::encode, [&] { niceInside = s.nice; }, s);
    EXPECT_EQ(niceInside, -10);
    EXPECT_EQ(s.nice, 0);
    EXPECT_EQ(s.policy, SCHED_OTHER);
}

// The real scheduler in a forked child that gives up root: with RLIMIT_RTPRIO 0 and RLIMIT_NICE
// 0 nothing is allowed, the call says so and the thread keeps its class; with RLIMIT_RTPRIO 3 the
// thread gets round-robin at 3.
TEST(ThreadPriority, TheRealSchedulerRefusesAnUnprivilegedThreadQuietly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    struct Case {
        rlim_t rtprio;
        PriorityRaise expected;
        int policy, priority;
    };
    for (const Case c : {Case{0, PriorityRaise::none, SCHED_OTHER, 0},
                         Case{3, PriorityRaise::realtime, SCHED_RR, 3}}) {
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_RTPRIO, &now), 0);
        // Raising the hard limit needs CAP_SYS_RESOURCE, which a container may lack.
        if (now.rlim_max != RLIM_INFINITY && now.rlim_max < c.rtprio) continue;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit rt{c.rtprio, c.rtprio}, nice{0, 0};
            if (::setrlimit(RLIMIT_RTPRIO, &rt) != 0 || ::setrlimit(RLIMIT_NICE, &nice) != 0 ||
                ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(10);
            if (raiseThreadPriority(ServiceClass::transport) != c.expected) ::_exit(11);
            sched_param p{};
            if (::sched_getscheduler(0) != c.policy || ::sched_getparam(0, &p) != 0 ||
                p.sched_priority != c.priority)
                ::_exit(12);
            if (::getpriority(PRIO_PROCESS, 0) != 0) ::_exit(13);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "RLIMIT_RTPRIO " << c.rtprio;
    }
}

}  // namespace
}  // namespace ovrin
