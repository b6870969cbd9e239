/*
 * Exercises framed messages over a local socket pair, and the writer and reader of their payloads.
 * The well-formed frames are built with WireWriter, sent with sendFrame into one end and taken out
 * by receiveFrame at the other; malformed ones go in by a plain send, or straight to a WireReader
 * without a socket. Each test runs both ends on one thread, so a message has to fit in the
 * socket's buffer before anything reads it.
 */
#include "audioserver/ControlChannel.h"
#include "audioserver/Protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::audio {
namespace {

struct SocketPair {
    // SOCK_SEQPACKET keeps message boundaries, so one send is one receive. A constructor cannot
    // use ASSERT_EQ, which returns from the function.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2] = {-1, -1};
};

TEST(ControlChannelTest, FramesCarryLengthOpIdAndPayload) {
    SocketPair s;
    WireWriter w(Op::GetPropertyData, 42);
    w.putAddress({3, 0x6E737274, 0x676C6F62, 0}).put(std::uint32_t {8}).putValue({ValueKind::String, "VeskVirtualMic:0"});
    ASSERT_EQ(sendFrame(s.fd[0], w.finish()), SendStatus::Sent);

    ReceivedFrame f;
    ASSERT_EQ(receiveFrame(s.fd[1], f, false), ReceiveStatus::Message);
    EXPECT_EQ(f.header.length, w.size());
    EXPECT_EQ(f.header.op, static_cast<std::uint32_t>(Op::GetPropertyData));
    EXPECT_EQ(f.header.requestId, 42u);
    // Fields are read back in the order they were put: address, number, value.
    WireReader r(f.payload.data(), f.payload.size());
    auto a = r.getAddress();
    EXPECT_EQ(a.object, 3u);
    EXPECT_EQ(r.get<std::uint32_t>(), 8u);
    auto v = r.getValue();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(v.kind, ValueKind::String);
    EXPECT_EQ(v.bytes, "VeskVirtualMic:0");
    EXPECT_EQ(r.remaining(), 0u);
    // The socket itself is in blocking mode, so receiveFrame must return on an empty queue without
    // waiting.
    EXPECT_EQ(receiveFrame(s.fd[1], f, false), ReceiveStatus::WouldBlock);
}

TEST(ControlChannelTest, ShortAndMalformedPayloadsFailTheReader) {
    const std::uint8_t three[3] = {1, 2, 3};
    WireReader shortRead(three, sizeof(three));
    // A failed read also yields 0, which could be a real value; only ok() tells them apart.
    EXPECT_EQ(shortRead.get<std::uint32_t>(), 0u);
    EXPECT_FALSE(shortRead.ok());

    // A value whose length runs past the end, and one with an unknown kind.
    for (auto [kind, len] : {std::pair<std::uint32_t, std::uint32_t> {1, 100}, {7, 0}}) {
        // The buffer ends right after kind and length. The first case claims 100 bytes where none
        // follow; the second claims none, so only its kind, 7, can fail it.
        std::uint8_t buf[8];
        std::memcpy(buf, &kind, 4);
        std::memcpy(buf + 4, &len, 4);
        WireReader r(buf, sizeof(buf));
        r.getValue();
        EXPECT_FALSE(r.ok()) << kind << " " << len;
    }
}

TEST(ControlChannelTest, ViolationsAreReportedNotParsed) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> oversized(kMaxMessageBytes + 100, 0);
    // This length matches the bytes sent, leaving the cap as the reason to refuse the frame. The
    // next header claims 99 bytes in a message of 20.
    FrameHeader h {static_cast<std::uint32_t>(oversized.size()), 1, 1};
    std::memcpy(oversized.data(), &h, sizeof(h));
    std::vector<std::uint8_t> wrongLength(20, 0);
    FrameHeader w {99, 1, 1};
    std::memcpy(wrongLength.data(), &w, sizeof(w));
    const Case cases[] = {
        {"shorter than a header", {1, 2, 3, 4, 5}},
        {"length disagrees", wrongLength},
        {"over the cap", oversized},
    };
    for (const auto& c : cases) {
        SocketPair s;
        int big = 1 << 20;
        // A packet cannot be sent in pieces, so the oversized one needs a send buffer that holds
        // it whole.
        setsockopt(s.fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        ASSERT_EQ(send(s.fd[0], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size())) << c.what;
        ReceivedFrame f;
        EXPECT_EQ(receiveFrame(s.fd[1], f, false), ReceiveStatus::Violation) << c.what;
    }
}

TEST(ControlChannelTest, DescriptorTravelsWithItsMessageAndUnwantedOnesAreClosed) {
    SocketPair s;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    WireWriter w(Op::Reply, 7);
    w.put(std::int32_t {0});
    ASSERT_EQ(sendFrame(s.fd[0], w.finish(), pipeFds[1]), SendStatus::Sent);
    ReceivedFrame f;
    ASSERT_EQ(receiveFrame(s.fd[1], f, true), ReceiveStatus::Message);
    ASSERT_GE(f.fd, 0);
    // The flag belongs to the descriptor, not the pipe, and pipe() did not set it, so it must come
    // from the receiving side.
    EXPECT_NE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(write(f.fd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(pipeFds[0], &c, 1), 1);
    close(f.fd);

    // The server accepts no descriptors from clients: it closes them and reads on.
    ASSERT_EQ(sendFrame(s.fd[0], w.finish(), pipeFds[1]), SendStatus::Sent);
    // The queued message still holds its own reference to the write end, so after this close only
    // the receiver could keep the pipe open.
    close(pipeFds[1]);
    ASSERT_EQ(receiveFrame(s.fd[1], f, false), ReceiveStatus::Message);
    // The same f held a descriptor from the first message, so the old number must be overwritten.
    EXPECT_EQ(f.fd, -1);
    // End of file needs the last write end gone; with one left open this read would block instead
    // of returning.
    EXPECT_EQ(read(pipeFds[0], &c, 1), 0) << "every write end is closed";
    close(pipeFds[0]);
}

TEST(ControlChannelTest, ClosedPeerIsSeenOnBothDirections) {
    int fd[2];
    // No SocketPair here: its destructor would close the first end a second time.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0);
    close(fd[0]);
    ReceivedFrame f;
    EXPECT_EQ(receiveFrame(fd[1], f, false), ReceiveStatus::Closed);
    WireWriter w(Op::Ping, 1);
    EXPECT_EQ(sendFrame(fd[1], w.finish()), SendStatus::Closed);  // no SIGPIPE
    close(fd[1]);
}

TEST(ControlChannelTest, StringSelectorsAreKnownOnBothSides) {
    // The first character sits in the highest byte: 6C 6E 61 6D reads 'l' 'n' 'a' 'm'. The space
    // in 'uid ' counts, which keeps it apart from 'uidd'.
    EXPECT_TRUE(isStringValuedSelector(0x6C6E616D));    // 'lnam'
    EXPECT_TRUE(isStringValuedSelector(0x75696420));    // 'uid '
    EXPECT_FALSE(isStringValuedSelector(0x6E737274));   // 'nsrt'
    EXPECT_TRUE(isStringQualifiedSelector(0x75696464)); // 'uidd'
    EXPECT_FALSE(isStringQualifiedSelector(0x64657623)); // 'dev#'
    EXPECT_EQ(fourCCText(0x6E737274), "nsrt");
}

}  // namespace
}  // namespace vesk::audio
