/*
 * Gives strings and UUIDs shared reference counting, equality and hashing through the header each
 * object derives from. Calls take an untyped pointer, read the type tag and only then cast to the
 * concrete type. Equality and hashing must keep using the same bytes so that equal objects hash
 * alike; a type compared by content needs a case in both switches.
 */
#include "CFObject.h"

#include <cstring>

using vesk::cf::header;

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf == nullptr) return nullptr;
    auto* h = header(cf);
    if (!h->isConstant) const_cast<vesk::cf::ObjectHeader*>(h)->refCount.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf == nullptr) return;
    auto* h = const_cast<vesk::cf::ObjectHeader*>(header(cf));
    if (h->isConstant) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes writes by other owners visible before the delete, and the
    // virtual destructor destroys the concrete type.
    if (h->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete h;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    if (cf == nullptr) return 0;
    auto* h = header(cf);
    // Constant objects report a huge count, as immortal objects do.
    return h->isConstant ? CFIndex(0x7FFFFFFF) : h->refCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : header(cf)->type; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    // Two nulls are the same pointer, yet they do not count as equal.
    if (a == b) return a != nullptr;
    if (a == nullptr || b == nullptr) return false;
    if (header(a)->type != header(b)->type) return false;
    switch (header(a)->type) {
        case vesk::cf::kStringTypeID:
            return static_cast<const __CFString*>(a)->utf8 == static_cast<const __CFString*>(b)->utf8;
        case vesk::cf::kUUIDTypeID:
            return std::memcmp(&static_cast<const __CFUUID*>(a)->bytes, &static_cast<const __CFUUID*>(b)->bytes,
                               sizeof(CFUUIDBytes)) == 0;
        default:
            return false;
    }
}

CFHashCode CFHash(CFTypeRef cf) {
    if (cf == nullptr) return 0;
    const unsigned char* p = nullptr;
    size_t n = 0;
    switch (header(cf)->type) {
        case vesk::cf::kStringTypeID: {
            auto& s = static_cast<const __CFString*>(cf)->utf8;
            p = reinterpret_cast<const unsigned char*>(s.data());
            n = s.size();
            break;
        }
        case vesk::cf::kUUIDTypeID:
            p = reinterpret_cast<const unsigned char*>(&static_cast<const __CFUUID*>(cf)->bytes);
            n = sizeof(CFUUIDBytes);
            break;
        default:
            // Matches the identity comparison that CFEqual falls back to for other types.
            return reinterpret_cast<CFHashCode>(cf);
    }
    CFHashCode h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // extern "C"
