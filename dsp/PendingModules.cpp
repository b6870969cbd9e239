// Modules not built yet: creating them answers null until their sources land.
#include "PluginProcessor.h"

#define VESK_PENDING_MODULE(name) \
    std::unique_ptr<PluginProcessor> name(const nlohmann::json&, int, int) { return nullptr; }

