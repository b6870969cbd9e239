// Stands in for vesk_engine in the supervision tests. It takes the engine's command line, reads
// what to do from "<bridge socket>.mode" and writes "<bridge socket>.report-<pid>": its argument
// vector, the descriptors it holds and its signal mask and ignored signals as it found them.
//
//   exit N        exit with code N at once
//   crash         abort()
//   run           run until SIGTERM, then exit 0 (as the engine does)
//   ignore-term   ignore SIGTERM and run until killed
//   listen        listen on the bridge socket, then run until SIGTERM
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onTerm(int) { stopRequested = 1; }

std::string statusLine(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "?";
}

std::string openDescriptors() {
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    const int own = dirfd(dir);
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bridge-socket") == 0) socketPath = argv[i + 1];
    }
    std::string mode = "run";
    std::ifstream(socketPath + ".mode") >> mode;
    const std::string blocked = statusLine("SigBlk");
    const std::string ignored = statusLine("SigIgn");
    const std::string fds = openDescriptors();

    if (mode == "ignore-term") std::signal(SIGTERM, SIG_IGN);
    if (mode == "run" || mode == "listen") std::signal(SIGTERM, onTerm);

    {
        const std::string report = socketPath + ".report-" + std::to_string(getpid());
        std::ofstream out(report + ".tmp");
        out << "fds " << fds << "\nblocked " << blocked << "\nignored " << ignored << "\n";
        for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
        out.close();
        std::rename((report + ".tmp").c_str(), report.c_str());
    }
    std::printf("stand-in engine on stdout (%s)\n", mode.c_str());
    std::fprintf(stderr, "stand-in engine on stderr (%s)\n", mode.c_str());
    std::fflush(stdout);

    if (mode == "exit") {
        int code = 0;
        std::ifstream(socketPath + ".mode") >> mode >> code;
        return code;
    }
    if (mode == "crash") std::abort();
    if (mode == "listen") {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        unlink(socketPath.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) return 1;
    }
    while (!stopRequested) pause();
    if (mode == "listen") unlink(socketPath.c_str());
    return 0;
}
