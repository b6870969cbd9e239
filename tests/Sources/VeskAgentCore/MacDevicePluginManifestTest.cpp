/*
 * Checks how JSON text becomes a manifest and how a module built from that manifest derives its
 * route, backend, device matches and device description. Parsing is strict about `id` and `name`
 * only: without them there is no manifest, while other members of the wrong kind are treated as
 * missing. The module tests go through the same parser by way of `moduleFrom`, so the defaults set
 * during parsing, such as a deviceKey taken from the id, carry over into matching and routes. Most
 * tests are tables of input and expected result, with the input printed on failure.
 */
#include <MacDeviceModule.h>
#include <MacDevicePluginManifest.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace vesk::agent {
namespace {

// A failed parse is reported but does not end the test, so a null-like default value is returned
// and the caller can go on.
JSONValue json(std::string_view text) {
    auto v = JSONValue::parse(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(JSONValue());
}

std::optional<MacDevicePluginManifest> manifest(std::string_view text) { return MacDevicePluginManifest::parse(json(text)); }

TEST(MacDevicePluginManifest, RequiredMembersDecideWhetherThereIsAManifest) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"id":"TarselK4","name":"VESK Tarsel K4"})", true},
        {R"({})", false},
        {R"([{"id":"a","name":"b"}])", false},
        {R"("id")", false},
        {R"({"name":"x"})", false},
        {R"({"id":"","name":"x"})", false},
        {R"({"id":"a"})", false},
        {R"({"id":"a","name":""})", false},
        {R"({"id":7,"name":"x"})", false},
        {R"({"id":"a","name":["x"]})", false},
    };
    // An object wrapped in an array is refused as well: the parser does not look inside for one.
    for (const auto& c : cases) EXPECT_EQ(manifest(c.text).has_value(), c.valid) << c.text;
}

TEST(MacDevicePluginManifest, MembersOfTheWrongKindCountAsAbsent) {
    // Here `backend` is an object whose library is a number, while `ui` and `match` are themselves
    // of the wrong kind. Both levels end in the same absent values, and the number 2.9 is cut to 2
    // instead of being refused.
    const auto m = manifest(R"({"id":"a","name":"b","schemaVersion":"1","apiVersion":2.9,"version":3,
        "deviceKey":5,"match":[1],"ui":"x","backend":{"library":7},"capabilities":"cap",
        "platforms":[],"other":{"ignored":true}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->schemaVersion, std::nullopt);
    EXPECT_EQ(m->apiVersion, 2);
    EXPECT_EQ(m->version, std::nullopt);
    EXPECT_EQ(m->deviceKey, "a");  // not a string: the id
    EXPECT_EQ(m->match, MacDevicePluginManifest::MatchRule{});
    EXPECT_EQ(m->ui, MacDevicePluginManifest::UI{});
    EXPECT_EQ(m->backendLibrary, std::nullopt);
    EXPECT_TRUE(m->capabilities.empty());
    EXPECT_TRUE(m->platforms.empty());
}

TEST(MacDevicePluginManifest, ReadsEveryMember) {
    // An unusable entry drops out alone and leaves its neighbours in place. Of the seven `vidpid`
    // entries only the first and the last give two readable numbers; the others lack a member, are
    // no object, or hold text such as "0x" or "4 2".
    const auto m = manifest(R"({"schemaVersion":1,"apiVersion":-3.7,"id":"TarselK4","name":"VESK Tarsel K4",
        "version":"1.2","deviceKey":"","match":{"vidpid":[{"vid":"0x1A2b","pid":" 42\n"},{"vid":1},"x",{},
        {"vid":"0x","pid":1},{"vid":"4 2","pid":1},{"vid":12.9,"pid":-1}],"keywords":["k4",3,"mic"]},
        "ui":{"entry":"ui/index.html","defaultConfig":7},"backend":{"library":"K4.bundle"},
        "capabilities":["a",null,"b"],
        "platforms":{"linux":{"architectures":{"x86_64":{"backend":{"type":"bundle","library":"L.bundle","principalClass":"P"}},
                                               "arm64":{"backend":{"type":"bundle"}},"riscv":3}},
                     "empty":{},"noArchitectures":{"x":1}}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->schemaVersion, 1);
    // Fractions are cut towards zero, so -3.7 becomes -3 and not -4.
    EXPECT_EQ(m->apiVersion, -3);
    EXPECT_EQ(m->version, "1.2");
    EXPECT_EQ(m->deviceKey, "");  // an empty string stays
    using VidPid = MacDevicePluginManifest::VidPid;
    // 0x1A2b is 4096 + 2560 + 32 + 11 = 6699, and the blank and line break around 42 are trimmed.
    // A negative number is accepted as it stands.
    EXPECT_EQ(m->match.vidpids, (std::vector<VidPid>{{6699, 42}, {12, -1}}));
    EXPECT_EQ(m->match.keywords, (std::vector<std::string>{"k4", "mic"}));
    EXPECT_EQ(m->ui.entry, "ui/index.html");
    EXPECT_EQ(m->ui.defaultConfig, std::nullopt);
    EXPECT_EQ(m->backendLibrary, "K4.bundle");
    EXPECT_EQ(m->capabilities, (std::vector<std::string>{"a", "b"}));
    // "empty" and "noArchitectures" have no `architectures` member and are left out, so only
    // "linux" remains.
    ASSERT_EQ(m->platforms.size(), 1u);
    const auto& archs = m->platforms.at("linux").architectures;
    // "riscv" holds a number instead of an object and is dropped, unlike "arm64", whose object is
    // merely incomplete.
    ASSERT_EQ(archs.size(), 2u);
    EXPECT_EQ(archs.at("x86_64").backend, (MacDevicePluginManifest::BackendBinary{"bundle", "L.bundle", "P"}));
    EXPECT_EQ(archs.at("arm64").backend, std::nullopt);  // kept, without a backend
}

// The sign is read after the hexadecimal prefix, so "0x-10" is -16. Text has to be a number from
// end to end once outer white space is gone, and values beyond 64 signed bits give none:
// 9223372036854775808 is one above the largest, and 0x10000000000000000 is 2^64. Numbers are cut
// towards zero, with 1e300 refused because it does not fit.
TEST(MacDevicePluginManifest, HexOrIntValues) {
    constexpr auto none = std::optional<std::int64_t>{};
    struct Case {
        const char* json;
        std::optional<std::int64_t> value;
    } cases[] = {
        {R"("0x1A2b")", 6699},
        {R"("0X1a2B")", 6699},
        {R"(" 42 ")", 42},
        {R"("\t42\r\n")", 42},
        {R"("+42")", 42},
        {R"("-42")", -42},
        {R"("0x-10")", -16},
        {R"("0x")", none},
        {R"("0xg1")", none},
        {R"("4 2")", none},
        {R"("")", none},
        {R"("   ")", none},
        {R"("42abc")", none},
        {R"("9223372036854775807")", std::numeric_limits<std::int64_t>::max()},
        {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
        {R"("9223372036854775808")", none},
        {R"("0x10000000000000000")", none},
        {"12.9", 12},
        {"-12.9", -12},
        {"1e300", none},
        {"true", none},
        {"null", none},
        {"[1]", none},
    };
    for (const auto& c : cases) EXPECT_EQ(MacDevicePluginManifest::parseHexOrInt(json(c.json)), c.value) << c.json;
}

// Letters are lowered, also outside ASCII, and runs of other characters shrink to one hyphen that
// is removed at both ends: "My Device__2" becomes "my-device-2". When nothing is left of the key,
// as with "--", the id is used instead.
TEST(MacDeviceModule, RoutePrefixes) {
    struct Case {
        const char* deviceKey;
        const char* id;
        const char* prefix;
    } cases[] = {
        {"TarselK4", "TarselK4", "tarselk4"},
        {"My Device__2", "x", "my-device-2"},
        {"--", "SomeId", "someid"},
        {"", "Tarsel K4", "tarsel-k4"},
        {"-a--b-", "x", "a-b"},
        {"Straße Mikro", "x", "straße-mikro"},
        {"ÉCHO", "x", "écho"},
        {"ＡＢＣ", "x", "ａｂｃ"},
        {"🎤mic", "x", "mic"},
    };
    for (const auto& c : cases) EXPECT_EQ(MacDeviceModule::makeRoutePrefix(c.deviceKey, c.id), c.prefix) << c.deviceKey;
}

// The manifest is dereferenced unchecked, so the text must contain a usable id and name. The route
// prefix is an ordinary field that has to be filled in here, after the manifest it is derived
// from.
MacDeviceModule moduleFrom(std::string_view manifestText) {
    MacDeviceModule m;
    m.rootURL = "/plugins/x";
    m.manifest = *manifest(manifestText);
    m.routePrefix = MacDeviceModule::makeRoutePrefix(m.manifest.deviceKey, m.manifest.id);
    return m;
}

// The expected values assume a build that picks the "linux" and "x86_64" entries. A complete
// platform backend wins and keeps its spelling, "Bundle" included; the top-level library is given
// the type "bundle" and no principal class.
TEST(MacDeviceModule, BackendSelection) {
    using Backend = MacDevicePluginManifest::BackendBinary;
    struct Case {
        const char* manifest;
        std::optional<Backend> backend;
    } cases[] = {
        {R"({"id":"a","name":"b"})", std::nullopt},
        {R"({"id":"a","name":"b","backend":{"library":"Top.bundle"}})", Backend{"bundle", "Top.bundle", std::nullopt}},
        {R"({"id":"a","name":"b","backend":{"library":"Top.bundle"},
            "platforms":{"linux":{"architectures":{"x86_64":{"backend":{"type":"Bundle","library":"L.bundle","principalClass":"C"}}}}}})",
         Backend{"Bundle", "L.bundle", "C"}},
        // A platform backend without "library" falls back to the top level.
        {R"({"id":"a","name":"b","backend":{"library":"Top.bundle"},
            "platforms":{"linux":{"architectures":{"x86_64":{"backend":{"type":"bundle"}}}}}})",
         Backend{"bundle", "Top.bundle", std::nullopt}},
        // Another platform's backend is not this build's.
        {R"({"id":"a","name":"b","platforms":{"macos":{"architectures":{"x86_64":{"backend":{"type":"bundle","library":"M.bundle"}}}}}})",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(moduleFrom(c.manifest).selectedBackendBinary(), c.backend) << c.manifest;
}

TEST(MacDeviceModule, Matching) {
    // The empty keyword is deliberate: it is contained in any text, so a plain substring test
    // would match every input device.
    const auto k4 = moduleFrom(R"({"id":"TarselK4","name":"VESK Tarsel K4","deviceKey":"K4Key",
        "match":{"vidpid":[{"vid":"0x1234","pid":"0x0001"}],"keywords":["","studio mic"]}})");
    // The device in the table carries exactly this module's name, which shows that the shell is
    // excluded before names are compared.
    const auto shell = moduleFrom(R"({"id":"shell","name":"VeskStudio"})");
    const auto emptyKey = moduleFrom(R"({"id":"Zed","name":"Zed Mic","deviceKey":""})");
    // The table points at the three modules above, so they must outlive it.
    struct Case {
        const MacDeviceModule* module;
        AudioDeviceDescriptor device;
        bool matches;
    } cases[] = {
        {&k4, {"usb-1", "vesk tarsel k4", true, {}, {}}, true},            // name, other case
        {&k4, {"usb-1", "vesk tarsel k4", false, {}, {}}, false},          // not an input
        {&k4, {"usb-tarselk4-7", "Microphone", true, {}, {}}, true},       // id in the UID
        {&k4, {"usb-1", "My k4key", true, {}, {}}, true},                  // deviceKey
        {&k4, {"usb-1", "The Studio Mic", true, {}, {}}, true},            // keyword
        {&k4, {"usb-1", "Other", true, 0x1234, 0x0001}, true},             // id pair
        {&k4, {"usb-1", "Other", true, 0x1234, 0x0002}, false},            // wrong pair, no name hit
        {&k4, {"usb-1", "VESK Tarsel K4", true, 0x1234, 0x0002}, true},    // wrong pair, name hit
        {&k4, {"usb-1", "Other", true, 0x1234, std::nullopt}, false},      // one id only
        {&k4, {"usb-1", "Other", true, {}, {}}, false},                    // empty keyword matches nothing
        {&shell, {"usb-1", "VeskStudio", true, {}, {}}, false},            // the shell matches nothing
        {&emptyKey, {"usb-1", "Any device", true, {}, {}}, false},          // empty deviceKey never matches
        {&emptyKey, {"usb-1", "a zed mic", true, {}, {}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.module->matches(c.device), c.matches) << c.module->manifest.id << " / " << c.device.name;
}

TEST(MacDeviceModule, DerivedValuesAndDeviceInfo) {
    const auto k4 = moduleFrom(R"({"id":"TarselK4","name":"VESK Tarsel K4","ui":{"entry":"ui/index.html"}})");
    EXPECT_EQ(k4.routePrefix, "tarselk4");
    // The route joins the prefix and the entry's file name; the folder "ui" does not appear in it.
    EXPECT_EQ(k4.deviceRoute(), "/tarselk4/index.html");
    EXPECT_FALSE(k4.isShellModule());
    // Either the deviceKey or the id can mark the shell, in any letter case.
    EXPECT_TRUE(moduleFrom(R"({"id":"x","name":"y","deviceKey":"SHELL"})").isShellModule());
    EXPECT_TRUE(moduleFrom(R"({"id":"Shell","name":"y"})").isShellModule());

    const MacDiscoveredDevice found{{"usb-k4", "Tarsel K4 USB", true, {}, {}}, k4};
    // Display names come from the connected device, whereas `model` and `friendlyName` come from
    // the manifest. `deviceId` is the UID of the device and `registeredDeviceId` the id of the
    // module.
    EXPECT_EQ(found.deviceInfo(), json(R"({"deviceId":"usb-k4","registeredDeviceId":"TarselK4","pluginId":"TarselK4",
        "deviceKey":"TarselK4","displayName":"Tarsel K4 USB","systemDisplayName":"Tarsel K4 USB",
        "defaultDeviceName":"Tarsel K4 USB","model":"VESK Tarsel K4","friendlyName":"VESK Tarsel K4",
        "routePath":"/tarselk4/index.html"})"));
}

}  // namespace
}  // namespace vesk::agent
