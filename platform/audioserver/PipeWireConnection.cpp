#include "audioserver/PipeWireConnection.h"

#include "audioserver/CycleThread.h"
#include "realtime/RealtimeThread.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace vesk::audio {
namespace {

// PipeWire's data thread runs the streams' callbacks that feed and drain the devices' cycles: it
// asks for their priority, through the server's own bounded RTKit client, as its first work.
int makeDataThreadRealtime(spa_loop*, bool, uint32_t, const void*, size_t, void* loop) {
    // Until the thread has entered its loop, an invoke runs in the caller instead.
    if (!pw_data_loop_in_thread(static_cast<pw_data_loop*>(loop))) return -EAGAIN;
    pthread_setname_np(pthread_self(), "vesk-pw-data");
    realtime::makeCurrentThreadRealtime(CycleThread::kRealtimePriority);
    return 0;
}

}  // namespace

bool PipeWireConnection::open(std::string& error) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("vesk-pipewire", nullptr);
    if (loop_ == nullptr) return fail(error, "cannot create the PipeWire loop");
    // The client configuration without PipeWire's real-time module (module.rt = false leaves it out
    // where client.conf loads it): the module asks RTKit on the system bus with no time limit, so a
    // hung bus would keep the server from ever serving.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", "module.rt", "false", nullptr), 0);
    if (context_ == nullptr) return fail(error, "cannot create the PipeWire context");
    // Its data thread has just started: what it asks first is its priority.
    pw_data_loop* dataLoop = pw_context_get_data_loop(context_);
    for (int tries = 0; tries < 1000; ++tries) {
        if (pw_data_loop_invoke(dataLoop, makeDataThreadRealtime, SPA_ID_INVALID, nullptr, 0, false, dataLoop) != -EAGAIN)
            break;
        usleep(1000);
    }
    retryTimer_ = pw_loop_add_timer(
        pw_thread_loop_get_loop(loop_),
        [](void* data, uint64_t) {
            auto* self = static_cast<PipeWireConnection*>(data);
            self->post_([self] { self->connectCore(false); });
        },
        this);
    if (pw_thread_loop_start(loop_) != 0) return fail(error, "cannot start the PipeWire loop");
    connectCore(true);
    return true;
}

void PipeWireConnection::close() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    context_ = nullptr;
    loop_ = nullptr;
}

// ---- event thread

void PipeWireConnection::connectCore(bool waitForAnswer) {
    if (closed_) return;
    if (core_ != nullptr) {
        // The retry timer doubles as the bound on a new connection's first answer.
        if (answeredGeneration_ == generation_) return;
        noAnswer();
        return;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_,
                               pw_properties_new(PW_KEY_APP_NAME, "vesk_audio_server", kOriginKey, kOriginValue,
                                                 nullptr),
                               0);
    if (core_ == nullptr) {
        const int err = errno;
        pw_thread_loop_unlock(loop_);
        status_ = std::string("not connected (no PipeWire daemon: ") + std::strerror(err) + "), retrying";
        scheduleRetry();
        return;
    }
    ++generation_;
    static const pw_core_events coreEvents = [] {
        pw_core_events e {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = [](void* data, const pw_core_info* info) {
            auto* self = static_cast<PipeWireConnection*>(data);
            if (const char* r = lookup(info->props, "default.clock.rate"); r != nullptr && plausibleRate(std::atol(r)))
                self->parts_.daemonRate(std::uint32_t(std::atol(r)));
        };
        e.done = [](void* data, uint32_t id, int seq) {
            auto* self = static_cast<PipeWireConnection*>(data);
            if (id != PW_ID_CORE || seq != self->syncSeq_) return;
            // The first answer brings the registry's objects; the metadata bound while they
            // arrived tell their values before the second.
            if (!self->registrySynced_) {
                self->registrySynced_ = true;
                self->syncSeq_ = pw_core_sync(self->core_, PW_ID_CORE, 0);
                return;
            }
            self->synced_ = true;
            self->answered_ = true;
            pw_thread_loop_signal(self->loop_, false);
            const unsigned generation = self->generation_;
            self->post_([self, generation] { self->connectionAnswered(generation, true); });
        };
        e.error = [](void* data, uint32_t id, int, int res, const char* message) {
            auto* self = static_cast<PipeWireConnection*>(data);
            if (id != PW_ID_CORE || res != -EPIPE) return;
            // The daemon went away (or never finished greeting us).
            self->synced_ = true;
            pw_thread_loop_signal(self->loop_, false);
            const unsigned generation = self->generation_;
            std::string why = message != nullptr ? message : "connection error";
            self->post_([self, generation, why] { self->connectionLost(generation, why); });
        };
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e {};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            static_cast<PipeWireConnection*>(data)->parts_.global(id, type, props);
        };
        e.global_remove = [](void* data, uint32_t id) {
            static_cast<PipeWireConnection*>(data)->parts_.globalRemove(id);
        };
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    synced_ = answered_ = registrySynced_ = false;
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    if (waitForAnswer) {
        timespec deadline {};
        pw_thread_loop_get_time(loop_, &deadline, kAnswerNs);
        while (!synced_)
            if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
    }
    const bool answered = answered_;
    const bool timedOut = !synced_;
    pw_thread_loop_unlock(loop_);
    // The virtual microphone's nodes, again under their names after a reconnection.
    parts_.coreMade();
    if (!waitForAnswer) {
        status_ = "not connected (waiting for the daemon's answer)";
        armRetry(kAnswerNs);
    } else if (answered) {
        connectionAnswered(generation_, false);
    } else if (timedOut) {
        noAnswer();
    } else {
        // The daemon closed the connection; connectionLost, posted, tries again.
        status_ = "not connected (the daemon closed the connection), retrying";
    }
}

// The daemon answered the connection's first requests: its sources are known.
void PipeWireConnection::connectionAnswered(unsigned generation, bool tell) {
    if (closed_ || core_ == nullptr || generation != generation_ || answeredGeneration_ == generation) return;
    answeredGeneration_ = generation;
    retryNs_ = kFirstRetryNs;
    status_ = "connected (" + std::to_string(std::lround(parts_.graphRate())) + " Hz)";
    if (tell) say("PipeWire " + status_);
    if (connected_) connected_();
}

// A daemon that accepted the connection but did not answer in time is treated as gone.
void PipeWireConnection::noAnswer() {
    say("PipeWire did not answer within " + std::to_string(kAnswerNs / 1'000'000'000) + " s; reconnecting");
    dropConnection();
    status_ = "not connected (no answer), retrying";
    scheduleRetry();
}

// The daemon is gone: its devices leave at once (clients see an unplug), the virtual
// microphone's nodes go with the connection, and a new connection is tried.
void PipeWireConnection::connectionLost(unsigned generation, const std::string& why) {
    if (closed_ || core_ == nullptr || generation != generation_) return;
    say("PipeWire connection lost (" + why + "); its devices are withdrawn, reconnecting");
    dropConnection();
    status_ = "not connected (connection lost), retrying";
    scheduleRetry();
}

void PipeWireConnection::dropConnection() {
    parts_.leaving();
    pw_thread_loop_lock(loop_);
    parts_.release();
    if (registry_ != nullptr) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
    parts_.left();
}

void PipeWireConnection::shutdown() {
    closed_ = true;
    pw_thread_loop_lock(loop_);
    if (retryTimer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retryTimer_);
    retryTimer_ = nullptr;
    pw_thread_loop_unlock(loop_);
}

void PipeWireConnection::scheduleRetry() {
    armRetry(retryNs_);
    retryNs_ = std::min(retryNs_ * 2, kLastRetryNs);
}

void PipeWireConnection::armRetry(std::int64_t ns) {
    if (closed_ || retryTimer_ == nullptr) return;
    timespec value {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    pw_thread_loop_lock(loop_);
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &value, nullptr, false);
    pw_thread_loop_unlock(loop_);
}

}  // namespace vesk::audio
