#pragma once
#include "JSONValue.h"
#include "Log.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::test {

// Every line sent to the system log, kept for a test to look at.
class RecordingSink final : public agent::SystemLogSink {
public:
    void write(Type, std::string_view text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view fragment) {
        for (const auto& line : lines()) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every entry below root by its relative path: a file's text, "<dir>" for a folder and
// "-> target" for a symbolic link (never followed).
inline std::map<std::string, std::string> storeTree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            out[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[relative] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            out[relative] = text.str();
        }
    }
    return out;
}

// The changing snapshots of the crash test: profiles, EQ profiles and values all follow the
// revision, so two revisions never share a file content and a mixture shows.
inline agent::JSONValue crashSnapshot(int rev) {
    using agent::JSONValue;
    JSONValue::Object profiles;
    JSONValue::Array order;
    const int profileCount = 1 + rev % 5;
    for (int p = 0; p < profileCount; ++p) {
        const std::string id = "p" + std::to_string((rev / 3 + p) % 7);
        JSONValue::Object eqProfiles;
        JSONValue::Array eqOrder;
        for (int e = 0; e < (rev + p) % 4; ++e) {
            const std::string eqId = "e" + std::to_string((rev + e) % 6);
            eqProfiles[eqId] = JSONValue(JSONValue::Object{
                {"name", JSONValue("eq " + std::to_string(rev))},
                {"bands", JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"gain", JSONValue(rev * 0.25 + e)}})})}});
            eqOrder.emplace_back(eqId);
        }
        profiles[id] = JSONValue(JSONValue::Object{
            {"name", JSONValue("profile " + std::to_string(rev) + "/" + std::to_string(p))},
            {"noise_gate", JSONValue(JSONValue::Object{{"threshold", JSONValue(-40.0 - rev * 0.5)}})},
            {"EqChain", JSONValue(JSONValue::Object{{"enable", JSONValue(rev % 2)},
                                                    {"eqProfiles", JSONValue(std::move(eqProfiles))},
                                                    {"eqProfilesOrder", JSONValue(std::move(eqOrder))}})}});
        order.emplace_back(id);
    }
    return JSONValue(JSONValue::Object{{"rev", JSONValue(rev)},
                                       {"activeProfile", order.front()},
                                       {"profileOrder", JSONValue(std::move(order))},
                                       {"root", JSONValue(JSONValue::Object{{"profiles", JSONValue(std::move(profiles))}})}});
}

}  // namespace vesk::test
