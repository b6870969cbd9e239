#include "FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vesk::app {

std::unique_ptr<FileLock> FileLock::tryAcquire(const fs::path& file, std::string& error) {
    error.clear();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = file.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) error = file.string() + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    auto lock = std::unique_ptr<FileLock>(new FileLock(file, fd));
    lock->describe("");
    return lock;
}

FileLock::~FileLock() {
    // The name stays: removing it would let a launch lock a fresh file while another waits on this one.
    ::close(fd_);
}

void FileLock::describe(const std::string& lines) {
    // The pid line comes first and is rewritten in place, so a reader never sees the file without it.
    const std::string text = "pid=" + std::to_string(::getpid()) + "\n" + lines;
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return;
}

namespace {

constexpr std::size_t kMostRead = 64 * 1024;

// What the file says while some process holds its lock; nothing when the lock is free.
std::optional<std::string> heldText(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // A shared lock granted means no exclusive holder: whoever wrote the lines has let go.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() < kMostRead && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<std::string> FileLock::valueIn(const fs::path& file, const std::string& key) {
    const auto text = heldText(file);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

pid_t FileLock::holderOf(const fs::path& file) {
    const auto text = valueIn(file, "pid");
    if (!text) return 0;
    try {
        const long pid = std::stol(*text);
        return pid > 0 ? static_cast<pid_t>(pid) : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace vesk::app
