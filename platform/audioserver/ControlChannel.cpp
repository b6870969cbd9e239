/*
 * Moves one framed message at a time over a Unix socket, with at most one descriptor alongside it.
 * Both functions rely on the socket keeping message boundaries: one recvmsg or sendmsg is one
 * whole frame, and nothing is reassembled. Receiving checks the size, the ancillary data and the
 * header's length before the caller gets a payload or descriptor. The receiver owns what lands in
 * out.fd, while sendFrame leaves the descriptor it is given open for its caller to close.
 */
#include "audioserver/ControlChannel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::audio {

ReceiveStatus receiveFrame(int socket, ReceivedFrame& out, bool acceptDescriptor) {
    out.payload.clear();
    out.fd = -1;
    // One byte more than the cap, so that an oversized message shows as truncated.
    thread_local std::vector<std::uint8_t> buffer(kMaxMessageBytes + 1);
    iovec iov {buffer.data(), buffer.size()};
    // Room for four descriptors, more than are accepted, so that surplus ones arrive and can be
    // closed here. A fifth sets MSG_CTRUNC and the message is refused.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n;
    do {
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveStatus::WouldBlock;
        if (errno == ECONNRESET) return ReceiveStatus::Closed;
        return ReceiveStatus::Error;
    }
    if (n == 0) return ReceiveStatus::Closed;

    int received = -1;
    bool extraDescriptors = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the aligned header too: two descriptors leave 8 bytes after it, so count
        // is 2.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (received < 0 && acceptDescriptor) {
                received = fd;
            } else {
                extraDescriptors = true;
                close(fd);
            }
        }
    }
    auto fail = [&](ReceiveStatus s) {
        if (received >= 0) close(received);
        return s;
    };
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(n) > kMaxMessageBytes)
        return fail(ReceiveStatus::Violation);
    // A caller that wants no descriptor still gets the frame, its strays already closed; one that
    // accepts a descriptor gets a Violation when a second comes.
    if (extraDescriptors && acceptDescriptor) return fail(ReceiveStatus::Violation);
    if (static_cast<std::size_t>(n) < sizeof(FrameHeader)) return fail(ReceiveStatus::Violation);
    std::memcpy(&out.header, buffer.data(), sizeof(FrameHeader));
    // The header's length covers the header itself as well as the payload, so it must equal the
    // byte count received.
    if (out.header.length != static_cast<std::uint32_t>(n)) return fail(ReceiveStatus::Violation);
    out.payload.assign(buffer.begin() + sizeof(FrameHeader), buffer.begin() + n);
    out.fd = received;
    return ReceiveStatus::Message;
}

SendStatus sendFrame(int socket, const std::uint8_t* data, std::size_t size, int descriptor, bool nonBlocking) {
    iovec iov {const_cast<std::uint8_t*>(data), size};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
    ssize_t n;
    do {
        n = sendmsg(socket, &msg, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::WouldBlock;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return SendStatus::Closed;
        return SendStatus::Error;
    }
    // A short count is an Error: the rest could not be sent later as part of the same message.
    return static_cast<std::size_t>(n) == size ? SendStatus::Sent : SendStatus::Error;
}

}  // namespace vesk::audio
