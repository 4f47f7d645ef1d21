#include "kalvorn/subpixel/tensor_averaging.h"

#include "kalvorn/subpixel/low_memory.h"

namespace kalvorn {

TensorAveragingJob::TensorAveragingJob(const std::vector<float>& frequencies_in, std::vector<FrequencyBlock>& blocks_in,
                                       const std::array<std::int64_t, 6>& cell_range, const SimulationSpec& spec_in,
                                       bool compute_mu_in)
    : spec(spec_in), compute_mu(compute_mu_in), frequencies(frequencies_in), blocks(blocks_in), x0(cell_range[0]),
      y0(cell_range[2]), z0(cell_range[4]) {
  blocks.resize(frequencies.size());
  for (FrequencyBlock& block : blocks) {
    block.nx = cell_range[1] - cell_range[0];
    block.ny = cell_range[3] - cell_range[2];
    block.nz = cell_range[5] - cell_range[4];
    const double cells = static_cast<double>(block.nx) * static_cast<double>(block.ny) * static_cast<double>(block.nz);
    warn_low_memory(cells, kCellTensorsBytes);
    block.cells.assign(static_cast<std::size_t>(block.nx * block.ny * block.nz), CellTensors::identity());
  }
}

}  // namespace kalvorn
