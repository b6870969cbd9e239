#pragma once

#include <cstddef>
#include <functional>
#include <map>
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
    // Reading or overwriting an existing element is not limited by it.
    static constexpr std::size_t kMaxArrayIndex = 1023;
    // Most segments a path may have. Copying, printing or destroying a value recurses once per
    // level, so a path of a million segments would build a tree whose next copy exhausts the
    // stack; with this cap the tree is never deeper than a path plus a received value.
    static constexpr std::size_t kMaxPathSegments = 64;
    // Most bytes the tree may hold, measured as its compact text roughly would be. Every request
    // derives the configuration from the tree, so an unbounded tree makes memory and each later
    // request grow without end; an agent's profile takes a few kilobytes.
    static constexpr std::size_t kMaxTreeBytes = 1u << 20;

    enum class SetOutcome { Stored, BadPath, TooLarge };

    ApoParams() = default;
    // An invalid text, or one that is not an object, leaves the tree empty.
    explicit ApoParams(const std::string& text);

    bool loadJson(const std::string& text);
    bool loadFile(const std::string& path);

    // "" -> "/"; "/x" unchanged; "x" -> "/x".
    static std::string toPointer(const std::string& path);

    // Writes value at path, creating missing levels: objects, or arrays where the next segment is
    // an index. BadPath for a malformed pointer, more than kMaxPathSegments segments, a bad index
    // (or one that would create elements past kMaxArrayIndex), or a leaf in the way; TooLarge when
    // the tree would grow past kMaxTreeBytes. The path is checked whole first: a refused write
    // leaves the tree as it was.
    SetOutcome set(const std::string& path, const nlohmann::json& value);
    bool setPath(const std::string& path, const nlohmann::json& value) { return set(path, value) == SetOutcome::Stored; }
    // A copy of the value at path; null when absent.
    nlohmann::json getPath(const std::string& path) const;

    // The compact configuration text for the chain host: the members of the tree a chain reads
    // ("processing_order", the built-in stages and any stage it names), with "Rnnoise" derived
    // into "rnnoise" and "EqChain" into "eq_chain" over the seven built-in bands. Nullopt when an
    // "enable" it must read as an integer holds text, null or a container. The text of each
    // member is kept between calls and redone only after a write under it, so a request that
    // changes one leaf neither copies nor prints the whole tree again.
    std::optional<std::string> toConfigJson() const;

    const nlohmann::json& tree() const { return tree_; }
    // The tree's size as counted against kMaxTreeBytes.
    std::size_t sizeBytes() const { return treeBytes_; }

    // The seven built-in equaliser bands, the base of every "eq_chain".
    static const nlohmann::json& builtInEqBands();

private:
    nlohmann::json tree_ = nlohmann::json::object();
    std::size_t treeBytes_ = 2;
    // Top-level member name -> its compact text; not thread-safe, like the rest of the class.
    mutable std::map<std::string, std::string, std::less<>> memberText_;
};

}  // namespace vesk
