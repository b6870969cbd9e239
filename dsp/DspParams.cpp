/*
 * Parses params text and reads flags and numbers from the result. Both readers look the key up
 * through member and branch on the JSON type found; a missing key or a type they cannot convert
 * gives the caller's default. The parser returns an object in every case, so its callers can look
 * up keys at once.
 */
#include "DspParams.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

nlohmann::json ParseJsonOrEmpty(const char* text) noexcept {
    try {
        if (text == nullptr || *text == '\0') return nlohmann::json::object();
        // With exceptions off, a syntax error yields a discarded value, which the object test
        // below turns away.
        auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (!parsed.is_object()) return nlohmann::json::object();
        return parsed;
    } catch (...) {
        return nlohmann::json::object();
    }
}

namespace {

const nlohmann::json* member(const nlohmann::json& params, std::string_view key) noexcept {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// Compared in place: a lower-cased copy could fail to allocate inside these noexcept readers.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) noexcept {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lowerWord[i]) return false;
    }
    return true;
}

}  // namespace

int GetBoolInt(const nlohmann::json& params, std::string_view key, int defaultValue) noexcept {
    const auto* v = member(params, key);
    if (v == nullptr) return defaultValue;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // Tested first because is_number_integer holds for unsigned values too.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0 ? 1 : 0;
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0 ? 1 : 0;
    if (v->is_string()) {
        const std::string& text = v->get_ref<const std::string&>();
        for (const std::string_view word : {"1", "true", "yes", "on"}) {
            if (equalsIgnoringCase(text, word)) return 1;
        }
        // Any other text is 0, not the default: "off" and "maybe" both switch a flag off.
        return 0;
    }
    return defaultValue;
}

float GetFloat(const nlohmann::json& params, std::string_view key, float defaultValue) noexcept {
    const auto* v = member(params, key);
    if (v == nullptr) return defaultValue;
    if (v->is_number()) {
        const double d = v->get<double>();
        if (!std::isfinite(d)) return defaultValue;
        const float f = static_cast<float>(d);
        // A finite double can still overflow the float: 1e300 gives the default.
        return std::isfinite(f) ? f : defaultValue;
    }
    if (v->is_string()) {
        const std::string& text = v->get_ref<const std::string&>();
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtof sets errno on a range error but does not clear it on success.
        errno = 0;
        const float f = std::strtof(begin, &end);
        if (end == begin || errno == ERANGE || !std::isfinite(f)) return defaultValue;
        return f;
    }
    return defaultValue;
}
