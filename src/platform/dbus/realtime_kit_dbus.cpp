// RealtimeKit over libdbus: one private, blocking connection to the system bus per request. A
// request is made once per thread start, so nothing is kept open between them.
#include <dbus/dbus.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/realtime_kit.h"

namespace ovrin::platform {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";

// A private connection has to be closed before its last reference goes; unref alone is enough only
// for shared ones.
struct BusCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Bus = std::unique_ptr<DBusConnection, BusCloser>;
struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct BusError {
    DBusError e;
    BusError() { dbus_error_init(&e); }
    ~BusError() { dbus_error_free(&e); }
    std::string text() const { return dbus_error_is_set(&e) ? e.message : "no reply"; }
};

// Borrows `request`, which the caller still frees, and hands the reply over as owned. An error
// reply from the service also arrives as a null reply, with its text in `err`.
Result<Message> call(DBusConnection* bus, DBusMessage* request, int timeoutMs) {
    if (!request) return fail("out of memory");
    BusError err;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, request, timeoutMs, &err.e);
    if (!reply) return fail(err.text());
    return Message(reply);
}

// An integer property of RealtimeKit (RTTimeUSecMax is 64-bit, the others 32-bit).
Result<int64_t> property(DBusConnection* bus, const char* name, int timeoutMs) {
    Message request(
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get"));
    if (!request) return fail("out of memory");
    const char* iface = kService;
    // libdbus takes the address of each value, for a string the address of the char pointer. Get
    // wants the interface first, then the property name.
    if (!dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID))
        return fail("out of memory");
    auto reply = call(bus, request.get(), timeoutMs);
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(reply->get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return fail(std::string("bad reply for ") + name);
    dbus_message_iter_recurse(&it, &variant);
    // Both widths are widened to int64_t so callers handle one type; another type inside the
    // variant is an error, not a zero.
    switch (dbus_message_iter_get_arg_type(&variant)) {
        case DBUS_TYPE_INT64: {
            dbus_int64_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return static_cast<int64_t>(v);
        }
        case DBUS_TYPE_INT32: {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            return static_cast<int64_t>(v);
        }
        default:
            return fail(std::string("bad reply for ") + name);
    }
}

// Raises the calling thread, so it must run on the thread that wants the priority. The timeout
// applies to each of the three calls: with 1000 ms, slow answers can add up to about 3 s.
Result<void> makeRealtime(int priority, int timeoutMs) {
    BusError err;
    // Private: this code alone closes it, and a lost bus must not exit the process.
    Bus bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.e));
    if (!bus) return fail("no system bus (" + err.text() + ")");
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);

    auto maxPriority = property(bus.get(), "MaxRealtimePriority", timeoutMs);
    if (!maxPriority) return std::unexpected(maxPriority.error());
    auto rttime = property(bus.get(), "RTTimeUSecMax", timeoutMs);
    if (!rttime) return std::unexpected(rttime.error());
    // Checked before the cast below, where a negative limit would turn into a huge unsigned one.
    if (*maxPriority < 1 || *rttime < 1) return fail("no real-time priority offered");

    // RealtimeKit serves only processes whose real-time threads cannot hog a CPU.
    rlimit now{};
    if (::getrlimit(RLIMIT_RTTIME, &now) != 0) return fail("cannot read RLIMIT_RTTIME");
    const auto wanted = static_cast<rlim_t>(*rttime);
    // The limit is process-wide, in microseconds of CPU time without a blocking call. With 200000
    // offered, an unlimited process gets 200000 as soft and hard limit, while one already at
    // 100000 is left alone. An unprivileged process cannot raise the hard limit again.
    if (now.rlim_max == RLIM_INFINITY || now.rlim_max > wanted || now.rlim_cur > wanted) {
        rlimit lowered{wanted, wanted};
        if (::setrlimit(RLIMIT_RTTIME, &lowered) != 0) return fail("cannot set RLIMIT_RTTIME");
    }

    Message request(dbus_message_new_method_call(kService, kPath, kService, "MakeThreadRealtime"));
    if (!request) return fail("out of memory");
    // The kernel's thread id, not a pthread_t, which would mean nothing to another process.
    dbus_uint64_t thread = static_cast<dbus_uint64_t>(::syscall(SYS_gettid));
    // Asking for 50 where the maximum is 20 sends 20.
    dbus_uint32_t prio = static_cast<dbus_uint32_t>(std::min<int64_t>(priority, *maxPriority));
    if (!dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio,
                                  DBUS_TYPE_INVALID))
        return fail("out of memory");
    auto reply = call(bus.get(), request.get(), timeoutMs);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

// Nothing is sent until the returned function is called. The clamp turns 0 into 1 ms and 90000
// into 60000, and keeps out -1, which libdbus reads as its default timeout.
RealtimeBroker realtimeKit(std::chrono::milliseconds timeout) {
    const int timeoutMs = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, 60'000));
    return [timeoutMs](int priority) { return makeRealtime(priority, timeoutMs); };
}

}  // namespace ovrin::platform
