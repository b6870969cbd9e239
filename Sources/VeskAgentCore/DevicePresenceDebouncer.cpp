#include "DevicePresenceDebouncer.h"

#include <limits>

namespace vesk::agent {

DevicePresenceDebouncer::Event DevicePresenceDebouncer::poll(bool present, double now) {
    if (present) {
        // Saturate: a device present for a very long time must not wrap into "not yet confirmed".
        if (consecutivePresent_ < std::numeric_limits<int>::max()) ++consecutivePresent_;
        lastPresentTime_ = now;
        if (!committedPresent_ && consecutivePresent_ >= confirmCount_) {
            committedPresent_ = true;
            return Event::connected;
        }
        return Event::none;
    }
    consecutivePresent_ = 0;
    if (committedPresent_ && now - lastPresentTime_ >= graceSeconds_) {
        committedPresent_ = false;
        return Event::disconnected;
    }
    return Event::none;
}

}  // namespace vesk::agent
