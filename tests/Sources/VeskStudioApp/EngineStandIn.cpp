// Stands in for vesk_engine in the supervision tests. It takes the engine's command line, reads
// what to do from "<bridge socket>.mode" and writes "<bridge socket>.report-<pid>": its argument
// vector, the descriptors it holds and its signal mask and ignored signals as it found them.
//
//   exit N        exit with code N at once
//   crash         abort()
//   run           run until SIGTERM, then exit 0 (as the engine does)
//   ignore-term   ignore SIGTERM and run until killed
//   listen        listen on the bridge socket, then run until SIGTERM
//   talk          listen on the bridge socket before the report, answer the handshake and pings
//                 and send a meters event 20 times a second (as the engine does) until SIGTERM
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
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

int listenOn(const std::string& socketPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    unlink(socketPath.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) return -1;
    return fd;
}

bool sendLine(int fd, const std::string& line) {
    const std::string bytes = line + "\n";
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One agent at a time; a newer connection replaces the current one.
void talk(int listenFd) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kMeterInterval = std::chrono::milliseconds(50);
    int client = -1;
    bool established = false;
    std::string rx;
    auto nextMeter = Clock::now() + kMeterInterval;
    auto drop = [&] {
        close(client);
        client = -1;
        established = false;
        rx.clear();
    };
    while (!stopRequested) {
        pollfd fds[2] {{listenFd, POLLIN, 0}, {client, POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextMeter - Clock::now()).count();
        poll(fds, client >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(wait, 0)));
        if ((fds[0].revents & POLLIN) != 0) {
            const int accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (client >= 0) drop();
                client = accepted;
            }
        } else if (client >= 0 && fds[1].revents != 0) {
            char buffer[4096];
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) {
                drop();
                continue;
            }
            rx.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = rx.find('\n')) != std::string::npos; rx.erase(0, end + 1)) {
                const std::string line = rx.substr(0, end);
                if (line.find("\"negotiate\"") != std::string::npos) {
                    sendLine(client, R"({"type":"negotiateAck"})");
                } else if (line.find("\"activate\"") != std::string::npos) {
                    established = sendLine(client, R"({"type":"activateAck","state":"ESTABLISHED"})");
                } else if (line.find("\"ping\"") != std::string::npos) {
                    sendLine(client, R"({"type":"pong"})");
                }
            }
        }
        if (Clock::now() >= nextMeter) {
            nextMeter += kMeterInterval;
            constexpr const char* kMeters =
                R"({"type":"event","name":"runtimeParams","payload":{"meter":{"inputPeak":-20,"outputPeak":-20}}})";
            if (established && !sendLine(client, kMeters)) drop();
        }
    }
    if (client >= 0) close(client);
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
    if (mode == "run" || mode == "listen" || mode == "talk") std::signal(SIGTERM, onTerm);
    // A report means the agent can connect.
    const int talkFd = mode == "talk" ? listenOn(socketPath) : -1;
    if (mode == "talk" && talkFd < 0) return 1;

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
    if (mode == "listen" && listenOn(socketPath) < 0) return 1;
    if (mode == "talk") talk(talkFd);
    while (!stopRequested) pause();
    if (mode == "listen" || mode == "talk") unlink(socketPath.c_str());
    return 0;
}
