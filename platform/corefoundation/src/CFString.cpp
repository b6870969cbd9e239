/*
 * Stores strings as UTF-8 and builds, formats, reads and compares them. The Create calls that take
 * raw bytes go through one check that refuses malformed text, while formatted text is assembled
 * piece by piece from a printf-style format. Functions that read a string first map null or an
 * object of another type to a null pointer, then choose their own fallback. Create calls return a
 * reference the caller releases; constant strings come from a locked table and ignore retain and
 * release.
 */
#include "CFObject.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Decodes every sequence to a code point, because the bit patterns of the bytes alone do not
// reveal every overlong or surrogate form. Empty input is valid.
bool validUtf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused before its missing bytes are read.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool encodingSupported(CFStringEncoding e) { return e == kCFStringEncodingUTF8 || e == kCFStringEncodingASCII; }

// ASCII is a subset of UTF-8, so the encoding only decides which check applies; the stored bytes
// are the same. The explicit length keeps zero bytes inside the text.
CFStringRef makeString(const char* bytes, size_t n, CFStringEncoding encoding) {
    if (bytes == nullptr || !encodingSupported(encoding)) return nullptr;
    std::string text(bytes, n);
    if (encoding == kCFStringEncodingASCII ? !isAscii(text)
                                           : !validUtf8(reinterpret_cast<const unsigned char*>(bytes), n))
        return nullptr;
    return new __CFString(std::move(text), false);
}

const __CFString* asString(CFStringRef s) {
    return (s != nullptr && vesk::cf::header(s)->type == vesk::cf::kStringTypeID) ? static_cast<const __CFString*>(s)
                                                                                    : nullptr;
}

void appendObject(std::string& out, CFTypeRef obj) {
    if (obj == nullptr) {
        out += "(null)";
        return;
    }
    switch (vesk::cf::header(obj)->type) {
        case vesk::cf::kStringTypeID:
            out += static_cast<const __CFString*>(obj)->utf8;
            return;
        case vesk::cf::kUUIDTypeID: {
            CFStringRef text = CFUUIDCreateString(nullptr, static_cast<CFUUIDRef>(obj));
            out += static_cast<const __CFString*>(text)->utf8;
            CFRelease(text);
            return;
        }
        default:
            out += "<object>";
    }
}

template <typename T>
void appendPrintf(std::string& out, const std::string& directive, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (n < 0) return;
    // n excludes the terminator, so 127 characters still fit in small; longer results are
    // formatted again into a buffer of n + 1 bytes.
    if (size_t(n) < sizeof small) {
        out.append(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    out.append(big.data(), size_t(n));
}

// printf conversions one at a time, so that %@ can sit among them. '*' widths are expanded into the
// directive before it is handed to snprintf.
std::string formatText(const char* fmt, va_list args) {
    std::string out;
    for (const char* p = fmt; *p != '\0';) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        std::string directive = "%";
        ++p;
        while (*p != '\0' && std::strchr("-+ #0'", *p)) directive += *p++;
        // Reads a width or a precision, either as digits or from an int argument. With "%-*d" and
        // the arguments 5 and 42, the directive becomes "%-5d".
        auto number = [&] {
            if (*p == '*') {
                directive += std::to_string(va_arg(args, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive += *p++;
            }
        };
        number();
        if (*p == '.') {
            directive += *p++;
            number();
        }
        std::string length;
        while (*p != '\0' && std::strchr("hlLqjzt", *p)) length += *p++;
        char conv = *p;
        // A format that ends inside a directive drops that directive and ends the text there.
        if (conv == '\0') break;
        ++p;
        if (length == "q") length = "ll";
        directive += length;
        directive += conv;
        switch (conv) {
            case '@':
                // The object's text goes in whole; flags, width and precision gathered in
                // directive are not applied to it.
                appendObject(out, va_arg(args, CFTypeRef));
                break;
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
            case 'c':
                // va_arg must read the size the caller passed, or later arguments are misread.
                // char and short arguments arrive promoted to int, so h and hh take the last
                // branch.
                if (length == "ll" || length == "j") appendPrintf(out, directive, va_arg(args, long long));
                else if (length == "l" || length == "z" || length == "t") appendPrintf(out, directive, va_arg(args, long));
                else appendPrintf(out, directive, va_arg(args, int));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") appendPrintf(out, directive, va_arg(args, long double));
                else appendPrintf(out, directive, va_arg(args, double));
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                appendPrintf(out, directive, s != nullptr ? s : "(null)");
                break;
            }
            case 'p':
                appendPrintf(out, directive, va_arg(args, void*));
                break;
            default:
                out += directive;  // unknown conversion: kept as text, consumes nothing
        }
    }
    return out;
}

}  // namespace

extern "C" {

CFTypeID CFStringGetTypeID(void) { return vesk::cf::kStringTypeID; }

// The text is the key, so equal literals share one object. cStr must not be null. The mutex and
// table are never freed, so constants stay usable while static objects are destroyed at exit.
CFStringRef __CFStringMakeConstantString(const char* cStr) {
    static std::mutex* mutex = new std::mutex;
    static auto* table = new std::unordered_map<std::string, __CFString*>;
    std::lock_guard lock(*mutex);
    auto [it, inserted] = table->try_emplace(cStr);
    // try_emplace stores a null pointer for a new key; it is filled in before the lock is
    // released, so no other thread sees it empty.
    if (inserted) it->second = new __CFString(cStr, true);
    return it->second;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    return cStr == nullptr ? nullptr : makeString(cStr, std::strlen(cStr), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
    if (numBytes < 0) return nullptr;
    // An empty string may come with a null pointer, which makeString would refuse.
    if (numBytes == 0) return makeString("", 0, encoding);
    return makeString(reinterpret_cast<const char*>(bytes), size_t(numBytes), encoding);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef str) {
    auto* s = asString(str);
    return s == nullptr ? nullptr : new __CFString(s->utf8, false);
}

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format,
                                                 va_list arguments) {
    auto* f = asString(format);
    if (f == nullptr) return nullptr;
    va_list copy;
    // Reading the arguments leaves a va_list indeterminate, so a copy is consumed and the caller's
    // list stays usable.
    va_copy(copy, arguments);
    std::string text = formatText(f->utf8.c_str(), copy);
    va_end(copy);
    return new __CFString(std::move(text), false);
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef options, CFStringRef format, ...) {
    va_list args;
    va_start(args, format);
    CFStringRef result = CFStringCreateWithFormatAndArguments(alloc, options, format, args);
    va_end(args);
    return result;
}

// Counts UTF-16 units without converting. Bytes of the form 10xxxxxx continue a character and are
// skipped: C3 A9 counts 1, F0 9F 98 80 counts 2.
CFIndex CFStringGetLength(CFStringRef str) {
    auto* s = asString(str);
    if (s == nullptr) return 0;
    CFIndex units = 0;
    for (unsigned char c : s->utf8) {
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;  // characters outside the basic plane take a surrogate pair
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return -1;
    // One UTF-16 unit needs at most 3 bytes of UTF-8; a surrogate pair is two units but takes only
    // 4 bytes, below the 6 allowed. The terminator is not included, so a buffer for
    // CFStringGetCString needs one byte more.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    auto* s = asString(str);
    if (buffer == nullptr || bufferSize <= 0) return false;
    // Failures from here on leave an empty string in the buffer.
    buffer[0] = '\0';
    if (s == nullptr || !encodingSupported(encoding)) return false;
    if (encoding == kCFStringEncodingASCII && !isAscii(s->utf8)) return false;
    // Keeps room for the terminator: 5 bytes of text need a bufferSize of 6. Text that does not
    // fit is refused, not cut short.
    if (CFIndex(s->utf8.size()) >= bufferSize) return false;
    std::memcpy(buffer, s->utf8.c_str(), s->utf8.size() + 1);
    return true;
}

// The pointer belongs to the string object and is valid only while that object lives.
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding) {
    auto* s = asString(str);
    if (s == nullptr || !encodingSupported(encoding)) return nullptr;
    if (encoding == kCFStringEncodingASCII && !isAscii(s->utf8)) return nullptr;
    return s->utf8.c_str();
}

// A null or non-string argument compares as empty text. The order is that of the UTF-8 bytes,
// which is also code point order; ignoring case folds only A to Z, on local copies.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
    auto* sa = asString(a);
    auto* sb = asString(b);
    std::string x = sa ? sa->utf8 : std::string();
    std::string y = sb ? sb->utf8 : std::string();
    if (options & kCFCompareCaseInsensitive) {
        for (auto* t : {&x, &y})
            for (char& c : *t)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    int r = x.compare(y);
    return r < 0 ? kCFCompareLessThan : (r > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

Boolean CFStringHasPrefix(CFStringRef str, CFStringRef prefix) {
    auto* s = asString(str);
    auto* p = asString(prefix);
    // compare stops at the end of the text, so a prefix longer than the string comes out unequal.
    // An empty prefix matches.
    return s != nullptr && p != nullptr && s->utf8.compare(0, p->utf8.size(), p->utf8) == 0;
}

}  // extern "C"
