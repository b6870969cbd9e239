/*
 * Opens a plain blocking socket, sends the request and reads until the server closes, then splits
 * the answer into status and raw body; failures come back as text in status.
 */
#pragma once
// One GET over loopback, as a test client makes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vesk::test {

struct HttpAnswer {
    std::string status;  // "200 OK", or what went wrong
    std::string body;
};

// One GET of an "http://127.0.0.1:<port>/..." URL (its query included).
inline HttpAnswer httpGet(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return {"bad url " + url, {}};
    const auto slash = url.find('/', prefix.size());
    const std::string port = url.substr(prefix.size(), slash - prefix.size());
    const std::string path = url.substr(slash);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {"connect failed", {}};
    }
    // Connection: close makes the server end the stream, which is what stops the receive loop
    // below; on a connection kept open it would wait on.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto lineEnd = response.find("\r\n");
    const auto headEnd = response.find("\r\n\r\n");
    if (lineEnd == std::string::npos || headEnd == std::string::npos) return {"no response", {}};
    // Skips the 9 characters of "HTTP/1.1 " and, before the body, the 4 of the blank line.
    return {response.substr(9, lineEnd - 9), response.substr(headEnd + 4)};
}

}  // namespace vesk::test
