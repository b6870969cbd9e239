/*
 * Keeps the state store's reads and writes away from entries that are not what they should be.
 * Loading goes through usableFolder and the read functions, which rename what exists but cannot be
 * used and then report nothing, so a caller carries on as if it were absent. Saving goes through
 * ensureFolder, which makes the folder or logs a failed write. No state is kept between calls;
 * kind and setAside do the looking and moving for the rest.
 */
#include "StoreEntry.h"

#include "Log.h"
#include "TextIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace vesk::agent::StoreEntry {

namespace fs = std::filesystem;

namespace {

// Written by setAsideSuffix and searched for by isSetAside; with a different marker, entries moved
// earlier would pass for ordinary ones.
constexpr std::string_view kUnreadableMarker = ".unreadable-";
// No state file comes near this; a larger one is not ours and would only exhaust memory.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024 * 1024;

std::string describeKind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

Kind kind(const fs::path& entry, mode_t* mode) {
    struct stat info {};
    // ENOTDIR means a parent in the path is no folder, so the entry cannot exist. Other failures,
    // such as EACCES, give other and leave *mode alone, so a caller that began with 0 can tell a
    // failed look from an odd entry.
    if (::lstat(entry.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::other;
    if (mode != nullptr) *mode = info.st_mode;
    if (S_ISREG(info.st_mode)) return Kind::file;
    if (S_ISDIR(info.st_mode)) return Kind::folder;
    return Kind::other;
}

std::string setAsideSuffix() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    const auto length = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(kUnreadableMarker) + std::string(stamp, length);
}

bool isSetAside(const std::string& name) { return name.find(kUnreadableMarker) != std::string::npos; }

bool setAside(const fs::path& entry, const std::string& reason) {
    const std::string stem = entry.filename().string() + setAsideSuffix();
    int error = 0;
    // The stamp counts whole seconds, so two entries of one name moved within a second collide;
    // the later one gets "-1".
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path to = entry.parent_path() / (attempt == 0 ? stem : stem + "-" + std::to_string(attempt));
        // RENAME_NOREPLACE tests for the target and renames in one step, so an entry set aside
        // earlier is not overwritten.
        if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            Log::warn("无法使用 " + entry.string() + " (" + reason + ")，已移至 " + to.string());
            return true;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    Log::error("无法移走不可用的 " + entry.string() + " (" + reason + "): " + std::strerror(error));
    return false;
}

void logWriteFailure(const fs::path& file, int error) {
    Log::error("状态落盘失败 " + file.string() + ": " + std::strerror(error));
}

bool ensureFolder(const fs::path& folder, const fs::path& file) {
    mode_t mode = 0;
    switch (kind(folder, &mode)) {
        case Kind::folder:
            // 077 covers the group and other bits: 0755 becomes 0700. Masking with 0700 also drops
            // the type bits held in mode and adds no right the owner lacked.
            if ((mode & 077) != 0) ::chmod(folder.c_str(), mode & 0700);
            return true;
        case Kind::missing: break;
        case Kind::file:
            Log::error("状态落盘失败 " + file.string() + ": " + folder.string() + " is a file");
            return false;
        case Kind::other:
            // A mode still 0 means lstat failed, so the entry is unknown and is not moved. After a
            // successful move the name is free and the folder is made below.
            if (mode == 0 || !setAside(folder, describeKind(mode))) {
                logWriteFailure(file, errno);
                return false;
            }
            break;
    }
    // Missing folders are made private: their names are the user's profile names.
    createPrivateFolders(folder.parent_path());
    // mkdir also fails when another process made the folder in the meantime; the second look
    // accepts that if it is a real folder.
    if (::mkdir(folder.c_str(), 0700) == 0 || kind(folder) == Kind::folder) return true;
    logWriteFailure(file, errno);
    return false;
}

bool usableFolder(const fs::path& folder) {
    mode_t mode = 0;
    switch (kind(folder, &mode)) {
        case Kind::folder: return true;
        case Kind::missing: return false;
        case Kind::file:
        case Kind::other:
            setAside(folder, mode != 0 ? describeKind(mode) : std::string("unusable"));
            return false;
    }
    return false;
}

// Opened without following a final link and without blocking, so a pipe or a device put in place
// of a record can neither stall the agent nor be read.
RecordRead readRecord(const fs::path& file) {
    RecordRead outcome;
    RegularFileFailure failure;
    const auto text = readRegularFile(file, kMaxStateFileBytes, &failure);
    if (!text) {
        // A failed open does not tell what is there (a link gives ELOOP, for instance), so lstat
        // is asked to name it.
        if (!failure.opened) {
            mode_t mode = 0;
            const auto found = kind(file, &mode);
            if (found == Kind::missing) {
                outcome.missing = true;
            } else {
                outcome.reason = found == Kind::other && mode != 0 ? describeKind(mode) : std::strerror(failure.error);
            }
        } else if (failure.mode != 0) {
            outcome.reason = describeKind(failure.mode);
        } else if (failure.tooLarge) {
            outcome.reason = "larger than any state file";
        } else {
            outcome.reason = std::strerror(failure.error);
        }
        return outcome;
    }
    // Editors on some systems save UTF-8 with a byte-order mark; it is no part of the JSON.
    std::string_view body = *text;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    outcome.value = JSONValue::parse(body);
    // The unstripped text is tested, so a file holding just the byte-order mark is not called
    // empty.
    if (!outcome.value) outcome.reason = text->empty() ? "empty" : "not valid JSON";
    return outcome;
}

std::optional<JSONValue::Object> readRecordIn(const fs::path& file) {
    const fs::path folder = file.parent_path();
    if (!usableFolder(folder)) return std::nullopt;
    auto outcome = readRecord(file);
    if (outcome.missing) {
        // A folder without its record would be purged by the next save, with what else it holds.
        std::error_code error;
        // is_empty returns false on failure too, hence the second test: a folder that cannot be
        // listed stays where it is, as does an empty one.
        if (!fs::is_empty(folder, error) && !error) setAside(folder, "holds no " + file.filename().string());
        return std::nullopt;
    }
    if (outcome.value && outcome.value->objectIf() != nullptr) return *outcome.value->objectIf();
    // An empty reason here means the JSON parsed but was, say, an array.
    setAside(folder, file.filename().string() + ": " + (outcome.reason.empty() ? "not an object" : outcome.reason));
    return std::nullopt;
}

std::optional<JSONValue> readIndex(const fs::path& file) {
    auto outcome = readRecord(file);
    if (outcome.missing) return std::nullopt;
    if (outcome.value && outcome.value->objectIf() != nullptr) return std::move(outcome.value);
    // Unlike in readRecordIn, the file alone is moved; its folder and neighbours stay.
    setAside(file, outcome.reason.empty() ? "not an object" : outcome.reason);
    return std::nullopt;
}

}  // namespace vesk::agent::StoreEntry
