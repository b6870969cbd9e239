#pragma once
#include "JSONValue.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vesk::test {

using vesk::agent::JSONValue;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

// A value from JSON text written in a test; a typo in the text fails the test.
inline JSONValue json(std::string_view text) {
    auto value = JSONValue::parse(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(JSONValue());
}

}  // namespace vesk::test
