// Device identity: the microphone matcher, the physical-input tracker and the presence debouncer,
// each as a table of inputs and expected answers.
#include "Clock.h"
#include "DevicePresenceDebouncer.h"
#include "PhysicalInputBindingTracker.h"
#include "VeskDeviceMatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk::agent {
namespace {

// Builds a descriptor for the tables. The two USB ids default to absent, which is a different
// value from 0.
AudioDeviceDescriptor device(std::string uid, std::string name, bool isInput, std::optional<int> vendor = {},
                             std::optional<int> product = {}) {
    return {std::move(uid), std::move(name), isInput, vendor, product};
}

// Only inputs can match. For those, either a known pair of USB ids or a keyword is enough, so a
// good name still matches when the ids are unknown. Keywords are looked for without regard to case
// in the name, a space and the UID joined together, which lets a keyword begin in the name and end
// in the UID; a keyword written without its space does not match.
TEST(VeskDeviceMatcherTest, MatchesInputsByUSBIdsOrKeywordsOnly) {
    // The ids are read from the matcher itself, so the table follows changes to that list, which
    // must keep at least two entries. The row with pid + 100 also relies on that sum not being a
    // known product.
    const auto [vid, pid] = VeskDeviceMatcher::knownVidPids[0];
    const auto [vid2, pid2] = VeskDeviceMatcher::knownVidPids[1];
    struct Case {
        const char* what;
        AudioDeviceDescriptor d;
        bool match;
    };
    const Case cases[] = {
        {"model name", device("SimUSB:Test:0", "VESK Tarsel K4", true), true},
        {"brand in lower case", device("x", "my vesk mic", true), true},
        {"brand in mixed case", device("x", "VeSk", true), true},
        {"model name in the UID only", device("usb-TARSEL K4-01", "USB Audio", true), true},
        {"name and UID are read joined by a space", device("K4", "Tarsel", true), true},
        {"keyword with the space missing", device("x", "TarselK4", true), false},
        {"same name, output only", device("SimUSB:Test:0", "VESK Tarsel K4", false), false},
        {"other input", device("SimUSB:Headset:0", "Headset Microphone", true), false},
        {"known ids, unrelated name", device("usb-1", "USB Audio", true, vid, pid), true},
        {"second known ids", device("usb-1", "USB Audio", true, vid2, pid2), true},
        {"known ids but output only", device("usb-1", "USB Audio", false, vid, pid), false},
        {"vendor only", device("usb-1", "USB Audio", true, vid, std::nullopt), false},
        {"unknown ids, name still matches", device("usb-1", "VESK", true, 1, 2), true},
        {"unknown ids", device("usb-1", "USB Audio", true, vid, pid + 100), false},
        {"empty", device("", "", true), false},
    };
    for (const auto& c : cases) EXPECT_EQ(VeskDeviceMatcher::isVesk(c.d), c.match) << c.what;
}

TEST(VeskDeviceMatcherTest, PickTakesTheFirstMatchInListOrder) {
    const std::vector<AudioDeviceDescriptor> list {
        device("VeskVirtualMic:0", "VESK Tarsel K4 (Suggested)", false),
        device("SimUSB:Headset:0", "Headset Microphone", true),
        device("SimUSB:Test:0", "VESK Tarsel K4", true),
        device("SimUSB:Test:1", "VESK Tarsel K4", true),
    };
    // The first entry has a fitting name but is no input, so it is passed over. Two later entries
    // match, and the earlier one wins.
    EXPECT_EQ(VeskDeviceMatcher::pick(list), list[2]);
    EXPECT_EQ(VeskDeviceMatcher::pick({list[0], list[1]}), std::nullopt);
    EXPECT_EQ(VeskDeviceMatcher::pick({}), std::nullopt);
}

TEST(AudioDeviceDescriptorTest, EqualityCoversEveryFieldAndAbsentIds) {
    const auto base = device("u", "n", true);
    EXPECT_EQ(base, device("u", "n", true));
    EXPECT_NE(base, device("v", "n", true));
    EXPECT_NE(base, device("u", "m", true));
    EXPECT_NE(base, device("u", "n", false));
    // An id of 0 must differ from an absent id, for vendor and product alike.
    EXPECT_NE(base, device("u", "n", true, 0));
    EXPECT_NE(base, device("u", "n", true, std::nullopt, 0));
    EXPECT_EQ(device("u", "n", true, 1, 2), device("u", "n", true, 1, 2));
}

// The first update counts as a change even when it reports no device, because nothing was observed
// before it. That is why the tracker needs hasObserved besides currentUID, which is empty in both
// situations. An empty UID is still a device and differs from none.
TEST(PhysicalInputBindingTrackerTest, ReportsEveryChangeOfUIDIncludingNone) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> uids;
        std::vector<bool> changed;
    };
    const Case cases[] = {
        {"none twice", {std::nullopt, std::nullopt}, {true, false}},
        {"same device twice", {"A", "A"}, {true, false}},
        {"away and back", {"A", std::nullopt, "A"}, {true, true, true}},
        {"another device", {"A", "B", "B", "A"}, {true, true, false, true}},
        {"a device after none", {std::nullopt, "A", "A"}, {true, true, false}},
        {"empty UID is a UID", {std::nullopt, ""}, {true, true}},
    };
    for (const auto& c : cases) {
        // Each case needs a new tracker, since the first call is judged differently from later
        // ones.
        PhysicalInputBindingTracker tracker;
        for (std::size_t i = 0; i < c.uids.size(); ++i) {
            std::optional<AudioDeviceDescriptor> d;
            // The name changes with each call while the UID may stay the same, so a tracker that
            // compared whole descriptors would fail on the second "A".
            if (c.uids[i]) d = device(*c.uids[i], "name " + std::to_string(i), true);
            EXPECT_EQ(tracker.update(d), c.changed[i]) << c.what << ", call " << i;
            EXPECT_TRUE(tracker.hasObserved);
            EXPECT_EQ(tracker.currentUID, c.uids[i]) << c.what << ", call " << i;
        }
    }
}

// A connection is reported once the device was seen confirmCount times in a row, and an absence
// starts that count again. The grace period runs from the last sample with the device present, not
// from the first absence. In the first case that sample is at 2, so with 2 seconds of grace the
// absence at 3 is too early and the one at 4 disconnects, as 4 - 2 reaches the limit exactly. Each
// change is reported once.
TEST(DevicePresenceDebouncerTest, ConfirmsPresenceAndWaitsOutTheGracePeriod) {
    using Event = DevicePresenceDebouncer::Event;
    struct Sample {
        bool present;
        double at;  // seconds on the test's clock
        Event expected;
    };
    struct Case {
        const char* what;
        int confirmCount;
        double graceSeconds;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"connect, then leave after the grace period", 3, 2,
         {{true, 0, Event::none}, {true, 1, Event::none}, {true, 2, Event::connected},
          {false, 3, Event::none}, {false, 4, Event::disconnected}, {false, 5, Event::none}}},
        {"a gap resets the count", 3, 2,
         {{true, 0, Event::none}, {true, 1, Event::none}, {false, 1.5, Event::none}, {true, 2, Event::none},
          {true, 3, Event::none}, {true, 4, Event::connected}, {true, 5, Event::none}}},
        {"a short absence inside the grace period is forgiven", 1, 2,
         {{true, 0, Event::connected}, {false, 1, Event::none}, {false, 1.9, Event::none}, {true, 2, Event::none},
          {false, 3.5, Event::none}, {false, 4, Event::disconnected}}},
        {"never present is never disconnected", 2, 0,
         {{false, 0, Event::none}, {false, 100, Event::none}, {true, 101, Event::none}, {false, 200, Event::none}}},
        {"reconnect needs a fresh confirmation", 2, 1,
         {{true, 0, Event::none}, {true, 1, Event::connected}, {false, 2, Event::disconnected},
          {true, 3, Event::none}, {true, 4, Event::connected}}},
        {"zero grace disconnects at the first absence", 1, 0,
         {{true, 10, Event::connected}, {false, 10, Event::disconnected}}},
    };
    for (const auto& c : cases) {
        // Times come from a manual clock, as a periodic poll on a queue would read them.
        dispatch::ManualClock clock;
        const auto origin = clock.now();
        DevicePresenceDebouncer debouncer(c.confirmCount, c.graceSeconds);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const auto& s = c.samples[i];
            // Rounds to whole clock ticks, since a time such as 1.9 has no exact binary form and
            // the clock counts in its own unit.
            const auto target = std::chrono::round<dispatch::Clock::Duration>(std::chrono::duration<double>(s.at));
            // The table holds absolute times but the clock moves by steps, so only the difference
            // is added. For two samples at the same time, as in the last case, the step is zero.
            clock.advance(target - (clock.now() - origin));
            const double now = std::chrono::duration<double>(clock.now() - origin).count();
            // Taken before the poll, so that a sample without an event can be shown to leave the
            // committed state alone.
            const Event before = debouncer.committedPresent() ? Event::connected : Event::disconnected;
            EXPECT_EQ(debouncer.poll(s.present, now), s.expected) << c.what << ", sample " << i;
            // Events and state must agree: without an event the state may not change silently, and
            // with one it must already have its new value when poll returns.
            if (s.expected == Event::none)
                EXPECT_EQ(debouncer.committedPresent() ? Event::connected : Event::disconnected, before)
                    << c.what << ", sample " << i;
            else
                EXPECT_EQ(debouncer.committedPresent(), s.expected == Event::connected) << c.what << ", sample " << i;
        }
    }
}

}  // namespace
}  // namespace vesk::agent
