#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::app::ui {

// A release version: one to four decimal numbers separated by dots ("2.0.1").
class ReleaseVersion {
public:
    static std::optional<ReleaseVersion> parse(std::string_view text);
    friend auto operator<=>(const ReleaseVersion& a, const ReleaseVersion& b) { return a.compare(b) <=> 0; }
    friend bool operator==(const ReleaseVersion& a, const ReleaseVersion& b) { return a.compare(b) == 0; }

private:
    int compare(const ReleaseVersion& other) const;  // missing parts count as 0: 2.0 == 2.0.0
    std::vector<unsigned long> parts_;
};

// The newest release a feed announces: {"version": "2.0.1", "url": "https://…"}, where url is
// the page that offers it (opened in the browser, never downloaded by the application).
struct UpdateItem {
    std::string displayVersion;
    std::string infoURL;
};

// None when the text is not such an object, the version does not parse or the address is not
// an http or https address.
std::optional<UpdateItem> parseUpdateFeed(std::string_view text);

}  // namespace vesk::app::ui
