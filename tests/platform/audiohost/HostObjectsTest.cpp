// The host's object space: ids, the properties it serves, routing to the driver with translated ids,
// the default input, hog mode and hot-plug.
#include <fstream>

#include "HostFixture.h"

namespace vesk::test {
namespace {

// One input-only and one output-only device. The plug-in's virtual microphone comes on top when a
// plug-in folder is used, so a host made from this lists three devices.
HostConfig twoDevices() {
    HostConfig c;
    c.devices = {micConfig("mic-A"), sinkConfig("sink-B")};
    return c;
}

TEST_F(HostTest, WithoutConfigurationTheSupportedMicrophoneAndTheVirtualMicAppear) {
    auto host = makeHost();
    ASSERT_TRUE(host);
    const auto devices = ids(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    // Fatal on a mismatch, because both entries are indexed below.
    ASSERT_EQ(devices.size(), 2u);
    // The simulated microphone comes first and is the default input.
    EXPECT_EQ(text(*host, devices[0], kAudioObjectPropertyName), "VESK Tarsel K4");
    EXPECT_EQ(u32(*host, devices[0], kAudioDevicePropertyTransportType), UInt32(kAudioDeviceTransportTypeUSB));
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), devices[0]);
    EXPECT_EQ(text(*host, devices[1], kAudioDevicePropertyDeviceUID), "VeskVirtualMic:0");
    EXPECT_EQ(text(*host, devices[1], kAudioObjectPropertyName), "VESK Tarsel K4 (Suggested)");
    const std::string micUID = text(*host, devices[0], kAudioDevicePropertyDeviceUID);
    // rfind with position 0 can match at the very start alone, so a result of 0 would mean that
    // the UID begins with the prefix.
    EXPECT_NE(micUID.rfind("VeskVirtualMic", 0), 0u);  // never taken for the virtual microphone
    // Without a plug-in folder only the microphone is left.
    host.reset();
    // The reset above matters: the assignment would otherwise build the new host while the old one
    // was still alive.
    host = makeHost(std::nullopt, false);
    EXPECT_EQ(ids(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 1u);
}

TEST_F(HostTest, DriverObjectsAreReachedThroughTranslatedIds) {
    auto host = makeHost(twoDevices());
    const AudioObjectID vmic = translate(*host, "VeskVirtualMic:0");
    ASSERT_NE(vmic, 0u);
    // The translation property and the direct lookup must agree. An unknown UID translates to id
    // 0.
    EXPECT_EQ(translate(*host, "mic-A"), host->deviceForUID("mic-A"));
    EXPECT_EQ(translate(*host, "nobody"), 0u);

    // Driver ids never leak: streams, owner and related devices come back as host ids.
    const auto streams = ids(*host, vmic, kAudioDevicePropertyStreams);
    // One stream per direction, the input stream first: streams[0] is compared with the
    // input-scope list below.
    ASSERT_EQ(streams.size(), 2u);
    for (AudioObjectID s : streams) {
        EXPECT_GT(s, 5u);
        // The owner leads back to the id the client used for the device, so the object tree can be
        // walked in both directions with host ids alone.
        EXPECT_EQ(u32(*host, s, kAudioObjectPropertyOwner), vmic);
        EXPECT_EQ(u32(*host, s, kAudioObjectPropertyClass), UInt32(kAudioStreamClassID));
    }
    EXPECT_EQ(ids(*host, vmic, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
              std::vector<AudioObjectID>{streams[0]});
    // Direction 1 is input in CoreAudio, 0 is output.
    EXPECT_EQ(u32(*host, streams[0], kAudioStreamPropertyDirection), 1u);
    EXPECT_EQ(u32(*host, vmic, kAudioDevicePropertyRelatedDevices), vmic);
    const AudioObjectID plugIn = u32(*host, vmic, kAudioObjectPropertyOwner);
    EXPECT_EQ(u32(*host, plugIn, kAudioObjectPropertyClass), UInt32(kAudioPlugInClassID));
    EXPECT_EQ(ids(*host, plugIn, kAudioPlugInPropertyDeviceList), std::vector<AudioObjectID>{vmic});
    // The plug-in's own translation answers in host ids too.
    CFStringRef q = CFSTR("VeskVirtualMic:0");
    // Starts at 0, so a call that succeeds without writing an answer still fails the comparison
    // with vmic.
    AudioObjectID viaPlugIn = 0;
    UInt32 size = 0;
    // The qualifier is the string reference itself, passed by address with the size of a pointer;
    // the 4 is the room for the returned id.
    ASSERT_EQ(host->getPropertyData(plugIn, addr(kAudioPlugInPropertyTranslateUIDToDevice), sizeof q, &q, 4, size,
                                    &viaPlugIn),
              0);
    EXPECT_EQ(viaPlugIn, vmic);

    // Errors of the driver come through unchanged; unknown ids are refused by the host.
    UInt32 v = 0;
    // The device exists but the selector does not, so the refusal is about the property.
    EXPECT_EQ(host->getPropertyData(vmic, addr(VESK_FOURCC('z', 'z', 'z', 'z')), 0, nullptr, 4, size, &v),
              kAudioHardwareUnknownPropertyError);
    // Here it is the other way round: the selector is one that other objects answer, so only the
    // id can be the reason for the refusal.
    EXPECT_EQ(host->getPropertyData(9999, addr(kAudioObjectPropertyClass), 0, nullptr, 4, size, &v),
              kAudioHardwareBadObjectError);
    EXPECT_FALSE(host->hasProperty(vmic, addr(VESK_FOURCC('z', 'z', 'z', 'z'))));
    // The zero time stamp period belongs to the plug-in side of CoreAudio, so a yes here shows
    // that the question reached the driver.
    EXPECT_TRUE(host->hasProperty(vmic, addr(kAudioDevicePropertyZeroTimeStampPeriod)));
}

TEST_F(HostTest, HostServedDeviceProperties) {
    HostConfig c = twoDevices();
    // The three devices get different buffer sizes, 256, 512 (the sink's default) and 1024, so a
    // value served from the wrong device shows up.
    c.devices[0].bufferFrameSize = 256;
    c.driverBufferFrameSize = 1024;
    auto host = makeHost(c);
    const AudioObjectID mic = host->deviceForUID("mic-A"), sink = host->deviceForUID("sink-B"),
                        vmic = host->deviceForUID("VeskVirtualMic:0");
    // What each device should report: its cycle length and its channels per direction. The virtual
    // microphone has two channels both ways.
    struct Case {
        AudioObjectID device;
        UInt32 frames, inChannels, outChannels;
    } cases[] = {{mic, 256, 1, 0}, {sink, 512, 0, 2}, {vmic, 1024, 2, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device);
        EXPECT_EQ(u32(*host, k.device, kAudioDevicePropertyBufferFrameSize), k.frames);
        AudioValueRange range{};
        UInt32 size = 0;
        ASSERT_EQ(host->getPropertyData(k.device, addr(kAudioDevicePropertyBufferFrameSizeRange), 0, nullptr,
                                        sizeof range, size, &range),
                  0);
        // The range collapses to the current size, which fits the property not being settable.
        EXPECT_EQ(range.mMinimum, k.frames);
        EXPECT_EQ(range.mMaximum, k.frames);
        // Starts as true, so the call has to write false for the check below to pass.
        bool settable = true;
        EXPECT_EQ(host->isPropertySettable(k.device, addr(kAudioDevicePropertyBufferFrameSize), settable), 0);
        EXPECT_FALSE(settable);
        // 128 is none of the configured sizes. The set must be refused with an error instead of
        // being ignored or clamped.
        UInt32 frames = 128;
        EXPECT_EQ(host->setPropertyData(k.device, addr(kAudioDevicePropertyBufferFrameSize), 0, nullptr, 4, &frames, {}),
                  kAudioHardwareUnsupportedOperationError);
        // The casts give both pairs the same type, without which the braced list could not be
        // deduced.
        for (auto [scope, channels] : {std::pair{UInt32(kAudioObjectPropertyScopeInput), k.inChannels},
                                       std::pair{UInt32(kAudioObjectPropertyScopeOutput), k.outChannels}}) {
            // AudioBufferList has a variable length, so it is read into raw bytes. One buffer
            // takes 24 bytes on a 64-bit platform, so 64 leaves room.
            unsigned char buf[64] = {};
            ASSERT_EQ(host->getPropertyData(k.device, addr(kAudioDevicePropertyStreamConfiguration, scope), 0, nullptr,
                                            sizeof buf, size, buf),
                      0);
            auto* list = reinterpret_cast<AudioBufferList*>(buf);
            // A direction without channels has no buffer at all, not one buffer with zero
            // channels. The check is fatal because mBuffers[0] is read next.
            ASSERT_EQ(list->mNumberBuffers, channels > 0 ? 1u : 0u);
            if (channels > 0) {
                EXPECT_EQ(list->mBuffers[0].mNumberChannels, channels);
                // Bytes of one cycle of interleaved 32-bit floats: 256 * 1 * 4 = 1024 for the
                // microphone, 1024 * 2 * 4 = 8192 for each direction of the virtual one.
                EXPECT_EQ(list->mBuffers[0].mDataByteSize, k.frames * channels * 4);
            }
            // An input device has an input stream list of non-zero size, an output-only one none.
            UInt32 streamsSize = 0;
            ASSERT_EQ(host->getPropertyDataSize(k.device, addr(kAudioDevicePropertyStreams, scope), 0, nullptr, streamsSize), 0);
            EXPECT_EQ(streamsSize > 0, channels > 0);
        }
    }
}

TEST_F(HostTest, IdsAreStablePerUIDAcrossUnplugReplugAndRestartsAndNeverReused) {
    // Outlives the first host, so its ids can be compared with those given after the restart.
    std::map<std::string, AudioObjectID> first;
    {
        // This host is destroyed at the end of the block. The one made after it can know these ids
        // only from what was saved.
        auto host = makeHost(twoDevices());
        for (const char* uid : {"mic-A", "sink-B", "VeskVirtualMic:0"}) first[uid] = host->deviceForUID(uid);
        const AudioObjectID mic = first["mic-A"];
        // Drops earlier notices, so the count below covers the unplugging alone.
        notices.clear();
        ASSERT_TRUE(host->unplugDevice("mic-A"));
        // The device is already gone, so a second unplug reports false.
        EXPECT_FALSE(host->unplugDevice("mic-A"));
        EXPECT_EQ(host->deviceForUID("mic-A"), 0u);
        EXPECT_EQ(translate(*host, "mic-A"), 0u);
        const auto listed = ids(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), mic), 0);
        UInt32 v, size;
        // The old id is treated like one that was never given out, although it stays reserved for
        // the same UID.
        EXPECT_EQ(host->getPropertyData(mic, addr(kAudioObjectPropertyClass), 0, nullptr, 4, size, &v),
                  kAudioHardwareBadObjectError);
        EXPECT_GE(countNotices(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), 1u);
        ASSERT_TRUE(host->replugDevice("mic-A"));
        // The id comes back because it is tied to the UID, not to the time of plugging in.
        EXPECT_EQ(host->deviceForUID("mic-A"), mic);
        EXPECT_EQ(ids(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 3u);
    }
    // A restart with the devices in another order, one gone and one new.
    HostConfig c;
    // mic-C takes the first place, which mic-A had before. Ids given by position would hand it
    // mic-A's old id.
    c.devices = {micConfig("mic-C"), sinkConfig("sink-B")};
    auto host = makeHost(c);
    EXPECT_EQ(host->deviceForUID("sink-B"), first["sink-B"]);
    EXPECT_EQ(host->deviceForUID("VeskVirtualMic:0"), first["VeskVirtualMic:0"]);
    const AudioObjectID fresh = host->deviceForUID("mic-C");
    // The map still holds mic-A, which is absent from this host: the id of a missing device must
    // not go to another one.
    for (const auto& [uid, id] : first) EXPECT_NE(fresh, id) << uid;
    // Streams got ids of their own before: the new device's id lies above every id handed out so far.
    for (const auto& [uid, id] : first) EXPECT_GT(fresh, id);
    EXPECT_TRUE(std::filesystem::exists(state / "object-ids.json"));
}

TEST_F(HostTest, DamagedIdMapStartsAfresh) {
    { std::ofstream(state / "object-ids.json") << "{ not json"; }
    // The temporary stream above is closed at the end of its statement, so the broken text is on
    // disk before the host looks for it.
    auto host = makeHost(twoDevices());
    ASSERT_TRUE(host);
    // 0 stands for no object and 1 is the system object, so 2 is the lowest id a device can have.
    EXPECT_GE(host->deviceForUID("mic-A"), 2u);
}

TEST_F(HostTest, DefaultInputIsChosenSetFallsBackAndIsRemembered) {
    HostConfig c;
    // The sink stands first, so the default input has to be found by its having input and not by
    // its place; mic-A then comes before mic-C.
    c.devices = {sinkConfig("sink-B"), micConfig("mic-A"), micConfig("mic-C")};
    auto host = makeHost(c);
    const AudioObjectID micA = host->deviceForUID("mic-A"), micC = host->deviceForUID("mic-C"),
                        vmic = host->deviceForUID("VeskVirtualMic:0"), sink = host->deviceForUID("sink-B");
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), micA);
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), sink);

    auto setDefault = [&](AudioObjectID id) {
        return host->setPropertyData(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDefaultInputDevice), 0,
                                     nullptr, 4, &id, {});
    };
    bool settable = false;
    EXPECT_EQ(host->isPropertySettable(kAudioObjectSystemObject, addr(kAudioHardwarePropertyDefaultInputDevice), settable), 0);
    EXPECT_TRUE(settable);
    notices.clear();
    ASSERT_EQ(setDefault(vmic), 0);
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), vmic);
    EXPECT_EQ(countNotices(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 1u);
    EXPECT_EQ(setDefault(sink), kAudioHardwareBadDeviceError);  // no input
    // An unknown id gives a bad device error here, not a bad object error: it is the value being
    // set, while the object addressed is the system object.
    EXPECT_EQ(setDefault(4242), kAudioHardwareBadDeviceError);
    // Makes mic-C the default, so that unplugging it below takes the default away.
    ASSERT_EQ(setDefault(micC), 0);

    // The default goes away: the first simulated microphone takes over, with a notice.
    notices.clear();
    ASSERT_TRUE(host->unplugDevice("mic-C"));
    // The choice goes to mic-A, not back to the virtual microphone, though that one was the
    // default before mic-C and is still present.
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), micA);
    EXPECT_EQ(countNotices(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 1u);

    // A restarted server takes the default it remembered.
    host.reset();
    // The third argument is the remembered default, given as a UID.
    host = makeHost(c, true, std::string("VeskVirtualMic:0"));
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), vmic);
    host.reset();
    host = makeHost(c, true, std::string("sink-B"));  // not an input: ignored
    EXPECT_EQ(u32(*host, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), micA);
}

TEST_F(HostTest, HogModeBelongsToAConnection) {
    auto host = makeHost(twoDevices());
    const AudioObjectID mic = host->deviceForUID("mic-A");
    // Connection number and process id. Hog mode is claimed with the process id but released when
    // the connection closes.
    const ClientContext engine{1, 4000}, other{2, 5000};
    // The process id written and the caller are separate arguments, so a caller can be tried with
    // a claim for somebody else.
    auto hog = [&](SInt32 pid, ClientContext who) {
        return host->setPropertyData(mic, addr(kAudioDevicePropertyHogMode), 0, nullptr, 4, &pid, who);
    };
    auto owner = [&] { return SInt32(u32(*host, mic, kAudioDevicePropertyHogMode)); };
    // -1 means that nobody holds the device.
    EXPECT_EQ(owner(), -1);
    EXPECT_EQ(hog(5000, engine), kAudioDevicePermissionsError);  // only in one's own name
    ASSERT_EQ(hog(4000, engine), 0);
    EXPECT_EQ(owner(), 4000);
    EXPECT_EQ(hog(5000, other), kAudioDevicePermissionsError);
    // Writing -1 releases the device, which is refused to anyone but the holder.
    EXPECT_EQ(hog(-1, other), kAudioDevicePermissionsError);

    // Rate sets and starts from other processes are refused while hogged; the owner may.
    EXPECT_EQ(setRate(*host, mic, 96000, other), kAudioDevicePermissionsError);
    RecordingClient client;
    IOClientID id = 0;
    // Creating a client on a hogged device is allowed; the refusal comes when it is started.
    ASSERT_EQ(host->createIOClient(mic, &client, other, id), 0);
    EXPECT_EQ(host->startIOClient(id, other), kAudioDevicePermissionsError);
    EXPECT_EQ(setRate(*host, mic, 96000, engine), 0);
    // No lag is configured for this microphone, so the new rate can be read at once.
    EXPECT_EQ(rate(*host, mic), 96000.0);

    // The owner's connection closes: released, with a notice.
    notices.clear();
    host->connectionClosed(engine.connection);
    EXPECT_EQ(owner(), -1);
    EXPECT_EQ(countNotices(mic, kAudioDevicePropertyHogMode), 1u);
    // The client refused before now starts as it is; it need not be created again.
    EXPECT_EQ(host->startIOClient(id, other), 0);
    // Closing the other connection destroys its clients.
    host->connectionClosed(other.connection);
    // A bad object error, since the client id itself is gone. A client whose device was unplugged
    // gets a bad device error instead.
    EXPECT_EQ(host->startIOClient(id, other), kAudioHardwareBadObjectError);
    // The destroyed client was running, so its going must also stop the device.
    EXPECT_EQ(u32(*host, mic, kAudioDevicePropertyDeviceIsRunning), 0u);
}

TEST_F(HostTest, UnpluggingStopsTheDevicesClients) {
    auto host = makeHost(twoDevices(), false);
    const AudioObjectID mic = host->deviceForUID("mic-A");
    RecordingClient client;
    IOClientID id = 0;
    ASSERT_EQ(host->createIOClient(mic, &client, {1, 1}, id), 0);
    ASSERT_EQ(host->startIOClient(id, {1, 1}), 0);
    // Proves that the client was really running before the device is pulled.
    ASSERT_EQ(step(*host, mic).cyclesRun, 1u);
    ASSERT_TRUE(host->unplugDevice("mic-A"));
    // One second is time for about 93 cycles of 512 frames at 48 kHz, so cycles would be due if
    // the device still ran.
    clock.advance(1'000'000'000);
    EXPECT_EQ(host->deviceCycle(mic)->runDueCycles(clock.now()).cyclesRun, 0u);
    // The client survives the unplugging, but it cannot be started while its device is away.
    EXPECT_EQ(host->startIOClient(id, {1, 1}), kAudioHardwareBadDeviceError);
    ASSERT_TRUE(host->replugDevice("mic-A"));
    EXPECT_EQ(host->startIOClient(id, {1, 1}), 0);
    ASSERT_EQ(step(*host, mic).cyclesRun, 1u);
    // Cycle numbers begin again at 0 and do not go on from the run before the unplugging.
    EXPECT_EQ(client.cycles.back().cycle, 0u);  // a fresh start
}

TEST_F(HostTest, BrokenBundlesAreReportedAndSkipped) {
    // A private folder, so the broken bundles lie beside a good one without touching the folder
    // the other tests load from.
    TempDir plugins("vesk-plugins");
    // A driver bundle is a folder with subfolders, which only a recursive copy brings over whole.
    std::filesystem::copy(pluginFolder() / "VeskVirtualMic.driver", plugins / "VeskVirtualMic.driver",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(plugins / "Empty.driver");
    std::filesystem::create_directories(plugins / "NoFactory.driver/Contents/Linux");
    // The property list names an executable but declares no factory, which is the error expected
    // below.
    std::ofstream(plugins / "NoFactory.driver/Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>CFBundleExecutable</key><string>VeskVirtualMic.so</string></dict></plist>)";
    std::filesystem::create_directories(plugins / "NotADriver/Contents");  // wrong suffix: not looked at
    HostOptions o;
    o.clock = &clock;
    o.pluginFolder = plugins.path();
    std::string error;
    auto host = AudioHost::create(o, error);
    // A bundle that cannot be loaded does not make the creation of the host fail; it goes into the
    // list of load errors.
    ASSERT_TRUE(host) << error;
    EXPECT_NE(host->deviceForUID("VeskVirtualMic:0"), 0u);
    const auto errors = host->plugInLoadErrors();
    // Two, not three: the folder without the .driver suffix leaves no error.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("Empty.driver"), std::string::npos);
    // The search is case-sensitive, so the bundle's own name, NoFactory, does not satisfy it. The
    // indexes rely on Empty being reported before NoFactory.
    EXPECT_NE(errors[1].find("factory"), std::string::npos);
}

TEST_F(HostTest, StringPropertiesAreNamedForTransports) {
    // The UID translation counts as a string property although it answers with an id: its string
    // is the qualifier. The casts give the list a single type.
    for (UInt32 s : {UInt32(kAudioObjectPropertyName), UInt32(kAudioDevicePropertyDeviceUID),
                     UInt32(kAudioObjectPropertyManufacturer), UInt32(kAudioHardwarePropertyTranslateUIDToDevice)})
        EXPECT_TRUE(isStringProperty(s));
    for (UInt32 s : {UInt32(kAudioHardwarePropertyDevices), UInt32(kAudioDevicePropertyNominalSampleRate)})
        EXPECT_FALSE(isStringProperty(s));
}

}  // namespace
}  // namespace vesk::test
