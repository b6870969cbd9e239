// State persistence figures, side by side in one run, each against the 300 ms debounce window
// that bounds how often a save runs:
//  - one save of a 20-profile device store after one slider change (journal, the changed profile
//    record, "state.json"; the other files already hold their text and are left alone);
//  - one save in which every profile changed, so every record is replaced;
//  - the part a mutating thread pays itself: rounding the snapshot for disk before it is queued.
#include "DefaultProfile.h"
#include "DeviceStateStore.h"
#include "JSONValue.h"
#include "Log.h"
#include "StatePersistence.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

namespace DP = vesk::agent::DefaultProfile;
using vesk::agent::DeviceStateStore;
using vesk::agent::JSONValue;
using vesk::agent::StatePersistence;

constexpr double kDebounceSeconds = 0.3;

// Twenty seeded profiles, each with three EQ profiles of seven bands, as a device store holds them.
const JSONValue& snapshot() {
    static const JSONValue value = [] {
        DP::Profiles legacy;
        for (int i = 0; i < 20; ++i) {
            JSONValue profile = DP::seed();
            for (const char* eq : {"preset-bass", "preset-voice", "custom"}) {
                profile = profile.settingAtPath(
                    JSONValue(JSONValue::Object{{"name", eq}, {"bands", DP::defEqBands()}}),
                    std::string("/EqChain/eqProfiles/") + eq);
            }
            // Built by append: GCC 12 warns falsely on "literal" + std::to_string here.
            const std::string number = std::to_string(i);
            std::string name = "Profile ";
            name.append(number);
            std::string id = "p";
            id.append(number);
            profile = profile.settingAtPath(JSONValue(name), "/name");
            legacy.emplace(id, profile);
        }
        auto migrated = DP::migrateProfiles(legacy, {}, "p0");
        DeviceStateStore store(migrated.profiles, migrated.order, migrated.activeProfile);
        return DP::normalizeSnapshot(store.persistedSnapshot());
    }();
    return value;
}

struct Folder {
    Folder() {
        char pattern[] = "/tmp/vesk-state-bench-XXXXXX";
        path = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp/vesk-state-bench";
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

std::size_t filesUnder(const std::filesystem::path& root) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) count += entry.is_regular_file();
    return count;
}

std::size_t savedFiles = 0;

// Saves alternate between two snapshots: in the first case they differ in one value of one
// profile, in the second in one value of every profile.
void saveAlternating(benchmark::State& state, bool everyProfile) {
    Folder folder;
    StatePersistence persistence(folder.path / "TarselK4/local-default/state.json", kDebounceSeconds, std::nullopt,
                                 "TarselK4", "local-default", "state.json");
    JSONValue variants[2] = {snapshot(), snapshot()};
    const auto& profiles = *snapshot().valueAtPath("/root/profiles")->objectIf();
    for (const auto& [id, profile] : profiles) {
        variants[1] = variants[1].settingAtPath(JSONValue(-47.5), "/root/profiles/" + id + "/noise_gate/threshold");
        if (!everyProfile) break;
    }
    bool ok = persistence.writeSplitSnapshot(variants[0]);
    std::size_t round = 0;
    for (auto _ : state) ok = persistence.writeSplitSnapshot(variants[++round % 2]) && ok;
    if (!ok) state.SkipWithError("a state file could not be written");
    savedFiles = filesUnder(folder.path);
}

void StateSaveAfterOneChange(benchmark::State& state) { saveAlternating(state, false); }
void StateSaveEveryProfileChanged(benchmark::State& state) { saveAlternating(state, true); }

void StateRoundingOnTheCaller(benchmark::State& state) {
    const JSONValue& value = snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(StatePersistence::normalizeForDisk(value));
}

BENCHMARK(StateSaveAfterOneChange)->Unit(benchmark::kMillisecond);
BENCHMARK(StateSaveEveryProfileChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(StateRoundingOnTheCaller)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the figures computed from it.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                seconds_[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto report = [&](const char* name, const char* what) {
            const auto found = seconds_.find(name);
            if (found == seconds_.end()) return;
            std::printf("state-persistence: one save of a 20-profile store (%zu files), %s: %.2f ms against the "
                        "%.0f ms debounce window: ratio %.4f\n",
                        savedFiles, what, found->second * 1e3, kDebounceSeconds * 1e3, found->second / kDebounceSeconds);
        };
        report("StateSaveAfterOneChange", "one profile changed");
        report("StateSaveEveryProfileChanged", "every profile changed");
        const auto rounding = seconds_.find("StateRoundingOnTheCaller");
        if (rounding != seconds_.end()) {
            std::printf("state-persistence: rounding on the mutating thread %.1f us = ratio %.5f of the window\n",
                        rounding->second * 1e6, rounding->second / kDebounceSeconds);
        }
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    vesk::agent::Log::setFileLoggingEnabled(false);
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
