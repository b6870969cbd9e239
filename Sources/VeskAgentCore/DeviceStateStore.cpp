/*
 * Holds one device's profiles as a JSON tree, together with their order, the active id and a
 * revision number, all behind one mutex. A successful change replaces the tree or the active id,
 * bumps the revision and ends in notifyMutated, which releases the lock before it calls the hook.
 * Refused changes leave everything as it was. Methods whose names end in Locked expect the caller
 * to hold the mutex. persistedSnapshot and restore are the pair for saving and loading; restore
 * replaces the state without a bump or a hook call.
 */
#include "DeviceStateStore.h"

#include "ProfileId.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk::agent {

namespace {

JSONValue stringArray(const std::vector<std::string>& texts) {
    JSONValue::Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return JSONValue(std::move(array));
}

std::string profilePath(const std::string& id) { return "/profiles/" + id; }

// A snapshot's "rev": the integer part of a finite number within the signed 64-bit range, at
// least 0; anything else counts as 0. Checked before converting, which would be undefined outside.
std::int64_t revisionFrom(const JSONValue* value) {
    const auto number = value ? value->asDouble() : std::nullopt;
    if (!number || !std::isfinite(*number)) return 0;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The bounds differ because 2^63 is one more than the largest signed 64-bit value, while -2^63
    // is the smallest one and still converts. For example, 12.9 gives 12 and -3 gives 0.
    if (*number >= limit || *number < -limit) return 0;
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(*number));
}

}  // namespace

// An empty order becomes key order and an empty active id becomes the first of the order. Values
// that are given are taken as they are, without a check against the profiles.
DeviceStateStore::DeviceStateStore(Profiles profiles, std::vector<std::string> order, std::string activeProfile) {
    JSONValue::Object map;
    for (auto& [id, profile] : profiles) map.emplace(id, std::move(profile));
    if (order.empty()) {
        for (const auto& entry : map) order.push_back(entry.first);  // map order is code-point order
    }
    root_ = JSONValue(JSONValue::Object{{"profiles", JSONValue(std::move(map))}});
    profileOrder_ = std::move(order);
    activeProfile_ = !activeProfile.empty() ? std::move(activeProfile)
                     : profileOrder_.empty() ? std::string()
                                             : profileOrder_.front();
}

void DeviceStateStore::bumpLocked() {
    // Stops at the maximum, since overflowing a signed integer is undefined. A batch counts as one
    // step however many changes it holds.
    if (rev_ < std::numeric_limits<std::int64_t>::max()) ++rev_;
}

// The hook is copied under the lock and called after unlocking, so it may call back into the store
// without deadlocking on the mutex. Since other threads can run in between, it may already see a
// later change. Callers must be done with the guarded members before they call this.
void DeviceStateStore::notifyMutated(std::unique_lock<std::mutex>& lock) {
    auto hook = onMutated_;
    lock.unlock();
    if (hook) hook();
}

std::optional<JSONValue> DeviceStateStore::get(std::string_view path) const {
    std::lock_guard<std::mutex> guard(lock_);
    return root_.valueAtPath(path);
}

Delta DeviceStateStore::set(std::string path, JSONValue value) {
    std::vector<Change> changes;
    changes.push_back(Change{std::move(path), std::move(value)});
    return setBatch(std::move(changes));
}

// An empty batch still bumps the revision and calls the hook.
Delta DeviceStateStore::setBatch(std::vector<Change> changes) {
    std::unique_lock<std::mutex> lock(lock_);
    return setBatchLocked(std::move(changes), lock);
}

// All or nothing: one change aimed at a missing profile refuses the whole batch, with no write,
// bump or hook call.
std::optional<Delta> DeviceStateStore::setBatchInExistingProfiles(std::vector<Change> changes) {
    std::unique_lock<std::mutex> lock(lock_);
    // Checked under the same lock as the write, so a profile deleted meanwhile is not written.
    for (const auto& change : changes) {
        const auto pieces = JSONValue::pathComponents(change.path);
        // Only paths that reach into a profile are tested. For profiles/p1/limiter/knee_db the
        // node profiles/p1 must exist; a path to "profiles" itself or to another part of the tree
        // passes.
        if (pieces.size() >= 2 && pieces[0] == "profiles" && !root_.valueAt({pieces[0], pieces[1]})) {
            return std::nullopt;
        }
    }
    return setBatchLocked(std::move(changes), lock);
}

Delta DeviceStateStore::setBatchLocked(std::vector<Change> changes, std::unique_lock<std::mutex>& lock) {
    std::vector<JSONValue::PathWrite> writes;
    writes.reserve(changes.size());
    // The writes point at the values inside changes, so changes may be moved into the delta only
    // after the tree has been built.
    for (const auto& change : changes) writes.push_back({change.path, &change.value});
    // One pass: a batch of many new keys costs in proportion to their number, not its square.
    root_ = root_.settingAtPaths(writes);
    bumpLocked();
    // Built while the lock is still held, so the delta carries the revision of this very batch.
    Delta delta{rev_, std::move(changes)};
    notifyMutated(lock);
    return delta;
}

// Validity is decided by the order list, not by the tree. Choosing the profile that is already
// active still counts as a change.
bool DeviceStateStore::setActiveProfile(const std::string& id) {
    std::unique_lock<std::mutex> lock(lock_);
    if (std::find(profileOrder_.begin(), profileOrder_.end(), id) == profileOrder_.end()) return false;
    activeProfile_ = id;
    bumpLocked();
    notifyMutated(lock);
    return true;
}

// Refuses an id that is not plain or is already taken. The new profile goes to the end of the
// order and does not become active, even when no profile was active before.
bool DeviceStateStore::addProfile(const std::string& id, JSONValue profile) {
    // A new id must name one member of "profiles" here and one key in the engine's tree.
    if (!ProfileId::isPlain(id)) return false;
    std::unique_lock<std::mutex> lock(lock_);
    const std::string path = profilePath(id);
    if (root_.valueAtPath(path)) return false;
    root_ = root_.settingAtPath(std::move(profile), path);
    profileOrder_.push_back(id);
    bumpLocked();
    notifyMutated(lock);
    return true;
}

bool DeviceStateStore::copyProfile(const std::string& source, const std::string& target) {
    // A source with a slash would copy some node inside a profile; a target with one would nest
    // the copy inside another profile.
    if (!ProfileId::isPathPiece(source) || !ProfileId::isPlain(target)) return false;
    std::unique_lock<std::mutex> lock(lock_);
    const auto profile = root_.valueAtPath(profilePath(source));
    const std::string targetPath = profilePath(target);
    if (!profile || root_.valueAtPath(targetPath)) return false;
    // The value is stored as it is, including any identity members it holds; only the key is new.
    root_ = root_.settingAtPath(*profile, targetPath);
    profileOrder_.push_back(target);
    bumpLocked();
    notifyMutated(lock);
    return true;
}

bool DeviceStateStore::deleteProfile(const std::string& id) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto* root = root_.objectIf();
    // The empty iterator only gives the expression a value when the root is no object; the test on
    // the next line returns before it could be compared.
    const auto profilesIt = root ? root->find("profiles") : JSONValue::Object::const_iterator{};
    if (root == nullptr || profilesIt == root->end()) return false;
    const auto* profiles = profilesIt->second.objectIf();
    if (profiles == nullptr || profiles->find(id) == profiles->end()) return false;

    // Removes the profile by key from a copy of the object, so an id containing a slash can be
    // deleted too. The pointers above refer to the old tree, which is why root_ is replaced only
    // after both copies are made.
    JSONValue::Object remaining = *profiles;
    remaining.erase(id);
    JSONValue::Object newRoot = *root;
    newRoot.insert_or_assign("profiles", JSONValue(std::move(remaining)));
    root_ = JSONValue(std::move(newRoot));
    std::erase(profileOrder_, id);
    // With the order a, b, c and b active, deleting b makes a active. Deleting the last listed
    // profile leaves the active id empty.
    if (activeProfile_ == id) activeProfile_ = profileOrder_.empty() ? std::string() : profileOrder_.front();
    bumpLocked();
    notifyMutated(lock);
    return true;
}

std::optional<JSONValue> DeviceStateStore::activeProfileValueLocked() const {
    // Without this test an empty id would produce the path /profiles/, which names no profile.
    if (activeProfile_.empty()) return std::nullopt;
    return root_.valueAtPath(profilePath(activeProfile_));
}

// Everything is read under one lock, so the revision matches the content. "profileNames" holds the
// ids in order, and the active profile appears twice, alone and among "profiles". Missing parts
// become empty objects.
JSONValue DeviceStateStore::fullState() const {
    std::lock_guard<std::mutex> guard(lock_);
    auto profiles = root_.valueAtPath("profiles");
    return JSONValue(JSONValue::Object{
        {"rev", JSONValue(rev_)},
        {"activeProfile", JSONValue(activeProfile_)},
        {"profileNames", stringArray(profileOrder_)},
        {"profile", activeProfileValueLocked().value_or(JSONValue(JSONValue::Object{}))},
        {"profiles", profiles ? std::move(*profiles) : JSONValue(JSONValue::Object{})},
    });
}

JSONValue DeviceStateStore::persistedSnapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return JSONValue(JSONValue::Object{
        {"rev", JSONValue(rev_)},
        {"activeProfile", JSONValue(activeProfile_)},
        {"profileOrder", stringArray(profileOrder_)},
        {"root", root_},
    });
}

// Returns false and changes nothing unless the snapshot has an object under "root". A root without
// profiles is accepted and gives an empty order and no active profile. The revision comes from the
// snapshot, so it can go down.
bool DeviceStateStore::restore(const JSONValue& snapshot) {
    const auto* members = snapshot.objectIf();
    if (members == nullptr) return false;
    const auto rootIt = members->find("root");
    if (rootIt == members->end() || rootIt->second.objectIf() == nullptr) return false;
    const auto member = [members](const char* key) -> const JSONValue* {
        const auto it = members->find(key);
        return it == members->end() ? nullptr : &it->second;
    };

    const JSONValue& newRoot = rootIt->second;
    const auto profilesIt = newRoot.objectIf()->find("profiles");
    const JSONValue::Object* profiles =
        profilesIt == newRoot.objectIf()->end() ? nullptr : profilesIt->second.objectIf();

    std::vector<std::string> order;
    if (const auto* candidates = member("profileOrder"); candidates && candidates->arrayIf()) {
        for (const auto& candidate : *candidates->arrayIf()) {
            const auto* id = candidate.stringIf();
            // Drops listed ids that have no profile. With profiles a, b, c and the order c, x, the
            // result is just c; key order is used only if nothing at all remains.
            if (id != nullptr && profiles != nullptr && profiles->count(*id) != 0) order.push_back(*id);
        }
    }
    if (order.empty() && profiles != nullptr) {
        for (const auto& entry : *profiles) order.push_back(entry.first);
    }
    std::string active;
    if (const auto* wanted = member("activeProfile"); wanted && wanted->stringIf() &&
        std::find(order.begin(), order.end(), *wanted->stringIf()) != order.end()) {
        active = *wanted->stringIf();
    } else if (!order.empty()) {
        active = order.front();
    }

    // Everything is worked out from the snapshot beforehand, so the lock covers only the four
    // assignments and readers see either the old state or the new one.
    std::lock_guard<std::mutex> guard(lock_);
    root_ = newRoot;
    rev_ = revisionFrom(member("rev"));
    profileOrder_ = std::move(order);
    activeProfile_ = std::move(active);
    return true;
}

// Returns id and value from one locked read; two separate calls could straddle a switch of the
// active profile.
std::pair<std::string, std::optional<JSONValue>> DeviceStateStore::activeProfileSnapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {activeProfile_, activeProfileValueLocked()};
}

std::int64_t DeviceStateStore::rev() const {
    std::lock_guard<std::mutex> guard(lock_);
    return rev_;
}

std::string DeviceStateStore::activeProfile() const {
    std::lock_guard<std::mutex> guard(lock_);
    return activeProfile_;
}

std::vector<std::string> DeviceStateStore::profileOrder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return profileOrder_;
}

// Replaces the earlier hook, and an empty function turns notification off. A change in progress on
// another thread may still call the old hook once after this returns, because it works on its own
// copy.
void DeviceStateStore::setOnMutated(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    onMutated_ = std::move(hook);
}

}  // namespace vesk::agent
