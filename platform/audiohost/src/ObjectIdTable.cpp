/*
 * Keeps a map from keys to object ids in memory and mirrors it to a JSON file. The constructor
 * restores the map and the counter; idFor takes the next number for a new key and saves at once.
 * With an empty path nothing is read or written.
 */
#include "ObjectIdTable.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::audiohost {

ObjectIdTable::ObjectIdTable(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    auto ids = j.find("ids");
    auto next = j.find("next");
    if (ids == j.end() || !ids->is_object() || next == j.end() || !next->is_number_unsigned()) return;
    for (auto it = ids->begin(); it != ids->end(); ++it) {
        if (!it->is_number_unsigned()) continue;
        const auto id = it->get<uint64_t>();
        // The upper limit keeps the id + 1 below from wrapping. A bad entry is skipped on its own.
        if (id < kFirstId || id > 0xFFFFFFF0u) continue;
        ids_[it.key()] = AudioObjectID(id);
        // Ids 2 and 5 give 6 here; a saved counter of 9 then raises it to 9.
        next_ = std::max<AudioObjectID>(next_, AudioObjectID(id) + 1);
    }
    // The saved counter also covers ids of objects that have since vanished from the map.
    next_ = std::max<AudioObjectID>(next_, AudioObjectID(std::min<uint64_t>(next->get<uint64_t>(), 0xFFFFFFF0u)));
}

AudioObjectID ObjectIdTable::idFor(const std::string& key) {
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const AudioObjectID id = next_++;
    ids_.emplace(key, id);
    // A failed save is not reported; the id still holds for this run.
    save();
    return id;
}

void ObjectIdTable::save() const {
    if (file_.empty()) return;
    nlohmann::json j;
    j["next"] = next_;
    j["ids"] = nlohmann::json::object();
    for (const auto& [key, id] : ids_) j["ids"][key] = id;
    // Written beside the file and renamed over it, so a crash leaves the old map or the new one.
    const auto tmp = file_.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << j.dump(2) << '\n';
        // A failed write returns before the rename, so the old map stays in place.
        if (!out.flush()) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file_, ec);
}

}  // namespace vesk::audiohost
