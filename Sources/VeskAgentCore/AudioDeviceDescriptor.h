#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::agent {

// One audio device as the agent sees it. Enumeration leaves the USB ids absent.
struct AudioDeviceDescriptor {
    std::string uid;
    std::string name;  // the UID when the device reports no name
    bool isInput = false;
    std::optional<std::int64_t> vendorId;
    std::optional<std::int64_t> productId;
    friend bool operator==(const AudioDeviceDescriptor&, const AudioDeviceDescriptor&) = default;
};

}  // namespace vesk::agent
