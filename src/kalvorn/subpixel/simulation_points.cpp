/*
 * Answers geometry queries for a point in a domain that may repeat along some axes and be cut off
 * by extrusion bounds. The period functions expect a point that wrap_periodic has already moved
 * into the base period; they ask the shape there, then again at shifted copies of the point.
 * Containment stops at the first hit, while the normal query keeps the nearest answer. The
 * extrusion functions are independent of this and share one tolerance test per bound.
 */
#include "kalvorn/subpixel/simulation_points.h"

#include <cmath>

#include "kalvorn/scene/geometry.h"

namespace kalvorn {

// Moves the point by at most one period per axis and returns the shift added. A point on the upper
// bound goes to the lower one: with bounds 0 and 2 and period 2, 2 becomes 0 with shift -2, and
// -0.5 becomes 1.5.
Vec3 wrap_periodic(const SimulationSpec& spec, Vec3& point) {
  Vec3 shift;
  const double tol = spec.domain_tolerance;
  for (int a = 0; a < 3; ++a) {
    if (!spec.periodic_boundary[a]) continue;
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

// Looks only at lower bounds, since wrapping leaves no point on an upper one. The count runs 1, 3,
// 7 for one, two or three such axes, which is why seven slots suffice.
int periodic_boundary_images(const SimulationSpec& spec, const Vec3& wrapped, Vec3 images[7]) {
  const double tol = spec.domain_tolerance;
  int count = 0;
  for (int a = 0; a < 3; ++a) {
    if (!spec.periodic_boundary[a] || std::fabs(wrapped[a] - spec.bounds[2 * a]) > tol) continue;
    // Every position found so far, once more one period up along a.
    const int before = count;
    Vec3 up = wrapped;
    up[a] += spec.periods[a];
    images[count++] = up;
    // Bounded by the count from before this axis, so images appended here are not shifted a second
    // time.
    for (int n = 0; n < before; ++n) {
      up = images[n];
      up[a] += spec.periods[a];
      images[count++] = up;
    }
  }
  return count;
}

bool contains_on_period(const SimulationSpec& spec, const Geometry& geometry, const Vec3& wrapped,
                        bool ignore_slice) {
  if (geometry.contains(wrapped, ignore_slice, length_tolerance(wrapped))) return true;
  Vec3 images[7];
  const int count = periodic_boundary_images(spec, wrapped, images);
  for (int n = 0; n < count; ++n) {
    // Images ignore the slice whatever the caller asked for.
    if (geometry.contains(images[n], true, length_tolerance(images[n]))) return true;
  }
  return false;
}

Vec3 normal_on_period(const SimulationSpec& spec, const Geometry& geometry, const Vec3& wrapped, bool in_plane,
                      double& distance, bool& unique) {
  // Saved first because the query below overwrites distance, and each later copy must start from
  // the caller's value.
  const double preset = distance;
  Vec3 normal = geometry.normal_at(wrapped, in_plane, length_tolerance(wrapped), distance, unique);
  nearer_on_period(spec, geometry, wrapped, in_plane, preset, normal, distance, unique);
  return normal;
}

void nearer_on_period(const SimulationSpec& spec, const Geometry& geometry, const Vec3& wrapped, bool in_plane,
                      double preset, Vec3& normal, double& distance, bool& unique) {
  const auto consider = [&](const Vec3& position) {
    double other = preset;
    bool other_unique = true;
    const Vec3 candidate = geometry.normal_at(position, in_plane, length_tolerance(position), other, other_unique);
    // Strict, so on a tie the earlier normal and its unique flag stay.
    if (other < distance) {
      normal = candidate;
      distance = other;
      unique = other_unique;
    }
  };
  Vec3 images[7];
  const int count = periodic_boundary_images(spec, wrapped, images);
  for (int n = 0; n < count; ++n) consider(images[n]);

  // Near a bound the copy of the shape one period away can be nearer than
  // the shape itself: the ghost centre below the first line is wrapped to
  // the top of the period, while the rest of its stencil stays at the
  // bottom, next to the copy. Every copy whose box lies nearer than the
  // answer so far (by more than the tolerance) is asked; the boundary
  // images above are skipped.
  int periodic[3];
  int axes = 0;
  bool on_boundary[3] = {};
  for (int a = 0; a < 3; ++a) {
    if (!spec.periodic_boundary[a]) continue;
    periodic[axes++] = a;
    on_boundary[a] = std::fabs(wrapped[a] - spec.bounds[2 * a]) <= spec.domain_tolerance;
  }
  if (axes == 0) return;
  const BoundingBox& box = geometry.cached_bounding_box();
  const Vec3 lo{box.xmin, box.ymin, box.zmin}, hi{box.xmax, box.ymax, box.zmax};
  int copies = 1;
  for (int n = 0; n < axes; ++n) copies *= 3;
  // The base-3 digits of code give the step per periodic axis; code 0 is the point itself, already
  // asked. With two axes, code 5 has digits 2 and 1: one period down the first, one up the second.
  for (int code = 1; code < copies; ++code) {
    Vec3 position = wrapped;
    bool boundary_image = true;
    for (int n = 0, rest = code; n < axes; ++n, rest /= 3) {
      const int a = periodic[n];
      const int step = rest % 3 == 2 ? -1 : rest % 3;  // 0, +1, -1 periods
      position[a] += step * spec.periods[a];
      boundary_image = boundary_image && (step == 0 || (step == 1 && on_boundary[a]));
    }
    if (boundary_image) continue;
    const double reach = std::sqrt(box_distance_squared(position, lo, hi)) + length_tolerance(position);
    if (reach < distance) consider(position);
  }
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

// A point within the tolerance stays put; one beyond it lands on the bound itself. With lower
// bound 1 and tolerance 0.01, 0.995 is kept and 0.98 becomes 1.
void clamp_to_extrusion_bounds(const SimulationSpec& spec, Vec3& point) {
  const ExtrusionBounds& bounds = spec.extrusion_bounds;
  for (int a = 0; a < 3; ++a) {
    const int lo = 2 * a, hi = 2 * a + 1;
    if (bounds.apply[lo] && point[a] < bounds.bound[lo] - bounds.tol[lo]) point[a] = bounds.bound[lo];
    if (bounds.apply[hi] && point[a] > bounds.bound[hi] + bounds.tol[hi]) point[a] = bounds.bound[hi];
  }
}

// Needs the point before clamping, as a clamped one no longer counts as outside. With only z
// outside, (0.6, 0, 0.8) becomes (1, 0, 0).
Vec3 mask_clipped_normal(const SimulationSpec& spec, const Vec3& normal, const Vec3& point) {
  const std::array<bool, 3> outside = outside_axes(spec.extrusion_bounds, point);
  Vec3 masked = normal;
  for (int a = 0; a < 3; ++a) {
    if (outside[a]) masked[a] = 0.0;
  }
  return normalized(masked);
}

}  // namespace kalvorn
