/*
 * Runs the message protocol of one connection: each received line is checked for depth, parsed and
 * dispatched on its "type", and replies leave through the send function given at construction. A
 * connection has to negotiate and then activate before requests reach the handler or events go
 * out. Requests are validated first, then the handler's result, or an exception it throws, is
 * turned into one response. Malformed input is answered with an error message and leaves the state
 * as it was.
 */
#include "ControlSession.h"

#include <exception>

namespace vesk {

using nlohmann::json;

// The search for the slash after the id starts at offset 10, the length of the prefix: in
// "/profiles/7/eq/gain" it is found at 11, and the rest from 12 on is "eq/gain". Both
// "/profiles/7" and "/profiles/7/" give the empty text, which the request code rejects as a bad
// path.
std::string NormalizeStudioPathToApo(const std::string& path)
{
    static constexpr std::string_view kProfiles = "/profiles/";
    if (path.compare(0, kProfiles.size(), kProfiles) == 0) {
        const auto slash = path.find('/', kProfiles.size());
        if (slash == std::string::npos)
            return {};
        return path.substr(slash + 1);
    }
    if (!path.empty() && path.front() == '/')
        return path.substr(1);
    return path;
}

// A single scan without recursion or allocation, so it can run on text of any depth before the
// parser sees it. It does not validate: bracket kinds are not matched, and malformed text is left
// for the parser to refuse.
bool JsonNestingExceeds(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // With a limit of 2, "[[" passes and the third "[" returns true at once.
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not take the unsigned depth below zero, where it would
            // wrap to a huge value.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

ControlSession::ControlSession(IControlHandler* handler, SendFunction send)
    : handler_(handler), send_(std::move(send))
{
}

void ControlSession::send(const json& message)
{
    if (!send_)
        return;
    // Replace rather than throw on invalid UTF-8: nothing on this path may end the connection.
    send_(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ControlSession::sendError(const std::string& code, const std::string& message,
                               const std::optional<json>& requestId)
{
    json out = {{"type", "error"},
                {"schemaVersion", kSchemaVersion},
                {"error", {{"code", code}, {"message", message}}}};
    if (requestId && !requestId->is_null())
        out["requestId"] = *requestId;
    send(out);
}

void ControlSession::sendResponse(ControlResult result, const std::optional<json>& requestId)
{
    json out = {{"type", "response"}, {"schemaVersion", kSchemaVersion}};
    if (result.ok) {
        // Braced initializers are evaluated left to right, so the value is copied into "value"
        // before the move empties it. Swapping the two would lose it.
        out["result"] = {{"value", result.value}, {"appliedValue", std::move(result.value)}};
    } else {
        out["error"] = {{"code", std::move(result.code)}, {"message", std::move(result.message)}};
    }
    // Unlike in sendError, a null requestId is echoed back here.
    if (requestId)
        out["requestId"] = *requestId;
    send(out);
}

std::string ControlSession::eventLine(const std::string& name, const json& payload)
{
    const json message = {{"type", "event"}, {"schemaVersion", kSchemaVersion}, {"name", name}, {"payload", payload}};
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

void ControlSession::pushEvent(const std::string& name, const json& payload)
{
    if (state_ != kEstablished || !send_)
        return;
    send_(eventLine(name, payload));
}

void ControlSession::onLine(const std::string& line)
{
    // Text nested too deeply is never parsed; it takes the same discarded path as invalid JSON.
    // The false argument makes the parser report failure that way instead of throwing.
    json message = JsonNestingExceeds(line, kMaxNestingDepth) ? json(json::value_t::discarded)
                                                               : json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        sendError("ERR_PARSE_FAILED", "invalid JSON", std::nullopt);
        return;
    }
    // For a non-object, type is just a placeholder: the check below tests is_object() first and
    // never looks at it.
    const auto type = message.is_object() ? message.find("type") : message.end();
    if (!message.is_object() || type == message.end() || !type->is_string()) {
        sendError("ERR_BAD_REQUEST", "missing type", std::nullopt);
        return;
    }
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "negotiate") {
        // Accepted in any state. On an established session it steps back to negotiated, so
        // requests are refused and events dropped until the next activate. The sessionId counts
        // the negotiations on this connection, starting at 1.
        state_ = kNegotiated;
        ++negotiations_;
        send({{"type", "negotiateAck"},
              {"schemaVersion", kSchemaVersion},
              {"capabilities", {"request", "event", "runtimeParams.v2"}},
              {"sessionId", negotiations_}});
    } else if (t == "activate") {
        // Only a session that never negotiated is refused; activating an established one again is
        // simply acknowledged.
        if (state_ == kNone) {
            sendError("ERR_NOT_READY", "activate before negotiate", std::nullopt);
            return;
        }
        state_ = kEstablished;
        send({{"type", "activateAck"}, {"schemaVersion", kSchemaVersion}, {"state", "ESTABLISHED"}});
    } else if (t == "ping") {
        send({{"type", "pong"}, {"schemaVersion", kSchemaVersion}});
    } else if (t == "pong") {
        // Accepted and ignored.
    } else if (t == "request") {
        handleRequest(message);
    } else {
        sendError("ERR_BAD_REQUEST", "unknown type: " + t, std::nullopt);
    }
}

namespace {

// The member `key` of params when params is an object holding it, else the top-level member.
const json* findParam(const json& message, const char* key)
{
    const auto params = message.find("params");
    if (params != message.end() && params->is_object()) {
        const auto inner = params->find(key);
        if (inner != params->end())
            return &*inner;
    }
    const auto top = message.find(key);
    return top != message.end() ? &*top : nullptr;
}

// The pointer refers into the object, so it is valid only while that object lives unchanged. A
// member that is not a string counts as absent.
const std::string* findText(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

void ControlSession::handleRequest(const json& message)
{
    // Read before any check, so that the refusals below can carry the id too.
    std::optional<json> requestId;
    if (const auto it = message.find("requestId"); it != message.end())
        requestId = *it;

    if (state_ != kEstablished) {
        sendError("ERR_NOT_READY", "request before established", requestId);
        return;
    }
    const std::string* op = findText(message, "op");
    if (!op) {
        sendError("ERR_BAD_REQUEST", "request needs op", requestId);
        return;
    }

    // A handler answers failures as results; an exception escaping one anyway must not take the
    // connection down with it.
    auto call = [&](const char* failCode, auto&& fn) {
        // With no handler the request still gets a response, carrying the same code as a failed
        // call. Each fn has to return a ControlResult, because all returns of this lambda share
        // one deduced type.
        if (!handler_)
            return ControlResult::Fail(failCode, "no handler");
        try {
            return fn();
        } catch (const std::exception& e) {
            return ControlResult::Fail(failCode, e.what());
        } catch (...) {
            return ControlResult::Fail(failCode, "unknown failure");
        }
    };

    if (*op == "get" || *op == "set") {
        // The path is looked up at the top level only, whereas "value" and "changes" may also sit
        // inside "params", which then takes precedence.
        const std::string* rawPath = findText(message, "path");
        if (!rawPath) {
            sendError("ERR_BAD_REQUEST", *op + " request needs path", requestId);
            return;
        }
        const std::string path = NormalizeStudioPathToApo(*rawPath);
        if (path.empty()) {
            sendError("ERR_BAD_PATH", "empty/invalid path", requestId);
            return;
        }
        if (*op == "get") {
            sendResponse(call("ERR_READ_FAILED", [&] { return handler_->onGet(path); }), requestId);
        } else {
            const json* found = findParam(message, "value");
            // A set without a value reaches the handler as null rather than being refused, unlike
            // a change in a batch.
            const json value = found ? *found : json();
            sendResponse(call("ERR_APPLY_FAILED", [&] { return handler_->onSet(path, value); }), requestId);
        }
        return;
    }

    if (*op == "setBatch") {
        const json* changes = findParam(message, "changes");
        if (!changes || !changes->is_array()) {
            sendError("ERR_BAD_REQUEST", "setBatch request needs params.changes[]", requestId);
            return;
        }
        // The whole list is checked and built before the handler is called, so one bad change
        // rejects the batch with nothing applied. An empty array still goes to the handler.
        PathValueList list;
        list.reserve(changes->size());
        for (const json& change : *changes) {
            const std::string* rawPath = change.is_object() ? findText(change, "path") : nullptr;
            const auto value = change.is_object() ? change.find("value") : change.end();
            if (!rawPath || value == change.end()) {
                sendError("ERR_BAD_REQUEST", "setBatch change needs path + value", requestId);
                return;
            }
            std::string path = NormalizeStudioPathToApo(*rawPath);
            if (path.empty()) {
                sendError("ERR_BAD_PATH", "empty/invalid path in setBatch", requestId);
                return;
            }
            list.emplace_back(std::move(path), *value);
        }
        sendResponse(call("ERR_APPLY_FAILED", [&] { return handler_->onSetBatch(list); }), requestId);
        return;
    }

    sendError("ERR_BAD_REQUEST", "unknown op: " + *op, requestId);
}

}  // namespace vesk
