// The HTTP server over real loopback sockets on a port the system chooses: exact bytes, heads that
// arrive in pieces or never end, the connection cap, a burst far beyond it, the request time limit
// and running out of descriptors.
#include "StaticHTTPServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vesk::test {
namespace {

using agent::StaticHTTPServer;
using SteadyClock = std::chrono::steady_clock;

// Every wait on the server has this generous bound; a passing run never reaches it.
constexpr int kBoundMs = 20000;

class Client {
public:
    explicit Client(std::uint16_t port, bool connectNow = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(port);
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connectNow) {
            EXPECT_TRUE(connect());
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect() { return ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_)) == 0; }
    // False once the server has closed its side and the send fails.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // True when bytes (or the end) can be read within the time given.
    bool readable(int timeoutMs) {
        pollfd p {fd_, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }
    // Everything until the server closes (a reset counts as the end); `closed` tells whether it did.
    std::string readAll(bool* closed = nullptr) {
        std::string out;
        char buffer[65536];
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kBoundMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0 || !readable(static_cast<int>(left.count()))) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (closed != nullptr) *closed = true;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        if (closed != nullptr) *closed = false;
        return out;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    sockaddr_in addr_ {};
};

class StaticHTTPServerWireTest : public ::testing::Test {
protected:
    void startServer(StaticHTTPServer::Options options = {}) {
        server = tree.makeServer(options);
        std::promise<std::uint16_t> ready;
        ASSERT_TRUE(server->start([&ready](std::uint16_t p) { ready.set_value(p); }));
        auto future = ready.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
        port = future.get();
        ASSERT_NE(port, 0);
        host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    std::string exchange(const std::string& request) {
        Client c(port);
        EXPECT_TRUE(c.send(request));
        bool closed = false;
        std::string answer = c.readAll(&closed);
        EXPECT_TRUE(closed) << "the server closes every connection after its response";
        return answer;
    }

    ServedTree tree;
    std::unique_ptr<StaticHTTPServer> server;
    std::uint16_t port = 0;
    std::string host;
};

const std::string k405 =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nmethod not allowed";
const std::string kPageHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";

// The listening socket's local address, as the kernel lists it.
bool listensOnLoopbackOnly(std::uint16_t port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char expected[32];
    std::snprintf(expected, sizeof(expected), "0100007F:%04X", port);
    char wildcard[32];
    std::snprintf(wildcard, sizeof(wildcard), "00000000:%04X", port);
    bool loopback = false;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "0A") continue;  // LISTEN
        if (local == wildcard) return false;
        if (local == expected) loopback = true;
    }
    return loopback;
}

TEST_F(StaticHTTPServerWireTest, AnswersGetHeadAndOtherMethodsWithExactBytes) {
    startServer();
    EXPECT_TRUE(listensOnLoopbackOnly(port));
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n" + host + "\r\n"), kPageHead + "<shell page>");
    EXPECT_EQ(exchange("HEAD / HTTP/1.1\r\n" + host + "\r\n"), kPageHead);
    EXPECT_EQ(exchange("POST /ui/app.js HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"), k405);
    EXPECT_EQ(exchange("get / HTTP/1.1\r\n" + host + "\r\n"), k405);
    EXPECT_EQ(exchange("GET /ui//etc/passwd HTTP/1.1\r\n" + host + "\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n<ui page>");
    EXPECT_EQ(exchange("GET /mictest/take1/before.wav HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
                       "\r\n\r\n"),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nforbidden");
}

TEST_F(StaticHTTPServerWireTest, ALargeRecordingArrivesWhole) {
    std::string take(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = static_cast<char>(i * 7919 % 251);
    ServedTree::write(tree.dir / "mictest/take2/after.wav", take);
    startServer();
    EXPECT_EQ(exchange("GET /mictest/take2/after.wav HTTP/1.1\r\n" + host + "\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(take.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + take);
}

TEST_F(StaticHTTPServerWireTest, AHeadInPiecesIsAnsweredOnceItsBlankLineArrives) {
    startServer();
    Client c(port);
    const std::string request = "GET / HTTP/1.1\r\n" + host + "\r\n";
    // Split everywhere, the blank line included.
    for (std::size_t i = 0; i + 1 < request.size(); ++i) {
        ASSERT_TRUE(c.send(request.substr(i, 1)));
        if (i == 5 || i + 2 == request.size()) {
            EXPECT_FALSE(c.readable(100)) << "answered before the blank line";
        }
    }
    ASSERT_TRUE(c.send(request.substr(request.size() - 1)));
    EXPECT_EQ(c.readAll(), kPageHead + "<shell page>");
}

TEST_F(StaticHTTPServerWireTest, AHeadWithoutEndIsCutOffAfterOneMebibyteWithoutAnswer) {
    startServer();
    Client c(port);
    std::string header = "GET / HTTP/1.1\r\n" + host + "X-Filler: ";
    header.append(StaticHTTPServer::kMaxHeadBytes, 'a');
    c.send(header);  // may fail part-way once the server has given up
    bool closed = false;
    EXPECT_EQ(c.readAll(&closed), "");
    EXPECT_TRUE(closed);

    // Just under the limit with its blank line is still served.
    Client d(port);
    std::string big = "GET / HTTP/1.1\r\n" + host + "X-Filler: ";
    big.append(StaticHTTPServer::kMaxHeadBytes - big.size() - 8, 'a');
    big += "\r\n\r\n";
    ASSERT_LE(big.size(), StaticHTTPServer::kMaxHeadBytes);
    ASSERT_TRUE(d.send(big));
    EXPECT_EQ(d.readAll(), kPageHead + "<shell page>");
}

TEST_F(StaticHTTPServerWireTest, AClientThatDoesNotFinishItsHeadIsClosedAfterTheTimeLimit) {
    StaticHTTPServer::Options options;
    options.requestTimeout = std::chrono::milliseconds(300);
    startServer(options);
    Client silent(port);
    Client partial(port);
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n"));
    const auto start = SteadyClock::now();
    bool closed = false;
    EXPECT_EQ(silent.readAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(partial.readAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(250));
    // The server still serves.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n" + host + "\r\n"), kPageHead + "<shell page>");
}

TEST_F(StaticHTTPServerWireTest, AtTheCapANewcomerClosesTheOldestIncompleteHeadOrAnsweredConnection) {
    StaticHTTPServer::Options options;
    options.maxConnections = 2;
    options.requestTimeout = std::chrono::milliseconds(kBoundMs * 2);
    startServer(options);
    {
        // Two heads still trickling in: a newcomer is served at once and the older one is dropped.
        Client older(port);
        Client newer(port);
        ASSERT_TRUE(older.send("GET / HTTP/1.1\r\n"));
        ASSERT_TRUE(newer.send("GET / HTTP/1.1\r\n"));
        Client newcomer(port);
        ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
        ASSERT_TRUE(newcomer.readable(1000)) << "the newcomer waited behind trickling heads";
        bool closed = false;
        EXPECT_EQ(newcomer.readAll(&closed), kPageHead + "<shell page>");
        EXPECT_EQ(older.readAll(&closed), "");
        EXPECT_TRUE(closed) << "the oldest incomplete head was dropped";
        EXPECT_FALSE(newer.readable(100)) << "the newer one is still open";
    }
    // Connections whose answers are written and that send nothing more are idle, read or not:
    // the newcomer is served at once, and the oldest answered one, closed for it, still gets its
    // answer whole.
    Client done1(port);
    Client done2(port);
    ASSERT_TRUE(done1.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(done2.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(done1.readable(1000));
    ASSERT_TRUE(done2.readable(1000));
    Client newcomer(port);
    ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(newcomer.readable(1000)) << "the newcomer waited behind answered connections";
    bool closed = false;
    EXPECT_EQ(newcomer.readAll(&closed), kPageHead + "<shell page>");
    EXPECT_EQ(done1.readAll(&closed), kPageHead + "<shell page>");
    EXPECT_TRUE(closed) << "the oldest answered connection was closed";
}

TEST_F(StaticHTTPServerWireTest, AtTheCapAnAnswerThatIsNotReadMakesRoomAfterAFifthOfASecond) {
    ServedTree::write(tree.dir / "mictest/take2/after.wav", std::string(32 * 1024 * 1024, 'w'));
    StaticHTTPServer::Options options;
    options.maxConnections = 1;
    options.requestTimeout = std::chrono::milliseconds(kBoundMs * 2);
    startServer(options);
    // More than the sockets' buffers hold: the server's writes stall while the client reads nothing.
    Client unread(port);
    ASSERT_TRUE(unread.send("GET /mictest/take2/after.wav HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(unread.readable(kBoundMs));
    const auto askedAt = SteadyClock::now();
    Client newcomer(port);
    ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(newcomer.readable(2000)) << "the newcomer waited behind an answer nobody reads";
    EXPECT_GE(SteadyClock::now() - askedAt, std::chrono::milliseconds(150)) << "closed before it could read";
    bool closed = false;
    EXPECT_EQ(newcomer.readAll(&closed), kPageHead + "<shell page>");
    const std::string partial = unread.readAll(&closed);
    EXPECT_TRUE(closed) << "the stalled answer was cut off";
    EXPECT_LT(partial.size(), 32u * 1024 * 1024);
}

TEST_F(StaticHTTPServerWireTest, AtTheCapAConnectionThatSentNothingIsClosedForANewcomerAfterHalfASecond) {
    StaticHTTPServer::Options options;
    options.maxConnections = 1;
    options.requestTimeout = std::chrono::milliseconds(kBoundMs * 2);
    startServer(options);
    // A client just connected may not have sent its request yet: kept a moment, then taken for idle.
    Client silent(port);
    const auto madeAt = SteadyClock::now();
    Client newcomer(port);
    ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(newcomer.readable(kBoundMs));
    EXPECT_GE(SteadyClock::now() - madeAt, std::chrono::milliseconds(450)) << "closed before it could send";
    bool closed = false;
    EXPECT_EQ(newcomer.readAll(&closed), kPageHead + "<shell page>");
    EXPECT_EQ(silent.readAll(&closed), "");
    EXPECT_TRUE(closed) << "the silent connection was closed for the newcomer";
}

// As an asynchronous client makes a burst: every connection started at once, each request sent
// whole once its connection is up and `sendAfter` has passed since all were started, every answer
// read until the server closes. The answers in request order, and how long the burst took.
struct Burst {
    std::vector<std::string> answers;
    int unclosed = 0;
    std::chrono::milliseconds took {};
};

Burst sendBurst(std::uint16_t port, const std::vector<std::string>& requests, int count,
                std::chrono::milliseconds sendAfter) {
    struct Member {
        int fd = -1;
        bool sent = false;
        bool closed = false;
    };
    Burst burst;
    burst.answers.resize(static_cast<std::size_t>(count));
    std::vector<Member> members(static_cast<std::size_t>(count));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = SteadyClock::now();
    for (auto& member : members) {
        member.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const bool made = member.fd >= 0 &&
                          (::connect(member.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
                           errno == EINPROGRESS);
        EXPECT_TRUE(made) << std::strerror(errno);
        member.closed = !made;
    }
    const auto sendFrom = SteadyClock::now() + sendAfter;
    const auto deadline = start + std::chrono::milliseconds(kBoundMs);
    int open = static_cast<int>(
        std::count_if(members.begin(), members.end(), [](const Member& m) { return !m.closed; }));
    std::vector<pollfd> waiting;
    std::vector<std::size_t> waitingFor;
    while (open > 0 && SteadyClock::now() < deadline) {
        const bool sending = SteadyClock::now() >= sendFrom;
        waiting.clear();
        waitingFor.clear();
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].closed || (!members[i].sent && !sending)) continue;
            waiting.push_back({members[i].fd, static_cast<short>(members[i].sent ? POLLIN : POLLOUT), 0});
            waitingFor.push_back(i);
        }
        if (::poll(waiting.data(), waiting.size(), sending ? 100 : 5) <= 0) continue;
        for (std::size_t w = 0; w < waiting.size(); ++w) {
            if (waiting[w].revents == 0) continue;
            const std::size_t i = waitingFor[w];
            Member& member = members[i];
            bool ended = false;
            if (!member.sent) {
                // Small enough to go out in one piece, or the connection failed.
                const std::string& request = requests[i % requests.size()];
                ended = ::send(member.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size());
                member.sent = true;
            } else {
                char buffer[4096];
                const ssize_t n = ::recv(member.fd, buffer, sizeof(buffer), 0);
                if (n > 0) burst.answers[i].append(buffer, static_cast<std::size_t>(n));
                ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (ended) {
                ::close(member.fd);
                member.closed = true;
                --open;
            }
        }
    }
    burst.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    for (auto& member : members) {
        if (!member.closed) ::close(member.fd);
    }
    burst.unclosed = open;
    return burst;
}

// A burst of complete requests far beyond the cap, sent as soon as each connection is up or a
// moment after all are: connections whose request has arrived, or is about to, are never taken
// for trickling heads, so each request is answered as it would be alone.
TEST_F(StaticHTTPServerWireTest, EveryRequestOfABurstOfAThousandIsAnswered) {
    constexpr int kBurst = 1000;
    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    raised.rlim_cur = std::max<rlim_t>(original.rlim_cur, std::min<rlim_t>(original.rlim_max, kBurst + 256));
    ASSERT_GE(raised.rlim_cur, static_cast<rlim_t>(kBurst + 256)) << "too few descriptors for the burst";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    startServer();

    const std::vector<std::string> requests {
        "GET / HTTP/1.1\r\n" + host + "\r\n",
        "GET /ui/app.js HTTP/1.1\r\n" + host + "\r\n",
        "HEAD /ui/ HTTP/1.1\r\n" + host + "\r\n",
        "GET /ui/missing.txt HTTP/1.1\r\n" + host + "\r\n",
    };
    std::vector<std::string> alone;
    for (const auto& request : requests) alone.push_back(exchange(request));

    for (const auto sendAfter : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
        SCOPED_TRACE("requests sent " + std::to_string(sendAfter.count()) + " ms after connecting");
        const Burst burst = sendBurst(port, requests, kBurst, sendAfter);
        int answered = 0;
        int unanswered = 0;
        for (std::size_t i = 0; i < burst.answers.size(); ++i) {
            if (burst.answers[i] == alone[i % requests.size()]) {
                ++answered;
            } else if (burst.answers[i].empty()) {
                ++unanswered;
            }
        }
        EXPECT_EQ(answered, kBurst) << unanswered << " closed or left without an answer, "
                                    << kBurst - answered - unanswered << " answered wrongly, " << burst.unclosed
                                    << " not closed within the bound, after " << burst.took.count() << " ms";
        std::printf("burst of %d sent %lld ms after connecting: %d answered in %lld ms\n", kBurst,
                    static_cast<long long>(sendAfter.count()), answered, static_cast<long long>(burst.took.count()));
    }
    server.reset();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

// The stat file of this process's thread with the given name, opened now: it is read later while
// no descriptor is left.
int openThreadStat(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName == name) return ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// The thread's CPU time so far (user + system, in clock ticks).
long threadTicks(int statFd) {
    char text[1024];
    const ssize_t n = ::pread(statFd, text, sizeof(text) - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return -1;
    long utime = 0, stime = 0;
    // After the name: state (field 3) ... utime (14), stime (15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

TEST_F(StaticHTTPServerWireTest, AcceptBacksOffWhileDescriptorsRunOutAndRecovers) {
    StaticHTTPServer::Options options;
    options.acceptBackoff = std::chrono::milliseconds(20);
    startServer(options);
    Client c(port, false);
    const int statFd = openThreadStat("vesk.http");
    ASSERT_GE(statFd, 0);

    // Use up the process's descriptors under a lowered limit.
    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    const long ticksBefore = threadTicks(statFd);
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n" + host + "\r\n"));
    const bool answeredWithoutDescriptors = c.readable(500);
    const long spentTicks = threadTicks(statFd) - ticksBefore;

    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ::close(statFd);
    EXPECT_FALSE(answeredWithoutDescriptors);
    // Retrying accept at once would spin the server's thread for the whole half second.
    EXPECT_GE(ticksBefore, 0);
    EXPECT_LT(spentTicks, 15) << "the server's thread spun while accept failed";
    bool closed = false;
    EXPECT_EQ(c.readAll(&closed), kPageHead + "<shell page>");
    EXPECT_TRUE(closed);
}

TEST_F(StaticHTTPServerWireTest, StopEndsListeningAndDestructionEndsTheThread) {
    startServer();
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n" + host + "\r\n"), kPageHead + "<shell page>");
    server->stop();
    server->stop();
    Client late(port, false);
    EXPECT_FALSE(late.connect());
    EXPECT_FALSE(server->start([](std::uint16_t) {})) << "a server starts once";
    server.reset();
}

}  // namespace
}  // namespace vesk::test
