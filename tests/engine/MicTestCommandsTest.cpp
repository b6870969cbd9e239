// The microphone-test commands through the control handler: a take recorded from the tap, its
// renders with their events, a newer render cancelling an older one, cancel and shutdown.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ApoParams.h"
#include "DspChainHost.h"
#include "EngineControlHandler.h"
#include "MicTestTap.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the handler reports. The lock is needed because render workers add events while
// the test thread waits for them.
class Events {
public:
    void add(const std::string& name, const json& payload)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back({{"name", name}, {"payload", payload}});
        changed_.notify_all();
    }
    // Waits until n events have arrived; a copy of them.
    std::vector<json> waitFor(std::size_t n, std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait, so events that arrived earlier count. On
        // a timeout the list comes back shorter than n, which is why callers check its size.
        // waitFor(0) returns at once and serves as a snapshot.
        changed_.wait_for(lock, timeout, [&] { return list_.size() >= n; });
        return list_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> list_;
};

class MicTestCommands : public ::testing::Test {
protected:
    MicTestCommands()
    {
        // Set in the constructor, so that the sink is in place before a test issues its first
        // command.
        handler.setEventSink([this](const std::string& name, const json& payload) { events.add(name, payload); });
    }

    // A one-second take of a tone through the tap, as the audio thread would deliver it.
    void recordTake(const std::string& id)
    {
        const ControlResult r = handler.onSet("micTest/start", {{"captureId", id}, {"durationMs", 1000}});
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.value, json({{"captureId", id}, {"durationMs", 1000}}));
        EXPECT_EQ(handler.micTestStatus()["state"], "recording");
        std::vector<float> block(2 * 480);
        // 101 blocks of 480 frames are 48480 frames, more than the 48000 that one second needs at
        // 48 kHz. The take thus fills up and ends without a stop command.
        for (int b = 0; b < 101; ++b) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(b * 960 + i)));
            tap.onProcessBlock(block.data(), 480, 2);
            std::this_thread::sleep_for(1ms);
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The take is finished in the background after the last block, so the state is polled. The
        // deadline keeps a stuck take from hanging the test, and the check for meta.json then
        // shows whether it was written.
        while (handler.micTestStatus()["state"] != "idle" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(dir / "raw" / id / "meta.json"));
    }

    // Members are built in this order and destroyed in reverse. The tap and the handler take paths
    // from dir, and the handler is given host and a pointer to tap, so it has to come last.
    TempDir dir{"vesk-mtc"};
    Events events;  // outlives the handler, whose workers report into it
    DspChainHost host;
    MicTestTap tap{(dir / "raw").string()};
    EngineControlHandler handler{host,  ApoParams(R"({"limiter":{"enable":1}})"), 48000, 2, 2, &tap,
                                 (dir / "raw").string(), (dir / "cache").string()};
};

TEST_F(MicTestCommands, TakeThenRenderEmitsTheEventAndWritesBothFiles)
{
    recordTake("take1");
    const json status = handler.micTestStatus();
    // Exactly 48000 frames: the surplus 480 delivered by recordTake are neither kept nor counted
    // as dropped.
    EXPECT_EQ(status, json({{"state", "idle"}, {"captureId", "take1"}, {"fs", 48000}, {"ch", 2}, {"frames", 48000},
                            {"dropped", 0}}));

    // The command answers once the render is accepted. Its outcome arrives later, as an event.
    const ControlResult r = handler.onSet("micTest/render", {{"captureId", "take1"}, {"file", "b1.wav"}});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.value, json({{"captureId", "take1"}, {"file", "b1.wav"}}));
    const auto got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["name"], "micTestRendered");
    const json& payload = got[0]["payload"];
    EXPECT_EQ(payload["ok"], true) << payload.dump();
    EXPECT_EQ(payload["sourceFrames"], 48000);
    EXPECT_EQ(payload["previewCacheHit"], true);
    // A 44-byte WAV header plus 48000 frames of two 4-byte samples makes 384044 bytes.
    EXPECT_EQ(fs::file_size(dir / "cache" / "take1" / "a.wav"), 44u + 48000 * 8);
    EXPECT_EQ(fs::file_size(dir / "cache" / "take1" / "b1.wav"), 44u + 48000 * 8);
}

TEST_F(MicTestCommands, ANewerRenderCancelsTheOlderOne)
{
    recordTake("take2");
    ASSERT_TRUE(handler.onSet("micTest/render", {{"captureId", "take2"}, {"file", "b1.wav"}}).ok);
    // Cancelling goes by captureId: the same take with another file name replaces the render still
    // in progress.
    ASSERT_TRUE(handler.onSet("micTest/render", {{"captureId", "take2"}, {"file", "b2.wav"}}).ok);
    const auto got = events.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    json first;
    json second;
    for (const auto& e : got)
        (e["payload"]["file"] == "b1.wav" ? first : second) = e["payload"];
    EXPECT_EQ(second["ok"], true);
    EXPECT_TRUE(fs::exists(dir / "cache" / "take2" / "b2.wav"));
    // The first either finished before the second arrived or was cancelled without a file.
    if (first["cancelled"] == true) {
        EXPECT_EQ(first["ok"], false);
        EXPECT_FALSE(fs::exists(dir / "cache" / "take2" / "b1.wav"));
    } else {
        EXPECT_EQ(first["ok"], true);
    }
}

TEST_F(MicTestCommands, RendersRunningAtOnceAreBounded)
{
    // Fifteen-second takes at 44.1 kHz: each render resamples for far longer than the requests take.
    const std::vector<float> take(44100 * 15 * 2, 0.1f);
    // One take more than there are workers, so that the last request finds every slot in use.
    const std::size_t takes = EngineControlHandler::kMaxRenderWorkers + 1;
    for (std::size_t i = 0; i < takes; ++i) {
        const fs::path folder = dir / "raw" / ("long" + std::to_string(i));
        fs::create_directories(folder);
        // The raw file is written directly, without a recording and without meta.json, so the
        // render request passes the sample rate itself. The temporary stream closes at the end of
        // the statement, before any render reads the file.
        std::ofstream(folder / "pre_f32.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(take.data()), static_cast<std::streamsize>(take.size() * 4));
    }
    // Each render uses its own captureId. With a shared one they would cancel each other and never
    // fill the slots.
    auto render = [&](std::size_t i) {
        return handler.onSet("micTest/render",
                             {{"captureId", "long" + std::to_string(i)}, {"file", "b1.wav"}, {"fs", 44100}});
    };
    for (std::size_t i = 0; i + 1 < takes; ++i)
        ASSERT_TRUE(render(i).ok) << i;
    const ControlResult refused = render(takes - 1);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, "ERR_RENDER_FAILED");
    EXPECT_EQ(refused.message, "too many renders in progress");

    // Once their events are out, the slots are free again.
    ASSERT_EQ(events.waitFor(takes - 1).size(), takes - 1);
    // A worker has to give up its slot by the time its event can be seen, or this request would be
    // refused again.
    EXPECT_TRUE(render(takes - 1).ok);
    // The accepted renders each add one event. The refused request adds none, so the total is
    // takes and not takes + 1.
    EXPECT_EQ(events.waitFor(takes).size(), takes);
}

TEST_F(MicTestCommands, RenderOfAMissingTakeReportsItInTheEvent)
{
    // The command is accepted although the take does not exist; the missing file is noticed when
    // the worker tries to read it. Cancelling an unknown take is no error either and reports 0.
    ASSERT_TRUE(handler.onSet("micTest/render", {{"captureId", "ghost"}, {"file", "b1.wav"}}).ok);
    const auto got = events.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["payload"]["ok"], false);
    EXPECT_EQ(got[0]["payload"]["error"], "cannot read raw: " + (dir / "raw" / "ghost" / "pre_f32.raw").string());
    const ControlResult none = handler.onSet("micTest/cancelRender", {{"captureId", "nobody"}});
    EXPECT_EQ(none.value, json({{"captureId", "nobody"}, {"cancelled", 0}}));
}

TEST_F(MicTestCommands, ShutdownCancelsWorkersAndSilencesThem)
{
    recordTake("take3");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(handler.onSet("micTest/render", {{"captureId", "take3"}, {"file", "b" + std::to_string(i) + ".wav"}}).ok);
    handler.shutdownMicTestRenderer();
    // Some renders may have reported before the shutdown, so the count itself is not fixed. What
    // matters is that it no longer grows once the shutdown has returned.
    const std::size_t after = events.waitFor(0).size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.waitFor(0).size(), after);
}

TEST_F(MicTestCommands, StartWhileRecordingAndBusyAnswers)
{
    // No block is fed to the tap, so this take cannot fill up and is still recording when the
    // second start arrives.
    ASSERT_TRUE(handler.onSet("micTest/start", {{"captureId", "busy"}}).ok);
    const ControlResult again = handler.onSet("micTest/start", {{"captureId", "other"}});
    EXPECT_EQ(again.code, "ERR_CAPTURE_FAILED");
    EXPECT_EQ(again.message, "capture already in progress");
    // The stop is answered right away with "finalizing", without waiting for the take to be
    // written.
    EXPECT_EQ(handler.onSet("micTest/stop", nullptr).value, json({{"finalizing", true}}));
}

}  // namespace
}  // namespace vesk::test
