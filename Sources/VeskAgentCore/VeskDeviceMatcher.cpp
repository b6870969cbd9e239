/*
 * Recognises supported microphones among audio device descriptors and picks the first one in list
 * order.
 */
#include "VeskDeviceMatcher.h"

#include <algorithm>
#include <string>

namespace vesk::agent::VeskDeviceMatcher {
namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

}  // namespace

bool isVesk(const AudioDeviceDescriptor& descriptor) {
    if (!descriptor.isInput) return false;
    if (descriptor.vendorId && descriptor.productId) {
        const std::pair<int, int> ids {*descriptor.vendorId, *descriptor.productId};
        if (std::find(knownVidPids.begin(), knownVidPids.end(), ids) != knownVidPids.end()) return true;
    }
    // Also reached when both ids are known but not listed. The keywords contain capitals, so they
    // are lowered too: "VESK" matches a device named "Vesk Mic".
    const std::string haystack = lowered(descriptor.name + " " + descriptor.uid);
    return std::any_of(nameKeywords.begin(), nameKeywords.end(), [&](std::string_view keyword) {
        return haystack.find(lowered(keyword)) != std::string::npos;
    });
}

std::optional<AudioDeviceDescriptor> pick(const std::vector<AudioDeviceDescriptor>& from) {
    auto it = std::find_if(from.begin(), from.end(), isVesk);
    if (it == from.end()) return std::nullopt;
    return *it;
}

}  // namespace vesk::agent::VeskDeviceMatcher
