// Object layout shared by the stand-in's types: a type tag and a reference count, or none for
// constant objects, which live until the process ends.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>

namespace vesk::cf {

inline constexpr CFTypeID kStringTypeID = 7;
inline constexpr CFTypeID kUUIDTypeID = 29;
inline constexpr UInt32 kObjectMagic = 0x56434630;  // "VCF0": catches foreign pointers in debug builds

struct ObjectHeader {
    ObjectHeader(CFTypeID t, bool constant) : type(t), isConstant(constant) {}
    virtual ~ObjectHeader() = default;
    UInt32 magic = kObjectMagic;
    CFTypeID type;
    bool isConstant;
    std::atomic<CFIndex> refCount{1};
};

inline const ObjectHeader* header(CFTypeRef cf) { return static_cast<const ObjectHeader*>(cf); }

}  // namespace vesk::cf

struct __CFString : vesk::cf::ObjectHeader {
    __CFString(std::string s, bool constant) : ObjectHeader(vesk::cf::kStringTypeID, constant), utf8(std::move(s)) {}
    std::string utf8;
};

struct __CFUUID : vesk::cf::ObjectHeader {
    __CFUUID(const CFUUIDBytes& b, bool constant) : ObjectHeader(vesk::cf::kUUIDTypeID, constant), bytes(b) {}
    CFUUIDBytes bytes;
};
