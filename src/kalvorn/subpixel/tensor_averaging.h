// The averaging job of a subdomain: it owns the sizing of the subdomain's
// FrequencyBlock vector (one block per frequency, identity tensors in every
// cell) and receives the cells that the averaging pass reaches.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kalvorn/subpixel/cell_tensors.h"

namespace kalvorn {

struct SimulationSpec;

class TensorAveragingJob {
 public:
  // Sizes `blocks` for the cell range (x0, x1, y0, y1, z0, z1), one memory
  // check per frequency.
  TensorAveragingJob(const std::vector<float>& frequencies, std::vector<FrequencyBlock>& blocks,
                     const std::array<std::int64_t, 6>& cell_range, const SimulationSpec& spec, bool compute_mu);

  const SimulationSpec& spec;
  const bool compute_mu;
  const std::vector<float>& frequencies;
  std::vector<FrequencyBlock>& blocks;
  const std::int64_t x0, y0, z0;
};

}  // namespace kalvorn
