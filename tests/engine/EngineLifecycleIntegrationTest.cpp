// Start-up, stop, parent watch, usage and crash behaviour of the real vesk_engine.
#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EngineHarness.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

// Gives the same socket path as RunningEngine, for tests that start an EngineProcess directly
// because the engine may end before it listens or needs other settings.
std::vector<std::string> socketArgs(const TempDir& dir)
{
    return {"--bridge-socket", (dir / "engine.sock").string()};
}

TEST(EngineLifecycle, StopSignalsEndInAnOrderlyStop)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir("vesk-eng");
        RunningEngine engine(dir);
        // The harness points the audio server folder into the test's own folder, so the engine
        // reports that audio did not start and must still serve its socket.
        EXPECT_TRUE(engine.process.waitForErr("[engine] 音频未启动（检查虚拟设备 'VeskVirtualMic:0' 是否安装、麦克风权限）。控制面仍启动。\n"));
        ControlClient client;
        ASSERT_TRUE(client.connect(engine.socketPath));
        ASSERT_TRUE(client.establish());

        engine.process.signal(sig);
        const auto status = engine.process.waitExit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        // Comparing the whole output, not searching it, also fails on a repeated or additional
        // line.
        EXPECT_EQ(engine.process.out(), "[engine] 控制 Bridge 监听 " + engine.socketPath + "\n[engine] 已停止。\n");
        // symlink_status looks at the directory entry itself, so even a dangling link left at the
        // path would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(engine.socketPath)));
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST(EngineLifecycle, TermDuringStartUpStillStopsInOrder)
{
    TempDir dir("vesk-eng");
    // Blocked at spawn, the signal is pending from the first instruction on: the engine must keep
    // it pending through start-up and take it once its handlers exist.
    EngineProcess engine(dir, {.args = socketArgs(dir), .termBlocked = true, .extraEnv = {}});
    // Sent right after the spawn, without waiting for the listening line, so that the signal meets
    // the engine during start-up.
    engine.signal(SIGTERM);
    const auto status = engine.waitExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Only the stop line is required here; whether the listening line came before it is left open.
    EXPECT_NE(engine.out().find("[engine] 已停止。\n"), std::string::npos);
}

TEST(EngineLifecycle, ParentExitRemovesTheSocketAndEndsTheEngine)
{
    TempDir dir("vesk-eng");
    // The watched parent is a forked child that just sleeps, so the test can end it at will.
    // Should pause return, _exit leaves without running the test program's exit handlers.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::pause();
        ::_exit(0);
    }
    auto args = socketArgs(dir);
    // The engine's real parent is the test process, so the pid to watch has to be passed
    // explicitly.
    args.insert(args.end(), {"--parent-pid", std::to_string(parent)});
    EngineProcess engine(dir, {.args = args, .termBlocked = false, .extraEnv = {}});
    ASSERT_TRUE(engine.waitForOut("[engine] 控制 Bridge 监听"));
    // An empty result means still running. Without this check, an engine that ended for another
    // reason would look like one that noticed its parent's exit.
    EXPECT_FALSE(engine.waitExit(600ms)) << "ended while its parent lives";

    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);  // a zombie still counts as existing
    const auto status = engine.waitExit(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "engine.sock")));
    // Unlike a stop by signal, this exit prints no stop line, although the status is 0 and the
    // socket is removed as well.
    EXPECT_EQ(engine.out().find("[engine] 已停止。"), std::string::npos);
}

TEST(EngineLifecycle, UsageErrorsExitWith2BeforeStarting)
{
    // The cases cover an option without its value, alone or after a valid pair, an unknown option,
    // a valid socket path followed by an error, and a name in the wrong letter case.
    const std::vector<std::vector<std::string>> cases = {
        {"--input"},
        {"--bogus", "x"},
        {"--output", "a", "--input"},
        {"--bridge-socket", "PLACEHOLDER", "--output"},
        {"--OUTPUT", "a"},
    };
    for (auto args : cases) {
        TempDir dir("vesk-eng");
        // The folder differs for each case, so the real socket path can only be filled in here, in
        // the loop's own copy of the arguments.
        for (auto& a : args)
            if (a == "PLACEHOLDER")
                a = (dir / "engine.sock").string();
        SCOPED_TRACE(::testing::PrintToString(args));
        EngineProcess engine(dir, {.args = args, .termBlocked = false, .extraEnv = {}});
        const auto status = engine.waitExit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_EQ(engine.err(), std::string("用法: ") + VESK_ENGINE_PATH +
                                    " [--output UID] [--input UID] [--bridge-socket PATH] [--parent-pid PID] "
                                    "[--mic-test-raw-root PATH] [--mic-test-cache-root PATH] [--profile-wait-ms MS]\n");
        EXPECT_EQ(engine.out(), "");
        // Matters most for the case with a valid socket path: the later error must be found before
        // that path is used.
        EXPECT_FALSE(fs::exists(dir / "engine.sock"));
    }
}

TEST(EngineLifecycle, SocketPathLimitIs103Bytes)
{
    TempDir dir("vesk-eng");
    // Appending an empty component adds the trailing separator, so base counts every byte before
    // the file name.
    const std::string base = (dir.path() / "").string();
    // Fills the path up to the exact length: a base of 20 bytes gets 83 letters here and 84 below.
    // The base must be shorter than the limit, since the unsigned subtraction would wrap.
    const std::string ok = base + std::string(103 - base.size(), 's');
    const std::string tooLong = base + std::string(104 - base.size(), 'l');
    {
        // The inner scope kills this engine before the next one starts and truncates the same
        // output files.
        EngineProcess engine(dir, {.args = {"--bridge-socket", ok}, .termBlocked = false, .extraEnv = {}});
        EXPECT_TRUE(engine.waitForOut("[engine] 控制 Bridge 监听 " + ok + "\n"));
    }
    EngineProcess engine(dir, {.args = {"--bridge-socket", tooLong}, .termBlocked = false, .extraEnv = {}});
    const auto status = engine.waitExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    // Failing to start gives 1, which sets it apart from the 2 of a usage error.
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(engine.err().find("[engine] 控制 Bridge 启动失败: " + tooLong + "\n"), std::string::npos);
}

TEST(EngineLifecycle, RegularFileAtTheSocketPathIsLeftAlone)
{
    TempDir dir("vesk-eng");
    const auto path = dir / "engine.sock";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // engine starts.
    std::ofstream(path) << "keep me";
    EngineProcess engine(dir, {.args = socketArgs(dir), .termBlocked = false, .extraEnv = {}});
    const auto status = engine.waitExit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // Unlike a leftover socket, a regular file must survive with its content, and the engine gives
    // up instead.
    EXPECT_EQ(ReadFile(path.string()), "keep me");
}

TEST(EngineLifecycle, StaleSocketIsReplaced)
{
    TempDir dir("vesk-eng");
    {
        RunningEngine first(dir);
        first.process.signal(SIGKILL);  // leaves its socket file behind
        ASSERT_TRUE(first.process.waitExit());
        // Checks the precondition: without a leftover socket, the second start would prove nothing
        // about replacing one.
        ASSERT_TRUE(fs::is_socket(first.socketPath));
    }
    RunningEngine second(dir);
    ControlClient client;
    ASSERT_TRUE(client.connect(second.socketPath));
    EXPECT_TRUE(client.establish());
}

TEST(EngineLifecycle, AnEngineThatEndsLeavesTheSocketOfTheOneThatTookItsPath)
{
    // Output files are per folder, so each engine has its own; both use the first one's socket.
    TempDir dirA("vesk-eng");
    TempDir dirB("vesk-eng");
    const std::string path = (dirA / "engine.sock").string();
    // Both ways of stopping are tried, as each must check who owns the path. The folders are
    // shared by the two passes, so the first pass has to leave the path free.
    for (const bool parentGoes : {false, true}) {
        SCOPED_TRACE(parentGoes ? "the first engine's parent goes away" : "the first engine gets SIGTERM");
        pid_t parent = -1;
        std::vector<std::string> argsA = {"--bridge-socket", path};
        if (parentGoes) {
            parent = ::fork();
            ASSERT_GE(parent, 0);
            if (parent == 0) {
                ::pause();
                ::_exit(0);
            }
            argsA.insert(argsA.end(), {"--parent-pid", std::to_string(parent)});
        }
        EngineProcess first(dirA, {.args = argsA, .termBlocked = false, .extraEnv = {}});
        ASSERT_TRUE(first.waitForOut("[engine] 控制 Bridge 监听"));
        // Starts while the first engine still runs, and takes the path over from it.
        EngineProcess second(dirB, {.args = {"--bridge-socket", path}, .termBlocked = false, .extraEnv = {}});
        ASSERT_TRUE(second.waitForOut("[engine] 控制 Bridge 监听"));

        if (parentGoes) {
            ::kill(parent, SIGKILL);
            ::waitpid(parent, nullptr, 0);
        } else {
            first.signal(SIGTERM);
        }
        ASSERT_TRUE(first.waitExit(10s));
        ASSERT_TRUE(fs::is_socket(path)) << "the second engine's socket was removed";
        ControlClient client;
        // A socket file alone could be stale; connecting and establishing shows that the second
        // engine still answers behind it.
        ASSERT_TRUE(client.connect(path));
        EXPECT_TRUE(client.establish());
        client.close();

        // The engine that owns the socket still removes it when it stops.
        second.signal(SIGTERM);
        ASSERT_TRUE(second.waitExit());
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
}

TEST(EngineLifecycle, CrashSignalsPrintABacktraceAndEndByTheSignal)
{
    // Child processes inherit this limit, so the deliberate crashes leave no core files.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const std::pair<int, const char*> cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}};
    for (const auto& [sig, name] : cases) {
        SCOPED_TRACE(name);
        TempDir dir("vesk-eng");
        RunningEngine engine(dir);
        // An event means the main loop runs, so the handlers are in place.
        ControlClient client;
        ASSERT_TRUE(client.connect(engine.socketPath));
        ASSERT_TRUE(client.establish());
        ASSERT_TRUE(client.read());
        engine.process.signal(sig);
        const auto status = engine.process.waitExit();
        ASSERT_TRUE(status);
        // The engine must die by the signal itself after printing, so that whoever waits for it
        // sees the true cause and not an ordinary exit code.
        ASSERT_TRUE(WIFSIGNALED(*status)) << engine.process.err();
        EXPECT_EQ(WTERMSIG(*status), sig);
        const std::string err = engine.process.err();
        // The leading newline demands that the marker starts a line of its own.
        const auto fatal = err.find(std::string("\n[engine] FATAL ") + name + "\n");
        ASSERT_NE(fatal, std::string::npos) << err;
        // Symbolised frames follow, naming the program's own functions.
        EXPECT_NE(err.find("vesk_engine(", fatal), std::string::npos) << err;
    }
}

TEST(EngineLifecycle, DebugLineFollowsThe20thTick)
{
    TempDir dir("vesk-eng");
    EngineProcess engine(dir, {.args = socketArgs(dir), .termBlocked = false, .extraEnv = {"VESK_ENGINE_DEBUG=1"}});
    ASSERT_TRUE(engine.waitForOut("[engine] 控制 Bridge 监听"));
    // Taken when the poll sees the listening line, which can be later than the engine printed it;
    // that shortens the measured time.
    const auto listening = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine.waitForErr("[dbg] "));
    // 20 ticks of at least 50 ms each; the margin allows for this thread seeing the listening line
    // late on a loaded machine, while a line after the first tick or two still fails.
    EXPECT_GE(std::chrono::steady_clock::now() - listening, 600ms);
    const std::string err = engine.err();
    // No audio runs in the test's environment, so the counters are still zero and the whole line
    // can be compared, number formats included.
    EXPECT_NE(err.find("[dbg] inCb=0 outCb=0 ring=0 inPk=0.0000 outPk=0.0000 sr=48000 out=0 dsp=0.000ms buf=0.0ms asrc=+0.0ppm\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace vesk::test
