// The PipeWire path of the stand-in audio server under load, against a private PipeWire daemon,
// session manager and session bus (as the PipeWire test starts them). Prints from one run:
//  1. with every core busy (one spinning thread per core) for 60 s (VESK_BENCH_QUICK=1 or --quick:
//     5 s), the silent stretches per minute that a recorder of a PipeWire source receives against a
//     recorder of a simulated microphone in the same run, and the ratio (goal: at most 1); a silent
//     stretch is a jump in the recorded sample times (cycles the recorder missed) or a run of 64+
//     exact zeros in what it recorded. The feed runs at real-time priority where granted, as a
//     microphone's driver does; the same source recorded by pw-record beside it shows what was
//     still lost before the server (a feed starved by the load);
//  2. the latency from the source node to a recording of vesk_virtual_mic (pw-record, both side
//     by side) with vesk_engine between them, against the floor the buffer sizes give: the
//     engine's device buffers on each side, the virtual microphone's loopback buffer and one
//     quantum in the node's ring (goal: floor + 10 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "SpeechTake.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::test::ChildProcess;
using vesk::test::findProgram;
using vesk::test::kTestRate;
using namespace std::chrono_literals;

constexpr const char* kSourceNode = "vesk-bench-mic";
constexpr const char* kFeedNode = "vesk-bench-mic-feed";  // its sink side (vesk_test_source)
constexpr const char* kSourceUid = "PipeWire:vesk-bench-mic";
constexpr const char* kSimUid = "SimUSB:Bench:0";
constexpr const char* kVirtualMicNode = "vesk_virtual_mic";
constexpr int kBuffer = 256;     // the server's PipeWire device buffer and the quantum it asks for
constexpr int kLoopback = 256;   // the virtual microphone driver's buffer (the plug-in's default)

template <typename P>
bool eventually(P p, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return p();
}

struct Stretches {
    std::size_t jumps = 0;  // discontinuities of the recorded sample times
    std::size_t zeros = 0;  // runs of 64+ exact zeros
    double seconds = 0;
    double perMinute() const { return seconds > 0 ? double(jumps + zeros) * 60.0 / seconds : 0.0; }
};

// What one vesk_audio_record run (--stamps) received.
Stretches stretchesOf(const fs::path& prefix) {
    Stretches s;
    std::vector<float> x;
    int rate = 0, channels = 0;
    for (int segment = 0; vesk::test::ReadWav(prefix.string() + "-" + std::to_string(segment) + ".wav", x, rate, channels);
         ++segment) {
        std::size_t run = 0;
        for (std::size_t n = 0; n < x.size(); n += std::size_t(channels)) {
            run = x[n] == 0.0f ? run + 1 : 0;
            if (run == 64) ++s.zeros;
        }
        s.seconds += rate > 0 ? double(x.size() / std::size_t(channels)) / rate : 0.0;
        std::ifstream stamps(prefix.string() + "-" + std::to_string(segment) + ".stamps");
        double time = 0, expected = -1;
        unsigned frames = 0;
        while (stamps >> time >> frames) {
            if (expected >= 0 && std::fabs(time - expected) > 0.5) ++s.jumps;
            expected = time + frames;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = std::getenv("VESK_BENCH_QUICK") != nullptr;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;  // --benchmark_* flags are ignored
    const int loadSeconds = quick ? 5 : 60;
    const int latencySeconds = quick ? 8 : 20;

    std::error_code ec;
    const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    const fs::path server = build / "bin" / "vesk_audio_server", record = build / "bin" / "vesk_audio_record",
                   engine = build / "engine" / "vesk_engine";
    if (!fs::exists(server) || !fs::exists(record) || !fs::exists(engine) || !fs::exists(build / "plugins")) {
        std::printf("PipeWireBench: the audio server, its recorder, the engine or the plug-ins are not built; nothing "
                    "measured\n");
        return 0;
    }
    std::string missing;
    std::map<std::string, fs::path> tools;
    tools["vesk_test_source"] = VESK_TEST_SOURCE_PATH;
    for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-play", "pw-record", "pw-link"}) {
        tools[tool] = findProgram(tool);
        if (tools[tool].empty()) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    if (!missing.empty()) {
        std::printf("PipeWireBench: %s not installed (scripts/setup.sh installs them); nothing measured\n",
                    missing.c_str());
        return 0;
    }

    // The feed (pw-play into the sink side of vesk_test_source, the loopback whose other side is
    // the source node; pw-loopback of PipeWire before 0.3.72 stops for good after graph xruns,
    // which this load brings) runs at real-time
    // priority where the system grants it, as a microphone's driver does: with every core busy a
    // feed at normal priority starves, and its own silences would be counted against the path.
    const fs::path chrt = findProgram("chrt");
    bool realTimeFeed = false;
    if (!chrt.empty()) {
        ChildProcess probe(chrt, {"-f", "70", "true"}, "/dev/null");
        realTimeFeed = probe.wait(10s) == 0;
    }
    auto feedCommand = [&](const std::string& name, std::vector<std::string> args) {
        if (realTimeFeed) args.insert(args.begin(), {"-f", "70", tools[name].string()});
        return std::make_pair(realTimeFeed ? chrt : tools[name], std::move(args));
    };

    char folderTemplate[] = "/tmp/vesk-pw-bench-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) return 1;
    const fs::path root = folderTemplate;
    const fs::path rt = root / "rt";
    fs::create_directories(rt);
    chmod(rt.c_str(), 0700);
    for (const char* sub : {"home", "config", "state", "data"}) fs::create_directories(root / sub);
    setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rt / "bus").string()).c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    setenv("VESK_AUDIO_SERVER_DIR", (root / "srv").c_str(), 1);

    // Speech over a noise floor: the PipeWire source plays it, the simulated microphone loops it.
    const auto take = vesk::test::MakeTestTake(root,
                                               {"The quick brown fox jumps over the lazy dog.",
                                                "Please call Stella and ask her to bring these things."},
                                               0.5, -45.0);
    if (take.mix.empty()) {
        std::printf("PipeWireBench: espeak-ng made no speech; nothing measured\n");
        fs::remove_all(root, ec);
        return 0;
    }
    std::vector<float> feed;
    while (feed.size() < std::size_t(loadSeconds + latencySeconds + 30) * kTestRate)
        feed.insert(feed.end(), take.mix.begin(), take.mix.end());
    vesk::test::WriteWav(root / "feed.wav", feed, kTestRate, 1);
    vesk::test::WriteWav(root / "mic.wav", take.mix, kTestRate, 1);
    std::ofstream(root / "server.json") << json{
        {"driverBufferFrameSize", kLoopback},
        {"devices",
         {{{"type", "microphone"}, {"uid", kSimUid}, {"name", "Simulated"}, {"channels", 1}, {"sampleRates", {48000}},
           {"bufferFrameSize", kBuffer},
           {"source", {{"type", "wav"}, {"path", (root / "mic.wav").string()}, {"loop", true}}}}}}}
                                               .dump();

    int status = 0;
    {
        ChildProcess dbus(tools["dbus-daemon"],
                          {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + (rt / "bus").string()},
                          root / "dbus.log");
        eventually([&] { return fs::exists(rt / "bus"); }, 5s);
        ChildProcess pipewire(tools["pipewire"], {}, root / "pipewire.log");
        eventually([&] { return fs::exists(rt / "pipewire-0"); }, 10s);
        ChildProcess wireplumber(tools["wireplumber"], {}, root / "wireplumber.log");
        const auto loopbackCommand = feedCommand("vesk_test_source", {kSourceNode, "Bench Microphone", "1"});
        ChildProcess loopback(loopbackCommand.first, loopbackCommand.second, root / "loopback.log");
        ChildProcess audioServer(server,
                                 {"--folder", (root / "srv").string(), "--plugins", (build / "plugins").string(), "--config",
                                  (root / "server.json").string(), "--state", (root / "srvstate").string(),
                                  "--pipewire-buffer", std::to_string(kBuffer)},
                                 root / "server.log");
        auto tool = [&](const std::string& name, std::vector<std::string> args, const std::string& log) {
            return std::make_unique<ChildProcess>(tools[name], std::move(args), root / log);
        };
        if (!audioServer.waitForOutput("serving", 30s) ||
            audioServer.output().find("PipeWire connected") == std::string::npos) {
            std::printf("PipeWireBench: the audio server did not come up with PipeWire\n%s", audioServer.output().c_str());
            status = 1;
        }
        const auto playerCommand = feedCommand("pw-play", {"--target", kFeedNode, (root / "feed.wav").string()});
        auto player = std::make_unique<ChildProcess>(playerCommand.first, playerCommand.second, root / "pw-play.log");
        std::printf("the feed (pw-play -> vesk_test_source) runs at %s priority\n",
                    realTimeFeed ? "real-time (SCHED_FIFO 70)" : "normal (real-time refused)");
        // The source devices are there once a recorder of each starts.
        for (const char* uid : {kSourceUid})
            if (status == 0 && !eventually(
                                   [&] {
                                       ChildProcess probe(record, {"--out", (root / "probe").string(), "--device", uid,
                                                                   "--seconds", "0.2"},
                                                          root / "probe.log");
                                       return probe.wait(10s) == 0;
                                   },
                                   20s)) {
                std::printf("PipeWireBench: the PipeWire source %s never became a device\n%s", uid,
                            audioServer.output().c_str());
                status = 1;
            }

        // 1. Every core busy; both microphones recorded side by side.
        if (status == 0) {
            std::atomic<bool> spin {true};
            std::vector<std::thread> load;
            for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
                load.emplace_back([&] {
                    volatile std::uint64_t x = 0;
                    while (spin.load(std::memory_order_relaxed)) x = x + 1;
                });
            const std::string seconds = std::to_string(loadSeconds);
            auto upstream = tool("pw-record",
                                 {"--target", kSourceNode, "--channels", "1", "--format", "f32", "--rate", "48000",
                                  (root / "upstream-0.wav").string()},
                                 "pw-record-upstream.log");
            ChildProcess pw(record, {"--out", (root / "pw").string(), "--device", kSourceUid, "--seconds", seconds, "--stamps"},
                            root / "record-pw.log");
            ChildProcess sim(record, {"--out", (root / "sim").string(), "--device", kSimUid, "--seconds", seconds, "--stamps"},
                             root / "record-sim.log");
            const bool done = pw.wait(std::chrono::seconds(loadSeconds + 30)) == 0 &&
                              sim.wait(std::chrono::seconds(loadSeconds + 30)) == 0;
            upstream->signal(SIGINT);
            upstream->wait(20s);
            spin.store(false);
            for (auto& t : load) t.join();
            const Stretches p = stretchesOf(root / "pw"), s = stretchesOf(root / "sim"), u = stretchesOf(root / "upstream");
            std::printf("every core busy: the PipeWire source as pw-record receives it beside the server: %.1f silent "
                        "stretches per minute (%zu zero runs in %.1f s), lost before the server\n",
                        u.perMinute(), u.zeros, u.seconds);
            // What the server's path added: the stretches beyond those already in the source.
            const double added = std::max(0.0, p.perMinute() - u.perMinute());
            std::printf("every core busy (%zu spinning threads), %d s: silent stretches per minute: PipeWire source %.1f "
                        "(%zu jumps, %zu zero runs in %.1f s), of which added on the server's path %.1f; simulated "
                        "microphone %.1f (%zu jumps, %zu zero runs in %.1f s); ratio added/simulated %s (goal <= 1)\n",
                        load.size(), loadSeconds, p.perMinute(), p.jumps, p.zeros, p.seconds, added, s.perMinute(),
                        s.jumps, s.zeros, s.seconds,
                        s.perMinute() > 0 ? std::to_string(added / s.perMinute()).c_str()
                        : added == 0      ? "0/0 (none added, none on the simulated microphone)"
                                          : "inf (none on the simulated microphone)");
            if (!done) {
                std::printf("PipeWireBench: a recorder failed\n%s%s", pw.output().c_str(), sim.output().c_str());
                status = 1;
            }
        }

        // 2. Latency through the engine, from the source node to a recording of vesk_virtual_mic.
        if (status == 0) {
            ChildProcess eng(engine,
                             {"--parent-pid", std::to_string(getpid()), "--input", kSourceUid, "--output", "VeskVirtualMic:0",
                              "--bridge-socket", (root / "engine.sock").string(), "--mic-test-raw-root",
                              (root / "raw").string(), "--mic-test-cache-root", (root / "cache").string()},
                             root / "engine.log");
            if (!eng.waitForOutput("完整(采集→DSP→虚拟设备)模式", 60s)) {
                std::printf("PipeWireBench: the engine did not start\n%s", eng.output().c_str());
                status = 1;
            } else {
                auto recorder = tool("pw-record",
                                     {"-P", "{ node.autoconnect = false node.name = vesk-bench-rec }", "--channels", "2",
                                      "--format", "f32", "--rate", "48000", (root / "both.wav").string()},
                                     "pw-record.log");
                auto link = [&](const std::string& from, const std::string& to) {
                    return eventually([&] { return tool("pw-link", {from, to}, "pw-link.log")->wait(10s) == 0; }, 15s);
                };
                const bool linked = link(std::string(kSourceNode) + ":capture_MONO", "vesk-bench-rec:input_FL") &&
                                    link(std::string(kVirtualMicNode) + ":capture_FL", "vesk-bench-rec:input_FR");
                std::this_thread::sleep_for(std::chrono::seconds(latencySeconds));
                recorder->signal(SIGINT);
                recorder->wait(20s);
                std::vector<float> both;
                int rate = 0, channels = 0;
                if (!linked || !vesk::test::ReadWav(root / "both.wav", both, rate, channels) || channels != 2) {
                    std::printf("PipeWireBench: no recording of the source and the virtual microphone\n");
                    status = 1;
                } else {
                    const auto x = vesk::test::ChannelOf(both, 2, 0), y = vesk::test::ChannelOf(both, 2, 1);
                    const std::size_t from = std::min<std::size_t>(x.size() / 2, std::size_t(3) * kTestRate);
                    const std::size_t length = std::min<std::size_t>(x.size() - from, std::size_t(4) * kTestRate);
                    const std::vector<float> xw(x.begin() + from, x.begin() + from + length);
                    std::vector<float> yw(y.begin() + from, y.begin() + std::min(y.size(), from + length + kTestRate / 2));
                    const double lag = vesk::test::BestLag(xw, yw, 0, kTestRate / 2);
                    const double floorFrames = 2.0 * kBuffer + kLoopback + kBuffer;
                    std::printf("latency source node -> recording of %s: %.1f ms; floor %.1f ms (engine device buffers "
                                "2 x %d + virtual microphone loopback %d + one quantum %d in the node's ring); over the "
                                "floor %.1f ms (goal <= 10 ms)\n",
                                kVirtualMicNode, lag * 1000.0 / kTestRate, floorFrames * 1000.0 / kTestRate, kBuffer,
                                kLoopback, kBuffer, (lag - floorFrames) * 1000.0 / kTestRate);
                }
            }
        }
        player->signal(SIGTERM);
        player->wait(10s);
        audioServer.signal(SIGTERM);
        audioServer.wait(20s);
        std::printf("%s", audioServer.output().c_str());
    }
    fs::remove_all(root, ec);
    return status;
}
