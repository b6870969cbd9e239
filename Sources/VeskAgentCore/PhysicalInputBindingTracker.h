#pragma once
#include "AudioDeviceDescriptor.h"

#include <optional>
#include <string>

namespace vesk::agent {

// Tells its owner when the physical input it is bound to has changed: another UID, a device
// appearing or going away. A plain value without a lock, called by one owner at a time.
struct PhysicalInputBindingTracker {
    bool hasObserved = false;
    std::optional<std::string> currentUID;

    // True on the first call and whenever the UID differs from the last one seen (none counts).
    bool update(const std::optional<AudioDeviceDescriptor>& descriptor);
    bool update(const AudioDeviceDescriptor* descriptor);
};

}  // namespace vesk::agent
