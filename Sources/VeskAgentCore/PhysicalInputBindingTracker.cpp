/*
 * Remembers the UID last seen and reports whether the given descriptor differs from it;
 * hasObserved makes the first call report a change even for null, which would otherwise match the
 * empty currentUID.
 */
#include "PhysicalInputBindingTracker.h"

namespace vesk::agent {

bool PhysicalInputBindingTracker::update(const AudioDeviceDescriptor* descriptor) {
    const bool same = descriptor == nullptr ? !currentUID.has_value()
                                            : currentUID.has_value() && *currentUID == descriptor->uid;
    if (hasObserved && same) return false;
    hasObserved = true;
    if (descriptor == nullptr)
        currentUID.reset();
    else
        currentUID = descriptor->uid;
    return true;
}

bool PhysicalInputBindingTracker::update(const std::optional<AudioDeviceDescriptor>& descriptor) {
    return update(descriptor ? &*descriptor : nullptr);
}

}  // namespace vesk::agent
