/*
 * Turns the feed's text into an announced release and orders release versions. parseUpdateFeed()
 * accepts an item only if ReleaseVersion::parse() can read its version, so the updater can parse
 * it again and compare it without handling failure.
 */
#include "UpdateFeed.h"

#include "ExternalURL.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace vesk::app::ui {

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
    ReleaseVersion version;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        // An empty part rejects "", "2." and "2..1". Nine digits at most keep a part at or below
        // 999999999, which fits even a 32-bit unsigned long.
        if (part.empty() || part.size() > 9) return std::nullopt;
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The whole part must be digits: in "2.0.1-beta" the last part stops at "-", so the text
        // is refused.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        version.parts_.push_back(value);
        if (version.parts_.size() > 4) return std::nullopt;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return version;
}

int ReleaseVersion::compare(const ReleaseVersion& other) const {
    const auto count = std::max(parts_.size(), other.parts_.size());
    // The first differing part decides: 2.0.1 against 2.0 compares 1 with a filled-in 0 and gives
    // 1.
    for (std::size_t i = 0; i < count; ++i) {
        const auto a = i < parts_.size() ? parts_[i] : 0;
        const auto b = i < other.parts_.size() ? other.parts_[i] : 0;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

std::optional<UpdateItem> parseUpdateFeed(std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto version = json.find("version");
    const auto url = json.find("url");
    if (version == json.end() || !version->is_string() || url == json.end() || !url->is_string()) return std::nullopt;
    UpdateItem item{version->get<std::string>(), url->get<std::string>()};
    if (!ReleaseVersion::parse(item.displayVersion) || !webOriginOf(item.infoURL)) return std::nullopt;
    return item;
}

}  // namespace vesk::app::ui
