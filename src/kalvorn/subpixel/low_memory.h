// The one rule of the engine's low-memory warning, run before every large
// buffer is sized.
#pragma once

#include <cstdint>

namespace kalvorn {

// Bytes per element of the engine's large buffers.
constexpr double kStructureGridEntryBytes = 4;  // one int32 per doubled-grid point
constexpr double kCellTensorsBytes = 144;       // one CellTensors per cell and frequency
constexpr double kCellCodesBytes = 12;          // three int32 face codes per cell
constexpr double kEdgeFlagsBytes = 12;          // twelve edge-flag bytes per cell
constexpr double kEdgeCodeBytes = 4;            // one EdgeCode per grid node

// Prints "Warning: getting close to exhausting RAM, may crash" to standard
// output when count x bytes x 1.5 exceeds the available physical memory.
// Never fails: the caller sizes its buffer either way.
void warn_low_memory(double count, double bytes_per_element);

// The comparison itself, given the available bytes.
bool memory_is_low(double count, double bytes_per_element, double available_bytes);

}  // namespace kalvorn
