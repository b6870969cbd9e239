#pragma once
#include "JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>

// Pushes to the interface that other components send through the WebSocket server. Their forms
// belong to the interface protocol, so they are built here beside the router's replies; the
// pushes that carry the selected device ("deviceList", "event") are built by the router itself.
namespace vesk::agent::AgentMessages {

struct MicTestTake {
    std::string captureId;
    std::string aUrl;
    std::string bUrl;
    std::int64_t fs = 0;
    std::int64_t ch = 0;
    std::int64_t frames = 0;
    std::int64_t dropped = 0;
    std::int64_t durationMs = 0;
};

// {"op":"micTest","event":"ready",...}: a take recorded and rendered.
JSONValue micTestReady(const MicTestTake& take);
// {"op":"micTest","event":"rendered","captureId","bUrl"}
JSONValue micTestRendered(const std::string& captureId, const std::string& bUrl);
// {"op":"micTest","event":"error","captureId","error"}
JSONValue micTestError(const std::string& captureId, const std::string& error);

// {"op":"diagnosticsBundle","ok":true,"path","zipPath"}; zipPath "" when there is no zip file.
JSONValue diagnosticsBundle(const std::string& path, const std::string& zipPath);
// {"op":"diagnosticsBundle","ok":false,"code":"ERR_DIAGNOSTICS_FAILED","message","error"}: both
// texts "failed to create diagnostics bundle"; "error" is what older pages read.
JSONValue diagnosticsBundleFailed();

// {"op":"updaterAck","mode":"check","ok":true,...}: the outcome of an update check; without a
// found version "availableVersion" is "" and "manifestBundleVersion" the running version.
JSONValue updaterAck(bool hasUpdate, const std::optional<std::string>& availableVersion,
                     const std::string& runningVersion);

}  // namespace vesk::agent::AgentMessages
