// The stream format both directions offer PipeWire: float samples at one rate.
#pragma once

#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vesk::audio {

// An audio format offer of float samples at one rate. With the node's own channel positions the
// adapter passes each channel through; mono is positioned so the adapter downmixes.
inline const spa_pod* floatFormat(spa_pod_builder& b, std::uint32_t channels, std::uint32_t rate,
                                  const std::vector<std::uint32_t>& positions = {}) {
    spa_audio_info_raw info {};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = std::min<std::uint32_t>(channels, SPA_AUDIO_MAX_CHANNELS);
    info.rate = rate;
    if (positions.size() == info.channels && std::count(positions.begin(), positions.end(), 0u) == 0)
        std::copy(positions.begin(), positions.end(), info.position);
    else if (channels == 1) info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    else if (channels == 2) info.position[0] = SPA_AUDIO_CHANNEL_FL, info.position[1] = SPA_AUDIO_CHANNEL_FR;
    else info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
}

}  // namespace vesk::audio
