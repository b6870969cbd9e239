// PipeWire's default source, both ways: the session manager's choice (the desktop's sound
// settings) becomes the host's default input, and a client's choice of a device PipeWire sees
// becomes PipeWire's configured default source.
//
// Threads: the "default" metadata's proxy and its events belong to PipeWire's loop thread, which
// only posts what it learns; everything else here is the event thread's.
#pragma once

#include <audiohost/AudioHost.h>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <optional>
#include <set>
#include <string>

namespace vesk::audio {

class PipeWireConnection;

class PipeWireDefaults {
public:
    PipeWireDefaults(audiohost::AudioHost& host, PipeWireConnection& connection)
        : host_(host), connection_(connection) {}

    // Loop thread: whether the registry's metadata object of this name is the one watched here.
    bool wants(const char* metadataName) const;
    void watch(pw_registry* registry, uint32_t id);
    // Loop thread (under its lock), as the connection goes.
    void release();

    // Event thread: a host device of this UID is now there (PipeWire's default may be it).
    void deviceAttached(const std::string& uid) {
        if (uid == defaultSourceUid_) applyDefault();
    }
    // Event thread: a client chose the PipeWire node `node` (empty: one PipeWire does not see)
    // as the host's default input; `ours` when it is one of `publishedNames`, the server's nodes.
    void inputChosen(const std::string& node, bool ours, const std::set<std::string>& publishedNames);

private:
    void followDefault(const std::string& nodeName);
    void setConfiguredSource(const std::string& value);
    void applyDefault();

    audiohost::AudioHost& host_;
    PipeWireConnection& connection_;
    pw_metadata* defaults_ = nullptr;  // loop thread
    spa_hook defaultsListener_ {};
    std::string defaultSourceUid_;     // event thread
    // Event thread: PipeWire's default source (node name) and its configured value as the
    // "default" metadata tell them; the configured value the server replaced with its own node.
    std::string pipeWireDefault_;
    std::string configuredSource_;
    std::optional<std::string> configuredBefore_;
};

}  // namespace vesk::audio
