// vesk_engine: the audio engine program. Builds its parts in a fixed order, serves the control
// socket and broadcasts the meters every 50 ms until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "ApoParams.h"
#include "ControlBridgeServer.h"
#include "CrashHandler.h"
#include "EngineControlHandler.h"
#include "EngineOptions.h"
#include "MicTestTap.h"
#include "ParentWatch.h"
#include "RuntimeMeters.h"
#include "VeskAudioEngine.h"

namespace {

// Written by the signal handler and polled by the main loop. `volatile sig_atomic_t` is a type a
// handler may store to, and nothing sets it back to 0, so one signal is enough to end the loop.
volatile std::sig_atomic_t g_stop = 0;

// Only stores the flag, because locking, joining threads or printing is not allowed in a signal
// handler; the orderly stop runs in main() after the loop.
void onStopSignal(int)
{
    g_stop = 1;
}

// Changes the mask of the calling thread only. Threads already running keep theirs, so the
// blocking call has to come before anything that starts one.
void setStopSignalsBlocked(bool blocked)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void installStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each log line appear at its newline even when the output is a pipe,
    // which would otherwise be fully buffered.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    // A stop request during start-up stays pending until the handlers exist, so it still ends in
    // an orderly stop. Threads started from here on inherit the mask, which keeps both signals on
    // the main thread.
    setStopSignalsBlocked(true);

    const std::string programName = argc > 0 && argv[0] ? argv[0] : "vesk_engine";
    // Skips the program name. With argc 0 both ends of the range are argv, giving an empty list
    // instead of a range that starts past its end.
    const auto options = vesk::ParseEngineOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                                                  [](const char* name) { return std::getenv(name); });
    if (!options) {
        std::fputs(vesk::EngineUsage(programName).c_str(), stderr);
        return 2;
    }

    vesk::ParentWatch parentWatch;
    // A parent pid of 0 or 1 starts no watch.
    if (options->parentPid > 1)
        parentWatch.start(options->parentPid, options->socketPath);

    // Declared before the engine, which keeps a raw pointer to it, so it is destroyed after the
    // engine.
    vesk::MicTestTap micTestTap(options->micTestRawRoot);
    vesk::MicTestTap* tap = &micTestTap;

    vesk::VeskAudioEngine audio(tap);
    // Started by the application: nothing but silence until its profile is in the chain, so
    // that the engine's own (empty) configuration is never heard.
    const auto launchedAt = std::chrono::steady_clock::now();
    // One-shot flag shared by the batch callback and the main loop: whichever swaps true for false
    // first releases the output. A wait of 0 ms never holds it.
    std::atomic<bool> awaitingProfile{options->profileWaitMs > 0};
    if (awaitingProfile.load())
        audio.holdOutput();
    // Failure is not fatal: the control socket is still served, and the meters then report zero
    // times.
    const bool audioStarted = audio.start(options->outputUid, options->inputUid);
    if (audioStarted)
        std::printf("[engine] 音频运行 @ %.0f Hz，输出 '%s'\n", audio.sampleRate(), options->outputUid.c_str());
    else
        std::fprintf(stderr, "[engine] 音频未启动（检查虚拟设备 '%s' 是否安装、麦克风权限）。控制面仍启动。\n",
                     options->outputUid.c_str());

    vesk::ApoParams params("{}");
    // Built after start(), which settles the sample rate and the source channel count passed here.
    vesk::EngineControlHandler handler(audio.chainHost(), std::move(params), static_cast<int>(audio.sampleRate()),
                                       static_cast<int>(audio.channels()), static_cast<int>(audio.sourceChannels()),
                                       tap, options->micTestRawRoot, options->micTestCacheRoot);
    vesk::ControlBridgeServer server(&handler);
    handler.setEventSink([&server](const std::string& name, const nlohmann::json& payload) {
        server.broadcastEvent(name, payload);
    });
    // Set before the server starts, so that even the first batch a client sends finds it.
    handler.setOnBatchApplied([&audio, &awaitingProfile, launchedAt] {
        // The first batch reads true and goes on; later batches, or one arriving after the timeout
        // below, read false and leave.
        if (!awaitingProfile.exchange(false))
            return;
        audio.releaseOutput();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launchedAt);
        std::printf("[engine] 已收到 profile（%lld ms），开始输出\n", static_cast<long long>(waited.count()));
    });
    if (!server.start(options->socketPath)) {
        std::fprintf(stderr, "[engine] 控制 Bridge 启动失败: %s\n", options->socketPath.c_str());
        audio.stop();
        parentWatch.stop();
        return 1;
    }
    std::printf("[engine] 控制 Bridge 监听 %s\n", options->socketPath.c_str());
    std::fflush(stdout);
    if (audioStarted)
        std::printf("[engine] %s模式\n", audio.hasOutputDevice() ? "完整(采集→DSP→虚拟设备)" : "监测(仅采集真麦测电平)");

    installStopHandlers();
    vesk::InstallCrashHandler();
    setStopSignalsBlocked(false);

    vesk::RuntimeMeters meters;
    unsigned long long debugTicks = 0;
    while (!g_stop) {
        // The exchange comes last so the flag is cleared only once the wait has passed, and it
        // settles a race with a batch arriving at that moment. Checked once per tick, so a 3000 ms
        // wait ends at the first tick beyond it.
        if (awaitingProfile.load() &&
            std::chrono::steady_clock::now() - launchedAt > std::chrono::milliseconds(options->profileWaitMs) &&
            awaitingProfile.exchange(false)) {
            audio.releaseOutput();
            std::fprintf(stderr, "[engine] %d ms 内未收到 profile，按当前参数开始输出\n", options->profileWaitMs);
        }
        // Taking a peak resets it, so both are read on every tick, even though the input peak is
        // only printed in debug output; each value then covers one tick.
        const float prePeak = audio.takeInputPeak();
        const float postPeak = audio.takeOutputPeak();
        const double level = meters.updateLevel(postPeak);
        double totalMs = 0.0;
        double delayMs = 0.0;
        if (audioStarted) {
            totalMs = audio.processingTimeUs() / 1000.0;
            delayMs = audio.processDelayMs();
        }
        const double bufMs = meters.updateBufferDelay(delayMs);
        server.broadcastEvent("runtimeParams", vesk::MakeRuntimeParamsPayload(level, totalMs, bufMs,
                                                                              handler.micTestStatus(), audio.underflows()));
        audio.reportUnderflows();

        if (std::getenv("VESK_ENGINE_DEBUG")) {
            const unsigned long long n = debugTicks++;
            // Ticks 19, 39, 59 and so on print, about one line per second at 50 ms a tick.
            if (n % 20 == 19) {
                // The resampler ratio is shown as its deviation from 1 in parts per million:
                // 1.000025 prints as +25.0ppm.
                std::fprintf(stderr,
                             "[dbg] inCb=%llu outCb=%llu ring=%zu inPk=%.4f outPk=%.4f sr=%.0f out=%d dsp=%.3fms "
                             "buf=%.1fms asrc=%+.1fppm\n",
                             static_cast<unsigned long long>(audio.inputCallbacks()),
                             static_cast<unsigned long long>(audio.outputCallbacks()), audio.ringFill(),
                             static_cast<double>(prePeak), static_cast<double>(postPeak), audio.sampleRate(),
                             audio.hasOutputDevice() ? 1 : 0, audio.processingTimeUs() / 1000.0,
                             audio.processDelayMs(), (audio.lastRatio() - 1.0) * 1000000.0);
                std::fflush(stderr);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The control side stops first, then the audio, and only then the tap, since the input
    // procedure hands it blocks while audio runs.
    server.stop();
    handler.shutdownMicTestRenderer();
    audio.stop();
    micTestTap.shutdownBlocking();
    parentWatch.stop();
    std::printf("[engine] 已停止。\n");
    return 0;
}
