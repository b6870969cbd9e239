#include "realtime/RealtimeThread.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace vesk::realtime {
namespace {

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kSystemBusDefault = "unix:path=/var/run/dbus/system_bus_socket";

// The whole exchange with the bus (connect, two property reads, the request) waits no longer than
// this. The thread asks once as it starts and runs no cycle before the answer; on a desktop RTKit
// answers in milliseconds, and a first request that starts rtkit-daemon and polkitd by bus
// activation takes some hundreds on a loaded machine. A bus that has not answered in two seconds is
// hung, and the thread serves its device better at normal priority now than real-time later.
constexpr std::chrono::milliseconds kBusBudget {2000};

// When the bus or RTKit last let a request run out of time (steady clock, ns; 0: never): the
// process's threads started soon after do not wait for it again, later ones ask anew (a bus that
// was busy at login answers again), each at most once per interval.
std::atomic<std::int64_t> rtkitUnansweredAt {0};
constexpr std::chrono::seconds kAskAgainAfter {30};

// The interval, read once: VESK_RTKIT_RETRY_MS (milliseconds) shortens it for tests, which cannot
// wait half a minute for the second request.
std::int64_t askAgainAfterNs() {
    static const std::int64_t interval = [] {
        const char* env = std::getenv("VESK_RTKIT_RETRY_MS");
        if (env != nullptr && *env != '\0') {
            char* end = nullptr;
            errno = 0;
            const long long ms = std::strtoll(env, &end, 10);
            if (*end == '\0' && errno == 0 && ms >= 0 && ms <= 24LL * 3600 * 1000)
                return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)).count();
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(kAskAgainAfter).count();
    }();
    return interval;
}

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Scheduling current() {
    Scheduling s;
    const int policy = sched_getscheduler(0);
    if (policy >= 0) s.policy = policy & ~SCHED_RESET_ON_FORK;  // RTKit sets the flag on what it grants
    sched_param param {};
    if (sched_getparam(0, &param) == 0) s.priority = param.sched_priority;
    return s;
}

// Says each distinct outcome once per process: every device has a thread, and I/O threads start
// again with each stream.
void tell(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard lock(mutex);
    if (!told.insert(line).second) return;
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

// A private connection to the system bus for one request; every call shares one deadline.
class SystemBus {
public:
    SystemBus() : until_(std::chrono::steady_clock::now() + kBusBudget) { dbus_error_init(&error_); }
    ~SystemBus() {
        dbus_error_free(&error_);
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool open() {
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const char* address = env != nullptr && *env != '\0' ? env : kSystemBusDefault;
        connection_ = dbus_connection_open_private(address, &error_);
        if (connection_ == nullptr) {
            why_ = std::string("no system bus (") + error_.message + ")";
            return false;
        }
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        // dbus_bus_register would wait for the bus's welcome without a bound: send its Hello here.
        DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
        DBusMessage* reply = call(hello);
        if (reply == nullptr) {
            why_ = timedOut_ ? "the system bus did not answer in time" : "no system bus (" + why_ + ")";
            return false;
        }
        dbus_message_unref(reply);
        return true;
    }

    // An RTKit property, an integer of whichever width RTKit gives it.
    bool property(const char* name, long long& value) {
        DBusMessage* m = dbus_message_new_method_call(kRtkitName, kRtkitPath, DBUS_INTERFACE_PROPERTIES, "Get");
        const char* interface = kRtkitName;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage* reply = call(m);
        if (reply == nullptr) return false;
        DBusMessageIter it;
        DBusMessageIter variant;
        bool ok = false;
        if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &variant);
            DBusBasicValue v {};
            switch (dbus_message_iter_get_arg_type(&variant)) {
                case DBUS_TYPE_INT32: dbus_message_iter_get_basic(&variant, &v); value = v.i32; ok = true; break;
                case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(&variant, &v); value = v.u32; ok = true; break;
                case DBUS_TYPE_INT64: dbus_message_iter_get_basic(&variant, &v); value = v.i64; ok = true; break;
                case DBUS_TYPE_UINT64:
                    dbus_message_iter_get_basic(&variant, &v);
                    value = static_cast<long long>(v.u64);
                    ok = true;
                    break;
                default: why_ = std::string("its ") + name + " is no integer"; break;
            }
        }
        dbus_message_unref(reply);
        return ok;
    }

    // Asks RTKit for real-time scheduling of this thread. RTKit before 0.12 knows only the call
    // without the process, which takes the caller's process from the bus.
    bool makeRealtime(unsigned priority) {
        dbus_uint64_t process = static_cast<dbus_uint64_t>(getpid());
        dbus_uint64_t thread = static_cast<dbus_uint64_t>(gettid());
        dbus_uint32_t prio = priority;
        DBusMessage* m = dbus_message_new_method_call(kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtimeWithPID");
        dbus_message_append_args(m, DBUS_TYPE_UINT64, &process, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = call(m);
        if (reply == nullptr && errorName_ == DBUS_ERROR_UNKNOWN_METHOD) {
            m = dbus_message_new_method_call(kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtime");
            dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio, DBUS_TYPE_INVALID);
            reply = call(m);
        }
        if (reply == nullptr) return false;
        dbus_message_unref(reply);
        return true;
    }

    // Why the last step failed, in RTKit's terms.
    std::string rtkitWhy() const {
        if (timedOut_) return "RTKit did not answer in time";
        if (errorName_ == DBUS_ERROR_SERVICE_UNKNOWN || errorName_ == DBUS_ERROR_NAME_HAS_NO_OWNER)
            return "RTKit is not on the system bus";
        return "RTKit refused (" + why_ + ")";
    }
    const std::string& why() const { return why_; }
    bool timedOut() const { return timedOut_; }

private:
    // Sends `m` (and releases it); the reply, or null with the error kept. The connection is driven
    // here on the shared deadline: dbus_connection_send_with_reply_and_block waits without a bound
    // while the connection is still authenticating with a bus that does not answer.
    DBusMessage* call(DBusMessage* m) {
        errorName_.clear();
        if (m == nullptr) {
            why_ = "out of memory";
            return nullptr;
        }
        DBusPendingCall* pending = nullptr;
        const bool sent = dbus_connection_send_with_reply(connection_, m, &pending, DBUS_TIMEOUT_INFINITE) &&
                          pending != nullptr;
        dbus_message_unref(m);
        if (!sent) {
            why_ = "the connection is closed";
            return nullptr;
        }
        bool open = true;
        while (open && !dbus_pending_call_get_completed(pending)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                break;
            }
            open = dbus_connection_read_write_dispatch(connection_, static_cast<int>(left.count()));
        }
        if (!dbus_pending_call_get_completed(pending)) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            why_ = timedOut_ ? "no answer in time" : "the connection was closed";
            return nullptr;
        }
        DBusMessage* reply = dbus_pending_call_steal_reply(pending);
        dbus_pending_call_unref(pending);
        dbus_error_free(&error_);
        if (reply != nullptr && dbus_set_error_from_message(&error_, reply)) {
            dbus_message_unref(reply);
            errorName_ = error_.name != nullptr ? error_.name : "";
            why_ = error_.message != nullptr ? error_.message : errorName_;
            return nullptr;
        }
        if (reply == nullptr) why_ = "no reply";
        return reply;
    }

    std::chrono::steady_clock::time_point until_;
    DBusConnection* connection_ = nullptr;
    DBusError error_;
    std::string errorName_;
    std::string why_;
    bool timedOut_ = false;
};

// RTKit grants nothing to a process whose threads could run away at real-time priority: the
// process's RLIMIT_RTTIME (CPU time a real-time thread may take between two blocking calls) must
// be at most RTKit's bound. Soft and hard both at it, as PipeWire's clients set them: a thread past
// it is killed with the process. Ours block at every cycle, a few milliseconds apart; only a thread
// that spins reaches RTKit's bound (200 ms by default). A lower limit already set stays.
bool limitRealtimeCpu(long long maxUs, std::string& why) {
    rlimit limit {};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
        why = std::string("cannot read RLIMIT_RTTIME: ") + std::strerror(errno);
        return false;
    }
    const auto bound = static_cast<rlim_t>(maxUs);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > bound) limit.rlim_max = bound;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        why = std::string("cannot lower RLIMIT_RTTIME to RTKit's bound: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The RTKit request; true when granted, else `why` says what stood in the way.
bool askRtkit(int priority, std::string& why) {
    // Past the interval one thread asks again; the others keep waiting for its outcome.
    std::int64_t unanswered = rtkitUnansweredAt.load(std::memory_order_relaxed);
    if (unanswered != 0 && (steadyNs() - unanswered < askAgainAfterNs() ||
                            !rtkitUnansweredAt.compare_exchange_strong(unanswered, steadyNs()))) {
        why = "the system bus or RTKit did not answer in time earlier";
        return false;
    }
    dbus_threads_init_default();
    SystemBus bus;
    auto fail = [&](std::string text) {
        if (bus.timedOut()) rtkitUnansweredAt.store(steadyNs(), std::memory_order_relaxed);
        why = std::move(text);
        return false;
    };
    if (!bus.open()) return fail(bus.why());
    long long maxPriority = 0;
    long long maxRtTimeUs = 0;
    if (!bus.property("MaxRealtimePriority", maxPriority) || !bus.property("RTTimeUSecMax", maxRtTimeUs))
        return fail(bus.rtkitWhy());
    if (maxPriority < 1 || maxRtTimeUs < 1) return fail("RTKit grants no real-time priority");
    std::string limitWhy;
    if (!limitRealtimeCpu(maxRtTimeUs, limitWhy)) return fail(limitWhy);
    const long long granted = std::min<long long>(priority, maxPriority);
    if (!bus.makeRealtime(static_cast<unsigned>(granted))) return fail(bus.rtkitWhy());
    rtkitUnansweredAt.store(0, std::memory_order_relaxed);
    return true;
}

}  // namespace

const char* policyName(int policy) {
    switch (policy) {
        case SCHED_FIFO: return "SCHED_FIFO";
        case SCHED_RR: return "SCHED_RR";
        case SCHED_OTHER: return "SCHED_OTHER";
        case SCHED_BATCH: return "SCHED_BATCH";
        case SCHED_IDLE: return "SCHED_IDLE";
        default: return "SCHED_?";
    }
}

Scheduling makeCurrentThreadRealtime(int priority) {
    sched_param param {};
    param.sched_priority = priority;
    const std::string asked = "SCHED_FIFO " + std::to_string(priority);
    if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) {  // 0: the calling thread
        Scheduling s = current();
        tell(std::string("real-time scheduling ") + policyName(s.policy) + " " + std::to_string(s.priority));
        return s;
    }
    const int refused = errno;
    std::string why;
    if (refused == EPERM && askRtkit(priority, why)) {
        Scheduling s = current();
        tell(std::string("real-time scheduling ") + policyName(s.policy) + " " + std::to_string(s.priority) +
             ", granted by RTKit (this process may not take " + asked + " itself)");
        return s;
    }
    Scheduling s = current();
    std::string line = std::string("no real-time scheduling, ") + policyName(s.policy) + " " + std::to_string(s.priority) +
                       " (" + asked + ": " + std::strerror(refused);
    if (!why.empty()) line += "; " + why;
    tell(line + ")");
    return s;
}

}  // namespace vesk::realtime
