/*
 * Keeps a map of keys to JSON values in memory and mirrors it to one file. The constructor fills
 * the map; lookups are answered from memory after that, so an edit made to the file from outside
 * goes unseen and is lost at the next change. Readers and writers take the mutex, and writers pass
 * through setLocked, which changes the map and then writes all of it.
 */
#include "UserDefaults.h"

#include "StatePersistence.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vesk::app {

using agent::JSONValue;

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    if (auto stored = agent::StatePersistence::readJSONFile(file_)) {
        // Valid JSON that is not an object, such as an array, also leaves the map empty.
        if (const auto* object = stored->objectIf()) values_ = *object;
    }
}

std::filesystem::path UserDefaults::defaultFile() {
    std::filesystem::path base;
    // An empty XDG_CONFIG_HOME fails the test for a leading slash, so it counts as unset.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            if (const passwd* entry = getpwuid(getuid()); entry != nullptr) home = entry->pw_dir;
        }
        base = std::filesystem::path(home != nullptr ? home : "/tmp") / ".config";
    }
    return base / "VeskStudio" / "defaults.json";
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    // The path is worked out once, so later changes to the environment do not move the file.
    static const auto defaults = std::make_shared<UserDefaults>(defaultFile());
    return defaults;
}

bool UserDefaults::objectExists(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

bool UserDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (auto flag = it->second.asBool()) return *flag;
    if (auto number = it->second.asDouble()) return *number != 0;
    return false;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* text = it->second.stringIf()) return *text;
    return std::nullopt;
}

bool UserDefaults::setBool(std::string_view key, bool value) {
    std::lock_guard lock(mutex_);
    return setLocked(key, JSONValue(value));
}

bool UserDefaults::setString(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    return setLocked(key, JSONValue(value));
}

bool UserDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(mutex_);
    return setLocked(key, std::nullopt);
}

// The caller must hold mutex_, which is not recursive. No value means removal, and removing an
// absent key succeeds without touching the file.
bool UserDefaults::setLocked(std::string_view key, std::optional<JSONValue> value) {
    if (value) {
        values_.insert_or_assign(std::string(key), std::move(*value));
    } else {
        const auto it = values_.find(key);
        if (it == values_.end()) return true;
        values_.erase(it);
    }
    // Written under the lock, so two writers never put an older whole file over a newer one.
    return agent::StatePersistence::writeJSONAtomic(JSONValue(values_), file_);
}

}  // namespace vesk::app
