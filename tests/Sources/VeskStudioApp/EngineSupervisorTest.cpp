#include "SupervisorFixture.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vesk::test {
namespace {

constexpr const char* kMic = "SimUSB:Test:0";
constexpr const char* kHeadset = "SimUSB:Headset:0";

// In the mask, signal n is bit n - 1, so signals 32 and 33 are bits 31 and 32, together
// 0x180000000.
constexpr unsigned long long kGlibcInternalSignals = (1ull << 31) | (1ull << 32);

// Counts this process's open descriptors through /proc, skipping the "." and ".." entries.
int openDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the listing's own descriptor
}

// Devices and permission are ready after SetUp, so a single input report is enough to launch an
// engine. Tests that need another configuration make a second supervisor and prepare its access
// again.
class EngineSupervisorTest : public SupervisorFixture {
protected:
    void SetUp() override {
        SupervisorFixture::SetUp();
        devices->add(kMic);
        devices->add(kHeadset);
        makeSupervisor();
        onMain([&] { supervisor->prepareMicrophoneAccess(); });
    }
};

TEST_F(EngineSupervisorTest, ChildGetsTheEngineCommandLineOnlyItsStandardStreamsAndAResetSignalState) {
    // Descriptors the application holds without close-on-exec, and a signal state of its own on the
    // thread that spawns, must not reach the engine.
    const int stray = ::open("/dev/null", O_RDONLY);
    // Neither call sets close-on-exec, so a plain spawn would pass these on and the report would
    // list more than 0,1,2.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::filesystem::create_directories(dir / "log");
    // Earlier content shows whether the log is appended to or truncated.
    std::ofstream(dir / "log" / "engine.log") << "earlier run\n";
    setMode("run");
    // The signal mask belongs to a thread, so it is set from the main queue, where the launch
    // happens. Ignoring SIGPIPE applies to the whole process and would survive exec.
    onMain([&] {
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
    });
    reportInput(kMic);
    const pid_t pid = enginePid();
    ASSERT_GT(pid, 0);
    const auto lines = report(pid);
    ASSERT_FALSE(lines.empty());

    std::vector<std::string> args;
    for (const auto& line : lines)
        if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
    // The vectors are compared whole, so order counts too; the first entry is argv[0].
    const std::vector<std::string> expected {VESK_TEST_ENGINE_STAND_IN,
                                             "--output", "VeskVirtualMic:0",
                                             "--input", kMic,
                                             "--bridge-socket", (dir / "engine.sock").string(),
                                             "--parent-pid", std::to_string(::getpid()),
                                             "--mic-test-raw-root", (dir / "data" / "mictest").string(),
                                             "--mic-test-cache-root", (dir / "cache" / "mictest").string(),
                                             "--profile-wait-ms", "5000"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(field(lines, "fds"), "0,1,2");
    EXPECT_EQ(field(lines, "blocked"), "0000000000000000");
    // glibc's posix_spawn leaves its two internal signals (32, 33) ignored in the child, and the
    // child's glibc installs its own handlers for them when it needs them; every other signal is at
    // its default.
    EXPECT_EQ(std::stoull(field(lines, "ignored"), nullptr, 16) & ~kGlibcInternalSignals, 0u)
        << field(lines, "ignored");

    // Both streams are appended to engine.log; what was there stays.
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream in(dir / "log" / "engine.log");
        std::stringstream text;
        text << in.rdbuf();
        const auto s = text.str();
        return s.rfind("earlier run\n", 0) == 0 && s.find("on stdout (run)") != std::string::npos &&
               s.find("on stderr (run)") != std::string::npos;
    }));
    EXPECT_TRUE(logs->contains(std::string("引擎已启动: ") + VESK_TEST_ENGINE_STAND_IN + "，输入 UID: " + kMic));
    ::close(stray);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Undone so that later work on this thread does not run with the signal blocked.
    onMain([] {
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    });
}

// Each entry: how long the engine ran (queue clock) before it crashed, and what follows.
struct CrashStep {
    std::chrono::seconds ranFor;
    // The count expected once this exit is handled, before any restart.
    int restartCount;
    bool restarts;
};

TEST_F(EngineSupervisorTest, UnplannedExitsRestartThreeTimesInARowThenAlert) {
    // Three restarts are allowed, and the fourth exit in a row ends them. In the second row 31 s
    // of running starts the count again at 1, but 29 s does not, so 2 becomes 3.
    const std::vector<std::pair<const char*, std::vector<CrashStep>>> table {
        {"quick crashes", {{0s, 1, true}, {0s, 2, true}, {0s, 3, true}, {0s, 4, false}}},
        {"a long run resets the count", {{0s, 1, true}, {0s, 2, true}, {31s, 1, true}, {0s, 2, true}, {29s, 3, true}}},
    };
    setMode("run");
    for (const auto& [name, steps] : table) {
        SCOPED_TRACE(name);
        reportInput(kMic);  // a new input report resets the count
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const pid_t pid = enginePid();
            ASSERT_GT(pid, 0);
            ASSERT_FALSE(report(pid).empty());
            // Only the queue's clock moves; the process does not run for that long.
            advance(steps[i].ranFor);
            ::kill(pid, SIGKILL);
            ASSERT_TRUE(exitHandled(pid));
            EXPECT_EQ(onMain([&] { return supervisor->engineRestartCount(); }), steps[i].restartCount);
            // For a process ended by a signal the status is the signal number, here 9 for SIGKILL.
            EXPECT_TRUE(logs->contains("引擎进程退出 (status=9)"));
            if (steps[i].restarts) {
                EXPECT_EQ(delegate->lastStatus(), "starting");
                EXPECT_TRUE(logs->contains("自动重启引擎 (第 " + std::to_string(steps[i].restartCount) + " 次)"));
                // The restart is due after 1.5 s: nothing may run at 1.4 s, and 100 ms later an
                // engine must.
                advance(1400ms);
                EXPECT_EQ(enginePid(), 0) << "restarted before 1.5 s";
                advance(100ms);
                EXPECT_GT(enginePid(), 0);
            } else {
                // A minute is far beyond the restart delay, so a restart still pending would show
                // up.
                advance(60s);
                EXPECT_EQ(enginePid(), 0);
                const auto alerts = delegate->alertList();
                ASSERT_EQ(alerts.size(), 1u);
                EXPECT_EQ(alerts[0].message, "音频引擎未启动");
                EXPECT_EQ(alerts[0].informativeText,
                          "音频引擎启动失败：音频引擎反复退出(已重启 3 次)。请重启 VESK Studio 或检查麦克风权限。\n"
                          "麦克风处理将不可用。");
                EXPECT_EQ(alerts[0].button, "好");
            }
        }
        // Ends the engine the second row leaves running; after the first row there is none and the
        // wait is over at once.
        reportInput(std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return enginePid() == 0; }));
    }
}

TEST_F(EngineSupervisorTest, EnginesThatEndByThemselvesCountAsUnplannedExits) {
    // Signal numbers and exit codes arrive in the same status field, and even a clean exit with 0
    // counts as unplanned.
    const std::vector<std::pair<std::string, int>> table {{"crash", SIGABRT}, {"exit 3", 3}, {"exit 0", 0}};
    for (const auto& [mode, status] : table) {
        SCOPED_TRACE(mode);
        setMode(mode);
        reportInput(kMic);
        for (int restart = 1; restart <= 3; ++restart) {
            const pid_t pid = enginePid();
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(exitHandled(pid));
            EXPECT_EQ(onMain([&] { return supervisor->engineRestartCount(); }), restart);
            advance(1500ms);
        }
        // The third restart produced this fourth process, whose exit brings the count to 4 and the
        // alert.
        ASSERT_TRUE(exitHandled(enginePid()));
        EXPECT_EQ(onMain([&] { return supervisor->engineRestartCount(); }), 4);
        EXPECT_TRUE(logs->contains("引擎进程退出 (status=" + std::to_string(status) + ")"));
    }
    // One alert for each mode, as each new input report starts the count afresh.
    EXPECT_EQ(delegate->alertList().size(), table.size());
}

TEST_F(EngineSupervisorTest, EngineStartsWithTheApplicationsStreamsWhenItsLogCannotBeOpened) {
    auto config = configuration();
    // The log folder's path is taken by a regular file, so engine.log cannot be created below it.
    config.logDir = dir / "a-file";
    std::ofstream(config.logDir) << "in the way";
    makeSupervisor(config);
    onMain([&] { supervisor->prepareMicrophoneAccess(); });
    setMode("run");
    reportInput(kMic);
    const pid_t pid = enginePid();
    ASSERT_GT(pid, 0);
    // The fallback must still give the child exactly three descriptors.
    EXPECT_EQ(field(report(pid), "fds"), "0,1,2");
}

TEST_F(EngineSupervisorTest, InputChangeStopsTheEngineInAPlannedWayAndStartsItOnTheNewInput) {
    setMode("run");
    reportInput(kMic);
    const pid_t first = enginePid();
    ASSERT_FALSE(report(first).empty());

    reportInput(kHeadset);
    // The PID stays in this set until the exit is handled, which is what tells a planned stop from
    // a crash: no count, no alert.
    EXPECT_EQ(onMain([&] { return supervisor->plannedEngineStopPIDs().count(first); }), 1u);
    ASSERT_TRUE(exitHandled(first));
    EXPECT_TRUE(logs->contains("引擎已按输入设备变化停止 (pid=" + std::to_string(first) + ")"));
    // The clock has not moved since the report, so a delayed restart would still be pending here.
    const pid_t second = enginePid();
    ASSERT_GT(second, 0) << "started again at once, without a restart delay";
    const auto lines = report(second);
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("arg ") + kHeadset), lines.end());
    EXPECT_EQ(onMain([&] { return supervisor->engineRestartCount(); }), 0);
    EXPECT_TRUE(onMain([&] { return supervisor->plannedEngineStopPIDs().empty(); }));
    EXPECT_TRUE(delegate->alertList().empty());
}

TEST_F(EngineSupervisorTest, EngineIgnoringSigtermIsKilledOneSecondAfterAPlannedStop) {
    setMode("ignore-term");
    reportInput(kMic);
    const pid_t pid = enginePid();
    ASSERT_FALSE(report(pid).empty());
    reportInput(std::nullopt);
    advance(900ms);
    // A kill sent too early takes real time to show, so the test waits before looking.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(enginePid(), pid) << "killed before 1.0 s";
    advance(100ms);
    ASSERT_TRUE(exitHandled(pid));
    EXPECT_TRUE(logs->contains("引擎已按输入设备变化停止"));
}

TEST_F(EngineSupervisorTest, ShutdownKillsAnEngineIgnoringSigtermAfterAboutOneSecond) {
    setMode("ignore-term");
    reportInput(kMic);
    const pid_t pid = enginePid();
    ASSERT_FALSE(report(pid).empty());
    // Keeps the process object so that its final status can be read after the stop.
    auto process = onMain([&] { return supervisor->engineProcess(); });
    // Measured in real time: nothing advances the manual clock here, and the stop does not return
    // until the engine is dead.
    const auto start = std::chrono::steady_clock::now();
    onMain([&] {
        supervisor->beginTermination();
        supervisor->stopEngineForTermination();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
    // The lower bound allows a little for timing, the upper one plenty for a slow machine.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 4s);
    // After termination nothing restarts it.
    advance(10s);
    // Still the same process object, so no new engine was launched in those ten seconds.
    EXPECT_EQ(onMain([&] { return supervisor->engineProcess() == process; }), true);
}

TEST_F(EngineSupervisorTest, RestartsLeakNoDescriptors) {
    setMode("run");
    agent::Log::info("warm-up");  // the log file is opened on first use
    agent::Log::flush();
    // Taken after the log file is open and before the first engine, so only descriptors left over
    // from launches can change it.
    const int before = openDescriptorCount();
    reportInput(kMic);
    for (int cycle = 0; cycle < 6; ++cycle) {
        const pid_t pid = enginePid();
        ASSERT_GT(pid, 0);
        const auto lines = report(pid);
        EXPECT_EQ(field(lines, "fds"), "0,1,2") << "cycle " << cycle;
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(exitHandled(pid));
        // Exits count 1, 2, 3, and the report in cycles 2 and 5 resets that, so the fourth exit
        // that would stop the restarts is not reached.
        if (cycle % 3 == 2) reportInput(kMic);  // stays within the restart limit
        advance(1500ms);
    }
    reportInput(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return enginePid() == 0; }));
    agent::Log::flush();
    // Descriptors may be closed slightly after the exit is handled, so the count gets up to 5 s to
    // return to its starting value.
    EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() == before; }, 5s))
        << "before " << before << ", after " << openDescriptorCount();
}

TEST_F(EngineSupervisorTest, MissingOrBrokenEngineLeavesItOfflineWithTheAlert) {
    // Not executable.
    const auto notExecutable = dir / "not-executable";
    // A newly created file has no execute permission, so the supervisor must pass it over as a
    // candidate.
    std::ofstream(notExecutable) << "x";
    // Executable but no program.
    const auto broken = dir / "broken-engine";
    // Executable, but with a header the kernel does not recognise, so the launch itself fails with
    // "Exec format error".
    std::ofstream(broken) << "\x01\x02\x03\x04 not a program";
    std::filesystem::permissions(broken, std::filesystem::perms::owner_all);

    struct Case {
        const char* name;
        std::filesystem::path bin;
        std::string informative;
    };
    const std::vector<Case> cases {
        {"no executable", notExecutable, "未找到音频引擎组件，麦克风处理将不可用。请重新安装 VESK Studio。"},
        {"launch fails", broken, "音频引擎启动失败：Exec format error\n麦克风处理将不可用。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = configuration();
        // This folder is not created, so the packaged engine is missing and the path from the
        // environment decides the case.
        config.resourceFolder = dir / "Resources";
        config.engineBinFromEnvironment = c.bin.string();
        // A new delegate for each case, or the second would also see the first one's alert.
        delegate = std::make_shared<RecordingDelegate>();
        config.delegate = delegate;
        makeSupervisor(config);
        onMain([&] { supervisor->prepareMicrophoneAccess(); });
        reportInput(kMic);
        // An empty task flushes what the report queued on the main queue before the results are
        // read.
        onMain([] {});
        EXPECT_EQ(enginePid(), 0);
        EXPECT_EQ(delegate->lastStatus(), "offline");
        const auto alerts = delegate->alertList();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].informativeText, c.informative);
    }
    // Both candidates must be named in the order they were tried, the packaged one first.
    EXPECT_TRUE(logs->contains("未找到 vesk_engine helper（候选: [\"" + vesk::app::EngineSupervisor::packagedEngine(dir / "Resources").string() +
                               "\", \"" + notExecutable.string() + "\"]）"));
    EXPECT_TRUE(logs->contains("引擎启动失败: Exec format error"));
}

TEST_F(EngineSupervisorTest, PermissionDecidesWhetherTheEngineStarts) {
    setMode("run");
    struct Case {
        const char* name;
        app::MicrophonePermission::Status status;
        std::string statusBefore;
        std::optional<bool> answer;  // the user's answer to the request, when one is asked
        bool starts;
    };
    // Only an undetermined permission leads to a request; denied and restricted are settled
    // without one.
    const std::vector<Case> cases {
        {"authorized", app::MicrophonePermission::Status::authorized, "starting", std::nullopt, true},
        {"denied", app::MicrophonePermission::Status::denied, "permissionDenied", std::nullopt, false},
        {"restricted", app::MicrophonePermission::Status::restricted, "permissionDenied", std::nullopt, false},
        {"asked, granted", app::MicrophonePermission::Status::notDetermined, "waitingPermission", true, true},
        {"asked, refused", app::MicrophonePermission::Status::notDetermined, "waitingPermission", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's engine before its supervisor is replaced.
        if (supervisor) onMain([&] { supervisor->beginTermination(); supervisor->stopEngineForTermination(); });
        permission = std::make_shared<app::ScriptedMicrophonePermission>(c.status);
        delegate = std::make_shared<RecordingDelegate>();
        makeSupervisor();
        onMain([&] { supervisor->prepareMicrophoneAccess(); });
        onMain([&] { supervisor->publishEngineLifecycleStatus(); });
        reportInput(kMic);
        // Checked after the input report but before the answer, so a waiting case must still say
        // so although an input is there.
        EXPECT_EQ(delegate->lastStatus(), c.statusBefore);
        if (c.answer) {
            EXPECT_EQ(enginePid(), 0) << "no engine before the answer";
            ASSERT_EQ(permission->waitingRequests(), 1u);
            // The join ensures the answer was given, and the empty task after it lets the main
            // queue act on it before the engine is checked.
            std::thread([&] { permission->answer(*c.answer); }).join();  // answers arrive off the main thread
            onMain([] {});
        }
        EXPECT_EQ(enginePid() != 0, c.starts);
    }
    EXPECT_TRUE(logs->contains("等待主 App 麦克风权限后再启动音频引擎"));
    EXPECT_TRUE(logs->contains("麦克风权限未授权，不启动音频引擎"));
    EXPECT_TRUE(logs->contains("麦克风权限: 被拒/受限"));
}

TEST_F(EngineSupervisorTest, InputNotYetPresentWaitsForTheNextReport) {
    setMode("run");
    reportInput("SimUSB:Later:0");
    EXPECT_EQ(enginePid(), 0);
    EXPECT_TRUE(logs->contains("目标输入 UID 尚未出现在 CoreAudio，继续等待: SimUSB:Later:0"));
    devices->add("SimUSB:Later:0");
    // Reporting the same UID again must not be dismissed as no change: the first report started
    // nothing, and this one has to.
    reportInput("SimUSB:Later:0");
    EXPECT_GT(enginePid(), 0);
}

}  // namespace
}  // namespace vesk::test
