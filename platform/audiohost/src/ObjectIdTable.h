// The host's object ids: one per key (a device UID, a stream of it, a plug-in object), stable for as
// long as the map file in the server folder is kept, and never handed out twice.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

#include <filesystem>
#include <map>
#include <string>

namespace vesk::audiohost {

class ObjectIdTable {
public:
    static constexpr AudioObjectID kFirstId = 2;  // 0 is unknown, 1 the system object

    // Loads the map from `file` when given; an unreadable or damaged file starts a fresh map.
    explicit ObjectIdTable(std::filesystem::path file);

    // The id of `key`, assigned (and saved) on first use.
    AudioObjectID idFor(const std::string& key);

    static constexpr const char* kFileName = "object-ids.json";

private:
    void save() const;

    std::filesystem::path file_;
    std::map<std::string, AudioObjectID> ids_;
    AudioObjectID next_ = kFirstId;
};

}  // namespace vesk::audiohost
