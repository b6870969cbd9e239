/*
 * Checks and repairs raw text with free functions that keep no state between calls, so they need
 * no order and can run on several threads at once. Two scan message bytes: one measures bracket
 * depth without parsing, the other makes text valid UTF-8. The other two compare a presented
 * secret and a browser origin with the expected values.
 */
#include "AgentWebSocketText.h"

#include <algorithm>
#include <cctype>

namespace vesk::agent {

// Brackets inside strings don't count, and a backslash hides the next character, so an escaped
// quote doesn't end the string. Depth equal to the limit passes: [{"a":"]["}] is false for limit 2
// and true for limit 1. Bracket kinds aren't matched; malformed text is left to the parser.
bool nestingDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > limit) return true;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return false;
}

std::string replacingInvalidUTF8(std::string text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Length of the valid sequence starting at i, 0 when there is none.
    auto validLength = [&](std::size_t i) -> std::size_t {
        const unsigned char lead = byte(i);
        if (lead < 0x80) return 1;
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            return 0;
        }
        // Must precede the reads below, which would otherwise run past the end on a truncated
        // sequence.
        if (i + length > text.size()) return 0;
        if (byte(i + 1) < low || byte(i + 1) > high) return 0;
        for (std::size_t k = 2; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return 0;
        }
        return length;
    };
    std::size_t i = 0;
    while (i < text.size() && validLength(i) != 0) i += validLength(i);
    if (i == text.size()) return text;
    std::string out(text, 0, i);
    // Each bad byte grows the text by two, so eight fit before a reallocation.
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        if (const std::size_t length = validLength(i); length != 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out.append(replacement);
            // Advance one byte only, so a valid character after a broken lead survives: E2 82 41
            // becomes two replacements and "A".
            ++i;
        }
    }
    return out;
}

bool sameSecret(std::string_view given, std::string_view expected) {
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    // No early exit, so the time taken doesn't reveal where the first mismatch lies.
    for (std::size_t i = 0; i < given.size(); ++i) {
        const unsigned char other = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        difference |= static_cast<unsigned char>(given[i]) ^ other;
    }
    return difference == 0;
}

bool originAllowed(std::string_view origin, std::uint16_t httpPort) {
    if (httpPort == 0) return false;
    std::string lower(origin);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string port = std::to_string(httpPort);
    return lower == "http://127.0.0.1:" + port || lower == "http://localhost:" + port;
}

}  // namespace vesk::agent
