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
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "MicTestTap.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the file byte for byte. A missing file gives an empty string, on which json::parse
// throws, so a test that expects "meta.json" fails either way.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until the writer has finished the take and returns false when time runs out. It does not
// stop anything itself: the take must have reached its length or been told to stop.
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
    // Runs on from block to block, and from take to take if the feeder is reused. A float holds
    // whole numbers exactly up to 16777216, far more than a test here feeds.
    std::uint64_t next = 0;
    std::vector<float> block;
    void feed(MicTestTap& tap, std::uint32_t frames)
    {
        // The first call allocates, which is why the allocation test brings a buffer of its own
        // instead of a Feeder.
        block.resize(static_cast<std::size_t>(frames) * channels);
        for (auto& s : block)
            s = static_cast<float>(next++);
        // Called on the test's own thread, which plays the part of the audio thread.
        tap.onProcessBlock(block.data(), frames, channels);
    }
};

class MicTestTapTest : public ::testing::Test {
protected:
    TempDir dir{"vesk-tap"};
    // Only a name at this point. The tap makes the folder when a take starts, and tests that need
    // it earlier make it themselves.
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
    // Each case spoils one argument and leaves the others valid, so the message tells which check
    // refused it.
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
        // The root is fixed when a tap is made, so each case needs a new one.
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
    // Before the first take the status already has its full set of keys, with empty and zero
    // values.
    EXPECT_EQ(tap.statusJson(), json({{"state", "idle"}, {"captureId", ""}, {"fs", 0}, {"ch", 0}, {"frames", 0},
                                      {"dropped", 0}}));
    std::string error;
    ASSERT_TRUE(tap.startCapture(48000, 2, 2000, "take-1", error)) << error;
    std::string again;
    // Refused while the first take records. The error goes into a second string, and the first
    // take must carry on undisturbed, as the files below show.
    EXPECT_FALSE(tap.startCapture(48000, 2, 2000, "take-2", again));
    EXPECT_EQ(again, "capture already in progress");

    Feeder feeder;
    // The take is 2 s * 48000 = 96000 frames. 187 blocks of 512 are 95744, so the limit falls
    // inside the 188th, of which 256 frames are kept. The bound of 200 ends the loop if the take
    // never does.
    for (int i = 0; i < 200 && tap.state() == MicTestTap::Recording; ++i) {
        feeder.feed(tap, 512);
        std::this_thread::sleep_for(1ms);  // the writer keeps up
    }
    ASSERT_TRUE(waitIdle(tap));

    const fs::path folder = root / "take-1";
    // The text is compared whole. nlohmann::json sorts the keys of an object, so the order here is
    // alphabetical, whatever order they are set in.
    EXPECT_EQ(readText(folder / "meta.json"),
              "{\n \"captureId\": \"take-1\",\n \"ch\": 2,\n \"dropped\": 0,\n \"file\": \"pre_f32.raw\",\n"
              " \"format\": \"f32_interleaved\",\n \"frames\": 96000,\n \"fs\": 48000\n}");
    EXPECT_FALSE(fs::exists(folder / "meta.json.tmp"));
    ASSERT_EQ(fs::file_size(folder / "pre_f32.raw"), 96000u * 8);
    std::vector<float> raw(96000 * 2);
    std::ifstream(folder / "pre_f32.raw", std::ios::binary).read(reinterpret_cast<char*>(raw.data()), 96000 * 8);
    // The step is odd, so the samples looked at alternate between left and right. As the feeder
    // counts up, a sample equal to its index proves that nothing before it was lost or doubled.
    for (std::size_t i = 0; i < raw.size(); i += 4801)
        ASSERT_EQ(raw[i], static_cast<float>(i));
    // The numbers of the last take stay readable after it has ended, until another one starts.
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
    // Has a counter of its own, so its blocks leave no gap in the stereo values, and any of them
    // that slipped in would raise the frame count.
    Feeder mono{1};
    // The blocks come without pauses, but 47 * 512 = 24064 frames are only half a second, so the
    // ring takes them all and none is dropped.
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
    // 44100 * 1 / 1000 is 44.1, cut down to 44 frames.
    ASSERT_TRUE(tap.startCapture(44100, 1, 1, "short", error));
    Feeder feeder{1};
    feeder.feed(tap, 512);  // 44 frames are kept
    // Reaching the limit does not end the take by itself; the state changes only when a further
    // block arrives.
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
    // A low rate keeps the ring small: one second is 8000 frames, while the loop below feeds 64 *
    // 250 = 16000.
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
    // A block goes in whole or not at all, so the dropped count is a multiple of the block size
    // and the recorded audio has gaps only between blocks.
    EXPECT_EQ(meta["dropped"].get<std::uint64_t>() % 250, 0u);
    // The count in the file is taken at the end of the take, so it cannot be below the one read
    // while it ran.
    EXPECT_GE(meta["dropped"].get<std::uint64_t>(), dropped);
    // Each frame fed is either in the file or counted as dropped: together 16000.
    EXPECT_EQ(meta["frames"].get<std::uint64_t>() + meta["dropped"].get<std::uint64_t>(), 64u * 250);
    EXPECT_EQ(fs::file_size(root / "full" / "pre_f32.raw"), meta["frames"].get<std::uint64_t>() * 4);
}

TEST_F(MicTestTapTest, TheAudioThreadDoesNotAllocate)
{
    MicTestTap tap(root.string());
    std::string error;
    ASSERT_TRUE(tap.startCapture(48000, 2, 15000, "quiet", error));
    // Made before the counting starts, so that its own allocation stays out.
    std::vector<float> block(1024, 0.5f);
    {
        // Counts only within this inner block. Starting the take before it and finishing the files
        // after it may allocate freely; the block callback may not.
        AllocationScope scope;
        for (int i = 0; i < 50; ++i)
            tap.onProcessBlock(block.data(), 512, 2);
        EXPECT_EQ(scope.count(), 0u);
    }
    // Ends a take that is still recording and returns only when its files are complete, so no
    // waitIdle is needed before looking for them.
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
        // The take counts as recording from the start on, before any audio has come.
        EXPECT_EQ(tap.statusJson()["state"], "recording");
    }  // destruction stops and waits
    // A take without audio still leaves both files: a description with 0 frames and a raw file of
    // 0 bytes.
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
    // Only the beginning is compared; what follows it depends on the cause.
    EXPECT_EQ(error.rfind("cannot create capture directory: ", 0), 0u) << error;
    EXPECT_EQ(tap.state(), MicTestTap::Idle);
    // The refusal has to come before anything is made, or the link would have put a file in the
    // folder outside the root.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

mode_t modeOf(const fs::path& path)
{
    // lstat looks at a link itself and not at its target. A missing path gives 0, which no test
    // expects, so it fails the comparison. The mask keeps the setuid, setgid and sticky bits along
    // with the nine permission bits.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Feeds blocks of 10 ms at about five times real time until the take leaves recording.
void recordUntilItEnds(MicTestTap& tap, Feeder& feeder, std::chrono::milliseconds timeout = 20s)
{
    // On timeout the function just returns. The caller's waitIdle then finds the tap still
    // recording and fails the test.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (tap.state() == MicTestTap::Recording && std::chrono::steady_clock::now() < deadline) {
        feeder.feed(tap, 480);
        std::this_thread::sleep_for(2ms);
    }
}

TEST_F(MicTestTapTest, ATakeAndItsRootsArePrivate)
{
    // With this mask new folders would get 0755 and files 0644 by default, so the private modes
    // checked below can only come from the tap. The mask belongs to the whole process, so it is
    // put back afterwards.
    const mode_t oldMask = ::umask(022);
    const fs::path nested = dir / "data" / "share" / "raw";
    {
        // The inner scope ends the tap, and with it its writing, before the old mask returns.
        MicTestTap tap(nested.string());
        std::string error;
        ASSERT_TRUE(tap.startCapture(48000, 2, 100, "voice", error)) << error;
        Feeder feeder;
        recordUntilItEnds(tap, feeder);
        ASSERT_TRUE(waitIdle(tap));
    }
    ::umask(oldMask);
    // None of these folders existed before, so the tap made the whole chain down to the take, and
    // each link of it must be private, not just the last.
    for (const fs::path& folder : {dir / "data", dir / "data" / "share", nested, nested / "voice"})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    for (const char* file : {"pre_f32.raw", "meta.json"})
        EXPECT_EQ(modeOf(nested / "voice" / file), 0600u) << file;

    // A root left readable by an earlier version is made private before the next take.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    MicTestTap tap(root.string());
    std::string error;
    ASSERT_TRUE(tap.startCapture(48000, 2, 100, "again", error)) << error;
    tap.shutdownBlocking();
    EXPECT_EQ(modeOf(root), 0700u);
}

TEST_F(MicTestTapTest, ARootOthersControlIsRefused)
{
    // Giving a folder away needs root. Root is also not held back by permission bits, so a refusal
    // below comes from the tap's own check and not from the system.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to another user";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        fs::path folder;  // made and changed before the take
        uid_t owner;
        mode_t mode;
        const char* why;
    };
    // Each case changes either the owner or the mode, first on the root itself and then on the
    // folder above it. Whoever controls the folder above could exchange the root for another.
    const Case cases[] = {
        {"root owned by another user", root, kOther, 0700, "owned by another user (uid 65534)"},
        {"root others can write", root, 0, 0777, "which others can write"},
        {"folder above owned by another user", dir / "shared", kOther, 0755, "owned by another user (uid 65534)"},
        {"folder above others can write", dir / "shared", 0, 0777, "which others can write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left either folder with a changed owner or mode, so both are
        // made anew.
        fs::remove_all(root);
        fs::remove_all(dir / "shared");
        // For the first two cases the changed folder is the root; for the others the root is "raw"
        // inside it.
        const fs::path takeRoot = c.folder == root ? root : c.folder / "raw";
        fs::create_directories(takeRoot);
        ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);

        MicTestTap tap(takeRoot.string());
        std::string error;
        EXPECT_FALSE(tap.startCapture(48000, 2, 100, "voice", error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(takeRoot / "voice"));
        EXPECT_EQ(tap.state(), MicTestTap::Idle);
        // Nor does the command answer differently.
        const auto result = MicTestStartCommand(&tap, {{"captureId", "voice"}}, 48000, 2);
        EXPECT_EQ(result.code, "ERR_CAPTURE_FAILED");
        EXPECT_NE(result.message.find(c.why), std::string::npos) << result.message;
    }
}

// A small filesystem mounted for the test, unmounted at the end.
class TinyFilesystem {
public:
    // A failed mount is remembered, not thrown, so the test can skip with the reason where it
    // lacks the right to mount.
    TinyFilesystem(const fs::path& where, const char* size) : path_(where)
    {
        // The mount point has to exist before the call.
        fs::create_directories(where);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~TinyFilesystem()
    {
        // MNT_DETACH takes the mount out of the tree even if a file in it is still open, so the
        // temporary folder around it can be removed.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(MicTestTapTest, AFullDiskEndsTheTakeWithNothingLeft)
{
    // Declared before the tap, so it is destroyed after it: the tap's files are closed before the
    // filesystem goes away.
    TinyFilesystem tiny(dir / "tiny", "64k");
    if (!tiny.mounted())
        GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << tiny.error()
                     << "); this test needs root with the right to mount";
    const fs::path tinyRoot = dir / "tiny" / "raw";
    MicTestTap tap(tinyRoot.string());
    std::string error;
    // Two seconds of stereo are 750 KiB: far more than the disk holds.
    ASSERT_TRUE(tap.startCapture(48000, 2, 2000, "full", error)) << error;
    Feeder feeder;
    // The failed write takes the tap out of recording, which ends this loop long before 96000
    // frames have been fed.
    recordUntilItEnds(tap, feeder);
    ASSERT_TRUE(waitIdle(tap));

    const json status = tap.statusJson();
    EXPECT_EQ(status["state"], "idle");
    ASSERT_TRUE(status.contains("error")) << status.dump();
    // The system's text for ENOSPC reaches the status, so the user can be told why the take ended.
    EXPECT_NE(status["error"].get<std::string>().find("No space left on device"), std::string::npos) << status.dump();
    EXPECT_LT(status["frames"].get<std::uint64_t>(), 96000u) << "the take stopped at the failed write";
    EXPECT_TRUE(fs::is_empty(tinyRoot / "full")) << "no half take, no meta.json, no temporary file";

    // The space is free again: a take that fits is complete and matches its description.
    ASSERT_TRUE(tap.startCapture(48000, 2, 50, "small", error)) << error;
    // 50 ms are 2400 frames or 19200 bytes. They fit into 64 KiB only because the failed take was
    // deleted.
    recordUntilItEnds(tap, feeder);
    ASSERT_TRUE(waitIdle(tap));
    // A new take clears the error of the last one.
    EXPECT_FALSE(tap.statusJson().contains("error")) << tap.statusJson().dump();
    const json meta = json::parse(readText(tinyRoot / "small" / "meta.json"));
    EXPECT_EQ(meta["frames"], 2400);
    EXPECT_EQ(fs::file_size(tinyRoot / "small" / "pre_f32.raw"), 2400u * 8);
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
    // The cases share one tap and run in order. The refused ones must leave it idle, and the last
    // starts a take that is still running after the loop.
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
    // Relies on the take "neg" started by the last case above.
    const ControlResult busy = MicTestStartCommand(&tap, {{"captureId", "b"}, {"durationMs", 1}}, 48000, 2);
    EXPECT_EQ(busy.message, "capture already in progress");
    EXPECT_EQ(MicTestStopCommand(&tap).value, json({{"finalizing", true}}));
    ASSERT_TRUE(waitIdle(tap));
    // A missing duration, 0 and anything above 15000 all end up as 15000, while 1 is kept. The
    // answer gives the duration really used, not the one asked for.
    for (const auto& [value, duration] : std::vector<std::pair<json, int>>{
             {{{"captureId", "d1"}}, 15000}, {{{"captureId", "d2"}, {"durationMs", 0}}, 15000},
             {{{"captureId", "d3"}, {"durationMs", 15001}}, 15000}, {{{"captureId", "d4"}, {"durationMs", 1}}, 1}}) {
        const ControlResult r = MicTestStartCommand(&tap, value, 48000, 2);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.value["durationMs"], duration);
        MicTestStopCommand(&tap);
        // The next start would be refused as long as this take is not finished.
        ASSERT_TRUE(waitIdle(tap));
    }
    // Without a tap, starting is an error, while stopping and asking for the status still give the
    // answers of an idle one.
    EXPECT_EQ(MicTestStartCommand(nullptr, {{"captureId", "x"}}, 48000, 2).code, "ERR_NOT_READY");
    EXPECT_EQ(MicTestStopCommand(nullptr).value, json({{"finalizing", true}}));
    EXPECT_EQ(MicTestStatusValue(nullptr), json({{"state", "idle"}}));
}

}  // namespace
}  // namespace vesk::test
