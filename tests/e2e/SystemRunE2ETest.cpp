// The whole system as a user installs and runs it: `cmake --install` into a private prefix, the
// installed stand-in audio server with a simulated microphone speaking over noise and the
// installed virtual microphone driver, the installed VeskStudio (headless) starting its engine
// with the default profile, and the installed recording tool recording the virtual microphone.
#include "ChildProcess.h"
#include "CoreAudioDefaultInput.h"
#include "SpeechTake.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace vesk::test;

namespace {

constexpr const char* kMicUid = "SimUSB:System:0";
constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";

}  // namespace

TEST(SystemRun, TheInstalledSystemLowersTheNoiseBetweenWordsOnTheVirtualMicrophone) {
    TempDir folder("vesk-system");
    const fs::path dir = folder.path();
    const fs::path prefix = dir / "prefix";
    {
        ChildProcess install(VESK_TEST_CMAKE, {"--install", binaryDir().string(), "--prefix", prefix.string()},
                             dir / "install.log");
        ASSERT_EQ(install.wait(300s), 0) << install.output();
    }
    for (const auto& installed : {prefix / "bin" / "VeskStudio", prefix / "libexec" / "VeskStudio" / "vesk_engine",
                                  prefix / "bin" / "vesk_audio_server", prefix / "lib" / "libVeskHAL.so",
                                  prefix / "share" / "VeskStudio" / "Info.plist",
                                  prefix / "share" / "VeskStudio" / "plugins" / "devices" / "shell" / "manifest.json"})
        ASSERT_TRUE(fs::exists(installed)) << installed;
    // The menu entry and its action start the installed program (a launch shows a running one's window).
    {
        std::ifstream entry(prefix / "share" / "applications" / "com.vesk.studio.desktop");
        const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
        const std::string exec = "Exec=\"" + (prefix / "bin" / "VeskStudio").string() + "\"\n";
        const auto first = text.find(exec);
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_NE(text.find(exec, first + 1), std::string::npos) << "the action starts it too: " << text;
        EXPECT_NE(text.find("Actions=show-window;"), std::string::npos) << text;
        EXPECT_NE(text.find("[Desktop Action show-window]"), std::string::npos) << text;
    }

    const TestTake take = MakeTestTake(dir, {"The quick brown fox jumps over the lazy dog.",
                                             "Please call Stella and ask her to bring these things."},
                                       0.8, -45.0);
    ASSERT_FALSE(take.mix.empty()) << "espeak-ng gave no speech";
    ASSERT_TRUE(WriteWav(dir / "mic.wav", take.mix, kTestRate, 1));
    std::ofstream(dir / "server.json") << R"({"driverBufferFrameSize": 512, "devices": [
        {"type": "microphone", "uid": ")" << kMicUid << R"(", "name": "VESK Tarsel K4", "channels": 1,
         "sampleRates": [44100, 48000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
         "source": {"type": "wav", "path": ")" << (dir / "mic.wav").string() << R"(", "loop": true}}]})";

    usePrivateHome(dir);
    setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);

    ChildProcess server(prefix / "bin" / "vesk_audio_server",
                        {"--no-pipewire", "--folder", (dir / "srv").string(), "--plugins",
                         (prefix / "lib" / "vesk-audio" / "plugins").string(), "--config",
                         (dir / "server.json").string(), "--state", (dir / "server-state").string()},
                        dir / "server.log");
    ASSERT_TRUE(server.waitForOutput("serving", 30s)) << server.output();
    ChildProcess app(prefix / "bin" / "VeskStudio", {}, dir / "app.log");
    ASSERT_TRUE(app.waitForOutput("VeskStudio interface: ", 60s)) << app.output();
    ASSERT_TRUE(eventually(
        [] {
            return vesk::app::CoreAudioDefaultInput::currentDefaultInputUID() == std::optional<std::string>(kVirtualMicUid);
        },
        60s))
        << "the engine never came up: " << app.output();
    std::this_thread::sleep_for(1500ms);  // the noise suppressor and the gate settle on the noise

    ChildProcess recorder(prefix / "bin" / "vesk_audio_record",
                          {"--device", kVirtualMicUid, "--seconds", "9", "--out", (dir / "take").string()},
                          dir / "recorder.log");
    ASSERT_EQ(recorder.wait(60s), 0) << recorder.output();
    std::vector<float> recorded;
    int rate = 0;
    int channels = 0;
    ASSERT_TRUE(ReadWav(dir / "take-0.wav", recorded, rate, channels));
    ASSERT_EQ(rate, kTestRate);
    const auto y = ChannelOf(recorded, channels, 0);
    ASSERT_GT(y.size(), std::size_t(6 * kTestRate));

    // Line each second of the recording up with the looped source on its own (a loaded machine may
    // cost the engine a block somewhere, which moves the rest of the take), then compare the pauses
    // between words.
    const auto pause = PauseMask(take.speech);
    double inPower = 0, outPower = 0, speechIn = 0, speechOut = 0;
    std::size_t pauses = 0, voiced = 0;
    const std::size_t period = take.mix.size();
    // The first line-up over the loudest second: the recording may start in the loop's long pause.
    std::size_t lag = LoopLag(take.mix, y, LoudestSecond(y));
    for (std::size_t n = 0; n < y.size(); ++n) {
        if (n > 0 && n % kTestRate == 0 && n + kTestRate <= y.size()) {
            // Kept only as a shift of a few blocks: a second of quiet output matches anywhere.
            const std::size_t found = LoopLag(take.mix, std::vector<float>(y.begin() + long(n), y.begin() + long(n + kTestRate)));
            const std::size_t moved = (found + period - n % period) % period;
            const std::size_t shift = std::min((moved + period - lag) % period, (lag + period - moved) % period);
            if (shift <= 4096) lag = moved;
        }
        const std::size_t i = (n + lag) % period;
        const double x = take.mix[i];
        if (pause[i]) {
            inPower += x * x;
            outPower += double(y[n]) * y[n];
            ++pauses;
        } else if (std::fabs(take.speech[i]) > 0.05f) {
            speechIn += x * x;
            speechOut += double(y[n]) * y[n];
            ++voiced;
        }
    }
    ASSERT_GT(pauses, std::size_t(kTestRate / 2));
    ASSERT_GT(voiced, std::size_t(kTestRate / 2));
    const double noiseIn = 10 * std::log10(inPower / double(pauses));
    const double noiseOut = 10 * std::log10(std::max(outPower, 1e-30) / double(pauses));
    const double speechInDb = 10 * std::log10(speechIn / double(voiced));
    const double speechOutDb = 10 * std::log10(std::max(speechOut, 1e-30) / double(voiced));
    std::printf("system run: noise between words %.1f dBFS in, %.1f dBFS on the virtual microphone; speech %.1f -> "
                "%.1f dBFS\n",
                noiseIn, noiseOut, speechInDb, speechOutDb);
    EXPECT_LE(noiseOut, noiseIn - 10.0) << "the default profile must lower the noise between words by 10 dB";
    EXPECT_GT(speechOutDb, noiseOut + 20.0) << "the speech itself must come through";

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30s), 0) << app.output();
}
