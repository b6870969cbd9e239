#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::agent {

// Serves the web interface's folders and the microphone-test recordings to the application's web
// view: HTTP/1.1 GET and HEAD on 127.0.0.1 only, one request per connection, every connection
// closed after its response. All accepts, reads, file reads and writes run on the server's own
// thread, one event at a time.
//
// Only files inside a served folder are reachable: request paths are appended piece by piece
// (empty pieces skipped, escapes decoded and bad ones refused, "." and ".." pieces refused), and the
// file must still lie inside the folder once links are resolved. The Host header must name this
// server's loopback address and port, so a page reaching the port through a rebound DNS name is
// refused. Connections are capped (a newcomer closes the oldest idle one: a head trickling in, an
// answer its peer does not read, or an answer written to a peer that sends nothing more; it waits
// while none is), each must deliver its head within a time limit, and accepting pauses briefly
// when the process runs out of descriptors.
class StaticHTTPServer {
public:
    // A folder served under the first segment of the path (such as "ui"; empty: the whole path).
    struct Mount {
        std::string prefix;
        std::filesystem::path dir;
    };
    // A folder served under a raw path prefix (such as "/mictest/"); aliases are tried before mounts.
    // With a key, only requests whose query carries "key=<key>" are served (403 otherwise): loopback
    // is open to every local user, and the key is handed only to the logged-in interface.
    struct Alias {
        std::string prefix;
        std::filesystem::path dir;
        std::string key = {};
    };
    struct Options {
        // From accept to the last byte of the response.
        std::chrono::milliseconds requestTimeout {10000};
        // Open connections. At the cap a newcomer closes the oldest idle one: part of a head with
        // nothing more waiting, nothing at all half a second after connecting, an answer that has
        // not moved for 200 ms, or an answer written whole. A request that has arrived is read and
        // answered, never closed for it.
        std::size_t maxConnections = 32;
        // Wait before accepting again when accept failed for lack of descriptors or memory.
        std::chrono::milliseconds acceptBackoff {100};
    };
    // One resolved answer.
    struct Response {
        std::string status;  // "200 OK", "403 Forbidden", "404 Not Found", "405 Method Not Allowed"
        std::string contentType;
        std::string body;
        friend bool operator==(const Response&, const Response&) = default;
    };

    static constexpr std::size_t kMaxHeadBytes = 1048576;

    StaticHTTPServer(std::vector<Mount> mounts, std::string defaultPrefix, std::vector<Alias> aliases,
                     Options options);
    StaticHTTPServer(std::vector<Mount> mounts, std::string defaultPrefix, std::vector<Alias> aliases)
        : StaticHTTPServer(std::move(mounts), std::move(defaultPrefix), std::move(aliases), Options {}) {}
    // One folder serving every path.
    explicit StaticHTTPServer(const std::filesystem::path& rootDir);
    ~StaticHTTPServer();
    StaticHTTPServer(const StaticHTTPServer&) = delete;
    StaticHTTPServer& operator=(const StaticHTTPServer&) = delete;

    // Listens on 127.0.0.1 at a port the system chooses; onReady gets the port on the server's
    // thread. False when the listener cannot be made (or the server was already started).
    bool start(std::function<void(std::uint16_t port)> onReady);
    // Stops listening. Connections under way finish on their own.
    void stop();

    // The answer to a request path and its query (the text after "?"), as a GET would get it.
    Response resolve(std::string_view path, std::string_view query = {}) const;
    // The complete response bytes to one request head (the bytes before its blank line), for a
    // server listening on `port`.
    std::string respond(std::string_view head, std::uint16_t port) const;

    static std::string contentType(std::string_view fileName);
    static std::string serialize(const Response& response, bool includeBody);

private:
    struct Route {
        const Mount* mount;
        std::string relative;
    };
    std::optional<Route> route(std::string_view path) const;
    Response resolveAlias(std::string_view path, std::string_view query, const Alias& alias) const;

    struct Listener;
    class Connection;

    const std::vector<Mount> mounts_;
    const std::vector<Alias> aliases_;
    const std::string defaultPrefix_;
    const Options options_;
    std::shared_ptr<Listener> listener_;
    std::thread thread_;
};

}  // namespace vesk::agent
