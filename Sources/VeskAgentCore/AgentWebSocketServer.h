#pragma once
#include "JSONValue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::dispatch {
class Clock;
class DispatchQueue;
}  // namespace vesk::dispatch

namespace vesk::agent {

// The interface's WebSocket endpoint on loopback. A client is admitted only after its first
// message, {"op":"hello","token":...}, presents the per-launch token; every later message goes to
// the request handler on the server's serial queue and its replies go back in order. One client
// is admitted at a time: a newcomer replaces it only once its own hello has succeeded.
//
// Threads: one I/O thread owns the sockets; the serial queue owns who is connected and admitted
// and is the only place the request handler runs. push and stop may be called from any thread and
// only post to the queue, so a handler that waits on another thread which pushes cannot deadlock.
class AgentWebSocketServer {
public:
    // Turns one request into its ordered replies (possibly none). Called on the server's queue
    // only, one request at a time.
    using RequestHandler = std::function<std::vector<JSONValue>(const JSONValue& request)>;
    using ReadyHandler = std::function<void(std::uint16_t port)>;

    struct Options {
        // The agent's own HTTP port: a browser may open the socket only from
        // http://127.0.0.1:<httpPort> or http://localhost:<httpPort>. Clients that send no Origin
        // (no browser does that) are not browsers and are let through to the token check.
        std::uint16_t httpPort = 0;
        // Largest message before and after the hello; larger ones close the connection.
        std::size_t maxPreLoginMessageBytes = 4 * 1024;
        std::size_t maxMessageBytes = 1024 * 1024;
        // Deepest nesting a message may have before the hello (a hello is one flat object).
        std::size_t maxPreLoginDepth = 4;
        // Time from the TCP accept to a good hello; a connection still waiting then is closed.
        std::chrono::nanoseconds helloTimeout = std::chrono::seconds(10);
        // Connections not yet admitted; a newcomer beyond them closes the oldest one that has
        // waited a quarter of a second since connecting with no hello on its way, else one whose
        // first message was no hello. Younger ones, logins under way, are let in up to four times
        // this many before the oldest one with no hello on its way goes regardless; past that,
        // with a hello on its way in every one, the newcomer is closed.
        std::size_t maxPendingConnections = 8;
        // Open connections of every kind (admitted, waiting, closing). At the cap accepting
        // pauses and newcomers wait in the kernel's listen queue. Keep it above four times
        // maxPendingConnections.
        std::size_t maxConnections = 64;
        // A client that does not read its replies and pushes is dropped once this much waits.
        std::size_t maxOutboxMessages = 4096;
        std::size_t maxOutboxBytes = 16 * 1024 * 1024;
        // The queue's clock (the hello timeout follows it); the system clock when null.
        std::shared_ptr<dispatch::Clock> clock;
    };

    static constexpr std::uint16_t defaultPort = 17655;

    AgentWebSocketServer(RequestHandler router, std::string token);
    AgentWebSocketServer(RequestHandler router, std::string token, Options options);
    // Closes every connection and the listener and waits for the work already running on the
    // queue, so the handler is never called after this returns.
    ~AgentWebSocketServer();
    AgentWebSocketServer(const AgentWebSocketServer&) = delete;
    AgentWebSocketServer& operator=(const AgentWebSocketServer&) = delete;

    // Listens on 127.0.0.1:preferredPort, or on a port the system chooses when that one cannot be
    // bound. False when neither works. onReady gets the port on the queue, once. Call once.
    bool start(std::uint16_t preferredPort, ReadyHandler onReady);
    // Closes the client and the listener. Returns at once; the closing happens on the queue.
    void stop();
    // Sends one message to the admitted client, if any; dropped otherwise. Returns at once.
    void push(const JSONValue& value);

    // The serial queue every request runs on.
    const std::shared_ptr<dispatch::DispatchQueue>& queue() const;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

}  // namespace vesk::agent
