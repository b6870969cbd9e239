#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk::bundle {

// A bundle folder: "Contents/Info.plist" (an XML property list) and an executable, the shared library
// "Contents/Linux/<CFBundleExecutable>". Opening reads the property list only; load() maps the
// library. A loaded library is never unloaded: code and classes it handed out may live until exit.
// A property list file whose root is a dictionary, as JSON; none (with the reason) when the file
// is missing, too large or not such a property list.
std::optional<nlohmann::json> readPropertyList(const std::filesystem::path& file, std::string& error);

class Bundle {
public:
    // None, with the reason in error, when the folder holds no readable property list.
    static std::shared_ptr<Bundle> open(const std::filesystem::path& folder, std::string& error);

    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // The whole property list as JSON: dictionaries become objects, arrays arrays, strings, booleans,
    // integers and reals their kinds; data and dates are left out.
    const nlohmann::json& info() const noexcept { return info_; }
    // A top-level string of the property list; none when absent or of another kind.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }
    std::optional<std::string> principalClass() const { return string("NSPrincipalClass"); }
    // The library the property list names, when it is a plain file name that stays inside the
    // bundle (also after resolving links); none otherwise.
    std::optional<std::filesystem::path> executablePath() const;

    // Maps the executable (RTLD_NOW | RTLD_LOCAL, never unloaded). True when it is loaded, now or
    // before; false with the reason in error.
    bool load(std::string& error);
    bool isLoaded() const noexcept { return handle_ != nullptr; }
    // An exported symbol of the loaded executable, or null.
    void* symbol(const char* name) const;

private:
    Bundle() = default;

    std::filesystem::path folder_;
    nlohmann::json info_;
    void* handle_ = nullptr;
};

}  // namespace vesk::bundle
