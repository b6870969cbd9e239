#include "VeskAudioEngine.h"

namespace vesk {

VeskAudioEngine::VeskAudioEngine(MicTestTap* tap) : tap_(tap) {}

VeskAudioEngine::~VeskAudioEngine()
{
    stop();
}

bool VeskAudioEngine::start(const std::string& /*outputUid*/, const std::string& /*inputUid*/)
{
    if (running_.load())
        return true;
    // No capture path yet: the caller reports the failure and runs the control plane alone.
    return false;
}

void VeskAudioEngine::stop()
{
    running_.store(false);
}

double VeskAudioEngine::processDelayMs() const
{
    return 0.0;
}

}  // namespace vesk
