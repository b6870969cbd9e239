#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::agent {

// Small text checks of the interface WebSocket, kept apart so they can be tested on their own.

// True when JSON text nests arrays and objects deeper than limit (brackets inside strings do not
// count). A cheap look before parsing anything an unauthenticated peer sent.
bool nestingDeeperThan(std::string_view text, std::size_t limit);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string text);

// Comparison whose time does not depend on where the texts differ.
bool sameSecret(std::string_view given, std::string_view expected);

// True for the agent's own HTTP origins, http://127.0.0.1:<httpPort> and
// http://localhost:<httpPort> (letter case of scheme and host ignored); never when httpPort is 0.
bool originAllowed(std::string_view origin, std::uint16_t httpPort);

}  // namespace vesk::agent
