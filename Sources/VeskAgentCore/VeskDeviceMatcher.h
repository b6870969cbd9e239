#pragma once
#include "AudioDeviceDescriptor.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::agent::VeskDeviceMatcher {

// USB (vendor, product) ids of the supported microphone models.
inline constexpr std::array<std::pair<int, int>, 2> knownVidPids {{{0x3A5D, 0x4B04}, {0x3A5D, 0x4B05}}};
// Tried in order against the lower-cased name and UID.
inline constexpr std::array<std::string_view, 2> nameKeywords {"Tarsel K4", "VESK"};

// An input device of a supported model: by its USB ids when both are known, else by keyword.
bool isVesk(const AudioDeviceDescriptor& descriptor);
// The first supported device of the list.
std::optional<AudioDeviceDescriptor> pick(const std::vector<AudioDeviceDescriptor>& from);

}  // namespace vesk::agent::VeskDeviceMatcher
