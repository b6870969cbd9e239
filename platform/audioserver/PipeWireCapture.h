// PipeWire's audio sources captured as host input devices: the registry's source nodes and their
// ports become devices with the node's channels, and a device's capture stream exists while a
// client runs IO on it.
//
// Threads: the registry's nodes and ports arrive on PipeWire's loop thread, which keeps the ports
// and posts the rest; attaching, detaching and starting or stopping a capture are the event
// thread's; each capture stream's process callback runs on PipeWire's real-time data thread and
// touches nothing but its buffers, its device's ring and atomics.
#pragma once

#include "audioserver/CycleThread.h"
#include "audioserver/PipeWireStreamCounters.h"

#include <audiohost/AudioHost.h>

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::audio {

class PipeWireCapture;
class PipeWireConnection;

// A PipeWire source node captured as a host input device.
class CapturedSource final : public audiohost::ExternalInputControl {
public:
    CapturedSource(PipeWireCapture& owner, std::string uid) : owner_(owner), uid_(std::move(uid)) {}
    ~CapturedSource() override;

    bool startCapture() override;
    void stopCapture() override;

    PipeWireCapture& owner_;
    std::string uid_;
    std::string nodeName;
    std::uint32_t channels = 1;
    std::vector<std::uint32_t> positions;  // the node's own, one per channel; empty: mono
    std::atomic<std::uint32_t> rate {48000};  // set on the event thread, read by the data thread
    audiohost::ExternalInput* input = nullptr;  // set on the event thread before any capture starts
    pw_stream* stream = nullptr;                 // thread-loop lock
    spa_hook listener {};
    PipeWireStreamCounters counters;
    GraphClock graphClock;  // data thread
    // Runs the device's cycles at its pace; the process callback wakes it after each push.
    std::unique_ptr<CycleThread> thread;
    // Data thread: the graph's rate as the last process call saw it, when it differs from ours
    // (told to the event thread once per new value).
    std::atomic<std::uint32_t> graphRateSeen {0};
};

class PipeWireCapture {
public:
    // `graphRate` tells the rate the graph runs at; `attached` runs on the event thread each time
    // a source's device comes; `ours` holds the names of the server's own nodes (event thread).
    PipeWireCapture(audiohost::AudioHost& host, const audiohost::Clock& clock, PipeWireConnection& connection,
                    std::function<double()> graphRate, std::function<void(const std::string&)> attached,
                    const std::set<std::string>& ours, std::uint32_t bufferFrames)
        : host_(host), clock_(clock), connection_(connection), graphRate_(std::move(graphRate)),
          attached_(std::move(attached)), ours_(ours), bufferFrames_(bufferFrames) {}

    // ---- PipeWire loop thread: learn, then hand over to the event thread.
    // A registry object that is not metadata: source nodes and their ports are taken.
    void global(uint32_t id, const char* type, const spa_dict* props);
    void globalRemove(uint32_t id);

    // ---- event thread
    // The node name of an attached source's device; empty when none.
    std::string nodeOf(const std::string& uid);
    // The node name of the attached source the session manager ranks highest (its
    // priority.session; the first seen among equals); empty when none is attached.
    std::string highestRankedSource() const;
    // The graph runs at another rate: the captured devices follow (`uid` empty: all of them).
    void followGraphRate(const std::string& uid, std::uint32_t rate);
    void counters(std::vector<PipeWireCounters>& out) const;
    // As the connection goes: the devices leave the host first, then (under the loop's lock)
    // their streams, then their threads.
    void leaving();
    void release();       // the ports
    void releaseStreams();
    void left();
    void shutdown();

    bool startCapture(CapturedSource& s);
    void stopCapture(CapturedSource& s);

private:
    struct NodeInfo {
        uint32_t id = 0;
        std::string nodeName;
        std::string displayName;
        UInt32 transport = kAudioDeviceTransportTypeUnknown;
        long priority = 0;  // priority.session
        std::vector<std::uint32_t> positions;  // from its ports; empty until they are known
    };
    struct RateNews {
        CapturedSource* source;
        std::uint32_t rate;
    };

    void onPort(uint32_t id, const spa_dict* props);
    void postLayout(uint32_t nodeId);
    void layoutChanged(uint32_t nodeId, const std::vector<std::uint32_t>& positions);
    void attach(const NodeInfo& node);
    void detach(uint32_t id);
    bool hogged(const std::string& uid);
    // PipeWire data thread: real-time, nothing but the buffers and atomics.
    void consume(CapturedSource& s) noexcept;
    // PipeWire loop thread.
    static int rateNews(spa_loop*, bool, uint32_t, const void* data, size_t size, void* user);

    audiohost::AudioHost& host_;
    const audiohost::Clock& clock_;
    PipeWireConnection& connection_;
    std::function<double()> graphRate_;
    std::function<void(const std::string&)> attached_;
    const std::set<std::string>& ours_;
    std::uint32_t bufferFrames_;
    // Event thread. Captured sources stay while the host lives: the host holds their control.
    std::map<std::string, std::unique_ptr<CapturedSource>> sources_;
    std::map<uint32_t, std::string> nodeIds_;
    std::map<uint32_t, NodeInfo> nodes_;  // every source node seen, by its id
    // Loop thread: output ports of nodes, by port id.
    struct OutputPort {
        uint32_t node;
        std::uint32_t position;  // the channel
        bool monitor;
    };
    std::map<uint32_t, OutputPort> ports_;
};

}  // namespace vesk::audio
