/*
 * Fits query points and normals to the simulation domain axis by axis, using limits held in the
 * spec. Wrapping and clamping change the caller's point in place. Masking needs the point as it
 * was before clamping, because a clamped one no longer counts as outside.
 */
#include "kalvorn/subpixel/spec_points.h"

namespace kalvorn {

Vec3 wrap_periodic(const SimulationSpec& spec, Vec3& point) {
  Vec3 shift;
  const double tol = spec.domain_tolerance;
  for (int a = 0; a < 3; ++a) {
    if (!spec.periodic_boundary[a]) continue;
    // With bounds -1 and 1, period 2 and tolerance 0.001, a point at 1 moves to -1 and one at -1
    // stays, so both faces share one query point.
    if (point[a] >= spec.bounds[2 * a + 1] - tol) {
      point[a] -= spec.periods[a];
      shift[a] = -spec.periods[a];
    } else if (point[a] < spec.bounds[2 * a] - tol) {
      point[a] += spec.periods[a];
      shift[a] = spec.periods[a];
    }
  }
  return shift;
}

std::array<bool, 3> outside_axes(const ExtrusionBounds& bounds, const Vec3& point) {
  std::array<bool, 3> outside{};
  for (int a = 0; a < 3; ++a) {
    const int lo = 2 * a, hi = 2 * a + 1;
    outside[a] = (bounds.apply[lo] && point[a] < bounds.bound[lo] - bounds.tol[lo]) ||
                 (bounds.apply[hi] && point[a] > bounds.bound[hi] + bounds.tol[hi]);
  }
  return outside;
}

void clamp_to_extrusion_bounds(const SimulationSpec& spec, Vec3& point) {
  const ExtrusionBounds& bounds = spec.extrusion_bounds;
  for (int a = 0; a < 3; ++a) {
    const int lo = 2 * a, hi = 2 * a + 1;
    if (bounds.apply[lo] && point[a] < bounds.bound[lo] - bounds.tol[lo]) point[a] = bounds.bound[lo];
    if (bounds.apply[hi] && point[a] > bounds.bound[hi] + bounds.tol[hi]) point[a] = bounds.bound[hi];
  }
}

Vec3 mask_clipped_normal(const SimulationSpec& spec, const Vec3& normal, const Vec3& point) {
  const std::array<bool, 3> outside = outside_axes(spec.extrusion_bounds, point);
  Vec3 masked = normal;
  for (int a = 0; a < 3; ++a) {
    // Clamping makes the geometry constant along an axis beyond its bound, so the normal has no
    // component there.
    if (outside[a]) masked[a] = 0.0;
  }
  return normalized(masked);
}

}  // namespace kalvorn
