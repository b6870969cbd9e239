// VeskStudio started as desktops start programs, with a soft limit of 1024 open files, while a
// local program holds 1800 connections to its WebSocket, each upgraded from the page's Origin and
// having sent one message that is no hello, renewed when closed. The user still gets the page and
// logs in, every change acknowledged survives a quit during the crowd, and an engine that dies
// during it is replaced.
#include "AppRunSupport.h"
#include "ConnectionCrowd.h"
#include "HeadlessAppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::agent::testing::WsClient;
using vesk::test::ChildProcess;
using vesk::test::readUntil;
using vesk::test::text;

namespace {

constexpr const char* kMicUid = "SimUSB:Crowd:0";
constexpr int kCrowd = 1800;

std::uint16_t portOf(const std::string& httpBase) {
    return static_cast<std::uint16_t>(std::stoi(httpBase.substr(httpBase.rfind(':') + 1)));
}

// One request and its acknowledgement from the logged-in interface; false when refused or none came.
bool acknowledged(WsClient& ui, JSONValue::Object request) {
    request.insert_or_assign("requestId", 7);
    ui.sendJSON(JSONValue(std::move(request)));
    const auto ack = readUntil(ui, [](const JSONValue& m) { return text(m, "op") == "setAck"; }, 10s);
    return ack && ack->valueAtPath("ok") == JSONValue(true);
}

// The page, then a login from the page's Origin: within a second, or not.
bool pageAndLoginWithinASecond(std::uint16_t httpPort, std::uint16_t wsPort, const std::string& token) {
    const auto start = std::chrono::steady_clock::now();
    if (vesk::agent::testing::getPage(httpPort, 1s) != "HTTP/1.1 200 OK") return false;
    WsClient client(wsPort, "http://127.0.0.1:" + std::to_string(httpPort), 1s);
    if (!client.ok()) return false;
    client.sendJSON(vesk::agent::testing::hello(JSONValue(token)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 1s - std::chrono::steady_clock::now());
    return left > 0ms && vesk::agent::testing::isHelloAck(client.readJSON(left)) &&
           std::chrono::steady_clock::now() - start <= 1s;
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(AppConnectionCrowd, LoginsSavesAndTheEngineHoldWhileLocalConnectionsWouldTakeEveryDescriptor) {
    // The crowd's own descriptors.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kCrowd + 512) GTEST_SKIP() << "hard open-file limit " << own.rlim_max;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    // With a hard limit above it the application raises its own; at a hard limit of 1024 it keeps
    // its connections within that.
    for (const char* limit : {"1024:8192", "1024:1024"}) {
        SCOPED_TRACE(std::string("open files ") + limit);
        vesk::test::app::Desktop desk(kMicUid);
        ASSERT_TRUE(desk.startServer());
        auto launch = [&](const std::string& name) {
            return std::make_unique<ChildProcess>(
                "/usr/bin/prlimit",
                std::vector<std::string>{std::string("--nofile=") + limit, "--",
                                         (vesk::test::binaryDir() / "bin" / "VeskStudio").string(), "--headless"},
                desk.dir / (name + ".log"));
        };
        auto app = launch("app-1");
        ASSERT_TRUE(app->waitForOutput("VeskStudio interface: ", 60s)) << app->output();
        const auto endpoint = desk.endpoint();
        ASSERT_TRUE(endpoint);
        const std::uint16_t httpPort = portOf(endpoint->httpBase());
        const std::uint16_t wsPort = endpoint->wsPort();
        const std::string origin = "http://127.0.0.1:" + std::to_string(httpPort);
        std::string profile;
        {
            WsClient ui(wsPort, origin);
            const auto active = vesk::test::logInAndSync(ui, endpoint->token());
            ASSERT_TRUE(active);
            profile = *active;
        }
        ASSERT_TRUE(vesk::test::eventually([&] { return !desk.engines().empty(); }, 60s)) << "no engine started";
        const std::string trimPath = "/profiles/" + profile + "/limiter/output_trim_db";

        {
            vesk::agent::testing::Crowd crowd(wsPort, kCrowd, vesk::agent::testing::pageUpgrade(httpPort), "", 1s, 60s,
                                              vesk::agent::testing::notAHello);
            std::this_thread::sleep_for(2s);  // every member connected and has said its "x"
            const auto running = desk.engines();
            EXPECT_FALSE(running.empty()) << "no engine runs in the crowd";
            const pid_t killed = running.empty() ? -1 : running.front();
            if (killed > 0) ::kill(killed, SIGKILL);

            int inTime = 0;
            for (int round = 0; round < 20; ++round) {
                inTime += pageAndLoginWithinASecond(httpPort, wsPort, endpoint->token());
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_GE(inTime, 19) << "pages and logins within a second, of 20";
            EXPECT_TRUE(vesk::test::eventually(
                [&] {
                    const auto engines = desk.engines();
                    return !engines.empty() && engines.front() != killed;
                },
                30s))
                << "the engine killed during the crowd was not replaced";

            // Changes acknowledged during the crowd, then a quit during it.
            WsClient ui(wsPort, origin);
            ASSERT_TRUE(vesk::test::logInAndSync(ui, endpoint->token()));
            EXPECT_TRUE(acknowledged(ui, {{"op", "set"}, {"target", "apo"}, {"path", trimPath}, {"value", -7.5}}));
            EXPECT_TRUE(acknowledged(ui, {{"op", "addProfile"}, {"profile", "CrowdScene"}}));
            app->signal(SIGTERM);
            EXPECT_EQ(app->wait(30s), 0) << app->output();
            EXPECT_GT(crowd.renewed(), 0) << "the crowd was never closed";
        }

        const std::string log = readAll(desk.dir / "state" / "VeskStudio" / "log" / "vesk.log");
        EXPECT_EQ(log.find("Too many open files"), std::string::npos);
        EXPECT_EQ(log.find("NOT saved"), std::string::npos);

        auto again = launch("app-2");
        ASSERT_TRUE(again->waitForOutput("VeskStudio interface: ", 60s)) << again->output();
        const auto restarted = desk.endpoint();
        ASSERT_TRUE(restarted);
        WsClient ui(restarted->wsPort(), "http://127.0.0.1:" + std::to_string(portOf(restarted->httpBase())));
        ASSERT_TRUE(ui.ok());
        ui.sendJSON(vesk::agent::testing::hello(JSONValue(restarted->token())));
        ASSERT_TRUE(vesk::agent::testing::isHelloAck(ui.readJSON(10s)));
        ui.sendJSON(JSONValue(JSONValue::Object{{"op", "syncState"}, {"requestId", 1}}));
        const auto state = readUntil(ui, [](const JSONValue& m) { return text(m, "op") == "state"; });
        ASSERT_TRUE(state);
        EXPECT_EQ(state->valueAtPath("payload" + trimPath), std::optional<JSONValue>(JSONValue(-7.5)));
        EXPECT_TRUE(state->valueAtPath("payload/profiles/CrowdScene")) << "the scene added during the crowd is gone";
        again->signal(SIGTERM);
        EXPECT_EQ(again->wait(30s), 0);
    }
}
