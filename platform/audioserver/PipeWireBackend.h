// The audio server's bridge to the user's PipeWire daemon. Every PipeWire audio source node
// becomes an input device of the host, named after the node, with a UID made from the node's name
// (stable across restarts and replugs, unlike its numeric id); PipeWire's graph clock drives that
// device's cycles. Each device of the driver plug-ins that has input (the virtual microphone) is
// published back to PipeWire as a source node, so every PipeWire, PulseAudio or JACK program can
// record it.
//
// Threads: PipeWire's own loop thread sees the registry and stream states and only posts what it
// learns to the server's event thread, which alone talks to the host; the streams' process
// callbacks run on PipeWire's real-time data thread and touch nothing but lock-free state.
#pragma once

#include <audiohost/AudioHost.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::audio {

struct PipeWireCounters {
    std::string uid;                 // the host device's UID
    bool published = false;          // a published source (else a captured one)
    std::uint64_t processCalls = 0;  // real-time process callbacks
    std::uint64_t frames = 0;        // frames moved
    std::uint64_t cpuNs = 0;         // thread CPU time spent in the process callbacks (one in 64 measured)
    std::uint64_t underflows = 0;    // published: PipeWire asked for audio the ring did not hold
    std::uint64_t overflows = 0;     // published: the ring held too much and was cut back
    std::uint64_t ringTargetFrames = 0;  // published: the ring level reading starts at
    std::uint64_t quantumFrames = 0;     // the last quantum PipeWire asked for or delivered
    std::uint64_t droppedFrames = 0;     // captured: frames the device's full ring could not take
    std::uint64_t droppedBlocks = 0;     // captured: process calls that lost frames so
    std::uint64_t graphCyclesMissed = 0; // graph cycles that ran without the stream's process call
    std::uint64_t noBuffer = 0;          // process calls that found no buffer to read or fill
    std::uint64_t restarts = 0;          // published: PipeWire paused the node and read it again
    double correctionPpm = 0;            // published: how much faster the node reads than the device writes
    double clockDifferencePpm = 0;       // published: the part of that learnt as the two clocks' difference
};

class PipeWireBackend {
public:
    using Post = std::function<void(std::function<void()>)>;

    // Connects to the user's PipeWire daemon (found as PipeWire's own clients find it); when none
    // answers, or the daemon goes away later, it keeps trying with a bounded back-off. Nothing,
    // with the reason, only when PipeWire's library cannot run at all. `post` runs work on the
    // server's event thread; sources are attached there after it has started serving. `connected`
    // runs there each time a connection's daemon has answered and told its sources (and at once,
    // on the calling thread, when the first connection's daemon answers while this waits). The
    // captured devices' cycle threads read `clock`. What the server's write of PipeWire's default
    // source replaced is kept in `stateFolder`.
    static std::unique_ptr<PipeWireBackend> connect(audiohost::AudioHost& host, const audiohost::Clock& clock,
                                                    Post post, std::function<void()> connected,
                                                    std::uint32_t bufferFrames,
                                                    const std::filesystem::path& stateFolder, std::string& error);
    virtual ~PipeWireBackend() = default;
    // A PipeWire daemon listens where this user's PipeWire clients would look.
    static bool daemonAnswers();

    // Event thread: publishes the input side of a host device as a PipeWire source node.
    virtual void publishSource(AudioObjectID device, const std::string& uid, const std::string& name,
                               std::uint32_t channels, double rate) = 0;
    // Event thread: client `client` made the device of `uid` the host's default input. A device
    // PipeWire sees becomes PipeWire's default source; leaving the server's own node for a device
    // PipeWire does not see puts PipeWire's previous choice back.
    virtual void defaultInputChosen(const std::string& uid, std::uint64_t client) = 0;
    // Event thread: the client's connection closed; a choice of the server's node that no client
    // holds any more is undone, as it is when the server stops.
    virtual void clientGone(std::uint64_t client) = 0;
    // Event thread: a published device's rate changed; its node follows.
    virtual void deviceRateChanged(AudioObjectID device, double rate) = 0;
    // Event thread, before the host goes: no process callback or host call after it returns.
    virtual void shutdown() = 0;

    virtual std::vector<PipeWireCounters> counters() const = 0;
    // "connected (48000 Hz)", or why not and that it is retrying.
    virtual std::string status() const = 0;
    virtual double graphRate() const = 0;
};

// The UID of the host device for a PipeWire node of that name.
std::string pipeWireDeviceUID(const std::string& nodeName);

}  // namespace vesk::audio
