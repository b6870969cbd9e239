#pragma once
#include "JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::agent {

// Where and how to reach a running agent: the WebSocket port on loopback, the interface token a
// WebSocket client must present, the static HTTP server's base URL ("http://127.0.0.1:<port>",
// no trailing slash) and the application's process id.
class EndpointInfo {
public:
    EndpointInfo(std::uint16_t wsPort, std::string token, std::string httpBase, std::int32_t pid)
        : wsPort_(wsPort), token_(std::move(token)), httpBase_(std::move(httpBase)), pid_(pid) {}

    std::uint16_t wsPort() const noexcept { return wsPort_; }
    const std::string& token() const noexcept { return token_; }
    const std::string& httpBase() const noexcept { return httpBase_; }
    std::int32_t pid() const noexcept { return pid_; }

    // {"httpBase","pid","token","wsPort"}
    JSONValue toJSON() const;
    // The same form; unknown members are ignored. None when a member is missing, of another kind,
    // or a number that is not a whole value in its field's range.
    static std::optional<EndpointInfo> fromJSON(const JSONValue& value);

    friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;

private:
    std::uint16_t wsPort_;
    std::string token_;
    std::string httpBase_;
    std::int32_t pid_;
};

}  // namespace vesk::agent
