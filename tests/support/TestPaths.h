#pragma once
#include <filesystem>
#include <string>

namespace vesk::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vesk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }

private:
    std::filesystem::path path_;
};

// HOME and every XDG folder (config, data, cache, state, runtime) as private 0700 folders under root,
// set in this process's environment, so the programs it starts inherit them; no display.
void usePrivateHome(const std::filesystem::path& root);

// The build tree's root (where every program target is written under its folder).
std::filesystem::path binaryDir();
std::filesystem::path sourceDir();

}  // namespace vesk::test
