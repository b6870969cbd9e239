/*
 * Turns a captured buffer list into interleaved stereo in one pass, choosing between interleaved
 * and split input by the buffer count. It keeps no state, and a missing buffer or data pointer
 * yields 0 frames with the output untouched.
 */
#include "CaptureConversion.h"

#include <algorithm>

namespace vesk {

std::uint32_t ConvertCaptureBlock(const AudioBufferList* input, float* stereo, std::uint32_t capacityFrames) noexcept
{
    if (input == nullptr || input->mNumberBuffers == 0 || stereo == nullptr)
        return 0;
    const AudioBuffer& first = input->mBuffers[0];
    if (first.mData == nullptr)
        return 0;

    if (input->mNumberBuffers == 1) {
        const std::uint32_t c = std::max<std::uint32_t>(1, first.mNumberChannels);
        // Samples are 4-byte floats, so 4096 bytes of 2 channels hold 4096 / (4 * 2) = 512 frames;
        // a trailing partial frame is dropped. The caller's buffer needs room for 2 *
        // capacityFrames floats.
        const std::uint32_t n = std::min<std::uint32_t>(capacityFrames, first.mDataByteSize / (4u * c));
        const float* src = static_cast<const float*>(first.mData);
        if (c == 1) {
            for (std::uint32_t i = 0; i < n; ++i) {
                stereo[2 * i] = src[i];
                stereo[2 * i + 1] = src[i];
            }
        } else {
            for (std::uint32_t i = 0; i < n; ++i) {
                stereo[2 * i] = src[static_cast<std::size_t>(i) * c];
                stereo[2 * i + 1] = src[static_cast<std::size_t>(i) * c + 1];
            }
        }
        return n;
    }

    const AudioBuffer& second = input->mBuffers[1];
    if (second.mData == nullptr)
        return 0;
    // The shorter of the two buffers sets the length, so neither is read past its end.
    const std::uint32_t n =
        std::min({capacityFrames, first.mDataByteSize / 4u, second.mDataByteSize / 4u});
    const float* left = static_cast<const float*>(first.mData);
    const float* right = static_cast<const float*>(second.mData);
    for (std::uint32_t i = 0; i < n; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    return n;
}

}  // namespace vesk
