#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// Polls until the predicate holds, at most `timeout`, every `step`.
template <typename Predicate>
bool eventually(Predicate p, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!p()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The build tree's root (where every program target is written under its folder).
std::filesystem::path binaryDir();
std::filesystem::path sourceDir();

}  // namespace vesk::test
