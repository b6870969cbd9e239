// The engine's audio path against the stand-in audio server: a simulated microphone (512-frame
// cycles at 48 kHz) plays synthesised speech over pink noise at -45 dBFS; the engine with the
// default profile plays into the virtual microphone (512-frame cycles). Prints, from one run:
//  - the end-to-end latency from the microphone's sample time to the virtual microphone's, by
//    cross-correlation of the two recordings, against its floor from the parts of the path;
//  - the engine's CPU time per second of audio, its two audio procedures in this process and the
//    whole vesk_engine program, each as a ratio to the processing chain's own cost measured here
//    on the same audio in the same blocks (goal: at most 1.3);
//  - the heap allocations made on both audio threads (goal: none);
//  - the chain's cost for a mono microphone, run once in mono, against two identical channels
//    (the default profile, and noise suppression alone), measured in alternating rounds.
// VESK_BENCH_QUICK=1 (or --quick) shortens every stretch to a check that it runs.
#include <CoreAudio/AudioHardware.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "ApoParams.h"
#include "AudioBackend.h"
#include "ChildProcess.h"
#include "DefaultProfile.h"
#include "DspChainHost.h"
#include "SpeechTake.h"
#include "VeskAudioEngine.h"

namespace {

namespace fs = std::filesystem;
namespace DP = vesk::agent::DefaultProfile;
using nlohmann::json;
using vesk::test::kTestRate;

constexpr const char* kMicUid = "SimUSB:Bench:0";
constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";
constexpr std::uint32_t kBlock = 512;

std::uint64_t threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000 + std::uint64_t(ts.tv_nsec);
}

// Samples of one device with the host time of each block's first sample, into storage sized up
// front (an I/O procedure writes it).
struct Capture {
    explicit Capture(std::size_t frames) : samples(frames), blockTimes(frames / kBlock + 1) {}
    std::vector<float> samples;
    std::vector<std::uint64_t> blockTimes;
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> blocks{0};
    std::atomic<std::size_t> gaps{0};  // blocks that did not follow on from the previous one
    std::atomic<bool> on{false};

    // The first channel of an interleaved block.
    void add(const AudioBufferList* list, const AudioTimeStamp* time, double rate) noexcept
    {
        if (!on.load(std::memory_order_acquire) || list == nullptr || list->mNumberBuffers == 0 || time == nullptr)
            return;
        const AudioBuffer& b = list->mBuffers[0];
        const std::uint32_t channels = std::max<std::uint32_t>(1, b.mNumberChannels);
        const std::size_t n = b.mDataByteSize / 4 / channels;
        const std::size_t at = frames.load(std::memory_order_relaxed);
        const std::size_t block = blocks.load(std::memory_order_relaxed);
        if (at + n > samples.size() || block >= blockTimes.size())
            return;
        if (block > 0) {
            const double expected = double(blockTimes[block - 1]) + double(n) / rate * 1e9;
            if (std::fabs(double(time->mHostTime) - expected) > 0.5 / rate * 1e9 * n)
                gaps.fetch_add(1, std::memory_order_relaxed);
        }
        const auto* in = static_cast<const float*>(b.mData);
        for (std::size_t i = 0; i < n; ++i)
            samples[at + i] = in[i * channels];
        blockTimes[block] = time->mHostTime;
        frames.store(at + n, std::memory_order_release);
        blocks.store(block + 1, std::memory_order_release);
    }
};

// The engine's devices through the HAL client library, with each of its I/O procedures wrapped:
// the wrapper counts the heap allocations and the CPU time of every call, and keeps what the
// microphone delivered.
class MeasuringBackend final : public vesk::AudioBackend {
public:
    struct Slot {
        AudioDeviceIOProc proc = nullptr;
        void* clientData = nullptr;
        Capture* capture = nullptr;
        std::atomic<std::uint64_t> calls{0};
        std::atomic<std::uint64_t> allocations{0};
        std::atomic<std::uint64_t> cpuNs{0};
    };

    MeasuringBackend(vesk::AudioBackend& inner, Capture& micCapture) : inner_(inner), micCapture_(micCapture) {}

    Slot input;
    Slot output;

    AudioObjectID deviceForUid(const std::string& uid) override { return inner_.deviceForUid(uid); }
    std::vector<AudioObjectID> devices() override { return inner_.devices(); }
    AudioObjectID defaultInputDevice() override { return inner_.defaultInputDevice(); }
    bool hasInputStreams(AudioObjectID d) override { return inner_.hasInputStreams(d); }
    std::uint32_t inputChannels(AudioObjectID d) override { return inner_.inputChannels(d); }
    std::string deviceUid(AudioObjectID d) override { return inner_.deviceUid(d); }
    std::string deviceName(AudioObjectID d) override { return inner_.deviceName(d); }
    std::vector<AudioValueRange> availableNominalRates(AudioObjectID d) override { return inner_.availableNominalRates(d); }
    double nominalRate(AudioObjectID d) override { return inner_.nominalRate(d); }
    OSStatus setNominalRate(AudioObjectID d, double rate) override { return inner_.setNominalRate(d, rate); }
    std::uint32_t bufferFrameSize(AudioObjectID d) override { return inner_.bufferFrameSize(d); }
    OSStatus setHogMode(AudioObjectID d, pid_t owner) override { return inner_.setHogMode(d, owner); }
    OSStatus createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* id) override
    {
        Slot& slot = proc == &vesk::VeskAudioEngine::inputProc ? input : output;
        slot.proc = proc;
        slot.clientData = clientData;
        slot.capture = &slot == &input ? &micCapture_ : nullptr;
        return inner_.createIOProc(device, &MeasuringBackend::trampoline, &slot, id);
    }
    OSStatus destroyIOProc(AudioObjectID d, AudioDeviceIOProcID id) override { return inner_.destroyIOProc(d, id); }
    OSStatus startIOProc(AudioObjectID d, AudioDeviceIOProcID id) override { return inner_.startIOProc(d, id); }
    OSStatus stopIOProc(AudioObjectID d, AudioDeviceIOProcID id) override { return inner_.stopIOProc(d, id); }
    pid_t processId() override { return inner_.processId(); }
    void pause(std::chrono::milliseconds duration) override { inner_.pause(duration); }

private:
    static OSStatus trampoline(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                               const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime,
                               void* data)
    {
        auto* slot = static_cast<Slot*>(data);
        OSStatus status;
        {
            vesk::test::AllocationScope scope;
            const std::uint64_t begin = threadCpuNs();
            status = slot->proc(device, now, in, inTime, out, outTime, slot->clientData);
            slot->cpuNs.fetch_add(threadCpuNs() - begin, std::memory_order_relaxed);
            slot->allocations.fetch_add(scope.count(), std::memory_order_relaxed);
        }
        slot->calls.fetch_add(1, std::memory_order_relaxed);
        if (slot->capture != nullptr)
            slot->capture->add(in, inTime, kTestRate);
        return status;
    }

    vesk::AudioBackend& inner_;
    Capture& micCapture_;
};

// A capture's samples on its device's time line: each block at its host time, silence where the
// device ran cycles this process missed (a late I/O thread on a loaded machine), so the lag
// between two captures is the latency even when either lost blocks.
std::vector<float> onTimeLine(const Capture& capture)
{
    const std::size_t blocks = capture.blocks.load(std::memory_order_acquire);
    std::vector<float> line;
    if (blocks == 0)
        return line;
    const double start = double(capture.blockTimes[0]);
    const double lastAt = std::round((double(capture.blockTimes[blocks - 1]) - start) / 1e9 * kTestRate);
    line.assign(static_cast<std::size_t>(std::max(0.0, lastAt)) + kBlock, 0.0f);
    for (std::size_t b = 0; b < blocks; ++b) {
        const double at = std::round((double(capture.blockTimes[b]) - start) / 1e9 * kTestRate);
        if (at < 0 || std::size_t(at) + kBlock > line.size())
            continue;
        std::copy_n(capture.samples.begin() + std::ptrdiff_t(b * kBlock), kBlock, line.begin() + std::ptrdiff_t(at));
    }
    return line;
}

OSStatus recordVirtualMic(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                          AudioBufferList*, const AudioTimeStamp*, void* data)
{
    static_cast<Capture*>(data)->add(in, inTime, kTestRate);
    return kAudioHardwareNoError;
}

// The default profile's leaves as the agent sends them.
json defaultProfileChanges()
{
    json changes = json::array();
    for (const auto& leaf : DP::apoLeaves(DP::seed(), "bench"))
        changes.push_back({{"path", leaf.path}, {"value", json::parse(leaf.value.jsonString())}});
    return changes;
}

std::string defaultConfig()
{
    vesk::ApoParams params;
    for (const auto& c : defaultProfileChanges())
        params.setPath(c["path"].get<std::string>().substr(std::strlen("/profiles/bench/")), c["value"]);
    return params.toConfigJson().value_or("{}");
}

// The next block of the looped take, on both channels, through the chain: its CPU time in ns.
std::uint64_t processNextBlock(vesk::DspChainHost& chain, std::vector<float>& block, const std::vector<float>& mono,
                               std::size_t& at)
{
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        block[2 * i] = block[2 * i + 1] = mono[at];
        at = (at + 1) % mono.size();
    }
    const std::uint64_t begin = threadCpuNs();
    chain.process(block.data(), kBlock, 2);
    return threadCpuNs() - begin;
}

// The processing chain alone on the take, in the engine's blocks, configured as the engine
// configures it for its microphone (`sourceChannels`): CPU ns per second of audio.
double chainCostNsPerSecond(const std::string& config, int sourceChannels, const std::vector<float>& mono,
                            double seconds)
{
    vesk::DspChainHost chain;
    if (!chain.configure(config, kTestRate, 2, sourceChannels))
        return 0;
    std::vector<float> block(kBlock * 2);
    const auto blocks = static_cast<std::size_t>(seconds * kTestRate / kBlock);
    std::size_t at = 0;
    std::uint64_t cpu = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        cpu += processNextBlock(chain, block, mono, at);
    }
    return double(cpu) / (double(blocks) * kBlock / kTestRate);
}

// The same, one block per 512-frame period with the thread asleep in between, as an audio thread
// runs it: what is left of the engine's overhead once caches and clock speed are alike.
double pacedChainCostNsPerSecond(const std::string& config, int sourceChannels, const std::vector<float>& mono,
                                 double seconds)
{
    double result = 0;
    std::thread paced([&] {
        vesk::DspChainHost chain;
        if (!chain.configure(config, kTestRate, 2, sourceChannels))
            return;
        std::vector<float> block(kBlock * 2);
        const auto blocks = static_cast<std::size_t>(seconds * kTestRate / kBlock);
        const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 * kBlock / kTestRate));
        auto next = std::chrono::steady_clock::now();
        std::size_t at = 0;
        std::uint64_t cpu = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            cpu += processNextBlock(chain, block, mono, at);
            next += period;
            std::this_thread::sleep_until(next);
        }
        result = double(cpu) / (double(blocks) * kBlock / kTestRate);
    });
    paced.join();
    return result;
}

// The chain's CPU time with a mono source against two identical channels, on the take: the two
// run in alternating rounds of `roundSeconds` (so that clock changes hit both alike), after one
// round each to warm up; the median of the per-round ratios.
double monoOverStereo(const std::string& config, const std::vector<float>& mono, int rounds, double roundSeconds)
{
    vesk::DspChainHost monoChain, stereoChain;
    if (!monoChain.configure(config, kTestRate, 2, 1) || !stereoChain.configure(config, kTestRate, 2))
        return 0;
    std::vector<float> block(kBlock * 2);
    const auto blocks = std::max<std::size_t>(1, static_cast<std::size_t>(roundSeconds * kTestRate / kBlock));
    std::size_t monoAt = 0, stereoAt = 0;
    std::vector<double> ratios;
    for (int r = -1; r < rounds; ++r) {
        std::uint64_t monoNs = 0, stereoNs = 0;
        for (std::size_t b = 0; b < blocks; ++b)
            monoNs += processNextBlock(monoChain, block, mono, monoAt);
        for (std::size_t b = 0; b < blocks; ++b)
            stereoNs += processNextBlock(stereoChain, block, mono, stereoAt);
        if (r >= 0 && stereoNs > 0)
            ratios.push_back(double(monoNs) / double(stereoNs));
    }
    if (ratios.empty())
        return 0;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

// A line-based client of the engine's control socket: handshake, then one request.
bool pushProfile(const std::string& socketPath, const json& changes)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval timeout{10, 0};
    if (ok)
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string pending;
    auto send = [&](const json& m) {
        const std::string line = m.dump() + "\n";
        return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    };
    auto until = [&](const std::string& type) {
        char buffer[4096];
        for (;;) {
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const json m = json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                if (m.is_object() && m.value("type", "") == type)
                    return true;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            pending.append(buffer, std::size_t(n));
        }
    };
    ok = ok && send({{"type", "negotiate"}, {"capabilities", {"request", "event"}}}) && until("negotiateAck") &&
         send({{"type", "activate"}}) && until("activateAck") &&
         send({{"type", "request"}, {"op", "setBatch"}, {"requestId", 1}, {"params", {{"changes", changes}}}}) &&
         until("response");
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// User + system CPU time of a process so far, in ns.
double processCpuNs(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

double stageDelayMs(const std::string& metrics)
{
    double total = 0;
    const json all = json::parse(metrics, nullptr, false);
    if (all.is_object())
        for (const auto& [name, stage] : all.items())
            if (stage.is_object() && stage.contains("latency_ms") && stage["latency_ms"].is_number())
                total += stage["latency_ms"].get<double>();
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = std::getenv("VESK_BENCH_QUICK") != nullptr;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;  // --benchmark_* flags are ignored
    const double settle = quick ? 2.0 : 8.0;     // past the resampler's start-up swing
    const double window = quick ? 2.0 : 20.0;    // measured stretch of live audio
    const double chainSeconds = quick ? 2.0 : 60.0;

    std::error_code ec;
    const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    const fs::path serverProgram = build / "bin" / "vesk_audio_server";
    const fs::path engineProgram = build / "engine" / "vesk_engine";
    if (!fs::exists(serverProgram) || !fs::exists(engineProgram) || !fs::exists(build / "plugins")) {
        std::printf("EngineBench: the audio server, the engine or the virtual microphone is not built; nothing measured\n");
        return 0;
    }
    char folderTemplate[] = "/tmp/vesk-engine-bench-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr)
        return 1;
    const fs::path root = folderTemplate;
    const auto take = vesk::test::MakeTestTake(root,
                                               {"The quick brown fox jumps over the lazy dog.",
                                                "Please call Stella and ask her to bring these things."},
                                               0.5, -45.0);
    vesk::test::WriteWav(root / "mic.wav", take.mix, kTestRate, 1);
    std::ofstream(root / "server.json") << json{
        {"driverBufferFrameSize", kBlock},
        {"devices",
         {{{"type", "microphone"}, {"uid", kMicUid}, {"name", "VESK Tarsel K4"}, {"channels", 1},
           {"sampleRates", {48000}}, {"nominalSampleRate", 48000}, {"bufferFrameSize", kBlock},
           {"source", {{"type", "wav"}, {"path", (root / "mic.wav").string()}, {"loop", true}}}}}}}
                                               .dump();
    setenv("VESK_AUDIO_SERVER_DIR", (root / "srv").c_str(), 1);
    const std::vector<std::string> env = {"VESK_AUDIO_SERVER_DIR=" + (root / "srv").string()};
    int status = 0;
    {
        vesk::test::ChildProcess server(serverProgram,
                                        {"--no-pipewire", "--folder", (root / "srv").string(), "--plugins", (build / "plugins").string(),
                                         "--config", (root / "server.json").string(), "--state", (root / "state").string()},
                                        root / "server.log");
        if (!server.waitForOutput("serving", std::chrono::seconds(20))) {
            std::printf("EngineBench: the audio server did not come up\n%s", server.output().c_str());
            fs::remove_all(root, ec);
            return 1;
        }
        std::printf("audio server: %s", server.output().c_str());

        // 1. The chain alone, for a mono microphone as the engine runs it; and run in mono against
        // two identical channels.
        const std::string config = defaultConfig();
        const double chainNs = chainCostNsPerSecond(config, 1, take.mix, chainSeconds);
        const double pacedNs = pacedChainCostNsPerSecond(config, 1, take.mix, window);
        const json parsedConfig = json::parse(config);
        const std::string noiseOnly = json{{"rnnoise", parsedConfig.value("rnnoise", json::object())}}.dump();
        const int monoRounds = quick ? 3 : 21;
        const double monoRound = quick ? 0.2 : 0.5;
        const double monoFull = monoOverStereo(config, take.mix, monoRounds, monoRound);
        const double monoNoise = monoOverStereo(noiseOnly, take.mix, monoRounds, monoRound);

        // 2. The engine's two procedures in this process, with a recorder on the virtual microphone.
        const auto capacity = static_cast<std::size_t>((window + 1.0) * kTestRate);
        Capture micCapture(capacity);
        Capture vmCapture(capacity);
        MeasuringBackend backend(vesk::HalAudioBackend(), micCapture);
        double latencyMs = 0, floorMs = 0, stagesMs = 0, targetMs = 0, fillMs = 0, ratioPpm = 0, inEngineChainNs = 0;
        std::uint64_t inCpu = 0, outCpu = 0;
        std::uint32_t inBlock = 0, outBlock = 0;
        std::uint64_t underflows = 0;
        double reportedMs = 0;
        std::size_t reportedCount = 0;
        {
            vesk::VeskAudioEngine engine(nullptr, backend, vesk::VeskAudioEngine::Options{});
            if (!engine.start(kVirtualMicUid, kMicUid)) {
                std::printf("EngineBench: the engine did not start\n");
                status = 1;
            } else {
                engine.chainHost().configure(config, kTestRate, 2, static_cast<int>(engine.sourceChannels()));
                const AudioObjectID vm = vesk::HalAudioBackend().deviceForUid(kVirtualMicUid);
                AudioDeviceIOProcID recorder = nullptr;
                AudioDeviceCreateIOProcID(vm, &recordVirtualMic, &vmCapture, &recorder);
                AudioDeviceStart(vm, recorder);
                std::this_thread::sleep_for(std::chrono::duration<double>(settle));

                const std::uint64_t in0 = backend.input.cpuNs, out0 = backend.output.cpuNs;
                const std::uint64_t underflows0 = engine.underflows();
                micCapture.on.store(true, std::memory_order_release);
                vmCapture.on.store(true, std::memory_order_release);
                // The delay the engine reports ("runtimeParams"), sampled at times unrelated to
                // the audio cycles and averaged.
                const auto windowEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(window);
                while (std::chrono::steady_clock::now() < windowEnd) {
                    reportedMs += engine.processDelayMs();
                    ++reportedCount;
                    std::this_thread::sleep_for(std::chrono::microseconds(7321));
                }
                micCapture.on.store(false);
                vmCapture.on.store(false);
                inCpu = backend.input.cpuNs - in0;
                outCpu = backend.output.cpuNs - out0;
                underflows = engine.underflows() - underflows0;
                stagesMs = stageDelayMs(engine.chainHost().metricsJson());
                targetMs = engine.resampler().targetFill() / kTestRate * 1000;
                fillMs = engine.resampler().fillAverage() / kTestRate * 1000;
                ratioPpm = (engine.lastRatio() - 1) * 1e6;
                inBlock = std::max<std::uint32_t>(1, engine.inputBufferFrames());
                outBlock = engine.outputBufferFrames();
                // The engine's own smoothed wall time of the chain per block, per second of audio.
                inEngineChainNs = engine.processingTimeUs() * 1000 * kTestRate / inBlock;
                AudioDeviceStop(vm, recorder);
                AudioDeviceDestroyIOProcID(vm, recorder);
                engine.stop();

                // Latency: where the virtual microphone's recording lines up with the microphone's,
                // each sample placed at its device's sample time.
                const std::vector<float> mic = onTimeLine(micCapture);
                const std::vector<float> out = onTimeLine(vmCapture);
                if (!mic.empty() && !out.empty()) {
                    const double startGap = (double(vmCapture.blockTimes[0]) - double(micCapture.blockTimes[0])) / 1e9;
                    const long minLag = static_cast<long>(std::floor(-startGap * kTestRate));
                    const long maxLag = minLag + kTestRate / 4;  // up to 250 ms
                    const double lag = vesk::test::BestLag(mic, out, minLag, maxLag);
                    latencyMs = (startGap + lag / kTestRate) * 1000;
                }
                // The floor: the ring's target on the continuous time line; a microphone sample's
                // mean age when its block is handed over (half a block); the virtual microphone
                // plays a player's block one cycle after the callback (B; the recorder's callback
                // comes another B later: 2B callback to callback); the stages' fixed delays; the
                // interpolator's history (2.5 frames on average).
                floorMs = targetMs + inBlock / 2.0 / kTestRate * 1000 + outBlock * 1000.0 / kTestRate + stagesMs +
                          2.5 * 1000 / kTestRate;
            }
        }

        // 3. The whole vesk_engine program for the same stretch.
        double programNs = 0;
        {
            const std::string socketPath = (root / "engine.sock").string();
            vesk::test::ChildProcess program(
                engineProgram,
                {"--input", kMicUid, "--output", kVirtualMicUid, "--bridge-socket", socketPath, "--mic-test-raw-root",
                 (root / "raw").string(), "--mic-test-cache-root", (root / "cache").string()},
                root / "engine.log", env);
            if (program.waitForOutput("控制 Bridge 监听", std::chrono::seconds(20)) &&
                pushProfile(socketPath, defaultProfileChanges())) {
                std::this_thread::sleep_for(std::chrono::duration<double>(settle / 2));
                const double begin = processCpuNs(program.pid());
                std::this_thread::sleep_for(std::chrono::duration<double>(window));
                programNs = (processCpuNs(program.pid()) - begin) / window;
            }
            program.signal(SIGTERM);
            program.wait(std::chrono::seconds(10));
        }

        const double engineNs = double(inCpu + outCpu) / window;
        std::printf("\nEngineBench (%s run, default profile, 48 kHz, %u-frame microphone cycles, %u-frame virtual "
                    "microphone cycles)\n",
                    quick ? "quick" : "full", inBlock, outBlock);
        std::printf("  end-to-end latency, microphone -> virtual microphone (sample time, cross-correlation): %.2f ms\n",
                    latencyMs);
        std::printf("    floor %.2f ms = ring target %.2f + microphone hand-off %.2f (half of %u frames) + virtual "
                    "microphone %.2f (B; 2B callback to callback) + stages %.2f + interpolator %.2f\n",
                    floorMs, targetMs, inBlock / 2.0 / kTestRate * 1000, inBlock, outBlock * 1000.0 / kTestRate,
                    stagesMs, 2.5 * 1000 / kTestRate);
        std::printf("    latency - floor = %+.2f ms = %.3f x the floor (goal: within 2 ms); smoothed ring fill %.2f ms, ratio %+.1f ppm, "
                    "underflows %llu, block gaps mic %zu / virtual mic %zu\n",
                    latencyMs - floorMs, floorMs > 0 ? latencyMs / floorMs : 0.0, fillMs, ratioPpm, static_cast<unsigned long long>(underflows),
                    micCapture.gaps.load(), vmCapture.gaps.load());
        std::printf("    reported delay (engine's processDelayMs, time average): %.2f ms = %.3f x the measured latency\n",
                    reportedCount > 0 ? reportedMs / reportedCount : 0.0,
                    reportedCount > 0 && latencyMs > 0 ? reportedMs / reportedCount / latencyMs : 0.0);
        std::printf("  chain alone: %.1f us of CPU per second of audio (%.2f %% of one core); paced like an audio "
                    "thread, one block per cycle: %.1f us\n",
                    chainNs / 1000, chainNs / 1e7, pacedNs / 1000);
        std::printf("  engine audio procedures: %.1f us per second of audio (input %.1f, output %.1f) = %.2f x the "
                    "chain (goal <= 1.3); %.2f x the paced chain\n",
                    engineNs / 1000, double(inCpu) / window / 1000, double(outCpu) / window / 1000,
                    chainNs > 0 ? engineNs / chainNs : 0.0, pacedNs > 0 ? engineNs / pacedNs : 0.0);
        std::printf("    of which the chain, by the engine's own timer (wall time, smoothed): %.1f us per second of "
                    "audio\n",
                    inEngineChainNs / 1000);
        std::printf("  vesk_engine program, all threads: %.1f us per second of audio = %.2f x the chain\n",
                    programNs / 1000, chainNs > 0 ? programNs / chainNs : 0.0);
        std::printf("  chain for the mono microphone, run in mono / on two identical channels, 48 kHz, median of %d "
                    "alternating rounds of %.1f s: default profile %.3f, noise suppression alone %.3f\n",
                    monoRounds, monoRound, monoFull, monoNoise);
        std::printf("  heap allocations on the audio threads: input %llu in %llu calls, output %llu in %llu calls "
                    "(counting %s)\n",
                    static_cast<unsigned long long>(backend.input.allocations.load()),
                    static_cast<unsigned long long>(backend.input.calls.load()),
                    static_cast<unsigned long long>(backend.output.allocations.load()),
                    static_cast<unsigned long long>(backend.output.calls.load()),
                    vesk::test::allocationCountingAvailable() ? "works" : "UNAVAILABLE");
        server.signal(SIGTERM);
        server.wait(std::chrono::seconds(10));
    }
    fs::remove_all(root, ec);
    return status;
}
