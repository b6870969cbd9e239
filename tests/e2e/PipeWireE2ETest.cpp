// The audio server against a real PipeWire graph: a private PipeWire daemon, its session manager
// and a session bus, started by the test on a private runtime folder (headless, no sound card). A
// source node "vesk-test-mic" (vesk_test_source) stands in for a microphone; pw-play plays speech
// over pink noise into its sink side, "vesk-test-mic-feed". The
// server captures it as a device, vesk_engine processes it into the virtual microphone, and
// pw-record records the virtual microphone's PipeWire node beside the source itself, in the same
// graph cycles, so the lag between the two channels is the whole path's latency.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/VeskAudioServerProperties.h>

#include "ChildProcess.h"
#include "ControlClient.h"
#include "EngineRun.h"
#include "SpeechTake.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSourceNode = "vesk-test-mic";
constexpr const char* kFeedNode = "vesk-test-mic-feed";
constexpr const char* kSourceUid = "PipeWire:vesk-test-mic";
constexpr const char* kStereoNode = "vesk-test-stereo";
constexpr const char* kStereoFeedNode = "vesk-test-stereo-feed";
constexpr const char* kSimMicUid = "SimUSB:PW:0";
constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";
constexpr const char* kVirtualMicNode = "vesk_virtual_mic";
constexpr const char* kProfileId = "pw";
constexpr int kRunSeconds = 60;

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

template <typename T>
T scalar(AudioObjectID device, AudioObjectPropertySelector selector, T fallback)
{
    const auto a = global(selector);
    T value = fallback;
    UInt32 size = sizeof(value);
    return AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value) == kAudioHardwareNoError ? value : fallback;
}

VeskAudioDeviceCycleStats cycleStats(AudioObjectID device)
{
    VeskAudioDeviceCycleStats st{};
    const auto a = global(kVeskAudioServerPropertyCycleStats);
    UInt32 size = sizeof(st);
    AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &st);
    return st;
}

std::vector<VeskAudioStreamStats> streamStats(AudioObjectID device)
{
    const auto a = global(kVeskAudioServerPropertyStreamStats);
    std::vector<VeskAudioStreamStats> all(64);
    UInt32 size = static_cast<UInt32>(all.size() * sizeof(VeskAudioStreamStats));
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, all.data()) != kAudioHardwareNoError)
        return {};
    all.resize(size / sizeof(VeskAudioStreamStats));
    return all;
}

json profileChanges(const std::vector<std::string>& enabled)
{
    return vesk::test::profileChanges(kProfileId, onlyEnabled(enabled));
}

// "key=<number>" out of a line of text.
std::uint64_t field(const std::string& line, const std::string& key)
{
    const auto at = line.find(key + "=");
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string lineWith(const std::string& text, const std::string& needle)
{
    const auto at = text.find(needle);
    if (at == std::string::npos)
        return {};
    const auto start = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// What a recording of the source (left) beside the virtual microphone's node (right) shows.
struct PathFigures {
    double lag = 0;  // frames the virtual microphone follows the source by
    double inPauseDb = 0, outPauseDb = 0, inSpeechDb = 0, outSpeechDb = 0;
    std::size_t gaps = 0;  // runs of 64+ exact zeros in the virtual microphone where the source speaks
    std::vector<std::size_t> gapFrames;  // each gap's length
    // Gaps no longer than `frames`. A graph cycle that runs without one of the server's streams
    // (PipeWire's graph xrun: the node, or the feed upstream of the capture, late for the cycle;
    // the server counts them as graph_cycles_missed) leaves the recorder that cycle's quantum of
    // the node as silence: such a gap is a few quanta long, while the engine's or the node's
    // underflows leave a device cycle or more. Only short gaps are held against those cycles.
    std::size_t gapsUpTo(std::size_t frames) const
    {
        return std::size_t(
            std::count_if(gapFrames.begin(), gapFrames.end(), [&](std::size_t g) { return g <= frames; }));
    }
};

// Reads the recording from the source's first sound on; the lag is measured over `lagSeconds`
// from `lagFrom` seconds in, after the suppressor has settled. Gaps are counted from `gapFrom`
// seconds on, where the counters they are held against start.
::testing::AssertionResult analyse(const fs::path& wav, std::size_t lagFrom, std::size_t lagSeconds, PathFigures& f,
                                   std::size_t gapFrom = 1)
{
    std::vector<float> both;
    int rate = 0, channels = 0;
    if (!ReadWav(wav, both, rate, channels) || channels != 2 || rate != kTestRate)
        return ::testing::AssertionFailure() << "no two-channel recording at " << kTestRate << " Hz in " << wav;
    const auto x = ChannelOf(both, 2, 0);
    const auto y = ChannelOf(both, 2, 1);

    // Where the source's take begins and how far behind the virtual microphone follows it.
    std::size_t start = 0;
    while (start < x.size() && x[start] == 0.0f)
        ++start;
    if (start + (lagFrom + lagSeconds + 5) * kTestRate >= x.size())
        return ::testing::AssertionFailure() << "the recording is too short: " << x.size() << " frames from " << start;
    const std::vector<float> xs(x.begin() + start, x.end());
    const std::vector<float> ys(y.begin() + start, y.end());
    const std::size_t from = lagFrom * kTestRate;
    const std::vector<float> xw(xs.begin() + from, xs.begin() + from + lagSeconds * kTestRate);
    const std::vector<float> yw(ys.begin() + from, ys.begin() + from + lagSeconds * kTestRate + kTestRate / 2);
    f.lag = BestLag(xw, yw, 0, kTestRate / 2);

    // Noise between words against speech, on the source and on the virtual microphone. Pauses
    // are read off the source itself (which a loaded machine may have skipped through, so the
    // take's own timing is not trusted): 20 ms windows at the noise floor with quiet neighbours.
    constexpr std::size_t kWindow = kTestRate / 50;
    const auto l = static_cast<std::size_t>(std::lround(f.lag));
    std::vector<double> level;
    for (std::size_t n = 0; n + kWindow <= xs.size(); n += kWindow)
        level.push_back(RmsDb(xs.data() + n, kWindow));
    double inPause = 0, outPause = 0, inSpeech = 0, outSpeech = 0;
    std::size_t pauses = 0, voiced = 0;
    for (std::size_t w = 150; w + 4 < level.size(); ++w) {  // past the suppressor's first 3 s
        const std::size_t n = w * kWindow;
        if (n + l + kWindow > ys.size())
            break;
        bool quiet = true;
        for (std::size_t k = w - 4; k <= w + 4; ++k)
            quiet = quiet && level[k] < -38.0;
        double in = 0, out = 0;
        for (std::size_t i = 0; i < kWindow; ++i) {
            in += double(xs[n + i]) * xs[n + i];
            out += double(ys[n + l + i]) * ys[n + l + i];
        }
        if (quiet) {
            inPause += in;
            outPause += out;
            pauses += kWindow;
        } else if (level[w] > -30.0) {
            inSpeech += in;
            outSpeech += out;
            voiced += kWindow;
        }
    }
    if (pauses <= std::size_t(kTestRate) || voiced <= std::size_t(kTestRate))
        return ::testing::AssertionFailure() << "too little speech or pause: " << voiced << " / " << pauses << " frames";
    f.inPauseDb = 10 * std::log10(inPause / pauses);
    f.outPauseDb = 10 * std::log10(std::max(outPause, 1e-30) / pauses);
    f.inSpeechDb = 10 * std::log10(inSpeech / voiced);
    f.outSpeechDb = 10 * std::log10(std::max(outSpeech, 1e-30) / voiced);

    // Gaps: runs of exact zeros in the virtual microphone where the source speaks (between words
    // the suppressor may rightly leave nothing at all) and the source itself has sound: a feed that
    // a loaded machine starved leaves its zeros in the source's own recording too.
    // One gap per run of zeros, however the source's level moves within it.
    std::size_t run = 0, spoken = 0;
    for (std::size_t n = gapFrom * kTestRate; n + l < ys.size() && n / kWindow < level.size(); ++n) {
        if (ys[n + l] != 0.0f) {
            if (spoken >= 64)
                std::printf("  gap at %.3f s of the source's take, %zu frames\n", double(n - run) / kTestRate, run);
            run = spoken = 0;
            continue;
        }
        ++run;
        spoken += level[n / kWindow] > -30.0 && xs[n] != 0.0f ? 1 : 0;
        if (spoken == 64) {
            ++f.gaps;
            f.gapFrames.push_back(run);
        } else if (spoken > 64) {
            f.gapFrames.back() = run;
        }
    }
    return ::testing::AssertionSuccess();
}

class PipeWireE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tools_["vesk_test_source"] = VESK_TEST_SOURCE_PATH;
        for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-play", "pw-record", "pw-link",
                                 "pw-metadata", "pw-cli"}) {
            tools_[tool] = findProgram(tool);
            if (tools_[tool].empty())
                missing_ += std::string(missing_.empty() ? "" : ", ") + tool;
        }
        if (!missing_.empty())
            return;
        dir_ = new TempDir("vpw");
        if (const fs::path chrt = findProgram("chrt"); !chrt.empty()) {
            ChildProcess probe(chrt, {"-f", "70", "true"}, *dir_ / "chrt-probe.log");
            if (probe.wait(10s) == 0)
                chrt_ = chrt;
        }
        const fs::path rt = *dir_ / "rt";
        fs::create_directories(rt);
        chmod(rt.c_str(), 0700);
        for (const char* sub : {"home", "config", "state", "data"})
            fs::create_directories(*dir_ / sub);
        fs::create_directories(*dir_ / "config" / "pipewire" / "pipewire.conf.d");  // quanta up to 8192 allowed
        std::ofstream(*dir_ / "config/pipewire/pipewire.conf.d/max-quantum.conf")
            << "context.properties = { default.clock.max-quantum = 8192 }\n";
        // Every program of the session, the server included, finds this daemon and no other.
        setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
        setenv("HOME", (*dir_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (*dir_ / "state").c_str(), 1);
        setenv("XDG_DATA_HOME", (*dir_ / "data").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rt / "bus").string()).c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        unsetenv("PIPEWIRE_RUNTIME_DIR");
        setenv("VESK_AUDIO_SERVER_DIR", (*dir_ / "srv").c_str(), 1);

        dbus_ = new ChildProcess(tools_["dbus-daemon"],
                                 {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + (rt / "bus").string()},
                                 *dir_ / "dbus.log");
        for (int i = 0; i < 500 && !fs::exists(rt / "bus"); ++i)
            std::this_thread::sleep_for(10ms);
        startDaemon();

        take_ = new TestTake(MakeTestTake(dir_->path(),
                                          {"The quick brown fox jumps over the lazy dog.",
                                           "Please call Stella and ask her to bring these things.",
                                           "Six spoons of fresh snow peas."},
                                          0.6, -45.0));
        // Long enough for the whole run: the take over and over.
        std::vector<float> feed;
        while (!take_->mix.empty() && feed.size() < std::size_t(kRunSeconds + 25) * kTestRate)
            feed.insert(feed.end(), take_->mix.begin(), take_->mix.end());
        WriteWav(*dir_ / "feed.wav", feed, kTestRate, 1);
    }

    static void TearDownTestSuite()
    {
        stopDaemon();
        delete dbus_;
        delete take_;
        delete dir_;
        dbus_ = nullptr;
    }

    // PipeWire, its session manager and the test's source node, as a desktop session starts them.
    static void startDaemon()
    {
        const fs::path socket = *dir_ / "rt" / "pipewire-0";
        ++daemons_;
        pipewire_ = new ChildProcess(tools_["pipewire"], {}, *dir_ / ("pipewire-" + std::to_string(daemons_) + ".log"));
        for (int i = 0; i < 1000 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(10ms);
        wireplumber_ =
            new ChildProcess(tools_["wireplumber"], {}, *dir_ / ("wireplumber-" + std::to_string(daemons_) + ".log"));
        startSource();
    }

    // As a restart of the user's PipeWire service stops it: the daemon, then what depended on it.
    static void stopDaemon()
    {
        for (ChildProcess* p : {pipewire_, wireplumber_, source_})
            if (p != nullptr) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
        delete source_;
        delete wireplumber_;
        delete pipewire_;
        source_ = wireplumber_ = pipewire_ = nullptr;
    }

    // The microphone: a loopback's source side, fed through its sink side in the same graph cycle.
    // (A pw-loopback source of this PipeWire stops for good after a few graph xruns: its sink side
    // keeps the buffers its source side missed and runs out of them.)
    static void startSource()
    {
        // All its threads at real-time priority 70 where granted, below the server's cycle threads,
        // as a sound card's driver thread runs.
        std::vector<std::string> args {kSourceNode, "Test Microphone", "1"};
        fs::path program = tools_["vesk_test_source"];
        if (!chrt_.empty()) {
            args.insert(args.begin(), {"-f", "70", program.string()});
            program = chrt_;
        }
        source_ = new ChildProcess(program, args, *dir_ / ("source-" + std::to_string(++sources_) + ".log"));
    }

    void SetUp() override
    {
        ASSERT_TRUE(missing_.empty()) << "PipeWire tests need " << missing_
                                      << " (Debian packages pipewire, pipewire-bin, wireplumber, dbus-daemon: "
                                         "scripts/setup.sh installs them)";
        if (pipewire_ == nullptr)
            startDaemon();
        ASSERT_TRUE(pipewire_->running()) << pipewire_->output();
        ASSERT_TRUE(wireplumber_->running()) << wireplumber_->output();
        ASSERT_FALSE(take_->mix.empty()) << "espeak-ng made no speech";
        ASSERT_NO_FATAL_FAILURE(startServer());
        ASSERT_NE(server_->output().find("PipeWire connected"), std::string::npos) << server_->output();
        ASSERT_TRUE(eventually([] { return deviceFor(kSourceUid) != 0; }, 20s))
            << "the PipeWire source never became a device\n"
            << server_->output();
    }

    void startServer(std::vector<std::string> extra = {})
    {
        std::ofstream(*dir_ / "server.json") << json{
            {"driverBufferFrameSize", 256},
            {"devices",
             {{{"type", "microphone"}, {"uid", kSimMicUid}, {"name", "Simulated"}, {"channels", 1},
               {"sampleRates", {48000}}, {"bufferFrameSize", 256},
               {"source", {{"type", "sine"}, {"frequency", 440}}}}}}}
                                                    .dump();
        std::vector<std::string> args{"--folder", (*dir_ / "srv").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER,
                                      "--config", (*dir_ / "server.json").string(), "--state",
                                      (*dir_ / "srvstate").string(), "--pipewire-buffer", "256"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ChildProcess>(binaryDir() / "bin" / "vesk_audio_server", args,
                                                 *dir_ / ("server-" + std::to_string(++servers_) + ".log"));
        ASSERT_TRUE(server_->waitForOutput("serving", 30s)) << server_->output();
    }

    void TearDown() override
    {
        stopEngine();
        stopServer();
    }

    std::string stopServer()
    {
        if (!server_)
            return {};
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(30s), 0) << server_->output();
        std::string out = server_->output();
        server_.reset();
        return out;
    }

    void startEngine(const json& changes)
    {
        ++engines_;
        socket_ = (*dir_ / ("engine" + std::to_string(engines_) + ".sock")).string();
        engine_ = std::make_unique<ChildProcess>(
            VESK_ENGINE_PATH,
            std::vector<std::string>{"--parent-pid", std::to_string(getpid()), "--input", kSourceUid, "--output",
                                     kVirtualMicUid, "--bridge-socket", socket_, "--mic-test-raw-root",
                                     (*dir_ / "raw").string(), "--mic-test-cache-root", (*dir_ / "cache").string()},
            *dir_ / ("engine" + std::to_string(engines_) + ".log"));
        ASSERT_TRUE(engine_->waitForOutput("完整(采集→DSP→虚拟设备)模式", 60s)) << engine_->output();
        ASSERT_TRUE(client_.connect(socket_));
        ASSERT_TRUE(client_.establish());
        json message = {{"type", "request"}, {"requestId", "r1"}, {"op", "setBatch"}, {"params", {{"changes", changes}}}};
        const auto reply = client_.request(message);
        ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply");
    }

    void stopEngine()
    {
        if (!engine_)
            return;
        client_.close();
        engine_->signal(SIGTERM);
        EXPECT_EQ(engine_->wait(30s), 0) << engine_->output();
        engine_.reset();
    }

    // The engine's meters (the payload of its latest "runtimeParams" event, sent every 50 ms): what
    // is queued is read past, then the next one is waited for, so the figures are current. The
    // engine drops a control peer that stops reading for 2 s, after which the last meters read
    // would be stale: runs keep reading through followEngine, and a missing event fails here.
    json engineMeters()
    {
        for (auto m = client_.read(5ms); m; m = client_.read(5ms))
            keepMeters(*m);
        std::optional<json> fresh;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!fresh && std::chrono::steady_clock::now() < deadline)
            if (const auto m = client_.read(200ms); m && keepMeters(*m))
                fresh = meters_;
        EXPECT_TRUE(fresh.has_value()) << "no meters from the engine: its control connection is gone";
        return fresh.value_or(json::object());
    }
    // Waits `duration` while reading the engine's events.
    void followEngine(std::chrono::milliseconds duration)
    {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline)
            if (const auto m = client_.read(100ms))
                keepMeters(*m);
            else
                std::this_thread::sleep_for(10ms);  // a closed connection answers at once
    }
    bool keepMeters(const json& m)
    {
        if (m.value("type", "") != "event" || m.value("name", "") != "runtimeParams" || !m.contains("payload"))
            return false;
        meters_ = m["payload"];
        return true;
    }
    std::uint64_t engineUnderflows()
    {
        const json meters = engineMeters();
        return meters.contains("playback") ? meters["playback"].value("underflows", std::uint64_t(0)) : 0;
    }

    // A stereo source's device has its two channels, and a tone played on the left of it comes
    // out on the left only.
    void expectStereoApart(const std::string& name, const std::string& uid,
                           const std::function<std::unique_ptr<ChildProcess>(const fs::path&)>& playTone)
    {
        ASSERT_TRUE(eventually([&] { return deviceFor(uid) != 0; }, 20s)) << server_->output();
        const AudioObjectID device = deviceFor(uid);
        auto inputChannels = [&] {
            const AudioObjectPropertyAddress a {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyElementMain};
            std::vector<std::uint8_t> bytes(1024);
            UInt32 size = UInt32(bytes.size());
            if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data()) != kAudioHardwareNoError)
                return 0u;
            const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
            UInt32 n = 0;
            for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
                n += list->mBuffers[i].mNumberChannels;
            return n;
        };
        EXPECT_TRUE(eventually([&] { return inputChannels() == 2u; }, 5s)) << "channels: " << inputChannels();
        EXPECT_EQ(deviceFor(uid), device) << "the device changed its id";

        std::vector<float> tone(std::size_t(15) * kTestRate * 2, 0.0f);
        for (std::size_t n = 0; n < tone.size() / 2; ++n)
            tone[2 * n] = float(0.3 * std::sin(2.0 * M_PI * 440.0 * double(n) / kTestRate));
        WriteWav(*dir_ / "left.wav", tone, kTestRate, 2);
        auto player = playTone(*dir_ / "left.wav");
        // Let the tone reach the source.
        std::this_thread::sleep_for(3s);
        auto recorder = std::make_unique<ChildProcess>(
            binaryDir() / "bin" / "vesk_audio_record",
            std::vector<std::string>{"--out", (*dir_ / ("stereo-" + name)).string(), "--device", uid, "--seconds", "4"},
            *dir_ / ("stereo-record-" + name + ".log"));
        EXPECT_EQ(recorder->wait(30s), 0) << recorder->output();
        player->signal(SIGTERM);
        player->wait(10s);
        std::vector<float> both;
        int rate = 0, channels = 0;
        ASSERT_TRUE(ReadWav(*dir_ / ("stereo-" + name + "-0.wav"), both, rate, channels)) << recorder->output();
        ASSERT_EQ(channels, 2);
        const auto left = ChannelOf(both, 2, 0), right = ChannelOf(both, 2, 1);
        ASSERT_GT(left.size(), std::size_t(kTestRate));
        const double leftDb = RmsDb(left.data() + left.size() / 2, left.size() / 2);
        const double rightDb = RmsDb(right.data() + right.size() / 2, right.size() / 2);
        std::printf("%s source through the server: left %.1f dBFS, right %.1f dBFS\n", name.c_str(), leftDb, rightDb);
        EXPECT_GT(leftDb, -20.0) << player->output();
        EXPECT_LT(rightDb, leftDb - 40.0) << "the channels were mixed";
    }

    std::unique_ptr<ChildProcess> tool(const std::string& name, std::vector<std::string> args, const std::string& log)
    {
        return std::make_unique<ChildProcess>(tools_[name], std::move(args), *dir_ / log);
    }

    // Plays a file into a source through its sink side.
    std::unique_ptr<ChildProcess> play(const fs::path& file, const std::string& log, const char* feed = kFeedNode)
    {
        return tool("pw-play", {"--target", feed, file.string()}, log);
    }

    // Links an output port to an input port once both exist.
    bool link(const std::string& from, const std::string& to)
    {
        return eventually(
            [&] {
                auto p = tool("pw-link", {from, to}, "pw-link.log");
                return p->wait(10s) == 0;
            },
            15s);
    }

    // Ends a measured run: the recorder, the player, the engine and the server, whose log it returns.
    std::string endRun(ChildProcess& recorder, ChildProcess& player)
    {
        recorder.signal(SIGINT);
        EXPECT_NE(recorder.wait(20s), -1) << recorder.output();
        player.signal(SIGTERM);
        player.wait(10s);
        stopEngine();
        return stopServer();
    }

    // Sets a key of PipeWire's "settings" metadata (clock.force-quantum, clock.force-rate).
    bool setting(const std::string& key, int value)
    {
        auto p = tool("pw-metadata", {"-n", "settings", "0", key, std::to_string(value)}, "pw-metadata.log");
        return p->wait(10s) == 0;
    }

    // A node of that name offers output ports in the graph.
    bool nodeInGraph(const std::string& node)
    {
        auto p = tool("pw-link", {"-o"}, "pw-link-o.log");
        return p->wait(10s) == 0 && p->output().find(node + ":") != std::string::npos;
    }

    // The source and the virtual microphone's node both there, the engine's device again among
    // the server's with the id it had (or any, for `id` 0).
    bool backInTheGraph(AudioObjectID id)
    {
        return eventually(
            [&] {
                const AudioObjectID now = deviceFor(kSourceUid);
                return now != 0 && (id == 0 || now == id) && nodeInGraph(kVirtualMicNode);
            },
            15s);
    }

    // Speech played into the source, recorded from the virtual microphone's node: the level of
    // the recording's last 2 s.
    double virtualMicrophoneLevelDb(const std::string& name)
    {
        auto player = play(*dir_ / "feed.wav", "pw-play-" + name + ".log");
        std::this_thread::sleep_for(1s);
        const fs::path wav = *dir_ / (name + ".wav");
        auto recorder = tool("pw-record",
                             {"--target", kVirtualMicNode, "--channels", "1", "--format", "f32", "--rate", "48000",
                              wav.string()},
                             "pw-record-" + name + ".log");
        std::this_thread::sleep_for(4s);
        recorder->signal(SIGINT);
        EXPECT_NE(recorder->wait(20s), -1) << recorder->output();
        player->signal(SIGTERM);
        player->wait(10s);
        std::vector<float> y;
        int rate = 0, channels = 0;
        if (!ReadWav(wav, y, rate, channels) || y.size() < std::size_t(2 * kTestRate))
            return -200.0;
        const std::vector<float> tail(y.end() - 2 * kTestRate, y.end());
        const double db = RmsDb(tail.data(), tail.size());
        std::printf("virtual microphone (%s): %.1f dBFS over its last 2 s\n", name.c_str(), db);
        return db;
    }

    template <typename Predicate>
    static bool eventually(Predicate p, std::chrono::milliseconds timeout)
    {
        return vesk::test::eventually(p, timeout, 50ms);
    }

    static inline std::map<std::string, fs::path> tools_;
    static inline std::string missing_;
    static inline TempDir* dir_ = nullptr;
    static inline TestTake* take_ = nullptr;
    static inline ChildProcess* dbus_ = nullptr;
    static inline ChildProcess* pipewire_ = nullptr;
    static inline ChildProcess* wireplumber_ = nullptr;
    static inline ChildProcess* source_ = nullptr;
    static inline fs::path chrt_;
    static inline int sources_ = 0;
    static inline int daemons_ = 0;
    static inline int servers_ = 0;
    int engines_ = 0;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> engine_;
    json meters_ = json::object();  // the engine's latest
    ControlClient client_;
    std::string socket_;
};

TEST_F(PipeWireE2E, SpeechFromAPipeWireSourceComesOutOfTheVirtualMicrophoneNodeCleaned)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
    const AudioObjectID source = deviceFor(kSourceUid);
    ASSERT_NE(source, 0u);

    // The engine holds the device for itself; other processes (this one) are refused.
    EXPECT_EQ(scalar<pid_t>(source, kAudioDevicePropertyHogMode, 0), engine_->pid());
    {
        const auto a = global(kAudioDevicePropertyHogMode);
        pid_t me = getpid();
        EXPECT_NE(AudioObjectSetPropertyData(source, &a, 0, nullptr, sizeof(me), &me), kAudioHardwareNoError);
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(
                      source, [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                 AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return noErr; },
                      nullptr, &proc),
                  kAudioHardwareNoError);
        EXPECT_EQ(AudioDeviceStart(source, proc), kAudioDevicePermissionsError);
        AudioDeviceDestroyIOProcID(source, proc);
    }

    // A simulated microphone runs beside it, to compare what a cycle costs the server.
    const AudioObjectID simulated = deviceFor(kSimMicUid);
    ASSERT_NE(simulated, 0u);
    auto simRecorder = std::make_unique<ChildProcess>(
        binaryDir() / "bin" / "vesk_audio_record",
        std::vector<std::string>{"--out", (*dir_ / "sim").string(), "--device", kSimMicUid, "--seconds",
                                 std::to_string(kRunSeconds + 2)},
        *dir_ / "sim-record.log");

    // The source and the virtual microphone side by side in one recording.
    auto recorder = tool("pw-record",
                         {"-P", "{ node.autoconnect = false node.name = vesk-test-rec node.latency = 256/48000 }",
                          "--channels", "2", "--format", "f32", "--rate", "48000", (*dir_ / "both.wav").string()},
                         "pw-record.log");
    ASSERT_TRUE(link(std::string(kSourceNode) + ":capture_MONO", "vesk-test-rec:input_FL")) << recorder->output();
    ASSERT_TRUE(link(std::string(kVirtualMicNode) + ":capture_FL", "vesk-test-rec:input_FR")) << recorder->output();
    auto player = play(*dir_ / "feed.wav", "pw-play.log");

    const auto sourceBefore = cycleStats(source);
    const std::uint64_t underflowsBefore = engineUnderflows();
    followEngine(std::chrono::seconds(kRunSeconds));
    // The counters' window ends after the recording does.
    recorder->signal(SIGINT);
    EXPECT_NE(recorder->wait(20s), -1) << recorder->output();
    const json meters = engineMeters();
    const std::uint64_t engineDry =
        (meters.contains("playback") ? meters["playback"].value("underflows", std::uint64_t(0)) : 0) - underflowsBefore;
    // The engine's path: device buffers on each side, its ring and the chain's fixed delay.
    const double engineDelayMs = meters.contains("delay") ? meters["delay"].value("bufMs", 0.0) : 0.0;
    const double loopbackFrames =
        double(scalar<UInt32>(deviceFor(kVirtualMicUid), kAudioDevicePropertyBufferFrameSize, 0));
    const double deviceBuffer = double(scalar<UInt32>(source, kAudioDevicePropertyBufferFrameSize, 0));
    const auto sourceAfter = cycleStats(source);
    const auto simStats = cycleStats(simulated);
    std::uint64_t inputLost = 0, outputLost = 0;
    for (const auto& st : streamStats(source))
        inputLost += st.skipped + st.torn;
    for (const auto& st : streamStats(deviceFor(kVirtualMicUid)))
        outputLost += st.skipped + st.torn + st.outputNotReady;
    const auto virtualMicStats = cycleStats(deviceFor(kVirtualMicUid));
    player->signal(SIGTERM);
    player->wait(10s);
    simRecorder->wait(20s);
    stopEngine();
    const std::string serverLog = stopServer();
    const std::string published = lineWith(serverLog, std::string("pipewire published ") + kVirtualMicUid);
    const std::string captured = lineWith(serverLog, std::string("pipewire captured ") + kSourceUid);
    ASSERT_FALSE(published.empty()) << serverLog;
    ASSERT_FALSE(captured.empty()) << serverLog;

    PathFigures f;
    ASSERT_TRUE(analyse(*dir_ / "both.wav", 5, 10, f)) << recorder->output();
    const double lag = f.lag;
    const double inPauseDb = f.inPauseDb, outPauseDb = f.outPauseDb, inSpeechDb = f.inSpeechDb,
                 outSpeechDb = f.outSpeechDb;
    const std::size_t gaps = f.gaps;
    const std::uint64_t missed = (sourceAfter.missedCycles - sourceBefore.missedCycles) + virtualMicStats.missedCycles;
    const std::uint64_t serverXruns = missed + inputLost + outputLost;
    const std::uint64_t nodeUnderflows = field(published, "underflows");
    const std::uint64_t nodeOverflows = field(published, "overflows");
    const std::uint64_t graphMissed = field(published, "graph_cycles_missed") + field(captured, "graph_cycles_missed");
    const std::size_t shortGaps = f.gapsUpTo(4 * field(captured, "quantum"));

    const double quantum = double(field(captured, "quantum"));
    const double ringTarget = double(field(published, "ring_target"));
    const double pwCycles = double(sourceAfter.cycles);
    const double pwCpuPerCycle = pwCycles > 0 ? double(field(captured, "cpu_ns")) / pwCycles : 0;
    const double simCpuPerCycle = simStats.cycles > 0 ? double(simStats.cycleThreadCpuNs) / double(simStats.cycles) : 0;

    std::printf("PipeWire path, %d s: source -> server device (B=%.0f) -> engine (RNNoise) -> virtual microphone -> "
                "PipeWire node -> pw-record\n",
                kRunSeconds, deviceBuffer);
    // PipeWire hands the source to the server and to the recorder in the same graph cycle, and the
    // virtual microphone's node to the recorder in the cycle it is produced: no quantum lies between
    // the two channels. What must: the engine's device buffers on each side, the chain's fixed delay
    // (RNNoise's 480-frame adapter), the virtual microphone's loopback buffer, and one quantum in the
    // node's ring when it is read. The engine's ring and the rest of the node's ring come on top.
    const double floorFrames = 2 * deviceBuffer + 480 + loopbackFrames + quantum;
    std::printf("  latency source -> recording of the virtual microphone node: %.1f ms (%.0f frames); floor %.1f ms "
                "(engine device buffers 2 x %.0f + chain 480 + virtual microphone loopback %.0f + one quantum %.0f "
                "in the node's ring); the engine reports %.1f ms for its path (device buffers, ring, chain), the "
                "node's ring is read from %.0f frames up; a program recording a hardware microphone adds one "
                "quantum on each side\n",
                lag * 1000.0 / kTestRate, lag, floorFrames * 1000.0 / kTestRate, deviceBuffer, loopbackFrames, quantum,
                engineDelayMs, ringTarget);
    std::printf("  noise between words: source %.1f dBFS, virtual microphone %.1f dBFS; speech %.1f -> %.1f dBFS\n",
                inPauseDb, outPauseDb, inSpeechDb, outSpeechDb);
    std::printf("  gaps (64+ zeros): %zu (%zu short); server xruns %llu (cycles missed %llu, engine input "
                "skipped/torn %llu, engine output skipped/torn/not ready %llu), engine underflows %llu, node "
                "underflows %llu, node overflows %llu, graph cycles without the node or the capture %llu\n",
                gaps, shortGaps, static_cast<unsigned long long>(serverXruns), static_cast<unsigned long long>(missed),
                static_cast<unsigned long long>(inputLost), static_cast<unsigned long long>(outputLost),
                static_cast<unsigned long long>(engineDry), static_cast<unsigned long long>(nodeUnderflows),
                static_cast<unsigned long long>(nodeOverflows), static_cast<unsigned long long>(graphMissed));
    std::printf("  server CPU per cycle: PipeWire device %.1f us (in our process callback), simulated device %.1f us "
                "(cycle thread), ratio %.2f\n",
                pwCpuPerCycle / 1000.0, simCpuPerCycle / 1000.0,
                simCpuPerCycle > 0 ? pwCpuPerCycle / simCpuPerCycle : 0.0);
    std::printf("  %s\n  %s\n", captured.c_str(), published.c_str());

    EXPECT_GT(lag, floorFrames - quantum) << "faster than the buffers on the path allow: the lag was misread";
    EXPECT_NEAR(inPauseDb, -45.0, 3.0);
    EXPECT_LE(outPauseDb, inPauseDb - 10.0);
    EXPECT_NEAR(outSpeechDb, inSpeechDb, 6.0);
    // Every gap is one the system counted.
    EXPECT_LE(gaps, serverXruns + engineDry + nodeUnderflows + nodeOverflows + field(published, "no_buffer") +
                        std::min<std::uint64_t>(shortGaps, graphMissed))
        << "gaps in the virtual microphone that no counter explains";
    EXPECT_GT(sourceAfter.cycles, sourceBefore.cycles + std::uint64_t(kRunSeconds - 5) * kTestRate / 256);
}

TEST_F(PipeWireE2E, TheDesktopsDefaultSourceBecomesTheDefaultInput)
{
    // The configuration's simulated microphone is the default until PipeWire names its own.
    auto set = tool("pw-metadata", {"0", "default.configured.audio.source", std::string("{\"name\":\"") + kSourceNode + "\"}"},
                    "pw-metadata.log");
    EXPECT_EQ(set->wait(10s), 0) << set->output();
    EXPECT_TRUE(eventually([] { return scalar<AudioObjectID>(kAudioObjectSystemObject,
                                                             kAudioHardwarePropertyDefaultInputDevice, 0) ==
                                       deviceFor(kSourceUid); },
                           10s))
        << "default input " << scalar<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 0);
}

TEST_F(PipeWireE2E, ASourceThatGoesAndComesBackKeepsItsUidAndTheEngineResumes)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({})));
    const AudioObjectID before = deviceFor(kSourceUid);
    ASSERT_NE(before, 0u);

    delete source_;  // the node goes away
    source_ = nullptr;
    ASSERT_TRUE(eventually([] { return deviceFor(kSourceUid) == 0; }, 20s)) << "the device stayed";
    startSource();
    ASSERT_TRUE(eventually([] { return deviceFor(kSourceUid) != 0; }, 20s)) << "the device did not come back";
    EXPECT_EQ(deviceFor(kSourceUid), before) << "the device came back under another id";

    // Sound played into the source again comes out of the virtual microphone's node.
    EXPECT_GT(virtualMicrophoneLevelDb("after-replug"), -40.0) << "the engine did not resume\n" << engine_->output();
}

TEST_F(PipeWireE2E, ADaemonRestartedUnderARunningSystemIsBackWithinFiveSecondsWithTheSameDevices)
{
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
    const AudioObjectID before = deviceFor(kSourceUid);
    ASSERT_NE(before, 0u);

    stopDaemon();
    EXPECT_TRUE(eventually([] { return deviceFor(kSourceUid) == 0; }, 3s)) << "the dead daemon's device stayed";
    EXPECT_TRUE(server_->waitForOutput("PipeWire connection lost", 5s)) << server_->output();
    // Long enough for the reconnection's back-off to reach its bound.
    std::this_thread::sleep_for(3s);
    const auto restarted = std::chrono::steady_clock::now();
    startDaemon();
    ASSERT_TRUE(backInTheGraph(before)) << server_->output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    std::printf("daemon restarted: the source device and the virtual microphone's node back after %.2f s\n", seconds);
    EXPECT_LT(seconds, 5.0);
    EXPECT_NE(server_->output().find("PipeWire connected"), std::string::npos);
    EXPECT_GT(virtualMicrophoneLevelDb("after-restart"), -40.0) << "the engine did not resume\n" << engine_->output();
}

TEST_F(PipeWireE2E, ADaemonStartedAfterTheServerIsFoundWithinFiveSeconds)
{
    stopServer();
    stopDaemon();
    ASSERT_NO_FATAL_FAILURE(startServer());
    EXPECT_NE(server_->output().find("PipeWire not connected"), std::string::npos) << server_->output();
    std::this_thread::sleep_for(3s);
    const auto started = std::chrono::steady_clock::now();
    startDaemon();
    ASSERT_TRUE(backInTheGraph(0)) << server_->output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("daemon started after the server: the source device and the virtual microphone's node there after "
                "%.2f s\n",
                seconds);
    EXPECT_LT(seconds, 5.0);
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
    EXPECT_GT(virtualMicrophoneLevelDb("late-daemon"), -40.0) << engine_->output();
}

// The graph's quantum and rate as programs force them, before and while the system runs.
struct GraphCase {
    const char* name;
    int quantum;       // clock.force-quantum; 0: none
    int rate;          // clock.force-rate; 0: none (48000)
    int quantumLater;  // forced while running; 0: none
};

class PipeWireGraphE2E : public PipeWireE2E, public ::testing::WithParamInterface<GraphCase> {
protected:
    void TearDown() override
    {
        PipeWireE2E::TearDown();
        if (pipewire_ != nullptr) {
            setting("clock.force-quantum", 0);
            setting("clock.force-rate", 0);
        }
    }
};

// A machine loaded beyond its cores can keep the graph itself from running: PipeWire then skips
// whole cycles, and its counters say so. A run in which the graph skipped more than 1 % of its
// cycles cannot tell what the server lost, so it is run again, at most twice more; the last run is
// judged whatever it holds.
constexpr int kStarvedGraphRetakes = 2;

TEST_P(PipeWireGraphE2E, EveryFrameReachesTheVirtualMicrophoneProcessed)
{
    const GraphCase& c = GetParam();
    for (int take = 0;; ++take) {
        // Each run from the case's own graph (a run that changed the quantum left it changed).
        ASSERT_TRUE(setting("clock.force-rate", c.rate));
        ASSERT_TRUE(setting("clock.force-quantum", c.quantum));
        if (take > 0) {
            ASSERT_NO_FATAL_FAILURE(startServer());
            ASSERT_TRUE(eventually([] { return deviceFor(kSourceUid) != 0; }, 20s)) << server_->output();
        }
        const AudioObjectID source = deviceFor(kSourceUid);
        ASSERT_NE(source, 0u);
        const double graphRate = c.rate != 0 ? c.rate : 48000.0;
        const auto deviceRateNow = [&] { return scalar<Float64>(source, kAudioDevicePropertyNominalSampleRate, 0); };
        EXPECT_TRUE(eventually([&] { return deviceRateNow() == graphRate; }, 5s))
            << "the device reports " << deviceRateNow();
        ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));

        auto recorder = tool("pw-record",
                             {"-P", "{ node.autoconnect = false node.name = vesk-test-rec }", "--channels", "2", "--format",
                              "f32", "--rate", "48000", (*dir_ / "graph.wav").string()},
                             std::string("pw-record-") + c.name + ".log");
        ASSERT_TRUE(link(std::string(kSourceNode) + ":capture_MONO", "vesk-test-rec:input_FL")) << recorder->output();
        ASSERT_TRUE(link(std::string(kVirtualMicNode) + ":capture_FL", "vesk-test-rec:input_FR")) << recorder->output();
        auto player = play(*dir_ / "feed.wav", std::string("pw-play-") + c.name + ".log");
        std::this_thread::sleep_for(2s);
        const AudioObjectID virtualMic = deviceFor(kVirtualMicUid);
        const auto sourceBefore = cycleStats(source);
        const auto micBefore = cycleStats(virtualMic);
        const std::uint64_t underflowsBefore = engineUnderflows();
        auto lost = [&](AudioObjectID device, bool output) {
            std::uint64_t n = 0;
            for (const auto& st : streamStats(device))
                n += st.skipped + st.torn + (output ? st.outputNotReady : 0);
            return n;
        };
        const std::uint64_t inputLostBefore = lost(source, false), outputLostBefore = lost(virtualMic, true);
        if (c.quantumLater != 0) {
            followEngine(6s);
            ASSERT_TRUE(setting("clock.force-quantum", c.quantumLater));
            followEngine(10s);
        } else {
            followEngine(16s);
        }
        // The counters' window ends after the recording does, so a gap near its end is held against
        // counters that saw it.
        recorder->signal(SIGINT);
        EXPECT_NE(recorder->wait(20s), -1) << recorder->output();
        std::this_thread::sleep_for(100ms);
        const auto sourceAfter = cycleStats(source);
        const auto micAfter = cycleStats(virtualMic);
        const std::uint64_t engineDry = engineUnderflows() - underflowsBefore;
        const std::uint64_t inputLost = lost(source, false) - inputLostBefore;
        const std::uint64_t outputLost = lost(virtualMic, true) - outputLostBefore;
        const double deviceRate = scalar<Float64>(source, kAudioDevicePropertyNominalSampleRate, 0);
        const std::string serverLog = endRun(*recorder, *player);
        const std::string published = lineWith(serverLog, std::string("pipewire published ") + kVirtualMicUid);
        const std::string captured = lineWith(serverLog, std::string("pipewire captured ") + kSourceUid);

        PathFigures f;
        // The counters are read from 2 s after the player started (the take itself starts later
        // still); the gaps from 3 s into the take.
        // Judged after the graph's own counters: a starved graph can leave the recording short.
        const auto analysed = analyse(*dir_ / "graph.wav", 3, 5, f, 3);
        const std::uint64_t cycles = sourceAfter.cycles - sourceBefore.cycles;
        const std::uint64_t missed =
            (sourceAfter.missedCycles - sourceBefore.missedCycles) + (micAfter.missedCycles - micBefore.missedCycles);
        const std::uint64_t nodeMissed = field(published, "graph_cycles_missed");
        const std::uint64_t captureMissed = field(captured, "graph_cycles_missed");
        const std::uint64_t counted = missed + inputLost + outputLost + engineDry + field(published, "underflows") +
                                      field(published, "overflows") + field(captured, "dropped_blocks") +
                                      field(published, "no_buffer");
        const std::size_t shortGaps = f.gapsUpTo(4 * field(captured, "quantum"));
        std::printf("graph %s (quantum %d, later %d, rate %.0f): device rate %.0f, cycles %llu, input cycles skipped %llu "
                    "(%.2f %%), gaps %zu, counted %llu (missed %llu, input lost %llu, output lost %llu, engine underflows "
                    "%llu), %zu of them short, graph cycles missed by the node %llu, by the capture %llu, "
                    "speech %.1f -> %.1f dBFS, noise between words %.1f -> %.1f dBFS, lag %.1f ms\n  %s\n  %s\n",
                    c.name, c.quantum, c.quantumLater, graphRate, deviceRate, static_cast<unsigned long long>(cycles),
                    static_cast<unsigned long long>(inputLost), cycles ? 100.0 * double(inputLost) / double(cycles) : 0.0,
                    f.gaps, static_cast<unsigned long long>(counted), static_cast<unsigned long long>(missed),
                    static_cast<unsigned long long>(inputLost), static_cast<unsigned long long>(outputLost),
                    static_cast<unsigned long long>(engineDry), shortGaps, static_cast<unsigned long long>(nodeMissed),
                    static_cast<unsigned long long>(captureMissed), f.inSpeechDb,
                    f.outSpeechDb, f.inPauseDb, f.outPauseDb,
                    f.lag * 1000.0 / kTestRate, captured.c_str(), published.c_str());

        if (nodeMissed + captureMissed > cycles / 100 && take < kStarvedGraphRetakes) {
            std::printf("graph %s: the graph itself skipped %llu cycles of %llu; running again\n", c.name,
                        static_cast<unsigned long long>(nodeMissed + captureMissed),
                        static_cast<unsigned long long>(cycles));
            continue;
        }
        ASSERT_TRUE(analysed);
        EXPECT_EQ(deviceRate, graphRate) << "the device does not report the graph's rate";
        // Every buffer of the graph's frames reached the engine: at least 14 s of cycles, and the
        // engine skipped fewer than 1 % of them.
        EXPECT_GT(double(cycles) * 256.0 / deviceRate, 14.0);
        EXPECT_LT(double(inputLost + missed), 0.01 * double(cycles)) << "input cycles skipped";
        // Processed speech: the level kept, the noise between words cut.
        EXPECT_NEAR(f.outSpeechDb, f.inSpeechDb, 6.0);
        EXPECT_LE(f.outPauseDb, f.inPauseDb - 10.0);
        EXPECT_LE(f.gaps, counted + std::min<std::uint64_t>(shortGaps, nodeMissed + captureMissed))
            << "gaps in the virtual microphone that no counter explains";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(QuantaAndRates, PipeWireGraphE2E,
                         ::testing::Values(GraphCase {"q64", 64, 0, 0}, GraphCase {"q256", 256, 0, 0},
                                           GraphCase {"q1024", 1024, 0, 0}, GraphCase {"q2048", 2048, 0, 0},
                                           GraphCase {"q256to1024", 256, 0, 1024},
                                           GraphCase {"r44100", 0, 44100, 0}, GraphCase {"r48000", 0, 48000, 0}),
                         [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

// Figures of one stretch [begin, end) of a recording of the source (x) beside the virtual
// microphone's node (y). The path's latency is not one number: after a change of quantum the
// node's ring moves to its new level, and a cycle the ring or the engine ran dry starts again
// later. So speech is judged with the lag found for each second, and each pause between words
// with the lag of the speech next to it: its first half with that of the speech before it, its
// second half with that of the speech after it, each found over the second of speech beside it
// (a window that is mostly pause has no lag to find). Levels are read where the node's side of
// the recording lies in [levelsFrom, end): the node's sound of the stretch's last moments comes
// after `end`, while the graph already runs as it does after the stretch (another quantum, not
// settled yet). Gaps are counted over the whole stretch.
struct SpanFigures {
    double lag = 0;
    double inPauseDb = -200, outPauseDb = -200, inSpeechDb = -200, outSpeechDb = -200;
    std::size_t pauses = 0, voiced = 0, gaps = 0, shortGaps = 0;
    std::size_t unaligned = 0;  // pause frames not judged: the lag jumped, or a gap fell, inside them
};

// A run of 64 or more exact zeros in v[from, to): a gap.
bool zeroRunIn(const std::vector<float>& v, std::size_t from, std::size_t to)
{
    std::size_t run = 0;
    for (std::size_t n = from; n < std::min(to, v.size()); ++n)
        if ((run = v[n] == 0.0f ? run + 1 : 0) >= 64)
            return true;
    return false;
}

SpanFigures spanFigures(const std::vector<float>& x, const std::vector<float>& y, std::size_t begin, std::size_t end,
                        std::size_t levelsFrom, std::size_t shortFrames)
{
    SpanFigures f;
    constexpr std::size_t kWindow = kTestRate / 50;
    constexpr std::size_t kMaxLag = kTestRate;
    const std::size_t judgedUntil = end;
    end = std::min(end, x.size() > kMaxLag + kTestRate ? x.size() - kMaxLag - kTestRate : 0);
    auto judged = [&](std::size_t nodeAt) { return nodeAt >= levelsFrom && nodeAt + kWindow <= judgedUntil; };
    if (end <= begin + 2 * kTestRate)
        return f;
    // The lag over the second of the source from `from` (the node searched up to a second later).
    auto lagOver = [&](std::size_t from) {
        from = std::min(from, end);
        const std::vector<float> xw(x.begin() + from, x.begin() + from + kTestRate);
        const std::vector<float> yw(y.begin() + from, y.begin() + from + kTestRate + kMaxLag);
        return std::size_t(std::lround(BestLag(xw, yw, 0, long(kMaxLag))));
    };
    std::vector<std::size_t> lags;  // per second from `begin`, found over the two seconds around it
    for (std::size_t c = begin; c < end; c += kTestRate) {
        const std::size_t from = c > begin + kTestRate / 2 ? c - kTestRate / 2 : begin;
        const std::size_t to = std::min(from + 2 * std::size_t(kTestRate), end);
        const std::vector<float> xw(x.begin() + from, x.begin() + to);
        const std::vector<float> yw(y.begin() + from, y.begin() + to + kMaxLag);
        lags.push_back(std::size_t(std::lround(BestLag(xw, yw, 0, long(kMaxLag)))));
    }
    f.lag = double(lags[lags.size() / 2]);
    auto lagAt = [&](std::size_t n) { return lags[std::min((n - begin) / kTestRate, lags.size() - 1)]; };
    std::vector<double> level;
    for (std::size_t n = begin; n + kWindow <= end; n += kWindow)
        level.push_back(RmsDb(x.data() + n, kWindow));
    std::vector<bool> quiet(level.size(), false);
    for (std::size_t w = 4; w + 4 < level.size(); ++w)
        quiet[w] = std::all_of(level.begin() + long(w - 4), level.begin() + long(w + 5), [](double l) { return l < -38.0; });
    double inPause = 0, outPause = 0, inSpeech = 0, outSpeech = 0;
    auto energy = [](const std::vector<float>& v, std::size_t n) {
        double e = 0;
        for (std::size_t i = 0; i < kWindow; ++i)
            e += double(v[n + i]) * v[n + i];
        return e;
    };
    for (std::size_t w = 4; w + 4 < level.size(); ++w) {
        const std::size_t n = begin + w * kWindow;
        if (quiet[w]) {
            // One pause: the quiet windows from here; the source is quiet four windows either side.
            std::size_t last = w;
            while (last + 1 < quiet.size() && quiet[last + 1])
                ++last;
            const std::size_t spokenUntil = n - 4 * kWindow, spokenFrom = begin + (last + 5) * kWindow;
            const std::size_t before = lagOver(spokenUntil > kTestRate ? spokenUntil - kTestRate : 0);
            const std::size_t after = lagOver(spokenFrom);
            // The source is quiet four windows either side of the pause, so a lag off by less than
            // that still reads the node's pause. A larger jump between the speech before and after
            // (a gap, a ring cut back, the graph pausing the node: each counted) happened somewhere
            // inside the pause, where no speech tells where: such a pause is not judged.
            const std::size_t jump = before > after ? before - after : after - before;
            if (jump > 2 * kWindow) {
                f.unaligned += (last - w + 1) * kWindow;
                w = last;
                continue;
            }
            for (std::size_t v = w; v <= last; ++v) {
                const std::size_t m = begin + v * kWindow;
                const std::size_t l = m - spokenUntil < spokenFrom - m ? before : after;
                if (!judged(m + l))
                    continue;
                // Beside a gap in the node's sound (counted with the others below) its sound may sit
                // up to the jump away from where the nearer lag puts it, and the gap's zeros are no
                // noise to judge: those windows are left out.
                if (zeroRunIn(y, m + l - 2 * kWindow, m + l + 3 * kWindow)) {
                    f.unaligned += kWindow;
                    continue;
                }
                inPause += energy(x, m), outPause += energy(y, m + l), f.pauses += kWindow;
            }
            w = last;
            continue;
        }
        // A window of the node's that holds a gap is left out: the gap is counted below, and its
        // zeros would read as the voice made quieter.
        if (level[w] > -30.0 && judged(n + lagAt(n)) && !zeroRunIn(y, n + lagAt(n), n + lagAt(n) + kWindow)) {
            inSpeech += energy(x, n), outSpeech += energy(y, n + lagAt(n)), f.voiced += kWindow;
        }
    }
    if (f.pauses > 0) {
        f.inPauseDb = 10 * std::log10(std::max(inPause, 1e-30) / double(f.pauses));
        f.outPauseDb = 10 * std::log10(std::max(outPause, 1e-30) / double(f.pauses));
    }
    if (f.voiced > 0) {
        f.inSpeechDb = 10 * std::log10(std::max(inSpeech, 1e-30) / double(f.voiced));
        f.outSpeechDb = 10 * std::log10(std::max(outSpeech, 1e-30) / double(f.voiced));
    }
    // Gaps: runs of 64+ zeros in the node where the source speaks, as analyse() counts them.
    std::size_t run = 0, spoken = 0;
    for (std::size_t n = begin; n < end; ++n) {
        if (y[n + lagAt(n)] != 0.0f) {
            if (spoken >= 64) {
                ++f.gaps;
                f.shortGaps += run <= shortFrames ? 1 : 0;
                std::printf("  gap at %.3f s of the recording, %zu frames\n", double(n - run) / kTestRate, run);
            }
            run = spoken = 0;
            continue;
        }
        ++run;
        spoken += level[std::min((n - begin) / kWindow, level.size() - 1)] > -30.0 && x[n] != 0.0f ? 1 : 0;
    }
    if (spoken >= 64) {
        ++f.gaps;
        f.shortGaps += run <= shortFrames ? 1 : 0;
    }
    return f;
}

// The graph changed while the whole path runs and a recorder takes the source beside the
// virtual microphone's node.
class PipeWireChangeE2E : public PipeWireE2E {
protected:
    void TearDown() override
    {
        PipeWireE2E::TearDown();
        if (pipewire_ != nullptr) {
            setting("clock.force-quantum", 0);
            setting("clock.force-rate", 0);
        }
    }

    std::uint64_t lost(AudioObjectID device, bool output)
    {
        std::uint64_t n = 0;
        for (const auto& st : streamStats(device))
            n += st.skipped + st.torn + (output ? st.outputNotReady : 0);
        return n;
    }

    // What the server and the engine counted since start(): every gap must be among them.
    struct Losses {
        std::uint64_t cycles = 0, missed = 0, inputLost = 0, outputLost = 0, engineDry = 0;
        std::uint64_t nodeLost = 0;   // the published node's underflows, overflows, buffers missing, pauses
        std::uint64_t captureLost = 0; // process calls whose frames the device's ring dropped
        std::uint64_t graphMissed = 0; // graph cycles without the node or the capture
        std::uint64_t quantum = 0;     // the capture's last
        std::uint64_t total() const { return missed + inputLost + outputLost + engineDry + nodeLost + captureLost; }
    };
    struct Snapshot {
        VeskAudioDeviceCycleStats source {}, mic {};
        std::uint64_t inputLost = 0, outputLost = 0, engineDry = 0;
    };
    Snapshot snapshot()
    {
        Snapshot s;
        s.source = cycleStats(deviceFor(kSourceUid));
        s.mic = cycleStats(deviceFor(kVirtualMicUid));
        s.inputLost = lost(deviceFor(kSourceUid), false);
        s.outputLost = lost(deviceFor(kVirtualMicUid), true);
        s.engineDry = engineUnderflows();
        return s;
    }
    // The server's own counters are read from its log when it stops.
    Losses losses(const Snapshot& a, const Snapshot& b, const std::string& serverLog)
    {
        const std::string published = lineWith(serverLog, std::string("pipewire published ") + kVirtualMicUid);
        const std::string captured = lineWith(serverLog, std::string("pipewire captured ") + kSourceUid);
        std::printf("  %s\n  %s\n", captured.c_str(), published.c_str());
        Losses l;
        l.cycles = b.source.cycles - a.source.cycles;
        l.missed = (b.source.missedCycles - a.source.missedCycles) + (b.mic.missedCycles - a.mic.missedCycles);
        l.inputLost = b.inputLost - a.inputLost;
        l.outputLost = b.outputLost - a.outputLost;
        l.engineDry = b.engineDry - a.engineDry;
        l.nodeLost = field(published, "underflows") + field(published, "overflows") + field(published, "no_buffer") +
                     field(published, "restarts");
        l.captureLost = field(captured, "dropped_blocks");
        l.graphMissed = field(published, "graph_cycles_missed") + field(captured, "graph_cycles_missed");
        l.quantum = field(captured, "quantum");
        return l;
    }

    // Records the source beside the node; the recorder and the player run from here on.
    void startRecording(const std::string& name)
    {
        recorder_ = tool("pw-record",
                         {"-P", "{ node.autoconnect = false node.name = vesk-test-rec }", "--channels", "2", "--format",
                          "f32", "--rate", "48000", (*dir_ / (name + ".wav")).string()},
                         "pw-record-" + name + ".log");
        ASSERT_TRUE(link(std::string(kSourceNode) + ":capture_MONO", "vesk-test-rec:input_FL")) << recorder_->output();
        ASSERT_TRUE(link(std::string(kVirtualMicNode) + ":capture_FL", "vesk-test-rec:input_FR"))
            << recorder_->output();
        recording_ = *dir_ / (name + ".wav");
        recordingStarted_ = std::chrono::steady_clock::now();
        player_ = play(*dir_ / "feed.wav", "pw-play-" + name + ".log");
    }
    void stopRecording()
    {
        recorder_->signal(SIGINT);
        EXPECT_NE(recorder_->wait(20s), -1) << recorder_->output();
    }
    // How far the recording has got in the graph's own time: its frames so far (pw-record writes
    // each quantum as it gets it, after an 88-byte header). The wall clock runs on through the cycles
    // a loaded machine's graph loses (a whole quantum each, 170 ms at 8192); the recording does not,
    // so the steps are placed where they are in it.
    double secondsRecorded() const
    {
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(recording_, ec);
        constexpr std::uintmax_t kHeader = 88;
        return ec || bytes < kHeader ? 0.0 : double(bytes - kHeader) / (2 * sizeof(float)) / kTestRate;
    }
    double secondsRunning() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingStarted_).count();
    }
    bool readRecording(const std::string& name, std::vector<float>& x, std::vector<float>& y)
    {
        std::vector<float> both;
        int rate = 0, channels = 0;
        if (!ReadWav(*dir_ / (name + ".wav"), both, rate, channels) || channels != 2 || rate != kTestRate)
            return false;
        x = ChannelOf(both, 2, 0);
        y = ChannelOf(both, 2, 1);
        return true;
    }

    // One running system stepped through `steps` (forced quanta, 5 s of the recording each; the
    // first is forced before the engine starts) while one recorder takes the source beside the node.
    struct Sweep {
        std::vector<double> at;  // seconds into the recording each step began, and when the last ended
        std::vector<double> wall;  // seconds of wall clock each step took
        double stoppedAt = 0;    // seconds of wall clock from the recorder's start to its stop
        Losses losses;
        std::vector<float> x, y;  // the source, the node
    };
    void runSweep(const std::string& name, const std::vector<int>& steps, Sweep& sweep)
    {
        ASSERT_NE(deviceFor(kSourceUid), 0u);
        ASSERT_TRUE(setting("clock.force-quantum", steps.front()));
        ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
        ASSERT_NO_FATAL_FAILURE(startRecording(name));
        followEngine(2s);
        const Snapshot before = snapshot();
        for (int q : steps) {
            ASSERT_TRUE(setting("clock.force-quantum", q));
            // A step lasts kStepSeconds of the recording's own time (the first some more, for the
            // suppressor still learning in it). A starved graph loses whole cycles and takes longer
            // on the wall clock (q32 ran at a third of real time on two busy cores); a stalled one
            // stops the recording, and the step ends short at its limit.
            const double from = secondsRecorded();
            const double length = kStepSeconds + (sweep.at.empty() ? kLearningSeconds : 0.0);
            const auto started = std::chrono::steady_clock::now();
            sweep.at.push_back(from);
            while (secondsRecorded() - from < length && std::chrono::steady_clock::now() - started < kStepLimit)
                followEngine(100ms);
            sweep.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        sweep.at.push_back(secondsRecorded());
        followEngine(1500ms);  // the last step's sound reaches the recording up to a second later
        sweep.stoppedAt = secondsRunning();
        stopRecording();
        std::this_thread::sleep_for(100ms);
        const Snapshot after = snapshot();
        player_->signal(SIGTERM);
        player_->wait(10s);
        stopEngine();
        sweep.losses = losses(before, after, stopServer());
        ASSERT_TRUE(readRecording(name, sweep.x, sweep.y));
        std::printf("recorded %.2f s in %.2f s\n", double(sweep.y.size()) / kTestRate, sweep.stoppedAt);
    }
    static constexpr double kStepSeconds = 5.0;
    static constexpr double kLearningSeconds = 2.0;
    static constexpr std::chrono::seconds kStepLimit {20};

    std::unique_ptr<ChildProcess> recorder_, player_;
    fs::path recording_;
    std::chrono::steady_clock::time_point recordingStarted_;
};

// The engine hogs the microphone: a graph that changes its rate under it (and back) leaves the
// device's rate alone, PipeWire converts, and the voice stays as it was.
TEST_F(PipeWireChangeE2E, TheGraphsRateChangedWhileRunningLeavesTheHoggedMicrophoneAndTheVoiceAlone)
{
    const AudioObjectID source = deviceFor(kSourceUid);
    ASSERT_NE(source, 0u);
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
    ASSERT_EQ(scalar<pid_t>(source, kAudioDevicePropertyHogMode, 0), engine_->pid());
    ASSERT_NO_FATAL_FAILURE(startRecording("rate"));
    followEngine(3s);
    const Snapshot before = snapshot();
    followEngine(3s);
    ASSERT_TRUE(setting("clock.force-rate", 44100));
    followEngine(4s);
    const double rateWhileForced = scalar<Float64>(source, kAudioDevicePropertyNominalSampleRate, 0);
    followEngine(4s);
    ASSERT_TRUE(setting("clock.force-rate", 0));
    followEngine(6s);
    stopRecording();
    std::this_thread::sleep_for(100ms);
    const Snapshot after = snapshot();
    const double rateAfter = scalar<Float64>(source, kAudioDevicePropertyNominalSampleRate, 0);
    player_->signal(SIGTERM);
    player_->wait(10s);
    stopEngine();
    const Losses l = losses(before, after, stopServer());

    std::vector<float> x, y;
    ASSERT_TRUE(readRecording("rate", x, y));
    // From 3 s into the recording (the counters' window) to its end, levels past the suppressor's
    // first seconds.
    const SpanFigures f = spanFigures(x, y, 3 * kTestRate, y.size(), 6 * kTestRate, 4 * l.quantum);
    std::printf("graph rate 48000 -> 44100 -> 48000 while running: device rate %.0f while forced, %.0f after; "
                "source cycles %llu; speech %.1f -> %.1f dBFS, noise between words %.1f -> %.1f dBFS (%.2f s judged, "
                "%.2f s not: lag jumped or gap), lag %.1f ms; "
                "gaps %zu (%zu short), counted %llu, graph cycles missed %llu\n",
                rateWhileForced, rateAfter, static_cast<unsigned long long>(l.cycles), f.inSpeechDb, f.outSpeechDb,
                f.inPauseDb, f.outPauseDb, double(f.pauses) / kTestRate, double(f.unaligned) / kTestRate,
                f.lag * 1000.0 / kTestRate, f.gaps, f.shortGaps,
                static_cast<unsigned long long>(l.total()), static_cast<unsigned long long>(l.graphMissed));
    EXPECT_EQ(rateWhileForced, 48000.0) << "the hogged microphone's rate changed";
    EXPECT_EQ(rateAfter, 48000.0);
    // The engine stayed on the real microphone: its cycles ran the whole while.
    EXPECT_GT(double(l.cycles) * 256.0 / 48000.0, 15.0);
    EXPECT_GT(f.pauses, std::size_t(kTestRate / 2));
    EXPECT_GT(f.voiced, std::size_t(kTestRate));
    EXPECT_LE(f.outPauseDb, f.inPauseDb - 20.0);
    EXPECT_NEAR(f.outSpeechDb, f.inSpeechDb, 3.0);
    EXPECT_LE(f.gaps, l.total() + std::min<std::uint64_t>(f.shortGaps, l.graphMissed))
        << "gaps in the virtual microphone that no counter explains";
}

// Every quantum up to PipeWire's limit, one running system stepping through them, then changes
// from a small one to the largest and back.
TEST_F(PipeWireChangeE2E, EveryQuantumUpTo8192AndEveryChangeBetweenThemDeliversTheVoice)
{
    const std::vector<int> steps {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 256, 8192, 64};
    Sweep sweep;
    ASSERT_NO_FATAL_FAILURE(runSweep("quanta", steps, sweep));
    const std::vector<double>& at = sweep.at;
    const Losses& l = sweep.losses;
    const std::vector<float>& x = sweep.x;
    const std::vector<float>& y = sweep.y;
    std::size_t gaps = 0, shortGaps = 0;
    std::vector<double> lags;
    std::size_t stepsJudged = 0;  // steps whose pauses were judged
    std::size_t pauseFrames = 0;
    double inPauseEnergy = 0, outPauseEnergy = 0;
    std::printf("quantum | from s | wall s | speech in -> out dBFS | noise between words in -> out dBFS (s judged, "
                "s not judged: lag jumped or gap) | lag ms | gaps\n");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The first step starts with the suppressor still learning; each change settles in a second.
        const auto begin = std::size_t(at[i] * kTestRate);
        const auto levelsFrom = std::size_t((at[i] + (i == 0 ? 3.0 : 1.0)) * kTestRate);
        const auto end = std::size_t(at[i + 1] * kTestRate);
        const SpanFigures f = spanFigures(x, y, begin, end, levelsFrom, 4 * 8192);
        gaps += f.gaps;
        shortGaps += f.shortGaps;
        lags.push_back(f.lag);
        std::printf("%7d | %6.2f | %6.2f | %6.1f -> %6.1f | %6.1f -> %6.1f (%.2f, %.2f) | %6.1f | %zu\n", steps[i],
                    at[i], sweep.wall[i], f.inSpeechDb, f.outSpeechDb, f.inPauseDb, f.outPauseDb, double(f.pauses) / kTestRate,
                    double(f.unaligned) / kTestRate,
                    f.lag * 1000.0 / kTestRate, f.gaps);
        EXPECT_GT(f.voiced, std::size_t(kTestRate / 2)) << "quantum " << steps[i] << ": too little speech";
        EXPECT_NEAR(f.outSpeechDb, f.inSpeechDb, 3.0) << "quantum " << steps[i];
        if (f.pauses >= std::size_t(kTestRate / 10)) {  // a step may hold no pause between sentences
            ++stepsJudged;
            // A step's few pauses judge it only roughly (one click of a counted cut weighs in them);
            // the whole sweep's pauses hold the voice to the mark below.
            EXPECT_LE(f.outPauseDb, f.inPauseDb - 15.0) << "quantum " << steps[i];
            pauseFrames += f.pauses;
            inPauseEnergy += double(f.pauses) * std::pow(10.0, f.inPauseDb / 10.0);
            outPauseEnergy += double(f.pauses) * std::pow(10.0, f.outPauseDb / 10.0);
        }
    }
    std::printf("source cycles %llu over %.0f s; gaps %zu (%zu short), counted %llu (missed %llu, input lost %llu, "
                "output lost %llu, engine underflows %llu, node %llu, capture %llu), graph cycles missed %llu\n",
                static_cast<unsigned long long>(l.cycles), at.back() - at.front(), gaps, shortGaps,
                static_cast<unsigned long long>(l.total()), static_cast<unsigned long long>(l.missed),
                static_cast<unsigned long long>(l.inputLost), static_cast<unsigned long long>(l.outputLost),
                static_cast<unsigned long long>(l.engineDry), static_cast<unsigned long long>(l.nodeLost),
                static_cast<unsigned long long>(l.captureLost), static_cast<unsigned long long>(l.graphMissed));
    // A pause beside a counted gap is not judged, so a loaded machine leaves fewer steps to judge.
    EXPECT_GE(stepsJudged, steps.size() / 3) << "too few steps held a pause to judge the noise in";
    const double inPauseDb = 10 * std::log10(std::max(inPauseEnergy, 1e-30) / double(std::max<std::size_t>(pauseFrames, 1)));
    const double outPauseDb = 10 * std::log10(std::max(outPauseEnergy, 1e-30) / double(std::max<std::size_t>(pauseFrames, 1)));
    std::printf("noise between words over the sweep: %.1f -> %.1f dBFS (%.2f s judged)\n", inPauseDb, outPauseDb,
                double(pauseFrames) / kTestRate);
    EXPECT_LE(outPauseDb, inPauseDb - 20.0) << "noise between words over the sweep";
    // The engine's input cycles ran throughout, on the real microphone.
    EXPECT_GT(double(l.cycles) * 256.0 / 48000.0, 0.9 * (at.back() - at.front()));
    // Back at a small quantum, the latency is that of a small quantum again: what the largest one
    // left in the node's ring does not stay as latency.
    EXPECT_LT(lags.back(), lags[1] + 0.1 * kTestRate) << "quantum 64 after 8192: the latency stayed";
    EXPECT_LE(gaps, l.total() + std::min<std::uint64_t>(shortGaps, l.graphMissed))
        << "gaps in the virtual microphone that no counter explains";
}

// One recorder of two inputs (as a program that records several microphones has): the source and
// the node, while the quantum rises to the largest and falls back, and the engine captures the
// source. The graph runs on through every change: the recorder gets frames for as long as it
// runs, and both its channels carry the voice at every step.
TEST_F(PipeWireChangeE2E, ARecorderOfTheSourceAndTheNodeRunsOnAsTheQuantumRisesAndFalls)
{
    const std::vector<int> steps {256, 8192, 256, 1024, 64, 256};
    Sweep sweep;
    ASSERT_NO_FATAL_FAILURE(runSweep("both", steps, sweep));
    const Losses& l = sweep.losses;
    std::size_t gaps = 0, shortGaps = 0;
    std::printf("quantum | from s | wall s | speech in -> out dBFS | gaps\n");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto begin = std::size_t(sweep.at[i] * kTestRate);
        const auto end = std::size_t(sweep.at[i + 1] * kTestRate);
        const SpanFigures f = spanFigures(sweep.x, sweep.y, begin, end, begin + kTestRate, 4 * 8192);
        gaps += f.gaps;
        shortGaps += f.shortGaps;
        std::printf("%7d | %6.2f | %6.2f | %6.1f -> %6.1f | %zu\n", steps[i], sweep.at[i], sweep.wall[i], f.inSpeechDb,
                    f.outSpeechDb, f.gaps);
        // The graph ran through the step: the recording got at least half of its 5 s in the step's
        // time limit (a loaded machine's graph xruns cost a quantum each; a stall costs the rest of
        // the run).
        EXPECT_GT(sweep.at[i + 1] - sweep.at[i], 0.5 * kStepSeconds) << "quantum " << steps[i] << ": the graph stalled";
        EXPECT_GT(f.voiced, std::size_t(kTestRate / 4)) << "quantum " << steps[i] << ": no voice from the source";
        EXPECT_NEAR(f.outSpeechDb, f.inSpeechDb, 6.0) << "quantum " << steps[i] << ": no voice from the node";
    }
    std::printf("source cycles %llu; gaps %zu (%zu short), counted %llu, graph cycles missed %llu\n",
                static_cast<unsigned long long>(l.cycles), gaps, shortGaps, static_cast<unsigned long long>(l.total()),
                static_cast<unsigned long long>(l.graphMissed));
    // A stalled graph hands the recorder nothing: its file stops growing while the wall clock runs.
    EXPECT_GT(double(sweep.y.size()) / kTestRate, sweep.at[steps.size() - 1] + 1.0) << "the recorder stalled";
    // The engine's capture ran throughout.
    EXPECT_GT(double(l.cycles) * 256.0 / 48000.0, 0.9 * (sweep.at.back() - sweep.at.front()))
        << "the engine's capture stalled";
    EXPECT_LE(gaps, l.total() + std::min<std::uint64_t>(shortGaps, l.graphMissed))
        << "gaps in the virtual microphone that no counter explains";
}

// A recorder that starts after another stopped hears nothing from before its start: speech
// stops with the first recorder, and the second must hear only the silence after it.
TEST_F(PipeWireChangeE2E, ASecondRecorderHearsNoAudioFromBeforeItsStart)
{
    ASSERT_NE(deviceFor(kSourceUid), 0u);
    ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
    // The first recorder stops in the middle of the take's longest phrase, on its second round.
    constexpr std::size_t kWindow = kTestRate / 5;
    std::size_t loudest = 0;
    double loudestDb = -200;
    for (std::size_t n = 0; n + kWindow <= take_->speech.size(); n += kWindow / 4)
        if (const double db = RmsDb(take_->speech.data() + n, kWindow); db > loudestDb)
            loudestDb = db, loudest = n + kWindow / 2;
    const double stopAt = double(take_->mix.size() + loudest) / kTestRate;
    ASSERT_NO_FATAL_FAILURE(startRecording("first"));
    const Snapshot before = snapshot();
    followEngine(std::chrono::milliseconds(long(stopAt * 1000)));
    stopRecording();
    player_->signal(SIGTERM);
    player_->wait(10s);
    const Snapshot after = snapshot();
    followEngine(1s);

    const fs::path second = *dir_ / "second.wav";
    auto recorder = tool("pw-record",
                         {"--target", kVirtualMicNode, "--channels", "1", "--format", "f32", "--rate", "48000",
                          second.string()},
                         "pw-record-second.log");
    followEngine(1500ms);
    recorder->signal(SIGINT);
    EXPECT_NE(recorder->wait(20s), -1) << recorder->output();
    stopEngine();
    const Losses l = losses(before, after, stopServer());

    std::vector<float> x, y, z;
    ASSERT_TRUE(readRecording("first", x, y));
    const SpanFigures f = spanFigures(x, y, 1 * kTestRate, y.size(), 4 * kTestRate, 4 * l.quantum);
    int rate = 0, channels = 0;
    ASSERT_TRUE(ReadWav(second, z, rate, channels));
    ASSERT_GT(z.size(), std::size_t(kTestRate / 2));
    const double firstMs = RmsDb(z.data(), kTestRate / 10);
    float peak = 0;
    for (std::size_t n = 0; n < std::size_t(kTestRate / 10); ++n)
        peak = std::max(peak, std::abs(z[n]));
    std::printf("first recorder: speech %.1f -> %.1f dBFS, noise between words %.1f -> %.1f dBFS, gaps %zu, counted "
                "%llu; second recorder's first 100 ms: %.1f dBFS, peak %.6f\n",
                f.inSpeechDb, f.outSpeechDb, f.inPauseDb, f.outPauseDb, f.gaps,
                static_cast<unsigned long long>(l.total()), firstMs, double(peak));
    EXPECT_GT(f.voiced, std::size_t(kTestRate));
    EXPECT_NEAR(f.outSpeechDb, f.inSpeechDb, 3.0);
    EXPECT_LE(f.outPauseDb, f.inPauseDb - 20.0);
    EXPECT_LE(f.gaps, l.total() + std::min<std::uint64_t>(f.shortGaps, l.graphMissed));
    EXPECT_GT(double(l.cycles) * 256.0 / 48000.0, stopAt - 2.0) << "the engine was not on the real microphone";
    // The source is silent since before the second recorder started: anything heard is old.
    EXPECT_LT(peak, 1e-4f) << "the second recorder heard audio from before its start";
}

TEST_F(PipeWireE2E, AStereoSourceIsCapturedWithItsOwnChannels)
{
    auto stereo = tool("vesk_test_source", {kStereoNode, "Stereo Microphone", "2"}, "source-stereo.log");
    expectStereoApart("stereo", std::string("PipeWire:") + kStereoNode, [&](const fs::path& file) {
        return play(file, "pw-play-stereo.log", kStereoFeedNode);
    });
}

// A virtual microphone as PipeWire's own documentation makes one, of the null sink: its channels
// are monitor ports.
TEST_F(PipeWireE2E, AStereoVirtualSourceMadeOfTheNullSinkIsCapturedWithItsOwnChannels)
{
    auto made = tool("pw-cli",
                     {"create-node", "adapter",
                      "{ factory.name = support.null-audio-sink node.name = vesk-test-null node.description = \"Null "
                      "Microphone\" media.class = Audio/Source/Virtual audio.position = [ FL FR ] object.linger = true }"},
                     "pw-cli-null.log");
    ASSERT_EQ(made->wait(10s), 0) << made->output();
    expectStereoApart("null-sink", "PipeWire:vesk-test-null", [&](const fs::path& file) {
        // The session manager links players only to sinks.
        auto player = tool("pw-play", {"-P", "{ node.autoconnect = false node.name = vesk-test-null-player }",
                                       file.string()},
                           "pw-play-null.log");
        for (const std::string channel : {"FL", "FR"})
            EXPECT_TRUE(link("vesk-test-null-player:output_" + channel, "vesk-test-null:input_" + channel))
                << player->output();
        return player;
    });
    EXPECT_EQ(tool("pw-cli", {"destroy", "vesk-test-null"}, "pw-cli-null.log")->wait(10s), 0);
}

// The virtual microphone's clock (the server's timer) and the graph's apart, as two crystals are.
struct DriftCase {
    const char* name;
    int ppm;      // the server's timer runs this much fast (negative: slow)
    int seconds;  // of the run; 2000 ppm over 60 s drift apart as far as 200 ppm over 10 minutes
    int lateEvery = 0;  // the server's cycle threads wake 8 ms late this often (s), as on a busy machine
};

class PipeWireDriftE2E : public PipeWireE2E, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(PipeWireDriftE2E, TheVirtualMicrophoneNodeNeverCutsForDrift)
{
    const DriftCase& c = GetParam();
    stopServer();
    for (int take = 0;; ++take) {
        std::vector<std::string> options {"--test-clock-ppm", std::to_string(c.ppm)};
        if (c.lateEvery != 0)
            options.insert(options.end(), {"--test-late-wakeups", std::to_string(c.lateEvery)});
        ASSERT_NO_FATAL_FAILURE(startServer(options));
        ASSERT_TRUE(eventually([] { return deviceFor(kSourceUid) != 0; }, 20s)) << server_->output();
        ASSERT_NO_FATAL_FAILURE(startEngine(profileChanges({"Rnnoise"})));
        auto recorder = tool("pw-record",
                             {"--target", kVirtualMicNode, "--channels", "1", "--format", "f32", "--rate", "48000",
                              (*dir_ / "drift.wav").string()},
                             std::string("pw-record-") + c.name + ".log");
        auto player = play(*dir_ / "feed.wav", std::string("pw-play-") + c.name + ".log");
        // The virtual microphone's cycle thread writes the node's ring: each wake-up it took more than a
        // period late could leave the ring dry, whatever the clocks do.
        const auto writerBefore = cycleStats(deviceFor(kVirtualMicUid));
        std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
        const std::uint64_t lateWrites = cycleStats(deviceFor(kVirtualMicUid)).lateWakeups - writerBefore.lateWakeups;
        const std::string serverLog = endRun(*recorder, *player);
        const std::string published = lineWith(serverLog, std::string("pipewire published ") + kVirtualMicUid);
        ASSERT_FALSE(published.empty()) << serverLog;
        const auto learnt = published.find("clock_ppm=");
        const long clockPpm = learnt == std::string::npos ? 0 : std::strtol(published.c_str() + learnt + 10, nullptr, 10);
        const std::uint64_t breaks = field(published, "underflows") + field(published, "overflows");
        const std::uint64_t stalls = lateWrites + field(published, "graph_cycles_missed");
        // Each stall holds the learning back for about a second: with more than one every four
        // seconds of the run, what was learnt tells the machine's load, not the node.
        const std::uint64_t madeLate = c.lateEvery != 0 ? std::uint64_t(c.seconds / c.lateEvery) : 0;
        if (stalls > std::uint64_t(c.seconds / 4) + madeLate && take < kStarvedGraphRetakes) {
            std::printf("clocks %+d ppm apart: %llu stalls in %d s (writer woke late, graph cycles without the node); "
                        "running again\n",
                        c.ppm, static_cast<unsigned long long>(stalls), c.seconds);
            continue;
        }
        std::vector<float> y;
        int rate = 0, channels = 0;
        ASSERT_TRUE(ReadWav(*dir_ / "drift.wav", y, rate, channels));
        ASSERT_GT(y.size(), std::size_t(c.seconds - 5) * kTestRate);
        const std::vector<float> tail(y.end() - 5 * kTestRate, y.end());
        std::printf("clocks %+d ppm apart for %d s: node underflows %llu, overflows %llu; stalls: writer woke late %llu "
                    "times, graph cycles without the node %llu; the node learnt %+ld ppm; last 5 s at %.1f dBFS\n  %s\n",
                    c.ppm, c.seconds, static_cast<unsigned long long>(field(published, "underflows")),
                    static_cast<unsigned long long>(field(published, "overflows")),
                    static_cast<unsigned long long>(lateWrites),
                    static_cast<unsigned long long>(field(published, "graph_cycles_missed")), clockPpm,
                    RmsDb(tail.data(), tail.size()), published.c_str());
        // The ring breaks only where a side stalled (a loaded machine), never for the drift itself.
        EXPECT_LE(breaks, stalls) << "cut back or ran dry for drift";
        // The resampler learnt the difference (the server's ppm, to within what the two clocks add).
        EXPECT_NEAR(double(clockPpm), double(c.ppm), 100.0 + std::abs(c.ppm) * 0.2);
        EXPECT_GT(RmsDb(tail.data(), tail.size()), -40.0) << "no speech on the virtual microphone";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(TwoClocks, PipeWireDriftE2E,
                         ::testing::Values(DriftCase {"fast200", 200, 20}, DriftCase {"fast2000", 2000, 60},
                                           DriftCase {"slow2000", -2000, 30}, DriftCase {"fast200WriterLate", 200, 20, 4}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::test
