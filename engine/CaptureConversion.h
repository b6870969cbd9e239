#pragma once

#include <cstdint>

#include <CoreAudio/AudioHardwareBase.h>

namespace vesk {

// Converts one captured block into two-channel interleaved float, at most capacityFrames frames;
// returns the frames written. One buffer of c channels: the first two channels of each frame, a
// single channel copied to both. Two or more buffers: buffer 0 left, buffer 1 right, each taken
// as mono. Frames beyond the capacity are ignored. Audio thread: no allocation.
std::uint32_t ConvertCaptureBlock(const AudioBufferList* input, float* stereo, std::uint32_t capacityFrames) noexcept;

}  // namespace vesk
