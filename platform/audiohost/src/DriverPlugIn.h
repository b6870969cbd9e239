// One loaded audio-server plug-in: its bundle, its driver reference and the host interface the host
// hands it. The driver's calls back into the host are queued for the host's property thread.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <Bundle.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::audiohost {

class DriverPlugIn {
public:
    struct Callbacks {
        std::function<void(DriverPlugIn&, AudioObjectID device, UInt64 action, void* info)> configurationChange;
        std::function<void(DriverPlugIn&, AudioObjectID object, std::vector<AudioObjectPropertyAddress>)>
            propertiesChanged;
    };

    // Loads "<bundle>/Contents/Info.plist", the library it names under Contents/Linux/, asks the factory
    // for the audio-server plug-in type and the driver interface, and initialises the driver.
    static std::unique_ptr<DriverPlugIn> load(const std::filesystem::path& bundle, Callbacks callbacks,
                                              std::string& error);
    ~DriverPlugIn();
    DriverPlugIn(const DriverPlugIn&) = delete;
    DriverPlugIn& operator=(const DriverPlugIn&) = delete;

    const std::string& name() const { return name_; }
    AudioServerPlugInDriverRef ref() const { return ref_; }
    AudioServerPlugInDriverInterface& driver() const { return **ref_; }

    // Property helpers for the host's own use (pid 0, no qualifier).
    OSStatus getU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32& value,
                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    OSStatus getF64(AudioObjectID object, AudioObjectPropertySelector selector, Float64& value) const;
    OSStatus getIds(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<AudioObjectID>& ids,
                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    OSStatus getString(AudioObjectID object, AudioObjectPropertySelector selector, std::string& value) const;
    OSStatus getFormat(AudioObjectID stream, AudioStreamBasicDescription& format) const;

private:
    DriverPlugIn() = default;

    struct HostInterface {
        AudioServerPlugInHostInterface table;  // first: the driver hands back its address
        DriverPlugIn* owner;
    };
    static OSStatus hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                          const AudioObjectPropertyAddress* addresses);
    static OSStatus hostCopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef*);
    static OSStatus hostWriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef);
    static OSStatus hostDeleteFromStorage(AudioServerPlugInHostRef, CFStringRef);
    static OSStatus hostRequestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                   UInt64 action, void* info);

    std::string name_;
    std::shared_ptr<bundle::Bundle> bundle_;
    AudioServerPlugInDriverRef ref_ = nullptr;
    HostInterface host_{};
    Callbacks callbacks_;
};

// The *.driver bundles of a folder, in name order.
std::vector<std::filesystem::path> findPlugInBundles(const std::filesystem::path& folder);

}  // namespace vesk::audiohost
