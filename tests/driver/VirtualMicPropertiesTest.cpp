// The driver entry, its object tree and every property, with the refusals around them.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "TestPaths.h"

#include "DriverFixture.h"

namespace vesk::test {
namespace {

// The array length accepts only four characters plus the terminator, so a code such as "uid " must
// keep its trailing space to compile.
constexpr UInt32 fourcc(const char (&s)[5]) { return VESK_FOURCC(s[0], s[1], s[2], s[3]); }

TEST(VirtualMicEntry, FactoryAnswersOnlyThePlugInType) {
    EXPECT_NE(VeskVirtualMic_Create(nullptr, kAudioServerPlugInTypeUUID), nullptr);
    // The interface UUID is what QueryInterface takes; the factory wants the plug-in type, and the
    // two must not be swapped.
    EXPECT_EQ(VeskVirtualMic_Create(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
    EXPECT_EQ(VeskVirtualMic_Create(nullptr, nullptr), nullptr);
    // A created (not constant) UUID with the same bytes is the same type.
    CFUUIDRef copy = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID));
    EXPECT_NE(VeskVirtualMic_Create(nullptr, copy), nullptr);
    CFRelease(copy);
}

TEST_F(DriverTest, QueryInterfaceAndReferenceCounting) {
    // Drops the references taken so far, so that the counts below are absolute numbers. The driver
    // must go on working at 0, since the queries that follow use the same reference.
    while (drv->Release(ref) > 0) {
    }
    EXPECT_EQ(drv->Release(ref), 0u);  // stays at the floor

    void* out = nullptr;
    EXPECT_EQ(drv->QueryInterface(ref, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
    EXPECT_EQ(out, ref);
    out = nullptr;
    EXPECT_EQ(drv->QueryInterface(ref, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &out), S_OK);
    EXPECT_EQ(out, ref);
    // Each successful query added a reference, so the count was 2 and this call makes it 3.
    EXPECT_EQ(drv->AddRef(ref), 3u);

    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(drv->QueryInterface(ref, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID), &untouched), E_NOINTERFACE);
    // A refused query does not clear the output pointer; it keeps the marker value.
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(drv->QueryInterface(ref, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), HRESULT(kAudioHardwareBadObjectError));
    // Going from 3 to 2 shows that neither refused query took a reference.
    EXPECT_EQ(drv->Release(ref), 2u);

    int foreign = 0;
    // A reference that is not the driver's own gets 0 and must not touch the real count.
    EXPECT_EQ(drv->AddRef(&foreign), 0u);
    EXPECT_EQ(drv->Release(&foreign), 0u);
    EXPECT_EQ(drv->QueryInterface(&foreign, CFUUIDGetUUIDBytes(IUnknownUUID), &out),
              HRESULT(kAudioHardwareBadObjectError));
    // From 2 to 1: the calls with the foreign reference left the count alone.
    EXPECT_EQ(drv->Release(ref), 1u);
}

TEST_F(DriverTest, ConstantAnswersWhateverTheArguments) {
    int foreign = 0;
    auto other = reinterpret_cast<AudioServerPlugInDriverRef>(&foreign);
    AudioObjectID id = 0;
    // This answer does not depend on the driver reference, so a foreign one gets the same refusal
    // and not a bad-object error.
    EXPECT_EQ(drv->CreateDevice(other, nullptr, nullptr, &id), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(drv->DestroyDevice(ref, 3), kAudioHardwareUnsupportedOperationError);
    // These three succeed even for a foreign reference and the unknown device 77, as they keep no
    // state a later call would need.
    EXPECT_EQ(drv->AddDeviceClient(other, 77, nullptr), 0);
    EXPECT_EQ(drv->RemoveDeviceClient(other, 77, nullptr), 0);
    EXPECT_EQ(drv->AbortDeviceConfigurationChange(other, 77, 5, nullptr), 0);
    EXPECT_EQ(drv->BeginIOOperation(ref, 3, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(drv->EndIOOperation(ref, 3, 0, 0, 0, nullptr), 0);
    // Begin and End do check the reference, although they have no other effect to report.
    EXPECT_EQ(drv->BeginIOOperation(other, 3, 0, 0, 0, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->EndIOOperation(other, 3, 0, 0, 0, nullptr), kAudioHardwareBadObjectError);
    // The reference is checked before the host is used; with the driver's own reference a null
    // host is accepted.
    EXPECT_EQ(drv->Initialize(other, nullptr), kAudioHardwareBadObjectError);
}

// Every 4-byte value of the tree: object, selector, scope, value.
struct U32Case {
    AudioObjectID object;
    UInt32 selector;
    UInt32 scope;
    UInt32 value;
};

TEST_F(DriverTest, NumericPropertiesOfEveryObject) {
    const UInt32 glob = kAudioObjectPropertyScopeGlobal, in = kAudioObjectPropertyScopeInput,
                 out = kAudioObjectPropertyScopeOutput;
    // The dflt selector appears in three scopes because its answer depends on them: 1 for global
    // and input, 0 for output. The 16384 under ring is the same step the zero time stamps advance
    // by, so the two must change together. The bdv# row is a list with one device id, which is why
    // it fits a 4-byte table.
    const U32Case cases[] = {
        {1, fourcc("bcls"), glob, fourcc("aobj")}, {1, fourcc("clas"), glob, fourcc("aplg")},
        {1, fourcc("stdv"), glob, 0},              {2, fourcc("bcls"), glob, fourcc("aobj")},
        {2, fourcc("clas"), glob, fourcc("abox")}, {2, fourcc("stdv"), glob, 1},
        {2, fourcc("bhau"), glob, 1},              {2, fourcc("bxon"), glob, 1},
        {2, fourcc("bdv#"), glob, 3},              {3, fourcc("bcls"), glob, fourcc("aobj")},
        {3, fourcc("clas"), glob, fourcc("adev")}, {3, fourcc("stdv"), glob, 1},
        {3, fourcc("tran"), glob, fourcc("virt")}, {3, fourcc("akin"), glob, 3},
        {3, fourcc("clkd"), glob, 0},              {3, fourcc("livn"), glob, 1},
        {3, fourcc("goin"), glob, 0},              {3, fourcc("dflt"), glob, 1},
        {3, fourcc("dflt"), in, 1},                {3, fourcc("dflt"), out, 0},
        {3, fourcc("sflt"), glob, 0},              {3, fourcc("ltnc"), glob, 0},
        {3, fourcc("saft"), glob, 0},              {3, fourcc("hidn"), glob, 0},
        {3, fourcc("ring"), glob, 16384},          {4, fourcc("bcls"), glob, fourcc("aobj")},
        {4, fourcc("clas"), glob, fourcc("astr")}, {4, fourcc("stdv"), glob, 3},
        {4, fourcc("sact"), glob, 1},              {4, fourcc("sdir"), glob, 1},
        {4, fourcc("term"), glob, fourcc("micr")}, {4, fourcc("schn"), glob, 1},
        {4, fourcc("ltnc"), glob, 0},              {5, fourcc("clas"), glob, fourcc("astr")},
        {5, fourcc("stdv"), glob, 3},              {5, fourcc("sact"), glob, 1},
        {5, fourcc("sdir"), glob, 0},              {5, fourcc("term"), glob, fourcc("spkr")},
        {5, fourcc("schn"), glob, 1},              {5, fourcc("ltnc"), glob, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "object " << c.object << " selector " << std::hex << c.selector
                                        << " scope " << c.scope);
        UInt32 size = 0;
        // The size query and the read are separate paths in the interface, so both are checked for
        // each row, together with HasProperty.
        ASSERT_EQ(getSize(c.object, addr(c.selector, c.scope), size), 0);
        EXPECT_EQ(size, 4u);
        auto a = addr(c.selector, c.scope);
        EXPECT_TRUE(drv->HasProperty(ref, c.object, 0, &a));
        EXPECT_EQ(u32(c.object, c.selector, c.scope), c.value);
        UInt32 small = 0;
        UInt32 written = 99;
        // Three bytes is one too few. A single value is refused whole and never cut short, so the
        // variable keeps its 0.
        EXPECT_EQ(drv->GetPropertyData(ref, c.object, 0, &a, 0, nullptr, 3, &written, &small),
                  kAudioHardwareBadPropertySizeError);
        EXPECT_EQ(small, 0u);
    }
}

TEST_F(DriverTest, StringPropertiesAreNewObjectsOrConstants) {
    struct Case {
        AudioObjectID object;
        UInt32 selector;
        const char* value;
    } cases[] = {
        {1, fourcc("lmak"), "VESK"},
        {1, fourcc("rsrc"), ""},
        {2, fourcc("lnam"), "VESK Tarsel K4 (Suggested) Box"},
        {2, fourcc("lmak"), "VESK"},
        {2, fourcc("buid"), "VeskVirtualMic:0:box"},
        {3, fourcc("lnam"), "VESK Tarsel K4 (Suggested)"},
        {3, fourcc("lmak"), "VESK"},
        {3, fourcc("uid "), "VeskVirtualMic:0"},
        {3, fourcc("muid"), "VeskVirtualMic:Model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        UInt32 size = 0;
        ASSERT_EQ(getSize(c.object, addr(c.selector), size), 0);
        // The property's data is the string reference, not its characters, so the size is that of
        // a pointer whatever the text length.
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(text(c.object, c.selector), c.value);
        CFStringRef s = nullptr;
        // One byte less than a pointer must be refused before a string is handed out, or the
        // caller would get no reference to release.
        EXPECT_EQ(get(c.object, addr(c.selector), s, 7), kAudioHardwareBadPropertySizeError);
        EXPECT_EQ(s, nullptr);
    }
    // A handed-out name belongs to the caller alone.
    CFStringRef name = nullptr;
    ASSERT_EQ(get(3, addr(kAudioObjectPropertyName), name), 0);
    // A string that the driver also kept for itself would count at least 2 here.
    EXPECT_EQ(CFGetRetainCount(name), 1);
    CFRelease(name);
}

TEST_F(DriverTest, EmptyValuesAndPairs) {
    // These selectors exist but have nothing to list. They answer success with 0 bytes, which a
    // caller can tell from the unknown-property error.
    for (auto [obj, sel] : {std::pair{2u, fourcc("ownd")}, {3u, fourcc("ctrl")}, {4u, fourcc("ownd")},
                            {5u, fourcc("ownd")}}) {
        // Starting at 77 shows that the 0 was really written.
        UInt32 size = 77;
        EXPECT_EQ(getSize(obj, addr(sel), size), 0);
        EXPECT_EQ(size, 0u);
        UInt32 dummy = 0, written = 77;
        auto a = addr(sel);
        // There is room for one id, yet the driver reports 0 bytes and does not fill the space.
        EXPECT_EQ(drv->GetPropertyData(ref, obj, 0, &a, 0, nullptr, 4, &written, &dummy), 0);
        EXPECT_EQ(written, 0u);
    }
    UInt32 pair[2] = {};
    UInt32 size = 0;
    // Both values take 8 bytes, one as two 32-bit channel numbers and the other as a single 64-bit
    // rate.
    for (UInt32 sel : {fourcc("dch2"), fourcc("nsrt")}) {
        ASSERT_EQ(getSize(3, addr(sel), size), 0);
        EXPECT_EQ(size, 8u);
    }
    ASSERT_EQ(get(3, addr(fourcc("dch2")), pair, 8, &size), 0);
    EXPECT_EQ(size, 8u);
    // Channel numbers count from 1, so the stereo pair is 1 and 2.
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);
    // Seven bytes could hold the first channel number, but the pair is one value: it is refused
    // whole, unlike the lists, which shorten.
    EXPECT_EQ(get(3, addr(fourcc("dch2")), pair, 7), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(rate(), 48000.0);
    Float64 r = 0;
    EXPECT_EQ(get(3, addr(fourcc("nsrt")), r, 7), kAudioHardwareBadPropertySizeError);
}

// Lists write as many whole elements as fit.
TEST_F(DriverTest, ListsFollowTheCallersBuffer) {
    struct Case {
        AudioObjectID object;
        UInt32 selector;
        UInt32 scope;
        // The ids in the order the driver must return them; an empty list stands for a scope
        // without streams.
        std::vector<UInt32> full;
    } cases[] = {
        {1, fourcc("ownd"), kAudioObjectPropertyScopeGlobal, {2}},
        {1, fourcc("box#"), kAudioObjectPropertyScopeGlobal, {2}},
        {1, fourcc("dev#"), kAudioObjectPropertyScopeGlobal, {3}},
        {3, fourcc("ownd"), kAudioObjectPropertyScopeGlobal, {4, 5}},
        {3, fourcc("stm#"), kAudioObjectPropertyScopeGlobal, {4, 5}},
        {3, fourcc("stm#"), kAudioObjectPropertyScopeInput, {4}},
        {3, fourcc("stm#"), kAudioObjectPropertyScopeOutput, {5}},
        {3, fourcc("stm#"), kAudioObjectPropertyScopePlayThrough, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "object " << c.object << " selector " << std::hex << c.selector);
        UInt32 size = 0;
        ASSERT_EQ(getSize(c.object, addr(c.selector, c.scope), size), 0);
        EXPECT_EQ(size, 4 * c.full.size());
        // The sizes lie on and around the element borders. For the list 4, 5 a room of 3 gives
        // nothing, 7 gives only 4, and 8 or 64 give both; each of them succeeds.
        for (UInt32 room : {0u, 3u, 4u, 7u, 8u, 64u}) {
            UInt32 ids[16] = {};
            UInt32 written = 99;
            auto a = addr(c.selector, c.scope);
            ASSERT_EQ(drv->GetPropertyData(ref, c.object, 0, &a, 0, nullptr, room, &written, ids), 0);
            // Whole ids that fit, capped by the list length: room 7 gives 1, and room 64 gives 2
            // for a list of two.
            const size_t n = std::min<size_t>(room / 4, c.full.size());
            EXPECT_EQ(written, 4 * n);
            EXPECT_EQ(std::vector<UInt32>(ids, ids + n), std::vector<UInt32>(c.full.begin(), c.full.begin() + n));
        }
    }
}

TEST_F(DriverTest, RatesAndFormats) {
    AudioValueRange ranges[6] = {};
    UInt32 size = 0;
    ASSERT_EQ(getSize(3, addr(fourcc("nsr#")), size), 0);
    // Six ranges of two 64-bit numbers, 16 bytes each.
    EXPECT_EQ(size, 96u);
    ASSERT_EQ(get(3, addr(fourcc("nsr#")), ranges, 96, &size), 0);
    EXPECT_EQ(size, 96u);
    const Float64 rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    for (int i = 0; i < 6; ++i) {
        // Minimum and maximum are equal, so each range names one exact rate and nothing between
        // the rates is offered.
        EXPECT_EQ(ranges[i].mMinimum, rates[i]);
        EXPECT_EQ(ranges[i].mMaximum, rates[i]);
    }
    // Forty bytes hold two whole ranges and half of a third, so 32 bytes are written.
    ASSERT_EQ(get(3, addr(fourcc("nsr#")), ranges, 40, &size), 0);
    EXPECT_EQ(size, 32u);
    // Less than one range still succeeds, with nothing written.
    ASSERT_EQ(get(3, addr(fourcc("nsr#")), ranges, 8, &size), 0);
    EXPECT_EQ(size, 0u);

    for (AudioObjectID stream : {4u, 5u}) {
        // The virtual and the physical format must agree on both streams, since the device has one
        // rate and converts nothing.
        for (UInt32 sel : {fourcc("sfmt"), fourcc("pft ")}) {
            AudioStreamBasicDescription f{};
            ASSERT_EQ(getSize(stream, addr(sel), size), 0);
            EXPECT_EQ(size, 40u);
            ASSERT_EQ(get(stream, addr(sel), f), 0);
            EXPECT_EQ(f.mSampleRate, 48000.0);
            EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
            // The float flag 1 plus the packed flag 8. Without the non-interleaved flag, one frame
            // carries both channels, which gives the 8 bytes below as 2 channels of 4 bytes.
            EXPECT_EQ(f.mFormatFlags, 9u);
            EXPECT_EQ(f.mBytesPerPacket, 8u);
            EXPECT_EQ(f.mFramesPerPacket, 1u);
            EXPECT_EQ(f.mBytesPerFrame, 8u);
            EXPECT_EQ(f.mChannelsPerFrame, 2u);
            EXPECT_EQ(f.mBitsPerChannel, 32u);
            EXPECT_EQ(f.mReserved, 0u);
        }
        for (UInt32 sel : {fourcc("sfma"), fourcc("pfta")}) {
            AudioStreamRangedDescription all[6] = {};
            ASSERT_EQ(getSize(stream, addr(sel), size), 0);
            // Each entry is a 40-byte format followed by a 16-byte rate range, so six of them take
            // 336 bytes.
            EXPECT_EQ(size, 336u);
            ASSERT_EQ(get(stream, addr(sel), all, 336, &size), 0);
            EXPECT_EQ(size, 336u);
            for (int i = 0; i < 6; ++i) {
                // The formats must follow the same order as the device's own rate list.
                EXPECT_EQ(all[i].mFormat.mSampleRate, rates[i]);
                EXPECT_EQ(all[i].mFormat.mChannelsPerFrame, 2u);
                EXPECT_EQ(all[i].mSampleRateRange.mMinimum, rates[i]);
                EXPECT_EQ(all[i].mSampleRateRange.mMaximum, rates[i]);
            }
            // One entry of 56 bytes fits into 100; a second would need 112.
            ASSERT_EQ(get(stream, addr(sel), all, 100, &size), 0);
            EXPECT_EQ(size, 56u);
        }
    }
}

TEST_F(DriverTest, TranslateUIDToDevice) {
    struct Case {
        const char* uid;
        UInt32 expected;
    } cases[] = {{"VeskVirtualMic:0", 3}, {"veskvirtualmic:0", 0}, {"VeskVirtualMic:1", 0}, {"", 0}};
    auto a = addr(kAudioPlugInPropertyTranslateUIDToDevice);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        CFStringRef q = CFStringCreateWithCString(nullptr, c.uid, kCFStringEncodingUTF8);
        UInt32 id = 99, size = 0;
        // The UID travels as the qualifier, which holds the string reference itself, so its size
        // is that of a pointer and its data is the address of q.
        ASSERT_EQ(drv->GetPropertyData(ref, 1, 0, &a, sizeof q, &q, 4, &size, &id), 0);
        EXPECT_EQ(id, c.expected);
        EXPECT_EQ(size, 4u);
        // A qualifier too short to hold a string reference counts as missing.
        id = 99;
        ASSERT_EQ(drv->GetPropertyData(ref, 1, 0, &a, sizeof q - 1, &q, 4, &size, &id), 0);
        EXPECT_EQ(id, 0u);
        CFRelease(q);
    }
    UInt32 id = 99, size = 0;
    ASSERT_EQ(drv->GetPropertyData(ref, 1, 0, &a, 0, nullptr, 4, &size, &id), 0);
    EXPECT_EQ(id, 0u);
    // A UUID is a valid Core Foundation object of the same reference size, so only a check of its
    // type can tell it from a string.
    CFUUIDRef notAString = CFUUIDCreate(nullptr);
    ASSERT_EQ(drv->GetPropertyData(ref, 1, 0, &a, sizeof notAString, &notAString, 4, &size, &id), 0);
    EXPECT_EQ(id, 0u);
    CFRelease(notAString);
}

TEST_F(DriverTest, RefusesForeignObjectsAndSelectors) {
    int foreign = 0;
    auto other = reinterpret_cast<AudioServerPlugInDriverRef>(&foreign);
    auto a = addr(kAudioObjectPropertyClass);
    UInt32 size = 0, value = 0;
    // Ids 1 to 5 exist, so 0 and 6 test both borders.
    for (AudioObjectID id : {0u, 6u, 7u, 100u}) {
        EXPECT_EQ(drv->GetPropertyDataSize(ref, id, 0, &a, 0, nullptr, &size), kAudioHardwareBadObjectError);
        EXPECT_EQ(drv->GetPropertyData(ref, id, 0, &a, 0, nullptr, 4, &size, &value), kAudioHardwareBadObjectError);
        EXPECT_FALSE(drv->HasProperty(ref, id, 0, &a));
    }
    EXPECT_EQ(drv->GetPropertyDataSize(other, 3, 0, &a, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->GetPropertyData(other, 3, 0, &a, 0, nullptr, 4, &size, &value), kAudioHardwareBadObjectError);
    EXPECT_FALSE(drv->HasProperty(other, 3, 0, &a));
    // HasProperty returns a plain yes or no and has no status, so a missing address becomes no,
    // while the size query below reports an error for it.
    EXPECT_FALSE(drv->HasProperty(ref, 3, 0, nullptr));
    EXPECT_EQ(drv->GetPropertyDataSize(ref, 3, 0, nullptr, 0, nullptr, &size), kAudioHardwareBadObjectError);
    // The address is valid from here on, so each of these three refusals comes from the one
    // missing output pointer.
    EXPECT_EQ(drv->GetPropertyDataSize(ref, 3, 0, &a, 0, nullptr, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->GetPropertyData(ref, 3, 0, &a, 0, nullptr, 4, nullptr, &value), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->GetPropertyData(ref, 3, 0, &a, 0, nullptr, 4, &size, nullptr), kAudioHardwareBadObjectError);

    // Selectors listed for one object are unknown on another.
    struct Case {
        AudioObjectID object;
        UInt32 selector;
    } unknown[] = {{1, fourcc("lnam")}, {2, fourcc("uid ")}, {3, fourcc("buid")}, {4, fourcc("nsrt")},
                   {5, fourcc("lnam")}, {3, fourcc("fsiz")}, {3, fourcc("oink")}, {1, fourcc("uid ")}};
    for (const auto& c : unknown) {
        auto u = addr(c.selector);
        // The objects themselves are valid, so the answer must be unknown property and not bad
        // object; a caller can then tell the two cases apart.
        EXPECT_EQ(drv->GetPropertyDataSize(ref, c.object, 0, &u, 0, nullptr, &size), kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(drv->GetPropertyData(ref, c.object, 0, &u, 0, nullptr, 8, &size, &value),
                  kAudioHardwareUnknownPropertyError);
        EXPECT_FALSE(drv->HasProperty(ref, c.object, 0, &u));
    }

    // Device operations accept only the device.
    Float64 st;
    UInt64 ht, seed;
    Boolean b;
    // Ids 1, 2 and 4 are real objects but not the device, so it is not enough to check that an id
    // exists.
    for (AudioObjectID id : {0u, 1u, 2u, 4u, 6u}) {
        EXPECT_EQ(drv->StartIO(ref, id, 0), kAudioHardwareBadObjectError);
        EXPECT_EQ(drv->StopIO(ref, id, 0), kAudioHardwareBadObjectError);
        EXPECT_EQ(drv->GetZeroTimeStamp(ref, id, 0, &st, &ht, &seed), kAudioHardwareBadObjectError);
        EXPECT_EQ(drv->WillDoIOOperation(ref, id, 0, kAudioServerPlugInIOOperationReadInput, &b, &b),
                  kAudioHardwareBadObjectError);
        // With the device's own id, missing buffers are ignored and the call returns 0. The
        // refusal here shows that the object is checked before the buffers.
        EXPECT_EQ(drv->DoIOOperation(ref, id, 4, 0, kAudioServerPlugInIOOperationReadInput, 0, nullptr, nullptr,
                                     nullptr),
                  kAudioHardwareBadObjectError);
        // 44100 is a supported rate, so only the object id can be the reason for the refusal.
        EXPECT_EQ(drv->PerformDeviceConfigurationChange(ref, id, 44100, nullptr), kAudioHardwareBadObjectError);
    }
    EXPECT_EQ(drv->StartIO(other, 3, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->GetZeroTimeStamp(ref, 3, 0, nullptr, &ht, &seed), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->PerformDeviceConfigurationChange(other, 3, 44100, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 0u);  // nothing above changed the state
}

TEST_F(DriverTest, WhatIsSettable) {
    struct Case {
        AudioObjectID object;
        UInt32 selector;
        bool settable;
    } cases[] = {{3, fourcc("nsrt"), true},  {4, fourcc("sfmt"), true},  {4, fourcc("pft "), true},
                 {5, fourcc("sfmt"), true},  {5, fourcc("pft "), true},  {3, fourcc("lnam"), false},
                 {3, fourcc("sfmt"), false}, {4, fourcc("nsrt"), false}, {2, fourcc("nsrt"), false},
                 {1, fourcc("nsrt"), false}, {6, fourcc("nsrt"), false}, {0, fourcc("nsrt"), false}};
    for (const auto& c : cases) {
        auto a = addr(c.selector);
        // Preset to the opposite of the expected answer, so a call that writes nothing fails the
        // test.
        Boolean settable = !c.settable;
        // Unknown objects such as 0 and 6 get success with the answer false here, where reading a
        // property from them is a bad-object error.
        EXPECT_EQ(drv->IsPropertySettable(ref, c.object, 0, &a, &settable), 0);
        EXPECT_EQ(bool(settable), c.settable) << c.object;
    }
    auto a = addr(fourcc("nsrt"));
    Boolean flag;
    // Only a missing address or a missing output pointer turns this query into an error.
    EXPECT_EQ(drv->IsPropertySettable(ref, 3, 0, nullptr, &flag), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->IsPropertySettable(ref, 3, 0, &a, nullptr), kAudioHardwareBadObjectError);
}

TEST_F(DriverTest, SettingTheRateOnlyAsksTheHost) {
    EXPECT_EQ(setRate(48000), 0);
    // The requested rate equals the current one, so the host is not bothered with a change.
    EXPECT_TRUE(host.requests.empty());
    EXPECT_EQ(setRate(96000), 0);
    ASSERT_EQ(host.requests.size(), 1u);
    // The action number carries the new rate in hertz, and the host hands it back when it performs
    // the change.
    EXPECT_EQ(host.requests[0], (std::pair<AudioObjectID, UInt64>{3, 96000}));
    EXPECT_EQ(rate(), 48000.0);  // nothing changes until the host performs the change
    EXPECT_EQ(setRate(22050), kAudioHardwareIllegalOperationError);
    // Converted to an integer this would become 96000, a supported rate, so the comparison has to
    // happen on the floating-point value.
    EXPECT_EQ(setRate(96000.5), kAudioHardwareIllegalOperationError);
    // The rate itself would be fine; the size is refused because 4 bytes cannot hold a 64-bit
    // number.
    EXPECT_EQ(setRate(96000, 4), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(host.requests.size(), 1u);

    // Fills only four fields. Flags and byte counts stay 0, and such a format is still accepted
    // further down.
    auto fmt = [](Float64 r, UInt32 channels, UInt32 bits, UInt32 formatID) {
        AudioStreamBasicDescription f{};
        f.mSampleRate = r;
        f.mChannelsPerFrame = channels;
        f.mBitsPerChannel = bits;
        f.mFormatID = formatID;
        return f;
    };
    auto sfmt = addr(kAudioStreamPropertyVirtualFormat);
    auto pfmt = addr(kAudioStreamPropertyPhysicalFormat);
    auto f = fmt(44100, 1, 32, kAudioFormatLinearPCM);
    // One channel instead of two is refused although the rate is supported, so the layout is
    // checked as well.
    EXPECT_EQ(drv->SetPropertyData(ref, 4, 0, &sfmt, 0, nullptr, 40, &f), kAudioHardwareIllegalOperationError);
    f = fmt(44100, 2, 16, kAudioFormatLinearPCM);
    // Likewise for 16 bits per sample, this time on the output stream and its physical format.
    EXPECT_EQ(drv->SetPropertyData(ref, 5, 0, &pfmt, 0, nullptr, 40, &f), kAudioHardwareIllegalOperationError);
    f = fmt(44100, 2, 32, VESK_FOURCC('a', 'a', 'c', ' '));  // the format id is not examined
    // The same format is sent twice: at 39 bytes it fails on size alone, at 40 it is accepted.
    EXPECT_EQ(drv->SetPropertyData(ref, 5, 0, &pfmt, 0, nullptr, 39, &f), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(drv->SetPropertyData(ref, 5, 0, &pfmt, 0, nullptr, 40, &f), 0);
    ASSERT_EQ(host.requests.size(), 2u);
    // A format set on a stream turns into the same rate request as one set on the device; the
    // current rate is still 48000, so 44100 counts as a change.
    EXPECT_EQ(host.requests[1].second, 44100u);

    // Not settable, or nothing to set.
    Float64 r = 44100;
    struct Refusal {
        AudioObjectID object;
        UInt32 selector;
        // The expected errors follow their own id check, not the one for reading: 0, 1 and 10 are
        // bad objects, while 6 and 9, which do not exist either, answer unsupported operation just
        // as 2 does.
        OSStatus status;
    } refusals[] = {{1, fourcc("nsrt"), kAudioHardwareBadObjectError}, {0, fourcc("nsrt"), kAudioHardwareBadObjectError},
                    {10, fourcc("nsrt"), kAudioHardwareBadObjectError}, {2, fourcc("nsrt"), kAudioHardwareUnsupportedOperationError},
                    {6, fourcc("nsrt"), kAudioHardwareUnsupportedOperationError},
                    {9, fourcc("nsrt"), kAudioHardwareUnsupportedOperationError},
                    {3, fourcc("lnam"), kAudioHardwareUnsupportedOperationError},
                    {4, fourcc("nsrt"), kAudioHardwareUnsupportedOperationError}};
    for (const auto& c : refusals) {
        auto a = addr(c.selector);
        // The value is a supported rate of the right size, so the status depends only on the
        // object and the selector.
        EXPECT_EQ(drv->SetPropertyData(ref, c.object, 0, &a, 0, nullptr, 8, &r), c.status) << c.object;
    }
    auto a = addr(fourcc("nsrt"));
    EXPECT_EQ(drv->SetPropertyData(ref, 3, 0, &a, 0, nullptr, 8, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(drv->SetPropertyData(ref, 3, 0, nullptr, 0, nullptr, 8, &r), kAudioHardwareBadObjectError);
    // None of the refusals reached the host.
    EXPECT_EQ(host.requests.size(), 2u);
}

TEST_F(DriverTest, WithoutAHostARateRequestIsAcceptedAndDropped) {
    // A second Initialize replaces the host table given in SetUp, so from here on there is no one
    // to send a request to.
    ASSERT_EQ(drv->Initialize(ref, nullptr), 0);
    EXPECT_EQ(setRate(96000), 0);
    // The caller sees success, yet the rate stays, because only a performed configuration change
    // can alter it.
    EXPECT_EQ(rate(), 48000.0);
}

TEST_F(DriverTest, ConfigurationChangeAppliesTheRate) {
    ASSERT_EQ(drv->StartIO(ref, 3, 0), 0);
    write(100, std::vector<Float32>(64, 0.5f));
    // Five seconds are a little over 14 periods at 48000 Hz. The next call reports one of them, so
    // 13 are still outstanding when the rate changes.
    clock.advance(5'000'000'000);
    Float64 st;
    UInt64 ht, seed;
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    ASSERT_GT(st, 0.0);

    // The rate is checked again when the change is performed, so an action that no request
    // produced cannot set an unsupported one.
    EXPECT_EQ(drv->PerformDeviceConfigurationChange(ref, 3, 22050, nullptr), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(rate(), 48000.0);
    const UInt64 changeTime = clock.now();
    ASSERT_EQ(drv->PerformDeviceConfigurationChange(ref, 3, 88200, nullptr), 0);
    EXPECT_EQ(rate(), 88200.0);
    AudioStreamBasicDescription f{};
    // The formats of both streams must follow the device rate in the same step.
    ASSERT_EQ(get(4, addr(kAudioStreamPropertyVirtualFormat), f), 0);
    EXPECT_EQ(f.mSampleRate, 88200.0);
    ASSERT_EQ(get(5, addr(kAudioStreamPropertyPhysicalFormat), f), 0);
    EXPECT_EQ(f.mSampleRate, 88200.0);
    EXPECT_EQ(u32(3, kAudioDevicePropertyDeviceIsRunning), 1u);  // the running count is left alone
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    // The outstanding periods are dropped, not replayed at the new rate: the sample time starts at
    // 0 and the host time at the moment of the change.
    EXPECT_EQ(st, 0.0);
    EXPECT_EQ(ht, changeTime);
    EXPECT_EQ(seed, 1u);
    // The new period: 16384 frames at 88200 Hz.
    clock.advance(UInt64(16384.0 * 1e9 / 88200.0) + 1);
    ASSERT_EQ(zeroTimeStamp(st, ht, seed), 0);
    EXPECT_EQ(st, 16384.0);
    // The half-volume block written at frame 100 before the change must be gone.
    EXPECT_TRUE(ringSilent());
    ASSERT_EQ(drv->StopIO(ref, 3, 0), 0);
}

TEST(VirtualMicExports, OnlyTheFactoryLeavesThePlugIn) {
    const auto so = binaryDir() / "plugins/VeskVirtualMic.driver/Contents/Linux/VeskVirtualMic.so";
    ASSERT_TRUE(std::filesystem::exists(so)) << so;
    // Lists only symbols the library defines and exports. The quotes keep a path with spaces in
    // one piece.
    std::string cmd = "nm -D --defined-only '" + so.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        auto sp = s.find_last_of(' ');
        // A line ends with the name and a newline, so the name starts after the last space and is
        // size - sp - 2 long: for "0000 T ab" plus newline that is 10 - 6 - 2 = 2.
        symbols.push_back(s.substr(sp + 1, s.size() - sp - 2));
    }
    // A failed nm would leave a list that says nothing about the exports, so its exit status is
    // checked first.
    ASSERT_EQ(pclose(p), 0);
    // The whole list is compared, so one extra exported helper fails the test just as a missing
    // factory does.
    EXPECT_EQ(symbols, std::vector<std::string>{"VeskVirtualMic_Create"});
}

}  // namespace
}  // namespace vesk::test
