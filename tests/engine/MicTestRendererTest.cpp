// The microphone-test offline render: previews and their cache, "a.wav", the processed file against
// the live chain, the request checks, cancellation, failures as events, and the file helpers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DspChainHost.h"
#include "MicTestFiles.h"
#include "MicTestRenderer.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Two seconds of a tone with noise, interleaved.
std::vector<float> takeSignal(std::uint32_t fs, std::uint16_t ch, double seconds = 2.0)
{
    // The fixed seed makes two calls with the same arguments return the same samples, so a failing
    // comparison repeats on the next run.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    // The length counts frames, not samples: 3.0 s at 44100 Hz gives 132300 frames, and the vector
    // holds that many times the channel count.
    const auto frames = static_cast<std::size_t>(fs * seconds);
    std::vector<float> out(frames * ch);
    // The tone is the same in each channel of a frame, but the noise is drawn anew for each
    // sample. The channels therefore differ slightly, and a render that swapped or merged them
    // would not match.
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < ch; ++c)
            out[i * ch + c] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * i / fs)) + noise(rng);
    return out;
}

// Writes the samples as bare 32-bit floats in the machine's byte order, with no header. The stream
// is a temporary, so it is closed at the end of its statement and the file is complete on return.
// An empty vector leaves a file of zero bytes, which some tests want.
void writeRaw(const fs::path& path, const std::vector<float>& samples)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

// The samples of a float WAV as written here, after checking its 44-byte header.
std::vector<float> readWav(const fs::path& path, std::uint16_t ch)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // EXPECT only records a failure and goes on, so the return below is needed as well: without it
    // the header reads would run past the end of a short file.
    EXPECT_GE(bytes.size(), 44u);
    if (bytes.size() < 44)
        return {};
    // The bytes are copied out, since a field need not be aligned for its type. The value comes
    // out in the machine's byte order, so the checks below hold on a little-endian machine, the
    // order WAV uses.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    // The RIFF size leaves out its own field and the tag before it, 8 bytes together.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(std::string(bytes.data() + 8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    // Format tag 3 is IEEE float, which goes with the 32 bits per sample checked below.
    EXPECT_EQ(u16(20), 3);
    EXPECT_EQ(u16(22), ch);
    EXPECT_EQ(u32(24), 48000u);
    // Bytes per second, then bytes per frame: for stereo 48000 * 4 * 2 = 384000 and 4 * 2 = 8.
    EXPECT_EQ(u32(28), 48000u * 4 * ch);
    EXPECT_EQ(u16(32), 4 * ch);
    EXPECT_EQ(u16(34), 32);
    EXPECT_EQ(std::string(bytes.data() + 36, 4), "data");
    // The data size must cover the whole rest of the file, so no further chunk may follow the
    // samples.
    EXPECT_EQ(u32(40), bytes.size() - 44);
    std::vector<float> samples((bytes.size() - 44) / 4);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 4);
    return samples;
}

// Switches stages off in both accepted spellings, the number 0 and the boolean false. Tests that
// use it expect the processed file to equal "a.wav" sample for sample.
const std::string kAllOff = R"({"compressor":{"enable":0,"ratio":3},"limiter":{"enable":false}})";

class MicTestRendererTest : public ::testing::Test {
protected:
    // Renders take `id` into its own cache folder. That folder is made here because a render into
    // a missing folder fails with "cannot write"; the raw folder is not, so a test can ask for a
    // take that is not there. The default `cancel` is an empty std::function, which throws if
    // called, so the renderer has to check for one.
    MicTestRenderResult render(const std::string& id, const std::string& file, std::uint32_t fs, std::uint16_t ch,
                               const std::string& config = kAllOff, std::function<bool()> cancel = {})
    {
        fs::create_directories(cache / id);
        return renderMicTestOfflineDetailed(raw / id / "pre_f32.raw", cache / id / file, fs, ch, config, cancel);
    }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in order of declaration. Those paths are only names; the folders appear once
    // writeRaw or render makes them, and RequestChecks relies on that.
    TempDir dir{"vesk-render"};
    fs::path raw = dir / "raw";
    fs::path cache = dir / "cache";
};

TEST_F(MicTestRendererTest, A48kTakeNeedsNoPreviewAndAllStagesOffGiveTheSameFile)
{
    const auto take = takeSignal(48000, 2);
    writeRaw(raw / "t48" / "pre_f32.raw", take);
    const auto r = render("t48", "b1.wav", 48000, 2);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.cancelled);
    // A hit here means that no resampling was needed. At 48 kHz the take serves as its own
    // preview, which is why no preview file may appear in the raw folder.
    EXPECT_TRUE(r.previewCacheHit);
    EXPECT_EQ(r.resampleMs, 0.0);
    // Frames are counted once for both channels: 2 s * 48000 = 96000, although the file holds
    // 192000 floats.
    EXPECT_EQ(r.sourceFrames, 96000u);
    EXPECT_EQ(r.previewFrames, 96000u);
    EXPECT_GT(r.totalMs, 0.0);
    EXPECT_FALSE(fs::exists(raw / "t48" / "preview_48000_f32.raw"));
    const auto a = readWav(cache / "t48" / "a.wav", 2);
    // The comparison is exact, with no tolerance: neither writing "a.wav" nor a chain with its
    // stages off may change a single bit that matters to a float's value.
    EXPECT_EQ(a, take);
    EXPECT_EQ(readWav(cache / "t48" / "b1.wav", 2), a);
}

TEST_F(MicTestRendererTest, A44kTakeIsResampledOnceAndCached)
{
    writeRaw(raw / "t44" / "pre_f32.raw", takeSignal(44100, 1, 3.0));
    const auto first = render("t44", "b1.wav", 44100, 1);
    EXPECT_EQ(first.error, "");
    EXPECT_FALSE(first.previewCacheHit);
    EXPECT_GT(first.resampleMs, 0.0);
    EXPECT_GT(first.aWriteMs, 0.0);
    EXPECT_EQ(first.sourceFrames, 3u * 44100);
    // 3 s at 48 kHz are 144000 frames. The resampler may end a frame or two off that, so the later
    // checks use the count it reported instead of 144000.
    EXPECT_NEAR(static_cast<double>(first.previewFrames), 3.0 * 48000, 2.0);
    // Mono, so a frame is one 4-byte float.
    EXPECT_EQ(fs::file_size(raw / "t44" / "preview_48000_f32.raw"), first.previewFrames * 4);

    // The second render has another output name but the same take, so the preview and "a.wav" from
    // the first one are reused. A time of exactly 0.0 shows that the step was skipped, not just
    // fast.
    const auto second = render("t44", "b2.wav", 44100, 1);
    EXPECT_EQ(second.error, "");
    EXPECT_TRUE(second.previewCacheHit);
    EXPECT_EQ(second.resampleMs, 0.0);
    EXPECT_EQ(second.aWriteMs, 0.0);
    EXPECT_EQ(second.previewFrames, first.previewFrames);
    EXPECT_EQ(readWav(cache / "t44" / "b2.wav", 1), readWav(cache / "t44" / "a.wav", 1));
    // ".tmp." is the part temporarySibling adds to a name. None may remain once the writes have
    // been finished.
    for (const auto& entry : fs::directory_iterator(cache / "t44"))
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

// The processed file is what the live chain makes of the same input at 48 kHz in 480-frame blocks.
TEST_F(MicTestRendererTest, AfterFileEqualsTheLiveChainThatHeardTheTakeBefore)
{
    // Switches on all ten stages, so that state carried in any of them would show up as a
    // difference between the render and the live chain.
    const json config = {{"de_popper", {{"enable", 1}}},  {"rnnoise", {{"enable", 1}}},
                         {"eq_chain", {{"enable", 1}}},   {"de_esser", {{"enable", 1}}},
                         {"noise_gate", {{"enable", 1}}}, {"auto_gain", {{"enable", 1}}},
                         {"compressor", {{"enable", 1}}}, {"reverb_compressor", {{"enable", 1}}},
                         {"ir_reverb", {{"enable", 1}}},  {"limiter", {{"enable", 1}}}};
    auto take = takeSignal(48000, 2);
    writeRaw(raw / "live" / "pre_f32.raw", take);
    const auto r = render("live", "b1.wav", 48000, 2, config.dump());
    ASSERT_EQ(r.error, "");
    EXPECT_GT(r.dspMs, 0.0);

    DspChainHost host;
    ASSERT_TRUE(host.configure(config.dump(), 48000, 2));
    // Guards the test itself: a stage name the host did not take up would leave fewer than ten
    // active, and both sides could then agree without that stage having run.
    ASSERT_EQ(host.activeOrder().size(), 10u);
    // Processes in place in steps of 480 frames, the last one shorter if need be. `done` counts
    // frames, hence the factor 2 for the position in the stereo buffer.
    const auto run = [&](std::vector<float>& samples) {
        for (std::size_t done = 0; done < samples.size() / 2; done += 480)
            host.process(samples.data() + done * 2,
                         static_cast<std::uint32_t>(std::min<std::size_t>(480, samples.size() / 2 - done)), 2);
    };
    // The live chain with the history the render gives its fresh chain.
    auto prelude = MicTestPrelude(take, 2);
    // That is 1536000 samples, or 768000 frames. They fill exactly 1600 blocks of 480, so the take
    // after them starts on a block boundary.
    EXPECT_EQ(prelude.size(), (15u + 1u) * 48000 * 2) << "a 2 s take looped to 15 s, then 1 s backwards";
    // The order matters: the same host hears the prelude first and keeps what it learned for the
    // take. The prelude's own output is thrown away.
    run(prelude);
    run(take);
    const auto after = readWav(cache / "live" / "b1.wav", 2);
    ASSERT_EQ(after.size(), take.size());
    EXPECT_EQ(after, take);
    // Without this, a chain that passed everything through unchanged would satisfy the comparison
    // above.
    EXPECT_NE(after, readWav(cache / "live" / "a.wav", 2));
}

// Noise at about -46 dBFS, with a loud tone of 0.3 s every 1.5 s from 0.75 s on (or without):
// what a gate must learn to hold down between words.
std::vector<float> noiseWithBursts(double seconds, bool bursts)
{
    std::mt19937 rng(11);
    // A standard deviation of 0.005 is the RMS level of the noise: 20 * log10(0.005) is about -46
    // dBFS.
    std::normal_distribution<float> noise(0.0f, 0.005f);
    const auto frames = static_cast<std::size_t>(48000 * seconds);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000;
        // The test for t >= 0.75 is needed because fmod keeps the sign of its first argument: at t
        // = 0.5 it gives -0.25, which is below 0.3 and would count as a tone. Tones thus lie at
        // 0.75 to 1.05 s, 2.25 to 2.55 s and so on.
        const bool burst = bursts && std::fmod(t - 0.75, 1.5) < 0.3 && t >= 0.75;
        // The noise is drawn for each frame, tone or not, so takes with and without tones have the
        // same noise under them.
        out[i] = noise(rng) + (burst ? 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * t)) : 0.0f);
    }
    return out;
}

// The median level in dBFS of the 50 ms windows of [from, to) s that lie in the noise at least
// 0.45 s after a tone (past the gate's hold and release) and before the next one.
double noiseFloorDb(const std::vector<float>& samples, double from, double to, bool bursts)
{
    std::vector<double> levels;
    for (double t = from; t + 0.05 <= to; t += 0.05) {
        // Seconds since the end of the latest tone. At t = 1.5 this is 0.75 - 0.3 = 0.45, the
        // first moment that counts as quiet; at t = 2.25, where the next tone starts, it would
        // have reached 1.2.
        const double sinceBurst = std::fmod(t - 0.75, 1.5) - 0.3;
        // A window counts if there are no tones at all, if it ends before the first tone at 0.75
        // s, or if the whole of it lies in a pause. With tones, that leaves 0 to 0.75 s, 1.5 to
        // 2.25 s and the like.
        const bool quiet = !bursts || t + 0.05 <= 0.75 || (t >= 0.75 && sinceBurst >= 0.45 && sinceBurst + 0.05 <= 1.2);
        if (!quiet)
            continue;
        double sum = 0.0;
        const auto start = static_cast<std::size_t>(t * 48000);
        // A window is 2400 samples, 50 ms at 48 kHz. The second bound keeps the last window inside
        // the vector when adding up 0.05 has drifted a little.
        for (std::size_t i = start; i < start + 2400 && i < samples.size(); ++i)
            sum += static_cast<double>(samples[i]) * samples[i];
        // The tiny addend keeps the logarithm finite for digital silence, which comes out as -300
        // dB instead of minus infinity.
        levels.push_back(10.0 * std::log10(sum / 2400 + 1e-30));
    }
    // With no quiet window there is nothing to measure. NAN makes EXPECT_NEAR fail, since no
    // comparison with it holds, so an ill-chosen range cannot pass unnoticed.
    if (levels.empty())
        return NAN;
    std::sort(levels.begin(), levels.end());
    // The median, not the mean, so that a few windows in which the gate happens to open do not
    // shift the result. For an even count this is the upper of the two middle values.
    return levels[levels.size() / 2];
}

// A fresh gate needs seconds to learn the noise, during which it lets it through; the live gate
// has long learned it. The render lets the chain learn on the take first, so the processed take's
// floor is the live chain's from its start, and the same at its start as at its end.
TEST_F(MicTestRendererTest, TheProcessedTakeIsSettledFromItsFirstSecond)
{
    // Hold and release add up to 395 ms, which is under the 0.45 s that noiseFloorDb leaves out
    // after a tone. If either is raised here, that margin has to grow with it.
    const json config = {{"noise_gate",
                          {{"enable", 1}, {"attenuation_db", -20}, {"hold_ms", 200}, {"noise_track_ms", 1500},
                           {"relative_threshold_db", 7}, {"relative_threshold_enable", 1}, {"release_ms", 195},
                           {"threshold_db", -50}}}};
    struct Case {
        double seconds;
        bool bursts;
    };
    // The same length twice, first plain noise and then noise with tones, because the gate must
    // also keep what it learned across speech-like bursts.
    for (const auto [seconds, bursts] : {Case{6.0, false}, Case{6.0, true}}) {
        const auto take = noiseWithBursts(seconds, bursts);
        // Gives "settled60" and "settled60b". Each case needs a folder of its own, as an "a.wav"
        // left by another take would be reused.
        const std::string id = "settled" + std::to_string(static_cast<int>(seconds * 10)) + (bursts ? "b" : "");
        writeRaw(raw / id / "pre_f32.raw", take);
        ASSERT_EQ(render(id, "b.wav", 48000, 1, config.dump()).error, "");
        const auto after = readWav(cache / id / "b.wav", 1);
        ASSERT_EQ(after.size(), take.size());
        // The live chain, running long before the take: the same sound over and over for 30 s.
        DspChainHost host;
        ASSERT_TRUE(host.configure(config.dump(), 48000, 1));
        std::vector<float> live;
        // With 6 s takes this makes five passes through one host that is never reset. `live` is
        // refilled each time because process overwrites it, and after the loop it holds the output
        // of the last pass, when the chain is settled.
        for (double heard = 0.0; heard < 30.0; heard += seconds) {
            live = take;
            for (std::size_t done = 0; done < live.size(); done += 480)
                host.process(live.data() + done, static_cast<std::uint32_t>(std::min<std::size_t>(480, live.size() - done)), 1);
        }
        // From here to the end of the loop body this hides the fixture's `raw` path. The value
        // only goes into the failure text, to show how far the gate pulled the noise down.
        const double raw = noiseFloorDb(take, 0.0, seconds, bursts);
        const double liveFirst = noiseFloorDb(live, 0.0, std::min(2.0, seconds), bursts);
        const double first = noiseFloorDb(after, 0.0, std::min(2.0, seconds), bursts);
        // For a 6 s take this is 4 to 6 s, compared with 0 to 2 s above.
        const double last = noiseFloorDb(after, std::max(0.0, seconds - 2.0), seconds, bursts);
        const std::string what = std::to_string(seconds) + " s" + (bursts ? " with tones" : "") + ": raw floor " +
                                 std::to_string(raw) + " dBFS, live " + std::to_string(liveFirst);
        EXPECT_NEAR(first, liveFirst, 3.0) << what;
        // Start against end catches a gate that is still learning. It would also pass if the noise
        // were let through all along, which is why the comparison with the live chain stands
        // beside it.
        EXPECT_NEAR(first, last, 3.0) << what;
    }
}

TEST_F(MicTestRendererTest, FailuresAreReportedInTheResult)
{
    // Two floats make one whole stereo frame of 8 bytes; the two characters appended next spoil
    // it.
    writeRaw(raw / "short" / "pre_f32.raw", std::vector<float>(2));
    std::ofstream(raw / "short" / "pre_f32.raw", std::ios::app) << "xx";  // 10 bytes
    // A valid take, so the cases that use it can only fail for the parameters they spoil.
    writeRaw(raw / "ok" / "pre_f32.raw", takeSignal(48000, 2, 0.1));
    writeRaw(raw / "empty" / "pre_f32.raw", {});

    struct Case {
        const char* name;
        std::string id;
        std::uint32_t fs;
        std::uint16_t ch;
        std::string config;
        std::string error;
    };
    // `error` is compared as a whole, so these texts are part of what the renderer promises. The
    // malformed takes get good parameters and the bad parameters a good take, which ties each text
    // to one cause.
    const std::vector<Case> cases = {
        {"missing take", "none", 48000, 2, kAllOff, "cannot read raw: " + (raw / "none" / "pre_f32.raw").string()},
        {"10 bytes of stereo", "short", 48000, 2, kAllOff, "empty or malformed raw capture"},
        {"empty file", "empty", 48000, 2, kAllOff, "empty or malformed raw capture"},
        {"bad params", "ok", 48000, 2, "{nope", "bad params json"},
        {"params not an object", "ok", 48000, 2, "[1]", "bad params json"},
        {"rate 0", "ok", 0, 2, kAllOff, "render: bad fs/ch"},
        {"channels 0", "ok", 48000, 0, kAllOff, "render: bad fs/ch"},
        {"rate too low to size a preview from", "ok", 1, 2, kAllOff, "render: bad fs/ch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = render(c.id, "b1.wav", c.fs, c.ch, c.config);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(fs::exists(cache / c.id / "b1.wav"));
    }
    // A take whose preview would not fit a WAV file is refused before anything is read.
    writeRaw(raw / "huge" / "pre_f32.raw", {});
    // 400 MiB of mono floats are 104857600 frames. Going from 1000 Hz to 48000 Hz makes 48 times
    // as many, about 20 GB of samples, far above what a WAV's 32-bit size field can state.
    fs::resize_file(raw / "huge" / "pre_f32.raw", 400u << 20);  // sparse
    const auto huge = render("huge", "b1.wav", 1000, 1);
    EXPECT_EQ(huge.error, "raw capture too large");
    // The frame count is already filled in when the render is refused: 400 MiB / 4 bytes.
    EXPECT_EQ(huge.sourceFrames, 100u << 20);
}

TEST_F(MicTestRendererTest, CancellationStopsBeforeTheOutputIsWritten)
{
    writeRaw(raw / "c" / "pre_f32.raw", takeSignal(44100, 2));
    int checks = 0;
    // Cancelled at the n-th check: after reading, after resampling, after "a.wav", inside the chain.
    for (int cancelAt : {1, 2, 3, 10}) {
        SCOPED_TRACE(cancelAt);
        // Each round must start without the files of the last one. A preview left in place would
        // spare the resampling, and the counted checks would then fall on other steps.
        fs::remove_all(cache / "c");
        fs::remove(raw / "c" / "preview_48000_f32.raw");
        checks = 0;
        // Using >= keeps the answer true for any check after the n-th, as a real cancel flag would
        // be. The limiter is on so that the chain has work to do and reaches a tenth check.
        const auto r = render("c", "b1.wav", 44100, 2, R"({"limiter":{"enable":1}})", [&] { return ++checks >= cancelAt; });
        EXPECT_TRUE(r.cancelled);
        // Being cancelled is an outcome of its own, not a failure, so the error stays empty.
        EXPECT_EQ(r.error, "");
        EXPECT_FALSE(fs::exists(cache / "c" / "b1.wav"));
        // At the second check the resampled audio exists only in memory. The preview and "a.wav"
        // are on disk by the third, and a later cancellation leaves them there, ready for the next
        // render.
        EXPECT_EQ(fs::exists(raw / "c" / "preview_48000_f32.raw"), cancelAt >= 3);
        EXPECT_EQ(fs::exists(cache / "c" / "a.wav"), cancelAt >= 3);
    }
}

TEST_F(MicTestRendererTest, RenderFileNames)
{
    // "..wav" is allowed because a single dot is left before the ending; ".wav" below is refused
    // because nothing is.
    for (const char* good : {"b1.wav", "b.wav", "a-b_c.1.wav", "..wav"})
        EXPECT_TRUE(validRenderFileName(good)) << good;
    // The ending is case-sensitive and must close the name, and 61 characters before it are one
    // too many; 60 still pass.
    for (const std::string& bad : std::vector<std::string>{".wav", "b1.WAV", "b1.wav2", "x/b1.wav", "b 1.wav", "", std::string(61, 'b') + ".wav"})
        EXPECT_FALSE(validRenderFileName(bad)) << bad;
    EXPECT_TRUE(validRenderFileName(std::string(60, 'b') + ".wav"));
}

TEST_F(MicTestRendererTest, RequestChecks)
{
    // Stands in for what a request leaves out: rate, channel count and chain configuration.
    const MicTestRenderDefaults defaults{48000, 2, kAllOff};
    const std::string r = raw.string();
    const std::string c = cache.string();
    struct Case {
        const char* name;
        json value;
        std::string rawRoot, cacheRoot;
        std::string code, message;
    };
    const std::vector<Case> cases = {
        {"not an object", "x", r, c, "ERR_NOT_READY", "mic test renderer not configured"},
        {"no raw root", {{"captureId", "t"}, {"file", "b1.wav"}}, "", c, "ERR_NOT_READY", "mic test renderer not configured"},
        {"no cache root", {{"captureId", "t"}, {"file", "b1.wav"}}, r, "", "ERR_NOT_READY", "mic test renderer not configured"},
        {"no file", {{"captureId", "t"}}, r, c, "ERR_BAD_REQUEST", "bad captureId/file"},
        {"id with dots", {{"captureId", ".."}, {"file", "b1.wav"}}, r, c, "ERR_BAD_REQUEST", "bad captureId/file"},
        {"file with a slash", {{"captureId", "t"}, {"file", "../b1.wav"}}, r, c, "ERR_BAD_REQUEST", "bad captureId/file"},
        {"id not text", {{"captureId", 1}, {"file", "b1.wav"}}, r, c, "ERR_BAD_REQUEST", "bad captureId/file"},
        {"fs 0", {{"captureId", "t"}, {"file", "b1.wav"}, {"fs", 0}}, r, c, "ERR_BAD_REQUEST", "render: bad fs/ch"},
        {"ch 65536 is 0 in 16 bits", {{"captureId", "t"}, {"file", "b1.wav"}, {"ch", 65536}}, r, c, "ERR_BAD_REQUEST",
         "render: bad fs/ch"},
        {"ch 9", {{"captureId", "t"}, {"file", "b1.wav"}, {"ch", 9}}, r, c, "ERR_BAD_REQUEST", "render: bad fs/ch"},
        {"fs 1 Hz", {{"captureId", "t"}, {"file", "b1.wav"}, {"fs", 1}}, r, c, "ERR_BAD_REQUEST", "render: bad fs/ch"},
        {"fs not a number", {{"captureId", "t"}, {"file", "b1.wav"}, {"fs", "48000"}}, r, c, "ERR_BAD_REQUEST",
         "render: bad fs/ch"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto prepared = PrepareMicTestRender(k.value, k.rawRoot, k.cacheRoot, defaults);
        // ASSERT, not EXPECT, because std::get below would throw if the variant held a job.
        ASSERT_TRUE(std::holds_alternative<ControlResult>(prepared));
        const auto& failure = std::get<ControlResult>(prepared);
        EXPECT_EQ(failure.code, k.code);
        EXPECT_EQ(failure.message, k.message);
    }
    // None of the refused requests may have made a folder. The fixture has not made the cache root
    // either, so its presence would point to one of them.
    EXPECT_FALSE(fs::exists(cache));

    // The rate comes from the request, while channels and configuration fall back to the defaults.
    // Take "t" does not exist, so preparing a job makes the output folder but does not ask for the
    // raw file.
    const auto prepared =
        PrepareMicTestRender({{"captureId", "t"}, {"file", "b1.wav"}, {"fs", 44100}}, r, c, defaults);
    ASSERT_TRUE(std::holds_alternative<MicTestRenderJob>(prepared));
    const auto& job = std::get<MicTestRenderJob>(prepared);
    EXPECT_EQ(job.fs, 44100u);
    EXPECT_EQ(job.ch, 2u);
    EXPECT_EQ(job.configText, kAllOff);
    EXPECT_EQ(job.rawPath, raw / "t" / "pre_f32.raw");
    EXPECT_EQ(job.outPath, cache / "t" / "b1.wav");
    EXPECT_TRUE(fs::is_directory(cache / "t"));

    // Take folders planted as links out of either root are refused.
    fs::create_directories(raw);
    fs::create_directories(dir / "elsewhere");
    // By name the folder lies inside the raw root, but it resolves to a place outside. Checking
    // the id's characters alone would not notice.
    fs::create_directory_symlink(dir / "elsewhere", raw / "plantedRaw");
    const auto plantedRaw = PrepareMicTestRender({{"captureId", "plantedRaw"}, {"file", "b1.wav"}}, r, c, defaults);
    ASSERT_TRUE(std::holds_alternative<ControlResult>(plantedRaw));
    EXPECT_EQ(std::get<ControlResult>(plantedRaw).message, "bad captureId/file");

    // The cache root exists by now, made by the accepted request above. "planted" has no folder
    // under the raw root, so here only the output side leads out, and the code differs from that
    // of a bad id.
    fs::create_directory_symlink(dir / "elsewhere", cache / "planted");
    const auto planted = PrepareMicTestRender({{"captureId", "planted"}, {"file", "b1.wav"}}, r, c, defaults);
    ASSERT_TRUE(std::holds_alternative<ControlResult>(planted));
    EXPECT_EQ(std::get<ControlResult>(planted).code, "ERR_RENDER_FAILED");
}

TEST_F(MicTestRendererTest, WorkerReportsEveryOutcomeAsAnEvent)
{
    writeRaw(raw / "w" / "pre_f32.raw", takeSignal(48000, 1, 0.5));
    // Filled in by hand instead of by PrepareMicTestRender, so the output folder has to be made
    // here too.
    MicTestRenderJob job;
    job.captureId = "w";
    job.file = "b7.wav";
    job.fs = 48000;
    job.ch = 1;
    job.configText = kAllOff;
    job.rawPath = raw / "w" / "pre_f32.raw";
    job.outPath = cache / "w" / "b7.wav";
    fs::create_directories(cache / "w");

    std::vector<std::pair<std::string, json>> events;
    // The worker is given a function that returns the sink, not the sink itself. That lets it ask
    // for one when it has something to send and lets the last case answer with none.
    const auto sink = [&]() -> MicTestEventSink {
        return [&](const std::string& name, const json& payload) { events.emplace_back(name, payload); };
    };
    std::atomic<bool> cancel{false};
    testing::internal::CaptureStderr();
    RunMicTestRenderWorker(job, cancel, sink);
    const std::string line = testing::internal::GetCapturedStderr();
    // rfind with position 0 can only match at the start, so this tests for a prefix. The line is
    // compared up to the first time that varies from run to run.
    EXPECT_EQ(line.rfind("[mictest] render capture=w file=b7.wav sourceFs=48000 previewFs=48000 sourceFrames=24000 "
                         "previewFrames=24000 cache=hit cancelled=no resampleMs=0.0 aWriteMs=",
                         0),
              0u)
        << line;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "micTestRendered");
    const json& ok = events[0].second;
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["cancelled"], false);
    EXPECT_EQ(ok["previewFs"], 48000);
    EXPECT_EQ(ok["previewFrames"], 24000);
    // The key is left out on success and on cancellation, so a receiver can go by its presence.
    EXPECT_FALSE(ok.contains("error"));
    for (const char* key : {"resampleMs", "aWriteMs", "dspMs", "bWriteMs", "totalMs"})
        EXPECT_TRUE(ok[key].is_number_float()) << key;

    // Set before the worker starts: even a render that never got going must send its one event.
    cancel = true;
    RunMicTestRenderWorker(job, cancel, sink);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].second["ok"], false);
    EXPECT_EQ(events[1].second["cancelled"], true);
    EXPECT_FALSE(events[1].second.contains("error"));

    // An exception inside the render becomes a failed event, never a terminated process.
    job.configText = kAllOff;
    // A second flag, because `cancel` is still set and would hide the write failure.
    std::atomic<bool> never{false};
    fs::remove(cache / "w" / "a.wav");
    job.outPath = cache / "w" / "missing-folder" / "b8.wav";  // a.wav goes beside it: cannot be written
    RunMicTestRenderWorker(job, never, sink);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].second["ok"], false);
    EXPECT_EQ(events[2].second["error"], "cannot write: " + (cache / "w" / "missing-folder" / "a.wav").string());

    // No sink: nothing is emitted, nothing breaks.
    RunMicTestRenderWorker(job, never, [] { return MicTestEventSink(); });
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(MicTestRendererTest, AnExceptionInARenderBecomesAFailedEvent)
{
    // No file exists for this take. None is needed, as the render function passed to the worker
    // below takes the place of the real one.
    const MicTestRenderJob job{"x", "b1.wav", 48000, 1, kAllOff, raw / "x" / "pre_f32.raw", cache / "x" / "b1.wav"};
    std::vector<json> events;
    const auto sink = [&]() -> MicTestEventSink {
        return [&](const std::string&, const json& payload) {
            // The payload is stored before the throw, so the test can still see what was sent.
            events.push_back(payload);
            throw std::runtime_error("peer gone");  // a failing sink is contained as well
        };
    };
    std::atomic<bool> cancel{false};
    testing::internal::CaptureStderr();
    // The two throws take different paths: std::bad_alloc is a std::exception, whose what() ends
    // up in the message, while an int carries no text and gives the bare "render failed".
    EXPECT_NO_THROW(RunMicTestRenderWorker(job, cancel, sink, [](const MicTestRenderJob&, const std::function<bool()>&)
                                               -> MicTestRenderResult { throw std::bad_alloc(); }));
    EXPECT_NO_THROW(RunMicTestRenderWorker(job, cancel, sink, [](const MicTestRenderJob&, const std::function<bool()>&)
                                               -> MicTestRenderResult { throw 42; }));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["ok"], false);
    EXPECT_EQ(events[0]["error"], "render failed: std::bad_alloc");
    EXPECT_EQ(events[1]["error"], "render failed");
}

TEST_F(MicTestRendererTest, PlantedLinksAreRefusedAndTheirTargetsLeftUntouched)
{
    const std::string secret = "someone else's file";
    const fs::path outside = dir / "outside.txt";
    std::ofstream(outside) << secret;
    // Opens the file afresh for each call, so it sees what is on disk at that moment.
    auto untouched = [&] {
        std::ifstream in(outside);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text == secret;
    };

    // A link in place of the take's file is not read through, symbolic or hard.
    fs::create_directories(raw / "sym");
    fs::create_symlink(outside, raw / "sym" / "pre_f32.raw");
    fs::create_directories(raw / "hard");
    // A hard link is an ordinary file to look at, and no check for symbolic links finds it. Only
    // its link count shows that it has a second name.
    fs::create_hard_link(outside, raw / "hard" / "pre_f32.raw");
    for (const char* id : {"sym", "hard"}) {
        SCOPED_TRACE(id);
        const auto r = render(id, "b1.wav", 44100, 1);
        EXPECT_NE(r.error, "");
        EXPECT_FALSE(fs::exists(cache / id / "a.wav"));
        EXPECT_FALSE(fs::exists(cache / id / "b1.wav"));
    }

    // Links planted where the render writes are replaced, never written through.
    writeRaw(raw / "t" / "pre_f32.raw", takeSignal(44100, 1, 0.5));
    fs::create_directories(cache / "t");
    fs::create_hard_link(outside, cache / "t" / "b1.wav");
    fs::create_symlink(outside, cache / "t" / "a.wav");
    // Sits where the cached preview belongs. Taking it as a cache would mean reading the other
    // file, and writing through it would change that file.
    fs::create_hard_link(outside, raw / "t" / "preview_48000_f32.raw");
    const auto r = render("t", "b1.wav", 44100, 1);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.previewCacheHit) << "a linked preview is no cache";
    EXPECT_TRUE(untouched());
    // Four names pointed to the file before this render: its own, the one in "hard", "b1.wav" and
    // the preview. Replacing the last two leaves two. Symbolic links do not count.
    EXPECT_EQ(fs::hard_link_count(outside), 2u) << "the planted take link is left; the outputs no longer name it";
    for (const fs::path& written : {cache / "t" / "a.wav", cache / "t" / "b1.wav"}) {
        EXPECT_FALSE(fs::is_symlink(written)) << written;
        EXPECT_EQ(fs::hard_link_count(written), 1u) << written;
        // Mono, so samples and frames are the same number. It also shows that both outputs are
        // whole files.
        EXPECT_EQ(readWav(written, 1).size(), r.previewFrames) << written;
    }
}

TEST(MicTestFiles, AtomicWritesAndRawReads)
{
    TempDir dir{"vesk-files"};
    const std::vector<float> samples = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(writeFloatRawAtomic(dir / "p.raw", samples));
    std::vector<float> back;
    // 24 bytes are three stereo frames and, further down, two frames of three channels; the file
    // itself does not record which was meant.
    EXPECT_TRUE(readFloatRaw(dir / "p.raw", 2, back));
    EXPECT_EQ(back, samples);
    EXPECT_TRUE(readFloatRaw(dir / "p.raw", 3, back));
    EXPECT_FALSE(readFloatRaw(dir / "p.raw", 4, back));  // 24 bytes is no whole number of 16-byte frames
    // Zero channels would make a frame of zero bytes, so the reader has to refuse it before it
    // divides.
    EXPECT_FALSE(readFloatRaw(dir / "p.raw", 0, back));
    EXPECT_FALSE(readFloatRaw(dir / "absent.raw", 1, back));

    EXPECT_NE(temporarySibling(dir / "a.wav"), dir / "a.wav");
    // The temporary file keeps the full name and stays in the same folder. A rename replaces its
    // target in one step only within one filesystem, which the shared folder provides.
    EXPECT_EQ(temporarySibling(dir / "a.wav").string().rfind((dir / "a.wav.tmp.").string(), 0), 0u);

    // Writing never follows a link planted at the destination.
    std::ofstream(dir / "target") << "keep";
    fs::create_symlink(dir / "target", dir / "link.wav");
    EXPECT_TRUE(writeFloatWavAtomic(dir / "link.wav", samples, 48000, 2));  // replaces the link itself
    EXPECT_FALSE(fs::is_symlink(dir / "link.wav"));
    std::ifstream target(dir / "target");
    std::string text;
    target >> text;
    EXPECT_EQ(text, "keep");
    // The writer does not make missing folders; it reports failure.
    EXPECT_FALSE(writeFloatWavAtomic(dir / "no-such-folder" / "x.wav", samples, 48000, 2));
}

}  // namespace
}  // namespace vesk::test
