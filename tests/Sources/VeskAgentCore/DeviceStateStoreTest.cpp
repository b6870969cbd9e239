/*
 * Pins the contract of the device state store: what each mutation returns, how the revision and
 * the mutation hook move with it, and what a refusal must leave untouched. Several tests start
 * from a fixture of three profiles whose hook counts its calls, then walk a table of cases and
 * compare revision, order, active id and tree. Restoring replaces the state silently, while the
 * hook test shows that a hook runs on the mutating thread and may call back into the store. The
 * last test compares two timings by ratio, so it does not depend on the speed of the machine.
 */
#include "DeviceStateStore.h"
#include "ProfileId.h"

#include "JSONTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using vesk::agent::Change;
using vesk::agent::Delta;
using vesk::agent::DeviceStateStore;
using vesk::test::Array;
using vesk::test::JSONValue;
using vesk::test::Object;
using vesk::test::json;

namespace {

// Only the name differs between profiles, so comparing a stored value with profile("a") tells
// whose content it is.
JSONValue profile(const char* name) { return JSONValue(Object{{"name", name}, {"APO", Object{{"enable", 1}}}}); }

// A store with profiles A, B, C (ordered C, A, B; A active) and a hook that counts its calls.
struct Fixture {
    // The order differs from the sorted one and the active id is not the first in it, so a kept
    // value can be told from a recomputed default.
    DeviceStateStore store{{{"A", profile("a")}, {"B", profile("b")}, {"C", profile("c")}}, {"C", "A", "B"}, "A"};
    int hooks = 0;
    Fixture() {
        // The hook holds this, so a Fixture has to stay where it was built: a copy would go on
        // counting in the first object.
        store.setOnMutated([this] { ++hooks; });
    }
};

}  // namespace

TEST(DeviceStateStore, ConstructionFillsOrderAndActiveProfile) {
    // With no order given the ids are sorted by byte: "Z" (0x5A) comes before "a" (0x61), and "é"
    // is last because its UTF-8 form starts with 0xC3. An empty active id takes the first of the
    // order, even when that entry names no profile, as "x" shows.
    const struct {
        DeviceStateStore::Profiles profiles;
        std::vector<std::string> order;
        std::string active;
        std::vector<std::string> expectedOrder;
        std::string expectedActive;
    } cases[] = {
        {{{"b", profile("b")}, {"a", profile("a")}, {"é", profile("e")}, {"Z", profile("z")}}, {}, "",
         {"Z", "a", "b", "é"}, "Z"},
        {{{"a", profile("a")}}, {"x", "a"}, "", {"x", "a"}, "x"},  // given order is taken unchecked
        {{{"a", profile("a")}}, {}, "nope", {"a"}, "nope"},      // so is a given active id
        {{}, {}, "", {}, ""},
    };
    for (const auto& c : cases) {
        DeviceStateStore store(c.profiles, c.order, c.active);
        EXPECT_EQ(store.profileOrder(), c.expectedOrder);
        EXPECT_EQ(store.activeProfile(), c.expectedActive);
        EXPECT_EQ(store.rev(), 0);
        // The last row has no profiles, yet an object must still be found at this path.
        EXPECT_TRUE(store.get("/profiles")->objectIf());
    }
}

TEST(DeviceStateStore, SetAndBatchBumpTheRevisionOnceAndReturnTheChangesReceived) {
    Fixture f;
    Delta d = f.store.set("/profiles/A/noise_gate/threshold_db", JSONValue(-45));
    EXPECT_EQ(d, (Delta{1, {Change{"/profiles/A/noise_gate/threshold_db", JSONValue(-45)}}}));
    // Read without the leading slash: both spellings reach the same node.
    EXPECT_EQ(f.store.get("profiles/A/noise_gate/threshold_db"), JSONValue(-45));
    EXPECT_EQ(f.hooks, 1);

    // Changes apply in order. The list becomes [1,2], index 5 lies past its end and has no effect,
    // then index 1 turns the 2 into 7, which leaves [1,7].
    const std::vector<Change> batch = {
        {"/global/logLevel", JSONValue(3)},
        {"/profiles/A/APO/enable", JSONValue(0)},
        {"/profiles/A/APO/list", JSONValue(Array{1, 2})},
        {"/profiles/A/APO/list/5", JSONValue(9)},  // writes nothing, still listed
        {"/profiles/A/APO/list/1", JSONValue(7)},
    };
    d = f.store.setBatch(batch);
    EXPECT_EQ(d.rev, 2);
    EXPECT_EQ(d.changes, batch);
    EXPECT_EQ(f.store.get("/profiles/A/APO"), json(R"({"enable":0,"list":[1,7]})"));
    EXPECT_EQ(f.store.get("/global/logLevel"), JSONValue(3));
    EXPECT_EQ(f.hooks, 2);

    // An empty batch is still a mutation: the revision goes from 2 to 3 and the hook runs. The
    // restore test uses this to raise the revision without touching the tree.
    d = f.store.setBatch({});
    EXPECT_EQ(d, (Delta{3, {}}));
    EXPECT_EQ(f.hooks, 3);

    // The root path replaces the whole tree, "profiles" included.
    d = f.store.set("/", json(R"({"other":true})"));
    EXPECT_EQ(d.rev, 4);
    EXPECT_EQ(f.store.get(""), json(R"({"other":true})"));
    // The tree has no "profiles" member any more, but the full state still shows an empty object
    // there, so its readers need not handle a missing one.
    EXPECT_EQ(f.store.fullState().valueAtPath("/profiles"), JSONValue(Object{}));
    EXPECT_EQ(f.store.get("/missing"), std::nullopt);
}

TEST(DeviceStateStore, ProfileOperationsReportRefusalsWithoutSideEffects) {
    Fixture f;
    // The steps share one store, so each row's expectations build on the rows above it, and moving
    // a row changes those below. Deleting the inactive C leaves B active; deleting the active B
    // hands over to the first id left in A, D, E.
    const struct {
        const char* what;
        std::function<bool(DeviceStateStore&)> op;
        bool accepted;
        std::vector<std::string> order;
        std::string active;
    } steps[] = {
        {"activate listed", [](auto& s) { return s.setActiveProfile("B"); }, true, {"C", "A", "B"}, "B"},
        {"activate again", [](auto& s) { return s.setActiveProfile("B"); }, true, {"C", "A", "B"}, "B"},
        {"activate unknown", [](auto& s) { return s.setActiveProfile("Q"); }, false, {"C", "A", "B"}, "B"},
        {"add existing", [](auto& s) { return s.addProfile("A", JSONValue(1)); }, false, {"C", "A", "B"}, "B"},
        {"add empty id", [](auto& s) { return s.addProfile("", JSONValue(1)); }, false, {"C", "A", "B"}, "B"},
        {"add new", [](auto& s) { return s.addProfile("D", profile("d")); }, true, {"C", "A", "B", "D"}, "B"},
        {"copy onto existing", [](auto& s) { return s.copyProfile("A", "B"); }, false, {"C", "A", "B", "D"}, "B"},
        {"copy from missing", [](auto& s) { return s.copyProfile("Q", "E"); }, false, {"C", "A", "B", "D"}, "B"},
        {"copy", [](auto& s) { return s.copyProfile("A", "E"); }, true, {"C", "A", "B", "D", "E"}, "B"},
        {"delete missing", [](auto& s) { return s.deleteProfile("Q"); }, false, {"C", "A", "B", "D", "E"}, "B"},
        {"delete inactive", [](auto& s) { return s.deleteProfile("C"); }, true, {"A", "B", "D", "E"}, "B"},
        {"delete active", [](auto& s) { return s.deleteProfile("B"); }, true, {"A", "D", "E"}, "A"},
    };
    // The expected counters move on accepted steps alone. Activating B a second time is accepted
    // and so counts, although the state stays the same; the six accepted steps end at revision 6.
    std::int64_t rev = 0;
    int hooks = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(step.op(f.store), step.accepted) << step.what;
        if (step.accepted) {
            ++rev;
            ++hooks;
        }
        EXPECT_EQ(f.store.rev(), rev) << step.what;
        EXPECT_EQ(f.hooks, hooks) << step.what;
        EXPECT_EQ(f.store.profileOrder(), step.order) << step.what;
        EXPECT_EQ(f.store.activeProfile(), step.active) << step.what;
    }
    // The copy is unchanged, its "id"-like members included; the added profile is stored as given.
    EXPECT_EQ(f.store.get("/profiles/E"), profile("a"));
    EXPECT_EQ(f.store.get("/profiles/D"), profile("d"));
    // Deleting removes the content from the tree as well as the id from the order.
    EXPECT_EQ(f.store.get("/profiles/C"), std::nullopt);
}

// New ids must be one plain piece of both the store's and the engine's path grammar: otherwise a
// copy lands inside another profile, or a profile is made that no delete can reach.
TEST(DeviceStateStore, NewIdsFollowTheIdRule) {
    // Refused are the empty id, ids with a slash or a tilde, a lone "-", and whole numbers with or
    // without a sign or leading zeros. Digits followed by letters pass, as "1a" does, and so does
    // a dash before a letter.
    const struct {
        const char* id;
        bool plain;
    } ids[] = {
        {"My Scene (1)", true}, {"A-copy-42", true}, {"6F1C0A52-9E1B-4C61-8F5B-0D0C2A6B7E31", true}, {"1a", true},
        {"-x", true}, {"", false}, {"/", false}, {"x/y", false}, {"x/copy", false}, {"7", false}, {"007", false},
        {"+1", false}, {"-1", false}, {"-", false}, {"~", false}, {"a~1", false},
    };
    for (const auto& row : ids) {
        EXPECT_EQ(vesk::agent::ProfileId::isPlain(row.id), row.plain) << row.id;
        // Two fresh stores for each id: with one, the copy after a successful add would be refused
        // as a duplicate and not because of the id itself.
        Fixture f;
        EXPECT_EQ(f.store.addProfile(row.id, profile("n")), row.plain) << row.id;
        Fixture g;
        EXPECT_EQ(g.store.copyProfile("A", row.id), row.plain) << row.id;
        if (!row.plain) {
            // Both counters start at zero and only rise here, so a zero sum means that neither
            // store moved.
            EXPECT_EQ(f.store.rev() + g.store.rev(), 0) << row.id;
            EXPECT_EQ(f.hooks + g.hooks, 0) << row.id;
            EXPECT_EQ(g.store.get("/profiles/A"), profile("a")) << row.id;  // nothing nested inside
        }
    }
    // The limit is inclusive: this length is accepted and one character more is refused. The id is
    // plain ASCII, so bytes and characters count the same here.
    const std::string longest(vesk::agent::ProfileId::maxCharacters, 'x');
    Fixture f;
    EXPECT_TRUE(f.store.addProfile(longest, profile("n")));
    EXPECT_FALSE(f.store.addProfile(longest + "y", profile("n")));
    // A source is looked up as one piece: no node inside a profile is copied as a profile.
    EXPECT_FALSE(f.store.copyProfile("A/APO", "Z"));
    EXPECT_FALSE(f.store.copyProfile("", "Z"));
    // What was refused before stays refused: "x" then "x/y" would have nested "y" in profile "x".
    EXPECT_TRUE(f.store.addProfile("x", profile("x")));
    // The source exists, so the target id alone can be the reason for this refusal.
    EXPECT_FALSE(f.store.copyProfile("x", "x/copy"));
    EXPECT_FALSE(f.store.addProfile("x/y", profile("y")));
    EXPECT_EQ(f.store.get("/profiles/x"), profile("x"));
    EXPECT_TRUE(f.store.deleteProfile("x"));
}

TEST(DeviceStateStore, DeletingEveryProfileLeavesNoActiveProfile) {
    Fixture f;
    // The order is C, A, B with A active. Deleting A makes C active, deleting B leaves C active,
    // and deleting C leaves nothing to choose.
    for (const char* id : {"A", "B", "C"}) EXPECT_TRUE(f.store.deleteProfile(id));
    EXPECT_TRUE(f.store.profileOrder().empty());
    EXPECT_EQ(f.store.activeProfile(), "");
    EXPECT_FALSE(f.store.deleteProfile("A"));
    const JSONValue state = f.store.fullState();
    EXPECT_EQ(state.valueAtPath("/profile"), JSONValue(Object{}));
    EXPECT_EQ(state.valueAtPath("/profiles"), JSONValue(Object{}));
    // Without an active profile this pair holds no value, whereas the full state shows an empty
    // object, so users of the two have to test for different things.
    EXPECT_EQ(f.store.activeProfileSnapshot(), (std::pair<std::string, std::optional<JSONValue>>{"", std::nullopt}));
}

TEST(DeviceStateStore, FullStateAndSnapshotShowTheWholeState) {
    Fixture f;
    f.store.set("/global/language", JSONValue("zh"));
    // The full state lists the order as "profileNames" and resolves the active profile, but leaves
    // out members outside "profiles", such as the language set above. The persisted form calls the
    // order "profileOrder" and keeps the whole tree under "root"; these are the members that
    // restoring reads.
    EXPECT_EQ(f.store.fullState(), JSONValue(Object{
                                       {"rev", 1},
                                       {"activeProfile", "A"},
                                       {"profileNames", Array{"C", "A", "B"}},
                                       {"profile", profile("a")},
                                       {"profiles", *f.store.get("/profiles")},
                                   }));
    EXPECT_EQ(f.store.persistedSnapshot(), JSONValue(Object{
                                               {"rev", 1},
                                               {"activeProfile", "A"},
                                               {"profileOrder", Array{"C", "A", "B"}},
                                               {"root", *f.store.get("/")},
                                           }));
    EXPECT_EQ(f.store.activeProfileSnapshot().second, profile("a"));

    // An active id naming nothing shows an empty profile.
    DeviceStateStore dangling({{"A", profile("a")}}, {}, "ghost");
    EXPECT_EQ(dangling.fullState().valueAtPath("/profile"), JSONValue(Object{}));
    EXPECT_EQ(dangling.activeProfileSnapshot().second, std::nullopt);
}

TEST(DeviceStateStore, RestoreAppliesSnapshotsWithoutHookOrRevisionBump) {
    const struct {
        const char* snapshot;
        // A snapshot applies when it is an object with an object under "root". A missing root, an
        // array as root, or an array around the whole snapshot is refused.
        bool applied;
        // A fraction is cut off, so 12.9 gives 12. A missing, negative, non-numeric or
        // out-of-range revision gives 0. The largest value accepted here is 2^63 - 1024, the
        // greatest double below 2^63.
        std::int64_t rev;
        // Entries survive if they are strings naming an existing profile, repeats included:
        // ["b","x",7,"b"] gives b, b and leaves "a" out. If no entry survives, the ids are listed
        // in sorted order. An active id that names no profile then falls back to the first of the
        // order.
        std::vector<std::string> order;
        std::string active;
    } cases[] = {
        {R"({"rev":12.9,"root":{"profiles":{"a":{},"b":{}}}})", true, 12, {"a", "b"}, "a"},
        {R"({"rev":-3,"root":{"profiles":{"a":{}}}})", true, 0, {"a"}, "a"},
        {R"({"rev":"5","root":{"profiles":{"a":{}}}})", true, 0, {"a"}, "a"},
        {R"({"rev":1e300,"root":{"profiles":{"a":{}}}})", true, 0, {"a"}, "a"},
        {R"({"rev":9223372036854775807,"root":{}})", true, 0, {}, ""},  // 2^63 after rounding: out of range
        {R"({"rev":9223372036854774784,"root":{}})", true, 9223372036854774784, {}, ""},
        {R"({"root":{"profiles":{"a":{},"b":{}}},"profileOrder":["b","x",7,"b"],"activeProfile":"b"})", true, 0,
         {"b", "b"}, "b"},
        {R"({"root":{"profiles":{"a":{},"b":{}}},"profileOrder":["x"],"activeProfile":"x"})", true, 0,
         {"a", "b"}, "a"},
        {R"({"root":{"profiles":[1]},"profileOrder":["a"],"activeProfile":"a"})", true, 0, {}, ""},
        {R"({"rev":4})", false, 7, {"C", "A", "B"}, "A"},
        {R"({"root":[]})", false, 7, {"C", "A", "B"}, "A"},
        {R"([{"root":{}}])", false, 7, {"C", "A", "B"}, "A"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Seven empty batches bring the revision to 7, which is the revision of no snapshot in the
        // table, so a refused restore can be told from an applied one. They also run the hook,
        // hence the reset after them.
        for (int i = 0; i < 7; ++i) f.store.setBatch({});
        f.hooks = 0;
        const auto before = f.store.persistedSnapshot();
        EXPECT_EQ(f.store.restore(json(c.snapshot)), c.applied) << c.snapshot;
        EXPECT_EQ(f.hooks, 0) << c.snapshot;
        EXPECT_EQ(f.store.rev(), c.rev) << c.snapshot;
        EXPECT_EQ(f.store.profileOrder(), c.order) << c.snapshot;
        EXPECT_EQ(f.store.activeProfile(), c.active) << c.snapshot;
        if (c.applied) {
            // The root is stored as given, even when its "profiles" is an array and yields no
            // profiles.
            EXPECT_EQ(f.store.get("/"), json(c.snapshot).valueAtPath("/root")) << c.snapshot;
        } else {
            EXPECT_EQ(f.store.persistedSnapshot(), before) << c.snapshot;
        }
    }
}

TEST(DeviceStateStore, HookRunsAfterUnlockOnTheMutatingThreadAndMayReadTheStore) {
    DeviceStateStore store({{"A", profile("a")}}, {}, "");
    std::vector<std::int64_t> seenRevs;
    std::thread::id hookThread;
    bool unlocked = false;
    store.setOnMutated([&] {
        hookThread = std::this_thread::get_id();
        // Another thread can take the lock while the hook runs.
        auto probe = std::async(std::launch::async, [&] { return store.rev(); });
        unlocked = probe.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Failing an expectation would not be enough: the future of std::async waits for its task
        // when destroyed, so leaving the hook would hang too.
        if (!unlocked) std::abort();  // the lock is held: calling back below would hang
        // Calls back into the store, as persistence does.
        seenRevs.push_back(*store.persistedSnapshot().valueAtPath("/rev")->asDouble());
        // This runs the hook again inside itself, and the size check stops it there. The outer
        // call records 1, the write raises the revision to 2, and the inner call records 2 and
        // writes nothing.
        if (seenRevs.size() == 1) store.set("/from/hook", JSONValue(1));
    });
    std::thread worker([&] { store.set("/x", JSONValue(1)); });
    // Taken before the join, because a joined thread object no longer has an id.
    const auto workerId = worker.get_id();
    // The hook writes plain variables on the worker thread; the join is what makes them visible
    // and safe to read below.
    worker.join();
    EXPECT_TRUE(unlocked);
    EXPECT_EQ(hookThread, workerId);
    EXPECT_EQ(seenRevs, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(store.get("/from/hook"), JSONValue(1));

    // A null hook turns notification off, while mutations go on counting.
    store.setOnMutated(nullptr);
    EXPECT_EQ(store.set("/y", JSONValue(2)).rev, 3);
}

// A batch of many new keys costs in proportion to their number: 20,000 keys in one batch take
// about as long as 20 batches of 1,000 (the fastest of three tries each; a square law would make
// it 20 times as long).
TEST(DeviceStateStoreBatch, ManyNewKeysCostLinearTime) {
    // The profile has no "custom" member, so the first change has to create it. Numbering from
    // first lets twenty pieces cover the same 20,000 keys as the whole.
    const auto batch = [](int first, int count) {
        std::vector<Change> changes;
        for (int i = first; i < first + count; ++i) {
            changes.push_back(Change{"/profiles/A/custom/key" + std::to_string(i), JSONValue(i)});
        }
        return changes;
    };
    // The minimum is taken because other load on the machine can only make a try slower.
    const auto fastest = [](const std::function<void()>& work) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            work();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    };
    const double whole = fastest([&] {
        // A new store for each try: in a used one the keys would exist already, and overwriting
        // would be timed in place of inserting.
        DeviceStateStore store{{{"A", profile("a")}}, {"A"}, "A"};
        const auto snapshot = store.persistedSnapshot();  // shares the tree, as a save in progress does
        store.setBatch(batch(0, 20000));
        ASSERT_EQ(store.get("/profiles/A/custom/key19999"), JSONValue(19999));
        // The snapshot was taken before the batch, so the batch must not show in it although the
        // tree was shared.
        ASSERT_EQ(snapshot.valueAtPath("/root/profiles/A/custom"), std::nullopt);
    });
    const double pieces = fastest([&] {
        for (int b = 0; b < 20; ++b) {
            // Each piece starts without any custom keys; filling one store throughout would grow
            // it to 20,000 keys again.
            DeviceStateStore store{{{"A", profile("a")}}, {"A"}, "A"};
            store.setBatch(batch(b * 1000, 1000));
        }
    });
    // A linear cost puts the ratio near 1 and a square one near 20 (20,000 squared is 400 million,
    // 20 times 1,000 squared is 20 million), so a limit of 4 leaves room for noise.
    EXPECT_LT(whole, 4 * pieces) << "20,000 keys " << whole << " s, 20 x 1,000 keys " << pieces << " s";
}
