// push and stop from other threads while requests run on the server's queue.
#include "AgentWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace vesk::agent::testing {
namespace {

// Runs pushes from four threads and from a worker inside the request handler against one admitted
// client, then stops the server under continued pushing. Every push carries its source and a
// running number, so the reading loop can check the order within each source while the sources mix
// freely. The server must be started and the client admitted before the threads are let go.
TEST(AgentWebSocketConcurrencyTest, PushesFromOtherThreadsArriveInOrderAndNeverBlockTheQueue) {
    constexpr int pushers = 4;
    constexpr int perPusher = 300;
    constexpr int fromHandler = 50;
    // The router's handler waits on a worker that pushes, as the microphone-test service does:
    // a push that waited for the queue would never return.
    AgentWebSocketServer* serverForHandler = nullptr;
    auto handler = [&serverForHandler](const JSONValue& request) -> std::vector<JSONValue> {
        std::thread worker([&] {
            for (int i = 0; i < fromHandler; ++i) {
                serverForHandler->push(JSONValue(JSONValue::Object{{"op", "event"}, {"source", "handler"}, {"seq", i}}));
            }
        });
        worker.join();
        return {JSONValue(JSONValue::Object{{"op", "setAck"}, {"ok", true},
                                            {"requestId", request.valueAtPath("requestId").value_or(JSONValue())}})};
    };
    keepLogsPrivate();
    AgentWebSocketServer server(handler, testToken);
    // Set before start, because the handler reads the pointer through a reference as soon as a
    // request is served.
    serverForHandler = &server;
    std::promise<std::uint16_t> ready;
    ASSERT_TRUE(server.start(0, [&](std::uint16_t port) { ready.set_value(port); }));
    WsClient client(ready.get_future().get());
    client.sendJSON(hello());
    ASSERT_TRUE(isHelloAck(client.readJSON()));

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < pushers; ++p) {
        // p is captured by value: the loop changes it while the threads already run.
        threads.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perPusher; ++i) {
                server.push(JSONValue(JSONValue::Object{{"op", "event"}, {"source", std::to_string(p)}, {"seq", i}}));
            }
        });
    }
    go = true;
    client.sendJSON(request("micTest", 1));

    // The next number due from each source. A source seen first starts at 0, so source "2" must
    // send 0, 1, 2 and so on, whatever comes between.
    std::map<std::string, int> next;
    bool acked = false;
    int received = 0;
    const int expected = pushers * perPusher + fromHandler;
    // Waits for all 4 * 300 + 50 = 1250 pushes and the reply, which may arrive between the pushes
    // of the other threads.
    while (received < expected || !acked) {
        auto message = client.readJSON(10s);
        ASSERT_TRUE(message) << "after " << received << " pushes";
        if (message->valueAtPath("op") == JSONValue("setAck")) {
            acked = true;
            continue;
        }
        const std::string source = *message->valueAtPath("source")->stringIf();
        EXPECT_EQ(message->valueAtPath("seq"), JSONValue(next[source]++)) << source;
        ++received;
    }
    for (auto& thread : threads) thread.join();

    // stop from one thread while others keep pushing: the client is closed, nothing crashes.
    std::atomic<bool> pushing{true};
    std::thread late([&] {
        while (pushing.load()) server.push(JSONValue(JSONValue::Object{{"op", "event"}}));
    });
    std::thread stopper([&] { server.stop(); });
    stopper.join();
    EXPECT_TRUE(client.closedWithin(10s));
    // Cleared only after the close is seen, so pushes also hit a server that has already stopped.
    pushing = false;
    late.join();
}

}  // namespace
}  // namespace vesk::agent::testing
