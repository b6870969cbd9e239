/*
 * Exercises Log through its two outputs: the lines of vesk.log in a temporary folder and the
 * entries handed to a recording system log sink. Log is driven by static calls, so the fixture
 * sets sink, folder, level and file switch before each of its tests and puts the last three back
 * afterwards. File lines are written on a queue, so a test calls Log::flush before it reads the
 * log file, then compares the text after the timestamp. The sink is emptied by take, which lets a
 * test check one stretch of logging at a time.
 */
#include "Log.h"

#include "TestPaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using vesk::agent::Log;
using vesk::agent::SystemLogSink;
namespace fs = std::filesystem;

namespace {

// Keeps what Log sends to the system log in arrival order. The mutex guards entries because some
// tests log from several threads at once.
class RecordingSink final : public SystemLogSink {
public:
    void write(Type type, std::string_view text) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries.emplace_back(type, std::string(text));
    }
    // Hands over the entries and leaves the list empty under one lock, so the next take returns
    // just what was logged since this one.
    std::vector<std::pair<Type, std::string>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(entries, {});
    }
    std::mutex mutex;
    std::vector<std::pair<Type, std::string>> entries;
};

// Returns the lines without their newline. A file that cannot be opened gives an empty list, so a
// missing log shows up as a wrong line count in the caller.
std::vector<std::string> readLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    // These settings belong to the process and not to the fixture, so a value left by an earlier
    // test would otherwise decide what this one writes.
    void SetUp() override {
        Log::setSystemLogSink(sink);
        Log::setLogDir(dir.path() / "log");
        Log::setMinLevel(Log::Level::info);
        Log::setFileLoggingEnabled(true);
    }
    // The flush comes first so that queued lines still go to this test's folder. Only then is the
    // log pointed elsewhere, and the level and file switch go back to the values SetUp uses.
    void TearDown() override {
        Log::flush();
        Log::setLogDir(dir.path() / "after");
        Log::setMinLevel(Log::Level::info);
        Log::setFileLoggingEnabled(true);
    }
    fs::path file() const { return dir.path() / "log" / "vesk.log"; }

    vesk::test::TempDir dir{"vesk-log"};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace

TEST_F(LogTest, WritesTheLineFormatToTheFileAndTheBracketedMessageToTheSystemLog) {
    // Whole seconds, like the stamp rebuilt below without its milliseconds, so a line written in
    // this very second still compares as not earlier.
    const std::time_t before = std::time(nullptr);
    Log::warn("设备已连接", "VeskAgentCore/X", 12);
    Log::info("second", "Y.cpp", 7);
    // Must stay directly above the call it describes: the expected location of the third line is
    // computed from it.
    const int line = __LINE__ + 1;
    Log::error("from here");
    Log::flush();

    const auto lines = readLines(file());
    ASSERT_EQ(lines.size(), 3u);
    // "yyyy-MM-dd HH:mm:ss.SSS [WARN] X:12  message", local time within the seconds this test took.
    std::tm local{};
    int millis = -1;
    char tail[256] = {};
    // Eight conversions: seven numbers and the rest of the line. The width 255 leaves room for the
    // terminating zero in tail, and the set keeps the leading space that the later comparison
    // expects.
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%255[^\n]", &local.tm_year, &local.tm_mon,
                          &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis, tail),
              8)
        << lines[0];
    // The scan would also accept one-digit fields, so the length settles the padding: 10 for the
    // date, 1 space, 8 for the time, 1 dot and 3 for milliseconds make 23.
    EXPECT_EQ(lines[0].size(), 23 + std::string(tail).size()) << "two-digit fields and three-digit milliseconds";
    EXPECT_EQ(std::string(tail), " [WARN] X:12  设备已连接");
    EXPECT_GE(millis, 0);
    // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. The -1 for
    // tm_isdst lets mktime work out whether daylight saving time applies; a fixed 0 could shift
    // the result by an hour.
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&local);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, std::time(nullptr));

    EXPECT_EQ(lines[1].substr(23), " [INFO] Y.cpp:7  second");
    // The caller's own location names its source file without the extension, like the identifiers.
    EXPECT_EQ(lines[2].substr(23), " [ERROR] LogTest:" + std::to_string(line) + "  from here");

    const auto entries = sink->take();
    ASSERT_EQ(entries.size(), 3u);
    // The system log gets neither timestamp nor call site, and a warning arrives with the error
    // type; its level survives only in the bracketed prefix.
    EXPECT_EQ(entries[0], (std::pair{SystemLogSink::Type::error, std::string("[WARN] 设备已连接")}));
    EXPECT_EQ(entries[1], (std::pair{SystemLogSink::Type::info, std::string("[INFO] second")}));
    EXPECT_EQ(entries[2], (std::pair{SystemLogSink::Type::error, std::string("[ERROR] from here")}));
}

// Messages carry ids, paths and names from outside. A raw control character would end the line
// early (a forged "[ERROR]" line after it), make the file binary to grep (NUL) or drive a terminal
// (ESC, CSI); each is written as an escape instead, in the file and in the system log alike.
TEST_F(LogTest, ControlCharactersFromMessagesAreWrittenAsEscapes) {
    using namespace std::string_literals;
    // The s suffix keeps embedded and trailing NULs, which a plain literal would cut off. The CSI
    // literal is split because a hex escape would otherwise swallow the following 2. Several cases
    // sit just outside the escaped ranges: U+00A0 follows the last C1 control, U+2027 precedes the
    // line separator, and the cut sequence E2 80 is only the start of a separator. These must come
    // through unchanged.
    const struct {
        std::string message;
        std::string shown;
    } cases[] = {
        {"profile a\0b"s, "profile a\\u0000b"},
        {"id x\n2026-12-17 10:00:00.000 [ERROR] AgentRouter:1  forged", "id x\\n2026-12-17 10:00:00.000 [ERROR] AgentRouter:1  forged"},
        {"cr\rtab\tend", "cr\\rtab\\tend"},
        {"esc \x1b[31mred\x7f", "esc \\u001B[31mred\\u007F"},
        {"csi \xc2\x9b" "2J, nbsp \xc2\xa0 and 设备 stay", "csi \\u009B2J, nbsp \xc2\xa0 and 设备 stay"},
        {"trailing\0"s, "trailing\\u0000"},
        // Line and paragraph separators and NEL, where some viewers break lines.
        {"id x\u2028[ERROR] forged\u2029 and\u0085nel", "id x\\u2028[ERROR] forged\\u2029 and\\u0085nel"},
        {"cut \xe2\x80", "cut \xe2\x80"},
        {"dash \u2027\u2030\u2010 stays", "dash \u2027\u2030\u2010 stays"},
    };
    for (const auto& c : cases) Log::warn(c.message, "F", 3);
    Log::flush();

    // Read as raw bytes as well, so that the search for a NUL covers the whole file and not just
    // the lines compared below.
    std::ifstream in(file(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto lines = readLines(file());
    // A newline that was not escaped would split its message, giving more lines than cases and
    // shifting every later index.
    ASSERT_EQ(lines.size(), std::size(cases)) << "one line per message";
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    const auto entries = sink->take();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines[i].substr(23), " [WARN] F:3  " + cases[i].shown);
        EXPECT_EQ(entries[i].second, "[WARN] " + cases[i].shown);
    }
}

TEST_F(LogTest, TheThresholdDecidesWhatIsWrittenAnywhere) {
    const Log::Level levels[] = {Log::Level::error, Log::Level::warn, Log::Level::info, Log::Level::debug};
    // Parallel to levels: index i gives the sink type expected for levels[i].
    const SystemLogSink::Type types[] = {SystemLogSink::Type::error, SystemLogSink::Type::error,
                                         SystemLogSink::Type::info, SystemLogSink::Type::debug};
    // The file is not cleared between thresholds, so the counts add up: 1 + 2 + 3 + 4 gives 10
    // lines at the end.
    std::size_t expectedLines = 0;
    for (auto threshold : levels) {
        Log::setMinLevel(threshold);
        EXPECT_EQ(Log::minLevel(), threshold);
        Log::error("e", "f", 1);
        Log::warn("w", "f", 1);
        Log::info("i", "f", 1);
        Log::debug("d", "f", 1);
        const auto entries = sink->take();
        // Levels count up from error at 0 to debug at 3, so a threshold lets through its own value
        // plus one. For info that is 2 + 1 = 3 lines: error, warn and info.
        const auto accepted = static_cast<std::size_t>(threshold) + 1;
        ASSERT_EQ(entries.size(), accepted);
        for (std::size_t i = 0; i < accepted; ++i) {
            EXPECT_EQ(entries[i].first, types[i]);
            // Indexing the literal picks the one-letter message logged at that level, so i = 1
            // expects "[WARN] w".
            EXPECT_EQ(entries[i].second, "[" + std::string(Log::levelName(levels[i])) + "] " + "ewid"[i]);
        }
        expectedLines += accepted;
    }
    Log::flush();
    EXPECT_EQ(readLines(file()).size(), expectedLines);
}

TEST_F(LogTest, WithFileLoggingOffOnlyTheSystemLogIsWritten) {
    Log::setFileLoggingEnabled(false);
    Log::error("only syslog", "f", 1);
    // Without the flush, a file created late by the queue could escape the two checks below.
    Log::flush();
    EXPECT_EQ(sink->take().size(), 1u);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(file().parent_path())) << "not even the folder is made";
}

TEST_F(LogTest, AFileLargerThanFiveMebibytesIsMovedAsideAtOpening) {
    const struct {
        // The bound itself is still allowed: 5242880 bytes stay in place at opening, while 5242881
        // are moved aside.
        std::uintmax_t size;
        bool rotated;
    } cases[] = {{5 * 1024 * 1024, false}, {5 * 1024 * 1024 + 1, true}, {6 * 1024 * 1024, true}};
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        std::ofstream(folder / "vesk.log").close();
        // Extends the empty file with zero bytes, which sets an exact size without writing
        // megabytes of log lines.
        fs::resize_file(folder / "vesk.log", c.size);
        std::ofstream(folder / "vesk.log.1") << "older\n";
        Log::setLogDir(folder);
        Log::info("first", "f", 1);
        Log::info("second", "f", 2);
        Log::flush();
        if (c.rotated) {
            // The exact size shows that the large file itself became vesk.log.1, with no new line
            // added to it before the move.
            EXPECT_EQ(fs::file_size(folder / "vesk.log.1"), c.size) << c.size;
            const auto lines = readLines(folder / "vesk.log");
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].find("first"), std::string::npos);
        } else {
            // Kept at opening and written to; past the bound then, it is moved aside while
            // running before the second line.
            const auto moved = readLines(folder / "vesk.log.1");
            // The zero bytes hold no newline, so they and the first logged line read back as one
            // long line. That is why its end is compared and not the whole.
            ASSERT_FALSE(moved.empty());
            EXPECT_TRUE(moved.back().ends_with("  first")) << c.size;
            EXPECT_GT(fs::file_size(folder / "vesk.log.1"), c.size);
            EXPECT_EQ(readLines(folder / "vesk.log.2"), std::vector<std::string>{"older"});
            const auto lines = readLines(folder / "vesk.log");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with("  second"));
        }
    }
}

// A program that logs without end (a local loop the agent answers with a warning) fills the
// folder only up to the current file and the kept older ones, while the same file stays open.
TEST_F(LogTest, WhileRunningAFileGrownPastFiveMebibytesIsMovedAsideAndOnlyAFewAreKept) {
    const std::string filler(64 * 1024, 'x');
    const auto folderBytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator(file().parent_path())) total += entry.file_size();
        return total;
    };
    // Size is checked before a line is written, so a file can pass the limit by at most one line:
    // the filler plus 200 bytes for timestamp, location and number. The current file counts along
    // with the older ones, hence the + 1.
    const std::uintmax_t bound = (Log::keptOlderFiles + 1) * (Log::rotateAboveBytes + filler.size() + 200);
    int line = 0;
    // Writes about six files' worth. With a limit of 5 MiB and 64 KiB of filler that is 80 lines
    // per file and 480 in all.
    for (; line < 6 * static_cast<int>(Log::rotateAboveBytes / filler.size()); ++line) {
        Log::info("line " + std::to_string(line) + " " + filler, "f", 1);
        // Flushing now and then makes the sizes on disk current for the check, and keeps the
        // waiting lines to about 64 times 64 KiB, or 4 MiB.
        if (line % 64 == 0) {
            Log::flush();
            ASSERT_LE(folderBytes(), bound) << "after line " << line;
        }
    }
    Log::info("last", "f", 2);
    Log::flush();
    EXPECT_LE(folderBytes(), bound);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) names.insert(entry.path().filename());
    std::set<std::string> expected{"vesk.log"};
    for (int n = 1; n <= Log::keptOlderFiles; ++n) expected.insert("vesk.log." + std::to_string(n));
    // Compares the full set of names, so a leftover file under another name fails as surely as a
    // missing one.
    EXPECT_EQ(names, expected);
    for (const auto& name : expected) {
        EXPECT_LE(fs::file_size(file().parent_path() / name), Log::rotateAboveBytes + filler.size() + 200) << name;
    }
    // Oldest file first, the lines run on without a gap up to the last one.
    std::vector<std::string> all;
    for (int n = Log::keptOlderFiles; n >= 0; --n) {
        const auto lines = readLines(n == 0 ? file() : file().parent_path() / ("vesk.log." + std::to_string(n)));
        all.insert(all.end(), lines.begin(), lines.end());
    }
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(all.back().ends_with("  last"));
    // The oldest lines have been dropped with their files, so the first number found is taken as
    // it is and only the later ones must follow on by one.
    int previous = -1;
    // Stops before the final entry, which is "last" and carries no number.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        int number = -1;
        ASSERT_EQ(std::sscanf(all[i].c_str() + all[i].find("  line "), "  line %d", &number), 1) << i;
        if (previous >= 0) EXPECT_EQ(number, previous + 1) << "no line lost at a rotation";
        previous = number;
    }
    EXPECT_EQ(previous, line - 1);
    // One entry for each numbered line plus the one for "last".
    EXPECT_EQ(sink->take().size(), static_cast<std::size_t>(line + 1)) << "the system log gets every line";
}

// Warnings a peer without the key causes at will: from one call site, the first is logged, then
// one line per interval with the count, and once an interval passes quietly the next one is
// logged at once again. Other lines, and other call sites, are untouched.
TEST_F(LogTest, RepeatedWarningsFromOneCallSiteAreSummarisedOncePerInterval) {
    using namespace std::chrono_literals;
    Log::setSummaryInterval(400ms);
    // Restores the interval in its destructor, so it also happens when a failed ASSERT leaves the
    // test early; otherwise 400 ms would stay in force for later tests.
    struct IntervalReset {
        ~IntervalReset() { Log::setSummaryInterval(std::chrono::minutes(1)); }
    } reset;
    // Wrapping the call in a lambda keeps it at one place in the source. Both threads and the
    // later loop therefore count as the same call site, while otherSite is a second one.
    const auto refusedLogin = [] { Log::warnSummarised("WS 鉴权失败"); };
    const auto otherSite = [] { Log::warnSummarised("other"); };
    // Flushes before each look, so polling with it sees what has been logged up to that moment.
    const auto lines = [&] {
        Log::flush();
        return fs::exists(file()) ? readLines(file()) : std::vector<std::string>{};
    };
    const auto count = [](const std::vector<std::string>& all, const std::string& needle) {
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    };

    // Two threads of 5000 calls make 10000 warnings. One is logged at once and 9999 are left for
    // the summary, which also shows that no count is lost between threads.
    std::vector<std::thread> loops;
    for (int t = 0; t < 2; ++t) {
        loops.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) refusedLogin();
        });
    }
    for (auto& loop : loops) loop.join();
    otherSite();
    Log::warn("the user's own line", "f", 1);
    auto now = lines();
    ASSERT_EQ(now.size(), 3u) << "the first of each site and the user's line";
    EXPECT_NE(now[0].find("[WARN] LogTest:"), std::string::npos) << now[0];
    EXPECT_TRUE(now[0].ends_with("  WS 鉴权失败")) << now[0];
    EXPECT_EQ(count(now, "  other"), 1);
    EXPECT_EQ(count(now, "the user's own line"), 1);

    // At the end of the interval: one line with the count, nothing for the quiet site.
    ASSERT_TRUE(vesk::test::eventually([&] { return lines().size() == 4u; }, 10s));
    now = lines();
    EXPECT_TRUE(now[3].ends_with("  WS 鉴权失败（上次记录后又发生 9999 次）")) << now[3];
    // Cuts off the 23 characters of timestamp and the message, leaving level and call site. The
    // length comes from the first line because the summary has extra text at its end.
    EXPECT_EQ(now[3].substr(23, now[0].size() - 23 - std::string("WS 鉴权失败").size()),
              now[0].substr(23, now[0].size() - 23 - std::string("WS 鉴权失败").size()))
        << "the same level and call site";

    // The loop goes on: one summary per interval, each counting what came since the last line.
    const auto started = std::chrono::steady_clock::now();
    int calls = 0;
    while (std::chrono::steady_clock::now() - started < 1300ms) {
        refusedLogin();
        ++calls;
        std::this_thread::sleep_for(1ms);
    }
    // Four matching lines are the first warning, the summary of 9999 and at least two summaries
    // from the loop.
    ASSERT_TRUE(vesk::test::eventually([&] { return count(lines(), "WS 鉴权失败") >= 4; }, 10s));
    std::this_thread::sleep_for(2s);  // quiet intervals: the last summary is out
    now = lines();
    // The opening bracket is part of the needle, so warnings logged directly are left out and only
    // summaries are counted.
    const auto summaries = count(now, "WS 鉴权失败（");
    EXPECT_GE(summaries, 3) << "about one per 400 ms over 1.3 s, the first included";
    EXPECT_LE(summaries, 6);
    long total = 0;
    for (const auto& line : now) {
        long n = 0;
        if (const auto at = line.find("又发生 "); at != std::string::npos && std::sscanf(line.c_str() + at, "又发生 %ld", &n) == 1) total += n;
    }
    // A directly logged line carries no count, so the sum fits only if every call of the loop went
    // into a summary. The loop starts soon after the previous summary, before a quiet interval has
    // passed.
    EXPECT_EQ(total, 9999 + calls) << "every warning is counted once";

    // Quiet for a whole interval: the next one is logged at once.
    const auto before = now.size();
    refusedLogin();
    EXPECT_EQ(lines().size(), before + 1);
    EXPECT_TRUE(lines().back().ends_with("  WS 鉴权失败"));
    const auto entries = sink->take();
    EXPECT_EQ(entries.size(), before + 1) << "the system log gets the same lines, no more";
}

TEST_F(LogTest, AFileThatCannotBeOpenedDropsTheLineAndTheNextLineRetries) {
    fs::create_directories(dir.path() / "log");
    // A directory cannot be opened for writing even by root, which a permission bit would not
    // guarantee.
    fs::create_directory(file());  // a folder where the file should be
    Log::info("dropped", "f", 1);
    Log::flush();
    EXPECT_EQ(sink->take().size(), 1u) << "the system log still gets it";
    // Comes after the flush, so the first attempt to open has already failed by the time the path
    // is free.
    fs::remove(file());
    Log::info("kept", "f", 2);
    Log::flush();
    const auto lines = readLines(file());
    // Exactly one line: the dropped one is not held back and written later.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST_F(LogTest, ALineNeverWaitsForTheDisk) {
    // A named pipe as the log file: opening it for writing blocks the log queue until a reader
    // appears, as a stalled disk would. The callers must not notice.
    const fs::path folder = dir.path() / "pipe";
    fs::create_directories(folder);
    ASSERT_EQ(mkfifo((folder / "vesk.log").c_str(), 0600), 0);
    Log::setLogDir(folder);

    constexpr int kLines = 2000;
    const auto started = std::chrono::steady_clock::now();
    // The index is passed as the line number too, so each received line carries it twice and can
    // be matched to its place.
    for (int i = 0; i < kLines; ++i) Log::info("line " + std::to_string(i), "f", i);
    const auto spent = std::chrono::steady_clock::now() - started;
    // The pipe has no reader yet, so a caller that waited for the file would hang here; the five
    // seconds only leave room for a slow machine.
    EXPECT_LT(spent, std::chrono::seconds(5)) << "callers were held up";

    // Opening the read end waits for a writer, so this pairs up with the open that the log queue
    // is blocked in.
    const int reader = ::open((folder / "vesk.log").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::string received;
    char buffer[65536];
    while (std::count(received.begin(), received.end(), '\n') < kLines) {
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        // Zero would mean that the writer closed the pipe before all lines came; failing here
        // keeps the loop from spinning on an ended stream.
        ASSERT_GT(got, 0);
        received.append(buffer, static_cast<std::size_t>(got));
    }
    Log::setLogDir(dir.path() / "log");  // closes the pipe before its reader goes
    ::close(reader);

    std::istringstream lines(received);
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        ASSERT_NE(line.find("[INFO] f:" + std::to_string(index) + "  line " + std::to_string(index)),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(index, kLines);
    (void)sink->take();
}

TEST_F(LogTest, LinesFromManyThreadsStayWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Log::info("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, 'x'),
                          "f", t);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Log::flush();
    // Holds the next number expected from each thread. Lines of different threads may interleave
    // freely, but within one thread they must count up without gaps.
    std::vector<int> next(kThreads, 0);
    const auto lines = readLines(file());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        int t = -1, i = -1;
        const auto at = line.find("  thread ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "  thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << line;
        // The filler has no spaces, so what follows the last space must be exactly its 200
        // characters.
        EXPECT_EQ(line.size() - line.rfind(' ') - 1, 200u) << "a line was cut or mixed";
    }
    EXPECT_EQ(sink->take().size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LogLevels, RawValuesAndSettingsMapOntoLevels) {
    EXPECT_EQ(Log::levelFromRawValue(0), Log::Level::error);
    EXPECT_EQ(Log::levelFromRawValue(3), Log::Level::debug);
    EXPECT_EQ(Log::levelFromRawValue(-1), std::nullopt);
    EXPECT_EQ(Log::levelFromRawValue(4), std::nullopt);

    const double inf = std::numeric_limits<double>::infinity();
    // Settings round to the nearest level with halves going up: 1.5 gives 2, info, and 1.49 gives
    // 1, warn. Values beyond 0 to 3, the infinities included, end at the nearest level, and NaN,
    // which has no nearest one, gives info.
    const struct {
        double setting;
        Log::Level level;
    } cases[] = {
        {2.5, Log::Level::debug}, {-1, Log::Level::error},  {7, Log::Level::debug},
        {1.5, Log::Level::info},  {1.49, Log::Level::warn}, {-0.5, Log::Level::error},
        {0.5, Log::Level::warn},  {1e300, Log::Level::debug}, {-1e300, Log::Level::error},
        {inf, Log::Level::debug}, {-inf, Log::Level::error},
        {std::numeric_limits<double>::quiet_NaN(), Log::Level::info},
    };
    for (const auto& c : cases) EXPECT_EQ(Log::levelForSetting(c.setting), c.level) << c.setting;
}
