// The real vesk_engine under clumsy or hostile use of its socket and its renders: a client that
// stops reading, a parameter tree pushed to its limit, many renders in a row.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "EngineHarness.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

json request(const std::string& op, const std::string& path, const json& value = nullptr)
{
    json message = {{"type", "request"}, {"op", op}, {"path", path}, {"requestId", op + ":" + path}};
    if (!value.is_null())
        message["params"] = {{"value", value}};
    return message;
}

std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Sends requests whose answers are about 200 kB each, many more than the socket and the outbox
// hold, and reads none of them.
void floodWithoutReading(ControlClient& client)
{
    auto set = client.request(request("set", "blob", std::string(100000, 'x')));
    ASSERT_TRUE(set);
    ASSERT_TRUE((*set).contains("result")) << set->dump().substr(0, 200);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(client.send(request("get", "blob")));
}

TEST(EngineLoad, AClientThatStopsReadingHoldsNeitherTheLoopNorTheStop)
{
    TempDir dir("vesk-load");
    const std::string path = (dir / "engine.sock").string();
    // The debug line comes after every 20th turn of the 50 ms loop: its rhythm shows on stderr.
    EngineProcess engine(dir, {.args = {"--bridge-socket", path}, .termBlocked = false,
                               .extraEnv = {"VESK_ENGINE_DEBUG=1"}});
    ASSERT_TRUE(engine.waitForOut("[engine] 控制 Bridge 监听"));
    ASSERT_TRUE(engine.waitForErr("[dbg]"));

    {
        ControlClient client;
        ASSERT_TRUE(client.connect(path));
        ASSERT_TRUE(client.establish());
        floodWithoutReading(client);
        // Watch the loop for longer than the engine waits for a silent peer.
        std::vector<Clock::time_point> lines;
        std::size_t seen = countOf(engine.err(), "[dbg]");
        const auto end = Clock::now() + 4500ms;
        while (Clock::now() < end) {
            const std::size_t now = countOf(engine.err(), "[dbg]");
            for (; seen < now; ++seen)
                lines.push_back(Clock::now());
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(lines.size(), 3u) << engine.err();
        std::chrono::milliseconds longest{0};
        for (std::size_t i = 1; i < lines.size(); ++i)
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(lines[i] - lines[i - 1]));
        // Twenty turns take 1 s; a loop that waited on the socket would show the 2 s it waits.
        EXPECT_LT(longest, 1900ms) << "the 50 ms loop stalled behind a client that does not read";
    }

    // Stopped while a client is stalled, the engine ends within a second.
    ControlClient client;
    ASSERT_TRUE(client.connect(path));
    ASSERT_TRUE(client.establish());
    floodWithoutReading(client);
    std::this_thread::sleep_for(300ms);
    const auto sent = Clock::now();
    engine.signal(SIGTERM);
    const auto status = engine.waitExit(10s);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer alone takes about a second to end a process, stalled client or not.
    EXPECT_LT(took, 2500ms);
#else
    EXPECT_LT(took, 1000ms);
#endif
}

TEST(EngineLoad, TheParameterTreeStopsAtItsLimitAndStaysFast)
{
    TempDir dir("vesk-load");
    RunningEngine engine(dir);
    ControlClient client;
    ASSERT_TRUE(client.connect(engine.socketPath));
    ASSERT_TRUE(client.establish());
    ASSERT_TRUE(client.request(request("set", "compressor/enable", 1)));

    const std::string chunk(100000, 'v');
    int stored = 0;
    json refused;
    for (int i = 0; i < 40 && refused.is_null(); ++i) {
        const auto answer = client.request(request("set", "blob" + std::to_string(i), chunk));
        ASSERT_TRUE(answer);
        if ((*answer).contains("error"))
            refused = (*answer)["error"];
        else
            ++stored;
    }
    ASSERT_FALSE(refused.is_null()) << "forty values of 100 kB were all taken";
    EXPECT_EQ(refused["code"], "ERR_APPLY_FAILED");
    EXPECT_NE(refused["message"].get<std::string>().find("parameter tree full"), std::string::npos) << refused;
    EXPECT_GE(stored, 5);

    // The refused value is not there, the others are, and the chain still takes changes quickly.
    const auto missing = client.request(request("get", "blob" + std::to_string(stored)));
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["error"]["code"], "ERR_BAD_PATH");
    const auto kept = client.request(request("get", "blob0"));
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["result"]["value"], chunk);
    const auto start = Clock::now();
    constexpr int kChanges = 20;
    for (int i = 0; i < kChanges; ++i) {
        const auto answer = client.request(request("set", "compressor/ratio", 2 + i % 3));
        ASSERT_TRUE(answer);
        EXPECT_TRUE((*answer).contains("result")) << answer->dump();
    }
    const auto each = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start) / kChanges;
    EXPECT_LT(each, 250ms) << "a one-leaf change with a full tree";
    // The engine is alive and its loop still sends.
    bool event = false;
    for (int i = 0; i < 50 && !event; ++i) {
        const auto message = client.read(2s);
        event = message && (*message)["type"] == "event";
    }
    EXPECT_TRUE(event);
}

[[maybe_unused]] long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(EngineLoad, RendersGiveTheirMemoryBack)
{
#if defined(VESK_SANITIZED)
    GTEST_SKIP() << "a sanitiser's allocator keeps freed memory on purpose; run this in a plain build";
#else
    TempDir dir("vesk-load");
    // Four takes of fifteen seconds (the longest) at 44.1 kHz: each render resamples one and runs
    // the chain.
    const fs::path rawRoot = dir / ".local" / "share" / "VeskStudio" / "mictest";
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> take(44100 * 15 * 2);
    for (float& s : take)
        s = noise(rng);
    const std::vector<std::string> ids = {"t0", "t1", "t2", "t3"};
    for (const auto& id : ids) {
        fs::create_directories(rawRoot / id);
        std::ofstream(rawRoot / id / "pre_f32.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(take.data()), static_cast<std::streamsize>(take.size() * 4));
    }

    RunningEngine engine(dir);
    ControlClient client;
    ASSERT_TRUE(client.connect(engine.socketPath));
    ASSERT_TRUE(client.establish());
    for (const char* stage : {"Rnnoise/enable", "compressor/enable", "limiter/enable", "EqChain/enable"})
        ASSERT_TRUE(client.request(request("set", stage, 1)));
    std::this_thread::sleep_for(500ms);
    const long startKb = residentKb(engine.process.pid());
    ASSERT_GT(startKb, 0);

    // Fifty renders, four at a time, each of a different take and file so none cancels another.
    int rendered = 0;
    for (int round = 0; rendered < 50; ++round) {
        int asked = 0;
        for (const auto& id : ids) {
            if (rendered + asked == 50)
                break;
            const json value = {{"captureId", id}, {"file", "b" + std::to_string(round % 3) + ".wav"},
                                {"fs", 44100}, {"ch", 2}};
            const auto answer = client.request(request("set", "micTest/render", value));
            ASSERT_TRUE(answer) << engine.process.err();
            ASSERT_TRUE((*answer).contains("result")) << answer->dump();
            ++asked;
        }
        for (int done = 0; done < asked;) {
            const auto message = client.read(60s);
            ASSERT_TRUE(message) << "no render event";
            if ((*message)["type"] == "event" && (*message)["name"] == "micTestRendered") {
                EXPECT_EQ((*message)["payload"]["ok"], true) << message->dump();
                ++done;
            }
        }
        rendered += asked;
    }
    std::this_thread::sleep_for(500ms);
    const long endKb = residentKb(engine.process.pid());
    std::printf("resident size: %ld kB at start, %ld kB after 50 renders\n", startKb, endKb);
    // One render holds about 30 MB at its peak; four at a time held over 25 MB after they ended.
    EXPECT_LT(endKb, startKb + 10 * 1024) << "an idle engine keeps what its renders allocated";
#endif
}

}  // namespace
}  // namespace vesk::test
