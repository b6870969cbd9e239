/*
 * Decides which texts may serve as ids and path pieces by decoding UTF-8 by hand and applying
 * character and length rules. The checks build on each other: isCleanPath splits at slashes and
 * asks isCleanPiece, which asks isPathPiece, and newIdProblem adds the id rules that isPlain and
 * fittingWithSuffix rely on. No function keeps state between calls, so their order does not
 * matter.
 */
#include "ProfileId.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vesk::agent::ProfileId {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool readsAsInteger(std::string_view id) {
    if (!id.empty() && (id.front() == '+' || id.front() == '-')) id.remove_prefix(1);
    return !id.empty() && std::all_of(id.begin(), id.end(), isDigit);
}

bool isBlank(char32_t c) {
    return c == U'\t' || c == U' ' || c == U'\u00A0' || c == U'\u1680' || (c >= U'\u2000' && c <= U'\u200A') ||
           c == U'\u202F' || c == U'\u205F' || c == U'\u3000';
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The code point that starts at `at` and its length in bytes; none for bytes that are no UTF-8.
std::optional<std::pair<char32_t, std::size_t>> codePointAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // Strips the length bits from the lead byte: 0xE2 with length 3 is masked with 0x0F and leaves
    // 0x2, the top bits of the code point.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    return std::make_pair(c, length);
}

// Where the character that starts at `at` ends; a byte that is no UTF-8 is a character of its own.
std::size_t nextCharacter(std::string_view text, std::size_t at) {
    const auto decoded = codePointAt(text, at);
    return at + (decoded ? decoded->second : 1);
}

}  // namespace

bool isPathPiece(std::string_view id) { return !id.empty() && id.find('/') == std::string_view::npos; }

bool isCleanPiece(std::string_view piece) {
    if (!isPathPiece(piece) || piece == "." || piece == "..") return false;
    std::optional<char32_t> first;
    std::optional<char32_t> last;
    for (std::size_t at = 0; at < piece.size();) {
        const auto decoded = codePointAt(piece, at);
        // A stray byte is no control character; the JSON writer shows it as U+FFFD.
        const char32_t c = decoded ? decoded->first : U'\uFFFD';
        if (isControl(c)) return false;
        if (!first) first = c;
        last = c;
        at += decoded ? decoded->second : 1;
    }
    // Both are set here: isPathPiece has refused an empty piece, so the loop ran at least once.
    return !isBlank(*first) && !isBlank(*last);
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // Ends by its returns alone: for "/a/" the second round starts at path.size(), cuts an empty
    // piece and returns false.
    for (std::size_t start = 1;;) {
        const auto end = std::min(path.find('/', start), path.size());
        if (!isCleanPiece(path.substr(start, end - start))) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

Problem newIdProblem(std::string_view id) {
    if (!isCleanPiece(id) || id.find('~') != std::string_view::npos || id == "-" || readsAsInteger(id)) {
        return Problem::notPlain;
    }
    std::size_t characters = 0;
    for (std::size_t at = 0; at < id.size(); ++characters) at = nextCharacter(id, at);
    // A "%" takes two more bytes in the folder name, so 100 bytes with three of them count as 106;
    // the other escapes cannot occur, as isCleanPiece has refused "/" and NUL.
    const auto folderNameBytes = id.size() + 2 * static_cast<std::size_t>(std::count(id.begin(), id.end(), '%'));
    return characters > maxCharacters || folderNameBytes > maxFolderNameBytes ? Problem::tooLong : Problem::none;
}

bool isPlain(std::string_view id) { return newIdProblem(id) == Problem::none; }

std::string fittingWithSuffix(std::string_view base, std::string_view suffix) {
    std::vector<std::size_t> ends;  // where each character of base ends
    for (std::size_t at = 0; at < base.size();) ends.push_back(at = nextCharacter(base, at));
    std::string id = std::string(base) + std::string(suffix);
    // Drops one character a round while the problem is tooLong: 80 ASCII letters with a two-letter
    // suffix lose two. An id that is notPlain ends the loop and is returned as it stands.
    while (newIdProblem(id) == Problem::tooLong && !ends.empty()) {
        ends.pop_back();
        id = std::string(base.substr(0, ends.empty() ? 0 : ends.back())) + std::string(suffix);
    }
    return id;
}

bool isBlankText(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = codePointAt(text, at);
        if (!decoded || !isBlank(decoded->first)) return false;
        at += decoded->second;
    }
    return true;
}

}  // namespace vesk::agent::ProfileId
