// Modules not built yet: creating them answers null until their sources land.
#include "PluginProcessor.h"

#define VESK_PENDING_MODULE(name) \
    std::unique_ptr<PluginProcessor> name(const nlohmann::json&, int, int) { return nullptr; }

VESK_PENDING_MODULE(MakeDePopperPlugin)
VESK_PENDING_MODULE(MakeDeEsserPlugin)
VESK_PENDING_MODULE(MakeNoiseGatePlugin)
VESK_PENDING_MODULE(MakeAutoGainPlugin)
VESK_PENDING_MODULE(MakeCompressorPlugin)
VESK_PENDING_MODULE(MakeReverbCompressorPlugin)
VESK_PENDING_MODULE(MakeIrReverbPlugin)
VESK_PENDING_MODULE(MakeLimiterPlugin)
VESK_PENDING_MODULE(MakeRnNoisePlugin)
VESK_PENDING_MODULE(MakeEqChainPlugin)
