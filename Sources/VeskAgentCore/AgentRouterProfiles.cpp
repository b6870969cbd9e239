// The router's profile operations: device profiles (scenes) and their EQ profiles in the device
// store, shell modes in the shell-mode store, and the binding between the two.
#include "AgentRouter.h"
#include "DefaultProfile.h"
#include "Log.h"
#include "ProfileId.h"

#include <algorithm>
#include <set>

namespace vesk::agent {

namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

std::string profilePath(const std::string& id) { return "/profiles/" + id; }

// B when free, else the first of "B (1)", "B (2)", ... that is free.
std::string uniqueForm(const std::string& base, const std::set<std::string, std::less<>>& taken) {
    if (taken.count(base) == 0) return base;
    for (std::size_t n = 1;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (taken.count(candidate) == 0) return candidate;
    }
}

const JSONValue* findMember(const JSONValue& value, std::string_view key) {
    const auto* members = value.objectIf();
    if (members == nullptr) return nullptr;
    const auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

constexpr std::string_view eqTargetNeeded = "args needs profile and eqProfile";

struct EqTarget {
    std::string profile;
    std::string eqProfile;
};

// "args": {"profile","eqProfile"}, both single path pieces, so they name one profile and one of
// its EQ profiles and nothing nested inside them.
std::optional<EqTarget> eqTarget(const JSONValue* args) {
    if (args == nullptr) return std::nullopt;
    const auto* profile = findMember(*args, "profile");
    const auto* eqProfile = findMember(*args, "eqProfile");
    if (!profile || !profile->stringIf() || !eqProfile || !eqProfile->stringIf()) return std::nullopt;
    if (!ProfileId::isPathPiece(*profile->stringIf()) || !ProfileId::isPathPiece(*eqProfile->stringIf())) {
        return std::nullopt;
    }
    return EqTarget{*profile->stringIf(), *eqProfile->stringIf()};
}

// A mode's binding of the device with this key to a scene, in the form the shell-mode files keep.
Change bindingChange(const std::string& mode, const std::string& key, const std::string& sceneId) {
    return Change{profilePath(mode) + "/bindings/" + key,
                  JSONValue(Object{{"sceneProfileId", sceneId}, {"sceneProfileName", sceneId}})};
}

bool isPresetMarked(const JSONValue& value) {
    const auto* preset = findMember(value, "isPreset");
    return preset && AgentRouter::isTruthy(*preset);
}

}  // namespace

// -- device profiles -------------------------------------------------------------------------

AgentRouter::Replies AgentRouter::setProfile(const Request& request) {
    const auto profile = request.text("profile");
    if (!profile) return {refused(request, RefusalCode::badRequest, "profile must be text")};
    if (!store_->setActiveProfile(*profile)) return {noSuchProfile(request)};
    deviceActiveChanged();
    return {stateMessage()};
}

AgentRouter::Replies AgentRouter::addProfile(const Request& request) {
    return request.text("page") == "shell" ? addShellMode(request) : addDeviceProfile(request);
}

// The id becomes a store path piece, an engine path, a folder name and part of log lines:
// refused before any write.
std::optional<JSONValue> AgentRouter::newNameRefusal(const Request& request, const std::string& id) const {
    switch (ProfileId::newIdProblem(id)) {
        case ProfileId::Problem::notPlain: return refused(request, RefusalCode::badRequest, "invalid profile id");
        case ProfileId::Problem::tooLong:
            return refused(request, RefusalCode::nameTooLong,
                           "name longer than " + std::to_string(ProfileId::maxCharacters) + " characters");
        case ProfileId::Problem::none: break;
    }
    if (store_->get(profilePath(id))) return refused(request, RefusalCode::duplicateName, "a profile with this name exists");
    return std::nullopt;
}

AgentRouter::Replies AgentRouter::addDeviceProfile(const Request& request) {
    const auto* given = request.member("profile");
    // A name that is there but no text is a mistake, not a wish for the default name.
    if (given && !given->stringIf()) return {refused(request, RefusalCode::badRequest, "profile must be text"), stateMessage()};
    const std::string id = given ? *given->stringIf() : uniqueProfileName("My Scene");
    if (auto refusal = newNameRefusal(request, id)) return {std::move(*refusal), stateMessage()};

    JSONValue profile = store_->get("/profiles/Default").value_or(DefaultProfile::seed());
    profile = profile.settingAtPath(JSONValue(0), "isPreset");
    // Taken since the check above (the check does not hold the store's lock).
    if (!store_->addProfile(id, std::move(profile))) {
        return {refused(request, RefusalCode::duplicateName, "a profile with this name exists"), stateMessage()};
    }
    store_->setActiveProfile(id);
    deviceActiveChanged();
    return {setAck(request, true, JSONValue(id)), stateMessage()};
}

AgentRouter::Replies AgentRouter::copyProfile(const Request& request) {
    const auto source = request.text("profile");
    if (!source) return {refused(request, RefusalCode::badRequest, "profile must be text")};
    const auto* given = request.member("newProfile");
    if (given && !given->stringIf()) {
        return {refused(request, RefusalCode::badRequest, "newProfile must be text"), stateMessage()};
    }
    // The source names exactly one profile ("../x" names none).
    if (!ProfileId::isPathPiece(*source) || !store_->get(profilePath(*source))) {
        return {noSuchProfile(request), stateMessage()};
    }
    // A generated name is shortened to fit, never refused for its length.
    const std::string target =
        given ? *given->stringIf()
              : ProfileId::fittingWithSuffix(*source, "-copy-" + std::to_string(store_->rev() + 1));
    if (auto refusal = newNameRefusal(request, target)) return {std::move(*refusal), stateMessage()};
    if (!store_->copyProfile(*source, target)) {
        return {refused(request, RefusalCode::duplicateName, "a profile with this name exists"), stateMessage()};
    }
    store_->set(profilePath(target) + "/isPreset", JSONValue(0));
    store_->setActiveProfile(target);
    deviceActiveChanged();
    return {setAck(request, true, JSONValue(target)), stateMessage()};
}

AgentRouter::Replies AgentRouter::deleteProfile(const Request& request) {
    const auto profile = request.text("profile");
    if (!profile) return {refused(request, RefusalCode::badRequest, "profile must be text")};

    if (request.text("page") == "shell") {
        if (!shellModeStore_->deleteProfile(*profile)) return {noSuchProfile(request), shellStateMessage()};
        applyActiveModeToDevice();  // the store has chosen another active mode
        return {setAck(request, true), shellStateMessage()};
    }

    // The preset check reads through a path, so the id must name exactly one profile.
    if (!ProfileId::isPathPiece(*profile)) return {noSuchProfile(request), stateMessage()};
    if (const auto preset = store_->get(profilePath(*profile) + "/isPreset"); preset && isTruthy(*preset)) {
        return {refused(request, RefusalCode::presetProtected, "presets stay")};
    }
    // The device always has a profile to be on. Requests run one at a time, and only they delete.
    const auto order = store_->profileOrder();
    if (order.size() < 2 && std::find(order.begin(), order.end(), *profile) != order.end()) {
        return {refused(request, RefusalCode::badRequest, "the last profile stays"), stateMessage()};
    }
    if (!store_->deleteProfile(*profile)) return {noSuchProfile(request), stateMessage()};
    rebindModesNaming(*profile);
    deviceActiveChanged();  // the store has chosen another active profile
    return {setAck(request, true), stateMessage()};
}

std::string AgentRouter::uniqueProfileName(const std::string& base) const {
    const auto order = store_->profileOrder();
    return uniqueForm(base, {order.begin(), order.end()});
}

// -- EQ profiles -----------------------------------------------------------------------------

AgentRouter::Replies AgentRouter::deleteEqProfile(const Request& request) {
    const auto target = eqTarget(request.member("args"));
    if (!target) return {refused(request, RefusalCode::badRequest, eqTargetNeeded)};
    const std::string chainPath = profilePath(target->profile) + "/EqChain";
    const auto chain = store_->get(chainPath);
    if (!chain || !chain->objectIf()) return {noSuchProfile(request)};

    const auto* profilesMember = findMember(*chain, "eqProfiles");
    Object profiles = profilesMember && profilesMember->objectIf() ? *profilesMember->objectIf() : Object{};
    std::vector<std::string> order;
    if (const auto* orderMember = findMember(*chain, "eqProfilesOrder"); orderMember && orderMember->arrayIf()) {
        for (const auto& entry : *orderMember->arrayIf()) {
            if (entry.stringIf()) order.push_back(*entry.stringIf());
        }
    }
    const auto removed = profiles.find(target->eqProfile);
    if (removed == profiles.end()) return {refused(request, RefusalCode::profileNotFound, "no such EQ profile")};
    if (isPresetMarked(removed->second)) return {refused(request, RefusalCode::presetProtected, "presets stay")};
    if (order.size() < 2) return {refused(request, RefusalCode::badRequest, "the last EQ profile stays")};
    profiles.erase(removed);
    std::erase(order, target->eqProfile);

    const auto* activeMember = findMember(*chain, "activeEqProfileId");
    std::string active = activeMember && activeMember->stringIf() ? *activeMember->stringIf() : std::string();
    if (active == target->eqProfile) active = order.empty() ? std::string() : order.front();

    Array orderArray(order.begin(), order.end());
    store_->setBatch({Change{chainPath + "/eqProfiles", JSONValue(std::move(profiles))},
                      Change{chainPath + "/eqProfilesOrder", JSONValue(std::move(orderArray))},
                      Change{chainPath + "/activeEqProfileId", JSONValue(active)}});
    if (target->profile == store_->activeProfile()) notifyActiveProfileChanged();
    return {setAck(request, true), stateMessage()};
}

AgentRouter::Replies AgentRouter::resetEqProfile(const Request& request) {
    const auto target = eqTarget(request.member("args"));
    if (!target) return {refused(request, RefusalCode::badRequest, eqTargetNeeded)};
    const std::string eqPath = profilePath(target->profile) + "/EqChain/eqProfiles/" + target->eqProfile;
    const auto eqProfile = store_->get(eqPath);
    if (!eqProfile || !eqProfile->objectIf()) return {refused(request, RefusalCode::profileNotFound, "no such EQ profile")};
    // A preset is acknowledged and left as it is.
    if (isPresetMarked(*eqProfile)) return {setAck(request, true), stateMessage()};

    store_->set(eqPath + "/bands", DefaultProfile::defEqBands());
    if (target->profile == store_->activeProfile()) notifyActiveProfileChanged();
    return {setAck(request, true), stateMessage()};
}

// -- shell modes -----------------------------------------------------------------------------

AgentRouter::Replies AgentRouter::addShellMode(const Request& request) {
    const std::string id = DefaultProfile::generateId();
    JSONValue mode(Object{{"schemaVersion", JSONValue(DefaultProfile::runtimeSchemaVersion)},
                          {"id", id},
                          {"legacyKey", "mode_default"},
                          {"name", uniqueModeName("My Profile")},
                          {"bindings", JSONValue(Object{})}});
    if (!shellModeStore_->addProfile(id, std::move(mode))) {
        return {refused(request, RefusalCode::internal, "mode not added"), shellStateMessage()};
    }
    // The new mode binds nothing yet, so the device keeps its profile.
    shellModeStore_->setActiveProfile(id);
    return {setAck(request, true, JSONValue(id)), shellStateMessage()};
}

AgentRouter::Replies AgentRouter::setProfileName(const Request& request) {
    const auto profile = request.text("profile");
    const auto name = request.text("newProfile");
    if (request.text("page") != "shell" || !profile || !name) {
        return {refused(request, RefusalCode::badRequest, "setProfileName needs page shell, profile and newProfile")};
    }
    if (ProfileId::isBlankText(*name)) return {refused(request, RefusalCode::emptyName, "the name is empty")};
    // "a/bindings" would otherwise rename a member inside mode "a".
    if (!ProfileId::isPathPiece(*profile) || !shellModeStore_->get(profilePath(*profile))) {
        return {noSuchProfile(request)};
    }
    // Two modes of one name would be two rows nobody can tell apart.
    if (const auto current = shellModeStore_->get(profilePath(*profile) + "/name");
        (!current || *current != JSONValue(*name)) && uniqueModeName(*name) != *name) {
        return {refused(request, RefusalCode::duplicateName, "a mode with this name exists")};
    }
    shellModeStore_->set(profilePath(*profile) + "/name", JSONValue(*name));
    return {setAck(request, true, JSONValue(*name)), shellStateMessage()};
}

std::string AgentRouter::uniqueModeName(const std::string& base) const {
    const JSONValue shell = shellModeStore_->fullState();  // order and modes from one read
    std::set<std::string, std::less<>> taken;
    const auto* order = findMember(shell, "profileNames");
    const auto* modes = findMember(shell, "profiles");
    if (order && order->arrayIf() && modes) {
        for (const auto& id : *order->arrayIf()) {
            if (!id.stringIf()) continue;
            const auto* mode = findMember(*modes, *id.stringIf());
            const auto* name = mode ? findMember(*mode, "name") : nullptr;
            if (name && name->stringIf()) taken.insert(*name->stringIf());
        }
    }
    return uniqueForm(base, taken);
}

// -- binding between shell modes and device profiles ------------------------------------------

void AgentRouter::deviceActiveChanged() {
    writeBindingForActiveMode(store_->activeProfile());
    notifyActiveProfileChanged();
}

void AgentRouter::writeBindingForActiveMode(const std::string& sceneId) {
    const std::string mode = shellModeStore_->activeProfile();
    if (mode.empty()) return;
    const std::string key = deviceKey();
    // An empty key would replace the whole "bindings" object; a slash would nest the binding.
    if (!ProfileId::isPathPiece(mode) || !ProfileId::isPathPiece(key)) {
        Log::warn("设备键或模式无效，未写入绑定: " + key);
        return;
    }
    shellModeStore_->setBatch({bindingChange(mode, key, sceneId)});
}

// Modes that bound a deleted scene follow the device to the scene it is on now; left as they
// were, they would name nothing, and silently bind a later scene made with the same id.
void AgentRouter::rebindModesNaming(const std::string& deletedScene) {
    const std::string key = deviceKey();
    const std::string scene = store_->activeProfile();
    if (!ProfileId::isPathPiece(key) || scene.empty()) return;
    const JSONValue shell = shellModeStore_->fullState();
    const auto* modes = findMember(shell, "profiles");
    if (modes == nullptr || modes->objectIf() == nullptr) return;
    std::vector<Change> changes;
    for (const auto& [mode, value] : *modes->objectIf()) {
        const auto bound = value.valueAt({"bindings", key, "sceneProfileId"});
        if (ProfileId::isPathPiece(mode) && bound && bound->stringIf() && *bound->stringIf() == deletedScene) {
            changes.push_back(bindingChange(mode, key, scene));
        }
    }
    if (!changes.empty()) shellModeStore_->setBatch(std::move(changes));
}

void AgentRouter::applyActiveModeToDevice() {
    const std::string mode = shellModeStore_->activeProfile();
    const std::string key = deviceKey();
    if (!ProfileId::isPathPiece(mode) || !ProfileId::isPathPiece(key)) return;
    const auto scene = shellModeStore_->get(profilePath(mode) + "/bindings/" + key + "/sceneProfileId");
    if (!scene || !scene->stringIf() || !ProfileId::isPathPiece(*scene->stringIf())) return;
    if (!store_->get(profilePath(*scene->stringIf()))) return;
    if (store_->setActiveProfile(*scene->stringIf())) notifyActiveProfileChanged();
}

}  // namespace vesk::agent
