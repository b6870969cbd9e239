/*
 * Tells whether a property selector is listed as having a string value or a string qualifier, by
 * searching two tables of codes packed at compile time, and turns a code back into text.
 */
#include "audioserver/Protocol.h"

#include <algorithm>

namespace vesk::audio {
namespace {

constexpr std::uint32_t fourCC(const char (&s)[5]) {
    // The first character lands in the top byte, so "uid " gives 0x75696420. Going through uint8_t
    // keeps a negative char from sign-extending over the other bytes.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

constexpr std::array kStringValued = {
    fourCC("lnam"), fourCC("lmak"), fourCC("lmod"), fourCC("uid "), fourCC("muid"), fourCC("buid"),
    fourCC("rsrc"), fourCC("lchn"), fourCC("lcat"), fourCC("sn  "), fourCC("fwvn"),
    fourCC("vupl"), fourCC("vplg"),  // the server's private hot-plug properties take a UID
};

constexpr std::array kStringQualified = {
    fourCC("uidd"),  // translate a device UID to its id
    fourCC("bidd"),  // translate a box UID
    fourCC("cidd"),  // translate a clock-device UID
};

}  // namespace

bool isStringValuedSelector(std::uint32_t selector) noexcept {
    return std::find(kStringValued.begin(), kStringValued.end(), selector) != kStringValued.end();
}

bool isStringQualifiedSelector(std::uint32_t selector) noexcept {
    return std::find(kStringQualified.begin(), kStringQualified.end(), selector) != kStringQualified.end();
}

std::string fourCCText(std::uint32_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

}  // namespace vesk::audio
