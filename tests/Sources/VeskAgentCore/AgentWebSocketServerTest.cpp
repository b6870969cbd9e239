// The interface WebSocket server against a real client on loopback.
#include "AgentWebSocketServer.h"
#include "AgentWebSocketTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "AgentWebSocketText.h"
#include "Clock.h"
#include "DispatchQueue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::agent::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Drives a server in a ServerHarness through real sockets and judges it from outside: by what a
// WsClient reads, by whether its connection closes, and by which requests the RecordingRouter got.
// The login comes first in nearly every case, since a connection is served only after a good
// hello. drain() lets queued server work finish before a test takes its next step, and hello
// deadlines are tested on a manual clock instead of by waiting. The last test calls the text
// helpers directly, without a server.
TEST(AgentWebSocketServerTest, FirstMessageMustBeAGoodHello) {
    struct Case {
        const char* name;
        std::string firstMessage;
    };
    std::string upperToken = testToken;
    upperToken[1] = 'f';  // differs only in letter case
    const std::vector<Case> cases = {
        {"request before hello", R"({"op":"uiReady","page":"home"})"},
        {"wrong token", hello(JSONValue("nope")).jsonString()},
        {"token differs in case", hello(JSONValue(upperToken)).jsonString()},
        {"token not a string", hello(JSONValue(42)).jsonString()},
        {"token missing", R"({"op":"hello"})"},
        {"not an object", R"("hello")"},
        {"array", R"([{"op":"hello"}])"},
    };
    ServerHarness harness;
    ASSERT_TRUE(harness.started);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient client(harness.port);
        ASSERT_TRUE(client.ok());
        client.sendText(c.firstMessage);
        EXPECT_TRUE(isRefusal(client.readJSON()));
        EXPECT_TRUE(client.closedWithin());
    }
    // A refused first message must not reach the router either, even when it would be a valid
    // request later.
    EXPECT_TRUE(harness.router.requests().empty());
}

TEST(AgentWebSocketServerTest, TextThatIsNotJSONIsIgnoredBeforeTheHello) {
    ServerHarness harness;
    WsClient client(harness.port);
    client.sendText("definitely not json");
    // Well-formed JSON, so it is the depth of 20 that has it ignored; a shallow array as first
    // message is refused instead.
    client.sendText(std::string(20, '[') + std::string(20, ']'));  // deeper than any hello
    client.sendJSON(hello());
    EXPECT_TRUE(isHelloAck(client.readJSON()));
    client.sendJSON(request("ping", 1));
    auto reply = client.readJSON();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->valueAtPath("requestId"), JSONValue(1));
    // Only the ping is counted: the hello that logs in is not handed to the router.
    EXPECT_EQ(harness.router.requests().size(), 1u);
}

TEST(AgentWebSocketServerTest, RepliesComeInTheRoutersOrderRequestAfterRequest) {
    ServerHarness harness;
    auto client = harness.admittedClient();
    ASSERT_TRUE(client);
    // Sent back to back: each request's replies come before the next request's.
    client->sendJSON(request("triple", 1));
    client->sendJSON(request("silent", 2));
    client->sendJSON(request("triple", 3));
    client->sendJSON(hello());  // after the login an ordinary request
    // Request 2 is left out because the router answers "silent" with no replies, so part 0 of
    // request 3 must follow part 2 of request 1 directly.
    for (int id : {1, 3}) {
        for (int index = 0; index < 3; ++index) {
            auto reply = client->readJSON();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->valueAtPath("op"), JSONValue("part"));
            EXPECT_EQ(reply->valueAtPath("index"), JSONValue(index));
            EXPECT_EQ(reply->valueAtPath("requestId"), JSONValue(id));
        }
    }
    auto last = client->readJSON();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->valueAtPath("op"), JSONValue("setAck"));
    const auto requests = harness.router.requests();
    // The silent request is recorded though it had no reply, and the login hello is not: triple,
    // silent, triple, second hello.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3], hello());
}

TEST(AgentWebSocketServerTest, BinaryMessagesAreReadAsText) {
    ServerHarness harness;
    WsClient client(harness.port);
    client.sendBinary(hello().jsonString());
    EXPECT_TRUE(isHelloAck(client.readJSON()));
    // The byte FF can't occur in UTF-8. The message must still be parsed, with U+FFFD (EF BF BD)
    // in its place.
    client.sendBinary(std::string(R"({"op":"set","name":"a)") + "\xff" + R"(b","requestId":7})");
    auto reply = client.readJSON();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->valueAtPath("requestId"), JSONValue(7));
    const auto requests = harness.router.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The literal is split because a hex escape takes every hex digit that follows, so the b would
    // become part of \xBD.
    EXPECT_EQ(requests[0].valueAtPath("name"), JSONValue("a\xEF\xBF\xBD"
                                                         "b"));
}

TEST(AgentWebSocketServerTest, PushesReachOnlyTheAdmittedClient) {
    ServerHarness harness;
    WsClient early(harness.port);
    ASSERT_TRUE(early.ok());
    harness.server->push(JSONValue(JSONValue::Object{{"op", "event"}, {"n", 1}}));
    early.sendJSON(hello());
    EXPECT_TRUE(isHelloAck(early.readJSON()));  // the push before the login was dropped

    WsClient other(harness.port);  // connected, not admitted
    ASSERT_TRUE(other.ok());
    // Lets the work queued so far run, so the push meets a server that has dealt with the new
    // connection.
    harness.drain();
    harness.server->push(JSONValue(JSONValue::Object{{"op", "event"}, {"n", 2}}));
    auto pushed = early.readJSON();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->valueAtPath("n"), JSONValue(2));
    other.sendJSON(request("ping", 1));
    // Messages arrive in the order sent, so a push that had gone to this connection would be read
    // here before the refusal.
    EXPECT_TRUE(isRefusal(other.readJSON()));  // not the push
}

TEST(AgentWebSocketServerTest, ANewcomerReplacesTheClientOnlyAfterItsOwnHello) {
    ServerHarness harness;
    auto first = harness.admittedClient();
    ASSERT_TRUE(first);

    WsClient intruder(harness.port);
    intruder.sendJSON(hello(JSONValue("guess")));
    EXPECT_TRUE(isRefusal(intruder.readJSON()));
    WsClient idle(harness.port);  // connects and says nothing
    ASSERT_TRUE(idle.ok());
    harness.drain();
    // Neither the wrong token nor the silent connection may have cost the first client its place.
    first->sendJSON(request("ping", 1));
    auto stillServed = first->readJSON();
    ASSERT_TRUE(stillServed);
    EXPECT_EQ(stillServed->valueAtPath("requestId"), JSONValue(1));

    WsClient second(harness.port);
    second.sendJSON(hello());
    EXPECT_TRUE(isHelloAck(second.readJSON()));
    EXPECT_TRUE(first->closedWithin());
    harness.server->push(JSONValue(JSONValue::Object{{"op", "event"}}));
    auto pushed = second.readJSON();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->valueAtPath("op"), JSONValue("event"));
}

TEST(AgentWebSocketServerTest, OversizedAndDeeplyNestedMessagesAreRefusedSafely) {
    AgentWebSocketServer::Options options;
    // The limit lies between the two big texts below: 200,000 brackets fit into 524,288 bytes, 600
    // KiB of x do not.
    options.maxMessageBytes = 512 * 1024;
    ServerHarness harness(options);

    WsClient tooBigBeforeLogin(harness.port);
    tooBigBeforeLogin.sendText(R"({"op":"hello","token":")" + std::string(8 * 1024, 'x') + R"("})");
    // closedWithin skips messages, so an error reply ahead of the close would pass here too.
    EXPECT_TRUE(tooBigBeforeLogin.closedWithin());

    auto client = harness.admittedClient();
    ASSERT_TRUE(client);
    // Nesting far beyond what a value may have, within the size limit: dropped, the next request is served.
    client->sendText(std::string(100000, '[') + std::string(100000, ']'));
    // Only about 600 bytes but 301 levels deep, the object included, so depth alone decides.
    client->sendText("{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}");
    client->sendJSON(request("ping", 2));
    auto reply = client->readJSON();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->valueAtPath("requestId"), JSONValue(2));
    // Just the ping: neither nested text was handed over, and the connection survived both.
    EXPECT_EQ(harness.router.requests().size(), 1u);

    client->sendText(R"({"op":"set","value":")" + std::string(600 * 1024, 'x') + R"("})");
    EXPECT_TRUE(client->closedWithin());
    EXPECT_EQ(harness.router.requests().size(), 1u);
}

TEST(AgentWebSocketServerTest, UnadmittedConnectionsAreCappedAndTimedOut) {
    // Hello deadlines follow this clock, which moves only on advance. The sleep below and the
    // clients' own timeouts use real time.
    auto clock = std::make_shared<dispatch::ManualClock>();
    AgentWebSocketServer::Options options;
    options.clock = clock;
    options.helloTimeout = std::chrono::seconds(10);
    options.maxPendingConnections = 2;
    ServerHarness harness(options);
    auto admitted = harness.admittedClient();
    ASSERT_TRUE(admitted);

    WsClient idle(harness.port);
    WsClient refused(harness.port);
    refused.sendJSON(hello(JSONValue("guess")));
    EXPECT_TRUE(isRefusal(refused.readJSON()));  // and leaves the server's close frame unanswered
    // The refused connection still counts until its socket is gone; at the cap a newcomer is
    // still served, and the oldest connection that has waited past a login's time makes room.
    std::this_thread::sleep_for(300ms);
    // idle and refused fill the cap of 2. idle is the older of them and has said nothing, so it is
    // the one closed for a.
    WsClient a(harness.port);
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(idle.closedWithin());

    // The clock now shows 9 s, and a, connected at 0 s, has until 10 s.
    clock->advance(std::chrono::seconds(9));
    harness.drain();
    a.sendJSON(hello());  // still in time
    EXPECT_TRUE(isHelloAck(a.readJSON()));
    EXPECT_TRUE(admitted->closedWithin());  // replaced by a

    WsClient late(harness.port);
    ASSERT_TRUE(late.ok());
    // Drained before the clock moves, so that what is queued for late runs at 9 s and its deadline
    // falls at 19 s.
    harness.drain();
    clock->advance(std::chrono::seconds(9));  // late's deadline is 10 s away
    // At 18 s the deadline of the refused connection, 10 s, has passed while that of late has not.
    harness.drain();
    WsClient another(harness.port);  // room again: the refused one was cut off at its deadline
    ASSERT_TRUE(another.ok());
    another.sendJSON(hello(JSONValue("guess")));
    EXPECT_TRUE(isRefusal(another.readJSON()));
    // The clock reaches 20 s, past late's deadline at 19 s.
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(late.closedWithin());
    harness.server->push(JSONValue(JSONValue::Object{{"op", "event"}}));
    auto pushed = a.readJSON();  // the admitted client outlives the hello deadline
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->valueAtPath("op"), JSONValue("event"));
}

TEST(AgentWebSocketServerTest, AWaitingConnectionWhoseFirstMessageWasNoHelloMakesRoom) {
    AgentWebSocketServer::Options options;
    options.maxPendingConnections = 2;  // logins under way let in up to 8
    ServerHarness harness(options);
    // Every place taken by connections that said something other than a hello and hold.
    std::vector<std::unique_ptr<WsClient>> talkers;
    for (int i = 0; i < 8; ++i) {
        talkers.push_back(std::make_unique<WsClient>(harness.port));
        ASSERT_TRUE(talkers.back()->ok());
        // Not JSON, so it is ignored rather than refused and the connection stays open without a
        // login.
        talkers.back()->sendText("x");
    }
    std::this_thread::sleep_for(100ms);  // the messages read
    harness.drain();
    // The user connects, and before its hello is out another connection comes: one of the
    // talkers makes room, not the user.
    WsClient user(harness.port);
    ASSERT_TRUE(user.ok());
    WsClient other(harness.port);
    ASSERT_TRUE(other.ok());
    harness.drain();
    user.sendJSON(hello());
    EXPECT_TRUE(isHelloAck(user.readJSON()));
    int closed = 0;
    // Each talker closed by the server adds 1. One that is still open costs 50 ms, so the loop
    // takes about 0.4 s at most.
    for (auto& talker : talkers) closed += talker->closedWithin(50ms);
    // A lower bound only: which talkers go, and whether more than one does, is left open.
    EXPECT_GE(closed, 1);
}

TEST(AgentWebSocketServerTest, BrowsersMayConnectOnlyFromTheAgentsOwnPages) {
    AgentWebSocketServer::Options options;
    options.httpPort = 17656;
    ServerHarness harness(options);
    struct Case {
        std::optional<std::string> origin;
        bool upgraded;
    };
    // Scheme, host and port must all fit, with letter case ignored. A client that sends no Origin
    // header is let in, as programs other than browsers usually send none.
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"http://127.0.0.1:17656", true},
        {"http://localhost:17656", true},
        {"HTTP://LOCALHOST:17656", true},
        {"http://127.0.0.1:17657", false},
        {"http://127.0.0.1", false},
        {"https://127.0.0.1:17656", false},
        {"http://evil.example", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("(none)"));
        WsClient client(harness.port, c.origin);
        EXPECT_EQ(client.ok(), c.upgraded);
    }
}

// The local address of the listening TCP socket on port, from the kernel's table.
std::optional<std::string> listeningAddress(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // Local address and port come as hex joined by a colon, such as 0100007F:1F90 for port
        // 8080.
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        // 0A is the kernel's code for a listening socket; connections that merely use the port are
        // passed over.
        if (state != "0A" || colon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return local.substr(0, colon);
    }
    return std::nullopt;
}

TEST(AgentWebSocketServerTest, ATakenPortGivesAnotherOneOnLoopbackOnly) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor lives to the end of the test, so the
    // port stays taken while the server starts.
    tcp::acceptor squatter(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = squatter.local_endpoint().port();
    ServerHarness harness({}, taken);
    ASSERT_TRUE(harness.started);
    EXPECT_NE(harness.port, taken);
    // The kernel prints the address as one number in the machine's byte order, so this text holds
    // on little-endian machines.
    EXPECT_EQ(listeningAddress(harness.port), "0100007F");  // 127.0.0.1
    EXPECT_TRUE(harness.admittedClient());
}

TEST(AgentWebSocketServerTest, ClientThatStopsReadingIsDropped) {
    AgentWebSocketServer::Options options;
    options.maxOutboxBytes = 1024 * 1024;
    ServerHarness harness(options);
    auto client = harness.admittedClient();
    ASSERT_TRUE(client);
    const JSONValue big(JSONValue::Object{{"op", "event"}, {"blob", std::string(64 * 1024, 'x')}});
    constexpr int pushes = 400;  // 25 MiB: more than the socket buffers and the outbox hold
    // The client reads nothing during the loop, so the data piles up: first in the socket buffers,
    // then in the server's outbox of 1 MiB.
    for (int i = 0; i < pushes; ++i) harness.server->push(big);
    harness.drain();
    int received = 0;
    while (client->read()) ++received;
    // What was already in the socket buffers may still arrive; fewer than all 400 shows that the
    // connection was cut.
    EXPECT_LT(received, pushes);
}

TEST(AgentWebSocketServerTest, StopClosesTheClientAndTheListener) {
    ServerHarness harness;
    auto client = harness.admittedClient();
    ASSERT_TRUE(client);
    harness.server->stop();
    EXPECT_TRUE(client->closedWithin());
    harness.drain();
    // The listener closes on the I/O thread just after the queue's part of stop.
    bool refused = false;
    // Tries again until the listener is gone, with 10 ms between attempts that got through. A
    // connection that is taken but never upgraded counts as refused after its 1 s timeout.
    for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
        WsClient late(harness.port, std::nullopt, 1s);
        refused = !late.ok();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
}

TEST(AgentWebSocketTextTest, Checks) {
    // Object, array, object make three levels: not deeper than 3, but deeper than 2.
    EXPECT_FALSE(nestingDeeperThan(R"({"a":[1,{"b":2}]})", 3));
    EXPECT_TRUE(nestingDeeperThan(R"({"a":[1,{"b":2}]})", 2));
    // Brackets inside a string don't count, not even after an escaped quote, so the depth here is
    // 1.
    EXPECT_FALSE(nestingDeeperThan(R"({"a":"[[[[[[\"[[["})", 1));
    EXPECT_TRUE(nestingDeeperThan(std::string(1000, '['), 256));

    // Valid text passes unchanged, and each bad byte gives one U+FFFD: the two bytes of a cut-off
    // character give two, not one.
    const std::vector<std::pair<std::string, std::string>> utf8 = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"end\xE2\x82", "end\xEF\xBF\xBD\xEF\xBF\xBD"},    // cut short
    };
    for (const auto& [in, out] : utf8) EXPECT_EQ(replacingInvalidUTF8(in), out);

    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abd", "abc"));
    // A prefix must not match, whichever of the two is the shorter.
    EXPECT_FALSE(sameSecret("ab", "abc"));
    EXPECT_FALSE(sameSecret("abcd", "abc"));
    // Port 0 matches no origin, not even one that names port 0.
    EXPECT_FALSE(originAllowed("http://127.0.0.1:0", 0));
}

}  // namespace
}  // namespace vesk::agent::testing
