#include "Log.h"
#include "StatePersistence.h"
#include "StatePersistenceTestSupport.h"
#include "TestPaths.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::agent::StatePersistence;

struct Helper {
    pid_t pid = -1;
    int out = -1;
};

Helper spawnHelper(const fs::path& url, int firstRev) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string program = VESK_STATE_CRASH_HELPER;
    const std::string urlText = url.string();
    const std::string revText = std::to_string(firstRev);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(urlText.c_str()),
                    const_cast<char*>(revText.c_str()), nullptr};
    Helper helper;
    if (posix_spawn(&helper.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) helper.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    helper.out = fds[0];
    return helper;
}

// Reads until the text holds the marker or the pipe ends.
void readUntil(int fd, std::string& text, std::string_view marker) {
    char buffer[4096];
    while (text.find(marker) == std::string::npos) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The last "saved <rev>" line and how many there were.
std::pair<int, int> savedLines(const std::string& text) {
    int last = -1;
    int count = 0;
    std::size_t at = 0;
    while ((at = text.find("saved ", at)) != std::string::npos) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line cut short by the kill
        last = std::stoi(text.substr(at + 6, end - at - 6));
        ++count;
        at = end;
    }
    return {last, count};
}

// A process killed at random points while it saves changing snapshots (at least 200 kills and 200
// finished saves): every reload is the last snapshot whose save returned or the one after it (when
// that one's journal was in place), whole.
TEST(StatePersistenceCrash, EveryReloadAfterAKillIsOneWholeSnapshot) {
    vesk::agent::Log::setFileLoggingEnabled(false);
    vesk::test::TempDir dir("vesk-state-crash");
    const fs::path url = dir / "VeskStudio/TarselK4/local-default/state.json";

    std::map<int, JSONValue> expected;
    const auto loadedForm = [&](int rev) -> const JSONValue& {
        auto found = expected.find(rev);
        if (found == expected.end()) {
            vesk::test::TempDir scratch("vesk-state-expected");
            StatePersistence reference(scratch / "k/c/state.json", 0.3, std::nullopt, "k", "c", "state.json");
            EXPECT_TRUE(reference.writeSplitSnapshot(vesk::test::crashSnapshot(rev)));
            found = expected.emplace(rev, reference.load().value_or(JSONValue())).first;
        }
        return found->second;
    };

    StatePersistence(url, 0.3, std::nullopt, "TarselK4", "local-default", "state.json")
        .flushNow(vesk::test::crashSnapshot(1));
    int current = 1;
    int totalSaves = 0;
    int newerThanConfirmed = 0;
    // How long one save takes on this machine and build: kills then land anywhere within the
    // first three saves of a round, mostly inside a save since they follow each other closely.
    std::chrono::microseconds saveTime{0};
    {
        Helper helper = spawnHelper(url, 2);
        ASSERT_GT(helper.pid, 0);
        std::string output;
        readUntil(helper.out, output, "ready\n");
        const auto start = std::chrono::steady_clock::now();
        readUntil(helper.out, output, "saved 11\n");
        saveTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 10;
        ::kill(helper.pid, SIGKILL);
        ::waitpid(helper.pid, nullptr, 0);
        ::close(helper.out);
        current = StatePersistence(url, 0.3, std::nullopt, "TarselK4", "local-default", "state.json")
                      .load()
                      .value_or(JSONValue())
                      .valueAtPath("/rev")
                      .value_or(JSONValue(0))
                      .asDouble()
                      .value_or(0);
        ASSERT_GE(current, 11);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // A loaded machine slows the saves down after the measurement: a round that saw no save finish
    // widens the window, so the count of finished saves keeps growing.
    long killWindowMicros = std::max<long>(4 * saveTime.count(), 1000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    int round = 0;
    for (; round < 200 || (totalSaves < 200 && round < 2000); ++round) {
        Helper helper = spawnHelper(url, current + 1);
        ASSERT_GT(helper.pid, 0);
        std::string output;
        readUntil(helper.out, output, "ready\n");
        ASSERT_NE(output.find("ready\n"), std::string::npos) << "the helper did not start";
        std::uniform_int_distribution<long> killAfterMicros(0, killWindowMicros);
        std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicros(random)));
        ::kill(helper.pid, SIGKILL);
        int status = 0;
        ::waitpid(helper.pid, &status, 0);
        readUntil(helper.out, output, "\x01");  // the rest, up to the end of the pipe
        ::close(helper.out);

        const auto [lastSaved, saves] = savedLines(output);
        totalSaves += saves;
        if (saves == 0) killWindowMicros += killWindowMicros / 4;
        const int confirmed = saves > 0 ? lastSaved : current;

        const auto loaded = StatePersistence(url, 0.3, std::nullopt, "TarselK4", "local-default", "state.json").load();
        ASSERT_TRUE(loaded) << "round " << round;
        const int rev = static_cast<int>(*loaded->valueAtPath("/rev")->asDouble());
        ASSERT_TRUE(rev == confirmed || rev == confirmed + 1) << "round " << round << ": " << rev << " after " << confirmed;
        ASSERT_EQ(*loaded, loadedForm(rev)) << "round " << round << ": a mixture of revisions";
        newerThanConfirmed += rev == confirmed + 1;
        current = rev;
    }
    EXPECT_GE(totalSaves, 200);
    std::printf("crash test: one save %lld us, %d kills, %d saves, %d reloads finished an interrupted save\n",
                static_cast<long long>(saveTime.count()), round, totalSaves, newerThanConfirmed);
}

}  // namespace
