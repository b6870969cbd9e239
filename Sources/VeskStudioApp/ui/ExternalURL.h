#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vesk::app::ui {

// Scheme, host and port of an http or https address: what a web page's origin is made of.
struct WebOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case
    int port = 0;        // the scheme's default when the address names none
    friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

// The origin of an absolute http or https address; none for any other scheme, a missing host,
// whitespace or control characters.
std::optional<WebOrigin> webOriginOf(std::string_view url);

// Opens http and https addresses with the desktop's default handler, started with an argument
// vector (never a shell). Anything else the page or a feed hands over is refused: a file:,
// custom-scheme or option-like text would otherwise reach whatever handler is registered.
class ExternalURLOpener {
public:
    ExternalURLOpener() : program_("xdg-open") {}
    explicit ExternalURLOpener(std::string program) : program_(std::move(program)) {}
    // False when refused or when the handler could not be started; does not wait for it.
    bool open(std::string_view url) const;

private:
    std::string program_;
};

}  // namespace vesk::app::ui
