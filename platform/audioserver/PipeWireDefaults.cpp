#include "audioserver/PipeWireDefaults.h"

#include "audioserver/PipeWireConnection.h"
#include "audioserver/ServerFolder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace vesk::audio {
namespace {

constexpr const char* kConfiguredSourceKey = "default.configured.audio.source";
constexpr const char* kStateFileName = "pipewire-default-source.json";
// A write to the metadata counts once the daemon has answered the round trip after it.
constexpr std::int64_t kWriteAnswerNs = 2'000'000'000;
// The record holds two node names.
constexpr std::size_t kRecordCap = 4096;
constexpr std::size_t kMaxNodeName = 512;

// A node name as a record of ours holds it: non-empty, bounded, printable.
bool plausibleNodeName(const std::string& name) {
    return !name.empty() && name.size() <= kMaxNodeName &&
           std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

// The node a metadata value {"name":"<node>"} names; empty when it names none.
std::string nodeNamed(const char* value) {
    if (value == nullptr) return {};
    const auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_object()) return {};
    const auto name = json.find("name");
    return name != json.end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

PipeWireDefaults::PipeWireDefaults(audiohost::AudioHost& host, PipeWireConnection& connection,
                                   std::filesystem::path stateFolder, std::function<bool(const std::string&)> ours,
                                   std::function<std::string()> realSource)
    : host_(host), connection_(connection), stateFile_(std::move(stateFolder) / kStateFileName),
      ours_(std::move(ours)), realSource_(std::move(realSource)) {
    readRecord();
}

// The record a server that ended without undoing its write left; one that is not what this
// server writes (damaged, or something else in its place) is set aside.
void PipeWireDefaults::readRecord() {
    std::string text, why;
    switch (readStateFile(stateFile_, kRecordCap, text, why)) {
    case StateFileRead::missing:
        return;
    case StateFileRead::read: {
        const auto json = nlohmann::json::parse(text, nullptr, false);
        const auto ours = json.is_object() ? json.find("ours") : json.end();
        const auto before = json.is_object() ? json.find("before") : json.end();
        if (ours != json.end() && ours->is_string() && plausibleNodeName(ours->get<std::string>()) &&
            before != json.end() && before->is_string() &&
            (before->get<std::string>().empty() || plausibleNodeName(before->get<std::string>()))) {
            replaced_ = Replaced {ours->get<std::string>(), before->get<std::string>()};
            return;
        }
        why = "not a replaced default source";
        break;
    }
    case StateFileRead::refused:
        break;
    }
    std::string error;
    say("the record of the replaced default source " + shown(stateFile_.string()) + " is damaged (" + why + "); " +
        (setStateFileAside(stateFile_, error) ? "set aside as " + shown(stateFile_.filename().string()) + ".damaged"
                                              : shown(error)));
}

bool PipeWireDefaults::wants(const char* metadataName) const {
    return metadataName != nullptr && std::strcmp(metadataName, "default") == 0 && defaults_ == nullptr;
}

// The session manager's choice of default source (the desktop's sound settings) becomes the
// host's default input.
void PipeWireDefaults::watch(pw_registry* registry, uint32_t id) {
    defaults_ = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata,
                                                           PW_VERSION_METADATA, 0));
    if (defaults_ == nullptr) return;
    defaultsId_ = id;
    ++binding_;
    static const pw_metadata_events events = [] {
        pw_metadata_events e {};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) -> int {
            auto* self = static_cast<PipeWireDefaults*>(data);
            if (subject != PW_ID_CORE || key == nullptr) return 0;
            if (std::strcmp(key, kConfiguredSourceKey) == 0) {
                self->connection_.post([self, configured = nodeNamed(value)] { self->configuredChanged(configured); });
                return 0;
            }
            if (std::strcmp(key, "default.audio.source") != 0) return 0;
            if (std::string node = nodeNamed(value); !node.empty())
                self->connection_.post([self, node] { self->followDefault(node); });
            return 0;
        };
        return e;
    }();
    pw_metadata_add_listener(defaults_, &defaultsListener_, &events, this);
    // The metadata tells its values as it is bound; the round trip's answer comes after them.
    static const pw_core_events coreEvents = [] {
        pw_core_events e {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, uint32_t id, int seq) {
            auto* self = static_cast<PipeWireDefaults*>(data);
            if (id != PW_ID_CORE) return;
            if (seq == self->valuesSeq_) {
                const unsigned binding = self->binding_;
                self->connection_.post([self, binding] { self->valuesKnown(binding); });
            } else if (seq == self->writeSeq_) {
                self->writeAnswered_ = true;
                pw_thread_loop_signal(self->connection_.loop(), false);
            }
        };
        return e;
    }();
    pw_core_add_listener(connection_.core(), &coreListener_, &coreEvents, this);
    valuesSeq_ = pw_core_sync(connection_.core(), PW_ID_CORE, 0);
}

void PipeWireDefaults::globalRemove(uint32_t id) {
    if (defaults_ == nullptr || id != defaultsId_) return;
    say("PipeWire's default metadata went (session manager gone); waiting for the next one");
    unbind();
}

void PipeWireDefaults::release() { unbind(); }

void PipeWireDefaults::unbind() {
    if (defaults_ == nullptr) return;
    spa_hook_remove(&defaultsListener_);
    spa_hook_remove(&coreListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(defaults_));
    defaults_ = nullptr;
    valuesSeq_ = writeSeq_ = -1;
    // The next metadata tells its own values; until then none is known.
    connection_.post([this] { configuredSource_.clear(); });
    // A write waiting for its answer learns that it reached nothing.
    pw_thread_loop_signal(connection_.loop(), false);
}

// ---- event thread

void PipeWireDefaults::followDefault(const std::string& nodeName) {
    if (connection_.closed()) return;
    if (nodeName != pipeWireDefault_) say("PipeWire's default source is " + shown(nodeName));
    pipeWireDefault_ = nodeName;
    defaultSourceUid_ = pipeWireDeviceUID(nodeName);
    applyDefault();
}

void PipeWireDefaults::configuredChanged(const std::string& nodeName) {
    configuredSource_ = nodeName;
    if (knownBinding_ == 0) return;
    // A pick made now is the user's, whatever it names.
    unrecordedCheck_ = false;
    undoIfUnheld();
}

// All the values of the metadata of this binding are known: a write of the server's that nobody
// holds any more (a client went while the session manager was away, a server that crashed) is
// undone now; so is one left without a record, until a pick is made.
void PipeWireDefaults::valuesKnown(unsigned binding) {
    knownBinding_ = binding;
    unrecordedCheck_ = true;
    undoIfUnheld();
}

// A client chose the host's default input. When PipeWire sees that device (a published node,
// a captured source), it becomes PipeWire's configured default source too, as the desktop's
// sound settings set it; the session manager then makes it the default. Following PipeWire's
// default into the host does not come here, so the two never bounce a choice between them.
void PipeWireDefaults::inputChosen(const std::string& node, bool ours, const std::set<std::string>& publishedNames,
                                   std::uint64_t client) {
    if (ours) {
        holders_.insert(client);
        // Remembered once, so that leaving our node puts back what the user had; a configured
        // source that is already one of ours is none of the user's.
        if (!replaced_)
            remember({node, publishedNames.count(configuredSource_) != 0 ? std::string() : configuredSource_});
        if (node != pipeWireDefault_) setConfiguredSource(node);
        return;
    }
    holders_.clear();
    const bool leavingOurs = publishedNames.count(pipeWireDefault_) != 0;
    std::optional<Replaced> replaced = replaced_;
    forget();
    if (!node.empty()) {
        if (node != pipeWireDefault_) setConfiguredSource(node);
    } else if (replaced && leavingOurs) {
        // A device PipeWire does not see: PipeWire's own choice from before comes back.
        setConfiguredSource(replaced->before);
    }
}

void PipeWireDefaults::clientGone(std::uint64_t client) {
    if (holders_.erase(client) != 0) undoIfUnheld();
}

void PipeWireDefaults::undoForStop() {
    holders_.clear();
    undoIfUnheld();
}

// Nobody holds the server's node as the default: what stood before its write comes back, unless
// the configured source is another one now (the user's choice meanwhile stands). Without a record
// of it, a configured source naming the server's node goes to a real one. Without the metadata's
// values (the session manager away, or still filling in what it saved) it waits.
void PipeWireDefaults::undoIfUnheld() {
    if (!holders_.empty() || configuredSource_.empty()) return;
    if (!replaced_ && !(unrecordedCheck_ && ours_(configuredSource_))) return;
    pw_thread_loop_lock(connection_.loop());
    const bool known = defaults_ != nullptr && knownBinding_ == binding_;
    pw_thread_loop_unlock(connection_.loop());
    if (!known) return;
    if (replaced_) {
        if (configuredSource_ != replaced_->ours || setConfiguredSource(replaced_->before)) forget();
        return;
    }
    // Removing the key would not do: the session manager may keep the node as its own choice.
    if (const std::string real = realSource_(); !real.empty()) {
        unrecordedCheck_ = false;
        say("PipeWire's configured default source is this server's node, which no client holds, and no record "
            "tells what it replaced: moving it to " + shown(real));
        setConfiguredSource(real);
    }
}

// An empty node removes the key (the session manager then chooses). True once the daemon has
// answered after the write, with the metadata still there.
bool PipeWireDefaults::setConfiguredSource(const std::string& node) {
    const std::string value = node.empty() ? std::string() : nlohmann::json {{"name", node}}.dump();
    pw_thread_loop* loop = connection_.loop();
    pw_thread_loop_lock(loop);
    bool ok = false;
    if (defaults_ != nullptr && connection_.core() != nullptr &&
        pw_metadata_set_property(defaults_, PW_ID_CORE, kConfiguredSourceKey,
                                 value.empty() ? nullptr : "Spa:String:JSON",
                                 value.empty() ? nullptr : value.c_str()) >= 0) {
        const unsigned binding = binding_;
        writeAnswered_ = false;
        writeSeq_ = pw_core_sync(connection_.core(), PW_ID_CORE, 0);
        timespec deadline {};
        pw_thread_loop_get_time(loop, &deadline, kWriteAnswerNs);
        while (!writeAnswered_ && defaults_ != nullptr && binding_ == binding)
            if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) break;
        ok = writeAnswered_ && defaults_ != nullptr && binding_ == binding;
        writeSeq_ = -1;
    }
    pw_thread_loop_unlock(loop);
    if (ok) configuredSource_ = node;
    say(std::string(ok ? "PipeWire default source set to " : "cannot set PipeWire's default source to ") +
        (value.empty() ? "the session manager's choice" : shown(value)));
    return ok;
}

// Kept in the state folder too, so a server that restarts after a crash still puts it back.
void PipeWireDefaults::remember(Replaced replaced) {
    replaced_ = std::move(replaced);
    std::string error;
    if (!writeStateFile(stateFile_, nlohmann::json {{"ours", replaced_->ours}, {"before", replaced_->before}}.dump(),
                        error))
        say("cannot keep the replaced default source: " + error);
}

void PipeWireDefaults::forget() {
    if (!replaced_) return;
    replaced_.reset();
    std::error_code ec;
    std::filesystem::remove(stateFile_, ec);
}

// When the default source is one of the host's devices (now, or once it is attached).
void PipeWireDefaults::applyDefault() {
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
    if (host_.setPropertyData(kAudioObjectSystemObject, defaultInput, 0, nullptr, sizeof(device), &device,
                              audiohost::ClientContext {kTapConnection, getpid()}) == noErr)
        say("the default input is now " + defaultSourceUid_ + ", PipeWire's default source");
}

}  // namespace vesk::audio
