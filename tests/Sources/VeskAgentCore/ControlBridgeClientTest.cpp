/*
 * Tests the client against a FakeEngine listening on a socket in a temporary directory. Timeouts,
 * pings and retries follow a ManualClock that moves only when a test calls advance(), while socket
 * traffic runs in real time on other threads and is awaited with eventually() or waitFor(). The
 * engine's script decides how each message is answered, and Results gathers the completions in
 * order of arrival. A typical test starts the engine, connects, waits for the established state,
 * then sends requests or moves the clock and compares results, counters and the messages the
 * engine received.
 */
#include "ControlBridgeClient.h"
#include "FakeEngine.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

using namespace std::chrono_literals;
using vesk::agent::Change;
using vesk::agent::ControlBridgeClient;
using vesk::agent::ControlResult;
using vesk::agent::JSONValue;
using vesk::test::eventually;
using vesk::test::FakeEngine;
using State = ControlBridgeClient::State;

namespace {

// A message whose type is missing or not text gives "", which matches none of the types the tests
// look for.
std::string typeOf(const JSONValue& message) {
    return message.valueAtPath("type").value_or(JSONValue()).asString().value_or("");
}

std::size_t countType(const std::vector<JSONValue>& messages, const std::string& type) {
    std::size_t n = 0;
    for (const auto& m : messages) n += typeOf(m) == type;
    return n;
}

// Collects completions, which may arrive on any of the client's threads.
struct Results {
    std::mutex mutex;
    std::vector<ControlResult> list;
    // The completion keeps a plain pointer to this object, so a Results must outlive each request
    // it was handed to.
    ControlBridgeClient::Completion record() {
        return [this](const ControlResult& result) {
            std::lock_guard<std::mutex> guard(mutex);
            list.push_back(result);
        };
    }
    std::size_t size() {
        std::lock_guard<std::mutex> guard(mutex);
        return list.size();
    }
    // Returns a copy taken under the lock, since a later push_back may move the list's elements.
    // An index past the end throws.
    ControlResult at(std::size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return list.at(i);
    }
};

class BridgeClientTest : public ::testing::Test {
protected:
    vesk::test::TempDir dir{"vesk-bridge"};
    std::shared_ptr<vesk::dispatch::ManualClock> clock = std::make_shared<vesk::dispatch::ManualClock>();
    std::string socketPath = (dir / "engine.sock").string();
    Results results;  // outlives the client, whose teardown answers what is still pending
    std::unique_ptr<FakeEngine> engine;
    std::shared_ptr<ControlBridgeClient> client;
    std::mutex eventMutex;
    std::vector<std::pair<std::string, JSONValue>> events;
    std::atomic<int> readyCalls{0};
    std::atomic<int> establishedCalls{0};

    // Kept apart from connecting, so that a test can let the client try while nothing listens on
    // the path.
    void startEngine(FakeEngine::Script script = {}) { engine = std::make_unique<FakeEngine>(socketPath, std::move(script)); }

    // The handlers are set before connect(), so the first session's changes are not missed. A
    // failed ready call adds 100 rather than 1, so readyCalls == 1 proves exactly one call, and a
    // successful one.
    void connectClient(double retryDelay = 1.0, std::function<void(State)> onStatus = {}) {
        client = ControlBridgeClient::create(socketPath, 5.0, 5.0, 15.0, clock);
        client->setOnEstablished([this] { ++establishedCalls; });
        client->setOnStatusChange(std::move(onStatus));
        client->connect(
            [this](const std::string& name, const JSONValue& payload) {
                std::lock_guard<std::mutex> guard(eventMutex);
                events.emplace_back(name, payload);
            },
            [this](bool ok) { readyCalls += ok ? 1 : 100; }, 0, retryDelay);
    }
    bool established() {
        return eventually([&] { return client->state() == State::established; });
    }
    // Advances the manual clock in small steps so that chained timers (retry, then connect) run.
    void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 100ms) {
        // A total that is no multiple of the step is rounded up: 250 ms in steps of 100 moves the
        // clock 300 ms. The short real sleep lets the client's threads act on one step before the
        // next.
        for (auto done = 0ms; done < total; done += step) {
            clock->advance(step);
            std::this_thread::sleep_for(1ms);
        }
    }
    // The client goes first, because its handlers use the event list and counters, which are
    // declared after it and would otherwise be destroyed before it. Its teardown may also still
    // write to results.
    void TearDown() override {
        client.reset();
        engine.reset();
    }
};

// An engine that answers every request with the line its op names (a table of canned answers).
FakeEngine::Script cannedAnswers() {
    // The path of the request picks the answer, and the request's own id is copied into it so the
    // client can match the two. For anything but a request the empty list leaves the reply to the
    // FakeEngine itself, which is how the handshake still completes. A batch has no path and gets
    // the null value at the end.
    return [](const JSONValue& message) -> std::vector<std::string> {
        if (typeOf(message) != "request") return {};
        const std::string id = message.valueAtPath("requestId")->asString().value_or("");
        const std::string path = message.valueAtPath("path").value_or(JSONValue("")).asString().value_or("");
        const std::string rid = "\"requestId\":\"" + id + "\"";
        // Carries two different values to show which one wins: the completion must get
        // appliedValue, 2, and not 1.
        if (path == "both") return {R"({"type":"response",)" + rid + R"(,"result":{"value":1,"appliedValue":2}})"};
        if (path == "value") return {R"({"type":"response",)" + rid + R"(,"result":{"value":"v"}})"};
        if (path == "none") return {R"({"type":"response",)" + rid + R"(,"result":{}})"};
        if (path == "failed") return {R"({"type":"response",)" + rid + R"(,"error":{"code":"ERR_APPLY_FAILED","message":"no"}})"};
        if (path == "oddcode") return {R"({"type":"response",)" + rid + R"(,"error":{"code":7},"result":{"value":3}})"};
        if (path == "error") return {R"({"type":"error",)" + rid + R"(,"error":{"code":"ERR_BAD_PATH","message":"empty/invalid path"}})"};
        // This and the pong below name no request, so the request that caused them stays pending
        // until it times out.
        if (path == "noid") return {R"({"type":"error","error":{"code":"ERR_PARSE_FAILED","message":"x"}})"};
        if (path == "silent") return {R"({"type":"pong"})"};
        return {R"({"type":"response",)" + rid + R"(,"result":{"value":null}})"};
    };
}

}  // namespace

TEST_F(BridgeClientTest, HandshakeThenAnswersMatchedToRequestsByTheirIds) {
    startEngine(cannedAnswers());
    std::vector<State> states;
    std::mutex statesMutex;
    connectClient(1.0, [&](State s) {
        std::lock_guard<std::mutex> guard(statesMutex);
        states.push_back(s);
    });
    ASSERT_TRUE(established());
    EXPECT_EQ(readyCalls.load(), 1);
    EXPECT_EQ(establishedCalls.load(), 1);
    const auto first = engine->received();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].jsonString(), R"({"capabilities":["request","event"],"type":"negotiate"})");
    EXPECT_EQ(typeOf(first[1]), "activate");

    struct Case {
        std::string path;
        ControlResult expected;
    };
    const std::vector<Case> cases = {
        {"both", ControlResult::Ok(2)},
        {"value", ControlResult::Ok("v")},
        {"none", ControlResult::Ok(JSONValue())},
        {"failed", ControlResult::Err("ERR_APPLY_FAILED", "no")},
        {"oddcode", ControlResult::Ok(3)},  // a code that is not text is no failure
        {"error", ControlResult::Err("ERR_BAD_PATH", "empty/invalid path")},
    };
    for (const auto& c : cases) client->set(c.path, 1, results.record());
    ASSERT_TRUE(eventually([&] { return results.size() == cases.size(); }));
    // Compares by position, so the completions must arrive in the order the requests were sent.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results.at(i), cases[i].expected) << cases[i].path;
    // The successes are both, value, none and oddcode; the failures are failed and error. The last
    // of these leaves its code in lastErrorCode.
    EXPECT_EQ(client->successCount(), 4);
    EXPECT_EQ(client->failureCount(), 2);
    EXPECT_EQ(client->lastErrorCode(), "ERR_BAD_PATH");

    const auto sent = engine->received();
    // Indexes 0 and 1 are the handshake's negotiate and activate, so index 2 is the first request,
    // with id c1.
    EXPECT_EQ(sent[2].jsonString(), R"({"op":"set","params":{"value":1},"path":"both","requestId":"c1","type":"request"})");
    EXPECT_EQ(client->healthSnapshot().jsonString(),
              R"({"failureCount":2,"lastErrorCode":"ERR_BAD_PATH","reconnectCount":0,"state":"established","successCount":4,"timeoutCount":0})");
    client->setOnStatusChange({});  // the handler refers to this body's locals
    std::lock_guard<std::mutex> guard(statesMutex);
    EXPECT_EQ(states, (std::vector<State>{State::connecting, State::established}));
}

TEST_F(BridgeClientTest, RequestsBeforeTheHandshakeAndEmptyBatchesAnswerAtOnce) {
    // Answering activate with a pong takes the place of the acknowledgement and holds the client
    // in the middle of the handshake until the test writes the activateAck itself.
    startEngine([](const JSONValue& m) -> std::vector<std::string> {
        return typeOf(m) == "activate" ? std::vector<std::string>{R"({"type":"pong"})"} : std::vector<std::string>{};
    });
    connectClient();
    ASSERT_TRUE(engine->waitFor([](auto& r) { return countType(r, "activate") == 1; }));
    client->get("/x", results.record());
    client->setBatch({}, results.record());  // the state is checked first
    // Checked without waiting: a refused request must run its completion before the call returns.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(0), ControlResult::Err("ERR_NOT_READY", "bridge not established"));
    EXPECT_EQ(results.at(1), ControlResult::Err("ERR_NOT_READY", "bridge not established"));
    engine->writeRaw(R"({"type":"activateAck"})" "\n");
    ASSERT_TRUE(established());
    client->setBatch({}, results.record());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.at(2), ControlResult::Ok(JSONValue(JSONValue::Array{})));
    EXPECT_EQ(countType(engine->received(), "request"), 0u);

    client->setBatch({{"/a", 1}, {"/b", "x"}}, results.record());
    ASSERT_TRUE(engine->waitFor([](auto& r) { return countType(r, "request") == 1; }));
    // The id is still c1, so neither the refused calls nor the empty batch used one up.
    EXPECT_EQ(engine->received().back().jsonString(),
              R"({"op":"setBatch","params":{"changes":[{"path":"/a","value":1},{"path":"/b","value":"x"}]},"requestId":"c1","type":"request"})");
}

TEST_F(BridgeClientTest, UnansweredRequestTimesOutAndALateAnswerIsDropped) {
    startEngine(cannedAnswers());
    connectClient();
    ASSERT_TRUE(established());
    client->set("silent", 1, results.record());
    client->set("noid", 1, results.record());  // an error without id answers nobody
    ASSERT_TRUE(engine->waitFor([](auto& r) { return countType(r, "request") == 2; }));
    // Stops at 4.9 s, just short of the 5 s limit; the next advance reaches 5.1 s and passes it.
    advance(4900ms);
    EXPECT_EQ(results.size(), 0u);
    advance(200ms);
    ASSERT_TRUE(eventually([&] { return results.size() == 2; }));
    EXPECT_EQ(results.at(0), ControlResult::Err("ERR_TIMEOUT", "no response in 5.0s"));
    EXPECT_EQ(client->timeoutCount(), 2);
    EXPECT_EQ(client->lastErrorCode(), "ERR_TIMEOUT");
    // c1 has already timed out. The request sent next is answered after this line on the same
    // connection, so once its result is there, the late answer has been handled too.
    engine->writeRaw(R"({"type":"response","requestId":"c1","result":{"value":1}})" "\n");
    client->set("value", 1, results.record());
    ASSERT_TRUE(eventually([&] { return results.size() == 3; }));
    EXPECT_EQ(results.at(2), ControlResult::Ok("v"));
    EXPECT_EQ(client->successCount(), 1) << "the late answer to c1 counted nothing";
}

TEST_F(BridgeClientTest, LinesSplitOrJoinedAcrossReadsAreEachHandledOnceInOrder) {
    startEngine();
    connectClient();
    ASSERT_TRUE(established());
    // The empty line between a and b must give no event. The third line breaks off inside the key
    // "name", and the pause below lets this part be read before the rest arrives.
    engine->writeRaw(R"({"type":"event","name":"a","payload":1})" "\n\n" R"({"type":"event","name":"b"})" "\n"
                     R"({"type":"event","na)");
    std::this_thread::sleep_for(20ms);
    engine->writeRaw(R"(me":"c","payload":{"x":[1]}})" "\n" "not json\n" R"({"type":"event","name":5})" "\n");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(eventMutex);
        return events.size() == 3;
    }));
    std::lock_guard<std::mutex> guard(eventMutex);
    EXPECT_EQ(events[0], std::make_pair(std::string("a"), JSONValue(1)));
    // An event without a payload is delivered with a default JSONValue.
    EXPECT_EQ(events[1], std::make_pair(std::string("b"), JSONValue()));
    EXPECT_EQ(events[2].first, "c");
    EXPECT_EQ(events[2].second.jsonString(), R"({"x":[1]})");
}

TEST_F(BridgeClientTest, LostEngineFailsPendingRequestsAndReconnectsWithBackoff) {
    // The empty answer lets the handshake through but leaves every request pending.
    startEngine([](const JSONValue&) { return std::vector<std::string>{}; });
    connectClient();
    ASSERT_TRUE(established());
    client->set("/a", 1, results.record());
    client->set("/b", 1, results.record());
    // Both requests must have reached the engine before the drop, so that it finds them sent and
    // unanswered.
    ASSERT_TRUE(engine->waitFor([](auto& r) { return countType(r, "request") == 2; }));
    engine->dropClient();
    ASSERT_TRUE(eventually([&] { return results.size() == 2 && client->state() == State::disconnected; }));
    EXPECT_EQ(results.at(0), ControlResult::Err("ERR_DISCONNECTED", "bridge connection lost"));
    // Already 1 although the engine has accepted no second connection yet: the count rises before
    // the retry connects.
    EXPECT_EQ(client->reconnectCount(), 1);

    // After an established session the first retry waits 0.5 s.
    advance(400ms);
    EXPECT_EQ(engine->connectionsAccepted(), 1u);
    // Brings the wait to 600 ms, past the 0.5 s at which the retry is due.
    advance(200ms);
    ASSERT_TRUE(established());
    EXPECT_EQ(engine->connectionsAccepted(), 2u);
    EXPECT_EQ(readyCalls.load(), 1) << "onReady fires once";
    EXPECT_EQ(establishedCalls.load(), 2) << "onEstablished fires on every session";

    client->set("/c", 1, results.record());
    // The engine's record spans both connections, so the two requests from before the drop count
    // here as well.
    ASSERT_TRUE(engine->waitFor([](auto& r) { return countType(r, "request") == 3; }));
    EXPECT_EQ(engine->received().back().valueAtPath("requestId")->asString(), "c3") << "ids run across connections";
}

TEST_F(BridgeClientTest, RetriesWaitOneTwoFourThenFiveSecondsUntilTheEngineListens) {
    connectClient(1.0);  // nothing listens yet: the first attempt fails at once
    ASSERT_TRUE(eventually([&] { return client->state() == State::disconnected; }));
    std::this_thread::sleep_for(20ms);
    startEngine();
    // 1 s, then 2 s: an engine listening from now on is reached at the second retry (t = 1 s).
    advance(900ms);
    EXPECT_EQ(engine->connectionsAccepted(), 0u);
    // The clock now stands at 1.1 s, past the retry due at 1 s; at 0.9 s nothing had connected.
    advance(200ms);
    ASSERT_TRUE(established());
}

TEST_F(BridgeClientTest, QuietEngineIsCutAfterDeadAfterAndRetried) {
    startEngine();
    connectClient();
    ASSERT_TRUE(established());
    advance(5000ms, 500ms);
    ASSERT_TRUE(engine->waitFor([](auto& r) { return countType(r, "ping") == 1; }));
    engine->setAnswerPings(false);
    // The last pong came at about 5 s. The tick at 20 s finds 15 s of silence, which is not yet
    // more than the limit, so the cut comes at 25 s; the clock ends at 26 s.
    advance(21000ms, 500ms);  // the first tick more than 15 s after the last pong
    ASSERT_TRUE(eventually([&] { return client->lastErrorCode() == "ERR_ENGINE_UNRESPONSIVE"; }));
    ASSERT_TRUE(eventually([&] { return client->reconnectCount() == 1; }));
    engine->setAnswerPings(true);
    advance(1000ms);
    ASSERT_TRUE(established());
}

TEST_F(BridgeClientTest, DisconnectFailsPendingRequestsAndStopsRetrying) {
    startEngine([](const JSONValue&) { return std::vector<std::string>{}; });
    connectClient();
    ASSERT_TRUE(established());
    client->set("/a", 1, results.record());
    client->set("/b", 1, results.record());
    client->disconnect();
    // No wait here: disconnect() must have answered both requests by the time it returns. The
    // message "bridge closed" tells this from a lost connection.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(1), ControlResult::Err("ERR_DISCONNECTED", "bridge closed"));
    EXPECT_EQ(client->state(), State::disconnected);
    ASSERT_TRUE(eventually([&] { return !engine->clientConnected(); }));
    // Ten seconds is far longer than the first retry delay, so a retry left running would show up
    // as a second accepted connection.
    advance(10000ms, 500ms);
    EXPECT_EQ(engine->connectionsAccepted(), 1u);
    EXPECT_EQ(client->reconnectCount(), 0);
}

TEST_F(BridgeClientTest, RefusesPathsTheAddressCannotHoldAndSocketsOfOtherUsers) {
    // A path one byte too long must never be truncated onto another socket.
    const std::string longDir = (dir / std::string(60, 'd')).string();
    ::mkdir(longDir.c_str(), 0700);
    // Pads the name to exactly 108 characters: a directory path of 90 needs the slash and 17 more.
    // Linux gives a socket address 108 bytes for the path, so 107 characters and the closing null
    // fit.
    const std::string longPath = longDir + "/" + std::string(108 - longDir.size() - 1, 's');
    ASSERT_EQ(longPath.size(), 108u);
    const std::string truncated = longPath.substr(0, 107);
    // Listens on the path as it would be if its last character were cut off, so a truncating
    // client would connect here.
    FakeEngine decoy(truncated);
    client = ControlBridgeClient::create(longPath, 5.0, 5.0, 15.0, clock);
    client->connect({}, {}, 0, 1.0);
    advance(3000ms);
    EXPECT_EQ(decoy.connectionsAccepted(), 0u);
    EXPECT_EQ(client->state(), State::disconnected);
    client.reset();

    // Leaves the test here without root; the path length part above has run by then.
    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root to make";
    ::chmod(dir.path().c_str(), 0777);
    // The child gives up root and listens on the socket path as user 65534. It leaves through
    // _exit, which runs no destructors, so it can't remove the temporary directory the parent
    // still uses.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after giving up user 0 the process may no longer
        // change it.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
        FakeEngine foreign(socketPath);
        ::sleep(5);
        _exit(0);
    }
    // Waits for the socket file, so the refusal below isn't merely a failure to find it. If the
    // child could not change user, the file never appears and the test stops here.
    ASSERT_TRUE(eventually([&] { return ::access(socketPath.c_str(), F_OK) == 0; }));
    connectClient();
    // Long enough to take in the retry at 1 s, so a second attempt must be refused as well.
    advance(1500ms);
    EXPECT_NE(client->state(), State::established);
    EXPECT_EQ(client->state(), State::disconnected);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
