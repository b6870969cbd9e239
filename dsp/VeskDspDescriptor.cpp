/*
 * Renders a constant table of modules as JSON text by plain string appending, without a JSON
 * library. The table is built on first use; the builder walks its rows in order and has small
 * helpers turn each parameter, metric and equaliser band into one line. Order in the table is
 * therefore order in the text. Since nothing is escaped or validated on the way, the table itself
 * has to hold printable names and finite numbers.
 */
#include "VeskDspDescriptor.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace {

// One "params" row. Floats carry min, max, default and unit; flags only a default.
struct ParamRow {
    // Text members of the rows point at string literals, which live as long as the process, so no
    // copies are needed.
    const char* key;
    bool isFlag;
    double min;
    double max;
    // Flags keep their default here as 1.0 or 0.0, which lets both kinds share one row type.
    double def;
    // An empty text means the value has no unit; the key is still printed for floats.
    const char* unit;
    // Printed as it stands for both kinds; it changes nothing else in the text.
    bool danger;
};

// The order is minimum, maximum, default. F("mix", 0, 1, 0.14, "") describes a range of 0 to 1
// that starts at 0.14, without unit or danger mark. Nothing checks that the default lies inside
// the range, so a swapped pair would go straight into the text.
constexpr ParamRow F(const char* key, double min, double max, double def, const char* unit, bool danger = false) {
    return {key, false, min, max, def, unit, danger};
}
// The zeros and the empty unit only fill the row; paramLine leaves them out for flags.
constexpr ParamRow Flag(const char* key, bool def) { return {key, true, 0, 0, def ? 1.0 : 0.0, "", false}; }

// The type is printed verbatim, so it has to be spelled as readers of the text expect it; the
// table uses "float" and "int".
struct MetricRow {
    const char* key;
    const char* type;
    const char* unit;
};

// Rows are filled by position, so a new field belongs at the end with a default value, or every
// row has to change.
struct ModuleRow {
    const char* id;
    const char* displayName;
    const char* category;
    // Only copied to the text. Rows are not sorted by it, and values may repeat: de_esser and
    // eq_chain both carry 40.
    int defaultOrder;
    // With no aliases the key is missing from the text altogether, whereas empty params and
    // metrics still print as [].
    std::vector<const char*> aliases;
    std::vector<ParamRow> params;
    std::vector<MetricRow> metrics;
    // The default lets the other rows stop after their metrics.
    bool equaliserBands = false;  // "eq_chain" lists its "enable" flag and the "bands" array instead
};

// Built on the first call, since the vectors inside the rows need the heap, and constant from then
// on. An id listed here can be created only if kRegistry in VeskDsp.cpp has it too; nothing ties
// the two tables together, so they have to be changed in step.
const std::vector<ModuleRow>& modules() {
    static const std::vector<ModuleRow> rows = {
        {"de_popper", "De-Popper", "repair", 10, {},
         {F("trigger_db", -36, -3, -24, "dB"), Flag("relative_threshold_enable", true),
          F("relative_threshold_db", 3, 18, 11, "dB"), F("voice_track_ms", 120, 2500, 550, "ms"),
          F("absolute_floor_db", -90, -24, -72, "dBFS"), F("reduction_db", -24, 0, -16, "dB", true),
          F("low_band_mix", 0, 1, 0.55, ""), F("low_band_hz", 60, 400, 180, "Hz"),
          F("process_low_band_hz", 40, 250, 105, "Hz"), F("transient_threshold_db", 1, 12, 9, "dB"),
          F("attack_ms", 0.2, 30, 1, "ms"), F("release_ms", 10, 500, 50, "ms"), F("hold_ms", 0, 80, 10, "ms"),
          Flag("link_channels", true)},
         {{"gain_reduction_db", "float", "dB"}, {"fast_db", "float", "dB"}, {"slow_db", "float", "dB"},
          {"transient_db", "float", "dB"}, {"relative_db", "float", "dB"}, {"voice_db", "float", "dB"},
          {"pop_score_db", "float", "dB"}, {"confidence", "float", ""}, {"target_cut_db", "float", "dB"}}},
        {"rnnoise", "RNNoise", "denoise", 30, {},
         {F("intensity", 0, 1, 1, "")},
         {{"enabled", "int", ""}, {"mix", "float", ""}, {"vad_probability", "float", ""}, {"vad_smooth", "float", ""}}},
        {"auto_gain", "Auto Gain", "dynamics", 55, {},
         {F("target_voice_db", -60, -9, -42, "dB"), F("strength", 0, 1, 0.7, ""),
          F("max_gain_db", 0, 24, 12, "dB", true), F("min_gain_db", -24, 0, -12, "dB"),
          F("gain_up_ms", 100, 6000, 1800, "ms"), F("gain_down_ms", 20, 2000, 250, "ms"),
          F("silence_return_ms", 250, 10000, 3000, "ms"), F("hold_ms", 0, 2000, 300, "ms"),
          F("voice_confidence_threshold", 0.05, 0.95, 0.55, ""), F("noise_guard_db", -90, -24, -55, "dBFS"),
          F("max_output_noise_db", -90, -24, -48, "dBFS"), F("peak_guard_db", -12, -0.5, -3, "dBFS"),
          F("speech_low_hz", 40, 500, 160, "Hz"), F("speech_high_hz", 1000, 12000, 6000, "Hz"),
          F("transient_reject_db", 2, 24, 8, "dB"), F("mix", 0, 1, 1, ""), Flag("link_channels", true),
          F("input_noise_floor_initial_db", -90, -30, -60, "dBFS", true),
          F("input_confidence_weight", 0, 1, 0.5, "", true),
          F("input_confidence_floor_offset_db", 0, 30, 6, "dB"), F("input_confidence_range_db", 3, 40, 14, "dB"),
          F("candidate_min_speech_confidence", 0, 1, 0.2, ""), F("candidate_min_input_confidence", 0, 1, 0.45, ""),
          F("speech_confidence_learning_threshold", 0, 1, 0.35, "", true),
          F("input_noise_floor_fall_ms", 50, 5000, 600, "ms"), F("input_noise_floor_rise_ms", 500, 30000, 6000, "ms"),
          F("attack_grace_ms", 0, 500, 80, "ms"), F("exit_confidence_drop", 0, 0.5, 0.2, ""),
          F("input_transient_reject_extra_db", 0, 24, 6, "dB"),
          F("input_transient_reject_scale", 0, 1, 0.65, "", true)},
         {{"input_level_db", "float", "dBFS"}, {"speech_level_db", "float", "dBFS"},
          {"noise_floor_db", "float", "dBFS"}, {"input_noise_floor_db", "float", "dBFS"},
          {"speech_confidence", "float", ""}, {"input_confidence", "float", ""}, {"voice_confidence", "float", ""},
          {"instant_desired_gain_db", "float", "dB"}, {"desired_gain_db", "float", "dB"},
          {"current_gain_db", "float", "dB"}, {"peak_guard_active", "int", ""}, {"noise_guard_active", "int", ""},
          {"fast_drop_active", "int", ""}, {"frozen", "int", ""}}},
        {"reverb_enhancer", "Reverb Enhancer", "fx", 65, {"ir_reverb"},
         {F("mix", 0, 1, 0.14, ""), F("tail_ms", 10, 1200, 80, "ms", true), F("pre_delay_ms", 0, 60, 8, "ms"),
          F("decay", 0.05, 0.98, 0.38, ""), F("damping", 0, 1, 0.5, ""), F("density", 8, 512, 40, "taps", true),
          F("width", 0, 1, 0.58, ""), F("low_cut_hz", 20, 800, 160, "Hz"), F("high_cut_hz", 1200, 18000, 7600, "Hz"),
          F("output_trim_db", -18, 6, -1.5, "dB", true)},
         {{"latency_ms", "float", "ms"}, {"wet_peak_db", "float", "dBFS"}, {"tap_count", "int", ""},
          {"tail_ms", "float", "ms"}}},
        {"reverb_compressor", "Reverb Suppressor", "fx", 66, {},
         {F("max_reduction_db", 0, 30, 9, "dB", true), F("sensitivity", 0, 1, 0.55, ""),
          F("absolute_floor_db", -90, -24, -70.5, "dBFS"), F("tail_ms", 80, 1800, 900, "ms"),
          F("attack_ms", 1, 200, 18, "ms"), F("release_ms", 20, 2000, 190, "ms"),
          F("detector_low_hz", 60, 1000, 220, "Hz"), F("detector_high_hz", 1200, 12000, 7000, "Hz"),
          F("low_preserve_hz", 60, 500, 180, "Hz"), F("low_preserve_amount", 0, 1, 0.82, ""),
          F("high_damping_hz", 1500, 12000, 4200, "Hz"), F("high_damping_db", 0, 18, 6, "dB"),
          F("voice_protect", 0, 1, 0.84, ""), F("artifact_smooth", 0, 1, 0.7, ""),
          F("vad_probability", -1, 1, -1, ""), F("amount", 0, 1, 1, ""), F("reduction", 0, 100, 100, "%"),
          F("mix", 0, 1, 0.85, ""), Flag("link_channels", true)},
         {{"gain_reduction_db", "float", "dB"}, {"tail_confidence", "float", ""}, {"direct_db", "float", "dBFS"},
          {"room_db", "float", "dBFS"}, {"tail_score_db", "float", "dB"}, {"level_confidence", "float", ""},
          {"voice_protect", "float", ""}, {"onset_confidence", "float", ""}, {"learning_gate", "float", ""},
          {"target_reduction_db", "float", "dB"}, {"low_reduction_db", "float", "dB"},
          {"mid_reduction_db", "float", "dB"}, {"high_reduction_db", "float", "dB"}, {"latency_ms", "float", "ms"}}},
        {"de_esser", "De-Esser", "repair", 40, {},
         {F("threshold_db", -48, -3, -24, "dB"), Flag("relative_threshold_enable", false),
          F("relative_threshold_db", 3, 18, 8, "dB"), F("voice_track_ms", 150, 3000, 650, "ms"),
          F("absolute_floor_db", -90, -24, -60, "dBFS"), F("max_reduction_db", 0, 24, 10, "dB", true),
          F("center_hz", 3500, 14000, 7000, "Hz"), F("split_hz", 2500, 16000, 5500, "Hz"),
          F("bandwidth_q", 0.6, 8, 1.8, "Q"), F("ratio", 1, 20, 4, ":1"), F("attack_ms", 0.2, 50, 2, "ms"),
          F("release_ms", 5, 500, 80, "ms"), F("mix", 0, 1, 1, ""), Flag("link_channels", true)},
         {{"gain_reduction_db", "float", "dB"}, {"detector_db", "float", "dB"}, {"slow_db", "float", "dB"},
          {"voice_db", "float", "dB"}, {"relative_db", "float", "dB"}, {"score_db", "float", "dB"},
          {"confidence", "float", ""}}},
        {"noise_gate", "Noise Gate", "dynamics", 50, {},
         {F("threshold_db", -80, 0, -50, "dBFS"), Flag("relative_threshold_enable", true),
          F("relative_threshold_db", 3, 30, 7, "dB"), F("absolute_floor_db", -90, -24, -70, "dBFS"),
          F("noise_track_ms", 150, 5000, 1500, "ms"), F("attenuation_db", -60, 0, -20, "dB", true),
          F("expansion_ratio", 1, 8, 2, ":1"), F("knee_db", 0, 24, 10, "dB"), F("hysteresis_db", 0.5, 12, 3, "dB"),
          F("attack_ms", 0.1, 500, 6, "ms"), F("release_ms", 0.1, 5000, 195, "ms"), F("hold_ms", 0, 2000, 200, "ms")},
         {{"gate_open", "int", ""}, {"gain_db", "float", "dB"}, {"env_db", "float", "dBFS"},
          {"noise_floor_db", "float", "dBFS"}, {"effective_threshold_db", "float", "dBFS"}}},
        {"compressor", "Compressor", "dynamics", 60, {},
         {F("threshold_db", -80, 0, -18, "dB"), F("ratio", 1, 40, 3, ":1"), F("makeup_db", -24, 36, 6, "dB", true),
          F("knee_db", 0, 36, 6, "dB"), F("attack_ms", 0.1, 500, 8, "ms"), F("release_ms", 5, 5000, 120, "ms"),
          F("rms_ms", 1, 500, 18, "ms"), F("sidechain_hpf_hz", 0, 500, 90, "Hz"), Flag("link_channels", true)},
         {}},
        {"limiter", "Limiter", "safety", 70, {},
         {F("threshold_db", -60, 0, -3, "dB"), F("ceiling_dbFs", -20, 0, -1, "dBFS", true),
          F("lookahead_ms", 0, 10, 2, "ms", true), F("attack_ms", 0.1, 20, 0.5, "ms"),
          F("release_ms", 20, 2000, 80, "ms"), F("knee_db", 0, 12, 0, "dB"),
          F("max_gain_reduction_db", 0, 48, 24, "dB"), Flag("clip_guard_enable", true)},
         {{"gain_reduction_db", "float", "dB"}, {"latency_ms", "float", "ms"}}},
        {"eq_chain", "EQ", "tone", 40, {}, {}, {{"enabled", "int", ""}}, true},
    };
    return rows;
}

// Whole values print without a fraction and others with up to ten significant digits, which hides
// binary rounding: -36 gives -36, 0.7 gives 0.7 and -70.5 gives -70.5. Infinity and NaN would come
// out as words that JSON does not allow, so the table must stay finite.
std::string number(double v) {
    char text[32];
    // The size limit keeps the cast to long long within range, and the longest whole number at ten
    // digits and a sign, far below the buffer's 32 characters.
    if (v == std::floor(v) && std::fabs(v) < 1e9) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
    } else {
        std::snprintf(text, sizeof text, "%.10g", v);
    }
    return text;
}

// Adds the quotes and nothing else. A quote, backslash or control character inside the text would
// break the JSON, so the table's strings must not contain one.
std::string quoted(std::string_view s) {
    std::string text;
    text.reserve(s.size() + 2);
    return text.append(1, '"').append(s).append(1, '"');
}
// JSON wants the lower-case words; appending the bool itself would not produce them.
const char* boolText(bool b) { return b ? "true" : "false"; }

// One object on one line. F("mix", 0, 1, 0.14, "") becomes { "key": "mix", "type": "float", "min":
// 0, "max": 1, "default": 0.14, "unit": "", "danger": false }, while a flag has only key, type,
// default and danger.
std::string paramLine(const ParamRow& p) {
    std::string line = "{ \"key\": " + quoted(p.key);
    if (p.isFlag) {
        line += ", \"type\": \"bool\", \"default\": ";
        // Comparing with zero is exact here, because Flag stores nothing but 1.0 or 0.0.
        line += boolText(p.def != 0.0);
    } else {
        line += ", \"type\": \"float\", \"min\": " + number(p.min) + ", \"max\": " + number(p.max) +
                ", \"default\": " + number(p.def) + ", \"unit\": " + quoted(p.unit);
    }
    // Shared by both kinds, which is why neither branch closes the object or ends in a comma.
    line += ", \"danger\": ";
    line += boolText(p.danger);
    return line + " }";
}

// Describes one element of the "bands" array. Its members are named by their keys instead of
// carrying a "key" entry, and have no danger mark of their own; the array's line carries one for
// all of them.
std::string bandItem() {
    // The type is an argument because "order" is an int among floats: range("int", 1, 4, 2, "")
    // gives { "type": "int", "min": 1, "max": 4, "default": 2, "unit": "" }.
    auto range = [](const char* type, double min, double max, double def, const char* unit) {
        return std::string("{ \"type\": ") + quoted(type) + ", \"min\": " + number(min) + ", \"max\": " + number(max) +
               ", \"default\": " + number(def) + ", \"unit\": " + quoted(unit) + " }";
    };
    // Starting from a std::string makes each + a string append; two bare literals cannot be added.
    return std::string("{ ") +
           "\"enable\": { \"type\": \"bool\", \"default\": false }, "
           "\"type\": { \"type\": \"enum\", \"values\": [\"peaking\", \"low_shelf\", \"high_shelf\", \"hpf\", \"lpf\"], "
           "\"default\": \"peaking\" }, "
           "\"freq\": " + range("float", 20, 20000, 1000, "Hz") + ", " +
           "\"gainDb\": " + range("float", -24, 24, 0, "dB") + ", " +
           "\"q\": " + range("float", 0.1, 10, 0.707, "") + ", " +
           "\"s\": " + range("float", 0.1, 2, 1, "") + ", " +
           "\"order\": " + range("int", 1, 4, 2, "") + " }";
}

// Writes one named array of a module, with the indentation that fits the module objects below. The
// lines must be complete JSON values without commas, as separators are added here. The last
// argument says whether another key follows in the same object.
void appendArray(std::string& out, const char* name, const std::vector<std::string>& lines, bool last) {
    out += "      \"";
    out += name;
    out += "\": [";
    // An empty list closes on the same line, as the compressor's metrics do.
    if (lines.empty()) {
        out += "]";
    } else {
        out += "\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // JSON forbids a comma after the final element: of three lines, the first two get one
            // and the third only a line break.
            out += "        " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
        }
        out += "      ]";
    }
    out += last ? "\n" : ",\n";
}

}  // namespace

// Builds the whole text anew on each call. VeskDsp_GetDescriptorJson keeps the result in a static
// string, so that cost is paid once.
std::string BuildVeskDspDescriptorJson() {
    std::string out;
    // Spares most of the regrowing while the text is appended. It is no limit: longer text still
    // fits, at the price of a reallocation.
    out.reserve(24 * 1024);
    out += "{\n";
    // A literal of its own, not taken from VeskDsp_GetApiVersion, so a new version has to be
    // entered in both places.
    out += "  \"apiVersion\": 1,\n";
    out += "  \"pluginId\": \"vesk_dsp_plugin\",\n";
    out += "  \"pluginVersion\": \"1.0.0\",\n";
    out += "  \"bufferFormat\": { \"sampleType\": \"float32\", \"layout\": \"interleaved\" },\n";
    out += "  \"modules\": [\n";
    const auto& rows = modules();
    for (std::size_t m = 0; m < rows.size(); ++m) {
        const ModuleRow& row = rows[m];
        out += "    {\n";
        out += "      \"id\": " + quoted(row.id) + ",\n";
        out += "      \"displayName\": " + quoted(row.displayName) + ",\n";
        out += "      \"category\": " + quoted(row.category) + ",\n";
        // The same for each module and therefore not a column of the table.
        out += "      \"defaultEnabled\": false,\n";
        out += "      \"defaultOrder\": " + std::to_string(row.defaultOrder) + ",\n";
        if (!row.aliases.empty()) {
            out += "      \"aliases\": [";
            for (std::size_t i = 0; i < row.aliases.size(); ++i) {
                // The separator goes in front of each alias but the first, so no trailing comma
                // can appear. The reverb_enhancer row gives ["ir_reverb"].
                out += (i ? ", " : "") + quoted(row.aliases[i]);
            }
            out += "],\n";
        }
        // Lines are collected before anything is written because appendArray needs their number to
        // place the last comma.
        std::vector<std::string> params;
        // The equaliser's settings are nested and do not fit a ParamRow. Its table row has no
        // params, so the loop below adds nothing to these two entries.
        if (row.equaliserBands) {
            params.push_back(paramLine(Flag("enable", false)));
            // The band description is embedded in this line, which keeps the array at one line per
            // parameter.
            params.push_back("{ \"key\": \"bands\", \"type\": \"array\", \"maxItems\": 7, \"item\": " + bandItem() +
                             ", \"danger\": false }");
        }
        for (const auto& p : row.params) params.push_back(paramLine(p));
        std::vector<std::string> metrics;
        // Metrics are readings, not settings, so they carry no range, default or danger mark.
        for (const auto& mr : row.metrics) {
            metrics.push_back("{ \"key\": " + quoted(mr.key) + ", \"type\": " + quoted(mr.type) +
                              ", \"unit\": " + quoted(mr.unit) + " }");
        }
        // Metrics come last in the module object, hence the false here and the true on the next
        // call.
        appendArray(out, "params", params, false);
        appendArray(out, "metrics", metrics, true);
        // Of the ten modules, indexes 0 to 8 are followed by a comma and index 9 is not.
        out += m + 1 < rows.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
    out += "}\n";
    return out;
}
