// vesk_audio_server: the stand-in audio server. Serves the audio devices of the driver plug-ins in
// its plug-in folder and the simulated devices of its configuration on the control socket of the
// server folder, until SIGINT or SIGTERM.
#include "audioserver/AudioServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The ranges and defaults in this text are written by hand, so a change to the limits checked in
// main has to be repeated here.
void usage() {
    std::fprintf(stderr,
                 "usage: vesk_audio_server [--folder DIR] [--plugins DIR] [--config FILE] [--state DIR]\n"
                 "                         [--no-pipewire] [--pipewire-buffer FRAMES] [--test-clock-ppm PPM]\n"
                 "                         [--test-late-wakeups SECONDS]\n"
                 "  --folder   server folder (default: $VESK_AUDIO_SERVER_DIR, else $XDG_RUNTIME_DIR/vesk-audio,\n"
                 "             else /tmp/vesk-audio-<uid>)\n"
                 "  --plugins  folder of driver plug-in bundles (default: ../plugins beside this program)\n"
                 "  --config   JSON file of simulated devices (default: one simulated USB microphone)\n"
                 "  --state    folder for the object ids and the default input (default: the server folder)\n"
                 "  --no-pipewire      neither PipeWire's sources as devices nor the virtual microphone in PipeWire\n"
                 "                     (default: on when the user's PipeWire daemon answers)\n"
                 "  --pipewire-buffer  buffer size of PipeWire devices and the quantum asked of PipeWire, 64..4096\n"
                 "                     (default 256)\n"
                 "  --test-clock-ppm   for tests: the server's timer (its devices' clocks) runs PPM parts per million\n"
                 "                     fast (-5000..5000), as a crystal that is off\n"
                 "  --test-late-wakeups for tests: every SECONDS (1..60) each device's cycle thread wakes 8 ms\n"
                 "                     late, as on a machine that takes its CPU away\n");
}

// Goes up two levels from the running executable: for /opt/vesk/bin/vesk_audio_server and the leaf
// "plugins" the result is /opt/vesk/plugins. The path is empty when the link cannot be read.
std::filesystem::path besideProgram(const char* leaf) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return self.parent_path().parent_path() / leaf;
}

}  // namespace

// Fills the options from defaults and arguments, prepares signal handling, then starts the server
// and stays in run until it is asked to stop. The exit status is 64 for bad arguments, 2 when
// start reports the folder busy, 1 for other failures and 0 after a good run.
int main(int argc, char** argv) {
    vesk::audio::AudioServerOptions options;
    options.folder = vesk::audio::serverFolderPath();
    options.pluginFolder = besideProgram("plugins");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it. When none is left it returns null, the
        // option's condition fails, and the chain falls through to the last branch, which prints
        // the usage and returns 64.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--folder" && (v = value())) {
            options.folder = v;
        } else if (arg == "--plugins" && (v = value())) {
            options.pluginFolder = v;
        } else if (arg == "--config" && (v = value())) {
            options.configFile = v;
        } else if (arg == "--state" && (v = value())) {
            options.stateFolder = v;
        } else if (arg == "--no-pipewire") {
            options.pipewire = false;
        } else if (arg == "--pipewire-buffer" && (v = value())) {
            char* end = nullptr;
            const long frames = std::strtol(v, &end, 10);
            // A character left after the number fails the first test, so "256x" is refused, as is
            // 32 for being below the range.
            if (*end != '\0' || frames < 64 || frames > 4096) {
                usage();
                return 64;
            }
            options.pipewireBufferFrames = static_cast<std::uint32_t>(frames);
        } else if (arg == "--test-clock-ppm" && (v = value())) {
            char* end = nullptr;
            const double ppm = std::strtod(v, &end);
            // The range is written as a negated condition because NaN, which strtod accepts,
            // compares false with everything and would slip past a plain "below or above" test.
            if (*end != '\0' || !(ppm >= -5000 && ppm <= 5000)) {
                usage();
                return 64;
            }
            options.clockPpm = ppm;
        } else if (arg == "--test-late-wakeups" && (v = value())) {
            char* end = nullptr;
            const long seconds = std::strtol(v, &end, 10);
            if (*end != '\0' || seconds < 1 || seconds > 60) {
                usage();
                return 64;
            }
            options.lateWakeupSeconds = static_cast<std::uint32_t>(seconds);
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 64;
        }
    }
    // A path that is no directory becomes an empty one, so the server is given either an existing
    // folder or none.
    if (!std::filesystem::is_directory(options.pluginFolder)) options.pluginFolder.clear();

    // Signals go to one thread that asks the event loop to end; the others never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the mask of its creator, so this has to come before the server is
    // constructed and started. Blocking is also what lets sigwait below collect the signals
    // instead of their default action ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a pipe or socket whose reader has gone then fails with an error instead of
    // killing the server.
    std::signal(SIGPIPE, SIG_IGN);

    vesk::audio::AudioServer server(options);
    std::string error;
    bool busy = false;
    if (!server.start(error, &busy)) {
        std::fprintf(stderr, "vesk_audio_server: %s\n", error.c_str());
        return busy ? 2 : 1;
    }
    std::printf("vesk_audio_server: PipeWire %s\n", server.pipewireSummary().c_str());
    std::printf("vesk_audio_server: serving %s (cycle threads: %s)\n", options.folder.c_str(),
                server.schedulingSummary().c_str());
    // Output to a pipe or file is buffered in full, so without the flush a program waiting for
    // these lines would not see them while run is busy.
    std::fflush(stdout);

    // This is an ordinary thread and not a signal handler, so stop is not limited to
    // async-signal-safe calls. It waits for one signal and ends after passing on the request.
    std::thread signalWatch([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        server.stop();
    });
    signalWatch.detach();
    bool ok = server.run();
    std::fputs(server.pipewireReport().c_str(), stdout);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
