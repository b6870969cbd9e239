// The application end to end, headless: the stand-in audio server with a simulated microphone and
// the virtual microphone, VeskStudio started as a user starts it, and the interface played by a
// WebSocket client holding the endpoint file's token.
#include "AppRunSupport.h"
#include "HeadlessAppTestSupport.h"
#include "CoreAudioDefaultInput.h"
#include "EndpointDiscovery.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::test::readUntil;
using vesk::test::text;
using vesk::app::CoreAudioDefaultInput;

namespace {

constexpr const char* kMicUid = "SimUSB:App:0";
constexpr const char* kVirtualMicUid = "VeskVirtualMic:0";

using vesk::test::eventually;
using vesk::test::app::virtualMicLevel;

}  // namespace

TEST(AppHeadlessIntegration, StartsTheEngineServesTheInterfaceAndRestoresTheDefaultInputAtQuit) {
    vesk::test::TempDir home("vesk-app-e2e");
    const fs::path dir = home.path();
    vesk::test::usePrivateHome(dir);
    setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
    unsetenv("VESK_ENGINE_SOCK");
    unsetenv("VESK_PLUGIN_ROOT");
    auto server = vesk::test::startSimulatedMicrophoneServer(dir, kMicUid, VESK_TEST_PLUGIN_FOLDER);
    ASSERT_TRUE(server.waitForOutput("serving", 30s)) << server.output();
    ASSERT_EQ(CoreAudioDefaultInput::currentDefaultInputUID(), std::optional<std::string>(kMicUid));

    vesk::test::ChildProcess app(vesk::test::binaryDir() / "bin" / "VeskStudio", {"--headless"}, dir / "app.log");
    ASSERT_TRUE(app.waitForOutput("VeskStudio interface: ", 60s)) << app.output();

    // The printed address carries the same port and token as the endpoint file.
    const auto endpoint = vesk::agent::EndpointDiscovery::read(dir / "data" / "VeskStudio" / "agent-endpoint.json");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->pid(), app.pid());
    const std::string printed = app.output();
    const std::string prefix = "VeskStudio interface: ";
    const auto at = printed.find(prefix);
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string url = printed.substr(at + prefix.size(), printed.find('\n', at) - at - prefix.size());
    EXPECT_EQ(url, endpoint->httpBase() + "/shell/index.html#veskWsPort=" + std::to_string(endpoint->wsPort()) +
                       "&veskToken=" + endpoint->token());
    EXPECT_EQ(endpoint->httpBase().rfind("http://127.0.0.1:", 0), 0u) << endpoint->httpBase();
    EXPECT_EQ(endpoint->token().size(), 36u);

    vesk::agent::testing::WsClient ui(endpoint->wsPort());
    const auto active = vesk::test::logInAndSync(ui, endpoint->token());
    ASSERT_TRUE(active) << "the interface logs in and sees the device's profiles";
    const std::string profile = *active;

    // While the engine runs the virtual microphone is the default input. The engine started for the
    // simulated microphone feeds it, and follows the interface: the limiter's output trim lowered
    // by 20 dB lowers what the virtual microphone gives by as much.
    const std::string socket = (dir / "run" / ("vesk_engine-" + std::to_string(app.pid()) + ".sock")).string();
    ASSERT_TRUE(eventually(
        [] { return CoreAudioDefaultInput::currentDefaultInputUID() == std::optional<std::string>(kVirtualMicUid); }, 60s))
        << app.output();
    EXPECT_TRUE(fs::exists(socket));
    const auto before = virtualMicLevel(dir / "before");
    ASSERT_TRUE(before && *before > -40) << "the virtual microphone is silent: " << before.value_or(-999);
    ui.sendJSON(JSONValue(JSONValue::Object{{"op", "set"},
                                            {"target", "apo"},
                                            {"path", "/profiles/" + profile + "/limiter/output_trim_db"},
                                            {"value", -20},
                                            {"requestId", 2}}));
    const auto ack = readUntil(ui, [](const JSONValue& m) { return text(m, "op") == "setAck"; });
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->valueAtPath("ok"), JSONValue(true));
    std::optional<double> after;
    EXPECT_TRUE(eventually(
        [&] {
            after = virtualMicLevel(dir / "after");
            return after && std::abs(*after - (*before - 20)) < 3;
        },
        30s))
        << "virtual microphone at " << *before << " dBFS, then " << after.value_or(-999)
        << " dBFS after a 20 dB trim";

    // Quitting puts back the previous default input, takes the engine down and withdraws the endpoint.
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.output();
    EXPECT_EQ(CoreAudioDefaultInput::currentDefaultInputUID(), std::optional<std::string>(kMicUid));
    EXPECT_FALSE(fs::exists(dir / "data" / "VeskStudio" / "agent-endpoint.json"));
    EXPECT_FALSE(fs::exists(socket)) << "the engine is still up";
    EXPECT_TRUE(fs::exists(dir / "data" / "VeskStudio" / "TarselK4" / "local-default" / "state.json"))
        << "the stores were not flushed at quit";
    if (::testing::Test::HasFailure()) {
        for (const char* log : {"vesk.log", "engine.log"}) {
            std::ifstream in(dir / "state" / "VeskStudio" / "log" / log);
            std::cout << "---- " << log << "\n" << in.rdbuf() << "\n";
        }
    }
}
