// Local programs without the key logging in to VeskStudio in a loop, as any local user can over
// loopback: the log folder must not grow with their attempts, and the user must still log in
// and have a change acknowledged, with the user's own lines in the log between theirs.
#include "AppRunSupport.h"
#include "HeadlessAppTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::agent::testing::WsClient;
using vesk::test::text;

namespace {

std::uintmax_t folderBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) total += entry.file_size(error);
    }
    return total;
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

std::string randomKey(std::mt19937_64& random) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string key;
    for (int i = 0; i < 36; ++i) key.push_back(i == 8 || i == 13 || i == 18 || i == 23 ? '-' : hex[random() % 16]);
    return key;
}

}  // namespace

TEST(AppLogFloodIntegration, WrongKeyLoginLoopsNeitherFillTheLogFolderNorKeepTheUserOut) {
    vesk::test::app::Desktop desktop("SimUSB:Flood:0");
    ASSERT_TRUE(desktop.startServer());
    const auto app = desktop.launch("app");
    ASSERT_TRUE(app->waitForOutput("VeskStudio interface: ", 60s)) << app->output();
    const auto endpoint = desktop.endpoint();
    ASSERT_TRUE(endpoint);
    const fs::path logFolder = desktop.dir / "state" / "VeskStudio" / "log";

    // The user is in before the loops start, and the log has settled from the start-up.
    {
        WsClient ui(endpoint->wsPort());
        ASSERT_TRUE(vesk::test::logInAndSync(ui, endpoint->token()));
    }
    std::this_thread::sleep_for(2s);
    const auto bytesBefore = folderBytes(logFolder);

    // Two programs, each logging in with a fresh random key as fast as the agent answers.
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::vector<std::thread> loops;
    for (int n = 0; n < 2; ++n) {
        loops.emplace_back([&, n] {
            std::mt19937_64 random(static_cast<std::uint64_t>(n) + 1);
            while (!stop.load()) {
                WsClient intruder(endpoint->wsPort(), std::nullopt, 2s);
                if (!intruder.ok()) continue;
                intruder.sendJSON(vesk::agent::testing::hello(JSONValue(randomKey(random))));
                if (vesk::agent::testing::isRefusal(intruder.readJSON(2s))) ++refused;
            }
        });
    }

    // The user logs in again and again meanwhile, each time with a change acknowledged.
    const auto started = std::chrono::steady_clock::now();
    int logins = 0;
    int failures = 0;
    std::string failed;
    while (std::chrono::steady_clock::now() - started < 45s) {
        const auto attempt = std::chrono::steady_clock::now();
        WsClient ui(endpoint->wsPort());
        const auto profile = vesk::test::logInAndSync(ui, endpoint->token());
        const auto ack = profile ? vesk::test::setAndAck(ui, "/profiles/" + *profile + "/limiter/output_trim_db",
                                                         JSONValue(-0.5 * (logins % 4)))
                                 : std::nullopt;
        const auto took = std::chrono::steady_clock::now() - attempt;
        ++logins;
        if (!ack || ack->valueAtPath("ok") != JSONValue(true) || took > 5s) {
            ++failures;
            failed += "login " + std::to_string(logins) + ": " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms\n";
        }
        std::this_thread::sleep_for(2s);
    }
    stop = true;
    for (auto& loop : loops) loop.join();
    std::this_thread::sleep_for(1s);  // the log queue writes what it has

    const auto grown = folderBytes(logFolder) - bytesBefore;
    std::cout << refused.load() << " refused logins in 45 s; the log folder grew by " << grown << " bytes\n";
    // Enough attempts that a line each would be seen: at least a line's 60 bytes each, in all.
    ASSERT_GE(refused.load(), 2000) << "the loops hardly ran";
    EXPECT_LE(grown, 5u * 1000 * 1000);
    // Their share does not grow with their attempts: a few summary lines, not one each.
    EXPECT_LT(grown, 64u * 1024) << "the log grows with the attempts";
    EXPECT_EQ(failures, 0) << failed;
    EXPECT_GE(logins, 10);

    std::ifstream in(logFolder / "vesk.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LE(occurrences(log, "WS 鉴权失败"), 4u);
    // Every login of the user's is in the log, among the intruders' lines.
    EXPECT_GE(occurrences(log, "WS 鉴权成功"), static_cast<std::size_t>(logins + 1 - failures));

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->output();
}
