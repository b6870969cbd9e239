// Parking a device's cycle: the property thread waits until a cycle in flight has finished and keeps
// new ones from starting, without the cycle thread ever taking a lock. Everything a parked cycle
// would touch may then be changed freely.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace vesk::audiohost {

class CycleGate {
public:
    // Cycle thread: false while parked (then it must not touch the cycle's state).
    bool enter() noexcept {
        inCycle_.store(true, std::memory_order_seq_cst);
        if (parks_.load(std::memory_order_seq_cst) > 0) {
            inCycle_.store(false, std::memory_order_release);
            return false;
        }
        return true;
    }
    void leave() noexcept { inCycle_.store(false, std::memory_order_release); }

    // Property thread.
    void park() {
        parks_.fetch_add(1, std::memory_order_seq_cst);
        while (inCycle_.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    void unpark() { parks_.fetch_sub(1, std::memory_order_seq_cst); }

private:
    std::atomic<bool> inCycle_{false};
    std::atomic<int> parks_{0};
};

class ParkGuard {
public:
    explicit ParkGuard(CycleGate& gate) : gate_(gate) { gate_.park(); }
    ~ParkGuard() { gate_.unpark(); }
    ParkGuard(const ParkGuard&) = delete;
    ParkGuard& operator=(const ParkGuard&) = delete;

private:
    CycleGate& gate_;
};

}  // namespace vesk::audiohost
