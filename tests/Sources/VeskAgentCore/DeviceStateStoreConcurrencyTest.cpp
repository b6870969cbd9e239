#include "DeviceStateStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using vesk::agent::Change;
using vesk::agent::DeviceStateStore;
using vesk::agent::JSONValue;

// Many threads mutate and read one store while hooks read it back; every mutation must count
// exactly once, every batch must land whole, and (under ThreadSanitizer) nothing may race.
TEST(DeviceStateStoreConcurrency, ManyThreadsMutateAndReadConsistently) {
    constexpr int kWriters = 6;
    constexpr int kReaders = 3;
    constexpr int kRounds = 300;

    DeviceStateStore store({{"P", JSONValue(JSONValue::Object{{"APO", JSONValue::Object{{"enable", 1}}}})}}, {}, "");
    std::atomic<int> hooks{0};
    std::atomic<bool> tornBatch{false};
    store.setOnMutated([&] {
        ++hooks;
        // Persistence takes a snapshot in the hook; both members of every batch must agree.
        const JSONValue snapshot = store.persistedSnapshot();
        if (snapshot.valueAtPath("/root/pair/a") != snapshot.valueAtPath("/root/pair/b")) tornBatch = true;
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string base = "/profiles/P/w" + std::to_string(w);
            for (int i = 0; i < kRounds; ++i) {
                switch (i % 4) {
                    case 0: store.set(base + "/value", JSONValue(i)); break;
                    case 1:
                        // The pair is written as one step: readers never see the halves differ.
                        store.setBatch({Change{"/pair/a", JSONValue(w * 100000 + i)},
                                        Change{"/pair/b", JSONValue(w * 100000 + i)}});
                        break;
                    case 2: {
                        const std::string id = "Q" + std::to_string(w) + "-" + std::to_string(i);
                        ASSERT_TRUE(store.addProfile(id, JSONValue(i)));
                        ASSERT_TRUE(store.deleteProfile(id));
                        break;
                    }
                    default: ASSERT_TRUE(store.setActiveProfile("P"));
                }
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            std::int64_t lastRev = 0;
            while (!stop.load()) {
                const JSONValue state = store.fullState();
                const std::int64_t rev = static_cast<std::int64_t>(*state.valueAtPath("/rev")->asDouble());
                if (rev < lastRev) tornBatch = true;  // revisions never go back
                lastRev = rev;
                const auto snapshot = store.persistedSnapshot();
                if (snapshot.valueAtPath("/root/pair/a") != snapshot.valueAtPath("/root/pair/b")) tornBatch = true;
                (void)store.activeProfileSnapshot();
                (void)store.profileOrder();
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
    for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

    // Every round is one mutation, except add + delete, which are two.
    int expected = 0;
    for (int i = 0; i < kRounds; ++i) expected += i % 4 == 2 ? 2 : 1;
    expected *= kWriters;
    EXPECT_EQ(store.rev(), expected);
    EXPECT_EQ(hooks.load(), expected);
    EXPECT_FALSE(tornBatch.load());
    EXPECT_EQ(store.profileOrder(), std::vector<std::string>{"P"});
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_TRUE(store.get("/profiles/P/w" + std::to_string(w) + "/value")) << w;
    }
}
