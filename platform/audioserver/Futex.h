#pragma once
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::audio {

// Futex calls on a word in memory shared between processes (hence no FUTEX_PRIVATE_FLAG).
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Sleeps while *word == expected, at most `relative`; returns false on timeout.
inline bool futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* relative) noexcept {
    long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected, relative, nullptr, 0);
    return !(r != 0 && errno == ETIMEDOUT);
}

inline void futexWakeAll(std::atomic<std::uint32_t>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vesk::audio
