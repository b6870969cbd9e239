/*
 * Builds a test take from synthesised phrases and pink noise, and measures how faithfully a
 * recording follows that take when it is played in a loop. On the analysis side a coarse step
 * feeds a fine one: an FFT correlation finds one whole-sample lag for the recording, and the
 * window-by-window comparison starts from that lag and carries each window's result to the next.
 * Source positions wrap modulo the length of x, so the looped source must hold at least one
 * sample. Nothing is kept between calls; results depend on the arguments, the WAV files and
 * whether espeak-ng runs.
 */
#include "SpeechTake.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <samplerate.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare this; passing it to posix_spawnp gives the child the
// same environment as the test.
extern char** environ;

namespace vesk::test {

namespace fs = std::filesystem;

namespace {

// espeak-ng's output for one phrase, or nothing.
std::vector<float> speakPhrase(const fs::path& wav, const std::string& text)
{
    std::vector<std::string> args = {"espeak-ng", "-s", "150", "-w", wav.string(), text};
    // argv points into the strings of args, so args must be complete before this loop and outlive
    // the spawn; growing it afterwards could leave dangling pointers.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    int status = 0;
    // The file is read only after the child has exited with status 0, so a half-written or failed
    // synthesis is not taken for speech. A program that cannot be executed may also show up here,
    // as a non-zero exit status.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::vector<float> samples;
    int rate = 0;
    int channels = 0;
    if (!ReadWav(wav, samples, rate, channels) || channels != 1 || rate <= 0)
        return {};
    if (rate == kTestRate)
        return samples;
    // The 256 extra frames leave room for rounding in the converter. One second at 22050 Hz gives
    // 48000 + 256 frames of space, and the resize below cuts the buffer to what was really
    // produced.
    std::vector<float> out(static_cast<std::size_t>(samples.size() * (double(kTestRate) / rate)) + 256);
    SRC_DATA data{};
    data.data_in = samples.data();
    data.data_out = out.data();
    data.input_frames = static_cast<long>(samples.size());
    data.output_frames = static_cast<long>(out.size());
    data.end_of_input = 1;
    data.src_ratio = double(kTestRate) / rate;
    if (src_simple(&data, SRC_SINC_BEST_QUALITY, 1) != 0)
        return {};
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return out;
}

// Stand-in when espeak-ng cannot run: voiced bursts with a gliding pitch and a few formants.
std::vector<float> voicedBurst(double seconds, double pitch)
{
    const auto n = static_cast<std::size_t>(seconds * kTestRate);
    std::vector<float> out(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / kTestRate;
        const double f0 = pitch * (1.0 + 0.1 * std::sin(2 * std::numbers::pi * 3 * t));
        phase += 2 * std::numbers::pi * f0 / kTestRate;
        double v = 0;
        for (int h = 1; h <= 12; ++h)
            v += std::sin(h * phase) / h * (1.0 + std::cos(2 * std::numbers::pi * h * f0 / 1500.0));
        const double envelope = std::sin(std::numbers::pi * double(i) / double(n));
        out[i] = static_cast<float>(0.2 * v * envelope);
    }
    return out;
}

// In-place radix-2 transform; the length must be a power of two, which the callers ensure by
// doubling n from 1. The inverse divides by n, so a forward and an inverse pass give back the
// input.
void fft(std::vector<std::complex<double>>& a, bool inverse)
{
    const std::size_t n = a.size();
    // Bit-reversed reordering: j counts upwards with its bits mirrored. For n = 8, i = 1, 2, 3
    // gives j = 4, 2, 6. Swapping only when i < j exchanges each pair once; without that test the
    // second swap would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / double(len) * (inverse ? 1 : -1);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse)
        for (auto& v : a)
            v /= double(n);
}

// x looped, evaluated at a fractional position with a Blackman-windowed sinc of 2 × 32 taps.
double loopedAt(const std::vector<float>& x, double position)
{
    constexpr int kHalf = 24;
    const auto p = static_cast<long>(x.size());
    const double base = std::floor(position);
    const double frac = position - base;
    const long i0 = static_cast<long>(base);
    double sum = 0;
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const double t = k - frac;
        // The limit of the sinc at 0 is 1, and dividing there would give NaN. At a whole position
        // the other taps fall on zeros of the sinc, so the result is the sample itself apart from
        // rounding.
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * t / kHalf) + 0.08 * std::cos(2 * std::numbers::pi * t / kHalf);
        // The remainder of a negative number is negative in C++, hence the second modulo: with p =
        // 5, index -1 gives -1, then 4, then 4.
        sum += x[static_cast<std::size_t>(((i0 + k) % p + p) % p)] * sinc * w;
    }
    return sum;
}

// x looped, at a fractional position, as the engine's Catmull-Rom interpolator computes it.
double loopedCatmullRom(const std::vector<float>& x, double position)
{
    const auto p = static_cast<long>(x.size());
    const double base = std::floor(position);
    // The fraction and the polynomial are float while the position is double, so a long take keeps
    // its fractional precision. t = 0 yields p1 and t = 1 would yield p2, so neighbouring segments
    // join.
    const float t = static_cast<float>(position - base);
    const long i = static_cast<long>(base);
    auto at = [&](long k) { return x[static_cast<std::size_t>(((i + k) % p + p) % p)]; };
    const float p0 = at(-1), p1 = at(0), p2 = at(1), p3 = at(2);
    return p1 + t * (0.5f * (p2 - p0) + t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) + t * (0.5f * (p3 - p0) + 1.5f * (p1 - p2))));
}

// Scores one candidate lag by the plain dot product of the window y with the looped x. start is
// the window's place in the whole recording, because y already points at the window itself.
double loopedCorrelation(const std::vector<float>& x, const float* y, std::size_t n, std::size_t start, long lag)
{
    const auto p = static_cast<long>(x.size());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += double(y[i]) * x[static_cast<std::size_t>(((long(start + i) + lag) % p + p) % p)];
    return sum;
}

}  // namespace

std::vector<float> PinkNoise(std::size_t samples, double rmsDbfs, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<float> out(samples);
    double power = 0;
    for (auto& s : out) {
        const double w = white(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        // b6 still holds the previous sample's contribution here and is updated afterwards, so it
        // acts as a one-sample delay; swapping the two lines would change the spectrum.
        const double v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        s = static_cast<float>(v);
        power += v * v;
    }
    // The gain comes from the RMS actually measured, so the requested level holds for this very
    // sequence. For -45 dBFS the target RMS is about 0.00562. With zero samples the loop below has
    // nothing to scale.
    const double gain = std::pow(10.0, rmsDbfs / 20.0) / std::sqrt(power / std::max<std::size_t>(1, samples));
    for (auto& s : out)
        s = static_cast<float>(s * gain);
    return out;
}

TestTake MakeTestTake(const fs::path& workDir, const std::vector<std::string>& phrases, double pauseSeconds,
                      double noiseDbfs, std::uint32_t seed)
{
    TestTake take;
    const auto pause = static_cast<std::size_t>(pauseSeconds * kTestRate);
    // The take opens with a pause as well, so the first phrase has silence on both sides like the
    // others.
    take.speech.assign(pause, 0.0f);
    int index = 0;
    for (const auto& phrase : phrases) {
        auto spoken = speakPhrase(workDir / ("phrase" + std::to_string(index) + ".wav"), phrase);
        // The take keeps one utterance per phrase even without espeak-ng. The pitch follows the
        // phrase's index, 110 Hz, then 130 Hz, then 150 Hz, so that the bursts differ from one
        // another.
        if (spoken.empty())
            spoken = voicedBurst(1.2, 110.0 + 20.0 * index);
        ++index;
        take.speech.insert(take.speech.end(), spoken.begin(), spoken.end());
        take.speech.insert(take.speech.end(), pause, 0.0f);
    }
    float peak = 0;
    for (float s : take.speech)
        peak = std::max(peak, std::fabs(s));
    // Scaling happens before the noise is added, so noiseDbfs stays relative to full scale
    // whatever the loudness of the speech. A take without phrases has a peak of 0 and is left as
    // it is.
    if (peak > 0)
        for (auto& s : take.speech)
            s *= 0.5f / peak;
    take.noise = PinkNoise(take.speech.size(), noiseDbfs, seed);
    take.mix.resize(take.speech.size());
    for (std::size_t i = 0; i < take.mix.size(); ++i)
        take.mix[i] = take.speech[i] + take.noise[i];
    return take;
}

bool WriteWav(const fs::path& path, const std::vector<float>& interleaved, int rate, int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    // libsndfile counts frames here, not samples: 960 interleaved stereo samples are 480 frames.
    // channels must not be 0, and an incomplete last frame is dropped.
    const auto frames = static_cast<sf_count_t>(interleaved.size() / channels);
    const bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
    // The close stands first so that it also runs after a short write; the other way round, &&
    // would skip it and leak the handle.
    return sf_close(file) == 0 && ok;
}

bool ReadWav(const fs::path& path, std::vector<float>& interleaved, int& rate, int& channels)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return false;
    interleaved.resize(static_cast<std::size_t>(info.frames) * info.channels);
    // On a short read the buffer keeps the length given in the header and rate and channels are
    // still set, so the return value must be checked. When the file cannot be opened, the outputs
    // are left untouched.
    const bool ok = sf_readf_float(file, interleaved.data(), info.frames) == info.frames;
    sf_close(file);
    rate = info.samplerate;
    channels = info.channels;
    return ok;
}

// c must lie in [0, channels). Sample 3 of channel 1 in a stereo signal is element 3 * 2 + 1 = 7.
std::vector<float> ChannelOf(const std::vector<float>& interleaved, int channels, int c)
{
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = interleaved[i * channels + c];
    return out;
}

double RmsDb(const float* samples, std::size_t n)
{
    double power = 0;
    for (std::size_t i = 0; i < n; ++i)
        power += double(samples[i]) * samples[i];
    // The logarithm is taken of the mean power, hence the factor 10 and no square root. A constant
    // 0.5 gives about -6 dB; silence or n = 0 gives -300 dB instead of minus infinity.
    return 10.0 * std::log10(std::max(power / std::max<std::size_t>(1, n), 1e-30));
}

std::size_t LoudestSecond(const std::vector<float>& y)
{
    std::size_t start = 0;
    // Starting below zero lets even a silent second win, and the strict comparison keeps the
    // earliest of equals. A recording shorter than one second returns 0.
    double loudest = -1;
    for (std::size_t s = 0; s + kTestRate <= y.size(); s += kTestRate) {
        double power = 0;
        for (std::size_t i = s; i < s + kTestRate; ++i)
            power += double(y[i]) * y[i];
        if (power > loudest) {
            loudest = power;
            start = s;
        }
    }
    return start;
}

std::size_t LoopLag(const std::vector<float>& x, const std::vector<float>& y, std::size_t start)
{
    const std::size_t period = x.size();
    // The clamp keeps the unsigned subtraction on the next line from wrapping when start lies past
    // the end.
    start = std::min(start, y.size());
    const std::size_t m = std::min({y.size() - start, period, std::size_t(kTestRate)});
    // The transform must hold the extended source and the segment without overlap, or the circular
    // correlation would fold its far end onto the lags being searched.
    std::size_t n = 1;
    while (n < period + 2 * m)
        n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    // x is continued m samples into its next loop, so a segment that begins near the end of x
    // still finds its full match at lags up to period - 1.
    for (std::size_t i = 0; i < period + m; ++i)
        a[i] = x[i % period];
    for (std::size_t i = 0; i < m; ++i)
        b[i] = y[start + i];
    fft(a, false);
    fft(b, false);
    // Multiplying by the conjugate spectrum gives correlation rather than convolution: after the
    // inverse transform, a[q] is the sum over j of x[(j + q) mod period] * y[start + j] for each q
    // below period.
    for (std::size_t i = 0; i < n; ++i)
        a[i] *= std::conj(b[i]);
    fft(a, true);
    std::size_t best = 0;
    for (std::size_t q = 1; q < period; ++q)
        if (a[q].real() > a[best].real())
            best = q;
    // yseg[j] = y[start + j] matches x[(j + best) mod period], so y[n] matches x[(n + lag) mod period].
    return (best + period - start % period) % period;
}

namespace {

// Error energy of a window against x delayed by `delay`, and the reference energy.
void windowError(const std::vector<float>& x, const float* y, std::size_t n, std::size_t start, double delay,
                 Reference reference, double& signal, double& error)
{
    signal = 0;
    error = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double position = double(start + k) + delay;
        const double ref = reference == Reference::CatmullRom ? loopedCatmullRom(x, position) : loopedAt(x, position);
        signal += ref * ref;
        error += (y[k] - ref) * (y[k] - ref);
    }
}

}  // namespace

double BestLag(const std::vector<float>& reference, const std::vector<float>& delayed, long minLag, long maxLag)
{
    std::size_t n = 1;
    const std::size_t span = static_cast<std::size_t>(std::max(std::labs(minLag), std::labs(maxLag)));
    // The padding covers both signals and the widest lag, so that negative lags at the end of the
    // array do not run into positive ones.
    while (n < reference.size() + delayed.size() + span + 1)
        n <<= 1;
    std::vector<std::complex<double>> a(n), b(n);
    for (std::size_t i = 0; i < delayed.size(); ++i)
        a[i] = delayed[i];
    for (std::size_t i = 0; i < reference.size(); ++i)
        b[i] = reference[i];
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i)
        a[i] *= std::conj(b[i]);
    fft(a, true);
    // a[j] = sum over k of delayed[k] * reference[k - j], with negative j at the end.
    auto at = [&](long lag) { return a[static_cast<std::size_t>((lag % long(n) + long(n)) % long(n))].real(); };
    long best = minLag;
    for (long lag = minLag; lag <= maxLag; ++lag)
        if (at(lag) > at(best))
            best = lag;
    // A parabola through the peak and its neighbours gives the fraction: values 1, 3, 2 have denom
    // = -3 and an offset of 0.5 * (1 - 2) / -3, about +0.17. When denom is not negative there is
    // no peak to fit, and the whole lag is returned; the clamp matters where the best lag lies at
    // the edge of the range and a neighbour is higher.
    const double l = at(best - 1), c = at(best), r = at(best + 1);
    const double denom = l - 2 * c + r;
    return double(best) + (denom < 0 ? std::clamp(0.5 * (l - r) / denom, -0.5, 0.5) : 0.0);
}

Alignment CompareWithSource(const std::vector<float>& x, const std::vector<float>& y, std::size_t lag, Reference reference,
                            std::size_t window)
{
    Alignment result;
    // Energy of a window whose mean power is -60 dBFS, about 0.00096 for 960 samples. Windows at
    // or below it count towards neither the totals nor the worst window, as a ratio there would
    // say little.
    const double quiet = window * std::pow(10.0, -60.0 / 10.0);
    double signal = 0;
    double error = 0;
    result.worstWindowDb = 1e9;
    long current = static_cast<long>(lag);
    // The lag of one window: the best whole sample within `reach` of the guess, then the fraction
    // that leaves the least error (golden-section search); its reference and error energy. The
    // correlation is not normalised, so where the source grows louder at the window's edge it can
    // peak a few samples off the match; of that peak and the whole samples within 3 of it, the one
    // with the least error.
    auto fit = [&](const float* w, std::size_t start, long guess, long reach, long& bestLag, double& s, double& e) {
        double best = -1e300;
        bestLag = guess;
        for (long d = -reach; d <= reach; ++d) {
            const double score = loopedCorrelation(x, w, window, start, guess + d);
            if (score > best) {
                best = score;
                bestLag = guess + d;
            }
        }
        double leastError = 1e300;
        const long peak = bestLag;
        for (long d = -3; d <= 3; ++d) {
            double ds, de;
            windowError(x, w, window, start, double(peak + d), reference, ds, de);
            if (de < leastError) {
                leastError = de;
                bestLag = peak + d;
            }
        }
        const double ratio = 0.6180339887498949;
        // The bracket reaches beyond half a sample on both sides, so a true delay midway between
        // two samples lies inside it and not at its edge.
        double lo = bestLag - 0.75;
        double hi = bestLag + 0.75;
        double a = hi - ratio * (hi - lo);
        double b = lo + ratio * (hi - lo);
        double sa, ea, sb, eb;
        windowError(x, w, window, start, a, reference, sa, ea);
        windowError(x, w, window, start, b, reference, sb, eb);
        // Each step keeps 0.618 of the bracket and reuses one of the two errors, so it costs a
        // single evaluation. Sixteen steps shrink 1.5 samples to about 0.0007.
        for (int i = 0; i < 16; ++i) {
            if (ea < eb) {
                hi = b;
                b = a;
                eb = ea;
                a = hi - ratio * (hi - lo);
                windowError(x, w, window, start, a, reference, sa, ea);
            } else {
                lo = a;
                a = b;
                ea = eb;
                b = lo + ratio * (hi - lo);
                windowError(x, w, window, start, b, reference, sb, eb);
            }
        }
        windowError(x, w, window, start, 0.5 * (lo + hi), reference, s, e);
    };
    for (std::size_t start = 0; start + window <= y.size(); start += window) {
        const float* w = y.data() + start;
        long bestLag = current;
        double s = 0;
        double e = 0;
        // The delay drifts slowly; after a gap (the engine primed again) it may have jumped.
        fit(w, start, current, start == 0 ? 24 : 3, bestLag, s, e);
        // A ratio under 10 dB suggests that the lag is lost, so the search widens to 1200 samples,
        // 25 ms, either way. The wide result counts only if its error is smaller, since a damaged
        // window can correlate better at an unrelated place.
        if (s > quiet && e > 0.1 * s) {
            long wideLag = current;
            double ws = 0;
            double we = 0;
            fit(w, start, current, 1200, wideLag, ws, we);
            if (we < e) {
                bestLag = wideLag;
                s = ws;
                e = we;
            }
        }
        const double db = 10.0 * std::log10(s / std::max(e, 1e-30));
        // Both lists get an entry for each window, quiet or not, so an index still tells the
        // window's place in y.
        result.windowSignal.push_back(s > quiet ? s : 0.0);
        result.windowError.push_back(e);
        if (s > quiet) {
            signal += s;
            error += e;
            ++result.windows;
            result.worstWindowDb = std::min(result.worstWindowDb, db);
        }
        // Only the whole-sample lag is carried on; the fraction is searched afresh in each window.
        current = bestLag;
    }
    // If no window was loud enough, this is minus infinity, windows is 0 and worstWindowDb keeps
    // its starting value of 1e9, so callers should look at windows first.
    result.signalToErrorDb = 10.0 * std::log10(signal / std::max(error, 1e-30));

    // Zeros before the first sound are the recording's lead-in and not a gap.
    std::size_t first = 0;
    while (first < y.size() && y[first] == 0.0f)
        ++first;
    std::size_t run = 0;
    for (std::size_t k = first; k < y.size(); ++k) {
        run = y[k] == 0.0f ? run + 1 : 0;
        // Testing for equality counts a stretch once, as it reaches 64 zeros: 200 zeros in a row
        // add one, 63 add none.
        if (run == 64)
            ++result.zeroRuns;
    }
    return result;
}

double Alignment::cleanSignalToErrorDb(double floorDb, std::size_t& failed) const
{
    double signal = 0;
    double error = 0;
    failed = 0;
    for (std::size_t i = 0; i < windowSignal.size(); ++i) {
        // A quiet window was stored with a signal of 0, so it neither passes nor fails.
        if (windowSignal[i] <= 0)
            continue;
        // A failed window leaves both sums, so a few dropouts do not hide how clean the remaining
        // windows are; their number is reported through failed.
        if (10.0 * std::log10(windowSignal[i] / std::max(windowError[i], 1e-30)) < floorDb) {
            ++failed;
            continue;
        }
        signal += windowSignal[i];
        error += windowError[i];
    }
    return 10.0 * std::log10(signal / std::max(error, 1e-30));
}

std::vector<bool> PauseMask(const std::vector<float>& speech)
{
    // 2880 samples at 48 kHz. A pause sample must be more than this far from the nearest loud one
    // on both sides, which keeps the faint onsets and tails of words out of the mask.
    const std::size_t reach = kTestRate * 60 / 1000;
    const float threshold = 1e-4f;
    std::vector<bool> loud(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i)
        loud[i] = std::fabs(speech[i]) >= threshold;
    // Distance to the nearest loud sample, in both directions.
    std::vector<bool> pause(speech.size(), false);
    // Starting beyond reach treats the time before the take as silent, so its opening samples can
    // be pauses; untilLoud does the same for the end.
    std::size_t sinceLoud = reach + 1;
    std::vector<std::size_t> forward(speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) {
        sinceLoud = loud[i] ? 0 : sinceLoud + 1;
        forward[i] = sinceLoud;
    }
    std::size_t untilLoud = reach + 1;
    // The index is unsigned, so the test decrements it before the body runs: the loop visits size
    // - 1 down to 0 and does nothing for an empty take.
    for (std::size_t i = speech.size(); i-- > 0;) {
        untilLoud = loud[i] ? 0 : untilLoud + 1;
        pause[i] = forward[i] > reach && untilLoud > reach;
    }
    return pause;
}

}  // namespace vesk::test
