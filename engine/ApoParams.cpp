/*
 * Keeps one JSON object that grows by path writes and renders it as the compact text a processing
 * chain is configured with. A write walks its path twice: the first pass finds where the path
 * leaves the existing tree and what the write costs in bytes, the second creates levels and stores
 * the value, relying on what the first accepted. The byte count and the cached member texts
 * outlive each call, so code that changes the tree must keep both in step. Rendering merges
 * freshly derived stages with the cached texts, both in ascending key order.
 */
#include "ApoParams.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>
#include <algorithm>
#include <limits>
#include <vector>

namespace vesk {

using nlohmann::json;

namespace {

// Must equal the length of the array in builtInEqBands(): mergeBand bounds its index by this
// number alone.
constexpr std::size_t kBandCount = 7;
// The stages a chain is built from when no order is given (the chain host's default order).
constexpr std::array<std::string_view, 10> kStages = {"de_popper",  "rnnoise",   "eq_chain",   "de_esser",
                                                      "noise_gate", "auto_gain", "compressor", "reverb_compressor",
                                                      "ir_reverb",  "limiter"};

// RFC 6901 reference tokens of a pointer that starts with "/"; nullopt when an escape is bad.
std::optional<std::vector<std::string>> splitPointer(const std::string& pointer)
{
    std::vector<std::string> tokens;
    std::string token;
    // Starts behind the leading slash and runs one step past the end, so the last token is flushed
    // by the same branch as the others. "/a/" gives "a" and an empty token, and the result holds
    // at least one token.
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
        // Both characters of an escape are consumed in one pass, so a decoded "~" is not read
        // again: "~01" becomes "~1", not "/".
        token.push_back(pointer[i + 1] == '0' ? '~' : '/');
        ++i;
    }
    return tokens;
}

// True for an empty token too. Callers that go on to create an array level therefore rely on
// parseIndex, which refuses the empty token.
bool allDigits(const std::string& token)
{
    for (const char c : token)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal array index without leading zeros, at most `limit`.
std::optional<std::size_t> parseIndex(const std::string& token, std::size_t limit)
{
    if (token.empty() || !allDigits(token) || (token.size() > 1 && token[0] == '0'))
        return std::nullopt;
    std::size_t index = 0;
    for (const char c : token) {
        index = index * 10 + static_cast<std::size_t>(c - '0');
        // Checked after every digit, so a long run of digits stops before the multiplication can
        // overflow; this holds for limits up to kAnyIndex. With limit 1023, "1024" passes at 102
        // and fails at the last digit.
        if (index > limit)
            return std::nullopt;
    }
    return index;
}

// The limit for an index that only reads or overwrites: anything an existing array can hold.
constexpr std::size_t kAnyIndex = std::numeric_limits<std::size_t>::max() / 16;

// Bytes a value counts for against the tree's limit: roughly its compact text, every number 8.
std::size_t valueBytes(const json& value)
{
    switch (value.type()) {
    case json::value_t::object: {
        std::size_t n = 2;
        // The 4 stands for two quotes, a colon and a comma per member: {"a":1} counts 2 + 1 + 4 +
        // 8 = 15. The sums in freshLevelBytes and set() use the same constants and must change
        // together with these.
        for (auto it = value.begin(); it != value.end(); ++it)
            n += it.key().size() + 4 + valueBytes(it.value());
        return n;
    }
    case json::value_t::array: {
        std::size_t n = 2;
        for (const json& element : value)
            n += valueBytes(element) + 1;
        return n;
    }
    case json::value_t::string:
        return value.get_ref<const std::string&>().size() + 2;
    case json::value_t::boolean:
        return 5;
    case json::value_t::null:
        return 4;
    default:
        return 8;
    }
}

// Bytes of the levels a write creates below a missing one for tokens[from..], ending in a value
// of valueSize bytes; nullopt when a token cannot create its level.
std::optional<std::size_t> freshLevelBytes(const std::vector<std::string>& tokens, std::size_t from,
                                           std::size_t valueSize)
{
    std::size_t bytes = valueSize;
    // Works from the innermost level outwards, because each level's size includes the one below.
    // For "bands", "2" and a number, the array takes 2 + 2 * 5 + 8 + 1 = 21 and the object around
    // it 2 + 5 + 4 + 21 = 32.
    for (std::size_t i = tokens.size(); i-- > from;) {
        const std::string& token = tokens[i];
        if (token == "-" || allDigits(token)) {
            // "-" in a new array is element 0. A token of digits asks for an array even if it is
            // no valid index, so "007" fails here, while an existing object accepts it as a key.
            const auto index = token == "-" ? std::optional<std::size_t>(0) : parseIndex(token, ApoParams::kMaxArrayIndex);
            if (!index)
                return std::nullopt;
            // Each skipped element becomes a null, which counts 4 bytes plus a comma.
            bytes = 2 + *index * 5 + bytes + 1;
        } else {
            bytes = 2 + token.size() + 4 + bytes;
        }
    }
    return bytes;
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
        // The literal rounds to 2^63 as a double, the first value that no longer fits. Both bounds
        // are tested before the cast, which is undefined for a number out of range.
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
        // Lets 2147483648 through, since with a minus sign it is the lowest 32-bit value; the
        // check after the sign is applied refuses the positive one. Stopping here also keeps the
        // 64-bit sum from overflowing.
        if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Overlays one band member by member, so a partial band keeps the built-in rest: {"gainDb": 2} at
// index 3 is still a peaking band at 750. An index outside 0 to 6 or a value that is no object
// changes nothing.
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
    // An empty array or object is usable as well: it hides the profiles and leaves the built-in
    // bands unchanged.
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
    // A missing, empty or unknown id falls back to the first profile. If the chosen profile has no
    // usable bands, no other one is tried.
    if (profile == profiles->end())
        profile = profiles->begin();  // keys are kept in ascending byte order
    if (!profile->is_object())
        return nullptr;
    const auto bands = profile->find("bands");
    return bands != profile->end() && usable(*bands) ? &*bands : nullptr;
}

// With a band source, the stage's own "enable" is ignored and the bands decide. Without one, it is
// read as an integer with default 1, and an unreadable value makes the result nullopt.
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
            // Two keys may name the same band, such as "01" and "1"; they are merged in key order,
            // so members of the later one win.
            for (auto it = source->begin(); it != source->end(); ++it)
                if (const auto index = parseBandKey(it.key()))
                    mergeBand(bands, *index, it.value());
        }
        bool anyOn = false;
        // Looks at all seven merged bands. Those the source leaves out keep the built-in "enable"
        // of 1, so a source that switches off only two bands still leaves the stage on.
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

// Parses into a local value first, so a refused text leaves the tree, its size and the cache as
// they were. kMaxTreeBytes is not applied here, only in set().
bool ApoParams::loadJson(const std::string& text)
{
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return false;
    tree_ = std::move(parsed);
    treeBytes_ = valueBytes(tree_);
    // The cached texts belong to the replaced tree and would otherwise be printed for members of
    // the same name.
    memberText_.clear();
    return true;
}

// False when the file cannot be opened or loadJson refuses its contents; the current tree then
// stays.
bool ApoParams::loadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    return loadJson(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Gives splitPointer the leading slash it skips without looking.
std::string ApoParams::toPointer(const std::string& path)
{
    if (path.empty())
        return "/";
    if (path.front() == '/')
        return path;
    return "/" + path;
}

ApoParams::SetOutcome ApoParams::set(const std::string& path, const json& value)
{
    const auto tokens = splitPointer(toPointer(path));
    if (!tokens || tokens->size() > kMaxPathSegments)
        return SetOutcome::BadPath;

    // Check the whole walk, and what it adds, before changing anything.
    const std::size_t newBytes = valueBytes(value);
    // Being set also ends the walk: it marks the first missing level, below which everything is
    // new. Writing a number to "EqChain/bands/2/gainDb" in an empty tree adds 7 + 4 + 44 = 55
    // bytes.
    std::optional<std::size_t> added;   // bytes the tree gains
    std::size_t removed = 0;            // bytes of what the value replaces
    const json* node = &tree_;
    for (std::size_t i = 0; i < tokens->size() && !added; ++i) {
        const std::string& token = (*tokens)[i];
        // A null counts as a missing level: the write turns it into a container, so its 4 bytes
        // go.
        if (node->is_null()) {
            added = freshLevelBytes(*tokens, i, newBytes);
            removed = 4;
            if (!added)
                return SetOutcome::BadPath;
        } else if (node->is_object()) {
            const auto it = node->find(token);
            if (it == node->end()) {
                const auto below = freshLevelBytes(*tokens, i + 1, newBytes);
                if (!below)
                    return SetOutcome::BadPath;
                added = token.size() + 4 + *below;
            } else {
                node = &*it;
            }
        } else if (node->is_array()) {
            const std::size_t size = node->size();
            std::optional<std::size_t> index;
            if (token == "-")
                index = size <= kMaxArrayIndex ? std::optional<std::size_t>(size) : std::nullopt;
            else
                index = parseIndex(token, std::max(kMaxArrayIndex, size == 0 ? 0 : size - 1));
            if (!index)
                return SetOutcome::BadPath;
            if (*index >= size) {
                const auto below = freshLevelBytes(*tokens, i + 1, newBytes);
                if (!below)
                    return SetOutcome::BadPath;
                // Writing index 4 of a two-element array adds two null fillers, 10 bytes, plus the
                // new element and its comma.
                added = (*index - size) * 5 + *below + 1;
            } else {
                node = &(*node)[*index];
            }
        } else {
            return SetOutcome::BadPath;  // a leaf in the way
        }
    }
    // The whole path exists, so the value replaces what the walk ended on, with everything under
    // it.
    if (!added) {
        added = newBytes;
        removed = valueBytes(*node);
    }
    // The minimum keeps the unsigned subtraction from wrapping below zero.
    const std::size_t after = treeBytes_ + *added - std::min(removed, treeBytes_ + *added);
    // A tree already over the limit, as loadJson can leave it, still takes writes that do not make
    // it larger.
    if (after > kMaxTreeBytes && after > treeBytes_)
        return SetOutcome::TooLarge;

    json* target = &tree_;
    for (const std::string& token : *tokens) {
        // The same test as in freshLevelBytes, so that the level created is the one that was
        // counted. New members and elements start as null and get their type here on the next
        // round.
        if (target->is_null())
            *target = (token == "-" || allDigits(token)) ? json::array() : json::object();
        if (target->is_object()) {
            target = &(*target)[token];
        } else if (token == "-") {
            target->push_back(nullptr);
            target = &target->back();
        } else {
            // Dereferenced without a check because the first pass has accepted this token as an
            // index, under a limit no wider than kAnyIndex.
            const std::size_t index = *parseIndex(token, kAnyIndex);
            if (index >= target->size())
                target->get_ref<json::array_t&>().resize(index + 1);
            target = &(*target)[index];
        }
    }
    *target = value;
    treeBytes_ = after;
    // Every change lies under the first segment, so the texts of the other members stay valid.
    memberText_.erase((*tokens)[0]);
    return SetOutcome::Stored;
}

// A stored null and a missing value look the same to the caller. "-" finds nothing in an array, as
// it names the element after the last.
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
            const auto index = parseIndex(token, kAnyIndex);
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
    // Text that is not valid UTF-8 is printed with replacement characters; the default handler
    // would throw.
    constexpr auto kReplace = json::error_handler_t::replace;
    // The derived stages, in key order, each replacing a literal member of the same name.
    std::vector<std::pair<std::string_view, std::string>> derived;
    // An "EqChain" that is not an object derives nothing, and a literal "eq_chain" member is then
    // carried as it stands.
    if (const auto eq = tree_.find("EqChain"); eq != tree_.end() && eq->is_object()) {
        auto stage = deriveEqChain(*eq);
        if (!stage)
            return std::nullopt;
        derived.emplace_back("eq_chain", stage->dump(-1, ' ', false, kReplace));
    }
    if (const auto rn = tree_.find("Rnnoise"); rn != tree_.end() && rn->is_object()) {
        // Off by default, unlike the equaliser. The other members of the stage are copied
        // unchanged.
        auto enable = readEnable(*rn, 0);
        if (!enable)
            return std::nullopt;
        json stage = *rn;
        stage["enable"] = std::move(*enable);
        derived.emplace_back("rnnoise", stage.dump(-1, ' ', false, kReplace));
    }

    std::string out = "{";
    auto emit = [&out](std::string_view key, const std::string& text) {
        if (out.size() > 1)
            out += ',';
        out += json(key).dump(-1, ' ', false, kReplace);
        out += ':';
        out += text;
    };
    // Only members a chain can read are carried: the order and the stages it may name. The rest
    // of the tree (whatever a client stored beside them) is never printed or parsed again.
    const auto order = tree_.find("processing_order");
    // Elements of the order that are not text compare unequal to every key and are passed over.
    auto chainReads = [&](const std::string& key) {
        if (key == "processing_order")
            return true;
        if (std::find(kStages.begin(), kStages.end(), key) != kStages.end())
            return true;
        return order != tree_.end() && order->is_array() &&
               std::any_of(order->begin(), order->end(), [&](const json& name) { return name == key; });
    };
    // Merges two sorted sequences: the tree iterates in ascending byte order, and the derived list
    // must be in that order too. A new derived stage therefore has to be added at its sorted
    // place.
    auto next = derived.begin();
    for (auto it = tree_.begin(); it != tree_.end(); ++it) {
        const std::string& key = it.key();
        if (!chainReads(key))
            continue;
        // Takes in an equal key as well, so the derived stage is written first and the test below
        // can drop the literal one.
        for (; next != derived.end() && next->first <= key; ++next)
            emit(next->first, next->second);
        if (next != derived.begin() && std::prev(next)->first == key)
            continue;  // replaced by the derived stage
        // Filled on first use, even though the method is const, so two simultaneous calls would
        // both modify the map.
        auto cached = memberText_.find(key);
        if (cached == memberText_.end())
            cached = memberText_.emplace(key, it.value().dump(-1, ' ', false, kReplace)).first;
        emit(key, cached->second);
    }
    // Stages that sort after the last carried member; with nothing but "EqChain" in the tree,
    // "eq_chain" is written here.
    for (; next != derived.end(); ++next)
        emit(next->first, next->second);
    out += '}';
    return out;
}

// Built once, on the first call, and shared by reference; deriveEqChain merges into its own copy.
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
