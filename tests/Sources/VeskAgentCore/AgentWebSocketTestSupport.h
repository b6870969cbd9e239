#pragma once
// A real WebSocket client (Beast) and a server harness for the interface WebSocket tests.
#include "AgentWebSocketServer.h"
#include "Clock.h"
#include "DispatchQueue.h"
#include "JSONValue.h"
#include "Log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class WsClient {
public:
    // Connects and upgrades; ok() tells whether the server accepted the upgrade.
    explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                      std::chrono::milliseconds timeout = 5s)
        : ws_(io_) {
        boost::system::error_code ec;
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) return;
        if (origin) {
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& request) { request.set(beast::http::field::origin, *origin); }));
        }
        ok_ = !run([&](auto handler) { ws_.async_handshake("127.0.0.1", "/", handler); }, timeout);
    }

    bool ok() const { return ok_; }

    void sendText(const std::string& text) { send(text, false); }
    void sendBinary(const std::string& bytes) { send(bytes, true); }
    void sendJSON(const JSONValue& value) { sendText(value.jsonString()); }

    // The next message; none when the connection closed or nothing came in time (the client is
    // unusable afterwards).
    std::optional<std::string> read(std::chrono::milliseconds timeout = 5s) {
        if (!ok_) return std::nullopt;
        beast::flat_buffer buffer;
        if (run([&](auto handler) { ws_.async_read(buffer, handler); }, timeout)) {
            ok_ = false;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }

    std::optional<JSONValue> readJSON(std::chrono::milliseconds timeout = 5s) {
        auto text = read(timeout);
        if (!text) return std::nullopt;
        return JSONValue::parse(*text);
    }

    // True when the server closes the connection within the time (messages before it are skipped).
    bool closedWithin(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            beast::flat_buffer buffer;
            bool timedOut = false;
            const auto error = run([&](auto handler) { ws_.async_read(buffer, handler); }, left, &timedOut);
            if (error) {
                ok_ = false;
                return !timedOut;
            }
        }
    }

private:
    void send(const std::string& bytes, bool binary) {
        ws_.binary(binary);
        boost::system::error_code ec;
        ws_.write(asio::buffer(bytes), ec);
    }

    // Runs one asynchronous operation to its end or the timeout (then the socket is closed).
    template <class Start>
    boost::system::error_code run(Start start, std::chrono::milliseconds timeout, bool* timedOut = nullptr) {
        std::optional<boost::system::error_code> result;
        start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
        io_.restart();
        io_.run_for(timeout);
        if (result) return *result;
        if (timedOut) *timedOut = true;
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
        io_.restart();
        io_.run();
        return asio::error::timed_out;
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    bool ok_ = false;
};

// Records every request the server hands over and answers by a table set by the test.
class RecordingRouter {
public:
    AgentWebSocketServer::RequestHandler handler() {
        return [this](const JSONValue& request) { return handle(request); };
    }

    std::vector<JSONValue> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Default answer: one {"op":"setAck","ok":true,"requestId":...}; "triple" gives three
    // numbered replies; "silent" none.
    std::vector<JSONValue> handle(const JSONValue& request) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const auto op = request.valueAtPath("op");
        const auto id = request.valueAtPath("requestId").value_or(JSONValue());
        if (op && op->stringIf() && *op->stringIf() == "silent") return {};
        if (op && op->stringIf() && *op->stringIf() == "triple") {
            std::vector<JSONValue> replies;
            for (int i = 0; i < 3; ++i) {
                replies.emplace_back(JSONValue::Object{{"op", "part"}, {"index", i}, {"requestId", id}});
            }
            return replies;
        }
        return {JSONValue(JSONValue::Object{{"op", "setAck"}, {"ok", true}, {"requestId", id}})};
    }

private:
    mutable std::mutex mutex_;
    std::vector<JSONValue> requests_;
};

inline const std::string testToken = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

inline JSONValue hello(JSONValue token = JSONValue(testToken)) {
    return JSONValue(JSONValue::Object{{"op", "hello"}, {"token", std::move(token)}});
}

inline JSONValue request(const char* op, double id) {
    return JSONValue(JSONValue::Object{{"op", op}, {"requestId", id}});
}

inline bool isHelloAck(const std::optional<JSONValue>& message) {
    return message && *message == JSONValue(JSONValue::Object{{"op", "helloAck"}, {"ok", true}});
}

inline bool isRefusal(const std::optional<JSONValue>& message) {
    return message && *message == JSONValue(JSONValue::Object{{"op", "error"}, {"code", "ERR_UNAUTHORIZED"}});
}

// Log lines of the server go to a private folder and nowhere else.
class DiscardingSink final : public SystemLogSink {
public:
    void write(Type, std::string_view) override {}
};

inline void keepLogsPrivate() {
    static const bool once = [] {
        Log::setSystemLogSink(std::make_shared<DiscardingSink>());
        Log::setLogDir(std::filesystem::temp_directory_path() /
                       ("vesk-websocket-test-" + std::to_string(::getpid())));
        return true;
    }();
    (void)once;
}

// A started server on a port the system chooses.
struct ServerHarness {
    explicit ServerHarness(AgentWebSocketServer::Options options = {}, std::uint16_t preferredPort = 0) {
        keepLogsPrivate();
        server = std::make_unique<AgentWebSocketServer>(router.handler(), testToken, std::move(options));
        std::promise<std::uint16_t> ready;
        started = server->start(preferredPort, [&ready](std::uint16_t p) { ready.set_value(p); });
        if (started) port = ready.get_future().get();
    }

    // A client that passed the hello.
    std::unique_ptr<WsClient> admittedClient() {
        auto client = std::make_unique<WsClient>(port);
        client->sendJSON(hello());
        if (!isHelloAck(client->readJSON())) return nullptr;
        return client;
    }

    // Returns once everything queued on the server's queue so far has run.
    void drain() {
        server->queue()->sync([] {});
    }

    RecordingRouter router;
    std::unique_ptr<AgentWebSocketServer> server;
    bool started = false;
    std::uint16_t port = 0;
};

}  // namespace vesk::agent::testing
