#pragma once
// Helpers of the tests that run VeskStudio headless and play its interface over the WebSocket.
#include "AgentWebSocketTestSupport.h"
#include "ChildProcess.h"
#include "JSONValue.h"
#include "TestPaths.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::test {

inline std::string text(const agent::JSONValue& value, std::string_view path) {
    const auto found = value.valueAtPath(path);
    return found && found->stringIf() ? *found->stringIf() : std::string("<none>");
}

// The first message the predicate accepts, skipping the others; none when none came in time.
inline std::optional<agent::JSONValue> readUntil(agent::testing::WsClient& client,
                                                 const std::function<bool(const agent::JSONValue&)>& pred,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto message = client.readJSON(std::chrono::seconds(1)); message && pred(*message)) return message;
    }
    return std::nullopt;
}

// Logs the interface's client in with the launch's token and syncs the state: the active profile's
// id, or none when a step failed.
inline std::optional<std::string> logInAndSync(agent::testing::WsClient& ui, const std::string& token) {
    if (!ui.ok()) return std::nullopt;
    ui.sendJSON(agent::testing::hello(agent::JSONValue(token)));
    if (!agent::testing::isHelloAck(ui.readJSON(std::chrono::seconds(10)))) return std::nullopt;
    ui.sendJSON(agent::JSONValue(agent::JSONValue::Object{{"op", "syncState"}, {"requestId", 1}}));
    const auto state = readUntil(ui, [](const agent::JSONValue& m) { return text(m, "op") == "state"; });
    if (!state || text(*state, "payload/activeProfile") == "<none>") return std::nullopt;
    return text(*state, "payload/activeProfile");
}

// One "set" from the interface and its acknowledgement (none when none came).
inline std::optional<agent::JSONValue> setAndAck(agent::testing::WsClient& ui, const std::string& path, agent::JSONValue value) {
    ui.sendJSON(agent::JSONValue(agent::JSONValue::Object{{"op", "set"}, {"path", path}, {"value", std::move(value)}, {"requestId", 2}}));
    return readUntil(ui, [](const agent::JSONValue& m) { return text(m, "op") == "setAck"; });
}

// The stand-in audio server in `dir` (without PipeWire) with one simulated microphone playing a
// sine, the plug-ins of the build loaded.
inline ChildProcess startSimulatedMicrophoneServer(const std::filesystem::path& dir, const std::string& micUid,
                                                   const std::string& pluginFolder) {
    std::ofstream(dir / "server.json") << R"({"driverBufferFrameSize": 512, "devices": [
        {"type": "microphone", "uid": ")" << micUid << R"(", "name": "VESK Tarsel K4", "channels": 1,
         "sampleRates": [44100, 48000], "nominalSampleRate": 48000, "bufferFrameSize": 512,
         "source": {"type": "sine", "frequency": 440}}]})";
    return ChildProcess(binaryDir() / "bin" / "vesk_audio_server",
                        {"--no-pipewire", "--folder", (dir / "srv").string(), "--plugins", pluginFolder, "--config",
                         (dir / "server.json").string(), "--state", (dir / "server-state").string()},
                        dir / "server.log");
}

}  // namespace vesk::test
