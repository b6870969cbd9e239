// The audio-thread rule, measured: no process call of any registered processor touches the heap,
// over many blocks of varied sizes, right after creation and after every kind of update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "TestSignals.h"
#include "VeskDsp.h"

using namespace vesk::test;
using nlohmann::json;

namespace {

// Every id the registry answers to: the descriptor's ids and aliases, and the equaliser's two
// undocumented aliases.
std::vector<std::string> registryIds() {
    std::vector<std::string> ids = {"eq", "eqchain"};
    const json d = json::parse(VeskDsp_GetDescriptorJson());
    for (const auto& m : d["modules"]) {
        ids.push_back(m["id"]);
        for (const auto& alias : m.value("aliases", json::array())) ids.push_back(alias);
    }
    return ids;
}

const json& descriptorModule(const std::string& id) {
    static const json d = json::parse(VeskDsp_GetDescriptorJson());
    for (const auto& m : d["modules"]) {
        if (m["id"] == id) return m;
        for (const auto& alias : m.value("aliases", json::array())) {
            if (alias == id) return m;
        }
    }
    static const json eq = [] {
        for (const auto& m : d["modules"]) {
            if (m["id"] == "eq_chain") return m;
        }
        return json::object();
    }();
    return eq;
}

// Params that move every documented setting: where = 0 at its minimum, 1 at its maximum, 0.5
// half-way between default and maximum, with every flag flipped from its default.
json paramsAt(const std::string& id, double where) {
    json params = {{"enable", 1}};
    for (const auto& p : descriptorModule(id)["params"]) {
        const std::string key = p["key"];
        if (p["type"] == "float") {
            const double lo = p["min"], hi = p["max"], def = p["default"];
            params[key] = where == 0.5 ? (def + hi) / 2 : lo + (hi - lo) * where;
        } else if (p["type"] == "bool" && key != "enable") {
            params[key] = !p["default"].get<bool>();
        }
    }
    if (id.rfind("eq", 0) == 0) {
        static const char* types[] = {"peaking", "low_shelf", "high_shelf", "hpf", "lpf", "peaking", "hpf"};
        json bands = json::array();
        for (int b = 0; b < 7; ++b) {
            bands.push_back({{"enable", 1},
                             {"type", types[b]},
                             {"freq", 60.0 * (b + 1) * (1.0 + where)},
                             {"gainDb", 3.0 - b},
                             {"q", 0.5 + where},
                             {"order", 1 + (b + static_cast<int>(where * 2)) % 4}});
        }
        params["bands"] = bands;
    }
    return params;
}

std::size_t processManyBlocks(VeskDspProcessorHandle* h, std::vector<float>& signal, unsigned channels) {
    static const std::uint32_t sizes[] = {1, 17, 64, 128, 441, 480, 512, 1000, 1024, 2048, 4096, 4800, 8192, 9000};
    std::size_t offset = 0;
    const std::size_t frames = signal.size() / channels;
    AllocationScope scope;
    for (std::uint32_t n : sizes) {
        if (offset + n > frames) offset = 0;
        VeskDsp_ProcessInterleaved(h, signal.data() + offset * channels, n, channels);
        offset += n;
    }
    return scope.count();
}

}  // namespace

TEST(ProcessorRealtime, ProcessCallsNeverAllocate) {
    ASSERT_TRUE(allocationCountingAvailable());
    struct Format {
        int rate;
        unsigned channels;
    };
    for (const Format format : {Format{44100, 2}, Format{48000, 1}}) {
        const std::size_t frames = static_cast<std::size_t>(format.rate);
        std::vector<float> signal =
            interleave(mix(speechLike(frames, format.rate), pinkNoise(frames, 0.03)), format.channels);
        for (const auto& id : registryIds()) {
            SCOPED_TRACE(id + " at " + std::to_string(format.rate) + " Hz, " + std::to_string(format.channels) + " ch");
            VeskDspProcessorHandle* h =
                VeskDsp_CreateProcessor(id.c_str(), paramsAt(id, 0.5).dump().c_str(), format.rate,
                                        static_cast<int>(format.channels));
            if (h == nullptr) continue;  // a module not built yet
            EXPECT_EQ(processManyBlocks(h, signal, format.channels), 0u) << "after creation";
            // Updates run on the control thread; the blocks after them must still not allocate.
            for (double where : {0.0, 1.0, 0.5}) {
                VeskDsp_UpdateProcessorParams(h, paramsAt(id, where).dump().c_str());
                EXPECT_EQ(processManyBlocks(h, signal, format.channels), 0u) << "after update to " << where;
            }
            VeskDsp_UpdateProcessorParams(h, "{}");
            EXPECT_EQ(processManyBlocks(h, signal, format.channels), 0u) << "after update to defaults";
            VeskDsp_GetMetricsJson(h);
            VeskDsp_DestroyProcessor(h);
        }
    }
}
