#pragma once
// A mono source through the chain host twice, as the engine used to run it (both channels carry
// it, every stage on two channels) and as it runs it now (configured for a mono source), with the
// same changes at the same blocks: what the two give, sample by sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../dsp/TestSignals.h"
#include "AllocationCounter.h"
#include "DspChainHost.h"

namespace vesk::test::mono {

// Speech over pink noise, one channel.
inline std::vector<float> voice(int rate, double seconds) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    return mix(speechLike(frames, rate, 0.4), pinkNoise(frames, 0.02, 7));
}

struct Comparison {
    bool configured = true;
    std::size_t samples = 0;
    std::size_t differing = 0;      // samples whose bits differ
    double maxDifference = 0.0;     // the largest |mono path - two-channel path|
    double peak = 0.0;              // the two-channel path's largest |sample|
    bool monoChannelsEqual = true;  // every frame of the mono path carries one value on both channels
    std::size_t allocations = 0;    // on the mono path's audio thread
    std::vector<float> output;      // the mono path's first channel
};

// `changes`: (block index, configuration text), the first at block 0.
inline Comparison compare(const std::vector<std::pair<std::size_t, std::string>>& changes, int rate,
                          const std::vector<float>& source, std::uint32_t block) {
    Comparison r;
    DspChainHost twoChannels, monoSource;
    std::vector<float> a(static_cast<std::size_t>(block) * 2), b(a.size());
    std::size_t next = 0;
    const std::size_t blocks = source.size() / block;
    r.output.reserve(blocks * block);
    for (std::size_t k = 0; k < blocks; ++k) {
        while (next < changes.size() && changes[next].first == k) {
            r.configured = r.configured && twoChannels.configure(changes[next].second, rate, 2) &&
                           monoSource.configure(changes[next].second, rate, 2, 1);
            ++next;
        }
        for (std::uint32_t i = 0; i < block; ++i) {
            const float x = source[k * block + i];
            a[2 * i] = a[2 * i + 1] = x;
            b[2 * i] = b[2 * i + 1] = x;
        }
        twoChannels.process(a.data(), block, 2);
        {
            AllocationScope scope;
            monoSource.process(b.data(), block, 2);
            r.allocations += scope.count();
        }
        for (std::size_t s = 0; s < a.size(); ++s) {
            if (std::memcmp(&a[s], &b[s], sizeof(float)) != 0) ++r.differing;
            r.maxDifference = std::max(r.maxDifference, static_cast<double>(std::fabs(a[s] - b[s])));
            r.peak = std::max(r.peak, static_cast<double>(std::fabs(a[s])));
        }
        for (std::uint32_t i = 0; i < block; ++i) {
            if (std::memcmp(&b[2 * i], &b[2 * i + 1], sizeof(float)) != 0) r.monoChannelsEqual = false;
            r.output.push_back(b[2 * i]);
        }
        r.samples += a.size();
    }
    return r;
}

}  // namespace vesk::test::mono
