// Real-time priority as a desktop user's programs get it. The stand-in audio server and the engine
// run as another user (uid 65534) with no real-time right of their own, on a private system bus
// where rtkit-daemon runs and polkitd allows that user (as a desktop session's polkit allows its
// active user). Their device cycle and I/O threads, and PipeWire's data thread in the server, must
// be real-time, as RTKit granted it and as the server reports it. Without polkit, without RTKit or
// without a bus they run at normal priority and say why in one line.
#include "ChildProcess.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr ChildProcess::RunAs kOtherUser {65534, 65534};  // "nobody" on Debian
const fs::path kRtkitDaemon = "/usr/libexec/rtkit-daemon";
const fs::path kPolkitd = "/usr/lib/polkit-1/polkitd";
const fs::path kPolkitRules = "/etc/polkit-1/rules.d";

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ThreadScheduling {
    std::string name;
    int policy = -1;
    int priority = -1;
};

// The threads of `pid` whose name starts with `prefix`, with the scheduling the kernel reports
// (fields 40 and 41 of their stat line).
std::vector<ThreadScheduling> threadsOf(pid_t pid, const std::string& prefix) {
    std::vector<ThreadScheduling> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string name = readText(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string stat = readText(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::vector<std::string> fields {"", "", ""};  // pid and name come before the parenthesis closes
        for (std::string f; rest >> f;) fields.push_back(f);
        if (fields.size() <= 41) continue;
        threads.push_back({name, std::stoi(fields[41]), std::stoi(fields[40])});
    }
    return threads;
}

std::string describe(const std::vector<ThreadScheduling>& threads) {
    std::string text;
    for (const auto& t : threads) text += t.name + "=" + std::to_string(t.policy) + "/" + std::to_string(t.priority) + " ";
    return text.empty() ? "no such thread" : text;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Case {
    const char* name;
    bool bus;
    bool rtkit;
    std::vector<std::string> rtkitOptions;
    bool polkit;
    int policy;
    int serverPriority;
    int enginePriority;
    const char* said;  // in the one line each program writes about it
};

class RealtimeGrantTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root: starts rtkit-daemon and polkitd on a private system bus and runs the "
                            "programs as uid 65534";
        for (const auto& tool : {kRtkitDaemon, kPolkitd})
            if (access(tool.c_str(), X_OK) != 0)
                GTEST_SKIP() << tool << " is missing (Debian packages rtkit, polkitd)";
        dbusDaemon_ = findProgram("dbus-daemon");
        unshare_ = findProgram("unshare");
        if (dbusDaemon_.empty() || unshare_.empty() || !fs::is_directory(kPolkitRules))
            GTEST_SKIP() << "dbus-daemon, unshare or " << kPolkitRules << " is missing (Debian packages dbus-daemon, "
                         << "util-linux, polkitd)";

        dir_ = std::make_unique<TempDir>("vrtk");
        fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        // polkitd reads its rules from a fixed folder: it gets a private one in a mount namespace.
        ChildProcess probe(unshare_, {"-m", "true"}, dir_->path() / "probe.log");
        if (probe.wait(10s) != 0) GTEST_SKIP() << "no mount namespace here for polkitd's rules: " << probe.output();
        serverProgram_ = binaryDir() / "bin" / "vesk_audio_server";
        listProgram_ = binaryDir() / "bin" / "vesk_audio_list";
        engineProgram_ = VESK_ENGINE_PATH;
        pluginFolder_ = VESK_TEST_PLUGIN_FOLDER;
        if (!reachable()) {
            // A build tree under a private folder (root's home, say): the other user runs copies.
            stagePrograms();
            if (!reachable()) GTEST_SKIP() << "uid 65534 cannot run the programs of " << binaryDir() << " nor copies of them";
        }

        fs::create_directory(dir_->path() / "rules");
        std::ofstream(dir_->path() / "rules" / "10-realtime.rules") << R"(
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "nobody")
        return polkit.Result.YES;
});
)";
        std::ofstream(dir_->path() / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (dir_->path() / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
        busAddress_ = "unix:path=" + (dir_->path() / "bus").string();
        // As root it keeps the kill-with-this-process; rtkit-daemon and polkitd end with the bus.
        bus_ = std::make_unique<ChildProcess>(
            dbusDaemon_,
            std::vector<std::string> {"--config-file=" + (dir_->path() / "bus.conf").string(), "--nofork",
                                      "--print-address=1"},
            dir_->path() / "bus.log", std::vector<std::string> {}, ChildProcess::RunAs {0, 0});
        ASSERT_TRUE(bus_->waitForOutput("unix:path=", 20s)) << bus_->output();
    }

    void TearDown() override {
        stopDaemons();
        bus_.reset();
    }

    void stopDaemons() {
        polkitd_.reset();
        rtkitd_.reset();
    }

    void startDaemons(const Case& c, const fs::path& where) {
        const std::vector<std::string> env {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_};
        if (c.polkit) {
            polkitd_ = std::make_unique<ChildProcess>(
                unshare_,
                std::vector<std::string> {"-m", "sh", "-c",
                                          "mount --bind \"$0\" " + kPolkitRules.string() + " && exec " + kPolkitd.string(),
                                          (dir_->path() / "rules").string()},
                where / "polkitd.log", env);
            ASSERT_TRUE(polkitd_->waitForOutput("Acquired the name org.freedesktop.PolicyKit1", 20s))
                << polkitd_->output();
        }
        if (c.rtkit) {
            // Its watchdog would demote every real-time thread when a busy machine starves it; the
            // grant is tested here, not the watchdog. Its own resource limits would stop its log.
            std::vector<std::string> args {"--stderr", "--no-canary", "--no-limit-resources"};
            args.insert(args.end(), c.rtkitOptions.begin(), c.rtkitOptions.end());
            rtkitd_ = std::make_unique<ChildProcess>(kRtkitDaemon, args, where / "rtkit.log", env);
            ASSERT_TRUE(rtkitd_->waitForOutput("Running.", 20s)) << rtkitd_->output();
        }
    }

    // The other user's private home under `where`, with the server's configuration: one simulated
    // microphone.
    fs::path makeHome(const fs::path& where) {
        const fs::path home = where / "home";
        fs::create_directories(home);
        std::ofstream(home / "server.json") << R"({
          "driverBufferFrameSize": 512,
          "devices": [
            {"type": "microphone", "uid": "SimUSB:Test:0", "name": "VESK Tarsel K4", "channels": 1,
             "sampleRates": [48000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
             "source": {"type": "sine", "frequency": 440}}
          ]})";
        for (const auto& entry : fs::recursive_directory_iterator(home))
            EXPECT_EQ(chown(entry.path().c_str(), kOtherUser.uid, kOtherUser.gid), 0);
        EXPECT_EQ(chown(home.c_str(), kOtherUser.uid, kOtherUser.gid), 0);
        fs::permissions(home, fs::perms::owner_all);
        return home;
    }

    bool reachable() {
        ChildProcess reach(serverProgram_, {"--help"}, dir_->path() / "reach.log", libraryEnvironment(), kOtherUser);
        return reach.wait(10s) < 126;
    }

    // The server, the engine, the virtual microphone's plug-in and the libraries they load from the
    // build tree, copied into the test's open folder.
    void stagePrograms() {
        const fs::path stage = dir_->path() / "stage";
        fs::create_directories(stage / "lib");
        const auto copy = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
        fs::copy(serverProgram_, stage / "vesk_audio_server", copy);
        fs::copy(listProgram_, stage / "vesk_audio_list", copy);
        fs::copy(engineProgram_, stage / "vesk_engine", copy);
        fs::copy(pluginFolder_, stage / "plugins", copy);
        for (const char* library : {"platform/corefoundation/libVeskCoreFoundation.so", "platform/halclient/libVeskHAL.so"})
            fs::copy(binaryDir() / library, stage / "lib", copy);
        for (const auto& entry : fs::recursive_directory_iterator(stage))
            fs::permissions(entry.path(), fs::perms::others_read | (entry.is_directory() ? fs::perms::others_exec : fs::perms::none),
                            fs::perm_options::add);
        fs::permissions(stage, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        serverProgram_ = stage / "vesk_audio_server";
        listProgram_ = stage / "vesk_audio_list";
        engineProgram_ = stage / "vesk_engine";
        pluginFolder_ = stage / "plugins";
        libraryPath_ = stage / "lib";
    }

    std::vector<std::string> libraryEnvironment() const {
        if (libraryPath_.empty()) return {};
        return {"LD_LIBRARY_PATH=" + libraryPath_.string()};
    }

    std::unique_ptr<TempDir> dir_;
    fs::path serverProgram_;
    fs::path listProgram_;
    fs::path engineProgram_;
    fs::path pluginFolder_;
    fs::path libraryPath_;
    fs::path dbusDaemon_;
    fs::path unshare_;
    std::string busAddress_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> polkitd_;
    std::unique_ptr<ChildProcess> rtkitd_;
};

TEST_F(RealtimeGrantTest, AudioThreadsGetWhatTheSystemGrants) {
    const Case cases[] = {
        // Debian's rtkit: round-robin, at most priority 20.
        {"RTKit as Debian runs it", true, true, {}, true, SCHED_RR, 20, 20, "granted by RTKit"},
        // Below RTKit's highest, each thread keeps the priority it asked for.
        {"RTKit granting SCHED_FIFO up to 90", true, true, {"--scheduling-policy=FIFO", "--our-realtime-priority=91", "--max-realtime-priority=90"},
         true, SCHED_FIFO, 80, 70, "granted by RTKit"},
        {"RTKit without polkit", true, true, {}, false, SCHED_OTHER, 0, 0, "RTKit refused"},
        {"no RTKit on the bus", true, false, {}, false, SCHED_OTHER, 0, 0, "RTKit is not on the system bus"},
        {"no system bus", false, false, {}, false, SCHED_OTHER, 0, 0, "no system bus"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path where = dir_->path() / ("case" + std::to_string(++run));
        const fs::path home = makeHome(where);
        startDaemons(c, where);
        if (HasFatalFailure()) return;

        std::vector<std::string> env {
            "DBUS_SYSTEM_BUS_ADDRESS=" + (c.bus ? busAddress_ : "unix:path=" + (where / "no-bus").string()),
            "HOME=" + home.string(),
            "XDG_RUNTIME_DIR=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "VESK_AUDIO_SERVER_DIR=" + (home / "srv").string(),
            // PipeWire on, with no daemon to find: its data thread starts with the context all the same.
            "PIPEWIRE_RUNTIME_DIR=" + home.string()};
        for (const std::string& variable : libraryEnvironment()) env.push_back(variable);
        ChildProcess server(serverProgram_,
                            {"--folder", (home / "srv").string(), "--plugins", pluginFolder_.string(), "--config",
                             (home / "server.json").string(), "--state", (home / "server-state").string()},
                            where / "server.log", env, kOtherUser);
        ASSERT_TRUE(server.waitForOutput("serving", 30s)) << server.output();
        ChildProcess engine(engineProgram_,
                            {"--parent-pid", std::to_string(getpid()), "--input", "SimUSB:Test:0", "--output",
                             "VeskVirtualMic:0", "--bridge-socket", (home / "engine.sock").string(),
                             "--mic-test-raw-root", (home / "raw").string(), "--mic-test-cache-root",
                             (home / "mic-cache").string()},
                            where / "engine.log", env, kOtherUser);
        ASSERT_TRUE(engine.waitForOutput("完整(采集→DSP→虚拟设备)模式", 60s)) << engine.output();
        // Its I/O threads ask as they start, and the first says what it got.
        EXPECT_TRUE(engine.waitForOutput("real-time scheduling", 10s)) << engine.output();

        const std::string serverLog = server.output();
        const std::string expected = std::string(c.policy == SCHED_FIFO ? "SCHED_FIFO"
                                                 : c.policy == SCHED_RR ? "SCHED_RR"
                                                                        : "SCHED_OTHER") +
                                     " " + std::to_string(c.serverPriority);
        EXPECT_NE(serverLog.find("(cycle threads: " + expected + ")"), std::string::npos) << serverLog;
        // Quietly: one line, however many device threads asked, and never an error.
        EXPECT_EQ(countOf(serverLog, "real-time scheduling"), 1u) << serverLog;
        EXPECT_NE(serverLog.find(c.said), std::string::npos) << serverLog;
        EXPECT_NE(engine.output().find(c.said), std::string::npos) << engine.output();

        const auto cycles = threadsOf(server.pid(), "vesk-cycle-");
        EXPECT_GE(cycles.size(), 2u) << describe(cycles);  // the microphone's and the virtual microphone's
        for (const auto& t : cycles) {
            EXPECT_EQ(t.policy, c.policy) << describe(cycles);
            EXPECT_EQ(t.priority, c.serverPriority) << describe(cycles);
        }
        // PipeWire's data thread, which runs the streams' callbacks, asks for the same as it starts.
        std::vector<ThreadScheduling> data;
        EXPECT_TRUE(eventually([&] {
            data = threadsOf(server.pid(), "vesk-pw-data");
            return data.size() == 1 && data[0].policy == c.policy && data[0].priority == c.serverPriority;
        }, 5s)) << describe(data) << "\n" << serverLog;
        // The input's and the output's threads ask each as it starts; the second may still be waiting
        // for its answer when the first has said what it got.
        std::vector<ThreadScheduling> io;
        EXPECT_TRUE(eventually([&] {
            io = threadsOf(engine.pid(), "vesk-ioproc");
            return io.size() >= 2 && std::all_of(io.begin(), io.end(), [&](const ThreadScheduling& t) {
                       return t.policy == c.policy && t.priority == c.enginePriority;
                   });
        }, 10s)) << describe(io) << "\n" << engine.output();
        for (const auto& t : io) {
            EXPECT_EQ(t.policy, c.policy) << describe(io);
            EXPECT_EQ(t.priority, c.enginePriority) << describe(io);
        }

        engine.signal(SIGTERM);
        EXPECT_EQ(engine.wait(20s), 0) << engine.output();
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(20s), 0) << server.output();
        stopDaemons();
    }
}

// A bus that hangs as the server starts keeps it waiting no more than its own RTKit client's bound:
// with PipeWire on it serves within 5 s, whether the daemon runs already (its source listed) or
// comes later, and its threads run at normal priority. The bus is asked again once the interval
// has passed: a device cycle thread started after it (a PipeWire source appearing) is real-time.
TEST_F(RealtimeGrantTest, AskAgainAfterTheBusHung) {
    const fs::path pipewire = findProgram("pipewire");
    const fs::path loopback = findProgram("pw-loopback");
    if (pipewire.empty() || loopback.empty()) GTEST_SKIP() << "pipewire or pw-loopback is missing (Debian packages pipewire, pipewire-bin)";
    struct HungCase {
        const char* name;
        bool pipewireFirst;  // the daemon and a source run before the server starts
    };
    const HungCase cases[] = {
        {"PipeWire starts once the bus answers", false},
        {"PipeWire runs as the server starts", true},
    };
    int run = 0;
    for (const HungCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path where = dir_->path() / ("hung" + std::to_string(++run));
        const fs::path home = makeHome(where);
        startDaemons({"RTKit as Debian runs it", true, true, {}, true, SCHED_RR, 20, 20, "granted by RTKit"}, where);
        if (HasFatalFailure()) return;
        std::vector<std::string> env {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                      "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "XDG_STATE_HOME=" + (home / "state").string(),
                                      "PIPEWIRE_RUNTIME_DIR=" + home.string(),
                                      "VESK_AUDIO_SERVER_DIR=" + (home / "srv").string()};
        for (const std::string& variable : libraryEnvironment()) env.push_back(variable);
        std::vector<std::string> serverEnv = env;
        serverEnv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_);
        serverEnv.push_back("VESK_RTKIT_RETRY_MS=1000");
        // PipeWire's own processes keep off the bus: only the server's requests are under test.
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (where / "no-bus").string());
        auto startSource = [&](const std::string& node) {
            return std::make_unique<ChildProcess>(
                loopback,
                std::vector<std::string> {"-m", "[ MONO ]", "--capture-props=media.class=Audio/Sink node.name=" + node + "-feed",
                                          "--playback-props=media.class=Audio/Source node.name=" + node +
                                              " audio.position=[MONO]"},
                where / (node + ".log"), env, kOtherUser);
        };
        std::unique_ptr<ChildProcess> daemon;
        std::unique_ptr<ChildProcess> early;
        auto startDaemon = [&] {
            daemon = std::make_unique<ChildProcess>(pipewire, std::vector<std::string> {}, where / "pipewire.log", env, kOtherUser);
            ASSERT_TRUE(eventually([&] { return fs::exists(home / "pipewire-0"); }, 10s)) << daemon->output();
        };
        if (c.pipewireFirst) {
            startDaemon();
            if (HasFatalFailure()) return;
            early = startSource("vesk-test-early");
        }

        // The bus hangs: the server's first threads wait out the bound and run at normal priority.
        bus_->signal(SIGSTOP);
        ChildProcess server(serverProgram_,
                            {"--folder", (home / "srv").string(), "--plugins", pluginFolder_.string(), "--config",
                             (home / "server.json").string(), "--state", (home / "server-state").string()},
                            where / "server.log", serverEnv, kOtherUser);
        const bool serving = server.waitForOutput("serving", 5s);
        std::string listed;
        if (serving && c.pipewireFirst) {
            // Its socket answers while the bus still hangs, with the source PipeWire has.
            int runs = 0;
            eventually([&] {
                ChildProcess list(listProgram_, {}, where / ("list" + std::to_string(++runs) + ".log"), env, kOtherUser);
                EXPECT_EQ(list.wait(10s), 0) << list.output();
                listed = list.output();
                return listed.find("uid=PipeWire:vesk-test-early ") != std::string::npos;
            }, 5s);
        }
        const auto timedOut = std::chrono::steady_clock::now();
        bus_->signal(SIGCONT);
        EXPECT_TRUE(serving) << "not serving within 5 s\n" << server.output();
        if (!serving) {
            stopDaemons();
            continue;
        }
        if (c.pipewireFirst) {
            EXPECT_NE(listed.find("uid=PipeWire:vesk-test-early "), std::string::npos) << listed;
        }
        EXPECT_NE(server.output().find("(cycle threads: SCHED_OTHER 0)"), std::string::npos) << server.output();
        // Quietly: one line for the threads that waited for the bus, and one more at most for those
        // that start after they gave up (a source PipeWire had) and do not ask again.
        const std::string log = server.output();
        const std::size_t waited = countOf(log, "did not answer in time)");
        const std::size_t gaveUp = countOf(log, "did not answer in time earlier)");
        EXPECT_EQ(waited, 1u) << log;
        EXPECT_LE(gaveUp, c.pipewireFirst ? 1u : 0u) << log;
        EXPECT_EQ(countOf(log, "real-time scheduling"), waited + gaveUp) << log;

        // The bus answers again; a device that appears once the interval has passed asks anew. The
        // early source's thread, started while the bus hung, goes with its node.
        early.reset();
        std::this_thread::sleep_until(timedOut + 1200ms);
        if (!c.pipewireFirst) startDaemon();
        if (HasFatalFailure()) return;
        auto late = startSource("vesk-test-mic");
        std::vector<ThreadScheduling> cycles;
        EXPECT_TRUE(eventually([&] {
            cycles = threadsOf(server.pid(), "vesk-pw-cycle");
            return !cycles.empty() && std::all_of(cycles.begin(), cycles.end(), [](const ThreadScheduling& t) {
                       return t.policy == SCHED_RR && t.priority == 20;
                   });
        }, 20s)) << describe(cycles) << "\n" << server.output();
        EXPECT_TRUE(server.waitForOutput("granted by RTKit", 5s)) << server.output();
        // The simulated devices' threads, started while the bus hung, stay where they were.
        for (const auto& t : threadsOf(server.pid(), "vesk-cycle-")) EXPECT_EQ(t.policy, SCHED_OTHER) << t.name;

        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(20s), 0) << server.output();
        late.reset();
        daemon.reset();
        stopDaemons();
    }
}

}  // namespace
}  // namespace vesk::test
