#pragma once

#include <string>

// The module descriptor text: every module's parameters (range, default, unit, danger) and metrics,
// two-space indented with one line per parameter and metric entry. Informative: nothing reads it.
std::string BuildVeskDspDescriptorJson();
