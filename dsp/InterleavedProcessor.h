#pragma once

// A processing object that works in place on interleaved 32-bit float blocks
// (frame after frame, channel after channel inside a frame).
//
// processInterleaved runs on the audio thread: it may only do arithmetic on memory the object
// already owns. No allocation, no lock, no logging, no exception.
class InterleavedProcessor {
public:
    virtual ~InterleavedProcessor() = default;
    virtual void processInterleaved(float* interleaved, unsigned frames, unsigned channels) noexcept = 0;
};
