/*
 * Runs a real ControlServer on its own thread, listening on a socket in a temporary folder, while
 * the test body plays the clients. Tests connect, send a frame, compare the status that comes
 * back, and then check whether the server kept or closed the connection. The handler is shared by
 * both threads: the server thread calls it, and the test thread polls its atomic count of closed
 * sessions. The last test forks instead, because it has to connect under another uid.
 */
#include "audioserver/ControlServer.h"

#include "TestPaths.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vesk::audio {
namespace {

// Answers every request with its op as the status; "notify" requests make it push events to all.
class EchoHandler : public ControlServer::Handler {
public:
    // Not owned. The fixture sets it before the server thread starts, and onRequest uses it
    // without a null check.
    ControlServer* server = nullptr;
    std::atomic<int> closed {0};
    void onRequest(SessionId s, const PeerCredentials&, const ReceivedFrame& f) override {
        // StopIO serves as the flood trigger. The branch falls through to the normal reply, so the
        // requester's answer is sent only after all 2000 rounds.
        if (f.header.op == static_cast<std::uint32_t>(Op::StopIO)) {
            // Flood every other session with events (a burst of notifications).
            for (int i = 0; i < 2000; ++i)
                for (SessionId other : server->sessions()) {
                    if (other == s) continue;
                    WireWriter w(Op::PropertiesChanged, 0);
                    w.put(std::uint32_t {1}).put(std::uint32_t {0});
                    server->send(other, w.finish());
                }
        }
        // The value itself is discarded; reading it shows whether the payload holds four bytes. A
        // shorter one makes r.ok() false and turns the answer into kStatusBadRequest.
        WireReader r(f.payload.data(), f.payload.size());
        r.get<std::uint32_t>();
        server->reply(s, f.header.requestId, r.ok() ? static_cast<std::int32_t>(f.header.op) : kStatusBadRequest);
    }
    void onSessionClosed(SessionId) override { closed.fetch_add(1); }
};

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(prepareServerFolder(dir.path(), error)) << error;
        listenFd = listenControlSocket(dir.path(), error);
        ASSERT_GE(listenFd, 0) << error;
        server = std::make_unique<ControlServer>(listenFd, handler);
        // Must come before the thread starts, since run() may call the handler at once.
        handler.server = server.get();
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        // The order matters: join() would wait forever on a loop that was not stopped, and the
        // server is destroyed before the listening descriptor it was given is closed.
        server->stop();
        thread.join();
        server.reset();
        close(listenFd);
    }

    int connectRaw() {
        std::string error;
        int fd = connectControlSocket(dir.path(), 1000, error);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_GE(fd, 0) << error;
        return fd;
    }
    // Sends a frame and returns the reply's status, or nothing when the connection closed.
    std::optional<std::int32_t> request(int fd, const std::vector<std::uint8_t>& frame) {
        if (sendFrame(fd, frame) != SendStatus::Sent) return std::nullopt;
        return readStatus(fd);
    }
    std::optional<std::int32_t> readStatus(int fd) {
        pollfd p {fd, POLLIN, 0};
        // A closed connection also wakes the poll; receiveFrame then yields no message and the
        // result is empty. The 5 s limit turns a silent server into a failure instead of a hang.
        if (poll(&p, 1, 5000) != 1) return std::nullopt;
        ReceivedFrame f;
        if (receiveFrame(fd, f, true) != ReceiveStatus::Message) return std::nullopt;
        if (f.fd >= 0) close(f.fd);
        WireReader r(f.payload.data(), f.payload.size());
        // Only the first four payload bytes are looked at, not the op, so an event waiting on this
        // socket would be read as a status.
        return r.get<std::int32_t>();
    }
    // Read any expected reply first: a message still queued makes recv return 1, which counts as
    // not closed.
    bool closedByServer(int fd) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        // A close shows as the end of the stream, or as a reset when our own data was still unread.
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    static std::vector<std::uint8_t> hello(std::uint32_t version = kProtocolVersion, std::uint32_t magic = kProtocolMagic) {
        WireWriter w(Op::Hello, 1);
        HelloRequest h;
        h.version = version;
        h.magic = magic;
        h.pid = getpid();
        w.put(h);
        return w.finish();
    }
    int greeted() {
        int fd = connectRaw();
        EXPECT_EQ(request(fd, hello()), kStatusOK);
        return fd;
    }

    test::TempDir dir {"vcs"};
    int listenFd = -1;
    EchoHandler handler;
    std::unique_ptr<ControlServer> server;
    std::thread thread;
};

TEST_F(ControlServerTest, HandshakeFirstThenRequests) {
    int fd = connectRaw();
    WireWriter early(Op::GetPropertyData, 2);
    early.put(std::uint32_t {0});
    EXPECT_EQ(request(fd, early.finish()), kStatusBadRequest) << "no request before the handshake";
    EXPECT_TRUE(closedByServer(fd));
    close(fd);

    fd = greeted();
    WireWriter get(Op::GetPropertyData, 3);
    get.put(std::uint32_t {0});
    // Getting the op back as the status proves that the request went through to EchoHandler.
    EXPECT_EQ(request(fd, get.finish()), static_cast<std::int32_t>(Op::GetPropertyData));
    WireWriter ping(Op::Ping, 4);
    // EchoHandler would answer this empty payload with kStatusBadRequest, so the OK comes from the
    // server itself.
    EXPECT_EQ(request(fd, ping.finish()), kStatusOK);
    EXPECT_EQ(request(fd, hello()), kStatusBadRequest) << "a second hello";
    close(fd);
}

TEST_F(ControlServerTest, WrongVersionOrMagicIsAnsweredThenClosed) {
    // Each frame spoils one field and keeps the other valid, so each check is tested alone.
    for (auto frame : {hello(kProtocolVersion + 1), hello(kProtocolVersion, 0x12345678)}) {
        int fd = connectRaw();
        EXPECT_EQ(request(fd, frame), kStatusBadRequest);
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
    }
}

TEST_F(ControlServerTest, UnknownOpsAndShortPayloadsGetErrorsAndTheConnectionStays) {
    int fd = greeted();
    struct Case {
        std::uint32_t op;
        std::int32_t status;
    };
    for (auto c : {Case {999, kStatusUnknownOp}, Case {static_cast<std::uint32_t>(Op::Reply), kStatusUnknownOp},
                   Case {static_cast<std::uint32_t>(Op::SetPropertyData), kStatusBadRequest}}) {
        WireWriter w(static_cast<Op>(c.op), 5);  // no payload: short for every request
        EXPECT_EQ(request(fd, w.finish()), c.status) << c.op;
    }
    WireWriter ping(Op::Ping, 6);
    // A ping answered on the same socket shows that none of the three errors closed it.
    EXPECT_EQ(request(fd, ping.finish()), kStatusOK);
    close(fd);
}

TEST_F(ControlServerTest, FramingViolationClosesOnlyThatConnection) {
    int good = greeted();
    int bad = greeted();
    std::vector<std::uint8_t> lying(16, 0);
    // The header claims 400 bytes while the packet carries 16.
    FrameHeader h {400, static_cast<std::uint32_t>(Op::Ping), 9};
    std::memcpy(lying.data(), &h, sizeof(h));
    ASSERT_EQ(send(bad, lying.data(), lying.size(), 0), 16);
    EXPECT_TRUE(closedByServer(bad));

    // Here the header tells the true size, so the only rule broken is the limit, by one byte.
    std::vector<std::uint8_t> huge(kMaxMessageBytes + 1, 0);
    FrameHeader hh {static_cast<std::uint32_t>(huge.size()), static_cast<std::uint32_t>(Op::Ping), 9};
    std::memcpy(huge.data(), &hh, sizeof(hh));
    int bad2 = greeted();
    // The packet has to leave in a single send, which fails if it does not fit in the socket's
    // send buffer.
    int big = 1 << 20;
    setsockopt(bad2, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ASSERT_EQ(send(bad2, huge.data(), huge.size(), 0), static_cast<ssize_t>(huge.size()));
    EXPECT_TRUE(closedByServer(bad2));

    WireWriter ping(Op::Ping, 10);
    EXPECT_EQ(request(good, ping.finish()), kStatusOK);
    close(good);
    close(bad);
    close(bad2);
}

TEST_F(ControlServerTest, ClientThatNeverReadsIsDroppedWithoutStallingOthers) {
    int deaf = greeted();
    int live = greeted();
    // The live client asks for a flood of events to the others.
    WireWriter flood(Op::StopIO, 11);
    flood.put(std::uint32_t {0});
    ASSERT_EQ(sendFrame(live, flood.finish()), SendStatus::Sent);
    int replies = 0;
    // Skips anything that is not a reply. Each poll has its own 5 s limit, so a stalled server
    // ends the loop with replies at 0.
    for (;;) {
        pollfd p {live, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ReceivedFrame f;
        if (receiveFrame(live, f, false) != ReceiveStatus::Message) break;
        if (f.header.op == static_cast<std::uint32_t>(Op::Reply)) {
            ++replies;
            break;
        }
    }
    EXPECT_EQ(replies, 1);
    // The deaf client's outbox overflowed: it was dropped, and the server still answers.
    for (int i = 0; i < 100 && handler.closed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The session is closed on the server thread, so the loop above allows it up to 100 × 20 ms =
    // 2 s.
    EXPECT_GE(handler.closed.load(), 1);
    WireWriter ping(Op::Ping, 12);
    EXPECT_EQ(request(live, ping.finish()), kStatusOK);
    close(deaf);
    close(live);
}

TEST_F(ControlServerTest, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Let the other user reach the socket, to see the server's own check.
    chmod(dir.path().c_str(), 0755);
    chmod((dir / kControlSocketName).c_str(), 0777);
    // The child reports through its exit code alone: 3 for failing to change user, 4 for no
    // connection, 5 for receiving data, 0 for being refused. _exit skips the fixture's cleanup,
    // which belongs to the parent.
    pid_t child = fork();
    if (child == 0) {
        // Groups go first: once the uid is no longer root, the process may not change its gid.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::string path = (dir / kControlSocketName).string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(4);
        auto frame = hello();
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p {fd, POLLIN, 0};
        poll(&p, 1, 5000);
        char c;
        _exit(recv(fd, &c, 1, 0) <= 0 ? 0 : 5);  // closed without an answer
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vesk::audio
