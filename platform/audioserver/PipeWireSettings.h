// The graph's rate as PipeWire's "settings" metadata and the daemon's own default tell it.
//
// Threads: the metadata's proxy and its events belong to PipeWire's loop thread; the rates are
// atomics that the event thread reads.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace vesk::audio {

class PipeWireSettings {
public:
    // `changed` runs on the loop thread when the set or forced rate changes.
    explicit PipeWireSettings(std::function<void()> changed) : changed_(std::move(changed)) {}

    // Loop thread: whether the registry's metadata object of this name is the one watched here.
    bool wants(const char* metadataName) const;
    void watch(pw_registry* registry, uint32_t id);
    // Loop thread (under its lock), as the connection goes.
    void release();
    // Loop thread: the daemon's default rate, from its core info.
    void setDaemonRate(std::uint32_t rate) { defaultRate_.store(rate); }

    // What the graph runs at: a forced rate, else the configured one, else the daemon's default.
    double graphRate() const {
        if (const auto forced = forcedRate_.load()) return forced;
        if (const auto set = settingsRate_.load()) return set;
        return defaultRate_.load();
    }

private:
    std::function<void()> changed_;
    pw_metadata* settings_ = nullptr;  // loop thread
    spa_hook settingsListener_ {};
    std::atomic<std::uint32_t> defaultRate_ {48000}, settingsRate_ {0}, forcedRate_ {0};
};

}  // namespace vesk::audio
