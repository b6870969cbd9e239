/*
 * Gives a test its own folder and environment; usePrivateHome changes the whole process and
 * restores nothing, so its root must outlive whatever still uses those variables.
 */
#include "TestPaths.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vesk::test {

TempDir::TempDir(const std::string& prefix) {
    // Short paths: unix socket names inside the folder must stay under 108 bytes.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the six X's inside tmpl itself, so the real name is known only after this
    // call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is dropped; an exception leaving the destructor would
    // end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void usePrivateHome(const std::filesystem::path& root) {
    const struct {
        const char* variable;
        const char* folder;
    } homes[] = {{"HOME", "home"},           {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                 {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "run"}};
    for (const auto& home : homes) {
        std::filesystem::create_directories(root / home.folder);
        // Set explicitly because the mode at creation depends on the umask.
        std::filesystem::permissions(root / home.folder, std::filesystem::perms::owner_all);
        setenv(home.variable, (root / home.folder).c_str(), 1);
    }
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

std::filesystem::path binaryDir() { return VESK_BINARY_DIR; }
std::filesystem::path sourceDir() { return VESK_SOURCE_DIR; }

}  // namespace vesk::test
