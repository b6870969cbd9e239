#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vesk {

// Files of the microphone test: headerless little-endian float32 captures and previews, and
// 32-bit float WAV files. Nothing here follows a symbolic link at the file it writes.

// Reads a whole raw file of ch-channel frames: at least one byte and a whole number of frames.
bool readFloatRaw(const std::filesystem::path& path, std::uint16_t ch, std::vector<float>& samples);

// Writes under temporarySibling(path), then renames onto path. A lost race against another
// writer of the same path counts as success once the path exists.
bool writeFloatRawAtomic(const std::filesystem::path& path, const std::vector<float>& samples);
bool writeFloatWavAtomic(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate,
                         std::uint16_t ch);
// Writes straight to path. Data above 4294967259 bytes does not fit the format: false.
bool writeFloatWav(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate,
                   std::uint16_t ch);

// path + ".tmp." + the calling thread's id, so concurrent writers never share a temporary file.
std::filesystem::path temporarySibling(const std::filesystem::path& path);

// Opens for writing, created (mode 0644) or truncated, refusing a symbolic link; -1 on failure.
int openForWriting(const std::filesystem::path& path);
// Writes all of it, retrying short writes.
bool writeAll(int fd, const void* data, std::size_t size);

// Whether the existing folder `path`, with every link resolved, lies inside the folder `root`.
bool isInsideRoot(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vesk
