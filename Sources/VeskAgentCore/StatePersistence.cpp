/*
 * Stores a snapshot of profiles as a tree of small JSON files and puts it together again at start.
 * scheduleSave and flushNow both lead to writeSplitSnapshot on the serial queue, which writes the
 * whole snapshot to a journal first, then the records, the indexes and the state file, and removes
 * the journal once they all succeeded. load goes the other way: journal, state file through
 * assembleSnapshot, then the legacy file. load does not use the queue and deletes temporary files,
 * so it has to finish before the first save starts.
 */
#include "StatePersistence.h"

#include "DefaultProfile.h"
#include "DeviceStateStore.h"
#include "Log.h"
#include "StoreEntry.h"
#include "TextIO.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProfileSuffix = ".veskProfile";
constexpr std::string_view kEqProfileSuffix = ".veskEqProfile";
// Stands between the target's name and the random characters, as in ".state.json.tmp-Ab12Cd", so
// that isLeftoverTemporary can recognise the file after a crash.
constexpr std::string_view kTemporaryMarker = ".tmp-";

// Returns a pointer into the value, valid as long as that value is neither changed nor destroyed.
// A missing key and a value that is no object both give null, so callers need not check the type
// first.
const JSONValue* member(const JSONValue& value, std::string_view key) {
    const auto* object = value.objectIf();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

const JSONValue::Object* objectMember(const JSONValue& value, std::string_view key) {
    const auto* found = member(value, key);
    return found != nullptr ? found->objectIf() : nullptr;
}

const std::string* stringMember(const JSONValue& value, std::string_view key) {
    const auto* found = member(value, key);
    return found != nullptr ? found->stringIf() : nullptr;
}

// Elements that are no text are skipped instead of spoiling the whole list; a missing value or one
// that is no array gives an empty list.
std::vector<std::string> stringElements(const JSONValue* value) {
    std::vector<std::string> out;
    if (value == nullptr) return out;
    if (const auto* elements = value->arrayIf()) {
        for (const auto& element : *elements) {
            if (const auto* text = element.stringIf()) out.push_back(*text);
        }
    }
    return out;
}

// The candidates in their order, then every key of the map (the map iterates in byte order,
// which is code-point order), keeping each candidate that is a key and was not kept before.
std::vector<std::string> orderedKeys(const std::vector<std::string>& candidates, const JSONValue::Object& map) {
    std::vector<std::string> order;
    std::set<std::string, std::less<>> seen;
    auto consider = [&](const std::string& id) {
        // The candidates b, x, b with the keys a, b, c give b, a, c: x is no key, and the second b
        // has been seen.
        if (map.find(id) != map.end() && seen.insert(id).second) order.push_back(id);
    };
    for (const auto& id : candidates) consider(id);
    for (const auto& [id, value] : map) consider(id);
    return order;
}

// The candidates without repeats, then the keys not yet among them: no check against the map.
std::vector<std::string> uniqueThenKeys(const std::vector<std::string>& candidates, const JSONValue::Object& map) {
    // The candidates b, x, b with the keys a, b, c give b, x, a, c. Here x stays although the
    // index does not list it, because assembleSnapshot can still find its record at the default
    // place.
    std::vector<std::string> order;
    std::set<std::string, std::less<>> seen;
    for (const auto& id : candidates) {
        if (seen.insert(id).second) order.push_back(id);
    }
    for (const auto& [id, value] : map) {
        if (seen.insert(id).second) order.push_back(id);
    }
    return order;
}

JSONValue stringArray(const std::vector<std::string>& texts) {
    JSONValue::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return JSONValue(std::move(array));
}

std::string utcTimestamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    // Yields 0, and so an empty string, when the text and its terminator do not fit the buffer;
    // the format used for "lastSeenAt" takes 20 characters.
    const auto length = std::strftime(buffer, sizeof buffer, format, &utc);
    return std::string(buffer, length);
}

// Matches the names replaceFile gives its temporary files: a leading dot, then the marker
// somewhere behind it. The length check refuses a name made of the dot and the marker alone.
bool isLeftoverTemporary(const std::string& name) {
    return name.size() > kTemporaryMarker.size() + 1 && name.front() == '.' &&
           name.find(kTemporaryMarker) != std::string::npos;
}

// The persisted-snapshot form that the split write stores as files.
const JSONValue::Object* splitProfiles(const JSONValue& snapshot) {
    const auto* root = objectMember(snapshot, "root");
    // An empty root, like a "profiles" member that is no object, means there is nothing to split:
    // writeSplitSnapshot then stores the snapshot in one file, and load does not recover from such
    // a journal.
    if (root == nullptr || root->empty()) return nullptr;
    const auto found = root->find("profiles");
    return found == root->end() ? nullptr : found->second.objectIf();
}

// None when "rev" is missing or gives no number; acceptLocked and writeUnlessOlderLocked then have
// nothing to compare and take the snapshot as it comes.
std::optional<double> revisionOf(const JSONValue& snapshot) {
    const auto* rev = member(snapshot, "rev");
    return rev != nullptr ? rev->asDouble() : std::nullopt;
}

// An index entry for a profile or an EQ profile.
JSONValue indexEntry(const std::string& id, const JSONValue& record, const std::string& path) {
    const auto* legacyKey = stringMember(record, "legacyKey");
    const auto* name = stringMember(record, "name");
    const auto* isPreset = member(record, "isPreset");
    JSONValue::Object entry;
    entry.emplace("id", id);
    entry.emplace("storageId", id);
    // The id stands in for a missing legacyKey or name, so a profile "p1" without a name is listed
    // as "p1" and, through stampedRecord, also stored with that name.
    entry.emplace("legacyKey", legacyKey != nullptr ? *legacyKey : id);
    entry.emplace("name", name != nullptr ? *name : id);
    entry.emplace("path", path);
    entry.emplace("isPreset", isPreset != nullptr ? *isPreset : JSONValue(0));
    return JSONValue(std::move(entry));
}

// The stored record: the object with its identity members set from the index entry.
JSONValue::Object stampedRecord(const JSONValue::Object& object, const std::string& id, const JSONValue& entry) {
    JSONValue::Object record = object;
    record.insert_or_assign("schemaVersion", JSONValue(StatePersistence::runtimeSchemaVersion));
    record.insert_or_assign("id", id);
    // The dereferences hold because indexEntry puts legacyKey and name into the entry whatever the
    // record contains; an entry from elsewhere would need both members too.
    record.insert_or_assign("legacyKey", *member(entry, "legacyKey"));
    record.insert_or_assign("name", *member(entry, "name"));
    return record;
}

// True when the file already holds exactly this text. Replacing a file costs far more than reading
// it (a rename over a file makes the file system start writing it out), and most saves change one
// profile of many; a symbolic link never counts as holding the text.
bool holdsText(const fs::path& file, const std::string& text) {
    const int fd = openRegularFile(file);
    if (fd < 0) return false;
    struct stat info {};
    bool same = ::fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) == text.size();
    std::size_t offset = 0;
    char buffer[16384];
    while (same && offset < text.size()) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, text.size() - offset));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes before the end, as when the file shrank after fstat, makes same false
        // and so ends the loop instead of repeating it forever. Short reads are fine, since offset
        // advances by what was really read.
        same = got > 0 && std::memcmp(buffer, text.data() + offset, static_cast<std::size_t>(got)) == 0;
        offset += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    ::close(fd);
    return same;
}

// The atomic replacement itself. No fsync: the files must survive the process dying at any point,
// which the rename gives; what reaches the disk after a power loss is left to the file system's
// ordering of replace-by-rename, as with the platform's atomic writes.
bool replaceFile(const fs::path& to, const std::string& text) {
    const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    // The temporary file lies in the target's own folder because rename cannot move a file to
    // another file system. For "state.json" the pattern is ".state.json.tmp-XXXXXX"; mkostemp
    // replaces the last six characters in place, so pattern holds the real name afterwards.
    std::string name = ".";
    name.append(to.filename().string()).append(kTemporaryMarker).append("XXXXXX");
    std::string pattern = (folder / name).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        StoreEntry::logWriteFailure(to, errno);
        return false;
    }
    bool ok = writeAll(fd, text);
    // Taken at once, because close may overwrite errno. close can also be the first call to report
    // a write error, so its result is checked before the rename makes the new file visible.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(pattern.c_str(), to.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(pattern.c_str());
        StoreEntry::logWriteFailure(to, error);
    }
    return ok;
}

// writeJSONAtomic for a value whose numbers are already rounded.
bool writeRoundedJSON(const JSONValue& value, const fs::path& to) {
    const std::string text = value.jsonString();
    if (holdsText(to, text)) return true;
    createPrivateFolders(to.parent_path());
    return replaceFile(to, text);
}

}  // namespace

// The clock goes to the queue, and the debounce and retry times are computed from the queue's
// clock. The pauses in flushNow do not use it; they sleep in real time.
StatePersistence::StatePersistence(Path url, double debounce, std::optional<Path> shellModesURL, std::string deviceKey,
                                   std::string containerId, std::string legacyFileName,
                                   std::shared_ptr<dispatch::Clock> clock)
    : queue_(dispatch::DispatchQueue::makeSerial("vesk.state.persist", std::move(clock))),
      url_(std::move(url)),
      debounce_(debounce),
      shellModesURL_(std::move(shellModesURL)),
      deviceKey_(std::move(deviceKey)),
      containerId_(std::move(containerId)),
      legacyFileName_(std::move(legacyFileName)) {}

// MARK: - Locations

StatePersistence::Path StatePersistence::defaultSupportRootURL() {
    Path base;
    // A relative value is passed over like a missing one, so the store's place does not depend on
    // the folder the process was started in.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        // With HOME missing or empty the password database is asked for the home folder; "/tmp"
        // takes its place when the pointer is still null after that.
        if (home == nullptr || home[0] == '\0') {
            if (const passwd* entry = getpwuid(getuid()); entry != nullptr) home = entry->pw_dir;
        }
        base = Path(home != nullptr ? home : "/tmp") / ".local" / "share";
    }
    return base / "VeskStudio";
}

StatePersistence::Path StatePersistence::defaultURL(std::string_view deviceKey, std::string_view containerId) {
    // migrateLegacyStorageIfNeeded relies on this depth of two folders: it climbs from the state
    // file over container and device to the support root.
    return defaultSupportRootURL() / sanitizePathComponent(deviceKey) / sanitizePathComponent(containerId) /
           "state.json";
}

std::string StatePersistence::sanitizePathComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // U8_NEXT works with 32-bit offsets, so text beyond INT32_MAX bytes is cut off instead of
    // overflowing the index.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // Letters, marks and numbers of any script stay, so "Mic (2)" becomes "Mic__2_". Dots and
        // slashes are replaced, which keeps the result a single path piece that cannot be "..".
        // U8_NEXT sets c negative for an ill-formed sequence, so the sign is tested before the
        // category lookup.
        const bool kept = c == '-' || c == '_' ||
                          (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0);
        if (kept) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            out.push_back('_');  // one per scalar; an ill-formed sequence counts as one
        }
    }
    // An empty piece would drop one folder level from defaultURL, hence the fixed name.
    return out.empty() ? "default" : out;
}

// Can be undone by idFromFolderName, because "%" is escaped as well: the id "a/b" becomes "a%2Fb",
// while the id "a%2Fb" becomes "a%252Fb", so the two get different folders.
std::string StatePersistence::folderNameComponent(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (const char c : id) {
        switch (c) {
            case '%': out.append("%25"); break;
            case '/': out.append("%2F"); break;
            case '\0': out.append("%00"); break;
            default: out.push_back(c);
        }
    }
    return out;
}

// MARK: - Files

JSONValue StatePersistence::normalizeForDisk(const JSONValue& value) { return value.normalizedForDisk(); }

bool StatePersistence::writeJSONAtomic(const JSONValue& value, const Path& to) {
    return writeRoundedJSON(normalizeForDisk(value), to);
}

void StatePersistence::removeStaleDirectories(const Path& in, const std::set<std::string>& keeping) {
    // Only inside a real folder of the store: through a link the purge would empty someone else's.
    if (StoreEntry::kind(in) != StoreEntry::Kind::folder) return;
    std::error_code error;
    // Collected first and deleted afterwards, since whether an iterator sees changes made to the
    // folder during the walk is not specified.
    std::vector<Path> stale;
    for (fs::directory_iterator it(in, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Files are purged as well as folders, so a caller has to name its "index.json" in
        // keeping. Entries that were set aside stay, whatever keeping says.
        if (keeping.count(name) == 0 && !StoreEntry::isSetAside(name)) stale.push_back(it->path());
    }
    for (const auto& entry : stale) {
        std::error_code ignored;
        fs::remove_all(entry, ignored);  // a link is removed itself, never followed
    }
}

std::optional<JSONValue> StatePersistence::readJSONFile(const Path& file) { return StoreEntry::readRecord(file).value; }

// Returns false at once when the journal cannot be written or the profiles folder cannot be used.
// Later failures are collected in ok while the remaining files are still written, because the
// journal already holds the whole snapshot. The order is journal, then for a profile its record,
// EQ records and EQ index, then the profile index, and the state file last. Saves call this on the
// queue, load calls it directly.
bool StatePersistence::writeSplitSnapshot(const JSONValue& unrounded) const {
    // Rounded once here; every file below is cut from it. Saves hand in rounded snapshots, which
    // come back shared, not copied.
    const JSONValue snapshot = normalizeForDisk(unrounded);
    const Path base = url_.parent_path();
    const Path journal = base / journalFileName;
    const auto* profiles = splitProfiles(snapshot);
    if (profiles == nullptr) {
        // A snapshot without profiles to split goes into url_ as a whole; the one replacement is
        // its commit, so it needs no journal.
        if (!writeRoundedJSON(snapshot, url_)) return false;
        std::error_code ignored;
        fs::remove(journal, ignored);  // an older unfinished save must not win over this one
        return true;
    }

    // The journal is the save's commit point: once it is in place a load recovers this snapshot
    // whole, whatever the files below hold. Without it the files are not touched.
    createPrivateFolders(base.parent_path());
    if (!StoreEntry::ensureFolder(base, journal)) return false;
    if (!replaceFile(journal, snapshot.jsonString())) return false;

    bool ok = true;
    const auto order = orderedKeys(stringElements(member(snapshot, "profileOrder")), *profiles);
    const auto* activeText = stringMember(snapshot, "activeProfile");
    // Without an activeProfile text the first id in the order becomes active, and an empty text
    // when there are no profiles. A given text is taken over without a look at the profiles.
    const std::string active = activeText != nullptr ? *activeText : order.empty() ? std::string() : order.front();
    const auto* rev = member(snapshot, "rev");

    // Folders are created by the first file written into them.
    const Path profilesFolder = base / "profiles";
    // From here on a return or a failure leaves the journal in place, so the next load can finish
    // the save.
    if (!StoreEntry::ensureFolder(profilesFolder, profilesFolder / "index.json")) return false;
    JSONValue::Object indexProfiles;
    std::set<std::string> keptProfiles{"index.json"};
    for (const auto& id : order) {
        const std::string folderName = folderNameComponent(id) + std::string(kProfileSuffix);
        // Noted before the checks below, so that a profile which is skipped or fails keeps its
        // existing folder when removeStaleDirectories runs after the loop.
        keptProfiles.insert(folderName);
        const auto* profile = profiles->at(id).objectIf();
        if (profile == nullptr) continue;  // keeps its place in the order, gets no files

        const Path profileFolder = profilesFolder / folderName;
        const Path eqFolder = profileFolder / "eqProfiles";

        const JSONValue* eqChain = nullptr;
        if (const auto found = profile->find("EqChain"); found != profile->end() && found->second.objectIf()) {
            eqChain = &found->second;
        }
        // Gives the reference eqMap something to bind to when the profile has no EQ profiles, so
        // the map need not be copied in either case.
        static const JSONValue::Object noEqProfiles;
        const auto* eqMapMember = eqChain != nullptr ? objectMember(*eqChain, "eqProfiles") : nullptr;
        const JSONValue::Object& eqMap = eqMapMember != nullptr ? *eqMapMember : noEqProfiles;
        const auto eqOrder = orderedKeys(
            stringElements(eqChain != nullptr ? member(*eqChain, "eqProfilesOrder") : nullptr), eqMap);

        if (!StoreEntry::ensureFolder(profileFolder, profileFolder / "profile.json")) {
            ok = false;
            continue;
        }
        const std::string profilePath = "profiles/" + folderName + "/profile.json";
        const JSONValue entry = indexEntry(id, profiles->at(id), profilePath);
        auto record = stampedRecord(*profile, id, entry);
        if (eqChain != nullptr) {
            // The EQ profiles get files of their own, so their map and order are cut out of the
            // copy that goes into profile.json; the snapshot itself stays untouched.
            // loadEqProfiles puts both members back.
            auto chain = *eqChain->objectIf();
            chain.erase("eqProfiles");
            chain.erase("eqProfilesOrder");
            record.insert_or_assign("EqChain", JSONValue(std::move(chain)));
        }
        // The write stands on the left of && so that it runs even when an earlier file has failed;
        // the same holds for the writes below.
        ok = writeRoundedJSON(JSONValue(std::move(record)), profileFolder / "profile.json") && ok;

        JSONValue::Object eqEntries;
        // The old index stays until its replacement is renamed over it.
        std::set<std::string> keptEq{"index.json"};
        for (const auto& eqId : eqOrder) {
            const std::string eqFolderName = folderNameComponent(eqId) + std::string(kEqProfileSuffix);
            keptEq.insert(eqFolderName);
            const auto* eqProfile = eqMap.at(eqId).objectIf();
            if (eqProfile == nullptr) continue;
            const std::string eqPath = "profiles/" + folderName + "/eqProfiles/" + eqFolderName + "/eqProfile.json";
            JSONValue eqEntry = indexEntry(eqId, eqMap.at(eqId), eqPath);
            const Path eqProfileFolder = eqFolder / eqFolderName;
            if (!StoreEntry::ensureFolder(eqFolder, eqFolder / eqFolderName) ||
                !StoreEntry::ensureFolder(eqProfileFolder, eqProfileFolder / "eqProfile.json")) {
                ok = false;
                continue;
            }
            ok = writeRoundedJSON(JSONValue(stampedRecord(*eqProfile, eqId, eqEntry)), eqProfileFolder / "eqProfile.json") &&
                 ok;
            // Listed even when the write above failed. ok is then false and the journal stays, so
            // the next load writes this record again.
            eqEntries.insert_or_assign(eqId, std::move(eqEntry));
        }
        if (!StoreEntry::ensureFolder(eqFolder, eqFolder / "index.json")) {
            ok = false;
            continue;
        }
        removeStaleDirectories(eqFolder, keptEq);
        // Written for a profile without EQ profiles too. loadEqProfiles then finds an empty
        // "eqProfiles" object and not a missing index, and gives the profile an empty map and
        // order.
        JSONValue::Object eqIndex;
        eqIndex.emplace("schemaVersion", runtimeSchemaVersion);
        eqIndex.emplace("eqProfileOrder", stringArray(eqOrder));
        eqIndex.emplace("eqProfiles", JSONValue(std::move(eqEntries)));
        ok = writeRoundedJSON(JSONValue(std::move(eqIndex)), eqFolder / "index.json") && ok;

        indexProfiles.insert_or_assign(id, entry);
    }
    // Folders of deleted profiles go after the remaining profiles have been written; a crash in
    // between is covered by the journal, from which load repeats the whole save.
    removeStaleDirectories(profilesFolder, keptProfiles);

    JSONValue::Object index;
    index.emplace("schemaVersion", runtimeSchemaVersion);
    index.emplace("profileOrder", stringArray(order));
    index.emplace("profiles", JSONValue(std::move(indexProfiles)));
    ok = writeRoundedJSON(JSONValue(std::move(index)), profilesFolder / "index.json") && ok;

    JSONValue::Object device;
    device.emplace("displayName", "");
    // Changes with the second of the save, so holdsText rarely spares the state file a
    // replacement, even when the profiles are unchanged.
    device.emplace("lastSeenAt", utcTimestamp("%Y-%m-%dT%H:%M:%SZ"));
    JSONValue::Object indexes;
    indexes.emplace("profiles", "profiles/index.json");
    JSONValue::Object state;
    state.emplace("storageSchemaVersion", storageSchemaVersion);
    state.emplace("storageModel", std::string(storageModel));
    state.emplace("schemaVersion", runtimeSchemaVersion);
    state.emplace("deviceKey", deviceKey_);
    state.emplace("containerId", containerId_);
    state.emplace("rev", rev != nullptr ? *rev : JSONValue(0));
    state.emplace("activeProfile", active);
    state.emplace("profileOrder", stringArray(order));
    state.emplace("device", JSONValue(std::move(device)));
    state.emplace("indexes", JSONValue(std::move(indexes)));
    // Written last because load starts from this file: its revision and order then describe
    // records and indexes that have already been dealt with.
    ok = writeRoundedJSON(JSONValue(std::move(state)), url_) && ok;

    // A failed file keeps the journal, so the next load still finds this snapshot whole.
    if (ok) {
        std::error_code ignored;
        fs::remove(journal, ignored);
    }
    return ok;
}

// MARK: - Loading

std::optional<JSONValue> StatePersistence::load() {
    // Three sources are tried in turn. A journal with profiles comes first, since the files beside
    // it may be half written; then the state file, if its storage version and model match; then
    // the legacy file. A state file that gives no snapshot is moved aside before the last step,
    // whose save would otherwise replace it. The result is none when no source yields a snapshot.
    const Path base = url_.parent_path();
    // A store folder that is a link or a file is set aside; the store then starts over beside it.
    StoreEntry::usableFolder(base);
    removeLeftoverTemporaries();

    const Path journal = base / journalFileName;
    // After a successful rewrite control falls through, and the state is read back from the files
    // as on an ordinary start. A journal that cannot be read or holds no profiles has nothing to
    // recover and is removed in the other branch.
    if (auto pending = readJSONFile(journal); pending && splitProfiles(*pending) != nullptr) {
        Log::warn("上次保存未完成，从日志恢复: " + journal.string());
        // Finish the interrupted save; when that fails again the journal is still the whole state.
        if (!writeSplitSnapshot(*pending)) return pending;
    } else {
        std::error_code ignored;
        fs::remove(journal, ignored);
    }

    if (auto state = readJSONFile(url_)) {
        const auto* version = member(*state, "storageSchemaVersion");
        const auto* model = stringMember(*state, "storageModel");
        if (version != nullptr && version->asDouble() == storageSchemaVersion && model != nullptr &&
            *model == storageModel) {
            if (auto snapshot = assembleSnapshot(*state)) return snapshot;
        }
    }
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone counts as present
    // and is moved aside as well.
    if (fs::exists(fs::symlink_status(url_, error))) setAsideUnusableState();
    return migrateLegacyStorageIfNeeded();
}

namespace {

// The id a store folder name stands for (the inverse of folderNameComponent); none when the name
// is no folder the store would write for any id.
std::optional<std::string> idFromFolderName(const std::string& name, std::string_view suffix) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - suffix.size());
    std::string id;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%') {
            id.push_back(stem[i]);
            continue;
        }
        const std::string_view escape = stem.substr(i, 3);
        // The stem "a%252Fb" gives "a%2Fb": "%25" becomes "%", the index skips the two digits, and
        // "2Fb" is copied as plain text. A cut-off escape such as "%2" at the end matches none of
        // the three and the name is refused.
        if (escape == "%25") id.push_back('%');
        else if (escape == "%2F") id.push_back('/');
        else if (escape == "%00") id.push_back('\0');
        else return std::nullopt;
        i += 2;
    }
    // Encoding the id again has to give the same stem. This keeps the two functions exact
    // inverses: an escape that one of them treats differently makes the name count as foreign
    // instead of yielding an id whose next save goes to another folder.
    if (StatePersistence::folderNameComponent(id) != stem) return std::nullopt;
    return id;
}

// An index's record path, when it names a file in a direct child folder of `folder`: relative,
// without "." or ".." pieces. Anything else would read a file elsewhere as a record.
std::optional<fs::path> recordPathInside(const fs::path& base, const std::string& relative, const fs::path& folder) {
    const fs::path path(relative);
    if (relative.empty() || path.is_absolute()) return std::nullopt;
    for (const auto& piece : path) {
        // An empty piece appears when the path ends in a slash, which would name a folder and not
        // a file.
        if (piece == "." || piece == ".." || piece.empty()) return std::nullopt;
    }
    const fs::path file = base / path;
    // With the store's base as S, "profiles/p1.veskProfile/profile.json" passes because its
    // grandparent is S/profiles; "profiles/x/y/profile.json" has S/profiles/x there and is
    // refused. The comparison is made on the path text, without a look at the disk.
    if (file.parent_path().parent_path() != folder || !file.has_filename()) return std::nullopt;
    return file;
}

// The store folders below `folder` with `suffix` that were not read through the index: the ones
// holding a readable record are taken back (id from the folder name, appended to the order); the
// others are set aside, since the next save would purge them.
void takeBackUnlisted(const fs::path& folder, std::string_view suffix, const std::string& recordName,
                      const std::set<std::string>& readFolders, JSONValue::Object& records,
                      std::vector<std::string>& order,
                      const std::function<void(const fs::path&, JSONValue::Object&)>& complete = nullptr) {
    std::error_code error;
    // Gathered before anything is handled, because setAside changes the folder that the iterator
    // walks through.
    std::vector<fs::path> unlisted;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(suffix) && readFolders.count(name) == 0) unlisted.push_back(it->path());
    }
    // The file system returns entries in no fixed order; sorting makes the ids that are taken back
    // join the order the same way on each run.
    std::sort(unlisted.begin(), unlisted.end());
    for (const auto& entry : unlisted) {
        const auto id = idFromFolderName(entry.filename().string(), suffix);
        // The id may already have a record when the index sent it to a folder with another name.
        // The record read through the index then wins and this folder is put aside, so one id
        // never gets two records.
        if (!id || records.count(*id) != 0) {
            StoreEntry::setAside(entry, "not named by the index");
            continue;
        }
        auto record = StoreEntry::readRecordIn(entry / recordName);
        if (!record) {
            if (StoreEntry::kind(entry) == StoreEntry::Kind::folder) StoreEntry::setAside(entry, "holds no readable " + recordName);
            continue;
        }
        // Runs before the record is moved into the map. For profiles this is loadEqProfiles, which
        // adds the EQ profiles from the same folder.
        if (complete) complete(entry, *record);
        records.insert_or_assign(*id, JSONValue(std::move(*record)));
        // The id can be in the order already, for instance when the index pointed to a folder
        // without a readable record; it then keeps its place.
        if (std::find(order.begin(), order.end(), *id) == order.end()) order.push_back(*id);
        Log::warn("收回索引未列出的记录 " + entry.string());
    }
}

// Puts the profile's EQ profiles into its "EqChain" from its "eqProfiles" folder.
void loadEqProfiles(const fs::path& base, const fs::path& recordFolder, JSONValue::Object& profile) {
    const fs::path eqFolder = recordFolder / "eqProfiles";
    if (!StoreEntry::usableFolder(eqFolder)) return;
    const auto eqIndex = StoreEntry::readIndex(eqFolder / "index.json");
    const auto* eqEntries = eqIndex ? objectMember(*eqIndex, "eqProfiles") : nullptr;

    std::vector<std::string> eqOrder;
    if (eqEntries != nullptr) {
        const auto* listed = member(*eqIndex, "eqProfileOrder");
        // An order that is present counts even when it is empty or leaves ids out. An EQ profile
        // it leaves out is not lost while its record can be read: its folder counts as unlisted
        // and takeBackUnlisted adds it at the end.
        if (listed != nullptr && listed->arrayIf() != nullptr) {
            eqOrder = stringElements(listed);
        } else {
            for (const auto& [eqId, entry] : *eqEntries) eqOrder.push_back(eqId);
        }
    }
    JSONValue::Object eqMap;
    std::set<std::string> readFolders;
    for (const auto& eqId : eqOrder) {
        const std::string* eqPath = nullptr;
        // eqEntries is not null inside this loop, because eqOrder is filled only when the index
        // has entries.
        if (const auto found = eqEntries->find(eqId); found != eqEntries->end()) eqPath = stringMember(found->second, "path");
        const fs::path defaultFile =
            eqFolder / (StatePersistence::folderNameComponent(eqId) + std::string(kEqProfileSuffix)) / "eqProfile.json";
        // The path may start at the store's base, as writeSplitSnapshot spells it
        // ("profiles/..."), or at the profile's folder ("eqProfiles/..."). Both forms must lead to
        // a direct child folder of eqFolder; otherwise the default file is read.
        std::optional<fs::path> eqFile;
        if (eqPath == nullptr) {
            eqFile = defaultFile;
        } else if (eqPath->starts_with("profiles/")) {
            eqFile = recordPathInside(base, *eqPath, eqFolder);
        } else {
            eqFile = recordPathInside(recordFolder, *eqPath, eqFolder);
        }
        if (!eqFile) {
            Log::warn("索引路径不在其文件夹内，改读默认位置: " + *eqPath);
            eqFile = defaultFile;
        }
        readFolders.insert(eqFile->parent_path().filename().string());
        if (auto eqProfile = StoreEntry::readRecordIn(*eqFile)) eqMap.insert_or_assign(eqId, JSONValue(std::move(*eqProfile)));
    }
    const std::size_t listed = eqMap.size();
    takeBackUnlisted(eqFolder, kEqProfileSuffix, "eqProfile.json", readFolders, eqMap, eqOrder);
    if (eqEntries == nullptr && eqMap.size() == listed) return;  // no EQ index and nothing to take back

    // Starts from the EqChain in the record, so its other members survive and just the map and the
    // order are replaced. An EqChain that is missing or no object is replaced by a new one.
    JSONValue::Object chain;
    if (const auto found = profile.find("EqChain"); found != profile.end() && found->second.objectIf()) {
        chain = *found->second.objectIf();
    }
    chain.insert_or_assign("eqProfiles", JSONValue(std::move(eqMap)));
    chain.insert_or_assign("eqProfilesOrder", stringArray(eqOrder));
    profile.insert_or_assign("EqChain", JSONValue(std::move(chain)));
}

}  // namespace

// Builds the form that scheduleSave takes: rev, activeProfile, profileOrder and root with the
// profiles. An id whose record cannot be read stays in profileOrder but gets no profile; the next
// save drops it there, because orderedKeys keeps only ids that have one. When the profiles folder
// cannot be used, the snapshot still carries revision and order, with an empty profile map.
std::optional<JSONValue> StatePersistence::assembleSnapshot(const JSONValue& state) const {
    if (state.objectIf() == nullptr) return std::nullopt;
    const Path base = url_.parent_path();
    const Path profilesFolder = base / "profiles";
    const bool haveFolder = StoreEntry::usableFolder(profilesFolder);

    // The profile index always lives at one place; the state's "indexes" member only repeats it.
    const auto index = haveFolder ? StoreEntry::readIndex(profilesFolder / "index.json") : std::nullopt;
    static const JSONValue::Object noEntries;
    const auto* indexEntries = index ? objectMember(*index, "profiles") : nullptr;
    const JSONValue::Object& entries = indexEntries != nullptr ? *indexEntries : noEntries;

    auto candidates = stringElements(member(state, "profileOrder"));
    // The order in the state file goes before the one in the index, which helps out when the state
    // has no usable order.
    if (candidates.empty() && index) candidates = stringElements(member(*index, "profileOrder"));
    auto order = uniqueThenKeys(candidates, entries);

    JSONValue::Object profiles;
    std::set<std::string> readFolders;
    for (const auto& id : order) {
        if (!haveFolder) break;
        const std::string* recordPath = nullptr;
        if (const auto found = entries.find(id); found != entries.end()) recordPath = stringMember(found->second, "path");
        const Path defaultFile = profilesFolder / (folderNameComponent(id) + std::string(kProfileSuffix)) / "profile.json";
        auto recordFile = recordPath != nullptr ? recordPathInside(base, *recordPath, profilesFolder) : defaultFile;
        if (!recordFile) {
            Log::warn("索引路径不在其文件夹内，改读默认位置: " + *recordPath);
            recordFile = defaultFile;
        }
        // Records the folder that is really read, which the index may have named differently from
        // the id. It is noted before the read, so a folder whose record fails is not treated as
        // unlisted afterwards.
        readFolders.insert(recordFile->parent_path().filename().string());
        auto profile = StoreEntry::readRecordIn(*recordFile);
        if (!profile) continue;
        loadEqProfiles(base, recordFile->parent_path(), *profile);
        profiles.insert_or_assign(id, JSONValue(std::move(*profile)));
    }
    if (haveFolder) {
        takeBackUnlisted(profilesFolder, kProfileSuffix, "profile.json", readFolders, profiles, order,
                         [&](const Path& folder, JSONValue::Object& profile) { loadEqProfiles(base, folder, profile); });
    }

    const auto* activeText = stringMember(state, "activeProfile");
    const std::string active = activeText != nullptr ? *activeText : order.empty() ? std::string() : order.front();
    const auto* rev = member(state, "rev");
    JSONValue::Object root;
    root.emplace("profiles", JSONValue(std::move(profiles)));
    JSONValue::Object snapshot;
    snapshot.emplace("rev", rev != nullptr ? *rev : JSONValue(0));
    snapshot.emplace("activeProfile", active);
    snapshot.emplace("profileOrder", stringArray(order));
    snapshot.emplace("root", JSONValue(std::move(root)));
    return JSONValue(std::move(snapshot));
}

std::optional<JSONValue> StatePersistence::migrateLegacyStorageIfNeeded() {
    // Climbs from <root>/<device>/<container>/state.json to the support root, so url_ must have
    // the depth that defaultURL gives it.
    const Path legacyFile = url_.parent_path().parent_path().parent_path() / legacyFileName_;
    auto legacy = readJSONFile(legacyFile);
    if (!legacy) return std::nullopt;

    JSONValue snapshot = *legacy;
    DefaultProfile::ProfileIdMap idMap;
    // When there is nothing to migrate, the snapshot stays as it was read and idMap stays empty,
    // which makes migrateShellModesBindingsIfNeeded return true at once.
    if (auto migrated = DefaultProfile::migrateLegacySnapshot(*legacy)) {
        snapshot = DefaultProfile::normalizeSnapshot(migrated->snapshot);
        idMap = std::move(migrated->profileIdMap);
    }

    bool written = writeSplitSnapshot(snapshot);
    // The call stands first so that the bindings are rewritten even when the split write failed;
    // written still ends up false, and the legacy file stays.
    written = migrateShellModesBindingsIfNeeded(idMap) && written;

    // The legacy file is the only complete copy until every write has succeeded.
    std::error_code error;
    if (!written) {
        Log::warn("旧状态迁移未完整写入，保留 " + legacyFile.string());
    } else if (!fs::equivalent(legacyFile, url_, error)) {
        // Not reached when both paths name the same file, since removing it would delete the state
        // just written.
        fs::remove(legacyFile, error);
    }
    // Returned even when the write failed, so the program works with the migrated state in this
    // run and the migration is tried again at the next start if no usable state is stored by then.
    return snapshot;
}

// Replaces old profile ids in the "sceneProfileId" of the mode bindings: with a map from "old" to
// "new", a binding that names "old" names "new" afterwards, and ids missing from the map stay. The
// result is true also when there is nothing to do, and false just when the file cannot be written,
// because the caller takes false as a reason to keep the legacy file.
bool StatePersistence::migrateShellModesBindingsIfNeeded(const std::map<std::string, std::string>& profileIdMap) const {
    if (profileIdMap.empty() || !shellModesURL_) return true;
    const auto file = readJSONFile(*shellModesURL_);
    if (!file || file->objectIf() == nullptr || file->objectIf()->empty()) return true;
    const auto* root = objectMember(*file, "root");
    if (root == nullptr || root->empty()) return true;
    const auto profilesFound = root->find("profiles");
    if (profilesFound == root->end() || profilesFound->second.objectIf() == nullptr) return true;

    auto modes = *profilesFound->second.objectIf();
    bool replaced = false;
    for (auto& [modeId, mode] : modes) {
        const auto* modeObject = mode.objectIf();
        if (modeObject == nullptr || modeObject->empty()) continue;
        const auto* bindings = objectMember(mode, "bindings");
        if (bindings == nullptr) continue;
        auto rewritten = *bindings;
        bool changed = false;
        for (auto& [bindingKey, binding] : rewritten) {
            const auto* bindingObject = binding.objectIf();
            if (bindingObject == nullptr || bindingObject->empty()) continue;
            const auto* scene = stringMember(binding, "sceneProfileId");
            if (scene == nullptr) continue;
            const auto mapped = profileIdMap.find(*scene);
            if (mapped == profileIdMap.end()) continue;
            // Changes are made on copies and assigned back from the inside out: binding, bindings,
            // mode. bindingObject points into binding, so the copy has to exist before binding is
            // overwritten.
            auto updated = *bindingObject;
            updated.insert_or_assign("sceneProfileId", mapped->second);
            binding = JSONValue(std::move(updated));
            changed = true;
        }
        if (!changed) continue;
        auto updatedMode = *modeObject;
        updatedMode.insert_or_assign("bindings", JSONValue(std::move(rewritten)));
        mode = JSONValue(std::move(updatedMode));
        replaced = true;
    }
    if (!replaced) return true;

    const auto* rev = member(*file, "rev");
    const auto* active = member(*file, "activeProfile");
    const auto* order = member(*file, "profileOrder");
    JSONValue::Object newRoot;
    newRoot.emplace("profiles", JSONValue(std::move(modes)));
    // A missing member gets a neutral value (0, an empty text or an empty array), so the file has
    // the same four members whatever the old one held. The revision is taken over without being
    // raised.
    JSONValue::Object out;
    out.emplace("rev", rev != nullptr ? *rev : JSONValue(0));
    out.emplace("activeProfile", active != nullptr ? *active : JSONValue(""));
    out.emplace("profileOrder", order != nullptr ? *order : JSONValue(JSONValue::Array{}));
    out.emplace("root", JSONValue(std::move(newRoot)));
    return writeJSONAtomic(JSONValue(std::move(out)), *shellModesURL_);
}

void StatePersistence::setAsideUnusableState() const {
    const Path base = url_.parent_path();
    // One suffix serves both renames, so the state file and the profiles folder that belongs to it
    // can be matched later.
    const std::string suffix = StoreEntry::setAsideSuffix();
    const Path stateAside = base / (url_.filename().string() + suffix);
    // The state file goes first; when it cannot be moved, the profiles folder stays beside it, so
    // the two are not separated.
    if (::rename(url_.c_str(), stateAside.c_str()) != 0) {
        Log::error("无法移走不可用的状态文件 " + url_.string() + ": " + std::strerror(errno));
        return;
    }
    std::string moved = stateAside.string();
    const Path profiles = base / "profiles";
    const Path profilesAside = base / ("profiles" + suffix);
    std::error_code error;
    // The folder has to go too: the save that follows a legacy migration would purge the profile
    // folders it does not know.
    if (fs::exists(fs::symlink_status(profiles, error))) {
        if (::rename(profiles.c_str(), profilesAside.c_str()) == 0) {
            moved += ", " + profilesAside.string();
        } else {
            Log::error("无法移走配置文件夹 " + profiles.string() + ": " + std::strerror(errno));
        }
    }
    Log::warn("状态文件无法识别，已移至 " + moved);
}

void StatePersistence::removeLeftoverTemporaries() const {
    std::error_code error;
    // Collected during the walk and removed after it, so the iterator does not run over entries
    // that are disappearing.
    std::vector<Path> leftovers;
    const auto options = fs::directory_options::skip_permission_denied;
    // Links to folders met on the way are not followed by default, so the walk does not leave the
    // store. Folders that may not be read are skipped instead of ending it.
    for (fs::recursive_directory_iterator it(url_.parent_path(), options, error), end; !error && it != end;
         it.increment(error)) {
        if (isLeftoverTemporary(it->path().filename().string()) && it->is_regular_file(error)) {
            leftovers.push_back(it->path());
        }
    }
    for (const auto& file : leftovers) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

// MARK: - Saving

void StatePersistence::scheduleSave(const JSONValue& snapshot) {
    // The delay runs from the call, not from when the queue gets to it.
    const auto calledAt = queue_->clock()->now();
    // Rounding happens on the calling thread, which leaves the queue with finished data. The
    // closure holds a shared pointer, so the object outlives a save still waiting; this requires
    // that it is owned by a shared_ptr.
    queue_->async([self = shared_from_this(), rounded = normalizeForDisk(snapshot), calledAt]() mutable {
        self->acceptLocked(std::move(rounded), calledAt);
    });
}

// Blocks the caller until the snapshot is written or 30 attempts have failed, which adds up to 29
// pauses of 100 ms, or 2.9 seconds, besides the writes. It must not be called from the queue
// itself, where sync would wait for its own caller.
bool StatePersistence::flushNow(const JSONValue& snapshot) {
    const JSONValue rounded = normalizeForDisk(snapshot);
    // Kept short: this runs at quit, and a cause that outlasts it (a full disk) outlasts the retries.
    constexpr auto retryEvery = std::chrono::milliseconds(100);
    constexpr int attempts = 30;
    bool written = false;
    for (int attempt = 0; attempt < attempts && !written; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(retryEvery);
        // The pause lies outside sync, so the queue can run other work between attempts. pending_
        // is left alone: a snapshot waiting there with a lower revision is skipped later by
        // writeUnlessOlderLocked.
        queue_->sync([&] { written = writeUnlessOlderLocked(rounded); });
    }
    if (!written) Log::error("state NOT saved, changes since the last save are lost: " + url_.string());
    return written;
}

void StatePersistence::acceptLocked(JSONValue snapshot, dispatch::Clock::TimePoint calledAt) {
    // Hooks of two mutating threads race to this queue; the later revision wins, not the later call.
    const auto incoming = revisionOf(snapshot);
    const auto waiting = pending_ ? revisionOf(*pending_) : std::nullopt;
    // With revision 7 waiting, an incoming 6 is dropped, while 7 or 8 replaces it. A snapshot
    // without a revision on either side cannot be compared, so the incoming one is taken.
    if (!(incoming && waiting && *incoming < *waiting)) pending_ = std::move(snapshot);
    // A timer that is already set is not moved. A run of quick changes thus ends in one write,
    // timed from the first of them, and steady changes cannot put it off forever.
    if (scheduled_) return;
    scheduled_ = true;
    const auto delay = std::chrono::duration_cast<dispatch::Clock::Duration>(std::chrono::duration<double>(debounce_));
    // With a debounce of 0.5 s, a call at 10.0 s that the queue handles at 10.2 s is still due at
    // 10.5 s.
    queue_->asyncAt(calledAt + delay, [self = shared_from_this()] { self->writePendingLocked(); });
}

void StatePersistence::writePendingLocked() {
    scheduled_ = false;
    if (!pending_) return;
    JSONValue snapshot = std::move(*pending_);
    pending_.reset();
    if (writeUnlessOlderLocked(snapshot)) {
        retryDelay_ = kFirstRetryDelay;
        return;
    }
    // Written again later (descriptors or space may come back), unless a newer change came in the
    // meantime; the delay grows so a lasting cause does not fill the log.
    const auto retryMs = std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay_).count();
    Log::warn("state save failed; retrying in " + std::to_string(retryMs) + " ms: " + url_.string());
    // Back in pending_, the snapshot can be replaced by a newer one before the retry. scheduled_
    // is set again so that acceptLocked leaves the timing to this retry and starts no second
    // timer.
    pending_ = std::move(snapshot);
    scheduled_ = true;
    queue_->asyncAt(queue_->clock()->now() + retryDelay_, [self = shared_from_this()] { self->writePendingLocked(); });
    retryDelay_ = std::min(retryDelay_ * 2, kLastRetryDelay);
}

bool StatePersistence::writeUnlessOlderLocked(const JSONValue& snapshot) {
    const auto rev = revisionOf(snapshot);
    if (rev && lastWrittenRev_ && *rev < *lastWrittenRev_) return true;  // a newer revision is on disk
    if (!writeSplitSnapshot(snapshot)) return false;
    // A snapshot without a revision is written but leaves lastWrittenRev_ as it was, so later ones
    // are still compared with the last known revision.
    if (rev) lastWrittenRev_ = std::max(*rev, lastWrittenRev_.value_or(*rev));
    return true;
}

// The returned hook keeps the persistence alive but holds the store weakly, so keeping the hook
// does not prolong the store's life, and a call after the store is gone does nothing. Taking the
// snapshot and the optional prepare step run on the thread that calls the hook; the file work
// follows on the queue.
std::function<void()> StatePersistence::makeMutationHook(std::shared_ptr<StatePersistence> persistence,
                                                         std::weak_ptr<DeviceStateStore> store,
                                                         PrepareSnapshot prepare) {
    return [persistence = std::move(persistence), store = std::move(store), prepare = std::move(prepare)] {
        const auto strong = store.lock();
        if (!strong) return;
        JSONValue snapshot = strong->persistedSnapshot();
        if (prepare) snapshot = prepare(snapshot);
        persistence->scheduleSave(snapshot);
    };
}

}  // namespace vesk::agent
