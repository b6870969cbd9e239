// Parameter requests through the real vesk_engine: the tree is written and read over the socket,
// and no malformed value ends the engine.
#include <string>

#include <gtest/gtest.h>

#include "EngineHarness.h"

namespace vesk::test {
namespace {

using nlohmann::json;

class EngineControl : public SharedEngineTest {
protected:
    void SetUp() override
    {
        SharedEngineTest::SetUp();
        ASSERT_TRUE(client.establish());
    }
    void TearDown() override
    {
        // Whatever was sent, the engine is still there and answering.
        EXPECT_FALSE(process().waitExit(0ms)) << process().err();
        // A process that hangs would still pass the exit check, so the engine must also answer a
        // ping.
        ASSERT_TRUE(client.send({{"type", "ping"}}));
        const auto pong = client.reply();
        ASSERT_TRUE(pong);
        EXPECT_EQ((*pong)["type"], "pong");
    }

    // Takes its own copy of the message because it adds the type and an id. Ids run c1, c2 and so
    // on, starting again in each test with the new fixture.
    json request(json message)
    {
        message["type"] = "request";
        std::string id = "c";
        id += std::to_string(++counter_);
        message["requestId"] = id;
        const auto reply = client.request(message);
        EXPECT_TRUE(reply);
        // GoogleTest's ASSERT macros need a function that returns void, so a missing reply is
        // recorded by the EXPECT above and the early return is written by hand.
        if (!reply)
            return nullptr;
        // The engine must echo the id, which ties the reply to this request.
        EXPECT_EQ((*reply)["requestId"], message["requestId"]);
        return *reply;
    }
    json set(const std::string& path, const json& value)
    {
        return request({{"op", "set"}, {"path", path}, {"params", {{"value", value}}}});
    }
    json get(const std::string& path) { return request({{"op", "get"}, {"path", path}}); }
    json batch(const json& changes) { return request({{"op", "setBatch"}, {"params", {{"changes", changes}}}}); }

private:
    int counter_ = 0;
};

// The "result" member of a successful set, get or batch: the same value appears under both names.
json ok(const json& v)
{
    return {{"value", v}, {"appliedValue", v}};
}

json err(const std::string& code, const std::string& message)
{
    return {{"code", code}, {"message", message}};
}

TEST_F(EngineControl, SetBatchAndGetChangeAndReadTheTree)
{
    EXPECT_EQ(set("/profiles/Default/compressor/threshold_db", -20)["result"], ok(-20));
    EXPECT_EQ(get("/profiles/Default/compressor/threshold_db")["result"], ok(-20));
    // Written under a profile path and read by a bare one: the prefix does not select a separate
    // tree.
    EXPECT_EQ(get("compressor")["result"], ok({{"threshold_db", -20}}));
    // The value may also stand at the top level of the request.
    EXPECT_EQ(request({{"op", "set"}, {"path", "/profiles/Default/compressor/ratio"}, {"value", 2.5}})["result"], ok(2.5));

    auto r = batch({{{"path", "/profiles/Default/compressor/enable"}, {"value", 1}},
                    {{"path", "/profiles/Other/EqChain/bands/1/gainDb"}, {"value", 4}},
                    {{"path", "limiter/enable"}, {"value", 1}}});
    EXPECT_EQ(r["result"]["value"], json::parse(R"([{"path":"compressor/enable","value":1},)"
                                                R"({"path":"EqChain/bands/1/gainDb","value":4},)"
                                                R"({"path":"limiter/enable","value":1}])"));
    // Profile X was never written to, yet it shows what was set through Default, since the profile
    // name is dropped from the path.
    EXPECT_EQ(get("/profiles/X/compressor")["result"]["value"], (json{{"enable", 1}, {"ratio", 2.5}, {"threshold_db", -20}}));
    EXPECT_EQ(get("EqChain/bands")["result"]["value"], json::parse(R"([null,{"gainDb":4}])"));

    // The changes, like a single value, may stand inside params or at the top level.
    EXPECT_EQ(batch(json::array())["result"], ok(json::array()));
    EXPECT_EQ(request({{"op", "setBatch"}, {"changes", json::array()}})["result"], ok(json::array()));

    // A failing element: the pairs before it stay written, nothing after it is.
    r = batch({{{"path", "limiter/ceiling_db"}, {"value", -1}},
               {{"path", "limiter/enable/x"}, {"value", 1}},
               {{"path", "limiter/release_ms"}, {"value", 50}}});
    // A failed request is still a "response"; it differs by having an "error" member.
    EXPECT_EQ(r["type"], "response");
    EXPECT_EQ(r["error"], err("ERR_BAD_PATH", "bad path: limiter/enable/x"));
    EXPECT_EQ(get("limiter/ceiling_db")["result"], ok(-1));
    EXPECT_EQ(get("limiter/release_ms")["error"], err("ERR_BAD_PATH", "no value at: limiter/release_ms"));
}

TEST_F(EngineControl, MalformedValuesAreAnsweredNeverFatal)
{
    // One set request and the exact answer it must get. The path is a std::string because one of
    // the rows builds its path at run time.
    struct Row {
        const char* name;
        std::string path;
        json value;
        json expected;  // the "result" or "error" member
    };
    const json applyFailed = err("ERR_APPLY_FAILED", "reconfigure failed");
    std::string deepPath = "APO";  // a tree this deep would overflow the stack at its next copy
    // "APO" and 100000 times "/a" make 100001 segments in 200003 characters.
    for (int i = 0; i < 100000; ++i)
        deepPath += "/a";
    // The rows run in order against one engine, and some depend on earlier ones. "Into a leaf"
    // needs the 1 stored at index 1023, the highest index accepted. "Enable repaired" must follow
    // the four bad enables, or each later parameter set would fail to reconfigure. The index past
    // size_t is ten times 2^64, which 64-bit arithmetic that wraps would read as 0. Odd parameter
    // values such as "NaN" are stored and echoed unchanged, whereas an enable has to be readable.
    const Row rows[] = {
        {"huge index", "EqChain/bands/4000000000/x", 1, err("ERR_BAD_PATH", "bad path: EqChain/bands/4000000000/x")},
        {"index past the limit", "APO/list/1024", 1, err("ERR_BAD_PATH", "bad path: APO/list/1024")},
        {"index past size_t", "APO/list/184467440737095516160", 1,
         err("ERR_BAD_PATH", "bad path: APO/list/184467440737095516160")},
        {"index at the limit", "APO/list/1023", 1, ok(1)},
        {"leading zero", "APO/list/01", 1, err("ERR_BAD_PATH", "bad path: APO/list/01")},
        {"path of 100001 segments", deepPath, 1, err("ERR_BAD_PATH", "bad path: " + deepPath)},
        {"bad escape", "APO/a~2", 1, err("ERR_BAD_PATH", "bad path: APO/a~2")},
        {"into a leaf", "APO/list/1023/x", 1, err("ERR_BAD_PATH", "bad path: APO/list/1023/x")},
        {"enable as text", "Rnnoise/enable", "1", applyFailed},
        {"enable as null", "Rnnoise/enable", nullptr, applyFailed},
        {"enable as array", "Rnnoise/enable", json::array({1}), applyFailed},
        {"enable as object", "Rnnoise/enable", json::object(), applyFailed},
        {"enable repaired", "Rnnoise/enable", 0, ok(0)},
        {"NaN-like text", "compressor/threshold_db", "NaN", ok("NaN")},
        {"infinity-like text", "compressor/ratio", "-inf", ok("-inf")},
        {"huge number", "compressor/attack_ms", 1e308, ok(1e308)},
        {"wrong type for a number", "noise_gate/threshold_db", json::object({{"x", json::array()}}),
         ok(json::object({{"x", json::array()}}))},
        {"capture start, wrong type", "micTest/start", "x", err("ERR_NOT_READY", "mic test capture not configured")},
        {"capture stop, any value", "micTest/stop", json::array(), ok({{"finalizing", true}})},
        {"render, id not text", "micTest/render", {{"captureId", 5}}, err("ERR_BAD_REQUEST", "bad captureId/file")},
        {"cancel, wrong type", "micTest/cancelRender", "x", err("ERR_BAD_REQUEST", "cancel render: bad value")},
        {"cancel, id not text", "micTest/cancelRender", {{"captureId", 5}}, err("ERR_BAD_REQUEST", "bad captureId")},
        {"nested 400 deep", "APO/deep", json::parse(std::string(400, '[') + std::string(400, ']')),
         ok(json::parse(std::string(400, '[') + std::string(400, ']')))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json r = set(row.path, row.value);
        // Stops at the first answer of another type, since the comparison below relies on a result
        // or an error being there.
        ASSERT_EQ(r["type"], "response") << r.dump();
        // When a row gets the wrong kind of answer, the failure prints the member that did arrive.
        EXPECT_EQ(r.contains("result") ? r["result"] : r["error"], row.expected);
    }
    // Values nested beyond the socket's cap are refused as a line before reaching the handler.
    ASSERT_TRUE(client.sendRaw(R"({"type":"request","op":"set","path":"APO/x","requestId":"d","params":{"value":)" +
                               std::string(600, '[') + std::string(600, ']') + "}}\n"));
    // The 400 levels of the last row passed, while these 600 do not. The line is sent raw and its
    // reply read directly, without the id check in request().
    const auto refused = client.reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], err("ERR_PARSE_FAILED", "invalid JSON"));
    // Nothing was written, and the same connection still serves requests after the refused line.
    EXPECT_EQ(get("APO/x")["error"], err("ERR_BAD_PATH", "no value at: APO/x"));
}

}  // namespace
}  // namespace vesk::test
