/*
 * Checks a JSON tree that is loaded from text, read and written through slash-separated paths,
 * held under limits on index, depth and size, and turned into configuration text. Table tests
 * build a fresh object for each row, while the later tests reuse one object over many writes,
 * because its size count and its kept configuration could drift from the tree. Many results are
 * compared as dumped text, which works because nlohmann::json sorts object keys. Two helpers serve
 * the configuration tests: one turns a tree into configuration text, the other builds the expected
 * equalizer bands from the built-in ones.
 */
#include <string>

#include <gtest/gtest.h>

#include "ApoParams.h"

namespace vesk {
namespace {

using nlohmann::json;

// The seven bands a configuration carries when no source changes them. The text is compared byte
// for byte with a dump, so the members must stay in sorted key order with no spaces. Only the two
// pass filters, bands 0 and 6, have "order" and "s".
const std::string kBuiltInBands =
    R"([{"enable":1,"freq":80,"gainDb":0,"order":2,"q":0.7,"s":1,"type":"high_pass"},)"
    R"({"enable":1,"freq":80,"gainDb":-2,"q":0.7,"type":"peaking"},)"
    R"({"enable":1,"freq":240,"gainDb":1,"q":0.7,"type":"peaking"},)"
    R"({"enable":1,"freq":750,"gainDb":5,"q":0.7,"type":"peaking"},)"
    R"({"enable":1,"freq":2000,"gainDb":3,"q":0.7,"type":"peaking"},)"
    R"({"enable":1,"freq":6000,"gainDb":4,"q":0.7,"type":"peaking"},)"
    R"({"enable":1,"freq":12000,"gainDb":0,"order":2,"q":0.7,"s":1,"type":"low_pass"}])";

TEST(ApoParams, LoadingAndPointers)
{
    EXPECT_EQ(ApoParams("{}").tree(), json::object());
    EXPECT_EQ(ApoParams(R"({"a":1})").tree(), (json{{"a", 1}}));
    // Empty and cut-off text does not parse; "[1]", "5" and "null" do parse but are not objects.
    // Loading any of them must leave the earlier tree alone, whereas constructing from them gives
    // an empty object.
    for (const char* bad : {"", "[1]", "5", "{", "null"}) {
        ApoParams p(R"({"keep":1})");
        EXPECT_FALSE(p.loadJson(bad)) << bad;
        EXPECT_EQ(p.tree(), (json{{"keep", 1}})) << bad;
        EXPECT_EQ(ApoParams(bad).tree(), json::object()) << bad;
    }
    EXPECT_FALSE(ApoParams().loadFile("/nonexistent/params.json"));
    // In JSON Pointer "/" names the member whose name is empty, not the whole document, so an
    // empty path does not reach the root.
    EXPECT_EQ(ApoParams::toPointer(""), "/");
    EXPECT_EQ(ApoParams::toPointer("/a/b"), "/a/b");
    EXPECT_EQ(ApoParams::toPointer("a/b"), "/a/b");
}

// One write on a fresh tree. The path is a std::string because some rows build theirs from the
// limits at run time.
struct SetRow {
    const char* name;
    const char* before;  // the tree
    std::string path;
    json value;
    bool ok;
    const char* after;  // the tree afterwards; null: not compared
};

TEST(ApoParams, SetPathTable)
{
    const std::string big = std::to_string(ApoParams::kMaxArrayIndex);
    const std::string tooBig = std::to_string(ApoParams::kMaxArrayIndex + 1);
    std::string deepest;
    // Runs one time fewer than the limit, so deepest plus "b" has exactly kMaxPathSegments
    // segments. With a limit of 4 it would be "a/a/a/b".
    for (std::size_t i = 1; i < ApoParams::kMaxPathSegments; ++i)
        deepest += "a/";
    // Two more segments after deepest, which makes one more than the limit.
    const std::string tooDeep = deepest + "a/b";
    // The kind of the parent decides what a segment means. Under a missing or null parent, digits
    // or a dash create an array, so bands/2 pads places 0 and 1 with null; in an existing object
    // "0" is a plain member name. Refused rows expect the tree exactly as it was, so parents made
    // on the way to a bad segment must not remain.
    const SetRow rows[] = {
        {"creates objects", "{}", "Rnnoise/enable", 1, true, R"({"Rnnoise":{"enable":1}})"},
        {"leading slash", "{}", "/a/b", 2, true, R"({"a":{"b":2}})"},
        {"overwrites", R"({"a":{"b":1}})", "a/b", "x", true, R"({"a":{"b":"x"}})"},
        {"replaces a container whole", R"({"a":{"b":{"c":1}}})", "a/b", json::array({1}), true, R"({"a":{"b":[1]}})"},
        {"digits create an array", "{}", "EqChain/bands/2/gainDb", 3, true,
         R"({"EqChain":{"bands":[null,null,{"gainDb":3}]}})"},
        {"dash appends", R"({"EqChain":{"bands":[{"a":1}]}})", "EqChain/bands/-/gainDb", 6, true,
         R"({"EqChain":{"bands":[{"a":1},{"gainDb":6}]}})"},
        {"dash creates an array", "{}", "a/-", 1, true, R"({"a":[1]})"},
        {"index inside", R"({"a":[1,2,3]})", "a/1", 9, true, R"({"a":[1,9,3]})"},
        {"digit key in an object", R"({"a":{}})", "a/0", 1, true, R"({"a":{"0":1}})"},
        {"escapes", "{}", "a~1b/c~0d", 1, true, R"({"a/b":{"c~d":1}})"},
        {"empty segment names a member of an object", R"({"a":{}})", "a//b", 1, true, R"({"a":{"":{"b":1}}})"},
        {"empty segment under null counts as an index", "{}", "a//b", 1, false, "{}"},
        {"leaf in the way", R"({"compressor":{"threshold_db":-20}})", "compressor/threshold_db/x", 1, false,
         R"({"compressor":{"threshold_db":-20}})"},
        {"text in the way", R"({"a":"t"})", "a/0", 1, false, R"({"a":"t"})"},
        {"leading zero", R"({"a":[1]})", "a/01", 1, false, R"({"a":[1]})"},
        {"a refused path creates nothing", "{}", "a/01", 1, false, "{}"},
        {"non-index into an array", R"({"a":[1]})", "a/x", 1, false, R"({"a":[1]})"},
        {"empty segment into an array", R"({"a":[1]})", "a//b", 1, false, R"({"a":[1]})"},
        {"bad escape", "{}", "a/b~2", 1, false, "{}"},
        {"trailing tilde", "{}", "a~", 1, false, "{}"},
        {"nor do deeper levels", "{}", "x/y/01", 1, false, "{}"},
        {"index beyond the limit", R"({"a":[]})", "a/" + tooBig + "/x", 1, false, R"({"a":[]})"},
        {"huge index", "{}", "EqChain/bands/4000000000/x", 1, false, "{}"},
        {"index past size_t", R"({"a":[]})", "a/99999999999999999999999", 1, false, R"({"a":[]})"},
        {"segments up to the limit", "{}", deepest + "b", 1, true, nullptr},
        {"one segment too many", "{}", tooDeep, 1, false, "{}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ApoParams p(row.before);
        EXPECT_EQ(p.setPath(row.path, row.value), row.ok);
        // The row at the depth limit gives no text, as its tree depends on the limit; there only
        // the result of the write is checked.
        if (row.after) {
            EXPECT_EQ(p.tree().dump(), row.after);
        }
    }

    // The limit itself is allowed.
    ApoParams p;
    // The highest allowed index creates an array one element longer than that index, padded with
    // nulls before it. The dash would then mean index kMaxArrayIndex + 1, which is refused.
    EXPECT_TRUE(p.setPath("a/" + big, 1));
    EXPECT_EQ(p.tree()["a"].size(), ApoParams::kMaxArrayIndex + 1);
    EXPECT_FALSE(p.setPath("a/-", 2)) << "appending past the limit";
}

TEST(ApoParams, GetPathTable)
{
    // The key "s~/" holds both characters that need escaping: "~0" stands for the tilde and "~1"
    // for the slash, so its path is a/s~0~1.
    ApoParams p(R"({"a":{"b":[10,{"c":"x"}],"n":null,"s~/":1},"t":"leaf"})");
    // A stored null, a missing member, a malformed path and a path through a leaf all read as
    // null, so a caller cannot tell them apart by the result. The dash names the place after the
    // last element, where there is nothing to read.
    const std::pair<const char*, json> rows[] = {
        {"a/b/0", 10},
        {"/a/b/1/c", "x"},
        {"a/b", json::array({10, {{"c", "x"}}})},
        {"a/s~0~1", 1},
        {"a/n", nullptr},
        {"a/missing", nullptr},
        {"a/b/2", nullptr},
        {"a/b/-", nullptr},
        {"a/b/01", nullptr},
        {"t/x", nullptr},
        {"a/b~2", nullptr},
        {"", nullptr},
    };
    for (const auto& [path, expected] : rows)
        EXPECT_EQ(p.getPath(path), expected) << path;
    EXPECT_EQ(p.getPath("a/missing"), nullptr);
    EXPECT_EQ(p.tree().dump(), R"({"a":{"b":[10,{"c":"x"}],"n":null,"s~/":1},"t":"leaf"})") << "get created something";
}

// Gives the configuration as text. The marker for no configuration is not valid JSON, so it cannot
// equal an expected configuration, and a test that parses it fails with an exception.
std::string config(const char* tree)
{
    const auto text = ApoParams(tree).toConfigJson();
    return text ? *text : "<none>";
}

// The bands after merging a change into one of the built-in bands.
std::string bandsWith(int index, const json& change)
{
    json bands = json::parse(kBuiltInBands);
    // Members are replaced or added one at a time and the rest of the band stays. A change of
    // gainDb to 6 in band 0 gives the high pass with gain 6 and still freq 80.
    for (auto it = change.begin(); it != change.end(); ++it)
        bands[static_cast<std::size_t>(index)][it.key()] = it.value();
    return bands.dump();
}

TEST(ApoParams, ConfigurationText)
{
    struct Row {
        const char* name;
        const char* tree;
        std::string expected;
    };
    // Rnnoise and EqChain come out under other names with "enable" made a number: true becomes 1,
    // and fractions are cut towards zero, so 0.9 gives 0 and -1.5 gives -1. When it is absent,
    // Rnnoise counts as 0 but EqChain as 1. An Rnnoise that is not an object derives nothing, so a
    // literal rnnoise is carried instead.
    const Row rows[] = {
        {"empty", "{}", "{}"},
        {"only what a chain reads is carried", R"({"compressor":{"ratio":3},"APO":{"enable":1},"other":[1,2]})",
         R"({"compressor":{"ratio":3}})"},
        {"a stage the order names is carried", R"({"APO":{"enable":1},"processing_order":["APO","limiter"],"x":1})",
         R"({"APO":{"enable":1},"processing_order":["APO","limiter"]})"},
        {"Rnnoise enable 1", R"({"Rnnoise":{"enable":1}})", R"({"rnnoise":{"enable":1}})"},
        {"Rnnoise enable true", R"({"Rnnoise":{"enable":true,"x":2}})",
         R"({"rnnoise":{"enable":1,"x":2}})"},
        {"Rnnoise enable 0.9 truncates", R"({"Rnnoise":{"enable":0.9}})", R"({"rnnoise":{"enable":0}})"},
        {"Rnnoise enable -1.5 truncates", R"({"Rnnoise":{"enable":-1.5}})", R"({"rnnoise":{"enable":-1}})"},
        {"Rnnoise enable absent", R"({"Rnnoise":{"x":1}})", R"({"rnnoise":{"enable":0,"x":1}})"},
        {"Rnnoise not an object", R"({"Rnnoise":1,"rnnoise":{"enable":1}})", R"({"rnnoise":{"enable":1}})"},
        {"derived rnnoise replaces a literal one", R"({"Rnnoise":{},"rnnoise":{"enable":1,"y":1}})",
         R"({"rnnoise":{"enable":0}})"},
        {"EqChain without a source", R"({"EqChain":{"enable":0}})",
         R"({"eq_chain":{"bands":)" + kBuiltInBands + R"(,"enable":0}})"},
        {"EqChain enable absent", R"({"EqChain":{"other":1}})",
         R"({"eq_chain":{"bands":)" + kBuiltInBands + R"(,"enable":1}})"},
        {"EqChain bands text is no source", R"({"EqChain":{"bands":"x","enable":false}})",
         R"({"eq_chain":{"bands":)" + kBuiltInBands + R"(,"enable":0}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(config(row.tree), row.expected);
    }
}

TEST(ApoParams, EqChainBandSources)
{
    // The lambda's auto return type copies the member out, so the result outlives the temporary
    // document it was parsed into.
    auto stage = [](const char* tree) { return json::parse(config(tree))["eq_chain"]; };

    // The active profile's bands merge into the built-in ones.
    auto eq = stage(R"({"EqChain":{"enable":1,"activeEqProfileId":"b","eqProfiles":{"a":{"bands":[{"gainDb":1}]},"b":{"bands":[{"gainDb":6}]}}}})");
    EXPECT_EQ(eq["bands"].dump(), bandsWith(0, {{"gainDb", 6}}));
    // With a band source the stage's enable is a JSON boolean worked out from the bands; without
    // one it is a number. nlohmann::json does not treat true and 1 as equal, so the expected type
    // matters here.
    EXPECT_EQ(eq["enable"], true);

    // An unknown or empty active id falls back to the first key in byte order.
    for (const char* active : {R"("zz")", R"("")", "5"}) {
        // Profile "b" is written first in the text, yet "a" must be chosen: the result is gain 6,
        // not 2. The number 5 shows that an id that is not a string falls back in the same way.
        const std::string tree = std::string(R"({"EqChain":{"activeEqProfileId":)") + active +
                                 R"(,"eqProfiles":{"b":{"bands":[{"gainDb":2}]},"a":{"bands":[{"gainDb":6}]}}}})";
        EXPECT_EQ(stage(tree.c_str())["bands"].dump(), bandsWith(0, {{"gainDb", 6}})) << active;
    }

    // "bands" of EqChain wins over every profile; object keys are band numbers.
    eq = stage(R"({"EqChain":{"bands":{"2":{"freq":300},"x":{"freq":1},"9":{"freq":1},"-1":{"freq":1},)"
               R"("4":5," +3z":{"gainDb":9}},"eqProfiles":{"a":{"bands":[{"gainDb":6}]}}}})");
    // Only two keys take effect. "2" sets band 2, and " +3z" reads as 3 despite the space, the
    // sign and the trailing letter. "x" has no number and must not count as band 0, "9" and "-1"
    // lie outside 0 to 6, and the value of "4" is not an object.
    json expected = json::parse(bandsWith(2, {{"freq", 300}}));
    expected[3]["gainDb"] = 9;
    EXPECT_EQ(eq["bands"], expected);

    // Array sources merge up to seven elements; non-objects are skipped; new members are added.
    eq = stage(R"({"EqChain":{"bands":[null,{"q":2,"extra":"e"},7,{},{},{},{},{"freq":1}]}})");
    // Skipped elements still take up their place, so the object after the null changes band 1. The
    // eighth element would be band 7, which does not exist, and its freq is dropped.
    expected = json::parse(bandsWith(1, {{"q", 2}, {"extra", "e"}}));
    EXPECT_EQ(eq["bands"], expected);

    // A source whose bands are all off turns the stage off, whatever "enable" says.
    eq = stage(R"({"EqChain":{"enable":1,"bands":[{"enable":0},{"enable":0},{"enable":false},{"enable":0},)"
               R"({"enable":0},{"enable":0},{"enable":0}]}})");
    // All seven bands have to be switched off for this; a shorter list would leave later bands at
    // their built-in enable of 1.
    EXPECT_EQ(eq["enable"], false);
    eq = stage(R"({"EqChain":{"enable":0,"bands":[{"enable":0},{"enable":0},{"enable":0},{"enable":0},)"
               R"({"enable":0},{"enable":0},{"enable":0.5}]}})");
    // Here 0.5 counts as on because it is not zero, unlike the stage's own enable, where a
    // fraction is cut to a whole number. One band that is on also overrides the 0 in EqChain.
    EXPECT_EQ(eq["enable"], true);

    // Profile without usable bands: no source, so EqChain's own enable counts.
    eq = stage(R"({"EqChain":{"enable":0,"eqProfiles":{"a":{"bands":3}}}})");
    EXPECT_EQ(eq["enable"], 0);
    EXPECT_EQ(eq["bands"].dump(), kBuiltInBands);
    // Just "bands" and "enable" come out; the profiles themselves are not carried into the
    // configuration.
    EXPECT_EQ(eq.size(), 2u);

    // A profile id made only of digits, set by path, creates an array and so is no profile at all.
    ApoParams p;
    // Since eqProfiles does not exist yet, the segment 123 makes it an array of 124 elements, the
    // first 123 of them null. The gain stored in the last one therefore has no effect on the
    // bands.
    ASSERT_TRUE(p.setPath("EqChain/eqProfiles/123/bands/0/gainDb", 6));
    EXPECT_TRUE(p.tree()["EqChain"]["eqProfiles"].is_array());
    EXPECT_EQ(json::parse(*p.toConfigJson())["eq_chain"]["bands"].dump(), kBuiltInBands);
}

TEST(ApoParams, UnreadableEnableGivesNoConfiguration)
{
    // An enable that is present but is text, null, an array or an object makes the whole
    // configuration fail, instead of falling back to the default used when it is absent.
    for (const char* tree : {R"({"Rnnoise":{"enable":"1"}})", R"({"Rnnoise":{"enable":null}})",
                             R"({"Rnnoise":{"enable":[1]}})", R"({"EqChain":{"enable":{}}})",
                             R"({"EqChain":{"enable":"on"}})"}) {
        EXPECT_FALSE(ApoParams(tree).toConfigJson()) << tree;
    }
    // With a source, EqChain's own enable is not read.
    EXPECT_TRUE(ApoParams(R"({"EqChain":{"enable":"on","bands":[]}})").toConfigJson());
    // Huge numbers saturate instead of overflowing.
    EXPECT_EQ(config(R"({"Rnnoise":{"enable":1e300}})"),
              R"({"rnnoise":{"enable":9223372036854775807}})");
    // This is 2^64 - 1, which nlohmann::json holds as an unsigned integer, so it stays exact. The
    // floating-point 1e300 above is instead held at 2^63 - 1, the largest signed value.
    EXPECT_EQ(config(R"({"Rnnoise":{"enable":18446744073709551615}})"),
              R"({"rnnoise":{"enable":18446744073709551615}})");
}

TEST(ApoParams, ArraysLargerThanTheIndexCapCanBeReadAndOverwritten)
{
    // A stored tree may hold arrays longer than a write may create.
    json tree = {{"a", json::array()}};
    for (int i = 0; i < 2000; ++i)
        tree["a"].push_back(i);
    // The long array has to come in as loaded text, since writes by path could not grow one to
    // this length.
    ApoParams p(tree.dump());
    EXPECT_EQ(p.getPath("a/1999"), 1999);
    EXPECT_EQ(p.getPath("a/1500"), 1500);
    // Index 1999 already exists, so overwriting it adds no element and the cap does not apply.
    EXPECT_TRUE(p.setPath("a/1999", "x"));
    EXPECT_EQ(p.getPath("a/1999"), "x");
    EXPECT_FALSE(p.setPath("a/1500/b", 1)) << "a number is in the way";
    EXPECT_FALSE(p.setPath("a/2000", 1)) << "creating past the cap";
    EXPECT_FALSE(p.setPath("a/-", 1)) << "appending past the cap";
    EXPECT_EQ(p.tree()["a"].size(), 2000u);
}

TEST(ApoParams, TheTreeIsKeptUnderItsSizeLimit)
{
    ApoParams p;
    const std::string chunk(100000, 'x');
    int stored = 0;
    ApoParams::SetOutcome outcome = ApoParams::SetOutcome::Stored;
    // The counter also goes up after the refused write, so 11 means ten stored and one refused:
    // 1,000,000 bytes of text fit under 1,048,576, and 1,100,000 do not. The bound of 100 ends the
    // loop if no write is refused.
    for (; stored < 100 && outcome == ApoParams::SetOutcome::Stored; ++stored)
        outcome = p.set("blob" + std::to_string(stored), chunk);
    ASSERT_EQ(outcome, ApoParams::SetOutcome::TooLarge);
    EXPECT_EQ(stored, 11) << "ten values of 100 kB fit under 1 MiB, the eleventh does not";
    EXPECT_LE(p.sizeBytes(), ApoParams::kMaxTreeBytes);
    // The measure follows the tree's text.
    const std::size_t text = p.tree().dump().size();
    // The count may differ from the dumped text by up to 64 bytes either way. Adding on both sides
    // avoids an unsigned subtraction that could wrap around.
    EXPECT_GE(p.sizeBytes() + 64, text);
    EXPECT_LE(p.sizeBytes(), text + 64);

    // A refused write changes nothing, through any kind of path.
    const std::string before = p.tree().dump();
    // The paths would create nested objects, a padded array and an appended element. Comparing the
    // whole dump shows that no empty parent such as "fresh" is left behind.
    for (const char* path : {"blob0x/new/deeper", "fresh/list/3", "fresh/-"}) {
        EXPECT_EQ(p.set(path, json::array({chunk})), ApoParams::SetOutcome::TooLarge) << path;
        EXPECT_EQ(p.tree().dump(), before) << path;
    }
    // Replacing a value by a smaller one, and small writes after it, still work.
    EXPECT_EQ(p.set("blob0", 1), ApoParams::SetOutcome::Stored);
    EXPECT_EQ(p.set("compressor/ratio", 4), ApoParams::SetOutcome::Stored);
    EXPECT_EQ(p.set("list/2", "x"), ApoParams::SetOutcome::Stored);
    // Measured again because the count must also have dropped by the replaced 100 kB and grown by
    // the nulls that pad list/2.
    const std::size_t after = p.tree().dump().size();
    EXPECT_GE(p.sizeBytes() + 64, after);
    EXPECT_LE(p.sizeBytes(), after + 64);
}

TEST(ApoParams, ConfigurationFollowsEveryWrite)
{
    // The configuration is kept per top-level member between calls; each write must show.
    ApoParams p;
    // The order matters. Rnnoise and rnnoise feed the same output member, so writing the literal
    // one must not displace the derived one. The second ratio must replace a kept value, "zeta" is
    // not carried at all, and the last write sets an enable that the bands already present
    // overrule.
    const std::pair<const char*, json> writes[] = {
        {"compressor/enable", 1}, {"compressor/ratio", 3},     {"Rnnoise/enable", true},
        {"rnnoise/y", 2},         {"EqChain/bands/1/gainDb", 6}, {"compressor/ratio", 5},
        {"zeta", "last"},         {"EqChain/enable", 0},
    };
    for (const auto& [path, value] : writes) {
        ASSERT_TRUE(p.setPath(path, value)) << path;
        // The object rebuilt from the dumped text has nothing kept from earlier calls, so it
        // serves as the reference. Asking after each write also fills the kept parts that the next
        // write has to renew.
        EXPECT_EQ(p.toConfigJson(), ApoParams(p.tree().dump()).toConfigJson()) << "after " << path;
    }
}

}  // namespace
}  // namespace vesk
