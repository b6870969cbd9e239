#pragma once
#include "EndpointInfo.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::agent {

// Publishes a running agent's EndpointInfo as "agent-endpoint.json" in the support root, so that
// other local programs of the user can find it. The file carries the interface token, so it is
// the owner's alone from the moment it exists: it is created 0600 under a temporary name, filled
// and then renamed into place; no reader ever sees it wider or half written. Stateless.
class EndpointDiscovery {
public:
    using Path = std::filesystem::path;
    static constexpr const char* kFileName = "agent-endpoint.json";

    // <support root>/agent-endpoint.json
    static Path defaultFileURL();

    // Pretty-printed JSON with sorted keys, replacing an earlier file. False, with the reason in
    // `error` when given, when the folder cannot be made, the file cannot be created owner-only,
    // or it cannot be written; nothing is published then.
    static bool write(const EndpointInfo& info, const std::optional<Path>& to = std::nullopt,
                      std::string* error = nullptr);
    // None (with the reason) for a missing or unreadable file, malformed JSON or a missing or
    // mistyped member.
    static std::optional<EndpointInfo> read(const std::optional<Path>& from = std::nullopt,
                                            std::string* error = nullptr);
    // Deletes the file; a missing file or any other failure is ignored.
    static void removeFile(const std::optional<Path>& at = std::nullopt);
};

}  // namespace vesk::agent
