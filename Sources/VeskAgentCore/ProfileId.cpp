#include "ProfileId.h"

#include <algorithm>

namespace vesk::agent::ProfileId {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool readsAsInteger(std::string_view id) {
    if (!id.empty() && (id.front() == '+' || id.front() == '-')) id.remove_prefix(1);
    return !id.empty() && std::all_of(id.begin(), id.end(), isDigit);
}

}  // namespace

bool isPathPiece(std::string_view id) { return !id.empty() && id.find('/') == std::string_view::npos; }

bool isPlain(std::string_view id) {
    return isPathPiece(id) && id.size() <= maxBytes && id.find('~') == std::string_view::npos && id != "-" &&
           !readsAsInteger(id);
}

}  // namespace vesk::agent::ProfileId
