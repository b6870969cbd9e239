// The processor interface: registry ids and aliases, refusals, the parameter readers, the
// descriptor text and the neutral answers of every entry point.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "DspParams.h"
#include "VeskDsp.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct HandleDeleter {
    void operator()(VeskDspProcessorHandle* h) const { VeskDsp_DestroyProcessor(h); }
};
using Handle = std::unique_ptr<VeskDspProcessorHandle, HandleDeleter>;

// Owns the new processor; a refused request yields an empty handle, for which the deleter is not
// called.
Handle create(const char* id, const char* params = nullptr, int rate = 48000, int channels = 2) {
    return Handle(VeskDsp_CreateProcessor(id, params, rate, channels));
}

// Parsing copies the values, so the result stays valid whatever later happens to the returned
// text. Malformed text throws and fails the test.
json metricsOf(VeskDspProcessorHandle* h) { return json::parse(VeskDsp_GetMetricsJson(h)); }

// ordered_json keeps keys in the order they were written, which the structure test checks; plain
// json would sort them.
ordered_json descriptor() { return ordered_json::parse(VeskDsp_GetDescriptorJson()); }

}  // namespace

TEST(VeskDspRegistry, EveryIdAndAliasCreatesItsModule) {
    EXPECT_EQ(VeskDsp_GetApiVersion(), 1);
    std::vector<std::string> ids = {"eq", "eqchain"};  // accepted, though the descriptor lists neither
    const ordered_json d = descriptor();
    for (const auto& module : d["modules"]) {
        ids.push_back(module["id"].get<std::string>());
        for (const auto& alias : module.value("aliases", ordered_json::array())) ids.push_back(alias.get<std::string>());
    }
    // Two unlisted ids, ten module ids and one alias (ir_reverb).
    EXPECT_EQ(ids.size(), 13u);
    for (const auto& id : ids) {
        auto h = create(id.c_str(), "{}");
        EXPECT_NE(h, nullptr) << id;
    }
}

TEST(VeskDspRegistry, RefusesBadIdsAndFormats) {
    struct Case {
        const char* what;
        const char* id;
        int rate;
        int channels;
    };
    const Case cases[] = {
        {"capitalised id", "Limiter", 48000, 2}, {"unknown id", "APO", 48000, 2},   {"empty id", "", 48000, 2},
        {"null id", nullptr, 48000, 2},          {"rate 0", "eq", 0, 2},            {"rate below 8 kHz", "eq", 7999, 2},
        {"rate above 384 kHz", "eq", 384001, 2}, {"no channels", "eq", 48000, 0},  {"negative rate", "rnnoise", -48000, 1},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so an EINVAL left by the previous refusal cannot satisfy the
        // check below.
        errno = 0;
        EXPECT_EQ(VeskDsp_CreateProcessor(c.id, "{}", c.rate, c.channels), nullptr) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    // Both ends of the rate range are accepted; 7999 and 384001 above are the first values outside
    // it.
    for (int rate : {8000, 384000}) EXPECT_NE(create("rnnoise", "{}", rate, 1), nullptr) << rate;
}

TEST(VeskDspRegistry, MalformedParamsGiveDefaults) {
    // Covers text that does not parse and valid JSON that is not an object. The cast gives the
    // list one element type, which a bare nullptr would prevent.
    for (const char* params : {static_cast<const char*>(nullptr), "", "[1, 2]", "42", "{\"intensity\": 0.5", "nan",
                               "{\"intensity\": 0.5} // comment"}) {
        auto h = create("rnnoise", params, 48000, 1);
        ASSERT_NE(h, nullptr) << (params ? params : "null");
        const json m = metricsOf(h.get());
        // Two of the texts carry an intensity of 0.5, so a mix of 1.0 shows that nothing is
        // salvaged from a text that fails to parse.
        EXPECT_EQ(m["mix"].get<double>(), 1.0) << (params ? params : "null");
        EXPECT_EQ(m["enabled"].get<int>(), 1);
    }
}

TEST(VeskDspRegistry, FlagSpellings) {
    struct Case {
        const char* params;
        int enabled;
    };
    // The flag defaults to on, so a result of 1 cannot tell a value read as on from one that was
    // ignored. The Readers test separates the two with a fallback of 7.
    const Case cases[] = {{R"({"enable": 1.0})", 1},   {R"({"enable": "Off"})", 0}, {R"({"enable": "TRUE"})", 1},
                          {R"({"enable": false})", 0}, {R"({"enable": 0})", 0},     {R"({"enable": null})", 1},
                          {R"({"enable": "yes"})", 1}, {R"({"enable": -3})", 1},    {R"({"enable": [1]})", 1}};
    for (const auto& c : cases) {
        auto h = create("rnnoise", c.params, 48000, 1);
        EXPECT_EQ(metricsOf(h.get())["enabled"].get<int>(), c.enabled) << c.params;
    }
}

TEST(VeskDspParams, Readers) {
    const json p = json::parse(R"({
        "b_true": true, "b_false": false, "i_zero": 0, "i_neg": -5, "u_big": 18446744073709551615,
        "f_one": 1.0, "s_on": "On", "s_one": "1", "s_no": "no", "s_unit": "  -12.5dB", "s_word": "dB",
        "s_big": "1e39", "s_nan": "nan", "s_inf": "-inf", "big": 1e39, "null": null, "arr": [1], "obj": {}
    })");
    struct BoolCase {
        const char* key;
        int expected;
    };
    // The fallback of 7 is neither 0 nor 1, so it marks values that were not read as flags. The
    // float 1.0 is one of them, while any nonzero integer is on. Strings behave differently: "no"
    // and "  -12.5dB" give 0 rather than the fallback.
    const BoolCase bools[] = {{"b_true", 1}, {"b_false", 0}, {"i_zero", 0}, {"i_neg", 1}, {"u_big", 1},
                              {"f_one", 7},  {"s_on", 1},    {"s_one", 1},  {"s_no", 0},  {"s_unit", 0},
                              {"null", 7},   {"arr", 7},     {"obj", 7},    {"missing", 7}};
    for (const auto& c : bools) EXPECT_EQ(GetBoolInt(p, c.key, 7), c.expected) << c.key;
    // A document that is not an object has no keys to look up and gives the fallback.
    EXPECT_EQ(GetBoolInt(json::array(), "b_true", 7), 7);

    struct FloatCase {
        const char* key;
        float expected;
    };
    // A numeric string may have leading spaces and a trailing unit, so "  -12.5dB" reads as -12.5.
    // The fallback of 3 appears when there is no number, when it is not finite, or when it exceeds
    // the float range (about 3.4e38), as 1e39 does both as text and as a number. Booleans are not
    // taken as 0 or 1.
    const FloatCase floats[] = {{"i_neg", -5.0f}, {"f_one", 1.0f}, {"s_one", 1.0f},  {"s_unit", -12.5f},
                                {"s_word", 3.0f}, {"b_true", 3.0f}, {"s_big", 3.0f}, {"s_nan", 3.0f},
                                {"s_inf", 3.0f},  {"big", 3.0f},    {"null", 3.0f},  {"arr", 3.0f},
                                {"missing", 3.0f}};
    for (const auto& c : floats) EXPECT_EQ(GetFloat(p, c.key, 3.0f), c.expected) << c.key;

    EXPECT_TRUE(ParseJsonOrEmpty(nullptr).empty());
    // A trailing comma is enough to discard the whole text.
    EXPECT_TRUE(ParseJsonOrEmpty("{\"a\":1,}").empty());
    EXPECT_EQ(ParseJsonOrEmpty("{\"a\":1}")["a"], 1);
}

TEST(VeskDspRegistry, NeutralAnswersForNullHandles) {
    EXPECT_STREQ(VeskDsp_GetMetricsJson(nullptr), "{}");
    EXPECT_EQ(VeskDsp_CanUpdateProcessorParams(nullptr, "{}"), 0);
    EXPECT_EQ(VeskDsp_UpdateProcessorParams(nullptr, "{}"), 0);
    float sample = 0.5f;
    VeskDsp_ProcessInterleaved(nullptr, &sample, 1, 1);
    EXPECT_EQ(sample, 0.5f);
    VeskDsp_DestroyProcessor(nullptr);

    // A live processor without metrics also answers "{}", so that text alone does not reveal a
    // null handle.
    auto compressor = create("compressor");
    EXPECT_STREQ(VeskDsp_GetMetricsJson(compressor.get()), "{}");
    VeskDsp_ProcessInterleaved(compressor.get(), nullptr, 16, 2);  // nothing happens
}

TEST(VeskDspRegistry, UpdatesReadAgainstCodeDefaults) {
    // A key missing from an update returns to its default, not to the value in force.
    auto h = create("rnnoise", R"({"intensity": 0.3})", 48000, 1);
    ASSERT_EQ(VeskDsp_UpdateProcessorParams(h.get(), "{}"), 1);
    // The mix moves to its new target while audio is processed, so the update alone is not enough;
    // 4800 frames are 100 ms at 48 kHz, well beyond the 10 ms ramp.
    std::vector<float> block(4800, 0.0f);
    VeskDsp_ProcessInterleaved(h.get(), block.data(), 4800, 1);
    EXPECT_EQ(metricsOf(h.get())["mix"].get<double>(), 1.0);

    // A refused update changes nothing.
    auto limiter = create("limiter", R"({"lookahead_ms": 2})");
    EXPECT_EQ(VeskDsp_UpdateProcessorParams(limiter.get(), R"({"lookahead_ms": 2.5})"), 0);
    // Accepted because the look-ahead is still 2; had the refused 2.5 taken effect, this would be
    // another change of look-ahead. The key is repeated because leaving it out would request its
    // default.
    EXPECT_EQ(VeskDsp_UpdateProcessorParams(limiter.get(), R"({"lookahead_ms": 2, "release_ms": 300})"), 1);
}

#if defined(__x86_64__)
TEST(VeskDspRegistry, ProcessingSetsFlushToZero) {
    const unsigned saved = _mm_getcsr();
    // Clears both bits first, so that finding them set afterwards can only be the work of the
    // process call.
    _mm_setcsr(saved & ~0x8040u);
    auto h = create("eq", "{}", 48000, 1);
    float sample = 0.0f;
    VeskDsp_ProcessInterleaved(h.get(), &sample, 1, 1);
    // The bits remain set after the call returns. A non-fatal check lets the restore below run
    // even if this fails.
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    _mm_setcsr(saved);
}
#endif

TEST(VeskDspDescriptor, StructureAndModules) {
    const char* text = VeskDsp_GetDescriptorJson();
    // Compares the two addresses, not the characters, so equal text in a second buffer would fail.
    EXPECT_EQ(text, VeskDsp_GetDescriptorJson());  // built once
    const ordered_json d = descriptor();

    std::vector<std::string> top;
    for (const auto& [key, value] : d.items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"apiVersion", "pluginId", "pluginVersion", "bufferFormat", "modules"}));
    EXPECT_EQ(d["apiVersion"], 1);
    EXPECT_EQ(d["pluginId"], "vesk_dsp_plugin");
    EXPECT_EQ(d["pluginVersion"], "1.0.0");
    // Comparing ordered_json objects also compares key order, here and in the literal rows further
    // down.
    EXPECT_EQ(d["bufferFormat"], (ordered_json{{"sampleType", "float32"}, {"layout", "interleaved"}}));

    // params and metrics hold the expected number of entries, not their contents.
    struct Row {
        const char* id;
        const char* displayName;
        const char* category;
        int order;
        std::size_t params;
        std::size_t metrics;
    };
    // Listed in the order the descriptor gives the modules, which is not sorted by default order:
    // auto_gain (55) precedes de_esser (40).
    const Row rows[] = {
        {"de_popper", "De-Popper", "repair", 10, 14, 9},
        {"rnnoise", "RNNoise", "denoise", 30, 1, 4},
        {"auto_gain", "Auto Gain", "dynamics", 55, 30, 14},
        {"reverb_enhancer", "Reverb Enhancer", "fx", 65, 10, 4},
        {"reverb_compressor", "Reverb Suppressor", "fx", 66, 19, 14},
        {"de_esser", "De-Esser", "repair", 40, 14, 7},
        {"noise_gate", "Noise Gate", "dynamics", 50, 12, 5},
        {"compressor", "Compressor", "dynamics", 60, 9, 0},
        {"limiter", "Limiter", "safety", 70, 8, 2},
        {"eq_chain", "EQ", "tone", 40, 2, 1},
    };
    const auto& modules = d["modules"];
    // Fatal, because the loop uses the same index for both lists and would run past the end of
    // rows.
    ASSERT_EQ(modules.size(), std::size(rows));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const auto& m = modules[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.id);
        std::vector<std::string> keys;
        for (const auto& [key, value] : m.items()) keys.push_back(key);
        std::vector<std::string> want = {"id", "displayName", "category", "defaultEnabled", "defaultOrder"};
        // The optional key has a fixed place, between defaultOrder and params.
        if (m.contains("aliases")) want.push_back("aliases");
        want.insert(want.end(), {"params", "metrics"});
        EXPECT_EQ(keys, want);
        EXPECT_EQ(m["id"], r.id);
        EXPECT_EQ(m["displayName"], r.displayName);
        EXPECT_EQ(m["category"], r.category);
        EXPECT_EQ(m["defaultEnabled"], false);
        EXPECT_EQ(m["defaultOrder"], r.order);
        EXPECT_EQ(m.contains("aliases"), std::string(r.id) == "reverb_enhancer");
        EXPECT_EQ(m["params"].size(), r.params);
        EXPECT_EQ(m["metrics"].size(), r.metrics);
        std::set<std::string> seen;
        for (const auto& p : m["params"]) {
            const std::string key = p["key"];
            EXPECT_TRUE(seen.insert(key).second) << "duplicate " << key;
            // For the equaliser this only demands a non-empty key. The std::string makes the
            // comparison one of text; two character pointers would compare addresses.
            EXPECT_NE(key, r.id == std::string("eq_chain") ? "" : "enable");  // only the equaliser lists it
            EXPECT_TRUE(p["danger"].is_boolean()) << key;
            // Types other than float and bool, such as the equaliser's band array, get only the
            // checks above.
            if (p["type"] == "float") {
                EXPECT_LE(p["min"].get<double>(), p["default"].get<double>()) << key;
                EXPECT_LE(p["default"].get<double>(), p["max"].get<double>()) << key;
                EXPECT_TRUE(p["unit"].is_string()) << key;
            } else if (p["type"] == "bool") {
                EXPECT_TRUE(p["default"].is_boolean()) << key;
                EXPECT_FALSE(p.contains("min")) << key;
            }
        }
        for (const auto& metric : m["metrics"]) {
            EXPECT_TRUE(metric["type"] == "float" || metric["type"] == "int");
            EXPECT_TRUE(metric["unit"].is_string());
        }
    }
    // Index 3 is reverb_enhancer, the one row allowed to have aliases; the indices below follow
    // the same table.
    EXPECT_EQ(modules[3]["aliases"], ordered_json::array({"ir_reverb"}));

    // A few rows whose values stand out.
    const auto& limiter = modules[8]["params"];
    EXPECT_EQ(limiter[1], ordered_json::parse(R"({"key": "ceiling_dbFs", "type": "float", "min": -20, "max": 0,
        "default": -1, "unit": "dBFS", "danger": true})"));
    EXPECT_EQ(modules[1]["params"][0], ordered_json::parse(R"({"key": "intensity", "type": "float", "min": 0,
        "max": 1, "default": 1, "unit": "", "danger": false})"));
    const auto& bands = modules[9]["params"][1];
    EXPECT_EQ(bands["type"], "array");
    EXPECT_EQ(bands["maxItems"], 7);
    EXPECT_EQ(bands["item"]["type"]["values"],
              ordered_json::array({"peaking", "low_shelf", "high_shelf", "hpf", "lpf"}));
    EXPECT_EQ(bands["item"]["order"], ordered_json::parse(R"({"type": "int", "min": 1, "max": 4, "default": 2,
        "unit": ""})"));
    EXPECT_EQ(bands["item"]["q"]["default"].get<double>(), 0.707);
}

TEST(VeskDspDescriptor, OneLinePerParameterAndMetric) {
    std::istringstream lines(VeskDsp_GetDescriptorJson());
    std::string line;
    std::size_t entries = 0;
    while (std::getline(lines, line)) {
        const auto indent = line.find_first_not_of(' ');
        // Nesting is indented in steps of two spaces. A blank line fails too, since the search
        // then returns npos, which is odd.
        ASSERT_EQ(indent % 2, 0u) << line;
        if (line.find("\"key\":") == std::string::npos) continue;
        // The comma separating list entries is not part of the object and would make the line
        // invalid JSON.
        if (!line.empty() && line.back() == ',') line.pop_back();
        // With exceptions off, bad text gives a discarded value that is not an object. An entry
        // split over several lines therefore fails here.
        const json entry = json::parse(line, nullptr, false);
        EXPECT_TRUE(entry.is_object()) << line;
        ++entries;
    }
    // The totals match the table in StructureAndModules, so adding a parameter or metric means
    // changing both its row there and this number.
    EXPECT_EQ(entries, 179u);  // 119 parameters and 60 metrics
}
