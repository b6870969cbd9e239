#pragma once
// A real WebSocket client (Beast) and a server harness for the interface WebSocket tests.
#include "AgentWebSocketServer.h"
#include "Clock.h"
#include "DispatchQueue.h"
#include "JSONValue.h"
#include "Log.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent::testing {

using namespace std::chrono_literals;

// A real WebSocket client (Beast underneath, compiled once in AgentWebSocketTestClient.cpp).
class WsClient {
public:
    // Connects and upgrades; ok() tells whether the server accepted the upgrade.
    explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                      std::chrono::milliseconds timeout = 5s);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool ok() const;

    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    void sendJSON(const JSONValue& value) { sendText(value.jsonString()); }

    // The next message; none when the connection closed or nothing came in time (the client is
    // unusable afterwards).
    std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);

    std::optional<JSONValue> readJSON(std::chrono::milliseconds timeout = 5s) {
        auto text = read(timeout);
        if (!text) return std::nullopt;
        return JSONValue::parse(*text);
    }

    // True when the server closes the connection within the time (messages before it are skipped).
    bool closedWithin(std::chrono::milliseconds timeout = 5s);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
    return message && *message == JSONValue(JSONValue::Object{
                                      {"op", "error"}, {"code", "ERR_UNAUTHORIZED"}, {"message", "wrong or missing token"}});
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
