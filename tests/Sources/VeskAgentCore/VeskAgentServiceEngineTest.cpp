// The agent service end to end: the stand-in audio server with a simulated microphone and the
// virtual microphone, a real vesk_engine, and the interface as a WebSocket client.
#include "ChildProcess.h"
#include "FakeEngine.h"
#include "LoopbackHttpGet.h"
#include "MacDeviceRuntimeAdapter.h"
#include "VeskAgentServiceTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace vesk::agent::test {
namespace {

constexpr const char* kMicUid = "SimUSB:Agent:0";

using vesk::test::httpGet;

// Sorted because directory iteration has no defined order and the callers compare against exact
// lists. A folder that cannot be opened gives an empty list instead of an exception, so such a
// comparison fails with readable output.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts one audio server, one engine and one service for the whole suite, in that order, since
// each connects to the one before; only the WebSocket client is new for each test. Profile edits
// and the active profile therefore carry over from test to test, and a test that switches profile
// has to switch back.
class ServiceWithEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folders_ = new ServiceFolders();
        const fs::path dir = folders_->dir.path();
        writeFile(dir / "server.json", R"({"driverBufferFrameSize": 512, "devices": [
            {"type": "microphone", "uid": "SimUSB:Agent:0", "name": "VESK Tarsel K4", "channels": 1,
             "sampleRates": [44100, 48000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
             "source": {"type": "sine", "frequency": 440}}]})");
        // The same folder is given to the server on its command line and to the engine in its
        // environment, so all three processes agree on where the server lives.
        setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
        server_ = new vesk::test::ChildProcess(
            vesk::test::binaryDir() / "bin" / "vesk_audio_server",
            {"--no-pipewire", "--folder", (dir / "srv").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER, "--config",
             (dir / "server.json").string(), "--state", (dir / "state").string()},
            dir / "server.log");
        // A failed ASSERT here only returns from this function, leaving the later members null;
        // TearDownTestSuite and SetUp check for that.
        ASSERT_TRUE(server_->waitForOutput("serving", 30s)) << server_->output();
        // One path for both ends of the bridge: the engine gets it as --bridge-socket and the
        // service is built with it below.
        socket_ = (dir / "engine.sock").string();
        engine_ = new vesk::test::ChildProcess(
            VESK_ENGINE_PATH,
            {"--parent-pid", std::to_string(::getpid()), "--input", kMicUid, "--output", "VeskVirtualMic:0",
             "--bridge-socket", socket_, "--mic-test-raw-root", folders_->rawRoot().string(), "--mic-test-cache-root",
             folders_->cacheRoot().string()},
            dir / "engine.log", {"VESK_AUDIO_SERVER_DIR=" + (dir / "srv").string()});
        // The awaited text is the engine's log line for its full mode, capture through DSP to the
        // virtual device. An engine that came up in any other mode times out here and its log is
        // printed.
        ASSERT_TRUE(engine_->waitForOutput("完整(采集→DSP→虚拟设备)模式", 60s)) << engine_->output();

        store_ = makeTwoProfileStore();
        service_ = folders_->makeService(store_, socket_, {});
        std::promise<VeskAgentService::ReadyInfo> ready;
        // A promise can be set only once and a second set_value throws, so the flag lets just the
        // first report through. It sits behind a shared_ptr because an atomic cannot be copied:
        // copies of the callback then share one flag.
        ASSERT_TRUE(service_->start(0, [&ready, once = std::make_shared<std::atomic<bool>>(false)](const auto& info) {
            if (!once->exchange(true)) ready.set_value(info);
        }));
        auto future = ready.get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        wsPort_ = future.get().wsPort;
        // A listening WebSocket port does not mean the engine is connected yet, and the tests talk
        // to the engine through this bridge from their first line.
        ASSERT_TRUE(vesk::test::eventually(
            [] { return service_->bridge()->state() == ControlBridgeClient::State::established; }, 30s));
    }
    // Stops in the reverse of the start order, so the service is gone before its engine and the
    // engine before its audio server. The folders go last because the logs, socket and server
    // state live in them. After a partial start the null pointers are skipped, and deleting a null
    // pointer does nothing.
    static void TearDownTestSuite() {
        if (service_) service_->stop();
        service_.reset();
        if (engine_) {
            engine_->signal(SIGTERM);
            engine_->wait(30s);
        }
        delete engine_;
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait(20s);
        }
        delete server_;
        delete folders_;
    }

    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        // A new client for each test keeps messages left unread by one test out of the next.
        ui = loggedInClient(wsPort_);
        ASSERT_TRUE(ui);
    }

    // A value in the engine's parameter tree, read through the service's own bridge.
    static ControlResult engineGet(const std::string& path) {
        // Turns the callback into a blocking call. The lambda may hold the local promise by
        // reference because get() does not return before the callback has set it.
        std::promise<ControlResult> result;
        service_->bridge()->get(path, [&](const ControlResult& r) { result.set_value(r); });
        return result.get_future().get();
    }
    // Polls because a change sent over the WebSocket reaches the engine some time later. An error
    // answer counts as "not yet", as the comparison covers the result as well as the value.
    static bool engineHolds(const std::string& path, const JSONValue& value, std::chrono::milliseconds timeout = 10s) {
        return vesk::test::eventually([&] { return engineGet(path) == ControlResult::Ok(value); }, timeout);
    }

    JSONValue micTest(const std::string& action, JSONValue::Object extra = {}) {
        extra["op"] = JSONValue("micTest");
        extra["action"] = JSONValue(action);
        ui->sendJSON(JSONValue(std::move(extra)));
        auto ack = readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "micTest" && text(m, "event") == "ack"; });
        // Without an ack the caller gets a default JSONValue, so its check of "ok" fails instead
        // of an empty optional being dereferenced.
        return ack.value_or(JSONValue());
    }
    std::optional<JSONValue> micTestEvent(const std::string& event, std::chrono::milliseconds timeout = 120s) {
        return readUntil(
            *ui,
            [event](const JSONValue& m) {
                // An error event also ends the wait, so a failed take shows up at once instead of
                // after the full timeout. Callers must therefore check which event they got before
                // using its fields.
                return text(m, "op") == "micTest" && (text(m, "event") == event || text(m, "event") == "error");
            },
            timeout);
    }

    static inline ServiceFolders* folders_ = nullptr;
    static inline vesk::test::ChildProcess* server_ = nullptr;
    static inline vesk::test::ChildProcess* engine_ = nullptr;
    static inline std::shared_ptr<DeviceStateStore> store_;
    static inline std::shared_ptr<VeskAgentService> service_;
    static inline std::string socket_;
    static inline std::uint16_t wsPort_ = 0;
    std::unique_ptr<testing::WsClient> ui;
};

// "set" with target "apo" over the WebSocket reaches the engine's parameter tree; changing the
// active profile pushes every leaf of the new one in one batch.
TEST_F(ServiceWithEngine, ParameterChangesAndProfileSwitchesReachTheEngine) {
    ASSERT_TRUE(engineHolds("/profiles/A/compressor/ratio", JSONValue(2))) << "the session got the whole profile";

    ui->sendJSON(json(R"({"op":"set","target":"apo","path":"/profiles/A/compressor/ratio","value":4.5,"requestId":7})"));
    const auto ack = readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "setAck"; });
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->valueAtPath("ok"), JSONValue(true));
    EXPECT_TRUE(engineHolds("/profiles/A/compressor/ratio", JSONValue(4.5)));

    // A value the engine cannot read, then a change: the whole profile repairs the engine.
    std::promise<ControlResult> poisoned;
    // Goes straight to the engine and bypasses the store, so the stored profile still has the good
    // value.
    service_->bridge()->set("/profiles/A/Rnnoise/enable", JSONValue("yes"), [&](const ControlResult& r) { poisoned.set_value(r); });
    EXPECT_EQ(poisoned.get_future().get().errorCode, "ERR_APPLY_FAILED");
    ui->sendJSON(json(R"({"op":"set","target":"apo","path":"/profiles/A/compressor/ratio","value":5})"));
    // The change named only the ratio; that enable reads 1 as well shows the other leaves were
    // sent with it.
    EXPECT_TRUE(engineHolds("/profiles/A/Rnnoise/enable", JSONValue(1)));
    EXPECT_TRUE(engineHolds("/profiles/A/compressor/ratio", JSONValue(5)));

    // Nothing else is under way: the switch is exactly one engine request, and afterwards the engine
    // holds every leaf of the new profile.
    const auto answered = [] { return service_->bridge()->successCount() + service_->bridge()->failureCount(); };
    // Successes and failures are added up so that an extra request is noticed even if the engine
    // refused it.
    const long before = answered();
    ui->sendJSON(json(R"({"op":"setProfile","profile":"B","requestId":8})"));
    ASSERT_TRUE(readUntil(*ui, [](const JSONValue& m) { return text(m, "op") == "state"; }));
    ASSERT_TRUE(vesk::test::eventually([&] { return answered() == before + 1; }));
    // The wait above ends as soon as the count reaches before + 1; this pause gives a surplus
    // request time to arrive before the count is checked again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answered(), before + 1);
    const auto [id, profile] = store_->activeProfileSnapshot();
    ASSERT_EQ(id, "B");
    const auto leaves = MacDeviceRuntimeAdapter::bridgeLeaves(nullptr, id, *profile);
    // An empty or stunted list would let the loop below pass without testing anything.
    ASSERT_GT(leaves.size(), 20u);
    for (const auto& [path, value] : leaves) EXPECT_EQ(engineGet(path), ControlResult::Ok(value)) << path;

    // Puts the shared fixture back on A. Reading 5, not the initial 2, also shows that the earlier
    // edit was kept in the stored profile across the switch.
    ui->sendJSON(json(R"({"op":"setProfile","profile":"A"})"));
    EXPECT_TRUE(engineHolds("/profiles/A/compressor/ratio", JSONValue(5)));
}

// Record, stop, render, fetch both files over HTTP, render again, then a new take replaces the
// old one and its files.
TEST_F(ServiceWithEngine, MicrophoneTestEndToEnd) {
    auto ack = micTest("start", {{"durationMs", 1500}});
    ASSERT_EQ(ack.valueAtPath("ok"), JSONValue(true)) << ack.jsonString();
    const std::string first = text(ack, "captureId");
    auto ready = micTestEvent("ready");
    ASSERT_TRUE(ready);
    ASSERT_EQ(text(*ready, "event"), "ready") << ready->jsonString();
    EXPECT_EQ(text(*ready, "captureId"), first);
    EXPECT_EQ(ready->valueAtPath("fs"), JSONValue(48000));
    EXPECT_EQ(ready->valueAtPath("durationMs"), JSONValue(1500));
    for (const char* key : {"aUrl", "bUrl"}) {
        const auto answer = httpGet(text(*ready, key));
        EXPECT_EQ(answer.status, "200 OK") << text(*ready, key);
        // Loopback is open to every local user: without the launch's key in its query, a take's
        // address alone gets nothing.
        const std::string url = text(*ready, key);
        const auto query = url.find("?key=");
        ASSERT_NE(query, std::string::npos) << url;
        EXPECT_EQ(httpGet(url.substr(0, query)).status, "403 Forbidden");
        // The 5 is the length of "?key=", so the wrong key is exactly as long as the real one and
        // must be refused for its content. With a 70-character URL and the query at 33, that makes
        // 70 - 33 - 5 = 32 letters.
        EXPECT_EQ(httpGet(url.substr(0, query) + "?key=" + std::string(url.size() - query - 5, 'A')).status,
                  "403 Forbidden");
        EXPECT_EQ(answer.body.substr(0, 4), "RIFF");
        // 1500 ms at 48 samples per ms and 2 bytes per sample is 144000 bytes; the file must be
        // larger because the WAV header comes on top.
        EXPECT_GT(answer.body.size(), 1500u * 48 * 2);
    }

    ack = micTest("render", {{"captureId", first}});
    EXPECT_EQ(ack.valueAtPath("ok"), JSONValue(true));
    auto rendered = micTestEvent("rendered");
    ASSERT_TRUE(rendered);
    ASSERT_EQ(text(*rendered, "event"), "rendered") << rendered->jsonString();
    EXPECT_EQ(httpGet(text(*rendered, "bUrl")).status, "200 OK");
    EXPECT_EQ(httpGet(text(*ready, "bUrl")).status, "404 Not Found") << "the superseded render is deleted";
    // The exact list shows that the first render is gone from disk, not merely from the URLs,
    // while the recording a.wav stays for further renders.
    EXPECT_EQ(folderEntries(folders_->cacheRoot() / first), (std::vector<std::string>{"a.wav", "b2.wav"}));

    // Long takes stopped early, one after the other: each new take replaces the last one's files.
    std::string previousA = text(*ready, "aUrl");
    std::string previousId = first;
    // The first pass replaces a take that ran its full length and was rendered twice, the second
    // one that was stopped early.
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        ack = micTest("start", {{"durationMs", 15000}});
        ASSERT_EQ(ack.valueAtPath("ok"), JSONValue(true)) << ack.jsonString();
        const std::string id = text(ack, "captureId");
        // Checked directly after the ack without polling, so the old take's files have to be
        // deleted before the service acknowledges the new start.
        EXPECT_FALSE(fs::exists(folders_->rawRoot() / previousId));
        EXPECT_FALSE(fs::exists(folders_->cacheRoot() / previousId));
        EXPECT_EQ(httpGet(previousA).status, "404 Not Found");
        std::this_thread::sleep_for(800ms);
        ack = micTest("stop");
        EXPECT_EQ(text(ack, "captureId"), id);
        ready = micTestEvent("ready");
        ASSERT_TRUE(ready);
        ASSERT_EQ(text(*ready, "event"), "ready") << ready->jsonString();
        EXPECT_EQ(text(*ready, "captureId"), id);
        // A missing number becomes 1e9 and fails the comparison instead of passing as a short
        // take.
        EXPECT_LT(ready->valueAtPath("durationMs")->asDouble().value_or(1e9), 15000) << "stopped early";
        EXPECT_EQ(httpGet(text(*ready, "aUrl")).status, "200 OK");
        EXPECT_EQ(httpGet(text(*ready, "bUrl")).status, "200 OK");
        EXPECT_EQ(folderEntries(folders_->rawRoot()), (std::vector<std::string>{id}));
        EXPECT_EQ(folderEntries(folders_->cacheRoot()), (std::vector<std::string>{id}));
        previousA = text(*ready, "aUrl");
        previousId = id;
    }
}

}  // namespace
}  // namespace vesk::agent::test
