// Stencil fill kernels: for a field position next to a material interface,
// the share of the region around it that belongs to the reference
// structure's medium, and the interface normal. The kernel picks analytic or
// sampled quadrature from the job's subpixel_scheme and from how regular the
// interface looks, fills the stencil samples from the reference geometry and
// runs the matching fill integrator.
//
// | N  | integrator           | result      | callers                                   |
// | 3  | LineFillIntegrator   | share       | contour-path edges; conformal face sides  |
// | 5  | AreaFillIntegrator   | FillResult  | 2-D materials                             |
// | 9  | FaceFillIntegrator   | share       | conformal cell faces                      |
// | 11 | VolumeFillIntegrator | FillResult  | volumetric components                     |
#pragma once

#include <cstdint>

#include "kalvorn/subpixel/fill_integrators.h"

namespace kalvorn {

class Geometry;
struct FillIntegratorSet;

// The normal spread limit that every caller passes.
constexpr double kNormalSpreadLimit = 0.1;

// Builds the stencil's pair lists from the points whose medium is not
// 0xFFFF, ascending by structure (then medium); padded to N entries with the
// last pair. With exactly two distinct structures both lists hold only the
// top pair. Returns true when there are more than two distinct structures.
template <int N>
bool collect_stencil_pairs(const std::int32_t* structures, const std::uint16_t* media,
                           std::int32_t* pair_structures, std::uint16_t* pair_media);

// `reference` is a point owned by the reference structure, the stencil's top
// structure, whose geometry is `reference_geometry`. `positions` are the
// points as they are, `query_positions` the same points clamped to the
// extrusion bounds and wrapped into the periodic domain. The first
// N - untested_tail points take part in the normal-consistency test. For 3
// and 9 points the normal of the result is zero. `force_sampled` samples
// whatever the scheme.
template <int N>
FillResult stencil_fill_fraction(const FillIntegrator& integrator, const SimulationSpec& spec,
                                 const FillIntegratorSet& integrators, const std::int32_t* structures,
                                 int reference, const std::uint16_t* media, int axis,
                                 const Geometry& reference_geometry, const Vec3* positions,
                                 const Vec3* query_positions, double spread_limit, unsigned untested_tail,
                                 bool in_plane_sense, StencilSample* samples, bool force_sampled = false);

// Both are instantiated for N = 3, 5, 9 and 11.

}  // namespace kalvorn
