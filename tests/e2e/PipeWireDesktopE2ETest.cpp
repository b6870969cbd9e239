// The system on a desktop whose PipeWire graph changes under it, with the real programs: a private
// session bus, PipeWire daemon and session manager, the stand-in audio server with no configuration
// (so its only microphone of its own is the default simulated one), and VeskStudio headless. The
// PipeWire microphone is a loopback source named as the supported model, so the application's
// device plug-in matches it.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <CoreAudio/AudioHardware.h>

#include "ChildProcess.h"
#include "EngineRun.h"
#include "SpeechTake.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMicNode = "vesk-test-tarsel-k4";
constexpr const char* kMicUid = "PipeWire:vesk-test-tarsel-k4";
constexpr const char* kOtherNode = "vesk-test-other-mic";
constexpr const char* kOtherUid = "PipeWire:vesk-test-other-mic";
constexpr const char* kSimulatedMicUid = "SimUSB:VESK:TarselK4:0";
constexpr const char* kVirtualMicNode = "vesk_virtual_mic";
constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";

AudioObjectID defaultInput()
{
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    UInt32 size = sizeof(device);
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &device) == kAudioHardwareNoError
               ? device
               : 0;
}

// Power at `hz` (one-bin DFT) as a share of all the signal's power.
double toneShare(const std::vector<float>& x, double hz)
{
    double re = 0, im = 0, all = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double phase = 2 * M_PI * hz * double(n) / kTestRate;
        re += x[n] * std::cos(phase);
        im += x[n] * std::sin(phase);
        all += double(x[n]) * x[n];
    }
    return all > 0 ? 2 * (re * re + im * im) / (double(x.size()) * all) : 0;
}

// Threads of `pid` named `name`.
std::size_t threadsNamed(pid_t pid, const std::string& name)
{
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        count += std::getline(comm, line) && line == name ? 1 : 0;
    }
    return count;
}

// One user's desktop in a private folder; everything it started is stopped when it goes.
class Desktop {
public:
    Desktop() : folder_("vpwd"), dir(folder_.path())
    {
        usePrivateHome(dir);
        setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
        for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "VESK_ENGINE_SOCK", "VESK_PLUGIN_ROOT"})
            unsetenv(name);
        const fs::path socket = dir / "run" / "bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        bus_ = start("/usr/bin/dbus-daemon",
                     {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()}, "dbus");
        eventually([&] { return fs::exists(socket); }, 10s);
    }
    ~Desktop()
    {
        // The application first (it puts the default input back), the daemons last.
        for (auto* p : {&app, &server, &player_, &loopbackOther_, &loopback_, &wireplumber_, &pipewire_})
            stop(*p);
        if (::testing::Test::HasFailure())
            for (const char* log : {"vesk.log", "engine.log"}) {
                std::ifstream in(dir / "state" / "VeskStudio" / "log" / log);
                std::printf("---- %s\n%s\n", log,
                            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str());
            }
    }

    // PipeWire as a session starts it, with the microphone speaking `take` and a second one.
    ::testing::AssertionResult startPipeWire(const fs::path& take)
    {
        pipewire_ = start(findProgram("pipewire"), {}, "pipewire");
        if (!eventually([&] { return fs::exists(dir / "run" / "pipewire-0"); }, 10s))
            return ::testing::AssertionFailure() << "PipeWire did not start: " << pipewire_->output();
        wireplumber_ = start(findProgram("wireplumber"), {}, "wireplumber");
        loopback_ = loopback(kMicNode, "VESK Tarsel K4 USB Microphone");
        loopbackOther_ = loopback(kOtherNode, "Other Microphone");
        // A player whose target is not in the graph yet is refused ("no node available") and ends,
        // or is linked elsewhere: it starts once the feed is there, and must be linked to it.
        const std::string feed = std::string(kMicNode) + "-feed";
        if (!eventually([&] { return ports("-i").find(feed + ":playback_") != std::string::npos; }, 15s))
            return ::testing::AssertionFailure() << "no " << feed << " in the graph: " << ports("-i");
        player_ = start(findProgram("pw-play"), {"--target", feed, take.string()}, "pw-play");
        if (!eventually([&] { return ports("-l").find("|-> " + feed + ":playback_") != std::string::npos; }, 15s))
            return ::testing::AssertionFailure() << "pw-play never fed " << feed << ": " << player_->output()
                                                 << ports("-l");
        return ::testing::AssertionSuccess();
    }

    // PipeWire's ports as `pw-link` lists them: -i inputs, -o outputs, -l those linked, with their links.
    std::string ports(const std::string& which)
    {
        ChildProcess p(findProgram("pw-link"), {which}, dir / "pw-link.log");
        return p.wait(10s) == 0 ? p.output() : std::string();
    }

    // The second microphone is unplugged.
    void unplugOtherMicrophone() { stop(loopbackOther_); }

    // The session manager goes and comes back; its "default" metadata is made anew.
    void restartSessionManager()
    {
        stop(wireplumber_);
        wireplumber_ = start(findProgram("wireplumber"), {}, "wireplumber");
    }

    // PipeWire goes with everything on it; startPipeWire brings it back.
    void stopPipeWire()
    {
        for (auto* p : {&player_, &loopbackOther_, &loopback_, &wireplumber_, &pipewire_})
            stop(*p);
    }

    static void stop(std::unique_ptr<ChildProcess>& process, int signal = SIGTERM)
    {
        if (!process)
            return;
        process->signal(signal);
        process->wait(20s);
        process.reset();
    }

    bool startServer(std::chrono::seconds within = 30s)
    {
        server = start(binaryDir() / "bin" / "vesk_audio_server",
                       {"--folder", (dir / "srv").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER, "--state",
                        (dir / "server-state").string(), "--pipewire-buffer", "256"},
                       "server");
        serverLog = dir / ("server-" + std::to_string(logs_) + ".log");
        return server->waitForOutput("serving", within);
    }

    void startApp() { app = start(binaryDir() / "bin" / "VeskStudio", {"--headless"}, "app"); }
    int quitApp()
    {
        app->signal(SIGTERM);
        const int status = app->wait(30s);
        app.reset();
        return status;
    }

    // The --input of this desktop's live engine; empty when none runs.
    std::string engineInput() const
    {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream comm(entry.path() / "comm");
            std::string command;
            if (!std::getline(comm, command) || command != "vesk_engine")
                continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            std::vector<std::string> args;
            for (std::string arg; std::getline(cmdline, arg, '\0');)
                args.push_back(arg);
            bool ours = false;
            std::string input;
            for (std::size_t i = 0; i < args.size(); ++i) {
                ours = ours || args[i].find(dir.string()) != std::string::npos;
                if (args[i] == "--input" && i + 1 < args.size())
                    input = args[i + 1];
            }
            std::ifstream stat(entry.path() / "stat");
            const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = line.rfind(')');
            if (ours && close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
                return input;
        }
        return {};
    }

    // The node PipeWire's "default" metadata names under `key`; empty when none.
    std::string pipeWireDefault(const std::string& key = "default.audio.source")
    {
        ChildProcess p(findProgram("pw-metadata"), {"-n", "default", "0", key}, dir / "pw-metadata.log");
        if (p.wait(10s) != 0)
            return {};
        // update: id:0 key:'<key>' value:'<JSON>' type:'Spa:String:JSON'
        const std::string out = p.output();
        const std::string tag = "value:'";
        const auto at = out.find("key:'" + key + "'");
        const auto value = at == std::string::npos ? std::string::npos : out.find(tag, at);
        const auto end = value == std::string::npos ? std::string::npos : out.find("' type:", value);
        if (end == std::string::npos)
            return {};
        const auto json = nlohmann::json::parse(out.substr(value + tag.size(), end - value - tag.size()), nullptr, false);
        return json.is_object() ? json.value("name", std::string()) : std::string();
    }

    // The configured default source the session manager saved for the next session; empty when none.
    std::string savedDefault() const
    {
        std::ifstream in(dir / "state" / "wireplumber" / "default-nodes");
        const std::string key = "default.configured.audio.source=";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0)
                return line.substr(key.size());
        return {};
    }

    // As `wpctl set-default` chooses the default source, by the node's id.
    bool chooseWithWpctl(const std::string& node)
    {
        ChildProcess dump(findProgram("pw-dump"), {}, dir / "pw-dump.log");
        if (dump.wait(10s) != 0)
            return false;
        const auto objects = nlohmann::json::parse(dump.output(), nullptr, false);
        if (!objects.is_array())
            return false;
        for (const auto& object : objects) {
            const auto name = object.value("/info/props/node.name"_json_pointer, std::string());
            if (object.value("type", std::string()) != "PipeWire:Interface:Node" || name != node)
                continue;
            ChildProcess pick(findProgram("wpctl"), {"set-default", std::to_string(object.value("id", 0))},
                              dir / "wpctl.log");
            return pick.wait(10s) == 0;
        }
        return false;
    }

    // As the desktop's sound settings choose a default source (again until the session manager's
    // metadata, which it may still be creating, holds it).
    bool chooseInPipeWire(const std::string& node)
    {
        return eventually(
            [&] {
                ChildProcess p(findProgram("pw-metadata"),
                               {"-n", "default", "0", "default.configured.audio.source",
                                "{\"name\":\"" + node + "\"}", "Spa:String:JSON"},
                               dir / "pw-metadata-set.log");
                return p.wait(10s) == 0 && pipeWireDefault("default.configured.audio.source") == node;
            },
            20s, 200ms);
    }

    std::unique_ptr<ChildProcess> start(const fs::path& program, std::vector<std::string> args, const std::string& log)
    {
        return std::make_unique<ChildProcess>(program, std::move(args), dir / (log + "-" + std::to_string(++logs_) + ".log"));
    }

private:
    // A source node, fed through its sink side "<node>-feed" (vesk_test_source: a loopback that,
    // unlike this PipeWire's pw-loopback, does not stop for good after graph xruns).
    std::unique_ptr<ChildProcess> loopback(const std::string& node, const std::string& description)
    {
        return start(VESK_TEST_SOURCE_PATH, {node, description, "1"}, "source-" + node);
    }

    TempDir folder_;

public:
    const fs::path dir;
    std::unique_ptr<ChildProcess> server, app;
    fs::path serverLog;  // the last server's

private:
    std::unique_ptr<ChildProcess> bus_, pipewire_, wireplumber_, loopback_, loopbackOther_, player_;
    int logs_ = 0;
};

class PipeWireDesktopE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"pipewire", "wireplumber", "pw-play", "pw-record", "pw-metadata", "pw-dump", "wpctl"})
            ASSERT_FALSE(findProgram(tool).empty())
                << tool << " is missing (Debian packages pipewire, pipewire-bin, wireplumber: scripts/setup.sh)";
        desktop_ = std::make_unique<Desktop>();
        const TestTake take = MakeTestTake(desktop_->dir,
                                           {"The quick brown fox jumps over the lazy dog.",
                                            "Please call Stella and ask her to bring these things."},
                                           0.6, -45.0);
        ASSERT_FALSE(take.mix.empty()) << "espeak-ng made no speech";
        std::vector<float> feed;
        while (feed.size() < std::size_t(90 * kTestRate))
            feed.insert(feed.end(), take.mix.begin(), take.mix.end());
        ASSERT_TRUE(WriteWav(desktop_->dir / "feed.wav", feed, kTestRate, 1));
    }

    // PipeWire's default source becomes `node` within `timeout`.
    ::testing::AssertionResult pipeWireDefaultBecomes(const std::string& node, std::chrono::milliseconds timeout)
    {
        std::string seen;
        if (eventually([&] { return (seen = desktop_->pipeWireDefault()) == node; }, timeout, 200ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "PipeWire's default source is \"" << seen << "\", not " << node;
    }

    std::unique_ptr<Desktop> desktop_;
};

TEST_F(PipeWireDesktopE2E, APipeWireStartedAfterTheServerTakesTheSimulatedMicrophonesPlace)
{
    Desktop& d = *desktop_;
    ASSERT_TRUE(d.startServer()) << d.server->output();
    ASSERT_NE(d.server->output().find("PipeWire not connected"), std::string::npos) << d.server->output();
    ASSERT_NE(deviceFor(kSimulatedMicUid), 0u) << "no simulated microphone without PipeWire";
    d.startApp();
    ASSERT_TRUE(eventually([&] { return d.engineInput() == kSimulatedMicUid; }, 60s))
        << "the engine never ran on the simulated microphone\n" << d.app->output();

    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    ASSERT_TRUE(eventually([] { return deviceFor(kMicUid) != 0; }, 20s))
        << "the PipeWire microphone never became a device\n" << d.server->output();
    const auto arrived = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([] { return deviceFor(kSimulatedMicUid) == 0; }, 5s))
        << "the simulated microphone stayed beside the real one\n" << d.server->output();
    const bool moved = eventually([&] { return d.engineInput() == kMicUid; }, 5s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    std::printf("PipeWire microphone there: the engine on it after %.2f s (engine input now \"%s\")\n", seconds,
                d.engineInput().c_str());
    ASSERT_TRUE(moved) << "the engine stayed on " << d.engineInput() << "\n" << d.app->output();

    // Whoever records the virtual microphone's node hears the speech processed, not the tone. The
    // application makes the virtual microphone the default input once the engine runs; the
    // virtual microphone's node may have been made anew for the rate of the new engine by then.
    EXPECT_TRUE(eventually([] { return defaultInput() == deviceFor(kVirtualMicUid); }, 20s)) << d.app->output();
    std::this_thread::sleep_for(2s);  // the noise suppressor settling
    const fs::path wav = d.dir / "virtual-mic.wav";
    auto recorder = d.start(findProgram("pw-record"),
                            {"--target", kVirtualMicNode, "--channels", "1", "--format", "f32", "--rate", "48000",
                             wav.string()},
                            "pw-record");
    std::this_thread::sleep_for(5s);
    recorder->signal(SIGINT);
    ASSERT_NE(recorder->wait(20s), -1) << recorder->output();
    std::vector<float> y;
    int rate = 0, channels = 0;
    ASSERT_TRUE(ReadWav(wav, y, rate, channels)) << recorder->output();
    ASSERT_GT(y.size(), std::size_t(4 * kTestRate));
    const std::vector<float> tail(y.end() - 4 * kTestRate, y.end());
    const double level = RmsDb(tail.data(), tail.size());
    const double tone = toneShare(tail, 440.0);
    std::printf("vesk_virtual_mic: %.1f dBFS, %.1f %% of it at 440 Hz\n", level, 100 * tone);
    EXPECT_GT(level, -40.0) << "no speech on the virtual microphone";
    EXPECT_LT(tone, 0.1) << "the virtual microphone plays the simulated microphone's tone";
}

TEST_F(PipeWireDesktopE2E, ADaemonThatDoesNotAnswerIsNotTakenForConnectedAndASourceLeavesNoThread)
{
    Desktop& d = *desktop_;
    // Where PipeWire listens, a socket that takes connections and never answers.
    const fs::path socketPath = d.dir / "run" / "pipewire-0";
    const int hung = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hung, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(hung, 16), 0);

    ASSERT_TRUE(d.startServer()) << d.server->output();
    EXPECT_EQ(d.server->output().find("PipeWire connected"), std::string::npos) << d.server->output();
    EXPECT_NE(d.server->output().find("PipeWire did not answer"), std::string::npos) << d.server->output();

    // Once a real daemon is there instead, the server is connected as for a daemon that came back.
    close(hung);
    fs::remove(socketPath);
    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    EXPECT_TRUE(d.server->waitForOutput("PipeWire connected", 15s)) << d.server->output();
    ASSERT_TRUE(eventually([] { return deviceFor(kMicUid) != 0 && deviceFor(kOtherUid) != 0; }, 15s))
        << d.server->output();
    // A microphone unplugged from PipeWire leaves no thread behind in the server.
    const std::size_t threads = threadsNamed(d.server->pid(), "vesk-pw-cycle");
    ASSERT_EQ(threads, 2u) << "one cycle thread per PipeWire microphone";
    d.unplugOtherMicrophone();
    ASSERT_TRUE(eventually([] { return deviceFor(kOtherUid) == 0; }, 10s));
    EXPECT_TRUE(eventually([&] { return threadsNamed(d.server->pid(), "vesk-pw-cycle") == threads - 1; }, 5s))
        << threadsNamed(d.server->pid(), "vesk-pw-cycle") << " cycle threads after the unplug";
}

TEST_F(PipeWireDesktopE2E, TheVirtualMicrophoneIsPipeWiresDefaultSourceWhileTheApplicationRuns)
{
    Desktop& d = *desktop_;
    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    ASSERT_TRUE(d.chooseInPipeWire(kMicNode));
    ASSERT_TRUE(pipeWireDefaultBecomes(kMicNode, 20s));
    ASSERT_TRUE(d.startServer()) << d.server->output();
    ASSERT_TRUE(eventually([] { return deviceFor(kMicUid) != 0 && defaultInput() == deviceFor(kMicUid); }, 20s))
        << "the server does not follow PipeWire's default\n" << d.server->output();

    // While the application runs, PipeWire's default is the virtual microphone; at its quit the
    // microphone from before is back.
    d.startApp();
    EXPECT_TRUE(pipeWireDefaultBecomes(kVirtualMicNode, 60s)) << d.server->output();
    EXPECT_EQ(d.quitApp(), 0);
    EXPECT_TRUE(pipeWireDefaultBecomes(kMicNode, 10s)) << d.server->output();

    // A choice the user makes in the desktop's settings meanwhile stays after the quit.
    d.startApp();
    ASSERT_TRUE(pipeWireDefaultBecomes(kVirtualMicNode, 60s)) << d.server->output();
    ASSERT_TRUE(d.chooseInPipeWire(kOtherNode));
    EXPECT_TRUE(pipeWireDefaultBecomes(kOtherNode, 10s));
    EXPECT_TRUE(eventually([] { return defaultInput() == deviceFor(kOtherUid); }, 10s))
        << "the server did not follow the user's choice";
    EXPECT_EQ(d.quitApp(), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(d.pipeWireDefault(), kOtherNode);
    EXPECT_EQ(d.pipeWireDefault("default.configured.audio.source"), kOtherNode);
    EXPECT_EQ(defaultInput(), deviceFor(kOtherUid));
}

// However the application's hold of PipeWire's default source ends (it crashes, the server stops
// or crashes first, the session manager or PipeWire restarts under it), the user's own default
// source is back within 5 s: configured, effective, and saved for the next session; a source the
// user picks meanwhile stays. One desktop serves every order in turn.
TEST_F(PipeWireDesktopE2E, TheUsersDefaultSourceComesBackInEveryStopAndRestartOrder)
{
    Desktop& d = *desktop_;
    using Step = std::function<::testing::AssertionResult()>;
    const auto ok = [] { return ::testing::AssertionSuccess(); };
    // The session manager restarts; its new metadata holds what it saved: the virtual microphone.
    const auto restartSessionManager = [&] {
        d.restartSessionManager();
        return eventually([&] { return d.pipeWireDefault("default.configured.audio.source") == kVirtualMicNode; },
                          20s, 200ms)
                   ? ok()
                   : ::testing::AssertionFailure() << "the session manager's metadata did not come back";
    };
    struct Order {
        const char* name;
        Step run;                  // the order; the 5 s start when it returns
        const char* userDefault;   // the source expected then
    };
    const Order orders[] = {
        {"VeskStudio killed",
         [&] {
             Desktop::stop(d.app, SIGKILL);
             return ok();
         },
         kOtherNode},
        {"the server stopped, VeskStudio quit, the server started alone",
         [&] {
             Desktop::stop(d.server);
             d.quitApp();
             return d.startServer() ? ok() : ::testing::AssertionFailure() << "the server did not start again";
         },
         kOtherNode},
        {"the server killed and restarted, then VeskStudio quit",
         [&] {
             Desktop::stop(d.server, SIGKILL);
             if (!d.startServer())
                 return ::testing::AssertionFailure() << "the server did not start again";
             if (!eventually([&] { return d.engineInput() == kMicUid; }, 30s))
                 return ::testing::AssertionFailure() << "the engine did not run again";
             d.quitApp();
             return ok();
         },
         kOtherNode},
        {"the session manager restarted, then VeskStudio quit",
         [&] {
             if (auto back = restartSessionManager(); !back)
                 return back;
             d.quitApp();
             return ok();
         },
         kOtherNode},
        {"the session manager restarted, the user picked a source, then VeskStudio quit",
         [&] {
             if (auto back = restartSessionManager(); !back)
                 return back;
             if (!d.chooseWithWpctl(kMicNode))
                 return ::testing::AssertionFailure() << "wpctl set-default failed";
             if (!eventually([] { return defaultInput() != 0 && defaultInput() == deviceFor(kMicUid); }, 5s))
                 return ::testing::AssertionFailure() << "the user's pick did not reach the server";
             d.quitApp();
             return ok();
         },
         kMicNode},
        {"PipeWire stopped, VeskStudio quit meanwhile, PipeWire started",
         [&] {
             d.stopPipeWire();
             d.quitApp();
             if (auto started = d.startPipeWire(d.dir / "feed.wav"); !started)
                 return started;
             // From the session manager's metadata on.
             return eventually([&] { return !d.pipeWireDefault("default.configured.audio.source").empty(); }, 20s,
                               100ms)
                        ? ok()
                        : ::testing::AssertionFailure() << "the session manager did not come back";
         },
         kOtherNode},
    };

    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        if (!d.server || !d.server->running()) {
            ASSERT_TRUE(d.startServer()) << d.server->output();
        }
        // The user's own default, chosen before the application starts.
        ASSERT_TRUE(d.chooseInPipeWire(kOtherNode));
        ASSERT_TRUE(eventually([&] { return d.pipeWireDefault() == kOtherNode && d.savedDefault() == kOtherNode; },
                               10s, 200ms));
        ASSERT_TRUE(eventually([] { return defaultInput() != 0 && defaultInput() == deviceFor(kOtherUid); }, 10s))
            << "the server did not follow the user's default (the default input is device " << defaultInput() << ", "
            << kOtherUid << " is device " << deviceFor(kOtherUid) << ")\n"
            << d.server->output();
        d.startApp();
        ASSERT_TRUE(pipeWireDefaultBecomes(kVirtualMicNode, 60s)) << d.server->output();
        ASSERT_TRUE(eventually([&] { return d.savedDefault() == kVirtualMicNode; }, 10s));
        // What the server replaced, kept for a restart after a crash, is the user's alone.
        const fs::path kept = d.dir / "server-state" / "pipewire-default-source.json";
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        ASSERT_TRUE(order.run());
        const auto ended = std::chrono::steady_clock::now();
        std::string configured, effective, saved;
        const bool back = eventually(
            [&] {
                configured = d.pipeWireDefault("default.configured.audio.source");
                effective = d.pipeWireDefault();
                saved = d.savedDefault();
                return configured == order.userDefault && effective == order.userDefault &&
                       saved == order.userDefault;
            },
            5s, 100ms);
        std::printf("%s: %s after %.2f s (configured \"%s\", effective \"%s\", saved \"%s\")\n", order.name,
                    back ? "the user's default is back" : "NOT back",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count(),
                    configured.c_str(), effective.c_str(), saved.c_str());
        EXPECT_TRUE(back) << "not " << order.userDefault << "\n" << (d.server ? d.server->output() : "");
        if (d.app)
            d.quitApp();
    }
}


// A second server (its own folder and state) on the same PipeWire publishes no second virtual
// microphone while the first one's is there, says so, and publishes its own once the first is gone.
TEST_F(PipeWireDesktopE2E, ASecondServerPublishesNoSecondVirtualMicrophone)
{
    Desktop& d = *desktop_;
    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    ASSERT_TRUE(d.startServer());
    // The nodes named as the virtual microphone, by the pid of the client that made each.
    const auto publishers = [&] {
        std::vector<std::string> pids;
        ChildProcess dump(findProgram("pw-dump"), {}, d.dir / "pw-dump.log");
        const auto objects = nlohmann::json::parse(dump.wait(10s) == 0 ? dump.output() : std::string(), nullptr, false);
        if (!objects.is_array())
            return pids;
        for (const auto& node : objects) {
            if (node.value("type", std::string()) != "PipeWire:Interface:Node" ||
                node.value("/info/props/node.name"_json_pointer, std::string()) != kVirtualMicNode)
                continue;
            // pw-dump writes numbers for these keys.
            const auto client = node.value("/info/props/client.id"_json_pointer, nlohmann::json()).dump();
            for (const auto& c : objects)
                if (c.value("id", nlohmann::json()).dump() == client)
                    pids.push_back(c.value("/info/props/pipewire.sec.pid"_json_pointer, nlohmann::json()).dump());
        }
        return pids;
    };
    const std::string first = std::to_string(d.server->pid());
    ASSERT_TRUE(eventually([&] { return publishers() == std::vector<std::string>{first}; }, 10s));

    auto second = d.start(binaryDir() / "bin" / "vesk_audio_server",
                          {"--folder", (d.dir / "srv2").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER, "--state",
                           (d.dir / "server-state2").string(), "--pipewire-buffer", "256"},
                          "server2");
    ASSERT_TRUE(second->waitForOutput("serving", 30s)) << second->output();
    EXPECT_TRUE(second->waitForOutput("another audio server publishes vesk_virtual_mic", 5s)) << second->output();
    std::vector<std::string> seen;
    const auto only = [&](const std::string& pid) {
        return eventually([&] { return (seen = publishers()) == std::vector<std::string>{pid}; }, 5s, 200ms);
    };
    EXPECT_TRUE(only(first)) << seen.size() << " nodes named " << kVirtualMicNode;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(publishers(), std::vector<std::string>{first}) << "a second node came after all";

    Desktop::stop(d.server, SIGKILL);
    EXPECT_TRUE(only(std::to_string(second->pid()))) << seen.size() << " nodes named " << kVirtualMicNode;
    EXPECT_TRUE(second->waitForOutput("publishes its own", 5s)) << second->output();
}

// What PipeWire read short from the virtual microphone's node is counted while the server runs,
// not only in its exit line: a rise of the quantum to 8192 under a recorder shows at once in
// vesk_audio_list --stats, and the exit line tells no fewer.
TEST_F(PipeWireDesktopE2E, TheNodesUnderflowsShowInTheListToolWhileTheServerRuns)
{
    Desktop& d = *desktop_;
    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    ASSERT_TRUE(d.startServer());
    // The tool's count of `name`; none when the tool fails or does not tell it.
    const auto stat = [&](const std::string& name) -> std::optional<unsigned long long> {
        ChildProcess p(binaryDir() / "bin" / "vesk_audio_list", {"--stats", kVirtualMicUid}, d.dir / "list.log");
        const std::string out = p.wait(10s) == 0 ? p.output() : std::string();
        const auto at = out.find(" " + name + "=");
        if (at == std::string::npos)
            return std::nullopt;
        return std::strtoull(out.c_str() + at + name.size() + 2, nullptr, 10);
    };
    const auto quantum = [&](int frames) {
        ChildProcess p(findProgram("pw-metadata"), {"-n", "settings", "0", "clock.force-quantum", std::to_string(frames)},
                       d.dir / "pw-metadata-settings.log");
        return p.wait(10s) == 0;
    };
    auto recorder = d.start(findProgram("pw-record"),
                            {"--target", kVirtualMicNode, "--channels", "1", "--format", "f32", (d.dir / "vm.wav").string()},
                            "pw-record");
    ASSERT_TRUE(eventually([&] { return d.ports("-l").find(std::string(kVirtualMicNode) + ":") != std::string::npos; }, 15s))
        << "the recorder never read the node";
    std::this_thread::sleep_for(1s);
    const auto before = stat("nodeUnderflows");
    ASSERT_TRUE(before.has_value()) << "vesk_audio_list --stats tells no node underflows";
    ASSERT_TRUE(stat("nodeOverflows").has_value());
    ASSERT_TRUE(quantum(8192));
    unsigned long long live = 0;
    EXPECT_TRUE(eventually([&] { return (live = stat("nodeUnderflows").value_or(0)) > *before; }, 10s, 200ms))
        << "no underflow counted while the quantum rose to 8192";
    quantum(0);
    recorder->signal(SIGINT);
    recorder->wait(20s);
    d.server->signal(SIGTERM);
    ASSERT_NE(d.server->wait(20s), -1);
    const std::string out = d.server->output();
    const auto line = out.find("pipewire published " + std::string(kVirtualMicUid));
    ASSERT_NE(line, std::string::npos) << out;
    const auto field = out.find(" underflows=", line);
    ASSERT_NE(field, std::string::npos);
    EXPECT_GE(std::strtoull(out.c_str() + field + 12, nullptr, 10), live);
}

// The server killed and started again under a running VeskStudio knows nothing of the
// application's switch and puts the user's source back; the application, its engine processing
// again, makes the virtual microphone the default once more. A source the user picks afterwards
// stays through the next restart, and a quit brings the user's own source back.
TEST_F(PipeWireDesktopE2E, AfterTheServerRestartsUnderVeskStudioTheVirtualMicrophoneIsTheDefaultAgain)
{
    Desktop& d = *desktop_;
    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    ASSERT_TRUE(d.chooseInPipeWire(kOtherNode));
    ASSERT_TRUE(pipeWireDefaultBecomes(kOtherNode, 20s));
    ASSERT_TRUE(d.startServer());
    d.startApp();
    ASSERT_TRUE(pipeWireDefaultBecomes(kVirtualMicNode, 60s));

    Desktop::stop(d.server, SIGKILL);
    ASSERT_TRUE(d.startServer());
    const auto serving = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return d.engineInput() == kMicUid; }, 30s)) << "the engine did not run again";
    // From the server's undo of the write it knows from before its crash on.
    ASSERT_TRUE(d.server->waitForOutput("PipeWire default source set to {\"name\":\"" + std::string(kOtherNode), 10s))
        << d.server->output();
    std::string configured, effective;
    const bool again = eventually(
        [&] {
            configured = d.pipeWireDefault("default.configured.audio.source");
            effective = d.pipeWireDefault();
            return configured == kVirtualMicNode && effective == kVirtualMicNode;
        },
        10s, 200ms);
    std::printf("the server restarted: the virtual microphone %s after %.2f s (configured \"%s\", effective \"%s\")\n",
                again ? "is the default again" : "is NOT the default",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - serving).count(), configured.c_str(),
                effective.c_str());
    EXPECT_TRUE(again);
    EXPECT_TRUE(eventually([&] { return d.savedDefault() == kVirtualMicNode; }, 10s, 200ms));

    // So after PipeWire restarts under both.
    d.stopPipeWire();
    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    ASSERT_TRUE(eventually([] { return deviceFor(kMicUid) != 0; }, 20s)) << "the microphone did not come back";
    EXPECT_TRUE(eventually(
        [&] {
            return d.pipeWireDefault("default.configured.audio.source") == kVirtualMicNode &&
                   d.pipeWireDefault() == kVirtualMicNode;
        },
        10s, 200ms))
        << "PipeWire restarted: the default is " << d.pipeWireDefault();
    EXPECT_EQ(d.quitApp(), 0);
    EXPECT_TRUE(eventually(
        [&] {
            return d.pipeWireDefault("default.configured.audio.source") == kOtherNode &&
                   d.pipeWireDefault() == kOtherNode;
        },
        5s, 100ms))
        << "the user's source did not come back at the quit";

    // The user's pick, then another restart: the pick stays, even when it is the very source the
    // application's switch replaced (as the restarted server's undo would put back).
    d.startApp();
    ASSERT_TRUE(pipeWireDefaultBecomes(kVirtualMicNode, 60s));
    ASSERT_TRUE(d.chooseWithWpctl(kOtherNode));
    ASSERT_TRUE(pipeWireDefaultBecomes(kOtherNode, 10s));
    ASSERT_TRUE(eventually([] { return defaultInput() != 0 && defaultInput() == deviceFor(kOtherUid); }, 10s));
    std::this_thread::sleep_for(5s);  // the application takes a default that stands 2 s for a pick
    Desktop::stop(d.server, SIGKILL);
    ASSERT_TRUE(d.startServer());
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(d.pipeWireDefault("default.configured.audio.source"), kOtherNode) << "the user's pick was undone";
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(d.quitApp(), 0);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(d.pipeWireDefault("default.configured.audio.source"), kOtherNode);
    EXPECT_EQ(d.pipeWireDefault(), kOtherNode);
}

// Both programs killed while the virtual microphone was the default, the record of the source it
// replaced left damaged: the server started alone serves at once, PipeWire's default leaves the
// virtual microphone (nobody feeds it) for a real source that records sound, and the server's log
// stays small whatever the record held. One desktop serves every damage in turn.
TEST_F(PipeWireDesktopE2E, ADamagedRecordOfTheReplacedSourceNeitherStopsTheServerNorStrandsTheDefault)
{
    Desktop& d = *desktop_;
    const fs::path record = d.dir / "server-state" / "pipewire-default-source.json";
    const fs::path linked = d.dir / "elsewhere.json";
    const std::string linkedText = nlohmann::json{{"ours", kVirtualMicNode}, {"before", kOtherNode}}.dump();
    const auto write = [&](const std::string& text) {
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
    };
    struct Damage {
        const char* name;
        std::function<void()> make;
    };
    const Damage damages[] = {
        {"a directory",
         [&] {
             fs::create_directory(record);
             std::ofstream(record / "inside") << linkedText;
         }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }},
        {"random bytes",
         [&] {
             std::mt19937 random(42);
             std::string bytes(64 * 1024, '\0');
             for (char& c : bytes)
                 c = char(random());
             write(bytes);
         }},
        {"an 8 MB name", [&] { write(nlohmann::json{{"ours", kVirtualMicNode}, {"before", std::string(8 << 20, 'n')}}.dump()); }},
        {"a name with a control character",
         [&] { write(nlohmann::json{{"ours", kVirtualMicNode}, {"before", std::string("../../etc/passwd\0", 17)}}.dump()); }},
        {"a symbolic link to a record naming a source that is not there",
         [&] {
             std::ofstream(linked) << linkedText;
             fs::create_symlink(linked, record);
         }},
    };

    ASSERT_TRUE(d.startPipeWire(d.dir / "feed.wav"));
    // The microphone that speaks is the only real source.
    d.unplugOtherMicrophone();
    ASSERT_TRUE(d.chooseInPipeWire(kMicNode));
    ASSERT_TRUE(d.startServer());
    // The condition the first time as the programs leave it; then as the session manager keeps it.
    d.startApp();
    ASSERT_TRUE(pipeWireDefaultBecomes(kVirtualMicNode, 60s));
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 10s));
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        if (!d.app) {
            ASSERT_TRUE(d.chooseInPipeWire(kVirtualMicNode));
        }
        ASSERT_TRUE(eventually([&] { return d.savedDefault() == kVirtualMicNode; }, 10s, 200ms));
        Desktop::stop(d.app, SIGKILL);
        Desktop::stop(d.server, SIGKILL);
        std::error_code ec;
        fs::remove_all(record, ec);
        fs::remove_all(record.string() + ".damaged", ec);
        damage.make();

        const auto started = std::chrono::steady_clock::now();
        const bool serving = d.startServer(5s);
        std::string configured, effective;
        const bool moved = serving && eventually(
                                          [&] {
                                              configured = d.pipeWireDefault("default.configured.audio.source");
                                              effective = d.pipeWireDefault();
                                              return configured != kVirtualMicNode && !effective.empty() &&
                                                     effective != kVirtualMicNode;
                                          },
                                          5s, 100ms);
        // What PipeWire holds may be as long as the record was.
        configured.resize(std::min<std::size_t>(configured.size(), 80));
        std::printf("%s: %s after %.2f s (configured \"%s\", effective \"%s\")\n", damage.name,
                    moved ? "the default left the virtual microphone" : "NOT moved",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                    configured.c_str(), effective.c_str());
        EXPECT_TRUE(serving) << "the server did not serve within 5 s";
        EXPECT_TRUE(moved);
        EXPECT_FALSE(fs::exists(fs::symlink_status(record))) << "the damaged record was not set aside";
        if (fs::exists(linked)) {
            std::ifstream in(linked);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), linkedText) << "the file a link named was touched";
        }

        // "Default" records the microphone, not the silence of a node nobody feeds.
        const fs::path wav = d.dir / "default.wav";
        auto recorder = d.start(findProgram("pw-record"),
                                {"--channels", "1", "--format", "f32", "--rate", "48000", wav.string()}, "pw-record");
        std::this_thread::sleep_for(3s);
        recorder->signal(SIGINT);
        ASSERT_NE(recorder->wait(20s), -1);
        std::vector<float> y;
        int rate = 0, channels = 0;
        ASSERT_TRUE(ReadWav(wav, y, rate, channels));
        const std::size_t skip = std::min(y.size(), std::size_t(kTestRate / 2));
        const double level = RmsDb(y.data() + skip, y.size() - skip);
        std::printf("%s: \"Default\" records %.1f dBFS\n", damage.name, level);
        EXPECT_GT(level, -50.0) << "\"Default\" records silence";

        std::this_thread::sleep_for(1s);
        EXPECT_LT(fs::file_size(d.serverLog, ec), std::uintmax_t(1) << 20) << "the server's log grew past 1 MB";
    }
}

}  // namespace
}  // namespace vesk::test
