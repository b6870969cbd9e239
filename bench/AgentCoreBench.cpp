// Agent core figures, side by side in one run:
//  - parse + compact text of a 20-profile snapshot, against the platform JSON library's own
//    parse + dump of the same text (goal: ratio at most 1.5);
//  - one store set on a 20-profile store, with a mutation hook that takes the persisted snapshot
//    as persistence does (goal: under 1 % of the 60 ms coalescing window, i.e. 600 us);
//  - one setBatch of 20,000 new keys on that store, against 20 batches of 1,000 (goal: ratio at
//    most 1.5, i.e. linear in the number of keys).
#include "DefaultProfile.h"
#include "DeviceStateStore.h"
#include "JSONValue.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

namespace DP = vesk::agent::DefaultProfile;
using vesk::agent::DeviceStateStore;
using vesk::agent::JSONValue;

// Twenty seeded profiles, each with three EQ profiles of seven bands, as a device store holds them.
std::unique_ptr<DeviceStateStore> makeStore() {
    DP::Profiles legacy;
    for (int i = 0; i < 20; ++i) {
        JSONValue profile = DP::seed();
        for (const char* eq : {"preset-bass", "preset-voice", "custom"}) {
            profile = profile.settingAtPath(JSONValue(JSONValue::Object{{"name", eq}, {"bands", DP::defEqBands()}}),
                                            std::string("/EqChain/eqProfiles/") + eq);
        }
        const std::string number = std::to_string(i);
        std::string name = "Profile ";
        name += number;
        std::string id = "p";
        id += number;
        profile = profile.settingAtPath(JSONValue(name), "/name");
        legacy.emplace(id, profile);
    }
    auto migrated = DP::migrateProfiles(legacy, {}, "p0");
    return std::make_unique<DeviceStateStore>(migrated.profiles, migrated.order, migrated.activeProfile);
}

const std::string& snapshotText() {
    static const std::string text = makeStore()->persistedSnapshot().jsonString();
    return text;
}

void JSONValueParseAndText(benchmark::State& state) {
    const std::string& text = snapshotText();
    for (auto _ : state) {
        auto value = JSONValue::parse(text);
        std::string out = value->jsonString();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void NlohmannParseAndDump(benchmark::State& state) {
    const std::string& text = snapshotText();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void StoreSetWithSnapshotHook(benchmark::State& state) {
    auto store = makeStore();
    const std::string path = "/profiles/" + store->activeProfile() + "/noise_gate/threshold_db";
    std::size_t sink = 0;
    store->setOnMutated([&] { sink += store->persistedSnapshot().type() == JSONValue::Type::object; });
    double value = -50;
    for (auto _ : state) {
        store->set(path, JSONValue(value));
        value = value < -10 ? value + 0.5 : -50;
    }
    benchmark::DoNotOptimize(sink);
}

// `batches` setBatch calls of `keys` new keys each, on a fresh 20-profile store per iteration,
// with the snapshot hook as above.
void StoreSetBatchOfNewKeys(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const int batches = static_cast<int>(state.range(1));
    std::vector<std::vector<vesk::agent::Change>> prepared(static_cast<std::size_t>(batches));
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < keys; ++i) {
            const std::string key = std::to_string(b * keys + i);
            prepared[static_cast<std::size_t>(b)].push_back({"/profiles/p0/custom/key" + key, JSONValue(key)});
        }
    }
    std::size_t sink = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = makeStore();
        store->setOnMutated([&] { sink += store->persistedSnapshot().type() == JSONValue::Type::object; });
        auto changes = prepared;
        state.ResumeTiming();
        for (auto& batch : changes) store->setBatch(std::move(batch));
    }
    benchmark::DoNotOptimize(sink);
}

BENCHMARK(JSONValueParseAndText)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreSetBatchOfNewKeys)->Args({20000, 1})->Args({1000, 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(NlohmannParseAndDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreSetWithSnapshotHook)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the two figures computed from it.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the median stands for the benchmark.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                const std::string args = run.run_name.args.empty() ? std::string() : "/" + run.run_name.args;
                nanos_[run.run_name.function_name + args] = run.GetAdjustedRealTime() * 1000.0;  // reported in us
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ours = nanos_.find("JSONValueParseAndText");
        const auto theirs = nanos_.find("NlohmannParseAndDump");
        if (ours != nanos_.end() && theirs != nanos_.end() && theirs->second > 0) {
            std::printf("agent-core: snapshot of %zu bytes, parse + text %.1f us vs platform parse + dump %.1f us: "
                        "ratio %.2f (goal <= 1.5)\n",
                        snapshotText().size(), ours->second / 1000.0, theirs->second / 1000.0,
                        ours->second / theirs->second);
            printInterleavedRatio();
        }
        const auto set = nanos_.find("StoreSetWithSnapshotHook");
        if (set != nanos_.end()) {
            std::printf("agent-core: set with snapshot hook on a 20-profile store %.2f us = %.4f %% of the 60 ms "
                        "window (goal < 1 %%)\n",
                        set->second / 1000.0, set->second / 60e6 * 100.0);
        }
        const auto whole = nanos_.find("StoreSetBatchOfNewKeys/20000/1");
        const auto pieces = nanos_.find("StoreSetBatchOfNewKeys/1000/20");
        if (whole != nanos_.end() && pieces != nanos_.end() && pieces->second > 0) {
            std::printf("agent-core: setBatch of 20,000 new keys %.1f ms vs 20 x 1,000 keys %.1f ms: ratio %.2f "
                        "(goal <= 1.5)\n",
                        whole->second / 1e6, pieces->second / 1e6, whole->second / pieces->second);
        }
    }

private:
    // The two sides timed in alternation, so that a busy machine slows both alike.
    static void printInterleavedRatio() {
        const std::string& text = snapshotText();
        const auto timeOnce = [](auto&& work) {
            const auto start = std::chrono::steady_clock::now();
            work();
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        };
        std::vector<double> ours, theirs;
        for (int round = 0; round < 41; ++round) {
            ours.push_back(timeOnce([&] { benchmark::DoNotOptimize(JSONValue::parse(text)->jsonString()); }));
            theirs.push_back(timeOnce([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text).dump()); }));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        std::printf("agent-core: interleaved medians over 41 rounds: %.1f us vs %.1f us: ratio %.2f\n", ours[20],
                    theirs[20], ours[20] / theirs[20]);
    }

    std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
