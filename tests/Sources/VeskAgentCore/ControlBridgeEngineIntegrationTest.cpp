/*
 * Drives the bridge client and the change coalescer against a running engine process, from a first
 * session through a kill to a second session on the same socket path. Asynchronous calls become
 * blocking ones through a helper, while progress in the background is polled with a deadline. The
 * steps build on each other and cannot be reordered: the ceiling written through the coalescer is
 * the value the restarted engine must no longer report.
 */
#include "ApoBridgeCoalescer.h"
#include "ControlBridgeClient.h"
#include "EngineHarness.h"
#include "FakeEngine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

using namespace std::chrono_literals;
using vesk::agent::ApoBridgeCoalescer;
using vesk::agent::Change;
using vesk::agent::ControlBridgeClient;
using vesk::agent::ControlResult;
using vesk::agent::JSONValue;
using vesk::test::eventually;

namespace {

// Turns a call with a completion into a blocking one. The promise is shared with the completion,
// because that may still run after the 20 second limit, when this frame is gone. It must run at
// most once, since a second set_value throws.
ControlResult await(const std::function<void(ControlBridgeClient::Completion)>& call) {
    auto promise = std::make_shared<std::promise<ControlResult>>();
    auto future = promise->get_future();
    call([promise](const ControlResult& r) { promise->set_value(r); });
    if (future.wait_for(20s) != std::future_status::ready) return ControlResult::Err("TEST", "no completion");
    return future.get();
}

}  // namespace

// The bridge against the real engine: handshake, requests, events, and a new session after the
// engine is killed and started again on the same path.
TEST(BridgeAgainstEngine, RequestsEventsAndReconnectionAfterTheEngineRestarts) {
    vesk::test::TempDir dir("vesk-bridge-engine");
    auto engine = std::make_unique<vesk::test::RunningEngine>(dir);
    std::atomic<int> runtimeEvents{0};  // declared first: the client's callbacks use them to its end
    std::atomic<int> sessions{0};
    auto client = ControlBridgeClient::create(engine->socketPath, 5.0, 5.0, 15.0);
    client->setOnEstablished([&] { ++sessions; });
    client->connect(
        [&](const std::string& name, const JSONValue& payload) {
            if (name == "runtimeParams" && payload.objectIf() != nullptr) ++runtimeEvents;
        },
        {}, 0, 0.25);
    ASSERT_TRUE(eventually([&] { return client->state() == ControlBridgeClient::State::established; }, 20s));

    EXPECT_EQ(await([&](auto done) { client->set("/profiles/Default/compressor/ratio", 2.5, done); }),
              ControlResult::Ok(2.5));
    EXPECT_EQ(await([&](auto done) { client->get("/profiles/Default/compressor/ratio", done); }),
              ControlResult::Ok(2.5));
    const auto bad = await([&](auto done) { client->set("/profiles/Default", 1, done); });
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.errorCode, "ERR_BAD_PATH");
    EXPECT_TRUE(eventually([&] { return runtimeEvents.load() >= 3; }, 20s)) << "runtimeParams reach onEvent";

    // Batches through the coalescer: many changes, one request, the last values held.
    auto coalescer = ApoBridgeCoalescer::create(0.06, [client](const std::vector<Change>& batch, auto done) {
        client->setBatch(batch, done);
    });
    // All 21 changes name the same path, so only the last may survive: i = 20 gives -20 * 0.1 =
    // -2.0, the value read back below.
    for (int i = 0; i <= 20; ++i) coalescer->enqueue({{"/profiles/Default/limiter/ceiling_db", -i * 0.1}});
    const long before = client->successCount();
    EXPECT_TRUE(await([&](auto done) { coalescer->flushAndWait(done); }).ok);
    EXPECT_EQ(client->successCount(), before + 1);
    EXPECT_EQ(await([&](auto done) { client->get("/profiles/Default/limiter/ceiling_db", done); }),
              ControlResult::Ok(-2.0));

    // Killed: pending requests fail, the state drops, and a new engine on the path is found.
    const std::string path = engine->socketPath;
    // SIGKILL gives the engine no chance to clean up after itself, so the test removes the socket
    // file before the next start.
    engine->process.signal(SIGKILL);
    engine.reset();
    ASSERT_TRUE(eventually([&] { return client->state() == ControlBridgeClient::State::disconnected; }, 20s));
    EXPECT_EQ(await([&](auto done) { client->get("/x", done); }).errorCode, "ERR_NOT_READY");
    ::unlink(path.c_str());
    engine = std::make_unique<vesk::test::RunningEngine>(dir);
    // Counting sessions, not reading the state, proves that a second session was established.
    ASSERT_TRUE(eventually([&] { return sessions.load() == 2; }, 30s));
    EXPECT_GE(client->reconnectCount(), 1);
    const auto fresh = await([&](auto done) { client->get("/profiles/Default/limiter/ceiling_db", done); });
    EXPECT_NE(fresh.errorCode, "ERR_NOT_READY") << "the request reached the new engine";
    EXPECT_NE(fresh, ControlResult::Ok(-2.0)) << "a fresh engine holds nothing until the profile is pushed again";
    client->disconnect();
}
