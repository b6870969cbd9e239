#include "Log.h"

#include "TextIO.h"

#include "DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace vesk::agent {

namespace {

class SyslogSink final : public SystemLogSink {
public:
    SyslogSink() { openlog("VeskStudio", LOG_PID, LOG_USER); }
    void write(Type type, std::string_view text) override {
        const int priority = type == Type::error ? LOG_ERR : type == Type::info ? LOG_INFO : LOG_DEBUG;
        // The text is data, never a format.
        syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
    }
};

// A compiler's source location names the file with its extension ("Router.cpp"); the log shows a
// source identifier ("Router"), as the explicit file-and-line overloads are given.
std::string_view sourceIdentifier(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (const auto dot = file.rfind('.'); dot != std::string_view::npos && dot != 0) file = file.substr(0, dot);
    return file;
}

std::filesystem::path defaultLogDir() {
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            if (const passwd* entry = getpwuid(getuid()); entry != nullptr) home = entry->pw_dir;
        }
        base = std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "state";
    }
    return base / "VeskStudio" / "log";
}

// Where a summarised warning comes from, and what its current summary has counted.
using SummaryKey = std::pair<std::string, int>;
struct SummarySite {
    std::string message;
    std::chrono::steady_clock::time_point windowEnds;
    std::uint64_t suppressed = 0;
    bool summaryQueued = false;
};

// Process-wide state. Never destroyed: other objects may log while the process ends.
struct LogState {
    std::atomic<int> minLevel{static_cast<int>(Log::Level::info)};
    std::atomic<bool> fileLoggingEnabled{true};

    std::mutex sinkMutex;
    std::shared_ptr<SystemLogSink> sink;

    std::shared_ptr<dispatch::DispatchQueue> queue = dispatch::DispatchQueue::makeSerial("vesk.log");
    // Guarded by its own lock, not the queue: reading the folder must not wait behind a stalled disk.
    std::mutex dirMutex;
    std::filesystem::path dir = defaultLogDir();
    // Touched only on the queue.
    int fd = -1;
    std::uintmax_t fileSize = 0;

    std::mutex summaryMutex;
    std::map<SummaryKey, SummarySite> summaries;  // one per call site, so bounded by the code
    std::atomic<std::int64_t> summaryIntervalMs{60000};

    std::filesystem::path currentDir() {
        std::lock_guard<std::mutex> lock(dirMutex);
        return dir;
    }

    std::shared_ptr<SystemLogSink> currentSink() {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (!sink) sink = std::make_shared<SyslogSink>();
        return sink;
    }

    void openHandleOnQueue() {
        const auto dir = currentDir();
        std::error_code ec;
        // The log names the user's profiles and devices: folder and files are the user's alone,
        // also when an older version left them open to others.
        createPrivateFolders(dir);
        ::chmod(dir.c_str(), 0700);
        const auto file = dir / "vesk.log";
        const auto size = std::filesystem::file_size(file, ec);
        if (!ec && size > Log::rotateAboveBytes) rotate(file);
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        ::fchmod(fd, 0600);
        struct stat opened {};
        fileSize = ::fstat(fd, &opened) == 0 ? static_cast<std::uintmax_t>(opened.st_size) : 0;
    }

    // "vesk.log" becomes "vesk.log.1", each older file moves one number up, and the one past
    // keptOlderFiles is replaced. Failures (a missing file) are ignored.
    static void rotate(const std::filesystem::path& file) {
        const auto numbered = [&file](int n) {
            auto name = file;
            name += "." + std::to_string(n);
            return name;
        };
        std::error_code ec;
        for (int n = Log::keptOlderFiles - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
        std::filesystem::rename(file, numbered(1), ec);
    }

    void writeOnQueue(const std::string& line) {
        // A file grown past the bound while open is reopened, and the opening moves it aside.
        if (fd >= 0 && fileSize > Log::rotateAboveBytes) closeOnQueue();
        if (fd < 0) openHandleOnQueue();
        if (fd < 0) return;
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, p, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // the line is lost; logging never reports
            }
            p += written;
            left -= static_cast<std::size_t>(written);
            fileSize += static_cast<std::uintmax_t>(written);
        }
    }

    void closeOnQueue() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

LogState& state() {
    static LogState* instance = new LogState();
    return *instance;
}

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

// The message with every control character and line separator written as an escape ("\n",
// "\u0000", "\u2028"): messages carry text from outside (ids, paths, device names), and a raw
// line break there (also U+0085, U+2028 and U+2029, where some viewers break lines) would start a
// line that looks like the log's own, a NUL would make the file binary to its readers.
std::string escapedControls(std::string_view message) {
    const auto byte = [message](std::size_t at) {
        return at < message.size() ? static_cast<unsigned char>(message[at]) : 0u;
    };
    std::string text;
    text.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const unsigned c = byte(i);
        // C1 controls are two bytes in UTF-8: C2 80 ... C2 9F; the separators three: E2 80 A8/A9.
        const bool c1 = c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F;
        const bool separator = c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9);
        if (c >= 0x20 && c != 0x7F && !c1 && !separator) {
            text.push_back(message[i]);
            continue;
        }
        unsigned code = c;
        if (c1) {
            code = byte(++i);
        } else if (separator) {
            code = 0x2000 + byte(i + 2) - 0x80;
            i += 2;
        }
        if (code == '\n') {
            text.append("\\n");
        } else if (code == '\r') {
            text.append("\\r");
        } else if (code == '\t') {
            text.append("\\t");
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", code);
            text.append(escape);
        }
    }
    return text;
}

}  // namespace

std::optional<Log::Level> Log::levelFromRawValue(long long raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<Level>(raw);
}

Log::Level Log::levelForSetting(double value) {
    // Compared as a double first: converting a NaN or a huge number to an integer is undefined.
    if (std::isnan(value)) return Level::info;
    const double rounded = std::round(value);
    if (rounded <= 0) return Level::error;
    if (rounded >= 3) return Level::debug;
    return static_cast<Level>(static_cast<int>(rounded));
}

std::string_view Log::levelName(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
    }
    return "INFO";
}

void Log::error(std::string_view message, std::source_location where) {
    emit(Level::error, message, sourceIdentifier(where), static_cast<int>(where.line()));
}
void Log::warn(std::string_view message, std::source_location where) {
    emit(Level::warn, message, sourceIdentifier(where), static_cast<int>(where.line()));
}
void Log::info(std::string_view message, std::source_location where) {
    emit(Level::info, message, sourceIdentifier(where), static_cast<int>(where.line()));
}
void Log::debug(std::string_view message, std::source_location where) {
    emit(Level::debug, message, sourceIdentifier(where), static_cast<int>(where.line()));
}
void Log::error(std::string_view message, std::string_view file, int line) { emit(Level::error, message, file, line); }
void Log::warn(std::string_view message, std::string_view file, int line) { emit(Level::warn, message, file, line); }
void Log::info(std::string_view message, std::string_view file, int line) { emit(Level::info, message, file, line); }
void Log::debug(std::string_view message, std::string_view file, int line) { emit(Level::debug, message, file, line); }

void Log::warnSummarised(std::string_view message, std::source_location where) {
    auto& s = state();
    if (static_cast<int>(Level::warn) > s.minLevel.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now();
    SummaryKey key{std::string(sourceIdentifier(where)), static_cast<int>(where.line())};
    std::optional<std::chrono::steady_clock::duration> untilSummary;
    {
        std::lock_guard<std::mutex> lock(s.summaryMutex);
        auto& site = s.summaries[key];
        if (now >= site.windowEnds && site.suppressed == 0) {
            // Quiet for a whole interval: this one is logged and opens the next interval.
            site.windowEnds = now + std::chrono::milliseconds(s.summaryIntervalMs.load(std::memory_order_relaxed));
            site.message = std::string(message);
        } else {
            ++site.suppressed;
            if (site.summaryQueued) return;
            site.summaryQueued = true;
            untilSummary = std::max(site.windowEnds - now, std::chrono::steady_clock::duration::zero());
        }
    }
    if (!untilSummary) {
        emit(Level::warn, message, key.first, key.second);
        return;
    }
    s.queue->asyncAfter(*untilSummary, [key = std::move(key)] { emitSummary(key.first, key.second); });
}

// On the log queue, when a summarised call site's interval ends with warnings counted: one line
// with their count, and a new interval; none counted leaves the site quiet.
void Log::emitSummary(const std::string& file, int line) {
    auto& s = state();
    std::string message;
    std::uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(s.summaryMutex);
        auto& site = s.summaries[{file, line}];
        count = std::exchange(site.suppressed, 0);
        site.summaryQueued = false;
        site.windowEnds = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(s.summaryIntervalMs.load(std::memory_order_relaxed));
        message = site.message;
    }
    emit(Level::warn, message + "（上次记录后又发生 " + std::to_string(count) + " 次）", file, line);
}

void Log::setSummaryInterval(std::chrono::milliseconds interval) {
    state().summaryIntervalMs.store(interval.count(), std::memory_order_relaxed);
}

Log::Level Log::minLevel() { return static_cast<Level>(state().minLevel.load(std::memory_order_relaxed)); }
void Log::setMinLevel(Level level) { state().minLevel.store(static_cast<int>(level), std::memory_order_relaxed); }
bool Log::fileLoggingEnabled() { return state().fileLoggingEnabled.load(std::memory_order_relaxed); }
void Log::setFileLoggingEnabled(bool enabled) {
    state().fileLoggingEnabled.store(enabled, std::memory_order_relaxed);
}

std::filesystem::path Log::logDir() { return state().currentDir(); }

void Log::setLogDir(std::filesystem::path dir) {
    auto& s = state();
    // Lines already queued still go to the old folder; the next one opens the new one.
    s.queue->sync([&s, &dir] {
        s.closeOnQueue();
        std::lock_guard<std::mutex> lock(s.dirMutex);
        s.dir = std::move(dir);
    });
}

void Log::setSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.sinkMutex);
    s.sink = std::move(sink);
}

void Log::flush() {
    state().queue->sync([] {});
}

void Log::emit(Level level, std::string_view raw, std::string_view file, int line) {
    auto& s = state();
    if (static_cast<int>(level) > s.minLevel.load(std::memory_order_relaxed)) return;
    const std::string message = escapedControls(raw);

    const auto slash = file.rfind('/');
    const std::string_view fileName = slash == std::string_view::npos ? file : file.substr(slash + 1);
    const std::string_view name = levelName(level);

    std::string entry;
    entry.reserve(name.size() + message.size() + 3);
    entry.append("[").append(name).append("] ").append(message);
    const auto type = level == Level::info    ? SystemLogSink::Type::info
                      : level == Level::debug ? SystemLogSink::Type::debug
                                              : SystemLogSink::Type::error;
    s.currentSink()->write(type, entry);

    if (!s.fileLoggingEnabled.load(std::memory_order_relaxed)) return;
    std::string text = timestamp();
    text.append(" [").append(name).append("] ").append(fileName).append(":").append(std::to_string(line));
    text.append("  ").append(message).append("\n");
    s.queue->async([&s, text = std::move(text)] { s.writeOnQueue(text); });
}

}  // namespace vesk::agent
