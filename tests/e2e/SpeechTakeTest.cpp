// The judge of the end-to-end recordings: a faithful copy of the take is never called damaged, so a
// damaged window in a recording is a fault of the path it went through.
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "SpeechTake.h"
#include "TestPaths.h"

namespace vesk::test {
namespace {

// x delayed by whole + fraction samples, as the engine's interpolator delays it, one loop long.
std::vector<float> delayedCopy(const std::vector<float>& x, long whole, float fraction)
{
    const long period = static_cast<long>(x.size());
    const auto at = [&](long i) { return x[static_cast<std::size_t>((i % period + period) % period)]; };
    std::vector<float> y(x.size());
    for (long n = 0; n < period; ++n) {
        const float p0 = at(n + whole - 1), p1 = at(n + whole), p2 = at(n + whole + 1), p3 = at(n + whole + 2);
        const float t = fraction;
        y[static_cast<std::size_t>(n)] =
            p1 + t * (0.5f * (p2 - p0) +
                      t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + t * (0.5f * (p3 - p0) + 1.5f * (p1 - p2))));
    }
    return y;
}

// Where the take grows louder at a window's edge, the correlation that finds each window's lag
// peaks a few samples off the match; judged there, windows of an exact copy fell as low as 9 dB,
// below the 25 dB that counts as a dropout.
TEST(SpeechTakeComparison, ACopyOfTheTakeAtAnyDelayHasNoDamagedWindow)
{
    TempDir dir("vesk-take");
    const TestTake take = MakeTestTake(dir.path(),
                                       {"The quick brown fox jumps over the lazy dog.",
                                        "Please call Stella and ask her to bring these things.",
                                        "Six spoons of fresh snow peas."},
                                       0.6, -45.0);
    ASSERT_FALSE(take.mix.empty()) << "espeak-ng made no speech";
    const long period = static_cast<long>(take.mix.size());
    // Each copy is the whole loop, every 20 ms window of it at another phase of the windows.
    for (int k = 0; k < 6; ++k) {
        const long whole = k * (period / 6) + 331 * k;
        const float fraction = 0.3f * static_cast<float>(k % 3);
        const std::vector<float> y = delayedCopy(take.mix, whole, fraction);
        const Alignment a = CompareWithSource(take.mix, y, static_cast<std::size_t>(whole), Reference::CatmullRom);
        std::printf("copy delayed by %ld + %.1f samples: %.1f dB overall, worst window %.1f dB of %zu\n", whole,
                    fraction, a.signalToErrorDb, a.worstWindowDb, a.windows);
        EXPECT_GT(a.windows, 500u);
        EXPECT_GT(a.worstWindowDb, 60.0) << "a faithful copy judged damaged at delay " << whole << " + " << fraction;
    }
}

}  // namespace
}  // namespace vesk::test
