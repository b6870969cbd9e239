// The CoreFoundation stand-in: strings, UUIDs, equality, reference counts and the host clock.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <ctime>
#include <functional>
#include <string>

namespace {

// Copies the text, so the result stays valid after s is released. A missing pointer becomes a
// visible marker, because building a std::string from null is undefined.
std::string str(CFStringRef s) {
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    return p ? p : "<null>";
}

TEST(CFString, CStringConversionBothWays) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "Grüße 😀", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    // "Grüße " is 6 units and the emoji a surrogate pair, which makes 8. In UTF-8 the same text
    // takes 12 bytes, since ü and ß need 2 each and the emoji 4.
    EXPECT_EQ(CFStringGetLength(s), 8);  // UTF-16 units: the emoji takes two
    char buf[256];
    ASSERT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "Grüße 😀");
    // Too small a buffer: false and an empty text, never a cut one.
    char small[6] = "xxxxx";
    // The text needs 13 bytes with its terminator and the buffer has 6. The buffer starts filled
    // with x so that the emptying can be seen.
    EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);
    // The maximum size leaves out the terminator, so one is added on both sides.
    EXPECT_GE(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1,
              CFIndex(std::string("Grüße 😀").size() + 1));
    CFRelease(s);

    EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\x28", kCFStringEncodingUTF8), nullptr);  // invalid UTF-8
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8), nullptr);  // surrogate
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "é", kCFStringEncodingASCII), nullptr);
    // The length counts bytes and no terminator is looked for, so 3 bytes of "abcdef" give "abc".
    CFStringRef bytes = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>("abcdef"), 3,
                                                kCFStringEncodingUTF8, false);
    EXPECT_EQ(str(bytes), "abc");
    CFRelease(bytes);
}

TEST(CFString, ConstantStringsAreSharedAndNeverFreed) {
    CFStringRef a = CFSTR("VESK");
    CFStringRef b = CFSTR("VESK");
    // Compares pointers and not contents: equal literals must yield one shared object.
    EXPECT_EQ(a, b);
    // Two releases against one retain would free an ordinary string and make the next read
    // invalid; a constant must survive them.
    CFRelease(a);
    CFRelease(a);
    CFRetain(a);
    EXPECT_EQ(str(a), "VESK");
    EXPECT_GT(CFGetRetainCount(a), 1000);
    CFRelease(nullptr);  // harmless
}

TEST(CFString, ReferenceCounting) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);  // freed here; the sanitizer build catches a leak or a double free
    CFStringRef copy = CFStringCreateCopy(nullptr, CFSTR("const"));
    // Copying a constant makes a separate counted object, so it is equal in content but not in
    // address, and it has to be released.
    EXPECT_NE(copy, CFSTR("const"));
    EXPECT_TRUE(CFEqual(copy, CFSTR("const")));
    CFRelease(copy);
}

// Passes its arguments on as a va_list, which covers the second formatting entry point. The caller
// owns the returned string.
CFStringRef format(const char* fmt, ...) {
    CFStringRef f = CFStringCreateWithCString(nullptr, fmt, kCFStringEncodingUTF8);
    va_list args;
    va_start(args, fmt);
    CFStringRef s = CFStringCreateWithFormatAndArguments(nullptr, nullptr, f, args);
    va_end(args);
    CFRelease(f);
    return s;
}

// Compares formatted text for both entry points. Null prints as "(null)" for %@ as well as %s, and
// an object that is not a string prints its description, here the UUID's text. A star takes its
// number from the arguments: "%*d" with 5 and 42 gives three spaces and 42, and "%.*s" with 2
// gives "ab". The largest unsigned 64-bit value would show up as -1 if it were read as signed.
TEST(CFString, Format) {
    CFUUIDRef uuid = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85,
                                                    0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
    struct Case {
        // A callable and not a finished string, because the argument types differ from case to
        // case. Each call creates a string that the loop releases.
        std::function<CFStringRef()> make;
        const char* expected;
    } cases[] = {
        {[] { return CFStringCreateWithFormat(nullptr, nullptr, CFSTR("VeskVirtualMic:%d"), 0); }, "VeskVirtualMic:0"},
        {[] { return CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ Box"), CFSTR("Dev")); }, "Dev Box"},
        {[] { return CFStringCreateWithFormat(nullptr, nullptr, CFSTR("Name%s"), ""); }, "Name"},
        {[] { return format("%@", nullptr); }, "(null)"},
        {[uuid] { return format("<%@>", uuid); }, "<443ABAB8-E7B3-491A-B985-BEB9187030DB>"},
        {[] { return format("%5.2f|%-4d|%04x|%c|%%", 3.14159, 7, 255, 'k'); }, " 3.14|7   |00ff|k|%"},
        {[] { return format("%lld %llu %zu %ld", -5LL, 18446744073709551615ULL, size_t(12), -3L); },
         "-5 18446744073709551615 12 -3"},
        {[] { return format("%*d|%.*s", 5, 42, 2, "abcdef"); }, "   42|ab"},
        {[] { return format("%s and %s", "one", nullptr); }, "one and (null)"},
        {[] { return format("%g %e", 0.5, 1500.0); }, "0.5 1.500000e+03"},
    };
    for (const auto& c : cases) {
        CFStringRef s = c.make();
        ASSERT_NE(s, nullptr) << c.expected;
        EXPECT_EQ(str(s), c.expected);
        CFRelease(s);
    }
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, nullptr), nullptr);
}

TEST(CFString, EqualityComparisonAndPrefix) {
    CFStringRef a = CFStringCreateWithCString(nullptr, "VeskVirtualMic:0", kCFStringEncodingUTF8);
    EXPECT_TRUE(CFEqual(a, CFSTR("VeskVirtualMic:0")));
    EXPECT_FALSE(CFEqual(a, CFSTR("veskvirtualmic:0")));
    EXPECT_FALSE(CFEqual(a, nullptr));
    // Two nulls do not compare equal here, so a caller cannot use CFEqual to test that both
    // references are absent.
    EXPECT_FALSE(CFEqual(nullptr, nullptr));
    // Objects of different types are unequal whatever they contain.
    EXPECT_FALSE(CFEqual(a, CFUUIDGetConstantUUIDWithBytes(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)));
    // Equal strings must hash alike even when one is created and the other constant, or lookups by
    // key would miss.
    EXPECT_EQ(CFHash(a), CFHash(CFSTR("VeskVirtualMic:0")));
    EXPECT_TRUE(CFStringHasPrefix(a, CFSTR("VeskVirtualMic")));
    EXPECT_FALSE(CFStringHasPrefix(CFSTR("Vesk"), a));
    EXPECT_EQ(CFStringCompare(CFSTR("a"), CFSTR("b"), 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(CFSTR("ABC"), CFSTR("abc"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
    EXPECT_EQ(CFStringCompare(CFSTR("b"), CFSTR("a"), 0), kCFCompareGreaterThan);
    CFRelease(a);
}

TEST(CFUUID, ConstantCreatedAndParsedUUIDsAgree) {
    CFUUIDRef c1 = CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,
                                                  0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17);
    CFUUIDRef c2 = CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,
                                                  0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17);
    // The same 16 bytes give the same object, so constant UUIDs can be compared by address. The
    // one created from bytes below is a separate object and needs CFEqual.
    EXPECT_EQ(c1, c2);
    CFRelease(c1);  // constants ignore it
    CFUUIDRef made = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(c1));
    EXPECT_NE(made, c1);
    EXPECT_TRUE(CFEqual(made, c1));
    EXPECT_EQ(CFGetTypeID(made), CFUUIDGetTypeID());
    CFStringRef text = CFUUIDCreateString(nullptr, made);
    EXPECT_EQ(str(text), "EEA5773D-CC43-49F1-8E00-8F96E7D23B17");
    CFRelease(text);
    // Lower case is accepted when parsing, although the text created above comes out in upper
    // case.
    CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, CFSTR("eea5773d-cc43-49f1-8e00-8f96e7d23b17"));
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(CFEqual(parsed, c1));
    CFRelease(parsed);
    CFRelease(made);
    // In order: an empty text, one digit too few, a letter where the first hyphen belongs, and a
    // first digit that is not hexadecimal.
    for (const char* bad : {"", "EEA5773D-CC43-49F1-8E00-8F96E7D23B1", "EEA5773DXCC43-49F1-8E00-8F96E7D23B17",
                            "GEA5773D-CC43-49F1-8E00-8F96E7D23B17"}) {
        CFStringRef s = CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8);
        EXPECT_EQ(CFUUIDCreateFromString(nullptr, s), nullptr) << bad;
        CFRelease(s);
    }
    CFUUIDRef r1 = CFUUIDCreate(nullptr), r2 = CFUUIDCreate(nullptr);
    EXPECT_FALSE(CFEqual(r1, r2));
    // The high half of byte 6 holds the UUID version, so the low half is masked away before
    // comparing.
    EXPECT_EQ(CFUUIDGetUUIDBytes(r1).byte6 & 0xF0, 0x40);  // version 4
    CFRelease(r1);
    CFRelease(r2);
}

// Reads through the context on each call, so changing the variable moves the clock without
// installing the source again.
uint64_t fixedTime(void* context) { return *static_cast<uint64_t*>(context); }

TEST(HostClock, MonotonicNanosecondsWithATestHook) {
    mach_timebase_info_data_t tb{};
    ASSERT_EQ(mach_timebase_info(&tb), KERN_SUCCESS);
    // A ratio of 1 to 1 means that ticks already are nanoseconds and need no conversion.
    EXPECT_EQ(tb.numer, 1u);
    EXPECT_EQ(tb.denom, 1u);
    EXPECT_NE(mach_timebase_info(nullptr), KERN_SUCCESS);

    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Turns the timespec into nanoseconds so that it can be compared with mach_absolute_time. The
    // result must not lie before this reading of CLOCK_MONOTONIC and must be less than a second
    // after it, which shows that both share an origin and a unit.
    const uint64_t before = uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
    const uint64_t a = mach_absolute_time();
    const uint64_t b = mach_absolute_time();
    EXPECT_GE(a, before);
    EXPECT_GE(b, a);
    EXPECT_LT(a - before, 1'000'000'000ull);

    uint64_t fake = 42;
    VeskHostTime_SetSource(&fixedTime, &fake);
    EXPECT_EQ(mach_absolute_time(), 42u);
    fake = 43;
    EXPECT_EQ(mach_absolute_time(), 43u);
    // The source is shared by later callers and its context points at a local variable, so it must
    // be removed before the test returns. A null source brings back the real clock, which has not
    // fallen behind b.
    VeskHostTime_SetSource(nullptr, nullptr);
    EXPECT_GE(mach_absolute_time(), b);
}

}  // namespace
