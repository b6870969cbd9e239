/*
 * Pins down the behaviour of JSONValue through tables of input and expected result, with separate
 * checks where a table does not fit. The groups cover paths, accessors, text output, parsing,
 * equality and conversion from and to nlohmann::json. Many expected values are themselves built by
 * parsing JSON text, so a parser failure can show up in the path and equality tests too. Limits
 * are tested on both sides, mainly the nesting cap, the range of a double and malformed UTF-8.
 */
#include "JSONValue.h"

#include "JSONTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using vesk::test::Array;
using vesk::test::JSONValue;
using vesk::test::Object;
using vesk::test::json;

namespace {

// n replacement characters (U+FFFD).
std::string replacements(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\xEF\xBF\xBD";
    return text;
}

// For depth 3 with square brackets this gives [[[]]], so the innermost container is empty and
// counts as a level.
std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

// Leading, trailing and doubled slashes make no difference. Nothing but the slash is special:
// spaces, non-ASCII letters and a plus sign stay in the piece.
TEST(JSONValuePath, SplitsAtSlashesAndDropsEmptyPieces) {
    const struct {
        const char* path;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"//", {}},
        {"/a//b/", {"a", "b"}},
        {"profiles/x", {"profiles", "x"}},
        {"/profiles/x", {"profiles", "x"}},
        {"/a b/ç/+1", {"a b", "ç", "+1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONValue::pathComponents(c.path), c.pieces) << c.path;
}

TEST(JSONValuePath, ReadsObjectMembersAndArrayIndexes) {
    // Holds keys differing only in case and an empty key, to show that lookup is exact and which
    // keys a path can name.
    const JSONValue tree = json(R"({"list":[7,8],"obj":{"k":"v","K":null},"n":5,"":{"x":1}})");
    // An empty optional means that nothing is there, which differs from a JSON null: /obj/K finds
    // a null, /obj/missing finds nothing. An index may have a sign and leading zeros, so 01 and +1
    // both mean 1 and -0 means 0. A real negative, a trailing space or a fraction names nothing.
    // 9223372036854775808 is one more than a signed 64-bit integer holds and must not wrap to a
    // usable index.
    const struct {
        const char* path;
        std::optional<JSONValue> expected;
    } cases[] = {
        {"", tree},
        {"/", tree},
        {"/list/0", JSONValue(7)},
        {"/list/1", JSONValue(8)},
        {"/list/+1", JSONValue(8)},
        {"/list/01", JSONValue(8)},
        {"/list/-0", JSONValue(7)},
        {"/list/+0000000000000000000000001", JSONValue(8)},
        {"/list/-1", std::nullopt},
        {"/list/2", std::nullopt},
        {"/list/x", std::nullopt},
        {"/list/+", std::nullopt},
        {"/list/1 ", std::nullopt},
        {"/list/1.0", std::nullopt},
        {"/list/9223372036854775807", std::nullopt},
        {"/list/9223372036854775808", std::nullopt},
        {"/list/99999999999999999999999", std::nullopt},
        {"/obj/k", JSONValue("v")},
        {"/obj/K", JSONValue()},
        {"/obj/missing", std::nullopt},
        {"/n/x", std::nullopt},
        {"/obj/k/0", std::nullopt},
        {"list/1", JSONValue(8)},
    };
    for (const auto& c : cases) EXPECT_EQ(tree.valueAtPath(c.path), c.expected) << c.path;

    // The empty key cannot be reached: empty pieces are dropped.
    EXPECT_EQ(tree.valueAtPath("//x"), std::nullopt);
    // valueAt takes pieces that are already split, so it does reach the empty key.
    EXPECT_EQ(tree.valueAt({"", "x"}), JSONValue(1));
}

TEST(JSONValuePath, WritesCreateObjectsReplaceScalarsAndNeverExtendArrays) {
    const JSONValue v("v");
    // Missing members and scalars on the way become objects, while an array keeps its length:
    // index 2 of a two-element array and a name such as /k leave the tree as it was. An element
    // that exists can be replaced, or turned into an object as in /list/1/x. A path without pieces
    // replaces the whole value.
    const struct {
        const char* start;
        const char* path;
        const char* expected;
    } cases[] = {
        {"{}", "/a/b", R"({"a":{"b":"v"}})"},
        {R"({"a":5})", "/a/b", R"({"a":{"b":"v"}})"},
        {R"({"a":[1]})", "/a/b", R"({"a":[1]})"},
        {R"({"list":[1,2]})", "/list/3", R"({"list":[1,2]})"},
        {R"({"list":[1,2]})", "/list/2", R"({"list":[1,2]})"},
        {R"({"list":[1,2]})", "/list/1/x", R"({"list":[1,{"x":"v"}]})"},
        {R"({"list":[1,2]})", "/list/-0", R"({"list":["v",2]})"},
        {R"({"list":[1,2]})", "/list/+1", R"({"list":[1,"v"]})"},
        {R"({"a":1})", "/", R"("v")"},
        {R"({"a":1})", "", R"("v")"},
        {"null", "/a", R"({"a":"v"})"},
        {"7", "a//b", R"({"a":{"b":"v"}})"},
        {R"([1,2])", "/0", R"(["v",2])"},
        {R"([1,2])", "/k", R"([1,2])"},
        {R"({"a":{"b":1,"c":2}})", "/a/b", R"({"a":{"b":"v","c":2}})"},
    };
    for (const auto& c : cases) {
        const JSONValue start = json(c.start);
        // Kept to catch a write that reaches the receiver through storage it might share with the
        // result.
        const JSONValue before = start;
        EXPECT_EQ(start.settingAtPath(v, c.path), json(c.expected)) << c.start << " at " << c.path;
        EXPECT_EQ(start, before) << "the receiver never changes";
    }
    // Writing null overwrites; there is no delete.
    EXPECT_EQ(json(R"({"a":1})").settingAtPath(JSONValue(), "/a"), json(R"({"a":null})"));
}

// A batch of writes gives exactly what the writes one after the other give, the receiver and the
// written values unchanged, also when a later write goes below an earlier one or a shared value.
TEST(JSONValuePath, BatchedWritesEqualTheWritesOneAfterTheOther) {
    const JSONValue shared = json(R"({"s":{"t":1},"list":[1,2]})");
    // Later writes see the results of earlier ones. In the first case /a/b is "v" until /a/b/d
    // turns it into an object, giving {"a":{"b":{"d":2},"c":1}}. The third case writes below a
    // value it has just inserted, which would damage the inserted original if it were changed in
    // place. In the fourth, the root becomes a string and /y then replaces that string by {"y":2}.
    const struct {
        const char* start;
        std::vector<std::pair<std::string, JSONValue>> writes;
    } cases[] = {
        {"{}", {{"/a/b", JSONValue("v")}, {"/a/c", JSONValue(1)}, {"/a/b/d", JSONValue(2)}}},
        {R"({"a":5,"list":[1,2]})", {{"/a/b", JSONValue(1)}, {"/list/3", JSONValue(9)}, {"/list/1/x", JSONValue(3)}}},
        {R"({"a":{"b":1}})", {{"/a", shared}, {"/a/s/t", JSONValue(7)}, {"/a/list/0", JSONValue(8)}, {"/a/s/u", JSONValue()}}},
        {R"({"a":1})", {{"/x", JSONValue(1)}, {"/", JSONValue("root")}, {"/y", JSONValue(2)}}},
        {R"([1,{"k":2}])", {{"/1/k", JSONValue(3)}, {"/k", JSONValue(4)}, {"/0/z", JSONValue(5)}, {"/2", JSONValue(6)}}},
        {R"({"p":{"q":[{"r":1}]}})", {{"/p/q/0/r", JSONValue(2)}, {"/p/q/0/r", JSONValue(3)}, {"a//b/", JSONValue(4)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const JSONValue start = json(c.start);
        const JSONValue before = start;
        const JSONValue sharedBefore = shared;
        JSONValue expected = start;
        std::vector<JSONValue::PathWrite> writes;
        for (const auto& [path, value] : c.writes) {
            // The single write defines the right answer, so the batch is measured against it
            // rather than against text written by hand.
            expected = expected.settingAtPath(value, path);
            // A PathWrite takes the address of the value. The loop binds by reference, so this
            // points into the table, which outlives the batch call.
            writes.push_back({path, &value});
        }
        EXPECT_EQ(start.settingAtPaths(writes), expected);
        EXPECT_EQ(start, before) << "the receiver never changes";
        EXPECT_EQ(shared, sharedBefore) << "a written value never changes";
    }
}

TEST(JSONValuePath, OverlongPathsNameNothingAndWriteNothing) {
    std::string deep;
    // Builds a path of exactly maxDepth pieces, the longest that can still be written and read.
    for (std::size_t i = 0; i < JSONValue::maxDepth; ++i) deep += "/a";
    const JSONValue written = JSONValue(Object{}).settingAtPath(JSONValue(1), deep);
    EXPECT_EQ(written.valueAtPath(deep), JSONValue(1));

    // One piece more is refused as a whole: the read finds nothing and the write returns the
    // object still empty, without creating a part of the path.
    const std::string tooDeep = deep + "/a";
    EXPECT_EQ(written.valueAtPath(tooDeep), std::nullopt);
    EXPECT_EQ(JSONValue(Object{}).settingAtPath(JSONValue(1), tooDeep), JSONValue(Object{}));

    std::string huge;
    // Far beyond the cap, where handling the path by one nested call for each piece could exhaust
    // the stack.
    for (int i = 0; i < 200000; ++i) huge += "/x";
    EXPECT_EQ(JSONValue(Object{}).settingAtPath(JSONValue(1), huge), JSONValue(Object{}));
}

// An accessor answers for its own type and otherwise gives an empty optional. In particular true
// is not 1, the text "5" is not a number and null is not an empty string.
TEST(JSONValueAccessors, NeverConvert) {
    EXPECT_EQ(JSONValue(true).asBool(), true);
    EXPECT_EQ(JSONValue(true).asDouble(), std::nullopt);
    EXPECT_EQ(JSONValue(1).asBool(), std::nullopt);
    EXPECT_EQ(JSONValue(1).asDouble(), 1.0);
    EXPECT_EQ(JSONValue(5).asString(), std::nullopt);
    EXPECT_EQ(JSONValue("5").asDouble(), std::nullopt);
    EXPECT_EQ(JSONValue(Array{}).asObject(), std::nullopt);
    EXPECT_EQ(JSONValue(Object{}).asArray(), std::nullopt);
    EXPECT_EQ(JSONValue().asString(), std::nullopt);
    EXPECT_TRUE(JSONValue().isNull());
    EXPECT_EQ(JSONValue(Object{{"a", 1}}).asObject()->at("a"), JSONValue(1));

    // The same separation of true and 1 has to hold for values that come from the parser.
    const JSONValue t = json("true");
    const JSONValue one = json("1");
    EXPECT_NE(t, one);
    EXPECT_EQ(t.asBool(), true);
    EXPECT_EQ(one.asBool(), std::nullopt);
}

TEST(JSONValueText, WritesCompactTextWithIntegralNumbersAsIntegers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Whole numbers print without a fraction or an exponent, and negative zero prints as 0.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already ...992
    // before it is printed. Malformed UTF-8 becomes U+FFFD: one for the cut-off sequence E2 82,
    // but one for each byte of C0 AF, ED A0 80 and F4 90 80 80. A non-finite number at any depth
    // makes the entire text null, as the last row shows.
    const struct {
        JSONValue value;
        std::string expected;
    } cases[] = {
        {JSONValue(true), "true"},
        {JSONValue(false), "false"},
        {JSONValue(), "null"},
        {JSONValue(2), "2"},
        {JSONValue(3.0), "3"},
        {JSONValue(1.0), "1"},
        {JSONValue(0.0), "0"},
        {JSONValue(-0.0), "0"},
        {JSONValue(-40), "-40"},
        {JSONValue(17655), "17655"},
        {JSONValue(0.5), "0.5"},
        {JSONValue(0.707), "0.707"},
        {JSONValue(-70.5), "-70.5"},
        {JSONValue(1e15), "1000000000000000"},
        {JSONValue(9007199254740993.0), "9007199254740992"},
        {JSONValue(-9223372036854775808.0), "-9223372036854775808"},
        {JSONValue(1e20), "100000000000000000000"},
        {JSONValue(Array{}), "[]"},
        {JSONValue(Object{}), "{}"},
        {JSONValue(Object{{"a", Array{1, nullptr, true}}, {"b", 0.5}}), R"({"a":[1,null,true],"b":0.5})"},
        {JSONValue("plain"), R"("plain")"},
        {JSONValue("q\"b\\s/n\nt\tr\rb\bf\f"), R"("q\"b\\s/n\nt\tr\rb\bf\f")"},
        {JSONValue(std::string("c\x01\x1f\x7f", 4)), "\"c\\u0001\\u001f\x7f\""},
        {JSONValue("é中😀"), "\"é中😀\""},
        {JSONValue(std::string("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\""},
        {JSONValue(std::string("\xE2\x82")), "\"\xEF\xBF\xBD\""},
        {JSONValue(std::string("\xC0\xAF")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {JSONValue(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {JSONValue(std::string("\xF4\x90\x80\x80")), "\"" + replacements(4) + "\""},
        {JSONValue(Object{{std::string("k\xFF"), 1}}), "{\"k\xEF\xBF\xBD\":1}"},
        {JSONValue(nan), "null"},
        {JSONValue(inf), "null"},
        {JSONValue(Object{{"a", Array{1, Object{{"b", -inf}}}}}), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.jsonString(), c.expected) << c.expected;

    // The largest whole numbers print every digit of their exact value.
    for (double big : {1e300, -std::numeric_limits<double>::max(), 0x1p63}) {
        // 1e300, for example, must come out as 301 digits with neither point nor exponent, and
        // parse back to the same double.
        const std::string text = JSONValue(big).jsonString();
        EXPECT_EQ(text.find_first_of(".eE"), std::string::npos) << text;
        EXPECT_EQ(JSONValue::parse(text), JSONValue(big)) << text;
    }
    // The largest double has 309 digits before the point; the minus sign makes 310.
    EXPECT_EQ(JSONValue(-std::numeric_limits<double>::max()).jsonString().size(), 310u);
}

TEST(JSONValueText, NonIntegralNumbersReadBackAsTheSameDouble) {
    // Includes the smallest subnormal, the smallest normal double and 4503599627370495.5, which
    // lies just below 2^52, where neighbouring doubles are one half apart. Too few printed digits
    // would lose these.
    const double samples[] = {0.1, 1.0 / 3, -2.5e-8, 123456.789, 4.9e-324, 2.2250738585072014e-308,
                              4503599627370495.5, -0.55, 6.02214076e-5};
    for (double sample : samples) {
        const std::string text = JSONValue(sample).jsonString();
        const auto back = JSONValue::parse(text);
        ASSERT_TRUE(back) << text;
        // Compared exactly, since the text must identify the very same double and not a close one.
        EXPECT_EQ(back->asDouble(), sample) << text;
        EXPECT_EQ(text.find_first_of(" "), std::string::npos);
    }
}

TEST(JSONValueText, TextWithInvalidUtf8IsWrittenWhereThePlatformSerialiserThrows) {
    // Three malformed sequences with ordinary ASCII characters between and inside them.
    const std::string bad("\xC3\x28 \xA0\xA1 \xF0\x28\x8C\x28");
    // Records how the library behaves by default: its dump throws on such text, so JSONValue
    // cannot simply pass strings through to it.
    EXPECT_THROW((void)nlohmann::json(bad).dump(), nlohmann::json::type_error);
    const std::string text = JSONValue(Array{bad}).jsonString();
    const auto back = JSONValue::parse(text);
    ASSERT_TRUE(back) << "replacement keeps the text valid";
}

TEST(JSONValueText, PrettyTextIsIndentedSortedAndNeverThrows) {
    const JSONValue value = json(R"({"z":[1,{"b":true,"a":null}],"a":{},"m":[],"s":"t\u00e9"})");
    // Empty containers stay on one line, and keys are sorted at both levels although the input has
    // z before a and b before a. The escaped letter of the input comes out as a plain UTF-8
    // character.
    EXPECT_EQ(value.prettyJSONString(),
              "{\n  \"a\": {},\n  \"m\": [],\n  \"s\": \"t\u00e9\",\n  \"z\": [\n    1,\n    {\n      \"a\": null,\n"
              "      \"b\": true\n    }\n  ]\n}");
    EXPECT_EQ(JSONValue::parse(value.prettyJSONString()), value);
    EXPECT_EQ(JSONValue(2.5).prettyJSONString(), "2.5");
    // Invalid UTF-8 is replaced, a non-finite number makes the text "null", as in the compact form.
    EXPECT_EQ(JSONValue(Object{{"k", JSONValue(std::string("a\xFF"))}}).prettyJSONString(),
              "{\n  \"k\": \"a" + replacements(1) + "\"\n}");
    EXPECT_EQ(JSONValue(Array{JSONValue(std::numeric_limits<double>::infinity())}).prettyJSONString(), "null");
}

TEST(JSONValueText, DiskFormRoundsFractionsAndSharesWhatItKeeps) {
    const JSONValue value = json(R"({"a":[0.125,-0.125,0.001,12,1e15],"b":{"c":0.707,"d":"0.125"}})");
    // Numbers are rounded to two decimals, with halves going away from zero: 0.125 is exact in
    // binary, so it is a true tie and becomes 0.13, and -0.125 becomes -0.13. 0.001 drops to 0.
    // The text "0.125" is a string and stays as it is.
    EXPECT_EQ(value.normalizedForDisk(), json(R"({"a":[0.13,-0.13,0,12,1e15],"b":{"c":0.71,"d":"0.125"}})"));
    // Checks the printed form as well, so that rounding leaves no long tail of digits behind.
    EXPECT_EQ(value.normalizedForDisk().jsonString(), R"({"a":[0.13,-0.13,0,12,1000000000000000],"b":{"c":0.71,"d":"0.125"}})");
    // Nothing here changes at two decimals: 1 is whole and 2.5 has one decimal.
    const JSONValue rounded = json(R"({"a":[1,2.5],"b":{"c":"x"}})");
    const JSONValue same = rounded.normalizedForDisk();
    EXPECT_EQ(same.objectIf(), rounded.objectIf()) << "an already rounded tree is not copied";
}

TEST(JSONValueParse, ReadsFragmentsAndRefusesMalformedText) {
    // A scalar alone is a complete document. For a repeated key the last value wins. A number too
    // small for a double becomes zero, while one too large, such as 1e400, is refused. Escaped
    // surrogates must form a pair in the right order, and raw bytes must be valid UTF-8. A byte
    // order mark, a trailing NUL and anything else after the value are refused as well. The rows
    // with -0 cannot prove the sign, because 0.0 equals -0.0.
    const struct {
        std::string text;
        std::optional<JSONValue> expected;
    } cases[] = {
        {"1", JSONValue(1)},
        {"true", JSONValue(true)},
        {"false", JSONValue(false)},
        {"null", JSONValue()},
        {R"("s")", JSONValue("s")},
        {" \t\r\n[1, 2] \n", JSONValue(Array{1, 2})},
        {"-0", JSONValue(-0.0)},
        {"-12.5e-1", JSONValue(-1.25)},
        {"1E2", JSONValue(100)},
        {"123456789012345678901234567890", JSONValue(1.2345678901234568e29)},
        {"1e-400", JSONValue(0.0)},
        {"-0.000001e-399", JSONValue(-0.0)},
        {R"("\u0041\u00e9\u4e2d")", JSONValue("Aé中")},
        {R"("\ud83d\ude00")", JSONValue("😀")},
        {R"("\/\b\f\n\r\t\"\\")", JSONValue("/\b\f\n\r\t\"\\")},
        {"\"é\"", JSONValue("é")},
        {R"({"a":1,"a":2})", JSONValue(Object{{"a", 2}})},
        {R"({"":{}})", JSONValue(Object{{"", Object{}}})},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{", std::nullopt},
        {"[1,]", std::nullopt},
        {R"({"a":1,})", std::nullopt},
        {R"({a:1})", std::nullopt},
        {"[1 2]", std::nullopt},
        {"1 2", std::nullopt},
        {"[1]x", std::nullopt},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"+1", std::nullopt},
        {"-", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {"NaN", std::nullopt},
        {"Infinity", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"tru", std::nullopt},
        {"nul", std::nullopt},
        {"True", std::nullopt},
        {"'s'", std::nullopt},
        {R"("unterminated)", std::nullopt},
        {"\"tab\there\"", std::nullopt},
        {R"("\x")", std::nullopt},
        {R"("\u12")", std::nullopt},
        {R"("\ud800")", std::nullopt},
        {R"("\udc00\ud800")", std::nullopt},
        {R"("\ud800\u0041")", std::nullopt},
        {"\"\xFF\"", std::nullopt},
        {"\"\xC3\"", std::nullopt},
        {"\"\xED\xA0\x80\"", std::nullopt},
        {"\xEF\xBB\xBF" "1", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    // The optional keeps two outcomes apart: "null" parses to a null value, "nul" parses to
    // nothing.
    for (const auto& c : cases) EXPECT_EQ(JSONValue::parse(c.text), c.expected) << c.text;
}

TEST(JSONValueParse, NestingIsCappedWithoutExhaustingTheStack) {
    // The cap is inclusive: maxDepth levels parse and one more does not.
    EXPECT_TRUE(JSONValue::parse(nested(JSONValue::maxDepth, '[', ']')));
    EXPECT_FALSE(JSONValue::parse(nested(JSONValue::maxDepth + 1, '[', ']')));
    EXPECT_FALSE(JSONValue::parse(nested(1000000, '[', ']')));
    // With no closing bracket at all, the refusal has to come on the way down and not when the
    // levels are closed.
    EXPECT_FALSE(JSONValue::parse(std::string(1000000, '[')));

    std::string objects;
    // The same limit for objects. The number in the middle is no level of its own, so maxDepth
    // objects around it still parse.
    for (std::size_t i = 0; i < JSONValue::maxDepth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(JSONValue::maxDepth, '}');
    const auto deep = JSONValue::parse(objects);
    ASSERT_TRUE(deep);
    // Printing adds no nesting, so a value at the cap can be written and read again.
    EXPECT_EQ(JSONValue::parse(deep->jsonString()), deep);
}

TEST(JSONValueEquality, ComparesCaseAndPayload) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The type is compared first, so 1 differs from true and 0 from false. Numbers follow the
    // rules of double: 0.0 equals -0.0 and NaN does not equal itself. Element order counts in
    // arrays, member order in objects does not.
    const struct {
        JSONValue a, b;
        bool equal;
    } cases[] = {
        {JSONValue(1), JSONValue(true), false},
        {JSONValue(0), JSONValue(false), false},
        {JSONValue(), JSONValue(), true},
        {JSONValue(), JSONValue(Object{}), false},
        {JSONValue(0.0), JSONValue(-0.0), true},
        {JSONValue(nan), JSONValue(nan), false},
        {JSONValue("a"), JSONValue("a"), true},
        {JSONValue("a"), JSONValue("A"), false},
        {JSONValue(Array{1, 2}), JSONValue(Array{1, 2}), true},
        {JSONValue(Array{1, 2}), JSONValue(Array{2, 1}), false},
        {JSONValue(Array{1}), JSONValue(Array{1, 1}), false},
        {json(R"({"a":1,"b":[true]})"), json(R"({"b":[true],"a":1})"), true},
        {json(R"({"a":1})"), json(R"({"a":1,"b":1})"), false},
        {json(R"({"a":1})"), json(R"({"A":1})"), false},
        {json(R"({"a":{"b":null}})"), json(R"({"a":{"b":0}})"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.jsonString() << " vs " << c.b.jsonString();
        // Asked both ways round, so that a shorter array or a smaller object is not taken as equal
        // when it stands on the left.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
    // A NaN deep inside makes a value differ from its own copy.
    const JSONValue withNan(Object{{"x", Array{nan}}});
    // Should the copy share storage with its source, equality still may not answer true for that
    // reason alone.
    const JSONValue copy = withNan;
    EXPECT_NE(withNan, copy);
}

TEST(JSONValuePlatform, ConvertsFromAndToThePlatformObjectGraph) {
    // Covers the number kinds the library keeps apart: signed, unsigned and floating point.
    // JSONValue holds them all as doubles.
    const auto platform = nlohmann::json::parse(
        R"({"b":true,"i":-3,"u":18446744073709551615,"f":0.25,"s":"t","a":[1,null],"o":{"k":false},"n":null})");
    const JSONValue value = JSONValue::from(platform);
    EXPECT_EQ(value.valueAtPath("/b"), JSONValue(true));
    EXPECT_EQ(value.valueAtPath("/i"), JSONValue(-3));
    // This is 2^64 - 1, which no double can hold; both sides round to 2^64, so the comparison
    // holds.
    EXPECT_EQ(value.valueAtPath("/u"), JSONValue(18446744073709551615.0));
    EXPECT_EQ(value.valueAtPath("/f"), JSONValue(0.25));
    EXPECT_EQ(value.valueAtPath("/a"), JSONValue(Array{1, nullptr}));
    EXPECT_EQ(value.valueAtPath("/o/k"), JSONValue(false));
    EXPECT_EQ(value.valueAtPath("/n"), JSONValue());
    // Binary data has no JSON form and turns into null.
    EXPECT_EQ(JSONValue::from(nlohmann::json::binary({1, 2})), JSONValue());

    // Whole numbers leave as integers, so the platform serialiser prints them without a fraction.
    const auto back = json(R"({"enable":1,"gain":-2.5,"big":1e300,"neg0":-0,"list":["x",true,null]})").toFoundation();
    EXPECT_TRUE(back["enable"].is_number_integer());
    EXPECT_EQ(back["enable"].dump(), "1");
    EXPECT_TRUE(back["gain"].is_number_float());
    // As an integer, negative zero loses its sign, which is why the expected text below has 0
    // where the input had -0.
    EXPECT_EQ(back["neg0"].dump(), "0");
    // 1e300 fits no integer type, yet it must return unchanged from the round trip.
    EXPECT_EQ(JSONValue::from(back), json(R"({"enable":1,"gain":-2.5,"big":1e300,"neg0":0,"list":["x",true,null]})"));

    // A platform value nested beyond the cap converts without recursing through all of it.
    nlohmann::json deep = 1;
    // Every pass moves the previous value into a new one-element array, giving 2000 levels without
    // copying the growing tree.
    for (int i = 0; i < 2000; ++i) deep = nlohmann::json::array({std::move(deep)});
    const JSONValue converted = JSONValue::from(deep);
    EXPECT_EQ(converted.type(), JSONValue::Type::array);
    // Parsing refuses more than maxDepth levels, so success here shows that the converted value
    // was cut to within the cap.
    EXPECT_TRUE(JSONValue::parse(converted.jsonString()));
}
