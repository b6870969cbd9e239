#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vesk::agent {

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
bool isValidUTF8(std::string_view text) noexcept;

// Writes all of text to a descriptor, retrying short writes and interruptions; false on any error.
bool writeAll(int fd, std::string_view text) noexcept;

// A descriptor for reading a regular file, or -1. Opened without following a final link and
// without blocking, so a link or a pipe put in a file's place is neither followed nor waited on.
int openRegularFile(const std::filesystem::path& file) noexcept;

// Why readRegularFile gave no text, for callers that report it.
struct RegularFileFailure {
    bool opened = false;    // false: the open itself failed
    int error = 0;          // errno of the failed open, fstat or read
    mode_t mode = 0;        // the type found when the opened entry is no regular file
    bool tooLarge = false;  // more than maxBytes
};
// The whole regular file (as openRegularFile opens it); none beyond maxBytes or on any error,
// then why in *failure when given.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                           RegularFileFailure* failure = nullptr);
// Creates the missing folders of the path, each private to the user (0700); existing ones stay
// as they are.
void createPrivateFolders(const std::filesystem::path& folder) noexcept;

}  // namespace vesk::agent
