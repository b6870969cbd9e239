/*
 * Turns the host's JSON configuration text into a HostConfig, or into one error message that names
 * the offending key by its path. Loading reads the file and passes its folder along as the base
 * for relative wav paths; parsing then descends from the top object to each device and its source.
 * Each level wraps its JSON object in a Reader that shares the caller's error string. The first
 * failure ends the whole parse, so a caller gets a complete configuration or none. Unknown keys
 * are ignored.
 */
#include "audiohost/HostConfig.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace vesk::audiohost {

namespace {

using nlohmann::json;

// Typed access to one JSON object. An absent key counts as success and leaves `out` alone, so
// callers must put the default there first. A failed check leaves `out` alone too. Both references
// must outlive the Reader.
struct Reader {
    const json& object;
    std::string where;
    std::string& error;

    // Returns false so that a check can report and bail out in one statement. An error already
    // recorded is kept, so the message describes the first problem, for example
    // "config.devices[0].channels: not an integer".
    bool fail(const std::string& key, const std::string& why) {
        if (error.empty()) error = where + "." + key + ": " + why;
        return false;
    }
    // Both bounds are inclusive, and JSON integers are accepted as well as fractions.
    bool number(const char* key, double& out, double lo, double hi) {
        auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_number()) return fail(key, "not a number");
        double v = it->get<double>();
        if (!std::isfinite(v) || v < lo || v > hi) return fail(key, "out of range");
        out = v;
        return true;
    }
    // A number written with a fraction is refused even when it is whole: 512 passes, 512.0 does
    // not. The comparison is done in 64 bits before narrowing, so a negative or oversized value
    // cannot wrap into the range.
    bool integer(const char* key, UInt32& out, UInt32 lo, UInt32 hi) {
        auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_number_integer() && !it->is_number_unsigned()) return fail(key, "not an integer");
        auto v = it->get<long long>();
        if (v < lo || v > hi) return fail(key, "must be " + std::to_string(lo) + ".." + std::to_string(hi));
        out = UInt32(v);
        return true;
    }
    bool text(const char* key, std::string& out) {
        auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_string()) return fail(key, "not a string");
        out = it->get<std::string>();
        return true;
    }
    bool flag(const char* key, bool& out) {
        auto it = object.find(key);
        if (it == object.end()) return true;
        if (!it->is_boolean()) return fail(key, "not a boolean");
        out = it->get<bool>();
        return true;
    }
};

// Fields whose keys are absent keep what `s` held on entry. Every known key is checked whatever
// the type, so a bad "frequency" fails even a silent source.
bool parseSource(const json& j, const std::string& where, const std::filesystem::path& base, SourceConfig& s,
                 std::string& error) {
    if (!j.is_object()) {
        error = where + ": not an object";
        return false;
    }
    Reader r{j, where, error};
    std::string type = "sine";
    if (!r.text("type", type)) return false;
    if (type == "sine") s.kind = SourceConfig::Kind::Sine;
    else if (type == "noise") s.kind = SourceConfig::Kind::Noise;
    else if (type == "silence") s.kind = SourceConfig::Kind::Silence;
    else if (type == "clicks") s.kind = SourceConfig::Kind::Clicks;
    else if (type == "wav") s.kind = SourceConfig::Kind::Wav;
    else return r.fail("type", "unknown source \"" + type + "\"");
    // Read as a double because the Reader's integer check belongs to UInt32 bounds and messages;
    // starting from s.seed keeps the default when the key is absent.
    double seed = s.seed;
    std::string path;
    if (!r.number("frequency", s.frequency, 0.0, 1e6) || !r.number("amplitude", s.amplitude, 0.0, 1.0) ||
        !r.number("intervalMs", s.intervalMs, 1.0, 3.6e6) || !r.number("seed", seed, 0, 4294967295.0) ||
        !r.text("path", path) || !r.flag("loop", s.loop))
        return false;
    // The range check above keeps this cast defined. A fraction is cut off: 7.9 becomes 7.
    s.seed = UInt32(seed);
    // Only a wav source needs a path. A relative one is taken from `base`, so "a.wav" in a
    // configuration under /etc/host becomes /etc/host/a.wav, whatever the working directory.
    if (s.kind == SourceConfig::Kind::Wav) {
        if (path.empty()) return r.fail("path", "missing");
        s.path = std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : base / path;
    }
    return true;
}

// The order matters: the type decides the channel default and whether a source is allowed, and the
// rate list must be complete before the nominal rate is chosen and checked against it.
bool parseDevice(const json& j, const std::string& where, const std::filesystem::path& base,
                 SimulatedDeviceConfig& d, std::string& error) {
    if (!j.is_object()) {
        error = where + ": not an object";
        return false;
    }
    Reader r{j, where, error};
    std::string type = "microphone", transport = "usb";
    if (!r.text("type", type)) return false;
    if (type == "microphone") d.kind = SimulatedDeviceConfig::Kind::Microphone;
    else if (type == "sink") d.kind = SimulatedDeviceConfig::Kind::Sink;
    else return r.fail("type", "unknown device type \"" + type + "\"");
    // Set before "channels" is read, since the default depends on the kind; an explicit value then
    // replaces it.
    d.channels = d.kind == SimulatedDeviceConfig::Kind::Sink ? 2 : 1;
    if (!r.text("uid", d.uid) || !r.text("name", d.name) || !r.text("manufacturer", d.manufacturer) ||
        !r.text("modelUID", d.modelUID) || !r.text("transport", transport) ||
        !r.integer("channels", d.channels, 1, 32) ||
        !r.integer("bufferFrameSize", d.bufferFrameSize, kMinBufferFrameSize, kMaxBufferFrameSize) ||
        !r.number("driftPpm", d.driftPpm, -10000.0, 10000.0) ||
        !r.number("rateChangeLagMs", d.rateChangeLagMs, 0.0, 60000.0))
        return false;
    if (d.uid.empty()) return r.fail("uid", "missing");
    // The fallbacks chain, so name must be filled before modelUID: a device given only the uid
    // "mic1" ends up with "mic1" as name and model too.
    if (d.name.empty()) d.name = d.uid;
    if (d.modelUID.empty()) d.modelUID = d.name;
    if (transport == "usb") d.transportType = kAudioDeviceTransportTypeUSB;
    else if (transport == "builtin") d.transportType = kAudioDeviceTransportTypeBuiltIn;
    else if (transport == "virtual") d.transportType = kAudioDeviceTransportTypeVirtual;
    else if (transport == "unknown") d.transportType = kAudioDeviceTransportTypeUnknown;
    else return r.fail("transport", "unknown transport \"" + transport + "\"");

    // Drops any ranges the struct came with, so that the list holds only what the configuration
    // gives or the fallback below.
    d.sampleRateRanges.clear();
    if (auto it = j.find("sampleRates"); it != j.end()) {
        if (!it->is_array() || it->empty()) return r.fail("sampleRates", "not a list of rates");
        for (const auto& v : *it) {
            if (!v.is_number() || v.get<double>() < 1000.0 || v.get<double>() > 768000.0)
                return r.fail("sampleRates", "rates are numbers from 1000 to 768000");
            // A single rate is stored as a range whose ends are equal, so later code handles one
            // form only.
            d.sampleRateRanges.push_back({v.get<double>(), v.get<double>()});
        }
    }
    // Adds to the list rather than replacing it: a device may give both single rates and ranges,
    // with the single rates first.
    if (auto it = j.find("sampleRateRanges"); it != j.end()) {
        if (!it->is_array() || it->empty()) return r.fail("sampleRateRanges", "not a list of ranges");
        for (const auto& v : *it) {
            // Checking the low end against 1000, the high end against 768000 and their order is
            // enough to bound both ends. Equal ends are allowed.
            if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number() ||
                v[0].get<double>() < 1000.0 || v[1].get<double>() > 768000.0 || v[0].get<double>() > v[1].get<double>())
                return r.fail("sampleRateRanges", "ranges are [minimum, maximum] within 1000..768000");
            d.sampleRateRanges.push_back({v[0].get<double>(), v[1].get<double>()});
        }
    }
    // Reached empty only when both keys are absent, because an empty list is refused above.
    if (d.sampleRateRanges.empty()) d.sampleRateRanges = {{44100.0, 44100.0}, {48000.0, 48000.0}};
    // The default when "nominalSampleRate" is absent: 44100 and 48000 give 48000, while 96000
    // alone gives 96000.
    d.nominalSampleRate = d.sampleRateRanges.back().mMaximum >= 48000.0 && d.sampleRateRanges.front().mMinimum <= 48000.0
                              ? 48000.0
                              : d.sampleRateRanges.front().mMinimum;
    if (!r.number("nominalSampleRate", d.nominalSampleRate, 1000.0, 768000.0)) return false;
    // Applies to the default as well as to a configured rate. Range ends count as inside, which is
    // what lets a single-rate entry match its own rate.
    bool inRange = false;
    for (const auto& range : d.sampleRateRanges)
        inRange = inRange || (d.nominalSampleRate >= range.mMinimum && d.nominalSampleRate <= range.mMaximum);
    if (!inRange) return r.fail("nominalSampleRate", "not one of the device's rates");
    if (auto it = j.find("source"); it != j.end()) {
        // The key's mere presence is an error for a sink, before its contents are looked at. A
        // microphone without it keeps the SourceConfig defaults.
        if (d.kind == SimulatedDeviceConfig::Kind::Sink) return r.fail("source", "a sink has no source");
        if (!parseSource(*it, where + ".source", base, d.source, error)) return false;
    }
    return true;
}

}  // namespace

// A ready-made setup with one USB microphone playing a quiet 440 Hz sine. It does not pass through
// parseDevice, so an edit here must itself keep the nominal rate within the listed rates and the
// uid non-empty. parseHostConfig does not fall back on it.
HostConfig HostConfig::defaults() {
    HostConfig c;
    SimulatedDeviceConfig mic;
    mic.uid = "SimUSB:VESK:TarselK4:0";
    mic.name = "VESK Tarsel K4";
    mic.manufacturer = "VESK";
    mic.modelUID = "VESK Tarsel K4";
    mic.transportType = kAudioDeviceTransportTypeUSB;
    mic.channels = 1;
    mic.sampleRateRanges = {{44100.0, 44100.0}, {48000.0, 48000.0}, {96000.0, 96000.0}};
    mic.nominalSampleRate = 48000.0;
    mic.bufferFrameSize = 512;
    mic.source.kind = SourceConfig::Kind::Sine;
    mic.source.frequency = 440.0;
    mic.source.amplitude = 0.1;
    c.devices.push_back(mic);
    return c;
}

// `error` is cleared first and stays empty on success; with nullopt it holds the reason.
std::optional<HostConfig> parseHostConfig(const std::string& jsonText, const std::filesystem::path& baseFolder,
                                          std::string& error) {
    error.clear();
    // The false turns exceptions off: a syntax error yields a discarded value, tested next.
    json j = json::parse(jsonText, nullptr, false);
    if (j.is_discarded()) {
        error = "configuration is not valid JSON";
        return std::nullopt;
    }
    if (!j.is_object()) {
        error = "configuration is not a JSON object";
        return std::nullopt;
    }
    HostConfig c;
    Reader r{j, "config", error};
    std::string defaultInput;
    if (!r.integer("driverBufferFrameSize", c.driverBufferFrameSize, kMinBufferFrameSize, kMaxBufferFrameSize) ||
        !r.text("defaultInput", defaultInput))
        return std::nullopt;
    // An empty string counts the same as an absent key.
    if (!defaultInput.empty()) c.defaultInputUID = defaultInput;
    auto devices = j.find("devices");
    if (devices != j.end()) {
        if (!devices->is_array()) {
            error = "config.devices: not a list";
            return std::nullopt;
        }
        std::set<std::string> uids;
        for (size_t i = 0; i < devices->size(); ++i) {
            SimulatedDeviceConfig d;
            if (!parseDevice((*devices)[i], "config.devices[" + std::to_string(i) + "]", baseFolder, d, error))
                return std::nullopt;
            // The uid is copied into the set before `d` is moved from below; the other way round
            // it would be lost. Of two devices with one uid, the later index is reported.
            if (!uids.insert(d.uid).second) {
                error = "config.devices[" + std::to_string(i) + "].uid: \"" + d.uid + "\" used twice";
                return std::nullopt;
            }
            c.devices.push_back(std::move(d));
        }
    }
    return c;
}

// An empty file opens normally and then fails as invalid JSON, not as unreadable.
std::optional<HostConfig> loadHostConfig(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file.string();
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parseHostConfig(text.str(), file.parent_path(), error);
}

}  // namespace vesk::audiohost
