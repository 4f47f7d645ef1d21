// The job's grid: per axis the cell boundary lines read from the input file
// and the cell centres derived from them. Built once and read-only: the
// centres stay those of the lines.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kalvorn/scene/math.h"

namespace kalvorn {

class Grid {
 public:
  // Each list holds N + 1 strictly increasing lines, N >= 1.
  Grid(std::int64_t nx, std::int64_t ny, std::int64_t nz, std::vector<float> x, std::vector<float> y,
       std::vector<float> z);

  std::int64_t cell_count(int axis) const { return axis == 0 ? Nx : (axis == 1 ? Ny : Nz); }

  // Copies of lines (x, y, z) and of centres (x, y, z).
  std::array<std::vector<float>, 3> primal_coordinates() const { return lines; }
  std::array<std::vector<float>, 3> dual_coordinates() const { return centres; }

  // Per axis the half-open range [lo, hi) of indexes h whose node lines[h]
  // or centre centres[h] can lie in the box: lo_x, hi_x, lo_y, hi_y, lo_z,
  // hi_z, each in 0 .. N + 1.
  std::array<std::int64_t, 6> index_range(const BoundingBox& box) const;

  const std::int64_t Nx, Ny, Nz;
  // Node h lies at lines[a][h].
  const std::array<std::vector<float>, 3> lines;
  // centres[a][h] is the centre of cell h - 1; centres[a][0] is a ghost half
  // a last cell below the first line. So centres[a][h] < lines[a][h].
  const std::array<std::vector<float>, 3> centres;
};

}  // namespace kalvorn
