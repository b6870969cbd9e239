#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::agent {

// One audio device as the agent sees it. Enumeration fills uid, name and isInput; the USB ids are
// left absent by enumeration and exist for callers that know them.
struct AudioDeviceDescriptor {
    std::string uid;
    std::string name;  // the UID when the device reports no name
    bool isInput = false;  // at least one input stream
    std::optional<std::int64_t> vendorId;
    std::optional<std::int64_t> productId;

    friend bool operator==(const AudioDeviceDescriptor&, const AudioDeviceDescriptor&) = default;
};

}  // namespace vesk::agent
