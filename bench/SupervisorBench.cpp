// Time from starting the audio engine to its control socket listening: started by the
// application's supervisor (posix_spawn with descriptor and signal clean-up, pidfd watch, device
// lookup through the audio server) against a bare start of the same program with the same
// arguments; and the whole application started headless until it reports both of its servers
// listening. Alternating in one run against one stand-in audio server.
//
// VESK_BENCH_QUICK=1 (or --quick) runs two rounds, only to check that it works.
#include "ChildProcess.h"
#include "EnginePaths.h"
#include "EngineSupervisor.h"
#include "Log.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The UID has to equal the one spelled out in server.json below, because both the bare engine
// arguments and the supervised input report name the microphone by it.
constexpr const char* kMicUid = "SimUSB:Bench:0";

// A connect to a Unix stream socket succeeds once the peer is listening, even before it accepts,
// so this detects the listening state itself. Each probe uses a fresh descriptor and leaves
// nothing open.
bool accepts(const fs::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied into a zeroed address, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Milliseconds from `start` until the socket accepts a connection; negative after 20 s.
double waitListening(const fs::path& socketPath, Clock::time_point start) {
    // The probe runs before the deadline check, so a socket that is already up is reported without
    // any sleep. The pause between probes limits the resolution to roughly 0.1 ms.
    while (!accepts(socketPath)) {
        if (Clock::now() - start > 20s) return -1;
        std::this_thread::sleep_for(100us);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds from `start` until the file holds `text`; negative after 30 s.
double waitForLine(const fs::path& file, const std::string& text, Clock::time_point start) {
    // The whole file is read again on each pass because the writer is still adding to it. A file
    // that does not exist yet reads as empty text and simply counts as not found.
    for (;;) {
        std::ifstream in(file);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) break;
        if (Clock::now() - start > 30s) return -1;
        std::this_thread::sleep_for(200us);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on its own copy, so the caller's values keep their round order. An even count yields the
// upper middle value: two quick rounds of 20 and 24 ms give 24, while fifteen rounds give the
// eighth smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Status changes are dropped, but alerts are printed, so a supervised start that fails leaves its
// reason next to the figures.
class Quiet final : public vesk::app::EngineSupervisorDelegate {
public:
    void setEngineLifecycleStatus(const std::string&) override {}
    void showEngineAlert(const vesk::app::EngineAlert& alert) override {
        std::printf("SupervisorBench: alert: %s\n", alert.informativeText.c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Only the presence of the variable counts, so even VESK_BENCH_QUICK=0 selects the quick run.
    bool quick = std::getenv("VESK_BENCH_QUICK") != nullptr;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;  // --benchmark_* flags are ignored
    const int rounds = quick ? 2 : 15;

    std::error_code ec;
    // Two steps up from the executable give the build folder: /b/bench/SupervisorBench leads to
    // /b. The working directory therefore does not matter.
    const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    const fs::path serverProgram = build / "bin" / "vesk_audio_server";
    const fs::path engineProgram = build / "engine" / "vesk_engine";
    const fs::path appProgram = build / "bin" / "VeskStudio";
    // A partial build ends with success, not failure. The application is left out of this check
    // because its absence only drops its own figures.
    if (!fs::exists(serverProgram) || !fs::exists(engineProgram) || !fs::exists(build / "plugins")) {
        std::printf("SupervisorBench: the audio server, the engine or the virtual microphone is not built; nothing measured\n");
        return 0;
    }
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char folderTemplate[] = "/tmp/vesk-supervisor-bench-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) return 1;
    const fs::path root = folderTemplate;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server is told to read it.
    std::ofstream(root / "server.json") << R"({"driverBufferFrameSize": 256, "devices": [
        {"type": "microphone", "uid": "SimUSB:Bench:0", "name": "VESK Tarsel K4", "channels": 1,
         "sampleRates": [48000], "nominalSampleRate": 48000, "bufferFrameSize": 256,
         "source": {"type": "sine", "frequency": 440}}]})";
    ::setenv("VESK_AUDIO_SERVER_DIR", (root / "srv").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    vesk::agent::Log::setLogDir(root / "log");
    vesk::agent::Log::setMinLevel(vesk::agent::Log::Level::error);

    std::vector<double> bare;
    std::vector<double> supervised;
    std::vector<double> application;
    // The application's own home, so it neither reads nor writes the user's.
    std::vector<std::string> appEnvironment;
    // Each variable gets its own folder, giving entries such as HOME=<root>/app/HOME. Owner-only
    // access is what XDG_RUNTIME_DIR requires.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        fs::create_directories(root / "app" / name);
        fs::permissions(root / "app" / name, fs::perms::owner_all);
        appEnvironment.push_back(std::string(name) + "=" + (root / "app" / name).string());
    }
    // Done before the queue and the supervisor are created, since changing the environment is not
    // safe while other threads read it.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VESK_ENGINE_SOCK", "VESK_PLUGIN_ROOT"}) ::unsetenv(name);
    {
        // The server outlives all rounds, and waiting for its output first keeps its own start-up
        // out of the first measurement.
        vesk::test::ChildProcess server(serverProgram,
                                        {"--no-pipewire", "--folder", (root / "srv").string(), "--plugins", (build / "plugins").string(),
                                         "--config", (root / "server.json").string(), "--state", (root / "state").string()},
                                        root / "server.log");
        if (!server.waitForOutput("serving", 20s)) {
            std::printf("SupervisorBench: the audio server did not come up\n%s", server.output().c_str());
            fs::remove_all(root, ec);
            return 1;
        }

        // Stands in for the application's main queue. Input reports go through it, so the
        // supervised time includes the hand-over to the queue.
        auto queue = vesk::dispatch::DispatchQueue::makeSerial("bench.main");
        auto delegate = std::make_shared<Quiet>();
        auto config = vesk::app::EngineSupervisor::defaultConfiguration(queue, delegate);
        config.defaults = std::make_shared<vesk::app::UserDefaults>(root / "defaults.json");
        // A socket of its own, so a probe for the supervised engine cannot connect to the bare
        // one.
        config.engineSocket = (root / "supervised.sock").string();
        config.engineBinFromEnvironment = engineProgram.string();
        config.logDir = root / "log";
        const auto supervisor = vesk::app::EngineSupervisor::create(config);
        // Done once before the rounds, which keeps this preparation out of the timed part.
        queue->sync([&] { supervisor->prepareMicrophoneAccess(); });
        vesk::agent::AudioDeviceDescriptor mic;
        mic.uid = kMicUid;
        mic.name = "VESK Tarsel K4";
        mic.isInput = true;

        // Taking one sample of each kind per round lets a slow phase of the machine fall on all of
        // them, not on a single series.
        for (int round = 0; round < rounds; ++round) {
            // Bare: the same program and arguments, started directly.
            {
                const fs::path socketPath = root / "bare.sock";
                auto args = supervisor->engineArguments(kMicUid);
                // Element 5 is the socket path in the supervisor's argument list; this index must
                // follow if that list changes order.
                args[5] = socketPath.string();
                // The clock starts before the child is constructed, so the cost of spawning counts
                // too.
                const auto start = Clock::now();
                vesk::test::ChildProcess engine(engineProgram, args, root / "bare.log");
                bare.push_back(waitListening(socketPath, start));
                // The bare engine is stopped before the supervised one starts, so the two do not
                // compete while being timed.
                engine.signal(SIGTERM);
                engine.wait(10s);
            }
            // Supervised: the input report that makes the application start its engine.
            {
                const auto start = Clock::now();
                queue->sync([&] { supervisor->handlePhysicalInputChanged(mic); });
                supervised.push_back(waitListening(config.engineSocket, start));
                queue->sync([&] { supervisor->handlePhysicalInputChanged(std::nullopt); });
                const auto stopDeadline = Clock::now() + 10s;
                // The supervisor lets go of its engine asynchronously. Waiting until it holds no
                // process makes the next report a real start; after 10 s the run goes on
                // regardless.
                while (queue->sync([&] { return supervisor->engineProcess() != nullptr; }) && Clock::now() < stopDeadline)
                    std::this_thread::sleep_for(1ms);
            }
            // The application: from its start until both its servers listen and it prints the address.
            if (fs::exists(appProgram)) {
                const auto start = Clock::now();
                vesk::test::ChildProcess app(appProgram, {"--headless"}, root / "app.log", appEnvironment);
                application.push_back(waitForLine(root / "app.log", "VeskStudio interface: ", start));
                app.signal(SIGTERM);
                app.wait(20s);
            }
        }
        // Both calls share one block on the serial queue, so nothing else on it can run between
        // them. The audio server is stopped only afterwards, so the engine does not lose it first.
        queue->sync([&] {
            supervisor->beginTermination();
            supervisor->stopEngineForTermination();
        });
        server.signal(SIGTERM);
        server.wait(20s);
    }

    // The wait functions answer -1 on a timeout. One such value fails the whole run, though the
    // figures are still printed.
    const auto anyFailed = [](const std::vector<double>& values) {
        return std::any_of(values.begin(), values.end(), [](double v) { return v < 0; });
    };
    const bool failed = anyFailed(bare) || anyFailed(supervised) || anyFailed(application);
    const double bareMs = median(bare);
    const double supervisedMs = median(supervised);
    std::printf("\nSupervisorBench (%s run, %d rounds each, alternating, one audio server)\n", quick ? "quick" : "full",
                rounds);
    // Dereferencing the minimum and maximum is valid because every round adds one value to both
    // series; the application's series can be empty and is tested first.
    std::printf("  bare vesk_engine start to socket listening:        median %.2f ms (min %.2f, max %.2f)\n", bareMs,
                *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
    std::printf("  supervised engine start to socket listening:       median %.2f ms (min %.2f, max %.2f)\n",
                supervisedMs, *std::min_element(supervised.begin(), supervised.end()),
                *std::max_element(supervised.begin(), supervised.end()));
    // A bare median of zero or below, as after timeouts, prints 0 instead of dividing. Otherwise
    // 25 ms against 20 ms prints 1.250.
    std::printf("  ratio supervised / bare: %.3f\n", bareMs > 0 ? supervisedMs / bareMs : 0.0);
    if (!application.empty()) {
        const double appMs = median(application);
        std::printf("  application start to ready (headless, both servers listening): median %.2f ms (min %.2f, max %.2f)\n",
                    appMs, *std::min_element(application.begin(), application.end()),
                    *std::max_element(application.begin(), application.end()));
        std::printf("  ratio application ready / bare engine listening: %.3f\n", bareMs > 0 ? appMs / bareMs : 0.0);
    } else {
        std::printf("  application not built: its start was not measured\n");
    }
    // The log lives inside the folder, so it is flushed before the folder is removed.
    vesk::agent::Log::flush();
    fs::remove_all(root, ec);
    return failed ? 1 : 0;
}
