#pragma once
#include <cstddef>
#include <string_view>

// What a profile or EQ-profile id may be, and what a path from outside may name. An id is one
// piece of two path grammars at once: the agent's store paths (/profiles/<id>/..., where "/"
// splits and an empty piece vanishes) and the engine's parameter tree, which reads the same paths
// as JSON pointers (where "~" starts an escape, and "-" or a run of digits turns a missing level
// into an array). Persistence also makes a folder name of it, and the log shows it. The router and
// the store check ids and paths here, so there is one rule.
namespace vesk::agent::ProfileId {

// Longest id in bytes. The folder-name form escapes a byte into at most three ("%2F"), and with
// the longest folder suffix (".veskEqProfile") that still fits a 255-byte file name.
inline constexpr std::size_t maxBytes = 80;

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

// An id a new profile may take: a clean piece of at most maxBytes bytes that the engine reads as
// the same object key: no "~", not "-", and not an integer (an optional sign, then only digits),
// which the store would also take for an array index.
bool isPlain(std::string_view id);

// True when the text holds nothing but blanks (the tab and the Unicode space separators; line
// breaks do not count). Bytes that are no UTF-8 count as text.
bool isBlankText(std::string_view text);

}  // namespace vesk::agent::ProfileId
