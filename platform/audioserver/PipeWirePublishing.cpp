#include "audioserver/PipeWirePublishing.h"

#include "audioserver/PipeWireConnection.h"
#include "audioserver/PipeWireFormat.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace vesk::audio {
namespace {

// The most frames a process call of the published node moves: PipeWire's largest quantum (8192)
// at up to twice the graph's rate, the node's own rate being converted by its adapter.
constexpr std::uint32_t kMaxNodeFrames = 16384;
// Silence for at most this many cycles the device missed in a row; a longer stall has left the
// ring dry (an underflow, counted), and reading starts again from what comes next.
constexpr std::uint64_t kMaxSilentBlocks = 64;

}  // namespace

// ---- event thread

void PipeWirePublishing::publishSource(AudioObjectID device, const std::string& uid, const std::string& name, std::uint32_t channels,
                   double rate) {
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

void PipeWirePublishing::deviceRateChanged(AudioObjectID device, double rate) {
    for (auto& p : published_) {
        if (p->device != device || connection_.closed() || rate == p->rate || !(rate > 0)) continue;
        // The node offers the device's rate (PipeWire converts to the graph's): a new rate is
        // a new node format. The tap stops first, so the ring has neither side while it is reset.
        setTap(*p, false);
        pw_thread_loop_lock(connection_.loop());
        if (p->stream != nullptr) pw_stream_destroy(p->stream);
        p->stream = nullptr;
        pw_thread_loop_unlock(connection_.loop());
        createPublishedStream(*p, rate);
    }
}

void PipeWirePublishing::createPublishedStream(PublishedSource& p, double rate) {
    p.rate = rate;
    if (connection_.core() == nullptr || p.yielded) return;  // made once connected, or once the other goes
    // Sized once for the largest quantum: the target (two device cycles and two quanta) with two
    // more quanta of room above it, so any quantum the graph moves to while running fits.
    p.bridge.reset(4 * std::size_t(kMaxNodeFrames) + 8 * std::size_t(p.deviceFrames), p.channels, rate,
                   p.deviceFrames);
    p.silence.assign(std::size_t(p.deviceFrames) * p.channels, 0.0f);
    p.graphClock = {};
    p.position.store(nullptr);
    p.stale.store(false);
    const std::string latency = std::to_string(bufferFrames_) + "/" + std::to_string(std::lround(rate));
    pw_thread_loop_lock(connection_.loop());
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, p.nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, p.displayName.c_str(), PW_KEY_NODE_NICK, p.displayName.c_str(),
        PW_KEY_NODE_LATENCY, latency.c_str(), kOriginKey, kOriginValue, "vesk.device.uid", p.uid.c_str(),
        // Below every source that nobody ranked (and far below sound cards): the session manager's
        // own choice never falls on a node that only VeskStudio feeds.
        PW_KEY_PRIORITY_SESSION, "-1", nullptr);
    p.stream = pw_stream_new(connection_.core(), p.nodeName.c_str(), props);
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
                self->owner_.connection_.post([self, reading] { self->owner_.setTap(*self, reading); });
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
    pw_thread_loop_unlock(connection_.loop());
    if (p.stream == nullptr) {
        // Without its node nobody can record the virtual microphone: start over as after a
        // lost daemon (the nodes are made again once connected).
        const std::string why = "cannot publish " + p.nodeName + ": " + spa_strerror(connected);
        say("PipeWire " + why);
        const unsigned generation = connection_.generation();
        connection_.post([this, generation, why] { connection_.connectionLost(generation, why); });
    }
}

void PipeWirePublishing::setTap(PublishedSource& p, bool reading) {
    if (connection_.closed() || reading == p.tapRunning) return;
    const audiohost::ClientContext self {kTapConnection, getpid()};
    if (reading) {
        if (p.tap == 0 && host_.createIOClient(p.device, &p, self, p.tap) != kAudioHardwareNoError) return;
        // The ring is emptied before the tap writes again, on the thread that reads it (the
        // tap is stopped, so nothing old follows): the new reading starts from fresh audio.
        restartReading(p);
        p.tapCycled = false;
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

void PipeWirePublishing::restartReading(PublishedSource& p) {
    auto run = [](spa_loop*, bool, uint32_t, const void*, size_t, void* user) -> int {
        auto* source = static_cast<PublishedSource*>(user);
        source->stale.store(false, std::memory_order_relaxed);
        source->bridge.restart();
        return 0;
    };
    pw_thread_loop_lock(connection_.loop());
    const bool streaming = p.stream != nullptr;
    pw_thread_loop_unlock(connection_.loop());
    if (!streaming) {
        // No stream, so no reader.
        run(nullptr, false, 0, nullptr, 0, &p);
        return;
    }
    pw_data_loop_invoke(pw_context_get_data_loop(connection_.context()), run, 0, nullptr, 0, true, &p);
}

std::string PipeWirePublishing::nodeOf(const std::string& uid) const {
    std::string node;
    for (const auto& p : published_)
        if (p->uid == uid && !p->yielded) node = p->nodeName;
    return node;
}

bool PipeWirePublishing::publishes(const std::string& nodeName) const {
    for (const auto& p : published_)
        if (p->nodeName == nodeName) return !p->yielded;
    return false;
}

// ---- PipeWire loop thread

void PipeWirePublishing::global(uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        const char* pid = lookup(props, PW_KEY_SEC_PID);
        if (pid != nullptr && std::strtol(pid, nullptr, 10) == long(getpid()))
            connection_.post([this, id, generation = connection_.generation()] {
                if (generation != connection_.generation()) return;
                ownClient_ = id;
                settleNames();
            });
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* name = lookup(props, PW_KEY_NODE_NAME);
    const char* client = lookup(props, PW_KEY_CLIENT_ID);
    if (name == nullptr || client == nullptr || std::strncmp(name, "vesk_virtual_mic", 16) != 0) return;
    connection_.post([this, id, node = NamedNode {name, uint32_t(std::strtoul(client, nullptr, 10))},
                      generation = connection_.generation()] {
        if (generation != connection_.generation() || publishedNames_.count(node.name) == 0) return;
        namedNodes_[id] = node;
        settleNames();
    });
}

void PipeWirePublishing::globalRemove(uint32_t id) {
    connection_.post([this, id, generation = connection_.generation()] {
        if (generation == connection_.generation() && namedNodes_.erase(id) != 0) settleNames();
    });
}

// ---- event thread

// The older node of a name keeps it (ids grow as nodes are made): the server withdraws its own
// while another server's came first, and publishes it again once that one goes.
void PipeWirePublishing::settleNames() {
    if (connection_.closed() || ownClient_ == 0) return;
    for (auto& p : published_) {
        uint32_t own = 0, other = 0;
        for (const auto& [id, node] : namedNodes_)
            if (node.name == p->nodeName) (node.client == ownClient_ ? own : other) = id;
        if (!p->yielded && other != 0 && (own == 0 || other < own)) {
            say("another audio server publishes " + p->nodeName + " (PipeWire node " + std::to_string(other) +
                "): this server does not publish its own while that one is there");
            p->yielded = true;
            withdraw(*p);
        } else if (p->yielded && other == 0) {
            say("the other audio server's " + p->nodeName + " is gone: this server publishes its own");
            p->yielded = false;
            createPublishedStream(*p, p->rate);
        }
    }
}

void PipeWirePublishing::withdraw(PublishedSource& p) {
    setTap(p, false);
    pw_thread_loop_lock(connection_.loop());
    if (p.stream != nullptr) pw_stream_destroy(p.stream);
    p.stream = nullptr;
    pw_thread_loop_unlock(connection_.loop());
}

void PipeWirePublishing::counters(std::vector<PipeWireCounters>& out) const {
    for (const auto& p : published_) {
        PipeWireCounters c;
        c.uid = p->uid;
        c.published = true;
        p->counters.report(c);
        c.ringTargetFrames = p->targetFrames.load();
        c.correctionPpm = p->bridge.correctionPpm();
        c.clockDifferencePpm = p->bridge.clockDifferencePpm();
        out.push_back(c);
    }
}

void PipeWirePublishing::coreMade() {
    for (auto& p : published_) createPublishedStream(*p, p->rate);
}

void PipeWirePublishing::leaving() {
    for (auto& p : published_) setTap(*p, false);
}

void PipeWirePublishing::releaseStreams() {
    for (auto& p : published_) {
        if (p->stream != nullptr) pw_stream_destroy(p->stream);
        p->stream = nullptr;
        // The next connection's registry tells again who publishes what.
        p->yielded = false;
    }
    namedNodes_.clear();
    ownClient_ = 0;
}

void PipeWirePublishing::shutdown() {
    for (auto& p : published_) {
        if (p->tap != 0) host_.destroyIOClient(p->tap);
        p->tap = 0;
        p->tapRunning = false;
    }
}

// ---- PipeWire data thread: real-time, nothing but the buffers and atomics

void PipeWirePublishing::produce(PublishedSource& p) noexcept {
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
        // one quantum stand in the ring, with a quantum to spare for the two clocks' phase and a
        // device cycle for the writer's lateness and for the level the steering leaves below its
        // target while it has not learnt the clocks' difference yet (4 ms at 2000 ppm).
        const std::size_t target = 2 * std::size_t(p.deviceFrames) + 2 * std::size_t(frames);
        p.targetFrames.store(std::uint32_t(target), std::memory_order_relaxed);
        const bool cyclesMissed = followGraphClock(p.stream, p.graphClock, frames, p.rate, p.counters) != 0;
        ClockBridge::Counters lost;
        p.bridge.read(out, frames, target, monotonicNs(), cyclesMissed, lost);
        if (lost.underflows != 0) p.counters.underflows.fetch_add(lost.underflows, std::memory_order_relaxed);
        if (lost.overflows != 0) p.counters.overflows.fetch_add(lost.overflows, std::memory_order_relaxed);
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

bool PublishedSource::ioCycle(const audiohost::CycleInfo& cycle, const float* input, float*) noexcept {
    if (input == nullptr) return true;
    const std::uint64_t now = monotonicNs();
    // Cycles the device missed (its thread woke late) ran without its clients: their frames are
    // silence at their time, as the device plays them. Without them the ring would fall behind
    // the device's clock by a block for good, and the steering would learn that as a difference
    // of the clocks.
    if (tapCycled && cycle.epoch == tapEpoch && cycle.cycle > tapNextCycle &&
        std::size_t(cycle.frames) * channels <= silence.size()) {
        const std::uint64_t missed = std::min<std::uint64_t>(cycle.cycle - tapNextCycle, kMaxSilentBlocks);
        for (std::uint64_t i = 0; i < missed; ++i) bridge.ring().write(silence.data(), cycle.frames, now);
    }
    tapCycled = true;
    tapEpoch = cycle.epoch;
    tapNextCycle = cycle.cycle + 1;
    bridge.ring().write(input, cycle.frames, now);
    return true;
}

}  // namespace vesk::audio
