/*
 * Collects logs, state records and system reports in a fresh private folder and packs them into a
 * zip archive. exportBundle makes the folder first, then builds one Redactor from the known
 * secrets and lends it to a Bundle, whose write and copy pass their text through it on the way to
 * disk. The Redactor carries a held-back tail between chunks, so one file must be finished before
 * the next starts. Bundle notes the names that were written completely and zipFolder packs just
 * those, so zipping has to come last. A file that cannot be written does not stop the export; a
 * folder that cannot be made does.
 */
#include "DiagnosticsBundle.h"

#include "AudioDeviceWatcher.h"
#include "EndpointDiscovery.h"
#include "Log.h"
#include "StatePersistence.h"
#include "TextIO.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <cctype>
#include <sstream>
#include <system_error>

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

// Blanks every occurrence of the secrets out of a stream of text, across chunk borders.
class Redactor {
public:
    explicit Redactor(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
        // An empty secret would match at every position with length 0, and the search loop in feed
        // would never advance.
        std::erase_if(secrets_, [](const std::string& secret) { return secret.empty(); });
        for (const auto& secret : secrets_) longest_ = std::max(longest_, secret.size());
    }

    // For text that is complete already: feed followed by finish, which leaves nothing held for
    // the next file.
    std::string all(std::string_view text) {
        std::string out = feed(text);
        return out + finish();
    }

    // What can be written out so far; a tail that may start a secret is held back.
    std::string feed(std::string_view chunk) {
        held_.append(chunk);
        std::string out;
        std::size_t from = 0;
        for (;;) {
            std::size_t at = std::string::npos;
            std::size_t length = 0;
            // Picks the earliest match among the secrets; npos is the largest value, so a secret
            // that is not found never wins. At equal positions the one listed first wins.
            for (const auto& secret : secrets_) {
                const std::size_t found = held_.find(secret, from);
                if (found < at) at = found, length = secret.size();
            }
            if (at == std::string::npos) break;
            out.append(held_, from, at - from).append(DiagnosticsBundle::kRedacted);
            from = at + length;
        }
        // A secret cut by the chunk border can have at most longest_ - 1 characters here. With the
        // secret "abcd", keep is 3: the chunk "xxab" lets out "x" and holds "xab". The chunk
        // "cdyy" then completes a match at 1 and moves from to 5; max(5, 7 - 3) is 5, so the
        // replaced text is not let out again, and "yy" stays held.
        const std::size_t keep = longest_ > 0 ? longest_ - 1 : 0;
        const std::size_t safe = held_.size() > keep ? std::max(from, held_.size() - keep) : from;
        out.append(held_, from, safe - from);
        held_.erase(0, safe);
        return out;
    }

    // feed has already searched this tail, so it contains no whole secret. The exchange empties
    // it, ready for the next text.
    std::string finish() { return std::exchange(held_, std::string()); }

private:
    std::vector<std::string> secrets_;
    std::size_t longest_ = 0;
    std::string held_;
};

// Borrows the redactor, which must outlive it. A file that failed part way may remain in the
// folder, but its name is not in files and so it stays out of the zip.
struct Bundle {
    fs::path folder;
    std::vector<std::string> files;  // in the order written
    Redactor* redactor;

    // In one piece, not through a temporary name: the folder is new and the export's own. The
    // bundle holds copies of the user's state and logs: its files are the user's alone.
    void write(const std::string& name, std::string_view text) {
        const int fd = create(name);
        if (fd < 0) return;
        const bool ok = writeAll(fd, redactor->all(text));
        // close stands first so that the descriptor is released even after a failed write.
        if (::close(fd) == 0 && ok) files.push_back(name);
    }

    // Copies a regular file that exists, blanking secrets on the way; a failure is skipped.
    void copy(const fs::path& source, const std::string& name) {
        const int in = openRegularFile(source);
        if (in < 0) return;
        const int out = create(name);
        bool ok = out >= 0;
        char buffer[65536];
        while (ok) {
            const ssize_t got = ::read(in, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // 0 is the end of the file and counts as success; a negative result is a read
                // error.
                ok = got == 0;
                break;
            }
            ok = writeAll(out, redactor->feed(std::string_view(buffer, static_cast<std::size_t>(got))));
        }
        // Taken before the early return and even after a failure, so that held text of this file
        // cannot turn up at the start of the next one.
        const std::string tail = redactor->finish();
        ::close(in);
        if (out < 0) return;
        // The tail is written even after a read error, so the folder keeps what could be read,
        // though the file is not listed.
        ok = writeAll(out, tail) && ok;
        if (::close(out) == 0 && ok) files.push_back(name);
    }

    // O_EXCL refuses a name already taken, so each name can be used once per bundle. O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    int create(const std::string& name) const {
        return ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
};

// Local time without separators that would trouble a file name; the fixed-width fields make names
// sort by time.
std::string localStamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// The literal Z is right only because the fields come from gmtime_r, not localtime_r.
std::string utcInstant(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of white space alone must leave here: substr with npos as its start would throw.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> readText(const fs::path& file) { return readRegularFile(file, 16 << 20); }

std::string osRelease() {
    // The first file that can be read wins. On failure the message itself becomes the "os" value,
    // so the summary is written either way.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = readText(file)) return *text;
    }
    return std::string("(读取 /etc/os-release 失败: ") + std::strerror(ENOENT) + ")";
}

std::string machine() {
    utsname names{};
    if (::uname(&names) != 0) return "(uname 失败: " + std::string(std::strerror(errno)) + ")";
    return trim(names.machine);
}

// A folder of its own for each export, even within one second; the zip name beside it must be
// free as well. Parents are made first; none when that or the folder itself fails.
std::optional<fs::path> makeUniqueFolder(const fs::path& parent, const std::string& stem, std::string& error) {
    createPrivateFolders(parent);
    ::chmod(parent.c_str(), 0700);  // older versions made it open to others
    // For the stem "x" the names tried are "x", "x-2" and so on up to "x-1000".
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string name = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
        const fs::path folder = parent / name;
        struct stat info {};
        // lstat does not follow links, so even a dangling link counts as a taken zip name.
        if (::lstat((parent / (name + ".zip")).c_str(), &info) == 0) continue;
        // mkdir both tests and claims the name in one step, so two exports at the same time cannot
        // get the same folder.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        // Another name helps only against EEXIST; other errors, such as a missing parent or a full
        // disk, end the search at once.
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return std::nullopt;
        }
    }
    error = std::strerror(EEXIST);
    return std::nullopt;
}

// The folder itself as the archive's one top entry, its files inside.
bool zipFolder(const Bundle& bundle, const fs::path& zipPath) {
    int code = 0;
    // ZIP_EXCL makes an existing archive an error. That return comes before the removal below, so
    // a file of someone else's making is not deleted.
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) return false;
    const std::string top = bundle.folder.filename().string();
    bool ok = zip_dir_add(archive, top.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
    for (const std::string& name : bundle.files) {
        if (!ok) break;
        // libzip reads the file only in zip_close, so the folder's files must stay in place until
        // then.
        zip_source_t* source = zip_source_file(archive, (bundle.folder / name).c_str(), 0, -1);
        ok = source != nullptr &&
             zip_file_add(archive, (top + "/" + name).c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
        // A successful zip_file_add takes over the source; only after a failed one does it still
        // belong to the caller.
        if (!ok && source != nullptr) zip_source_free(source);
    }
    // A failed zip_close leaves the archive open, so both kinds of failure need zip_discard to
    // free it.
    if (!ok || zip_close(archive) != 0) {
        zip_discard(archive);
        std::error_code ignored;
        fs::remove(zipPath, ignored);
        return false;
    }
    struct stat info {};
    return ::chmod(zipPath.c_str(), 0600) == 0 && ::lstat(zipPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

DiagnosticsBundle::Sources DiagnosticsBundle::Sources::current(std::string engineSocketPath, std::string token) {
    Sources sources;
    sources.logDir = Log::logDir();
    sources.supportRoot = StatePersistence::defaultSupportRootURL();
    sources.deviceKey = std::string(StatePersistence::defaultDeviceKey);
    sources.engineSocketPath = std::move(engineSocketPath);
    std::error_code code;
    // Two steps up from the program: "/opt/x/bin/agent" gives "/opt/x/plugins". If the link cannot
    // be read, pluginFolder stays empty.
    const Path program = fs::read_symlink("/proc/self/exe", code);
    if (!code) sources.pluginFolder = program.parent_path().parent_path() / "plugins";
    sources.secrets.push_back(std::move(token));
    sources.audioDevices = [] { return AudioDeviceWatcher::enumerate(); };
    sources.now = [] { return std::chrono::system_clock::now(); };
    return sources;
}

std::string DiagnosticsBundle::redactTokenMembers(std::string_view json) {
    // "token", white space, a colon, white space, then a string without quotes inside.
    static constexpr std::string_view key = "\"token\"";
    const auto skipSpace = [&](std::size_t at) {
        while (at < json.size() && std::isspace(static_cast<unsigned char>(json[at]))) ++at;
        return at;
    };
    std::string out;
    std::size_t copied = 0;
    // copied marks the end of the input already dealt with. For {"token" : "abc","x":1} the key is
    // at 1, the colon at 9 and the quotes at 11 and 15; "{" and the blanked member go out, and
    // copied becomes 16. A key without a colon and a string value is passed over and later copied
    // unchanged.
    for (std::size_t at = json.find(key); at != std::string_view::npos; at = json.find(key, at + 1)) {
        std::size_t colon = skipSpace(at + key.size());
        if (colon >= json.size() || json[colon] != ':') continue;
        const std::size_t open = skipSpace(colon + 1);
        if (open >= json.size() || json[open] != '"') continue;
        const std::size_t close = json.find('"', open + 1);
        if (close == std::string_view::npos) continue;
        out.append(json.substr(copied, at - copied)).append("\"token\":\"").append(kRedacted).append("\"");
        copied = close + 1;
        // Resumes after the closing quote, so the value just replaced is not searched for another
        // key.
        at = close;
    }
    return out.append(json.substr(copied));
}

std::optional<DiagnosticsBundle::Result> DiagnosticsBundle::exportBundle(std::string_view appVersion,
                                                                          const JSONValue& health,
                                                                          const Sources& sources) {
    // Read once, so the folder name and "createdAt" stand for the same instant.
    const auto now = sources.now ? sources.now() : std::chrono::system_clock::now();
    const fs::path diagnostics = sources.logDir / "diagnostics";
    std::string error;
    const auto folder = makeUniqueFolder(diagnostics, "diagnostic-" + localStamp(now), error);
    if (!folder) {
        Log::error("诊断包目录创建失败: " + error);
        return std::nullopt;
    }

    // The endpoint file's own token joins the secrets, so a token of this launch that reached a
    // log line or a command line is blanked too.
    const fs::path endpointFile = sources.supportRoot / EndpointDiscovery::kFileName;
    const auto endpointText = readText(endpointFile);
    std::vector<std::string> secrets = sources.secrets;
    if (const auto endpoint = EndpointDiscovery::read(endpointFile)) secrets.push_back(endpoint->token());
    Redactor redactor(std::move(secrets));
    // The redactor is declared before the bundle that points to it and is shared by all its files.
    Bundle bundle{*folder, {}, &redactor};

    const std::string folderPath = folder->string();
    bundle.write("summary.json", JSONValue(JSONValue::Object{
                                                 {"version", 1},
                                                 {"createdAt", utcInstant(now)},
                                                 {"appVersion", std::string(appVersion)},
                                                 {"bundleDir", folderPath},
                                                 {"os", osRelease()},
                                                 {"arch", machine()},
                                             })
                                     .jsonString());
    bundle.write("apo_route_health.json", health.jsonString());
    bundle.copy(sources.logDir / "vesk.log", "vesk.log");
    bundle.copy(sources.logDir / "engine.log", "engine.log");
    const auto storeFolder = [&](std::string_view key) {
        return sources.supportRoot / StatePersistence::sanitizePathComponent(key) /
               StatePersistence::sanitizePathComponent(StatePersistence::defaultContainerId);
    };
    // Both stores name their record "state.json"; the second copy needs a name of its own because
    // create refuses a taken one.
    bundle.copy(storeFolder(sources.deviceKey) / "state.json", "state.json");
    bundle.copy(sources.supportRoot / "shell-modes.json", "shell-modes.legacy.json");
    bundle.copy(storeFolder("shell") / "state.json", "shell-state.json");
    // Uses the raw text, so a file that is no valid endpoint record is still shown. write then
    // blanks the known secrets in it as well.
    if (endpointText) bundle.write("agent-endpoint.redacted.json", redactTokenMembers(*endpointText));
    bundle.write("audio-devices.txt",
                 audioDeviceReport(sources.audioDevices ? sources.audioDevices() : std::vector<AudioDeviceDescriptor>{}));
    bundle.write("runtime.txt", runtimeReport(sources.engineSocketPath));
    bundle.write("driver.txt", driverListing(sources.pluginFolder));

    const fs::path zipPath = diagnostics / (folder->filename().string() + ".zip");
    // A failed zip still gives a Result: the folder is usable without it.
    const bool zipped = zipFolder(bundle, zipPath);
    Log::info("诊断包已生成: " + folderPath + (zipped ? " (+zip)" : ""));
    return Result{folderPath, zipped ? std::optional<std::string>(zipPath.string()) : std::nullopt};
}

}  // namespace vesk::agent
