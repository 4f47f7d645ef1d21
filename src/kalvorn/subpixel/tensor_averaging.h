// The averaging job of a subdomain: it owns the sizing of the subdomain's
// FrequencyBlock vector (one block per frequency, identity tensors in every
// cell) and receives the cells that the averaging pass reaches, and the pass
// itself: every painted cell analysed once and averaged at every frequency.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kalvorn/subpixel/cell_analysis.h"
#include "kalvorn/subpixel/cell_tensors.h"

namespace kalvorn {

class Grid;
class StructureGrid;
struct ConformalBuffers;
struct FillIntegratorSet;
struct SimulationSpec;

// A consumer of analysed cells. on_cell may run on several threads at once,
// each call for a different cell.
class AveragingJob {
 public:
  virtual ~AveragingJob() = default;
  virtual void on_cell(std::int64_t i, std::int64_t j, std::int64_t k, CellAnalysis analysis) = 0;
};

class TensorAveragingJob final : public AveragingJob {
 public:
  // Sizes `blocks` for the cell range (x0, x1, y0, y1, z0, z1), one memory
  // check per frequency. Blocks that already hold the identity in every
  // cell (`blocks_hold_identity`) keep their storage and only fill cells
  // they add.
  TensorAveragingJob(const std::vector<float>& frequencies, std::vector<FrequencyBlock>& blocks,
                     const std::array<std::int64_t, 6>& cell_range, const SimulationSpec& spec, bool compute_mu,
                     bool blocks_hold_identity = false);

  // Stores the tensors of global cell (i, j, k) for every frequency.
  void on_cell(std::int64_t i, std::int64_t j, std::int64_t k, CellAnalysis analysis) override;

  const SimulationSpec& spec;
  const bool compute_mu;
  const std::vector<float>& frequencies;
  std::vector<FrequencyBlock>& blocks;
  const std::int64_t x0, y0, z0;
};

// The cells that average_cells walks: the painted part of the structure
// grid within `cells` (global indexes; an empty box when they miss).
std::array<std::int64_t, 6> averaged_cells(const StructureGrid& structure_grid, const std::array<std::int64_t, 6>& cells);

// Puts the identity back into the cells of `box` (global indexes, within the
// blocks' cell range starting at x0, y0, z0) of every block.
void reset_to_identity(std::vector<FrequencyBlock>& blocks, const std::array<std::int64_t, 6>& box, std::int64_t x0,
                       std::int64_t y0, std::int64_t z0);

// Analyses every cell of the subdomain that painting reached and hands it to
// the job; the other cells keep what the job gave them. The loop runs in the
// shared shape of the parallel passes, on `thread_count` threads when that
// exceeds 1. `cells`, when given, limits the walk to those global cells
// (lo_x, hi_x, lo_y, hi_y, lo_z, hi_z), for a structure grid that covers
// more than the subdomain. Returns 0.
int average_cells(const FillIntegratorSet& integrators, const std::int64_t& thread_count, const Grid& grid,
                  const SimulationSpec& spec, const StructureGrid& structure_grid, AveragingJob& job,
                  const ConformalBuffers& conformal, const std::array<std::int64_t, 6>* cells = nullptr);

}  // namespace kalvorn
