// The microphone-test tap across its threads: an audio thread that never stops feeding, takes
// started and stopped under it, the status read meanwhile, and the writer's final drain.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MicTestTap.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every take's "meta.json" names exactly the frames its raw file holds, and the file holds them
// in the order the audio thread delivered them, however the stop falls against a block copy.
TEST(MicTestTapConcurrency, MetaAndRawFileAgreeWhenStoppedUnderLoad)
{
    TempDir dir{"vesk-tapc"};
    MicTestTap tap((dir / "raw").string());
    std::atomic<bool> quit{false};
    std::thread audio([&] {
        std::vector<float> block(2 * 64);
        float next = 0;
        while (!quit.load()) {
            for (auto& s : block) {
                s = next;
                next = next == 65535.0f ? 0.0f : next + 1.0f;
            }
            tap.onProcessBlock(block.data(), 64, 2);
            std::this_thread::sleep_for(50us);
        }
    });
    std::thread status([&] {
        while (!quit.load()) {
            (void)tap.statusJson();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int take = 0; take < 30; ++take) {
        const std::string id = "load" + std::to_string(take);
        std::string error;
        ASSERT_TRUE(tap.startCapture(48000, 2, 15000, id, error)) << error;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 300 * (take % 7)));
        tap.requestStop();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (tap.state() != MicTestTap::Idle && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(tap.state(), MicTestTap::Idle);
        std::ifstream metaFile(dir / "raw" / id / "meta.json");
        const json meta = json::parse(metaFile);
        const auto frames = meta["frames"].get<std::uint64_t>();
        ASSERT_EQ(fs::file_size(dir / "raw" / id / "pre_f32.raw"), frames * 8) << id;
        std::vector<float> raw(frames * 2);
        std::ifstream(dir / "raw" / id / "pre_f32.raw", std::ios::binary)
            .read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 4));
        if (meta["dropped"] != 0)
            continue;  // a whole block was left out: the order check does not apply
        for (std::size_t i = 1; i < raw.size(); ++i)
            ASSERT_EQ(raw[i], raw[i - 1] == 65535.0f ? 0.0f : raw[i - 1] + 1.0f) << id << " at " << i;
    }
    quit.store(true);
    audio.join();
    status.join();
}

}  // namespace
}  // namespace vesk::test
