// The system facts of a diagnostics bundle: programs run without a shell, this user's processes,
// the plug-in folder and the audio devices.
#include "DiagnosticsBundle.h"
#include "TextIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. runShell passes it on, so children get this
// process's environment.
extern char** environ;

namespace vesk::agent {

namespace {

// A program that prints without end must not fill the bundle or the memory.
constexpr std::size_t kMaxProgramOutput = 8 * 1024 * 1024;

// Only the line is folded to lower case, so word must stay lower case itself. "libVESK.so" matches
// at index 3. The cast to unsigned char is needed because tolower is undefined for negative
// values.
bool mentionsVesk(std::string_view line) {
    static constexpr std::string_view word = "vesk";
    if (line.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && std::tolower(static_cast<unsigned char>(line[i + k])) == word[k]) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// The non-empty lines that mention vesk, joined with line breaks (none after the last).
std::string veskLines(std::string_view text) {
    std::string joined;
    std::size_t start = 0;
    // start may equal the size, which yields an empty last line that is skipped. For "a\nvesk"
    // start goes 0, 2, 7 and the loop ends, 7 being past the size of 6.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty() && mentionsVesk(line)) {
            if (!joined.empty()) joined += '\n';
            joined.append(line);
        }
        start = end + 1;
    }
    return joined;
}

// Reads to the end instead of asking for the size, which is reported as 0 for files under /proc. A
// file that cannot be opened gives "", as when a process ends during the scan.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line per process of this user: pid, state, resident size and command line.
std::string ownProcessLines() {
    std::string lines;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return lines;
    const uid_t me = ::getuid();
    while (const dirent* entry = ::readdir(proc)) {
        // A view into the directory entry, valid until the next readdir on this stream.
        const std::string_view name = entry->d_name;
        // Processes are the entries of /proc whose names are digits throughout.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string base = "/proc/" + std::string(name);
        // The folder belongs to the process's effective user.
        struct stat info {};
        // A process that has ended since readdir fails the stat and is left out.
        if (::stat(base.c_str(), &info) != 0 || info.st_uid != me) continue;
        std::string command = readSmallFile(base + "/cmdline");
        while (!command.empty() && command.back() == '\0') command.pop_back();
        // Kernel threads and zombies have an empty cmdline; they are shown by their short name in
        // brackets, as ps does.
        if (command.empty()) {
            std::string comm = readSmallFile(base + "/comm");
            while (!comm.empty() && comm.back() == '\n') comm.pop_back();
            command = "[" + comm + "]";
        }
        // Arguments are separated by NUL, which becomes a space. Other control characters become
        // "?", because a line break inside an argument would split the process over two lines and
        // veskLines filters line by line.
        for (char& c : command) {
            if (c == '\0') c = ' ';
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        std::string state = "?";
        std::string rss = "0";
        std::istringstream status(readSmallFile(base + "/status"));
        for (std::string line; std::getline(status, line);) {
            // "State:\tS (sleeping)" gives "S": the search starts at 6, just after the colon.
            if (line.rfind("State:", 0) == 0) {
                const auto at = line.find_first_not_of(" \t", 6);
                if (at != std::string::npos) state = line.substr(at, 1);
            } else if (line.rfind("VmRSS:", 0) == 0) {
                // "VmRSS:\t  1234 kB" gives "1234". Without such a line rss stays "0".
                std::istringstream fields(line.substr(6));
                fields >> rss;
            }
        }
        char head[64];
        std::snprintf(head, sizeof head, "%7s %s %9s kB  ", std::string(name).c_str(), state.c_str(), rss.c_str());
        lines += head + command + '\n';
    }
    ::closedir(proc);
    return lines;
}

}  // namespace

std::string DiagnosticsBundle::runShell(const std::string& program, const std::vector<std::string>& arguments) {
    const auto failure = [&](int code) { return "(运行 " + program + " 失败: " + std::strerror(code) + ")"; };
    int pipeFds[2];
    // Close-on-exec keeps both ends out of children started by other threads; dup2 clears the flag
    // on the copies the child needs.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failure(errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // Must follow the dup2 actions, since actions run in the order added and this one closes the
    // pipe's original descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals are inherited through exec, so the child is given an empty mask
    // and default handling.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // The pointers refer to the caller's strings and are used only during the spawn; argv[0] is
    // the program path and a null pointer must end the list.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn returns the error code instead of setting errno.
    const int started = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (started != 0) {
        ::close(pipeFds[0]);
        return failure(started);
    }

    std::string output;
    char buffer[16384];
    // The read ends with 0 once every write end is closed, which is why the parent has closed its
    // own copy first.
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Past the cap the pipe is still drained, so the program can finish.
        const std::size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, output.size());
        // With 8,380,000 bytes stored, room is 8,608, so a read of 16,384 adds just 8,608 bytes;
        // later reads add none.
        output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Reaps the child so that no zombie remains. The exit status is not used: an error message
    // from the program counts as its output.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return isValidUTF8(output) ? output : std::string();
}

// The "--" keeps a path that begins with a dash from being taken as an option. If ls finds no
// socket, its message stands in the report.
std::string DiagnosticsBundle::runtimeReport(const std::string& engineSocketPath) {
    return "## 进程\n" + veskLines(ownProcessLines()) + "\n\n## 控制 socket\n" +
           runShell("/bin/ls", {"-la", "--", engineSocketPath});
}

std::string DiagnosticsBundle::driverListing(const std::optional<Path>& pluginFolder) {
    // Filtering also drops lines such as the total. A missing folder and a listing without a match
    // give the same placeholder.
    const std::string lines = pluginFolder ? veskLines(runShell("/bin/ls", {"-la", "--", pluginFolder->string()})) : "";
    return "## HAL 驱动目录\n" + (lines.empty() ? std::string("(未安装 VESK 驱动到 HAL)") : lines);
}

std::string DiagnosticsBundle::audioDeviceReport(const std::vector<AudioDeviceDescriptor>& devices) {
    std::string report = "Audio devices: " + std::to_string(devices.size()) + "\n";
    for (const auto& device : devices) {
        report += "\n" + device.name + "\n";
        report += "    UID: " + device.uid + "\n";
        report += std::string("    Input: ") + (device.isInput ? "yes" : "no") + "\n";
        // Tests whether an id is present, not its value, so an id of 0 is still printed.
        if (device.vendorId) report += "    Vendor ID: " + std::to_string(*device.vendorId) + "\n";
        if (device.productId) report += "    Product ID: " + std::to_string(*device.productId) + "\n";
    }
    return report;
}

}  // namespace vesk::agent
