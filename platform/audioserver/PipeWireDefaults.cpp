#include "audioserver/PipeWireDefaults.h"

#include "audioserver/PipeWireConnection.h"

#include <cstring>
#include <unistd.h>
#include <utility>

namespace vesk::audio {

bool PipeWireDefaults::wants(const char* metadataName) const {
    return metadataName != nullptr && std::strcmp(metadataName, "default") == 0 && defaults_ == nullptr;
}

// The session manager's choice of default source (the desktop's sound settings) becomes the
// host's default input.
void PipeWireDefaults::watch(pw_registry* registry, uint32_t id) {
    defaults_ = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata,
                                                           PW_VERSION_METADATA, 0));
    if (defaults_ == nullptr) return;
    static const pw_metadata_events events = [] {
        pw_metadata_events e {};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) -> int {
            auto* self = static_cast<PipeWireDefaults*>(data);
            if (subject != PW_ID_CORE || key == nullptr) return 0;
            if (std::strcmp(key, "default.configured.audio.source") == 0) {
                std::string configured = value != nullptr ? value : "";
                self->connection_.post([self, configured] { self->configuredSource_ = configured; });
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
            self->connection_.post([self, node] { self->followDefault(node); });
            return 0;
        };
        return e;
    }();
    pw_metadata_add_listener(defaults_, &defaultsListener_, &events, this);
}

void PipeWireDefaults::release() {
    if (defaults_ != nullptr) {
        spa_hook_remove(&defaultsListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(defaults_));
        defaults_ = nullptr;
    }
}

// ---- event thread

void PipeWireDefaults::followDefault(const std::string& nodeName) {
    if (connection_.closed()) return;
    pipeWireDefault_ = nodeName;
    defaultSourceUid_ = pipeWireDeviceUID(nodeName);
    applyDefault();
}

// A client chose the host's default input. When PipeWire sees that device (a published node,
// a captured source), it becomes PipeWire's configured default source too, as the desktop's
// sound settings set it; the session manager then makes it the default. Following PipeWire's
// default into the host does not come here, so the two never bounce a choice between them.
void PipeWireDefaults::inputChosen(const std::string& node, bool ours, const std::set<std::string>& publishedNames) {
    if (ours) {
        // Remembered once, so that leaving our node puts back what the user had.
        if (!configuredBefore_) configuredBefore_ = configuredSource_;
        if (node != pipeWireDefault_) setConfiguredSource("{\"name\":\"" + node + "\"}");
        return;
    }
    const bool leavingOurs = publishedNames.count(pipeWireDefault_) != 0;
    std::optional<std::string> before = std::exchange(configuredBefore_, std::nullopt);
    if (!node.empty()) {
        if (node != pipeWireDefault_) setConfiguredSource("{\"name\":\"" + node + "\"}");
    } else if (before && leavingOurs) {
        // A device PipeWire does not see: PipeWire's own choice from before comes back.
        setConfiguredSource(*before);
    }
}

// An empty value removes the key (the session manager then chooses).
void PipeWireDefaults::setConfiguredSource(const std::string& value) {
    pw_thread_loop* loop = connection_.loop();
    pw_thread_loop_lock(loop);
    const bool ok = defaults_ != nullptr &&
                    pw_metadata_set_property(defaults_, PW_ID_CORE, "default.configured.audio.source",
                                             value.empty() ? nullptr : "Spa:String:JSON",
                                             value.empty() ? nullptr : value.c_str()) >= 0;
    pw_thread_loop_unlock(loop);
    say(std::string(ok ? "PipeWire default source set to " : "cannot set PipeWire's default source to ") +
        (value.empty() ? "the session manager's choice" : value));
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
    host_.setPropertyData(kAudioObjectSystemObject, defaultInput, 0, nullptr, sizeof(device), &device,
                          audiohost::ClientContext {kTapConnection, getpid()});
}

}  // namespace vesk::audio
