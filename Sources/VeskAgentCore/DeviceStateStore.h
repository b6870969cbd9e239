#pragma once
#include "JSONValue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::agent {

// One write: a root-relative slash path and the value to put there.
struct Change {
    std::string path;
    JSONValue value;
    friend bool operator==(const Change&, const Change&) = default;
};

// The outcome of one set or setBatch: the revision after it and the changes received.
struct Delta {
    std::int64_t rev = 0;
    std::vector<Change> changes;
    friend bool operator==(const Delta&, const Delta&) = default;
};

// The locked state tree of one device: profiles under "/profiles/<id>", their display order, the
// active profile and a revision counted per accepted mutation. Shared by reference, never copied.
// The mutation hook runs after the lock is released, on the mutating thread, so it may read the
// store; hooks of mutations on different threads may run at the same time.
class DeviceStateStore {
public:
    using Profiles = std::map<std::string, JSONValue>;

    DeviceStateStore(Profiles profiles, std::vector<std::string> order, std::string activeProfile);
    DeviceStateStore(const DeviceStateStore&) = delete;
    DeviceStateStore& operator=(const DeviceStateStore&) = delete;

    std::optional<JSONValue> get(std::string_view path) const;
    Delta set(std::string path, JSONValue value);
    Delta setBatch(std::vector<Change> changes);
    // setBatch for writes from outside: none (nothing written, no hook) when a change lands in
    // "/profiles/<id>" for an id that names no profile at that moment. Profiles come into being
    // only through the profile operations, so a late write to a deleted one cannot revive it.
    std::optional<Delta> setBatchInExistingProfiles(std::vector<Change> changes);

    bool setActiveProfile(const std::string& id);
    // New ids must be plain (ProfileId::isPlain); a copy's source must be one path piece.
    bool addProfile(const std::string& id, JSONValue profile);
    bool copyProfile(const std::string& source, const std::string& target);
    bool deleteProfile(const std::string& id);

    // {"rev","activeProfile","profileNames","profile","profiles"} for the interface.
    JSONValue fullState() const;
    // {"rev","activeProfile","profileOrder","root"}: what persistence saves.
    JSONValue persistedSnapshot() const;
    // Applies a snapshot without bumping the revision or calling the hook; false (nothing
    // changed) unless it is an object with an object "root".
    bool restore(const JSONValue& snapshot);
    // The active id and its profile (none when there is no active profile or it names nothing).
    std::pair<std::string, std::optional<JSONValue>> activeProfileSnapshot() const;

    std::int64_t rev() const;
    std::string activeProfile() const;
    std::vector<std::string> profileOrder() const;

    void setOnMutated(std::function<void()> hook);

private:
    // Counts one accepted mutation; the counter stops at its largest value instead of wrapping.
    void bumpLocked();
    Delta setBatchLocked(std::vector<Change> changes, std::unique_lock<std::mutex>& lock);
    std::optional<JSONValue> activeProfileValueLocked() const;
    void notifyMutated(std::unique_lock<std::mutex>& lock);

    std::int64_t rev_ = 0;
    std::string activeProfile_;
    std::vector<std::string> profileOrder_;
    JSONValue root_;
    mutable std::mutex lock_;
    std::function<void()> onMutated_;
};

}  // namespace vesk::agent
