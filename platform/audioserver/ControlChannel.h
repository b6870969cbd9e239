#pragma once
#include "audioserver/Protocol.h"

#include <cstdint>
#include <vector>

namespace vesk::audio {

struct ReceivedFrame {
    FrameHeader header {};
    std::vector<std::uint8_t> payload;
    int fd = -1;  // a descriptor passed with the message, owned by the receiver
};

enum class ReceiveStatus {
    Message,     // a whole, well-formed frame
    WouldBlock,  // nothing to read on a non-blocking socket
    Closed,      // the peer has gone
    Violation,   // oversized, shorter than a header, or a length that disagrees: close the connection
    Error,
};

// Reads one message. Descriptors arrive close-on-exec; one the caller did not ask for is closed.
ReceiveStatus receiveFrame(int socket, ReceivedFrame& out, bool acceptDescriptor);

enum class SendStatus { Sent, WouldBlock, Closed, Error };

// Sends one whole message, optionally with a descriptor, without raising SIGPIPE.
SendStatus sendFrame(int socket, const std::uint8_t* data, std::size_t size, int descriptor, bool nonBlocking);

inline SendStatus sendFrame(int socket, const std::vector<std::uint8_t>& frame, int descriptor = -1,
                            bool nonBlocking = false) {
    return sendFrame(socket, frame.data(), frame.size(), descriptor, nonBlocking);
}

}  // namespace vesk::audio
