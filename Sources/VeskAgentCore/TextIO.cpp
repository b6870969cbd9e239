/*
 * Checks UTF-8, writes whole buffers, reads regular files up to a limit and creates private
 * folders. Files are opened first and their type is checked on the descriptor, so the entry that
 * was checked is the entry that is read, even if the path changes in between. Causes of a failed
 * read travel in RegularFileFailure; nothing is kept between calls.
 */
#include "TextIO.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::agent {

bool isValidUTF8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned scalar;
        // The smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        unsigned minimum;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, scalar = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, scalar = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, scalar = lead & 0x07, minimum = 0x10000;
        } else {
            // A continuation byte where a lead belongs, or F8 and above.
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            scalar = (scalar << 6) | (next & 0x3F);
        }
        if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool writeAll(int fd, std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, p, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // EAGAIN on a non-blocking descriptor ends here too; bytes written before the error
            // stay written.
            return false;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

namespace {

// openRegularFile, saying why not in `failure`; the file's size in *size when opened.
int openRegular(const std::filesystem::path& file, RegularFileFailure& failure, off_t* size = nullptr) noexcept {
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting. O_NOFOLLOW concerns the
    // last path component; links among the parent folders are still followed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        failure.error = errno;
        return -1;
    }
    failure.opened = true;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        failure.error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        failure.mode = info.st_mode;
    } else {
        if (size != nullptr) *size = info.st_size;
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

int openRegularFile(const std::filesystem::path& file) noexcept {
    RegularFileFailure ignored;
    return openRegular(file, ignored);
}

std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                           RegularFileFailure* failure) {
    RegularFileFailure local;
    RegularFileFailure& why = failure != nullptr ? *failure : local;
    // Clears what a reused structure may hold from an earlier read.
    why = RegularFileFailure{};
    off_t size = 0;
    const int fd = openRegular(file, why, &size);
    if (fd < 0) return std::nullopt;
    // The size on opening turns a far too large file away at once; growth is caught while reading.
    if (static_cast<std::uintmax_t>(size) > maxBytes) {
        why.tooLarge = true;
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) why.error = errno;
        if (got <= 0) {
            // Zero is the end of the file and the one good way out of the loop.
            ok = got == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // Tested after appending, so text can pass the limit by at most one buffer before the read
        // is given up; a file of exactly maxBytes is accepted.
        if (text.size() > maxBytes) {
            why.tooLarge = true;
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

void createPrivateFolders(const std::filesystem::path& folder) noexcept {
    if (folder.empty()) return;
    struct stat info {};
    // Whatever has the name, even a file or a link, counts as existing and ends the climb.
    if (::lstat(folder.c_str(), &info) == 0) return;
    const auto parent = folder.parent_path();
    // The parent of "/" is "/" itself, which would recurse for ever without this test. Parents
    // come first because mkdir makes one level.
    if (parent != folder) createPrivateFolders(parent);
    ::mkdir(folder.c_str(), 0700);
}

}  // namespace vesk::agent
