#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// The two parameter readers every module uses, and the params text parser. All read a key against
// a default given by the caller; none throws.

// Null or empty text, a parse error or a non-object value give an empty object.
nlohmann::json ParseJsonOrEmpty(const char* text) noexcept;

// Flags: booleans, integers (non-zero is 1) and the texts "1", "true", "yes", "on" (any case).
// A number with a fraction, null or a container gives the default.
int GetBoolInt(const nlohmann::json& params, std::string_view key, int defaultValue) noexcept;

// Numbers, and texts with a leading number. Non-finite values (and texts such as "nan" or "inf")
// count as absent: a NaN parameter would poison a filter state for good.
float GetFloat(const nlohmann::json& params, std::string_view key, float defaultValue) noexcept;
