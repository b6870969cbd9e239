#pragma once
#include "audioserver/Protocol.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The shared-memory exchange of one started IOProc: a sealed memfd holding a header with the
// server's cycle word, the client's "done" counter on its own cache line, and four input and four
// output slots of B frames. The server never waits on the client: it publishes cycle k into input
// slot k mod 4 and mixes output slot k-1 only when the client has marked it done.
namespace vesk::audio {

inline constexpr std::uint32_t kExchangeMagic = 0x56455852;  // 'VEXR'
inline constexpr std::uint32_t kExchangeVersion = 2;
inline constexpr std::uint32_t kExchangeSlots = 4;
inline constexpr std::uint64_t kSlotBeingWritten = ~std::uint64_t {0};
inline constexpr std::uint32_t kMaxExchangeFrames = 4096;
inline constexpr std::uint32_t kMaxExchangeChannels = 64;

// Time stamps of one cycle as a client sees them (device time line of the current epoch).
struct ExchangeCycleInfo {
    std::uint64_t deviceCycle = 0;
    std::uint32_t epoch = 0;
    std::uint32_t frames = 0;
    double sampleRate = 0;
    double rateScalar = 1.0;
    double nowSampleTime = 0;
    std::uint64_t nowHostTime = 0;
    double inputSampleTime = 0;
    std::uint64_t inputHostTime = 0;
    double outputSampleTime = 0;
    std::uint64_t outputHostTime = 0;
    std::uint64_t nextHostTime = 0;  // when the next cycle falls due (CLOCK_MONOTONIC ns); 0 unknown
};

struct alignas(64) ExchangeSlotInfo {
    std::atomic<std::uint64_t> label;  // sequence held by the slot; kSlotBeingWritten meanwhile
    ExchangeCycleInfo info;
};

struct ExchangeHeader {
    // Written once by the server before the region is handed out.
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t frames;
    std::uint32_t inputChannels;
    std::uint32_t outputChannels;
    std::uint32_t slots;
    std::uint64_t regionBytes;

    // The server's line.
    alignas(64) std::atomic<std::uint32_t> wakeWord;  // futex word, bumped after each publish
    std::atomic<std::uint32_t> epoch;                 // bumped by each configuration change
    std::atomic<std::uint64_t> sequence;              // last published cycle, 0 before the first
    std::atomic<std::uint32_t> closed;                // the server has stopped this stream

    // The client's line (the server reads `done` and `waiting` each cycle: one line to fetch).
    alignas(64) std::atomic<std::uint64_t> done;  // last cycle whose output slot is written
    std::atomic<std::uint64_t> skipped;           // cycles the client jumped over
    std::atomic<std::uint64_t> torn;              // input copies dropped as torn
    std::atomic<std::uint32_t> waiting;           // the client sleeps on wakeWord: publish must wake it
    std::atomic<std::uint64_t> earlyArrivals;     // times the client came early and raised `waiting`

    alignas(64) ExchangeSlotInfo slotInfo[kExchangeSlots];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

struct ExchangeLayout {
    std::size_t inputOffset = 0;   // first input slot
    std::size_t outputOffset = 0;  // first output slot
    std::size_t inputSlotBytes = 0;
    std::size_t outputSlotBytes = 0;
    std::size_t totalBytes = 0;    // rounded to whole pages
};

// False when the geometry is out of bounds (frames 1..4096, channels 0..64).
bool exchangeLayout(const StreamGeometry& geometry, ExchangeLayout& out);

enum class WaitResult { Ready, Timeout, Closed, Stopped };

class ExchangeRegion {
public:
    ~ExchangeRegion();
    ExchangeRegion(const ExchangeRegion&) = delete;
    ExchangeRegion& operator=(const ExchangeRegion&) = delete;

    // Server: a fresh region sealed against shrink, grow and further seals, mapped pre-faulted.
    static std::unique_ptr<ExchangeRegion> create(const StreamGeometry& geometry, std::string& error);
    // Client: maps a region received over the socket after checking its seals, size and header
    // against the geometry of the reply. Takes ownership of fd either way.
    static std::unique_ptr<ExchangeRegion> attach(int fd, const StreamGeometry& geometry, std::string& error);

    int fd() const noexcept { return fd_; }
    const StreamGeometry& geometry() const noexcept { return geometry_; }
    ExchangeHeader& header() noexcept { return *header_; }

    // --- Server side (real-time: no allocation, no lock, no system call but the futex wake) ---

    // The output slot of `sequence` when the client has marked it done, else null.
    const float* readyOutput(std::uint64_t sequence) const noexcept;
    // Writes the cycle into its input slot (input may be null: silence), publishes it and wakes
    // the client.
    void publish(std::uint64_t sequence, const ExchangeCycleInfo& info, const float* input) noexcept;
    void setEpoch(std::uint32_t epoch) noexcept;
    void markClosed() noexcept;

    // Kernel wakes issued by publish (server side, cycle thread only): one per cycle in which the
    // client was found waiting.
    std::uint64_t wakesIssued() const noexcept { return wakesIssued_.load(std::memory_order_relaxed); }

    // --- Client side ---

    // Waits until a cycle newer than `last` is published, the server closes the stream, `stop`
    // is set (wake with wakeWaiter) or the timeout passes. The client says it waits through the
    // header's "waiting" flag, so the server wakes only clients that sleep; a client that slept
    // to the cycle's deadline first (sleepUntil) usually finds the cycle there and never waits.
    WaitResult waitNewer(std::uint64_t last, std::int64_t timeoutNs, const std::atomic<bool>& stop) noexcept;
    void wakeWaiter() noexcept;
    // Sleeps until the absolute CLOCK_MONOTONIC time, on the thread's own timer: no wake from the
    // server is needed, and none can shorten it.
    static void sleepUntil(std::int64_t monotonicNs) noexcept;
    static std::int64_t now() noexcept;
    // For a thread idling on a closed stream: sleep until wakeWaiter or the timeout, unless the
    // word moved since `token` was read.
    std::uint32_t wakeToken() const noexcept { return header_->wakeWord.load(std::memory_order_acquire); }
    void sleepOnToken(std::uint32_t token, std::int64_t timeoutNs) noexcept;
    std::uint64_t latest() const noexcept;
    // Copies the cycle's info and input; false when the slot no longer holds that cycle or was
    // overwritten during the copy.
    bool readCycle(std::uint64_t sequence, ExchangeCycleInfo& info, float* input) noexcept;
    // The client's output slot for `sequence`; fill it, then markDone.
    float* outputSlot(std::uint64_t sequence) noexcept;
    void markDone(std::uint64_t sequence) noexcept;

private:
    ExchangeRegion(int fd, void* base, const StreamGeometry& geometry, const ExchangeLayout& layout);
    float* inputSlot(std::uint64_t sequence) const noexcept;
    float* outputSlotAt(std::uint64_t sequence) const noexcept;

    int fd_;
    void* base_;
    StreamGeometry geometry_;
    ExchangeLayout layout_;
    ExchangeHeader* header_;
    std::atomic<std::uint64_t> wakesIssued_ {0};  // written by the cycle thread only
};

}  // namespace vesk::audio
