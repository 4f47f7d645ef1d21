// The point helpers that every pass of the engine applies to a query point:
// the periodic wrap into the simulation domain and the extrusion-bound
// clamps.
#pragma once

#include <array>
#include <cstdint>

#include "kalvorn/scene/math.h"
#include "kalvorn/scene/simulation_spec.h"

namespace kalvorn {

class Geometry;

// The medium id that structure number `structure` (-1: none) presents to
// field component `axis`: background for none, PEC for a PEC structure or
// a medium that is PEC on that axis, else the structure's medium id.
// Inline: the passes call it for every stencil point.
inline std::uint16_t component_medium(const SimulationSpec& spec, std::int32_t structure, int axis) {
  if (structure < 0) return MEDIUM_BACKGROUND;
  const std::uint16_t id = static_cast<std::uint16_t>(spec.structures[static_cast<std::size_t>(structure)]->medium);
  if (id < MEDIUM_BACKGROUND && spec.media[id]->kind[axis] == MediumKind::PEC) return MEDIUM_PEC;
  return id;
}

// On each periodic axis, moves a point at or above the upper bound (less the
// domain tolerance) down by one period, or one below the lower bound (less
// the tolerance) up by one; returns the shift applied. A point further out
// stays outside.
Vec3 wrap_periodic(const SimulationSpec& spec, Vec3& point);

// A wrapped point within the domain tolerance of the lower bound of a
// periodic axis lies on the periodic boundary, which is also the upper
// bound: writes its other positions (one period up on every combination of
// such axes) and returns their number, 0 to 7.
int periodic_boundary_images(const SimulationSpec& spec, const Vec3& wrapped, Vec3 images[7]);

// Geometry::contains at a wrapped point, or at any of its periodic boundary
// images (tested in full, the prepared slice being that of the point).
bool contains_on_period(const SimulationSpec& spec, const Geometry& geometry, const Vec3& wrapped,
                        bool ignore_slice);

// Geometry::normal_at at a wrapped point with the length tolerance, for the
// periodic scene: of the point's positions one period apart (its periodic
// boundary images, and the point moved by a period where the shape's copy
// can be nearer), the one nearest to the surface (smallest signed distance)
// decides, so the plane does not depend on which side of the period the
// point was taken from.
Vec3 normal_on_period(const SimulationSpec& spec, const Geometry& geometry, const Vec3& wrapped, bool in_plane,
                      double& distance, bool& unique);

// The rest of normal_on_period once the wrapped point itself has answered
// (normal, distance, unique; `preset` being the distance it was asked
// with): the point's other positions one period apart replace the answer
// where they lie nearer to the surface.
void nearer_on_period(const SimulationSpec& spec, const Geometry& geometry, const Vec3& wrapped, bool in_plane,
                      double preset, Vec3& normal, double& distance, bool& unique);

// Per axis: the point lies beyond an applied extrusion bound by more than its
// tolerance.
std::array<bool, 3> outside_axes(const ExtrusionBounds& bounds, const Vec3& point);

// Moves a point that lies beyond an applied bound (by more than its
// tolerance) onto the bound, x, then y, then z.
void clamp_to_extrusion_bounds(const SimulationSpec& spec, Vec3& point);

// The normal without the components of the axes on which `point` lies
// beyond an applied bound, renormalised in every case.
Vec3 mask_clipped_normal(const SimulationSpec& spec, const Vec3& normal, const Vec3& point);

}  // namespace kalvorn
