#include "audioserver/PipeWireCapture.h"

#include "audioserver/PipeWireConnection.h"
#include "audioserver/PipeWireFormat.h"

#include <spa/debug/types.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vesk::audio {
namespace {

// A channel position from a port's "audio.channel" ("FL", "MONO", "AUX3"); 0 when unknown.
std::uint32_t channelPosition(const char* name) {
    if (name == nullptr) return 0;
    const std::uint32_t p = spa_debug_type_find_type_short(spa_type_audio_channel, name);
    return p == SPA_ID_INVALID ? 0 : p;
}

}  // namespace

// ---- PipeWire loop thread: learn, then hand over to the event thread.

void PipeWireCapture::global(uint32_t id, const char* type, const spa_dict* props) {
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
    if (const char* priority = lookup(props, PW_KEY_PRIORITY_SESSION)) info.priority = std::strtol(priority, nullptr, 10);
    const char* bus = lookup(props, PW_KEY_DEVICE_BUS);
    const bool usb = (bus != nullptr && std::strcmp(bus, "usb") == 0) || info.nodeName.find(".usb-") != std::string::npos;
    info.transport = usb                                               ? kAudioDeviceTransportTypeUSB
                     : std::strcmp(mediaClass, "Audio/Source/Virtual") == 0 ? kAudioDeviceTransportTypeVirtual
                     : lookup(props, PW_KEY_DEVICE_ID) != nullptr       ? kAudioDeviceTransportTypeBuiltIn
                                                                       : kAudioDeviceTransportTypeVirtual;
    connection_.post([this, info] { attach(info); });
}

void PipeWireCapture::globalRemove(uint32_t id) {
    if (auto port = ports_.find(id); port != ports_.end()) {
        const uint32_t node = port->second.node;
        ports_.erase(port);
        postLayout(node);
        return;
    }
    connection_.post([this, id] {
        detach(id);
        nodes_.erase(id);
    });
}

// A source's channels are its output ports (one per channel in the graph), each named by its
// position; the layout goes to the event thread whenever a port comes or goes.
void PipeWireCapture::onPort(uint32_t id, const spa_dict* props) {
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    const char* node = lookup(props, PW_KEY_NODE_ID);
    const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
    if (direction == nullptr || std::strcmp(direction, "out") != 0 || node == nullptr) return;
    const uint32_t nodeId = uint32_t(std::strtoul(node, nullptr, 10));
    ports_[id] = {nodeId, channelPosition(lookup(props, PW_KEY_AUDIO_CHANNEL)),
                  monitor != nullptr && std::strcmp(monitor, "true") == 0};
    postLayout(nodeId);
}

void PipeWireCapture::postLayout(uint32_t nodeId) {
    // Monitor ports repeat what a node plays; they are a source's channels only where it has no
    // others, as a virtual source made of a null sink has.
    std::vector<std::uint32_t> positions, monitors;
    for (const auto& [id, port] : ports_)
        if (port.node == nodeId) (port.monitor ? monitors : positions).push_back(port.position);
    if (positions.empty()) positions = std::move(monitors);
    // In the positions' own order (FL, FR, FC, ...), whatever ids the ports got.
    std::sort(positions.begin(), positions.end());
    connection_.post([this, nodeId, positions] { layoutChanged(nodeId, positions); });
}

// ---- event thread

// The node's ports tell its channels: a device that has the wrong count comes back with the
// right one (the same id; clients see it go and come, as on a replug). Ports usually follow
// their node at once, before any client uses the device.
void PipeWireCapture::layoutChanged(uint32_t nodeId, const std::vector<std::uint32_t>& positions) {
    if (connection_.closed()) return;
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

void PipeWireCapture::attach(const NodeInfo& node) {
    // Our own nodes: the registry does not show their marker, so they are known by name.
    if (connection_.closed() || ours_.count(node.nodeName) != 0) return;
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
    source->rate = std::uint32_t(graphRate_());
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
    attached_(uid);
}

void PipeWireCapture::detach(uint32_t id) {
    if (connection_.closed()) return;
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

// The graph runs at another rate: the captured devices follow, as a device whose rate changed,
// except one a client hogs: its rate is the hog owner's, so its stream keeps its format and
// PipeWire's adapter converts between the graph and it. It follows once nobody hogs it.
void PipeWireCapture::followGraphRate(const std::string& uid, std::uint32_t rate) {
    if (connection_.closed()) return;
    for (auto& [id, nodeUid] : nodeIds_) {
        if (!uid.empty() && nodeUid != uid) continue;
        CapturedSource& s = *sources_[nodeUid];
        const std::uint32_t want = rate != 0 ? rate : std::uint32_t(graphRate_());
        if (want == s.rate || hogged(nodeUid)) continue;
        say("PipeWire graph rate " + std::to_string(want) + " Hz: " + nodeUid + " follows");
        s.rate = want;
        host_.changeExternalInputRate(nodeUid, want);
    }
}

bool PipeWireCapture::hogged(const std::string& uid) {
    const AudioObjectID device = host_.deviceForUID(uid);
    pid_t owner = -1;
    UInt32 size = 0;
    const AudioObjectPropertyAddress hog {kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    return device != 0 &&
           host_.getPropertyData(device, hog, 0, nullptr, sizeof(owner), size, &owner) == kAudioHardwareNoError &&
           owner != -1;
}

std::string PipeWireCapture::nodeOf(const std::string& uid) {
    for (const auto& [id, nodeUid] : nodeIds_)
        if (nodeUid == uid) return sources_[nodeUid]->nodeName;
    return {};
}

std::string PipeWireCapture::highestRankedSource() const {
    const NodeInfo* best = nullptr;
    for (const auto& [id, uid] : nodeIds_)
        if (auto node = nodes_.find(id); node != nodes_.end() && (best == nullptr || node->second.priority > best->priority))
            best = &node->second;
    return best != nullptr ? best->nodeName : std::string();
}

void PipeWireCapture::counters(std::vector<PipeWireCounters>& out) const {
    for (const auto& [uid, s] : sources_) {
        PipeWireCounters c;
        c.uid = uid;
        s->counters.report(c);
        out.push_back(c);
    }
}

// The connection goes: the devices leave the host (their clients stop), their streams go with
// the core, and no stream is left to wake their threads.
void PipeWireCapture::leaving() {
    for (auto& [id, uid] : nodeIds_) host_.detachExternalInput(uid);
    nodes_.clear();
}

void PipeWireCapture::release() {
    ports_.clear();
}

void PipeWireCapture::releaseStreams() {
    for (auto& [uid, source] : sources_)
        if (source->stream != nullptr) {
            pw_stream_destroy(source->stream);
            source->stream = nullptr;
        }
}

void PipeWireCapture::left() {
    for (auto& [id, uid] : nodeIds_) sources_[uid]->thread.reset();
    nodeIds_.clear();
}

void PipeWireCapture::shutdown() {
    for (auto& [uid, source] : sources_) source->thread.reset();
}

// ---- capture (event thread, host lock held; never calls the host)

bool PipeWireCapture::startCapture(CapturedSource& s) {
    if (connection_.core() == nullptr) return false;
    s.graphRateSeen.store(0);
    s.graphClock = {};
    pw_thread_loop_lock(connection_.loop());
    const std::string latency = std::to_string(bufferFrames_) + "/" + std::to_string(s.rate.load());
    const std::string name = "vesk-capture-" + s.nodeName;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
        PW_KEY_TARGET_OBJECT, s.nodeName.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT,
        "true", PW_KEY_NODE_NAME, name.c_str(), kOriginKey, kOriginValue, nullptr);
    s.stream = pw_stream_new(connection_.core(), name.c_str(), props);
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
    pw_thread_loop_unlock(connection_.loop());
    return ok;
}

void PipeWireCapture::stopCapture(CapturedSource& s) {
    pw_thread_loop_lock(connection_.loop());
    if (s.stream != nullptr) pw_stream_destroy(s.stream);  // waits for a process call in flight
    s.stream = nullptr;
    pw_thread_loop_unlock(connection_.loop());
    // The capture ends as its hog owner goes: a rate the graph changed meanwhile applies now.
    connection_.post([this, uid = s.uid_] { followGraphRate(uid, 0); });
}

// ---- PipeWire data thread: real-time, nothing but the buffers and atomics

void PipeWireCapture::consume(CapturedSource& s) noexcept {
    const bool sampled = s.counters.processCalls.load(std::memory_order_relaxed) % kCpuSampleEvery == 0;
    const std::uint64_t cpu0 = sampled ? threadCpuNs() : 0;
    // The graph's rate as this cycle runs it; a new one is told to the event thread once,
    // through the loop (no allocation or lock here).
    pw_time t {};
    if (pw_stream_get_time_n(s.stream, &t, sizeof t) == 0 && t.rate.num == 1 && plausibleRate(long(t.rate.denom)) &&
        t.rate.denom != s.rate.load(std::memory_order_relaxed) && s.graphRateSeen.exchange(t.rate.denom) != t.rate.denom) {
        const RateNews news {&s, t.rate.denom};
        pw_loop_invoke(pw_thread_loop_get_loop(connection_.loop()), &PipeWireCapture::rateNews, 0, &news, sizeof news, false,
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

// PipeWire loop thread.
int PipeWireCapture::rateNews(spa_loop*, bool, uint32_t, const void* data, size_t size, void* user) {
    if (size != sizeof(RateNews)) return 0;
    RateNews news;
    std::memcpy(&news, data, sizeof news);
    auto* self = static_cast<PipeWireCapture*>(user);
    const std::string uid = news.source->uid_;
    self->connection_.post([self, uid, rate = news.rate] { self->followGraphRate(uid, rate); });
    return 0;
}

CapturedSource::~CapturedSource() = default;
bool CapturedSource::startCapture() { return owner_.startCapture(*this); }
void CapturedSource::stopCapture() { owner_.stopCapture(*this); }

}  // namespace vesk::audio
