#pragma once
#include <cstddef>

namespace vesk::test {

// Counts heap allocations (malloc, calloc, realloc, aligned forms, operator new) made by the
// calling thread while at least one AllocationScope is alive on it. Other threads are not counted,
// so a test can wrap exactly the calls that must stay allocation-free.
class AllocationScope {
public:
    AllocationScope() noexcept;
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    // Allocations counted on this thread since this scope opened.
    std::size_t count() const noexcept;

private:
    std::size_t start_;
};

// Whether counting works in this build (it always should; false means the hook is not linked).
bool allocationCountingAvailable() noexcept;

}  // namespace vesk::test
