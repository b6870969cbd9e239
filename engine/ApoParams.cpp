#include "ApoParams.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace vesk {

using nlohmann::json;

namespace {

constexpr std::size_t kBandCount = 7;

// RFC 6901 reference tokens of a pointer that starts with "/"; nullopt when an escape is bad.
std::optional<std::vector<std::string>> splitPointer(const std::string& pointer)
{
    std::vector<std::string> tokens;
    std::string token;
    for (std::size_t i = 1; i <= pointer.size(); ++i) {
        if (i == pointer.size() || pointer[i] == '/') {
            tokens.push_back(std::move(token));
            token.clear();
            continue;
        }
        if (pointer[i] != '~') {
            token.push_back(pointer[i]);
            continue;
        }
        if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))
            return std::nullopt;
        token.push_back(pointer[i + 1] == '0' ? '~' : '/');
        ++i;
    }
    return tokens;
}

bool allDigits(const std::string& token)
{
    for (const char c : token)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal array index without leading zeros, at most kMaxArrayIndex.
std::optional<std::size_t> parseIndex(const std::string& token)
{
    if (token.empty() || !allDigits(token) || (token.size() > 1 && token[0] == '0'))
        return std::nullopt;
    std::size_t index = 0;
    for (const char c : token) {
        index = index * 10 + static_cast<std::size_t>(c - '0');
        if (index > ApoParams::kMaxArrayIndex)
            return std::nullopt;
    }
    return index;
}

// An "enable" member read as an integer: absent gives the default, a boolean 0 or 1, an integer
// itself, a floating-point number truncated toward zero (saturating). Nullopt for text, null or
// a container.
std::optional<json> readEnable(const json& object, int defaultValue)
{
    const auto it = object.find("enable");
    if (it == object.end())
        return json(defaultValue);
    if (it->is_boolean())
        return json(it->get<bool>() ? 1 : 0);
    if (it->is_number_integer())
        return *it;
    if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        if (std::isnan(v))
            return json(0);
        if (v >= 9223372036854775807.0)
            return json(std::numeric_limits<std::int64_t>::max());
        if (v <= -9223372036854775808.0)
            return json(std::numeric_limits<std::int64_t>::min());
        return json(static_cast<std::int64_t>(v));
    }
    return std::nullopt;
}

// Stage flags count as on when true or a number other than 0 (NaN included).
bool flagIsOn(const json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return !(value.get<double>() == 0.0);
    return false;
}

// A key such as "2" or " +3x" read as a band number: leading white space, a sign, then digits.
std::optional<std::int32_t> parseBandKey(const std::string& key)
{
    std::size_t i = 0;
    while (i < key.size() && std::isspace(static_cast<unsigned char>(key[i])))
        ++i;
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-'))
        negative = key[i++] == '-';
    if (i >= key.size() || !std::isdigit(static_cast<unsigned char>(key[i])))
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < key.size() && std::isdigit(static_cast<unsigned char>(key[i])); ++i) {
        value = value * 10 + (key[i] - '0');
        if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void mergeBand(json& bands, std::int64_t index, const json& value)
{
    if (index < 0 || index >= static_cast<std::int64_t>(kBandCount) || !value.is_object())
        return;
    json& band = bands[static_cast<std::size_t>(index)];
    for (auto it = value.begin(); it != value.end(); ++it)
        band[it.key()] = it.value();
}

// The band source of an "EqChain" object: its own "bands", else those of the active EQ profile.
const json* findBandSource(const json& eq)
{
    auto usable = [](const json& v) { return v.is_array() || v.is_object(); };
    if (const auto bands = eq.find("bands"); bands != eq.end() && usable(*bands))
        return &*bands;
    const auto profiles = eq.find("eqProfiles");
    if (profiles == eq.end() || !profiles->is_object() || profiles->empty())
        return nullptr;
    std::string id;
    if (const auto active = eq.find("activeEqProfileId"); active != eq.end() && active->is_string())
        id = active->get<std::string>();
    auto profile = id.empty() ? profiles->end() : profiles->find(id);
    if (profile == profiles->end())
        profile = profiles->begin();  // keys are kept in ascending byte order
    if (!profile->is_object())
        return nullptr;
    const auto bands = profile->find("bands");
    return bands != profile->end() && usable(*bands) ? &*bands : nullptr;
}

std::optional<json> deriveEqChain(const json& eq)
{
    json bands = ApoParams::builtInEqBands();
    const json* source = findBandSource(eq);
    json enable;
    if (source) {
        if (source->is_array()) {
            for (std::size_t i = 0; i < source->size() && i < kBandCount; ++i)
                mergeBand(bands, static_cast<std::int64_t>(i), (*source)[i]);
        } else {
            for (auto it = source->begin(); it != source->end(); ++it)
                if (const auto index = parseBandKey(it.key()))
                    mergeBand(bands, *index, it.value());
        }
        bool anyOn = false;
        for (const json& band : bands)
            if (const auto e = band.find("enable"); e != band.end() && flagIsOn(*e))
                anyOn = true;
        enable = anyOn;
    } else {
        auto read = readEnable(eq, 1);
        if (!read)
            return std::nullopt;
        enable = std::move(*read);
    }
    return json{{"enable", std::move(enable)}, {"bands", std::move(bands)}};
}

}  // namespace

ApoParams::ApoParams(const std::string& text)
{
    loadJson(text);
}

bool ApoParams::loadJson(const std::string& text)
{
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return false;
    tree_ = std::move(parsed);
    return true;
}

bool ApoParams::loadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    return loadJson(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string ApoParams::toPointer(const std::string& path)
{
    if (path.empty())
        return "/";
    if (path.front() == '/')
        return path;
    return "/" + path;
}

bool ApoParams::setPath(const std::string& path, const json& value)
{
    const auto tokens = splitPointer(toPointer(path));
    if (!tokens || tokens->size() > kMaxPathSegments)
        return false;
    json* node = &tree_;
    for (const std::string& token : *tokens) {
        if (node->is_null())
            *node = (token == "-" || allDigits(token)) ? json::array() : json::object();
        if (node->is_object()) {
            node = &(*node)[token];
        } else if (node->is_array()) {
            if (token == "-") {
                if (node->size() > kMaxArrayIndex)
                    return false;
                node->push_back(nullptr);
                node = &node->back();
                continue;
            }
            const auto index = parseIndex(token);
            if (!index)
                return false;
            if (*index >= node->size())
                node->get_ref<json::array_t&>().resize(*index + 1);
            node = &(*node)[*index];
        } else {
            return false;  // a leaf in the way
        }
    }
    *node = value;
    return true;
}

json ApoParams::getPath(const std::string& path) const
{
    const auto tokens = splitPointer(toPointer(path));
    if (!tokens)
        return nullptr;
    const json* node = &tree_;
    for (const std::string& token : *tokens) {
        if (node->is_object()) {
            const auto it = node->find(token);
            if (it == node->end())
                return nullptr;
            node = &*it;
        } else if (node->is_array()) {
            const auto index = parseIndex(token);
            if (!index || *index >= node->size())
                return nullptr;
            node = &(*node)[*index];
        } else {
            return nullptr;
        }
    }
    return *node;
}

std::optional<std::string> ApoParams::toConfigJson() const
{
    json config = tree_;
    if (const auto rn = tree_.find("Rnnoise"); rn != tree_.end() && rn->is_object()) {
        auto enable = readEnable(*rn, 0);
        if (!enable)
            return std::nullopt;
        json stage = *rn;
        stage["enable"] = std::move(*enable);
        config["rnnoise"] = std::move(stage);
    }
    if (const auto eq = tree_.find("EqChain"); eq != tree_.end() && eq->is_object()) {
        auto stage = deriveEqChain(*eq);
        if (!stage)
            return std::nullopt;
        config["eq_chain"] = std::move(*stage);
    }
    return config.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json& ApoParams::builtInEqBands()
{
    static const json bands = [] {
        auto shelf = [](const char* type, int freq) {
            return json{{"enable", 1}, {"type", type}, {"freq", freq}, {"gainDb", 0}, {"q", 0.7}, {"s", 1}, {"order", 2}};
        };
        auto peak = [](int freq, int gainDb) {
            return json{{"enable", 1}, {"type", "peaking"}, {"freq", freq}, {"gainDb", gainDb}, {"q", 0.7}};
        };
        return json::array({shelf("high_pass", 80), peak(80, -2), peak(240, 1), peak(750, 5), peak(2000, 3),
                            peak(6000, 4), shelf("low_pass", 12000)});
    }();
    return bands;
}

}  // namespace vesk
