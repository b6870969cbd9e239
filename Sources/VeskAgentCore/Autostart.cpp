#include "Autostart.h"

#include "AgentRouter.h"
#include "Log.h"
#include "TextIO.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

bool writeEntry(const fs::path& file, const std::string& text, std::string& error) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::error_code code;
    fs::create_directories(folder, code);
    if (code) {
        error = folder.string() + ": " + code.message();
        return false;
    }
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = folder.string() + ": " + std::strerror(errno);
        return false;
    }
    // Readable like any other desktop entry; mkostemp made it owner-only.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) done += static_cast<std::size_t>(written);
    }
    int reason = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) ok = false, reason = errno;
    if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) ok = false, reason = errno;
    if (!ok) {
        ::unlink(temporary.c_str());
        error = file.string() + ": " + std::strerror(reason != 0 ? reason : EIO);
    }
    return ok;
}

}  // namespace

Autostart::Path Autostart::defaultEntryURL() {
    Path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) home = entry->pw_dir;
        }
        base = Path(home != nullptr ? home : "/tmp") / ".config";
    }
    return base / "autostart" / (std::string(kEntryId) + ".desktop");
}

std::string Autostart::currentProgram() {
    std::error_code code;
    const Path program = fs::read_symlink("/proc/self/exe", code);
    return code ? std::string() : program.string();
}

Autostart::Autostart() : Autostart(defaultEntryURL(), currentProgram()) {}

Autostart::Autostart(Path entryFile, std::string program)
    : entryFile_(std::move(entryFile)), program_(std::move(program)) {}

std::optional<std::string> Autostart::execValue(const std::vector<std::string>& arguments) {
    // Two layers, undone by a reader in the opposite order: each argument is quoted (inside
    // double quotes `"`, "`", "$" and "\" take a backslash; "%%" is a literal percent sign),
    // then the whole value gets the string escapes of the file (backslash doubled, line breaks
    // and tabs as \n \r \t). A literal backslash so becomes four.
    std::string quoted;
    for (const std::string& argument : arguments) {
        if (!isValidUTF8(argument)) return std::nullopt;
        if (!quoted.empty()) quoted += ' ';
        quoted += '"';
        for (const char c : argument) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte == 0x7F || (byte < 0x20 && c != '\n' && c != '\t' && c != '\r')) return std::nullopt;
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            if (c == '%') quoted += '%';
            quoted += c;
        }
        quoted += '"';
    }
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

std::optional<std::string> Autostart::desktopEntry(std::string_view program) {
    const auto exec = execValue({std::string(program)});
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=VESK Studio\n"
           "Exec=" + *exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool Autostart::isEnabled() const {
    struct stat info {};
    if (::stat(entryFile_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::ifstream in(entryFile_);
    if (!in) return false;
    bool inEntry = false;
    bool sawEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        if (text[0] == '[') {
            inEntry = text == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(text).substr(0, equals));
        const std::string value = trimmed(std::string_view(text).substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return sawEntry;
}

bool Autostart::setEnabled(bool on) const {
    std::string error;
    bool ok = false;
    if (on) {
        const auto entry = program_.empty() ? std::nullopt : desktopEntry(program_);
        if (!entry) {
            error = "程序路径无法写入启动项: " + program_;
        } else {
            ok = writeEntry(entryFile_, *entry, error);
        }
    } else {
        ok = ::unlink(entryFile_.c_str()) == 0 || errno == ENOENT;
        if (!ok) error = entryFile_.string() + ": " + std::strerror(errno);
    }
    if (!ok) {
        Log::error("设置开机自启失败: " + error);
        return false;
    }
    Log::info(on ? "开机自启已开启" : "开机自启已关闭");
    return true;
}

void Autostart::attachTo(AgentRouter& router) const {
    router.setLaunchAtLogin([entry = *this](bool on) { entry.setEnabled(on); },
                            [entry = *this] { return entry.isEnabled(); });
}

}  // namespace vesk::agent
