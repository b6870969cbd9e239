#pragma once
#include "audioserver/ControlServer.h"
#include "audioserver/CycleThread.h"
#include "audioserver/ExchangeStream.h"
#include "audioserver/PipeWireBackend.h"
#include "audioserver/ServerFolder.h"

#include <audiohost/AudioHost.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vesk::audio {

struct AudioServerOptions {
    std::filesystem::path folder;        // socket and lock; created 0700
    std::filesystem::path pluginFolder;  // driver bundles; empty: none
    std::filesystem::path configFile;    // simulated devices; empty: the default microphone
    std::filesystem::path stateFolder;   // object ids and the default input; empty: the folder
    bool pipewire = true;                // PipeWire's sources as devices, the virtual microphone in PipeWire
    std::uint32_t pipewireBufferFrames = 256;  // buffer size of PipeWire devices, and the quantum asked for
    double clockPpm = 0;                 // test knob: the server's timer runs this many ppm fast
    std::uint32_t lateWakeupSeconds = 0; // test knob: cycle threads wake 8 ms late this often (s)
};

// The stand-in audio server: the host core behind the control channel. Property calls, listener
// fan-out, hog ownership and stream set-up run on the event thread; each device has its own cycle
// thread; audio goes through one exchange region per started IOProc.
class AudioServer final : public ControlServer::Handler {
public:
    explicit AudioServer(AudioServerOptions options);
    ~AudioServer() override;

    // Takes the folder's lock, creates the host and listens. False with the reason; `busy` tells
    // that another server holds the folder.
    bool start(std::string& error, bool* busy = nullptr);
    // Serves until stop(); false when the event loop failed.
    bool run();
    void stop();

    // The cycle threads' scheduling as obtained ("SCHED_FIFO 80", "SCHED_OTHER 0").
    std::string schedulingSummary() const;
    // "connected (48000 Hz)", "off", or why it is not connected.
    std::string pipewireSummary() const { return pipewire_ ? pipewire_->status() : pipewireStatus_; }
    // One line per PipeWire stream with its counters, for the log when the server ends.
    std::string pipewireReport() const;

    void onRequest(SessionId session, const PeerCredentials& peer, const ReceivedFrame& request) override;
    void onSessionClosed(SessionId session) override;

private:
    struct Subscription {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        auto tie() const { return std::tie(object, address.mSelector, address.mScope, address.mElement); }
        bool operator<(const Subscription& o) const { return tie() < o.tie(); }
    };
    struct StreamEntry {
        AudioObjectID device = 0;
        audiohost::IOClientID client = 0;
        std::unique_ptr<ExchangeStream> stream;
    };
    struct SessionState {
        std::set<Subscription> subscriptions;
        std::map<std::uint32_t, StreamEntry> streams;  // by the client's tag
    };

    void handleGetSize(SessionId s, std::uint32_t id, WireReader& r);
    void handleGetData(SessionId s, std::uint32_t id, WireReader& r);
    void handleSetData(SessionId s, const PeerCredentials& peer, std::uint32_t id, WireReader& r);
    void handleHas(SessionId s, std::uint32_t id, WireReader& r);
    void handleSettable(SessionId s, std::uint32_t id, WireReader& r);
    void handleListener(SessionId s, std::uint32_t id, WireReader& r, bool add);
    void handleStartIO(SessionId s, const PeerCredentials& peer, std::uint32_t id, WireReader& r);
    void handleStopIO(SessionId s, std::uint32_t id, WireReader& r);

    bool privateGet(AudioObjectID object, const AudioObjectPropertyAddress& a, const WireValue& qualifier,
                    std::vector<std::uint8_t>& out, OSStatus& status);
    void endStream(StreamEntry& entry);
    void propertiesChanged(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);
    void closeStreamsOfMissingDevices();
    void persistDefaultInput();
    void withdrawStandInMicrophones();
    void schedulePendingWork();
    bool streamGeometry(AudioObjectID device, StreamGeometry& g);
    std::string stringProperty(AudioObjectID object, AudioObjectPropertySelector selector);

    AudioServerOptions options_;
    ServerLock lock_;
    int listenFd_ = -1;
    audiohost::SystemClock systemClock_;
    std::unique_ptr<audiohost::SkewedClock> skewedClock_;
    audiohost::Clock* clock_ = &systemClock_;
    std::unique_ptr<audiohost::AudioHost> host_;
    std::unique_ptr<ControlServer> control_;
    std::unique_ptr<PipeWireBackend> pipewire_;
    std::string pipewireStatus_ = "off";
    // The default simulated microphones, published because PipeWire did not answer at start.
    std::vector<std::string> standInMicrophones_;
    std::map<AudioObjectID, std::unique_ptr<CycleThread>> cycleThreads_;  // fixed after start
    std::map<SessionId, SessionState> sessions_;
    std::thread::id eventThread_;
    bool pendingWorkScheduled_ = false;
};

}  // namespace vesk::audio
