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

// The tab and the Unicode space separators; line breaks do not count.
bool isBlank(char32_t c) {
    return c == U'\t' || c == U' ' || c == U'\u00A0' || c == U'\u1680' || (c >= U'\u2000' && c <= U'\u200A') ||
           c == U'\u202F' || c == U'\u205F' || c == U'\u3000';
}

// True when nothing but blanks is left after trimming. Bytes that are no UTF-8 count as text.
bool isBlankText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!isBlank(c)) return false;
        i += length;
    }
    return true;
}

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

bool isPresetMarked(const JSONValue& value) {
    const auto* preset = findMember(value, "isPreset");
    return preset && AgentRouter::isTruthy(*preset);
}

}  // namespace

// -- device profiles -------------------------------------------------------------------------

AgentRouter::Replies AgentRouter::setProfile(const Request& request) {
    const auto profile = request.text("profile");
    if (!profile || !store_->setActiveProfile(*profile)) return {setAck(request, false)};
    deviceActiveChanged();
    return {stateMessage()};
}

AgentRouter::Replies AgentRouter::addProfile(const Request& request) {
    return request.text("page") == "shell" ? addShellMode(request) : addDeviceProfile(request);
}

AgentRouter::Replies AgentRouter::addDeviceProfile(const Request& request) {
    const auto given = request.text("profile");
    const std::string id = given ? *given : uniqueProfileName("My Scene");
    // The id becomes a store path piece, an engine path and a folder name: refused before any write.
    if (!ProfileId::isPlain(id)) return {setAck(request, false), stateMessage()};

    JSONValue profile = store_->get("/profiles/Default").value_or(DefaultProfile::seed());
    profile = profile.settingAtPath(JSONValue(0), "isPreset");
    const bool added = store_->addProfile(id, std::move(profile));
    if (added) {
        store_->setActiveProfile(id);
        deviceActiveChanged();
    }
    return {setAck(request, added, added ? std::optional<JSONValue>(id) : std::nullopt), stateMessage()};
}

AgentRouter::Replies AgentRouter::copyProfile(const Request& request) {
    const auto source = request.text("profile");
    if (!source) return {setAck(request, false)};
    const auto given = request.text("newProfile");
    const std::string target = given ? *given : *source + "-copy-" + std::to_string(store_->rev() + 1);
    const bool copied =
        ProfileId::isPathPiece(*source) && ProfileId::isPlain(target) && store_->copyProfile(*source, target);
    if (copied) {
        store_->set(profilePath(target) + "/isPreset", JSONValue(0));
        store_->setActiveProfile(target);
        deviceActiveChanged();
    }
    return {setAck(request, copied, copied ? std::optional<JSONValue>(target) : std::nullopt), stateMessage()};
}

AgentRouter::Replies AgentRouter::deleteProfile(const Request& request) {
    const auto profile = request.text("profile");
    if (!profile) return {setAck(request, false)};

    if (request.text("page") == "shell") {
        const bool deleted = shellModeStore_->deleteProfile(*profile);
        if (deleted) applyActiveModeToDevice();  // the store has chosen another active mode
        return {setAck(request, deleted), shellStateMessage()};
    }

    // The preset check reads through a path, so the id must name exactly one profile.
    if (!ProfileId::isPathPiece(*profile)) return {setAck(request, false), stateMessage()};
    if (const auto preset = store_->get(profilePath(*profile) + "/isPreset"); preset && isTruthy(*preset)) {
        return {setAck(request, false)};
    }
    const bool deleted = store_->deleteProfile(*profile);
    if (deleted) deviceActiveChanged();  // the store has chosen another active profile
    return {setAck(request, deleted), stateMessage()};
}

std::string AgentRouter::uniqueProfileName(const std::string& base) const {
    const auto order = store_->profileOrder();
    return uniqueForm(base, {order.begin(), order.end()});
}

// -- EQ profiles -----------------------------------------------------------------------------

AgentRouter::Replies AgentRouter::deleteEqProfile(const Request& request) {
    const auto target = eqTarget(request.member("args"));
    if (!target) return {setAck(request, false)};
    const std::string chainPath = profilePath(target->profile) + "/EqChain";
    const auto chain = store_->get(chainPath);
    if (!chain || !chain->objectIf()) return {setAck(request, false)};

    const auto* profilesMember = findMember(*chain, "eqProfiles");
    Object profiles = profilesMember && profilesMember->objectIf() ? *profilesMember->objectIf() : Object{};
    std::vector<std::string> order;
    if (const auto* orderMember = findMember(*chain, "eqProfilesOrder"); orderMember && orderMember->arrayIf()) {
        for (const auto& entry : *orderMember->arrayIf()) {
            if (entry.stringIf()) order.push_back(*entry.stringIf());
        }
    }
    const auto removed = profiles.find(target->eqProfile);
    // Presets stay, and the last entry of the order stays.
    if (removed == profiles.end() || isPresetMarked(removed->second) || order.size() < 2) {
        return {setAck(request, false)};
    }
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
    if (!target) return {setAck(request, false)};
    const std::string eqPath = profilePath(target->profile) + "/EqChain/eqProfiles/" + target->eqProfile;
    const auto eqProfile = store_->get(eqPath);
    if (!eqProfile || !eqProfile->objectIf()) return {setAck(request, false)};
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
    const bool added = shellModeStore_->addProfile(id, std::move(mode));
    // The new mode binds nothing yet, so the device keeps its profile.
    if (added) shellModeStore_->setActiveProfile(id);
    return {setAck(request, added, added ? std::optional<JSONValue>(id) : std::nullopt), shellStateMessage()};
}

AgentRouter::Replies AgentRouter::setProfileName(const Request& request) {
    const auto profile = request.text("profile");
    const auto name = request.text("newProfile");
    if (request.text("page") != "shell" || !profile || !name || isBlankText(*name)) return {setAck(request, false)};
    // "a/bindings" would otherwise rename a member inside mode "a".
    if (!ProfileId::isPathPiece(*profile) || !shellModeStore_->get(profilePath(*profile))) {
        return {setAck(request, false)};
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
    shellModeStore_->setBatch({Change{profilePath(mode) + "/bindings/" + key,
                                      JSONValue(Object{{"sceneProfileId", sceneId}, {"sceneProfileName", sceneId}})}});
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
