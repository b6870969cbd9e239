#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk {

// The engine's parameter tree: every value received over the control socket, addressed by slash
// paths ("compressor/ratio", "EqChain/bands/2/gainDb"), and the stage configuration derived from
// it for the processing chain.
class ApoParams {
public:
    // Highest array index a path may name. Walking creates every element up to it, so an index
    // such as 4000000000 must be refused rather than allocated. Kept small because one request
    // line may carry tens of thousands of such paths; the agent's lists hold a handful of items.
    static constexpr std::size_t kMaxArrayIndex = 1023;
    // Most segments a path may have. Copying, printing or destroying a value recurses once per
    // level, so a path of a million segments would build a tree whose next copy exhausts the
    // stack; with this cap the tree is never deeper than a path plus a received value.
    static constexpr std::size_t kMaxPathSegments = 64;

    ApoParams() = default;
    // An invalid text, or one that is not an object, leaves the tree empty.
    explicit ApoParams(const std::string& text);

    bool loadJson(const std::string& text);
    bool loadFile(const std::string& path);

    // "" -> "/"; "/x" unchanged; "x" -> "/x".
    static std::string toPointer(const std::string& path);

    // Writes value at path, creating missing levels: objects, or arrays where the next segment is
    // an index. False for a malformed pointer, more than kMaxPathSegments segments, a bad or too
    // large index, or a leaf in the way; levels created before the failure stay.
    bool setPath(const std::string& path, const nlohmann::json& value);
    // A copy of the value at path; null when absent.
    nlohmann::json getPath(const std::string& path) const;

    // The compact configuration text for the chain host: the tree, with "Rnnoise" derived into
    // "rnnoise" and "EqChain" into "eq_chain" over the seven built-in bands. Nullopt when an
    // "enable" it must read as an integer holds text, null or a container.
    std::optional<std::string> toConfigJson() const;

    const nlohmann::json& tree() const { return tree_; }

    // The seven built-in equaliser bands, the base of every "eq_chain".
    static const nlohmann::json& builtInEqBands();

private:
    nlohmann::json tree_ = nlohmann::json::object();
};

}  // namespace vesk
