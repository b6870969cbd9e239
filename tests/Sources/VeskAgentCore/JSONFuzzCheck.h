#pragma once
#include "JSONValue.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vesk::test {

// One fuzz input: whatever parses must print as text that parses back to an equal value, print
// the same way again, and survive path reads and writes. Anything else aborts.
inline void checkJSONInput(const std::uint8_t* data, std::size_t size) {
    using vesk::agent::JSONValue;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = JSONValue::parse(text);
    if (!value) {
        // Failing input may still be used as a path and as string content.
        (void)JSONValue(std::string(text)).jsonString();
        (void)JSONValue().settingAtPath(JSONValue(1), text).jsonString();
        return;
    }
    const std::string printed = value->jsonString();
    const auto again = JSONValue::parse(printed);
    if (!again || !(*again == *value) || again->jsonString() != printed) std::abort();
    // Use the first bytes as a path into the value itself.
    const std::string_view path = text.substr(0, text.size() / 4);
    const auto read = value->valueAtPath(path);
    const JSONValue written = value->settingAtPath(JSONValue("x"), path);
    if (read && written.valueAtPath(path) != JSONValue("x")) std::abort();
}

}  // namespace vesk::test
