// The router's dispatch over every operation: which replies come back and in which order, the
// errors, what reaches the hooks, and the settings' side effects.
#include "AgentRouterFixture.h"
#include "AgentRouterMessages.h"
#include "Log.h"
#include "ProfileId.h"

#include <gmock/gmock.h>

#include <cmath>
#include <functional>

using namespace vesk::agent;
using namespace vesk::agent::test;
using ::testing::ElementsAre;
using Shape = std::vector<std::string>;

namespace {

// The reply when no usable operation name can be read: the request is no object, or its "op" is
// absent or not text. Rows compare the whole value, so a stray "requestId" in the reply would fail
// them; the row with "op":3 sends an id and still gets none back.
const JSONValue missingOp = json(R"({"op":"error","code":"ERR_BAD_REQUEST","message":"missing op"})");

// One request and all it should cause. The trailing fields have defaults, so a row that ends after
// its replies still asserts that neither counted hook ran.
struct Row {
    const char* what;
    std::string request;
    // The expected replies in order, one entry each, named by "op". For a setAck the sign adds its
    // "ok": "setAck+" is an acceptance, "setAck-" a refusal.
    Shape replies;
    int activeProfileChanged = 0;
    std::size_t apoBatches = 0;
    // Further checks on the fixture and the reply contents; null when the shape and the counts are
    // enough. It runs after the shape has matched, so it may index the replies up to the row's
    // count without testing the size.
    std::function<void(RouterFixture&, const std::vector<JSONValue>&)> check = nullptr;
};

// Restores the process-wide log controls the settings change.
struct LogControls {
    // Both values are captured by the member initialisers, so an instance has to be declared
    // before the test changes a log control.
    Log::Level level = Log::minLevel();
    bool fileLogging = Log::fileLoggingEnabled();
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
    // later tests in the process don't inherit its level.
    ~LogControls() {
        Log::setMinLevel(level);
        Log::setFileLoggingEnabled(fileLogging);
    }
};

}  // namespace

TEST(AgentRouter, DispatchesEveryOperationWithItsRepliesInOrder) {
    // Comes before the first fixture because constructing a router can already change the log
    // controls, from settings in its store.
    LogControls restore;
    const Row rows[] = {
        // Envelope errors: one error without "requestId".
        {"number", "5", {"error"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(r[0], missingOp); }},
        {"text", R"("set")", {"error"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(r[0], missingOp); }},
        {"array", R"([{"op":"get"}])", {"error"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(r[0], missingOp); }},
        {"empty object", "{}", {"error"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(r[0], missingOp); }},
        {"op not text", R"({"op":3,"requestId":1})", {"error"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(r[0], missingOp); }},
        {"unknown op", R"({"op":"nope","requestId":"r1"})", {"setAck-"}, 0, 0,
         [](auto&, auto& r) {
             // Once "op" is text, a refusal is a setAck with the request's id, unlike the bare
             // error above for an unreadable envelope.
             EXPECT_EQ(r[0], json(R"({"op":"setAck","ok":false,"requestId":"r1","code":"ERR_UNKNOWN_OP","message":"unknown op"})"));
         }},
        {"op is case-sensitive", R"({"op":"SyncState","requestId":7})", {"setAck-"}, 0, 0,
         [](auto&, auto& r) { EXPECT_EQ(r[0].valueAtPath("requestId"), JSONValue(7)); }},

        // Pages and devices.
        {"uiReady shell", R"({"op":"uiReady","page":"SHELL"})", {"shellState", "deviceList"}, 0, 0,
         [](auto& f, auto& r) {
             // The page name is matched without regard to case: "SHELL" counts as the shell,
             // whereas "SyncState" above is not taken for "syncState".
             EXPECT_FALSE(f.router.isOnDevicePage());
             // "M1" is a mode from the shell store. The device store keeps its own profiles
             // (Default, P1, P2) with a separate active one, so the two must not be mixed up in
             // these checks.
             EXPECT_EQ(text(r[0], "/state/activeProfile"), "M1");
             EXPECT_EQ(r[0].valueAtPath("/state/profileOrder"), json(R"(["M1","M2"])"));
             EXPECT_EQ(text(r[1], "/devices/1/engineStatus"), "starting");
         }},
        {"uiReady device", R"({"op":"uiReady","deviceId":"dev2"})", {"activeDevice", "state"}, 0, 0,
         [](auto& f, auto& r) {
             // Naming a device in uiReady both marks the device page as open and selects that
             // device. The two replies below must therefore already speak of dev2 and not of dev1,
             // the earlier selection.
             EXPECT_TRUE(f.router.isOnDevicePage());
             EXPECT_EQ(text(r[0], "/device/deviceId"), "dev2");
             EXPECT_EQ(text(r[0], "/device/engineStatus"), "starting");
             EXPECT_EQ(text(r[1], "/deviceId"), "dev2");
             EXPECT_EQ(text(r[1], "/payload/activeProfile"), "Default");
         }},
        {"uiReady unknown device keeps the selection", R"({"op":"uiReady","page":"x","deviceId":"zz"})",
         {"activeDevice", "state"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(text(r[0], "/device/deviceId"), "dev1"); }},
        {"syncState", R"({"op":"syncState","requestId":1})", {"state"}, 0, 0,
         [](auto&, auto& r) {
             // A state reply doesn't echo the id, although the request carried 1. std::nullopt
             // means the key is absent; a key holding null would compare equal to
             // JSONValue(nullptr) instead.
             EXPECT_EQ(r[0].valueAtPath("requestId"), std::nullopt);
             EXPECT_EQ(r[0].valueAtPath("/payload/profileNames"), json(R"(["Default","P1","P2"])"));
         }},
        {"openDevice with a route", R"({"op":"openDevice","deviceId":"dev1"})", {"__navigate"}, 0, 0,
         [](auto& f, auto& r) {
             // dev1 has a page of its own to go to. dev2 in the next row has none, so the reply
             // there falls back to the shell's address.
             EXPECT_EQ(text(r[0], "/url"), "/k4/index.html");
             EXPECT_TRUE(f.router.isOnDevicePage());
         }},
        {"openDevice without a route", R"({"op":"openDevice","deviceId":"dev2"})", {"__navigate"}, 0, 0,
         [](auto& f, auto& r) {
             EXPECT_EQ(text(r[0], "/url"), "/shell/index.html");
             // The selection moves to dev2 even though the navigation ends at the shell.
             EXPECT_EQ(f.router.currentDeviceId(), "dev2");
         }},
        {"openShell", R"({"op":"openShell"})", {"__navigate"}, 0, 0,
         [](auto& f, auto& r) {
             EXPECT_EQ(r[0], json(R"({"op":"__navigate","url":"/shell/index.html"})"));
             EXPECT_FALSE(f.router.isOnDevicePage());
         }},

        // set.
        {"set to the engine", R"({"op":"set","requestId":"s","path":"/profiles/P1/limiter/ceiling_dbFs","value":-2,"target":"apo"})",
         {"setAck+", "delta"}, 0, 1,
         [](auto& f, auto& r) {
             // The acknowledgement of a single set repeats the value; that of a batch, further
             // down, carries none.
             EXPECT_EQ(r[0], json(R"({"op":"setAck","ok":true,"requestId":"s","value":-2})"));
             // A fresh store stands at revision 0, so its first accepted write is reported as 1.
             // The delta also names the selected device and repeats the request's target.
             EXPECT_EQ(r[1], json(R"({"op":"delta","rev":1,"deviceId":"dev1","target":"apo",
                                     "changes":[{"path":"/profiles/P1/limiter/ceiling_dbFs","value":-2}]})"));
             // The hook gets the same path and value as the delta, as a batch of one. The next row
             // shows that the target is matched exactly: "APO" is still stored and reported, but
             // reaches no hook.
             EXPECT_EQ(f.apoBatches[0], (std::vector<Change>{{"/profiles/P1/limiter/ceiling_dbFs", JSONValue(-2)}}));
         }},
        {"set with another target stays here", R"({"op":"set","path":"/x","value":1,"target":"APO"})",
         {"setAck+", "delta"}, 0, 0, [](auto&, auto& r) { EXPECT_EQ(text(r[1], "/target"), "APO"); }},
        {"set without a value", R"({"op":"set","path":"/x"})", {"setAck-"}, 0, 0,
         [](auto& f, auto&) { EXPECT_EQ(f.store->rev(), 0); }},
        {"set with a path that is no text", R"({"op":"set","path":3,"value":1})", {"setAck-"}},
        {"set of null", R"({"op":"set","path":"/x","value":null})", {"setAck+", "delta"}, 0, 0,
         [](auto& f, auto& r) {
             // A null is a legal value to write, unlike a "value" key left out, which the row
             // above sees refused. The acknowledgement then omits "value", while the store does
             // hold a null at the path.
             EXPECT_EQ(r[0].valueAtPath("value"), std::nullopt);
             EXPECT_EQ(f.store->get("/x"), JSONValue(nullptr));
         }},
        {"set of the EQ selection", R"({"op":"set","path":"/profiles/P1/EqChain/activeEqProfileId","value":"E3"})",
         {"setAck+", "delta", "state"}},
        {"device tree /activeProfile is derived, not written", R"({"op":"set","path":"/activeProfile","value":"P1"})",
         {"setAck-"}, 0, 0,
         [](auto& f, auto&) {
             // Three separate traces of a write are ruled out: a changed active profile, a raw
             // value left in the tree, and a raised revision.
             EXPECT_EQ(f.store->activeProfile(), "Default");
             EXPECT_EQ(f.store->get("/activeProfile"), std::nullopt);
             EXPECT_EQ(f.store->rev(), 0);
         }},
        {"shell mode selection applies its binding", R"({"op":"set","page":"shell","path":"/activeProfile","value":"M2"})",
         {"setAck+", "shellState"}, 0, 0,
         [](auto& f, auto& r) {
             // The acknowledgement comes first and the shellState after it already shows the new
             // mode, so a reader of the replies never sees the old mode once the write is
             // acknowledged.
             EXPECT_EQ(text(r[0], "/value"), "M2");
             EXPECT_EQ(text(r[1], "/state/activeProfile"), "M2");
             EXPECT_EQ(f.store->activeProfile(), "Default");  // M2 binds nothing
         }},
        {"unknown shell mode", R"({"op":"set","page":"shell","path":"/activeProfile","value":"M9"})",
         {"setAck-", "shellState"}, 0, 0,
         [](auto& f, auto&) {
             // The refusal is followed by a shellState all the same, so the sender gets the mode
             // that is still in force. Neither store has moved.
             EXPECT_EQ(f.shell->rev(), 0);
             EXPECT_EQ(f.store->rev(), 0);
         }},
        {"setting on the shell page", R"({"op":"set","page":"shell","path":"/global/language","value":"zh"})",
         {"setAck+", "delta"}, 0, 0,
         [](auto& f, auto&) {
             // Although sent from the shell page, a global setting is written to the device store
             // and answered with a delta, not a shellState. Only the mode selection path above
             // goes to the shell store.
             EXPECT_THAT(f.languages, ElementsAre("zh"));
             EXPECT_EQ(f.store->get("/global/language"), JSONValue("zh"));
         }},

        // setBatch.
        {"setBatch skips malformed changes", R"({"op":"setBatch","requestId":2,"target":"apo","args":{"changes":[
             {"path":"/a","value":1},{"path":5,"value":2},{"value":3},"x",{"path":"/b","value":null}]}})",
         {"setAck+", "delta"}, 0, 1,
         [](auto& f, auto& r) {
             // Of the five entries two are usable: 5 is no path, {"value":3} has no path and "x"
             // is no object. The batch is accepted with those two, and its acknowledgement has no
             // "value".
             EXPECT_EQ(r[0], json(R"({"op":"setAck","ok":true,"requestId":2})"));
             // The two changes share a single revision, so a batch raises the store from 0 to 1
             // and not to 2.
             EXPECT_EQ(r[1].valueAtPath("rev"), JSONValue(1));
             // The null for /b survives the filter, since a present null counts as a value. The
             // order of the request is kept.
             EXPECT_EQ(r[1].valueAtPath("changes"), json(R"([{"path":"/a","value":1},{"path":"/b","value":null}])"));
             EXPECT_EQ(f.apoBatches[0].size(), 2u);
         }},
        {"setBatch without a valid change", R"({"op":"setBatch","args":{"changes":[{"path":1,"value":1}]}})",
         {"setAck-"}, 0, 0, [](auto& f, auto&) { EXPECT_EQ(f.store->rev(), 0); }},
        {"setBatch without args", R"({"op":"setBatch","args":{}})", {"setAck-"}},
        {"setBatch of the EQ order", R"({"op":"setBatch","args":{"changes":[{"path":"/profiles/P1/EqChain/eqProfilesOrder","value":[]}]}})",
         {"setAck+", "delta", "state"}},
        {"setBatch runs no setting side effect", R"({"op":"setBatch","args":{"changes":[{"path":"/global/language","value":"fr"}]}})",
         {"setAck+", "delta"}, 0, 0, [](auto& f, auto&) { EXPECT_TRUE(f.languages.empty()); }},

        // get.
        {"get a value", R"({"op":"get","requestId":"g","path":"/profiles/P1/name"})", {"setAck+"}, 0, 0,
         [](auto&, auto& r) { EXPECT_EQ(r[0], json(R"({"op":"setAck","ok":true,"requestId":"g","value":"P1"})")); }},
        {"get nothing", R"({"op":"get","path":"/missing"})", {"setAck+"}, 0, 0,
         [](auto&, auto& r) { EXPECT_EQ(r[0].valueAtPath("value"), std::nullopt); }},
        {"get without a path", R"({"op":"get","path":1})", {"setAck+"}},

        // Application hooks: no replies.
        {"runUpdater", R"({"op":"runUpdater","background":true})", {}, 0, 0,
         [](auto& f, auto&) { EXPECT_THAT(f.updateChecks, ElementsAre(true)); }},
        {"runUpdater with a number", R"({"op":"runUpdater","background":1})", {}, 0, 0,
         [](auto& f, auto&) { EXPECT_THAT(f.updateChecks, ElementsAre(false)); }},
        {"exportDiagnostics", R"({"op":"exportDiagnostics"})", {}, 0, 0,
         [](auto& f, auto&) { EXPECT_EQ(f.diagnostics, 1); }},
        {"openExternalUrl", R"({"op":"openExternalUrl","url":"https://example.org"})", {}, 0, 0,
         [](auto& f, auto&) { EXPECT_THAT(f.urls, ElementsAre("https://example.org")); }},
        {"openExternalUrl without text", R"({"op":"openExternalUrl","url":5})", {}, 0, 0,
         [](auto& f, auto&) { EXPECT_TRUE(f.urls.empty()); }},
        {"micTest", R"({"op":"micTest","action":"start","requestId":9})", {"micTest"}, 0, 0,
         [](auto& f, auto& r) {
             // The service is called once with the action, and its answer is completed with the
             // envelope fields: "captureId" comes from the service, "event" and "requestId" are
             // needed to match the answer to the request.
             EXPECT_THAT(f.micTestActions, ElementsAre("start"));
             EXPECT_EQ(text(r[0], "/event"), "ack");
             EXPECT_EQ(text(r[0], "/action"), "start");
             EXPECT_EQ(text(r[0], "/captureId"), "c1");
             EXPECT_EQ(r[0].valueAtPath("requestId"), JSONValue(9));
             EXPECT_EQ(text(r[0], "/echo/action"), "start");  // the whole request reached the service
         }},

        // Profile operations reach the same dispatch (their tables are in the profile tests).
        {"setProfile", R"({"op":"setProfile","requestId":1,"profile":"P2"})", {"state"}, 1},
        {"applyProfile", R"({"op":"applyProfile","profile":"P2"})", {"state"}, 1},
        {"setProfileName", R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":"Talk"})",
         {"setAck+", "shellState"}},
        {"addProfile", R"({"op":"addProfile"})", {"setAck+", "state"}, 1},
        {"addProfile shell", R"({"op":"addProfile","page":"shell"})", {"setAck+", "shellState"}},
        {"copyProfile", R"({"op":"copyProfile","profile":"P1"})", {"setAck+", "state"}, 1},
        {"deleteProfile", R"({"op":"deleteProfile","profile":"P2"})", {"setAck+", "state"}, 1},
        // Deleting a mode applies the active mode's binding: M1 binds P1.
        {"deleteProfile shell", R"({"op":"deleteProfile","page":"shell","profile":"M2"})", {"setAck+", "shellState"}, 1},
        {"deleteEqProfile", R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E3"}})", {"setAck+", "state"}},
        {"resetEqProfile", R"({"op":"resetEqProfile","args":{"profile":"P1","eqProfile":"E1"}})", {"setAck+", "state"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new router and new stores for each row, so revisions start at 0 and hook counts don't
        // carry over from the row before.
        RouterFixture f;
        const auto replies = f.send(row.request);
        EXPECT_EQ(shape(replies), row.replies);
        // Compared for rows that expect 0 as well, so an operation that starts to call this hook
        // without need is caught.
        EXPECT_EQ(f.activeProfileChanged, row.activeProfileChanged);
        EXPECT_EQ(f.apoBatches.size(), row.apoBatches);
        // The shape check above records a mismatch but doesn't stop the row. Without this second
        // comparison a check could index past the end of a shorter reply list.
        if (row.check && shape(replies) == row.replies) row.check(f, replies);
    }
}

TEST(AgentRouter, OperationsWithoutHooksStillReply) {
    // The argument false builds the fixture without its application hooks; the hooks needed below
    // are then set one at a time.
    RouterFixture f(false);
    for (const char* request : {R"({"op":"runUpdater"})", R"({"op":"exportDiagnostics"})",
                                R"({"op":"openExternalUrl","url":"https://example.org"})"}) {
        EXPECT_TRUE(f.send(request).empty()) << request;
    }
    // Without a service the request still gets an acknowledgement: "op", "event" and "action" are
    // there as usual, and the error text appears under both "error" and "message" next to the
    // code.
    EXPECT_EQ(f.send(R"({"op":"micTest","action":"start"})")[0],
              json(R"({"ok":false,"error":"mic test service not configured","op":"micTest","event":"ack","action":"start",
                       "code":"ERR_MIC_TEST_FAILED","message":"mic test service not configured"})"));
    EXPECT_EQ(shape(f.send(R"({"op":"setProfile","profile":"P1"})")), Shape{"state"});
    // A write meant for the engine is stored and reported even when no hook can pass it on, so the
    // acknowledgement speaks for the store and not for the engine.
    EXPECT_EQ(shape(f.send(R"({"op":"set","path":"/x","value":1,"target":"apo"})")), (Shape{"setAck+", "delta"}));

    // Only the single-change hook set: each change goes out on its own, in order.
    std::vector<std::string> paths;
    // With no batch hook present, the batch of two below has to arrive here as two calls, /a
    // before /b.
    f.router.setOnApoSet([&](const std::string& path, const JSONValue&) { paths.push_back(path); });
    f.send(R"({"op":"setBatch","target":"apo","args":{"changes":[{"path":"/a","value":1},{"path":"/b","value":2}]}})");
    EXPECT_THAT(paths, ElementsAre("/a", "/b"));

    // A service answer that is no object still becomes an acknowledgement.
    f.router.setOnMicTest([](const std::string&, const JSONValue&) { return JSONValue(3); });
    // The bare 3 has no fields to keep, so the reply is built from the request alone: the action
    // was not sent and becomes "", the id "m" is echoed, and a general message stands in for the
    // service's error.
    EXPECT_EQ(f.send(R"({"op":"micTest","requestId":"m"})")[0],
              json(R"({"ok":false,"op":"micTest","event":"ack","action":"","requestId":"m",
                       "code":"ERR_MIC_TEST_FAILED","message":"mic test failed"})"));

    // A hook that throws is contained: the request is refused, the queue lives on.
    f.router.setOnExportDiagnostics([] { throw std::runtime_error("boom"); });
    // This operation normally sends no reply; the exception turns that into a refusal. The hook's
    // own text "boom" doesn't reach the interface, which gets the fixed message.
    EXPECT_EQ(f.send(R"({"op":"exportDiagnostics","requestId":1})"),
              std::vector<JSONValue>{json(R"({"op":"setAck","ok":false,"requestId":1,"code":"ERR_INTERNAL","message":"request failed"})")});
}

// Every refusal has one form: setAck "ok" false, the request's "requestId", a typed code the
// interface translates and a message; and it changes neither store.
TEST(AgentRouter, EveryRefusalCarriesACodeAndAMessage) {
    // One character over the limit, the shortest name that must be refused for its length. 'x'
    // takes one byte, so counting bytes or characters gives the same result.
    const std::string tooLong(ProfileId::maxCharacters + 1, 'x');
    // Opens "args" and stops right after "eqProfile":, so each use must add a quoted id and close
    // both braces. With "E9"}} the deleteEqProfile case becomes
    // {"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E9"}}.
    const std::string eq = R"(,"args":{"profile":"P1","eqProfile":)";
    const struct {
        std::string request;
        const char* code;
        // Requests sent first to bring the stores into the needed state. The one case that uses
        // them deletes P1, clears the preset flag of Default and deletes it too. P2 is then the
        // last profile, and deleting it is refused.
        std::vector<std::string> before = {};
    } cases[] = {
        {R"({"op":"nope"})", "ERR_UNKNOWN_OP"},
        {R"({"op":"set","path":"/x"})", "ERR_BAD_REQUEST"},
        {R"({"op":"set","path":3,"value":1})", "ERR_BAD_REQUEST"},
        {R"({"op":"set","path":"/a/../b","value":1})", "ERR_BAD_PATH"},
        {R"({"op":"set","path":"/profiles/Q/x","value":1})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"setBatch","args":{"changes":[]}})", "ERR_BAD_REQUEST"},
        {R"({"op":"setBatch"})", "ERR_BAD_REQUEST"},
        {R"({"op":"setProfile"})", "ERR_BAD_REQUEST"},
        {R"({"op":"applyProfile","profile":"Q"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"addProfile","profile":5})", "ERR_BAD_REQUEST"},
        {R"({"op":"addProfile","profile":null})", "ERR_BAD_REQUEST"},
        {R"({"op":"addProfile","profile":"a/b"})", "ERR_BAD_REQUEST"},
        {R"({"op":"addProfile","profile":".."})", "ERR_BAD_REQUEST"},
        {R"({"op":"addProfile","profile":"a~1"})", "ERR_BAD_REQUEST"},
        {R"({"op":"addProfile","profile":"42"})", "ERR_BAD_REQUEST"},
        {R"({"op":"addProfile","profile":")" + tooLong + R"("})", "ERR_NAME_TOO_LONG"},
        {R"({"op":"addProfile","profile":"P1"})", "ERR_DUPLICATE_NAME"},
        {R"({"op":"copyProfile"})", "ERR_BAD_REQUEST"},
        {R"({"op":"copyProfile","profile":"P1","newProfile":7})", "ERR_BAD_REQUEST"},
        {R"({"op":"copyProfile","profile":"../x"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"copyProfile","profile":"Q","newProfile":"R"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"copyProfile","profile":"P1","newProfile":"."})", "ERR_BAD_REQUEST"},
        {R"({"op":"copyProfile","profile":"P1","newProfile":")" + tooLong + R"("})", "ERR_NAME_TOO_LONG"},
        {R"({"op":"copyProfile","profile":"P1","newProfile":"P2"})", "ERR_DUPLICATE_NAME"},
        {R"({"op":"deleteProfile"})", "ERR_BAD_REQUEST"},
        {R"({"op":"deleteProfile","profile":"Q"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"deleteProfile","profile":"../P1"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"deleteProfile","profile":"Default"})", "ERR_PRESET_PROTECTED"},
        {R"({"op":"deleteProfile","profile":"P2"})", "ERR_BAD_REQUEST",
         {R"({"op":"deleteProfile","profile":"P1"})", R"({"op":"set","path":"/profiles/Default/isPreset","value":0})",
          R"({"op":"deleteProfile","profile":"Default"})"}},
        {R"({"op":"deleteProfile","page":"shell","profile":"M9"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"deleteEqProfile","args":{"profile":"P1"}})", "ERR_BAD_REQUEST"},
        {R"({"op":"deleteEqProfile","args":{"profile":"Q","eqProfile":"E1"}})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"deleteEqProfile")" + eq + R"("E9"}})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"deleteEqProfile")" + eq + R"("E2"}})", "ERR_PRESET_PROTECTED"},
        {R"({"op":"deleteEqProfile","args":{"profile":"P2","eqProfile":"F1"}})", "ERR_BAD_REQUEST"},
        {R"({"op":"resetEqProfile"})", "ERR_BAD_REQUEST"},
        {R"({"op":"resetEqProfile")" + eq + R"("E9"}})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"setProfileName","profile":"M2","newProfile":"x"})", "ERR_BAD_REQUEST"},
        {R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":" 　"})", "ERR_EMPTY_NAME"},
        {R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":""})", "ERR_EMPTY_NAME"},
        {R"({"op":"setProfileName","page":"shell","profile":"M9","newProfile":"x"})", "ERR_PROFILE_NOT_FOUND"},
        {R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":"My Profile"})", "ERR_DUPLICATE_NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RouterFixture f;
        for (const auto& request : c.before) f.send(request);
        // Read after the preparing requests, because those raise the revisions themselves.
        const auto deviceRev = f.store->rev();
        const auto shellRev = f.shell->rev();
        // Adds the id "q" to the parsed request, so the cases needn't carry one and each refusal
        // can be checked for the echo.
        const auto replies = f.router.handle(json(c.request).settingAtPath(JSONValue("q"), "requestId"));
        // Has to be an ASSERT: the next line takes the first element, which an empty list doesn't
        // have.
        ASSERT_FALSE(replies.empty());
        // The refusal is the first reply. The rest is not checked, since a state message may
        // follow it, as it does for an unknown shell mode.
        const auto& ack = replies[0];
        EXPECT_EQ(text(ack, "op"), "setAck");
        EXPECT_EQ(ack.valueAtPath("ok"), JSONValue(false));
        EXPECT_EQ(text(ack, "requestId"), "q");
        EXPECT_EQ(text(ack, "code"), c.code);
        EXPECT_NE(text(ack, "message"), "<none>");
        EXPECT_FALSE(text(ack, "message").empty());
        // Both revisions are compared whatever the page, so a refused shell request that touched
        // the device store would show up, and the other way round.
        EXPECT_EQ(f.store->rev(), deviceRev);
        EXPECT_EQ(f.shell->rev(), shellRev);
    }
    // A mode may keep its own name.
    RouterFixture f;
    // "My Profile" is the name M1 already has. The same text is refused for M2 in the table above
    // as a duplicate, so the comparison must leave out the mode being renamed.
    EXPECT_EQ(shape(f.send(R"({"op":"setProfileName","page":"shell","profile":"M1","newProfile":"My Profile"})")),
              (Shape{"setAck+", "shellState"}));
}

TEST(AgentRouter, SettingsDriveTheirSideEffects) {
    LogControls restore;
    // Numbers are rounded and then held within error (0) to debug (3): 1.4 becomes 1, warn; 2.5
    // becomes 3, debug; -1 and 7 end at the nearest bound. Text and null give info, even the text
    // "3". For 1e300 the bound must be applied before any conversion to an integer, which C++
    // leaves undefined for a double that large.
    const struct {
        const char* value;
        Log::Level level;
    } levels[] = {{"2.5", Log::Level::debug}, {"-1", Log::Level::error}, {"7", Log::Level::debug},
                  {"1.4", Log::Level::warn},  {R"("3")", Log::Level::info}, {"1e300", Log::Level::debug},
                  {"null", Log::Level::info}};
    for (const auto& row : levels) {
        RouterFixture f;
        // Starts from warn, so the info expected for "3" and null must come from the write and
        // can't be a leftover.
        Log::setMinLevel(Log::Level::warn);
        f.send(std::string(R"({"op":"set","path":"/global/logLevel","value":)") + row.value + "}");
        EXPECT_EQ(Log::minLevel(), row.level) << row.value;
        // Stored and reported as sent when it is a number.
        EXPECT_EQ(f.store->get("/global/logLevel"), json(row.value)) << row.value;
        const auto reported = f.send(R"({"op":"uiReady","page":"shell"})")[0].valueAtPath("/state/global/logLevel");
        // A stored value that is no number is reported as the default 2. The text "3" thus stays
        // as it is in the store while shellState gives 2; a number such as 2.5 or 1e300 is
        // reported unrounded.
        EXPECT_EQ(reported, json(row.value).asDouble() ? json(row.value) : JSONValue(2)) << row.value;
    }

    // The switch and the report follow different rules. File logging goes by truthiness, so 0 and
    // "on" turn it off and 2 turns it on. The report repeats a stored boolean and gives true for
    // the other kinds: a stored 0 turns logging off and is still reported as true.
    const struct {
        const char* value;
        bool fileLogging;
        JSONValue reported;
    } qtLog[] = {{"0", false, JSONValue(true)}, {"false", false, JSONValue(false)}, {"2", true, JSONValue(true)},
                 {"true", true, JSONValue(true)}, {R"("on")", false, JSONValue(true)}};
    for (const auto& row : qtLog) {
        RouterFixture f;
        // Starts from the opposite of the expected state, so a write that did nothing would fail
        // the row.
        Log::setFileLoggingEnabled(!row.fileLogging);
        f.send(std::string(R"({"op":"set","path":"/global/enableQtLog","value":)") + row.value + "}");
        EXPECT_EQ(Log::fileLoggingEnabled(), row.fileLogging) << row.value;
        EXPECT_EQ(f.send(R"({"op":"uiReady","page":"shell"})")[0].valueAtPath("/state/global/enableQtLog"), row.reported)
            << row.value;
    }

    RouterFixture f;
    // The number 1 counts as on and the text "yes" on the next line as off, so the hook is called
    // with true and then false.
    f.send(R"({"op":"set","path":"/global/launchOnStart","value":1})");
    f.send(R"({"op":"set","path":"/global/launchOnStart","value":"yes"})");
    // Neither this number nor the write below the language path on the next line may reach the
    // language hook; only the text written to the exact path does, which leaves "de" as the single
    // call.
    f.send(R"({"op":"set","path":"/global/language","value":5})");
    f.send(R"({"op":"set","path":"/global/language/x","value":"de"})");
    f.send(R"({"op":"set","path":"/global/language","value":"de"})");
    EXPECT_THAT(f.launchAtLogin, ElementsAre(true, false));
    EXPECT_THAT(f.languages, ElementsAre("de"));
    f.send(R"({"op":"set","path":"/global/enableJsLog","value":true})");

    // shellState reports the stored settings, the real login-item status and a finished upgrade.
    f.router.setUpgradeCompletedFrom("0.9");
    const JSONValue global = f.send(R"({"op":"uiReady","page":"shell"})")[0].valueAtPath("/state/global").value();
    // The last launchOnStart write was the text "yes", which counts as off, so the true here comes
    // from the login-item status and not from the store. This fixture never wrote enableQtLog or
    // logLevel; their values are the defaults.
    EXPECT_EQ(global, json(std::string(R"({"language":"de","launchOnStart":true,"enableJsLog":true,"enableQtLog":true,
        "logLevel":2,"update":{"hasUpdate":false,"upgradeCompleted":{"from":"0.9","to":")") + AgentRouter::appVersion() + R"("}}})"));
    RouterFixture bare(false);
    // With nothing stored and no hooks, each setting falls back to its default, and
    // "upgradeCompleted" is left out altogether instead of being null.
    EXPECT_EQ(bare.send(R"({"op":"uiReady","page":"shell"})")[0].valueAtPath("/state/global"),
              json(R"({"language":"en","launchOnStart":false,"enableJsLog":false,"enableQtLog":true,"logLevel":2,
                       "update":{"hasUpdate":false}})"));
}

TEST(AgentRouter, LogControlsAreReadFromTheStoreAtConstruction) {
    LogControls restore;
    // Info and true differ from what the stored settings ask for, so both checks after the
    // construction can pass only if the router applied them.
    Log::setMinLevel(Log::Level::info);
    Log::setFileLoggingEnabled(true);
    auto store = makeDeviceStore();
    // Written straight to the store before a router exists, so no operation runs the side effect
    // and the constructor has to read the value. 0.6 rounds to 1, which is warn.
    store->set("/global/logLevel", JSONValue(0.6));
    store->set("/global/enableQtLog", JSONValue(0));
    AgentRouter router(store, makeShellStore(), "k4", "/shell/index.html");
    EXPECT_EQ(Log::minLevel(), Log::Level::warn);
    EXPECT_FALSE(Log::fileLoggingEnabled());

    // Absent settings leave the current values.
    Log::setMinLevel(Log::Level::debug);
    AgentRouter untouched(makeDeviceStore(), makeShellStore(), "k4", "/shell/index.html");
    EXPECT_EQ(Log::minLevel(), Log::Level::debug);
    // Still off from the first router. The reported default of this setting is true, so a
    // constructor that applied defaults for absent settings would turn it on here.
    EXPECT_FALSE(Log::fileLoggingEnabled());
}

TEST(AgentRouter, DeviceSelectionAndPushForms) {
    RouterFixture f;
    // Set while other devices are listed; the status belongs to the router and must outlast the
    // changes of the list below.
    f.router.setEngineStatus("online");
    // Without devices the placeholder names the default device key.
    f.router.updateDevices({});
    EXPECT_EQ(f.send(R"({"op":"uiReady"})")[0],
              json(R"({"op":"activeDevice","device":{"deviceId":"k4","registeredDeviceId":"k4","displayName":"k4",
                       "defaultDeviceName":"k4","model":"k4","engineStatus":"online"}})"));
    // The placeholder stands in for the active device only and is not added to the list.
    EXPECT_EQ(f.router.deviceListEnvelope(), json(R"({"op":"deviceList","devices":[]})"));

    const JSONValue a = json(R"({"deviceId":"a","deviceKey":"ka"})");
    const JSONValue b = json(R"({"deviceId":"b"})");
    // The second argument names the device to select; without it the first device a would be the
    // fallback.
    f.router.updateDevices({a, b}, "b");
    EXPECT_EQ(f.router.currentDeviceId(), "b");
    EXPECT_EQ(f.router.deviceKey(), "k4");  // b has no key of its own
    f.router.updateDevices({a, b});          // the selection stays while listed
    EXPECT_EQ(f.router.currentDeviceId(), "b");
    f.router.updateDevices({a});  // gone: the first device
    EXPECT_EQ(f.router.currentDeviceId(), "a");
    EXPECT_EQ(f.router.deviceKey(), "ka");

    // The status is added when the list is built: a was given without one and shows the "online"
    // set at the start.
    EXPECT_EQ(f.router.deviceListEnvelope(),
              json(R"({"op":"deviceList","devices":[{"deviceId":"a","deviceKey":"ka","engineStatus":"online"}]})"));
    EXPECT_EQ(f.router.navigateToShellEnvelope(), json(R"({"op":"__navigate","url":"/shell/index.html"})"));
    EXPECT_EQ(f.router.runtimeParamsEvent(json(R"({"rms":-20})")),
              json(R"({"op":"event","target":"apo","name":"runtimeParams","payload":{"rms":-20},"deviceId":"a"})"));
    // The payload carries the status passed in, although "online" was set on the router. The
    // device id is that of the current selection.
    EXPECT_EQ(f.router.deviceStatusEvent("offline"),
              json(R"({"op":"event","target":"apo","name":"deviceStatus","payload":{"status":"offline"},"deviceId":"a"})"));
    // Index 1 because the acknowledgement comes first.
    const auto delta = f.send(R"({"op":"set","path":"/x","value":1})")[1];
    EXPECT_EQ(text(delta, "/deviceId"), "a");

    namespace M = AgentMessages;
    // The fields are filled by position, so swapping two neighbours of the same type would still
    // compile; the distinct numbers here reveal it. They also fit together: 144000 frames at 48000
    // per second are 3 seconds, 3000 ms.
    EXPECT_EQ(M::micTestReady({"c1", "http://h/mictest/c1/a.wav", "http://h/mictest/c1/b1.wav", 48000, 1, 144000, 0, 3000}),
              json(R"({"op":"micTest","event":"ready","captureId":"c1","aUrl":"http://h/mictest/c1/a.wav",
                       "bUrl":"http://h/mictest/c1/b1.wav","fs":48000,"ch":1,"frames":144000,"dropped":0,"durationMs":3000})"));
    EXPECT_EQ(M::micTestRendered("c1", "u"), json(R"({"op":"micTest","event":"rendered","captureId":"c1","bUrl":"u"})"));
    EXPECT_EQ(M::micTestError("c1", "render failed"),
              json(R"({"op":"micTest","event":"error","captureId":"c1","error":"render failed"})"));
    // An empty zip path is still sent as "", so the key is present in a successful answer either
    // way.
    EXPECT_EQ(M::diagnosticsBundle("/d", ""), json(R"({"op":"diagnosticsBundle","ok":true,"path":"/d","zipPath":""})"));
    EXPECT_EQ(M::diagnosticsBundleFailed(),
              json(R"({"op":"diagnosticsBundle","ok":false,"code":"ERR_DIAGNOSTICS_FAILED",
                       "message":"failed to create diagnostics bundle","error":"failed to create diagnostics bundle"})"));
    // Finding no update is a success, so "ok" stays true. Without an available version that field
    // is "" and the manifest version falls back to the local 1.0.0; with 1.1.0 available, the next
    // check gets 1.1.0.
    EXPECT_EQ(M::updaterAck(false, std::nullopt, "1.0.0"),
              json(R"({"op":"updaterAck","mode":"check","ok":true,"hasUpdate":false,"availableVersion":"",
                       "manifestBundleVersion":"1.0.0","localBundleVersion":"1.0.0"})"));
    EXPECT_EQ(M::updaterAck(true, "1.1.0", "1.0.0").valueAtPath("manifestBundleVersion"), JSONValue("1.1.0"));
}

TEST(AgentRouter, Truthiness) {
    // Only a true boolean and a number other than zero count as on. NaN does too, since it
    // compares unequal to 0. Text is off whatever it says, even "1", and so are null and a filled
    // array.
    const struct {
        JSONValue value;
        bool on;
    } rows[] = {{JSONValue(true), true},   {JSONValue(false), false}, {JSONValue(1), true},
                {JSONValue(-0.5), true},   {JSONValue(0), false},     {JSONValue(std::nan("")), true},
                {JSONValue("1"), false},   {JSONValue(nullptr), false}, {JSONValue(JSONValue::Array{JSONValue(1)}), false}};
    for (const auto& row : rows) EXPECT_EQ(AgentRouter::isTruthy(row.value), row.on) << row.value.jsonString();
}

// The interface writes inside one profile's subtree, and only what the store reads back after a
// restart: the saved snapshot nests a value one level below its path, and the reader stops at
// maxDepth levels.
TEST(AgentRouter, WritesAboveAProfileOrDeeperThanTheStoreReadsBackAreRefused) {
    // Builds a path of the given number of pieces. The start already has two, so the loop begins
    // at 2: 120 pieces are "/profiles/P1" and 118 times "/k". Fewer than two can't be asked for.
    const auto deepPath = [](std::size_t pieces) {
        std::string path = "/profiles/P1";
        for (std::size_t i = 2; i < pieces; ++i) path += "/k";
        return path;
    };
    // A 1 wrapped in the given number of arrays: two levels give [[1]].
    const auto deepValue = [](std::size_t levels) {
        return std::string(levels, '[') + "1" + std::string(levels, ']');
    };
    // The cases compute their depth from this limit: path pieces plus value levels plus one for
    // the snapshot's own nesting. 120 + (limit - 121) + 1 is exactly the limit and is accepted;
    // one more level is refused. The limit must stay above 121, or the unsigned subtraction wraps
    // round.
    const std::size_t limit = JSONValue::maxDepth;
    const struct {
        const char* what;
        std::string path;
        std::string value;
        bool accepted;
    } cases[] = {
        {"the root", "/", "{}", false},
        {"the empty path", "", R"({"profiles":{}})", false},
        {"doubled slashes only", "//", "{}", false},
        {"every profile", "/profiles", "{}", false},
        {"every profile, trailing slash", "/profiles/", R"({"P1":{}})", false},
        {"one profile", "/profiles/P1", R"({"name":"P1"})", true},
        {"a setting outside the profiles", "/global/language", R"("de")", true},
        {"120 pieces and 150 levels", deepPath(120), deepValue(150), false},
        {"just deep enough", deepPath(120), deepValue(limit - 120 - 1), true},
        {"one level too deep", deepPath(120), deepValue(limit - 120), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RouterFixture f;
        const auto before = f.store->persistedSnapshot();
        const auto value = JSONValue::parse(c.value);
        // The value must be readable on its own, so that a refusal comes from where it is written
        // and not from the parser.
        ASSERT_TRUE(value);
        // Built as an object instead of text, so the path and the value go in without quoting or
        // escaping.
        const JSONValue request(JSONValue::Object{{"op", "set"}, {"path", c.path}, {"value", *value}});
        const auto replies = f.router.handle(request);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0].valueAtPath("ok"), JSONValue(c.accepted));
        if (!c.accepted) {
            // Compares the whole saved content, which also shows a partial write that left the
            // profile list intact.
            EXPECT_EQ(f.store->persistedSnapshot(), before);
            // A batch with one such change is refused whole.
            const JSONValue batch(JSONValue::Object{
                {"op", "setBatch"},
                {"args", JSONValue(JSONValue::Object{{"changes", JSONValue(JSONValue::Array{
                    JSONValue(JSONValue::Object{{"path", "/profiles/P2/name"}, {"value", "x"}}),
                    JSONValue(JSONValue::Object{{"path", c.path}, {"value", *value}})})}})}});
            // The first change, to the name of P2, would be accepted alone. It must not be stored
            // either, so the changes have to be checked before the first one is written.
            EXPECT_EQ(f.router.handle(batch).at(0).valueAtPath("ok"), JSONValue(false));
            EXPECT_EQ(f.store->persistedSnapshot(), before);
            continue;
        }
        // What was accepted reads back from the saved snapshot's text, as the next start reads it.
        const auto snapshotText = f.store->persistedSnapshot().jsonString();
        // Going through the text matters: the depth limit applies to the parser, and a snapshot
        // compared in memory wouldn't show a value nested too deep to load.
        const auto reread = JSONValue::parse(snapshotText);
        ASSERT_TRUE(reread);
        // The snapshot keeps the tree under "/root", which is the one extra level counted in the
        // depth.
        EXPECT_EQ(reread->valueAtPath("/root" + c.path), *value);
        // Replacing the whole subtree of P1 is allowed, but must neither drop the profile nor
        // change its place in the order.
        EXPECT_EQ(f.store->profileOrder(), (std::vector<std::string>{"Default", "P1", "P2"}));
    }
}
