// What the end-to-end tests share about driving the engine: finding a device by its UID, and the
// profile changes the agent would push.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DefaultProfile.h"

namespace vesk::test {

inline AudioObjectID deviceFor(const std::string& uid)
{
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID device = 0;
    UInt32 size = sizeof(device);
    const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(text), &text, &size, &device);
    CFRelease(text);
    return status == kAudioHardwareNoError ? device : 0;
}

// The default profile as the agent sends it: every leaf under /profiles/<id>/, with the module
// switches named in `enables` replaced.
inline nlohmann::json profileChanges(const std::string& profileId, const std::map<std::string, int>& enables)
{
    namespace DP = vesk::agent::DefaultProfile;
    nlohmann::json changes = nlohmann::json::array();
    const std::string prefix = "/profiles/" + profileId + "/";
    for (const auto& leaf : DP::apoLeaves(DP::seed(), profileId)) {
        nlohmann::json value = nlohmann::json::parse(leaf.value.jsonString());
        for (const auto& [module, on] : enables)
            if (leaf.path == prefix + module + "/enable")
                value = on;
        changes.push_back({{"path", leaf.path}, {"value", value}});
    }
    return changes;
}

// Every module off but those named.
inline std::map<std::string, int> onlyEnabled(const std::vector<std::string>& modules)
{
    std::map<std::string, int> enables;
    for (const auto module : vesk::agent::DefaultProfile::apoModules)
        enables[std::string(module)] = 0;
    for (const auto& m : modules)
        enables[m] = 1;
    return enables;
}

}  // namespace vesk::test
