#pragma once
#include <string_view>

namespace vesk::agent {

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUTF8(std::string_view text) noexcept;

// Writes all of text to a descriptor, retrying short writes and interruptions; false on any error.
bool writeAll(int fd, std::string_view text) noexcept;

}  // namespace vesk::agent
