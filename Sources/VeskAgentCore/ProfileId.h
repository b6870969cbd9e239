#pragma once
#include <cstddef>
#include <string_view>

// What a profile or EQ-profile id may be. An id is one piece of two path grammars at once: the
// agent's store paths (/profiles/<id>/..., where "/" splits and an empty piece vanishes) and the
// engine's parameter tree, which reads the same paths as JSON pointers (where "~" starts an
// escape, and "-" or a run of digits turns a missing level into an array). Persistence also makes
// a folder name of it. Both the router and the store check ids here, so there is one rule.
namespace vesk::agent::ProfileId {

// Longest id in bytes. The folder-name form escapes a byte into at most three ("%2F"), and with
// the longest folder suffix (".veskEqProfile") that still fits a 255-byte file name.
inline constexpr std::size_t maxBytes = 80;

// Names exactly one member of a map: not empty and without "/". Enough to look up an id that
// already exists (stored ids from older versions may not be plain).
bool isPathPiece(std::string_view id);

// An id a new profile may take: a path piece of at most maxBytes bytes that the engine reads as
// the same object key: no "~", not "-", and not an integer (an optional sign, then only digits),
// which the store would also take for an array index.
bool isPlain(std::string_view id);

}  // namespace vesk::agent::ProfileId
