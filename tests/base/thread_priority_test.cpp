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
    int brokerUpTo = 0;  // highest priority the real-time broker grants
    std::vector<int> brokerAsked;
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
    Result<void> brokerRealtime(int p) override {
        brokerAsked.push_back(p);
        if (p > brokerUpTo) return fail("refused by the broker");
        policy = SCHED_RR;
        priority = p;
        return {};
    }
    Saved save() override { return {policy, priority, nice}; }
    void restore(const Saved& s) override {
        policy = s.policy;
        priority = s.priority;
        nice = s.nice;
    }
};

TEST(ThreadPriority, EachClassTakesTheBestTheSystemAllowsAndFallsBack) {
    struct Case {
        ServiceClass cls;
        int realtimeUpTo, limit, brokerUpTo;
        bool niceAllowed;
        PriorityRaise expected;
        int priority, nice;
        bool brokerAsked;
    };
    const Case cases[] = {
        // Privileged: transport is real time.
        {ServiceClass::transport, 99, 0, 0, true, PriorityRaise::realtime, 12, 0, false},
        // The frame work is never real time: a lower nice value only.
        {ServiceClass::capture, 99, 0, 0, true, PriorityRaise::nice, 0, -10, false},
        {ServiceClass::encode, 99, 0, 0, true, PriorityRaise::nice, 0, -10, false},
        // Unprivileged with RLIMIT_RTPRIO 5: as high as the limit.
        {ServiceClass::transport, 5, 5, 20, true, PriorityRaise::realtime, 5, 0, false},
        // No real time allowed: the broker (RealtimeKit) grants it.
        {ServiceClass::transport, 0, 0, 20, false, PriorityRaise::realtime, 12, 0, true},
        // Refused by the broker too: nice.
        {ServiceClass::transport, 0, 0, 0, true, PriorityRaise::nice, 0, -15, true},
        {ServiceClass::capture, 0, 0, 20, false, PriorityRaise::none, 0, 0, false},
        // Nothing allowed: the thread stays as it was.
        {ServiceClass::transport, 0, 0, 0, false, PriorityRaise::none, 0, 0, true},
        {ServiceClass::encode, 0, 0, 0, false, PriorityRaise::none, 0, 0, false},
        // The viewer's receive thread as the host's transport, its decoder as the encoder.
        {ServiceClass::receive, 99, 0, 0, true, PriorityRaise::realtime, 12, 0, false},
        {ServiceClass::receive, 0, 0, 20, false, PriorityRaise::realtime, 12, 0, true},
        {ServiceClass::receive, 0, 0, 0, true, PriorityRaise::nice, 0, -15, true},
        {ServiceClass::decode, 99, 0, 0, true, PriorityRaise::nice, 0, -10, false},
        {ServiceClass::decode, 0, 0, 0, false, PriorityRaise::none, 0, 0, false},
    };
    for (const auto& c : cases) {
        ScriptedScheduler s;
        s.realtimeUpTo = c.realtimeUpTo;
        s.limit = c.limit;
        s.brokerUpTo = c.brokerUpTo;
        s.niceAllowed = c.niceAllowed;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(raiseThreadPriority(c.cls, s), c.expected) << static_cast<int>(c.cls);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.priority, c.priority) << static_cast<int>(c.cls);
        EXPECT_EQ(s.nice, c.nice) << static_cast<int>(c.cls);
        EXPECT_EQ(s.brokerAsked, c.brokerAsked ? std::vector<int>{12} : std::vector<int>{})
            << static_cast<int>(c.cls);
        if (c.cls != ServiceClass::transport && c.cls != ServiceClass::receive) {
            EXPECT_TRUE(s.realtimeTried.empty());
        }
    }
}

// The viewer says so in its own words, once, whether or not the host in the same process did.
TEST(ThreadPriority, ARefusedViewerReceiveRaiseIsLoggedOnceApartFromTheHost) {
    ScriptedScheduler s;
    ::testing::internal::CaptureStdout();
    raiseThreadPriority(ServiceClass::transport, s);
    raiseThreadPriority(ServiceClass::receive, s);
    raiseThreadPriority(ServiceClass::receive, s);
    raiseThreadPriority(ServiceClass::decode, s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line =
        "viewer: no real-time priority for the receive thread (not permitted; RealtimeKit: "
        "refused by the broker); running it at normal priority, so a busy CPU slows the picture\n";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("viewer:", at + 1), std::string::npos) << out;
    EXPECT_NE(out.find("host: no real-time priority"), std::string::npos) << out;
}

// Two threads refused real time, by the system and by the broker: one line says so, with why.
TEST(ThreadPriority, ARefusedTransportRaiseIsLoggedOnce) {
    ScriptedScheduler s;
    s.niceAllowed = true;
    ::testing::internal::CaptureStdout();
    raiseThreadPriority(ServiceClass::transport, s);
    raiseThreadPriority(ServiceClass::transport, s);
    raiseThreadPriority(ServiceClass::encode, s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line =
        "host: no real-time priority for the send and receive threads (not permitted; "
        "RealtimeKit: refused by the broker); running them at nice -15, so a busy CPU slows the "
        "stream\n";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("host:", out.find(line) + 1), std::string::npos) << out;

    ScriptedScheduler granted;
    granted.brokerUpTo = 20;
    ::testing::internal::CaptureStdout();
    raiseThreadPriority(ServiceClass::transport, granted);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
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
TEST(ThreadPriority, TheRealSchedulerRefusesAnUnprivilegedThread) {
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
