/*
 * Runs a VeskAgentService against a scripted engine and a WebSocket client, then checks what each
 * side receives and what the stores and the disk hold afterwards. A test sends JSON requests
 * through the client, reads replies and pushes from that same socket, and sees the engine's side
 * through the batches the fake engine recorded. The fixture shares its two state stores with the
 * service, so a test can compare snapshots directly. Stores and their save hooks are put in place
 * before the service starts. Work crosses threads, so engine traffic and status are mostly polled
 * rather than read once.
 */
#include "EndpointDiscovery.h"
#include "FakeEngine.h"
#include "MacDeviceRuntimeAdapter.h"
#include "StatePersistence.h"
#include "VeskAgentServiceTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace vesk::agent::test {
namespace {

using vesk::test::FakeEngine;

std::string typeOf(const JSONValue& message) { return text(message, "type"); }

// A message without a "params/changes" array counts as 0, so a test for exactly one change can't
// match a message of another shape.
std::size_t changeCount(const JSONValue& message) {
    const auto changes = message.valueAtPath("params/changes");
    return changes && changes->arrayIf() ? changes->arrayIf()->size() : 0;
}

// Keeps the order of arrival, so index 0 is the first batch the engine got and the size tells how
// many came. Other requests are filtered out and don't shift the numbers.
std::vector<JSONValue> batches(const FakeEngine& engine) {
    std::vector<JSONValue> out;
    for (const auto& m : engine.received())
        if (typeOf(m) == "request" && text(m, "op") == "setBatch") out.push_back(m);
    return out;
}

// Answers every request with success, or with "ERR_APPLY_FAILED" while `refuse` says so.
FakeEngine::Script answering(std::function<bool(const JSONValue&)> refuse = {}) {
    // The script holds its own copy of `refuse`, but whatever that function refers to must outlive
    // the engine that runs it.
    return [refuse](const JSONValue& message) -> std::vector<std::string> {
        if (typeOf(message) != "request") return {};
        // The id goes back as JSON text rather than as a plain string, so a number stays a number
        // and a string keeps its quotes.
        const std::string rid = "\"requestId\":" + message.valueAtPath("requestId").value_or(JSONValue()).jsonString();
        if (refuse && refuse(message))
            return {R"({"type":"response","schemaVersion":2,)" + rid +
                    R"(,"error":{"code":"ERR_APPLY_FAILED","message":"reconfigure failed"}})"};
        return {R"({"type":"response","schemaVersion":2,)" + rid + R"(,"result":{"value":null}})"};
    };
}

class ServiceTest : public ::testing::Test {
protected:
    // `service` is null when a test ends before making one. A test that stopped the service itself
    // gets a second stop here.
    void TearDown() override {
        if (service) service->stop();
    }

    // Hands over `store` and `shellStore` as they are at this moment, so a test that replaces
    // either one does it before this call. Calling it again after a stop gives a new service and a
    // new client on the same folders.
    void startService(std::optional<std::string> socketPath, VeskAgentService::Options options = {}) {
        // Replaces any hardware list in the caller's options, so these tests steer the devices
        // through `hal` alone.
        options.hardware = hal;
        service = folders.makeService(store, std::move(socketPath), std::move(options), shellStore);
        std::promise<VeskAgentService::ReadyInfo> readyPromise;
        auto readyFuture = readyPromise.get_future();
        // A promise takes a value only once and throws on the second, so only the first ready
        // report is passed on.
        std::atomic<bool> once{false};
        ASSERT_TRUE(service->start(0, [&readyPromise, &once](const VeskAgentService::ReadyInfo& info) {
            if (!once.exchange(true)) readyPromise.set_value(info);
        }));
        // The bounded wait turns a service that never reports ready into a failed test instead of
        // a hang.
        ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
        ready = readyFuture.get();
        ui = loggedInClient(ready.wsPort);
        ASSERT_TRUE(ui);
    }
    // The fake engine and the service must be given this same path to meet.
    std::string socketPath() const { return (folders.dir / "engine.sock").string(); }

    // The setAck answering a request; the other replies are skipped.
    JSONValue ack(const JSONValue& request) {
        // Matches on the op alone and not on the requestId, so send one request at a time: an ack
        // left unread after a plain sendJSON would be taken for this one. No answer gives an empty
        // JSONValue, which then fails the caller's comparison.
        ui->sendJSON(request);
        return readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "setAck"; }).value_or(JSONValue());
    }

    // The device store and the shell-mode store saved in folders.dir/data as the application saves
    // them; `load` replaces both stores with what a start on that folder finds.
    std::shared_ptr<StatePersistence> savingOf(const std::string& key) const {
        // Each key has its own folder under data, which keeps the device and shell files apart.
        // Every call makes a new object, so a load through it starts from the disk and not from
        // what an earlier saver remembers.
        return std::make_shared<StatePersistence>(folders.dir / "data" / key / "local-default" / "state.json", 0.05,
                                                  std::nullopt, key, "local-default", "state.json");
    }
    // The hooks belong to the store objects held now. After either pointer is replaced this has to
    // run again, as loadBothStores does.
    void saveBothStores() {
        deviceSaving = savingOf("TarselK4");
        shellSaving = savingOf("shell");
        store->setOnMutated(StatePersistence::makeMutationHook(deviceSaving, store));
        shellStore->setOnMutated(StatePersistence::makeMutationHook(shellSaving, shellStore));
    }
    // Writes the present state at once, so a test needn't wait for the debounced save. Both savers
    // are null until saveBothStores has run.
    void flushBothStores() {
        deviceSaving->flushNow(store->persistedSnapshot());
        shellSaving->flushNow(shellStore->persistedSnapshot());
    }
    // Call it with the service stopped and the stores flushed. A running service would go on using
    // the old stores, and unflushed changes would be missing from what is loaded.
    void loadBothStores() {
        const auto device = savingOf("TarselK4")->load();
        const auto shell = savingOf("shell")->load();
        // Both folders must have a saved state; neither store is replaced until both loads have
        // succeeded.
        ASSERT_TRUE(device && shell);
        store = MacDeviceRuntimeAdapter::makeLoadedStore(*device, nullptr, folders.device);
        // The shell store has no adapter to build it, so it starts without profiles and takes
        // everything from the restored state.
        shellStore = std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{}, std::vector<std::string>{}, "");
        ASSERT_TRUE(shellStore->restore(*shell));
        // The new stores have no save hooks yet; without this their later changes would not be
        // saved.
        saveBothStores();
    }
    // Every file under the saved folders, by path, byte for byte, but for the time each write stamps
    // ("lastSeenAt", to the second). A debounced save may still rewrite the same state after a
    // flush: its temporary files, there until renamed over the saved ones, and its journal, there
    // until every file is written, are no saved files.
    std::map<std::filesystem::path, std::string> savedFiles() const {
        static const std::regex stamp(R"("lastSeenAt":"[^"]*")");
        // Keyed by path, so comparing two of these maps notices a file that was added or removed
        // as well as one whose content changed.
        std::map<std::filesystem::path, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folders.dir / "data")) {
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            // Counting these passing files would make two equal states differ, depending on when
            // the debounced save happened to run.
            if (name.find(".tmp-") != std::string::npos || name == StatePersistence::journalFileName) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // Only the value is blanked and the key stays, so a stamp that disappears altogether
            // still shows as a difference.
            files[entry.path()] = std::regex_replace(text, stamp, R"("lastSeenAt":"")");
        }
        return files;
    }

    // Members are destroyed in reverse order: the client first, then the service, the savers and
    // the stores, and the folders they work in last.
    ServiceFolders folders;
    std::shared_ptr<ScriptedDeviceList> hal = std::make_shared<ScriptedDeviceList>();
    // Starts with the scenes A and B, with A active. Tests rely on both having the same number of
    // leaves and on B's compressor ratio being 6.
    std::shared_ptr<DeviceStateStore> store = makeTwoProfileStore();
    std::shared_ptr<DeviceStateStore> shellStore = makeShellStore();
    // Null unless a test calls saveBothStores; other tests run without these savers.
    std::shared_ptr<StatePersistence> deviceSaving;
    std::shared_ptr<StatePersistence> shellSaving;
    std::shared_ptr<VeskAgentService> service;
    // Filled again by each startService, so after a restart it holds the ports of the new service.
    VeskAgentService::ReadyInfo ready;
    std::unique_ptr<testing::WsClient> ui;
};

// Feeds three device lists through `hal` and watches two results: the devices the router lists,
// and the uid passed to the callback whenever the chosen input changes.
TEST_F(ServiceTest, ScansChooseAndKeepThePhysicalInput) {
    hal->set({{"VeskVirtualMic:0", "VESK Virtual Mic"}, {"usb-k4", "VESK Tarsel K4"}, {"builtin", "Built-in Microphone"}});
    std::mutex mutex;
    // One entry for each callback, with nullopt for "no input", so both the number and the order
    // of changes can be checked.
    std::vector<std::optional<std::string>> reported;
    auto record = [&](const std::optional<AudioDeviceDescriptor>& d) {
        std::lock_guard<std::mutex> guard(mutex);
        reported.push_back(d ? std::optional<std::string>(d->uid) : std::nullopt);
    };
    // Returns a copy made under the lock, so the checks don't read the vector while the callback
    // appends to it.
    auto taken = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return reported;
    };
    // The first scan runs inside start, so the callback is set on a service made by hand.
    VeskAgentService::Options options;
    options.hardware = hal;
    service = folders.makeService(store, std::nullopt, options);
    service->setOnPhysicalInputChanged(record);
    std::promise<VeskAgentService::ReadyInfo> readyPromise;
    ASSERT_TRUE(service->start(0, [&](const VeskAgentService::ReadyInfo& info) { readyPromise.set_value(info); }));
    ready = readyPromise.get_future().get();
    EXPECT_EQ(ready.token, testing::testToken);
    EXPECT_EQ(ready.httpBase, "http://127.0.0.1:" + std::to_string(service->httpPort()));
    EXPECT_EQ(ready.wsPort, service->wsPort());
    EXPECT_EQ(ready.pid, ::getpid());
    // Of the three entries only "usb-k4" is chosen, though the virtual microphone comes first in
    // the list.
    EXPECT_EQ(taken(), (std::vector<std::optional<std::string>>{"usb-k4"}));
    ASSERT_EQ(service->router().devices().size(), 1u) << "the virtual microphone and unsupported devices are left out";
    EXPECT_EQ(text(service->router().devices()[0], "deviceId"), "usb-k4");

    ui = loggedInClient(ready.wsPort);
    ASSERT_TRUE(ui);
    // Another supported device listed first: the bound one stays.
    hal->set({{"usb-k4b", "VESK Tarsel K4 (2)"}, {"usb-k4", "VESK Tarsel K4"}});
    // Waiting for this push makes sure the new list has been handled before the router and the
    // callback record are read.
    auto list = readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "deviceList"; });
    ASSERT_TRUE(list) << "the device list goes to the interface";
    EXPECT_EQ(service->router().devices().size(), 2u);
    // The router now lists two devices, but the chosen one is the same, so there is still just the
    // one report from the start.
    EXPECT_EQ(taken().size(), 1u);

    // Only the virtual microphone left while a device page shows: none reported, back to the shell.
    service->router().setOnDevicePage(true);
    hal->set({{"VeskVirtualMic:0", "VESK Virtual Mic"}});
    auto navigate = readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "__navigate"; });
    ASSERT_TRUE(navigate);
    EXPECT_EQ(text(*navigate, "url"), "/shell/index.html");
    EXPECT_FALSE(service->router().isOnDevicePage());
    // The whole history is compared: one report for the choice at start and one for its loss, with
    // nothing added by the scan in between.
    EXPECT_EQ(taken(), (std::vector<std::optional<std::string>>{"usb-k4", std::nullopt}));
}

// A new engine session gets the whole active profile in one batch; so does a change of the
// active profile; interface changes are coalesced; engine events reach the interface, except the
// render reports, which the microphone test consumes.
TEST_F(ServiceTest, EngineGetsWholeProfilesAndItsEventsReachTheInterface) {
    // The engine is made before the service, so there is something to connect to from the first
    // attempt.
    FakeEngine engine(socketPath(), answering());
    std::atomic<int> established{0};
    startService(socketPath());
    // Set after the start, so the first session may already be up and go uncounted. The reconnect
    // check at the end therefore compares with a count taken just before the drop.
    service->setOnEngineEstablished([&] { ++established; });
    ASSERT_TRUE(vesk::test::eventually([&] { return service->engineLifecycleStatus() == "online"; }));
    EXPECT_EQ(service->router().engineStatus(), "online");
    // A status change reaches the interface: the device list, then the status event.
    service->setEngineLifecycleStatus("waitingDevice");
    // Other pushes (earlier status events) may stand between them.
    bool sawDeviceList = false;
    // The predicate also sees every message it skips. It returns at the matching status before
    // touching the flag, so the flag can only come from a device list that arrived earlier.
    const auto pushed = readUntil(*ui, [&](const JSONValue& m) {
        if (text(m, "name") == "deviceStatus" && text(m, "payload/status") == "waitingDevice") return true;
        sawDeviceList = sawDeviceList || text(m, "op") == "deviceList";
        return false;
    });
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(sawDeviceList) << "the device list goes out before the status event";
    EXPECT_EQ(text(*pushed, "target"), "apo");
    service->setEngineLifecycleStatus("online");

    const auto [id, profile] = store->activeProfileSnapshot();
    const std::size_t leaves = MacDeviceRuntimeAdapter::bridgeLeaves(nullptr, id, *profile).size();
    // Guards the comparisons below: with a tiny profile, a partial batch could pass for a whole
    // one.
    ASSERT_GT(leaves, 20u);
    ASSERT_TRUE(engine.waitFor([](const auto&) { return true; }));
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 1; }));
    EXPECT_EQ(changeCount(batches(engine)[0]), leaves);

    ui->sendJSON(json(R"({"op":"setProfile","profile":"B","requestId":1})"));
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 2; }));
    const auto second = batches(engine)[1];
    EXPECT_EQ(changeCount(second), leaves);
    // The flag makes a missing path fail. Without it the loop would pass if no change matched, and
    // the ratio of B would go unchecked.
    bool sawRatio = false;
    for (const auto& change : *second.valueAtPath("params/changes")->arrayIf()) {
        if (text(change, "path") == "/profiles/B/compressor/ratio") {
            sawRatio = true;
            EXPECT_EQ(change.valueAtPath("value"), JSONValue(6));
        }
    }
    EXPECT_TRUE(sawRatio);

    // The five writes go out without waiting for replies. Batch 3 must then hold a single change
    // with the last value, -5; the values -1 to -4 are replaced before they are sent.
    for (int i = 1; i <= 5; ++i) {
        ui->sendJSON(JSONValue(JSONValue::Object{{"op", "set"},
                                                 {"target", "apo"},
                                                 {"path", "/profiles/B/limiter/ceiling_dbFs"},
                                                 {"value", -i}}));
    }
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 3; }));
    EXPECT_EQ(batches(engine)[2].valueAtPath("params/changes"),
              json(R"([{"path":"/profiles/B/limiter/ceiling_dbFs","value":-5}])"));

    // The render report goes first on purpose. If it were passed on, the read below would meet it
    // before the runtime parameters and the comparison would fail.
    engine.writeRaw(R"({"type":"event","schemaVersion":2,"name":"micTestRendered","payload":{"captureId":"x"}})" "\n"
                    R"({"type":"event","schemaVersion":2,"name":"runtimeParams","payload":{"inputDb":-20}})" "\n");
    // Status events are skipped because one from an earlier change may still be waiting in the
    // socket.
    const auto event = readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "event" && text(m, "name") != "deviceStatus"; });
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (JSONValue(JSONValue::Object{{"op", "event"},
                                                   {"target", "apo"},
                                                   {"name", "runtimeParams"},
                                                   {"payload", json(R"({"inputDb":-20})")},
                                                   {"deviceId", service->router().currentDeviceId()}})))
        << "the render report never reaches the interface";

    // The engine goes away and comes back: the whole profile again, then the application hears of it.
    const int sessionsBefore = established.load();
    engine.dropClient();
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 4; }, 20s));
    EXPECT_EQ(changeCount(batches(engine)[3]), leaves);
    // Polled separately, because the fourth batch can be seen before the callback has run.
    EXPECT_TRUE(vesk::test::eventually([&] { return established.load() == sessionsBefore + 1; }));
}

// The engine refuses every change once it holds a value it cannot read; the whole profile once
// more repairs it, and a second refusal is reported instead of retried.
TEST_F(ServiceTest, RefusedChangeIsRepairedWithTheWholeProfileOnce) {
    // The engine's script reads both flags while the test changes them, hence atomics.
    std::atomic<bool> refuseAll{false};
    std::atomic<bool> refuseSingles{true};
    FakeEngine engine(socketPath(), answering([&](const JSONValue& m) {
        if (text(m, "op") != "setBatch") return false;
        // The number of changes tells the two kinds of batch apart: an edit from the interface
        // carries one, the whole profile many. So at first only the edit is refused and the repair
        // gets through.
        return refuseAll.load() || (refuseSingles.load() && changeCount(m) == 1);
    }));
    startService(socketPath());
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 1; }, 20s));
    const std::size_t leaves = changeCount(batches(engine)[0]);

    ui->sendJSON(json(R"({"op":"set","target":"apo","path":"/profiles/A/limiter/ceiling_dbFs","value":-3})"));
    // Batch 1 is the profile sent at connect, batch 2 the refused edit, batch 3 the repair.
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 3; }));
    EXPECT_EQ(changeCount(batches(engine)[1]), 1u);
    EXPECT_EQ(changeCount(batches(engine)[2]), leaves) << "the whole profile repairs the engine";
    bool carriesNewValue = false;
    for (const auto& change : *batches(engine)[2].valueAtPath("params/changes")->arrayIf())
        if (text(change, "path") == "/profiles/A/limiter/ceiling_dbFs") carriesNewValue = change.valueAtPath("value") == JSONValue(-3);
    EXPECT_TRUE(carriesNewValue) << "the repair holds the change that was refused";

    // Set before the edit is sent, so both the edit (batch 4) and its repair (batch 5) are
    // refused.
    refuseAll = true;
    ui->sendJSON(json(R"({"op":"set","target":"apo","path":"/profiles/A/limiter/ceiling_dbFs","value":-4})"));
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 5; }));
    // That something does not happen can only be checked by giving it time; a retry would show up
    // as batch 6.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(batches(engine).size(), 5u) << "a refused repair is not retried";
}

// A scene deleted while a slider drag is still in flight, or written by a second page still open on
// it, or a mistyped id: the write is refused with a code, nothing is stored or saved, nothing reaches
// the engine, and a service started again on the same folder lists no such scene.
TEST_F(ServiceTest, WritesIntoAMissingSceneAreRefusedAndNeverRecreateIt) {
    const auto stateFile = folders.dir / "data" / "TarselK4" / "local-default" / "state.json";
    const auto persistence = [&] {
        return std::make_shared<StatePersistence>(stateFile, 0.05, std::nullopt, "TarselK4", "local-default", "state.json");
    };
    auto saving = persistence();
    // Hooked up before the start, so the scene's creation and deletion both pass through the
    // saver.
    store->setOnMutated(StatePersistence::makeMutationHook(saving, store));
    FakeEngine engine(socketPath(), answering());
    startService(socketPath());

    // No id is given, so the service picks "My Scene". Deleting it leaves an id that once was
    // valid, unlike the mistyped one in the cases below.
    const auto added = ack(json(R"({"op":"addProfile","requestId":1})"));
    ASSERT_EQ(added.valueAtPath("value"), JSONValue("My Scene"));
    ASSERT_EQ(ack(json(R"({"op":"deleteProfile","profile":"My Scene","requestId":2})")).valueAtPath("ok"), JSONValue(true));
    // Taken after the deletion; each refused write must leave the store equal to this.
    const auto deleted = store->persistedSnapshot();

    const auto change = [](const char* path, double value) {
        return JSONValue(JSONValue::Object{{"path", path}, {"value", value}});
    };
    // Each case uses its own values, so a refused change that slipped through could be told apart
    // in the engine's batches. In the last case the first change is valid on its own: ratio 9 in A
    // must be dropped too, since a batch is taken whole or not at all.
    const struct {
        const char* what;
        std::vector<JSONValue> changes;  // one: a set; more: a setBatch
    } cases[] = {
        {"the deleted scene", {change("/profiles/My Scene/limiter/output_trim_db", -6)}},
        {"a mistyped id", {change("/profiles/My Scen/limiter/output_trim_db", -6.5)}},
        {"a batch with one change in the deleted scene",
         {change("/profiles/A/compressor/ratio", 9), change("/profiles/My Scene/limiter/output_trim_db", -7)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A single change becomes a set by adding the op to the change itself; several are wrapped
        // in the args of a setBatch. Both ways in are thus checked against the same answer.
        JSONValue request = c.changes.size() == 1
                                ? c.changes[0].settingAtPath(JSONValue("set"), "op")
                                : JSONValue(JSONValue::Object{{"op", "setBatch"},
                                                              {"args", JSONValue(JSONValue::Object{{"changes", c.changes}})}});
        request = request.settingAtPath(JSONValue("apo"), "target").settingAtPath(JSONValue("r"), "requestId");
        const auto reply = ack(request);
        // Comparing the whole text also rules out extra fields. The keys come out in alphabetical
        // order.
        EXPECT_EQ(reply.jsonString(),
                  R"({"code":"ERR_PROFILE_NOT_FOUND","message":"no such profile","ok":false,"op":"setAck","requestId":"r"})");
        EXPECT_TRUE(store->persistedSnapshot() == deleted) << "nothing is written";
    }

    // A write into a scene that exists still goes through, and marks where the refused ones would be.
    ui->sendJSON(json(R"({"op":"set","target":"apo","path":"/profiles/A/limiter/ceiling_dbFs","value":-7})"));
    ASSERT_TRUE(engine.waitFor([](const auto&) { return true; }));
    ASSERT_TRUE(vesk::test::eventually([&] {
        for (const auto& batch : batches(engine))
            for (const auto& sent : *batch.valueAtPath("params/changes")->arrayIf())
                if (sent == change("/profiles/A/limiter/ceiling_dbFs", -7)) return true;
        return false;
    }));
    for (const auto& batch : batches(engine)) {
        for (const auto& sent : *batch.valueAtPath("params/changes")->arrayIf()) {
            for (const auto& c : cases)
                for (const auto& refused : c.changes) EXPECT_FALSE(sent == refused) << "reached the engine: " << sent.jsonString();
        }
    }

    // Stopped before the flush, so the files are checked against a state the service no longer
    // changes.
    service->stop();
    saving->flushNow(store->persistedSnapshot());
    // The order index and the scene's own file are checked separately, since either one alone
    // could keep a trace of the deleted scene.
    const auto index = StatePersistence::readJSONFile(stateFile.parent_path() / "profiles" / "index.json");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->valueAtPath("profileOrder").value_or(JSONValue()).jsonString(), R"(["A","B"])");
    EXPECT_FALSE(std::filesystem::exists(stateFile.parent_path() / "profiles" / "My Scene.veskProfile"));

    // Started again on the same folder: the scenes are the two that were kept.
    const auto loaded = persistence()->load();
    ASSERT_TRUE(loaded);
    // This store gets no save hook; the second run only looks at what was loaded.
    store = MacDeviceRuntimeAdapter::makeLoadedStore(*loaded, nullptr, folders.device);
    startService(socketPath());
    // Once told that the page is ready, the service sends the full state, which shows the scenes
    // as the interface would see them.
    ui->sendJSON(json(R"({"op":"uiReady","page":"device"})"));
    const auto state = readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "state"; });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->valueAtPath("payload/profileNames").value_or(JSONValue()).jsonString(), R"(["A","B"])");
    EXPECT_FALSE(state->valueAtPath("payload/profiles/My Scene"));
    EXPECT_FALSE(state->valueAtPath("payload/profiles/My Scen"));
}

// Ids and paths that the store would keep under a name nobody sees, or that would put raw
// control characters into the log, the engine's paths and folder names, are refused with a code:
// nothing is stored, nothing reaches the engine, and the saved files stay byte for byte.
TEST_F(ServiceTest, OddIdsAndPathsAreRefusedAndTheSavedFilesStayAsTheyWere) {
    saveBothStores();
    FakeEngine engine(socketPath(), answering());
    startService(socketPath());
    // Makes a change of scene A's limiter ceiling. The values -3 and -4 mark the start and the end
    // of the refused requests in the engine's traffic.
    const auto trim = [](double value) {
        return JSONValue(JSONValue::Object{{"path", "/profiles/A/limiter/ceiling_dbFs"}, {"value", value}});
    };
    // Looks through all batches, as the tests can't know which one will carry a change.
    const auto sent = [&](const JSONValue& change) {
        for (const auto& batch : batches(engine))
            for (const auto& each : *batch.valueAtPath("params/changes")->arrayIf())
                if (each == change) return true;
        return false;
    };
    // The engine has its whole profile first; a write before that would only be part of it.
    ASSERT_TRUE(vesk::test::eventually([&] { return batches(engine).size() == 1; }, 20s));
    ASSERT_EQ(ack(trim(-3).settingAtPath(JSONValue("set"), "op").settingAtPath(JSONValue("apo"), "target"))
                  .valueAtPath("ok"),
              JSONValue(true));
    // The -3 must have arrived before the batches are counted below; still on its way, it would
    // look like a write that came after the refused ones.
    ASSERT_TRUE(vesk::test::eventually([&] { return sent(trim(-3)); }));
    flushBothStores();
    const auto filesBefore = savedFiles();
    // Keeps the file comparison from passing on an empty or half-written folder.
    ASSERT_GE(filesBefore.size(), 4u);
    const auto deviceBefore = store->persistedSnapshot();
    const auto shellBefore = shellStore->persistedSnapshot();
    const auto batchesBefore = batches(engine).size();

    // These texts stop before "ok" and have no closing brace; the check in the loop adds the
    // common rest. That works because "code" and "message" sort before "ok".
    const std::string badId = R"({"code":"ERR_BAD_REQUEST","message":"invalid profile id")";
    const std::string badPath = R"({"code":"ERR_BAD_PATH","message":"invalid path")";
    const std::string readOnly = R"({"code":"ERR_BAD_PATH","message":"read-only path")";
    const std::string notFound = R"({"code":"ERR_PROFILE_NOT_FOUND","message":"no such profile")";
    const struct {
        // The answer can depend on the page: "/activeProfile" is read-only for the device, but the
        // shell may write it, so there "ghost" gets as far as being looked up and is not found.
        const char* request;
        std::string answer;  // the setAck up to its "ok"
    } cases[] = {
        {R"({"op":"addProfile","profile":"a\u0000b"})", badId},
        {R"({"op":"addProfile","profile":"x\n2026-12-17 10:00:00.000 [ERROR] AgentRouter:1  forged"})", badId},
        {R"({"op":"addProfile","profile":"\u001b[31mred"})", badId},
        {R"({"op":"addProfile","profile":"."})", badId},
        {R"({"op":"addProfile","profile":".."})", badId},
        {R"({"op":"addProfile","profile":" A"})", badId},
        {R"({"op":"addProfile","profile":"A\u3000"})", badId},
        {R"({"op":"copyProfile","profile":"A","newProfile":"b\u0085"})", badId},
        {R"({"op":"copyProfile","profile":"A","newProfile":"B\t"})", badId},
        {R"({"op":"set","path":"/./profiles/A/x","value":1})", badPath},
        {R"({"op":"set","path":"/ profiles/A/x","value":1})", badPath},
        {R"({"op":"set","path":"/profiles/A/../NEW/x","value":1})", badPath},
        {R"({"op":"set","path":"/profiles/A/./compressor/ratio","value":3})", badPath},
        {R"({"op":"set","path":"/profiles//A/compressor/ratio","value":3})", badPath},
        {R"({"op":"set","path":"/profiles/A/compressor/ratio/","value":3})", badPath},
        {R"({"op":"set","path":"profiles/A/compressor/ratio","value":3})", badPath},
        {R"({"op":"set","path":"/profiles/A/compressor /ratio","value":3})", badPath},
        {R"({"op":"set","path":"/global/language\u0000","value":"zh"})", badPath},
        {R"({"op":"set","page":"shell","path":"/global/\nlanguage","value":"zh"})", badPath},
        {R"({"op":"setBatch","target":"apo","args":{"changes":[{"path":"/profiles/A/compressor/ratio","value":4},
            {"path":"/profiles/B/../A/compressor/ratio","value":5}]}})", badPath},
        {R"({"op":"set","path":"/activeProfile","value":"B"})", readOnly},
        {R"({"op":"set","path":"/activeProfile","value":"ghost"})", readOnly},
        {R"({"op":"set","path":"/profileNames","value":["B","A"]})", readOnly},
        {R"({"op":"set","path":"/rev","value":99})", readOnly},
        {R"({"op":"set","target":"apo","path":"/profile/compressor/ratio","value":3})", readOnly},
        {R"({"op":"setBatch","args":{"changes":[{"path":"/profiles","value":{}}]}})", readOnly},
        {R"({"op":"set","page":"shell","path":"/activeProfile","value":"ghost"})", notFound},
        {R"({"op":"set","target":"apo","path":"/profiles/ghost/compressor/ratio","value":3})", notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto reply = ack(json(c.request).settingAtPath(JSONValue("r"), "requestId"));
        EXPECT_EQ(reply.jsonString(), c.answer + R"(,"ok":false,"op":"setAck","requestId":"r"})");
        EXPECT_TRUE(store->persistedSnapshot() == deviceBefore) << "the device state is unchanged";
        EXPECT_TRUE(shellStore->persistedSnapshot() == shellBefore) << "the shell modes are unchanged";
        // Flushing in each round brings a stray change to disk at once, so it is reported under
        // the request that caused it.
        flushBothStores();
        EXPECT_TRUE(savedFiles() == filesBefore) << "the saved files are unchanged";
    }

    // The next accepted write is all the engine gets after the first.
    ui->sendJSON(trim(-4).settingAtPath(JSONValue("set"), "op").settingAtPath(JSONValue("apo"), "target"));
    ASSERT_TRUE(vesk::test::eventually([&] { return sent(trim(-4)); }));
    const auto after = batches(engine);
    // Starts at the first batch after the count. If two came before (the profile and the -3),
    // index 2 must hold the -4 and nothing else; a leaked change would be an extra entry or an
    // extra batch.
    for (std::size_t i = batchesBefore; i < after.size(); ++i) {
        EXPECT_EQ(after[i].valueAtPath("params/changes").value_or(JSONValue()), JSONValue(JSONValue::Array{trim(-4)}));
    }
}

// The device always has a scene: deleting the last one is refused, and nothing is saved.
TEST_F(ServiceTest, TheLastSceneStays) {
    saveBothStores();
    // No engine is needed here, so the service gets no socket path.
    startService(std::nullopt);
    // Deleting A, the active scene, is allowed because B remains. The files are read only after
    // this, so they show the state with one scene.
    ASSERT_EQ(ack(json(R"({"op":"deleteProfile","profile":"A"})")).valueAtPath("ok"), JSONValue(true));
    flushBothStores();
    const auto filesBefore = savedFiles();

    // The id was sent as a number and comes back as one, without quotes.
    EXPECT_EQ(ack(json(R"({"op":"deleteProfile","profile":"B","requestId":7})")).jsonString(),
              R"({"code":"ERR_BAD_REQUEST","message":"the last profile stays","ok":false,"op":"setAck","requestId":7})");
    EXPECT_EQ(store->profileOrder(), std::vector<std::string>{"B"});
    EXPECT_EQ(store->activeProfile(), "B");
    flushBothStores();
    EXPECT_TRUE(savedFiles() == filesBefore);
    // The scene left still takes writes.
    EXPECT_EQ(ack(json(R"({"op":"set","path":"/profiles/B/compressor/ratio","value":3})")).valueAtPath("ok"), JSONValue(true));
}

// A shell mode that bound a deleted scene follows the device to the scene it is on now, also on
// disk: switching back to it never selects a scene made later with the same id.
TEST_F(ServiceTest, ModesThatBoundADeletedSceneAreRebound) {
    // Replaces the fixture's shell store, so it comes before the hooks and the service take the
    // pointer. Both modes begin without bindings and M1 is active.
    shellStore = std::make_shared<DeviceStateStore>(
        DeviceStateStore::Profiles{{"M1", json(R"({"name":"Streaming","bindings":{}})")},
                                   {"M2", json(R"({"name":"Calls","bindings":{}})")}},
        std::vector<std::string>{"M1", "M2"}, "M1");
    saveBothStores();
    startService(std::nullopt);
    // A mode without a binding gives the text of an empty JSONValue, which equals no boundTo
    // result.
    const auto bindingOf = [&](const char* mode) {
        return shellStore->get(std::string("/profiles/") + mode + "/bindings/TarselK4").value_or(JSONValue()).jsonString();
    };
    // In this test a scene's name is the same as its id, so one string fills both fields.
    const auto boundTo = [](const char* scene) {
        return JSONValue(JSONValue::Object{{"sceneProfileId", scene}, {"sceneProfileName", scene}}).jsonString();
    };
    // Modes are switched by a write to the shell's "/activeProfile", the path that is read-only on
    // the device.
    const auto select = [&](const char* mode) {
        return ack(json(std::string(R"({"op":"set","page":"shell","path":"/activeProfile","value":")") + mode + "\"}"));
    };

    // Adding S also makes it the device's active scene and binds it to the active mode, M1.
    ASSERT_EQ(ack(json(R"({"op":"addProfile","profile":"S"})")).valueAtPath("ok"), JSONValue(true));
    ASSERT_EQ(bindingOf("M1"), boundTo("S"));
    ASSERT_EQ(select("M2").valueAtPath("ok"), JSONValue(true));
    ASSERT_EQ(store->activeProfile(), "S") << "M2 binds nothing yet";

    ASSERT_EQ(ack(json(R"({"op":"deleteProfile","profile":"S"})")).valueAtPath("ok"), JSONValue(true));
    // With S gone the device falls back to A, and both modes must follow, though only M2 is
    // active.
    EXPECT_EQ(store->activeProfile(), "A");
    EXPECT_EQ(bindingOf("M1"), boundTo("A")) << "a mode that was not active";
    EXPECT_EQ(bindingOf("M2"), boundTo("A")) << "the active mode";

    // A new scene with the old id binds to the active mode only.
    ASSERT_EQ(ack(json(R"({"op":"addProfile","profile":"S"})")).valueAtPath("ok"), JSONValue(true));
    EXPECT_EQ(bindingOf("M2"), boundTo("S"));
    // This is the case that matters: had M1 kept its old binding to S, selecting it would now pick
    // up the new S instead of A.
    EXPECT_EQ(select("M1").valueAtPath("ok"), JSONValue(true));
    EXPECT_EQ(store->activeProfile(), "A");

    // Started again on the same folder: the bindings were saved so.
    service->stop();
    flushBothStores();
    // A fatal assertion inside a helper only leaves that helper; this wrapper makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(loadBothStores());
    startService(std::nullopt);
    EXPECT_EQ(bindingOf("M1"), boundTo("A"));
    // M1 was active when the state was saved, so switching to M2 and back uses both loaded
    // bindings: S for M2, A for M1.
    EXPECT_EQ(select("M2").valueAtPath("ok"), JSONValue(true));
    EXPECT_EQ(store->activeProfile(), "S");
    EXPECT_EQ(select("M1").valueAtPath("ok"), JSONValue(true));
    EXPECT_EQ(store->activeProfile(), "A");
}

// A status the application set ("permissionDenied") is not overwritten by the bridge, however
// the two interleave.
TEST_F(ServiceTest, BlockedStatusSurvivesBridgeChanges) {
    FakeEngine engine(socketPath(), answering());
    VeskAgentService::Options options;
    // A short retry delay keeps the twenty reconnects quick.
    options.retryDelay = 0.01;
    startService(socketPath(), options);
    ASSERT_TRUE(vesk::test::eventually([&] { return service->engineLifecycleStatus() == "online"; }, 20s));
    for (int round = 0; round < 20; ++round) {
        // Lifts the block from the round before, so the bridge may set the status again and each
        // round is a new race.
        service->setEngineLifecycleStatus("offline");
        // Setting the status on its own thread while the connection drops lets the two happen in
        // either order over the rounds.
        std::thread app([&] { service->setEngineLifecycleStatus("permissionDenied"); });
        engine.dropClient();
        // After the join the blocked status has surely been set, so the final check can't run
        // ahead of it.
        app.join();
        // Waits on the bridge's own state, because the lifecycle status is expected to stay as it
        // is while the engine reconnects.
        ASSERT_TRUE(vesk::test::eventually([&] { return service->bridge()->state() == ControlBridgeClient::State::established; }, 20s));
        EXPECT_EQ(service->engineLifecycleStatus(), "permissionDenied") << "round " << round;
    }
}

// The start-up watchdog against an engine that never finishes its handshake.
TEST_F(ServiceTest, StartupWatchdogTurnsAStuckStartOffline) {
    FakeEngine engine(socketPath(), [](const JSONValue&) { return std::vector<std::string>{""}; });
    // Time on this clock moves only through advance, so the watchdog's delay passes without real
    // waiting.
    auto clock = std::make_shared<dispatch::ManualClock>();
    VeskAgentService::Options options;
    options.clock = clock;
    // These limits are large next to the 21 seconds each case moves the clock, so request timeouts
    // and pings don't change the status under test.
    options.requestTimeout = 1000;
    options.pingInterval = 1000;
    options.deadAfter = 3000;
    startService(socketPath(), options);
    // Waits for the bridge's own change to "connecting" first; arriving later, it could overwrite
    // a status set by a case.
    ASSERT_TRUE(vesk::test::eventually([&] { return service->engineLifecycleStatus() == "connecting"; }));
    // The statuses are set in order, and `after` is what must stand once the deadline has passed.
    // A start still at "starting" or "connecting" goes offline; one that got to "online" or
    // "waitingDevice" is left alone.
    const struct {
        std::vector<std::string> statuses;
        std::string after;
    } cases[] = {
        {{"starting"}, "offline"},
        {{"starting", "starting"}, "offline"},
        {{"starting", "connecting"}, "offline"},
        {{"starting", "online"}, "online"},
        {{"starting", "waitingDevice"}, "waitingDevice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statuses.back());
        for (const auto& status : c.statuses) service->setEngineLifecycleStatus(status);
        // The two steps put the deadline between 19 and 21 seconds: at 19 the last status still
        // stands, at 21 the watchdog has had its turn.
        clock->advance(19s);
        EXPECT_EQ(service->engineLifecycleStatus(), c.statuses.back());
        clock->advance(2s);
        EXPECT_TRUE(vesk::test::eventually([&] { return service->engineLifecycleStatus() == c.after; }));
        // Where `after` equals the last status, the poll above succeeds at once. The pause gives a
        // wrong late change time to appear before the second check.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(service->engineLifecycleStatus(), c.after);
    }
}

// The service is ready when startService returns, so the file must exist by then without polling.
TEST_F(ServiceTest, PublishesTheEndpointFileOnceBothServersListenAndRemovesItAtStop) {
    VeskAgentService::Options options;
    const auto file = folders.dir / "support" / "agent-endpoint.json";
    options.endpointFile = file;
    startService(std::nullopt, options);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. 0600 lets only the owner read and write the
    // file, which matters because it holds the token.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto published = EndpointDiscovery::read(file);
    ASSERT_TRUE(published);
    // Read back through EndpointDiscovery and compared with the ready report, so both ways of
    // finding the service must agree on port, token, HTTP base and process id.
    EXPECT_EQ(*published, EndpointInfo(ready.wsPort, ready.token, ready.httpBase, ready.pid));
    service->stop();
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vesk::agent::test
