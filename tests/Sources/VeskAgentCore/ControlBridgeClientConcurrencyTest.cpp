/*
 * Runs the client on the real clock against a FakeEngine and calls disconnect() at a different
 * moment each round, so that it lands at varying points of the work in progress. The first test
 * aims at the connection attempt, the second at a session whose socket is busy in both directions.
 * Each round makes a fresh client against the same engine, so the engine must see the old
 * connection gone before the next round starts.
 */
#include "ControlBridgeClient.h"
#include "FakeEngine.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using vesk::agent::ControlBridgeClient;
using vesk::test::eventually;
using vesk::test::FakeEngine;

// disconnect() racing a connection attempt, and a close racing the reader: after either, no
// connection may stay open and no completion may be lost or doubled.
TEST(BridgeClientRaces, DisconnectDuringConnectLeavesNoLiveConnection) {
    vesk::test::TempDir dir("vesk-bridge-race");
    const std::string path = (dir / "engine.sock").string();
    FakeEngine engine(path);
    for (int round = 0; round < 100; ++round) {
        auto client = ControlBridgeClient::create(path, 5.0, 5.0, 15.0);
        client->connect({}, {}, 0, 1.0);
        // Every third round closes at once; the others wait 7 µs per round, up to 686 µs in round
        // 98.
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 7));
        client->disconnect();
        // Gives an attempt still under way time to finish, so a state wrongly set after the close
        // would show.
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(client->state(), ControlBridgeClient::State::disconnected);
        ASSERT_TRUE(eventually([&] { return !engine.clientConnected(); }, 5s)) << "round " << round;
    }
}

TEST(BridgeClientRaces, CloseDuringReadsAndRequestsAnswersEveryCompletionOnce) {
    vesk::test::TempDir dir("vesk-bridge-race");
    const std::string path = (dir / "engine.sock").string();
    FakeEngine engine(path);
    for (int round = 0; round < 20; ++round) {
        auto client = ControlBridgeClient::create(path, 5.0, 5.0, 15.0);
        // The callbacks may outlive the client by a moment on its reader thread: they own what they touch.
        auto events = std::make_shared<std::atomic<int>>(0);
        client->connect([events](const std::string&, const vesk::agent::JSONValue&) { ++*events; }, {}, 0, 0.25);
        ASSERT_TRUE(eventually([&] { return client->state() == ControlBridgeClient::State::established; }));
        auto answered = std::make_shared<std::atomic<int>>(0);
        std::thread spammer([&] {
            for (int i = 0; i < 200; ++i) engine.writeRaw(R"({"type":"event","name":"runtimeParams","payload":{}})" "\n");
        });
        std::thread requester([&] {
            // Requests made after the close count too: they must be answered with an error, not
            // dropped.
            for (int i = 0; i < 50; ++i) client->set("/p", i, [answered](const vesk::agent::ControlResult&) { ++*answered; });
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        client->disconnect();
        spammer.join();
        requester.join();
        // Read with no further wait: once both threads are joined, all 50 completions must have
        // run, and none twice.
        EXPECT_EQ(answered->load(), 50) << "round " << round;
        client.reset();
        ASSERT_TRUE(eventually([&] { return !engine.clientConnected(); }, 5s));
    }
}
