/*
 * Drives one device's cycles from a dedicated thread and keeps statistics on how punctual its
 * wake-ups are. Each pass of run() lets the cycle object do what is due, then sleeps on wakeWord_
 * until the next due time or until wake() moves the word. Sleeps that reach a cycle's deadline
 * feed record(), whose histogram timing() turns into percentiles. The histogram and status fields
 * are atomics, so other threads read them without stopping the loop, and a snapshot may mix counts
 * from different moments.
 */
#include "audioserver/CycleThread.h"

#include "audioserver/Futex.h"
#include "realtime/RealtimeThread.h"

#include <algorithm>
#include <ctime>
#include <pthread.h>
#include <sys/prctl.h>

namespace vesk::audio {
namespace {

// Sleeps until the absolute CLOCK_MONOTONIC time `deadlineNs` unless the word moves first.
// True when the deadline passed.
bool sleepUntil(std::atomic<std::uint32_t>* word, std::uint32_t seen, std::uint64_t deadlineNs) noexcept {
    timespec abs {static_cast<time_t>(deadlineNs / 1'000'000'000), static_cast<long>(deadlineNs % 1'000'000'000)};
    // FUTEX_WAIT_BITSET takes an absolute deadline, where FUTEX_WAIT takes a relative one. It
    // returns at once if the word no longer equals seen.
    long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen,
                     &abs, nullptr, FUTEX_BITSET_MATCH_ANY);
    return r != 0 && errno == ETIMEDOUT;
}

constexpr std::uint64_t kFirstIdleCheckNs = 200'000;
constexpr std::uint64_t kLastIdleCheckNs = 100'000'000;

}  // namespace

CycleThread::CycleThread(audiohost::DeviceCycle& cycle, const audiohost::Clock& clock, std::string name)
    : cycle_(cycle), clock_(clock), name_(std::move(name)) {}

void CycleThread::start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

CycleThread::~CycleThread() {
    quit_.store(true, std::memory_order_release);
    wake();
    if (thread_.joinable()) thread_.join();
}

void CycleThread::wake() noexcept {
    wakeWord_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wakeWord_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CycleThread::run() {
    // 1 and not 0, since zero would restore the default slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Linux refuses thread names longer than 15 characters.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    // Before the first cycle: what the system grants (possibly a lower priority from RTKit, or none).
    const realtime::Scheduling obtained = realtime::makeCurrentThreadRealtime(kRealtimePriority);
    priority_.store(obtained.priority);
    policy_.store(obtained.policy);

    // With no cycle due the device is stopped, or parked for a moment while its clients change;
    // not every park ends with a wake, so look again soon and then less and less often.
    std::uint64_t idleNs = kFirstIdleCheckNs;
    std::uint64_t nextLateNs = lateEveryNs_ != 0 ? clock_.now() + lateEveryNs_ : ~std::uint64_t(0);
    while (!quit_.load(std::memory_order_acquire)) {
        // Read before the cycles run, so that a wake() arriving during them makes the later sleep
        // return at once.
        std::uint32_t seen = wakeWord_.load(std::memory_order_acquire);
        audiohost::DeviceCycle::Result r = cycle_.runDueCycles(clock_.now());
        // Needed as well as the loop test: quit_ may be set between that test and the read of the
        // word, and seen would then already include the destructor's wake.
        if (quit_.load(std::memory_order_acquire)) break;
        if (!r.nextDueHostTime) {
            sleepUntil(&wakeWord_, seen, clock_.monotonicAt(clock_.now() + idleNs));
            // 200 µs, 400 µs, 800 µs and so on; the ninth doubling reaches the cap of 100 ms.
            idleNs = std::min(idleNs * 2, kLastIdleCheckNs);
            continue;
        }
        idleNs = kFirstIdleCheckNs;
        std::uint64_t due = *r.nextDueHostTime;
        if (due >= nextLateNs) {
            nextLateNs = due + lateEveryNs_;
            due += lateNs_;
        }
        if (sleepUntil(&wakeWord_, seen, clock_.monotonicAt(due))) {
            std::uint64_t now = clock_.now();
            record(now > due ? now - due : 0);
        }
    }
}

void CycleThread::record(std::uint64_t latenessNs) noexcept {
    // 2,700 ns lands in bin 2; 25 ms would be bin 25,000 and is counted in the last, 19,999.
    std::size_t bin = std::min<std::size_t>(latenessNs / 1000, kBins - 1);
    bins_[bin].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t max = maxNs_.load(std::memory_order_relaxed);
    while (latenessNs > max && !maxNs_.compare_exchange_weak(max, latenessNs, std::memory_order_relaxed)) {
    }
}

void CycleThread::resetLateness() noexcept {
    for (auto& b : bins_) b.store(0, std::memory_order_relaxed);
    maxNs_.store(0, std::memory_order_relaxed);
}

CycleThread::Timing CycleThread::timing() const {
    Timing t;
    std::uint64_t total = 0;
    for (const auto& b : bins_) total += b.load(std::memory_order_relaxed);
    t.wakeups = total;
    auto percentile = [&](double q) -> std::uint64_t {
        if (total == 0) return 0;
        // With 100 wake-ups and q = 0.99 the rank is 98, so the bin holding the 99th smallest
        // value is returned.
        auto rank = static_cast<std::uint64_t>(q * double(total - 1));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBins; ++i) {
            seen += bins_[i].load(std::memory_order_relaxed);
            if (seen > rank) return i * 1000 + 500;  // middle of the 1 µs bin
        }
        // Reached when resetLateness() empties bins between the summing and this second pass.
        return (kBins - 1) * 1000;
    };
    t.p50Ns = percentile(0.50);
    t.p99Ns = percentile(0.99);
    t.maxNs = maxNs_.load(std::memory_order_relaxed);
    t.policy = policy_.load();
    t.priority = priority_.load();
    clockid_t cid;
    timespec ts {};
    if (const_cast<std::thread&>(thread_).joinable() &&
        pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &cid) == 0 &&
        clock_gettime(cid, &ts) == 0)
        t.cpuNs = std::uint64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return t;
}

}  // namespace vesk::audio
