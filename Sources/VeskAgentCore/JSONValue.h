#pragma once
#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vesk::agent {

// The agent's JSON value: bool, number (always a double), string, array, object or null, with
// slash-separated path access. A plain value: operations that change it return a new tree; the
// receiver is never modified. Unchanged sub-trees are shared between old and new trees, so copies
// are cheap and values can be handed between threads freely.
class JSONValue {
public:
    enum class Type { boolean, number, string, array, object, null };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    // Deepest container nesting that parse and from accept, and the most pieces a path may have.
    // Together they bound every recursion over a tree, so no input can exhaust the stack.
    static constexpr std::size_t maxDepth = 256;

    JSONValue() noexcept;
    JSONValue(std::nullptr_t) noexcept;
    JSONValue(bool value) noexcept;
    JSONValue(double value) noexcept;
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JSONValue(T value) noexcept : JSONValue(static_cast<double>(value)) {}
    JSONValue(std::string value);
    JSONValue(std::string_view value);
    JSONValue(const char* value);
    JSONValue(Array value);
    JSONValue(Object value);

    Type type() const noexcept { return static_cast<Type>(value_.index()); }
    bool isNull() const noexcept { return type() == Type::null; }

    // The payload when the case matches; never a conversion (the number 1 is no bool).
    std::optional<bool> asBool() const noexcept;
    std::optional<double> asDouble() const noexcept;
    std::optional<std::string> asString() const;
    std::optional<Object> asObject() const;
    std::optional<Array> asArray() const;

    // Borrowed views of the payload, null when the case differs; not for temporaries.
    const std::string* stringIf() const& noexcept;
    const Array* arrayIf() const& noexcept;
    const Object* objectIf() const& noexcept;
    const std::string* stringIf() const&& = delete;
    const Array* arrayIf() const&& = delete;
    const Object* objectIf() const&& = delete;

    // Splits at every "/" and drops empty pieces: "/a//b/" gives a, b; "" and "/" give none.
    static std::vector<std::string> pathComponents(std::string_view path);

    std::optional<JSONValue> valueAtPath(std::string_view path) const;
    std::optional<JSONValue> valueAt(const std::vector<std::string>& pieces) const;
    // Missing object levels are created and scalars on the way become objects; an array step that
    // is not an index in range (or a path longer than maxDepth) leaves the tree unchanged.
    JSONValue settingAtPath(JSONValue value, std::string_view path) const;
    JSONValue settingAt(JSONValue value, const std::vector<std::string>& pieces) const;
    // One write of settingAtPaths.
    struct PathWrite {
        std::string_view path;
        const JSONValue* value;
    };
    // The writes applied in order, each as settingAtPath would apply it, in time linear in their
    // number: a node shared with other trees is copied once, on the first write below it, and the
    // copy then takes the later writes in place.
    JSONValue settingAtPaths(const std::vector<PathWrite>& writes) const;

    // Compact text. Whole numbers print as plain integers (1, never 1.0); invalid UTF-8 in strings
    // is replaced by U+FFFD; a NaN or infinity anywhere makes the whole text "null". Never throws.
    std::string jsonString() const;
    // The same text indented by two spaces per level, one member or element per line, members
    // sorted by key (byte order, which is code-point order). Never throws.
    std::string prettyJSONString() const;
    // Every number with a fraction rounded to at most two decimals, halves away from zero
    // (0.125 -> 0.13, 0.001 -> 0); whole numbers, NaN and infinities stay as they are. The form
    // the agent's files store.
    JSONValue normalizedForDisk() const;
    // UTF-8 JSON text, top-level fragments included; none for malformed text, invalid UTF-8,
    // numbers beyond the double range or nesting deeper than maxDepth.
    static std::optional<JSONValue> parse(std::string_view text);

    // Conversion with the platform JSON object graph.
    static JSONValue from(const nlohmann::json& object);
    nlohmann::json toFoundation() const;

    friend bool operator==(const JSONValue& lhs, const JSONValue& rhs) noexcept;

private:
    friend class JSONTextWriter;
    using Storage = std::variant<bool, double, std::string, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Object>, std::monostate>;
    Storage value_;
};

}  // namespace vesk::agent
