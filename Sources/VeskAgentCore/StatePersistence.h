#pragma once
#include "JSONValue.h"

#include "Clock.h"
#include "DispatchQueue.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vesk::agent {

class DeviceStateStore;

// Keeps one device state store on disk as a folder of JSON files and loads it back:
//
//   <support root>/<store key>/<container id>/state.json          the state record, written last
//   .../profiles/index.json                                        the profile index
//   .../profiles/<id>.veskProfile/profile.json                     one profile
//   .../profiles/<id>.veskProfile/eqProfiles/index.json            its EQ index
//   .../profiles/<id>.veskProfile/eqProfiles/<eq>.veskEqProfile/eqProfile.json
//
// Every file is replaced atomically, but a save touches many files. So that a crash part-way
// never leaves a mixture of two saves, each save first stores the whole snapshot in the hidden
// journal ".state.pending.json" beside "state.json" and removes it once every file is written; a
// load that finds the journal finishes that save first.
//
// Saves are debounced on the object's own serial queue: the first change of a burst arms one
// write `debounce` seconds later, which stores the latest snapshot handed in until then (never an
// older revision than one already written). A write that fails (no descriptor, no space) is
// tried again after a second, then after twice as long each time up to a minute, with the latest
// snapshot by then. Made with std::make_shared: an armed write keeps the object alive until it
// has run.
class StatePersistence final : public std::enable_shared_from_this<StatePersistence> {
public:
    using Path = std::filesystem::path;
    // The device plug-in's storage preparation of a snapshot, applied by the mutation hook.
    using PrepareSnapshot = std::function<JSONValue(const JSONValue&)>;

    static constexpr int storageSchemaVersion = 2;
    static constexpr std::string_view storageModel = "profile-files-v1";
    static constexpr int runtimeSchemaVersion = 1;
    static constexpr std::string_view defaultDeviceKey = "TarselK4";
    static constexpr std::string_view defaultContainerId = "local-default";
    static constexpr std::string_view journalFileName = ".state.pending.json";

    // Touches no file. The clock drives the debounce (a manual clock in tests).
    StatePersistence(Path url, double debounce, std::optional<Path> shellModesURL, std::string deviceKey,
                     std::string containerId, std::string legacyFileName,
                     std::shared_ptr<dispatch::Clock> clock = dispatch::Clock::system());
    StatePersistence(const StatePersistence&) = delete;
    StatePersistence& operator=(const StatePersistence&) = delete;

    // $XDG_DATA_HOME/VeskStudio (an unset or relative XDG_DATA_HOME gives ~/.local/share).
    static Path defaultSupportRootURL();
    // <support root>/<sanitised key>/<sanitised container>/state.json
    static Path defaultURL(std::string_view deviceKey, std::string_view containerId);
    // Letters, marks and digits (any script), "-" and "_" stay; every other scalar becomes "_";
    // the empty text gives "default".
    static std::string sanitizePathComponent(std::string_view text);
    // An id as a folder-name stem: "%", "/" and NUL percent-encoded, everything else verbatim,
    // so the folder stays a direct child of its parent.
    static std::string folderNameComponent(std::string_view id);
    // Numbers with a fraction rounded to at most two decimals, halves away from zero.
    static JSONValue normalizeForDisk(const JSONValue& value);

    // Compact JSON of the rounded value, written to a temporary file in the target's folder and
    // renamed over the target; a file that already holds exactly that text is left alone. A
    // failure is logged ("状态落盘失败 <path>: <error>") and leaves the old file; false then.
    static bool writeJSONAtomic(const JSONValue& value, const Path& to);
    // Removes every entry of the folder whose name is not kept (folders with their contents; a
    // symbolic link itself, never its target). Failures are ignored.
    static void removeStaleDirectories(const Path& in, const std::set<std::string>& keeping);
    // UTF-8 JSON text, a leading byte-order mark allowed; none when missing or unreadable.
    static std::optional<JSONValue> readJSONFile(const Path& file);

    // Splits the snapshot into the store folder's files. A snapshot without an object
    // "root"."profiles" lands whole in "state.json". False when any file could not be written.
    bool writeSplitSnapshot(const JSONValue& snapshot) const;

    // The stored snapshot {"rev","activeProfile","profileOrder","root":{"profiles"}}: from the
    // split files, else migrated from the legacy single file, else none. Runs once at start-up,
    // before any save is scheduled.
    std::optional<JSONValue> load();
    // Rounds on the calling thread and arms a debounced write; returns at once.
    void scheduleSave(const JSONValue& snapshot);
    // Writes at once on the queue (after a write under way) and returns when written. A write
    // that fails is tried again for about three seconds; false, and an error in the log, when it
    // never succeeded.
    bool flushNow(const JSONValue& snapshot);

    // The store's mutation hook: holds this object strongly and the store weakly; hands the
    // store's persisted snapshot, prepared when a preparation is given, to scheduleSave.
    static std::function<void()> makeMutationHook(std::shared_ptr<StatePersistence> persistence,
                                                  std::weak_ptr<DeviceStateStore> store,
                                                  PrepareSnapshot prepare = nullptr);

    const Path& url() const noexcept { return url_; }
    const std::shared_ptr<dispatch::DispatchQueue>& queue() const noexcept { return queue_; }

private:
    std::optional<JSONValue> assembleSnapshot(const JSONValue& state) const;
    std::optional<JSONValue> migrateLegacyStorageIfNeeded();
    // False when a rewrite was needed and could not be written.
    bool migrateShellModesBindingsIfNeeded(const std::map<std::string, std::string>& profileIdMap) const;
    // Moves an unusable "state.json" and the profile folders beside it out of the way, so the next
    // save cannot purge profiles that may still be recovered by hand.
    void setAsideUnusableState() const;
    void removeLeftoverTemporaries() const;

    void acceptLocked(JSONValue snapshot, dispatch::Clock::TimePoint calledAt);
    void writePendingLocked();
    // False when the snapshot was due and could not be written whole.
    bool writeUnlessOlderLocked(const JSONValue& snapshot);

    static constexpr dispatch::Clock::Duration kFirstRetryDelay = std::chrono::seconds(1);
    static constexpr dispatch::Clock::Duration kLastRetryDelay = std::chrono::minutes(1);

    std::shared_ptr<dispatch::DispatchQueue> queue_;
    std::optional<JSONValue> pending_;
    bool scheduled_ = false;
    // Before the next retry of a failed write (queue only).
    dispatch::Clock::Duration retryDelay_ = kFirstRetryDelay;
    const Path url_;
    const double debounce_;
    const std::optional<Path> shellModesURL_;
    const std::string deviceKey_;
    const std::string containerId_;
    const std::string legacyFileName_;
    // The highest revision written so far (queue only); an older snapshot never replaces it.
    std::optional<double> lastWrittenRev_;
};

}  // namespace vesk::agent
