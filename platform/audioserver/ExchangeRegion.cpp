/*
 * Holds a sealed shared-memory region through which one process publishes audio cycles and another
 * picks them up and answers. create() builds it and attach() maps it in the peer after checking
 * it. publish() fills a slot; the other side goes through waitNewer() and readCycle(), writes to
 * outputSlot() and calls markDone(), after which readyOutput() returns the samples. Slots are
 * reused in a ring and not locked: each slot's label tells a reader whether its copy is whole. The
 * shared wakeWord and waiting flag let publish() skip the system call when nobody sleeps.
 */
#include "audioserver/ExchangeRegion.h"

#include "audioserver/Futex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::audio {
namespace {

constexpr std::size_t kAlign = 64;

std::size_t alignUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// The two processes copy the slots without locks and detect overlap afterwards (seqlock); under
// ThreadSanitizer the copies are made of relaxed atomic words so in-process tests stay clean.
void copyShared(void* dst, const void* src, std::size_t bytes) noexcept {
#if defined(__SANITIZE_THREAD__)
    auto* d = static_cast<std::uint32_t*>(dst);
    auto* s = static_cast<std::uint32_t*>(const_cast<void*>(src));
    // Whole 32-bit words only: a size that is not a multiple of 4 would lose its last bytes in
    // this build.
    for (std::size_t i = 0; i < bytes / 4; ++i)
        std::atomic_ref<std::uint32_t>(d[i]).store(std::atomic_ref<std::uint32_t>(s[i]).load(std::memory_order_relaxed),
                                                   std::memory_order_relaxed);
#else
    std::memcpy(dst, src, bytes);
#endif
}

void zeroShared(void* dst, std::size_t bytes) noexcept {
#if defined(__SANITIZE_THREAD__)
    auto* d = static_cast<std::uint32_t*>(dst);
    for (std::size_t i = 0; i < bytes / 4; ++i) std::atomic_ref<std::uint32_t>(d[i]).store(0, std::memory_order_relaxed);
#else
    std::memset(dst, 0, bytes);
#endif
}

std::int64_t monotonicNs() noexcept {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Pure arithmetic on the geometry, so both processes reach the same offsets on their own. 100
// frames of one channel take 400 bytes and a slot of 448; a direction with no channels takes none.
// out is left untouched on failure.
bool exchangeLayout(const StreamGeometry& g, ExchangeLayout& out) {
    if (g.frames == 0 || g.frames > kMaxExchangeFrames) return false;
    if (g.inputChannels > kMaxExchangeChannels || g.outputChannels > kMaxExchangeChannels) return false;
    ExchangeLayout l;
    l.inputSlotBytes = alignUp(std::size_t(g.frames) * g.inputChannels * sizeof(float), kAlign);
    l.outputSlotBytes = alignUp(std::size_t(g.frames) * g.outputChannels * sizeof(float), kAlign);
    l.inputOffset = alignUp(sizeof(ExchangeHeader), kAlign);
    l.outputOffset = l.inputOffset + l.inputSlotBytes * kExchangeSlots;
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    l.totalBytes = alignUp(l.outputOffset + l.outputSlotBytes * kExchangeSlots, page);
    out = l;
    return true;
}

ExchangeRegion::ExchangeRegion(int fd, void* base, const StreamGeometry& geometry, const ExchangeLayout& layout)
    : fd_(fd), base_(base), geometry_(geometry), layout_(layout), header_(static_cast<ExchangeHeader*>(base)) {}

ExchangeRegion::~ExchangeRegion() {
    if (base_ != nullptr) munmap(base_, layout_.totalBytes);
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ExchangeRegion> ExchangeRegion::create(const StreamGeometry& requested, std::string& error) {
    StreamGeometry g = requested;
    ExchangeLayout layout;
    if (!exchangeLayout(g, layout)) {
        error = "stream geometry out of bounds";
        return nullptr;
    }
    g.regionBytes = layout.totalBytes;
    int fd = memfd_create("vesk-audio-exchange", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return nullptr;
    }
    // Size first: once F_SEAL_GROW is set the file cannot be extended. The fixed size keeps mapped
    // pages from disappearing under the other process, which would raise SIGBUS, and F_SEAL_SEAL
    // stops the set of seals from changing.
    if (ftruncate(fd, static_cast<off_t>(layout.totalBytes)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        error = std::string("cannot size and seal the exchange region: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    void* base = mmap(nullptr, layout.totalBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    mlock(base, layout.totalBytes);  // best effort: a refusal only risks a page-in
    auto* h = new (base) ExchangeHeader {};
    h->magic = kExchangeMagic;
    h->version = kExchangeVersion;
    h->frames = g.frames;
    h->inputChannels = g.inputChannels;
    h->outputChannels = g.outputChannels;
    h->slots = kExchangeSlots;
    h->regionBytes = layout.totalBytes;
    for (auto& slot : h->slotInfo) slot.label.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return std::unique_ptr<ExchangeRegion>(new ExchangeRegion(fd, base, g, layout));
}

// Owns fd from the call on: a failure closes it, success hands it to the region.
std::unique_ptr<ExchangeRegion> ExchangeRegion::attach(int fd, const StreamGeometry& g, std::string& error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<ExchangeRegion> {
        error = why;
        if (fd >= 0) close(fd);
        return nullptr;
    };
    if (fd < 0) return fail("no exchange region was passed");
    ExchangeLayout layout;
    if (!exchangeLayout(g, layout) || layout.totalBytes != g.regionBytes) return fail("stream geometry out of bounds");
    // Seals are checked before the size, since only a sealed file is sure to keep the size fstat
    // reports.
    int seals = fcntl(fd, F_GET_SEALS);
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (seals < 0 || (seals & kNeeded) != kNeeded) return fail("the exchange region is not sealed");
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != layout.totalBytes)
        return fail("the exchange region has the wrong size");
    void* base = mmap(nullptr, layout.totalBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) return fail(std::string("mmap: ") + std::strerror(errno));
    mlock(base, layout.totalBytes);
    const auto* h = static_cast<const ExchangeHeader*>(base);
    // The header is compared with the geometry and not used for offsets; those come from layout_,
    // which is private to this process.
    if (h->magic != kExchangeMagic || h->version != kExchangeVersion || h->frames != g.frames ||
        h->inputChannels != g.inputChannels || h->outputChannels != g.outputChannels || h->slots != kExchangeSlots) {
        // fail() closes the descriptor but does not undo the mapping.
        munmap(base, layout.totalBytes);
        return fail("the exchange region's header does not match the stream");
    }
    return std::unique_ptr<ExchangeRegion>(new ExchangeRegion(fd, base, g, layout));
}

float* ExchangeRegion::inputSlot(std::uint64_t sequence) const noexcept {
    auto* base = static_cast<std::uint8_t*>(base_);
    // Sequences n and n + kExchangeSlots share a slot, so a reader has to keep up or find its
    // cycle overwritten.
    return reinterpret_cast<float*>(base + layout_.inputOffset + (sequence % kExchangeSlots) * layout_.inputSlotBytes);
}

float* ExchangeRegion::outputSlotAt(std::uint64_t sequence) const noexcept {
    auto* base = static_cast<std::uint8_t*>(base_);
    return reinterpret_cast<float*>(base + layout_.outputOffset + (sequence % kExchangeSlots) * layout_.outputSlotBytes);
}

const float* ExchangeRegion::readyOutput(std::uint64_t sequence) const noexcept {
    // An exact match is required: a client that is still a cycle behind gives null. The acquire
    // pairs with the release in markDone(), making the samples written before it visible.
    if (sequence == 0 || header_->done.load(std::memory_order_acquire) != sequence) return nullptr;
    return outputSlotAt(sequence);
}

// Writer's half of the seqlock, for a single publishing thread. The slot is labelled as being
// written, filled, then labelled with its number; sequence follows, so a client that sees the new
// number finds the slot complete unless it has since been reused.
void ExchangeRegion::publish(std::uint64_t sequence, const ExchangeCycleInfo& info, const float* input) noexcept {
    ExchangeSlotInfo& slot = header_->slotInfo[sequence % kExchangeSlots];
    slot.label.store(kSlotBeingWritten, std::memory_order_relaxed);
    // Keeps the data stores from becoming visible ahead of the label; otherwise a reader could
    // copy new samples and still see the old number.
    std::atomic_thread_fence(std::memory_order_release);
    copyShared(&slot.info, &info, sizeof(info));
    std::size_t bytes = std::size_t(geometry_.frames) * geometry_.inputChannels * sizeof(float);
    if (bytes > 0) {
        if (input != nullptr)
            copyShared(inputSlot(sequence), input, bytes);
        else
            zeroShared(inputSlot(sequence), bytes);
    }
    slot.label.store(sequence, std::memory_order_release);
    header_->sequence.store(sequence, std::memory_order_release);
    // Bump the word, then look at the flag (both sequentially consistent): a client that raised
    // the flag after this load reads the new word or sequence before it sleeps, and a client that
    // raised it before is seen here. Either way no cycle is slept through.
    header_->wakeWord.fetch_add(1, std::memory_order_seq_cst);
    if (header_->waiting.load(std::memory_order_seq_cst) != 0) {
        futexWakeAll(&header_->wakeWord);
        wakesIssued_.store(wakesIssued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

void ExchangeRegion::setEpoch(std::uint32_t epoch) noexcept { header_->epoch.store(epoch, std::memory_order_release); }

// closed is set before the word moves, and the wake is unconditional, so a waiter either finds
// closed on its next look or fails the kernel's comparison and looks again.
void ExchangeRegion::markClosed() noexcept {
    header_->closed.store(1, std::memory_order_release);
    header_->wakeWord.fetch_add(1, std::memory_order_release);
    futexWakeAll(&header_->wakeWord);
}

// The tests run in order: stop, then a new cycle, then closed, so a cycle published before closing
// is still delivered. The deadline is fixed once and the remainder recomputed each round, so early
// wake-ups do not lengthen the wait. Setting stop does not end a sleep by itself; wakeWaiter()
// does. waiting is a flag and not a count, which allows for one waiter at a time.
WaitResult ExchangeRegion::waitNewer(std::uint64_t last, std::int64_t timeoutNs, const std::atomic<bool>& stop) noexcept {
    const std::int64_t deadline = monotonicNs() + timeoutNs;
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return WaitResult::Stopped;
        if (header_->sequence.load(std::memory_order_acquire) > last) return WaitResult::Ready;
        if (header_->closed.load(std::memory_order_acquire) != 0) return WaitResult::Closed;
        std::int64_t remaining = deadline - monotonicNs();
        if (remaining <= 0) return WaitResult::Timeout;
        // Raise the flag, then read the word and look again: a publish between the first look and
        // the flag is caught here, one after it wakes us or changes the word the kernel compares.
        header_->earlyArrivals.fetch_add(1, std::memory_order_relaxed);
        header_->waiting.store(1, std::memory_order_seq_cst);
        const std::uint32_t word = header_->wakeWord.load(std::memory_order_seq_cst);
        if (stop.load(std::memory_order_seq_cst) || header_->sequence.load(std::memory_order_seq_cst) > last ||
            header_->closed.load(std::memory_order_seq_cst) != 0) {
            header_->waiting.store(0, std::memory_order_relaxed);
            continue;
        }
        timespec rel {static_cast<time_t>(remaining / 1'000'000'000), static_cast<long>(remaining % 1'000'000'000)};
        futexWait(&header_->wakeWord, word, &rel);
        header_->waiting.store(0, std::memory_order_relaxed);
    }
}

void ExchangeRegion::sleepUntil(std::int64_t monotonicNs) noexcept {
    if (monotonicNs <= 0) return;
    timespec abs {static_cast<time_t>(monotonicNs / 1'000'000'000), static_cast<long>(monotonicNs % 1'000'000'000)};
    // clock_nanosleep returns the error rather than setting errno. The time is absolute, so a
    // repeat after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, nullptr) == EINTR) {
    }
}

std::int64_t ExchangeRegion::now() noexcept { return monotonicNs(); }

// token must be read from wakeWord before the caller checks whatever it waits for; a change in
// between then makes the kernel refuse to sleep. The sleep may end early, and it does not raise
// waiting, which publish() looks at before waking anyone.
void ExchangeRegion::sleepOnToken(std::uint32_t token, std::int64_t timeoutNs) noexcept {
    if (timeoutNs <= 0) return;
    timespec rel {static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
    futexWait(&header_->wakeWord, token, &rel);
}

void ExchangeRegion::wakeWaiter() noexcept {
    // Moving the word first catches a thread that has read it but is not asleep yet.
    header_->wakeWord.fetch_add(1, std::memory_order_release);
    futexWakeAll(&header_->wakeWord);
}

std::uint64_t ExchangeRegion::latest() const noexcept { return header_->sequence.load(std::memory_order_acquire); }

// Reader's half of the seqlock: label, copy, label again. False at the first look means the slot
// holds another cycle or is being filled; false at the second means publish() reused it during the
// copy, and info and input must then be thrown away.
bool ExchangeRegion::readCycle(std::uint64_t sequence, ExchangeCycleInfo& info, float* input) noexcept {
    ExchangeSlotInfo& slot = header_->slotInfo[sequence % kExchangeSlots];
    if (slot.label.load(std::memory_order_acquire) != sequence) return false;
    copyShared(&info, &slot.info, sizeof(info));
    std::size_t bytes = std::size_t(geometry_.frames) * geometry_.inputChannels * sizeof(float);
    if (bytes > 0 && input != nullptr) copyShared(input, inputSlot(sequence), bytes);
    // Holds the second label load back until the copies are done; without it an overlap could go
    // unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.label.load(std::memory_order_relaxed) != sequence) {
        header_->torn.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

float* ExchangeRegion::outputSlot(std::uint64_t sequence) noexcept { return outputSlotAt(sequence); }

// Call after the last write to outputSlot(); readyOutput() relies on this release to see the
// samples.
void ExchangeRegion::markDone(std::uint64_t sequence) noexcept { header_->done.store(sequence, std::memory_order_release); }

}  // namespace vesk::audio
