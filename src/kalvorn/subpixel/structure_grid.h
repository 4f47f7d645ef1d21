// The structure grid of a subdomain: which structure owns every node and
// every cell centre, on a grid of doubled resolution. The later passes read
// the materials around a cell from it instead of querying geometry.
//
// Doubled index along an axis: d = 2 (h - lo) + p with lo the subdomain's
// first cell index, h a grid index and parity p: p = 0 is node h
// (lines[h]), p = 1 is centres[h], the centre of cell h - 1. So within one
// pair, index 2m + 1 (a centre) lies below index 2m (a node) in space.
// Painting covers h in [lo, hi + 1); the last two entries per axis stay -1.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kalvorn/scene/simulation_spec.h"

namespace kalvorn {

class Grid;

// The doubled index of grid index h, counted from the subdomain's first
// cell, with parity p (0 node h, 1 centres[h]).
constexpr std::int64_t doubled_index(std::int64_t h, int parity) { return 2 * h + parity; }

// Painting pass codes.
enum PaintPass : int {
  PAINT_ALL = 0,
  PAINT_WITHOUT_MODAL_PEC_FRAMES = 1,
  PAINT_MODAL_PEC_FRAMES = 2,
};

class StructureGrid {
 public:
  // Sizes, clears and paints the grid of the subdomain cell range (x0, x1,
  // y0, y1, z0, z1).
  void build(const std::array<std::int64_t, 6>& cell_range, const Grid& grid,
             const std::vector<std::shared_ptr<Structure>>& structures, const std::int64_t& thread_count,
             const SimulationSpec& spec, int pass);

  // Sets `size_`, warns on low memory, sizes `cells_` (entries -1). A grid
  // that is `clean_` keeps its storage and writes only entries it adds.
  void resize(std::int64_t sx, std::int64_t sy, std::int64_t sz);

  // Puts -1 back wherever painting can have written (the painted extent
  // within the subdomain), so that the next build skips the clearing and
  // reuses the storage.
  void clear_painted();

  // Paints every structure that the pass admits, in list order (a later one
  // overwrites), with its periodic images; grows `extent_`.
  void paint_structures(const Grid& grid, const std::vector<std::shared_ptr<Structure>>& structures,
                        const std::int64_t& thread_count, const SimulationSpec& spec, int pass);

  // Paints one periodic image of structure `number` over the index ranges
  // (lo_x, hi_x, lo_y, hi_y, lo_z, hi_z).
  void paint_structure(const Structure& structure, std::int32_t number, const std::array<std::int64_t, 6>& ranges,
                       const std::array<int, 3>& shift, const std::int64_t& thread_count, const Grid& grid,
                       const SimulationSpec& spec);

  std::size_t index(std::int64_t dx, std::int64_t dy, std::int64_t dz) const {
    return static_cast<std::size_t>((dx * size_[1] + dy) * size_[2] + dz);
  }
  std::int32_t at(std::int64_t dx, std::int64_t dy, std::int64_t dz) const { return cells_[index(dx, dy, dz)]; }

  const std::array<std::int64_t, 3>& size() const { return size_; }
  const std::vector<std::int32_t>& cells() const { return cells_; }
  const std::array<std::uint64_t, 6>& extent() const { return extent_; }
  const std::array<std::int64_t, 6>& cell_range() const { return cell_range_; }
  bool clean() const { return clean_; }

 private:
  // 2n + 4 entries per axis, n the subdomain's cell count along it.
  std::array<std::int64_t, 3> size_{};
  // Structure numbers (positions in SimulationSpec::structures), -1 for none.
  std::vector<std::int32_t> cells_;
  // Painted extent in grid index units: lo_x, hi_x, lo_y, hi_y, lo_z, hi_z;
  // empty (every lo above its hi) until something is painted.
  std::array<std::uint64_t, 6> extent_{};
  // The subdomain cell range of the last build.
  std::array<std::int64_t, 6> cell_range_{};
  // Every entry of `cells_` is -1 (set by clear_painted, cleared by painting).
  bool clean_ = false;
};

}  // namespace kalvorn
