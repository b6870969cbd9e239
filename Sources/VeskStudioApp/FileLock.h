#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vesk::app {

// An advisory lock on a file (flock), held until the object goes; the file names its holder
// ("pid=<n>", then further "key=value" lines the holder adds). Closed on exec, so a child never
// keeps it.
class FileLock {
public:
    // Creates the file (0600) when missing. Nothing when another process holds the lock or the
    // file cannot be opened (`error` then says why, empty when it is only held).
    static std::unique_ptr<FileLock> tryAcquire(const std::filesystem::path& file, std::string& error);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Replaces what the file says after the pid line.
    void describe(const std::string& lines);
    const std::filesystem::path& file() const { return file_; }

    // The holder's pid the file names (0 when none yet), and one of its "key=value" values. Only
    // while a process holds the lock: the lines stay in the file after their writer ended, and a
    // free lock makes them stale (0 and nothing then).
    static pid_t holderOf(const std::filesystem::path& file);
    static std::optional<std::string> valueIn(const std::filesystem::path& file, const std::string& key);

private:
    FileLock(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
    std::filesystem::path file_;
    int fd_;
};

}  // namespace vesk::app
