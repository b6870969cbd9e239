// The control handler over a real chain host, with the processor interface's create, update and
// destroy calls counted (the test program is linked with --wrap for them).
#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "ControlBridgeServer.h"
#include "ControlClient.h"
#include "DspChainHost.h"
#include "EngineControlHandler.h"
#include "TestPaths.h"
#include "VeskDsp.h"

namespace {

// These counters run for the whole process and are never set back to zero, so a test takes a
// reading before a step and compares it with one taken after.
std::atomic<int> g_creates{0};
std::atomic<int> g_canUpdates{0};
std::atomic<int> g_updates{0};
std::atomic<int> g_destroys{0};
// While this is set, the create wrapper fails without calling the real function. It outlives a
// single test, which is why the fixture's SetUp clears it.
std::atomic<bool> g_outOfMemory{false};

}  // namespace

extern "C" {
// With --wrap, the linker sends calls of a wrapped function to its __wrap_ name and resolves the
// __real_ name to the original. Both need C linkage, since the linker matches the unmangled names.
VeskDspProcessorHandle* __real_VeskDsp_CreateProcessor(const char*, const char*, int, int);
int __real_VeskDsp_CanUpdateProcessorParams(VeskDspProcessorHandle*, const char*);
int __real_VeskDsp_UpdateProcessorParams(VeskDspProcessorHandle*, const char*);
void __real_VeskDsp_DestroyProcessor(VeskDspProcessorHandle*);
VeskDspPreparedUpdate* __real_VeskDsp_PrepareProcessorUpdate(VeskDspProcessorHandle*, const char*);

VeskDspProcessorHandle* __wrap_VeskDsp_CreateProcessor(const char* id, const char* params, int rate, int channels)
{
    // The attempt is counted before the memory check, so a create that fails on purpose still
    // counts as one.
    ++g_creates;
    if (g_outOfMemory) {
        // A null return alone gives no cause; errno marks the failure as a shortage of memory.
        errno = ENOMEM;
        return nullptr;
    }
    return __real_VeskDsp_CreateProcessor(id, params, rate, channels);
}
int __wrap_VeskDsp_CanUpdateProcessorParams(VeskDspProcessorHandle* h, const char* params)
{
    // The question is counted, whatever the answer. PrepareProcessorUpdate feeds the same counter,
    // so it moves whichever of the two calls is used to ask.
    ++g_canUpdates;
    return __real_VeskDsp_CanUpdateProcessorParams(h, params);
}
int __wrap_VeskDsp_UpdateProcessorParams(VeskDspProcessorHandle* h, const char* params)
{
    ++g_updates;
    return __real_VeskDsp_UpdateProcessorParams(h, params);
}
// The chain host's in-place updates: asked, and counted as an update when taken.
VeskDspPreparedUpdate* __wrap_VeskDsp_PrepareProcessorUpdate(VeskDspProcessorHandle* h, const char* params)
{
    ++g_canUpdates;
    VeskDspPreparedUpdate* update = __real_VeskDsp_PrepareProcessorUpdate(h, params);
    // A refusal moves only g_canUpdates. A test that must prove no reconfiguration took place
    // therefore checks that counter as well as the updates.
    if (update != nullptr) ++g_updates;
    return update;
}
void __wrap_VeskDsp_DestroyProcessor(VeskDspProcessorHandle* h)
{
    ++g_destroys;
    __real_VeskDsp_DestroyProcessor(h);
}
}

namespace vesk {
namespace {

using nlohmann::json;
using Order = std::vector<std::string>;

// A reading of three of the counters. g_canUpdates is left out, so a difference equal to Counts{}
// shows that nothing was built, updated or destroyed, but not that no processor was asked.
struct Counts {
    int creates = 0;
    int updates = 0;
    int destroys = 0;
    static Counts now() { return {g_creates, g_updates, g_destroys}; }
    // Gives the calls made between two readings: {4, 1, 2} since {3, 1, 2} is {1, 0, 0}.
    Counts since(const Counts& before) const
    {
        return {creates - before.creates, updates - before.updates, destroys - before.destroys};
    }
    bool operator==(const Counts&) const = default;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// Counts. Failed comparisons then print the named counts.
void PrintTo(const Counts& c, std::ostream* os)
{
    *os << "{creates " << c.creates << ", updates " << c.updates << ", destroys " << c.destroys << "}";
}

// GoogleTest builds a new fixture for each test, so each starts with its own host and an empty
// parameter tree. Only the global counters and the memory flag carry over.
class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override { g_outOfMemory = false; }

    // Must be declared before the handler, which is constructed with it; destruction runs in
    // reverse, so the handler goes first.
    DspChainHost host;
    EngineControlHandler handler{host, ApoParams("{}"), 48000, 2, 2, nullptr, "/tmp/raw", "/tmp/cache"};
};

// A failure has to match in code and exact message and carry no value. The checks are EXPECTs, so
// one call reports each mismatch, but at this helper's lines; loops need a trace or a value to
// tell which case failed.
void expectFail(const ControlResult& r, const std::string& code, const std::string& message)
{
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.message, message);
    EXPECT_TRUE(r.value.is_null());
}

TEST_F(HandlerTest, ConstructionInstallsAnEmptyChain)
{
    // An empty order alone could also mean that no chain was installed, so both are checked.
    EXPECT_TRUE(host.isConfigured());
    EXPECT_EQ(host.activeOrder(), Order{});
}

TEST_F(HandlerTest, SetAndGetOnTheTree)
{
    auto r = handler.onSet("compressor/threshold_db", -20);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, -20);
    EXPECT_EQ(host.activeOrder(), Order{}) << "no stage without an enable";
    EXPECT_EQ(handler.onGet("compressor").value, (json{{"threshold_db", -20}}));

    // Setting an array index fills the places before it with null: index 2 in a new array gives
    // two nulls and then the object.
    ASSERT_TRUE(handler.onSet("EqChain/bands/2/gainDb", 3).ok);
    EXPECT_EQ(handler.onGet("EqChain/bands").value, json::parse(R"([null,null,{"gainDb":3}])"));

    // threshold_db already holds a number, so nothing can be set beneath it. A set reports "bad
    // path", while a get that finds nothing reports "no value at".
    expectFail(handler.onSet("compressor/threshold_db/x", 1), "ERR_BAD_PATH", "bad path: compressor/threshold_db/x");
    expectFail(handler.onGet("never/set"), "ERR_BAD_PATH", "no value at: never/set");
    // Storing null succeeds, yet a get cannot tell it from a path that was never set.
    ASSERT_TRUE(handler.onSet("stored/null", nullptr).ok);
    expectFail(handler.onGet("stored/null"), "ERR_BAD_PATH", "no value at: stored/null");
    // Because lower places are filled with null, accepting this index would mean an array of four
    // billion elements.
    expectFail(handler.onSet("EqChain/bands/4000000000/x", 1), "ERR_BAD_PATH", "bad path: EqChain/bands/4000000000/x");
    // In a JSON Pointer style path, "~" is valid only as "~0" or "~1".
    expectFail(handler.onSet("a~2", 1), "ERR_BAD_PATH", "bad path: a~2");
}

TEST_F(HandlerTest, BatchStopsAtTheFirstBadPathWithoutReconfiguring)
{
    // A stage has to be running first. With an empty chain a reconfiguration would have no
    // processor to ask, and the counters would stay still even if one took place.
    ASSERT_TRUE(handler.onSet("compressor/enable", 1).ok);
    const Counts before = Counts::now();
    const auto canUpdatesBefore = g_canUpdates.load();
    // The first pair turns ratio into the number 3, so the second, which goes beneath it, fails
    // and the third is never tried. Nothing is rolled back.
    const auto r = handler.onSetBatch({{"compressor/ratio", 3}, {"compressor/ratio/y", 2}, {"compressor/knee", 1}});
    expectFail(r, "ERR_BAD_PATH", "bad path: compressor/ratio/y");
    EXPECT_EQ(Counts::now().since(before), Counts{});
    EXPECT_EQ(g_canUpdates.load(), canUpdatesBefore) << "a failing batch reconfigured";
    EXPECT_EQ(handler.onGet("compressor/ratio").value, 3) << "pairs before the failure stay";
    EXPECT_FALSE(handler.onGet("compressor/knee").ok);

    // The reply lists the pairs in the order of the request, not in the order of the tree.
    const auto ok = handler.onSetBatch({{"limiter/enable", 1}, {"compressor/ratio", 4}});
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, json::parse(R"([{"path":"limiter/enable","value":1},{"path":"compressor/ratio","value":4}])"));
}

TEST_F(HandlerTest, AFullTreeRefusesGrowthAndLeavesTheChainRunning)
{
    ASSERT_TRUE(handler.onSet("compressor/enable", 1).ok);
    // A quarter of the limit each: were the limit 1000, three chunks would take 750 and a fourth
    // would reach 1000 before any key or other value is counted, so it cannot fit.
    const std::string chunk(ApoParams::kMaxTreeBytes / 4, 'v');
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(handler.onSet("notes/" + std::to_string(i), chunk).ok) << i;
    const Counts before = Counts::now();
    const auto canUpdatesBefore = g_canUpdates.load();
    const std::string full = "parameter tree full (limit " + std::to_string(ApoParams::kMaxTreeBytes) + " bytes): ";
    expectFail(handler.onSet("notes/3", chunk), "ERR_APPLY_FAILED", full + "notes/3");
    // The first pair fits and the second does not; the message names the path that was refused.
    // The error is not ERR_BAD_PATH, as the path itself is valid.
    expectFail(handler.onSetBatch({{"compressor/ratio", 3}, {"compressor/extra", chunk}}), "ERR_APPLY_FAILED",
               full + "compressor/extra");
    EXPECT_EQ(Counts::now().since(before), Counts{});
    EXPECT_EQ(g_canUpdates.load(), canUpdatesBefore) << "a refused write reconfigured";
    EXPECT_EQ(host.activeOrder(), Order{"compressor"});
    EXPECT_FALSE(handler.onGet("notes/3").ok);
    EXPECT_FALSE(handler.onGet("compressor/extra").ok);

    // Changes that fit still reach the chain.
    ASSERT_TRUE(handler.onSet("compressor/ratio", 4).ok);
    EXPECT_EQ(handler.onGet("compressor/ratio").value, 4);
    ASSERT_TRUE(handler.onSet("limiter/enable", 1).ok);
    EXPECT_EQ(host.activeOrder(), (Order{"compressor", "limiter"}));
}

TEST_F(HandlerTest, UnreadableEnableIsAFailedReconfigurationThatCanBeRepaired)
{
    // Null is in the list because an enable set to null is not treated as a missing one, although
    // a get would report it as having no value.
    for (const json& bad : {json("yes"), json(nullptr), json::array({1}), json::object()}) {
        SCOPED_TRACE(bad.dump());
        expectFail(handler.onSet("Rnnoise/enable", bad), "ERR_APPLY_FAILED", "reconfigure failed");
        // An empty batch writes nothing and only reconfigures, so this second failure shows that
        // the bad value is still in the tree.
        expectFail(handler.onSetBatch({}), "ERR_APPLY_FAILED", "reconfigure failed");
        ASSERT_TRUE(handler.onSet("Rnnoise/enable", 0).ok);
    }
    expectFail(handler.onSet("EqChain/enable", "on"), "ERR_APPLY_FAILED", "reconfigure failed");
    // The write comes before the reconfiguration and is not undone when that fails, so a get
    // returns the very value that the chain could not use.
    EXPECT_EQ(handler.onGet("EqChain/enable").value, "on") << "the value stays in the tree";
    EXPECT_TRUE(handler.onSet("EqChain/enable", 0).ok);
}

TEST_F(HandlerTest, OutOfMemoryWhileBuildingKeepsTheRunningChain)
{
    ASSERT_TRUE(handler.onSet("compressor/enable", 1).ok);
    ASSERT_EQ(host.activeOrder(), Order{"compressor"});
    g_outOfMemory = true;
    // The limiter cannot be built, so the set fails, but its enable is already in the tree.
    expectFail(handler.onSet("limiter/enable", 1), "ERR_APPLY_FAILED", "reconfigure failed");
    g_outOfMemory = false;
    EXPECT_EQ(host.activeOrder(), Order{"compressor"});
    // No pair is sent here: the limiter can only come from the value left behind by the failed
    // set.
    ASSERT_TRUE(handler.onSetBatch({}).ok);
    EXPECT_EQ(host.activeOrder(), (Order{"compressor", "limiter"})) << "the next reconfiguration takes the value in";
}

TEST_F(HandlerTest, MicTestPathsAreCommandsOnlyInASet)
{
    auto r = handler.onSet("micTest/stop", json::object());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, (json{{"finalizing", true}}));
    EXPECT_FALSE(handler.onGet("micTest").ok) << "a command was written into the tree";

    // A well-formed start and a plain string get the same answer, so the missing capture setup is
    // reported before the value is looked at.
    expectFail(handler.onSet("micTest/start", {{"captureId", "a"}, {"durationMs", 1000}}), "ERR_NOT_READY",
               "mic test capture not configured");
    expectFail(handler.onSet("micTest/start", "x"), "ERR_NOT_READY", "mic test capture not configured");
    expectFail(handler.onSet("micTest/render", {{"captureId", "a"}, {"file", "b.mp3"}}), "ERR_BAD_REQUEST",
               "bad captureId/file");
    // Neither the refused start and render nor the stop has moved the state.
    EXPECT_EQ(handler.micTestStatus(), (json{{"state", "idle"}}));

    // Cancelling a render that does not exist is a success with a count of 0.
    r = handler.onSet("micTest/cancelRender", {{"captureId", "take_1"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, (json{{"captureId", "take_1"}, {"cancelled", 0}}));
    expectFail(handler.onSet("micTest/cancelRender", 5), "ERR_BAD_REQUEST", "cancel render: bad value");
    // A number, an empty text, a slash, 65 characters and null are all refused as ids. A value
    // that is no object, like the 5 above, gets a different message.
    for (const json& id : {json(5), json(""), json("a/b"), json(std::string(65, 'a')), json(nullptr)})
        expectFail(handler.onSet("micTest/cancelRender", {{"captureId", id}}), "ERR_BAD_REQUEST", "bad captureId");

    // Other letter case, or inside a batch: plain parameter paths.
    ASSERT_TRUE(handler.onSet("MicTest/stop", 1).ok);
    ASSERT_TRUE(handler.onSetBatch({{"micTest/stop", 2}}).ok);
    // Keys are case-sensitive, so the two spellings hold separate values.
    EXPECT_EQ(handler.onGet("MicTest/stop").value, 1);
    EXPECT_EQ(handler.onGet("micTest/stop").value, 2);
}

// Requests through the control socket server reach the tree and change the chain the host runs.
class HandlerOverSocketTest : public HandlerTest {
protected:
    void SetUp() override
    {
        HandlerTest::SetUp();
        // The server has to be listening before the client connects, and the client has to be
        // established before a test sends requests.
        ASSERT_TRUE(server.start((dir / "engine.sock").string()));
        ASSERT_TRUE(client.connect((dir / "engine.sock").string()));
        ASSERT_TRUE(client.establish());
    }

    json set(const std::string& path, const json& value)
    {
        return *client.request({{"type", "request"}, {"op", "set"}, {"path", "/profiles/P/" + path},
                                {"params", {{"value", value}}}, {"requestId", "s"}});
    }
    // Paths go out as given, so a test can mix full profile paths with bare ones.
    json batch(const json& changes)
    {
        return *client.request(
            {{"type", "request"}, {"op", "setBatch"}, {"params", {{"changes", changes}}}, {"requestId", "b"}});
    }
    json get(const std::string& path)
    {
        return *client.request({{"type", "request"}, {"op", "get"}, {"path", "/profiles/P/" + path}, {"requestId", "g"}});
    }

    // Declared first so that the directory outlives the server and client that use the socket in
    // it. The handler belongs to the base class and outlives all three.
    test::TempDir dir{"vesk-eng"};
    ControlBridgeServer server{&handler};
    test::ControlClient client;
};

TEST_F(HandlerOverSocketTest, ChainFollowsTheTree)
{
    Counts before = Counts::now();
    EXPECT_EQ(set("compressor/threshold_db", -20)["result"]["value"], -20);
    EXPECT_EQ(host.activeOrder(), Order{});

    EXPECT_EQ(set("compressor/enable", 1)["result"]["appliedValue"], 1);
    EXPECT_EQ(host.activeOrder(), Order{"compressor"});
    // The reading was taken before the threshold was set, so this covers both requests: the
    // threshold built nothing, and the enable built one processor.
    EXPECT_EQ(Counts::now().since(before), (Counts{1, 0, 0}));

    // A parameter the running compressor takes in place: same processor, one update.
    before = Counts::now();
    set("compressor/ratio", 3);
    EXPECT_EQ(Counts::now().since(before), (Counts{0, 1, 0}));
    EXPECT_EQ(get("compressor")["result"]["value"], (json{{"enable", 1}, {"ratio", 3}, {"threshold_db", -20}}));

    // One batch, one change: the compressor kept with its new ratio, the limiter built.
    before = Counts::now();
    // One path has the profile prefix and one has not; the reply names both without it.
    auto r = batch({{{"path", "/profiles/P/limiter/enable"}, {"value", 1}}, {{"path", "compressor/ratio"}, {"value", 4}}});
    EXPECT_EQ(r["result"]["value"],
              json::parse(R"([{"path":"limiter/enable","value":1},{"path":"compressor/ratio","value":4}])"));
    EXPECT_EQ(host.activeOrder(), (Order{"compressor", "limiter"}));
    EXPECT_EQ(Counts::now().since(before).creates, 1);
    EXPECT_EQ(Counts::now().since(before).updates, 1);

    // An empty batch is exactly one reconfiguration: one in-place update per stage.
    before = Counts::now();
    r = batch(json::array());
    EXPECT_EQ(r["result"], (json{{"value", json::array()}, {"appliedValue", json::array()}}));
    // Compressor and limiter are both running, so two updates are made although no value changed.
    EXPECT_EQ(Counts::now().since(before).updates, 2);
    EXPECT_EQ(Counts::now().since(before).creates, 0);

    // A failing element: nothing after it, no reconfiguration at all.
    before = Counts::now();
    const int canUpdates = g_canUpdates;
    // The ratio 5 is written, the path beneath it fails, and the limiter's 0 is never reached, so
    // the limiter stays enabled.
    r = batch({{{"path", "compressor/ratio"}, {"value", 5}},
               {{"path", "compressor/ratio/y"}, {"value", 1}},
               {{"path", "limiter/enable"}, {"value", 0}}});
    EXPECT_EQ(r["error"], (json{{"code", "ERR_BAD_PATH"}, {"message", "bad path: compressor/ratio/y"}}));
    EXPECT_EQ(Counts::now().since(before), Counts{});
    EXPECT_EQ(g_canUpdates.load(), canUpdates);
    EXPECT_EQ(get("limiter/enable")["result"]["value"], 1);

    // Disabling a stage rebuilds without it.
    set("limiter/enable", 0);
    EXPECT_EQ(host.activeOrder(), Order{"compressor"});
    EXPECT_EQ(get("compressor/ratio")["result"]["value"], 5) << "the earlier pair of the failed batch stays written";
}

}  // namespace
}  // namespace vesk
