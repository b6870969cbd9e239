#include "TestPaths.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vesk::test {

TempDir::TempDir(const std::string& prefix) {
    // Short paths: unix socket names inside the folder must stay under 108 bytes.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path binaryDir() { return VESK_BINARY_DIR; }
std::filesystem::path sourceDir() { return VESK_SOURCE_DIR; }

}  // namespace vesk::test
