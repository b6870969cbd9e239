#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// What a profile or EQ-profile id may be, and what a path from outside may name. An id is one
// piece of two path grammars at once: the agent's store paths (/profiles/<id>/..., where "/"
// splits and an empty piece vanishes) and the engine's parameter tree, which reads the same paths
// as JSON pointers (where "~" starts an escape, and "-" or a run of digits turns a missing level
// into an array). Persistence also makes a folder name of it, and the log shows it. The router and
// the store check ids and paths here, so there is one rule.
namespace vesk::agent::ProfileId {

// Longest id a user may give, in characters as the user sees them (Unicode code points; a byte
// that is no UTF-8 counts as one). The interface is told this number, so both count alike.
inline constexpr std::size_t maxCharacters = 80;

// Longest id in bytes as its folder name spells it ("%" becomes "%25"): with the longest folder
// suffix (".veskEqProfile") it still fits a 255-byte file name. Within maxCharacters only names
// made mostly of four-byte characters (emoji) reach it.
inline constexpr std::size_t maxFolderNameBytes = 255 - 14;

// Names exactly one member of a map: not empty and without "/". Enough to look up an id that
// already exists (stored ids from older versions may not be plain).
bool isPathPiece(std::string_view id);

// A piece a path from outside may hold: a path piece that is not "." or "..", has no control
// character (C0, DEL or C1) and neither starts nor ends with a blank. Pieces the store would
// keep under a name nobody sees, or a reader of its files would take for a folder step.
bool isCleanPiece(std::string_view piece);

// A path a write from outside may name: "/" and one or more clean pieces, one "/" between each
// two ("/a/b"; never "", "/", "//a", "/a/" or "/a/./b").
bool isCleanPath(std::string_view path);

// Why a new profile may not take an id. notPlain: not a clean piece, or one the engine reads as
// another object key ("~" starts an escape; "-" and integers, with an optional sign, are array
// indices to the engine and the store). tooLong: plain, but past maxCharacters or
// maxFolderNameBytes.
enum class Problem { none, notPlain, tooLong };
Problem newIdProblem(std::string_view id);

// An id a new profile may take: newIdProblem is none.
bool isPlain(std::string_view id);

// base + suffix, with base cut by whole characters from its end until the id fits the limits
// (a generated name, such as a copy's, is never refused for its length).
std::string fittingWithSuffix(std::string_view base, std::string_view suffix);

// True when the text holds nothing but blanks (the tab and the Unicode space separators; line
// breaks do not count). Bytes that are no UTF-8 count as text.
bool isBlankText(std::string_view text);

}  // namespace vesk::agent::ProfileId
