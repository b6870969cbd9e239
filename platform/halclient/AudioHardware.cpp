// The HAL client functions: each property call is one request to the audio server.
#include <CoreAudio/AudioHardware.h>

#include "HALConnection.h"
#include "IOProcRunner.h"
#include "PropertyListeners.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vesk::hal {
namespace {

using audio::ValueKind;
using audio::WireValue;

// Runs on the connection's reader thread, so replies wait for as long as dispatch takes. Frames
// with another op are ignored. The payload is an object id, a count and that many addresses of
// three 32-bit fields.
void handleEvent(const audio::ReceivedFrame& frame) {
    if (frame.header.op != static_cast<std::uint32_t>(audio::Op::PropertiesChanged)) return;
    audio::WireReader r(frame.payload.data(), frame.payload.size());
    auto object = r.get<std::uint32_t>();
    auto count = r.get<std::uint32_t>();
    // The count comes from the message, so it is held against the bytes left before the vector is
    // sized. An address takes 12 bytes: with 30 left, a count of 2 passes and a count of 3 drops
    // the whole event.
    if (!r.ok() || count > r.remaining() / 12) return;
    std::vector<AudioObjectPropertyAddress> addresses(count);
    for (auto& a : addresses) {
        a.mSelector = r.get<std::uint32_t>();
        a.mScope = r.get<std::uint32_t>();
        a.mElement = r.get<std::uint32_t>();
    }
    if (r.ok()) PropertyListeners::shared().dispatch(object, addresses);
}

// Each public function gets here before it uses a singleton, either directly or through call().
// The once flag makes concurrent first callers wait until the handlers are set, so a request sent
// through call() cannot open the connection before they are in place.
void initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Touch the singletons first so they exist before any handler can run.
        IOProcRunner::shared();
        PropertyListeners::shared();
        HALConnection::shared().setHandlers(
            handleEvent,
            [](bool reconnected) {
                // Only a connection that follows an earlier one has listeners and IO procs to set
                // up again.
                if (!reconnected) return;
                // The connect handler can run on the reader thread, which is also the thread that
                // delivers replies. A request made there would wait for a reply that nobody is
                // reading, so the work is posted to the runner. Listeners are resubscribed before
                // IO restarts.
                IOProcRunner::shared().post([] {
                    PropertyListeners::shared().resubscribeAfterReconnect();
                    IOProcRunner::shared().restartAfterReconnect();
                });
            },
            // With the server gone its devices are gone: a listener of the device list hears it
            // now rather than when the server returns.
            [] { IOProcRunner::shared().post([] { PropertyListeners::shared().announceDeviceListChange(); }); });
    });
}

audio::WireAddress wireAddress(AudioObjectID object, const AudioObjectPropertyAddress& a) {
    return {object, a.mSelector, a.mScope, a.mElement};
}

// A string object's text, or nothing when the pointer is not one.
bool stringText(const void* data, UInt32 size, std::string& out) {
    // The size must cover a whole pointer before one is read: on a 64-bit build a 4-byte value is
    // refused here.
    if (data == nullptr || size < sizeof(CFStringRef)) return false;
    CFStringRef s;
    // Copied out because the caller's buffer need not be aligned for a pointer.
    std::memcpy(&s, data, sizeof(s));
    if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) return false;
    const char* text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    out = text != nullptr ? text : "";
    return true;
}

// Turns a caller's buffer into a value that can be sent. Null or empty input gives a default
// WireValue. A CFString under a string selector goes as its text, since a pointer means nothing in
// the server's process; other input is copied byte for byte.
WireValue encode(bool asString, UInt32 size, const void* data) {
    WireValue v;
    if (data == nullptr || size == 0) return v;
    if (asString && stringText(data, size, v.bytes)) {
        v.kind = ValueKind::String;
        return v;
    }
    v.kind = ValueKind::Bytes;
    v.bytes.assign(static_cast<const char*>(data), size);
    return v;
}

// Blocks the calling thread until the reply arrives, the timeout passes or the connection is lost.
// In the last two cases the Reply comes back as it was constructed, and callers see that in its
// status.
Reply call(audio::WireWriter& w) {
    initialize();
    return HALConnection::shared().call(w);
}

// Uses the same four fields as wireAddress, so adding and removing a listener with equal arguments
// produce equal keys.
PropertyListeners::Key listenerKey(AudioObjectID object, const AudioObjectPropertyAddress& a) {
    return {object, a.mSelector, a.mScope, a.mElement};
}

}  // namespace
}  // namespace vesk::hal

using namespace vesk;
using namespace vesk::hal;

// The result has no room for an error, so a null address, a failed request and a reply too short
// to hold the flag all read as false.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
    if (inAddress == nullptr) return false;
    // The id is 0 here because HALConnection::call writes the real one into the finished frame.
    audio::WireWriter w(audio::Op::HasProperty, 0);
    w.putAddress(wireAddress(inObjectID, *inAddress));
    Reply reply = call(w);
    if (reply.status != noErr) return false;
    audio::WireReader r(reply.payload.data(), reply.payload.size());
    auto has = r.get<std::uint32_t>();
    return r.ok() && has != 0;
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
    if (inAddress == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
    audio::WireWriter w(audio::Op::IsPropertySettable, 0);
    w.putAddress(wireAddress(inObjectID, *inAddress));
    Reply reply = call(w);
    if (reply.status != noErr) return reply.status;
    audio::WireReader r(reply.payload.data(), reply.payload.size());
    auto settable = r.get<std::uint32_t>();
    // As with a failed status, a short reply returns before the output is written, so the caller's
    // variable keeps its old value.
    if (!r.ok()) return kAudioHardwareUnspecifiedError;
    *outIsSettable = settable != 0;
    return noErr;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize) {
    if (inAddress == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
    audio::WireWriter w(audio::Op::GetPropertyDataSize, 0);
    w.putAddress(wireAddress(inObjectID, *inAddress));
    // The selector decides whether the qualifier is read as a CFString or as plain bytes; without
    // a qualifier the default value is sent, so the message keeps its layout.
    w.putValue(encode(audio::isStringQualifiedSelector(inAddress->mSelector), inQualifierDataSize, inQualifierData));
    Reply reply = call(w);
    if (reply.status != noErr) return reply.status;
    audio::WireReader r(reply.payload.data(), reply.payload.size());
    auto size = r.get<std::uint32_t>();
    if (!r.ok()) return kAudioHardwareUnspecifiedError;
    *outDataSize = size;
    return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    // A null buffer is accepted only with a size of 0. The capacity is then 0 as well, so a string
    // or a non-empty value ends in a size error and an empty one skips the copy.
    if (inAddress == nullptr || ioDataSize == nullptr || (outData == nullptr && *ioDataSize > 0))
        return kAudioHardwareIllegalOperationError;
    // Replies are capped like every message; no property comes near it.
    UInt32 capacity = std::min<UInt32>(*ioDataSize, audio::kMaxMessageBytes - 256);
    audio::WireWriter w(audio::Op::GetPropertyData, 0);
    w.putAddress(wireAddress(inObjectID, *inAddress));
    // The server is told the room available, and the same number is checked again below before
    // anything is written to outData.
    w.put(capacity);
    w.putValue(encode(audio::isStringQualifiedSelector(inAddress->mSelector), inQualifierDataSize, inQualifierData));
    Reply reply = call(w);
    if (reply.status != noErr) return reply.status;
    audio::WireReader r(reply.payload.data(), reply.payload.size());
    WireValue value = r.getValue();
    if (!r.ok()) return kAudioHardwareUnspecifiedError;
    if (value.kind == ValueKind::String) {
        // The buffer receives a pointer to a new CFString, not characters, so on a 64-bit build a
        // name of 3 letters and one of 300 both need 8 bytes. The test comes before the string is
        // created, so a refusal leaves no object behind. On success the caller owns the reference
        // and must release it.
        if (capacity < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(value.bytes.data()),
                                                static_cast<CFIndex>(value.bytes.size()), kCFStringEncodingUTF8, false);
        std::memcpy(outData, &s, sizeof(s));
        *ioDataSize = sizeof(s);
        return noErr;
    }
    // Values are not truncated: 12 bytes for a capacity of 8 fail, with the buffer and *ioDataSize
    // left as they were.
    if (value.bytes.size() > capacity) return kAudioHardwareBadPropertySizeError;
    // memcpy may not be given a null pointer even for zero bytes, and outData can be null when the
    // capacity is 0.
    if (!value.bytes.empty()) std::memcpy(outData, value.bytes.data(), value.bytes.size());
    *ioDataSize = static_cast<UInt32>(value.bytes.size());
    return noErr;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
    if (inAddress == nullptr || (inData == nullptr && inDataSize > 0)) return kAudioHardwareIllegalOperationError;
    audio::WireWriter w(audio::Op::SetPropertyData, 0);
    w.putAddress(wireAddress(inObjectID, *inAddress));
    // Qualifier and data are encoded separately, each with its own selector test, because a
    // property may take text in one and plain bytes in the other.
    w.putValue(encode(audio::isStringQualifiedSelector(inAddress->mSelector), inQualifierDataSize, inQualifierData));
    w.putValue(encode(audio::isStringValuedSelector(inAddress->mSelector), inDataSize, inData));
    // Checked before call(), so an oversized value neither opens a connection nor uses up a
    // request id.
    if (w.size() > audio::kMaxMessageBytes) return kAudioHardwareBadPropertySizeError;
    return call(w).status;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    if (inAddress == nullptr || inListener == nullptr) return kAudioHardwareIllegalOperationError;
    // The event handler must be installed before a listener is registered, since handleEvent is
    // what passes the server's changes to PropertyListeners.
    initialize();
    return PropertyListeners::shared().addProc(listenerKey(inObjectID, *inAddress), inListener, inClientData);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    if (inAddress == nullptr || inListener == nullptr) return kAudioHardwareIllegalOperationError;
    initialize();
    // The function and its client data are both passed along with the key, so the caller must give
    // the same pair it registered.
    return PropertyListeners::shared().removeProc(listenerKey(inObjectID, *inAddress), inListener, inClientData);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                             std::shared_ptr<ListenerExecutor> inQueue,
                                             AudioObjectPropertyListenerBlock inListener) {
    if (inAddress == nullptr || !inListener) return kAudioHardwareIllegalOperationError;
    initialize();
    return PropertyListeners::shared().addBlock(listenerKey(inObjectID, *inAddress), std::move(inQueue),
                                                std::move(inListener));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                                std::shared_ptr<ListenerExecutor> inQueue,
                                                AudioObjectPropertyListenerBlock inListener) {
    if (inAddress == nullptr || !inListener) return kAudioHardwareIllegalOperationError;
    initialize();
    return PropertyListeners::shared().removeBlock(listenerKey(inObjectID, *inAddress), inQueue, inListener);
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    // Comes first in the IO proc functions so that the connect handler, which restarts IO after a
    // reconnect, is set before the runner has a proc to run. The arguments pass through as given
    // and the runner's status is returned unchanged.
    initialize();
    return IOProcRunner::shared().create(inDevice, inProc, inClientData, outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    initialize();
    return IOProcRunner::shared().destroy(inDevice, inIOProcID);
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    initialize();
    return IOProcRunner::shared().start(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    initialize();
    return IOProcRunner::shared().stop(inDevice, inProcID);
}
