// The microphone-test tap: start checks, takes of a given length, early stops, ignored blocks, the
// control-socket commands.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "MicTestTap.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitIdle(MicTestTap& tap, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (tap.state() != MicTestTap::Idle) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Interleaved blocks whose samples count up, so the file shows every frame in order.
struct Feeder {
    explicit Feeder(std::uint32_t ch = 2) : channels(ch) {}
    std::uint32_t channels;
    std::uint64_t next = 0;
    std::vector<float> block;
    void feed(MicTestTap& tap, std::uint32_t frames)
    {
        block.resize(static_cast<std::size_t>(frames) * channels);
        for (auto& s : block)
            s = static_cast<float>(next++);
        tap.onProcessBlock(block.data(), frames, channels);
    }
};

class MicTestTapTest : public ::testing::Test {
protected:
    TempDir dir{"vesk-tap"};
    fs::path root = dir / "raw";
};

TEST_F(MicTestTapTest, StartChecksInOrder)
{
    struct Case {
        const char* name;
        std::string root;
        std::uint32_t fs, ch;
        std::string id;
        std::string error;
    };
    const std::string r = root.string();
    const std::vector<Case> cases = {
        {"empty id", r, 48000, 2, "", "bad captureId"},
        {"65 characters", r, 48000, 2, std::string(65, 'a'), "bad captureId"},
        {"slash", r, 48000, 2, "a/b", "bad captureId"},
        {"dot", r, 48000, 2, "a.b", "bad captureId"},
        {"dot-dot", r, 48000, 2, "..", "bad captureId"},
        {"no root", "", 48000, 2, "take1", "mic test raw root not configured"},
        {"no rate", r, 0, 2, "take1", "no active stream format"},
        {"nine channels", r, 48000, 9, "take1", "no active stream format"},
        {"zero channels", r, 48000, 0, "take1", "no active stream format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicTestTap tap(c.root);
        std::string error;
        EXPECT_FALSE(tap.startCapture(c.fs, c.ch, 1000, c.id, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(tap.state(), MicTestTap::Idle);
    }
    EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST_F(MicTestTapTest, TakeEndsAtItsLengthWithMatchingFiles)
{
    MicTestTap tap(root.string());
    EXPECT_EQ(tap.statusJson(), json({{"state", "idle"}, {"captureId", ""}, {"fs", 0}, {"ch", 0}, {"frames", 0},
                                      {"dropped", 0}}));
    std::string error;
    ASSERT_TRUE(tap.startCapture(48000, 2, 2000, "take-1", error)) << error;
    std::string again;
    EXPECT_FALSE(tap.startCapture(48000, 2, 2000, "take-2", again));
    EXPECT_EQ(again, "capture already in progress");

    Feeder feeder;
    for (int i = 0; i < 200 && tap.state() == MicTestTap::Recording; ++i) {
        feeder.feed(tap, 512);
        std::this_thread::sleep_for(1ms);  // the writer keeps up
    }
    ASSERT_TRUE(waitIdle(tap));

    const fs::path folder = root / "take-1";
    EXPECT_EQ(readText(folder / "meta.json"),
              "{\n \"captureId\": \"take-1\",\n \"ch\": 2,\n \"dropped\": 0,\n \"file\": \"pre_f32.raw\",\n"
              " \"format\": \"f32_interleaved\",\n \"frames\": 96000,\n \"fs\": 48000\n}");
    EXPECT_FALSE(fs::exists(folder / "meta.json.tmp"));
    ASSERT_EQ(fs::file_size(folder / "pre_f32.raw"), 96000u * 8);
    std::vector<float> raw(96000 * 2);
    std::ifstream(folder / "pre_f32.raw", std::ios::binary).read(reinterpret_cast<char*>(raw.data()), 96000 * 8);
    for (std::size_t i = 0; i < raw.size(); i += 4801)
        ASSERT_EQ(raw[i], static_cast<float>(i));
    const json status = tap.statusJson();
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["frames"], 96000);
    EXPECT_EQ(status["captureId"], "take-1");
}

TEST_F(MicTestTapTest, StopEndsEarlyAndOtherChannelCountsAreIgnored)
{
    MicTestTap tap(root.string());
    std::string error;
    ASSERT_TRUE(tap.startCapture(48000, 2, 15000, "early", error));
    Feeder stereo;
    Feeder mono{1};
    for (int i = 0; i < 47; ++i) {
        stereo.feed(tap, 512);
        mono.feed(tap, 512);  // not this capture's format
    }
    tap.requestStop();
    EXPECT_EQ(tap.statusJson()["state"], "finalizing");
    ASSERT_TRUE(waitIdle(tap));
    const json meta = json::parse(readText(root / "early" / "meta.json"));
    EXPECT_EQ(meta["frames"], 47 * 512);
    EXPECT_EQ(fs::file_size(root / "early" / "pre_f32.raw"), 47u * 512 * 8);

    tap.requestStop();  // idle: nothing happens
    EXPECT_EQ(tap.state(), MicTestTap::Idle);
}

TEST_F(MicTestTapTest, ABlockAboveTheLimitIsCutAndOneMillisecondIsFsOver1000Frames)
{
    MicTestTap tap(root.string());
    std::string error;
    ASSERT_TRUE(tap.startCapture(44100, 1, 1, "short", error));
    Feeder feeder{1};
    feeder.feed(tap, 512);  // 44 frames are kept
    EXPECT_EQ(tap.state(), MicTestTap::Recording);
    feeder.feed(tap, 512);  // the first block after the limit ends the take
    ASSERT_TRUE(waitIdle(tap));
    EXPECT_EQ(json::parse(readText(root / "short" / "meta.json"))["frames"], 44);
    EXPECT_EQ(fs::file_size(root / "short" / "pre_f32.raw"), 44u * 4);
}

TEST_F(MicTestTapTest, AFullRingDropsWholeBlocks)
{
    MicTestTap tap(root.string());
    std::string error;
    ASSERT_TRUE(tap.startCapture(8000, 1, 15000, "full", error));
    // Faster than any writer: two seconds of audio in one go into a one-second ring.
    Feeder feeder{1};
    std::uint64_t dropped = 0;
    for (int i = 0; i < 64; ++i)
        feeder.feed(tap, 250);
    dropped = tap.statusJson()["dropped"].get<std::uint64_t>();
    EXPECT_GT(dropped, 0u);
    tap.requestStop();
    ASSERT_TRUE(waitIdle(tap));
    const json meta = json::parse(readText(root / "full" / "meta.json"));
    EXPECT_EQ(meta["dropped"].get<std::uint64_t>() % 250, 0u);
    EXPECT_GE(meta["dropped"].get<std::uint64_t>(), dropped);
    EXPECT_EQ(meta["frames"].get<std::uint64_t>() + meta["dropped"].get<std::uint64_t>(), 64u * 250);
    EXPECT_EQ(fs::file_size(root / "full" / "pre_f32.raw"), meta["frames"].get<std::uint64_t>() * 4);
}

TEST_F(MicTestTapTest, TheAudioThreadDoesNotAllocate)
{
    MicTestTap tap(root.string());
    std::string error;
    ASSERT_TRUE(tap.startCapture(48000, 2, 15000, "quiet", error));
    std::vector<float> block(1024, 0.5f);
    {
        AllocationScope scope;
        for (int i = 0; i < 50; ++i)
            tap.onProcessBlock(block.data(), 512, 2);
        EXPECT_EQ(scope.count(), 0u);
    }
    tap.shutdownBlocking();
    EXPECT_EQ(tap.state(), MicTestTap::Idle);
    EXPECT_TRUE(fs::exists(root / "quiet" / "meta.json"));
}

TEST_F(MicTestTapTest, ShutdownWithoutAudioEndsTheTakeEmpty)
{
    {
        MicTestTap tap(root.string());
        std::string error;
        ASSERT_TRUE(tap.startCapture(48000, 2, 1000, "silent", error));
        EXPECT_EQ(tap.statusJson()["state"], "recording");
    }  // destruction stops and waits
    EXPECT_EQ(json::parse(readText(root / "silent" / "meta.json"))["frames"], 0);
    EXPECT_EQ(fs::file_size(root / "silent" / "pre_f32.raw"), 0u);
}

TEST_F(MicTestTapTest, AFolderThatLeadsOutOfTheRootIsRefused)
{
    fs::create_directories(root);
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root / "escape");
    MicTestTap tap(root.string());
    std::string error;
    EXPECT_FALSE(tap.startCapture(48000, 2, 1000, "escape", error));
    EXPECT_EQ(error.rfind("cannot create capture directory: ", 0), 0u) << error;
    EXPECT_EQ(tap.state(), MicTestTap::Idle);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(MicTestTapTest, CommandsOverTheSocketValues)
{
    MicTestTap tap(root.string());
    struct Case {
        const char* name;
        json value;
        bool ok;
        json result;  // value or {code, message}
    };
    const std::vector<Case> cases = {
        {"not an object", json::array(), false, {"ERR_NOT_READY", "mic test capture not configured"}},
        {"id not text", {{"captureId", 5}}, false, {"ERR_BAD_REQUEST", "bad captureId"}},
        {"duration not a number", {{"captureId", "a"}, {"durationMs", "1"}}, false,
         {"ERR_BAD_REQUEST", "bad durationMs"}},
        {"bad id", {{"captureId", "a/b"}}, false, {"ERR_CAPTURE_FAILED", "bad captureId"}},
        {"negative duration", {{"captureId", "neg"}, {"durationMs", -5}}, true, {{"captureId", "neg"}, {"durationMs", 15000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlResult r = MicTestStartCommand(&tap, c.value, 48000, 2);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok)
            EXPECT_EQ(r.value, c.result);
        else
            EXPECT_EQ(json({r.code, r.message}), c.result);
    }
    const ControlResult busy = MicTestStartCommand(&tap, {{"captureId", "b"}, {"durationMs", 1}}, 48000, 2);
    EXPECT_EQ(busy.message, "capture already in progress");
    EXPECT_EQ(MicTestStopCommand(&tap).value, json({{"finalizing", true}}));
    ASSERT_TRUE(waitIdle(tap));
    for (const auto& [value, duration] : std::vector<std::pair<json, int>>{
             {{{"captureId", "d1"}}, 15000}, {{{"captureId", "d2"}, {"durationMs", 0}}, 15000},
             {{{"captureId", "d3"}, {"durationMs", 15001}}, 15000}, {{{"captureId", "d4"}, {"durationMs", 1}}, 1}}) {
        const ControlResult r = MicTestStartCommand(&tap, value, 48000, 2);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.value["durationMs"], duration);
        MicTestStopCommand(&tap);
        ASSERT_TRUE(waitIdle(tap));
    }
    EXPECT_EQ(MicTestStartCommand(nullptr, {{"captureId", "x"}}, 48000, 2).code, "ERR_NOT_READY");
    EXPECT_EQ(MicTestStopCommand(nullptr).value, json({{"finalizing", true}}));
    EXPECT_EQ(MicTestStatusValue(nullptr), json({{"state", "idle"}}));
}

}  // namespace
}  // namespace vesk::test
