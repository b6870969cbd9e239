// vesk_audio_record: records a device's input through the HAL client library into float WAV files.
// The I/O procedure only copies each cycle into a ring; a writer thread writes the files and starts
// a new segment (PREFIX-1.wav, PREFIX-2.wav, ...) whenever the device's time line starts over,
// which is what a rate change does, taking the new rate for it.
#include "DeviceQuery.h"
#include "StreamStats.h"

#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vesk::audiotools;

namespace {

// Describes one cycle: where it begins on the device's time line and how many frames of its slot
// are filled.
struct Block {
    double sampleTime = 0;
    UInt32 frames = 0;
};

// Fixed-size cycles handed from the I/O procedure to the writer.
class BlockRing {
public:
    // All memory is taken here, one stretch of samplesPerBlock samples for each slot, so push
    // never allocates on the I/O thread.
    BlockRing(std::size_t slots, std::size_t samplesPerBlock)
        : headers_(slots), samples_(slots * samplesPerBlock), perBlock_(samplesPerBlock) {}

    // Producer side, called from the I/O procedure. A full ring refuses the new cycle rather than
    // overwriting an old one. The positions only ever grow and are reduced to a slot by the
    // remainder: with 1024 slots, write 1030 and read 6 differ by 1024, so the ring is full.
    bool push(double sampleTime, const float* data, UInt32 frames, UInt32 channels) noexcept {
        std::size_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == headers_.size()) return false;
        std::size_t slot = w % headers_.size();
        std::size_t n = std::min<std::size_t>(std::size_t(frames) * channels, perBlock_);
        std::memcpy(&samples_[slot * perBlock_], data, n * sizeof(float));
        // Holds the number of frames really copied, which is smaller than the cycle when that is
        // larger than a slot.
        headers_[slot] = {sampleTime, static_cast<UInt32>(n / channels)};
        // Published last, with release order, so that a reader who sees the new position also sees
        // the samples and the header.
        write_.store(w + 1, std::memory_order_release);
        return true;
    }
    // Consumer side. data receives the whole slot whatever the cycle's length, so only the first
    // block.frames frames of it are meaningful. Reusing the same vector avoids a new allocation
    // for each block.
    bool pop(Block& block, std::vector<float>& data) {
        std::size_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return false;
        std::size_t slot = r % headers_.size();
        block = headers_[slot];
        data.assign(samples_.begin() + slot * perBlock_, samples_.begin() + (slot + 1) * perBlock_);
        // Frees the slot only after both copies, since push may overwrite it from this moment.
        read_.store(r + 1, std::memory_order_release);
        return true;
    }

private:
    std::vector<Block> headers_;
    std::vector<float> samples_;
    std::size_t perBlock_;
    std::atomic<std::size_t> write_ {0};
    std::atomic<std::size_t> read_ {0};
};

// Shared by main, which sets it up and reads the totals, and the I/O procedure, which counts. The
// device, channels and ring must be set before the procedure is registered.
struct Recorder {
    AudioObjectID device = 0;
    UInt32 channels = 0;
    BlockRing* ring = nullptr;
    std::atomic<bool> accepting {true};  // cleared before the closing counters are read
    std::atomic<std::uint64_t> overflow {0};
    std::atomic<std::uint64_t> calls {0};
};

// Runs on the I/O thread, so it hands the samples to the ring and leaves all file work to the
// writer thread. calls goes up before any check, so it includes cycles that carried no input or
// came after recording had ended.
OSStatus recordProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                    AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->calls.fetch_add(1, std::memory_order_relaxed);
    if (in == nullptr || in->mNumberBuffers == 0 || in->mBuffers[0].mData == nullptr) return noErr;
    if (!r->accepting.load(std::memory_order_acquire)) return noErr;
    const AudioBuffer& b = in->mBuffers[0];
    // With 2 channels, 4096 bytes are 4096 / (4 * 2) = 512 frames.
    UInt32 frames = b.mDataByteSize / (sizeof(float) * r->channels);
    // A cycle that finds the ring full is lost and counted. Its absence shows in the stamps as a
    // jump in sample time.
    if (!r->ring->push(inTime->mSampleTime, static_cast<const float*>(b.mData), frames, r->channels))
        r->overflow.fetch_add(1, std::memory_order_relaxed);
    return noErr;
}

// Writes blocks to numbered files and decides where one ends and the next begins. It has no lock:
// the writer thread uses it while recording, and main only after joining that thread.
class SegmentWriter {
public:
    SegmentWriter(std::string prefix, bool stamps, UInt32 channels, AudioObjectID device)
        : prefix_(std::move(prefix)), stamps_(stamps), channels_(channels), device_(device) {}
    ~SegmentWriter() { closeSegment(); }
    // May be followed by the destructor, since closing does nothing when no file is open. Calling
    // it by hand puts the last segment's line before the totals.
    void finish() { closeSegment(); }

    // Only a time earlier than expected opens a new file. If nextTime_ is 1024, a block at 0
    // starts a new segment, while a block at 1536 goes on in the same file and the missing 512
    // frames are not filled in. False means that the new file could not be opened.
    bool write(const Block& block, const std::vector<float>& data) {
        // The time line starts over after a rate change: a new file at the new rate.
        if (file_ == nullptr || block.sampleTime < nextTime_) {
            closeSegment();
            if (!openSegment()) return false;
        }
        sf_writef_float(file_, data.data(), block.frames);
        if (stampFile_ != nullptr) std::fprintf(stampFile_, "%.0f %u\n", block.sampleTime, block.frames);
        nextTime_ = block.sampleTime + block.frames;
        frames_ += block.frames;
        totalFrames_ += block.frames;
        return true;
    }
    std::uint64_t totalFrames() const { return totalFrames_; }
    int segments() const { return index_; }

private:
    // Asks for the rate anew each time, since a change of rate is what normally brings a new
    // segment. If the device gives none, 48000 is put in the header.
    bool openSegment() {
        double rate = nominalRate(device_);
        if (rate <= 0) rate = 48000;
        path_ = prefix_ + "-" + std::to_string(index_) + ".wav";
        SF_INFO info {};
        info.samplerate = static_cast<int>(rate);
        info.channels = static_cast<int>(channels_);
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
        if (file_ == nullptr) {
            std::fprintf(stderr, "vesk_audio_record: cannot write %s: %s\n", path_.c_str(), sf_strerror(nullptr));
            return false;
        }
        // A stamp file that cannot be opened does not stop the recording: stampFile_ stays null
        // and write skips the stamps.
        if (stamps_) stampFile_ = std::fopen((prefix_ + "-" + std::to_string(index_) + ".stamps").c_str(), "w");
        rate_ = rate;
        frames_ = 0;
        // Advanced only after a successful open and after both names are built, so the .wav and
        // .stamps files share a number and index_ equals the count of segments made.
        ++index_;
        return true;
    }
    void closeSegment() {
        if (file_ == nullptr) return;
        // Closing brings the lengths in the WAV header up to date, so it comes before the line
        // that reports the segment.
        sf_close(file_);
        file_ = nullptr;
        if (stampFile_ != nullptr) std::fclose(stampFile_);
        stampFile_ = nullptr;
        std::printf("segment %s rate=%.0f frames=%llu\n", path_.c_str(), rate_, (unsigned long long)frames_);
    }

    std::string prefix_;
    bool stamps_;
    UInt32 channels_;
    AudioObjectID device_;
    SNDFILE* file_ = nullptr;
    FILE* stampFile_ = nullptr;
    std::string path_;
    double rate_ = 0;
    // Sample time just past the last block written, where the next one is expected to begin.
    double nextTime_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t totalFrames_ = 0;
    int index_ = 0;
};

int usage() {
    std::fprintf(stderr, "usage: vesk_audio_record --out PREFIX [--device UID] [--seconds S] [--stamps]\n"
                         "  writes PREFIX-0.wav (and PREFIX-1.wav ... after rate changes); --stamps also writes\n"
                         "  PREFIX-N.stamps with the input sample time and frame count of every cycle, and\n"
                         "  PREFIX.events with the cycles the server counted as xruns for this stream\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::string prefix;
    std::string uid;
    double seconds = 0;
    bool stamps = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) prefix = argv[++i];
        else if (arg == "--device" && i + 1 < argc) uid = argv[++i];
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (arg == "--stamps") stamps = true;
        else return usage();
    }
    if (prefix.empty()) return usage();
    blockStopSignals();
    if (const OSStatus reached = reachServer(); reached != noErr) {
        std::fprintf(stderr, "vesk_audio_record: %s\n", statusText(reached).c_str());
        return 1;
    }

    AudioObjectID device = uid.empty() ? defaultInputDevice() : findDevice(uid);
    if (device == kAudioObjectUnknown) {
        std::fprintf(stderr, "vesk_audio_record: no such input device\n");
        return 1;
    }
    UInt32 channels = channelCount(device, kAudioObjectPropertyScopeInput);
    // Frames per cycle, which sets the size of each ring slot.
    UInt32 frames = bufferFrameSize(device);
    if (channels == 0 || frames == 0) {
        std::fprintf(stderr, "vesk_audio_record: the device has no input\n");
        return 1;
    }

    // Holds 1024 cycles. With 512 frames per cycle at 48000 Hz that is about 10.9 seconds in which
    // the disk may fall behind.
    BlockRing ring(1024, std::size_t(frames) * channels);
    Recorder recorder;
    recorder.device = device;
    recorder.channels = channels;
    recorder.ring = &ring;
    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(device, recordProc, &recorder, &proc);
    if (status == noErr) status = AudioDeviceStart(device, proc);
    if (status != noErr) {
        std::fprintf(stderr, "vesk_audio_record: cannot start the device: %s\n", statusText(status).c_str());
        return 1;
    }
    std::printf("recording device %u: %u channels, %u frames per cycle\n", device, channels, frames);
    std::fflush(stdout);

    std::atomic<bool> stopping {false};
    SegmentWriter writer(prefix, stamps, channels, device);
    // A plain bool is enough: only the writer thread touches it while running, and main reads it
    // after the join.
    bool writeFailed = false;
    std::thread writerThread([&] {
        Block block;
        std::vector<float> data;
        for (;;) {
            bool any = false;
            while (ring.pop(block, data)) {
                any = true;
                // After a failure the loop goes on taking blocks without writing them, so the ring
                // does not fill up and report overflows that have another cause.
                if (!writeFailed && !writer.write(block, data)) writeFailed = true;
            }
            if (!any) {
                // Looked at only when a pass found nothing, so a backlog is written out before the
                // thread ends.
                if (stopping.load()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });

    waitForStop(seconds);
    // The recording ends here, so that the counters below cover exactly what was recorded.
    recorder.accepting.store(false, std::memory_order_release);
    // Taken while the I/O procedure is still started, because the counters cover started
    // procedures only. The events below are read before the stop as well.
    VeskAudioStreamStats stats = ownStreamStats(device);
    if (stamps) {
        if (FILE* f = std::fopen((prefix + ".events").c_str(), "w")) {
            for (const auto& e : ownStreamEvents(device))
                std::fprintf(f, "%llu %u %u\n", (unsigned long long)e.cycle, e.epoch, e.kind);
            std::fclose(f);
        }
    }
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    // The order matters: the device is stopped first so that no more cycles arrive, then the
    // thread drains the ring and ends, and only then may main touch writer.
    stopping.store(true);
    writerThread.join();
    writer.finish();
    std::printf("recorded frames=%llu segments=%d calls=%llu overflow=%llu skipped=%llu torn=%llu outputNotReady=%llu\n",
                (unsigned long long)writer.totalFrames(), writer.segments(), (unsigned long long)recorder.calls.load(),
                (unsigned long long)recorder.overflow.load(), (unsigned long long)stats.skipped,
                (unsigned long long)stats.torn, (unsigned long long)stats.outputNotReady);
    // A file that could not be opened makes the exit code 1, though the totals are printed all the
    // same.
    return writeFailed ? 1 : 0;
}
