/*
 * Fills per-frequency blocks of cell tensors for a range of grid cells, starting from the identity
 * and overwriting where the analysis finds something else. average_cells walks the painted box,
 * analyses each cell once and passes the result to the job, whose on_cell evaluates it at every
 * frequency. Blocks are indexed relative to x0, y0, z0 while the loops use global indexes. Cells
 * that on_cell skips keep their old contents, so blocks being reused need reset_to_identity over
 * the affected box first.
 */
#include "kalvorn/subpixel/tensor_averaging.h"

#include <algorithm>

#include "kalvorn/subpixel/conformal.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/loop_shape.h"
#include "kalvorn/subpixel/low_memory.h"

namespace kalvorn {

TensorAveragingJob::TensorAveragingJob(const std::vector<float>& frequencies_in, std::vector<FrequencyBlock>& blocks_in,
                                       const std::array<std::int64_t, 6>& cell_range, const SimulationSpec& spec_in,
                                       bool compute_mu_in, bool blocks_hold_identity)
    : spec(spec_in), compute_mu(compute_mu_in), frequencies(frequencies_in), blocks(blocks_in), x0(cell_range[0]),
      y0(cell_range[2]), z0(cell_range[4]) {
  blocks.resize(frequencies.size());
  for (FrequencyBlock& block : blocks) {
    block.nx = cell_range[1] - cell_range[0];
    block.ny = cell_range[3] - cell_range[2];
    block.nz = cell_range[5] - cell_range[4];
    const double cells = static_cast<double>(block.nx) * static_cast<double>(block.ny) * static_cast<double>(block.nz);
    warn_low_memory(cells, kCellTensorsBytes);
    const auto count = static_cast<std::size_t>(block.nx * block.ny * block.nz);
    // resize leaves existing elements alone, so it is enough only when they are all identity
    // already; assign overwrites everything.
    if (blocks_hold_identity) {
      block.cells.resize(count, CellTensors::identity());
    } else {
      block.cells.assign(count, CellTensors::identity());
    }
  }
}

std::array<std::int64_t, 6> averaged_cells(const StructureGrid& structure_grid, const std::array<std::int64_t, 6>& cells) {
  IndexBox box = painted_loop_box(structure_grid, false);
  for (int a = 0; a < 3; ++a) {
    box[2 * a] = std::max(box[2 * a], cells[2 * a]);
    box[2 * a + 1] = std::min(box[2 * a + 1], cells[2 * a + 1]);
    // Ranges are half-open. Painted 2..5 against requested 6..9 gives 6..5, which collapses to
    // 0..0 so that no axis is left inverted.
    if (box[2 * a] >= box[2 * a + 1]) box[2 * a] = box[2 * a + 1] = 0;
  }
  return box;
}

void reset_to_identity(std::vector<FrequencyBlock>& blocks, const std::array<std::int64_t, 6>& box, std::int64_t x0,
                       std::int64_t y0, std::int64_t z0) {
  // An axis emptied to 0..0 may lie below its origin: with z0 = 4 the fill below would start
  // before its row, so empty boxes must leave here.
  if (box[0] >= box[1] || box[2] >= box[3] || box[4] >= box[5]) return;
  for (FrequencyBlock& block : blocks) {
    for (std::int64_t i = box[0]; i < box[1]; ++i)
      for (std::int64_t j = box[2]; j < box[3]; ++j) {
        // z runs fastest, then y, then x. With ny = 4, nz = 5 and zero origins, the row for i = 1,
        // j = 2 starts at (1 * 4 + 2) * 5 = 30.
        const std::size_t row = static_cast<std::size_t>(((i - x0) * block.ny + (j - y0)) * block.nz);
        std::fill(block.cells.begin() + static_cast<std::ptrdiff_t>(row + static_cast<std::size_t>(box[4] - z0)),
                  block.cells.begin() + static_cast<std::ptrdiff_t>(row + static_cast<std::size_t>(box[5] - z0)),
                  CellTensors::identity());
      }
  }
}

namespace {

// Every component in the background alone: the tensors are the identity the
// blocks already hold.
bool all_background(const CellAnalysis& analysis) {
  for (int c = 0; c < 3; ++c) {
    const ComponentAnalysis& e = analysis.electric(c);
    // An edge factor alone can change the tensor of a background component, so it rules out the
    // shortcut too.
    if (e.medium_a != MEDIUM_BACKGROUND || e.medium_b != MEDIUM_EMPTY || e.fill_fraction != 0.0f ||
        e.edge_factor != 0.0f || analysis.magnetic(c).medium_a != MEDIUM_BACKGROUND) {
      return false;
    }
  }
  return true;
}

}  // namespace

void TensorAveragingJob::on_cell(std::int64_t i, std::int64_t j, std::int64_t k, CellAnalysis analysis) {
  if (all_background(analysis)) return;
  for (std::size_t f = 0; f < frequencies.size(); ++f) {
    FrequencyBlock& block = blocks[f];
    // There is no bounds check, so the cell must lie in the range given to the constructor.
    // Different cells map to different elements, which lets threads write without a lock.
    const std::size_t index = static_cast<std::size_t>(((i - x0) * block.ny + (j - y0)) * block.nz + (k - z0));
    block.cells[index] = evaluate_cell_tensors(analysis, spec, frequencies[f], static_cast<int>(i),
                                               static_cast<int>(j), static_cast<int>(k), compute_mu);
  }
}

int average_cells(const FillIntegratorSet& integrators, const std::int64_t& thread_count, const Grid& grid,
                  const SimulationSpec& spec, const StructureGrid& structure_grid, AveragingJob& job,
                  const ConformalBuffers& conformal, const std::array<std::int64_t, 6>* cells) {
  // Both coordinate sets are built once and shared by reference with every loop call.
  const std::array<std::vector<float>, 3> lines = grid.primal_coordinates();
  const std::array<std::vector<float>, 3> centres = grid.dual_coordinates();
  const IndexBox box = cells != nullptr ? averaged_cells(structure_grid, *cells) : painted_loop_box(structure_grid, false);
  // A count of zero or below also runs as a single thread.
  const bool fork = thread_count > 1;
  for_each_in_loop_shape(box, fork ? static_cast<int>(thread_count) : 1, fork,
                         [&](std::int64_t i, std::int64_t j, std::int64_t k) {
                           job.on_cell(i, j, k,
                                       analyse_cell(spec, integrators, structure_grid, lines, centres, conformal, i,
                                                    j, k));
                         });
  return 0;
}

}  // namespace kalvorn
