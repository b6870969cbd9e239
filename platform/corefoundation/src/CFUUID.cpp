/*
 * Creates UUID objects from bytes, text or random data and turns them back into bytes or text.
 * There are two lifetimes: the constant lookup returns one immortal object per value from a locked
 * table, while the Create calls return a new object that the caller releases. Text has the
 * 8-4-4-4-12 form; input takes either letter case and output is upper case.
 */
#include "CFObject.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

CFUUIDBytes fromArray(const std::array<UInt8, 16>& a) {
    CFUUIDBytes b;
    std::memcpy(&b, a.data(), 16);
    return b;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

CFTypeID CFUUIDGetTypeID(void) { return vesk::cf::kUUIDTypeID; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
    static std::mutex* mutex = new std::mutex;
    static auto* table = new std::map<std::array<UInt8, 16>, __CFUUID*>;
    std::array<UInt8, 16> key{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    std::lock_guard lock(*mutex);
    auto [it, inserted] = table->try_emplace(key);
    // The same 16 bytes find the same entry, so repeated calls return one pointer. A new entry is
    // filled before the lock is released.
    if (inserted) it->second = new __CFUUID(fromArray(key), true);
    return it->second;
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6,
                                UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                UInt8 b15) {
    return new __CFUUID(fromArray({b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15}), false);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new __CFUUID(bytes, false); }

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr) {
    const char* s = CFStringGetCStringPtr(uuidStr, kCFStringEncodingUTF8);
    // The exact length keeps s[i + 1] inside the text and makes the 32 digits fill all 16 bytes.
    if (s == nullptr || std::strlen(s) != 36) return nullptr;
    std::array<UInt8, 16> bytes{};
    size_t out = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return nullptr;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair never spans a hyphen. "1F" gives hi
        // 1 and lo 15, which combine to 31.
        int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        bytes[out++] = UInt8(hi << 4 | lo);
        i += 2;
    }
    return new __CFUUID(fromArray(bytes), false);
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
    std::array<UInt8, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        // getrandom can return fewer bytes than asked, or fail when a signal interrupts it; the
        // loop then goes on after the bytes already filled.
        if (n > 0) got += size_t(n);
    }
    // Marks a random (version 4) UUID: the high half of byte 6 becomes 4 and the top two bits of
    // byte 8 become binary 10, so 0xFF turns into 0x4F and 0xBF.
    bytes[6] = UInt8((bytes[6] & 0x0F) | 0x40);
    bytes[8] = UInt8((bytes[8] & 0x3F) | 0x80);
    return new __CFUUID(fromArray(bytes), false);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    if (uuid == nullptr || vesk::cf::header(uuid)->type != vesk::cf::kUUIDTypeID) return CFUUIDBytes{};
    return static_cast<const __CFUUID*>(uuid)->bytes;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid) {
    if (uuid == nullptr || vesk::cf::header(uuid)->type != vesk::cf::kUUIDTypeID) return nullptr;
    const UInt8* b = reinterpret_cast<const UInt8*>(&static_cast<const __CFUUID*>(uuid)->bytes);
    // Room for 32 digits, 4 hyphens and the terminator.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return CFStringCreateWithCString(alloc, text, kCFStringEncodingUTF8);
}

}  // extern "C"
