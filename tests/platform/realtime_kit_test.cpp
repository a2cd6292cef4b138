// The RealtimeKit client against a stand-in RealtimeKit on a private system bus (a dbus-daemon of
// the test's own): an unprivileged process that may not raise its thread itself asks, the thread
// it names becomes round-robin real time, and its RLIMIT_RTTIME is what RealtimeKit demands. The
// stand-in acts as RealtimeKit does: it reads the caller's limits and sets the thread's scheduler
// as root.
#include "platform/realtime_kit.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/thread_priority.h"
#include "support/process.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;

// Plays one whole request across two processes: a forked child drops to an unprivileged user and
// asks for real time over the private bus, and the parent answers it. The order matters: the bus
// daemon comes up first, then the fork, then the service thread, and one byte through a pipe
// releases the child after the parent has tried to take the service name. The child reports
// through its exit code, and the parent checks that code together with its own count of grants.
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
// Microseconds. Served as RTTimeUSecMax, enforced in handle() and expected as the child's exact
// soft limit, so a change here moves all three.
constexpr int64_t kRtTimeMax = 200'000;
// Must stay at 12 or above: the child expects to end up at priority 12.
constexpr int32_t kMaxPriority = 20;

// The soft RLIMIT_RTTIME of a process as /proc shows it; -1 for unlimited or unreadable.
long long softRtTime(uint32_t pid) {
    // If the process is gone, the open fails, the loop is skipped and the result is -1.
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max realtime timeout", 0) != 0) continue;
        // The label "Max realtime timeout" is 20 characters long. What follows is the soft limit,
        // the hard limit and the unit, so the first word read is the soft limit.
        std::istringstream in(line.substr(20));
        std::string soft;
        in >> soft;
        return soft == "unlimited" ? -1 : std::stoll(soft);
    }
    return -1;
}

// Owns the bus daemon, one connection to it and the thread that answers on it. start() brings up
// the bus alone and serve() adds the connection and thread, which leaves the caller a point
// between them to fork. Once serve() has started the thread, conn_ belongs to that thread until
// the destructor has joined it.
class StandInRealtimeKit {
  public:
    // None (with `why`) when no bus could be started.
    static std::unique_ptr<StandInRealtimeKit> start(std::string& why) {
        auto k = std::unique_ptr<StandInRealtimeKit>(new StandInRealtimeKit());
        char tmpl[] = "/tmp/ovrin-rtkit-XXXXXX";
        // The comma expression stores the reason first and then returns the null pointer.
        if (!mkdtemp(tmpl)) return why = "mkdtemp failed", nullptr;
        k->dir_ = tmpl;
        ::chmod(tmpl, 0755);  // the unprivileged caller reaches the socket through it
        {
            // The inner scope closes the stream, so the configuration is fully written before the
            // daemon reads it.
            std::ofstream conf(k->dir_ + "/bus.conf");
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 << "<busconfig><type>system</type><listen>unix:path=" << k->dir_
                 << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 << "<allow user=\"*\"/><allow own=\"*\"/>"
                 << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 << "</policy></busconfig>\n";
        }
        k->daemon_ = test::Process::start({"dbus-daemon", "--nofork", "--print-address",
                                           "--config-file=" + k->dir_ + "/bus.conf"});
        // The daemon prints its address once it listens, so seeing "unix:" means that clients can
        // connect.
        if (!k->daemon_ || !k->daemon_->waitForOutput("unix:", 10s))
            return why = "dbus-daemon did not start", nullptr;
        k->address_ = "unix:path=" + k->dir_ + "/bus";
        return k;
    }
    ~StandInRealtimeKit() {
        // The thread uses conn_, so it is joined before the connection is closed; an idle thread
        // sees the flag within about 50 ms. The daemon goes before the directory that holds its
        // socket.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            // libdbus wants a private connection closed explicitly before its last reference is
            // dropped.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
        daemon_.reset();
        std::filesystem::remove_all(dir_);
    }

    const std::string& address() const { return address_; }

    // Takes the service name and answers requests on a thread of its own.
    bool serve() {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_connection_open_private(address_.c_str(), &err);
        // A connection opened by address has not yet said hello to the bus; it must register
        // before it can request a name.
        if (!conn_ || !dbus_bus_register(conn_, &err)) return dbus_error_free(&err), false;
        // Without queueing, a name that is already taken fails here instead of leaving the
        // connection waiting for it.
        if (dbus_bus_request_name(conn_, kService, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return dbus_error_free(&err), false;
        thread_ = std::thread([this] {
            while (!stop_) {
                // The 50 ms timeout bounds how long stop_ goes unread. One read can bring in
                // several messages, hence the inner loop.
                dbus_connection_read_write(conn_, 50);
                while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
                    handle(m);
                    dbus_message_unref(m);
                }
            }
        });
        return true;
    }

    std::atomic<int> granted{0};

  private:
    StandInRealtimeKit() = default;

    // Takes over the caller's reference to `r`. The flush sends the answer now instead of on the
    // next pass of the loop.
    void reply(DBusMessage* r) {
        dbus_connection_send(conn_, r, nullptr);
        dbus_connection_flush(conn_);
        dbus_message_unref(r);
    }
    void refuse(DBusMessage* m, const char* why) {
        reply(dbus_message_new_error(m, "org.freedesktop.DBus.Error.AccessDenied", why));
    }

    // Asks the bus which process is behind the sender's name instead of relying on anything in the
    // request. On failure the result stays 0, and since /proc has no process 0, softRtTime() then
    // gives -1 and the request is refused.
    uint32_t callerPid(DBusMessage* m) {
        DBusMessage* q =
            dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixProcessID");
        const char* sender = dbus_message_get_sender(m);
        dbus_message_append_args(q, DBUS_TYPE_STRING, &sender, DBUS_TYPE_INVALID);
        DBusError err;
        dbus_error_init(&err);
        DBusMessage* r = dbus_connection_send_with_reply_and_block(conn_, q, 5000, &err);
        dbus_message_unref(q);
        dbus_uint32_t pid = 0;
        if (r) {
            dbus_message_get_args(r, &err, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
            dbus_message_unref(r);
        }
        dbus_error_free(&err);
        return pid;
    }

    void handle(DBusMessage* m) {
        if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
            const char *iface = nullptr, *name = nullptr;
            if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING,
                                       &name, DBUS_TYPE_INVALID))
                return refuse(m, "bad arguments");
            DBusMessage* r = dbus_message_new_method_return(m);
            DBusMessageIter it, var;
            dbus_message_iter_init_append(r, &it);
            // The variant's signature must agree with the value appended: "x" for 64 bits here,
            // "i" for 32 bits below.
            if (std::string(name) == "RTTimeUSecMax") {
                dbus_int64_t v = kRtTimeMax;
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "x", &var);
                dbus_message_iter_append_basic(&var, DBUS_TYPE_INT64, &v);
            } else {
                dbus_int32_t v = std::string(name) == "MaxRealtimePriority" ? kMaxPriority : -15;
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &var);
                dbus_message_iter_append_basic(&var, DBUS_TYPE_INT32, &v);
            }
            dbus_message_iter_close_container(&it, &var);
            return reply(r);
        }
        if (!dbus_message_is_method_call(m, kService, "MakeThreadRealtime"))
            return refuse(m, "unknown method");
        dbus_uint64_t tid = 0;
        dbus_uint32_t prio = 0;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &prio,
                                   DBUS_TYPE_INVALID))
            return refuse(m, "bad arguments");
        // RealtimeKit's own conditions: a bounded priority, a bounded RLIMIT_RTTIME and a thread
        // of the caller's own process.
        const uint32_t pid = callerPid(m);
        const long long rttime = softRtTime(pid);
        if (prio < 1 || prio > static_cast<uint32_t>(kMaxPriority)) return refuse(m, "priority");
        // An unlimited or unreadable limit arrives as -1 and is refused, so the caller has to
        // lower its limit before it asks.
        if (rttime < 0 || rttime > kRtTimeMax) return refuse(m, "RLIMIT_RTTIME not set");
        // The task directory lists a process's own threads, so a foreign thread id is not found
        // there.
        if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(tid)))
            return refuse(m, "not a thread of the caller");
        sched_param p{};
        p.sched_priority = static_cast<int>(prio);
        // Reset-on-fork keeps children of the raised thread from inheriting real time; the test
        // masks this bit out when it reads the policy back.
        if (::sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &p) != 0)
            return refuse(m, "sched_setscheduler failed");
        // Counted before the reply goes out, so the count is in place by the time the child can
        // act on the answer and exit.
        ++granted;
        reply(dbus_message_new_method_return(m));
    }

    std::string dir_, address_;
    std::unique_ptr<test::Process> daemon_;
    DBusConnection* conn_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Exit codes of the unprivileged child.
enum ChildExit {
    ok = 0,
    setupFailed = 10,
    notRealtime = 11,
    wrongScheduler = 12,
    wrongRtTime = 13
};

TEST(RealtimeKit, AnUnprivilegedThreadIsMadeRealTimeThroughIt) {
    // Root is also what lets the parent set the scheduler of a thread in another user's process.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    std::string why;
    auto kit = StandInRealtimeKit::start(why);
    if (!kit) GTEST_SKIP() << why;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Forked before the stand-in starts its thread: the child is single-threaded.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go[1]);
        char c;
        // Blocks until the parent writes. Should the parent give up first, its end of the pipe
        // closes, the read returns 0 and the child leaves.
        if (::read(go[0], &c, 1) != 1) ::_exit(setupFailed);
        rlimit none{0, 0};
        // With both limits at zero and root gone, the child cannot raise itself. The group is
        // changed before the user, because after setresuid it would no longer have the right to.
        if (::setenv("DBUS_SYSTEM_BUS_ADDRESS", kit->address().c_str(), 1) != 0 ||
            ::setrlimit(RLIMIT_RTPRIO, &none) != 0 || ::setrlimit(RLIMIT_NICE, &none) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(setupFailed);
        setRealtimeBroker(platform::realtimeKit());
        if (raiseThreadPriority(ServiceClass::transport) != PriorityRaise::realtime)
            ::_exit(notRealtime);
        sched_param p{};
        if ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_RR ||
            ::sched_getparam(0, &p) != 0 || p.sched_priority != 12)
            ::_exit(wrongScheduler);
        rlimit rt{};
        if (::getrlimit(RLIMIT_RTTIME, &rt) != 0 || rt.rlim_cur != kRtTimeMax) ::_exit(wrongRtTime);
        ::_exit(ok);
    }
    ::close(go[0]);
    // Kept, not asserted at once, so that the child is still released and reaped when serving
    // fails.
    const bool serving = kit->serve();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(serving) << "the stand-in could not take its name";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ok);
    // One grant shows that the priority came through the service and not by another way.
    EXPECT_EQ(kit->granted.load(), 1);
}

}  // namespace
}  // namespace ovrin
