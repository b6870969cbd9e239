#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::bundle {

// folder/relative when it stays inside folder both as written (no absolute path, no ".." climbing
// out) and after every existing link on the way is resolved; none otherwise. The result is the
// lexical form, so a caller shows the path it was given.
std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder, std::string_view relative);

// Whether candidate equals folder or lies beneath it, compared lexically after normalisation
// and again after resolving links.
bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder);

}  // namespace vesk::bundle
