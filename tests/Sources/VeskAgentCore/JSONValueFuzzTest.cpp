// A seeded random-input loop over parse and text output; the same check serves a libFuzzer
// build (JSONValueFuzzer.cpp) when clang is used.
#include "JSONFuzzCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

// Serves twice: the seeds are checked as they stand, and mutate uses them as starting text and as
// material to splice in. Built once, on first use.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> seeds = {
        R"({"rev":3,"activeProfile":"A","profileOrder":["A","B"],"root":{"profiles":{"A":{"APO":{"enable":1}}}}})",
        R"([1,-0,0.5,1e300,-2.5e-8,true,false,null,"é\u4e2d\ud83d\ude00\n\"\\"])",
        R"({"a":{"b":{"c":[[[[[]]]]],"d":{}}},"":"","list":[7,8]})",
        R"("\u0000\u001f\/")",
        "123456789012345678901234567890",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    };
    return seeds;
}

std::string mutate(std::string text, std::mt19937_64& random) {
    // Mostly JSON punctuation, digits and letters of the literals, to stay close to valid text.
    // The high bytes add a valid two-byte character, a byte UTF-8 never uses and an encoded
    // surrogate.
    static const std::string alphabet = "{}[]\":,\\/-+.eE0123456789 \t\ntrufalsn\xC3\xA9\xFF\xED\xA0\x80u";
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, which appends on insertion; erasing and overwriting
        // therefore test for it first.
        const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 5) {
            case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            case 1:
                if (at < text.size()) text.erase(at, 1 + random() % 3);
                break;
            case 2:
                if (at < text.size()) text[at] = static_cast<char>(random());
                break;
            // Adds up to 299 unclosed brackets to stress nesting.
            case 3: text.insert(at, std::string(random() % 300, random() % 2 ? '[' : '{')); break;
            default: {
                const std::string& other = corpus()[random() % corpus().size()];
                // The start lies below the size, so at least one character is inserted.
                text.insert(at, other.substr(random() % other.size()));
            }
        }
    }
    return text;
}

}  // namespace

TEST(JSONValueFuzz, RandomAndMutatedInputNeverBreaksParseOrTextOutput) {
    // The fixed seed makes runs repeatable; the deadline decides how many inputs are reached.
    std::mt19937_64 random(20240601);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int runs = 0;
    for (const auto& seed : corpus()) {
        vesk::test::checkJSONInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    }
    while (runs < 200000 && std::chrono::steady_clock::now() < deadline) {
        std::string input;
        // About one input in four is 0 to 63 random bytes, the rest are mutated seeds.
        if (random() % 4 == 0) {
            input.resize(random() % 64);
            for (auto& byte : input) byte = static_cast<char>(random());
        } else {
            input = mutate(corpus()[random() % corpus().size()], random);
        }
        vesk::test::checkJSONInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        ++runs;
    }
    // A broken input aborts inside the check, so this guards something else: a run too slow to
    // have tested much.
    EXPECT_GT(runs, 1000);
    RecordProperty("inputs", runs);
}
