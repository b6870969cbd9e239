#include "audioserver/PipeWireBackend.h"

#include "audioserver/ClockBridge.h"
#include "audioserver/CycleThread.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace vesk::audio {
namespace {

// Marks the nodes of this server, so it never captures what it publishes.
constexpr const char* kOriginKey = "vesk.origin";
constexpr const char* kOriginValue = "audio-server";
// The connection that the server's own taps of the virtual microphone belong to.
constexpr UInt64 kTapConnection = ~UInt64(0) - 1;
// Reconnecting to a daemon that went away: the first try soon, then less often, never less often
// than the bound, so a daemon that comes back is found within it.
constexpr std::int64_t kFirstRetryNs = 100'000'000;
constexpr std::int64_t kLastRetryNs = 1'000'000'000;
// The most frames a process call of the published node moves: PipeWire's largest quantum (8192)
// at up to twice the graph's rate, the node's own rate being converted by its adapter.
constexpr std::uint32_t kMaxNodeFrames = 16384;
// The process callbacks' thread CPU time is a system call: one call in this many is measured.
constexpr std::uint64_t kCpuSampleEvery = 64;
// A daemon that accepts a connection but has not answered its first requests within this is hung.
constexpr std::int64_t kAnswerNs = 5'000'000'000;

void say(const std::string& line) {
    std::printf("vesk_audio_server: %s\n", line.c_str());
    std::fflush(stdout);
}

// A rate PipeWire may run its graph at.
bool plausibleRate(long rate) { return rate >= 8000 && rate <= 768000; }

std::uint64_t threadCpuNs() noexcept {
    // Not served by the vDSO: called only on the sampled process calls.
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}

std::uint64_t monotonicNs() noexcept {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// An audio format offer of float samples at one rate. With the node's own channel positions the
// adapter passes each channel through; mono is positioned so the adapter downmixes.
const spa_pod* floatFormat(spa_pod_builder& b, std::uint32_t channels, std::uint32_t rate,
                           const std::vector<std::uint32_t>& positions = {}) {
    spa_audio_info_raw info {};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = std::min<std::uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
    info.rate = rate;
    if (positions.size() == info.channels && std::count(positions.begin(), positions.end(), 0u) == 0)
        std::copy(positions.begin(), positions.end(), info.position);
    else if (channels == 1) info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    else if (channels == 2) info.position[0] = SPA_AUDIO_CHANNEL_FL, info.position[1] = SPA_AUDIO_CHANNEL_FR;
    else info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

// A channel position from a port's "audio.channel" ("FL", "MONO", "AUX3"); 0 when unknown.
std::uint32_t channelPosition(const char* name) {
    if (name == nullptr) return 0;
    const std::uint32_t p = spa_debug_type_find_type_short(spa_type_audio_channel, name);
    return p == SPA_ID_INVALID ? 0 : p;
}

struct Counters {
    std::atomic<std::uint64_t> processCalls {0}, frames {0}, cpuNs {0}, underflows {0}, overflows {0}, quantum {0},
        dropped {0}, droppedBlocks {0}, graphCyclesMissed {0}, noBuffer {0}, restarts {0};
};

// Data thread: the graph's clock as the stream's process calls see it. A clock that moved by more
// than the quantum of the previous call means the graph ran cycles without this stream; one that
// moved back or by more than a second is another driver's (the graph was rearranged), not a miss.
struct GraphClock {
    std::uint64_t ticks = 0;     // the graph's clock position at the previous call; 0: none yet
    std::uint64_t expected = 0;  // ticks the previous call's quantum spans
};

void followGraphClock(pw_stream* stream, GraphClock& clock, std::uint32_t frames, double nodeRate,
                      Counters& counters) noexcept {
    pw_time t {};
    if (pw_stream_get_time_n(stream, &t, sizeof t) != 0 || t.rate.num != 1 || !plausibleRate(long(t.rate.denom)) ||
        frames == 0) {
        clock.ticks = 0;
        return;
    }
    if (clock.ticks != 0 && clock.expected != 0 && t.ticks > clock.ticks + clock.expected + clock.expected / 2 &&
        t.ticks - clock.ticks <= t.rate.denom)
        counters.graphCyclesMissed.fetch_add((t.ticks - clock.ticks) / clock.expected - 1, std::memory_order_relaxed);
    clock.ticks = t.ticks;
    clock.expected = std::uint64_t(std::llround(double(frames) * double(t.rate.denom) / nodeRate));
}

class PipeWireBackendImpl;

// A PipeWire source node captured as a host input device.
class CapturedSource final : public audiohost::ExternalInputControl {
public:
    CapturedSource(PipeWireBackendImpl& owner, std::string uid) : owner_(owner), uid_(std::move(uid)) {}
    ~CapturedSource() override;

    bool startCapture() override;
    void stopCapture() override;

    PipeWireBackendImpl& owner_;
    std::string uid_;
    std::string nodeName;
    std::uint32_t channels = 1;
    std::vector<std::uint32_t> positions;  // the node's own, one per channel; empty: mono
    std::atomic<std::uint32_t> rate {48000};  // set on the event thread, read by the data thread
    audiohost::ExternalInput* input = nullptr;  // set on the event thread before any capture starts
    pw_stream* stream = nullptr;                 // thread-loop lock
    spa_hook listener {};
    Counters counters;
    GraphClock graphClock;  // data thread
    // Runs the device's cycles at its pace; the process callback wakes it after each push.
    std::unique_ptr<CycleThread> thread;
    // Data thread: the graph's rate as the last process call saw it, when it differs from ours
    // (told to the event thread once per new value).
    std::atomic<std::uint32_t> graphRateSeen {0};
};

// The input side of a host device (the virtual microphone) published as a PipeWire source node.
class PublishedSource final : public audiohost::IOClient {
public:
    PublishedSource(PipeWireBackendImpl& owner) : owner_(owner) {}
    bool ioCycle(const audiohost::CycleInfo& cycle, const float* input, float*) noexcept override;

    PipeWireBackendImpl& owner_;
    AudioObjectID device = 0;
    std::string uid;
    std::string nodeName;
    std::string displayName;
    std::uint32_t channels = 1;
    std::uint32_t deviceFrames = 0;
    pw_stream* stream = nullptr;
    spa_hook listener {};
    ClockBridge bridge;
    std::atomic<std::uint32_t> targetFrames {0};
    double rate = 48000.0;        // the node's, set while it has no stream
    // Event thread: the tap on the device runs while PipeWire reads the node.
    audiohost::IOClientID tap = 0;
    bool tapRunning = false;
    std::uint64_t readings = 0;  // event thread: times PipeWire began to read the node
    Counters counters;
    GraphClock graphClock;  // data thread
    // The graph's position (its quantum and rate) as PipeWire hands it to the stream; read by the
    // data thread when a buffer asks for no particular size.
    std::atomic<spa_io_position*> position {nullptr};
    // Set when PipeWire stops reading the node: what the ring holds is then of a past reading.
    std::atomic<bool> stale {false};
};

class PipeWireBackendImpl final : public PipeWireBackend {
public:
    PipeWireBackendImpl(audiohost::AudioHost& host, const audiohost::Clock& clock, Post post,
                        std::function<void()> connected, std::uint32_t bufferFrames)
        : host_(host), clock_(clock), post_(std::move(post)), bufferFrames_(bufferFrames),
          connected_(std::move(connected)) {}

    ~PipeWireBackendImpl() override {
        shutdown();
        if (loop_ != nullptr) pw_thread_loop_stop(loop_);
        if (context_ != nullptr) pw_context_destroy(context_);
        if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    }

    // The loop and its context; then a first connection, waiting for the daemon's answer so the
    // sources present now are known before the server serves. Without a daemon the backend keeps
    // trying in the background: one that starts later is found then.
    bool open(std::string& error) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("vesk-pipewire", nullptr);
        if (loop_ == nullptr) return fail(error, "cannot create the PipeWire loop");
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (context_ == nullptr) return fail(error, "cannot create the PipeWire context");
        retryTimer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* data, uint64_t) {
                auto* self = static_cast<PipeWireBackendImpl*>(data);
                self->post_([self] { self->connectCore(false); });
            },
            this);
        if (pw_thread_loop_start(loop_) != 0) return fail(error, "cannot start the PipeWire loop");
        connectCore(true);
        return true;
    }

    std::string status() const override { return status_; }

    // ---- the connection (event thread)

    void connectCore(bool waitForAnswer) {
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
                auto* self = static_cast<PipeWireBackendImpl*>(data);
                if (const char* r = lookup(info->props, "default.clock.rate"); r != nullptr && plausibleRate(std::atol(r)))
                    self->defaultRate_.store(std::uint32_t(std::atol(r)));
            };
            e.done = [](void* data, uint32_t id, int seq) {
                auto* self = static_cast<PipeWireBackendImpl*>(data);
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
                auto* self = static_cast<PipeWireBackendImpl*>(data);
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
                static_cast<PipeWireBackendImpl*>(data)->onGlobal(id, type, props);
            };
            e.global_remove = [](void* data, uint32_t id) {
                static_cast<PipeWireBackendImpl*>(data)->onGlobalRemove(id);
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
        for (auto& p : published_) createPublishedStream(*p, p->rate);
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
    void connectionAnswered(unsigned generation, bool tell) {
        if (closed_ || core_ == nullptr || generation != generation_ || answeredGeneration_ == generation) return;
        answeredGeneration_ = generation;
        retryNs_ = kFirstRetryNs;
        status_ = "connected (" + std::to_string(std::lround(graphRate())) + " Hz)";
        if (tell) say("PipeWire " + status_);
        if (connected_) connected_();
    }

    // A daemon that accepted the connection but did not answer in time is treated as gone.
    void noAnswer() {
        say("PipeWire did not answer within " + std::to_string(kAnswerNs / 1'000'000'000) + " s; reconnecting");
        dropConnection();
        status_ = "not connected (no answer), retrying";
        scheduleRetry();
    }

    // The daemon is gone: its devices leave at once (clients see an unplug), the virtual
    // microphone's nodes go with the connection, and a new connection is tried.
    void connectionLost(unsigned generation, const std::string& why) {
        if (closed_ || core_ == nullptr || generation != generation_) return;
        say("PipeWire connection lost (" + why + "); its devices are withdrawn, reconnecting");
        dropConnection();
        status_ = "not connected (connection lost), retrying";
        scheduleRetry();
    }

    void dropConnection() {
        for (auto& p : published_) setTap(*p, false);
        for (auto& [id, uid] : nodeIds_) host_.detachExternalInput(uid);
        nodes_.clear();
        pw_thread_loop_lock(loop_);
        ports_.clear();
        for (auto& p : published_)
            if (p->stream != nullptr) {
                pw_stream_destroy(p->stream);
                p->stream = nullptr;
            }
        for (auto& [uid, source] : sources_)
            if (source->stream != nullptr) {
                pw_stream_destroy(source->stream);
                source->stream = nullptr;
            }
        if (defaults_ != nullptr) {
            spa_hook_remove(&defaultsListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(defaults_));
            defaults_ = nullptr;
        }
        if (settings_ != nullptr) {
            spa_hook_remove(&settingsListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(settings_));
            settings_ = nullptr;
        }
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
        // No stream is left to wake the withdrawn devices' threads.
        for (auto& [id, uid] : nodeIds_) sources_[uid]->thread.reset();
        nodeIds_.clear();
    }

    void scheduleRetry() {
        armRetry(retryNs_);
        retryNs_ = std::min(retryNs_ * 2, kLastRetryNs);
    }

    void armRetry(std::int64_t ns) {
        if (closed_ || retryTimer_ == nullptr) return;
        timespec value {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        pw_thread_loop_lock(loop_);
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &value, nullptr, false);
        pw_thread_loop_unlock(loop_);
    }

    // ---- PipeWire loop thread: learn, then hand over to the event thread.

    void onGlobal(uint32_t id, const char* type, const spa_dict* props) {
        if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = lookup(props, PW_KEY_METADATA_NAME);
            if (name != nullptr && std::strcmp(name, "default") == 0 && defaults_ == nullptr) watchDefaults(id);
            if (name != nullptr && std::strcmp(name, "settings") == 0 && settings_ == nullptr) watchSettings(id);
            return;
        }
        if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            onPort(id, props);
            return;
        }
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        if (mediaClass == nullptr || name == nullptr || *name == '\0') return;
        // Sources of sound cards and virtual ones (a filter's output, a loopback) alike.
        if (std::strcmp(mediaClass, "Audio/Source") != 0 && std::strcmp(mediaClass, "Audio/Source/Virtual") != 0) return;
        const char* origin = lookup(props, kOriginKey);
        if (origin != nullptr && std::strcmp(origin, kOriginValue) == 0) return;
        NodeInfo info;
        info.id = id;
        info.nodeName = name;
        const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        const char* nick = lookup(props, PW_KEY_NODE_NICK);
        info.displayName = description != nullptr && *description ? description : nick != nullptr && *nick ? nick : name;
        const char* bus = lookup(props, PW_KEY_DEVICE_BUS);
        const bool usb = (bus != nullptr && std::strcmp(bus, "usb") == 0) || info.nodeName.find(".usb-") != std::string::npos;
        info.transport = usb                                               ? kAudioDeviceTransportTypeUSB
                         : std::strcmp(mediaClass, "Audio/Source/Virtual") == 0 ? kAudioDeviceTransportTypeVirtual
                         : lookup(props, PW_KEY_DEVICE_ID) != nullptr       ? kAudioDeviceTransportTypeBuiltIn
                                                                           : kAudioDeviceTransportTypeVirtual;
        post_([this, info] { attach(info); });
    }

    void onGlobalRemove(uint32_t id) {
        if (auto port = ports_.find(id); port != ports_.end()) {
            const uint32_t node = port->second.first;
            ports_.erase(port);
            postLayout(node);
            return;
        }
        post_([this, id] {
            detach(id);
            nodes_.erase(id);
        });
    }

    // A source's channels are its output ports (one per channel in the graph), each named by its
    // position; the layout goes to the event thread whenever a port comes or goes.
    void onPort(uint32_t id, const spa_dict* props) {
        const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
        const char* node = lookup(props, PW_KEY_NODE_ID);
        const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
        if (direction == nullptr || std::strcmp(direction, "out") != 0 || node == nullptr ||
            (monitor != nullptr && std::strcmp(monitor, "true") == 0))
            return;
        const uint32_t nodeId = uint32_t(std::strtoul(node, nullptr, 10));
        ports_[id] = {nodeId, channelPosition(lookup(props, PW_KEY_AUDIO_CHANNEL))};
        postLayout(nodeId);
    }

    void postLayout(uint32_t nodeId) {
        std::vector<std::uint32_t> positions;
        for (const auto& [port, owner] : ports_)
            if (owner.first == nodeId) positions.push_back(owner.second);
        // In the positions' own order (FL, FR, FC, ...), whatever ids the ports got.
        std::sort(positions.begin(), positions.end());
        post_([this, nodeId, positions] { layoutChanged(nodeId, positions); });
    }

    // The graph's rate as set (clock.rate) or forced (clock.force-rate, which programs and users
    // set): the rate a capture starts at. A running capture also sees it in its process calls.
    void watchSettings(uint32_t id) {
        settings_ = static_cast<pw_metadata*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata,
                                                               PW_VERSION_METADATA, 0));
        if (settings_ == nullptr) return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e {};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) -> int {
                auto* self = static_cast<PipeWireBackendImpl*>(data);
                if (subject != PW_ID_CORE || key == nullptr) return 0;
                const long rate = value != nullptr ? std::atol(value) : 0;
                if (std::strcmp(key, "clock.rate") == 0)
                    self->settingsRate_.store(plausibleRate(rate) ? std::uint32_t(rate) : 0);
                else if (std::strcmp(key, "clock.force-rate") == 0)
                    self->forcedRate_.store(plausibleRate(rate) ? std::uint32_t(rate) : 0);
                else
                    return 0;
                self->post_([self] { self->followGraphRate({}, 0); });
                return 0;
            };
            return e;
        }();
        pw_metadata_add_listener(settings_, &settingsListener_, &events, this);
    }

    // The session manager's choice of default source (the desktop's sound settings) becomes the
    // host's default input.
    void watchDefaults(uint32_t id) {
        defaults_ = static_cast<pw_metadata*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata,
                                                               PW_VERSION_METADATA, 0));
        if (defaults_ == nullptr) return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e {};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) -> int {
                auto* self = static_cast<PipeWireBackendImpl*>(data);
                if (subject != PW_ID_CORE || key == nullptr) return 0;
                if (std::strcmp(key, "default.configured.audio.source") == 0) {
                    std::string configured = value != nullptr ? value : "";
                    self->post_([self, configured] { self->configuredSource_ = configured; });
                    return 0;
                }
                if (std::strcmp(key, "default.audio.source") != 0 || value == nullptr) return 0;
                // {"name":"<node name>"}
                const std::string text = value;
                const std::string tag = "\"name\":\"";
                const auto at = text.find(tag);
                const auto end = at == std::string::npos ? std::string::npos : text.find('"', at + tag.size());
                if (end == std::string::npos) return 0;
                std::string node = text.substr(at + tag.size(), end - at - tag.size());
                self->post_([self, node] { self->followDefault(node); });
                return 0;
            };
            return e;
        }();
        pw_metadata_add_listener(defaults_, &defaultsListener_, &events, this);
    }

    // ---- event thread

    struct NodeInfo {
        uint32_t id = 0;
        std::string nodeName;
        std::string displayName;
        UInt32 transport = kAudioDeviceTransportTypeUnknown;
        std::vector<std::uint32_t> positions;  // from its ports; empty until they are known
    };

    // The node's ports tell its channels: a device that has the wrong count comes back with the
    // right one (the same id; clients see it go and come, as on a replug). Ports usually follow
    // their node at once, before any client uses the device.
    void layoutChanged(uint32_t nodeId, const std::vector<std::uint32_t>& positions) {
        if (closed_) return;
        auto node = nodes_.find(nodeId);
        if (node == nodes_.end() || positions.empty() || node->second.positions == positions) return;
        node->second.positions = positions;
        auto attached = nodeIds_.find(nodeId);
        if (attached == nodeIds_.end()) return;
        CapturedSource& s = *sources_[attached->second];
        if (s.channels == positions.size()) {
            // The same count: the positions apply from the next capture on, no replug.
            if (s.stream == nullptr) s.positions = positions;
            return;
        }
        const NodeInfo info = node->second;
        detach(nodeId);
        attach(info);
    }

    void attach(const NodeInfo& node) {
        // Our own nodes: the registry does not show their marker, so they are known by name.
        if (closed_ || publishedNames_.count(node.nodeName) != 0) return;
        // Ports may have told the layout before the node reached this thread.
        NodeInfo& known = nodes_[node.id];
        const std::vector<std::uint32_t> positions = known.positions.empty() ? node.positions : known.positions;
        known = node;
        known.positions = positions;
        const std::string uid = pipeWireDeviceUID(node.nodeName);
        auto& source = sources_[uid];
        if (!source) source = std::make_unique<CapturedSource>(*this, uid);
        if (nodeIds_.count(node.id) != 0) return;
        source->nodeName = node.nodeName;
        source->positions = positions;
        source->channels = positions.empty() ? 1 : std::uint32_t(std::min<std::size_t>(positions.size(), 32));
        if (source->positions.size() != source->channels) source->positions.clear();
        source->rate = std::uint32_t(graphRate());
        audiohost::SimulatedDeviceConfig d;
        d.uid = uid;
        d.name = node.displayName;
        d.manufacturer = "PipeWire";
        d.modelUID = node.nodeName;
        d.transportType = node.transport;
        d.channels = source->channels;
        d.nominalSampleRate = source->rate.load();
        d.bufferFrameSize = bufferFrames_;
        audiohost::ExternalInput* input = host_.attachExternalInput(d, source.get());
        if (input == nullptr) return;  // a device of that UID is already present (two nodes, one name)
        source->input = input;
        if (!source->thread) {
            // The device's cycles follow its pushes on a thread of their own; the device (and so
            // its cycle) lives as long as the host, the thread until shutdown.
            if (audiohost::DeviceCycle* cycle = host_.deviceCycle(host_.deviceForUID(uid))) {
                source->thread = std::make_unique<CycleThread>(*cycle, clock_, "vesk-pw-cycle");
                source->thread->start();
            }
        }
        nodeIds_[node.id] = uid;
        if (uid == defaultSourceUid_) applyDefault();
    }

    void followDefault(const std::string& nodeName) {
        if (closed_) return;
        pipeWireDefault_ = nodeName;
        defaultSourceUid_ = pipeWireDeviceUID(nodeName);
        applyDefault();
    }

    // A client chose the host's default input. When PipeWire sees that device (a published node,
    // a captured source), it becomes PipeWire's configured default source too, as the desktop's
    // sound settings set it; the session manager then makes it the default. Following PipeWire's
    // default into the host does not come here, so the two never bounce a choice between them.
    void defaultInputChosen(const std::string& uid) override {
        if (closed_ || core_ == nullptr) return;
        std::string node;
        bool ours = false;
        for (const auto& p : published_)
            if (p->uid == uid) node = p->nodeName, ours = true;
        for (const auto& [id, nodeUid] : nodeIds_)
            if (node.empty() && nodeUid == uid) node = sources_[nodeUid]->nodeName;
        if (ours) {
            // Remembered once, so that leaving our node puts back what the user had.
            if (!configuredBefore_) configuredBefore_ = configuredSource_;
            if (node != pipeWireDefault_) setConfiguredSource("{\"name\":\"" + node + "\"}");
            return;
        }
        const bool leavingOurs = publishedNames_.count(pipeWireDefault_) != 0;
        std::optional<std::string> before = std::exchange(configuredBefore_, std::nullopt);
        if (!node.empty()) {
            if (node != pipeWireDefault_) setConfiguredSource("{\"name\":\"" + node + "\"}");
        } else if (before && leavingOurs) {
            // A device PipeWire does not see: PipeWire's own choice from before comes back.
            setConfiguredSource(*before);
        }
    }

    // An empty value removes the key (the session manager then chooses).
    void setConfiguredSource(const std::string& value) {
        pw_thread_loop_lock(loop_);
        const bool ok = defaults_ != nullptr &&
                        pw_metadata_set_property(defaults_, PW_ID_CORE, "default.configured.audio.source",
                                                 value.empty() ? nullptr : "Spa:String:JSON",
                                                 value.empty() ? nullptr : value.c_str()) >= 0;
        pw_thread_loop_unlock(loop_);
        say(std::string(ok ? "PipeWire default source set to " : "cannot set PipeWire's default source to ") +
            (value.empty() ? "the session manager's choice" : value));
    }

    // When the default source is one of the host's devices (now, or once it is attached).
    void applyDefault() {
        CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, defaultSourceUid_.c_str(), kCFStringEncodingUTF8);
        AudioObjectID device = 0;
        UInt32 size = 0;
        const AudioObjectPropertyAddress translate {kAudioHardwarePropertyTranslateUIDToDevice,
                                                    kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        host_.getPropertyData(kAudioObjectSystemObject, translate, sizeof(uid), &uid, sizeof(device), size, &device);
        CFRelease(uid);
        if (device == 0) return;
        const AudioObjectPropertyAddress defaultInput {kAudioHardwarePropertyDefaultInputDevice,
                                                       kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        host_.setPropertyData(kAudioObjectSystemObject, defaultInput, 0, nullptr, sizeof(device), &device,
                              audiohost::ClientContext {kTapConnection, getpid()});
    }

    void detach(uint32_t id) {
        if (closed_) return;
        auto it = nodeIds_.find(id);
        if (it == nodeIds_.end()) return;
        const std::string uid = it->second;
        nodeIds_.erase(it);
        host_.detachExternalInput(uid);
        // The device's clients are stopped; with its stream gone no process call wakes the
        // thread, which can go (a node of that name that comes back gets a new one).
        CapturedSource& s = *sources_[uid];
        stopCapture(s);
        s.thread.reset();
    }

    void publishSource(AudioObjectID device, const std::string& uid, const std::string& name, std::uint32_t channels,
                       double rate) override {
        auto p = std::make_unique<PublishedSource>(*this);
        p->device = device;
        p->uid = uid;
        p->displayName = name;
        p->channels = channels;
        p->deviceFrames = host_.bufferFrameSize(device);
        p->nodeName = "vesk_virtual_mic";
        if (!published_.empty()) p->nodeName.append("_").append(std::to_string(published_.size()));
        publishedNames_.insert(p->nodeName);
        createPublishedStream(*p, rate);
        published_.push_back(std::move(p));
    }

    void deviceRateChanged(AudioObjectID device, double rate) override {
        for (auto& p : published_) {
            if (p->device != device || closed_ || rate == p->rate || !(rate > 0)) continue;
            // The node offers the device's rate (PipeWire converts to the graph's): a new rate is
            // a new node format. The tap stops first, so the ring has neither side while it is reset.
            setTap(*p, false);
            pw_thread_loop_lock(loop_);
            if (p->stream != nullptr) pw_stream_destroy(p->stream);
            p->stream = nullptr;
            pw_thread_loop_unlock(loop_);
            createPublishedStream(*p, rate);
        }
    }

    void createPublishedStream(PublishedSource& p, double rate) {
        p.rate = rate;
        if (core_ == nullptr) return;  // made once connected
        // Sized once for the largest quantum: the target (a device cycle and two quanta) with two
        // more quanta of room above it, so any quantum the graph moves to while running fits.
        p.bridge.reset(4 * std::size_t(kMaxNodeFrames) + 8 * std::size_t(p.deviceFrames), p.channels, rate,
                       p.deviceFrames);
        p.graphClock = {};
        p.position.store(nullptr);
        p.stale.store(false);
        const std::string latency = std::to_string(bufferFrames_) + "/" + std::to_string(std::lround(rate));
        pw_thread_loop_lock(loop_);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, p.nodeName.c_str(),
            PW_KEY_NODE_DESCRIPTION, p.displayName.c_str(), PW_KEY_NODE_NICK, p.displayName.c_str(),
            PW_KEY_NODE_LATENCY, latency.c_str(), kOriginKey, kOriginValue, "vesk.device.uid", p.uid.c_str(), nullptr);
        p.stream = pw_stream_new(core_, p.nodeName.c_str(), props);
        int connected = p.stream != nullptr ? 0 : -(errno != 0 ? errno : ENOMEM);
        if (p.stream != nullptr) {
            static const pw_stream_events events = [] {
                pw_stream_events e {};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char*) {
                    auto* self = static_cast<PublishedSource*>(data);
                    const bool reading = state == PW_STREAM_STATE_STREAMING;
                    // Whoever reads next starts from fresh audio, not from where the last one stopped.
                    if (old == PW_STREAM_STATE_STREAMING && !reading) self->stale.store(true, std::memory_order_release);
                    self->owner_.post_([self, reading] { self->owner_.setTap(*self, reading); });
                };
                e.process = [](void* data) {
                    auto* self = static_cast<PublishedSource*>(data);
                    self->owner_.produce(*self);
                };
                e.io_changed = [](void* data, uint32_t id, void* area, uint32_t size) {
                    if (id != SPA_IO_Position) return;
                    auto* self = static_cast<PublishedSource*>(data);
                    self->position.store(area != nullptr && size >= sizeof(spa_io_position)
                                             ? static_cast<spa_io_position*>(area)
                                             : nullptr,
                                         std::memory_order_release);
                };
                return e;
            }();
            pw_stream_add_listener(p.stream, &p.listener, &events, &p);
            std::uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            const spa_pod* params[1] = {floatFormat(b, p.channels, std::uint32_t(std::lround(rate)))};
            connected = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                          pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                          params, 1);
            if (connected < 0) {
                pw_stream_destroy(p.stream);
                p.stream = nullptr;
            }
        }
        pw_thread_loop_unlock(loop_);
        if (p.stream == nullptr) {
            // Without its node nobody can record the virtual microphone: start over as after a
            // lost daemon (the nodes are made again once connected).
            const std::string why = "cannot publish " + p.nodeName + ": " + spa_strerror(connected);
            say("PipeWire " + why);
            const unsigned generation = generation_;
            post_([this, generation, why] { connectionLost(generation, why); });
        }
    }

    void setTap(PublishedSource& p, bool reading) {
        if (closed_ || reading == p.tapRunning) return;
        const audiohost::ClientContext self {kTapConnection, getpid()};
        if (reading) {
            if (p.tap == 0 && host_.createIOClient(p.device, &p, self, p.tap) != kAudioHardwareNoError) return;
            // The ring is emptied before the tap writes again, on the thread that reads it (the
            // tap is stopped, so nothing old follows): the new reading starts from fresh audio.
            restartReading(p);
            // Refused while another process hogs the device: the node then plays silence.
            p.tapRunning = host_.startIOClient(p.tap, self) == kAudioHardwareNoError;
            // PipeWire paused the node (its last reader left, or the graph was reconfigured under
            // it, as a new graph rate does) and runs it again: whoever still records heard none of
            // it meanwhile.
            if (p.tapRunning && p.readings++ != 0) p.counters.restarts.fetch_add(1, std::memory_order_relaxed);
        } else {
            host_.stopIOClient(p.tap);
            p.tapRunning = false;
        }
    }

    void restartReading(PublishedSource& p) {
        auto run = [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) -> int {
            auto* source = static_cast<PublishedSource*>(user);
            source->stale.store(false, std::memory_order_relaxed);
            source->bridge.restart();
            return 0;
        };
        pw_thread_loop_lock(loop_);
        const bool streaming = p.stream != nullptr;
        pw_thread_loop_unlock(loop_);
        if (!streaming) {
            // No stream, so no reader.
            run(nullptr, false, 0, nullptr, 0, &p);
            return;
        }
        pw_data_loop_invoke(pw_context_get_data_loop(context_), run, 0, nullptr, 0, true, &p);
    }

    void shutdown() override {
        if (closed_ || loop_ == nullptr) return;
        for (auto& p : published_) {
            if (p->tap != 0) host_.destroyIOClient(p->tap);
            p->tap = 0;
            p->tapRunning = false;
        }
        // Captured devices leave the host: their clients stop, so do the streams.
        dropConnection();
        closed_ = true;
        pw_thread_loop_lock(loop_);
        if (retryTimer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retryTimer_);
        retryTimer_ = nullptr;
        pw_thread_loop_unlock(loop_);
        for (auto& [uid, source] : sources_) source->thread.reset();
    }

    // The graph runs at another rate: the captured devices follow, as a device whose rate changed,
    // except one a client hogs: its rate is the hog owner's, so its stream keeps its format and
    // PipeWire's adapter converts between the graph and it. It follows once nobody hogs it.
    void followGraphRate(const std::string& uid, std::uint32_t rate) {
        if (closed_) return;
        for (auto& [id, nodeUid] : nodeIds_) {
            if (!uid.empty() && nodeUid != uid) continue;
            CapturedSource& s = *sources_[nodeUid];
            const std::uint32_t want = rate != 0 ? rate : std::uint32_t(graphRate());
            if (want == s.rate || hogged(nodeUid)) continue;
            say("PipeWire graph rate " + std::to_string(want) + " Hz: " + nodeUid + " follows");
            s.rate = want;
            host_.changeExternalInputRate(nodeUid, want);
        }
    }

    bool hogged(const std::string& uid) {
        const AudioObjectID device = host_.deviceForUID(uid);
        pid_t owner = -1;
        UInt32 size = 0;
        const AudioObjectPropertyAddress hog {kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
        return device != 0 &&
               host_.getPropertyData(device, hog, 0, nullptr, sizeof(owner), size, &owner) == kAudioHardwareNoError &&
               owner != -1;
    }

    std::vector<PipeWireCounters> counters() const override {
        std::vector<PipeWireCounters> out;
        auto fill = [](PipeWireCounters& c, const Counters& k) {
            c.processCalls = k.processCalls.load();
            c.frames = k.frames.load();
            c.cpuNs = k.cpuNs.load();
            c.underflows = k.underflows.load();
            c.overflows = k.overflows.load();
            c.quantumFrames = k.quantum.load();
            c.droppedFrames = k.dropped.load();
            c.droppedBlocks = k.droppedBlocks.load();
            c.graphCyclesMissed = k.graphCyclesMissed.load();
            c.noBuffer = k.noBuffer.load();
            c.restarts = k.restarts.load();
        };
        for (const auto& [uid, s] : sources_) {
            PipeWireCounters c;
            c.uid = uid;
            fill(c, s->counters);
            out.push_back(c);
        }
        for (const auto& p : published_) {
            PipeWireCounters c;
            c.uid = p->uid;
            c.published = true;
            fill(c, p->counters);
            c.ringTargetFrames = p->targetFrames.load();
            c.correctionPpm = p->bridge.correctionPpm();
            out.push_back(c);
        }
        return out;
    }

    // What the graph runs at: a forced rate, else the configured one, else the daemon's default.
    double graphRate() const override {
        if (const auto forced = forcedRate_.load()) return forced;
        if (const auto set = settingsRate_.load()) return set;
        return defaultRate_.load();
    }

    // ---- capture (event thread, host lock held; never calls the host)

    bool startCapture(CapturedSource& s) {
        if (core_ == nullptr) return false;
        s.graphRateSeen.store(0);
        s.graphClock = {};
        pw_thread_loop_lock(loop_);
        const std::string latency = std::to_string(bufferFrames_) + "/" + std::to_string(s.rate.load());
        const std::string name = "vesk-capture-" + s.nodeName;
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
            PW_KEY_TARGET_OBJECT, s.nodeName.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT,
            "true", PW_KEY_NODE_NAME, name.c_str(), kOriginKey, kOriginValue, nullptr);
        s.stream = pw_stream_new(core_, name.c_str(), props);
        bool ok = s.stream != nullptr;
        if (ok) {
            static const pw_stream_events events = [] {
                pw_stream_events e {};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.process = [](void* data) { static_cast<CapturedSource*>(data)->owner_.consume(*static_cast<CapturedSource*>(data)); };
                return e;
            }();
            pw_stream_add_listener(s.stream, &s.listener, &events, &s);
            std::uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            const spa_pod* params[1] = {floatFormat(b, s.channels, s.rate.load(), s.positions)};
            ok = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                   pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                                   params, 1) == 0;
            if (!ok) {
                pw_stream_destroy(s.stream);
                s.stream = nullptr;
            }
        }
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    void stopCapture(CapturedSource& s) {
        pw_thread_loop_lock(loop_);
        if (s.stream != nullptr) pw_stream_destroy(s.stream);  // waits for a process call in flight
        s.stream = nullptr;
        pw_thread_loop_unlock(loop_);
        // The capture ends as its hog owner goes: a rate the graph changed meanwhile applies now.
        post_([this, uid = s.uid_] { followGraphRate(uid, 0); });
    }

    // ---- PipeWire data thread: real-time, nothing but the buffers and atomics

    void consume(CapturedSource& s) noexcept {
        const bool sampled = s.counters.processCalls.load(std::memory_order_relaxed) % kCpuSampleEvery == 0;
        const std::uint64_t cpu0 = sampled ? threadCpuNs() : 0;
        // The graph's rate as this cycle runs it; a new one is told to the event thread once,
        // through the loop (no allocation or lock here).
        pw_time t {};
        if (pw_stream_get_time_n(s.stream, &t, sizeof t) == 0 && t.rate.num == 1 && plausibleRate(long(t.rate.denom)) &&
            t.rate.denom != s.rate.load(std::memory_order_relaxed) && s.graphRateSeen.exchange(t.rate.denom) != t.rate.denom) {
            const RateNews news {&s, t.rate.denom};
            pw_loop_invoke(pw_thread_loop_get_loop(loop_), &PipeWireBackendImpl::rateNews, 0, &news, sizeof news, false,
                           this);
        }
        pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
        if (b == nullptr) {
            s.counters.noBuffer.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr && s.input != nullptr) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            const std::uint32_t stride = s.channels * sizeof(float);
            const std::uint32_t frames = size / stride;
            // The first frame was captured a buffer before now.
            const std::uint64_t now = monotonicNs();
            const std::uint64_t span = std::uint64_t(double(frames) * 1e9 / s.rate.load(std::memory_order_relaxed));
            const std::uint32_t kept = s.input->push(
                reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset), frames,
                now > span ? now - span : 0);
            if (kept < frames) {
                s.counters.dropped.fetch_add(frames - kept, std::memory_order_relaxed);
                s.counters.droppedBlocks.fetch_add(1, std::memory_order_relaxed);
            }
            if (s.thread) s.thread->wake();
            followGraphClock(s.stream, s.graphClock, frames, double(s.rate.load(std::memory_order_relaxed)),
                             s.counters);
            s.counters.frames.fetch_add(frames, std::memory_order_relaxed);
            s.counters.quantum.store(frames, std::memory_order_relaxed);
        }
        pw_stream_queue_buffer(s.stream, b);
        s.counters.processCalls.fetch_add(1, std::memory_order_relaxed);
        if (sampled) s.counters.cpuNs.fetch_add((threadCpuNs() - cpu0) * kCpuSampleEvery, std::memory_order_relaxed);
    }

    void produce(PublishedSource& p) noexcept {
        const bool sampled = p.counters.processCalls.load(std::memory_order_relaxed) % kCpuSampleEvery == 0;
        const std::uint64_t cpu0 = sampled ? threadCpuNs() : 0;
        if (p.stale.exchange(false, std::memory_order_acq_rel)) p.bridge.restart();
        pw_buffer* b = pw_stream_dequeue_buffer(p.stream);
        if (b == nullptr) {
            p.counters.noBuffer.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr) {
            const std::uint32_t stride = p.channels * sizeof(float);
            // What the graph's quantum is at the node's rate; the buffer's whole size only when
            // neither the buffer nor the graph's position tells it.
            std::uint32_t frames = std::min(d.maxsize / stride, kMaxNodeFrames);
            const spa_io_position* position = p.position.load(std::memory_order_acquire);
            if (b->requested != 0) {
                frames = std::min<std::uint32_t>(frames, std::uint32_t(b->requested));
            } else if (position != nullptr && position->clock.duration != 0 && position->clock.rate.denom != 0) {
                const double quantum = double(position->clock.duration) * double(position->clock.rate.num) * p.rate /
                                       double(position->clock.rate.denom);
                frames = std::min<std::uint32_t>(frames, std::uint32_t(std::ceil(quantum)));
            } else if (const auto last = p.counters.quantum.load(std::memory_order_relaxed); last != 0) {
                frames = std::min<std::uint32_t>(frames, std::uint32_t(last));
            }
            auto* out = static_cast<float*>(d.data);
            // Reading starts (and starts again after running dry) once a cycle of the device and
            // one quantum stand in the ring, with a quantum to spare for the two clocks' phase.
            const std::size_t target = std::size_t(p.deviceFrames) + 2 * std::size_t(frames);
            p.targetFrames.store(std::uint32_t(target), std::memory_order_relaxed);
            ClockBridge::Counters lost;
            p.bridge.read(out, frames, target, monotonicNs(), lost);
            if (lost.underflows != 0) p.counters.underflows.fetch_add(lost.underflows, std::memory_order_relaxed);
            if (lost.overflows != 0) p.counters.overflows.fetch_add(lost.overflows, std::memory_order_relaxed);
            followGraphClock(p.stream, p.graphClock, frames, p.rate, p.counters);
            d.chunk->offset = 0;
            d.chunk->stride = int32_t(stride);
            d.chunk->size = frames * stride;
            p.counters.frames.fetch_add(frames, std::memory_order_relaxed);
            p.counters.quantum.store(frames, std::memory_order_relaxed);
        }
        pw_stream_queue_buffer(p.stream, b);
        p.counters.processCalls.fetch_add(1, std::memory_order_relaxed);
        if (sampled) p.counters.cpuNs.fetch_add((threadCpuNs() - cpu0) * kCpuSampleEvery, std::memory_order_relaxed);
    }

private:
    struct RateNews {
        CapturedSource* source;
        std::uint32_t rate;
    };
    // PipeWire loop thread.
    static int rateNews(spa_loop*, bool, uint32_t, const void* data, size_t size, void* user) {
        if (size != sizeof(RateNews)) return 0;
        RateNews news;
        std::memcpy(&news, data, sizeof news);
        auto* self = static_cast<PipeWireBackendImpl*>(user);
        const std::string uid = news.source->uid_;
        self->post_([self, uid, rate = news.rate] { self->followGraphRate(uid, rate); });
        return 0;
    }

    bool fail(std::string& error, std::string why) {
        error = std::move(why);
        return false;
    }

    friend class CapturedSource;
    friend class PublishedSource;

    audiohost::AudioHost& host_;
    const audiohost::Clock& clock_;
    Post post_;
    std::uint32_t bufferFrames_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_ {}, registryListener_ {}, defaultsListener_ {}, settingsListener_ {};
    pw_metadata* defaults_ = nullptr;  // loop thread
    pw_metadata* settings_ = nullptr;  // loop thread
    spa_source* retryTimer_ = nullptr;
    std::int64_t retryNs_ = kFirstRetryNs;  // event thread
    unsigned generation_ = 0;               // connections made; event thread (read by the loop thread under its lock)
    std::string status_ = "off";            // event thread
    std::string defaultSourceUid_;     // event thread
    int syncSeq_ = 0;                  // loop thread
    bool synced_ = false;              // loop thread: the connection's first requests answered, or it failed
    bool answered_ = false;            // loop thread: answered
    bool registrySynced_ = false;      // loop thread: the first of the two answers came
    unsigned answeredGeneration_ = 0;  // event thread: the last connection that answered
    std::function<void()> connected_;  // event thread
    // Event thread: PipeWire's default source (node name) and its configured value as the
    // "default" metadata tell them; the configured value the server replaced with its own node.
    std::string pipeWireDefault_;
    std::string configuredSource_;
    std::optional<std::string> configuredBefore_;
    std::atomic<std::uint32_t> defaultRate_ {48000}, settingsRate_ {0}, forcedRate_ {0};
    bool closed_ = false;
    // Event thread. Captured sources stay while the host lives: the host holds their control.
    std::map<std::string, std::unique_ptr<CapturedSource>> sources_;
    std::map<uint32_t, std::string> nodeIds_;
    std::map<uint32_t, NodeInfo> nodes_;  // every source node seen, by its id
    // Loop thread: output ports of nodes, by port id: the node and the channel position.
    std::map<uint32_t, std::pair<uint32_t, std::uint32_t>> ports_;
    std::vector<std::unique_ptr<PublishedSource>> published_;
    std::set<std::string> publishedNames_;
};

CapturedSource::~CapturedSource() = default;
bool CapturedSource::startCapture() { return owner_.startCapture(*this); }
void CapturedSource::stopCapture() { owner_.stopCapture(*this); }

bool PublishedSource::ioCycle(const audiohost::CycleInfo& cycle, const float* input, float*) noexcept {
    if (input != nullptr) bridge.ring().write(input, cycle.frames, monotonicNs());
    return true;
}

}  // namespace

std::string pipeWireDeviceUID(const std::string& nodeName) { return "PipeWire:" + nodeName; }

bool PipeWireBackend::daemonAnswers() {
    // Where PipeWire's clients look: $PIPEWIRE_REMOTE in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR.
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = remote != nullptr && *remote == '/' ? remote
                       : dir != nullptr && *dir != '\0'
                           ? std::string(dir) + "/" + (remote != nullptr && *remote ? remote : "pipewire-0")
                           : std::string();
    sockaddr_un address {};
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

std::unique_ptr<PipeWireBackend> PipeWireBackend::connect(audiohost::AudioHost& host, const audiohost::Clock& clock,
                                                          Post post, std::function<void()> connected,
                                                          std::uint32_t bufferFrames, std::string& error) {
    auto backend = std::make_unique<PipeWireBackendImpl>(host, clock, std::move(post), std::move(connected),
                                                         bufferFrames);
    if (!backend->open(error)) return nullptr;
    return backend;
}

}  // namespace vesk::audio
