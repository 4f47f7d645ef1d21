/*
 * Derives cell centres from the boundary lines once, at construction, and then uses both lists to
 * turn a bounding box into index ranges by binary search.
 */
#include "kalvorn/subpixel/grid.h"

#include <algorithm>
#include <utility>

namespace kalvorn {

Grid::Grid(std::int64_t nx, std::int64_t ny, std::int64_t nz, std::vector<float> x, std::vector<float> y,
           std::vector<float> z)
    : Nx(nx), Ny(ny), Nz(nz), lines{std::move(x), std::move(y), std::move(z)} {
  build_axis_tables();
}

// Runs after lines and the cell counts are set, since it reads both. The ghost at index 0 gives
// centres as many entries as lines, so one index serves both lists.
void Grid::build_axis_tables() {
  for (int a = 0; a < 3; ++a) {
    const std::vector<float>& L = lines[a];
    const std::int64_t n = cell_count(a);
    std::vector<float>& C = centres[a];
    C.assign(n + 1, 0.0f);
    C[0] = static_cast<float>(static_cast<double>(L[0]) -
                              (static_cast<double>(L[n]) * 0.5 - static_cast<double>(L[n - 1]) * 0.5));
    for (std::int64_t h = 1; h <= n; ++h) {
      C[h] = static_cast<float>(static_cast<double>(L[h - 1]) * 0.5 + static_cast<double>(L[h]) * 0.5);
    }
  }
}

std::array<std::int64_t, 6> Grid::index_range(const BoundingBox& box) const {
  std::array<std::int64_t, 6> range{};
  for (int a = 0; a < 3; ++a) {
    const std::vector<float>& L = lines[a];
    const std::vector<float>& C = centres[a];
    const double lo_value = box.lower(a), hi_value = box.upper(a);
    std::int64_t lo = std::lower_bound(C.begin(), C.end(), lo_value,
                                       [](float c, double v) { return static_cast<double>(c) < v; }) -
                      C.begin();
    // Node lo - 1 lies above centre lo - 1 and may be in the box although that centre is not.
    if (lo >= 1 && static_cast<double>(L[lo - 1]) >= lo_value) --lo;
    const std::int64_t hi = std::upper_bound(C.begin(), C.end(), hi_value,
                                             [](double v, float c) { return v < static_cast<double>(c); }) -
                            C.begin();
    range[2 * a] = lo;
    range[2 * a + 1] = hi;
  }
  return range;
}

}  // namespace kalvorn
