/*
 * Cuts an address at its first '#' and the rest at its first '?', filters the query and the
 * fragment against the same list of names, and joins what is left, dropping the '?' or '#' of a
 * part that ends up empty.
 */
#include "InterfaceAddress.h"

#include <array>

namespace vesk::app {

namespace {

constexpr std::array<std::string_view, 2> kSecretNames = {"veskToken", "key"};

// The match is exact and case-sensitive: "key=1" and a bare "key" go, "keys=1" stays.
bool isSecret(std::string_view parameter) {
    const std::string_view name = parameter.substr(0, parameter.find('='));
    for (const auto secret : kSecretNames) {
        if (name == secret) return true;
    }
    return false;
}

// "a=1&veskToken=x&b=2" -> "a=1&b=2".
std::string withoutSecretParameters(std::string_view parameters) {
    std::string kept;
    while (!parameters.empty()) {
        const auto end = parameters.find('&');
        const std::string_view parameter = parameters.substr(0, end);
        if (!parameter.empty() && !isSecret(parameter)) {
            // Depends on what was kept, so "key=1&a=2" gives "a=2" without a leading '&'.
            if (!kept.empty()) kept += '&';
            kept += parameter;
        }
        // Without this stop, npos + 1 would wrap to 0 and the last parameter would repeat forever.
        if (end == std::string_view::npos) break;
        parameters.remove_prefix(end + 1);
    }
    return kept;
}

}  // namespace

std::string addressWithoutSecrets(std::string_view address) {
    std::string_view fragment;
    bool hasFragment = false;
    // The fragment is split off first, as a '?' after the '#' belongs to it.
    if (const auto hash = address.find('#'); hash != std::string_view::npos) {
        fragment = address.substr(hash + 1);
        address = address.substr(0, hash);
        hasFragment = true;
    }
    std::string shown;
    if (const auto question = address.find('?'); question != std::string_view::npos) {
        shown = std::string(address.substr(0, question));
        const auto query = withoutSecretParameters(address.substr(question + 1));
        if (!query.empty()) shown += "?" + query;
    } else {
        shown = std::string(address);
    }
    if (hasFragment) {
        if (const auto kept = withoutSecretParameters(fragment); !kept.empty()) shown += "#" + kept;
    }
    return shown;
}

}  // namespace vesk::app
