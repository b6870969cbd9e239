// The server's connection to the PipeWire daemon: PipeWire's loop thread and context, the core
// and its registry, the first answer of each connection, and the bounded back-off that retries
// a daemon that is gone or never answered.
//
// Threads: the core's and the registry's events arrive on PipeWire's loop thread, which only
// records what it learns and posts to the server's event thread; connecting, dropping and
// retrying run on the event thread, which takes the loop's lock to touch PipeWire objects.
#pragma once

#include "audioserver/PipeWireBackend.h"

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::audio {

// Marks the nodes of this server, so it never captures what it publishes.
constexpr const char* kOriginKey = "vesk.origin";
constexpr const char* kOriginValue = "audio-server";
// The connection that the server's own taps of the virtual microphone belong to.
constexpr UInt64 kTapConnection = ~UInt64(0) - 1;

// A name a file or peer gave, as a log line shows it: bounded, control characters replaced.
inline std::string shown(std::string_view name, std::size_t cap = 160) {
    std::string out;
    for (std::size_t i = 0; i < name.size() && i < cap; ++i)
        out.push_back(static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f ? '?' : name[i]);
    if (name.size() > cap) out += "... (" + std::to_string(name.size()) + " bytes)";
    return out;
}

// Log lines stay bounded whatever they carry.
inline void say(const std::string& line) {
    std::printf("vesk_audio_server: %s\n", shown(line, 1024).c_str());
    std::fflush(stdout);
}

// A rate PipeWire may run its graph at.
inline bool plausibleRate(long rate) { return rate >= 8000 && rate <= 768000; }

inline const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

class PipeWireConnection {
public:
    // The parts that live on a connection; called as each says.
    class Parts {
    public:
        virtual ~Parts() = default;
        // Loop thread: the daemon's own default rate (its core info).
        virtual void daemonRate(std::uint32_t rate) = 0;
        // Loop thread: the registry's objects as they come and go.
        virtual void global(uint32_t id, const char* type, const spa_dict* props) = 0;
        virtual void globalRemove(uint32_t id) = 0;
        // Event thread: a new core exists (not yet answered); the nodes the server publishes are
        // made on it again.
        virtual void coreMade() = 0;
        // Event thread: the connection goes. `leaving` before the loop's lock is taken, `release`
        // with it held (the core and registry are still there), `left` after.
        virtual void leaving() = 0;
        virtual void release() = 0;
        virtual void left() = 0;
        // Event thread: the graph's rate, which the status tells once connected.
        virtual double graphRate() const = 0;
    };

    PipeWireConnection(PipeWireBackend::Post post, std::function<void()> connected, Parts& parts)
        : post_(std::move(post)), connected_(std::move(connected)), parts_(parts) {}
    ~PipeWireConnection() { close(); }

    // The loop and its context; then a first connection, waiting for the daemon's answer so the
    // sources present now are known before the server serves. Without a daemon the backend keeps
    // trying in the background: one that starts later is found then.
    bool open(std::string& error);
    // After shutdown: the loop stops and goes with its context.
    void close();

    // Event thread.
    void connectCore(bool waitForAnswer);
    void connectionLost(unsigned generation, const std::string& why);
    // No connection is made after this; the retry timer goes.
    void shutdown();
    void dropConnection();
    bool closed() const { return closed_; }
    unsigned generation() const { return generation_; }
    std::string status() const { return status_; }

    // Any thread: runs work on the server's event thread.
    void post(std::function<void()> work) const { post_(std::move(work)); }

    pw_thread_loop* loop() const { return loop_; }
    pw_context* context() const { return context_; }
    pw_core* core() const { return core_; }          // event thread, or the loop thread under its lock
    pw_registry* registry() const { return registry_; }  // loop thread

private:
    // Reconnecting to a daemon that went away: the first try soon, then less often, never less
    // often than the bound, so a daemon that comes back is found within it.
    static constexpr std::int64_t kFirstRetryNs = 100'000'000;
    static constexpr std::int64_t kLastRetryNs = 1'000'000'000;
    // A daemon that accepts a connection but has not answered its first requests within this is hung.
    static constexpr std::int64_t kAnswerNs = 5'000'000'000;

    void connectionAnswered(unsigned generation, bool tell);
    void noAnswer();
    void scheduleRetry();
    void armRetry(std::int64_t ns);
    bool fail(std::string& error, std::string why) {
        error = std::move(why);
        return false;
    }

    PipeWireBackend::Post post_;
    std::function<void()> connected_;  // event thread
    Parts& parts_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_ {}, registryListener_ {};
    spa_source* retryTimer_ = nullptr;
    std::int64_t retryNs_ = kFirstRetryNs;            // event thread
    unsigned generation_ = 0;               // connections made; event thread (read by the loop thread under its lock)
    std::string status_ = "off";            // event thread
    int syncSeq_ = 0;                  // loop thread
    bool synced_ = false;              // loop thread: the connection's first requests answered, or it failed
    bool answered_ = false;            // loop thread: answered
    bool registrySynced_ = false;      // loop thread: the first of the two answers came
    unsigned answeredGeneration_ = 0;  // event thread: the last connection that answered
    bool closed_ = false;              // event thread
};

}  // namespace vesk::audio
