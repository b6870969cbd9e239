// The stand-in audio server with 1, 4 and 16 clients (I/O procedures) on the virtual microphone at
// 48 kHz with 512-frame cycles, 60 s each (VESK_BENCH_QUICK=1 or --quick: 3 s). The first client
// plays, the second records, the others only take their input. Prints, for each count, from one
// run: the xrun counters; the server's CPU time per device cycle against an empty timer loop at
// the same period running beside it; how often the server had to wake a client's thread; the
// cycle thread's lateness against its absolute deadlines with the scheduling policy it obtained;
// and, with a recorder, the player-callback-to-recorder-callback latency and the loopback's
// device-time offset.
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/VeskAudioServerProperties.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Spawns the audio server in a temporary folder, waits until the virtual microphone can be found,
// then runs the same measurement for each client count in turn. The callbacks share data through
// Player and Recorder: the player stamps its samples with their own sample time, so the recorder
// can tell from one sample which cycle it came from and look up when that cycle ran. Counters are
// read before and after the timed stretch and subtracted, while EmptyLoop runs on its own thread
// for the same stretch. The order matters: environment, spawn, device lookup, rate, buffer size,
// then measuring, and once the server runs every exit from main goes through finish, which stops
// it.
extern char** environ;

namespace {

constexpr const char* kVirtualMic = "VeskVirtualMic:0";
constexpr std::size_t kLog = 1 << 16;  // cycles remembered by the player (11 min at 48 kHz / 512)

// The player, the recorder and the empty loop's deadlines all use this one clock, so their values
// can be subtracted from each other across threads.
std::uint64_t monotonicNs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Counts only the calling thread's CPU time, so it must be called on the thread being measured, as
// EmptyLoop::run does.
std::uint64_t threadCpuNs() {
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

AudioObjectPropertyAddress global(AudioObjectPropertySelector s) {
    return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The player writes each frame's own output sample time and remembers when each cycle ran.
struct Player {
    std::atomic<std::uint64_t> calls {0};
    // Atomics can be neither copied nor moved, so both logs get their full size at construction
    // and must not be resized.
    std::vector<std::atomic<std::uint64_t>> nowByCycle = std::vector<std::atomic<std::uint64_t>>(kLog);
    std::vector<std::atomic<std::uint64_t>> wallByCycle = std::vector<std::atomic<std::uint64_t>>(kLog);
    // Starts at 512 so that the recorder has a nonzero divisor even before the player's first
    // cycle has stored the real size.
    std::atomic<std::uint32_t> frames {512};
};

// The recorder checks the first frame of every cycle against its time stamp and measures how long
// after the player's cycle it arrives.
struct Recorder {
    // Not owned. measure sets it before the recorder's procedure is created and keeps the player
    // alive until the procedures are released.
    Player* player = nullptr;
    std::atomic<std::uint64_t> calls {0};
    std::atomic<std::uint64_t> measured {0};
    std::atomic<std::uint64_t> offsetNonZero {0};
    std::atomic<std::int64_t> lastOffset {0};
    // Filled in step with wallLatencyNs on the I/O side. measure reserves room beforehand and
    // reads both only after the procedures are released.
    std::vector<std::int64_t> deviceLatency;  // frames, player's now to recorder's now
    std::vector<std::int64_t> wallLatencyNs;
    std::atomic<bool> collecting {false};
};

OSStatus playerProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp* outTime, void* context) {
    auto* p = static_cast<Player*>(context);
    p->calls.fetch_add(1, std::memory_order_relaxed);
    if (out->mNumberBuffers == 0) return noErr;
    auto* data = static_cast<float*>(out->mBuffers[0].mData);
    const UInt32 ch = out->mBuffers[0].mNumberChannels;
    // Samples are 4-byte floats interleaved by channel: 4096 bytes with 2 channels are 4096 / (4 *
    // 2) = 512 frames.
    const UInt32 frames = out->mBuffers[0].mDataByteSize / (4 * ch);
    for (UInt32 i = 0; i < frames; ++i)
        for (UInt32 c = 0; c < ch; ++c) data[i * ch + c] = static_cast<float>(outTime->mSampleTime + i);
    // The slot is the cycle's number in output time, wrapped at kLog: sample time 51200 with 512
    // frames gives slot 100. The recorder reaches the same slot from the sample value alone, so
    // both sides must divide in the same way.
    auto slot = static_cast<std::size_t>(outTime->mSampleTime / frames) % kLog;
    p->nowByCycle[slot].store(static_cast<std::uint64_t>(now->mSampleTime), std::memory_order_relaxed);
    // The release store comes last, so a recorder that sees this wall time also sees the device
    // time stored just before it. Swapping the two stores would allow a new wall time to be paired
    // with an old device time.
    p->wallByCycle[slot].store(monotonicNs(), std::memory_order_release);
    p->frames.store(frames, std::memory_order_relaxed);
    return noErr;
}

OSStatus recorderProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in, const AudioTimeStamp* inTime,
                      AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->calls.fetch_add(1, std::memory_order_relaxed);
    if (in->mNumberBuffers == 0) return noErr;
    // One sample is enough: the first frame of the buffer carries the sample time at which it was
    // played, and that identifies the whole cycle.
    const float v = static_cast<const float*>(in->mBuffers[0].mData)[0];
    if (v <= 0.0f) return noErr;  // silence: nothing was played there
    const auto value = static_cast<std::uint64_t>(v);
    // Zero when the loopback returns a frame at the time it was played for. Input stamped 51712
    // that holds the value 51200 gives +512, one cycle late.
    const std::int64_t offset = static_cast<std::int64_t>(inTime->mSampleTime) - static_cast<std::int64_t>(value);
    if (offset != 0) {
        r->offsetNonZero.fetch_add(1, std::memory_order_relaxed);
        r->lastOffset.store(offset, std::memory_order_relaxed);
    }
    const std::uint32_t frames = r->player->frames.load(std::memory_order_relaxed);
    const std::size_t slot = static_cast<std::size_t>(value / frames) % kLog;
    // The acquire load pairs with the player's release store, so it must stay ahead of the device
    // time load on the next line.
    const std::uint64_t playedAt = r->player->wallByCycle[slot].load(std::memory_order_acquire);
    const std::uint64_t playerNow = r->player->nowByCycle[slot].load(std::memory_order_relaxed);
    // Stopping at the reserved capacity keeps push_back from allocating on the I/O thread. Only
    // deviceLatency is checked, so wallLatencyNs has to be reserved at least as large.
    if (r->collecting.load(std::memory_order_relaxed) && r->deviceLatency.size() < r->deviceLatency.capacity()) {
        r->deviceLatency.push_back(static_cast<std::int64_t>(now->mSampleTime) - static_cast<std::int64_t>(playerNow));
        r->wallLatencyNs.push_back(static_cast<std::int64_t>(monotonicNs() - playedAt));
    }
    // Counted whether or not latencies are being collected, as the offset check is, so both totals
    // include the warm-up.
    r->measured.fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

// A client that only takes its input.
OSStatus listenerProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*, void* context) {
    static_cast<std::atomic<std::uint64_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

// The reference: a thread that only sleeps to each absolute deadline of the same period, with the
// same timer slack and policy as the server's cycle thread.
struct EmptyLoop {
    std::atomic<bool> stop {false};
    // This and the two fields below are plain because the loop's thread writes them and measure
    // reads them only after joining it.
    std::uint64_t wakeups = 0;
    std::uint64_t cpuNs = 0;
    int policy = SCHED_OTHER;
    void run(std::uint64_t periodNs) {
        // Asks for 1 ns of timer slack on this thread. It matters when the real-time policy is
        // refused, since the kernel may otherwise delay a normal thread's wake-ups to group them.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        sched_param param {};
        param.sched_priority = 80;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        // The request above can be refused for lack of privilege, and the loop then carries on
        // under its old policy. Reading the policy back lets the report name the one that really
        // applied.
        pthread_getschedparam(pthread_self(), &policy, &param);
        // Taken after the setup calls so that their cost is not charged to the wake-ups.
        const std::uint64_t cpu0 = threadCpuNs();
        std::uint64_t due = monotonicNs() + periodNs;
        while (!stop.load(std::memory_order_relaxed)) {
            timespec ts {static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            // clock_nanosleep returns its error instead of setting errno. Because the deadline is
            // absolute, repeating the call after a signal does not lengthen the sleep.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            ++wakeups;
            // Steps from the previous deadline, not from the present time, so a late wake-up does
            // not shift the later ones.
            due += periodNs;
        }
        cpuNs = threadCpuNs() - cpu0;
    }
};

// Returns the user plus system time of all the process's threads, or 0 when its stat file cannot
// be read. The kernel counts in clock ticks: at 100 ticks per second, 3 user and 2 system ticks
// become 50,000,000 ns.
std::uint64_t processCpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::uint64_t utime = 0, stime = 0;
    // The text after the parenthesis begins with field 3, the state, so the loop starts at 3 to
    // keep the numbering of the proc manual, where 14 is user time and 15 is system time.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return (utime + stime) * (1'000'000'000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)));
}

VeskAudioDeviceCycleStats cycleStats(AudioObjectID device) {
    auto a = global(kVeskAudioServerPropertyCycleStats);
    // Zeroed first, so whatever the call leaves unwritten reads as 0, and the divisions in measure
    // allow for zero cycles.
    VeskAudioDeviceCycleStats st {};
    UInt32 size = sizeof(st);
    AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &st);
    return st;
}

std::vector<VeskAudioStreamStats> streamStats(AudioObjectID device) {
    auto a = global(kVeskAudioServerPropertyStreamStats);
    std::vector<VeskAudioStreamStats> all(64);
    // Goes in as the room available, 64 entries in bytes, and is then taken as the bytes filled,
    // from which the entry count follows. A failed call gives an empty list, which adds nothing to
    // the sums.
    UInt32 size = static_cast<UInt32>(all.size() * sizeof(VeskAudioStreamStats));
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, all.data()) != noErr) return {};
    all.resize(size / sizeof(VeskAudioStreamStats));
    return all;
}

const char* policyName(int policy) {
    return policy == SCHED_FIFO ? "SCHED_FIFO" : policy == SCHED_RR ? "SCHED_RR" : policy == SCHED_OTHER ? "SCHED_OTHER" : "?";
}

template <typename T>
T percentile(std::vector<T> v, double q) {
    if (v.empty()) return T {};
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * double(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = std::getenv("VESK_BENCH_QUICK") != nullptr;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;  // --benchmark_* flags are ignored
    const double seconds = quick ? 3.0 : 60.0;

    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Two levels up from this program's real path, so it must sit one folder below the build
    // folder for bin and plugins to be found.
    const auto build = self.parent_path().parent_path();
    const auto serverProgram = build / "bin" / "vesk_audio_server";
    if (!std::filesystem::exists(serverProgram)) {
        std::printf("AudioServerBench: %s is not built; nothing measured\n", serverProgram.c_str());
        return 0;
    }
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char folderTemplate[] = "/tmp/vesk-bench-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) return 1;
    const std::filesystem::path root = folderTemplate;
    const auto folder = root / "srv";
    // Must come before the spawn, since the child inherits this environment through environ, and
    // it also comes before this process's first audio call.
    setenv("VESK_AUDIO_SERVER_DIR", folder.c_str(), 1);

    // Named strings, because posix_spawn wants pointers to mutable characters and the argument
    // array only borrows them.
    std::string a0 = serverProgram.string(), a1 = "--folder", a2 = folder.string(), a3 = "--plugins",
                a4 = (build / "plugins").string(), a5 = "--state", a6 = (root / "state").string(),
                a7 = "--no-pipewire";
    char* args[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), a7.data(), nullptr};
    pid_t server = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the server's standard output to a log, so it does not mix with the printed figures.
    // The log goes away with the folder in finish.
    posix_spawn_file_actions_addopen(&actions, 1, (root / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&server, serverProgram.c_str(), &actions, nullptr, args, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    auto finish = [&](int code) {
        kill(server, SIGTERM);
        // Waits for the server to exit before its folder is deleted, so it is not still writing
        // there, and leaves no zombie behind.
        waitpid(server, nullptr, 0);
        std::filesystem::remove_all(root, ec);
        return code;
    };

    AudioObjectID vmic = 0;
    auto translate = global(kAudioHardwarePropertyTranslateUIDToDevice);
    // Up to 500 tries with 20 ms pauses, about 10 s, for the server to start and publish the
    // device. An id of 0 means not found yet.
    for (int i = 0; i < 500 && vmic == 0; ++i) {
        CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, kVirtualMic, kCFStringEncodingUTF8);
        UInt32 size = sizeof(vmic);
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof(uid), &uid, &size, &vmic);
        CFRelease(uid);
        if (vmic == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (vmic == 0) {
        std::printf("AudioServerBench: the server did not come up\n");
        return finish(1);
    }
    Float64 rate = 48000;
    auto nsrt = global(kAudioDevicePropertyNominalSampleRate);
    AudioObjectSetPropertyData(vmic, &nsrt, 0, nullptr, sizeof(rate), &rate);
    UInt32 frames = 0;
    UInt32 size = sizeof(frames);
    auto fsiz = global(kAudioDevicePropertyBufferFrameSize);
    // The size is read from the device, not assumed, because the empty loop's period and the
    // expected latency are both derived from it.
    AudioObjectGetPropertyData(vmic, &fsiz, 0, nullptr, &size, &frames);

    struct Figure {
        int clients = 0;
        double ratio = 0;
        double wakesPerCycle = 0;
    };
    std::vector<Figure> figures;

    // One measurement with `clients` I/O procedures; false when they cannot run.
    auto measure = [&](int clients) -> bool {
        auto player = std::make_unique<Player>();
        auto recorder = std::make_unique<Recorder>();
        recorder->player = player.get();
        // Each counter is allocated separately, so its address, which a running callback holds,
        // stays valid when the vector grows.
        std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> listenerCalls;
        // Sized from the run length plus a margin: 60 s * 48000 / 512 = 5625 cycles, plus 1000.
        const auto expectedCycles = static_cast<std::size_t>(seconds * rate / frames) + 1000;
        recorder->deviceLatency.reserve(expectedCycles);
        recorder->wallLatencyNs.reserve(expectedCycles);
        std::vector<AudioDeviceIOProcID> procs;
        bool ok = true;
        for (int i = 0; i < clients && ok; ++i) {
            AudioDeviceIOProcID id = nullptr;
            if (i == 0) {
                ok = AudioDeviceCreateIOProcID(vmic, playerProc, player.get(), &id) == noErr;
            } else if (i == 1) {
                ok = AudioDeviceCreateIOProcID(vmic, recorderProc, recorder.get(), &id) == noErr;
            } else {
                listenerCalls.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
                ok = AudioDeviceCreateIOProcID(vmic, listenerProc, listenerCalls.back().get(), &id) == noErr;
            }
            // Recorded before the start is attempted, so release also destroys a procedure that
            // was created but failed to start.
            if (ok) procs.push_back(id);
            ok = ok && AudioDeviceStart(vmic, id) == noErr;
        }
        auto release = [&] {
            for (auto id : procs) {
                AudioDeviceStop(vmic, id);
                AudioDeviceDestroyIOProcID(vmic, id);
            }
        };
        if (!ok) {
            std::printf("AudioServerBench: cannot start %d I/O procedures\n", clients);
            release();
            return false;
        }

        // Warm up, then measure from a clean start.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A percentile or maximum cannot be had by subtracting two readings, so lateness is reset
        // here and later taken from the second reading as it stands. The cumulative counters are
        // subtracted instead.
        auto reset = global(kVeskAudioServerPropertyResetLateness);
        UInt32 any = 1;
        AudioObjectSetPropertyData(vmic, &reset, 0, nullptr, sizeof(any), &any);
        const VeskAudioDeviceCycleStats before = cycleStats(vmic);
        const auto streamsBefore = streamStats(vmic);
        const std::uint64_t serverCpuBefore = processCpuNs(server);
        recorder->collecting.store(true);
        EmptyLoop empty;
        // The period is the device's own: 512 / 48000 s is 10,666,666 ns after truncation.
        std::thread emptyThread([&] { empty.run(static_cast<std::uint64_t>(frames / rate * 1e9)); });

        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

        recorder->collecting.store(false);
        empty.stop.store(true);
        emptyThread.join();
        // The second readings are taken before release, so the cost of stopping the clients stays
        // out of the figures.
        const VeskAudioDeviceCycleStats after = cycleStats(vmic);
        const auto streamsAfter = streamStats(vmic);
        const std::uint64_t serverCpuAfter = processCpuNs(server);
        release();

        const std::uint64_t cycles = after.cycles - before.cycles;
        std::uint64_t notReady = 0, skipped = 0, wakes = 0, early = 0;
        // Adds up all streams after the run and then takes away all streams before it, so the
        // order of the streams in the two lists does not matter. Adding first keeps the unsigned
        // totals from passing through a wrapped value.
        for (const auto& st : streamsAfter)
            notReady += st.outputNotReady, skipped += st.skipped + st.torn, wakes += st.wakes, early += st.earlyArrivals;
        for (const auto& st : streamsBefore)
            notReady -= st.outputNotReady, skipped -= st.skipped + st.torn, wakes -= st.wakes, early -= st.earlyArrivals;
        const double cycleThreadNs = cycles ? double(after.cycleThreadCpuNs - before.cycleThreadCpuNs) / cycles : 0;
        // Process time comes in whole ticks. At 100 ticks per second, one tick over 5625 cycles is
        // about 1.8 us per cycle, but over the roughly 281 cycles of a quick run it is about 36
        // us.
        const double serverNs = cycles ? double(serverCpuAfter - serverCpuBefore) / cycles : 0;
        const double emptyNs = empty.wakeups ? double(empty.cpuNs) / empty.wakeups : 0;
        const double ratio = emptyNs > 0 ? serverNs / emptyNs : 0.0;
        // One unit is one client in one cycle: 16 clients over 5625 cycles make 90,000, so 45,000
        // wakes would print as 0.500.
        const double clientCycles = double(cycles) * clients;
        figures.push_back({clients, ratio, clientCycles > 0 ? double(wakes) / clientCycles : 0.0});

        std::printf("AudioServerBench: %.0f s, %d client%s on %s at %.0f Hz, B = %u frames%s\n", seconds, clients,
                    clients == 1 ? "" : "s", kVirtualMic, rate, frames, quick ? " (quick run)" : "");
        std::printf("  cycles run                      %llu\n", (unsigned long long)cycles);
        std::printf("  xruns: server woke >1 period late %llu (cycles missed %llu)\n",
                    (unsigned long long)(after.lateWakeups - before.lateWakeups),
                    (unsigned long long)(after.missedCycles - before.missedCycles));
        std::printf("  xruns: output not ready at mix   %llu\n", (unsigned long long)notReady);
        std::printf("  xruns: client skipped cycles     %llu           (goal for each: 0)\n", (unsigned long long)skipped);
        std::printf("  server CPU per device cycle      %.2f us (cycle thread %.2f us)\n", serverNs / 1000,
                    cycleThreadNs / 1000);
        std::printf("  empty timer loop per wake-up     %.2f us (%s)\n", emptyNs / 1000, policyName(empty.policy));
        std::printf("  ratio server / empty loop        %.2f (cycle thread alone %.2f)\n", ratio,
                    emptyNs > 0 ? cycleThreadNs / emptyNs : 0.0);
        std::printf("  client threads woken by server   %.3f per client per cycle (%llu early arrivals)\n",
                    clientCycles > 0 ? double(wakes) / clientCycles : 0.0, (unsigned long long)early);
        std::printf("  cycle lateness vs deadline       p50 %.1f us, p99 %.1f us, max %.1f us over %llu wake-ups\n",
                    after.latenessP50Ns / 1000.0, after.latenessP99Ns / 1000.0, after.latenessMaxNs / 1000.0,
                    (unsigned long long)after.wakeups);
        std::printf("  cycle thread scheduling          %s priority %d\n", policyName(after.schedPolicy),
                    (int)after.schedPriority);
        // The second client is the recorder, so a run with one client has no latency or offset to
        // report.
        if (clients < 2) return true;
        const auto& dl = recorder->deviceLatency;
        const auto& wl = recorder->wallLatencyNs;
        std::printf("  player -> recorder callback      %lld frames device time (p50; min %lld, max %lld; expected %u = 2B)\n",
                    (long long)percentile(dl, 0.5), dl.empty() ? 0LL : (long long)*std::min_element(dl.begin(), dl.end()),
                    dl.empty() ? 0LL : (long long)*std::max_element(dl.begin(), dl.end()), 2 * frames);
        // With 512 frames at 48 kHz, 2B is 1024 / 48000 s = 21.33 ms.
        std::printf("                                   %.2f ms wall clock p50, %.2f ms p99 (2B = %.2f ms)\n",
                    percentile(wl, 0.5) / 1e6, percentile(wl, 0.99) / 1e6, 2 * frames / rate * 1000);
        // Shows the most recent nonzero offset, not the largest. Read it with the counts beside
        // it: 0 of 0 cycles means that nothing was checked.
        std::printf("  loopback device-time offset      %s (%llu of %llu cycles off; expected 0)\n",
                    recorder->offsetNonZero.load() == 0 ? "0" : std::to_string(recorder->lastOffset.load()).c_str(),
                    (unsigned long long)recorder->offsetNonZero.load(), (unsigned long long)recorder->measured.load());
        return true;
    };

    // The counts share one server and run one after another, each releasing its procedures before
    // the next begins. The first that cannot run ends the program with status 1.
    for (int clients : {1, 4, 16})
        if (!measure(clients)) return finish(1);
    std::printf("AudioServerBench summary: server CPU per cycle / empty timer loop:");
    for (const auto& f : figures) std::printf(" %d client%s %.2f;", f.clients, f.clients == 1 ? "" : "s", f.ratio);
    std::printf(" (goal <= 2 with 4 clients)\n");
    // The goals are only printed, so missing one does not change the exit status.
    return finish(0);
}
