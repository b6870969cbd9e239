// Local programs holding many connections open to the agent's two loopback servers and renewing
// them: 200 idle WebSocket connections, 200 HTTP heads trickling one header line a second; crowds
// of requests whose answers are never read; processes flooding the WebSocket with upgrades that
// never log in. The interface must still get its page, log in and have a set acknowledged, each
// time within a second, and the servers' memory must come back once the crowd is gone.
#include "AgentWebSocketServer.h"
#include "AgentWebSocketTestSupport.h"
#include "ConnectionCrowd.h"
#include "StaticHTTPServer.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <malloc.h>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vesk::agent::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The page server over one folder of files, its default, on a port the system chooses.
struct PageServer {
    PageServer(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
        std::filesystem::create_directories(dir.path() / folder);
        for (const auto& [name, bytes] : files) std::ofstream(dir.path() / folder / name) << bytes;
        http = std::make_unique<StaticHTTPServer>(std::vector<StaticHTTPServer::Mount>{{folder, dir.path() / folder}},
                                                  folder, std::vector<StaticHTTPServer::Alias>{});
        std::promise<std::uint16_t> ready;
        if (http->start([&](std::uint16_t p) { ready.set_value(p); })) port = ready.get_future().get();
    }
    vesk::test::TempDir dir{"vesk-crowd"};
    std::unique_ptr<StaticHTTPServer> http;
    std::uint16_t port = 0;  // 0: not started
};

TEST(AgentConnectionCrowd, TheInterfaceLogsInAndGetsItsPageWhileOthersHoldConnectionsOpen) {
    PageServer page("shell", {{"index.html", "<shell page>"}});
    ASSERT_NE(page.port, 0);
    const std::uint16_t httpPort = page.port;
    ServerHarness ws;
    ASSERT_TRUE(ws.started);

    // The WebSocket crowd only connects; the HTTP crowd sends a request line, then a header line
    // a second, never the blank line. Both renew what the servers close.
    Crowd idle(ws.port, 200, "", "", 1s, 9s);
    Crowd trickling(httpPort, 200, "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n", 1s, 9s);
    std::this_thread::sleep_for(1500ms);  // the crowds in place, the servers at their caps

    int logins = 0;
    int pages = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto start = Clock::now();
        WsClient client(ws.port, std::nullopt, 1s);
        if (client.ok()) {
            client.sendJSON(hello());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 1s - Clock::now());
            if (left > 0ms && isHelloAck(client.readJSON(left)) && Clock::now() - start <= 1s) ++logins;
        }
        const auto pageStart = Clock::now();
        const std::string status = getPage(httpPort, 1s);
        if (status == "HTTP/1.1 200 OK" && Clock::now() - pageStart <= 1s) ++pages;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(logins, 10) << "logins within a second, of 10";
    EXPECT_EQ(pages, 10) << "pages within a second, of 10";
    // The crowds really were there: the servers dropped their connections, and they came back
    // (how often depends on the machine's pace; at least once each for the whole crowd).
    EXPECT_GT(idle.renewed(), 200) << "of 200 idle connections";
    EXPECT_GT(trickling.renewed(), 200) << "of 200 trickling heads";
}

// Heap the process holds: the allocator's own count of bytes in use, not the resident size, which
// under the sanitizers also counts freed memory they keep back.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The system's count of connections dropped because a listen queue was full.
long listenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream nameFields(names);
        std::istringstream valueFields(values);
        std::string name;
        nameFields >> name;
        valueFields >> name;  // both start with "TcpExt:"
        long value = 0;
        while (nameFields >> name && valueFields >> value) {
            if (name == "ListenOverflows") return value;
        }
    }
    return -1;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A failed or late attempt counts as this long.
constexpr auto kFailed = 60s;

std::chrono::milliseconds p95(std::vector<std::chrono::milliseconds> times) {
    std::sort(times.begin(), times.end());
    const std::size_t rank = (times.size() * 95 + 99) / 100;
    return times.at(rank - 1);
}

// What the process holds, before a crowd and once it is gone and its connections have closed.
struct Memory {
    std::size_t heap = heapInUse();
    long resident = residentKiB();
};

// Memory back near its level: the heap within what the test itself may hold, and, where the
// allocator is glibc's (the sanitizers keep freed memory back), the resident size too.
void expectMemoryBack(const Memory& before, const Memory& after) {
    const std::string figures = "heap " + std::to_string(before.heap) + " -> " + std::to_string(after.heap) +
                                " B, resident " + std::to_string(before.resident) + " -> " +
                                std::to_string(after.resident) + " KiB";
    EXPECT_LE(after.heap, before.heap + 2 * 1024 * 1024) << figures;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after.resident, before.resident + 8 * 1024) << figures;
#endif
}

// The interface's device page as a browser loads it: the page, then its script, each read whole.
std::chrono::milliseconds loadDevicePage(std::uint16_t port, std::size_t scriptSize) {
    const auto start = Clock::now();
    const std::string page = fetch(port, "/tarselk4/index.html", 5s, true);
    if (page.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return kFailed;
    const std::string script = fetch(port, "/tarselk4/device.js", 5s, true);
    const auto headEnd = script.find("\r\n\r\n");
    if (script.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || headEnd == std::string::npos ||
        script.size() - headEnd - 4 != scriptSize) {
        return kFailed;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The page's own login while others crowd the servers: the page loaded, the WebSocket upgraded,
// the hello with the launch's key acknowledged and a set acknowledged, all in one time.
std::chrono::milliseconds pageLoginAndSet(std::uint16_t httpPort, std::uint16_t wsPort, int requestId) {
    const auto start = Clock::now();
    if (getPage(httpPort, 5s) != "HTTP/1.1 200 OK") return kFailed;
    WsClient client(wsPort, "http://127.0.0.1:" + std::to_string(httpPort), 5s);
    if (!client.ok()) return kFailed;
    client.sendJSON(hello());
    if (!isHelloAck(client.readJSON(5s))) return kFailed;
    client.sendJSON(request("set", requestId));
    const auto ack = client.readJSON(5s);
    if (!ack || ack->valueAtPath("op") != JSONValue("setAck") || ack->valueAtPath("requestId") != JSONValue(requestId)) {
        return kFailed;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(AgentConnectionCrowd, ThePageLoadsWithinASecondWhileCrowdsLeaveTheirAnswersUnread) {
    const std::string script(28 * 1024, 'j');  // the size of the device's own script

    // Waves of connections, each sending a whole request for the script and never reading or
    // closing; after each wave the page is loaded. All at once, and a steady 32 a second.
    struct Case {
        const char* name;
        int perWave;
        int waves;
        std::chrono::milliseconds every;
    };
    const Case cases[] = {
        {"200 at once", 200, 5, 0ms},
        {"500 at once", 500, 3, 0ms},
        {"32 a second for 6 s", 8, 24, 250ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageServer page("tarselk4", {{"index.html", "<device page>"}, {"device.js", script}});
        ASSERT_NE(page.port, 0);
        const std::uint16_t port = page.port;
        const std::string askScript = getRequest(port, "/tarselk4/device.js");
        ASSERT_LT(loadDevicePage(port, script.size()), kFailed);
        const Memory before;

        std::vector<int> crowd;
        std::vector<std::chrono::milliseconds> loads;
        auto next = Clock::now();
        for (int wave = 0; wave < c.waves; ++wave) {
            for (int i = 0; i < c.perWave; ++i) {
                const int fd = connectCrowdMember(port);
                if (fd < 0) continue;
                ::send(fd, askScript.data(), askScript.size(), MSG_NOSIGNAL);
                crowd.push_back(fd);
            }
            loads.push_back(loadDevicePage(port, script.size()));
            next += c.every;
            std::this_thread::sleep_until(next);
            // The bursts' connections go once their page is loaded; the steady ones stay.
            if (c.every == 0ms) {
                for (int fd : crowd) ::close(fd);
                crowd.clear();
            }
        }
        const std::size_t held = crowd.size();
        for (int fd : crowd) ::close(fd);
        std::this_thread::sleep_for(500ms);  // the server sees the crowd's resets
        expectMemoryBack(before, Memory{});

        std::ostringstream loadTimes;
        for (auto load : loads) loadTimes << load.count() << " ";
        EXPECT_LE(p95(loads), 1000ms) << "page loads (ms): " << loadTimes.str() << "; crowd held at the end: " << held;
    }
}

// How a flooding process treats each of its connections after sending the upgrade request.
enum class Flood { holdUpgraded, closeAfterUpgrade, closeBeforeUpgrade };

// A process looping on connect + WebSocket upgrade, never sending a hello, until `seconds` have
// passed or it has made `maxConnections`. Only system calls after the fork: the parent has threads.
pid_t startFlooder(std::uint16_t port, Flood flood, int seconds, int maxConnections) {
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close_range(3, ~0U, 0);  // no copy of the servers' sockets stays open here
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int made = 0; made < maxConnections; ++made) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs >= seconds * 1000L) break;
        const int fd = connectCrowdMember(port);
        if (fd < 0) continue;
        ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        if (flood != Flood::closeBeforeUpgrade) {
            // The 101 (or the close), then for a held connection everything until the close.
            const int waitMs = flood == Flood::holdUpgraded ? static_cast<int>(seconds * 1000L - elapsedMs) : 2000;
            char buffer[4096];
            pollfd readable{fd, POLLIN, 0};
            while (::poll(&readable, 1, waitMs) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
                if (flood == Flood::closeAfterUpgrade) break;
            }
        }
        ::close(fd);
    }
    ::_exit(0);
}

TEST(AgentConnectionCrowd, ThePageLogsInAndSetsWithinASecondWhileProcessesFloodTheWebSocket) {
    PageServer page("shell", {{"index.html", "<shell page>"}});
    ASSERT_NE(page.port, 0);
    const std::uint16_t httpPort = page.port;

    struct Case {
        const char* name;
        Flood flood;
        int processes;
    };
    const Case cases[] = {
        {"hold the upgraded connection, 8 processes", Flood::holdUpgraded, 8},
        {"hold the upgraded connection, 16 processes", Flood::holdUpgraded, 16},
        {"close at once after the 101, 8 processes", Flood::closeAfterUpgrade, 8},
        {"close at once after the 101, 16 processes", Flood::closeAfterUpgrade, 16},
        {"close before the 101, 8 processes", Flood::closeBeforeUpgrade, 8},
        {"close before the 101, 16 processes", Flood::closeBeforeUpgrade, 16},
    };
    // Each flooder stops by itself after this, if it was not stopped before.
    constexpr int kFloodSeconds = 15;
    constexpr int kRounds = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWebSocketServer::Options options;
        options.httpPort = httpPort;
        ServerHarness ws(options);
        ASSERT_TRUE(ws.started);
        ASSERT_LT(pageLoginAndSet(httpPort, ws.port, 0), kFailed);
        const Memory before;

        std::vector<pid_t> flooders;
        for (int i = 0; i < c.processes; ++i) flooders.push_back(startFlooder(ws.port, c.flood, kFloodSeconds, 200000));
        std::this_thread::sleep_for(300ms);  // the flood under way
        // A login is judged apart when the system counted listen-queue overflows during it: a
        // connect whose SYN found the queue full waits a second for its retry, as any client would
        // when a machine's processes outrun the server (16 flooders on 2 cores do).
        std::vector<std::chrono::milliseconds> logins;
        std::vector<std::chrono::milliseconds> afterOverflow;
        for (int round = 1; round <= kRounds; ++round) {
            const long overflowsBefore = listenOverflows();
            const auto took = pageLoginAndSet(httpPort, ws.port, round);
            (took > 1000ms && took < kFailed && listenOverflows() > overflowsBefore ? afterOverflow : logins).push_back(took);
            std::this_thread::sleep_for(50ms);
        }
        int flooding = 0;
        for (pid_t pid : flooders) {
            int status = 0;
            flooding += ::kill(pid, SIGKILL) == 0 && ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
        }
        // The flood's connections are closed; the server sees it and its heap comes back.
        std::this_thread::sleep_for(1s);
        ws.drain();
        expectMemoryBack(before, Memory{});

        std::ostringstream times;
        int failed = 0;
        for (auto login : logins) {
            times << login.count() << " ";
            failed += login == kFailed;
        }
        times << "; after a listen-queue overflow:";
        for (auto login : afterOverflow) times << " " << login.count();
        EXPECT_EQ(flooding, c.processes) << "flooders still at work when the page was done";
        EXPECT_LE(p95(logins), 1000ms) << failed << " failed of " << logins.size() << "; times (ms): " << times.str();
        // Those are few, and each waited one retry of its SYN (a second), not more.
        EXPECT_LE(afterOverflow.size(), kRounds / 10u) << times.str();
        for (auto login : afterOverflow) EXPECT_LT(login, 2000ms) << times.str();
    }
}

TEST(AgentConnectionCrowd, ThePageLogsInWhileOthersHoldConnectionsThatSaidSomethingOtherThanAHello) {
    PageServer page("shell", {{"index.html", "<shell page>"}});
    ASSERT_NE(page.port, 0);
    const std::uint16_t httpPort = page.port;

    constexpr int kTries = 30;
    for (const int held : {40, 500}) {
        SCOPED_TRACE(std::to_string(held) + " held");
        AgentWebSocketServer::Options options;
        options.httpPort = httpPort;
        ServerHarness ws(options);
        ASSERT_TRUE(ws.started);

        // Upgraded as the page is, then one text frame that is no hello, then nothing more.
        Crowd speakers(ws.port, held, pageUpgrade(httpPort), "", 1s, 60s, notAHello);
        const pid_t flooder = startFlooder(ws.port, Flood::closeAfterUpgrade, 30, 2000000);
        std::this_thread::sleep_for(1500ms);  // the crowd in place, each having said its "x"

        int inTime = 0;
        std::ostringstream times;
        for (int round = 1; round <= kTries; ++round) {
            const auto took = pageLoginAndSet(httpPort, ws.port, round);
            inTime += took <= 1000ms;
            times << took.count() << " ";
            std::this_thread::sleep_for(50ms);
        }
        int status = 0;
        const bool flooding = ::kill(flooder, SIGKILL) == 0 && ::waitpid(flooder, &status, 0) == flooder && WIFSIGNALED(status);
        EXPECT_TRUE(flooding) << "the upgrade-and-close loop ended before the page was done";
        EXPECT_GE(inTime, kTries - 1) << "of " << kTries << " within a second; times (ms): " << times.str();
        EXPECT_GT(speakers.renewed(), 0) << "the server made no room among the " << held;
    }
}

}  // namespace
}  // namespace vesk::agent::testing
