#pragma once
#include "JSONValue.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app {

// The application's user defaults: one JSON object in a file, read once and written whole
// (atomically) after every change. A missing or unreadable file reads as empty.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/VeskStudio/defaults.json (an unset or relative XDG_CONFIG_HOME gives ~/.config).
    static std::filesystem::path defaultFile();
    // The process-wide defaults on defaultFile(), made on first use.
    static std::shared_ptr<UserDefaults> standard();

    bool objectExists(std::string_view key) const;
    // A boolean as stored, a number other than 0 as true; anything else (or nothing) false.
    bool boolForKey(std::string_view key) const;
    // Only a stored string; none for anything else.
    std::optional<std::string> stringForKey(std::string_view key) const;

    // False when the file could not be written (the value is kept in memory all the same).
    bool setBool(std::string_view key, bool value);
    bool setString(std::string_view key, std::string_view value);
    bool removeObject(std::string_view key);

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    bool setLocked(std::string_view key, std::optional<agent::JSONValue> value);

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    agent::JSONValue::Object values_;
};

}  // namespace vesk::app
