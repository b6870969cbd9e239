/*
 * Stores and loads microphone-test audio as 32-bit float samples, raw or as WAV, in folders closed
 * to other users. A write goes to a temporary file beside the target and is then renamed over it,
 * so a reader finds a whole file or none. Opening never follows a symbolic link in the last path
 * component. ensurePrivateRoot() creates and checks the root folder, and isInsideRoot() tells
 * whether an existing path really resolves to something below it.
 */
#include "MicTestFiles.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The RIFF size field holds the data size plus 36 and is 32 bits wide: 4294967295 - 36 =
// 4294967259.
constexpr std::uint64_t kMaxWavDataBytes = 4294967259ull;

// WAV numbers are little-endian; writing byte by byte gives that order on any machine, so 0x1234
// becomes 34 12.
void putU16(unsigned char* at, std::uint16_t v)
{
    at[0] = static_cast<unsigned char>(v & 0xff);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void putU32(unsigned char* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

bool writeFile(const fs::path& path, const void* header, std::size_t headerSize, const std::vector<float>& samples)
{
    const int fd = openNewForWriting(path);
    if (fd < 0)
        return false;
    bool ok = (headerSize == 0 || writeAll(fd, header, headerSize)) &&
              writeAll(fd, samples.data(), samples.size() * sizeof(float));
    // close() stands first so that it runs even after a failed write; it can also report a write
    // error that surfaced late.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// `samples` counts single values over all channels, not frames. One second of mono at 48000 Hz has
// 48000 samples: 192000 data bytes, a RIFF size of 192036, 192000 bytes per second and 4 bytes per
// frame.
bool wavHeader(unsigned char (&header)[44], std::size_t samples, std::uint32_t rate, std::uint16_t ch)
{
    // Comparing with the limit divided by 4, that is 1073741814 samples, avoids multiplying a
    // count that could overflow.
    if (ch == 0 || samples > kMaxWavDataBytes / 4)
        return false;
    const auto dataBytes = static_cast<std::uint32_t>(samples * 4);
    std::memcpy(header, "RIFF", 4);
    putU32(header + 4, dataBytes + 36);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    putU32(header + 16, 16);
    putU16(header + 20, 3);  // IEEE float
    putU16(header + 22, ch);
    putU32(header + 24, rate);
    putU32(header + 28, rate * 4u * ch);
    putU16(header + 32, static_cast<std::uint16_t>(4u * ch));
    putU16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    putU32(header + 40, dataBytes);
    return true;
}

bool renameInto(const fs::path& temp, const fs::path& path)
{
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (!ec)
        return true;
    // Another worker may have renamed its copy first: its file is as complete as ours.
    const bool there = fs::exists(path, ec);
    fs::remove(temp, ec);
    return there;
}

bool writeAtomic(const fs::path& path, const void* header, std::size_t headerSize, const std::vector<float>& samples)
{
    // The temporary file shares the target's folder and so its file system, which rename() needs
    // to replace the target in one step.
    const fs::path temp = temporarySibling(path);
    if (!writeFile(temp, header, headerSize, samples)) {
        std::error_code ec;
        fs::remove(temp, ec);
        return false;
    }
    return renameInto(temp, path);
}

}  // namespace

// Gives a descriptor for a file that is certain to be new, which the caller must close, or -1. A
// leftover or a link at the path is unlinked first; if something else appears there before the
// open, O_EXCL makes it fail instead of writing into that file.
int openNewForWriting(const fs::path& path)
{
    ::unlink(path.c_str());
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Creates a single level, so the parent must exist already. A folder that is already there also
// counts as success.
bool makePrivateFolder(const fs::path& path, std::error_code& ec)
{
    ec.clear();
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    // Saved at once, because the lstat() below may overwrite errno. lstat() does not follow links,
    // so a link to a folder is refused and reported as ENOTDIR.
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A folder an earlier version left readable by others is made private.
        if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
            ::chmod(path.c_str(), 0700);
        return true;
    }
    ec = std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
    return false;
}

bool ensurePrivateRoot(const fs::path& root, std::string& error)
{
    std::error_code ec;
    // Normalising removes "." and ".." before any folder is created: "/a/../b" creates only "/b".
    const fs::path clean = root.empty() ? fs::path() : fs::absolute(root, ec).lexically_normal();
    if (clean.empty() || ec) {
        error = "mic test root is not a usable path: " + root.string();
        return false;
    }
    // Create the missing folders from the top down, each 0700.
    fs::path built;
    for (const fs::path& part : clean) {
        built /= part;
        // A trailing slash yields an empty last part, and the root folder always exists, so
        // neither needs creating.
        if (part.empty() || built == built.root_path())
            continue;
        // An existing entry passes for now, even if it is a file; the checks after the loop settle
        // what the final path is.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create mic test root " + built.string() + ": " + std::strerror(errno);
            return false;
        }
    }

    const uid_t me = ::geteuid();
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "mic test root is not a folder: " + clean.string();
        return false;
    }
    if (st.st_uid != me) {
        error = "mic test root " + clean.string() + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // A folder others can write is refused rather than repaired, since they may already have put
    // something in it. One they can only read is tightened below: 0755 becomes 0700, while 0775
    // ends here.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = "mic test root " + clean.string() + " is a folder which others can write";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(clean.c_str(), 0700) != 0) {
        error = "cannot make mic test root private: " + clean.string();
        return false;
    }
    // Whoever can write a folder above can move the root away and put another in its place.
    fs::path dir = fs::canonical(clean, ec);
    if (ec) {
        error = "cannot resolve mic test root: " + clean.string();
        return false;
    }
    for (;;) {
        if (::stat(dir.c_str(), &st) != 0) {
            error = "cannot inspect " + dir.string();
            return false;
        }
        if (st.st_uid != me && st.st_uid != 0) {
            error = "mic test root " + clean.string() + " lies in " + dir.string() + ", owned by another user (uid " +
                    std::to_string(st.st_uid) + ")";
            return false;
        }
        // The sticky bit makes an exception for folders such as /tmp with mode 1777: there, other
        // users cannot rename or remove an entry they do not own.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
            error = "mic test root " + clean.string() + " lies in " + dir.string() + ", which others can write";
            return false;
        }
        // Tested after the checks, so "/" is inspected too; its parent is itself, and without this
        // exit the loop would not end.
        if (dir == dir.root_path())
            return true;
        dir = dir.parent_path();
    }
}

// One write() may take only part of the data, so the loop advances by what was accepted until
// nothing is left. A signal before any byte was written only repeats the call. The descriptor
// stays open for the caller.
bool writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readFloatRaw(const fs::path& path, std::uint16_t ch, std::vector<float>& samples)
{
    if (ch == 0)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    // Checked on the open descriptor, so the answers belong to the file that is read. A second
    // hard link is refused, and the size must be whole frames: for two channels a frame is 8
    // bytes, so 16 passes and 12 does not.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_size > 0 &&
              static_cast<std::uint64_t>(info.st_size) % (static_cast<std::uint64_t>(ch) * 4) == 0;
    if (ok) {
        try {
            samples.resize(static_cast<std::size_t>(info.st_size) / 4);
        } catch (const std::exception&) {
            ok = false;
        }
    }
    std::size_t done = 0;
    const std::size_t total = ok ? samples.size() * 4 : 0;
    auto* bytes = reinterpret_cast<unsigned char*>(samples.data());
    while (ok && done < total) {
        const ssize_t n = ::read(fd, bytes + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before `total` means the file shrank after its size was taken, and counts as
        // a failure.
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // On a failed read the caller gets no half-filled samples.
    if (!ok)
        samples.clear();
    return ok;
}

bool writeFloatRawAtomic(const fs::path& path, const std::vector<float>& samples)
{
    return writeAtomic(path, nullptr, 0, samples);
}

bool writeFloatWavAtomic(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate, std::uint16_t ch)
{
    unsigned char header[44];
    // The header is checked first, so zero channels or too many samples fail before any file is
    // touched.
    return wavHeader(header, samples.size(), rate, ch) && writeAtomic(path, header, sizeof(header), samples);
}

fs::path temporarySibling(const fs::path& path)
{
    std::ostringstream id;
    // The thread id keeps two workers writing the same target from sharing one temporary file.
    id << std::this_thread::get_id();
    fs::path temp = path;
    temp += ".tmp." + id.str();
    return temp;
}

// Both paths must exist, since canonical() resolves links and fails otherwise. Comparing whole
// components keeps "/a/bc" from passing as inside "/a/b", which a plain text prefix would allow.
bool isInsideRoot(const fs::path& root, const fs::path& path)
{
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec)
        return false;
    const fs::path realPath = fs::canonical(path, ec);
    if (ec)
        return false;
    auto r = realRoot.begin();
    auto p = realPath.begin();
    for (; r != realRoot.end(); ++r, ++p)
        if (p == realPath.end() || *p != *r)
            return false;
    // Something must remain after the root's components, so the root itself does not count as
    // inside.
    return p != realPath.end();
}

}  // namespace vesk
