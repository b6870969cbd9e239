// Reading the server's configuration.
#include <fstream>

#include "HostFixture.h"

namespace vesk::test {
namespace {

// Checks the configuration reader from three sides: the built-in defaults, a file that sets fields
// by hand, and a table of texts that must be turned down. The file test goes through
// loadHostConfig, because a relative source path is resolved against the file's folder; the table
// hands its text straight to parseHostConfig. Both calls give a result that tests false on failure
// and leave the reason in the caller's error string. The tests share no state and need no running
// host.
TEST(HostConfig, DefaultsAreOneMicrophoneOfTheSupportedModel) {
    const HostConfig c = HostConfig::defaults();
    ASSERT_EQ(c.devices.size(), 1u);
    const auto& mic = c.devices[0];
    EXPECT_EQ(mic.kind, SimulatedDeviceConfig::Kind::Microphone);
    // How the engine and the agent recognise the supported model: by its name, case aside.
    std::string lower = mic.name;
    // std::tolower is undefined for negative values other than EOF, and where char is signed every
    // non-ASCII byte of a UTF-8 name is negative; hence the cast.
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("tarsel k4"), std::string::npos);
    EXPECT_NE(lower.find("vesk"), std::string::npos);
    // rfind from position 0 can match only at the very start, so this demands that the uid does
    // not begin with the virtual microphone's prefix; the same text further in would pass.
    EXPECT_NE(mic.uid.rfind("VeskVirtualMic", 0), 0u);
    EXPECT_EQ(mic.nominalSampleRate, 48000.0);
}

TEST(HostConfig, ReadsEveryField) {
    TempDir dir;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // loadHostConfig opens the file.
    std::ofstream(dir / "config.json") << R"({
        "driverBufferFrameSize": 256,
        "defaultInput": "mic",
        "devices": [
            {"type": "microphone", "uid": "mic", "name": "Desk Mic", "manufacturer": "ACME", "channels": 2,
             "transport": "builtin", "sampleRates": [44100, 48000], "nominalSampleRate": 44100,
             "bufferFrameSize": 128, "driftPpm": -12.5, "rateChangeLagMs": 30,
             "source": {"type": "wav", "path": "speech.wav", "loop": false}},
            {"type": "sink", "uid": "out", "sampleRateRanges": [[8000, 96000]]}
        ]})";
    std::string error;
    auto c = loadHostConfig(dir / "config.json", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->driverBufferFrameSize, 256u);
    EXPECT_EQ(c->defaultInputUID, "mic");
    ASSERT_EQ(c->devices.size(), 2u);
    const auto& mic = c->devices[0];
    EXPECT_EQ(mic.name, "Desk Mic");
    EXPECT_EQ(mic.manufacturer, "ACME");
    EXPECT_EQ(mic.channels, 2u);
    EXPECT_EQ(mic.transportType, UInt32(kAudioDeviceTransportTypeBuiltIn));
    // Single rates become one range each: [44100, 48000] gives two entries, not one span that
    // would also admit the rates between.
    EXPECT_EQ(mic.sampleRateRanges.size(), 2u);
    EXPECT_EQ(mic.nominalSampleRate, 44100.0);
    EXPECT_EQ(mic.bufferFrameSize, 128u);
    EXPECT_EQ(mic.driftPpm, -12.5);
    EXPECT_EQ(mic.rateChangeLagMs, 30.0);
    EXPECT_EQ(mic.source.kind, SourceConfig::Kind::Wav);
    EXPECT_EQ(mic.source.path, dir.path() / "speech.wav");  // relative to the configuration file
    EXPECT_FALSE(mic.source.loop);
    const auto& sink = c->devices[1];
    EXPECT_EQ(sink.kind, SimulatedDeviceConfig::Kind::Sink);
    // The sink's entry gives only type, uid and one range, so these three values are fallbacks:
    // the uid stands in for the name, and 48000 lies within 8000 to 96000.
    EXPECT_EQ(sink.name, "out");
    EXPECT_EQ(sink.channels, 2u);
    EXPECT_EQ(sink.nominalSampleRate, 48000.0);
}

TEST(HostConfig, RefusesWhatItCannotRun) {
    struct Case {
        const char* text;
        const char* mentions;
    } cases[] = {
        {"[1]", "not a JSON object"},
        {"{", "not valid JSON"},
        {R"({"devices": {}})", "devices"},
        {R"({"devices": [{"name": "x"}]})", "uid"},
        {R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", "used twice"},
        {R"({"devices": [{"uid": "a", "bufferFrameSize": 32}]})", "bufferFrameSize"},
        {R"({"devices": [{"uid": "a", "bufferFrameSize": 8192}]})", "bufferFrameSize"},
        {R"({"devices": [{"uid": "a", "type": "speaker"}]})", "type"},
        {R"({"devices": [{"uid": "a", "channels": 0}]})", "channels"},
        {R"({"devices": [{"uid": "a", "sampleRates": [44100], "nominalSampleRate": 48000}]})", "nominalSampleRate"},
        {R"({"devices": [{"uid": "a", "sampleRateRanges": [[96000, 48000]]}]})", "sampleRateRanges"},
        {R"({"devices": [{"uid": "a", "source": {"type": "wav"}}]})", "path"},
        {R"({"devices": [{"uid": "a", "source": {"type": "organ"}}]})", "source"},
        {R"({"devices": [{"uid": "a", "source": {"amplitude": 2}}]})", "amplitude"},
        {R"({"devices": [{"uid": "a", "type": "sink", "source": {}}]})", "source"},
        {R"({"devices": [{"uid": "a", "transport": "pci"}]})", "transport"},
        {R"({"driverBufferFrameSize": 10})", "driverBufferFrameSize"},
    };
    for (const auto& c : cases) {
        // A fresh string for each row, so a message left by an earlier row cannot satisfy the
        // search below. Searching for the word also fails a row that is refused for some other
        // reason.
        std::string error;
        EXPECT_FALSE(parseHostConfig(c.text, "/", error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << " -> " << error;
    }
}

}  // namespace
}  // namespace vesk::test
