// The router on its WebSocket queue while the agent service updates devices, engine status, page
// and hooks from its own threads and the application writes the stores. Run under ThreadSanitizer.
#include "AgentRouterFixture.h"

#include <atomic>
#include <set>
#include <thread>

using namespace vesk::agent;
using namespace vesk::agent::test;

// The test's own thread stands in for the WebSocket queue and sends the requests, while two other
// threads keep changing the router and both stores until the last one is answered. Interleavings
// differ from run to run, so replies are checked only for what must hold in every order; the exact
// reply lists are left to the single-threaded tests.
TEST(AgentRouterConcurrency, RequestsFlowWhileTheServiceUpdatesTheRouter) {
    RouterFixture f;
    // With 11 requests in the list, 1500 sends make 136 full rounds and four more, so each request
    // meets many different moments of the other threads.
    constexpr int kRequests = 1500;
    const std::vector<std::string> requests = {
        R"({"op":"uiReady","deviceId":"b"})",
        R"({"op":"uiReady","page":"shell"})",
        R"({"op":"set","path":"/profiles/P1/limiter/ceiling_dbFs","value":-2,"target":"apo"})",
        R"({"op":"setBatch","target":"apo","args":{"changes":[{"path":"/profiles/P1/EqChain/activeEqProfileId","value":"E3"}]}})",
        R"({"op":"addProfile","profile":"Temp"})",
        R"({"op":"deleteProfile","profile":"Temp"})",
        R"({"op":"setProfile","profile":"P2"})",
        R"({"op":"set","page":"shell","path":"/activeProfile","value":"M1"})",
        R"({"op":"openDevice","deviceId":"a"})",
        R"({"op":"micTest","action":"status"})",
        R"({"op":"syncState"})",
    };
    // Every id a reply may carry: dev1 and dev2 from the fixture, a and b from the service thread,
    // and the device key k4, because the service also publishes an empty device list.
    const std::set<std::string> deviceIds = {"dev1", "dev2", "a", "b", "k4"};
    const std::set<std::string> statuses = {"starting", "online", "offline"};

    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0};
    std::atomic<int> badReplies{0};

    // The agent service: device scans, engine status, page flag, hooks replaced while in use.
    std::thread service([&] {
        const JSONValue a = json(R"({"deviceId":"a","deviceKey":"k4","routePath":"/k4/index.html"})");
        const JSONValue b = json(R"({"deviceId":"b","deviceKey":"k4"})");
        const char* const cycle[] = {"starting", "online", "offline"};
        for (int i = 0; !stop.load(); ++i) {
            switch (i % 4) {
                // Of the steps that land here, i = 0, 8, 16 empty the list and i = 4, 12, 20 fill
                // it, so requests also run with no device at all.
                case 0: f.router.updateDevices(i % 8 == 0 ? std::vector<JSONValue>{} : std::vector<JSONValue>{a, b}); break;
                // Steps 1, 5 and 9 give i % 3 = 1, 2 and 0, so all three statuses come round
                // although only every fourth step lands here.
                case 1: f.router.setEngineStatus(cycle[i % 3]); break;
                case 2: f.router.setOnDevicePage(i % 3 == 0); break;
                default:
                    // This replaces the fixture's hook, which counts in a plain int; the new one
                    // counts in an atomic.
                    f.router.setOnActiveProfileChanged([&] { pushes.fetch_add(1); });
                    f.router.setOnMicTest([](const std::string&, const JSONValue&) { return JSONValue(JSONValue::Object{}); });
            }
            // The pushes the service builds on its own threads.
            const JSONValue list = f.router.deviceListEnvelope();
            std::set<std::string> seen;
            for (const auto& device : *list.valueAtPath("devices")->arrayIf()) seen.insert(text(device, "engineStatus"));
            if (seen.size() > 1) badReplies.fetch_add(1);  // one envelope, one status
            if (!deviceIds.count(text(f.router.eventEnvelope("deviceStatus", JSONValue(1)), "deviceId"))) {
                badReplies.fetch_add(1);
            }
            (void)f.router.isOnDevicePage();
            (void)f.router.deviceKey();
        }
    });
    // The application and the engine bridge on the stores.
    std::thread application([&] {
        for (int i = 0; !stop.load(); ++i) {
            f.store->set("/global/language", JSONValue(i % 2 ? "en" : "zh"));
            (void)f.store->activeProfileSnapshot();
            f.shell->setActiveProfile(i % 2 ? "M1" : "M2");
        }
    });

    for (int i = 0; i < kRequests; ++i) {
        const auto replies = f.send(requests[static_cast<std::size_t>(i) % requests.size()]);
        for (const auto& reply : replies) {
            const auto id = reply.valueAtPath("deviceId");
            if (id && !deviceIds.count(text(reply, "deviceId"))) badReplies.fetch_add(1);
            if (text(reply, "op") == "activeDevice" && !statuses.count(text(reply, "/device/engineStatus"))) {
                badReplies.fetch_add(1);
            }
        }
    }
    // Both loops end only on this flag, so it must be set before the joins or they would never
    // return.
    stop = true;
    service.join();
    application.join();

    EXPECT_EQ(badReplies.load(), 0);
    // Pushes made before the service first replaced the hook went to the fixture's counter, so the
    // two are added.
    EXPECT_GT(pushes.load() + f.activeProfileChanged, 0);
    // The stores kept their invariants: every listed profile exists.
    for (const auto& id : f.store->profileOrder()) EXPECT_TRUE(f.store->get("/profiles/" + id)) << id;
}
