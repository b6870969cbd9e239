#pragma once
#include "JSONValue.h"

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

// File safety for the state store's folders. Any entry of a store may have been replaced by a
// link, a pipe, a socket, a file where a folder belongs, or damaged text; nothing is written or
// deleted through such an entry and no read waits on it. What the store cannot use is set aside
// under "<name>.unreadable-<stamp>" (never deleted, never overwritten), so it can be recovered by
// hand and no later save purges it.
namespace vesk::agent::StoreEntry {

enum class Kind { missing, file, folder, other };

// The entry itself, a link not followed; its mode in *mode when it exists and mode is given.
Kind kind(const std::filesystem::path& entry, mode_t* mode = nullptr);

// ".unreadable-<UTC stamp>": what a set-aside entry's name gains.
std::string setAsideSuffix();
bool isSetAside(const std::string& name);
// Renames the entry (a link itself, never its target) to its name plus setAsideSuffix(), with
// "-1", "-2", ... when that is taken; logs why. False when it could not be moved.
bool setAside(const std::filesystem::path& entry, const std::string& reason);

// A folder of the store, ready to be written into `file`: a real folder, private. A link, pipe or
// socket in its place is set aside first; a file in its place fails the save (the next load sets
// it aside). False, logged as a failed write of `file`, when the folder cannot be had.
bool ensureFolder(const std::filesystem::path& folder, const std::filesystem::path& file);
// On loading: a store folder that is something else is set aside, and reads as missing.
bool usableFolder(const std::filesystem::path& folder);

struct RecordRead {
    std::optional<JSONValue> value;
    bool missing = false;
    std::string reason;  // why an existing file could not be read
};
// A JSON file of the store (a leading byte-order mark allowed); only a regular file is read.
RecordRead readRecord(const std::filesystem::path& file);
// One record file: its object, or none. A record that exists but cannot be read sets aside the
// folder holding it (with whatever else that folder holds), so no save deletes it.
std::optional<JSONValue::Object> readRecordIn(const std::filesystem::path& file);
// An index file: its object, or none; a damaged one is set aside.
std::optional<JSONValue> readIndex(const std::filesystem::path& file);

// "状态落盘失败 <file>: <error>".
void logWriteFailure(const std::filesystem::path& file, int error);

}  // namespace vesk::agent::StoreEntry
