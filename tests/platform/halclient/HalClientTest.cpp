// The HAL client library against a real audio server: property calls, listeners on the caller's
// executor, and the I/O procedure contract the engine relies on.
#include "AudioServerFixture.h"

#include "AllocationCounter.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Counts the unmappings made by a thread that asked for it (the library's calls land here).
namespace {
// Initial-exec access reads the variable at a fixed offset from the thread pointer, without a
// lookup call that could allocate on a thread's first use.
__attribute__((tls_model("initial-exec"))) thread_local bool tCountUnmaps = false;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t tUnmaps = 0;
}  // namespace

// Defined in the test program, this takes the place of the C library's function for dynamically
// resolved calls. It enters the kernel through syscall, because calling munmap here would recurse.
// syscall also reports failure as -1 with errno set, so callers see the usual contract.
extern "C" int munmap(void* address, std::size_t length) {
    if (tCountUnmaps) ++tUnmaps;
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

namespace vesk::test {
namespace {

class HalClientTest : public AudioServerFixture {};

TEST_F(HalClientTest, PropertyCallsAnswerValuesStringsAndErrors) {
    const AudioObjectID vmic = deviceForUID(kVirtualMicUID);
    ASSERT_NE(vmic, 0u);
    EXPECT_EQ(uidOf(vmic), kVirtualMicUID);
    // A UID that matches no device yields object 0 rather than an error.
    EXPECT_EQ(deviceForUID("VeskVirtualMic:1"), 0u);
    EXPECT_EQ(deviceList().size(), 3u);

    auto devices = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size), noErr);
    EXPECT_EQ(size, 3 * sizeof(AudioObjectID));

    // One property read and its expected status. The capacity is both the real buffer size and the
    // size passed in, so the library is told the truth about how much it may write.
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        UInt32 capacity;
        OSStatus status;
    };
    // A string property is returned as a CFStringRef, a pointer of 8 bytes on a 64-bit system, so
    // 8 bytes suffice and 4 must be refused. The other failures separate a bad selector on a valid
    // object from a valid selector on a bad object.
    const Case cases[] = {
        {"name", vmic, globalAddress(kAudioObjectPropertyName), 8, noErr},
        {"string into 4 bytes", vmic, globalAddress(kAudioObjectPropertyName), 4, kAudioHardwareBadPropertySizeError},
        {"rate", vmic, globalAddress(kAudioDevicePropertyNominalSampleRate), 8, noErr},
        {"unknown selector", vmic, globalAddress(0x7A7A7A7A), 8, kAudioHardwareUnknownPropertyError},
        {"unknown object", 9999, globalAddress(kAudioObjectPropertyName), 8, kAudioHardwareBadObjectError},
        {"input streams", vmic, globalAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput), 64, noErr},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer(c.capacity);
        UInt32 io = c.capacity;
        OSStatus status = AudioObjectGetPropertyData(c.object, &c.address, 0, nullptr, &io, buffer.data());
        EXPECT_EQ(status, c.status) << c.what;
        // The buffer holds raw bytes, so the reference is copied out with memcpy. The caller owns
        // the returned string and must release it.
        if (status == noErr && c.address.mSelector == kAudioObjectPropertyName) {
            CFStringRef name;
            std::memcpy(&name, buffer.data(), sizeof(name));
            EXPECT_STREQ(CFStringGetCStringPtr(name, kCFStringEncodingUTF8), "VESK Tarsel K4 (Suggested)");
            CFRelease(name);
        }
    }
    EXPECT_EQ(AudioObjectGetPropertyData(vmic, nullptr, 0, nullptr, &size, nullptr), kAudioHardwareIllegalOperationError);

    auto rate = globalAddress(kAudioDevicePropertyNominalSampleRate);
    EXPECT_TRUE(AudioObjectHasProperty(vmic, &rate));
    auto bogus = globalAddress(0x7A7A7A7A);
    EXPECT_FALSE(AudioObjectHasProperty(vmic, &bogus));
    Boolean settable = false;
    ASSERT_EQ(AudioObjectIsPropertySettable(vmic, &rate, &settable), noErr);
    EXPECT_TRUE(settable);
    auto frames = globalAddress(kAudioDevicePropertyBufferFrameSize);
    UInt32 b = 0;
    size = sizeof(b);
    ASSERT_EQ(AudioObjectGetPropertyData(vmic, &frames, 0, nullptr, &size, &b), noErr);
    EXPECT_EQ(b, 512u);
    // Even writing back the value just read has to fail, so the refusal does not depend on the
    // number being unsuitable.
    EXPECT_NE(AudioObjectSetPropertyData(vmic, &frames, 0, nullptr, sizeof(b), &b), noErr) << "fixed per device";
}

// What one I/O procedure call saw.
struct Call {
    UInt32 inBuffers = 0, inChannels = 0, inBytes = 0;
    UInt32 outBuffers = 0, outChannels = 0, outBytes = 0;
    // Starts true and can only be cleared, so a device without an output buffer passes the check
    // as well.
    bool outZeroed = true;
    double now = 0, input = 0, output = 0;
};

// Filled on the I/O thread and read by the test thread, hence the mutex.
struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
};

// Summarises one call into a local Call and takes the lock just to append it, which keeps the I/O
// thread's time under the mutex short. The context is the Recorder passed at creation, so it has
// to outlive the procedure.
OSStatus recordCall(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in, const AudioTimeStamp* inTime,
                    AudioBufferList* out, const AudioTimeStamp* outTime, void* context) {
    Call c;
    c.inBuffers = in->mNumberBuffers;
    if (c.inBuffers > 0) c.inChannels = in->mBuffers[0].mNumberChannels, c.inBytes = in->mBuffers[0].mDataByteSize;
    c.outBuffers = out->mNumberBuffers;
    if (c.outBuffers > 0) {
        c.outChannels = out->mBuffers[0].mNumberChannels;
        c.outBytes = out->mBuffers[0].mDataByteSize;
        auto* p = static_cast<float*>(out->mBuffers[0].mData);
        // Samples are 4-byte floats, so the byte size divided by 4 is the sample count over the
        // interleaved channels. One non-zero sample clears the flag for the whole call.
        for (UInt32 i = 0; i < c.outBytes / 4; ++i) c.outZeroed = c.outZeroed && p[i] == 0.0f;
        std::fill(p, p + c.outBytes / 4, 0.25f);  // the next call must get it zeroed again
    }
    c.now = now->mSampleTime;
    c.input = inTime->mSampleTime;
    c.output = outTime->mSampleTime;
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard lock(r->mutex);
    // The cap bounds memory if the test thread is slow to stop the device; 20 calls are enough for
    // the checks.
    if (r->calls.size() < 1000) r->calls.push_back(c);
    return noErr;
}

TEST_F(HalClientTest, EveryCallGetsExactlyBFramesInOneInterleavedBufferPerDirection) {
    struct Case {
        const char* uid;
        UInt32 frames, inChannels, outChannels;
    };
    // The cases cover a device with both directions, input-only devices, and two buffer sizes.
    for (auto c : {Case {kVirtualMicUID, 512, 2, 2}, Case {kMicUID, 512, 1, 0}, Case {kHeadsetUID, 256, 1, 0}}) {
        SCOPED_TRACE(c.uid);
        const AudioObjectID device = deviceForUID(c.uid);
        Recorder r;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(device, recordCall, &r, &proc), noErr);
        ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(r.mutex);
            return r.calls.size() >= 20;
        }));
        // The procedure is stopped and destroyed before r is examined, and before r leaves scope
        // at the end of the iteration.
        ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
        ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
        std::lock_guard lock(r.mutex);
        const Call* previous = nullptr;
        int contiguous = 0;
        for (const auto& call : r.calls) {
            EXPECT_EQ(call.inBuffers, 1u);
            EXPECT_EQ(call.inChannels, c.inChannels);
            // Frames times channels times 4 bytes per float: 512 * 2 * 4 = 4096 for the virtual
            // microphone, 256 * 1 * 4 = 1024 for the headset.
            EXPECT_EQ(call.inBytes, c.frames * c.inChannels * 4);
            EXPECT_EQ(call.outBuffers, c.outChannels > 0 ? 1u : 0u);
            EXPECT_EQ(call.outBytes, c.frames * c.outChannels * 4);
            EXPECT_TRUE(call.outZeroed);
            // Input covers [N-B, N), output is played from N+B.
            EXPECT_EQ(call.input, call.now - c.frames);
            // With B = 512 and now = 1024, input starts at 512 and output at 1536. Sample times
            // are whole numbers held in doubles, so exact comparison works.
            EXPECT_EQ(call.output, call.now + c.frames);
            EXPECT_EQ(std::fmod(call.now, c.frames), 0.0);
            // Gaps are tolerated, since a late I/O thread may skip cycles. Twenty calls form 19
            // neighbouring pairs, of which at least 10 must be exactly B apart.
            if (previous != nullptr && call.now == previous->now + c.frames) ++contiguous;
            previous = &call;
        }
        EXPECT_GE(contiguous, 10) << "consecutive calls advance by B";
    }
}

// Shared between slowCall on the I/O thread and the test thread, hence atomics throughout. The
// test sets stopped after the stop or destroy call has returned, so callsAfterStop counts only
// calls that begin too late.
struct Blocking {
    std::atomic<int> calls {0};
    std::atomic<bool> inside {false};
    std::atomic<int> callsAfterStop {0};
    std::atomic<bool> stopped {false};
};

// Checks stopped on entry, then stays inside for 40 ms so the test can issue its stop while a call
// is in progress. inside is cleared as the last step, which lets the test detect a stop that
// returned early.
OSStatus slowCall(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* b = static_cast<Blocking*>(context);
    if (b->stopped.load()) b->callsAfterStop.fetch_add(1);
    b->inside.store(true);
    b->calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    b->inside.store(false);
    return noErr;
}

TEST_F(HalClientTest, StopAndDestroyReturnOnlyAfterTheCallInFlight) {
    const AudioObjectID device = deviceForUID(kMicUID);
    for (bool destroy : {false, true}) {
        Blocking b;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(device, slowCall, &b, &proc), noErr);
        ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
        // Waiting for inside makes the stop or destroy below overlap a running call; otherwise it
        // might fall between two calls and prove nothing.
        ASSERT_TRUE(eventually([&] { return b.inside.load(); }));
        if (destroy) {
            ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
        } else {
            ASSERT_EQ(AudioDeviceStop(device, proc), noErr);
        }
        EXPECT_FALSE(b.inside.load()) << "returned while the procedure ran";
        b.stopped.store(true);
        // 150 ms leaves room for several 40 ms calls, so a procedure that was still scheduled
        // would show up in the counter.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(b.callsAfterStop.load(), 0);
        // Stop keeps the registration, so the same ID can start again and needs a destroy before b
        // goes out of scope. Destroy ends the registration, and a later start with the old ID is
        // refused.
        if (!destroy) {
            EXPECT_EQ(AudioDeviceStart(device, proc), noErr) << "a stopped procedure starts again";
            ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
        } else {
            EXPECT_EQ(AudioDeviceStart(device, proc), kAudioHardwareIllegalOperationError) << "destroyed";
        }
    }
}

// Lets the procedure stop or destroy itself. Create fills proc before the device starts, so the
// I/O thread finds it set. status begins at 1 to mean not stored yet, because noErr is 0.
struct SelfStopping {
    AudioDeviceIOProcID proc = nullptr;
    bool destroy = false;
    std::atomic<int> calls {0};
    std::atomic<OSStatus> status {1};
};

OSStatus stopFromInside(AudioObjectID device, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                        AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* s = static_cast<SelfStopping*>(context);
    // fetch_add returns the old count, so adding 1 selects the fifth call. Here the library cannot
    // wait for the call in flight, since that call is this one and the wait would never end.
    if (s->calls.fetch_add(1) + 1 == 5)
        s->status.store(s->destroy ? AudioDeviceDestroyIOProcID(device, s->proc) : AudioDeviceStop(device, s->proc));
    return noErr;
}

TEST_F(HalClientTest, StopAndDestroyFromInsideTakeEffectAfterTheCallReturns) {
    const AudioObjectID device = deviceForUID(kHeadsetUID);
    for (bool destroy : {false, true}) {
        SelfStopping s;
        s.destroy = destroy;
        ASSERT_EQ(AudioDeviceCreateIOProcID(device, stopFromInside, &s, &s.proc), noErr);
        ASSERT_EQ(AudioDeviceStart(device, s.proc), noErr);
        // The fifth call stores its status only after stopping; a preempted I/O thread may be late.
        ASSERT_TRUE(eventually([&] { return s.status.load() != 1; }));
        EXPECT_EQ(s.status.load(), noErr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A count of exactly 5 means that the call which stopped the procedure was also the last
        // one.
        EXPECT_EQ(s.calls.load(), 5) << (destroy ? "destroy" : "stop");
        if (!destroy) {
            ASSERT_EQ(AudioDeviceStart(device, s.proc), noErr);
            // More than 6 needs at least two calls after the restart. The count has passed 5, so
            // the procedure does not stop itself again and must be destroyed from here.
            EXPECT_TRUE(eventually([&] { return s.calls.load() > 6; })) << "runs again after a new start";
            ASSERT_EQ(AudioDeviceDestroyIOProcID(device, s.proc), noErr);
        }
    }
}

// Wraps a real thread executor and counts the work handed to it, which shows that the library
// delivers block listeners through the executor it was given.
struct CountingExecutor : hal::ListenerExecutor {
    std::shared_ptr<hal::ListenerExecutor> inner = hal::makeThreadExecutor();
    std::atomic<int> posts {0};
    void execute(std::function<void()> work) override {
        // Counted before forwarding, so once a listener's effect is visible its post is already
        // included.
        posts.fetch_add(1);
        inner->execute(std::move(work));
    }
};

// The context is the counter itself, so the same function can serve any number of registrations.
OSStatus countListener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return noErr;
}

TEST_F(HalClientTest, ListenersRunOnTheCallersExecutorAndStopWhenRemoved) {
    auto executor = std::make_shared<CountingExecutor>();
    std::atomic<int> blockRuns {0};
    std::atomic<bool> onReader {false};
    const auto caller = std::this_thread::get_id();
    auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [&](UInt32 n, const AudioObjectPropertyAddress* a) {
            // Flags a delivery that runs on the registering thread, carries no addresses, or names
            // another property first. The n == 0 test precedes a[0], so short-circuiting avoids
            // reading an empty array.
            if (std::this_thread::get_id() == caller || n == 0 || a[0].mSelector != kAudioHardwarePropertyDefaultInputDevice)
                onReader.store(true);
            blockRuns.fetch_add(1);
        });
    std::atomic<int> procRuns {0};
    auto dIn = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dIn, executor, block), noErr);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dIn, countListener, &procRuns), noErr);

    // Changing the default input device is what triggers both listeners.
    AudioObjectID target = deviceForUID(kHeadsetUID);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dIn, 0, nullptr, sizeof(target), &target), noErr);
    EXPECT_TRUE(eventually([&] { return blockRuns.load() >= 1 && procRuns.load() >= 1; }));
    EXPECT_GE(executor->posts.load(), 1);
    EXPECT_FALSE(onReader.load());

    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &dIn, executor, block), noErr);
    ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dIn, countListener, &procRuns), noErr);
    // A second removal must fail, which shows that the first one really deleted the registration.
    EXPECT_NE(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dIn, countListener, &procRuns), noErr);
    // The baseline is taken after both removals, and the next write selects a different device, so
    // a listener that was still registered would raise the sum.
    int before = blockRuns.load() + procRuns.load();
    target = deviceForUID(kMicUID);
    ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dIn, 0, nullptr, sizeof(target), &target), noErr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(blockRuns.load() + procRuns.load(), before);
}

// The I/O thread creates and resets scope while running; the test thread reads only the atomics.
struct AllocationProbe {
    std::unique_ptr<AllocationScope> scope;
    std::atomic<int> calls {0};
    std::atomic<std::size_t> allocations {0};
};

OSStatus probeAllocations(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                          AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* p = static_cast<AllocationProbe*>(context);
    // n is the zero-based call index. Calls 0 to 9 are left out so that start-up work is not
    // measured, index 10 opens the scope, 11 to 200 publish the running count, and index 200
    // closes the scope after its last store.
    int n = p->calls.fetch_add(1);
    if (n == 10) p->scope = std::make_unique<AllocationScope>();  // counts what happens between calls
    if (n > 10 && n <= 200) p->allocations.store(p->scope->count());
    if (n == 200) p->scope.reset();
    return noErr;
}

TEST_F(HalClientTest, TheIOThreadAllocatesNothingBetweenCalls) {
    // Without working counting the result would be 0 whatever the I/O thread did.
    ASSERT_TRUE(allocationCountingAvailable());
    const AudioObjectID device = deviceForUID(kVirtualMicUID);
    AllocationProbe p;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, probeAllocations, &p, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
    // calls rises on entry, so a value above 201 means the call after index 200 has begun and the
    // final count is already stored.
    ASSERT_TRUE(eventually([&] { return p.calls.load() > 201; }, std::chrono::seconds(20)));
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
    EXPECT_EQ(p.allocations.load(), 0u);
}

// What the I/O thread does from its tenth call on, through a server restart, until told to stop
// counting: allocations and unmappings on that thread.
struct RestartProbe {
    std::unique_ptr<AllocationScope> scope;
    std::atomic<int> calls {0};
    // finish is the test's request and finished is the procedure's answer. The counts have to be
    // collected by the procedure because tUnmaps is thread-local and the test thread would read
    // its own copy.
    std::atomic<bool> finish {false};
    std::atomic<bool> finished {false};
    std::atomic<std::size_t> allocations {0};
    std::atomic<std::size_t> unmaps {0};
};

// Opens the measurement once, on the I/O thread, and leaves it open across server restarts until
// finish is seen. A restart that moved the procedure to a new thread would escape the unmap count,
// as the flag is set for this thread alone.
OSStatus probeRestart(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* p = static_cast<RestartProbe*>(context);
    if (p->calls.fetch_add(1) == 10) {
        p->scope = std::make_unique<AllocationScope>();
        tUnmaps = 0;
        tCountUnmaps = true;
    }
    // Resetting scope in this branch makes it run once. finished is stored last, so when the test
    // sees it both counts are in place.
    if (p->scope && p->finish.load()) {
        p->allocations.store(p->scope->count());
        p->unmaps.store(tUnmaps);
        tCountUnmaps = false;
        p->scope.reset();
        p->finished.store(true);
    }
    return noErr;
}

// The process's mappings of exchange regions.
int exchangeMappings() {
    // The kernel lists one mapping per line with its name, so matching lines are counted. A region
    // mapped in two pieces would count twice.
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("vesk-audio-exchange") != std::string::npos) ++n;
    return n;
}

TEST_F(HalClientTest, AfterAServerRestartTheNewExchangeIsMappedAndTheOldUnmappedOffTheIOThread) {
    ASSERT_TRUE(allocationCountingAvailable());
    const AudioObjectID device = deviceForUID(kVirtualMicUID);
    RestartProbe p;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, probeRestart, &p, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(device, proc), noErr);
    // More than 20 calls guarantees that the measurement, opened at index 10, is running before
    // the first restart.
    ASSERT_TRUE(eventually([&] { return p.calls.load() > 20; }, std::chrono::seconds(20)));
    EXPECT_EQ(exchangeMappings(), 1);

    // The second round shows that an exchange adopted after a restart can itself be replaced.
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        // SIGKILL cannot be handled, so the server gets no chance to shut down in order or notify
        // its clients.
        server->signal(SIGKILL);
        server->wait(std::chrono::seconds(10));
        server.reset();
        startServer();
        // Sampled once the new server has been started, so the twenty further calls are counted
        // from that point on.
        const int before = p.calls.load();
        EXPECT_TRUE(eventually([&] { return p.calls.load() > before + 20; }, std::chrono::seconds(20)))
            << "the procedure runs again on the new server's exchange";
        // The old and new regions may be mapped together for a while, so the count is polled until
        // it settles at 1.
        EXPECT_TRUE(eventually([&] { return exchangeMappings() == 1; }, std::chrono::seconds(10)))
            << "the old server's exchange is unmapped once the I/O thread has left it";
    }
    // Requested after both restarts, so the zero counts below cover the losses of the server and
    // the switches to new exchanges.
    p.finish.store(true);
    ASSERT_TRUE(eventually([&] { return p.finished.load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(p.allocations.load(), 0u) << "the I/O thread allocated";
    EXPECT_EQ(p.unmaps.load(), 0u) << "the I/O thread unmapped";
    ASSERT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
    // Checked without polling: the last mapping must be gone by the time destroy returns.
    EXPECT_EQ(exchangeMappings(), 0);
}

}  // namespace
}  // namespace vesk::test
