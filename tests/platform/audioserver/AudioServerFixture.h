/*
 * Runs a separate audio server process for each test and wraps common HAL queries for use against
 * it. The server folder is put in the environment once per test program, before the first client
 * call, and the same folder is used for each server in turn. SetUp writes the device configuration
 * and waits for the server to report that it is serving; TearDown ends it and checks its exit
 * code. The free functions below go through the client library in the test process, while spawn
 * and runTool give other processes the same folder. Query failures come back as 0 or as empty
 * results.
 */
#pragma once
#include "ChildProcess.h"
#include "TestPaths.h"

#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/VeskAudioServerProperties.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

inline constexpr const char* kVirtualMicUID = "VeskVirtualMic:0";
// This and the headset's UID must match the configuration written in SetUp; the virtual
// microphone's UID comes from the plug-in.
inline constexpr const char* kMicUID = "SimUSB:Test:0";
inline constexpr const char* kHeadsetUID = "SimUSB:Headset:0";

// A real vesk_audio_server on a private folder with the virtual microphone's plug-in and two
// simulated microphones; this test process talks to it through the HAL client library.
class AudioServerFixture : public ::testing::Test {
protected:
    // One server folder for the whole test program, named in the environment before any client
    // thread exists; each test's server runs on it in turn.
    static const std::filesystem::path& sharedFolder() {
        // Declared before the path, so it is created first and removed last. Being static, the
        // folder stays for the whole program.
        static TempDir folderRoot {"vasf"};
        // The initializer of a local static runs once, on the first call, so the environment is
        // not written again by later tests.
        static const std::filesystem::path path = [] {
            auto p = folderRoot / "srv";
            // Changing the environment while other threads read it is not thread-safe, so this has
            // to happen before the client library starts any.
            setenv("VESK_AUDIO_SERVER_DIR", p.c_str(), 1);
            return p;
        }();
        return path;
    }

    void SetUp() override {
        folder = sharedFolder();
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the server reads it.
        std::ofstream(dir / "config.json") << R"({
          "driverBufferFrameSize": 512,
          "devices": [
            {"type": "microphone", "uid": "SimUSB:Test:0", "name": "VESK Tarsel K4", "channels": 1,
             "sampleRates": [44100, 48000, 96000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
             "source": {"type": "sine", "frequency": 440}},
            {"type": "microphone", "uid": "SimUSB:Headset:0", "name": "Headset Microphone", "channels": 1,
             "sampleRates": [48000], "nominalSampleRate": 48000, "bufferFrameSize": 256,
             "source": {"type": "noise"}}
          ]})";
        // Has to come last: the server is given the configuration file written above. A fatal
        // failure inside it returns from startServer alone.
        startServer();
    }
    void TearDown() override {
        stopServer();
    }

    // Can be called again after stopServer to test a restart. The configuration and state paths
    // stay the same, so saved state carries over, while each run gets its own log.
    void startServer() {
        server = std::make_unique<ChildProcess>(
            bin("vesk_audio_server"),
            std::vector<std::string> {"--folder", folder.string(), "--plugins", VESK_TEST_PLUGIN_FOLDER, "--config",
                                      (dir / "config.json").string(), "--state", (dir / "state").string(),
                                      // The user's own PipeWire stays out of these tests.
                                      "--no-pipewire"},
            dir / ("server-" + std::to_string(++serverRuns) + ".log"));
        // Holds the test back until the server can answer; its output is shown if that takes more
        // than 20 seconds.
        ASSERT_TRUE(server->waitForOutput("serving", std::chrono::seconds(20))) << server->output();
    }
    void stopServer() {
        // A test may have stopped the server itself, in which case TearDown finds nothing to do.
        if (!server) return;
        server->signal(SIGTERM);
        // A clean end gives 0, so a server that crashes or hangs on shutdown fails the test.
        EXPECT_EQ(server->wait(std::chrono::seconds(20)), 0) << server->output();
        server.reset();
    }

    static std::filesystem::path bin(const std::string& name) { return binaryDir() / "bin" / name; }
    std::vector<std::string> env() const { return {"VESK_AUDIO_SERVER_DIR=" + folder.string()}; }

    // A tool or helper in its own process, with the server's folder in its environment.
    std::unique_ptr<ChildProcess> spawn(const std::string& program, std::vector<std::string> args,
                                        const std::string& logName, const std::filesystem::path& where = {}) {
        // With a path given, that binary is run and the program name is not used.
        auto path = where.empty() ? bin(program) : where;
        return std::make_unique<ChildProcess>(path, args, dir / logName, env());
    }
    // Runs a tool to its end and returns its output.
    std::string runTool(const std::string& program, std::vector<std::string> args, int* status = nullptr) {
        auto p = spawn(program, std::move(args), program + "-" + std::to_string(++toolRuns) + ".log");
        // Waits before the output is read, so that it is complete. A caller that passes no status
        // does not learn of a failing exit code.
        int st = p->wait(std::chrono::seconds(60));
        if (status != nullptr) *status = st;
        return p->output();
    }

    // Holds one test's configuration, state and logs. Members are destroyed in reverse order, so
    // the server object goes before its files.
    TempDir dir {"vas"};
    std::filesystem::path folder;
    std::unique_ptr<ChildProcess> server;
    int serverRuns = 0;
    int toolRuns = 0;
};

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector,
                                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

inline AudioObjectID deviceForUID(const std::string& uid) {
    auto a = globalAddress(kAudioHardwarePropertyTranslateUIDToDevice);
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID device = 0;
    UInt32 size = sizeof(device);
    // The qualifier is the string reference itself, passed by address. The string was created here
    // and is released below whether or not the call succeeds.
    OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof(s), &s, &size, &device);
    CFRelease(s);
    return status == noErr ? device : 0;
}

inline std::string uidOf(AudioObjectID device) {
    auto a = globalAddress(kAudioDevicePropertyDeviceUID);
    CFStringRef s = nullptr;
    UInt32 size = sizeof(s);
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &s) != noErr || s == nullptr) return {};
    // Copied before the release, because the characters belong to the CFString.
    std::string out = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    CFRelease(s);
    return out;
}

inline std::vector<AudioObjectID> deviceList() {
    auto a = globalAddress(kAudioHardwarePropertyDevices);
    // Room for 64 devices. The size goes in as the bytes available and comes back as the bytes
    // written, from which the real count is worked out.
    std::vector<AudioObjectID> ids(64);
    UInt32 size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != noErr) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

inline AudioObjectID defaultInput() {
    auto a = globalAddress(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID device = 0;
    UInt32 size = sizeof(device);
    // The status is not looked at: if nothing is written, the result stays 0.
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &device);
    return device;
}

inline std::vector<VeskAudioStreamStats> streamStats(AudioObjectID device) {
    auto a = globalAddress(kVeskAudioServerPropertyStreamStats);
    std::vector<VeskAudioStreamStats> all(64);
    UInt32 size = static_cast<UInt32>(all.size() * sizeof(VeskAudioStreamStats));
    // A failed query gives an empty list, which looks the same as a device without streams.
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, all.data()) != noErr) return {};
    all.resize(size / sizeof(VeskAudioStreamStats));
    return all;
}

inline std::optional<VeskAudioStreamStats> streamOf(AudioObjectID device, pid_t pid) {
    // Returns the first match, so for a process with several streams on the device the others are
    // not seen.
    for (const auto& s : streamStats(device))
        if (s.pid == pid) return s;
    return std::nullopt;
}

}  // namespace vesk::test
