/*
 * Builds, reads, edits, compares and writes JSON trees whose arrays and objects sit behind shared
 * pointers to const, so an edited tree shares the untouched branches with the old one. Text comes
 * in through a strict recursive parser and goes out through a writer that refuses what JSON cannot
 * express. Edits by path copy just the containers on the way to the target. Recursion is bounded
 * by maxDepth on the way in and by the larger writer limit on the way out, and both limits must
 * stay in step with the walks that use them.
 */
#include "JSONValue.h"

#include <unordered_set>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace vesk::agent {

namespace {

// Text output refuses trees nested deeper than this: parse, from and path writes keep trees far
// shallower, and this bounds the writer's recursion even for trees built in code.
constexpr std::size_t kWriterDepthLimit = 4 * JSONValue::maxDepth;

// Length of the well-formed UTF-8 sequence at p, or 0 with *consumed set to the length of its
// maximal ill-formed prefix (at least 1), as the Unicode replacement practice counts it.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end, std::size_t* consumed) {
    // Reads the lead byte at once, so p must lie before end. Only the second byte ever has a
    // narrower range than 80 to BF; low and high carry that range and the loop applies it at i ==
    // 1.
    const unsigned char lead = *p;
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to the last branch
    // together with stray continuation bytes and F5 upwards.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // A second byte below A0 would spell a code point under U+0800, which has a shorter form;
        // the F0 case below excludes code points under U+10000 in the same way.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        *consumed = 1;
        return 0;
    }
    // i counts the accepted bytes, lead included, so a loop that runs through ends at need + 1.
    // For E2 82 41 it stops at i == 2, and the two bytes E2 82 are reported as one ill-formed
    // piece, leaving 41 to be read afresh.
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (p + i >= end) break;
        const unsigned char c = p[i];
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) break;
    }
    if (i == need + 1) return need + 1;
    *consumed = i;
    return 0;
}

// Picks the shortest form for the code point: U+20AC gives E2 82 AC. It does not check for
// surrogates; parseString joins pairs and refuses lone halves before calling it.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A path piece as an array index: optional sign, ASCII digits (leading zeros allowed), within the
// signed 64-bit range, then 0 <= index < count.
std::optional<std::size_t> arrayIndex(std::string_view piece, std::size_t count) {
    if (piece.empty()) return std::nullopt;
    bool negative = false;
    if (piece.front() == '+' || piece.front() == '-') {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    // A second sign, as in "+-1", is refused here, as are spaces, fractions and trailing letters.
    // "+007" passes and means 7.
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;  // beyond 64 bits
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude != 0) return std::nullopt;  // -0 is the first element; other negatives name nothing
    } else if (magnitude > limit) {
        return std::nullopt;
    }
    // Also refuses every index into an empty array, and the position just past the end, so a path
    // can never append an element.
    if (magnitude >= count) return std::nullopt;
    return static_cast<std::size_t>(magnitude);
}

// One step of a path. The result points into the node's own container, so it is good only while
// that container lives. A scalar has no children, and a missing member and a bad index both give
// null.
const JSONValue* childAt(const JSONValue& node, std::string_view piece) {
    if (const auto* object = node.objectIf()) {
        const auto it = object->find(piece);
        return it == object->end() ? nullptr : &it->second;
    }
    if (const auto* array = node.arrayIf()) {
        const auto index = arrayIndex(piece, array->size());
        return index ? &(*array)[*index] : nullptr;
    }
    return nullptr;
}

// Writes value below node; none when nothing changes (an array step that is no valid index).
std::optional<JSONValue> writeBelow(const JSONValue& node, const JSONValue& value,
                                    const std::vector<std::string>& pieces, std::size_t at) {
    // The recursion goes down to the target first and copies containers on the way back up, one
    // per level; siblings are copied as values that still share their own containers. Writing 1 at
    // "a/b" in {"a":5} replaces the 5 and gives {"a":{"b":1}}.
    if (at == pieces.size()) return value;
    const std::string& piece = pieces[at];
    if (const auto* array = node.arrayIf()) {
        const auto index = arrayIndex(piece, array->size());
        // The empty result travels up through each level before any container is copied, so a
        // refused write costs no copies and the caller keeps its original tree.
        if (!index) return std::nullopt;
        auto child = writeBelow((*array)[*index], value, pieces, at + 1);
        if (!child) return std::nullopt;
        JSONValue::Array copy = *array;
        copy[*index] = std::move(*child);
        return JSONValue(std::move(copy));
    }
    // An object, or a scalar that gives way to an empty object.
    const auto* object = node.objectIf();
    // Stands in for a missing member so that the recursion has a node to refer to. As it is an
    // object, a numeric piece below a missing member becomes a key: "a/0" in {} gives
    // {"a":{"0":value}}, not an array.
    static const JSONValue emptyObject{JSONValue::Object{}};
    const JSONValue* current = &emptyObject;
    if (object != nullptr) {
        const auto it = object->find(piece);
        if (it != object->end()) current = &it->second;
    }
    auto child = writeBelow(*current, value, pieces, at + 1);
    if (!child) return std::nullopt;
    JSONValue::Object copy = object != nullptr ? *object : JSONValue::Object{};
    copy.insert_or_assign(piece, std::move(*child));
    return JSONValue(std::move(copy));
}

// Recursive descent over a borrowed text, which must outlive the parser. Each method starts at the
// first character of its construct and leaves the cursor just behind it. On failure the cursor and
// the output are left as they happen to be, so a false must be passed straight up, never followed
// by another attempt.
class Parser {
public:
    explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<JSONValue> parseDocument() {
        skipSpace();
        JSONValue value;
        if (!parseValue(value, 0)) return std::nullopt;
        skipSpace();
        // Anything but white space behind the value refuses the document, so "1 2" gives none.
        // Scalars are accepted at the top level as well as containers.
        if (p_ != end_) return std::nullopt;
        return value;
    }

private:
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) {
        // The length test comes first so that memcmp stays inside the text. What follows the word
        // is not looked at: in "truex" the word is taken and the leftover x then fails in the
        // caller, which expects a comma, a closing bracket or the end.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // depth is the number of containers already open around this value. Scalars ignore it; an
    // array or object gets depth + 1 and hands that number on to its children.
    bool parseValue(JSONValue& out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return parseObject(out, depth + 1);
            case '[': return parseArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!parseString(text)) return false;
                out = JSONValue(std::move(text));
                return true;
            }
            // The comma expression stores the value only after the word has matched and then
            // yields true.
            case 't': return literal("true") && (out = JSONValue(true), true);
            case 'f': return literal("false") && (out = JSONValue(false), true);
            case 'n': return literal("null") && (out = JSONValue(), true);
            default: return parseNumber(out);
        }
    }

    bool parseObject(JSONValue& out, std::size_t depth) {
        // Checked before anything is read, which bounds the recursion and hence the stack. The
        // outermost container has depth 1, so exactly maxDepth nested containers are accepted and
        // one more fails the whole document.
        if (depth > JSONValue::maxDepth) return false;
        ++p_;
        JSONValue::Object object;
        skipSpace();
        // The empty object is settled before the loop. Inside the loop a key is then mandatory,
        // which is what refuses a trailing comma as in {"a":1,}.
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = JSONValue(std::move(object));
            return true;
        }
        for (;;) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!parseString(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipSpace();
            JSONValue member;
            if (!parseValue(member, depth)) return false;
            object.insert_or_assign(std::move(key), std::move(member));  // a repeated key: the last wins
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            out = JSONValue(std::move(object));
            return true;
        }
    }

    bool parseArray(JSONValue& out, std::size_t depth) {
        if (depth > JSONValue::maxDepth) return false;
        ++p_;
        JSONValue::Array array;
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = JSONValue(std::move(array));
            return true;
        }
        for (;;) {
            skipSpace();
            // The element is parsed in place. The reference from back() stays good because nested
            // arrays collect into vectors of their own. After a trailing comma, as in [1,], the
            // value parser meets the bracket and fails, so the extra element never gets out.
            array.emplace_back();
            if (!parseValue(array.back(), depth)) return false;
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            out = JSONValue(std::move(array));
            return true;
        }
    }

    // Reads exactly four hex digits of either case, shifting four bits for each: "00e9" gives
    // 0xE9. The bounds test up front lets the loop read without checking the end again.
    bool hex4(std::uint32_t& value) {
        if (end_ - p_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Decodes into `out`, which the callers pass in empty. Each round copies a run of plain
    // characters in one go and then deals with the one byte that ended it: the closing quote, an
    // escape, a control character or a multibyte sequence.
    bool parseString(std::string& out) {
        ++p_;  // opening quote
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(run, p_);
            // The text ended before the closing quote.
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            // JSON wants control characters escaped, so a raw line break or tab inside a string
            // refuses the document.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                std::size_t consumed = 0;
                const auto length = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                       reinterpret_cast<const unsigned char*>(end_), &consumed);
                // Ill-formed UTF-8 refuses the document here, unlike in the writer, which replaces
                // it. Parsed strings are therefore well-formed throughout.
                if (length == 0) return false;
                out.append(p_, length);
                p_ += length;
                continue;
            }
            ++p_;  // backslash
            if (p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10)
                        // + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // The grammar is walked by hand because std::from_chars also takes forms that JSON forbids,
    // such as "inf", "1." or "01". The conversion then runs over exactly the characters accepted
    // here, and the three marks kept on the way serve belowOne.
    bool parseNumber(JSONValue& out) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        const char* intStart = p_;
        // Nothing may follow a leading zero within the integer part. For "01" the scan stops after
        // the 0 and the caller trips over the 1.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        const char* intEnd = p_;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ != end_ && isDigit(*p_)) ++p_;
        }
        const char* fracEnd = p_;
        long long exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_ || !isDigit(*p_)) return false;
            while (p_ != end_ && isDigit(*p_)) {
                // Once the bound is reached further digits are skipped but still consumed, so the
                // value stays under 10^10 and a very long exponent cannot overflow.
                if (exponent < 1000000000) exponent = exponent * 10 + (*p_ - '0');  // saturates
                ++p_;
            }
            if (negative) exponent = -exponent;
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            // Too small for a double reads as zero; too large has no double and is refused.
            if (!belowOne(intStart, intEnd, fracEnd, exponent)) return false;
            // from_chars leaves the value unset on a range error, so the zero is chosen here and
            // keeps its sign: -1e-400 reads as -0.0, while 1e400 was refused above.
            value = *start == '-' ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != p_) {
            return false;
        }
        out = JSONValue(value);
        return true;
    }

    // Whether a number lies below 1 in magnitude, from the place of its first significant digit
    // and its decimal exponent; decides whether a number out of the double range under- or overflows.
    static bool belowOne(const char* intStart, const char* intEnd, const char* fracEnd, long long exponent) {
        // place is the power of ten for which the number, before its exponent, equals 0.d... times
        // 10^place with a nonzero first digit d: 123 has place 3, 0.5 has 0 and 0.001 has -2.
        long long place;
        if (!(intEnd - intStart == 1 && *intStart == '0')) {
            place = static_cast<long long>(intEnd - intStart);
        } else {
            const char* digit = intEnd < fracEnd ? intEnd + 1 : fracEnd;  // after the decimal point
            long long zeros = 0;
            while (digit < fracEnd && *digit == '0') {
                ++zeros;
                ++digit;
            }
            place = -zeros;
        }
        // For 123e-400 the sum is 3 - 400, so the number underflows; for 0.001e400 it is -2 + 400,
        // so it overflows. Looking at the exponent's sign alone would misjudge long digit strings
        // such as 0.000...1 with a positive exponent.
        return place + exponent <= 0;
    }

    // The unread text is [p_, end_). It need not end in a zero byte, so each read through p_ has
    // to be preceded by a test against end_.
    const char* p_;
    const char* end_;
};

}  // namespace

// Appends the text of one value to `out`. A false result leaves an unfinished text there, which
// the caller must throw away; `out` is not cleared between calls, so each text takes a fresh
// writer.
class JSONTextWriter {
public:
    bool write(const JSONValue& value, std::size_t depth) {
        if (depth > kWriterDepthLimit) return false;
        switch (value.type()) {
            case JSONValue::Type::boolean:
                out.append(std::get<bool>(value.value_) ? "true" : "false");
                return true;
            case JSONValue::Type::number: return writeNumber(std::get<double>(value.value_));
            case JSONValue::Type::string: writeString(std::get<std::string>(value.value_)); return true;
            case JSONValue::Type::array: {
                // The pointer is followed without a test: the constructors and the path edits put
                // a container behind it even when it is empty.
                const auto& elements = *std::get<std::shared_ptr<const JSONValue::Array>>(value.value_);
                out.push_back('[');
                bool first = true;
                for (const auto& element : elements) {
                    if (!first) out.push_back(',');
                    first = false;
                    newLine(depth + 1);
                    if (!write(element, depth + 1)) return false;
                }
                // Closes on a line of its own at the parent's indent. An empty container skips
                // this and stays "[]" or "{}" in the indented form too.
                if (!elements.empty()) newLine(depth);
                out.push_back(']');
                return true;
            }
            case JSONValue::Type::object: {
                const auto& members = *std::get<std::shared_ptr<const JSONValue::Object>>(value.value_);
                out.push_back('{');
                bool first = true;
                // Members come out in the order the object iterates, so equal trees give equal
                // text.
                for (const auto& [key, member] : members) {
                    if (!first) out.push_back(',');
                    first = false;
                    newLine(depth + 1);
                    writeString(key);
                    out.append(indent > 0 ? ": " : ":");
                    if (!write(member, depth + 1)) return false;
                }
                if (!members.empty()) newLine(depth);
                out.push_back('}');
                return true;
            }
            case JSONValue::Type::null: out.append("null"); return true;
        }
        return false;
    }

    std::string out;
    // Spaces per nesting level; 0 writes the compact form.
    std::size_t indent = 0;

private:
    void newLine(std::size_t depth) {
        if (indent == 0) return;
        out.push_back('\n');
        out.append(depth * indent, ' ');
    }

    bool writeNumber(double number) {
        // JSON has no spelling for NaN or the infinities. One such number anywhere makes the whole
        // write fail, not just its own member.
        if (!std::isfinite(number)) return false;
        char buffer[400];  // the widest whole double has 309 digits
        std::to_chars_result result{};
        if (number == std::trunc(number)) {
            // Whole numbers print as plain integers, never with a fraction or exponent; -0 as 0.
            if (std::fabs(number) < 9.0e18) {
                // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow. Negative
                // zero loses its sign in the integer.
                result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
            } else {
                // Too large for the integer route, yet still written out in full: 1e20 gives 1
                // followed by twenty zeros. The fixed format is what keeps an exponent out.
                result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
            }
        } else {
            // Without a format or precision to_chars gives the shortest text that reads back as
            // the same double, so 0.1 stays "0.1" and a round trip through parse loses nothing.
            result = std::to_chars(buffer, buffer + sizeof buffer, number);
        }
        if (result.ec != std::errc()) return false;
        out.append(buffer, result.ptr);
        return true;
    }

    // Strings set from code can hold arbitrary bytes, so the encoding is checked here again. Runs
    // of plain characters are copied in one go; 0x7F counts as plain, since JSON does not require
    // it to be escaped.
    void writeString(const std::string& text) {
        static constexpr char hex[] = "0123456789abcdef";
        out.push_back('"');
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = p + text.size();
        while (p != end) {
            const unsigned char* run = p;
            while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            if (p == end) break;
            const unsigned char c = *p;
            if (c >= 0x80) {
                std::size_t consumed = 0;
                const auto length = utf8SequenceLength(p, end, &consumed);
                if (length == 0) {
                    out.append("\xEF\xBF\xBD");  // U+FFFD for the ill-formed bytes
                    // consumed is at least 1, so the loop always advances. The bytes E2 82 41 come
                    // out as one replacement character followed by "A".
                    p += consumed;
                } else {
                    out.append(reinterpret_cast<const char*>(p), length);
                    p += length;
                }
                continue;
            }
            ++p;
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default: {
                    const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    out.append(escape, sizeof escape);
                }
            }
        }
        out.push_back('"');
    }
};

// The constructors select the variant's alternative by number: 0 boolean, 1 number, 2 string, 3
// array, 4 object, 5 null. Reordering the alternatives in the declaration means changing these
// numbers with it.
JSONValue::JSONValue() noexcept : value_(std::in_place_index<5>) {}
JSONValue::JSONValue(std::nullptr_t) noexcept : JSONValue() {}
JSONValue::JSONValue(bool value) noexcept : value_(std::in_place_index<0>, value) {}
JSONValue::JSONValue(double value) noexcept : value_(std::in_place_index<1>, value) {}
JSONValue::JSONValue(std::string value) : value_(std::in_place_index<2>, std::move(value)) {}
JSONValue::JSONValue(std::string_view value) : value_(std::in_place_index<2>, std::string(value)) {}
// A null pointer gives the empty string, not JSON null; std::string itself must not be built from
// a null pointer.
JSONValue::JSONValue(const char* value) : value_(std::in_place_index<2>, std::string(value ? value : "")) {}
// The container is moved behind a shared pointer to const. Copying the value later copies just the
// pointer, which is sound only because nobody changes a container that others may hold.
JSONValue::JSONValue(Array value)
    : value_(std::in_place_index<3>, std::make_shared<const Array>(std::move(value))) {}
JSONValue::JSONValue(Object value)
    : value_(std::in_place_index<4>, std::make_shared<const Object>(std::move(value))) {}

// The accessors do not convert: a number is no boolean, and the string "1" is no number. Another
// kind gives none.
std::optional<bool> JSONValue::asBool() const noexcept {
    if (const auto* b = std::get_if<bool>(&value_)) return *b;
    return std::nullopt;
}

std::optional<double> JSONValue::asDouble() const noexcept {
    if (const auto* d = std::get_if<double>(&value_)) return *d;
    return std::nullopt;
}

std::optional<std::string> JSONValue::asString() const {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::nullopt;
}

// Copies the whole member table, though nested containers stay shared. Inside this code objectIf
// and arrayIf are used instead, which only lend a pointer.
std::optional<JSONValue::Object> JSONValue::asObject() const {
    if (const auto* o = objectIf()) return *o;
    return std::nullopt;
}

std::optional<JSONValue::Array> JSONValue::asArray() const {
    if (const auto* a = arrayIf()) return *a;
    return std::nullopt;
}

const std::string* JSONValue::stringIf() const& noexcept { return std::get_if<std::string>(&value_); }

// The pointer leads into the shared container, so it stays good while at least one value still
// holds that container.
const JSONValue::Array* JSONValue::arrayIf() const& noexcept {
    const auto* a = std::get_if<std::shared_ptr<const Array>>(&value_);
    return a ? a->get() : nullptr;
}

const JSONValue::Object* JSONValue::objectIf() const& noexcept {
    const auto* o = std::get_if<std::shared_ptr<const Object>>(&value_);
    return o ? o->get() : nullptr;
}

// Empty pieces are dropped, so "/a//b/" gives a and b, and "" or "/" gives no pieces, which means
// the root itself. An empty key, or one containing a slash, can therefore be reached only through
// the overloads that take the pieces directly.
std::vector<std::string> JSONValue::pathComponents(std::string_view path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The bound includes the size itself: after a final slash start equals the size, the search
    // finds nothing, no piece is added and the loop ends.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
        if (stop > start) pieces.emplace_back(path.substr(start, stop - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

std::optional<JSONValue> JSONValue::valueAtPath(std::string_view path) const {
    return valueAt(pathComponents(path));
}

std::optional<JSONValue> JSONValue::valueAt(const std::vector<std::string>& pieces) const {
    // Longer paths are treated as leading nowhere, the same cap that the writes apply.
    if (pieces.size() > maxDepth) return std::nullopt;
    const JSONValue* node = this;
    for (const auto& piece : pieces) {
        node = childAt(*node, piece);
        if (node == nullptr) return std::nullopt;
    }
    // No pieces gives the value itself. The copy shares its containers with this tree.
    return *node;
}

JSONValue JSONValue::settingAtPath(JSONValue value, std::string_view path) const {
    return settingAt(std::move(value), pathComponents(path));
}

JSONValue JSONValue::settingAt(JSONValue value, const std::vector<std::string>& pieces) const {
    // Bounds the recursion of writeBelow. The path alone is measured; the depth of the value being
    // written is not added to it.
    if (pieces.size() > maxDepth) return *this;
    auto written = writeBelow(*this, value, pieces, 0);
    // A refused write returns the same tree, so the caller cannot tell it from a successful one
    // except by comparing.
    return written ? std::move(*written) : *this;
}

// Applies the writes in order, each seeing the result of those before it, as a chain of settingAt
// calls would. A container touched by several writes is copied once instead of once per write.
JSONValue JSONValue::settingAtPaths(const std::vector<PathWrite>& writes) const {
    JSONValue root = *this;
    // Containers made by this call: no other tree holds them, so they may change in place.
    std::unordered_set<const void*> own;
    const auto ownArray = [&own](JSONValue& node) -> Array& {
        auto& shared = std::get<std::shared_ptr<const Array>>(node.value_);
        // The first visit replaces a foreign container by a private copy and remembers its
        // address; later visits change that copy directly. The const_cast is allowed because the
        // copy was made as a non-const Array, whereas the containers made by the constructors are
        // const objects and must never be written to.
        if (own.count(shared.get()) == 0) {
            shared = std::make_shared<Array>(*shared);
            own.insert(shared.get());
        }
        return const_cast<Array&>(*shared);
    };
    const auto ownObject = [&own](JSONValue& node) -> Object& {
        if (node.type() != Type::object) {
            node.value_ = std::shared_ptr<const Object>(std::make_shared<Object>());  // a scalar gives way
        }
        auto& shared = std::get<std::shared_ptr<const Object>>(node.value_);
        if (own.count(shared.get()) == 0) {
            shared = std::make_shared<Object>(*shared);
            own.insert(shared.get());
        }
        return const_cast<Object&>(*shared);
    };
    for (const auto& write : writes) {
        const auto pieces = pathComponents(write.path);
        if (pieces.size() > maxDepth) continue;
        // First the check settingAt makes: an array step that is no index in range changes nothing.
        bool reachable = true;
        // A read-only rehearsal of the walk, so that a refused write leaves no half-built objects
        // behind. It may stop at a missing member or a scalar: everything below that point will be
        // new objects, where any piece is a valid key.
        for (const JSONValue* node = &root; const auto& piece : pieces) {
            if (const auto* array = node->arrayIf()) {
                const auto index = arrayIndex(piece, array->size());
                if (!index) {
                    reachable = false;
                    break;
                }
                node = &(*array)[*index];
            } else if (const auto* object = node->objectIf()) {
                const auto found = object->find(piece);
                if (found == object->end()) break;
                node = &found->second;
            } else {
                break;
            }
        }
        if (!reachable) continue;
        JSONValue* node = &root;
        for (const auto& piece : pieces) {
            if (node->type() == Type::array) {
                Array& array = ownArray(*node);
                // The index is dereferenced unchecked because the rehearsal accepted it, and the
                // private copy has the same size.
                node = &array[*arrayIndex(piece, array.size())];
            } else {
                Object& object = ownObject(*node);
                auto found = object.find(piece);
                // A missing member starts as an empty object. If more pieces follow, the next
                // round descends into it; if not, the write after the loop replaces it.
                if (found == object.end()) found = object.emplace(piece, JSONValue(Object{})).first;
                node = &found->second;
            }
        }
        *node = *write.value;
    }
    return root;
}

std::string JSONValue::jsonString() const {
    JSONTextWriter writer;
    // Fails for a number that is not finite or for nesting beyond the writer's limit. The partial
    // text is dropped and "null" returned, so the result is valid JSON in either case.
    if (!writer.write(*this, 0)) return "null";
    return std::move(writer.out);
}

std::string JSONValue::prettyJSONString() const {
    JSONTextWriter writer;
    writer.indent = 2;
    if (!writer.write(*this, 0)) return "null";
    return std::move(writer.out);
}

std::optional<JSONValue> JSONValue::parse(std::string_view text) { return Parser(text).parseDocument(); }

namespace {

double roundedForDisk(double x) {
    // Halves away from zero, as std::round does; NaN stays NaN and infinities stay as they are.
    if (std::round(x) == x) return x;
    // Two decimals: 0.125 becomes 12.5, then 13, then 0.13, and -0.125 becomes -0.13. Doubles too
    // large to have a fraction have returned above, so the product cannot overflow.
    return std::round(x * 100.0) / 100.0;
}

// None when nothing below changes, so an already rounded tree is shared, not copied.
std::optional<JSONValue> normalizedBelow(const JSONValue& value, std::size_t depth) {
    // Beyond the writer's limit the text is "null" anyway.
    if (depth > kWriterDepthLimit) return std::nullopt;
    if (const auto number = value.asDouble()) {
        const double rounded = roundedForDisk(*number);
        // NaN is unequal to itself and needs its own test, or it would count as a change and cause
        // the containers above it to be copied.
        if (rounded == *number || (std::isnan(rounded) && std::isnan(*number))) return std::nullopt;
        return JSONValue(rounded);
    }
    if (const auto* elements = value.arrayIf()) {
        std::optional<JSONValue::Array> out;
        for (std::size_t i = 0; i < elements->size(); ++i) {
            auto changed = normalizedBelow((*elements)[i], depth + 1);
            if (!changed) continue;
            // The array is copied at the first changed element only. Earlier elements were
            // unchanged, so the copy already has them right.
            if (!out) out.emplace(*elements);
            (*out)[i] = std::move(*changed);
        }
        if (!out) return std::nullopt;
        return JSONValue(std::move(*out));
    }
    if (const auto* members = value.objectIf()) {
        std::optional<JSONValue::Object> out;
        for (const auto& [key, member] : *members) {
            auto changed = normalizedBelow(member, depth + 1);
            if (!changed) continue;
            if (!out) out.emplace(*members);
            // The loop runs over the original while the change goes into the copy, which has the
            // same keys, so the lookup finds its entry.
            out->find(key)->second = std::move(*changed);
        }
        if (!out) return std::nullopt;
        return JSONValue(std::move(*out));
    }
    return std::nullopt;
}

}  // namespace

JSONValue JSONValue::normalizedForDisk() const {
    auto changed = normalizedBelow(*this, 0);
    return changed ? std::move(*changed) : *this;
}

namespace {

JSONValue fromPlatform(const nlohmann::json& object, std::size_t depth) {
    using Kind = nlohmann::json::value_t;
    switch (object.type()) {
        case Kind::boolean: return JSONValue(object.get<bool>());
        // Numbers are held as doubles, so integers beyond 2^53 may lose their last digits:
        // 9007199254740993 becomes 9007199254740992.
        case Kind::number_integer: return JSONValue(static_cast<double>(object.get<std::int64_t>()));
        case Kind::number_unsigned: return JSONValue(static_cast<double>(object.get<std::uint64_t>()));
        case Kind::number_float: return JSONValue(object.get<double>());
        case Kind::string: return JSONValue(object.get_ref<const std::string&>());
        case Kind::array: {
            // Containers nested too deeply turn into null and the rest is kept, where parse would
            // refuse the whole text. The root has depth 0, so maxDepth levels survive, as many as
            // the parser accepts.
            if (depth >= JSONValue::maxDepth) return JSONValue();
            JSONValue::Array array;
            array.reserve(object.size());
            for (const auto& element : object) array.push_back(fromPlatform(element, depth + 1));
            return JSONValue(std::move(array));
        }
        case Kind::object: {
            if (depth >= JSONValue::maxDepth) return JSONValue();
            JSONValue::Object members;
            for (const auto& [key, member] : object.items()) members.emplace(key, fromPlatform(member, depth + 1));
            return JSONValue(std::move(members));
        }
        default: return JSONValue();  // null, binary, discarded
    }
}

nlohmann::json toPlatform(const JSONValue& value, std::size_t depth) {
    switch (value.type()) {
        case JSONValue::Type::boolean: return *value.asBool();
        case JSONValue::Type::number: {
            const double number = *value.asDouble();
            // Whole numbers become integers so that the platform serialiser also prints them
            // without a fraction, as the engine's flag readers need.
            if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e18) {
                // The bound keeps the cast inside the signed 64-bit range. Fractions, huge whole
                // numbers, NaN and the infinities go on as doubles below.
                return static_cast<std::int64_t>(number);
            }
            return number;
        }
        case JSONValue::Type::string: return *value.stringIf();
        case JSONValue::Type::array: {
            auto array = nlohmann::json::array();
            // A container at the limit is replaced by null instead of failing the conversion,
            // which bounds the recursion for trees built in code.
            if (depth >= kWriterDepthLimit) return nullptr;
            for (const auto& element : *value.arrayIf()) array.push_back(toPlatform(element, depth + 1));
            return array;
        }
        case JSONValue::Type::object: {
            auto object = nlohmann::json::object();
            if (depth >= kWriterDepthLimit) return nullptr;
            for (const auto& [key, member] : *value.objectIf()) object[key] = toPlatform(member, depth + 1);
            return object;
        }
        case JSONValue::Type::null: return nullptr;
    }
    return nullptr;
}

bool equalValues(const JSONValue& lhs, const JSONValue& rhs, std::size_t depth) {
    if (lhs.type() != rhs.type()) return false;
    // Bounds the recursion: trees that are still equal when the walk passes the limit compare as
    // unequal.
    if (depth > kWriterDepthLimit) return false;
    switch (lhs.type()) {
        case JSONValue::Type::boolean: return *lhs.asBool() == *rhs.asBool();
        // Plain double comparison: 0.0 equals -0.0, and a NaN equals nothing, so a tree holding
        // one differs even from its own copy.
        case JSONValue::Type::number: return *lhs.asDouble() == *rhs.asDouble();
        case JSONValue::Type::string: return *lhs.stringIf() == *rhs.stringIf();
        case JSONValue::Type::array: {
            const auto& a = *lhs.arrayIf();
            const auto& b = *rhs.arrayIf();
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!equalValues(a[i], b[i], depth + 1)) return false;
            }
            return true;
        }
        case JSONValue::Type::object: {
            const auto& a = *lhs.objectIf();
            const auto& b = *rhs.objectIf();
            if (a.size() != b.size()) return false;
            // Walks both objects in step, which relies on equal key sets iterating in the same
            // order. The size test above keeps j from running past its end.
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
                if (i->first != j->first || !equalValues(i->second, j->second, depth + 1)) return false;
            }
            return true;
        }
        case JSONValue::Type::null: return true;
    }
    return false;
}

}  // namespace

JSONValue JSONValue::from(const nlohmann::json& object) { return fromPlatform(object, 0); }

nlohmann::json JSONValue::toFoundation() const { return toPlatform(*this, 0); }

// The comparison works through borrowed pointers and allocates nothing, in keeping with noexcept.
bool operator==(const JSONValue& lhs, const JSONValue& rhs) noexcept { return equalValues(lhs, rhs, 0); }

}  // namespace vesk::agent
