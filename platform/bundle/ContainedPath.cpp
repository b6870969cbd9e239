/*
 * Confines a path to a folder with two tests that must both pass. containedPath turns away
 * unusable names, joins and normalises the rest, and hands the result to isInside. That compares
 * the paths as written, then once more with links resolved, since a link inside the folder may
 * point out of it.
 */
#include "ContainedPath.h"

#include <system_error>

namespace vesk::bundle {

namespace {

namespace fs = std::filesystem;

// Normal form without a trailing separator, so "a/b/" and "a/b" compare equal.
fs::path tidy(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

bool beneath(const fs::path& candidate, const fs::path& folder) {
    const fs::path c = tidy(candidate);
    const fs::path f = tidy(folder);
    auto ci = c.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++ci) {
        // Whole components are compared, not characters, so "/a/bc" is not beneath "/a/b", while
        // equal paths pass.
        if (ci == c.end() || *ci != *fi) return false;
    }
    return true;
}

}  // namespace

bool isInside(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
    if (candidate.empty() || folder.empty()) return false;
    if (!beneath(fs::absolute(candidate), fs::absolute(folder))) return false;
    std::error_code ec1, ec2;
    // weakly_canonical accepts a path whose tail does not exist yet; any other failure counts as
    // outside.
    const fs::path realCandidate = fs::weakly_canonical(candidate, ec1);
    const fs::path realFolder = fs::weakly_canonical(folder, ec2);
    if (ec1 || ec2) return false;
    return beneath(realCandidate, realFolder);
}

std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder, std::string_view relative) {
    const fs::path rel(relative);
    if (relative.empty() || rel.is_absolute() || relative.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path candidate = tidy(folder / rel);
    if (!isInside(candidate, folder)) return std::nullopt;
    return candidate;
}

}  // namespace vesk::bundle
