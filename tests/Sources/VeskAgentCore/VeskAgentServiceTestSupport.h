/*
 * Gives tests a complete agent service built from temporary files, plus a client to talk to it.
 * ServiceFolders writes the manifests, loads them back as modules and passes those to every
 * service it makes. loggedInClient finishes the hello exchange before handing the client over, and
 * readUntil then picks one message out of the stream, for example with an isEvent predicate.
 * ScriptedDeviceList works on its own: it answers HAL queries from a vector behind one mutex and
 * announces changes through the executors its listeners registered with.
 */
#pragma once
// The agent service over a scripted device list, two plug-in folders and an interface client.
#include "AgentRouterFixture.h"
#include "AgentWebSocketTestSupport.h"
#include "AudioDeviceHardware.h"
#include "DefaultProfile.h"
#include "TestPaths.h"
#include "VeskAgentService.h"

#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace vesk::agent::test {

// Input devices as the HAL lists them; the list can change and be announced.
class ScriptedDeviceList final : public AudioDeviceHardware {
public:
    // A device's place in the list is its identity: index i answers as AudioObjectID 100 + i, so
    // reordering the list moves an ID to another device.
    struct Device {
        std::string uid;
        std::string name;
    };

    // Registrations are copied under the lock and called after it is released. A block that
    // queries the devices takes the same non-recursive mutex, so an executor running it inline
    // would otherwise deadlock.
    void set(std::vector<Device> devices) {
        std::vector<Registration> registrations;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            devices_ = std::move(devices);
            registrations = registrations_;
        }
        // Each registration is told, whatever object and selector it was made for.
        for (const auto& r : registrations) {
            // The task holds its own copy of the block handle, so removing the listener afterwards
            // does not cancel a notification already queued.
            r.queue->execute([block = r.block] {
                const AudioObjectPropertyAddress changed{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};
                (*block)(1, &changed);
            });
        }
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices) {
            *size = static_cast<UInt32>(devices_.size() * sizeof(AudioObjectID));
            return noErr;
        }
        // The object is not checked: each ID reports one input stream, which makes all listed
        // devices pass for inputs. The output scope falls through to the error.
        if (a.mSelector == kAudioDevicePropertyStreams && a.mScope == kAudioObjectPropertyScopeInput) {
            *size = sizeof(AudioObjectID);
            return noErr;
        }
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                             void* out) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices) {
            // Writes no more than the caller has room for and reports what was written. With three
            // devices, a buffer of 8 bytes gets IDs 100 and 101, while one of 20 bytes gets three
            // IDs and a size of 12. This also covers a list that changed after the size was asked.
            const UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioObjectID), static_cast<UInt32>(devices_.size()));
            for (UInt32 i = 0; i < n; ++i) static_cast<AudioObjectID*>(out)[i] = 100 + i;
            *ioSize = n * sizeof(AudioObjectID);
            return noErr;
        }
        // An ID kept from a longer list fails here once the list has shrunk. A buffer too small
        // for a string reference gets the same error.
        if (object < 100 || object - 100 >= devices_.size() || *ioSize < sizeof(CFStringRef))
            return kAudioHardwareBadObjectError;
        const Device& device = devices_[object - 100];
        const std::string* text = a.mSelector == kAudioDevicePropertyDeviceUID ? &device.uid
                                  : a.mSelector == kAudioObjectPropertyName    ? &device.name
                                                                               : nullptr;
        if (text == nullptr) return kAudioHardwareUnknownPropertyError;
        // The new string leaves with its one reference, so the caller must release it. The copy
        // below stores the reference itself, not the characters.
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text->c_str(), kCFStringEncodingUTF8);
        std::memcpy(out, &s, sizeof(s));
        *ioSize = sizeof(s);
        return noErr;
    }
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                      std::shared_ptr<hal::ListenerExecutor> queue,
                                      AudioObjectPropertyListenerBlock block) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Duplicates are kept, so a block added twice is also called twice.
        registrations_.push_back({object, a.mSelector, std::move(queue), std::move(block)});
        return noErr;
    }
    OSStatus removePropertyListenerBlock(AudioObjectID, const AudioObjectPropertyAddress&,
                                         std::shared_ptr<hal::ListenerExecutor> queue,
                                         AudioObjectPropertyListenerBlock block) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Matching uses only the executor and the block, so one call drops all registrations of
        // that pair. Removing a pair that was not added still returns noErr.
        std::erase_if(registrations_, [&](const Registration& r) { return r.queue == queue && r.block == block; });
        return noErr;
    }

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        std::shared_ptr<hal::ListenerExecutor> queue;
        AudioObjectPropertyListenerBlock block;
    };
    // Guards both vectors, since HAL queries may come from other threads than the one calling
    // set().
    std::mutex mutex_;
    std::vector<Device> devices_;
    std::vector<Registration> registrations_;
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed before the function returns and the file can be read at once.
inline void writeFile(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Profiles "A" (active) and "B" differ in the compressor's ratio.
inline std::shared_ptr<DeviceStateStore> makeTwoProfileStore() {
    const JSONValue a = DefaultProfile::seed().settingAtPath(JSONValue("A"), "name").settingAtPath(JSONValue(2), "compressor/ratio");
    const JSONValue b = DefaultProfile::seed().settingAtPath(JSONValue("B"), "name").settingAtPath(JSONValue(6), "compressor/ratio");
    return std::make_shared<DeviceStateStore>(DeviceStateStore::Profiles{{"A", a}, {"B", b}},
                                              std::vector<std::string>{"A", "B"}, "A");
}

// Everything a service needs on disk: a shell and a device plug-in folder, the bridge folder and
// the microphone-test roots, all in one temporary folder.
struct ServiceFolders {
    vesk::test::TempDir dir{"vesk-service"};
    std::shared_ptr<const MacDeviceModuleManager> modules;
    MacDeviceModule shell;
    MacDeviceModule device;

    ServiceFolders() {
        writeFile(dir / "plugins/shell/manifest.json", R"({"id":"shell","name":"Shell","deviceKey":"shell"})");
        writeFile(dir / "plugins/shell/ui/index.html", "<shell>");
        writeFile(dir / "plugins/k4/manifest.json", R"({"id":"TarselK4","name":"VESK Tarsel K4","deviceKey":"TarselK4"})");
        writeFile(dir / "bridge/bridge.js", "// bridge");
        // Loading reads the folder now, so the manifests must already be written.
        modules = MacDeviceModuleManager::load({dir / "plugins"});
        // Both lookups are dereferenced unchecked and depend on the manifests above. The second
        // goes by the key TarselK4, not by the folder name k4.
        shell = *modules->shellModule();
        device = *modules->primaryDeviceModule("TarselK4");
    }
    std::filesystem::path rawRoot() const { return dir / "data/mictest"; }
    std::filesystem::path cacheRoot() const { return dir / "cache/mictest"; }

    // Without a shellStore each call makes a fresh one, while the modules and the microphone-test
    // roots are shared by all services made from this object.
    std::shared_ptr<VeskAgentService> makeService(std::shared_ptr<DeviceStateStore> store,
                                                  std::optional<std::string> socketPath,
                                                  VeskAgentService::Options options,
                                                  std::shared_ptr<DeviceStateStore> shellStore = nullptr) const {
        return VeskAgentService::create(modules, device, shell, dir / "bridge", nullptr, std::move(store),
                                        shellStore ? std::move(shellStore) : makeShellStore(), testing::testToken, std::move(socketPath), rawRoot(),
                                        cacheRoot(), std::move(options));
    }
};

// The interface, logged in over the service's WebSocket.
inline std::unique_ptr<testing::WsClient> loggedInClient(std::uint16_t port) {
    // Null means either that the connection failed or that the first message back was not the
    // hello acknowledgement.
    auto client = std::make_unique<testing::WsClient>(port);
    if (!client->ok()) return nullptr;
    client->sendJSON(testing::hello());
    if (!testing::isHelloAck(client->readJSON())) return nullptr;
    return client;
}

// Reads until a message satisfies pred (skipping the others); none when none came in time.
inline std::optional<JSONValue> readUntil(testing::WsClient& client, const std::function<bool(const JSONValue&)>& pred,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // One deadline covers all reads, so a steady flow of unwanted messages cannot prolong the
    // wait: after 15 of 20 seconds the next read gets 5.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast rounds down, so 0.4 ms left would become 0; the floor keeps the timeout
        // positive.
        auto message = client.readJSON(std::max(left, std::chrono::milliseconds(1)));
        if (!message) return std::nullopt;
        // Messages that do not match are consumed, so a later call cannot find them.
        if (pred(*message)) return message;
    }
    return std::nullopt;
}

// The name is copied into the predicate, which can therefore outlive the caller's string.
inline std::function<bool(const JSONValue&)> isEvent(std::string name) {
    return [name](const JSONValue& m) { return text(m, "op") == "event" && text(m, "name") == name; };
}

}  // namespace vesk::agent::test
