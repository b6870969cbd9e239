/*
 * Builds the default profile and EQ bands, and brings profile trees from seeds and older state
 * into the current layout. parseSeed and migrateLegacySnapshot both hand their profiles to
 * migrateProfiles, which re-keys each one under an id from generateId and lets migrateProfile and
 * migrateEqProfile do the same one level down; parseShellSeed does its own re-keying because modes
 * have no equaliser to follow. normalizeSnapshot keeps the ids and fills in one missing reference.
 * apoLeaves and flatten turn a tree into a list of paths and scalars. Inputs are read through
 * pointers and changed by copying the objects on the way to the change.
 */
#include "DefaultProfile.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>

#include <sys/random.h>

namespace vesk::agent::DefaultProfile {

namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Returns a pointer into the tree of value, so the result must not outlive it. A value that is no
// object and an object without the key both give null, which lets callers chain lookups with one
// test per level.
const JSONValue* member(const JSONValue& value, std::string_view key) {
    const auto* object = value.objectIf();
    if (object == nullptr) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// An absent member and a member that is no string look the same to the caller, so malformed input
// falls to the same defaults as missing input.
std::optional<std::string> stringMember(const JSONValue& value, std::string_view key) {
    const auto* found = member(value, key);
    return found ? found->asString() : std::nullopt;
}

// The string elements of an array member; none when the member is no array.
std::optional<std::vector<std::string>> stringElements(const JSONValue& value, std::string_view key) {
    const auto* found = member(value, key);
    if (found == nullptr || found->arrayIf() == nullptr) return std::nullopt;
    // An empty array gives an empty list, not nullopt. migrateProfile relies on the difference: an
    // equaliser order that is present but empty stays empty, while a missing one is rebuilt from
    // the keys.
    std::vector<std::string> texts;
    for (const auto& element : *found->arrayIf()) {
        // Elements of other types are skipped without rejecting the array: ["a", 3, "b"] gives a,
        // b.
        if (const auto* text = element.stringIf()) texts.push_back(*text);
    }
    return texts;
}

// Given order, then every key of the map in code-point order; only keys of the map, each once.
template <class Map>
std::vector<std::string> completeOrder(const std::vector<std::string>& given, const Map& map) {
    std::vector<std::string> result;
    std::set<std::string, std::less<>> seen;
    // Takes an id only if the map has it and it was not taken before. With given = b, x, b and a
    // map holding a, b, c, the first loop takes b, and the second adds a and c, so the result is
    // b, a, c. Every key of the map is therefore migrated even when an order list omits it.
    const auto take = [&](const std::string& id) {
        if (map.find(id) != map.end() && seen.insert(id).second) result.push_back(id);
    };
    for (const auto& id : given) take(id);
    for (const auto& entry : map) take(entry.first);
    return result;
}

JSONValue stringArray(const std::vector<std::string>& texts) {
    Array array;
    array.reserve(texts.size());
    for (const auto& text : texts) array.emplace_back(text);
    return JSONValue(std::move(array));
}

// Values are stored as doubles, so switches such as "enable" are the numbers 0 and 1, not
// booleans. emplace keeps the first of two entries with the same key.
Object numbers(std::initializer_list<std::pair<const char*, double>> entries) {
    Object object;
    for (const auto& [key, value] : entries) object.emplace(key, JSONValue(value));
    return object;
}

JSONValue buildSeed() {
    Object eq = numbers({{"enable", 1}});
    // The equaliser names a default active id but carries no "eqProfiles" object. migrateProfile
    // keeps this id for such a profile, because its fallback is the same constant.
    eq.emplace("activeEqProfileId", JSONValue(eqDefaultProfileId));
    Object profile;
    profile.emplace("APO", numbers({{"enable", 1}}));
    profile.emplace("Rnnoise", numbers({{"enable", 1}}));
    profile.emplace("EqChain", std::move(eq));
    profile.emplace("noise_gate", numbers({{"enable", 1}, {"threshold_db", -50}, {"relative_threshold_enable", 1},
                                           {"relative_threshold_db", 7}, {"absolute_floor_db", -70},
                                           {"noise_track_ms", 1500}, {"attack_ms", 6}, {"release_ms", 195},
                                           {"attenuation_db", -20}, {"expansion_ratio", 2}, {"knee_db", 10},
                                           {"hysteresis_db", 3}, {"hold_ms", 200}, {"vad_influence", 0.5}}));
    profile.emplace("compressor", numbers({{"enable", 1}, {"threshold_db", -40}, {"ratio", 3.5}, {"knee_db", 2},
                                           {"attack_ms", 40}, {"release_ms", 60}, {"makeup_db", 2},
                                           {"rms_ms", 20}, {"sidechain_hpf_hz", 90}, {"link_channels", 1}}));
    profile.emplace("limiter", numbers({{"enable", 1}, {"ceiling_dbFs", -1}, {"attack_ms", 0.5},
                                        {"release_ms", 80}, {"lookahead_ms", 2}, {"knee_db", 2},
                                        {"threshold_db", -3}, {"makeup_db", 0}, {"output_trim_db", 0},
                                        {"true_peak_enable", 1}, {"adaptive_release", 0}, {"hold_ms", 0},
                                        {"max_gain_reduction_db", 24}, {"clip_guard_enable", 1}}));
    profile.emplace("de_popper", numbers({{"enable", 0}, {"trigger_db", -24}, {"relative_threshold_enable", 1},
                                          {"relative_threshold_db", 11}, {"absolute_floor_db", -72},
                                          {"voice_min_db", -62}, {"voice_track_ms", 550}, {"reduction_db", -16},
                                          {"low_band_hz", 180}, {"process_low_band_hz", 105}, {"attack_ms", 1},
                                          {"release_ms", 50}, {"hold_ms", 10}, {"low_band_mix", 0.55},
                                          {"transient_threshold_db", 9}, {"link_channels", 1}}));
    profile.emplace("de_esser", numbers({{"enable", 0}, {"threshold_db", -24}, {"relative_threshold_enable", 0},
                                         {"relative_threshold_db", 8}, {"absolute_floor_db", -60},
                                         {"voice_min_db", -62}, {"voice_track_ms", 650}, {"max_reduction_db", 10},
                                         {"split_hz", 5500}, {"center_hz", 7000}, {"bandwidth_q", 1.8},
                                         {"ratio", 4}, {"attack_ms", 2}, {"release_ms", 80}, {"mix", 1},
                                         {"link_channels", 1}}));
    profile.emplace("auto_gain", numbers({{"enable", 0}, {"target_voice_db", -42}, {"strength", 0.7},
                                          {"max_gain_db", 12}, {"min_gain_db", -12}, {"gain_up_ms", 1800},
                                          {"gain_down_ms", 250}, {"silence_return_ms", 3000}, {"hold_ms", 300},
                                          {"voice_confidence_threshold", 0.55}, {"noise_guard_db", -55},
                                          {"max_output_noise_db", -48}, {"peak_guard_db", -3},
                                          {"speech_low_hz", 120}, {"speech_high_hz", 6000},
                                          {"transient_reject_db", 8}, {"mix", 1}, {"link_channels", 1}}));
    profile.emplace("ir_reverb", numbers({{"enable", 0}, {"mix", 0.14}, {"tail_ms", 80}, {"pre_delay_ms", 8},
                                          {"decay", 0.38}, {"damping", 0.5}, {"density", 40}, {"width", 0.58},
                                          {"low_cut_hz", 160}, {"high_cut_hz", 7600}, {"output_trim_db", 0}}));
    profile.emplace("reverb_compressor",
                    numbers({{"enable", 0}, {"max_reduction_db", 9}, {"sensitivity", 0.55},
                             {"absolute_floor_db", -70.5}, {"tail_ms", 900}, {"attack_ms", 18},
                             {"release_ms", 190}, {"detector_low_hz", 220}, {"detector_high_hz", 7000},
                             {"low_preserve_hz", 180}, {"low_preserve_amount", 0.82}, {"high_damping_hz", 4200},
                             {"high_damping_db", 6}, {"voice_protect", 0.84}, {"artifact_smooth", 0.7},
                             {"amount", 1}, {"mix", 0.85}, {"link_channels", 1}}));
    return JSONValue(std::move(profile));
}

// widthKey is the member name under which the width is stored: the shelves use "s", the peaking
// bands "q". A band starts disabled and with 0 dB gain.
JSONValue band(const char* type, double freq, double order, const char* widthKey, double width) {
    Object object = numbers({{"enable", 0}, {"gainDb", 0}, {"freq", freq}, {"order", order}, {widthKey, width}});
    object.emplace("type", JSONValue(type));
    return JSONValue(std::move(object));
}

// Returns a copy of the object with one member added or replaced; the argument is left as it was.
// Anything that is no object counts as an empty one, so the result is an object with at least this
// member.
JSONValue withMember(const JSONValue& object, std::string key, JSONValue value) {
    Object copy = object.objectIf() ? *object.objectIf() : Object{};
    copy.insert_or_assign(std::move(key), std::move(value));
    return JSONValue(std::move(copy));
}

// Flattening follows the tree; trees this deep come from no input, and the bound keeps the
// recursion finite even for trees built in code.
constexpr std::size_t kFlattenDepthLimit = 4 * JSONValue::maxDepth;

// Walks depth first and appends one leaf per scalar, with array positions as path pieces. With the
// prefix /p, the value {"a": [5, 6], "b": 1} gives /p/a/0 = 5, /p/a/1 = 6 and /p/b = 1. Empty
// arrays and objects add nothing, so they cannot be told from absent ones in the list.
void flattenBelow(const JSONValue& value, const std::string& prefix, std::vector<Leaf>& into, std::size_t depth) {
    // Values below the limit are dropped without a sign to the caller.
    if (depth > kFlattenDepthLimit) return;
    if (const auto* array = value.arrayIf()) {
        for (std::size_t i = 0; i < array->size(); ++i) {
            flattenBelow((*array)[i], prefix + "/" + std::to_string(i), into, depth + 1);
        }
    } else if (const auto* object = value.objectIf()) {
        for (const auto& [key, child] : *object) flattenBelow(child, prefix + "/" + key, into, depth + 1);
    } else {
        // Null is neither array nor object, so it becomes a leaf too.
        into.push_back(Leaf{prefix, value});
    }
}

}  // namespace

bool isApoModule(std::string_view key) {
    return std::find(apoModules.begin(), apoModules.end(), key) != apoModules.end();
}

JSONValue seed() {
    // The static is built on the first call, and C++ guarantees that concurrent first calls build
    // it just once.
    static const JSONValue built = buildSeed();
    return built;  // values are immutable: sharing the tree is a copy
}

JSONValue defEqBands() {
    static const JSONValue built = JSONValue(Array{
        band("low_shelf", 100, 4, "s", 0.707),
        band("peaking", 350, 2, "q", 1.0),
        band("peaking", 650, 2, "q", 1.0),
        band("peaking", 2100, 2, "q", 1.0),
        band("peaking", 5100, 2, "q", 0.707),
        band("peaking", 7800, 2, "q", 0.707),
        band("high_shelf", 11000, 2, "s", 2.0),
    });
    return built;
}

// Checks the shape, settles an order and an active id in terms of the old ids, then leaves the
// re-keying to migrateProfiles. The order and active id may still name profiles that do not exist;
// migrateProfiles sorts that out.
std::optional<SeedResult> parseSeed(const JSONValue& seedValue) {
    const auto* profiles = member(seedValue, "profiles");
    if (profiles == nullptr || profiles->objectIf() == nullptr || profiles->objectIf()->empty()) return std::nullopt;
    Profiles map(profiles->objectIf()->begin(), profiles->objectIf()->end());

    std::vector<std::string> order = stringElements(seedValue, "profileOrder").value_or(std::vector<std::string>{});
    // A missing order, an empty one and one without any strings all end up as key order.
    if (order.empty()) {
        for (const auto& entry : map) order.push_back(entry.first);
    }
    // The map is not empty here, so the order has a first element by now. If that element or the
    // given id names no profile, migrateProfiles picks the first profile of the migrated order.
    std::string active = stringMember(seedValue, "activeProfile").value_or(order.empty() ? "" : order.front());

    auto migrated = migrateProfiles(map, order, active);
    return SeedResult{std::move(migrated.profiles), std::move(migrated.order), std::move(migrated.activeProfile)};
}

// Collects modes from the seed, makes sure the active one exists, completes each mode's members
// and only then re-keys them. Without a seed the result is a single mode named "My Profile" with
// empty bindings, whose "legacyKey" is "mode_default".
SeedResult parseShellSeed(const std::optional<JSONValue>& seedValue) {
    Profiles map;
    std::vector<std::string> order;
    std::string active = "mode_default";
    if (seedValue && seedValue->objectIf() && !seedValue->objectIf()->empty()) {
        if (const auto* profiles = member(*seedValue, "profiles"); profiles && profiles->objectIf()) {
            map = Profiles(profiles->objectIf()->begin(), profiles->objectIf()->end());
        }
        order = stringElements(*seedValue, "profileOrder").value_or(std::vector<std::string>{});
        if (auto wanted = stringMember(*seedValue, "activeProfile"); wanted && !wanted->empty()) active = *wanted;
    }
    // This step is what guarantees at least one mode: whatever id is active, the map has an entry
    // for it afterwards. It must come before the loop below and before the order is derived from
    // the map.
    if (map.find(active) == map.end()) {
        map.emplace(active, JSONValue(Object{{"name", JSONValue("My Profile")}, {"bindings", JSONValue(Object{})}}));
    }
    for (auto& [key, mode] : map) {
        // A mode that is no object is replaced by one holding just a name, taken from its key, and
        // empty bindings. From here on every entry of the map is an object, which the re-keying
        // loop depends on.
        Object fields = mode.objectIf() ? *mode.objectIf() : Object{};
        if (fields.find("name") == fields.end()) fields.emplace("name", JSONValue(key));
        if (fields.find("bindings") == fields.end()) fields.emplace("bindings", JSONValue(Object{}));
        mode = JSONValue(std::move(fields));
    }
    if (order.empty()) {
        for (const auto& entry : map) order.push_back(entry.first);
    }
    // An active mode the given order leaves out goes to the front. Other omitted modes are
    // appended later by completeOrder: modes a, b, c with order c and active b give b, c, a.
    if (std::find(order.begin(), order.end(), active) == order.end()) order.insert(order.begin(), active);

    SeedResult result;
    ProfileIdMap newIds;
    for (const auto& legacyId : completeOrder(order, map)) {
        const std::string newId = generateId();
        newIds.emplace(legacyId, newId);
        // Dereferenced without a test, since the loop above turned every mode into an object.
        Object fields = *map.at(legacyId).objectIf();
        fields.insert_or_assign("schemaVersion", JSONValue(runtimeSchemaVersion));
        fields.insert_or_assign("id", JSONValue(newId));
        // Overwrites any "legacyKey" the seed brought along, whereas migrateProfile keeps an
        // existing one.
        fields.insert_or_assign("legacyKey", JSONValue(legacyId));
        result.profiles.emplace(newId, JSONValue(std::move(fields)));
        result.order.push_back(newId);
    }
    const auto activeIt = newIds.find(active);
    result.activeProfile = activeIt != newIds.end() ? activeIt->second
                           : result.order.empty()  ? std::string()
                                                   : result.order.front();
    return result;
}

// Touches only profiles whose "EqChain" is an object with no usable "activeEqProfileId", where a
// missing, non-string or empty id counts as unusable. Ids, order and all other members stay as
// they are.
JSONValue normalizeSnapshot(const JSONValue& snapshot) {
    // root holds its own value, and the pointers taken below point into it, so it has to live
    // until the end of the function.
    const auto root = snapshot.valueAtPath("root");
    const auto* profiles = root ? member(*root, "profiles") : nullptr;
    if (profiles == nullptr || profiles->objectIf() == nullptr) return snapshot;

    // Profiles are addressed by key, not through a path made from the id: an id holding "/" (or
    // an empty id) would otherwise name some other node of the snapshot.
    Object repaired = *profiles->objectIf();
    bool changed = false;
    for (auto& [id, profile] : repaired) {
        const auto* eq = member(profile, "EqChain");
        if (eq == nullptr || eq->objectIf() == nullptr) continue;
        if (auto current = stringMember(*eq, "activeEqProfileId"); current && !current->empty()) continue;

        // The choice goes from the first entry of "eqProfilesOrder", through the smallest key of
        // "eqProfiles", to the built-in default id. An order of y, x picks y; with no usable order
        // and EQ profiles x and y it is x; with neither it is the default.
        std::string chosen(eqDefaultProfileId);
        const auto* order = member(*eq, "eqProfilesOrder");
        const auto* first = order && order->arrayIf() && !order->arrayIf()->empty() ? &order->arrayIf()->front()
                                                                                     : nullptr;
        const auto* eqProfiles = member(*eq, "eqProfiles");
        if (first != nullptr && first->stringIf() && !first->stringIf()->empty()) {
            chosen = *first->stringIf();
        } else if (eqProfiles && eqProfiles->objectIf() && !eqProfiles->objectIf()->empty()) {
            chosen = eqProfiles->objectIf()->begin()->first;  // smallest key in code-point order
        }
        // eq points into the profile being replaced. Both withMember calls finish before the
        // assignment, so the old tree is still there while it is read.
        profile = withMember(profile, "EqChain", withMember(*eq, "activeEqProfileId", JSONValue(chosen)));
        changed = true;
    }
    // Nothing to repair means the input is returned as it came, without rebuilding the objects
    // above the profiles.
    if (!changed) return snapshot;
    return withMember(snapshot, "root", withMember(*root, "profiles", JSONValue(std::move(repaired))));
}

// The schema version and id are always overwritten, because the id must match the key the caller
// stores the result under. A value that is no object has no place for these members and is
// returned unchanged.
JSONValue migrateEqProfile(const JSONValue& eqProfile, const std::string& legacyId, const std::string& runtimeId) {
    if (eqProfile.objectIf() == nullptr) return eqProfile;
    Object fields = *eqProfile.objectIf();
    fields.insert_or_assign("schemaVersion", JSONValue(runtimeSchemaVersion));
    fields.insert_or_assign("id", JSONValue(runtimeId));
    fields.emplace("legacyKey", JSONValue(legacyId));  // only when absent
    fields.emplace("name", JSONValue(legacyId));
    return JSONValue(std::move(fields));
}

// Stamps the profile's identity members, then re-keys the EQ profiles inside "EqChain" and
// rewrites the order and active id that refer to them. Those three members have to change
// together, as old ids mean nothing once the keys are new. A profile without an "EqChain" object
// gets only the identity members.
JSONValue migrateProfile(const JSONValue& profile, const std::string& legacyId, const std::string& runtimeId) {
    if (profile.objectIf() == nullptr) return profile;
    Object fields = *profile.objectIf();
    fields.insert_or_assign("schemaVersion", JSONValue(runtimeSchemaVersion));
    fields.insert_or_assign("id", JSONValue(runtimeId));
    fields.emplace("legacyKey", JSONValue(legacyId));
    fields.emplace("name", JSONValue(legacyId));

    const auto eqIt = fields.find("EqChain");
    if (eqIt != fields.end() && eqIt->second.objectIf() != nullptr) {
        Object eq = *eqIt->second.objectIf();
        const auto* eqProfilesValue = member(eqIt->second, "eqProfiles");
        // A named empty object, so that the reference below has something to bind to that lives as
        // long as it does.
        const Object noProfiles;
        const Object& eqProfiles =
            eqProfilesValue && eqProfilesValue->objectIf() ? *eqProfilesValue->objectIf() : noProfiles;

        // The order as the input gave it, still in old ids. It is kept apart from the completed
        // order because it alone decides what the new order lists.
        std::vector<std::string> received;
        if (auto listed = stringElements(eqIt->second, "eqProfilesOrder")) {
            received = std::move(*listed);
        } else {
            for (const auto& entry : eqProfiles) received.push_back(entry.first);
        }

        std::map<std::string, std::string> newIds;
        Object migrated;
        // Every EQ profile gets a new id, including those the order omits.
        for (const auto& legacyEqId : completeOrder(received, eqProfiles)) {
            const std::string newId = generateId();
            newIds.emplace(legacyEqId, newId);
            migrated.emplace(newId, migrateEqProfile(eqProfiles.at(legacyEqId), legacyEqId, newId));
        }
        // Translates the received order and drops ids that have no EQ profile. With EQ profiles a,
        // b, c and the order c, x, a, the new order holds the new ids of c and a, while b is kept
        // in "eqProfiles" without being listed.
        std::vector<std::string> newOrder;
        for (const auto& id : received) {
            if (const auto it = newIds.find(id); it != newIds.end()) newOrder.push_back(it->second);
        }

        std::string legacyActive;
        if (auto active = stringMember(eqIt->second, "activeEqProfileId")) {
            legacyActive = *active;
        } else if (!received.empty()) {
            legacyActive = received.front();
        }
        // Falls back in steps: the named EQ profile, then the first one of the received order,
        // then the default id. The last step covers an equaliser with no EQ profiles, whatever id
        // it named before.
        std::string newActive(eqDefaultProfileId);
        if (const auto it = newIds.find(legacyActive); it != newIds.end()) {
            newActive = it->second;
        } else if (!received.empty()) {
            if (const auto first = newIds.find(received.front()); first != newIds.end()) newActive = first->second;
        }

        eq.insert_or_assign("eqProfiles", JSONValue(std::move(migrated)));
        eq.insert_or_assign("eqProfilesOrder", stringArray(newOrder));
        eq.insert_or_assign("activeEqProfileId", JSONValue(newActive));
        // Has to come last: eqProfiles and the lookups above read from the tree that this
        // assignment replaces.
        eqIt->second = JSONValue(std::move(eq));
    }
    return JSONValue(std::move(fields));
}

// Re-keys every profile and keeps the old-to-new mapping for callers that hold other references to
// the old ids. Listed ids without a profile vanish and unlisted profiles go to the end, so the
// resulting order names each profile exactly once.
MigratedProfiles migrateProfiles(const Profiles& profiles, const std::vector<std::string>& order,
                                 const std::string& active) {
    MigratedProfiles result;
    for (const auto& legacyId : completeOrder(order, profiles)) {
        const std::string newId = generateId();
        result.profileIdMap.emplace(legacyId, newId);
        result.profiles.emplace(newId, migrateProfile(profiles.at(legacyId), legacyId, newId));
        result.order.push_back(newId);
    }
    const auto activeIt = result.profileIdMap.find(active);
    // An unknown active id gives way to the first profile; the id is empty only when there are no
    // profiles at all.
    result.activeProfile = activeIt != result.profileIdMap.end() ? activeIt->second
                           : result.order.empty()                ? std::string()
                                                                 : result.order.front();
    return result;
}

// The result has the four members that DeviceStateStore::restore reads: "rev", "activeProfile",
// "profileOrder" and "root". Other members of the old state, and members of its root other than
// "profiles", are not carried over.
std::optional<MigratedSnapshot> migrateLegacySnapshot(const JSONValue& legacy) {
    if (legacy.objectIf() == nullptr || legacy.objectIf()->empty()) return std::nullopt;
    const auto* root = member(legacy, "root");
    if (root == nullptr || root->objectIf() == nullptr || root->objectIf()->empty()) return std::nullopt;
    const auto* profilesValue = member(*root, "profiles");
    if (profilesValue == nullptr || profilesValue->objectIf() == nullptr || profilesValue->objectIf()->empty()) {
        return std::nullopt;
    }
    const Profiles profiles(profilesValue->objectIf()->begin(), profilesValue->objectIf()->end());

    std::vector<std::string> order = stringElements(legacy, "profileOrder").value_or(std::vector<std::string>{});
    if (order.empty()) {
        for (const auto& entry : profiles) order.push_back(entry.first);
    }
    const std::string active = stringMember(legacy, "activeProfile").value_or(order.empty() ? "" : order.front());

    auto migrated = migrateProfiles(profiles, order, active);
    // The revision is passed on unchecked, whatever its type; restore reduces it to a valid
    // number.
    const auto* rev = member(legacy, "rev");
    Object newProfiles(migrated.profiles.begin(), migrated.profiles.end());
    JSONValue snapshot(Object{
        {"rev", rev ? *rev : JSONValue(0)},
        {"activeProfile", JSONValue(migrated.activeProfile)},
        {"profileOrder", stringArray(migrated.order)},
        {"root", JSONValue(Object{{"profiles", JSONValue(std::move(newProfiles))}})},
    });
    return MigratedSnapshot{std::move(snapshot), std::move(migrated.profileIdMap)};
}

// Members that are no modules, such as "id", "name" or "legacyKey", yield no leaves. The profile
// id goes into the path as given, without escaping.
std::vector<Leaf> apoLeaves(const JSONValue& profile, const std::string& profileId) {
    std::vector<Leaf> leaves;
    const auto* object = profile.objectIf();
    if (object == nullptr) return leaves;
    for (const auto& [key, value] : *object) {
        if (isApoModule(key)) flattenBelow(value, "/profiles/" + profileId + "/" + key, leaves, 0);
    }
    return leaves;
}

void flatten(const JSONValue& value, const std::string& prefix, std::vector<Leaf>& into) {
    flattenBelow(value, prefix, into, 0);
}

std::string generateId() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind what has
    // arrived. An error ends it and leads to the fallback below, which fills all 16 bytes anew.
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < sizeof bytes) {
        std::random_device device;
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
    }
    // The high four bits of byte 6 become 4 and the low four stay random: 0xAB turns into 0x4B. In
    // byte 8 only the top two bits are fixed, so 0xFF turns into 0xBF and its first digit is one
    // of 8, 9, A, B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 hyphens make the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace vesk::agent::DefaultProfile
