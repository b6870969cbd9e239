/*
 * Turns plain values into JSON objects for the interface, one message per call. The functions
 * share no state and call neither stores nor hooks, so they need no lock and no order among
 * themselves. A receiver tells messages apart by "op", then by "event" or "ok".
 */
#include "AgentRouterMessages.h"

namespace vesk::agent::AgentMessages {

using Object = JSONValue::Object;

JSONValue micTestReady(const MicTestTake& take) {
    return JSONValue(Object{{"op", "micTest"},     {"event", "ready"},     {"captureId", take.captureId},
                            {"aUrl", take.aUrl},   {"bUrl", take.bUrl},    {"fs", JSONValue(take.fs)},
                            {"ch", JSONValue(take.ch)}, {"frames", JSONValue(take.frames)},
                            {"dropped", JSONValue(take.dropped)}, {"durationMs", JSONValue(take.durationMs)}});
}

// Leaves out "aUrl" and the counts, so a receiver can only get them from the "ready" message with
// the same captureId.
JSONValue micTestRendered(const std::string& captureId, const std::string& bUrl) {
    return JSONValue(Object{{"op", "micTest"}, {"event", "rendered"}, {"captureId", captureId}, {"bUrl", bUrl}});
}

JSONValue micTestError(const std::string& captureId, const std::string& error) {
    return JSONValue(Object{{"op", "micTest"}, {"event", "error"}, {"captureId", captureId}, {"error", error}});
}

JSONValue diagnosticsBundle(const std::string& path, const std::string& zipPath) {
    return JSONValue(Object{{"op", "diagnosticsBundle"}, {"ok", true}, {"path", path}, {"zipPath", zipPath}});
}

// The text stands under two keys; change both together.
JSONValue diagnosticsBundleFailed() {
    return JSONValue(Object{{"op", "diagnosticsBundle"},
                            {"ok", false},
                            {"code", "ERR_DIAGNOSTICS_FAILED"},
                            {"message", "failed to create diagnostics bundle"},
                            {"error", "failed to create diagnostics bundle"}});
}

JSONValue updaterAck(bool hasUpdate, const std::optional<std::string>& availableVersion,
                     const std::string& runningVersion) {
    // hasUpdate is passed through, not derived from the version: true with no version and running
    // "1.2" gives hasUpdate true, availableVersion "" and manifestBundleVersion "1.2".
    return JSONValue(Object{{"op", "updaterAck"},
                            {"mode", "check"},
                            {"ok", true},
                            {"hasUpdate", hasUpdate},
                            {"availableVersion", availableVersion.value_or("")},
                            {"manifestBundleVersion", availableVersion.value_or(runningVersion)},
                            {"localBundleVersion", runningVersion}});
}

}  // namespace vesk::agent::AgentMessages
