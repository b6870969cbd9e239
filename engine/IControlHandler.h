#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ControlResult.h"

namespace vesk {

// One (APO path, value) change of a "setBatch", in request order.
using PathValueList = std::vector<std::pair<std::string, nlohmann::json>>;

// What a control session calls for "set", "setBatch" and "get". Paths are APO paths, already
// stripped of any profile prefix. Failures come back as a failed ControlResult, never as an
// exception.
class IControlHandler {
public:
    virtual ~IControlHandler() = default;
    virtual ControlResult onSet(const std::string& path, const nlohmann::json& value) = 0;
    virtual ControlResult onSetBatch(const PathValueList& changes) = 0;
    virtual ControlResult onGet(const std::string& path) = 0;
};

}  // namespace vesk
