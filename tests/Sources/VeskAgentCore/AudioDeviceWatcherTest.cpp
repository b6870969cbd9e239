// Enumeration and the device-list watcher over a scripted HAL: the failures the audio server does not
// produce on demand, the listener's registration rules and the queue its notifications run on.
#include "AudioDeviceWatcher.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent {
namespace {

// One device as the scripted HAL answers for it; none means the query fails.
struct ScriptedDevice {
    // Unset makes the UID query return an error, which differs from uidAnswersNull, where the
    // query succeeds without a string.
    std::optional<std::string> uid;
    std::optional<std::string> name;
    OSStatus inputStreamsStatus = noErr;
    // Size of the input stream list at 4 bytes per stream id: 8 means two input streams, 0 a
    // device with outputs only, and 3 is too short for even one id.
    UInt32 inputStreamBytes = 0;
    // Takes effect only when uid is set, because an unset uid fails the query before this flag is
    // looked at.
    bool uidAnswersNull = false;
};

// Stands in for the HAL: the public fields script its answers, while the registration records let
// a test see what the watcher asked for and send notifications back through it.
class ScriptedHardware final : public AudioDeviceHardware {
public:
    // Size and data are two separate HAL calls, so each has its own status and a test can let the
    // first succeed and the second fail.
    OSStatus listSizeStatus = noErr;
    OSStatus listDataStatus = noErr;
    // Makes the announced size disagree with devices, as when the list changes between the two
    // calls.
    std::optional<UInt32> listSizeOverride;
    // A vector of pairs rather than a map, because enumeration has to keep this order and ids need
    // not ascend.
    std::vector<std::pair<AudioObjectID, ScriptedDevice>> devices;
    OSStatus addStatus = noErr;

    // The four values that together identify a listener; a removal has to present all of them
    // again.
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        std::shared_ptr<hal::ListenerExecutor> queue;
        AudioObjectPropertyListenerBlock block;
    };
    // Guards the registration records and counters. The query methods read devices and the list
    // settings without it, so change those only while no notification is waiting on the queue.
    std::mutex mutex;
    std::vector<Registration> registrations;
    // Counts refused attempts too, so one failed start followed by a good one gives 2.
    int addCalls = 0;
    int removeCalls = 0;
    // Holds the arguments of each removal, matched or not, so that a later test step can compare
    // the old block with a new one.
    std::vector<Registration> removed;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* size) override {
        if (object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices) {
            *size = listSizeOverride.value_or(static_cast<UInt32>(devices.size() * sizeof(AudioObjectID)));
            return listSizeStatus;
        }
        if (a.mSelector == kAudioDevicePropertyStreams && a.mScope == kAudioObjectPropertyScopeInput) {
            if (const ScriptedDevice* d = find(object)) {
                *size = d->inputStreamBytes;
                // Returned after the size is filled in: the failing-query case reports 8 bytes
                // along with an error, and the device must still not count as an input.
                return d->inputStreamsStatus;
            }
        }
        return kAudioHardwareUnknownPropertyError;
    }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                             void* out) override {
        if (object == kAudioObjectSystemObject && a.mSelector == kAudioHardwarePropertyDevices) {
            if (listDataStatus != noErr) return listDataStatus;
            // Bounded by both the caller's buffer and the real list. With 12 bytes announced and
            // one device this is min(3, 1) = 1, and ioSize drops to 4, which tells the caller that
            // the other two slots were not filled.
            UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioObjectID), static_cast<UInt32>(devices.size()));
            for (UInt32 i = 0; i < n; ++i) static_cast<AudioObjectID*>(out)[i] = devices[i].first;
            *ioSize = n * sizeof(AudioObjectID);
            return noErr;
        }
        const ScriptedDevice* d = find(object);
        if (d == nullptr) return kAudioHardwareBadObjectError;
        // Null means the selector is not scripted at all; pointing at an empty optional means the
        // query is scripted to fail. Both end in the same error below.
        const std::optional<std::string>* text = nullptr;
        if (a.mSelector == kAudioDevicePropertyDeviceUID) text = &d->uid;
        if (a.mSelector == kAudioObjectPropertyName) text = &d->name;
        if (text == nullptr || !*text || *ioSize < sizeof(CFStringRef)) return kAudioHardwareUnknownPropertyError;
        // Stays null for uidAnswersNull while the call still returns noErr, so checking the status
        // alone is not enough for a caller.
        CFStringRef s = nullptr;
        if (!(a.mSelector == kAudioDevicePropertyDeviceUID && d->uidAnswersNull))
            s = CFStringCreateWithCString(kCFAllocatorDefault, (*text)->c_str(), kCFStringEncodingUTF8);
        // Hands the caller the reference made by the create call, so releasing the string is up to
        // the caller.
        std::memcpy(out, &s, sizeof(s));
        *ioSize = sizeof(s);
        return noErr;
    }

    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                      std::shared_ptr<hal::ListenerExecutor> queue,
                                      AudioObjectPropertyListenerBlock block) override {
        std::lock_guard lock(mutex);
        ++addCalls;
        // Checked after counting and before storing: a refused registration is visible in addCalls
        // but leaves nothing to notify or remove.
        if (addStatus != noErr) return addStatus;
        registrations.push_back({object, a.mSelector, std::move(queue), std::move(block)});
        return noErr;
    }
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& a,
                                         std::shared_ptr<hal::ListenerExecutor> queue,
                                         AudioObjectPropertyListenerBlock block) override {
        std::lock_guard lock(mutex);
        ++removeCalls;
        // Copied rather than moved, because the search below still compares queue and block.
        removed.push_back({object, a.mSelector, queue, block});
        for (auto it = registrations.begin(); it != registrations.end(); ++it) {
            // Queue and block have to equal the registered ones, so a watcher that built a new
            // block for the removal would get the error below and stay registered.
            if (it->object == object && it->selector == a.mSelector && it->queue == queue && it->block == block) {
                registrations.erase(it);
                return noErr;
            }
        }
        return kAudioHardwareIllegalOperationError;
    }

    // The device list changed: every registration hears it on its own queue, as the HAL posts it.
    void notifyDeviceListChanged() {
        std::lock_guard lock(mutex);
        for (const auto& r : registrations) {
            // The task carries its own copy of the block, so removing the registration afterwards
            // does not recall a notification already posted.
            r.queue->execute([block = r.block] {
                const AudioObjectPropertyAddress changed {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                          kAudioObjectPropertyElementMain};
                (*block)(1, &changed);
            });
        }
    }

private:
    // The pointer refers into devices and is good only until that vector changes; an unknown id
    // gives null.
    const ScriptedDevice* find(AudioObjectID id) const {
        for (const auto& [deviceId, d] : devices)
            if (deviceId == id) return &d;
        return nullptr;
    }
};

using List = std::vector<AudioDeviceDescriptor>;

// Each row scripts one failure or odd answer and states the list that must still come out: a
// broken device list gives an empty result, a device without a UID is skipped, and a missing name
// or stream answer only weakens that one entry.
TEST(AudioDeviceEnumerationTest, FailuresDegradeToLessInformation) {
    // Eight bytes of input streams are two ids, which makes this device an input in every row that
    // uses it.
    const ScriptedDevice mic {"mic", "VESK Tarsel K4", noErr, 8};
    const AudioDeviceDescriptor micDescriptor {"mic", "VESK Tarsel K4", true, {}, {}};
    struct Case {
        const char* what;
        std::function<void(ScriptedHardware&)> script;
        List expected;
    };
    // Sizes that are not whole ids are the subtle rows: 2 bytes hold no device id, so the list is
    // empty, and 3 bytes hold no stream id, so the device is no input. The 12-byte row must give
    // one descriptor, not three.
    const Case cases[] = {
        {"no devices", [](ScriptedHardware&) {}, {}},
        {"device-list size fails", [&](auto& h) { h.devices = {{5, mic}}; h.listSizeStatus = kAudioHardwareNotRunningError; }, {}},
        {"device-list size of 2 bytes", [&](auto& h) { h.devices = {{5, mic}}; h.listSizeOverride = 2; }, {}},
        {"device-list data fails", [&](auto& h) { h.devices = {{5, mic}}; h.listDataStatus = kAudioHardwareNotRunningError; }, {}},
        {"one microphone", [&](auto& h) { h.devices = {{5, mic}}; }, {micDescriptor}},
        {"the list shrank between size and data", [&](auto& h) { h.devices = {{5, mic}}; h.listSizeOverride = 12; },
         {micDescriptor}},
        {"UID query fails: left out",
         [&](auto& h) { h.devices = {{4, {std::nullopt, "ghost", noErr, 8}}, {5, mic}}; }, {micDescriptor}},
        {"UID answers no string: left out",
         [&](auto& h) { h.devices = {{4, {"ghost", "ghost", noErr, 8, true}}, {5, mic}}; }, {micDescriptor}},
        {"no name: named by its UID",
         [&](auto& h) { h.devices = {{7, {"usb-7", std::nullopt, noErr, 16}}}; }, {{"usb-7", "usb-7", true, {}, {}}}},
        {"output streams only", [&](auto& h) { h.devices = {{8, {"spk", "Speakers", noErr, 0}}}; },
         {{"spk", "Speakers", false, {}, {}}}},
        {"input stream size of 3 bytes", [&](auto& h) { h.devices = {{8, {"odd", "Odd", noErr, 3}}}; },
         {{"odd", "Odd", false, {}, {}}}},
        {"input stream query fails", [&](auto& h) { h.devices = {{8, {"odd", "Odd", kAudioHardwareBadObjectError, 8}}}; },
         {{"odd", "Odd", false, {}, {}}}},
        {"order as the system lists them",
         [&](auto& h) { h.devices = {{9, {"b", "B", noErr, 4}}, {2, {"a", "A", noErr, 0}}}; },
         {{"b", "B", true, {}, {}}, {"a", "A", false, {}, {}}}},
    };
    for (const auto& c : cases) {
        // New for each row, so that one row's statuses and overrides cannot reach the next.
        ScriptedHardware hardware;
        c.script(hardware);
        EXPECT_EQ(AudioDeviceWatcher::enumerate(hardware), c.expected) << c.what;
    }
}

// Collects the lists onChange delivers, with the queue each arrived on.
struct ChangeLog {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<List> lists;
    // Turns false at the first list that arrives off the watcher's queue and stays false, so one
    // check at the end covers every delivery.
    bool allOnWatcherQueue = true;
};

TEST(AudioDeviceWatcherTest, StartRegistersOnceAndNotifiesOnTheWatcherQueue) {
    auto hardware = std::make_shared<ScriptedHardware>();
    hardware->devices = {{5, {"mic", "VESK Tarsel K4", noErr, 8}}};
    auto watcher = std::make_shared<AudioDeviceWatcher>(hardware);
    EXPECT_EQ(watcher->queue()->label(), "com.vesk.studio.devicewatch");
    auto log = std::make_shared<ChangeLog>();
    // Captures the log and the queue but not the watcher, which would otherwise own a handler that
    // owns it.
    watcher->setOnChange([log, queue = watcher->queue()](List list) {
        std::lock_guard lock(log->mutex);
        log->allOnWatcherQueue = log->allOnWatcherQueue && queue->isCurrent();
        log->lists.push_back(std::move(list));
        log->arrived.notify_all();
    });

    watcher->start();
    // The second start must find the listener in place: another registration would deliver each
    // change twice.
    watcher->start();
    EXPECT_TRUE(watcher->installed());
    EXPECT_EQ(hardware->addCalls, 1);
    ASSERT_EQ(hardware->registrations.size(), 1u);
    EXPECT_EQ(hardware->registrations[0].object, kAudioObjectSystemObject);
    EXPECT_EQ(hardware->registrations[0].selector, static_cast<AudioObjectPropertySelector>(kAudioHardwarePropertyDevices));

    hardware->notifyDeviceListChanged();
    // The listener was posted to this same queue, so once the sync returns its list has been
    // logged and no timed wait is needed.
    watcher->queue()->sync([] {});
    // Changed only after the sync, so the first list is certain to hold one device and the second
    // two.
    hardware->devices.push_back({6, {"spk", "Speakers", noErr, 0}});
    hardware->notifyDeviceListChanged();
    watcher->queue()->sync([] {});
    {
        // The inner scope frees the lock before the later notifications, whose handler needs it.
        std::lock_guard lock(log->mutex);
        ASSERT_EQ(log->lists.size(), 2u);
        EXPECT_EQ(log->lists[0], (List {{"mic", "VESK Tarsel K4", true, {}, {}}}));
        EXPECT_EQ(log->lists[1].size(), 2u);
        EXPECT_TRUE(log->allOnWatcherQueue);
    }

    // Stop removes exactly that registration; nothing more arrives; a second stop does nothing.
    watcher->stop();
    watcher->stop();
    EXPECT_FALSE(watcher->installed());
    EXPECT_EQ(hardware->removeCalls, 1);
    EXPECT_TRUE(hardware->registrations.empty()) << "the same queue and block object were passed back";
    hardware->notifyDeviceListChanged();
    watcher->queue()->sync([] {});
    EXPECT_EQ(log->lists.size(), 2u);

    // A stopped watcher starts again with a fresh listener.
    watcher->start();
    EXPECT_EQ(hardware->addCalls, 2);
    ASSERT_EQ(hardware->registrations.size(), 1u);
    // A new block per start keeps a late call of the old listener distinct from the new one.
    EXPECT_NE(hardware->registrations[0].block, hardware->removed[0].block);
    hardware->notifyDeviceListChanged();
    watcher->queue()->sync([] {});
    EXPECT_EQ(log->lists.size(), 3u);
    watcher->stop();
}

TEST(AudioDeviceWatcherTest, NotificationsStillQueuedAtStopAreDropped) {
    auto hardware = std::make_shared<ScriptedHardware>();
    hardware->devices = {{5, {"mic", "VESK Tarsel K4", noErr, 8}}};
    auto watcher = std::make_shared<AudioDeviceWatcher>(hardware);
    auto calls = std::make_shared<std::atomic<int>>(0);
    watcher->setOnChange([calls](List) { calls->fetch_add(1); });
    watcher->start();

    // Hold the queue so the notification waits behind other work, as on a busy agent.
    std::promise<void> release;
    // Shared because the queued task takes its own copy, which a plain future does not allow.
    std::shared_future<void> released = release.get_future().share();
    watcher->queue()->async([released] { released.wait(); });
    hardware->notifyDeviceListChanged();
    // Has to return while the queue is still blocked: if stop() waited for the queue, it would
    // hang here, as the release comes only on the next line.
    watcher->stop();
    release.set_value();
    // Lets the held notification run to its end, so the zero below means it was dropped and not
    // merely late.
    watcher->queue()->sync([] {});
    EXPECT_EQ(calls->load(), 0) << "onChange ran after stop returned";
}

TEST(AudioDeviceWatcherTest, AFailedStartIsRetriedAndStopAfterItDoesNothing) {
    auto hardware = std::make_shared<ScriptedHardware>();
    auto watcher = std::make_shared<AudioDeviceWatcher>(hardware);
    hardware->addStatus = kAudioHardwareNotRunningError;
    watcher->start();
    EXPECT_FALSE(watcher->installed());
    watcher->stop();
    // The refused registration left nothing installed, so stop() must not ask the HAL to remove
    // it.
    EXPECT_EQ(hardware->removeCalls, 0);

    hardware->addStatus = noErr;
    watcher->start();
    EXPECT_TRUE(watcher->installed());
    EXPECT_EQ(hardware->addCalls, 2);
    EXPECT_EQ(hardware->registrations.size(), 1u);
    watcher->stop();
}

TEST(AudioDeviceWatcherTest, WithoutAHandlerOrAWatcherTheListenerDoesNothing) {
    auto hardware = std::make_shared<ScriptedHardware>();
    hardware->devices = {{5, {"mic", "VESK Tarsel K4", noErr, 8}}};
    auto watcher = std::make_shared<AudioDeviceWatcher>(hardware);
    watcher->start();
    hardware->notifyDeviceListChanged();  // no handler set: nothing to call
    watcher->queue()->sync([] {});

    auto calls = std::make_shared<std::atomic<int>>(0);
    watcher->setOnChange([calls](List) { calls->fetch_add(1); });
    // Expiry after the reset shows that neither the registered block nor the handler keeps the
    // watcher alive.
    std::weak_ptr<AudioDeviceWatcher> weak = watcher;
    watcher.reset();  // still registered: the listener finds no watcher
    EXPECT_TRUE(weak.expired());
    hardware->notifyDeviceListChanged();
    EXPECT_EQ(calls->load(), 0);
    // Destroying the watcher without stop() leaves its registration behind, so the block must cope
    // with finding no watcher.
    ASSERT_EQ(hardware->registrations.size(), 1u);
    // The block itself may still be called directly, as a late notification would be.
    (*hardware->registrations[0].block)(0, nullptr);
    EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace vesk::agent
