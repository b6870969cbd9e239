/*
 * Spawns the engine as a child process whose environment, signal state and output files are tied
 * to a test folder, and lets tests watch, signal and reap it. Standard output and error go to
 * files, so waiting for text means reading a file again and again. Collecting the exit status
 * marks the child as reaped, which decides whether the destructor still kills it. RunningEngine
 * adds a wait for the listening line, and the suite fixture shares one such engine while each test
 * connects its own client.
 */
#include "EngineHarness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::test {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing or empty file only sets a fail bit on the string stream, so pollers may start
    // before anything was written.
    text << in.rdbuf();
    return text.str();
}

namespace {

bool waitForText(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadFile(path).find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // A last read catches text that arrived during the final sleep.
    return ReadFile(path).find(needle) != std::string::npos;
}

}  // namespace

EngineProcess::EngineProcess(const TempDir& dir, const Spawn& spawn)
    : outPath_((dir / "engine.out").string()), errPath_((dir / "engine.err").string())
{
    std::vector<std::string> argvText{VESK_ENGINE_PATH};
    argvText.insert(argvText.end(), spawn.args.begin(), spawn.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argvText is complete, because growing the vector could move the
    // strings.
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The engine under test must find neither an audio server the user runs nor the user's
    // folders: both point into the test's own folder. Each name appears once: the test's own
    // entries first, then these, then what is inherited.
    std::vector<std::string> envText = spawn.extraEnv;
    // The first entry with a name wins: a HOME in extraEnv displaces both the HOME below and the
    // inherited one.
    auto addUnlessSet = [&envText](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& set : envText)
            if (std::string_view(set).substr(0, set.find('=')) == name)
                return;
        envText.emplace_back(entry);
    };
    addUnlessSet("VESK_AUDIO_SERVER_DIR=" + (dir / "no-audio-server").string());
    addUnlessSet("HOME=" + dir.path().string());
    addUnlessSet("XDG_DATA_HOME=");
    addUnlessSet("XDG_CACHE_HOME=");
    for (char** e = environ; *e; ++e)
        addUnlessSet(*e);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncation keeps text of an earlier engine in the same folder from satisfying a later wait.
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    if (spawn.termBlocked)
        sigaddset(&mask, SIGTERM);
    // This replaces the whole mask, so nothing the calling thread has blocked reaches the engine.
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    // Ignored signals stay ignored across exec, so these are reset to their default action.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number, hence rc and not errno. The destructor does not run
    // after this throw, so the cleanup comes first.
    if (rc != 0)
        throw std::runtime_error(std::string("cannot spawn the engine: ") + std::strerror(rc));
}

EngineProcess::~EngineProcess()
{
    // Once reaped, the pid may belong to another process and must not be killed.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string EngineProcess::out() const
{
    return ReadFile(outPath_);
}

std::string EngineProcess::err() const
{
    return ReadFile(errPath_);
}

bool EngineProcess::waitForOut(const std::string& needle, std::chrono::milliseconds timeout) const
{
    return waitForText(outPath_, needle, timeout);
}

bool EngineProcess::waitForErr(const std::string& needle, std::chrono::milliseconds timeout) const
{
    return waitForText(errPath_, needle, timeout);
}

std::optional<int> EngineProcess::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs. A status can be collected only once.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void EngineProcess::signal(int sig) const
{
    ::kill(pid_, sig);
}

RunningEngine::RunningEngine(const TempDir& dir, std::vector<std::string> extraArgs)
    : socketPath((dir / "engine.sock").string()),
      process(dir, {.args = [&] {
                  std::vector<std::string> args{"--bridge-socket", (dir / "engine.sock").string()};
                  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
                  return args;
              }(),
                    .termBlocked = false,
                    .extraEnv = {}})
{
    // When this throws, process is already constructed, so its destructor ends the engine.
    if (!process.waitForOut("[engine] 控制 Bridge 监听"))
        throw std::runtime_error("engine did not start listening: " + process.err());
}

void SharedEngineTest::SetUpTestSuite()
{
    dir_ = new TempDir("vesk-eng");
    engine_ = new RunningEngine(*dir_);
}

void SharedEngineTest::TearDownTestSuite()
{
    // The engine goes first because its socket and output files live in the folder.
    delete engine_;
    engine_ = nullptr;
    delete dir_;
    dir_ = nullptr;
}

void SharedEngineTest::SetUp()
{
    ASSERT_TRUE(client.connect(socketPath()));
}

}  // namespace vesk::test
