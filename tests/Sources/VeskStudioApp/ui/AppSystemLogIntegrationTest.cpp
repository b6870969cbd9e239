// What VeskStudio writes to the system log, which members of adm or systemd-journal may read: never
// the interface's token nor the take key. The application runs headless in a private mount
// namespace whose /dev/log is a datagram socket of the test's own, through a second launch, a
// microphone-test take and a diagnostics export; every datagram and vesk.log are searched.
#include "EndpointDiscovery.h"
#include "HeadlessAppTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::test::ChildProcess;
using vesk::test::readUntil;
using vesk::test::text;

namespace {

// Runs "$@" with the socket $0 bound over /dev/log in a mount namespace of its own. A machine
// without /dev/log gets one in that namespace only: /dev is overlaid there (upper layer on a tmpfs
// mounted on $1) with its own submounts put back.
constexpr const char* kWithOwnDevLog = R"(set -e
sock=$0; scratch=$1; shift
if [ ! -e /dev/log ]; then
    mount -t tmpfs tmpfs "$scratch"
    mkdir "$scratch/up" "$scratch/work" "$scratch/old"
    mount --rbind /dev "$scratch/old"
    mount -t overlay overlay -o "lowerdir=/dev,upperdir=$scratch/up,workdir=$scratch/work" /dev
    for sub in pts shm mqueue hugepages; do
        if mountpoint -q "$scratch/old/$sub"; then mount --rbind "$scratch/old/$sub" "/dev/$sub"; fi
    done
    : > /dev/log
fi
mount --bind "$sock" /dev/log
exec "$@")";

// A datagram socket taking the system log's entries; drained by a thread of its own, so a logging
// program never waits on a full queue.
class SystemLogCatcher {
public:
    explicit SystemLogCatcher(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        bound_ = true;
        reader_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 50) > 0) receive();
            }
        });
    }
    ~SystemLogCatcher() {
        stop();
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Every entry, once the programs that log have ended: what is still queued is read too.
    std::vector<std::string> finish() {
        stop();
        while (receive()) {
        }
        return entries();
    }

private:
    bool receive() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> entries_;
    std::thread reader_;
};

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(AppSystemLogIntegration, NeitherTheTokenNorTheTakeKeyReachesTheLog) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: mounts a socket of the test's own over /dev/log in a mount namespace";
    const fs::path unshare = vesk::test::findProgram("unshare");
    if (unshare.empty()) GTEST_SKIP() << "unshare is missing (Debian package util-linux)";
    vesk::test::TempDir home("vesk-app-syslog");
    const fs::path dir = home.path();
    vesk::test::usePrivateHome(dir);
    setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
    unsetenv("VESK_ENGINE_SOCK");
    unsetenv("VESK_PLUGIN_ROOT");
    // The second launch hands over through the lock file (a bus hand-over logs the same lines).
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::create_directory(dir / "devroot");

    SystemLogCatcher syslog(dir / "devlog");
    ASSERT_TRUE(syslog.bound());
    const auto inNamespace = [&](const std::string& name) {
        return std::make_unique<ChildProcess>(
            unshare,
            std::vector<std::string>{"-m", "sh", "-c", kWithOwnDevLog, (dir / "devlog").string(),
                                     (dir / "devroot").string(),
                                     (vesk::test::binaryDir() / "bin" / "VeskStudio").string(), "--headless"},
            dir / (name + ".log"));
    };
    {
        ChildProcess probe(unshare, {"-m", "sh", "-c", std::string(kWithOwnDevLog), (dir / "devlog").string(),
                                     (dir / "devroot").string(), "logger", "-t", "probe", "namespace ready"},
                           dir / "probe.log");
        if (probe.wait(20s) != 0) GTEST_SKIP() << "no private mount namespace with a /dev/log here: " << probe.output();
        ASSERT_TRUE(vesk::test::eventually([&] { return !syslog.entries().empty(); }, 10s))
            << "the socket over /dev/log received nothing";
    }

    auto server = vesk::test::startSimulatedMicrophoneServer(dir, "SimUSB:Log:0", VESK_TEST_PLUGIN_FOLDER);
    ASSERT_TRUE(server.waitForOutput("serving", 30s)) << server.output();
    auto app = inNamespace("app");
    ASSERT_TRUE(app->waitForOutput("VeskStudio interface: ", 60s)) << app->output();
    const auto endpoint = vesk::agent::EndpointDiscovery::read(dir / "data" / "VeskStudio" / "agent-endpoint.json");
    ASSERT_TRUE(endpoint);
    const std::string token = endpoint->token();
    ASSERT_GE(token.size(), 16u);

    // A second launch: it prints the whole address for the user, the running one prints it again.
    auto second = inNamespace("second");
    EXPECT_EQ(second->wait(60s), 0) << second->output();
    EXPECT_NE(second->output().find("its interface: "), std::string::npos) << second->output();
    EXPECT_NE(second->output().find(token), std::string::npos) << "the user is shown the whole address";

    // A take, once the engine's bridge is up: until then the take ends in an error.
    vesk::agent::testing::WsClient ui(endpoint->wsPort());
    ASSERT_TRUE(vesk::test::logInAndSync(ui, token));
    std::optional<JSONValue> ready;
    std::string seen;
    for (int attempt = 0; attempt < 30 && !ready; ++attempt) {
        ui.sendJSON(JSONValue(
            JSONValue::Object{{"op", "micTest"}, {"action", "start"}, {"durationMs", 1000}, {"requestId", 3}}));
        const auto outcome = readUntil(ui, [&](const JSONValue& m) {
            if (text(m, "op") == "micTest") seen += m.jsonString() + "\n";
            return text(m, "op") == "micTest" && (text(m, "event") == "ready" || text(m, "event") == "error" ||
                                                  m.valueAtPath("ok") == JSONValue(false));
        }, 30s);
        if (outcome && text(*outcome, "event") == "ready") ready = outcome;
        else std::this_thread::sleep_for(2s);
    }
    ASSERT_TRUE(ready) << seen;
    const std::string aUrl = text(*ready, "aUrl");
    const auto keyAt = aUrl.find("?key=");
    ASSERT_NE(keyAt, std::string::npos) << aUrl;
    const std::string takeKey = aUrl.substr(keyAt + 5);
    ASSERT_GE(takeKey.size(), 16u) << aUrl;

    ui.sendJSON(JSONValue(JSONValue::Object{{"op", "exportDiagnostics"}, {"requestId", 4}}));
    const fs::path logFolder = dir / "state" / "VeskStudio" / "log";
    ASSERT_TRUE(vesk::test::eventually(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(logFolder / "diagnostics", error)) {
                if (entry.path().extension() == ".zip") return true;
            }
            return false;
        },
        30s));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->output();

    const auto entries = syslog.finish();
    const std::string file = fileText(logFolder / "vesk.log");
    const auto mentions = [&](const std::string& needle) {
        std::size_t count = 0;
        for (const auto& entry : entries) count += entry.find(needle) != std::string::npos;
        return count;
    };
    // The lines that carry an address did reach both logs, with the address in them.
    for (const char* line :
         {"launch handed over: ", "launched again; interface: http://127.0.0.1:", "诊断包已生成"}) {
        EXPECT_GT(mentions(line), 0u) << "the system log has no \"" << line << "\"";
        EXPECT_NE(file.find(line), std::string::npos) << "vesk.log has no \"" << line << "\"";
    }
    const struct {
        const char* name;
        std::string secret;
    } secrets[] = {{"the token", token}, {"the take key", takeKey}};
    for (const auto& secret : secrets) {
        EXPECT_EQ(mentions(secret.secret), 0u) << secret.name << " is in the system log";
        EXPECT_EQ(file.find(secret.secret), std::string::npos) << secret.name << " is in vesk.log";
    }
    if (::testing::Test::HasFailure()) {
        std::cout << "---- system log (" << entries.size() << " entries)\n";
        for (const auto& entry : entries) std::cout << entry << "\n";
        std::cout << "---- vesk.log\n" << file << "\n";
    }
}
