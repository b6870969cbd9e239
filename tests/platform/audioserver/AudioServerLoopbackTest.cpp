// A player process writes the frame-index signal into the virtual microphone while a recorder
// process records its input: every frame received must carry its own time stamp, and every frame
// missing must be one that a counted xrun accounts for.
#include "AudioServerFixture.h"

#include <cmath>
#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <sndfile.h>
#include <sstream>
#include <thread>

namespace vesk::test {
namespace {

constexpr UInt32 kB = 512;

// One recorded segment (one time line), block by block.
struct Segment {
    double rate = 0;
    std::uint64_t frames = 0;
    std::set<std::uint64_t> received;  // block start times
    std::set<std::uint64_t> silent;    // received blocks of silence
    std::uint64_t exactFrames = 0;     // frames equal to their time stamp on both channels
    std::uint64_t wrong = 0;
    std::string firstWrong;

    std::set<std::uint64_t> gaps() const {
        std::set<std::uint64_t> g;
        if (received.empty()) return g;
        for (std::uint64_t t = *received.begin(); t < *received.rbegin(); t += kB)
            if (!received.count(t)) g.insert(t);
        return g;
    }
};

Segment readSegment(const std::filesystem::path& wav, const std::filesystem::path& stamps) {
    Segment s;
    SF_INFO info {};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (f == nullptr || info.channels != 2) {
        s.wrong = 1;
        s.firstWrong = "cannot read " + wav.string();
        if (f != nullptr) sf_close(f);
        return s;
    }
    s.rate = info.samplerate;
    s.frames = info.frames;
    std::vector<float> data(std::size_t(info.frames) * 2);
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);

    std::ifstream in(stamps);
    double t = 0;
    std::uint32_t n = 0;
    std::size_t pos = 0;
    while (in >> t >> n) {
        const auto start = static_cast<std::uint64_t>(t);
        if (n != kB || start % kB != 0 || s.received.count(start) || (!s.received.empty() && start < *s.received.rbegin())) {
            ++s.wrong;
            if (s.firstWrong.empty()) s.firstWrong = "block out of order or misaligned at " + std::to_string(start);
        }
        s.received.insert(start);
        bool silent = true;
        for (std::uint32_t i = 0; i < n && pos < s.frames; ++i, ++pos) {
            const float l = data[pos * 2];
            const float r = data[pos * 2 + 1];
            const float expected = static_cast<float>(start + i);
            if (l == expected && r == expected) {
                ++s.exactFrames;
                silent = silent && expected == 0.0f;
            } else if (l != 0.0f || r != 0.0f) {
                silent = false;
                ++s.wrong;
                if (s.firstWrong.empty()) {
                    std::ostringstream m;
                    m << "frame at " << start + i << " holds " << l << "/" << r;
                    s.firstWrong = m.str();
                }
            }
        }
        if (silent && start != 0) s.silent.insert(start);
    }
    return s;
}

struct Event {
    std::uint64_t cycle;
    std::uint32_t epoch;
    std::uint32_t kind;
};

std::vector<Event> readEvents(const std::filesystem::path& file) {
    std::vector<Event> out;
    std::ifstream in(file);
    Event e {};
    while (in >> e.cycle >> e.epoch >> e.kind) out.push_back(e);
    return out;
}

std::vector<Event> streamEvents(AudioObjectID device, pid_t pid) {
    auto a = globalAddress(kVeskAudioServerPropertyStreamEvents);
    SInt32 who = pid;
    std::vector<VeskAudioStreamEvent> raw(4096);
    UInt32 size = static_cast<UInt32>(raw.size() * sizeof(VeskAudioStreamEvent));
    if (AudioObjectGetPropertyData(device, &a, sizeof(who), &who, &size, raw.data()) != noErr) return {};
    raw.resize(size / sizeof(VeskAudioStreamEvent));
    std::vector<Event> out;
    for (const auto& r : raw) out.push_back({r.cycle, r.epoch, r.kind});
    return out;
}

std::uint32_t timelineEpoch(AudioObjectID device) {
    auto a = globalAddress(kVeskAudioServerPropertyCycleStats);
    VeskAudioDeviceCycleStats st {};
    UInt32 size = sizeof(st);
    AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &st);
    return static_cast<std::uint32_t>(st.timelineEpoch);
}

std::uint64_t field(const std::string& text, const std::string& name) {
    auto at = text.find(" " + name + "=");
    if (at == std::string::npos) return ~std::uint64_t {0};
    return std::stoull(text.substr(at + name.size() + 2));
}

class AudioServerLoopbackTest : public AudioServerFixture {};

TEST_F(AudioServerLoopbackTest, EveryFrameMatchesItsTimeStampAndMissingFramesMatchXruns) {
    AudioObjectID vmic = deviceForUID(kVirtualMicUID);
    ASSERT_NE(vmic, 0u);

    auto rateEvents = std::make_shared<std::atomic<int>>(0);
    auto onRate = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [rateEvents](UInt32, const AudioObjectPropertyAddress*) { rateEvents->fetch_add(1); });
    auto executor = hal::makeThreadExecutor();
    auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(vmic, &nsrt, executor, onRate), noErr);

    auto player = spawn("vesk_audio_play", {"--device", kVirtualMicUID, "--frame-index"}, "player.log");
    ASSERT_TRUE(player->waitForOutput("playing into", std::chrono::seconds(20))) << player->output();
    // A bystander that will be killed in the middle of its I/O.
    auto bystander = spawn("vesk_audio_record", {"--device", kVirtualMicUID, "--out", (dir / "bystander").string()},
                           "bystander.log");
    ASSERT_TRUE(bystander->waitForOutput("recording device", std::chrono::seconds(20)));
    ASSERT_TRUE(eventually([&] { return streamOf(vmic, player->pid()).has_value(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto recorder = spawn("vesk_audio_record",
                          {"--device", kVirtualMicUID, "--out", (dir / "rec").string(), "--stamps"},
                          "recorder.log");
    ASSERT_TRUE(recorder->waitForOutput("recording device", std::chrono::seconds(20))) << recorder->output();
    // The recording is paced by the recorder's stream, not by wall time: a loaded machine may
    // delay this test's own steps, but never shortens either time line.
    auto recorderCycles = [&] {
        auto s = streamOf(vmic, recorder->pid());
        return s ? s->cycles : 0;
    };

    // Forced xruns: the player, then the recorder, stopped for about six cycles each.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    player->signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    player->signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    recorder->signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    recorder->signal(SIGCONT);

    // A client killed in the middle of its I/O: the server goes on and so do the other streams.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::uint64_t cyclesAtKill = recorderCycles();
    bystander->signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !streamOf(vmic, bystander->pid()).has_value(); }));
    EXPECT_TRUE(eventually([&] { return recorderCycles() > cyclesAtKill + 20; }));
    EXPECT_TRUE(server->running());

    // The rate change goes through the deferred configuration change; both tools carry on.
    ASSERT_TRUE(eventually([&] { return recorderCycles() * kB >= 10.5 * 48000; }, std::chrono::seconds(60)))
        << "ten seconds of the first time line";
    const std::uint32_t epochs[2] = {timelineEpoch(vmic), timelineEpoch(vmic) + 1};
    Float64 rate = 96000;
    ASSERT_EQ(AudioObjectSetPropertyData(vmic, &nsrt, 0, nullptr, sizeof(rate), &rate), noErr);
    ASSERT_TRUE(eventually([&] { return rateEvents->load() > 0; })) << "no 'nsrt' notification";
    Float64 now = 0;
    UInt32 size = sizeof(now);
    ASSERT_EQ(AudioObjectGetPropertyData(vmic, &nsrt, 0, nullptr, &size, &now), noErr);
    EXPECT_EQ(now, 96000);
    EXPECT_TRUE(eventually([&] { return timelineEpoch(vmic) == epochs[1]; })) << "a new time line";
    const std::uint64_t cyclesAtChange = recorderCycles();
    EXPECT_TRUE(eventually([&] { return recorderCycles() * kB >= cyclesAtChange * kB + 2 * 96000; },
                           std::chrono::seconds(60)))
        << "two seconds of the second time line";

    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(std::chrono::seconds(30)), 0) << recorder->output();
    const auto playerEvents = streamEvents(vmic, player->pid());
    player->signal(SIGTERM);
    EXPECT_EQ(player->wait(std::chrono::seconds(20)), 0) << player->output();
    AudioObjectRemovePropertyListenerBlock(vmic, &nsrt, executor, onRate);

    const std::string out = recorder->output();
    const std::uint64_t skipped = field(out, "skipped");
    const std::uint64_t torn = field(out, "torn");
    const auto recorderEvents = readEvents(dir / "rec.events");

    // Every frame of both segments carries its own time stamp, or the block is silent.
    Segment segments[2] = {readSegment(dir / "rec-0.wav", dir / "rec-0.stamps"),
                           readSegment(dir / "rec-1.wav", dir / "rec-1.stamps")};
    EXPECT_FALSE(std::filesystem::exists(dir / "rec-2.wav"));
    EXPECT_EQ(segments[0].rate, 48000);
    EXPECT_EQ(segments[1].rate, 96000);
    EXPECT_EQ(segments[0].wrong + segments[1].wrong, 0u) << segments[0].firstWrong << " " << segments[1].firstWrong;
    ASSERT_FALSE(segments[0].received.empty() || segments[1].received.empty());
    EXPECT_GE((*segments[0].received.rbegin() - *segments[0].received.begin()) / 48000.0, 10.0)
        << "ten seconds before the rate change";
    EXPECT_GT(segments[1].exactFrames, 96000u) << "the tools went on at the new rate";

    // Block by block: a silent block is one the player's stream was counted late for, or one the
    // server missed; a block never delivered is a counted skip of the recorder or a missed cycle.
    std::uint64_t missingBlocks = 0;
    std::uint64_t countedBlocks = 0;
    std::uint64_t explainedBlocks = 0;
    std::uint64_t gapBlocks = 0;
    std::uint64_t recorderMissed = 0;
    for (int s = 0; s < 2; ++s) {
        const Segment& seg = segments[s];
        const std::uint32_t epoch = epochs[s];
        const std::uint64_t lo = *seg.received.begin();
        const std::uint64_t hi = *seg.received.rbegin();
        // A new time line begins with two silent cycles: nothing is mixed into its first one and the
        // rate change cleared the ring.
        auto transition = [&](std::uint64_t t) { return s == 1 && t < 2 * kB; };
        std::set<std::uint64_t> playerBlocks;
        for (const auto& e : playerEvents)
            if (e.epoch == epoch) playerBlocks.insert((e.cycle + 1) * kB);  // what its cycle's mix wrote
        std::set<std::uint64_t> undelivered;
        for (const auto& e : recorderEvents)
            if (e.epoch == epoch && e.kind == kVeskAudioStreamEventCycleMissed && e.cycle * kB > lo && e.cycle * kB < hi) {
                undelivered.insert(e.cycle * kB);
                ++recorderMissed;
            }
        const auto gaps = seg.gaps();
        gapBlocks += gaps.size();
        for (auto t : seg.silent) {
            if (transition(t)) continue;
            ++missingBlocks;
            EXPECT_TRUE(playerBlocks.count(t)) << "segment " << s << ": silent block at " << t << " with no xrun counted";
        }
        for (auto t : undelivered) EXPECT_TRUE(gaps.count(t)) << "missed cycle at " << t << " was delivered";
        missingBlocks += gaps.size();
        std::set<std::uint64_t> counted(undelivered);
        for (auto t : playerBlocks)
            if (t > lo && t <= hi && !transition(t)) {
                counted.insert(t);
                EXPECT_TRUE(seg.silent.count(t) || gaps.count(t))
                    << "segment " << s << ": xrun counted for block " << t << " but it holds the signal";
            }
        countedBlocks += counted.size();
        for (auto t : gaps) counted.insert(t);
        explainedBlocks += counted.size();
    }
    // A skip can also fall just before a segment's first block or after its last (the recorder late
    // at its start or across the rate change), where it leaves no gap to see; a gap is never uncounted.
    const std::uint64_t countedUndelivered = skipped + torn + recorderMissed;
    EXPECT_LE(gapBlocks, countedUndelivered) << "every undelivered block is a counted skip or miss";
    EXPECT_EQ(missingBlocks, explainedBlocks) << "missing frames are exactly the blocks of counted xruns";
    std::printf("recording: %llu missing blocks of %u frames; counted xruns cover %llu of them (player late or "
                "server missed %llu, recorder skipped %llu, torn %llu, missed %llu; %llu skipped at a segment's edge)\n",
                (unsigned long long)missingBlocks, kB, (unsigned long long)explainedBlocks,
                (unsigned long long)(countedBlocks - recorderMissed), (unsigned long long)skipped,
                (unsigned long long)torn, (unsigned long long)recorderMissed,
                (unsigned long long)(countedUndelivered - std::min(gapBlocks, countedUndelivered)));
    EXPECT_GE(playerEvents.size(), 1u) << "the stopped player must have been late";
    EXPECT_GE(skipped, 1u) << "the stopped recorder must have skipped cycles";
}

// The tone's frequency in the second half of a recording, from the median distance between zero
// crossings of the left channel, so that a silent block (an xrun) does not move it.
double toneFrequency(const std::filesystem::path& wav, double& rate) {
    SF_INFO info {};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (f == nullptr) return 0;
    std::vector<float> data(std::size_t(info.frames) * info.channels);
    sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    std::vector<std::size_t> crossings;
    for (std::size_t i = std::size_t(info.frames) / 2 + 1; i < std::size_t(info.frames); ++i) {
        float a = data[(i - 1) * info.channels], b = data[i * info.channels];
        if ((a < 0 && b > 0) || (a > 0 && b < 0)) crossings.push_back(i);
    }
    if (crossings.size() < 10) return 0;
    std::vector<std::size_t> gaps;
    for (std::size_t i = 1; i < crossings.size(); ++i) gaps.push_back(crossings[i] - crossings[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return rate / (2.0 * gaps[gaps.size() / 2]);
}

TEST_F(AudioServerLoopbackTest, ThePlayerFollowsARateChangeWithAWavFile) {
    // A 1 kHz tone at 44.1 kHz: played at the device's rate it must stay 1 kHz at 48 and 96 kHz.
    const auto tone = dir / "tone.wav";
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(tone.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> samples(44100);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 44100.0);
    sf_writef_float(f, samples.data(), samples.size());
    sf_close(f);

    AudioObjectID vmic = deviceForUID(kVirtualMicUID);
    auto player = spawn("vesk_audio_play", {"--device", kVirtualMicUID, "--file", tone.string(), "--loop"}, "player.log");
    ASSERT_TRUE(player->waitForOutput("playing into", std::chrono::seconds(20))) << player->output();
    auto recorder = spawn("vesk_audio_record", {"--device", kVirtualMicUID, "--out", (dir / "tone-rec").string()},
                          "recorder.log");
    ASSERT_TRUE(recorder->waitForOutput("recording device", std::chrono::seconds(20)));
    // Two seconds at each rate, counted in the recorder's cycles so that a loaded machine cannot
    // shorten either part.
    auto recorderCycles = [&] {
        auto s = streamOf(vmic, recorder->pid());
        return s ? s->cycles : 0;
    };
    ASSERT_TRUE(eventually([&] { return recorderCycles() * kB >= 2 * 48000; }, std::chrono::seconds(60)));
    auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 96000;
    const std::uint32_t epoch = timelineEpoch(vmic);
    ASSERT_EQ(AudioObjectSetPropertyData(vmic, &nsrt, 0, nullptr, sizeof(rate), &rate), noErr);
    ASSERT_TRUE(eventually([&] { return timelineEpoch(vmic) != epoch; })) << "a new time line";
    const std::uint64_t cyclesAtChange = recorderCycles();
    ASSERT_TRUE(eventually([&] { return recorderCycles() * kB >= cyclesAtChange * kB + 2 * 96000; },
                           std::chrono::seconds(60)));
    recorder->signal(SIGTERM);
    ASSERT_EQ(recorder->wait(std::chrono::seconds(30)), 0) << recorder->output();
    EXPECT_TRUE(player->waitForOutput("following the device to 96000 Hz", std::chrono::seconds(5))) << player->output();
    player->signal(SIGTERM);
    EXPECT_EQ(player->wait(std::chrono::seconds(20)), 0);

    double firstRate = 0, secondRate = 0;
    EXPECT_NEAR(toneFrequency(dir / "tone-rec-0.wav", firstRate), 1000.0, 25.0);
    EXPECT_NEAR(toneFrequency(dir / "tone-rec-1.wav", secondRate), 1000.0, 25.0) << "500 Hz if it kept the old rate";
    EXPECT_EQ(firstRate, 48000);
    EXPECT_EQ(secondRate, 96000);
}

}  // namespace
}  // namespace vesk::test
