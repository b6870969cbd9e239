/*
 * Follows the graph's rate by binding one metadata object and storing what its property events
 * say. wants() picks the object, watch() binds it and listens, and release() undoes both, after
 * which wants() can accept another. A stored 0 means no rate, so graphRate() falls to its next
 * choice.
 */
#include "audioserver/PipeWireSettings.h"

#include "audioserver/PipeWireConnection.h"

#include <cstdlib>
#include <cstring>

namespace vesk::audio {

bool PipeWireSettings::wants(const char* metadataName) const {
    return metadataName != nullptr && std::strcmp(metadataName, "settings") == 0 && settings_ == nullptr;
}

// The graph's rate as set (clock.rate) or forced (clock.force-rate, which programs and users
// set): the rate a capture starts at. A running capture also sees it in its process calls.
void PipeWireSettings::watch(pw_registry* registry, uint32_t id) {
    settings_ = static_cast<pw_metadata*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata,
                                                           PW_VERSION_METADATA, 0));
    if (settings_ == nullptr) return;
    static const pw_metadata_events events = [] {
        pw_metadata_events e {};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) -> int {
            auto* self = static_cast<PipeWireSettings*>(data);
            if (subject != PW_ID_CORE || key == nullptr) return 0;
            // A removed value (null) or text that atol cannot read gives 0, and 0 is then stored
            // whatever plausibleRate says: with clock.force-rate cleared and clock.rate at 44100,
            // graphRate() gives 44100.
            const long rate = value != nullptr ? std::atol(value) : 0;
            if (std::strcmp(key, "clock.rate") == 0)
                self->settingsRate_.store(plausibleRate(rate) ? std::uint32_t(rate) : 0);
            else if (std::strcmp(key, "clock.force-rate") == 0)
                self->forcedRate_.store(plausibleRate(rate) ? std::uint32_t(rate) : 0);
            else
                return 0;
            self->changed_();
            return 0;
        };
        return e;
    }();
    pw_metadata_add_listener(settings_, &settingsListener_, &events, this);
}

void PipeWireSettings::release() {
    if (settings_ != nullptr) {
        // The listener is unhooked while its proxy still exists, since it is linked into a list
        // that the proxy owns.
        spa_hook_remove(&settingsListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(settings_));
        settings_ = nullptr;
    }
}

}  // namespace vesk::audio
