/*
 * Checks the control protocol without a socket: path conversion, the nesting limit, a session's
 * handling of requests and events, and the bounded outbox. The session tests feed raw lines to
 * onLine(); a fake handler records the calls that result, and the session's send callback collects
 * each outgoing line in a vector. Most of them run the handshake first and then compare the
 * recorded calls or the sent text. The outbox test uses real threads and short sleeps, and each of
 * its steps builds on what the former ones left queued.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ControlBridgeServer.h"
#include "ControlSession.h"

namespace vesk {
namespace {

using nlohmann::json;

TEST(NormalizeStudioPathToApo, Table)
{
    // The profile prefix goes only when the path starts with "/profiles/"; otherwise a single
    // leading slash is removed. So "/profiles" gives "profiles", "//x" keeps its second slash, and
    // "profiles/Default/x" stays as it is.
    const std::pair<const char*, const char*> rows[] = {
        {"/profiles/Default/Rnnoise/enable", "Rnnoise/enable"},
        {"/profiles/Default", ""},
        {"/profiles/Default/", ""},
        {"/profiles/", ""},
        {"/profiles", "profiles"},
        {"Rnnoise/enable", "Rnnoise/enable"},
        {"/APO/enable", "APO/enable"},
        {"//x", "/x"},
        {"/", ""},
        {"", ""},
        {"profiles/Default/x", "profiles/Default/x"},
        {"/profiles/p/EqChain/bands/2/gainDb", "EqChain/bands/2/gainDb"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(NormalizeStudioPathToApo(in), out) << in;
}

TEST(JsonNestingExceeds, CountsOnlyStructureOutsideStrings)
{
    // The second argument is the deepest level still allowed: two levels pass a limit of 2, three
    // do not. Brackets within a string do not count, even after an escaped quote, and closed
    // siblings do not add up.
    EXPECT_FALSE(JsonNestingExceeds("[[1]]", 2));
    EXPECT_TRUE(JsonNestingExceeds("[[[1]]]", 2));
    EXPECT_TRUE(JsonNestingExceeds(R"({"a":{"b":[1]}})", 2));
    EXPECT_FALSE(JsonNestingExceeds(R"({"a":"[[[[{{{{"})", 1));
    EXPECT_FALSE(JsonNestingExceeds(R"(["\"[[[["])", 1));
    EXPECT_FALSE(JsonNestingExceeds("[][][][]", 1));
}

// Records every call and answers from a script.
class FakeHandler : public IControlHandler {
public:
    ControlResult onSet(const std::string& path, const json& value) override
    {
        calls.push_back({{"op", "set"}, {"path", path}, {"value", value}});
        return next();
    }
    ControlResult onSetBatch(const PathValueList& changes) override
    {
        // Starting from an array makes an empty batch record [] rather than null. Each change is
        // added as a [path, value] pair, in the order received.
        json list = json::array();
        for (const auto& [path, value] : changes)
            list.push_back({path, value});
        calls.push_back({{"op", "setBatch"}, {"changes", list}});
        return next();
    }
    ControlResult onGet(const std::string& path) override
    {
        calls.push_back({{"op", "get"}, {"path", path}});
        return next();
    }

    std::vector<json> calls;
    ControlResult answer = ControlResult::Ok("answer");
    bool throwInstead = false;

private:
    ControlResult next()
    {
        // The callers record before they get here, so a call that throws still appears in calls.
        if (throwInstead)
            throw std::runtime_error("boom");
        return answer;
    }
};

class SessionTest : public ::testing::Test {
protected:
    void establish(ControlSession& s)
    {
        s.onLine(R"({"type":"negotiate"})");
        s.onLine(R"({"type":"activate"})");
        // Drops what the handshake sent, so that the tests count lines from their first request.
        sent.clear();
    }
    ControlSession makeSession(IControlHandler* h)
    {
        return ControlSession(h, [this](const std::string& line) { sent.push_back(line); });
    }
    // Needs at least one sent line, since back() on an empty vector is undefined.
    json lastSent() const { return json::parse(sent.back()); }

    FakeHandler handler;
    std::vector<std::string> sent;
};

TEST_F(SessionTest, RequestsReachTheHandlerWithConvertedPathsAndValues)
{
    auto s = makeSession(&handler);
    establish(s);
    // The value is given twice: the one in params wins, so the handler gets 3 and not 9.
    s.onLine(R"({"type":"request","op":"set","path":"/profiles/P/compressor/ratio","params":{"value":3},"value":9})");
    s.onLine(R"({"type":"request","op":"set","path":"a/b","value":[1,2]})");
    // With no value in params or at the top level, the handler is still called, with null.
    s.onLine(R"({"type":"request","op":"set","path":"a/b","params":{"other":1}})");
    // A params that is not an object is passed over, and the top-level value is used.
    s.onLine(R"({"type":"request","op":"set","path":"a/b","params":5,"value":"top"})");
    s.onLine(R"({"type":"request","op":"setBatch","params":{"changes":[{"path":"/profiles/P/x/y","value":null},{"path":"z","value":{"k":1}}]}})");
    s.onLine(R"({"type":"request","op":"setBatch","changes":[]})");
    s.onLine(R"({"type":"request","op":"get","path":"/x/y"})");
    // The explicit json::array() calls are needed: a braced list of pairs that each begin with a
    // string would become a JSON object instead of an array of pairs.
    const std::vector<json> expected = {
        {{"op", "set"}, {"path", "compressor/ratio"}, {"value", 3}},
        {{"op", "set"}, {"path", "a/b"}, {"value", {1, 2}}},
        {{"op", "set"}, {"path", "a/b"}, {"value", nullptr}},
        {{"op", "set"}, {"path", "a/b"}, {"value", "top"}},
        {{"op", "setBatch"}, {"changes", json::array({json::array({"x/y", nullptr}), json::array({"z", {{"k", 1}}})})}},
        {{"op", "setBatch"}, {"changes", json::array()}},
        {{"op", "get"}, {"path", "x/y"}},
    };
    EXPECT_EQ(handler.calls, expected);
    // One answer per request: seven lines in, seven out.
    EXPECT_EQ(sent.size(), expected.size());
}

TEST_F(SessionTest, HandlerResultsBecomeResponses)
{
    auto s = makeSession(&handler);
    establish(s);
    // The keys are given as b, a but expected as a, b, because the JSON library's default object
    // type sorts them. The comparison covers the exact text, including "é" written as plain UTF-8.
    handler.answer = ControlResult::Ok(json{{"b", 1}, {"a", "é"}});
    s.onLine(R"({"type":"request","op":"get","path":"x","requestId":"c1"})");
    EXPECT_EQ(sent.back(),
              R"({"requestId":"c1","result":{"appliedValue":{"a":"é","b":1},"value":{"a":"é","b":1}},"schemaVersion":2,"type":"response"})");

    handler.answer = ControlResult::Fail("ERR_BAD_PATH", "bad path: x");
    // A null requestId is echoed as null, not left out.
    s.onLine(R"({"type":"request","op":"set","path":"x","requestId":null})");
    EXPECT_EQ(sent.back(), R"({"error":{"code":"ERR_BAD_PATH","message":"bad path: x"},"requestId":null,"schemaVersion":2,"type":"response"})");
}

TEST_F(SessionTest, ExceptionFromAHandlerBecomesAFailedResponse)
{
    auto s = makeSession(&handler);
    establish(s);
    handler.throwInstead = true;
    // The error code follows the operation: a failed get is a read error, while set and setBatch
    // are apply errors.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"type":"request","op":"get","path":"x","requestId":1})", "ERR_READ_FAILED"},
        {R"({"type":"request","op":"set","path":"x","requestId":1})", "ERR_APPLY_FAILED"},
        {R"({"type":"request","op":"setBatch","changes":[],"requestId":1})", "ERR_APPLY_FAILED"},
    };
    for (const auto& [line, code] : rows) {
        s.onLine(line);
        const json m = lastSent();
        EXPECT_EQ(m["type"], "response");
        EXPECT_EQ(m["error"]["code"], code);
        EXPECT_EQ(m["requestId"], 1);
    }
}

TEST_F(SessionTest, WithoutAHandlerEveryRequestIsAnsweredNoHandler)
{
    auto s = makeSession(nullptr);
    establish(s);
    const std::pair<const char*, const char*> rows[] = {
        {R"({"type":"request","op":"get","path":"x"})", "ERR_READ_FAILED"},
        {R"({"type":"request","op":"set","path":"x","params":{"value":1}})", "ERR_APPLY_FAILED"},
        {R"({"type":"request","op":"setBatch","params":{"changes":[{"path":"a","value":1}]}})", "ERR_APPLY_FAILED"},
    };
    for (const auto& [line, code] : rows) {
        s.onLine(line);
        const json m = lastSent();
        EXPECT_EQ(m["type"], "response");
        // The whole error object is compared, so an additional field would fail the test as well.
        EXPECT_EQ(m["error"], (json{{"code", code}, {"message", "no handler"}}));
    }
}

TEST_F(SessionTest, EventsOnlyWhileEstablished)
{
    auto s = makeSession(&handler);
    s.pushEvent("runtimeParams", {{"a", 1}});
    s.onLine(R"({"type":"negotiate"})");
    s.pushEvent("runtimeParams", {{"a", 1}});
    // The only line is the answer to negotiate; the events pushed before it and between it and
    // activate were dropped, not kept for later.
    EXPECT_EQ(sent.size(), 1u);
    s.onLine(R"({"type":"activate"})");
    s.pushEvent("runtimeParams", {{"a", 1}});
    EXPECT_EQ(sent.back(), R"({"name":"runtimeParams","payload":{"a":1},"schemaVersion":2,"type":"event"})");
    // Negotiating again takes the session out of the established state. The count is read after
    // this answer, so only an event could raise it.
    s.onLine(R"({"type":"negotiate"})");
    const auto count = sent.size();
    s.pushEvent("runtimeParams", {{"a", 1}});
    EXPECT_EQ(sent.size(), count);
}

TEST_F(SessionTest, InvalidUtf8InAnAnswerIsReplacedNotThrown)
{
    auto s = makeSession(&handler);
    establish(s);
    // The literal is split because "\xffb" would be read as one hex escape that includes the b.
    // The JSON library's dump() throws on such a byte by default, which the session has to avoid.
    handler.answer = ControlResult::Ok(std::string("a\xff" "b"));
    EXPECT_NO_THROW(s.onLine(R"({"type":"request","op":"get","path":"x"})"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(json::accept(sent.back()));
}

}  // namespace
TEST(SessionOutbox, EventsAreDroppedAndAnswersWaitWhenThePeerFallsBehind)
{
    SessionOutbox outbox;
    // A quarter of the bound per line: four lines fill it exactly and the fifth is refused.
    const std::string line(SessionOutbox::kMaxBytes / 4, 'e');
    int queued = 0;
    while (outbox.tryPush(line))
        ++queued;
    EXPECT_EQ(queued, 4) << "events fill the outbox up to its bound, then are dropped";

    // An answer waits for room, and fails when none comes.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(outbox.push("answer", 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Room made while it waits lets it through, after what was queued before it.
    std::thread reader([&] {
        // The pause gives push() time to start waiting before a line is taken out. The pop frees a
        // quarter of the bound, far more than "answer" needs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string first;
        EXPECT_TRUE(outbox.pop(first));
    });
    EXPECT_TRUE(outbox.push("answer", 5000));
    reader.join();

    // Closing wakes a waiting answer at once; what is queued can still be taken out.
    EXPECT_TRUE(outbox.tryPush("x"));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        outbox.close();
    });
    const auto waited = std::chrono::steady_clock::now();
    // Three quarters of the bound are still taken, so half of it cannot fit and push() has to
    // wait. Returning well before its 10 s limit shows that close() woke it.
    EXPECT_FALSE(outbox.push(std::string(SessionOutbox::kMaxBytes / 2, 'a'), 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(5));
    closer.join();
    std::vector<std::string> rest;
    // The loop ends when pop() returns false on the closed, empty outbox. Five lines remain: three
    // of the first four, "answer" and "x"; the refused push left nothing behind.
    for (std::string l; outbox.pop(l);)
        rest.push_back(l);
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest[3], "answer");
    EXPECT_EQ(rest[4], "x");
    // There is room again by now, so this refusal comes from the outbox being closed.
    EXPECT_FALSE(outbox.tryPush("late"));
}

}  // namespace vesk
