#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vesk {

// Files of the microphone test: headerless little-endian float32 captures and previews, and
// 32-bit float WAV files. They hold a person's voice, so every folder is made 0700 and every file
// 0600. Nothing here follows a link: inputs are opened without following one, and outputs are
// written to a new file renamed into place, so no existing file is ever rewritten through a link.

// Reads a whole raw file of ch-channel frames: at least one byte and a whole number of frames.
// A symbolic link or a file with more than one hard link is refused.
bool readFloatRaw(const std::filesystem::path& path, std::uint16_t ch, std::vector<float>& samples);

// Creates root (and any missing parents) 0700 and checks that nobody else can reach into it: the
// root must be a folder owned by this user, and it and every folder above it must be owned by
// this user or the superuser and not writable by others (the folders above may be, when sticky,
// as /tmp). A root that others can only read is made private. False with a reason in `error` otherwise.
bool ensurePrivateRoot(const std::filesystem::path& root, std::string& error);
// Creates one folder 0700; an existing folder is fine (made private when it is this user's).
bool makePrivateFolder(const std::filesystem::path& path, std::error_code& ec);

// Writes under temporarySibling(path), then renames onto path. A lost race against another
// writer of the same path counts as success once the path exists.
bool writeFloatRawAtomic(const std::filesystem::path& path, const std::vector<float>& samples);
bool writeFloatWavAtomic(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate,
                         std::uint16_t ch);

// path + ".tmp." + the calling thread's id, so concurrent writers never share a temporary file.
std::filesystem::path temporarySibling(const std::filesystem::path& path);

// Creates a new file (mode 0600) for writing after removing whatever name sits at path (a link
// is removed itself, never its target); -1 on failure.
int openNewForWriting(const std::filesystem::path& path);
// Writes all of it, retrying short writes.
bool writeAll(int fd, const void* data, std::size_t size);

// Whether the existing folder `path`, with every link resolved, lies inside the folder `root`.
bool isInsideRoot(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vesk
