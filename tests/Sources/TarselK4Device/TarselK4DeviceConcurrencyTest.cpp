/*
 * Takes reference answers from one thread that calls the adapter with a null runtime, then has
 * eight threads repeat those calls through the plug-in's one shared runtime and counts the answers
 * that differ. The inputs and references are captured by reference and only read; the threads
 * share two atomic counters.
 */
#include "TarselK4Fixture.h"

#include <atomic>
#include <thread>

namespace vesk::test {
namespace {

using agent::JSONValue;
namespace Adapter = agent::MacDeviceRuntimeAdapter;

// The runtime is called from the main thread, the store-mutating thread and the agent's queues at
// once; every answer must be the one a lone caller gets.
TEST(TarselK4DeviceConcurrency, ManyThreadsCallTheRuntimeAtOnce) {
    auto& p = TarselK4Plugin::shared();
    ASSERT_TRUE(p.loaded);
    const agent::MacDeviceRuntime* runtime = p.loaded->runtime.get();
    const std::string config = p.defaultConfig();
    const auto store = Adapter::makeInitialStore(nullptr, p.module);
    const JSONValue snapshot = store->persistedSnapshot();
    const auto [id, profile] = store->activeProfileSnapshot();
    const JSONValue normalized = Adapter::normalizeLoadedSnapshot(snapshot, nullptr);
    const auto leaves = Adapter::bridgeLeaves(nullptr, id, *profile);
    const auto profiles = profilesInOrder(*store);

    constexpr int threads = 8;
    constexpr int rounds = 40;
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Start gate: each thread counts itself in and spins until all eight have, so the
            // first ones cannot finish their rounds before the last is created.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r) {
                // In round 0 threads 0 to 7 take cases 0, 1, 2, 3, 0, 1, 2, 3; over 40 rounds each
                // thread takes each case ten times.
                switch ((t + r) % 4) {
                case 0: {
                    const auto fresh = Adapter::makeInitialStore(runtime, p.module);
                    if (profilesInOrder(*fresh) != profiles) wrong.fetch_add(1);
                    break;
                }
                case 1:
                    if (Adapter::normalizeLoadedSnapshot(snapshot, runtime) != normalized) wrong.fetch_add(1);
                    break;
                case 2:
                    if (Adapter::prepareSnapshotForStorage(snapshot, runtime) != normalized) wrong.fetch_add(1);
                    break;
                default:
                    if (Adapter::bridgeLeaves(runtime, id, *profile) != leaves) wrong.fetch_add(1);
                    break;
                }
            }
        });
    }
    // The threads use this function's locals, so they must end before it returns.
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vesk::test
