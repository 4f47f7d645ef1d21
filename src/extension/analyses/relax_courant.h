// Relaxed Courant factor of a non-uniform grid: how much the time step may
// grow when the narrowest cells of one axis are stepped separately.
#pragma once

#include <array>
#include <vector>

namespace extras {

// Cell boundaries of one axis (N+1 values, N cells), in the caller's order.
using AxisBoundaries = std::vector<double>;

struct AxisCourantResult {
  double threshold;   // 0: nothing set apart, -1: whole axis, > 0: cells below it
  double factor;      // ratio of time steps
  double efficiency;  // factor divided by the cost of stepping twice
};

// Cells narrower than `threshold` (strictly), plus every run of fewer than
// three other cells that does not span the whole axis.
std::vector<bool> small_cell_mask(const AxisBoundaries& boundaries, double threshold);

// Best threshold of one axis given the smallest widths of the two other axes;
// `efficiency` receives its efficiency.
double find_subcycling_threshold(const AxisBoundaries& boundaries, double m_o1, double m_o2, double* efficiency);

AxisCourantResult axis_courant_factor(const std::array<AxisBoundaries, 3>& boundaries, int axis);

// Factor of the axis with the best efficiency above 1 among the allowed axes.
double relax_courant(const std::array<AxisBoundaries, 3>& boundaries, const std::array<bool, 3>& simple_bc);

}  // namespace extras
