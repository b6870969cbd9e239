// Agent service figure: the time from an interface "set" with target "apo", sent over the
// WebSocket, until the engine's parameter tree holds the value (read back with engine "get"
// requests on the service's own bridge, back to back), against the 60 ms coalescing window the
// change waits for by design (goal: ratio at most 1.2). A real vesk_engine runs the control plane
// on a private socket; it has no audio server to reach, so no audio runs beside it.
#include "AgentWebSocketTestSupport.h"
#include "DefaultProfile.h"
#include "Log.h"
#include "VeskAgentService.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::agent::ControlResult;
using vesk::agent::DeviceStateStore;
using vesk::agent::JSONValue;
using vesk::agent::VeskAgentService;

// Used only to compute the printed ratio; changing it does not change how long the service waits.
constexpr double kWindowMs = 60.0;
// Names profile "A", which Setup puts in the store. The set and the engine read-back share this
// path, so they speak of the same value.
const char* const kPath = "/profiles/A/compressor/ratio";

// No audio devices, at once (the bench runs without an audio server).
class NoDevices final : public vesk::agent::AudioDeviceHardware {
public:
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32*) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32*, void*) override {
        return kAudioHardwareNotRunningError;
    }
    OSStatus addPropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&,
                                      std::shared_ptr<vesk::hal::ListenerExecutor>, AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareNotRunningError;
    }
    // Removal succeeds although adding fails: nothing was ever registered, so there is nothing to
    // undo.
    OSStatus removePropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&,
                                         std::shared_ptr<vesk::hal::ListenerExecutor>, AudioObjectPropertyListenerBlock) override {
        return noErr;
    }
};

// Creates missing parent folders first, since an output stream does not. The temporary stream
// closes at the end of its statement, so the text is written out before the caller goes on to load
// it.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A file that is missing or still empty gives an empty string, which lets the start-up loop poll
// without a special case.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The engine, the service and a logged-in interface client, for the whole run.
struct Setup {
    fs::path dir;
    // Stays -1 until a spawn succeeds. The destructor signals only a positive pid, because kill
    // with -1 addresses every process the user may signal.
    pid_t engine = -1;
    std::shared_ptr<VeskAgentService> service;
    std::unique_ptr<vesk::agent::testing::WsClient> ui;
    // Empty means ready. The constructor records the first failure here and returns instead of
    // throwing, so the object counts as built and its destructor still cleans up whatever was
    // started.
    std::string error;

    Setup() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vesk-service-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return;
        }
        dir = pattern;
        const std::string socket = (dir / "engine.sock").string();
        std::vector<std::string> argvText{VESK_ENGINE_PATH, "--bridge-socket", socket, "--parent-pid",
                                          std::to_string(::getpid())};
        std::vector<std::string> envText{"VESK_AUDIO_SERVER_DIR=" + (dir / "no-audio-server").string(),
                                         "HOME=" + dir.string(), "XDG_DATA_HOME=", "XDG_CACHE_HOME="};
        // These arrays point into the strings of argvText and envText, so neither vector may
        // change until the spawn has returned. Both arrays must end in a null pointer.
        std::vector<char*> argv, envp;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (dir / "engine.out").string();
        // The engine's standard output goes to a file because the loop below finds out from its
        // text when the engine is listening.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "engine.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn takes the path as given, without a PATH search, and returns the error number
        // directly. The engine sees only the variables in envp, not the bench's own environment.
        const int spawned = posix_spawn(&engine, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            error = "cannot start the engine";
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (readFile(out).find("控制 Bridge 监听") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                error = "the engine did not listen";
                return;
            }
            std::this_thread::sleep_for(10ms);
        }

        // The manifests must be on disk before load reads the folder: the create call below
        // dereferences the modules looked up from them.
        writeFile(dir / "plugins/shell/manifest.json", R"({"id":"shell","name":"Shell","deviceKey":"shell"})");
        writeFile(dir / "plugins/k4/manifest.json", R"({"id":"TarselK4","name":"VESK Tarsel K4","deviceKey":"TarselK4"})");
        const auto modules = vesk::agent::MacDeviceModuleManager::load({dir / "plugins"});
        const JSONValue profile = vesk::agent::DefaultProfile::seed().settingAtPath(JSONValue("A"), "name");
        auto store = std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{{"A", profile}},
                                                        std::vector<std::string>{"A"}, "A");
        auto shellStore = std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{}, std::vector<std::string>{}, "");
        VeskAgentService::Options options;
        options.hardware = std::make_shared<NoDevices>();
        service = VeskAgentService::create(modules, *modules->primaryDeviceModule("TarselK4"), *modules->shellModule(),
                                           dir / "bridge", nullptr, store, shellStore, "bench-token", socket,
                                           dir / "raw", dir / "cache", options);
        std::promise<std::uint16_t> port;
        auto once = std::make_shared<std::atomic<bool>>(false);
        // A promise accepts one value and throws on a second, so the exchange lets only the first
        // report through.
        if (!service->start(0, [&port, once](const VeskAgentService::ReadyInfo& info) {
                if (!once->exchange(true)) port.set_value(info.wsPort);
            })) {
            error = "the service did not start";
            return;
        }
        auto future = port.get_future();
        if (future.wait_for(20s) != std::future_status::ready) {
            error = "the servers did not report";
            return;
        }
        while (service->bridge()->state() != vesk::agent::ControlBridgeClient::State::established) {
            // The deadline was set just after the spawn, so this allows 60 s from then; time the
            // earlier steps did not use is still available here.
            if (std::chrono::steady_clock::now() > deadline + 30s) {
                error = "no engine session";
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ui = std::make_unique<vesk::agent::testing::WsClient>(future.get());
        // The token must equal the one given to the service above. Reading the answer here also
        // keeps it from being taken for the reply to the first set.
        ui->sendJSON(JSONValue(JSONValue::Object{{"op", "hello"}, {"token", "bench-token"}}));
        if (!ui->readJSON()) error = "the interface was not admitted";
    }

    // Stops the service while the engine still runs, then ends the engine and waits for it. The
    // wait reaps the child and makes sure it no longer writes into the folder when that is
    // removed.
    ~Setup() {
        if (service) service->stop();
        service.reset();
        if (engine > 0) {
            ::kill(engine, SIGTERM);
            int status = 0;
            ::waitpid(engine, &status, 0);
        }
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }

    // Blocks until the callback has delivered, which is what keeps the promise captured by
    // reference alive long enough.
    ControlResult engineGet() {
        std::promise<ControlResult> result;
        service->bridge()->get(kPath, [&](const ControlResult& r) { result.set_value(r); });
        return result.get_future().get();
    }
};

std::unique_ptr<Setup> g_setup;

Setup& setup() {
    // Built on first use, so a filter that leaves the benchmark out starts no engine. A failed
    // Setup is kept too, and its error is reported again rather than retried.
    if (!g_setup) g_setup = std::make_unique<Setup>();
    return *g_setup;
}

std::vector<double> g_latencies;

void BM_SetThroughWebSocketUntilEngineApplied(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    int step = 0;
    for (auto _ : state) {
        // Each iteration sends a value the engine does not hold yet: 2.001, 2.002 and so on up to
        // 2.030 at step 30. With a repeated value the first read-back would match at once and
        // measure nothing.
        const JSONValue value(2.0 + 0.001 * (++step % 1000));
        const auto start = std::chrono::steady_clock::now();
        s.ui->sendJSON(JSONValue(JSONValue::Object{{"op", "set"}, {"target", "apo"}, {"path", kPath}, {"value", value}}));
        // Compares the whole result, so a failed get counts as not yet applied and is tried again
        // until the 5 s limit.
        while (s.engineGet() != ControlResult::Ok(value)) {
            if (std::chrono::steady_clock::now() - start > 5s) {
                state.SkipWithError("the engine never held the value");
                return;
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Manual time is in seconds: 63 ms is passed as 0.063. The two reads below fall outside it
        // and drain this set's messages before the next one is sent.
        state.SetIterationTime(ms / 1000.0);
        g_latencies.push_back(ms);
        // The set's acknowledgement and delta.
        s.ui->readJSON();
        s.ui->readJSON();
    }
}
// A fixed count avoids trial runs, whose samples would otherwise also land in g_latencies.
BENCHMARK(BM_SetThroughWebSocketUntilEngineApplied)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    vesk::agent::Log::setMinLevel(vesk::agent::Log::Level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!g_latencies.empty()) {
        std::sort(g_latencies.begin(), g_latencies.end());
        // With 30 samples this is index 15, the upper of the two middle values. A median of 66 ms
        // gives a ratio of 1.10.
        const double median = g_latencies[g_latencies.size() / 2];
        const double worst = g_latencies.back();
        std::printf("agent-service: WebSocket \"set\" (target apo) to engine applied, over %zu changes: median %.1f ms, "
                    "worst %.1f ms, against the %.0f ms coalescing window: ratio %.2f (goal <= 1.2)\n",
                    g_latencies.size(), median, worst, kWindowMs, median / kWindowMs);
    }
    // Tears down the service and the engine here, while main still runs, rather than during static
    // destruction.
    g_setup.reset();
    benchmark::Shutdown();
    return 0;
}
