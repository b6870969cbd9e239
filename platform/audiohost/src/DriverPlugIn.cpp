#include "DriverPlugIn.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::audiohost {

namespace {

std::string plistString(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out = s ? s : "";
    free(s);
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return s;
}

// The value of a dictionary whose keys are UUID texts, matched without regard to case.
plist_t dictItemForUUID(plist_t dict, const std::string& uuid) {
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    plist_t found = nullptr;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        if (key == nullptr) break;
        const bool match = upper(key) == uuid;
        free(key);
        if (match) {
            found = value;
            break;
        }
    }
    free(it);
    return found;
}

struct BundleInfo {
    std::string identifier;
    std::string executable;
    std::string factory;
};

// The factory that the property list names for the audio-server plug-in type.
bool readBundleInfo(const std::filesystem::path& plistPath, BundleInfo& info, std::string& error) {
    std::ifstream in(plistPath, std::ios::binary);
    if (!in) {
        error = "no " + plistPath.string();
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    plist_t root = nullptr;
    plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        if (root) plist_free(root);
        error = plistPath.string() + " is not a property list";
        return false;
    }
    info.identifier = plistString(plist_dict_get_item(root, "CFBundleIdentifier"));
    info.executable = plistString(plist_dict_get_item(root, "CFBundleExecutable"));
    // UUID keys may be written in either case.
    std::string factoryUUID;
    plist_t factories = dictItemForUUID(plist_dict_get_item(root, "CFPlugInTypes"), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
    if (factories && plist_get_node_type(factories) == PLIST_ARRAY && plist_array_get_size(factories) > 0)
        factoryUUID = upper(plistString(plist_array_get_item(factories, 0)));
    if (!factoryUUID.empty())
        info.factory = plistString(dictItemForUUID(plist_dict_get_item(root, "CFPlugInFactories"), factoryUUID));
    plist_free(root);
    if (info.executable.empty() || info.factory.empty()) {
        error = plistPath.string() + " names no audio-server plug-in factory";
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::filesystem::path> findPlugInBundles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_directory(ec) && entry.path().extension() == ".driver") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::unique_ptr<DriverPlugIn> DriverPlugIn::load(const std::filesystem::path& bundle, Callbacks callbacks,
                                                 std::string& error) {
    BundleInfo info;
    if (!readBundleInfo(bundle / "Contents" / "Info.plist", info, error)) return nullptr;
    const auto library = bundle / "Contents" / "Linux" / info.executable;
    // Never unloaded: a driver's state lives until the process ends.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + library.string() + ": " + (why ? why : "?");
        return nullptr;
    }
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, info.factory.c_str()));
    if (factory == nullptr) {
        error = library.string() + " has no factory " + info.factory;
        return nullptr;
    }
    void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    if (unknown == nullptr) {
        error = info.factory + " refused the audio-server plug-in type";
        return nullptr;
    }
    // The factory's answer starts with a pointer to an interface table whose first slots are the
    // IUnknown ones (reserved, QueryInterface, AddRef, Release).
    auto iunknown = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
    void* driver = nullptr;
    if (iunknown->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver) != S_OK ||
        driver == nullptr) {
        error = info.factory + " offers no driver interface";
        return nullptr;
    }
    std::unique_ptr<DriverPlugIn> p(new DriverPlugIn);
    p->name_ = info.identifier.empty() ? bundle.stem().string() : info.identifier;
    p->library_ = handle;
    p->ref_ = static_cast<AudioServerPlugInDriverRef>(driver);
    p->callbacks_ = std::move(callbacks);
    p->host_.table.PropertiesChanged = &DriverPlugIn::hostPropertiesChanged;
    p->host_.table.CopyFromStorage = &DriverPlugIn::hostCopyFromStorage;
    p->host_.table.WriteToStorage = &DriverPlugIn::hostWriteToStorage;
    p->host_.table.DeleteFromStorage = &DriverPlugIn::hostDeleteFromStorage;
    p->host_.table.RequestDeviceConfigurationChange = &DriverPlugIn::hostRequestConfigurationChange;
    p->host_.owner = p.get();
    const OSStatus status = p->driver().Initialize(p->ref_, &p->host_.table);
    if (status != kAudioHardwareNoError) {
        error = p->name_ + ": Initialize failed";
        p->driver().Release(p->ref_);
        return nullptr;
    }
    return p;
}

DriverPlugIn::~DriverPlugIn() {
    if (ref_) driver().Release(ref_);
}

OSStatus DriverPlugIn::hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                             const AudioObjectPropertyAddress* addresses) {
    auto* self = reinterpret_cast<const HostInterface*>(host)->owner;
    if (self->callbacks_.propertiesChanged && (addresses != nullptr || count == 0))
        self->callbacks_.propertiesChanged(*self, object,
                                           std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
    return kAudioHardwareNoError;
}

// Drivers of this system keep no settings; the storage calls are refused.
OSStatus DriverPlugIn::hostCopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
    if (out) *out = nullptr;
    return kAudioHardwareUnsupportedOperationError;
}
OSStatus DriverPlugIn::hostWriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) {
    return kAudioHardwareUnsupportedOperationError;
}
OSStatus DriverPlugIn::hostDeleteFromStorage(AudioServerPlugInHostRef, CFStringRef) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus DriverPlugIn::hostRequestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                      UInt64 action, void* info) {
    auto* self = reinterpret_cast<const HostInterface*>(host)->owner;
    if (self->callbacks_.configurationChange) self->callbacks_.configurationChange(*self, device, action, info);
    return kAudioHardwareNoError;
}

OSStatus DriverPlugIn::getU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32& value,
                              AudioObjectPropertyScope scope) const {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return driver().GetPropertyData(ref_, object, 0, &a, 0, nullptr, sizeof value, &size, &value);
}

OSStatus DriverPlugIn::getF64(AudioObjectID object, AudioObjectPropertySelector selector, Float64& value) const {
    AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return driver().GetPropertyData(ref_, object, 0, &a, 0, nullptr, sizeof value, &size, &value);
}

OSStatus DriverPlugIn::getIds(AudioObjectID object, AudioObjectPropertySelector selector,
                              std::vector<AudioObjectID>& ids, AudioObjectPropertyScope scope) const {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    OSStatus s = driver().GetPropertyDataSize(ref_, object, 0, &a, 0, nullptr, &size);
    if (s != kAudioHardwareNoError) return s;
    ids.assign(size / sizeof(AudioObjectID) + 1, 0);  // one spare so the buffer is never empty
    UInt32 got = 0;
    s = driver().GetPropertyData(ref_, object, 0, &a, 0, nullptr, size, &got, ids.data());
    ids.resize(s == kAudioHardwareNoError ? got / sizeof(AudioObjectID) : 0);
    return s;
}

OSStatus DriverPlugIn::getString(AudioObjectID object, AudioObjectPropertySelector selector,
                                 std::string& value) const {
    AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    CFStringRef s = nullptr;
    UInt32 size = 0;
    OSStatus status = driver().GetPropertyData(ref_, object, 0, &a, 0, nullptr, sizeof s, &size, &s);
    if (status != kAudioHardwareNoError) return status;
    const char* text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    value = text ? text : "";
    CFRelease(s);
    return kAudioHardwareNoError;
}

OSStatus DriverPlugIn::getFormat(AudioObjectID stream, AudioStreamBasicDescription& format) const {
    AudioObjectPropertyAddress a{kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return driver().GetPropertyData(ref_, stream, 0, &a, 0, nullptr, sizeof format, &size, &format);
}

}  // namespace vesk::audiohost
