#pragma once
#include <string>
#include <string_view>

// Unicode-aware text helpers of the device-module code (UTF-8 in, UTF-8 out).
namespace vesk::agent::MacDeviceText {

std::string lowercased(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Every character that is not a letter, mark or digit becomes "-", the others are lower-cased.
std::string dashingNonAlphanumerics(std::string_view text);

}  // namespace vesk::agent::MacDeviceText
