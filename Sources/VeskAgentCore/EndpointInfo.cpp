/*
 * Turns the endpoint record into a JSON object and back. Reading fetches each member through
 * lookups that give nothing when it is absent or of another kind, and a single failure rejects the
 * whole value, so a half filled record never comes out.
 */
#include "EndpointInfo.h"

#include <cmath>
#include <limits>

namespace vesk::agent {

namespace {

template <typename Integer>
std::optional<Integer> wholeNumber(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    const auto number = found->second.asDouble();
    // NaN fails the trunc test because it differs from itself, and infinity fails the range test,
    // so the cast below gets only values the type can hold. For the port 65535 passes, while 65536
    // and 80.5 do not.
    if (!number || std::trunc(*number) != *number || *number < std::numeric_limits<Integer>::min() ||
        *number > std::numeric_limits<Integer>::max()) {
        return std::nullopt;
    }
    return static_cast<Integer>(*number);
}

const std::string* text(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.stringIf();
}

}  // namespace

JSONValue EndpointInfo::toJSON() const {
    return JSONValue(JSONValue::Object{
        {"httpBase", httpBase_}, {"pid", pid_}, {"token", token_}, {"wsPort", static_cast<int>(wsPort_)}});
}

std::optional<EndpointInfo> EndpointInfo::fromJSON(const JSONValue& value) {
    const JSONValue::Object* object = value.objectIf();
    if (object == nullptr) return std::nullopt;
    const auto wsPort = wholeNumber<std::uint16_t>(*object, "wsPort");
    const auto pid = wholeNumber<std::int32_t>(*object, "pid");
    const std::string* token = text(*object, "token");
    const std::string* httpBase = text(*object, "httpBase");
    if (!wsPort || !pid || token == nullptr || httpBase == nullptr) return std::nullopt;
    return EndpointInfo(*wsPort, *token, *httpBase, *pid);
}

}  // namespace vesk::agent
