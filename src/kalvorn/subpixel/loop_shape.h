// The loop shape of the engine's parallel passes over cells or nodes: the
// axis with the most indexes (ties go to the later axis, z before y before
// x) and the next axis in cyclic order form one collapsed OpenMP loop with
// dynamic schedule and chunk 1; the third axis is walked serially,
// ascending, inside each iteration. Each iteration writes only its own cells
// or nodes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "kalvorn/subpixel/guard.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {

// A box of global indexes: lo_x, hi_x, lo_y, hi_y, lo_z, hi_z, half-open.
using IndexBox = std::array<std::int64_t, 6>;

struct LoopOrder {
  int outer;   // the axis with the most indexes
  int middle;  // the next axis in cyclic order, collapsed with the outer one
  int inner;   // walked serially inside each iteration
};

inline LoopOrder loop_order(const IndexBox& box) {
  int outer = 2;
  std::int64_t most = std::max<std::int64_t>(box[5] - box[4], 0);
  for (int a = 1; a >= 0; --a) {
    const std::int64_t n = std::max<std::int64_t>(box[2 * a + 1] - box[2 * a], 0);
    if (n > most) {
      most = n;
      outer = a;
    }
  }
  return {outer, (outer + 1) % 3, (outer + 2) % 3};
}

// The part of the subdomain that painting reached: per axis [max(first,
// extent lo), min(last, extent hi)), compared unsigned, with `last` the
// subdomain's end (cells) or one past it (nodes). An empty axis comes out as
// [0, 0).
inline IndexBox painted_loop_box(const StructureGrid& structure_grid, bool nodes) {
  IndexBox box{};
  for (int a = 0; a < 3; ++a) {
    const std::uint64_t first = static_cast<std::uint64_t>(structure_grid.cell_range()[2 * a]);
    const std::uint64_t last = static_cast<std::uint64_t>(structure_grid.cell_range()[2 * a + 1]) + (nodes ? 1u : 0u);
    const std::uint64_t lo = std::max(first, structure_grid.extent()[2 * a]);
    const std::uint64_t hi = std::min(last, structure_grid.extent()[2 * a + 1]);
    if (lo < hi) {
      box[2 * a] = static_cast<std::int64_t>(lo);
      box[2 * a + 1] = static_cast<std::int64_t>(hi);
    }
  }
  return box;
}

// Calls body(i, j, k) for every index triple of the box in the loop shape,
// on a team of `threads` threads when `fork` is set and serialised on the
// calling thread otherwise. An exception inside ends the process through
// the internal error.
template <class Body>
void for_each_in_loop_shape(const IndexBox& box, int threads, bool fork, Body&& body) {
  const LoopOrder order = loop_order(box);
  const std::int64_t lo0 = box[2 * order.outer], hi0 = box[2 * order.outer + 1];
  const std::int64_t lo1 = box[2 * order.middle], hi1 = box[2 * order.middle + 1];
  const std::int64_t lo2 = box[2 * order.inner], hi2 = box[2 * order.inner + 1];
#pragma omp parallel for collapse(2) schedule(dynamic, 1) num_threads(threads) if (fork)
  for (std::int64_t p = lo0; p < hi0; ++p) {
    for (std::int64_t q = lo1; q < hi1; ++q) {
      run_guarded([&] {
        std::int64_t index[3];
        index[order.outer] = p;
        index[order.middle] = q;
        for (std::int64_t r = lo2; r < hi2; ++r) {
          index[order.inner] = r;
          body(index[0], index[1], index[2]);
        }
      });
    }
  }
}

}  // namespace kalvorn
