// The input side of host devices (the virtual microphone) published as PipeWire source nodes:
// each node's stream, its process callback that reads the device's audio through a clock bridge,
// and the tap on the device that fills the bridge while PipeWire reads the node.
//
// Threads: nodes are made, remade and tapped on the event thread (PipeWire objects under the
// loop's lock); stream states arrive on PipeWire's loop thread, which only posts them; the
// process callback runs on PipeWire's real-time data thread and touches nothing but the buffers,
// the bridge and atomics; the tap writes the bridge from the device's cycle thread.
#pragma once

#include "audioserver/ClockBridge.h"
#include "audioserver/PipeWireStreamCounters.h"

#include <audiohost/AudioHost.h>

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk::audio {

class PipeWirePublishing;
class PipeWireConnection;

// The input side of a host device (the virtual microphone) published as a PipeWire source node.
class PublishedSource final : public audiohost::IOClient {
public:
    PublishedSource(PipeWirePublishing& owner) : owner_(owner) {}
    bool ioCycle(const audiohost::CycleInfo& cycle, const float* input, float*) noexcept override;

    PipeWirePublishing& owner_;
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
    // The tap's: a device cycle's frames of silence (sized while the tap is stopped), and the
    // cycle it expects next, to tell the cycles the device missed.
    std::vector<float> silence;
    bool tapCycled = false;
    std::uint64_t tapEpoch = 0;
    std::uint64_t tapNextCycle = 0;
    std::uint64_t readings = 0;  // event thread: times PipeWire began to read the node
    // Event thread: another server's node of this name was there first; this one is not made
    // while it is.
    bool yielded = false;
    PipeWireStreamCounters counters;
    GraphClock graphClock;  // data thread
    // The graph's position (its quantum and rate) as PipeWire hands it to the stream; read by the
    // data thread when a buffer asks for no particular size.
    std::atomic<spa_io_position*> position {nullptr};
    // Set when PipeWire stops reading the node: what the ring holds is then of a past reading.
    std::atomic<bool> stale {false};
};

class PipeWirePublishing {
public:
    PipeWirePublishing(audiohost::AudioHost& host, PipeWireConnection& connection, std::uint32_t bufferFrames)
        : host_(host), connection_(connection), bufferFrames_(bufferFrames) {}

    // ---- event thread
    void publishSource(AudioObjectID device, const std::string& uid, const std::string& name, std::uint32_t channels,
                       double rate);
    void deviceRateChanged(AudioObjectID device, double rate);
    // The node name of a published device; empty when `uid` is none of them.
    std::string nodeOf(const std::string& uid) const;
    // The names of the server's own nodes.
    const std::set<std::string>& names() const { return publishedNames_; }
    // Whether the server's own node of this name is in the graph (not yielded to another server's).
    bool publishes(const std::string& nodeName) const;
    void counters(std::vector<PipeWireCounters>& out) const;
    // A new core: every node is made again under its name.
    void coreMade();

    // ---- PipeWire loop thread: the registry's clients and nodes, and what goes. A node of one of
    // the server's names made by another client (another server) that was there first keeps the
    // name: the server's own is withdrawn until it goes.
    void global(uint32_t id, const char* type, const spa_dict* props);
    void globalRemove(uint32_t id);
    // As the connection goes: the taps stop first, then (under the loop's lock) the streams go.
    void leaving();
    void releaseStreams();
    // Before the host goes: the taps leave the host.
    void shutdown();

private:
    void createPublishedStream(PublishedSource& p, double rate);
    void setTap(PublishedSource& p, bool reading);
    void restartReading(PublishedSource& p);
    void withdraw(PublishedSource& p);
    void settleNames();
    // PipeWire data thread: real-time, nothing but the buffers and atomics.
    void produce(PublishedSource& p) noexcept;

    audiohost::AudioHost& host_;
    PipeWireConnection& connection_;
    std::uint32_t bufferFrames_;
    std::vector<std::unique_ptr<PublishedSource>> published_;  // event thread
    std::set<std::string> publishedNames_;                      // event thread
    // Event thread: the nodes of the server's names in the registry (name and client), and the
    // server's own client there; 0 until known.
    struct NamedNode {
        std::string name;
        uint32_t client;
    };
    std::map<uint32_t, NamedNode> namedNodes_;
    uint32_t ownClient_ = 0;
};

}  // namespace vesk::audio
