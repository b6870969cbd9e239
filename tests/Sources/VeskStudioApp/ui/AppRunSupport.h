/*
 * Builds the setting an end-to-end test runs in and measures what comes out of it. Constructing a
 * Desktop redirects the process environment to a temporary folder and writes the server's
 * configuration; startServer must succeed before launch is useful, and startBus has to precede any
 * launch that should see a session bus. A launched program is then driven through its endpoint
 * file and WebSocket, while the free functions record the virtual microphone to a WAV file and
 * reduce it to one level. The environment variables are process-wide, so two Desktops alive
 * together would share the later one's settings.
 */
#pragma once
// The application's programs as a user runs them, for the tests that start them: a private home
// with every XDG folder, the stand-in audio server with one simulated microphone playing a sine,
// VeskStudio launches, its engines found in /proc, the interface's WebSocket and recordings of the
// virtual microphone.
#include "AgentWebSocketTestSupport.h"
#include "ChildProcess.h"
#include "EndpointDiscovery.h"
#include "HeadlessAppTestSupport.h"
#include "TestPaths.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test::app {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;

constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";

using vesk::test::readUntil;
using vesk::test::text;

// Holds one take; samples.size() is frames times channels, and a default-constructed value counts
// as zero frames.
struct Recording {
    std::vector<float> samples;  // interleaved
    int rate = 0;
    int channels = 0;

    // RMS level in dBFS of frames [from, to).
    double level(std::size_t from, std::size_t to) const {
        // Divides by channels without a check, so call this only when frames() is above zero, as
        // virtualMicLevel does.
        const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
        to = std::min(to, frames);
        // An empty range gives -200, the same figure digital silence gets from the 1e-20 floor
        // below, which also keeps log10 away from zero. A full-scale sine has a mean square of 0.5
        // and so reads about -3 dBFS.
        if (from >= to) return -200;
        double sum = 0;
        for (std::size_t i = from * channels; i < to * channels; ++i) sum += double(samples[i]) * samples[i];
        return 10 * std::log10(sum / double((to - from) * channels) + 1e-20);
    }
    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// `seconds` of the virtual microphone, recorded by the stand-in server's recording tool.
inline std::optional<Recording> recordVirtualMic(const fs::path& prefix, double seconds) {
    vesk::test::ChildProcess recorder(vesk::test::binaryDir() / "bin" / "vesk_audio_record",
                                      {"--device", kVirtualMicUid, "--out", prefix.string(), "--seconds", std::to_string(seconds)},
                                      prefix.string() + ".log");
    // The allowance is 30 s on top of the whole seconds of the take: 31 s for a 1.5 s recording.
    if (recorder.wait(std::chrono::seconds(30 + static_cast<int>(seconds))) != 0) return std::nullopt;
    SF_INFO info{};
    SNDFILE* file = sf_open((prefix.string() + "-0.wav").c_str(), SFM_READ, &info);
    if (file == nullptr) return std::nullopt;
    Recording take;
    take.rate = info.samplerate;
    take.channels = info.channels;
    // sf_readf_float counts frames, not single samples, so the buffer needs room for frames times
    // channels floats.
    take.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_float(file, take.samples.data(), info.frames);
    sf_close(file);
    return take;
}

// RMS level in dBFS of one second recorded from the virtual microphone (after half a second).
inline std::optional<double> virtualMicLevel(const fs::path& prefix) {
    const auto take = recordVirtualMic(prefix, 1.5);
    // The first half second is left out of the measurement: at 48000 Hz a full 1.5 s take has
    // 72000 frames, of which 24000 are skipped and 48000 measured. A take no longer than the
    // skipped part gives no level instead of a false -200.
    if (!take || take->frames() <= static_cast<std::size_t>(take->rate / 2)) return std::nullopt;
    return take->level(static_cast<std::size_t>(take->rate / 2), take->frames());
}

// A user's desktop in a private folder: the server, a session bus and launches start on request and
// are stopped (killed at worst) when it goes. The logs are printed when the test failed.
class Desktop {
public:
    explicit Desktop(std::string micUid) : folder_("vesk-desk"), dir(folder_.path()), micUid(std::move(micUid)) {
        vesk::test::usePrivateHome(dir);
        setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
        unsetenv("VESK_ENGINE_SOCK");
        unsetenv("VESK_PLUGIN_ROOT");
        // Launches must not pick up the session bus of whoever runs the tests; the variable stays
        // unset until startBus succeeds.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The temporary stream closes the file at the end of this statement, so it is complete
        // before startServer passes its path on. The parameter micUid has been moved from by now,
        // hence this->micUid, which goes in verbatim and must need no JSON escaping.
        std::ofstream(dir / "server.json") << R"({"driverBufferFrameSize": 512, "devices": [
            {"type": "microphone", "uid": ")" << this->micUid << R"(", "name": "VESK Tarsel K4", "channels": 1,
             "sampleRates": [44100, 48000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
             "source": {"type": "sine", "frequency": 440}}]})";
    }
    // Runs before any member is destroyed, so the log folder still exists while it is read.
    ~Desktop() {
        if (!::testing::Test::HasFailure()) return;
        for (const char* log : {"vesk.log", "engine.log"}) {
            std::ifstream in(dir / "state" / "VeskStudio" / "log" / log);
            std::cout << "---- " << log << "\n" << in.rdbuf() << "\n";
        }
    }

    // A private session bus for the launches that follow.
    bool startBus() {
        const std::string address = "unix:path=" + (dir / "bus").string();
        bus = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                             std::vector<std::string>{"--session", "--nofork", "--nopidfile", "--address=" + address},
                                             dir / "bus.log");
        // The address is exported only once the socket's path exists, so a launch is not pointed
        // at a bus that has yet to create it.
        if (!vesk::test::eventually([&] { return fs::exists(dir / "bus"); }, 10s)) return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    bool startServer() {
        // Each start gets its own log, server-1.log then server-2.log, but the same folder and
        // state paths. Call stopServer before starting again: the assignment destroys the old
        // ChildProcess only after the new one is constructed.
        server = std::make_unique<ChildProcess>(
            vesk::test::binaryDir() / "bin" / "vesk_audio_server",
            std::vector<std::string>{"--no-pipewire", "--folder", (dir / "srv").string(), "--plugins", VESK_TEST_PLUGIN_FOLDER,
                                     "--config", (dir / "server.json").string(), "--state", (dir / "server-state").string()},
            dir / ("server-" + std::to_string(++serverStarts) + ".log"));
        return server->waitForOutput("serving", 30s);
    }
    // Pass another signal to end the server differently; without a running server this does
    // nothing.
    void stopServer(int signal = SIGTERM) {
        if (!server) return;
        server->signal(signal);
        server->wait(20s);
        server.reset();
    }

    // The caller owns the process. Passing args replaces the default list, so "--headless" must be
    // repeated if still wanted.
    std::unique_ptr<ChildProcess> launch(const std::string& name, std::vector<std::string> args = {"--headless"},
                                         std::vector<std::string> env = {}) const {
        return std::make_unique<ChildProcess>(vesk::test::binaryDir() / "bin" / "VeskStudio", args,
                                              dir / (name + ".log"), env);
    }

    // The live engines started for this desktop (their socket is in its folder).
    std::vector<pid_t> engines() const {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream comm(entry.path() / "comm");
            std::string command;
            std::getline(comm, command);
            // A process that vanishes during the scan leaves its files unreadable, the name empty,
            // and is skipped here.
            if (command != "vesk_engine") continue;
            std::ifstream statFile(entry.path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
            // The command name in stat is parenthesised and may itself contain a parenthesis, so
            // the last one is taken; the state letter follows after a space, as in "1234
            // (vesk_engine) S". Z marks a zombie, which has exited but not been reaped, and does
            // not count as live.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (arguments.find(dir.string()) != std::string::npos) found.push_back(std::stoi(name));
        }
        return found;
    }

    // Read afresh on each call, so a relaunch's new port and token are picked up.
    std::optional<vesk::agent::EndpointInfo> endpoint() const {
        return vesk::agent::EndpointDiscovery::read(dir / "data" / "VeskStudio" / "agent-endpoint.json");
    }

    // Sets the active profile's limiter output trim through the interface's WebSocket.
    bool setOutputTrim(double dB) const {
        const auto info = endpoint();
        if (!info) return false;
        vesk::agent::testing::WsClient ui(info->wsPort());
        if (!ui.ok()) return false;
        ui.sendJSON(vesk::agent::testing::hello(JSONValue(info->token())));
        if (!vesk::agent::testing::isHelloAck(ui.readJSON(10s))) return false;
        ui.sendJSON(JSONValue(JSONValue::Object{{"op", "syncState"}, {"requestId", 1}}));
        const auto state = readUntil(ui, [](const JSONValue& m) { return text(m, "op") == "state"; });
        if (!state) return false;
        const std::string profile = text(*state, "payload/activeProfile");
        ui.sendJSON(JSONValue(JSONValue::Object{{"op", "set"},
                                                {"target", "apo"},
                                                {"path", "/profiles/" + profile + "/limiter/output_trim_db"},
                                                {"value", dB},
                                                {"requestId", 2}}));
        const auto ack = readUntil(ui, [](const JSONValue& m) { return text(m, "op") == "setAck"; });
        return ack && ack->valueAtPath("ok") == JSONValue(true);
    }

private:
    // Must stay declared before dir, which is initialised from it. Members are destroyed in
    // reverse order, so the server and bus go before the folder they use.
    vesk::test::TempDir folder_;

public:
    const fs::path dir;
    const std::string micUid;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> server;
    int serverStarts = 0;
};

}  // namespace vesk::test::app
