/*
 * Serves an audio host to client processes over a control socket. Requests are decoded on the
 * event loop, turned into host calls and answered with one reply, while audio passes through a
 * shared region created for each stream. Cycle threads, and PipeWire where connected, run the
 * host's cycles, and notices raised off the event loop are posted to it. The session map ties
 * subscriptions and streams to a connection, so both go when it closes. start() has to succeed
 * before run().
 */
#include "audioserver/AudioServer.h"

#include "realtime/RealtimeThread.h"

#include <CoreAudio/VeskAudioServerProperties.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace vesk::audio {
namespace {

// Lives in the state folder: start() reads it and persistDefaultInput() replaces it.
constexpr const char* kDefaultInputFile = "default-input";

AudioObjectPropertyAddress toAddress(const WireAddress& w) { return {w.selector, w.scope, w.element}; }

bool matches(const AudioObjectPropertyAddress& l, const AudioObjectPropertyAddress& c) {
    // A wildcard on either side matches. A listener for one selector with wildcard scope and
    // element therefore hears of that selector's changes in the input scope and the output scope
    // alike.
    auto field = [](UInt32 a, UInt32 b, UInt32 wild) { return a == wild || b == wild || a == b; };
    return field(l.mSelector, c.mSelector, kAudioObjectPropertySelectorWildcard) &&
           field(l.mScope, c.mScope, kAudioObjectPropertyScopeWildcard) &&
           field(l.mElement, c.mElement, kAudioObjectPropertyElementWildcard);
}

// A qualifier or value in the form the host takes: strings become string objects for the call.
// Where the host reads a string object, raw bytes from a client would be taken for a pointer:
// they travel as zeros of the same size instead, which every reader sees as no string.
class HostValue {
public:
    // Keeps a reference to the wire value, which therefore has to outlive this object. Text that
    // is not valid UTF-8 yields no string object, and the host then gets size 0 with a null
    // pointer.
    HostValue(const WireValue& v, bool readAsString) : value_(v) {
        if (v.kind == ValueKind::String)
            string_ = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(v.bytes.data()),
                                              static_cast<CFIndex>(v.bytes.size()), kCFStringEncodingUTF8, false);
        else if (readAsString)
            zeroed_.assign(v.bytes.size(), '\0');
    }
    ~HostValue() {
        if (string_ != nullptr) CFRelease(string_);
    }
    HostValue(const HostValue&) = delete;
    HostValue& operator=(const HostValue&) = delete;

    // For a string this is the size of the reference, not of the text: 8 bytes on a 64-bit system
    // however long the name is. It has to agree with what data() points to.
    UInt32 size() const {
        if (value_.kind == ValueKind::String) return string_ != nullptr ? sizeof(CFStringRef) : 0;
        return static_cast<UInt32>(value_.bytes.size());
    }
    const void* data() const {
        // Points at the member that holds the reference, so the pointer is good only while this
        // object lives.
        if (value_.kind == ValueKind::String) return string_ != nullptr ? &string_ : nullptr;
        if (value_.bytes.empty()) return nullptr;
        return zeroed_.empty() ? value_.bytes.data() : zeroed_.data();
    }

private:
    const WireValue& value_;
    CFStringRef string_ = nullptr;
    std::string zeroed_;
};

// Copies the object's bytes as they lie in memory, so the type must be trivially copyable and both
// ends must agree on its layout.
std::vector<std::uint8_t> payload(const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    return {p, p + size};
}

// Selectors answered by the server itself. Three of them are read through privateGet(), while the
// lateness reset is an action carried out in handleSetData().
bool isPrivateDeviceSelector(UInt32 s) {
    return s == kVeskAudioServerPropertyCycleStats || s == kVeskAudioServerPropertyStreamStats ||
           s == kVeskAudioServerPropertyStreamEvents || s == kVeskAudioServerPropertyResetLateness;
}

bool isPrivateSystemSelector(UInt32 s) {
    return s == kVeskAudioServerPropertyUnplugDevice || s == kVeskAudioServerPropertyReplugDevice;
}

}  // namespace

AudioServer::AudioServer(AudioServerOptions options) : options_(std::move(options)) {
    if (options_.stateFolder.empty()) options_.stateFolder = options_.folder;
    // The skewed clock is made only when asked for. The server owns it, and `clock_` merely points
    // to it for the host, the cycle threads and the streams.
    if (options_.clockPpm != 0) {
        skewedClock_ = std::make_unique<audiohost::SkewedClock>(options_.clockPpm);
        clock_ = skewedClock_.get();
    }
}

AudioServer::~AudioServer() {
    // PipeWire's streams first: their threads run cycles of the host too.
    if (pipewire_) pipewire_->shutdown();
    // Cycle threads next: they run the host's cycles.
    cycleThreads_.clear();
    // Streams end while the host still exists, because endStream() calls into it.
    for (auto& [id, state] : sessions_)
        for (auto& [tag, entry] : state.streams) endStream(entry);
    sessions_.clear();
    // The host goes before the control server, since its callbacks use `control_` to post work.
    host_.reset();
    pipewire_.reset();
    control_.reset();
    if (listenFd_ >= 0) {
        close(listenFd_);
        // Still holding the lock: the socket file goes with the server.
        std::error_code ec;
        std::filesystem::remove(options_.folder / kControlSocketName, ec);
    }
}

// Goes from the folder and its lock to the socket, the host, the cycle threads and last PipeWire.
// On failure it returns false with whatever was built still in the members, and the destructor
// takes that down.
bool AudioServer::start(std::string& error, bool* busy) {
    if (!prepareServerFolder(options_.folder, error)) return false;
    // Taken before the socket is touched, so a second server on the same folder stops here and
    // leaves the running one's socket alone.
    if (!lock_.acquire(options_.folder, error, busy)) return false;
    if (options_.stateFolder != options_.folder && !prepareServerFolder(options_.stateFolder, error)) return false;

    audiohost::HostOptions host;
    host.clock = clock_;
    host.pluginFolder = options_.pluginFolder;
    host.stateFolder = options_.stateFolder;
    // A configuration file overrides the PipeWire cases below, and one that does not load stops
    // the start rather than falling back to defaults.
    if (!options_.configFile.empty()) {
        host.config = audiohost::loadHostConfig(options_.configFile, error);
        if (!host.config) return false;
    } else if (options_.pipewire && PipeWireBackend::daemonAnswers()) {
        // The real microphones are there: the simulated one that stands in for them stays out.
        host.config = audiohost::HostConfig {};
    } else if (options_.pipewire) {
        // Until PipeWire answers: the real microphones arrive with it, and the stand-in leaves then.
        for (const auto& device : audiohost::HostConfig::defaults().devices) standInMicrophones_.push_back(device.uid);
    }
    // Only the first line counts. A missing file or an empty line leaves the initial default input
    // unset.
    std::ifstream saved(options_.stateFolder / kDefaultInputFile);
    std::string uid;
    if (saved && std::getline(saved, uid) && !uid.empty()) host.initialDefaultInputUID = uid;
    host.propertiesChanged = [this](AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
        // On the event thread the change is handled at once. Elsewhere it is posted with copies of
        // the object and addresses, because the sessions belong to the event loop. Until run()
        // records that thread, changes are posted too and wait for the loop.
        if (control_ && std::this_thread::get_id() == eventThread_) {
            propertiesChanged(object, addresses);
        } else if (control_) {
            control_->post([this, object, addresses] { propertiesChanged(object, addresses); });
        }
    };
    host.cycleWake = [this](AudioObjectID device) {
        // The thread map is fixed once the host exists; a wake during creation finds nothing yet
        // and the thread looks at its device when it starts.
        auto it = cycleThreads_.find(device);
        if (it != cycleThreads_.end()) it->second->wake();
    };
    host.workPending = [this] {
        if (control_) control_->post([this] { schedulePendingWork(); });
    };

    // Socket and control server come before the host, so notices raised while the host is being
    // created already have a queue to go to.
    listenFd_ = listenControlSocket(options_.folder, error);
    if (listenFd_ < 0) return false;
    control_ = std::make_unique<ControlServer>(listenFd_, *this);
    host_ = audiohost::AudioHost::create(std::move(host), error);
    if (!host_) return false;
    // Built aside and moved in whole before the first thread starts, because running cycles may
    // look threads up through `cycleWake`.
    std::map<AudioObjectID, std::unique_ptr<CycleThread>> threads;
    for (AudioObjectID device : host_->deviceIDs()) {
        // A device without a cycle of its own gets no thread here, so later lookups in the thread
        // map must allow for a miss.
        if (audiohost::DeviceCycle* cycle = host_->deviceCycle(device)) {
            auto thread = std::make_unique<CycleThread>(*cycle, *clock_, "vesk-cycle-" + std::to_string(device));
            // Seconds become nanoseconds. Widening to 64 bits comes first because 5 s, or
            // 5,000,000,000 ns, no longer fits in 32.
            if (options_.lateWakeupSeconds != 0)
                thread->wakeLate(std::uint64_t(options_.lateWakeupSeconds) * 1'000'000'000ull, 8'000'000ull);
            threads[device] = std::move(thread);
        }
    }
    cycleThreads_ = std::move(threads);
    for (auto& [device, thread] : cycleThreads_) thread->start();

    if (options_.pipewire) {
        std::string why;
        pipewire_ = PipeWireBackend::connect(
            *host_, *clock_, [this](std::function<void()> work) { control_->post(std::move(work)); },
            [this] { withdrawStandInMicrophones(); }, options_.pipewireBufferFrames, options_.stateFolder, why);
        // A failed connection does not stop the server. The reason goes into the status text and
        // start() still succeeds.
        if (!pipewire_) {
            pipewireStatus_ = "not connected (" + why + ")";
        } else {
            for (AudioObjectID device : host_->deviceIDs()) {
                StreamGeometry g;
                // Only plug-in devices with input channels are published. The order matters:
                // streamGeometry() has to fill `g` before its channel count is read.
                if (!host_->isPlugInDevice(device) || !streamGeometry(device, g) || g.inputChannels == 0) continue;
                // Stays 0 when the query fails, which selects the 48000 Hz fallback below. In the
                // same way a device without a name is published under its UID.
                Float64 rate = 0;
                UInt32 size = 0;
                AudioObjectPropertyAddress a {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
                host_->getPropertyData(device, a, 0, nullptr, sizeof(rate), size, &rate);
                const std::string name = stringProperty(device, kAudioObjectPropertyName);
                const std::string uid = stringProperty(device, kAudioDevicePropertyDeviceUID);
                pipewire_->publishSource(device, uid, name.empty() ? uid : name, g.inputChannels,
                                         rate > 0 ? rate : 48000.0);
            }
        }
    }
    return true;
}

// PipeWire answers: the simulated microphones published only because it did not are unplugged,
// as a microphone the user pulls out, so clients move to the real ones it brought.
void AudioServer::withdrawStandInMicrophones() {
    for (const auto& uid : standInMicrophones_)
        if (host_->unplugDevice(uid))
            std::printf("vesk_audio_server: PipeWire answers: the simulated microphone %s is withdrawn\n", uid.c_str());
    std::fflush(stdout);
    // Forgetting the UIDs makes a second call do nothing, so a device plugged in again later is
    // not withdrawn once more.
    standInMicrophones_.clear();
}

// A failed query, a missing string and text without a direct UTF-8 pointer all come back as an
// empty string, so callers treat empty as unknown.
std::string AudioServer::stringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress a {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    CFStringRef text = nullptr;
    UInt32 size = 0;
    if (host_->getPropertyData(object, a, 0, nullptr, sizeof(text), size, &text) != noErr || text == nullptr) return {};
    const char* utf8 = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
    // Copied before the release below, since the pointer leads into the string object, and the
    // reference the property call handed over is ours to release.
    std::string out = utf8 != nullptr ? utf8 : "";
    CFRelease(text);
    return out;
}

std::string AudioServer::pipewireReport() const {
    if (!pipewire_) return {};
    std::string out;
    // One line per device, with the common counters first. Published devices add ring and clock
    // figures, captured ones add dropped frames and blocks.
    for (const auto& c : pipewire_->counters()) {
        out += std::string("pipewire ") + (c.published ? "published " : "captured ") + c.uid +
               ": process=" + std::to_string(c.processCalls) + " frames=" + std::to_string(c.frames) +
               " cpu_ns=" + std::to_string(c.cpuNs) + " quantum=" + std::to_string(c.quantumFrames);
        if (c.published)
            out += " underflows=" + std::to_string(c.underflows) + " overflows=" + std::to_string(c.overflows) +
                   " ring_target=" + std::to_string(c.ringTargetFrames) +
                   " correction_ppm=" + std::to_string(std::lround(c.correctionPpm)) +
                   " clock_ppm=" + std::to_string(std::lround(c.clockDifferencePpm));
        else
            out += " dropped=" + std::to_string(c.droppedFrames) + " dropped_blocks=" + std::to_string(c.droppedBlocks);
        out += " graph_cycles_missed=" + std::to_string(c.graphCyclesMissed) +
               " no_buffer=" + std::to_string(c.noBuffer);
        if (c.published) out += " restarts=" + std::to_string(c.restarts);
        out += "\n";
    }
    return out;
}

bool AudioServer::run() {
    // Recorded before the first pending work runs, so changes raised by that work are handled
    // directly instead of being posted.
    eventThread_ = std::this_thread::get_id();
    schedulePendingWork();
    return control_->run();
}

void AudioServer::stop() {
    if (control_) control_->stop();
}

std::string AudioServer::schedulingSummary() const {
    if (cycleThreads_.empty()) return "no devices";
    // Every cycle thread asks for the same; report the first one's answer once it has it (asking
    // RTKit on the system bus takes up to a few seconds when the bus is slow).
    for (int i = 0; i < 3000; ++i) {
        auto t = cycleThreads_.begin()->second->timing();
        // A negative policy means the thread has not reported yet. The loop sleeps 1 ms up to 3000
        // times, so a caller can be held for about three seconds before it gets "unknown".
        if (t.policy >= 0) return std::string(realtime::policyName(t.policy)) + " " + std::to_string(t.priority);
        usleep(1000);
    }
    return "unknown";
}

// Runs what is due and then arms a timer for the next item. The flag allows one timer at a time,
// so many calls in a row do not pile up timers.
void AudioServer::schedulePendingWork() {
    host_->runPendingWork();
    if (pendingWorkScheduled_) return;
    if (auto due = host_->nextPendingWorkHostTime()) {
        std::uint64_t now = clock_->now();
        // Rounds up to whole milliseconds: 1,500,000 ns left gives 2 ms. Rounding down would wake
        // the loop before the work is due. Work already due gives 0.
        auto delayMs = *due > now ? (*due - now + 999'999) / 1'000'000 : 0;
        pendingWorkScheduled_ = true;
        control_->after(std::chrono::milliseconds(delayMs), [this] {
            // Cleared before the call below, which would otherwise return early and never arm the
            // next timer.
            pendingWorkScheduled_ = false;
            schedulePendingWork();
        });
    }
}

// Each branch sends one reply carrying the request's id, an unknown operation included, so a
// client waiting for that id is not left hanging.
void AudioServer::onRequest(SessionId s, const PeerCredentials& peer, const ReceivedFrame& request) {
    WireReader r(request.payload.data(), request.payload.size());
    const std::uint32_t id = request.header.requestId;
    switch (static_cast<Op>(request.header.op)) {
        case Op::GetPropertyDataSize: return handleGetSize(s, id, r);
        case Op::GetPropertyData: return handleGetData(s, id, r);
        case Op::SetPropertyData: return handleSetData(s, peer, id, r);
        case Op::HasProperty: return handleHas(s, id, r);
        case Op::IsPropertySettable: return handleSettable(s, id, r);
        case Op::AddPropertyListener: return handleListener(s, id, r, true);
        case Op::RemovePropertyListener: return handleListener(s, id, r, false);
        case Op::StartIO: return handleStartIO(s, peer, id, r);
        case Op::StopIO: return handleStopIO(s, id, r);
        default: control_->reply(s, id, kStatusUnknownOp);
    }
}

void AudioServer::handleHas(SessionId s, std::uint32_t id, WireReader& r) {
    WireAddress w = r.getAddress();
    // The reader is checked once after all fields are taken, so the address must not be used
    // before this test. The other handlers follow the same order.
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    AudioObjectPropertyAddress a = toAddress(w);
    std::uint32_t has;
    // The host does not know these selectors. A nonzero buffer size serves as the test that the
    // object is a device.
    if (isPrivateDeviceSelector(a.mSelector))
        has = host_->bufferFrameSize(w.object) > 0;
    else if (isPrivateSystemSelector(a.mSelector))
        has = w.object == kAudioObjectSystemObject;
    else
        has = host_->hasProperty(w.object, a);
    control_->reply(s, id, kStatusOK, payload(&has, sizeof(has)));
}

void AudioServer::handleSettable(SessionId s, std::uint32_t id, WireReader& r) {
    WireAddress w = r.getAddress();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    bool settable = false;
    OSStatus status = host_->isPropertySettable(w.object, toAddress(w), settable);
    // Widened to four bytes for the wire. It is sent even with an error status, where it stays 0
    // unless the host set it.
    std::uint32_t value = settable;
    control_->reply(s, id, status, payload(&value, sizeof(value)));
}

void AudioServer::handleGetSize(SessionId s, std::uint32_t id, WireReader& r) {
    WireAddress w = r.getAddress();
    WireValue qualifier = r.getValue();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    AudioObjectPropertyAddress a = toAddress(w);
    std::vector<std::uint8_t> privateValue;
    OSStatus status = noErr;
    UInt32 size = 0;
    // Private values are built in full just to learn their size. Stream records can grow in number
    // before the client reads them, so the size is a snapshot.
    if (privateGet(w.object, a, qualifier, privateValue, status)) {
        size = static_cast<UInt32>(privateValue.size());
    } else {
        HostValue q(qualifier, isStringQualifiedSelector(a.mSelector));
        status = host_->getPropertyDataSize(w.object, a, q.size(), q.data(), size);
    }
    control_->reply(s, id, status, payload(&size, sizeof(size)));
}

void AudioServer::handleGetData(SessionId s, std::uint32_t id, WireReader& r) {
    WireAddress w = r.getAddress();
    auto capacity = r.get<std::uint32_t>();
    WireValue qualifier = r.getValue();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    // The client chooses the capacity, so it is bounded before it sizes a buffer, with 256 bytes
    // of the message limit left over for what surrounds the value.
    capacity = std::min<std::uint32_t>(capacity, kMaxMessageBytes - 256);
    AudioObjectPropertyAddress a = toAddress(w);

    WireValue value;
    value.kind = ValueKind::Bytes;
    std::vector<std::uint8_t> privateValue;
    OSStatus status = noErr;
    if (privateGet(w.object, a, qualifier, privateValue, status)) {
        if (status == noErr) {
            // A private value is sent whole or not at all: 120 bytes against a capacity of 100
            // become an empty value and a size error. A value that is empty to begin with is no
            // error.
            std::size_t n = privateValue.size() > capacity ? 0 : privateValue.size();
            if (n == 0 && !privateValue.empty()) status = kAudioHardwareBadPropertySizeError;
            value.bytes.assign(privateValue.begin(), privateValue.begin() + n);
        }
    } else {
        HostValue q(qualifier, isStringQualifiedSelector(a.mSelector));
        // At least one byte, so the host gets a real pointer even when the client asks with
        // capacity 0.
        std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(capacity, 1));
        UInt32 outSize = 0;
        status = host_->getPropertyData(w.object, a, q.size(), q.data(), capacity, outSize, buffer.data());
        if (status == noErr) {
            outSize = std::min(outSize, capacity);
            CFStringRef text = nullptr;
            // The bytes are read as an object reference only for selectors known to return strings
            // and only at exactly that size. Other values are passed on as plain bytes.
            if (isStringValuedSelector(a.mSelector) && outSize == sizeof(CFStringRef))
                std::memcpy(&text, buffer.data(), sizeof(text));
            if (text != nullptr && CFGetTypeID(text) == CFStringGetTypeID()) {
                const char* utf8 = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
                value.kind = ValueKind::String;
                value.bytes = utf8 != nullptr ? utf8 : "";
                // The text has been copied into the reply value by now, so the reference obtained
                // from the host can go.
                CFRelease(text);
            } else {
                value.bytes.assign(reinterpret_cast<const char*>(buffer.data()), outSize);
            }
        }
    }
    WireWriter body(Op::Reply, 0);  // only its payload is used
    body.putValue(value);
    const auto& frame = body.finish();
    // The writer puts a frame header in front of the encoded value. It is skipped because reply()
    // is given the payload alone.
    control_->reply(s, id, status, frame.data() + sizeof(FrameHeader), frame.size() - sizeof(FrameHeader));
}

void AudioServer::handleSetData(SessionId s, const PeerCredentials& peer, std::uint32_t id, WireReader& r) {
    WireAddress w = r.getAddress();
    WireValue qualifier = r.getValue();
    WireValue data = r.getValue();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    AudioObjectPropertyAddress a = toAddress(w);

    // Unplug and replug are addressed to the system object, and the device is named by its UID in
    // the data, which must therefore be a string.
    if (isPrivateSystemSelector(a.mSelector)) {
        if (w.object != kAudioObjectSystemObject) return control_->reply(s, id, kAudioHardwareBadObjectError);
        if (data.kind != ValueKind::String) return control_->reply(s, id, kAudioHardwareBadPropertySizeError);
        bool ok = a.mSelector == kVeskAudioServerPropertyUnplugDevice ? host_->unplugDevice(data.bytes)
                                                                       : host_->replugDevice(data.bytes);
        return control_->reply(s, id, ok ? kStatusOK : kAudioHardwareBadDeviceError);
    }
    if (a.mSelector == kVeskAudioServerPropertyResetLateness) {
        // The reset goes to the device's cycle thread, so a device without one here is refused as
        // a bad object.
        auto it = cycleThreads_.find(w.object);
        if (it == cycleThreads_.end()) return control_->reply(s, id, kAudioHardwareBadObjectError);
        it->second->resetLateness();
        return control_->reply(s, id, kStatusOK);
    }
    if (a.mSelector == kAudioDevicePropertyHogMode && data.kind == ValueKind::Bytes && data.bytes.size() >= 4) {
        // Hog ownership belongs to the connection; a process may only name itself (or -1 to release).
        pid_t pid;
        std::memcpy(&pid, data.bytes.data(), sizeof(pid));
        // Process 100 may send 100 or -1, while 200 is refused before the host sees it. The
        // comparison uses the peer's credentials, not a number from the message.
        if (pid != -1 && pid != peer.pid) return control_->reply(s, id, kAudioHardwareIllegalOperationError);
    }
    HostValue q(qualifier, isStringQualifiedSelector(a.mSelector));
    HostValue v(data, isStringValuedSelector(a.mSelector));
    // Ties the change to the connection as well as the process, since one process may hold several
    // sessions.
    audiohost::ClientContext who {s, peer.pid};
    OSStatus status = host_->setPropertyData(w.object, a, q.size(), q.data(), v.size(), v.data(), who);
    control_->reply(s, id, status);
    // Runs only once the host has accepted the new default, and after the client has its reply.
    // PipeWire is told the UID, with the session so that clientGone() can later refer to the same
    // one.
    if (status == kAudioHardwareNoError && pipewire_ && w.object == kAudioObjectSystemObject &&
        a.mSelector == kAudioHardwarePropertyDefaultInputDevice && data.bytes.size() >= sizeof(AudioObjectID)) {
        AudioObjectID device = 0;
        std::memcpy(&device, data.bytes.data(), sizeof device);
        pipewire_->defaultInputChosen(stringProperty(device, kAudioDevicePropertyDeviceUID), s);
    }
}

void AudioServer::handleListener(SessionId s, std::uint32_t id, WireReader& r, bool add) {
    WireAddress w = r.getAddress();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    Subscription sub {w.object, toAddress(w)};
    // Creates the session's state on first use. Removing a subscription that is not there changes
    // nothing and is still answered with success.
    auto& subs = sessions_[s].subscriptions;
    if (add)
        subs.insert(sub);
    else
        subs.erase(sub);
    control_->reply(s, id, kStatusOK);
}

// Gathers what a shared region needs to know: frames per buffer and channels per direction. False
// means the object has no buffer size and so is no usable device.
bool AudioServer::streamGeometry(AudioObjectID device, StreamGeometry& g) {
    g = {};
    g.frames = host_->bufferFrameSize(device);
    if (g.frames == 0) return false;
    for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        AudioObjectPropertyAddress streams {kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain};
        AudioObjectID ids[16] = {};
        UInt32 size = 0;
        // A scope that cannot be read keeps 0 channels, and the other one is still tried.
        if (host_->getPropertyData(device, streams, 0, nullptr, sizeof(ids), size, ids) != noErr) continue;
        UInt32 channels = 0;
        for (UInt32 i = 0; i < size / sizeof(AudioObjectID); ++i) {
            AudioStreamBasicDescription format {};
            AudioObjectPropertyAddress fmt {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal,
                                            kAudioObjectPropertyElementMain};
            UInt32 got = 0;
            // Channels add up over the streams of a scope, so two stereo streams count as 4. A
            // format that fails or comes back short adds nothing.
            if (host_->getPropertyData(ids[i], fmt, 0, nullptr, sizeof(format), got, &format) == noErr &&
                got == sizeof(format))
                channels += format.mChannelsPerFrame;
        }
        (scope == kAudioObjectPropertyScopeInput ? g.inputChannels : g.outputChannels) = channels;
    }
    return true;
}

void AudioServer::handleStartIO(SessionId s, const PeerCredentials& peer, std::uint32_t id, WireReader& r) {
    auto device = r.get<std::uint32_t>();
    auto tag = r.get<std::uint32_t>();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    SessionState& state = sessions_[s];
    // Starting again under a tag in use replaces the old stream. It is ended before the new one is
    // tried, so it is gone even if the new start fails.
    if (auto it = state.streams.find(tag); it != state.streams.end()) {
        endStream(it->second);
        state.streams.erase(it);
    }
    StreamGeometry geometry;
    if (!streamGeometry(device, geometry)) return control_->reply(s, id, kAudioHardwareBadDeviceError);
    std::string error;
    auto region = ExchangeRegion::create(geometry, error);
    if (!region) return control_->reply(s, id, kAudioHardwareUnspecifiedError);
    // The client is sent the geometry as the region holds it, since it maps that same region.
    geometry = region->geometry();
    // Checked before the host holds the stream: failing later would leave it cycling a freed one.
    int fd = dup(region->fd());
    if (fd < 0) return control_->reply(s, id, kAudioHardwareUnspecifiedError);
    StreamEntry entry;
    entry.device = device;
    entry.stream = std::make_unique<ExchangeStream>(std::move(region), peer.pid, clock_);
    audiohost::ClientContext who {s, peer.pid};
    // The host keeps a raw pointer to the stream. Moving the entry into the map later is fine,
    // because the stream itself stays at its address on the heap.
    OSStatus status = host_->createIOClient(device, entry.stream.get(), who, entry.client);
    if (status == noErr) {
        status = host_->startIOClient(entry.client, who);
        // A client that was created but did not start is removed again, before the local entry
        // frees the stream it points to.
        if (status != noErr) host_->destroyIOClient(entry.client);
    }
    if (status != noErr) {
        close(fd);
        return control_->reply(s, id, status);
    }
    // Only a running stream enters the map, so endStream() never meets a half-started one there.
    state.streams[tag] = std::move(entry);
    control_->reply(s, id, kStatusOK, payload(&geometry, sizeof(geometry)), fd);
}

void AudioServer::handleStopIO(SessionId s, std::uint32_t id, WireReader& r) {
    r.get<std::uint32_t>();  // device: the tag names the stream
    auto tag = r.get<std::uint32_t>();
    if (!r.ok()) return control_->reply(s, id, kStatusBadRequest);
    // Looks the session up without creating it: an unknown session or tag is an error here, not a
    // new empty entry.
    auto sit = sessions_.find(s);
    if (sit == sessions_.end()) return control_->reply(s, id, kAudioHardwareIllegalOperationError);
    auto it = sit->second.streams.find(tag);
    if (it == sit->second.streams.end()) return control_->reply(s, id, kAudioHardwareIllegalOperationError);
    endStream(it->second);
    sit->second.streams.erase(it);
    control_->reply(s, id, kStatusOK);
}

// The order is fixed: the host lets go of the stream, the region is marked closed, and only then
// is the stream freed. Freeing it earlier would leave a cycle with a dangling pointer. A second
// call finds no stream and returns.
void AudioServer::endStream(StreamEntry& entry) {
    if (!entry.stream) return;
    host_->stopIOClient(entry.client);  // waits for a cycle in flight
    host_->destroyIOClient(entry.client);
    entry.stream->region().markClosed();
    entry.stream.reset();
}

void AudioServer::onSessionClosed(SessionId session) {
    auto it = sessions_.find(session);
    if (it != sessions_.end()) {
        for (auto& [tag, entry] : it->second.streams) endStream(entry);
        sessions_.erase(it);
    }
    // Host and PipeWire are told even when the session has no entry, because a client that only
    // read or set properties never gets one.
    host_->connectionClosed(session);
    if (pipewire_) pipewire_->clientGone(session);
}

// The result says whether the selector was handled here, not whether it worked. Errors travel in
// `status`, and a caller that gets true must not ask the host as well.
bool AudioServer::privateGet(AudioObjectID object, const AudioObjectPropertyAddress& a, const WireValue& qualifier,
                             std::vector<std::uint8_t>& out, OSStatus& status) {
    if (a.mSelector != kVeskAudioServerPropertyCycleStats && a.mSelector != kVeskAudioServerPropertyStreamStats &&
        a.mSelector != kVeskAudioServerPropertyStreamEvents)
        return false;
    status = noErr;
    out.clear();
    auto thread = cycleThreads_.find(object);
    auto counters = host_->deviceCounters(object);
    // No counters means the object is not a device the host runs, which is an error for all three
    // selectors.
    if (!counters) {
        status = kAudioHardwareBadObjectError;
        return true;
    }
    if (a.mSelector == kVeskAudioServerPropertyStreamEvents) {
        SInt32 pid = 0;
        // The qualifier names the process whose events are wanted and must be exactly one 32-bit
        // id.
        if (qualifier.kind != ValueKind::Bytes || qualifier.bytes.size() != sizeof(pid)) {
            status = kAudioHardwareBadPropertySizeError;
            return true;
        }
        std::memcpy(&pid, qualifier.bytes.data(), sizeof(pid));
        for (auto& [sid, state] : sessions_)
            for (auto& [tag, entry] : state.streams) {
                if (entry.device != object || !entry.stream || entry.stream->pid() != pid) continue;
                for (const auto& e : entry.stream->events()) {
                    VeskAudioStreamEvent ev {e.cycle, e.epoch, e.kind};
                    auto bytes = payload(&ev, sizeof(ev));
                    // Records are laid end to end, so the reader gets their number by dividing the
                    // size by that of one record. Several streams of the process on this device
                    // follow one another.
                    out.insert(out.end(), bytes.begin(), bytes.end());
                }
            }
        return true;
    }
    if (a.mSelector == kVeskAudioServerPropertyStreamStats) {
        for (auto& [sid, state] : sessions_)
            for (auto& [tag, entry] : state.streams) {
                // One record per live stream on this device, across all sessions. With no streams
                // the answer is empty and the status still good.
                if (entry.device != object || !entry.stream) continue;
                auto c = entry.stream->counters();
                VeskAudioStreamStats st {};
                st.pid = entry.stream->pid();
                st.cycles = c.cycles;
                st.outputNotReady = c.outputNotReady;
                st.skipped = c.skipped;
                st.torn = c.torn;
                st.wakes = c.wakes;
                st.earlyArrivals = c.earlyArrivals;
                auto bytes = payload(&st, sizeof(st));
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
        return true;
    }
    VeskAudioDeviceCycleStats st {};
    st.cycles = counters->cycles;
    st.lateWakeups = counters->lateWakeups;
    st.missedCycles = counters->missedCycles;
    st.outputNotReady = counters->outputLate;
    for (auto& [sid, state] : sessions_)
        for (auto& [tag, entry] : state.streams)
            if (entry.device == object && entry.stream) {
                auto c = entry.stream->counters();
                // Adds up over every stream on the device: 3 skipped and 1 torn in one stream and
                // 2 skipped in another give 6.
                st.clientSkipped += c.skipped + c.torn;
            }
    if (thread != cycleThreads_.end()) {
        auto t = thread->second->timing();
        st.cycleThreadCpuNs = t.cpuNs;
        st.wakeups = t.wakeups;
        // Keeps a percentile from being reported above the largest lateness.
        st.latenessP50Ns = std::min(t.p50Ns, t.maxNs);
        st.latenessP99Ns = std::min(t.p99Ns, t.maxNs);
        st.latenessMaxNs = t.maxNs;
        st.schedPolicy = t.policy;
        st.schedPriority = t.priority;
    }
    if (pipewire_) {
        // PipeWire's counters are keyed by UID, so the object id is translated first.
        const std::string uid = stringProperty(object, kAudioDevicePropertyDeviceUID);
        for (const auto& c : pipewire_->counters()) {
            if (c.uid != uid) continue;
            if (c.published) {
                st.nodeUnderflows = c.underflows;
                st.nodeOverflows = c.overflows;
            } else if (thread == cycleThreads_.end()) {
                // PipeWire's data thread runs this device's cycles: its time in our process calls counts.
                st.cycleThreadCpuNs = c.cpuNs;
                st.wakeups = c.processCalls;
            }
        }
    }
    st.bufferFrameSize = host_->bufferFrameSize(object);
    AudioObjectPropertyAddress rate {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
    UInt32 got = 0;
    host_->getPropertyData(object, rate, 0, nullptr, sizeof(st.sampleRate), got, &st.sampleRate);
    st.timelineEpoch = host_->timelineEpoch(object);
    out = payload(&st, sizeof(st));
    return true;
}

// Deals with the server's own duties first and then tells the clients. Streams of a vanished
// device are therefore closed before any client is sent the new device list notice.
void AudioServer::propertiesChanged(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
    for (const auto& a : addresses) {
        if (object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDefaultInputDevice)
            persistDefaultInput();
        if (object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices)
            closeStreamsOfMissingDevices();
        if (pipewire_ && object != kAudioObjectSystemObject && a.mSelector == kAudioDevicePropertyNominalSampleRate) {
            // The notice names only what changed, so the new rate is read back from the host
            // before it is passed to PipeWire.
            Float64 rate = 0;
            UInt32 size = 0;
            AudioObjectPropertyAddress r {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
            if (host_->getPropertyData(object, r, 0, nullptr, sizeof(rate), size, &rate) == noErr)
                pipewire_->deviceRateChanged(object, rate);
        }
    }
    for (auto& [sid, state] : sessions_) {
        std::vector<AudioObjectPropertyAddress> wanted;
        for (const auto& a : addresses)
            for (const auto& sub : state.subscriptions)
                if (sub.object == object && matches(sub.address, a)) {
                    wanted.push_back(a);
                    // One match is enough: a session with overlapping subscriptions gets each
                    // changed address once.
                    break;
                }
        if (wanted.empty()) continue;
        // Sent with request id 0, as it answers no request. The body is the object, the number of
        // addresses, and then selector, scope and element for each.
        WireWriter w(Op::PropertiesChanged, 0);
        w.put(object).put(static_cast<std::uint32_t>(wanted.size()));
        for (const auto& a : wanted) w.put(a.mSelector).put(a.mScope).put(a.mElement);
        control_->send(sid, w.finish());
    }
}

void AudioServer::closeStreamsOfMissingDevices() {
    auto present = host_->deviceIDs();
    for (auto& [sid, state] : sessions_)
        for (auto it = state.streams.begin(); it != state.streams.end();) {
            if (std::find(present.begin(), present.end(), it->second.device) == present.end()) {
                endStream(it->second);
                // Erasing returns the next entry, so the iterator moves on by itself here and is
                // advanced by hand only in the other branch.
                it = state.streams.erase(it);
            } else {
                ++it;
            }
        }
}

// Stores the device's UID rather than its object id, since ids are handed out anew when the host
// is created. With no default input, or no readable UID, the name saved last stays.
void AudioServer::persistDefaultInput() {
    AudioObjectPropertyAddress dIn {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    UInt32 size = 0;
    if (host_->getPropertyData(kAudioObjectSystemObject, dIn, 0, nullptr, sizeof(device), size, &device) != noErr ||
        device == 0)
        return;
    AudioObjectPropertyAddress uidAddress {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
    CFStringRef uid = nullptr;
    if (host_->getPropertyData(device, uidAddress, 0, nullptr, sizeof(uid), size, &uid) != noErr || uid == nullptr)
        return;
    const char* text = CFStringGetCStringPtr(uid, kCFStringEncodingUTF8);
    std::string value = text != nullptr ? text : "";
    CFRelease(uid);
    if (value.empty()) return;
    // Written beside and renamed, so a crash never leaves half a name.
    auto target = options_.stateFolder / kDefaultInputFile;
    auto temp = options_.stateFolder / (std::string(kDefaultInputFile) + ".tmp");
    {
        // The inner block closes the file before it is renamed.
        std::ofstream out(temp, std::ios::trunc);
        out << value << '\n';
        if (!out) return;
    }
    // With an error code a failed rename does not throw, and the earlier file stays in use.
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
}

}  // namespace vesk::audio
