#include "kalvorn/subpixel/grid.h"

#include <algorithm>
#include <utility>

namespace kalvorn {
namespace {

// The centres of the n cells along one axis, after a ghost centre half a
// last cell below the first line.
std::vector<float> centres_of(const std::vector<float>& L, std::int64_t n) {
  std::vector<float> C(static_cast<std::size_t>(n + 1), 0.0f);
  C[0] = static_cast<float>(static_cast<double>(L[0]) -
                            (static_cast<double>(L[n]) * 0.5 - static_cast<double>(L[n - 1]) * 0.5));
  for (std::int64_t h = 1; h <= n; ++h) {
    C[h] = static_cast<float>(static_cast<double>(L[h - 1]) * 0.5 + static_cast<double>(L[h]) * 0.5);
  }
  return C;
}

}  // namespace

Grid::Grid(std::int64_t nx, std::int64_t ny, std::int64_t nz, std::vector<float> x, std::vector<float> y,
           std::vector<float> z)
    : Nx(nx),
      Ny(ny),
      Nz(nz),
      lines{std::move(x), std::move(y), std::move(z)},
      centres{centres_of(lines[0], nx), centres_of(lines[1], ny), centres_of(lines[2], nz)} {}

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
