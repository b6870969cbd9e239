#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <source_location>
#include <string_view>

namespace vesk::agent {

// Where the system-log entries go; syslog(3) unless a test installs its own.
class SystemLogSink {
public:
    enum class Type { error, info, debug };
    virtual ~SystemLogSink() = default;
    virtual void write(Type type, std::string_view text) = 0;
};

// The agent's logging facade: each accepted message becomes a line in "vesk.log" in the log
// folder and an entry in the system log. Callable from any thread; the file is written on the
// serial queue "vesk.log", so a caller never waits for the disk. The folder's share stays bounded
// while the program runs: a file grown past rotateAboveBytes is moved aside before the next line
// ("vesk.log.1", older ones shifted up to keptOlderFiles), whatever writes the lines.
class Log {
public:
    enum class Level : int { error = 0, warn = 1, info = 2, debug = 3 };

    static constexpr std::uintmax_t rotateAboveBytes = 5 * 1024 * 1024;
    static constexpr int keptOlderFiles = 3;

    // 0...3, else none.
    static std::optional<Level> levelFromRawValue(long long raw);
    // A numeric setting rounded half away from zero and clamped to 0...3; NaN gives info.
    static Level levelForSetting(double value);
    static std::string_view levelName(Level level);

    static void error(std::string_view message, std::source_location where = std::source_location::current());
    static void warn(std::string_view message, std::source_location where = std::source_location::current());
    static void info(std::string_view message, std::source_location where = std::source_location::current());
    static void debug(std::string_view message, std::source_location where = std::source_location::current());
    // file: the caller's source identifier; only its last path component is printed.
    static void error(std::string_view message, std::string_view file, int line);
    static void warn(std::string_view message, std::string_view file, int line);
    static void info(std::string_view message, std::string_view file, int line);
    static void debug(std::string_view message, std::string_view file, int line);

    // A warning that a peer without the key can cause as often as it likes (a refused login): the
    // first from a call site is logged; later ones are counted and written once per summary
    // interval as one line with their count, so a loop neither fills the disk nor buries the
    // user's own lines. The message should be a fixed text: a summary repeats the first one.
    static void warnSummarised(std::string_view message, std::source_location where = std::source_location::current());
    // One minute; tests shorten it.
    static void setSummaryInterval(std::chrono::milliseconds interval);

    static Level minLevel();
    static void setMinLevel(Level level);
    static bool fileLoggingEnabled();
    static void setFileLoggingEnabled(bool enabled);

    // $XDG_STATE_HOME/VeskStudio/log (default ~/.local/state/VeskStudio/log) unless set.
    static std::filesystem::path logDir();
    // Moves the log to another folder; the next line opens "vesk.log" there afresh (with the
    // size check of an opening).
    static void setLogDir(std::filesystem::path dir);
    // Null restores syslog.
    static void setSystemLogSink(std::shared_ptr<SystemLogSink> sink);
    // Returns once every line handed to the file queue so far is written (or dropped).
    static void flush();

private:
    static void emit(Level level, std::string_view message, std::string_view file, int line);
    static void emitSummary(const std::string& file, int line);
};

}  // namespace vesk::agent
