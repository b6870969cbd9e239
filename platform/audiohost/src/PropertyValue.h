// A property value the host serves itself, and how it is written into a caller's buffer: single values
// need room for all of them, lists give as many whole elements as fit, strings go out as new objects.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <cstring>
#include <string>
#include <vector>

namespace vesk::audiohost {

// `bytes` carries Single and List values, `text` only String. list() alone sets elementSize, by
// which write() divides, so a List must be made there.
struct PropertyValue {
    enum class Shape { Single, List, String };
    Shape shape = Shape::Single;
    std::vector<unsigned char> bytes;
    UInt32 elementSize = 0;
    std::string text;

    // Copies the raw bytes, so T must be trivially copyable; the same goes for list().
    template <typename T>
    static PropertyValue single(const T& v) {
        PropertyValue p;
        p.bytes.resize(sizeof(T));
        std::memcpy(p.bytes.data(), &v, sizeof(T));
        return p;
    }
    template <typename T>
    static PropertyValue list(const std::vector<T>& v) {
        PropertyValue p;
        p.shape = Shape::List;
        p.elementSize = sizeof(T);
        p.bytes.resize(v.size() * sizeof(T));
        if (!v.empty()) std::memcpy(p.bytes.data(), v.data(), p.bytes.size());
        return p;
    }
    static PropertyValue string(std::string s) {
        PropertyValue p;
        p.shape = Shape::String;
        p.text = std::move(s);
        return p;
    }
    // Keeps the Single shape: the bytes go out whole or not at all.
    static PropertyValue raw(std::vector<unsigned char> b) {
        PropertyValue p;
        p.bytes = std::move(b);
        return p;
    }

    // A string's size is that of the reference, not of its characters.
    UInt32 size() const { return shape == Shape::String ? UInt32(sizeof(CFStringRef)) : UInt32(bytes.size()); }

    // A list of three 4-byte ids with room for 10 bytes gives 10 / 4 = 2 elements and outSize 8;
    // no room at all still succeeds, with outSize 0.
    OSStatus write(UInt32 inSize, UInt32& outSize, void* out) const {
        if (shape == Shape::List) {
            const UInt32 n = std::min<UInt32>(inSize / elementSize, UInt32(bytes.size()) / elementSize);
            if (n > 0) std::memcpy(out, bytes.data(), size_t(n) * elementSize);
            outSize = n * elementSize;
            return kAudioHardwareNoError;
        }
        // On this error neither the buffer nor outSize is touched.
        if (inSize < size()) return kAudioHardwareBadPropertySizeError;
        if (shape == Shape::String) {
            // Each call creates a new string whose reference passes to the caller, who must
            // release it.
            CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
            std::memcpy(out, &s, sizeof s);
        } else if (!bytes.empty()) {
            std::memcpy(out, bytes.data(), bytes.size());
        }
        outSize = size();
        return kAudioHardwareNoError;
    }
};

}  // namespace vesk::audiohost
