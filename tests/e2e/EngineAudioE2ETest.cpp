// The engine end to end: a simulated microphone of the stand-in audio server plays speech over
// pink noise at -45 dBFS, vesk_engine (profile pushed over its socket) plays into the virtual
// microphone, and the recording tool records the virtual microphone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/VeskAudioServerProperties.h>

#include "ApoParams.h"
#include "ChildProcess.h"
#include "ControlClient.h"
#include "DefaultProfile.h"
#include "DspChainHost.h"
#include "EngineRun.h"
#include "MicTestRenderer.h"
#include "TestPaths.h"
#include "SpeechTake.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace DP = vesk::agent::DefaultProfile;

constexpr const char* kMicUid = "SimUSB:E2E:0";
constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";
constexpr const char* kProfileId = "e2e";

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

pid_t hogOwner(AudioObjectID device)
{
    const auto a = global(kAudioDevicePropertyHogMode);
    pid_t owner = 0;
    UInt32 size = sizeof(owner);
    return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &owner) == kAudioHardwareNoError ? owner : 0;
}

// Cycles the platform reported lost on the engine's path: cycles either device ran late (with
// zeros), input skipped or torn on the microphone, output skipped or not ready on the virtual
// microphone.
std::uint64_t engineXruns(pid_t engine)
{
    std::uint64_t total = 0;
    for (const char* uid : {kMicUid, kVirtualMicUid}) {
        const auto c = global(kVeskAudioServerPropertyCycleStats);
        VeskAudioDeviceCycleStats cycles{};
        UInt32 cycleSize = sizeof(cycles);
        if (AudioObjectGetPropertyData(deviceFor(uid), &c, 0, nullptr, &cycleSize, &cycles) == kAudioHardwareNoError)
            total += cycles.missedCycles;
        const auto a = global(kVeskAudioServerPropertyStreamStats);
        std::vector<VeskAudioStreamStats> all(64);
        UInt32 size = static_cast<UInt32>(all.size() * sizeof(VeskAudioStreamStats));
        if (AudioObjectGetPropertyData(deviceFor(uid), &a, 0, nullptr, &size, all.data()) != kAudioHardwareNoError)
            continue;
        all.resize(size / sizeof(VeskAudioStreamStats));
        for (const auto& st : all)
            if (st.pid == engine)
                total += st.skipped + st.torn + (std::string(uid) == kVirtualMicUid ? st.outputNotReady : 0);
    }
    return total;
}

// The recorder's own lost cycles, from its closing line.
std::uint64_t recorderXruns(const std::string& output)
{
    unsigned long long skipped = 0;
    unsigned long long torn = 0;
    const auto at = output.find("skipped=");
    if (at == std::string::npos || std::sscanf(output.c_str() + at, "skipped=%llu torn=%llu", &skipped, &torn) != 2)
        return 1000;
    return skipped + torn;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json profileChanges(const std::map<std::string, int>& enables)
{
    return vesk::test::profileChanges(kProfileId, enables);
}

// The stage configuration the engine derives from those changes.
std::string configFor(const json& changes)
{
    ApoParams params;
    const std::string prefix = std::string("/profiles/") + kProfileId + "/";
    for (const auto& c : changes)
        params.setPath(c["path"].get<std::string>().substr(prefix.size()), c["value"]);
    return params.toConfigJson().value_or("{}");
}

// The recording follows its source: against the source through the engine's own interpolator
// at the delay found, better than minDb over all of it. A damaged window (below 25 dB, where an
// intact one stays above 40) only where the platform reported a lost cycle (a late I/O thread on
// a loaded machine; each costs a block, or a new priming of 21 ms when the ring ran dry: at most
// five 20 ms windows), and the rest better than minDb.
// Against an ideal delay the interpolator's own error shows; that figure is printed.
void expectFaithful(const std::vector<float>& x, const std::vector<float>& y, std::uint64_t xruns, double minDb,
                    const char* what)
{
    const std::size_t lag = LoopLag(x, y);
    const Alignment a = CompareWithSource(x, y, lag, Reference::CatmullRom);
    const Alignment ideal = CompareWithSource(x, y, lag, Reference::IdealDelay);
    std::size_t dropouts = 0;
    const double rest = a.cleanSignalToErrorDb(25.0, dropouts);
    std::printf("%s: signal to error %.1f dB against the interpolated source, %.1f dB against an ideal delay, over "
                "%zu windows of 20 ms (worst %.1f dB); %zu below 25 dB (%.1f dB without them); %llu cycles reported "
                "lost\n",
                what, a.signalToErrorDb, ideal.signalToErrorDb, a.windows, a.worstWindowDb, dropouts, rest,
                static_cast<unsigned long long>(xruns));
    EXPECT_GT(a.windows, 100u);
    EXPECT_LE(dropouts, 5 * xruns) << "dropouts without a reported xrun";
    EXPECT_GT(xruns == 0 ? a.signalToErrorDb : rest, minDb);
    if (xruns == 0) {
        EXPECT_EQ(a.zeroRuns, 0u);
    }
}

class EngineAudioE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir("vesk-e2e");
        take_ = new TestTake(MakeTestTake(dir_->path(),
                                          {"The quick brown fox jumps over the lazy dog.",
                                           "Please call Stella and ask her to bring these things.",
                                           "Six spoons of fresh snow peas."},
                                          0.6, -45.0));
        ASSERT_TRUE(WriteWav(*dir_ / "mic.wav", take_->mix, kTestRate, 1));
        std::ofstream(*dir_ / "server.json") << json{
            {"driverBufferFrameSize", 512},
            {"devices",
             {{{"type", "microphone"},
               {"uid", kMicUid},
               {"name", "VESK Tarsel K4"},
               {"channels", 1},
               {"sampleRates", {44100, 48000}},
               {"nominalSampleRate", 48000},
               {"bufferFrameSize", 512},
               {"source", {{"type", "wav"}, {"path", (*dir_ / "mic.wav").string()}, {"loop", true}}}}}}}
            .dump();
        setenv("VESK_AUDIO_SERVER_DIR", (*dir_ / "srv").c_str(), 1);
        server_ = new ChildProcess(binaryDir() / "bin" / "vesk_audio_server",
                                   {"--folder", (*dir_ / "srv").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER, "--config",
                                    (*dir_ / "server.json").string(), "--state", (*dir_ / "state").string(), "--no-pipewire"},
                                   *dir_ / "server.log");
        ASSERT_TRUE(server_->waitForOutput("serving", std::chrono::seconds(30))) << server_->output();
    }
    static void TearDownTestSuite()
    {
        if (server_ != nullptr) {
            server_->signal(SIGTERM);
            server_->wait(std::chrono::seconds(20));
        }
        delete server_;
        delete take_;
        delete dir_;
    }

    void TearDown() override { stopEngine(); }

    std::vector<std::string> env() const { return {"VESK_AUDIO_SERVER_DIR=" + (*dir_ / "srv").string()}; }

    void startEngine(const json& changes)
    {
        ++run_;
        socket_ = (*dir_ / ("engine" + std::to_string(run_) + ".sock")).string();
        engine_ = std::make_unique<ChildProcess>(
            VESK_ENGINE_PATH,
            // The engine ends with this process, whatever becomes of it.
            std::vector<std::string>{"--parent-pid", std::to_string(getpid()), "--input", kMicUid, "--output",
                                     kVirtualMicUid, "--bridge-socket", socket_,
                                     "--mic-test-raw-root", (*dir_ / "raw").string(), "--mic-test-cache-root",
                                     (*dir_ / "cache").string()},
            *dir_ / ("engine" + std::to_string(run_) + ".log"), env());
        // The mode line follows the listening line once audio runs.
        ASSERT_TRUE(engine_->waitForOutput("完整(采集→DSP→虚拟设备)模式", std::chrono::seconds(60))) << engine_->output();
        // The microphone has one channel: the chain runs once, in mono.
        EXPECT_NE(engine_->output().find("真麦为单声道"), std::string::npos) << engine_->output();
        ASSERT_TRUE(client_.connect(socket_));
        ASSERT_TRUE(client_.establish());
        const json reply = request({{"op", "setBatch"}, {"params", {{"changes", changes}}}});
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
    }

    void stopEngine()
    {
        if (!engine_)
            return;
        client_.close();
        engine_->signal(SIGTERM);
        EXPECT_EQ(engine_->wait(std::chrono::seconds(30)), 0) << engine_->output();
        engine_.reset();
    }

    // Lost cycles of the engine's streams since an earlier count (a restarted stream counts anew).
    std::uint64_t lostSince(std::uint64_t before) const
    {
        const std::uint64_t now = engineXruns(engine_->pid());
        return now >= before ? now - before : now;
    }

    json request(json message)
    {
        message["type"] = "request";
        message["requestId"] = "r" + std::to_string(++requests_);
        const auto reply = client_.request(message);
        return reply ? *reply : json();
    }
    json set(const std::string& path, const json& value)
    {
        return request({{"op", "set"}, {"path", path}, {"params", {{"value", value}}}});
    }

    // The next event of the given name, skipping others.
    std::optional<json> event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto m = client_.read(std::chrono::milliseconds(500));
            if (m && (*m)["type"] == "event" && (*m)["name"] == name)
                return m;
        }
        return std::nullopt;
    }

    // The engine's count of playback underflows, from a "runtimeParams" event sent after this
    // call (older ones queued on the socket are passed over).
    std::uint64_t engineUnderflows()
    {
        std::optional<json> last;
        for (int i = 0; i < 2000; ++i) {
            const auto asked = std::chrono::steady_clock::now();
            const auto e = event("runtimeParams", std::chrono::seconds(5));
            if (!e)
                break;
            last = e;
            if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(20))
                break;  // waited for it: sent after the call
        }
        if (!last)
            return 0;
        return (*last)["payload"]["playback"].value("underflows", std::uint64_t(0));
    }

    // Records the virtual microphone for the given time; the segments' samples (left channel).
    struct Recording {
        std::vector<std::vector<float>> segments;
        std::vector<int> rates;
        std::string output;
    };
    std::unique_ptr<ChildProcess> startRecorder(double seconds, const std::string& prefix)
    {
        auto recorder = std::make_unique<ChildProcess>(
            binaryDir() / "bin" / "vesk_audio_record",
            std::vector<std::string>{"--out", (*dir_ / prefix).string(), "--device", kVirtualMicUid, "--seconds",
                                     std::to_string(seconds), "--stamps"},
            *dir_ / (prefix + ".log"), env());
        EXPECT_TRUE(recorder->waitForOutput("recording device", std::chrono::seconds(30))) << recorder->output();
        return recorder;
    }
    Recording finishRecording(ChildProcess& recorder, const std::string& prefix)
    {
        Recording r;
        EXPECT_EQ(recorder.wait(std::chrono::seconds(120)), 0) << recorder.output();
        r.output = recorder.output();
        for (int i = 0;; ++i) {
            std::vector<float> samples;
            int rate = 0;
            int channels = 0;
            if (!ReadWav(*dir_ / (prefix + "-" + std::to_string(i) + ".wav"), samples, rate, channels))
                break;
            // Each block at its place on the device's time line: a cycle the recorder missed
            // stays silent instead of pulling the rest forward.
            const auto left = ChannelOf(samples, channels, 0);
            std::ifstream stamps(*dir_ / (prefix + "-" + std::to_string(i) + ".stamps"));
            std::vector<float> timeline;
            double first = -1;
            double time = 0;
            unsigned frames = 0;
            std::size_t taken = 0;
            while (stamps >> time >> frames && taken + frames <= left.size()) {
                if (first < 0)
                    first = time;
                const auto at = static_cast<std::size_t>(time - first);
                timeline.resize(std::max(timeline.size(), at + frames), 0.0f);
                std::copy(left.begin() + taken, left.begin() + taken + frames, timeline.begin() + at);
                taken += frames;
            }
            r.segments.push_back(std::move(timeline));
            r.rates.push_back(rate);
        }
        return r;
    }
    Recording record(double seconds, const std::string& prefix)
    {
        auto recorder = startRecorder(seconds, prefix);
        return finishRecording(*recorder, prefix);
    }

    static inline TempDir* dir_ = nullptr;
    static inline TestTake* take_ = nullptr;
    static inline ChildProcess* server_ = nullptr;
    std::unique_ptr<ChildProcess> engine_;
    ControlClient client_;
    std::string socket_;
    int run_ = 0;
    int requests_ = 0;
};

TEST_F(EngineAudioE2E, NoiseSuppressionLowersTheFloorBetweenWords)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges(onlyEnabled({"Rnnoise"}))));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Recording rec = record(8.0, "ns");
    ASSERT_EQ(rec.segments.size(), 1u) << rec.output;
    const auto& y = rec.segments[0];
    ASSERT_GT(y.size(), std::size_t(6 * kTestRate));

    const std::size_t lag = LoopLag(take_->mix, y);
    const auto pause = PauseMask(take_->speech);
    double inPower = 0, outPower = 0, speechIn = 0, speechOut = 0;
    std::size_t pauses = 0, voiced = 0;
    for (std::size_t n = kTestRate; n < y.size(); ++n) {  // the first second lets the suppressor adapt
        const std::size_t i = (n + lag) % take_->mix.size();
        const double x = take_->mix[i];
        if (pause[i]) {
            inPower += x * x;
            outPower += double(y[n]) * y[n];
            ++pauses;
        } else if (std::fabs(take_->speech[i]) > 0.05f) {
            speechIn += x * x;
            speechOut += double(y[n]) * y[n];
            ++voiced;
        }
    }
    ASSERT_GT(pauses, std::size_t(kTestRate / 2));
    const double inDb = 10 * std::log10(inPower / pauses);
    const double outDb = 10 * std::log10(std::max(outPower, 1e-30) / pauses);
    std::printf("noise floor between words: input %.1f dBFS, output %.1f dBFS (%zu samples); speech %.1f -> %.1f dBFS\n",
                inDb, outDb, pauses, 10 * std::log10(speechIn / voiced), 10 * std::log10(speechOut / voiced));
    EXPECT_NEAR(inDb, -45.0, 1.5);
    EXPECT_LE(outDb, inDb - 10.0);
    // The speech itself comes through.
    EXPECT_NEAR(10 * std::log10(speechOut / voiced), 10 * std::log10(speechIn / voiced), 6.0);
}

TEST_F(EngineAudioE2E, EveryStageOffReproducesTheInputWithoutGapsAndMetersAreAlive)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges(onlyEnabled({}))));
    const AudioObjectID mic = deviceFor(kMicUid);
    ASSERT_NE(mic, 0u);
    EXPECT_EQ(hogOwner(mic), engine_->pid());

    const auto params = event("runtimeParams");
    ASSERT_TRUE(params);
    // Past the resampler's start-up swing: priming leaves the ring 1 ms above its target, which
    // the controller takes some seconds to settle.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const std::uint64_t underflowsBefore = engineUnderflows();
    const std::uint64_t xrunsBefore = engineXruns(engine_->pid());
    const Recording rec = record(4.0, "off");
    // Gaps the platform counted, and the engine's own: playback that ran dry.
    const std::uint64_t xruns = lostSince(xrunsBefore) + recorderXruns(rec.output) + engineUnderflows() - underflowsBefore;
    ASSERT_EQ(rec.segments.size(), 1u) << rec.output;
    const auto& y = rec.segments[0];
    ASSERT_GT(y.size(), std::size_t(3 * kTestRate));
    expectFaithful(take_->mix, y, xruns, 40.0, "every stage off");

    // Meters and delay follow the audio.
    json last;
    for (int i = 0; i < 10; ++i) {
        const auto e = event("runtimeParams");
        ASSERT_TRUE(e);
        last = (*e)["payload"];
    }
    std::printf("runtimeParams: %s\n", last.dump().c_str());
    EXPECT_GT(last["meter"]["outputPeak"].get<double>(), 10.0);
    EXPECT_GT(last["delay"]["bufMs"].get<double>(), 20.0);
    EXPECT_LT(last["delay"]["bufMs"].get<double>(), 60.0);
    EXPECT_GE(last["delay"]["totalMs"].get<double>(), 0.0);
    EXPECT_TRUE(last["playback"]["underflows"].is_number_unsigned());

    stopEngine();
    EXPECT_EQ(hogOwner(mic), -1);
}

TEST_F(EngineAudioE2E, RateChangeOfTheVirtualMicrophoneRecovers)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges(onlyEnabled({}))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t underflowsBefore = engineUnderflows();
    const std::uint64_t xrunsBefore = engineXruns(engine_->pid());
    auto recorder = startRecorder(9.0, "rate");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const AudioObjectID vm = deviceFor(kVirtualMicUid);
    ASSERT_NE(vm, 0u);
    const auto a = global(kAudioDevicePropertyNominalSampleRate);
    const Float64 rate = 96000;
    ASSERT_EQ(AudioObjectSetPropertyData(vm, &a, 0, nullptr, sizeof(rate), &rate), kAudioHardwareNoError);
    const Recording rec = finishRecording(*recorder, "rate");
    const std::uint64_t xruns = lostSince(xrunsBefore) + recorderXruns(rec.output) + engineUnderflows() - underflowsBefore;
    EXPECT_TRUE(engine_->waitForOutput("跟随消费端: 虚拟设备 96000 Hz → 抽取 ÷1 + 基础重采样比 0.5000",
                                       std::chrono::seconds(10)))
        << engine_->output();
    ASSERT_EQ(rec.segments.size(), 2u) << rec.output;
    EXPECT_EQ(rec.rates[0], 48000);
    ASSERT_EQ(rec.rates[1], 96000);

    // Two seconds after the change (the controller settles again after priming anew), every other
    // sample is the input again.
    const auto everyOther = [](const std::vector<float>& y96, std::size_t from) {
        std::vector<float> y;
        for (std::size_t n = from; n + 1 < y96.size(); n += 2)
            y.push_back(y96[n]);
        return y;
    };
    ASSERT_GT(rec.segments[1].size(), std::size_t(5 * 96000));
    std::vector<float> y = everyOther(rec.segments[1], 2 * 96000);
    std::uint64_t lost = xruns;
    // On a machine loaded beyond its cores the reported losses can leave too little intact audio to
    // judge the new rate by; then the 96 kHz line is recorded again, at most three more times, each
    // take judged with the losses counted during it.
    for (int again = 1; again <= 3 && lost > 0; ++again) {
        std::size_t damaged = 0;
        const Alignment judged = CompareWithSource(take_->mix, y, LoopLag(take_->mix, y), Reference::CatmullRom);
        judged.cleanSignalToErrorDb(25.0, damaged);
        if (damaged * 2 < judged.windows)
            break;
        std::printf("96 kHz take %d: %zu of %zu windows damaged with %llu losses reported; recording again\n", again,
                    damaged, judged.windows, static_cast<unsigned long long>(lost));
        const std::uint64_t xrunsAgain = engineXruns(engine_->pid());
        const std::uint64_t underflowsAgain = engineUnderflows();
        auto retake = startRecorder(5.0, "rate-again-" + std::to_string(again));
        const Recording r = finishRecording(*retake, "rate-again-" + std::to_string(again));
        lost = lostSince(xrunsAgain) + recorderXruns(r.output) + engineUnderflows() - underflowsAgain;
        ASSERT_EQ(r.segments.size(), 1u) << r.output;
        ASSERT_EQ(r.rates[0], 96000);
        ASSERT_GT(r.segments[0].size(), std::size_t(4 * 96000));
        y = everyOther(r.segments[0], 0);
    }
    expectFaithful(take_->mix, y, lost, 35.0, "after the change to 96 kHz");

    const Float64 back = 48000;
    AudioObjectSetPropertyData(vm, &a, 0, nullptr, sizeof(back), &back);
}

TEST_F(EngineAudioE2E, MicrophoneTestThroughTheSocket)
{
    const json changes = profileChanges({});  // the default profile as it stands
    ASSERT_NO_FATAL_FAILURE(startEngine(changes));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::uint64_t xrunsBefore = engineXruns(engine_->pid());
    json r = set("micTest/start", {{"captureId", "e2e-take"}, {"durationMs", 1500}});
    ASSERT_EQ(r["result"]["value"], json({{"captureId", "e2e-take"}, {"durationMs", 1500}})) << r.dump();
    const fs::path folder = *dir_ / "raw" / "e2e-take";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(folder / "meta.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(folder / "meta.json"));
    const json meta = json::parse(readText(folder / "meta.json"));
    EXPECT_EQ(meta, json({{"captureId", "e2e-take"}, {"ch", 2}, {"dropped", 0}, {"file", "pre_f32.raw"},
                          {"format", "f32_interleaved"}, {"frames", 72000}, {"fs", 48000}}));
    ASSERT_EQ(fs::file_size(folder / "pre_f32.raw"), 72000u * 8);

    // Cycles the platform counted as lost while the take ran (a late I/O thread on a loaded
    // machine): the take holds silence in their place, on its time line.
    const std::uint64_t lost = lostSince(xrunsBefore);

    // The take is the microphone's input, unprocessed: both channels carry the source exactly.
    std::vector<float> raw(72000 * 2);
    std::ifstream(folder / "pre_f32.raw", std::ios::binary).read(reinterpret_cast<char*>(raw.data()), 72000 * 8);
    const auto left = ChannelOf(raw, 2, 0);
    EXPECT_EQ(left, ChannelOf(raw, 2, 1));
    const std::size_t lag = LoopLag(take_->mix, left);
    std::size_t exact = 0;
    for (std::size_t n = 0; n < left.size(); ++n)
        exact += left[n] == take_->mix[(n + lag) % take_->mix.size()];
    EXPECT_GE(exact + lost * 512, left.size()) << lost << " cycles reported lost";
    if (lost == 0) {
        EXPECT_EQ(exact, left.size());
    }

    // Status in runtimeParams: idle again once "meta.json" is there (events queued from before
    // the take, idle without a capture, are passed over).
    json status = json::object();
    for (int i = 0; i < 400 && !(status.value("state", "") == "idle" && status.value("captureId", "") == "e2e-take");
         ++i) {
        const auto params = event("runtimeParams");
        ASSERT_TRUE(params);
        status = (*params)["payload"]["micTest"];
    }
    EXPECT_EQ(status, json({{"state", "idle"}, {"captureId", "e2e-take"}, {"fs", 48000}, {"ch", 2}, {"frames", 72000},
                            {"dropped", 0}}));

    r = set("micTest/render", {{"captureId", "e2e-take"}, {"file", "b1.wav"}});
    ASSERT_EQ(r["result"]["value"], json({{"captureId", "e2e-take"}, {"file", "b1.wav"}})) << r.dump();
    const auto rendered = event("micTestRendered", std::chrono::seconds(120));
    ASSERT_TRUE(rendered);
    const json& payload = (*rendered)["payload"];
    EXPECT_EQ(payload["ok"], true) << payload.dump();
    EXPECT_EQ(payload["previewCacheHit"], true);
    EXPECT_EQ(payload["previewFrames"], 72000);

    std::vector<float> a;
    std::vector<float> b;
    int rate = 0;
    int channels = 0;
    ASSERT_TRUE(ReadWav(*dir_ / "cache" / "e2e-take" / "a.wav", a, rate, channels));
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(a, raw);
    ASSERT_TRUE(ReadWav(*dir_ / "cache" / "e2e-take" / "b1.wav", b, rate, channels));

    // A second render cancelled at once; an identifier that leaves the roots is refused.
    r = set("micTest/render", {{"captureId", "e2e-take"}, {"file", "b2.wav"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    r = set("micTest/cancelRender", {{"captureId", "e2e-take"}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const auto second = event("micTestRendered", std::chrono::seconds(120));
    ASSERT_TRUE(second);
    if (r["result"]["value"]["cancelled"] == 1) {
        EXPECT_EQ((*second)["payload"]["cancelled"], true);
        EXPECT_FALSE(fs::exists(*dir_ / "cache" / "e2e-take" / "b2.wav"));
    }
    // A take stopped early: "meta.json" names the frames the raw file holds.
    r = set("micTest/start", {{"captureId", "e2e-stop"}, {"durationMs", 15000}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = set("micTest/stop", json::object());
    EXPECT_EQ(r["result"]["value"], json({{"finalizing", true}}));
    const fs::path stopped = *dir_ / "raw" / "e2e-stop";
    const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(stopped / "meta.json") && std::chrono::steady_clock::now() < stopDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(stopped / "meta.json"));
    const json stoppedMeta = json::parse(readText(stopped / "meta.json"));
    EXPECT_NEAR(stoppedMeta["frames"].get<double>(), 24000, 12000);
    EXPECT_EQ(fs::file_size(stopped / "pre_f32.raw"), stoppedMeta["frames"].get<std::uint64_t>() * 8);

    r = set("micTest/render", {{"captureId", "../e2e-take"}, {"file", "b3.wav"}});
    EXPECT_EQ(r["error"], json({{"code", "ERR_BAD_REQUEST"}, {"message", "bad captureId/file"}}));
    r = set("micTest/start", {{"captureId", "../up"}});
    EXPECT_EQ(r["error"], json({{"code", "ERR_CAPTURE_FAILED"}, {"message", "bad captureId"}}));
    EXPECT_FALSE(fs::exists(*dir_ / "up"));

    // The first render against the live chain on the same input at 48 kHz in 480-frame blocks,
    // after the prelude the render lets its fresh chain hear. Last: under sanitizers it takes
    // seconds, and an engine whose events nobody reads for that long ends the connection.
    DspChainHost live;
    ASSERT_TRUE(live.configure(configFor(changes), 48000, 2));
    auto prelude = MicTestPrelude(raw, 2);
    for (std::size_t done = 0; done < prelude.size() / 2; done += 480)
        live.process(prelude.data() + done * 2, static_cast<std::uint32_t>(std::min<std::size_t>(480, prelude.size() / 2 - done)), 2);
    for (std::size_t done = 0; done < raw.size() / 2; done += 480)
        live.process(raw.data() + done * 2, 480, 2);
    EXPECT_EQ(b, raw);
}

}  // namespace
}  // namespace vesk::test
