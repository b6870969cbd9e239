/*
 * Opens a bundle folder by turning its Contents/Info.plist into JSON, and loads the executable
 * named there as a shared library. Opening reads only the property list; no code of the bundle
 * runs until load. load finds the library through executablePath, which takes the name from the
 * stored information, and symbol gives results only after load has succeeded. Failures come back
 * as null, an empty optional or false, with the reason in the caller's error string where there is
 * one.
 */
#include "Bundle.h"

#include "ContainedPath.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace vesk::bundle {

namespace {

namespace fs = std::filesystem;

// Property lists are tiny; anything this large is not one of ours.
constexpr std::uintmax_t maxInfoBytes = 1 << 20;
// Deeper nesting than any bundle needs; keeps the conversion's recursion bounded.
constexpr int maxDepth = 64;

// Null stands for "no value": a missing node, too deep a level or a type without a case here, such
// as a date. Arrays and dictionaries leave such entries out, so an array of a string, a date and a
// string becomes two items and later positions move up.
nlohmann::json toJSON(plist_t node, int depth) {
    if (node == nullptr || depth > maxDepth) return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string out = s ? s : "";
        std::free(s);
        return out;
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // JSON gets a signed number, so a value of 2^63 or more comes out negative.
        return static_cast<int64_t>(v);
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v;
    }
    case PLIST_ARRAY: {
        nlohmann::json out = nlohmann::json::array();
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            nlohmann::json item = toJSON(plist_array_get_item(node, i), depth + 1);
            if (!item.is_null()) out.push_back(std::move(item));
        }
        return out;
    }
    case PLIST_DICT: {
        nlohmann::json out = nlohmann::json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end of the dictionary. Each key is a copy that must be freed,
            // while the value still belongs to the tree.
            if (key == nullptr) break;
            nlohmann::json item = toJSON(value, depth + 1);
            if (!item.is_null()) out[key] = std::move(item);
            std::free(key);
        }
        std::free(it);
        return out;
    }
    default:
        return nullptr;
    }
}

// dlopen and dlerror share per-thread state; one loader at a time keeps the reason with its call.
std::mutex& loadLock() {
    static std::mutex m;
    return m;
}

}  // namespace

// The size is checked before anything is read, so a huge file costs no memory. A file of exactly
// 1048576 bytes still passes.
std::optional<nlohmann::json> readPropertyList(const fs::path& file, std::string& error) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    if (ec || !in) {
        error = "no " + file.string();
        return std::nullopt;
    }
    if (size > maxInfoBytes) {
        error = file.string() + " is too large";
        return std::nullopt;
    }
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    // An empty file is not handed to the parser; root stays null and it is reported as not being a
    // property list.
    if (!xml.empty()) plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        if (root) plist_free(root);
        error = file.string() + " is not a property list";
        return std::nullopt;
    }
    // The root is known to be a dictionary here, so the result is a JSON object, which the key
    // lookup in Bundle::string relies on.
    nlohmann::json info = toJSON(root, 0);
    plist_free(root);
    return info;
}

std::shared_ptr<Bundle> Bundle::open(const fs::path& folder, std::string& error) {
    auto info = readPropertyList(folder / "Contents" / "Info.plist", error);
    if (!info) return nullptr;
    std::shared_ptr<Bundle> bundle(new Bundle);
    bundle->folder_ = folder;
    bundle->info_ = std::move(*info);
    return bundle;
}

// A missing key and a value of another type look the same to the caller.
std::optional<std::string> Bundle::string(std::string_view key) const {
    const auto it = info_.find(key);
    if (it == info_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The name must be a single path component: "tool" is accepted, while "../tool", "." and an empty
// name give no path.
std::optional<fs::path> Bundle::executablePath() const {
    const auto name = string("CFBundleExecutable");
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        return std::nullopt;
    return containedPath(folder_, "Contents/Linux/" + *name);
}

// Repeated calls return true without loading again. RTLD_NOW resolves all functions at once, so a
// library with a missing one fails here with a message rather than at its first call. handle_ is
// set only on success, so a failed load can be tried again.
bool Bundle::load(std::string& error) {
    if (handle_ != nullptr) return true;
    const auto library = executablePath();
    if (!library) {
        error = folder_.string() + " names no executable inside the bundle";
        return false;
    }
    std::lock_guard guard(loadLock());
    // Local symbols: a plug-in's own copies of shared code stay its own. Never unloaded.
    void* handle = dlopen(library->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        // Kept in a variable because dlerror clears the message as it returns it; a second call
        // would give null.
        const char* why = dlerror();
        error = "cannot load " + library->string() + ": " + (why ? why : "?");
        return false;
    }
    handle_ = handle;
    return true;
}

void* Bundle::symbol(const char* name) const {
    // Needed because dlsym takes a null handle on Linux as a search through the whole process,
    // which could return a function of the same name from elsewhere.
    if (handle_ == nullptr) return nullptr;
    return dlsym(handle_, name);
}

}  // namespace vesk::bundle
