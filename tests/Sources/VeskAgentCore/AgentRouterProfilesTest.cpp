// The router's profile operations: naming, copies, preset protection, EQ-profile moves and the
// binding between shell modes and device profiles, each with its count of active-profile pushes.
#include "AgentRouterFixture.h"
#include "ProfileId.h"
#include "StatePersistence.h"
#include "TestPaths.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

using namespace vesk::agent;
using namespace vesk::agent::test;
using Shape = std::vector<std::string>;

namespace {

// One request and everything expected of it. The push count defaults to zero, so a row that leaves
// it out still demands that no push happened, and check can look further into the stores and
// replies.
struct Row {
    const char* what;
    std::vector<std::string> before;  // requests sent first; their pushes are not counted
    std::string request;
    Shape replies;
    int activeProfileChanged = 0;
    std::function<void(RouterFixture&, const std::vector<JSONValue>&)> check = nullptr;
};

// Sends the preparing requests, notes the push count and both revisions, then sends the request
// under test and compares against those notes. The notes must be taken after the preparation,
// since those requests push and write as well.
void run(const Row& row, RouterFixture& f) {
    SCOPED_TRACE(row.what);
    for (const auto& request : row.before) f.send(request);
    const int pushesBefore = f.activeProfileChanged;
    const std::int64_t deviceRev = f.store->rev();
    const std::int64_t shellRev = f.shell->rev();
    const auto replies = f.send(row.request);
    EXPECT_EQ(shape(replies), row.replies);
    EXPECT_EQ(f.activeProfileChanged - pushesBefore, row.activeProfileChanged);
    // A refusal changes neither store.
    if (!replies.empty() && replies[0].valueAtPath("ok") == JSONValue(false)) {
        // Unchanged revisions show that a refused request wrote nothing at all, not merely that
        // the values look the same afterwards.
        EXPECT_EQ(f.store->rev(), deviceRev);
        EXPECT_EQ(f.shell->rev(), shellRev);
    }
    // The checks index the replies directly, as r[0] and r[1], so they run only when the list has
    // the expected shape; otherwise the mismatch above is already reported.
    if (row.check && shape(replies) == row.replies) row.check(f, replies);
}

// Each row gets its own router and stores, so rows can be added, removed or reordered freely, and
// the revisions a row expects count from 0.
void runEachFresh(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        RouterFixture f;
        run(row, f);
    }
}

// A missing binding comes back as a default JSONValue, so comparing it with bindingTo() fails
// cleanly instead of throwing.
JSONValue binding(RouterFixture& f, const std::string& mode, const std::string& key = "k4") {
    return f.shell->get("/profiles/" + mode + "/bindings/" + key).value_or(JSONValue());
}

// Id and name are the same text here: the binding's name is the profile's id, not the name stored
// inside it. A new "My Scene" still has the inner name "Default" and is nevertheless bound under
// "My Scene".
JSONValue bindingTo(const std::string& scene) {
    return JSONValue(JSONValue::Object{{"sceneProfileId", scene}, {"sceneProfileName", scene}});
}

// Built as a value and then printed, so quotes or other special characters in an id are escaped
// and cannot break the request.
std::string addRequest(const std::string& id) {
    return JSONValue(JSONValue::Object{{"op", "addProfile"}, {"profile", id}}).jsonString();
}

}  // namespace

TEST(AgentRouterProfiles, NewDeviceProfilesAreNamedAndChecked) {
    // Exactly at the limit this id is accepted; the list of refused ids further down adds one more
    // "x" and must fail.
    const std::string longest(ProfileId::maxCharacters, 'x');
    std::vector<Row> rows = {
        {"first new profile", {}, R"({"op":"addProfile","requestId":"a"})", {"setAck+", "state"}, 1,
         [](auto& f, auto& r) {
             EXPECT_EQ(r[0], json(R"({"op":"setAck","ok":true,"requestId":"a","value":"My Scene"})"));
             EXPECT_EQ(text(r[1], "/payload/activeProfile"), "My Scene");
             // A copy of "Default" (inner name and id unchanged), no longer a preset.
             const auto added = f.store->get("/profiles/My Scene").value();
             EXPECT_EQ(added, f.store->get("/profiles/Default")->settingAtPath(JSONValue(0), "isPreset"));
             EXPECT_EQ(text(added, "name"), "Default");
             EXPECT_EQ(binding(f, "M1"), bindingTo("My Scene"));
         }},
        {"second new profile", {R"({"op":"addProfile"})"}, R"({"op":"addProfile"})", {"setAck+", "state"}, 1,
         [](auto&, auto& r) { EXPECT_EQ(text(r[0], "value"), "My Scene (1)"); }},
        {"given id is used as it is", {}, addRequest("Podcast (1)"), {"setAck+", "state"}, 1,
         [](auto& f, auto&) { EXPECT_EQ(f.store->activeProfile(), "Podcast (1)"); }},
        {"given id taken", {}, addRequest("P1"), {"setAck-", "state"}, 0},
        {"longest id", {}, addRequest(longest), {"setAck+", "state"}, 1},
    };
    // Ids that are no single plain piece in the store's and the engine's path grammars.
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string("/"), std::string("P1/EqChain"),
                                  std::string("123"), std::string("+1"), std::string("-0"), std::string("-"),
                                  std::string("x~y"), std::string("~1"), longest + "x"}) {
        // The lambda copies bad because the rows run after the loop, when the list of strings it
        // refers to is gone. Besides the order it compares P1 with a freshly built store: an id
        // such as "P1/EqChain" would show up as a write inside P1, not as a new profile.
        rows.push_back({"refused id", {}, addRequest(bad), {"setAck-", "state"}, 0, [bad](auto& f, auto&) {
                            EXPECT_EQ(f.store->profileOrder(), (std::vector<std::string>{"Default", "P1", "P2"})) << bad;
                            EXPECT_EQ(f.store->get("/profiles/P1"), makeDeviceStore()->get("/profiles/P1")) << bad;
                        }});
    }
    runEachFresh(rows);
}

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Counts every byte that is not a UTF-8 continuation byte, those of the form 10xxxxxx. "声" has
// three bytes, of which only the first is counted, so it is one character.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

// The limit counts characters as the user sees them, the number the state tells the interface;
// bytes count only where a folder name would outgrow a file name (names of mostly emoji).
TEST(AgentRouterProfiles, TheNameLimitCountsCharactersAndTheStateStatesIt) {
    RouterFixture f;
    const auto state = f.send(R"({"op":"syncState"})");
    ASSERT_EQ(shape(state), Shape{"state"});
    // The interface is told the same number the router enforces, so a change of the limit has to
    // appear in both expectations here.
    EXPECT_EQ(state[0].valueAtPath("profileNameMaxChars"), JSONValue(80));
    EXPECT_EQ(ProfileId::maxCharacters, 80u);

    const std::string han = "声";     // three bytes
    const std::string emoji = "🎙";  // four bytes
    // The cases sit on both sides of two limits. 80 characters pass and 81 fail; apart from that,
    // 240 bytes of folder name pass and 242 fail. So 61 emoji are refused at 244 bytes though they
    // are only 61 characters, and 78 percent signs with two emoji are refused because each percent
    // sign takes three bytes in a folder name: 234 + 8 = 242. The last case is both too long and
    // misspelt, and the bad character decides the code.
    const struct {
        std::string name;
        const char* code;  // none: accepted
    } cases[] = {
        {repeated(han, 27), nullptr},  // 81 bytes
        {repeated(han, 80), nullptr},
        {repeated(han, 81), "ERR_NAME_TOO_LONG"},
        {repeated("x", 80), nullptr},
        {repeated("x", 81), "ERR_NAME_TOO_LONG"},
        {"Ñandú " + repeated("é", 74), nullptr},
        {repeated(emoji, 60), nullptr},  // 240 bytes: the folder name still fits
        {repeated(emoji, 61), "ERR_NAME_TOO_LONG"},
        {repeated(emoji, 80), "ERR_NAME_TOO_LONG"},
        {repeated("%", 80), nullptr},  // 240 bytes as a folder name
        {repeated("%", 78) + repeated(emoji, 2), "ERR_NAME_TOO_LONG"},  // 242 bytes
        {repeated(han, 79) + "/", "ERR_BAD_REQUEST"},
        {repeated(han, 90) + "~", "ERR_BAD_REQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Adding and copying must apply the same rule, so every name goes through both requests.
        for (const bool copy : {false, true}) {
            // A new fixture per request, or the copy would find the name already taken by the add
            // before it.
            RouterFixture each;
            const auto request = copy ? JSONValue(JSONValue::Object{{"op", "copyProfile"}, {"profile", "P1"}, {"newProfile", c.name}})
                                      : JSONValue(JSONValue::Object{{"op", "addProfile"}, {"profile", c.name}});
            const auto replies = each.router.handle(request);
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies[0].valueAtPath("ok"), JSONValue(c.code == nullptr));
            if (c.code) {
                EXPECT_EQ(text(replies[0], "code"), c.code);
            } else {
                EXPECT_EQ(each.store->activeProfile(), c.name);
            }
        }
    }
}

// The longest names the router takes are kept on disk and read back: each is a folder name, with
// the longest suffix for an EQ profile's.
TEST(AgentRouterProfiles, TheLongestAcceptedNamesAreSavedAndLoaded) {
    // The first three names each come to 240 bytes as a folder name, the most the limit cases
    // accept; the last is the longest plain one.
    const std::vector<std::string> names = {repeated("🎙", 60), repeated("声", 80), repeated("%", 80),
                                            repeated("x", ProfileId::maxCharacters)};
    RouterFixture f;
    for (const auto& name : names) {
        ASSERT_EQ(f.router.handle(JSONValue(JSONValue::Object{{"op", "addProfile"}, {"profile", name}}))[0]
                      .valueAtPath("ok"),
                  JSONValue(true));
        // The interface makes EQ profiles by writing them into a profile.
        const auto written = f.router.handle(JSONValue(JSONValue::Object{
            {"op", "set"}, {"path", "/profiles/" + name + "/EqChain/eqProfiles/" + name}, {"value", json(R"({"bands":[]})")}}));
        // The same name is used once more as an EQ-profile id inside the profile, so the longest
        // name is tried at both levels of the saved tree.
        ASSERT_EQ(written[0].valueAtPath("ok"), JSONValue(true)) << written[0].jsonString();
    }
    vesk::test::TempDir dir("vesk-router-names");
    const auto file = dir.path() / "TarselK4" / "local-default" / "state.json";
    StatePersistence persistence(file, 0.3, std::nullopt, "TarselK4", "local-default", "state.json");
    // The split form writes profiles under their own names, so this is where a name too long for
    // the file system would fail.
    ASSERT_TRUE(persistence.writeSplitSnapshot(f.store->persistedSnapshot()));
    const auto loaded = persistence.load();
    ASSERT_TRUE(loaded);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // Looked up by a list of keys rather than a path string, so no character of a name is read
        // as path syntax. The inner lookup proves that the EQ profile came back too, not just the
        // folder around it.
        EXPECT_TRUE(loaded->valueAt({"root", "profiles", name, "EqChain", "eqProfiles", name}));
    }
}

// A copy without a name takes the source's with "-copy-" and the next revision, the source's
// part shortened by whole characters so the whole fits: the longest scene can always be copied.
TEST(AgentRouterProfiles, AGeneratedCopyNameIsShortenedToFit) {
    const std::string han = "声";
    // The suffix is "-copy-" plus one digit, 7 characters, so 80 leave 73. For emoji the bytes
    // decide: 58 of them take 232 and the suffix makes 239, while 59 would make 243, more than a
    // folder name may have.
    const struct {
        std::string source;
        std::string kept;  // what is left of it before the suffix (of 7 characters here)
    } cases[] = {
        {repeated("x", 80), repeated("x", 73)},
        {repeated(han, 80), repeated(han, 73)},
        {repeated("🎙", 60), repeated("🎙", 58)},  // the folder name's bytes bind first
        {"Short", "Short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        RouterFixture f;
        ASSERT_EQ(f.router.handle(JSONValue(JSONValue::Object{{"op", "addProfile"}, {"profile", c.source}}))[0]
                      .valueAtPath("ok"),
                  JSONValue(true));
        // Worked out before the request is sent, because the copy itself moves the revision on.
        const std::string copy = c.kept + "-copy-" + std::to_string(f.store->rev() + 1);
        // Guards the table above: if adding a profile ever took the revision to two digits, the
        // suffix would be longer and the kept lengths wrong.
        ASSERT_EQ(copy.size(), c.kept.size() + 7);
        const auto replies = f.router.handle(JSONValue(JSONValue::Object{{"op", "copyProfile"}, {"profile", c.source}}));
        ASSERT_EQ(shape(replies), (Shape{"setAck+", "state"}));
        EXPECT_EQ(text(replies[0], "value"), copy);
        EXPECT_LE(characters(copy), ProfileId::maxCharacters);
        EXPECT_EQ(f.store->activeProfile(), copy);
        // And a copy of the copy fits again.
        EXPECT_EQ(shape(f.router.handle(JSONValue(JSONValue::Object{{"op", "copyProfile"}, {"profile", copy}}))),
                  (Shape{"setAck+", "state"}));
    }
}

TEST(AgentRouterProfiles, NewDeviceProfileFallsBackToTheSeed) {
    RouterFixture f;
    // Deleted on the store directly, because the router refuses to delete a preset. With "Default"
    // gone there is no profile to copy for a new one, so the seed is used, again with its preset
    // mark cleared.
    ASSERT_TRUE(f.store->deleteProfile("Default"));
    f.send(R"({"op":"addProfile","profile":"Fresh"})");
    EXPECT_EQ(f.store->get("/profiles/Fresh"), DefaultProfile::seed().settingAtPath(JSONValue(0), "isPreset"));
}

TEST(AgentRouterProfiles, CopiesTakeTheirIdAndDropThePresetMark) {
    // Each of these writes raises the revision by one and touches no profile, so the next
    // revision, and with it the number in the generated name, is 42.
    std::vector<std::string> revTo41;
    for (int i = 0; i < 41; ++i) revTo41.push_back(R"({"op":"set","path":"/n","value":1})");
    // The refusals come in two shapes. A request without a source is answered by the refusal
    // alone, while one whose source or target id is turned down also gets the state. No refusal
    // pushes anything.
    runEachFresh({
        {"copy id from the next revision", revTo41, R"({"op":"copyProfile","profile":"P1","requestId":3})",
         {"setAck+", "state"}, 1,
         [](auto& f, auto& r) {
             EXPECT_EQ(text(r[0], "value"), "P1-copy-42");
             EXPECT_EQ(f.store->activeProfile(), "P1-copy-42");
             // Only the EQ chain is compared.
             EXPECT_EQ(f.store->get("/profiles/P1-copy-42/EqChain"), f.store->get("/profiles/P1/EqChain"));
             EXPECT_EQ(binding(f, "M1"), bindingTo("P1-copy-42"));
         }},
        {"copy of a preset", {}, R"({"op":"copyProfile","profile":"Default","newProfile":"Mine"})", {"setAck+", "state"}, 1,
         [](auto& f, auto&) {
             EXPECT_EQ(f.store->get("/profiles/Mine/isPreset"), JSONValue(0));
             // The mark is cleared on the copy alone; the source must remain a protected preset.
             EXPECT_EQ(f.store->get("/profiles/Default/isPreset"), JSONValue(1));
         }},
        {"no source", {}, R"({"op":"copyProfile","newProfile":"Mine"})", {"setAck-"}, 0},
        {"missing source", {}, R"({"op":"copyProfile","profile":"Q"})", {"setAck-", "state"}, 0},
        {"target taken", {}, R"({"op":"copyProfile","profile":"P1","newProfile":"P2"})", {"setAck-", "state"}, 0},
        {"target nested in the source", {}, R"({"op":"copyProfile","profile":"P1","newProfile":"P1/copy"})",
         {"setAck-", "state"}, 0, [](auto& f, auto&) { EXPECT_EQ(f.store->get("/profiles/P1/copy"), std::nullopt); }},
        {"source inside a profile", {}, R"({"op":"copyProfile","profile":"P1/EqChain","newProfile":"Eq"})",
         {"setAck-", "state"}, 0},
        {"target an index", {}, R"({"op":"copyProfile","profile":"P1","newProfile":"42"})", {"setAck-", "state"}, 0},
        {"target empty", {}, R"({"op":"copyProfile","profile":"P1","newProfile":""})", {"setAck-", "state"}, 0},
    });
}

TEST(AgentRouterProfiles, PresetsCannotBeDeleted) {
    // Splices the value in unquoted, so the mark arrives as a number or a boolean. Both 1 and true
    // must protect the profile, and both 0 and false must leave it deletable.
    const auto markP2 = [](const char* value) {
        return std::string(R"({"op":"set","path":"/profiles/P2/isPreset","value":)") + value + "}";
    };
    // "Default" is active in most of these rows, so the single push for deleting P2 shows that
    // removing an inactive profile is announced as well. Selecting a profile is answered by the
    // state alone, with no ack even when the request has an id; only a failed selection gets one.
    runEachFresh({
        {"preset 1", {markP2("1")}, R"({"op":"deleteProfile","profile":"P2"})", {"setAck-"}, 0},
        {"preset true", {markP2("true")}, R"({"op":"deleteProfile","profile":"P2"})", {"setAck-"}, 0},
        {"built-in preset", {}, R"({"op":"deleteProfile","profile":"Default"})", {"setAck-"}, 0},
        {"preset 0", {markP2("0")}, R"({"op":"deleteProfile","profile":"P2"})", {"setAck+", "state"}, 1},
        {"preset false", {markP2("false")}, R"({"op":"deleteProfile","profile":"P2"})", {"setAck+", "state"}, 1},
        {"no mark", {}, R"({"op":"deleteProfile","profile":"P2","requestId":4})", {"setAck+", "state"}, 1,
         [](auto& f, auto& r) {
             // Comparing the whole ack shows that a deletion returns no value field, unlike adding
             // or copying.
             EXPECT_EQ(r[0], json(R"({"op":"setAck","ok":true,"requestId":4})"));
             EXPECT_EQ(f.store->profileOrder(), (std::vector<std::string>{"Default", "P1"}));
         }},
        {"active profile", {R"({"op":"setProfile","profile":"P2"})"}, R"({"op":"deleteProfile","profile":"P2"})",
         {"setAck+", "state"}, 1,
         [](auto& f, auto&) {
             EXPECT_EQ(f.store->activeProfile(), "Default");
             // The shell mode was bound to P2 by the selection before, so its binding has to move
             // along with the device to "Default".
             EXPECT_EQ(binding(f, "M1"), bindingTo("Default"));
         }},
        {"missing", {}, R"({"op":"deleteProfile","profile":"Q"})", {"setAck-", "state"}, 0},
        {"no profile", {}, R"({"op":"deleteProfile"})", {"setAck-"}, 0},
        {"empty id", {}, R"({"op":"deleteProfile","profile":""})", {"setAck-", "state"}, 0},
        {"path inside a profile", {}, R"({"op":"deleteProfile","profile":"P1/EqChain"})", {"setAck-", "state"}, 0},
        {"selection", {}, R"({"op":"setProfile","profile":"P2","requestId":1})", {"state"}, 1,
         [](auto& f, auto& r) {
             EXPECT_EQ(text(r[0], "/payload/activeProfile"), "P2");
             // M1 started out bound to P1; choosing a scene on the device rewrites the binding of
             // the mode that is active.
             EXPECT_EQ(binding(f, "M1"), bindingTo("P2"));
         }},
        {"reselection still pushes", {}, R"({"op":"setProfile","profile":"Default"})", {"state"}, 1},
        {"selection of a missing profile", {}, R"({"op":"setProfile","profile":"Q","requestId":1})", {"setAck-"}, 0},
        {"selection without text", {}, R"({"op":"applyProfile","profile":1})", {"setAck-"}, 0},
    });
}

TEST(AgentRouterProfiles, EqProfilesMoveAndReset) {
    // The fixture starts with "Default" active, so changing P1's EQ profiles pushes nothing. Rows
    // that begin with this request make P1 active first, and the same change then pushes once.
    const std::string selectP1 = R"({"op":"setProfile","profile":"P1"})";
    const auto order = [](RouterFixture& f) { return f.store->get("/profiles/P1/EqChain/eqProfilesOrder"); };
    const auto active = [](RouterFixture& f) { return f.store->get("/profiles/P1/EqChain/activeEqProfileId"); };
    // In P2 the order holds F1 alone, so deleting F1 is refused, and so is deleting F2, which
    // exists but is not listed: one entry in the order is enough to stop both. The row that writes
    // 3 as the active id covers a value that is no text.
    runEachFresh({
        {"delete the active EQ profile", {}, R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E1"}})",
         {"setAck+", "state"}, 0,
         [&](auto& f, auto&) {
             // The new order, the new active id and the removal share one revision, so no reader
             // of the store can see the order without E1 while E1 is still active.
             EXPECT_EQ(f.store->rev(), 1);  // one batch
             EXPECT_EQ(order(f), json(R"(["E2","E3"])"));
             // With E1 gone from E1, E2, E3, the profile now first in the order takes over.
             EXPECT_EQ(active(f), JSONValue("E2"));
             EXPECT_EQ(f.store->get("/profiles/P1/EqChain/eqProfiles/E1"), std::nullopt);
         }},
        {"delete another EQ profile", {}, R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E3"}})",
         {"setAck+", "state"}, 0,
         [&](auto& f, auto&) {
             EXPECT_EQ(order(f), json(R"(["E1","E2"])"));
             EXPECT_EQ(active(f), JSONValue("E1"));
         }},
        {"no active id is written as empty", {R"({"op":"set","path":"/profiles/P1/EqChain/activeEqProfileId","value":3})"},
         R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E3"}})", {"setAck+", "state"}, 0,
         [&](auto& f, auto&) { EXPECT_EQ(active(f), JSONValue("")); }},
        {"on the active profile", {selectP1}, R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E3"}})",
         {"setAck+", "state"}, 1},
        {"preset", {}, R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E2"}})", {"setAck-"}, 0},
        {"missing", {}, R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E9"}})", {"setAck-"}, 0},
        {"last entry of the order", {}, R"({"op":"deleteEqProfile","args":{"profile":"P2","eqProfile":"F1"}})",
         {"setAck-"}, 0},
        {"unlisted with one entry", {}, R"({"op":"deleteEqProfile","args":{"profile":"P2","eqProfile":"F2"}})",
         {"setAck-"}, 0},
        {"no chain", {}, R"({"op":"deleteEqProfile","args":{"profile":"Q","eqProfile":"E1"}})", {"setAck-"}, 0},
        {"no args", {}, R"({"op":"deleteEqProfile","profile":"P1","eqProfile":"E1"})", {"setAck-"}, 0},
        {"EQ id with a slash", {}, R"({"op":"deleteEqProfile","args":{"profile":"P1","eqProfile":"E1/bands"}})",
         {"setAck-"}, 0},
        {"reset", {}, R"({"op":"resetEqProfile","args":{"profile":"P1","eqProfile":"E1"}})", {"setAck+", "state"}, 0,
         [](auto& f, auto&) {
             // E1 began with an empty band list, so finding the default bands proves that the
             // reset wrote them.
             EXPECT_EQ(f.store->get("/profiles/P1/EqChain/eqProfiles/E1/bands"), DefaultProfile::defEqBands());
         }},
        {"reset on the active profile", {selectP1}, R"({"op":"resetEqProfile","args":{"profile":"P1","eqProfile":"E3"}})",
         {"setAck+", "state"}, 1},
        {"reset of a preset changes nothing", {}, R"({"op":"resetEqProfile","args":{"profile":"P1","eqProfile":"E2"}})",
         {"setAck+", "state"}, 0, [](auto& f, auto&) { EXPECT_EQ(f.store->rev(), 0); }},
        {"reset of a missing EQ profile", {}, R"({"op":"resetEqProfile","args":{"profile":"P1","eqProfile":"E9"}})",
         {"setAck-"}, 0},
        {"reset through a nested id", {}, R"({"op":"resetEqProfile","args":{"profile":"P1/EqChain/eqProfiles","eqProfile":"E1"}})",
         {"setAck-"}, 0},
    });
}

TEST(AgentRouterProfiles, ShellModesBindDeviceProfiles) {
    // Selecting M2 first matters: M1 is active at the start and is not applied by building the
    // router, which is why the device begins on "Default" although M1 is bound to P1.
    const std::string selectM2 = R"({"op":"set","page":"shell","path":"/activeProfile","value":"M2"})";
    const std::string selectM1 = R"({"op":"set","page":"shell","path":"/activeProfile","value":"M1"})";
    runEachFresh({
        {"new mode", {}, R"({"op":"addProfile","page":"shell","requestId":5})", {"setAck+", "shellState"}, 0,
         [](auto& f, auto& r) {
             const std::string id = text(r[0], "value");
             // The id is generated, so only its length and form can be checked; the expected
             // profile is then built around it.
             EXPECT_EQ(id.size(), 36u);
             EXPECT_TRUE(ProfileId::isPlain(id));
             EXPECT_EQ(f.shell->activeProfile(), id);
             // A new mode has no bindings yet, so the device keeps its scene and nothing is
             // pushed.
             EXPECT_EQ(f.store->activeProfile(), "Default");
             // "My Profile" and "My Profile (1)" are taken by M1 and M2, so the next free number
             // is 2.
             EXPECT_EQ(f.shell->get("/profiles/" + id),
                       json(R"({"schemaVersion":1,"id":")" + id +
                            R"j(","legacyKey":"mode_default","name":"My Profile (2)","bindings":{}})j"));
             EXPECT_EQ(text(r[1], "/state/activeProfile"), id);
         }},
        {"selecting a scene binds it to the new mode", {R"({"op":"addProfile","page":"shell"})"},
         R"({"op":"setProfile","profile":"P2"})", {"state"}, 1,
         [](auto& f, auto&) {
             EXPECT_EQ(binding(f, f.shell->activeProfile()), bindingTo("P2"));
             // Only the active mode is rebound; M1 keeps the scene it had.
             EXPECT_EQ(binding(f, "M1"), bindingTo("P1"));
         }},
        {"selecting a bound mode selects its scene", {selectM2}, selectM1, {"setAck+", "shellState"}, 1,
         [](auto& f, auto&) {
             EXPECT_EQ(f.store->activeProfile(), "P1");
             // The two selections take one revision each. Writing the binding back would make it
             // 3.
             EXPECT_EQ(f.shell->rev(), 2);  // the binding is not written back
         }},
        {"a binding to a deleted scene follows the device to its scene",
         {selectM2, R"({"op":"deleteProfile","profile":"P1"})"},
         selectM1, {"setAck+", "shellState"}, 1,
         [](auto& f, auto&) {
             // P1 is deleted while M2 is active. On the return to M1 its scene no longer exists,
             // so M1 is bound to the scene the device is on, instead of the device being sent to a
             // missing one.
             EXPECT_EQ(binding(f, "M1"), bindingTo("Default"));
             EXPECT_EQ(f.store->activeProfile(), "Default");
         }},
        {"deleting the active mode applies the next one", {}, R"({"op":"deleteProfile","page":"shell","profile":"M1"})",
         {"setAck+", "shellState"}, 0,
         [](auto& f, auto&) {
             EXPECT_EQ(f.shell->activeProfile(), "M2");
             // M2, which becomes active, binds nothing, so the device stays where it is and no
             // push is made.
             EXPECT_EQ(f.store->activeProfile(), "Default");
         }},
        {"deleting a missing mode", {}, R"({"op":"deleteProfile","page":"shell","profile":"M9"})",
         {"setAck-", "shellState"}, 0},
        {"rename", {}, R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":" Talk\u3000"})",
         {"setAck+", "shellState"}, 0,
         [](auto& f, auto& r) {
             EXPECT_EQ(text(r[0], "value"), " Talk\u3000");
             // The blanks around the name are stored as sent: they matter only for deciding
             // whether a name is entirely blank. For that test a tab, a no-break space and an em
             // space count as blank, but a line break does not.
             EXPECT_EQ(f.shell->get("/profiles/M2/name"), JSONValue(" Talk\u3000"));
         }},
        {"rename to a line break is no blank name", {},
         R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":"\n"})", {"setAck+", "shellState"}, 0},
        {"rename to spaces", {}, R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":"   "})",
         {"setAck-"}, 0},
        {"rename to blanks", {}, R"({"op":"setProfileName","page":"shell","profile":"M2","newProfile":"\t\u00a0\u2003"})",
         {"setAck-"}, 0},
        {"rename off the shell page", {}, R"({"op":"setProfileName","profile":"M2","newProfile":"x"})", {"setAck-"}, 0},
        {"rename a missing mode", {}, R"({"op":"setProfileName","page":"shell","profile":"M9","newProfile":"x"})",
         {"setAck-"}, 0},
        {"rename inside a mode", {}, R"({"op":"setProfileName","page":"shell","profile":"M1/bindings","newProfile":"x"})",
         {"setAck-"}, 0, [](auto& f, auto&) { EXPECT_EQ(f.shell->get("/profiles/M1/bindings/name"), std::nullopt); }},
    });
}

TEST(AgentRouterProfiles, BindingsFollowTheSelectedDeviceKey) {
    RouterFixture f;
    // The new list drops the fixture's devices, so "d" becomes the selected device and its key
    // "other" replaces k4 for bindings.
    f.router.updateDevices({json(R"({"deviceId":"d","deviceKey":"other"})")});
    f.send(R"({"op":"setProfile","profile":"P2"})");
    EXPECT_EQ(binding(f, "M1", "other"), bindingTo("P2"));
    // One mode holds a binding per device key, and writing one must leave the others alone.
    EXPECT_EQ(binding(f, "M1"), bindingTo("P1"));
    // M1 is already active, yet selecting it again applies its binding. Had the k4 entry been
    // used, the device would now be on P1.
    f.send(R"({"op":"set","page":"shell","path":"/activeProfile","value":"M1"})");
    EXPECT_EQ(f.store->activeProfile(), "P2");  // the binding of this device's key

    // A device key that is no path piece writes no binding, rather than replacing "bindings".
    auto store = makeDeviceStore();
    auto shell = makeShellStore();
    // This router is given no device list, so the key passed here is the one it works with.
    AgentRouter router(store, shell, "", "/shell/index.html");
    int pushes = 0;
    router.setOnActiveProfileChanged([&] { ++pushes; });
    router.handle(json(R"({"op":"setProfile","profile":"P2"})"));
    // The selection itself still succeeds and is pushed; only the binding is skipped.
    EXPECT_EQ(pushes, 1);
    // Compares the whole object, so both a replaced "bindings" and a stray extra entry would be
    // noticed.
    EXPECT_EQ(shell->get("/profiles/M1/bindings"), json(R"({"k4":{"sceneProfileId":"P1","sceneProfileName":"P1"}})"));
}
