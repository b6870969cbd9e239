#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vesk {

// The outcome of one control request. On the socket it becomes "result" {"value","appliedValue"}
// when ok, else "error" {"code","message"}.
class ControlResult {
public:
    bool ok = false;
    nlohmann::json value;  // null on failure
    std::string code;      // "ERR_..." on failure, empty on success
    std::string message;   // empty on success

    static ControlResult Ok(nlohmann::json value)
    {
        ControlResult r;
        r.ok = true;
        r.value = std::move(value);
        return r;
    }

    static ControlResult Fail(std::string code, std::string message)
    {
        ControlResult r;
        r.code = std::move(code);
        r.message = std::move(message);
        return r;
    }
};

}  // namespace vesk
