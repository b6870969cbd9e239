#pragma once
#include "JSONValue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent {

// A plug-in folder's "manifest.json", read leniently: a member of the wrong kind counts as absent.
struct MacDevicePluginManifest {
    struct VidPid {
        std::int64_t vid = 0;
        std::int64_t pid = 0;
        friend bool operator==(const VidPid&, const VidPid&) = default;
    };
    struct MatchRule {
        std::vector<VidPid> vidpids;
        std::vector<std::string> keywords;
        friend bool operator==(const MatchRule&, const MatchRule&) = default;
    };
    // Paths relative to the plug-in folder.
    struct UI {
        std::optional<std::string> entry;
        std::optional<std::string> defaultConfig;
        friend bool operator==(const UI&, const UI&) = default;
    };
    struct BackendBinary {
        std::string type;
        std::string library;
        std::optional<std::string> principalClass;
        friend bool operator==(const BackendBinary&, const BackendBinary&) = default;
    };
    struct PlatformArchitecture {
        std::optional<BackendBinary> backend;
        friend bool operator==(const PlatformArchitecture&, const PlatformArchitecture&) = default;
    };
    struct PlatformDescriptor {
        std::map<std::string, PlatformArchitecture> architectures;
        friend bool operator==(const PlatformDescriptor&, const PlatformDescriptor&) = default;
    };

    std::optional<std::int64_t> schemaVersion;
    std::optional<std::int64_t> apiVersion;
    std::string id;
    std::string name;
    std::optional<std::string> version;
    std::string deviceKey;
    MatchRule match;
    UI ui;
    std::optional<std::string> backendLibrary;
    std::vector<std::string> capabilities;
    std::map<std::string, PlatformDescriptor> platforms;

    friend bool operator==(const MacDevicePluginManifest&, const MacDevicePluginManifest&) = default;

    // None unless the value is an object with a non-empty string "id" and "name".
    static std::optional<MacDevicePluginManifest> parse(const JSONValue& value);
    // A number truncated toward zero, or a decimal or "0x" hexadecimal text; none otherwise.
    static std::optional<std::int64_t> parseHexOrInt(const JSONValue& value);
};

}  // namespace vesk::agent
