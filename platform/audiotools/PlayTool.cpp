// vesk_audio_play: plays into an output device through the HAL client library, either a WAV file
// (converted to the device's channels and resampled to its rate, following rate changes) or a
// frame-index signal in which every frame carries its own sample time on the device's time line.
#include "DeviceQuery.h"
#include "SampleRing.h"
#include "StreamStats.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vesk::audiotools;

namespace {

// State shared by the I/O procedure and the feeder thread. main fills the plain fields before the
// procedure is registered, and they stay unchanged afterwards; what changes while playing is
// atomic. timelineRestarted travels from the I/O procedure to the feeder, flush travels back.
struct Player {
    UInt32 channels = 0;
    bool frameIndex = false;
    SampleRing* ring = nullptr;
    std::atomic<bool> flush {false};       // drop what was made for the previous rate
    std::atomic<double> lastTime {-1.0};   // output sample time of the previous call
    std::atomic<bool> timelineRestarted {false};
    std::atomic<std::uint64_t> underflows {0};
};

// Runs once per cycle on the I/O thread, so it only copies samples and touches atomics, with no
// locks or allocation. It fills the first output buffer alone and leaves rate changes to the
// feeder thread, which it tells through timelineRestarted.
OSStatus playProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp* outTime, void* context) {
    auto* p = static_cast<Player*>(context);
    if (out == nullptr || out->mNumberBuffers == 0 || out->mBuffers[0].mData == nullptr) return noErr;
    AudioBuffer& b = out->mBuffers[0];
    auto* data = static_cast<float*>(b.mData);
    // At least 1, so the division below cannot be by zero. A buffer of 4096 bytes with 2 channels
    // gives 4096 / (4 * 2) = 512 frames.
    const UInt32 ch = std::max<UInt32>(b.mNumberChannels, 1);
    const UInt32 frames = b.mDataByteSize / (sizeof(float) * ch);
    const double t = outTime->mSampleTime;
    // lastTime starts at -1, so a first cycle at time 0 does not count as a restart. Later, a time
    // of 0 after 96000 does.
    if (t < p->lastTime.load(std::memory_order_relaxed)) p->timelineRestarted.store(true, std::memory_order_release);
    p->lastTime.store(t, std::memory_order_relaxed);

    if (p->frameIndex) {
        for (UInt32 i = 0; i < frames; ++i)
            for (UInt32 c = 0; c < ch; ++c) data[i * ch + c] = static_cast<float>(t + i);
        return noErr;
    }
    // The discard happens here and not in the feeder because only the consuming side may move the
    // ring's read position. The exchange clears the request, so each one is served once.
    if (p->flush.exchange(false, std::memory_order_acq_rel)) p->ring->discard();
    std::size_t want = std::size_t(frames) * ch;
    std::size_t got = p->ring->read(data, want);
    // Counts cycles that came up short, not missing samples. The last, partly filled cycle of a
    // file counts too.
    if (got < want) p->underflows.fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

struct WavFile {
    std::vector<float> samples;  // interleaved
    int channels = 0;
    double rate = 0;
};

// Reads the whole file into memory, so the feeder never waits for the disk while the device is
// running. False means that the file cannot be opened or that it reports no channels or no rate.
bool loadWav(const std::string& path, WavFile& out) {
    SF_INFO info {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    out.channels = info.channels;
    out.rate = info.samplerate;
    out.samples.resize(std::size_t(info.frames) * info.channels);
    sf_readf_float(f, out.samples.data(), info.frames);
    sf_close(f);
    return out.channels > 0 && out.rate > 0;
}

// Feeds the ring from the file at the device's current rate; starts a fresh converter when the
// rate changes, continuing from the same place in the file.
class Feeder {
public:
    Feeder(const WavFile& wav, UInt32 channels, bool loop) : wav_(wav), channels_(channels), loop_(loop) {}
    ~Feeder() {
        if (src_ != nullptr) src_delete(src_);
    }

    // Called once before the first feed and again after a rate change. The old converter goes
    // together with its filter history, while position_ stays, so the file carries on where
    // feeding had got to. A 44100 Hz file on a 48000 Hz device gives a ratio of about 1.088, or
    // some 1115 output frames for 1024 input frames.
    void setRate(double deviceRate) {
        if (src_ != nullptr) src_delete(src_);
        int error = 0;
        src_ = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels_), &error);
        ratio_ = deviceRate / wav_.rate;
    }

    // Writes up to `room` samples; false once a non-looping file has been played to its end.
    bool feed(SampleRing& ring) {
        const std::size_t fileFrames = wav_.samples.size() / wav_.channels;
        constexpr std::size_t kChunk = 1024;
        std::vector<float> in(kChunk * channels_);
        std::vector<float> out(std::size_t(kChunk * 3 + 16) * channels_);
        // Goes on only while a full output buffer would fit, so the ring takes everything a pass
        // produces. For a stereo device that is (1024 * 3 + 16) * 2 = 6176 samples.
        while (ring.writable() >= out.size()) {
            std::size_t n = 0;
            // Without looping the chunk ends up short at the end of the file. A file of 2048
            // frames fills two chunks, and the third pass has n = 0, which marks the end.
            for (; n < kChunk && (loop_ || position_ < fileFrames); ++n) {
                std::size_t frame = position_ % fileFrames;
                // Device channels beyond those of the file repeat its last one: a mono file plays
                // on both sides of a stereo device. A stereo file on a mono device plays its first
                // channel only.
                for (UInt32 c = 0; c < channels_; ++c)
                    in[n * channels_ + c] = wav_.samples[frame * wav_.channels + std::min<int>(c, wav_.channels - 1)];
                // Counts on past the end when looping; the remainder taken above leads back to the
                // start of the file.
                ++position_;
            }
            SRC_DATA d {};
            d.data_in = in.data();
            d.input_frames = static_cast<long>(n);
            d.data_out = out.data();
            d.output_frames = static_cast<long>(out.size() / channels_);
            d.src_ratio = std::clamp(ratio_, 1.0 / 256, 256.0);
            // Tells the converter to give out the frames still held in its filter, which would
            // otherwise be missing from the end.
            d.end_of_input = n < kChunk;
            if (src_process(src_, &d) != 0) return false;
            ring.write(out.data(), std::size_t(d.output_frames_gen) * channels_);
            if (n < kChunk) return false;
        }
        return true;
    }

private:
    const WavFile& wav_;
    UInt32 channels_;
    bool loop_;
    SRC_STATE* src_ = nullptr;
    double ratio_ = 1.0;
    std::size_t position_ = 0;
};

int usage() {
    std::fprintf(stderr, "usage: vesk_audio_play --device UID (--frame-index | --file WAV [--loop]) [--seconds S]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string uid;
    std::string file;
    bool frameIndex = false;
    bool loop = false;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--device" && i + 1 < argc) uid = argv[++i];
        else if (arg == "--file" && i + 1 < argc) file = argv[++i];
        else if (arg == "--frame-index") frameIndex = true;
        else if (arg == "--loop") loop = true;
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else return usage();
    }
    // Exactly one source must be chosen. With both or neither, the two sides of the comparison are
    // equal and usage is shown.
    if (uid.empty() || frameIndex == !file.empty()) return usage();
    // Must come before the first thread is started, because threads inherit the signal mask. A
    // thread with the signals unblocked could take SIGTERM and end the process before the closing
    // counters are printed.
    blockStopSignals();
    if (const OSStatus reached = reachServer(); reached != noErr) {
        std::fprintf(stderr, "vesk_audio_play: %s\n", statusText(reached).c_str());
        return 1;
    }

    AudioObjectID device = findDevice(uid);
    UInt32 channels = device != kAudioObjectUnknown ? channelCount(device, kAudioObjectPropertyScopeOutput) : 0;
    if (channels == 0) {
        std::fprintf(stderr, "vesk_audio_play: no output device %s\n", uid.c_str());
        return 1;
    }
    WavFile wav;
    if (!frameIndex && !loadWav(file, wav)) {
        std::fprintf(stderr, "vesk_audio_play: cannot read %s\n", file.c_str());
        return 1;
    }

    // Counted in samples: 48000 frames for each channel, which last a full second at 48000 Hz.
    SampleRing ring(std::size_t(192000 / 4) * channels);  // 250 ms at the highest rate
    Player player;
    player.channels = channels;
    player.frameIndex = frameIndex;
    player.ring = &ring;
    Feeder feeder(wav, channels, loop);
    double rate = nominalRate(device);
    // Fills the ring before the device starts, so the first cycles find samples waiting.
    if (!frameIndex) {
        feeder.setRate(rate);
        feeder.feed(ring);
    }

    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(device, playProc, &player, &proc);
    if (status == noErr) status = AudioDeviceStart(device, proc);
    if (status != noErr) {
        std::fprintf(stderr, "vesk_audio_play: cannot start the device: %s\n", statusText(status).c_str());
        return 1;
    }
    std::printf("playing into device %u: %u channels at %.0f Hz\n", device, channels, rate);
    std::fflush(stdout);

    std::atomic<bool> done {false};
    std::thread feederThread;
    if (!frameIndex) {
        // Once this thread runs, it alone uses feeder and rate, so neither needs a lock. It wakes
        // about every 10 ms, well within the 250 ms the ring holds even at 192000 Hz.
        feederThread = std::thread([&] {
            bool more = true;
            while (!done.load()) {
                // A new time line means a new rate: start over from the same place at that rate.
                if (player.timelineRestarted.exchange(false)) {
                    double now = nominalRate(device);
                    // A time line may also start over at an unchanged rate. The converter and the
                    // queued samples are then still right and are kept.
                    if (now > 0 && now != rate) {
                        rate = now;
                        feeder.setRate(rate);
                        player.flush.store(true);
                        std::printf("following the device to %.0f Hz\n", rate);
                        std::fflush(stdout);
                    }
                }
                if (more) more = feeder.feed(ring);
                // The end of the file is not the end of playing: the ring has to run empty first.
                if (!more && ring.readable() == 0) {
                    // SIGTERM is blocked in the threads, so it stays pending until waitForStop in
                    // main takes it. The end of the file thus leaves by the same path as Ctrl-C.
                    kill(getpid(), SIGTERM);  // the file has been played
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    waitForStop(seconds);
    done.store(true);
    // The thread uses feeder, ring and player, which are locals of main, so it must have ended
    // before main returns.
    if (feederThread.joinable()) feederThread.join();
    // Read before the device is stopped, because the counters cover started I/O procedures.
    VeskAudioStreamStats stats = ownStreamStats(device);
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    std::printf("played cycles=%llu outputNotReady=%llu skipped=%llu underflows=%llu\n",
                (unsigned long long)stats.cycles, (unsigned long long)stats.outputNotReady,
                (unsigned long long)stats.skipped, (unsigned long long)player.underflows.load());
    return 0;
}
