/*
 * Turns a parsed JSON value into a manifest, tolerating gaps everywhere except in id and name.
 * Small helpers read one member each and treat a wrong type like a missing member, so parse can
 * build the result without separate error handling. Malformed optional parts are dropped singly
 * and do not reject the whole manifest. Numbers go through range-checked conversions, which
 * parseHexOrInt also applies to ids written as text.
 */
#include "MacDevicePluginManifest.h"

#include <charconv>
#include <cmath>

namespace vesk::agent {

namespace {

const JSONValue* member(const JSONValue::Object& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

// A member of another type is not converted: a numeric "version" is read as absent.
std::optional<std::string> stringMember(const JSONValue::Object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (v == nullptr || v->stringIf() == nullptr) return std::nullopt;
    return *v->stringIf();
}

const JSONValue::Object* objectMember(const JSONValue::Object& object, std::string_view key) {
    const auto* v = member(object, key);
    return v ? v->objectIf() : nullptr;
}

// Elements that are not strings are skipped and the rest keep their order: ["a", 3, "b"] gives "a"
// and "b".
std::vector<std::string> stringElements(const JSONValue::Object& object, std::string_view key) {
    std::vector<std::string> out;
    const auto* v = member(object, key);
    if (v == nullptr || v->arrayIf() == nullptr) return out;
    for (const auto& element : *v->arrayIf())
        if (const auto* s = element.stringIf()) out.push_back(*s);
    return out;
}

// Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2. The range check has to come
// first, because converting a double that does not fit the integer type is undefined behaviour.
std::optional<std::int64_t> truncated(double value) {
    // [-2^63, 2^63): both bounds are exact doubles.
    if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::int64_t> integerMember(const JSONValue::Object& object, std::string_view key) {
    const auto* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    const auto number = v->asDouble();
    return number ? truncated(*number) : std::nullopt;
}

// Reads an optional sign and then digits only. The sign is removed by hand because std::from_chars
// accepts no "+", and no "-" for an unsigned type; a second sign, as in "+-5", therefore fails.
std::optional<std::int64_t> integerText(std::string_view text, int base) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Read the magnitude unsigned, so the most negative value still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Requires the whole text to be used, so "12ab" in base 10 is refused and not read as 12.
    // Values too large for 64 bits also end here, through error.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > std::uint64_t(1) << 63) return std::nullopt;
        // A magnitude of exactly 2^63 has no positive signed counterpart to negate, so it is
        // mapped to INT64_MIN directly. One more is refused above.
        return magnitude == std::uint64_t(1) << 63 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > std::uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Accepts null so that the result of member() can be passed directly. Both type and library are
// required; principalClass may be missing.
std::optional<MacDevicePluginManifest::BackendBinary> backendOf(const JSONValue* value) {
    const auto* object = value ? value->objectIf() : nullptr;
    if (object == nullptr || object->empty()) return std::nullopt;
    auto type = stringMember(*object, "type");
    auto library = stringMember(*object, "library");
    if (!type || !library) return std::nullopt;
    return MacDevicePluginManifest::BackendBinary{std::move(*type), std::move(*library),
                                                  stringMember(*object, "principalClass")};
}

}  // namespace

// JSON numbers are truncated, and text is read as hexadecimal only with a "0x" or "0X" prefix:
// "0x1A" gives 26, while " 10 " gives ten. Blank text gives nullopt.
std::optional<std::int64_t> MacDevicePluginManifest::parseHexOrInt(const JSONValue& value) {
    if (const auto number = value.asDouble()) return truncated(*number);
    const auto* text = value.stringIf();
    if (text == nullptr) return std::nullopt;
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text->find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    // first was found, so a last non-space character exists as well and the length is at least 1.
    std::string_view trimmed = std::string_view(*text).substr(first, text->find_last_not_of(space) - first + 1);
    if (trimmed.size() >= 2 && trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X'))
        return integerText(trimmed.substr(2), 16);
    return integerText(trimmed, 10);
}

std::optional<MacDevicePluginManifest> MacDevicePluginManifest::parse(const JSONValue& value) {
    const auto* top = value.objectIf();
    if (top == nullptr || top->empty()) return std::nullopt;
    MacDevicePluginManifest m;
    auto id = stringMember(*top, "id");
    auto name = stringMember(*top, "name");
    // These are the only members whose absence rejects a manifest. They must also be non-empty, as
    // modules are sorted, looked up and matched by them.
    if (!id || id->empty() || !name || name->empty()) return std::nullopt;
    m.id = std::move(*id);
    m.name = std::move(*name);
    m.schemaVersion = integerMember(*top, "schemaVersion");
    m.apiVersion = integerMember(*top, "apiVersion");
    m.version = stringMember(*top, "version");
    // Relies on m.id being set already. Only a missing or non-string deviceKey takes the id; an
    // empty string is kept as it is, and makeRoutePrefix handles that case.
    m.deviceKey = stringMember(*top, "deviceKey").value_or(m.id);

    if (const auto* match = objectMember(*top, "match")) {
        if (const auto* pairs = member(*match, "vidpid"); pairs && pairs->arrayIf()) {
            for (const auto& element : *pairs->arrayIf()) {
                const auto* pair = element.objectIf();
                if (pair == nullptr || pair->empty()) continue;
                const auto* vid = member(*pair, "vid");
                const auto* pid = member(*pair, "pid");
                const auto v = vid ? parseHexOrInt(*vid) : std::nullopt;
                const auto p = pid ? parseHexOrInt(*pid) : std::nullopt;
                // A pair counts only when both halves parse; one with a bad or missing "pid" is
                // dropped, and the others still apply.
                if (v && p) m.match.vidpids.push_back({*v, *p});
            }
        }
        m.match.keywords = stringElements(*match, "keywords");
    }
    if (const auto* ui = objectMember(*top, "ui")) {
        m.ui.entry = stringMember(*ui, "entry");
        m.ui.defaultConfig = stringMember(*ui, "defaultConfig");
    }
    // This top-level library is the fallback used by selectedBackendBinary when the platform
    // tables offer nothing suitable.
    if (const auto* backend = objectMember(*top, "backend")) m.backendLibrary = stringMember(*backend, "library");
    m.capabilities = stringElements(*top, "capabilities");
    if (const auto* platforms = objectMember(*top, "platforms")) {
        for (const auto& [platform, entry] : *platforms) {
            const auto* descriptor = entry.objectIf();
            // Skips this platform alone; the remaining ones are still read.
            if (descriptor == nullptr || descriptor->empty()) continue;
            const auto* architectures = objectMember(*descriptor, "architectures");
            if (architectures == nullptr) continue;
            PlatformDescriptor out;
            for (const auto& [architecture, archEntry] : *architectures) {
                const auto* arch = archEntry.objectIf();
                if (arch == nullptr) continue;
                // An architecture whose backend is missing or incomplete is still recorded, with
                // an empty backend. Lookups then find the entry but no binary in it, and go on to
                // backendLibrary.
                out.architectures.emplace(architecture, PlatformArchitecture{backendOf(member(*arch, "backend"))});
            }
            m.platforms.emplace(platform, std::move(out));
        }
    }
    return m;
}

}  // namespace vesk::agent
