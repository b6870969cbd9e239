#pragma once
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace vesk::audio {

// An immutable snapshot read by one real-time thread and replaced by one control thread. The
// reader never locks or allocates: it announces the snapshot it holds in a hazard slot, and the
// control thread frees a replaced snapshot only once the reader no longer holds it.
template <typename T>
class SnapshotCell {
public:
    SnapshotCell() = default;
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    // --- reader ---
    const T* acquire() noexcept {
        for (;;) {
            const T* p = current_.load(std::memory_order_acquire);
            hazard_.store(p, std::memory_order_seq_cst);
            if (current_.load(std::memory_order_seq_cst) == p) return p;
        }
    }
    void release() noexcept { hazard_.store(nullptr, std::memory_order_release); }

    // --- control thread ---
    void publish(std::shared_ptr<const T> next) {
        current_.store(next.get(), std::memory_order_seq_cst);
        if (owned_) retired_.push_back(std::move(owned_));
        owned_ = std::move(next);
        collect();
    }
    const std::shared_ptr<const T>& current() const noexcept { return owned_; }
    // Frees replaced snapshots the reader has let go of; true when none is left waiting.
    bool collect() {
        const T* held = hazard_.load(std::memory_order_seq_cst);
        retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                      [held](const std::shared_ptr<const T>& s) { return s.get() != held; }),
                       retired_.end());
        return retired_.empty();
    }

private:
    std::atomic<const T*> current_ {nullptr};
    std::atomic<const T*> hazard_ {nullptr};
    std::shared_ptr<const T> owned_;
    std::vector<std::shared_ptr<const T>> retired_;
};

}  // namespace vesk::audio
