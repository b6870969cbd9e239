// PipeWire's default source, both ways: the session manager's choice (the desktop's sound
// settings) becomes the host's default input, and a client's choice of a device PipeWire sees
// becomes PipeWire's configured default source.
//
// The server owns what it writes: while a client holds the server's own node as the default, the
// configured source from before is kept (in memory and in the state folder), and it is put back
// once no client holds it (a client gone without undoing it, the server stopping, a server that
// starts after a crash), unless the user chose another source meanwhile. Without a record of what
// it replaced (lost or damaged), a configured source that names the server's node while no client
// holds it moves to the highest ranked real source: it is never left on a node nobody feeds.
//
// Threads: the "default" metadata's proxy, the core's answers to its round trips and their events
// belong to PipeWire's loop thread, which only posts what it learns; everything else here is the
// event thread's.
#pragma once

#include <audiohost/AudioHost.h>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace vesk::audio {

class PipeWireConnection;

class PipeWireDefaults {
public:
    // What stood before the server's write is kept in `stateFolder`; one left by a server that
    // ended without undoing its write is read back here. Event thread: `ours` tells the server's
    // own node names, `realSource` the real source the session manager ranks highest (empty: none).
    PipeWireDefaults(audiohost::AudioHost& host, PipeWireConnection& connection, std::filesystem::path stateFolder,
                     std::function<bool(const std::string&)> ours, std::function<std::string()> realSource);

    // Loop thread: whether the registry's metadata object of this name is the one watched here.
    bool wants(const char* metadataName) const;
    void watch(pw_registry* registry, uint32_t id);
    // Loop thread: a registry object went; the watched metadata going (the session manager
    // restarting) lets the next one of its name be watched.
    void globalRemove(uint32_t id);
    // Loop thread (under its lock), as the connection goes.
    void release();

    // Event thread: a host device of this UID is now there (PipeWire's default may be it).
    void deviceAttached(const std::string& uid) {
        if (uid == defaultSourceUid_) applyDefault();
        if (!replaced_) undoIfUnheld();  // a real source to leave the server's node for
    }
    // Event thread: client `client` chose the PipeWire node `node` (empty: one PipeWire does not
    // see) as the host's default input; `ours` when it is one of `publishedNames`, the server's nodes.
    void inputChosen(const std::string& node, bool ours, const std::set<std::string>& publishedNames,
                     std::uint64_t client);
    // Event thread: the client's connection closed.
    void clientGone(std::uint64_t client);
    // Event thread, as the server stops: its own node leaves with it, so what stood before comes back.
    void undoForStop();

private:
    // The server's write of its own node over the user's configured source.
    struct Replaced {
        std::string ours;    // the node the server wrote
        std::string before;  // the configured node it replaced; empty: none was configured
    };

    void followDefault(const std::string& nodeName);
    void configuredChanged(const std::string& nodeName);
    void valuesKnown(unsigned binding);
    void readRecord();
    void undoIfUnheld();
    bool undo();
    bool setConfiguredSource(const std::string& node);
    void remember(Replaced replaced);
    void forget();
    void applyDefault();
    void unbind();  // loop thread, under its lock

    audiohost::AudioHost& host_;
    PipeWireConnection& connection_;
    const std::filesystem::path stateFile_;
    std::function<bool(const std::string&)> ours_;
    std::function<std::string()> realSource_;
    // Loop thread: the watched metadata, its registry id, which binding it is (one more each
    // time), and the round trips that tell its values are all known and a write reached it.
    pw_metadata* defaults_ = nullptr;
    spa_hook defaultsListener_ {};
    spa_hook coreListener_ {};
    uint32_t defaultsId_ = 0;
    unsigned binding_ = 0;
    int valuesSeq_ = -1;
    int writeSeq_ = -1;
    bool writeAnswered_ = false;
    // Event thread.
    std::string defaultSourceUid_;
    // PipeWire's default source and its configured one (node names) as the "default" metadata
    // tell them; whether the watched metadata's values are all known.
    std::string pipeWireDefault_;
    std::string configuredSource_;
    unsigned knownBinding_ = 0;
    std::optional<Replaced> replaced_;
    std::set<std::uint64_t> holders_;  // clients that chose the server's node
    // The metadata's values are fresh and nobody picked since: a configured source naming the
    // server's node with no record of what it replaced is left for a real source.
    bool unrecordedCheck_ = false;
};

}  // namespace vesk::audio
