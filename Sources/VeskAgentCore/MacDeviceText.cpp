/*
 * Lower-cases, compares and dashes UTF-8 text one code point at a time. Text is decoded, each code
 * point is classified or mapped, and the result is encoded again. ASCII is settled by range tests,
 * so the locale is asked just for what lies beyond it.
 */
#include "MacDeviceText.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace vesk::agent::MacDeviceText {

namespace {

// glibc's built-in C.UTF-8 classifies and maps the whole of Unicode; the process locale is not
// touched. Without it, only ASCII is classified.
locale_t unicodeLocale() {
    // Made once, on first use, and kept for the life of the process. It is null when the system
    // lacks this locale, so callers test it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits tell how many bytes follow; a stray continuation byte gets -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        // The lead byte's payload bits start the value and each following byte adds six. E4 B8 AD
        // goes 0x4, 0x138, 0x4E2D.
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool ok = extra >= 0;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + k >= s.size()) {
                ok = false;
                break;
            }
            const auto n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (n & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Stepping a single byte lets decoding resume at once: C3 41 gives U+FFFD and then
            // "A".
            ++i;
            continue;
        }
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

char32_t lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const locale_t locale = unicodeLocale();
    return locale ? char32_t(towlower_l(wint_t(c), locale)) : c;
}

// Combining marks (general category M) of the blocks that hold them.
bool isMark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
           (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || (c >= 0x0900 && c <= 0x0903) ||
           (c >= 0x093A && c <= 0x094F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

bool isAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Accepted ahead of the locale test, so "e" followed by U+0301 gains no dash.
    if (isMark(c)) return true;
    const locale_t locale = unicodeLocale();
    return locale && iswalnum_l(wint_t(c), locale);
}

}  // namespace

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode(text)) encode(lower(c), out);
    return out;
}

// No normalisation takes place: a precomposed "é" differs from "e" with a combining accent.
bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

// Runs of dashes are not merged: "A/B (2)" becomes "a-b--2-".
std::string dashingNonAlphanumerics(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode(text)) {
        if (isAlphanumeric(c)) {
            encode(lower(c), out);
        } else {
            out += '-';
        }
    }
    return out;
}

}  // namespace vesk::agent::MacDeviceText
