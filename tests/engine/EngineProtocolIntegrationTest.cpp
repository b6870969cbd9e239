// The control socket protocol, spoken to a real vesk_engine on a private socket.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "EngineHarness.h"

namespace vesk::test {
namespace {

using nlohmann::json;

using EngineProtocol = SharedEngineTest;

// Checks code, text and schema version of an error answer; a requestId is left to the caller,
// because whether it appears depends on the case. The ASSERT_TRUE returns from this helper alone,
// and the calling test runs on.
void expectError(const std::optional<json>& message, const std::string& code, const std::string& text)
{
    ASSERT_TRUE(message);
    EXPECT_EQ(message->value("type", ""), "error") << message->dump();
    EXPECT_EQ((*message)["error"]["code"], code) << message->dump();
    EXPECT_EQ((*message)["error"]["message"], text) << message->dump();
    EXPECT_EQ((*message)["schemaVersion"], 2);
}

TEST_F(EngineProtocol, SocketFileIsPrivateToItsOwner)
{
    struct stat st {};
    ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits, which st_mode holds next to the permissions, so the
    // comparison sees the permission bits alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EngineProtocol, HandshakeAnswersAreCompactWithSortedKeys)
{
    // Both answers are compared as text, not as parsed JSON, so key order and spacing count. The
    // ack lists the two capabilities sent here plus "runtimeParams.v2", which the client did not
    // name.
    ASSERT_TRUE(client.sendRaw("{\"type\":\"negotiate\",\"capabilities\":[\"request\",\"event\"]}\n"));
    EXPECT_EQ(client.readLine(),
              R"({"capabilities":["request","event","runtimeParams.v2"],"schemaVersion":2,"sessionId":1,"type":"negotiateAck"})");
    ASSERT_TRUE(client.sendRaw("{\"type\":\"activate\"}\n"));
    EXPECT_EQ(client.readLine(), R"({"schemaVersion":2,"state":"ESTABLISHED","type":"activateAck"})");
}

TEST_F(EngineProtocol, StateTable)
{
    // The same request is sent in each state, so a change in its answer comes from the state and
    // not from the message: refused before negotiation, refused after it, answered once activated.
    const json request = {{"type", "request"}, {"op", "get"}, {"path", "a/b"}, {"requestId", "c1"}};

    // none
    ASSERT_TRUE(client.send({{"type", "ping"}}));
    // A ping needs no handshake and leaves the state alone, as the refused activate after it
    // shows.
    EXPECT_EQ(client.readLine(), R"({"schemaVersion":2,"type":"pong"})");
    ASSERT_TRUE(client.send({{"type", "activate"}}));
    auto m = client.reply();
    expectError(m, "ERR_NOT_READY", "activate before negotiate");
    // The activate carried no id, so the error has no requestId member at all, not a null one. The
    // refused request below does get its "c1" back.
    EXPECT_FALSE(m->contains("requestId"));
    ASSERT_TRUE(client.send(request));
    m = client.reply();
    expectError(m, "ERR_NOT_READY", "request before established");
    EXPECT_EQ((*m)["requestId"], "c1");

    // negotiated
    ASSERT_TRUE(client.send({{"type", "negotiate"}}));
    EXPECT_EQ((*client.reply())["sessionId"], 1);
    ASSERT_TRUE(client.send(request));
    expectError(client.reply(), "ERR_NOT_READY", "request before established");
    ASSERT_TRUE(client.send({{"type", "ping"}}));
    EXPECT_EQ((*client.reply())["type"], "pong");

    // established; a second activate keeps it
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send({{"type", "activate"}}));
        EXPECT_EQ((*client.reply())["type"], "activateAck");
    }
    ASSERT_TRUE(client.send(request));
    m = client.reply();
    EXPECT_EQ((*m)["type"], "response") << m->dump();

    // "pong" is accepted silently: the next answer is the ping's
    ASSERT_TRUE(client.send({{"type", "pong"}}));
    ASSERT_TRUE(client.send({{"type", "ping"}}));
    EXPECT_EQ((*client.reply())["type"], "pong");

    // a new negotiation counts up and falls back to negotiated
    ASSERT_TRUE(client.send({{"type", "negotiate"}}));
    // The counter belongs to the connection and goes from 1 to 2 here. The earlier activate no
    // longer counts after this, so the same request is refused again.
    EXPECT_EQ((*client.reply())["sessionId"], 2);
    ASSERT_TRUE(client.send(request));
    expectError(client.reply(), "ERR_NOT_READY", "request before established");
}

// One raw input line and the exact error it must produce. carriesRequestId is false where the line
// fails before it is recognised as a request, even if it contains an id, as in the row whose type
// is 7.
struct ErrorRow {
    const char* line;
    const char* code;
    const char* message;
    bool carriesRequestId;
};

TEST_F(EngineProtocol, EveryErrorOfTheTable)
{
    ASSERT_TRUE(client.establish());
    // The rows follow the order of the checks: JSON syntax, a string type, a known type, the
    // fields of the op, then the path. An empty path without params therefore reports the path and
    // not a missing value. In setBatch one bad change refuses the request even after a good one.
    // The row with "changes" outside "params" gets as far as the path check, so that position is
    // read too.
    const ErrorRow rows[] = {
        {R"({"type":"negotiate",)", "ERR_PARSE_FAILED", "invalid JSON", false},
        {R"({"type":"ping"} {"type":"ping"})", "ERR_PARSE_FAILED", "invalid JSON", false},
        {R"({"type":"ping"} // comment)", "ERR_PARSE_FAILED", "invalid JSON", false},
        {R"(["negotiate"])", "ERR_BAD_REQUEST", "missing type", false},
        {R"({"type":7,"requestId":"r"})", "ERR_BAD_REQUEST", "missing type", false},
        {R"({"requestId":"r"})", "ERR_BAD_REQUEST", "missing type", false},
        {R"({"type":"Ping","requestId":"r"})", "ERR_BAD_REQUEST", "unknown type: Ping", false},
        {R"({"type":"request","requestId":"r"})", "ERR_BAD_REQUEST", "request needs op", true},
        {R"({"type":"request","op":1,"requestId":"r"})", "ERR_BAD_REQUEST", "request needs op", true},
        {R"({"type":"request","op":"get","requestId":"r"})", "ERR_BAD_REQUEST", "get request needs path", true},
        {R"({"type":"request","op":"set","path":3,"requestId":"r"})", "ERR_BAD_REQUEST", "set request needs path", true},
        {R"({"type":"request","op":"get","path":"/profiles/Default","requestId":"r"})", "ERR_BAD_PATH", "empty/invalid path", true},
        {R"({"type":"request","op":"set","path":"/profiles/Default/","params":{"value":1},"requestId":"r"})", "ERR_BAD_PATH", "empty/invalid path", true},
        {R"({"type":"request","op":"set","path":"","requestId":"r"})", "ERR_BAD_PATH", "empty/invalid path", true},
        {R"({"type":"request","op":"setBatch","requestId":"r"})", "ERR_BAD_REQUEST", "setBatch request needs params.changes[]", true},
        {R"({"type":"request","op":"setBatch","params":{"changes":{}},"requestId":"r"})", "ERR_BAD_REQUEST", "setBatch request needs params.changes[]", true},
        {R"({"type":"request","op":"setBatch","params":{"changes":[5]},"requestId":"r"})", "ERR_BAD_REQUEST", "setBatch change needs path + value", true},
        {R"({"type":"request","op":"setBatch","params":{"changes":[{"path":"a/b","value":1},{"path":"a/c"}]},"requestId":"r"})", "ERR_BAD_REQUEST", "setBatch change needs path + value", true},
        {R"({"type":"request","op":"setBatch","params":{"changes":[{"path":["a"],"value":1}]},"requestId":"r"})", "ERR_BAD_REQUEST", "setBatch change needs path + value", true},
        {R"({"type":"request","op":"setBatch","changes":[{"path":"/profiles/p","value":1}],"requestId":"r"})", "ERR_BAD_PATH", "empty/invalid path in setBatch", true},
        {R"({"type":"request","op":"delete","path":"a","requestId":"r"})", "ERR_BAD_REQUEST", "unknown op: delete", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Sent as raw text because some rows are not valid JSON and could not be built as a json
        // value.
        ASSERT_TRUE(client.sendRaw(std::string(row.line) + "\n"));
        const auto m = client.reply();
        // All rows share one established connection. If an error dropped the state, the next
        // request row would report ERR_NOT_READY instead of its own code.
        expectError(m, row.code, row.message);
        EXPECT_EQ(m->contains("requestId"), row.carriesRequestId);
        if (row.carriesRequestId) {
            EXPECT_EQ((*m)["requestId"], "r");
        }
    }
    // The connection survives all of it.
    ASSERT_TRUE(client.send({{"type", "ping"}}));
    EXPECT_EQ((*client.reply())["type"], "pong");
}

TEST_F(EngineProtocol, RequestIdRules)
{
    ASSERT_TRUE(client.establish());
    // A response echoes any id that is present, null included, while an error leaves a null id
    // out. The rows pair each kind of id with a valid or a failing request to pin down that
    // difference.
    struct Row {
        const char* name;
        json requestId;  // discarded: the member is absent
        bool validRequest;
        bool expectMember;
    };
    // Null is itself one of the tested ids, so absence needs another marker. A discarded value
    // cannot be mistaken for an id.
    const json absent(json::value_t::discarded);
    const Row rows[] = {
        {"response, text id", "c7", true, true},
        {"response, numeric id", 42, true, true},
        {"response, null id", nullptr, true, true},
        {"response, absent id", absent, true, false},
        {"error, text id", "c8", false, true},
        {"error, null id", nullptr, false, false},
        {"error, absent id", absent, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json request = {{"type", "request"}, {"op", "get"}};
        // Leaving out the path is what makes the request fail, since get requires one. A path that
        // was never set still gets a response.
        if (row.validRequest)
            request["path"] = "/profiles/Default/never/set";
        if (!row.requestId.is_discarded())
            request["requestId"] = row.requestId;
        const auto m = client.request(request);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["type"], row.validRequest ? "response" : "error") << m->dump();
        ASSERT_EQ(m->contains("requestId"), row.expectMember) << m->dump();
        if (row.expectMember) {
            // The comparison is between JSON values, so 42 has to come back as a number and not as
            // the text "42".
            EXPECT_EQ((*m)["requestId"], row.requestId);
        }
    }
}

TEST_F(EngineProtocol, FramingSplitJoinedCrlfAndEmptyLines)
{
    // Each request carries its own number as id, so the answers below can be matched to the lines
    // that caused them.
    auto get = [](int id) {
        return json{{"type", "request"}, {"op", "get"}, {"path", "x"}, {"requestId", id}}.dump();
    };
    ASSERT_TRUE(client.establish());

    // One line over several writes.
    const std::string first = get(1) + "\n";
    // Seven bytes at a time, with a pause so the pieces tend to arrive in separate reads. A stream
    // socket may still join them, and the result must be the same either way.
    for (std::size_t i = 0; i < first.size(); i += 7) {
        ASSERT_TRUE(client.sendRaw(first.substr(i, 7)));
        std::this_thread::sleep_for(2ms);
    }
    // Two lines in one write, a CRLF line, and empty lines that get no answer.
    ASSERT_TRUE(client.sendRaw(get(2) + "\n" + get(3) + "\n\n\n" + get(4) + "\r\n\n"));
    // A partial line stays pending until its line feed arrives.
    ASSERT_TRUE(client.sendRaw(get(5).substr(0, 10)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.sendRaw(get(5).substr(10) + "\n"));

    // No answer is read until everything is sent. Finding ids 1 to 5 in this order shows that no
    // line was lost, answered twice or overtaken by another.
    for (int id = 1; id <= 5; ++id) {
        const auto m = client.reply();
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["type"], "response");
        EXPECT_EQ((*m)["requestId"], id) << m->dump();
    }
    ASSERT_TRUE(client.send({{"type", "ping"}}));
    EXPECT_EQ((*client.reply())["type"], "pong") << "an empty line was answered";
}

TEST_F(EngineProtocol, SecondClientWaitsUntilTheFirstLeaves)
{
    ASSERT_TRUE(client.establish());
    ControlClient second;
    // Connecting and sending succeed although another client is being served. Only the answer is
    // held back, and the negotiate line has to be kept until the first client leaves.
    ASSERT_TRUE(second.connect(socketPath()));
    ASSERT_TRUE(second.send({{"type", "negotiate"}}));
    EXPECT_FALSE(second.read(500ms)) << "served while the first connection is open";

    // The first client still has the engine to itself.
    ASSERT_TRUE(client.send({{"type", "ping"}}));
    EXPECT_EQ((*client.reply())["type"], "pong");

    client.close();
    const auto m = second.reply();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "negotiateAck");
    // Session numbers start again for each connection; the first client's negotiation does not
    // make this one 2.
    EXPECT_EQ((*m)["sessionId"], 1);
}

TEST_F(EngineProtocol, RuntimeParamsOnlyAfterActivateAtAbout20PerSecond)
{
    ASSERT_TRUE(client.send({{"type", "negotiate"}}));
    ASSERT_EQ((*client.reply())["type"], "negotiateAck");
    // At one event every 50 ms, about eight would fall into this wait, so silence shows that
    // negotiating alone does not start them.
    EXPECT_FALSE(client.read(400ms)) << "event sent before activate";

    ASSERT_TRUE(client.send({{"type", "activate"}}));
    // read() takes the next message whatever it is, so this also checks that no event comes before
    // the ack.
    ASSERT_EQ((*client.read())["type"], "activateAck");

    const auto window = 3s;
    const auto start = std::chrono::steady_clock::now();
    int events = 0;
    std::optional<json> last;
    while (std::chrono::steady_clock::now() - start < window) {
        // The short timeout lets the loop look at the clock again even when no event comes, so a
        // silent engine fails the count below instead of hanging the test.
        auto m = client.read(200ms);
        if (!m)
            continue;
        ASSERT_EQ((*m)["type"], "event");
        ASSERT_EQ((*m)["name"], "runtimeParams");
        EXPECT_EQ((*m)["schemaVersion"], 2);
        ++events;
        // Just the last event is kept for the payload checks; the others are checked for type,
        // name and schema version.
        last = std::move(m);
    }
    // The loop sleeps 50 ms after each tick's work: never more than 20 per second.
    EXPECT_LE(events, 61);
    // Three seconds at 50 ms are 60 ticks, and the upper bound allows one more at the edge of the
    // window. The lower bound is half of that, which leaves room for a slow or busy machine.
    EXPECT_GE(events, 30);

    ASSERT_TRUE(last);
    const json& payload = (*last)["payload"];
    ASSERT_TRUE(payload.is_object());
    // Exactly meter, delay, micTest and playback. A further member in the payload breaks this
    // check, as one in delay breaks the size check below.
    EXPECT_EQ(payload.size(), 4u);
    ASSERT_TRUE(payload["meter"]["inputPeak"].is_number());
    // Both names carry the same peak value, on a scale from 0 to 100.
    EXPECT_EQ(payload["meter"]["inputPeak"], payload["meter"]["outputPeak"]);
    EXPECT_GE(payload["meter"]["outputPeak"].get<double>(), 0.0);
    EXPECT_LE(payload["meter"]["outputPeak"].get<double>(), 100.0);
    EXPECT_TRUE(payload["delay"]["totalMs"].is_number());
    EXPECT_TRUE(payload["delay"]["bufMs"].is_number());
    EXPECT_EQ(payload["delay"].size(), 2u);
    ASSERT_TRUE(payload["micTest"].is_object());
    EXPECT_TRUE(payload["micTest"]["state"].is_string());
    EXPECT_TRUE(payload["playback"]["underflows"].is_number_unsigned());
}

TEST_F(EngineProtocol, NestingDepthIsCappedAt512)
{
    ASSERT_TRUE(client.establish());
    // nested(2) gives "[[]]": valid JSON whose nesting depth equals the argument.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    ASSERT_TRUE(client.sendRaw(nested(512) + "\n"));
    // The two error codes tell the sides of the limit apart. Depth 512 parses and fails later
    // because an array has no type; depth 513 is refused by the parse itself.
    expectError(client.reply(), "ERR_BAD_REQUEST", "missing type");
    ASSERT_TRUE(client.sendRaw(nested(513) + "\n"));
    expectError(client.reply(), "ERR_PARSE_FAILED", "invalid JSON");

    // Deep values inside a request are refused before anything copies them.
    const std::string deep = R"({"type":"request","op":"set","path":"a/b","requestId":"d","params":{"value":)" +
                             nested(200000) + "}}\n";
    // The line is about 400 KB long and still gets an answer, so it is the depth that is refused
    // here and not the length.
    ASSERT_TRUE(client.sendRaw(deep));
    const auto m = client.reply();
    expectError(m, "ERR_PARSE_FAILED", "invalid JSON");
    // The id "d" stands ahead of the deep value in the text, yet a failed parse yields no object
    // to take it from.
    EXPECT_FALSE(m->contains("requestId"));
}

TEST_F(EngineProtocol, OverlongLineEndsOnlyThatConnection)
{
    ASSERT_TRUE(client.establish());
    const std::string chunk(64 * 1024, 'x');
    bool stillOpen = true;
    // The engine may close the connection before all 20 chunks are out. A failed send therefore
    // just ends the loop, and the check that follows decides the test.
    for (int i = 0; i < 20 && stillOpen; ++i)  // 1.25 MiB without a line feed
        stillOpen = client.sendRaw(chunk);
    EXPECT_TRUE(client.closedByPeer());

    ControlClient next;
    ASSERT_TRUE(next.connect(socketPath()));
    EXPECT_TRUE(next.establish());
}

TEST_F(EngineProtocol, ClientVanishingMidWriteDoesNotEndTheEngine)
{
    ASSERT_TRUE(client.establish());
    // The error message echoes the type: the answer is a long write into a socket that closes.
    const std::string longType(900 * 1024, 't');
    // The answer is "unknown type: " followed by the 900 KiB type. Closing at once makes the
    // engine write to a socket with no reader, which by default raises SIGPIPE and would end the
    // process.
    ASSERT_TRUE(client.send({{"type", longType}}));
    client.close();

    ControlClient next;
    ASSERT_TRUE(next.connect(socketPath()));
    EXPECT_TRUE(next.establish());
    // A zero timeout asks for the current state without waiting: the process must not have exited.
    EXPECT_FALSE(process().waitExit(0ms)) << process().err();
}

TEST_F(EngineProtocol, ClientThatStopsReadingIsCutOffAndTheLoopGoesOn)
{
    ASSERT_TRUE(client.establish());
    // Answers far larger than the socket buffers, never read: the engine's write must give up.
    const std::string longType(900 * 1024, 't');
    // The sends need their own thread. While the engine is stuck writing an answer it reads
    // nothing, so the socket buffers fill and send can block too.
    std::thread sender([&] {
        for (int i = 0; i < 4; ++i)
            if (!client.send({{"type", longType}}))
                break;
    });

    // Once that client is cut off, the next one is served and receives events again.
    ControlClient next;
    ASSERT_TRUE(next.connect(socketPath()));
    // One client is served at a time, so this line stays unanswered until the stalled connection
    // is dropped. The long timeout of the reply has to cover the time the engine takes to give up
    // its write.
    ASSERT_TRUE(next.send({{"type", "negotiate"}}));
    const auto ack = next.reply(20s);
    ASSERT_TRUE(ack) << "the stalled client was never cut off";
    EXPECT_EQ((*ack)["type"], "negotiateAck");
    ::shutdown(client.fd(), SHUT_RDWR);
    // The shutdown has to come before the join, because it releases a send that is still blocked.
    // Otherwise the join could wait for good.
    sender.join();
    ASSERT_TRUE(next.send({{"type", "activate"}}));
    ASSERT_EQ((*next.reply())["type"], "activateAck");
    const auto event = next.read();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["name"], "runtimeParams");
}

}  // namespace
}  // namespace vesk::test
