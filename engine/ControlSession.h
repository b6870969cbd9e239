#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "IControlHandler.h"

namespace vesk {

// Turns a studio path "/profiles/<id>/module/key" into the APO path "module/key"; strips a single
// leading "/" from any other path. "/profiles/<id>" alone gives the empty text.
std::string NormalizeStudioPathToApo(const std::string& path);

// Whether a JSON text nests arrays and objects deeper than `limit`. Copying, printing or
// destroying such a value recurses once per level, so a deep value could exhaust a thread's stack.
bool JsonNestingExceeds(std::string_view text, std::size_t limit);

// The protocol state of one control connection: handshake, requests, events. Not thread-safe;
// the server calls it under its session mutex.
class ControlSession {
public:
    enum State : int { kNone = 0, kNegotiated = 1, kEstablished = 2 };
    static constexpr int kSchemaVersion = 2;
    static constexpr std::size_t kMaxNestingDepth = 512;

    using SendFunction = std::function<void(const std::string& line)>;

    ControlSession(IControlHandler* handler, SendFunction send);

    // One received line, without its line feed.
    void onLine(const std::string& line);
    void handleRequest(const nlohmann::json& message);
    void send(const nlohmann::json& message);
    // requestId is added only when present and not null.
    void sendError(const std::string& code, const std::string& message, const std::optional<nlohmann::json>& requestId);
    // Sent only once the session is established; otherwise dropped.
    void pushEvent(const std::string& name, const nlohmann::json& payload);
    // The text of an event message, without its line feed.
    static std::string eventLine(const std::string& name, const nlohmann::json& payload);

    int state() const { return state_; }

private:
    void sendResponse(ControlResult result, const std::optional<nlohmann::json>& requestId);

    IControlHandler* handler_;
    SendFunction send_;
    int state_ = kNone;
    int negotiations_ = 0;
};

}  // namespace vesk
