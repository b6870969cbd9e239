#pragma once
#include <memory>

namespace vesk::agent {

// Turns a stream of presence samples into connection events: a device counts as connected after
// confirmCount present samples in a row, and as gone once graceSeconds pass without one. Times are
// seconds on any monotonic scale the caller chooses. Owned and called by one owner at a time.
class DevicePresenceDebouncer {
public:
    enum class Event { none, connected, disconnected };

    DevicePresenceDebouncer(int confirmCount, double graceSeconds)
        : confirmCount_(confirmCount), graceSeconds_(graceSeconds) {}

    Event poll(bool present, double now);
    bool committedPresent() const { return committedPresent_; }

private:
    const int confirmCount_;
    const double graceSeconds_;
    bool committedPresent_ = false;
    int consecutivePresent_ = 0;
    double lastPresentTime_ = 0;
};

}  // namespace vesk::agent
