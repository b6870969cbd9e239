#pragma once
#include "JSONValue.h"

#include <string>

namespace vesk::agent {

// The outcome of one engine request as the agent sees it: the value the engine answered, or the
// error code and message it (or the bridge itself) gave.
struct ControlResult {
    bool ok = false;
    JSONValue value;
    std::string errorCode;
    std::string errorMessage;

    static ControlResult Ok(JSONValue value) { return {true, std::move(value), {}, {}}; }
    static ControlResult Err(std::string code, std::string message) {
        return {false, JSONValue(), std::move(code), std::move(message)};
    }

    friend bool operator==(const ControlResult&, const ControlResult&) = default;
};

}  // namespace vesk::agent
