// Enumeration and the device-list watcher against a real stand-in audio server: a simulated
// microphone unplugged and plugged back through the server's private properties.
#include "AudioDeviceWatcher.h"
#include "AudioServerFixture.h"
#include "VeskDeviceMatcher.h"

#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vesk::test {
namespace {

using agent::AudioDeviceDescriptor;
using agent::AudioDeviceWatcher;
using List = std::vector<AudioDeviceDescriptor>;

constexpr const char* kSinkUID = "SimOut:Speakers:0";
// A notification reaches the watcher well within this, even on a loaded machine under sanitizers.
constexpr auto kNotifyBound = std::chrono::seconds(10);

class AudioDeviceWatcherServerTest : public AudioServerFixture {
protected:
    void SetUp() override {
        folder = sharedFolder();
        std::ofstream(dir / "config.json") << R"({
          "devices": [
            {"type": "microphone", "uid": "SimUSB:Test:0", "name": "VESK Tarsel K4", "channels": 1,
             "source": {"type": "sine", "frequency": 440}},
            {"type": "microphone", "uid": "SimUSB:Headset:0", "name": "Headset Microphone", "channels": 1,
             "source": {"type": "noise"}},
            {"type": "sink", "uid": "SimOut:Speakers:0", "name": "Speakers"}
          ]})";
        startServer();
    }

    static void setPlugged(const char* uid, bool plugged) {
        auto a = globalAddress(plugged ? kVeskAudioServerPropertyReplugDevice : kVeskAudioServerPropertyUnplugDevice);
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, uid, kCFStringEncodingUTF8);
        OSStatus status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof(s), &s);
        CFRelease(s);
        ASSERT_EQ(status, noErr) << uid;
    }

    // What the agent matches against: everything but the virtual microphone, dropped by its UID prefix.
    static List physical(const List& devices) {
        List out;
        std::copy_if(devices.begin(), devices.end(), std::back_inserter(out),
                     [](const auto& d) { return d.uid.rfind("VeskVirtualMic", 0) != 0; });
        return out;
    }
    static bool contains(const List& list, const std::string& uid) {
        return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.uid == uid; });
    }
};

// The lists delivered to onChange, waited for with a bound.
class Deliveries {
public:
    void add(List list) {
        std::lock_guard lock(mutex_);
        lists_.push_back(std::move(list));
        arrived_.notify_all();
    }
    // The first list delivered after `after` earlier ones that satisfies the predicate.
    template <typename Predicate>
    std::optional<List> waitFor(Predicate p, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        std::optional<List> found;
        arrived_.wait_for(lock, bound, [&] {
            for (; seen_ < lists_.size(); ++seen_) {
                if (p(lists_[seen_])) {
                    found = lists_[seen_++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return lists_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<List> lists_;
    std::size_t seen_ = 0;
};

TEST_F(AudioDeviceWatcherServerTest, EnumeratesEveryDeviceWithUIDNameAndDirection) {
    const List devices = AudioDeviceWatcher::enumerate();
    ASSERT_EQ(devices.size(), 4u);
    // Device-id order: the server's own list order.
    std::vector<std::string> expectedOrder;
    for (AudioObjectID id : deviceList()) expectedOrder.push_back(uidOf(id));
    std::vector<std::string> order;
    for (const auto& d : devices) order.push_back(d.uid);
    EXPECT_EQ(order, expectedOrder);

    auto find = [&](const std::string& uid) {
        return *std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.uid == uid; });
    };
    EXPECT_EQ(find(kMicUID), (AudioDeviceDescriptor {kMicUID, "VESK Tarsel K4", true, {}, {}}));
    EXPECT_EQ(find(kHeadsetUID), (AudioDeviceDescriptor {kHeadsetUID, "Headset Microphone", true, {}, {}}));
    EXPECT_EQ(find(kSinkUID), (AudioDeviceDescriptor {kSinkUID, "Speakers", false, {}, {}}));
    EXPECT_EQ(find(kVirtualMicUID).name, "VESK Tarsel K4 (Suggested)");
    EXPECT_TRUE(find(kVirtualMicUID).isInput);

    EXPECT_EQ(agent::VeskDeviceMatcher::pick(physical(devices))->uid, kMicUID);
}

TEST_F(AudioDeviceWatcherServerTest, UnplugAndReplugReachOnChangeWithinABound) {
    auto watcher = std::make_shared<AudioDeviceWatcher>();
    auto deliveries = std::make_shared<Deliveries>();
    auto queue = watcher->queue();
    auto offQueue = std::make_shared<std::atomic<int>>(0);
    watcher->setOnChange([deliveries, queue, offQueue](List list) {
        if (!queue->isCurrent()) offQueue->fetch_add(1);
        deliveries->add(std::move(list));
    });
    watcher->start();
    ASSERT_TRUE(watcher->installed());

    setPlugged(kMicUID, false);
    auto gone = deliveries->waitFor([](const List& l) { return !contains(l, kMicUID); }, kNotifyBound);
    ASSERT_TRUE(gone) << "no device list without the microphone within the bound";
    EXPECT_TRUE(contains(*gone, kHeadsetUID));
    EXPECT_EQ(agent::VeskDeviceMatcher::pick(physical(*gone)), std::nullopt) << "only the headset and outputs remain";

    setPlugged(kMicUID, true);
    auto back = deliveries->waitFor([](const List& l) { return contains(l, kMicUID); }, kNotifyBound);
    ASSERT_TRUE(back) << "no device list with the microphone back within the bound";
    // Each list is a whole enumeration: the microphone comes back with its name and direction.
    EXPECT_EQ(*std::find_if(back->begin(), back->end(), [](const auto& d) { return d.uid == kMicUID; }),
              (AudioDeviceDescriptor {kMicUID, "VESK Tarsel K4", true, {}, {}}));
    EXPECT_EQ(agent::VeskDeviceMatcher::pick(physical(*back))->uid, kMicUID);
    EXPECT_EQ(offQueue->load(), 0);

    // Stopped, the watcher reports nothing more, not even notifications of the replug that were
    // still queued; the server's answer to the unplug is the barrier.
    watcher->stop();
    EXPECT_FALSE(watcher->installed());
    watcher->queue()->sync([] {});
    const std::size_t before = deliveries->count();
    setPlugged(kHeadsetUID, false);
    EXPECT_FALSE(contains(AudioDeviceWatcher::enumerate(), kHeadsetUID));
    watcher->queue()->sync([] {});
    EXPECT_EQ(deliveries->count(), before) << "a stopped watcher reported a change";

    // Started again, it hears the next change.
    watcher->start();
    setPlugged(kHeadsetUID, true);
    EXPECT_TRUE(deliveries->waitFor([](const List& l) { return contains(l, kHeadsetUID); }, kNotifyBound));
    watcher->stop();
}

TEST_F(AudioDeviceWatcherServerTest, WithoutAServerEnumerationIsEmpty) {
    stopServer();
    EXPECT_TRUE(AudioDeviceWatcher::enumerate().empty());
    auto watcher = std::make_shared<AudioDeviceWatcher>();
    watcher->start();
    EXPECT_FALSE(watcher->installed()) << "registration fails while no server runs";
    startServer();
    watcher->start();
    EXPECT_TRUE(watcher->installed()) << "a later start tries again";
    watcher->stop();
}

// The server comes up after the watcher (the order of a login's autostart entries is not fixed):
// the watcher keeps trying on its own, reports the devices the server came up with, and then
// follows the server through a stop and a start. Each step is bounded by the retry delay's cap and
// a generous margin.
TEST_F(AudioDeviceWatcherServerTest, AServerStartedLaterIsFoundWithoutAnotherStart) {
    stopServer();
    auto watcher = std::make_shared<AudioDeviceWatcher>();
    auto deliveries = std::make_shared<Deliveries>();
    watcher->setOnChange([deliveries](List list) { deliveries->add(std::move(list)); });
    watcher->start();
    EXPECT_FALSE(watcher->installed());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // several retries fail meanwhile

    const auto started = std::chrono::steady_clock::now();
    startServer();
    ASSERT_TRUE(deliveries->waitFor([](const List& l) { return contains(l, kMicUID); }, kNotifyBound))
        << "the watcher never found the server";
    const auto found = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(watcher->installed());
    EXPECT_LT(found, AudioDeviceWatcher::kMaxRetryDelay + std::chrono::seconds(2));
    std::printf("[figure] devices reported %.2f s after the server started\n",
                std::chrono::duration<double>(found).count());

    stopServer();
    startServer();
    setPlugged(kMicUID, false);
    EXPECT_TRUE(deliveries->waitFor([](const List& l) { return !contains(l, kMicUID); }, kNotifyBound))
        << "a change after the server's restart was not reported";
    watcher->stop();
}

// The server killed: its devices are gone with it, and the watcher says so at once rather than
// when the server comes back (the agent would go on showing a microphone that nothing serves); the
// server's return brings them back.
TEST_F(AudioDeviceWatcherServerTest, AKilledServerTakesItsDevicesAwayAtOnce) {
    auto watcher = std::make_shared<AudioDeviceWatcher>();
    auto deliveries = std::make_shared<Deliveries>();
    watcher->setOnChange([deliveries](List list) { deliveries->add(std::move(list)); });
    watcher->start();
    ASSERT_TRUE(watcher->installed());

    server->signal(SIGKILL);
    server->wait(std::chrono::seconds(20));
    server.reset();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(deliveries->waitFor([](const List& l) { return !contains(l, kMicUID); }, kNotifyBound))
        << "the devices of a killed server were never reported gone";
    std::printf("[figure] devices reported gone %.2f s after the kill\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());

    startServer();
    EXPECT_TRUE(deliveries->waitFor([](const List& l) { return contains(l, kMicUID); }, kNotifyBound))
        << "the devices did not come back with the server";
    watcher->stop();
}

}  // namespace
}  // namespace vesk::test
