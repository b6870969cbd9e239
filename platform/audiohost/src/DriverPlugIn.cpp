/*
 * Loads an audio-server driver bundle and wraps its C interface. load goes from the property list
 * to a factory function, from the factory's object to the driver interface, and then hands the
 * driver a host table through Initialize. Calls from the driver arrive at the static host
 * functions, which find their object from the table's address and pass the event to the callbacks.
 * In the other direction, the get functions build a property address and return the driver's
 * status to the caller.
 */
#include "DriverPlugIn.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace vesk::audiohost {

namespace {

// Raises a to f only, which is all the letters a UUID's hex digits can have; other characters stay
// as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return s;
}

// The value of a dictionary whose keys are UUID texts, matched without regard to case.
const nlohmann::json* itemForUUID(const nlohmann::json& dict, const std::string& uuid) {
    // Only the dictionary's keys are raised to capitals, so uuid must already be in capitals or
    // nothing matches. The result points into dict and is valid only as long as dict is.
    if (!dict.is_object()) return nullptr;
    for (const auto& [key, value] : dict.items())
        if (upper(key) == uuid) return &value;
    return nullptr;
}

// A missing key, or a dict that is no object, gives a shared null value. itemForUUID turns that
// down as well, so lookups can be chained without a check in between.
const nlohmann::json& member(const nlohmann::json& dict, const char* key) {
    static const nlohmann::json none;
    const auto it = dict.find(key);
    return it == dict.end() ? none : *it;
}

// The factory that the property list names for the audio-server plug-in type.
std::string factoryName(const bundle::Bundle& bundle) {
    // Two lookups lead to the name: the type's entry lists factory UUIDs, and the first of them is
    // the key to the function name in the second dictionary. A gap or a wrong type at either step
    // gives an empty string, which load reports as an error.
    const auto* factories = itemForUUID(member(bundle.info(), "CFPlugInTypes"), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
    if (factories == nullptr || !factories->is_array() || factories->empty() || !(*factories)[0].is_string()) return {};
    const auto* factory = itemForUUID(member(bundle.info(), "CFPlugInFactories"), upper((*factories)[0].get<std::string>()));
    return factory && factory->is_string() ? factory->get<std::string>() : std::string{};
}

}  // namespace

std::vector<std::filesystem::path> findPlugInBundles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code overload, a folder that is missing or cannot be opened gives an empty
    // list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_directory(ec) && entry.path().extension() == ".driver") out.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes the result the same on each run.
    std::sort(out.begin(), out.end());
    return out;
}

std::unique_ptr<DriverPlugIn> DriverPlugIn::load(const std::filesystem::path& folder, Callbacks callbacks,
                                                 std::string& error) {
    auto plugIn = bundle::Bundle::open(folder, error);
    if (!plugIn) return nullptr;
    const std::string factoryFunction = factoryName(*plugIn);
    // The executable's name is checked here too, since the error text for a missing factory
    // further down dereferences executablePath().
    if (!plugIn->string("CFBundleExecutable") || factoryFunction.empty()) {
        error = (folder / "Contents" / "Info.plist").string() + " names no audio-server plug-in factory";
        return nullptr;
    }
    // Never unloaded: a driver's state lives until the process ends.
    if (!plugIn->load(error)) return nullptr;
    auto factory = reinterpret_cast<CFPlugInFactoryFunction>(plugIn->symbol(factoryFunction.c_str()));
    if (factory == nullptr) {
        error = plugIn->executablePath()->string() + " has no factory " + factoryFunction;
        return nullptr;
    }
    void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    if (unknown == nullptr) {
        error = factoryFunction + " refused the audio-server plug-in type";
        return nullptr;
    }
    // The factory's answer starts with a pointer to an interface table whose first slots are the
    // IUnknown ones (reserved, QueryInterface, AddRef, Release).
    auto iunknown = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
    void* driver = nullptr;
    if (iunknown->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver) != S_OK ||
        driver == nullptr) {
        error = factoryFunction + " offers no driver interface";
        return nullptr;
    }
    std::unique_ptr<DriverPlugIn> p(new DriverPlugIn);
    // The identifier is read before plugIn is moved into bundle_. A bundle without one, or with an
    // empty one, goes by its folder name without the extension.
    p->name_ = plugIn->identifier().value_or("");
    if (p->name_.empty()) p->name_ = folder.stem().string();
    p->bundle_ = std::move(plugIn);
    p->ref_ = static_cast<AudioServerPlugInDriverRef>(driver);
    p->callbacks_ = std::move(callbacks);
    // The table and its owner are complete before Initialize, because the driver may call the host
    // from within it. The driver is given the address of this table, which lies inside the heap
    // object and so stays put when the unique_ptr is moved.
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
    // The driver passes back the table's address, and the cast takes it for the whole
    // HostInterface; this works only while table is its first member.
    auto* self = reinterpret_cast<const HostInterface*>(host)->owner;
    // A null list is accepted only with a count of zero, which gives an empty vector; otherwise
    // the copy would read through null. The callback gets its own copy and does not depend on the
    // driver's array.
    if (self->callbacks_.propertiesChanged && (addresses != nullptr || count == 0))
        self->callbacks_.propertiesChanged(*self, object,
                                           std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
    return kAudioHardwareNoError;
}

// Drivers of this system keep no settings; the storage calls are refused.
OSStatus DriverPlugIn::hostCopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
    // Cleared so that a driver that ignores the status finds null and not an uninitialised
    // pointer.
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
    // Nothing is changed here: action and info go on unread.
    // DriverDevice::performConfigurationChange takes such a pair and gives it to the driver.
    if (self->callbacks_.configurationChange) self->callbacks_.configurationChange(*self, device, action, info);
    return kAudioHardwareNoError;
}

// The status is returned as it came, and value is to be used only when that is
// kAudioHardwareNoError.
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

// Asks for the size, then for the data. If the size query fails, ids keeps its old content; if the
// data query fails, ids ends up empty.
OSStatus DriverPlugIn::getIds(AudioObjectID object, AudioObjectPropertySelector selector,
                              std::vector<AudioObjectID>& ids, AudioObjectPropertyScope scope) const {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    OSStatus s = driver().GetPropertyDataSize(ref_, object, 0, &a, 0, nullptr, &size);
    if (s != kAudioHardwareNoError) return s;
    ids.assign(size / sizeof(AudioObjectID) + 1, 0);  // one spare so the buffer is never empty
    UInt32 got = 0;
    s = driver().GetPropertyData(ref_, object, 0, &a, 0, nullptr, size, &got, ids.data());
    // Cut to what the driver really wrote, which drops the spare and allows for a list that shrank
    // between the calls: a size of 8 makes three slots, and 4 bytes written leave one id.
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
    // The caller owns the string this property returns, so it is released here, after the text has
    // been copied into value.
    CFRelease(s);
    return kAudioHardwareNoError;
}

// Asks for the virtual format, the one in which the stream exchanges samples with the host;
// DriverDevice::refreshLayout takes the channel count from it.
OSStatus DriverPlugIn::getFormat(AudioObjectID stream, AudioStreamBasicDescription& format) const {
    AudioObjectPropertyAddress a{kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    return driver().GetPropertyData(ref_, stream, 0, &a, 0, nullptr, sizeof format, &size, &format);
}

}  // namespace vesk::audiohost
