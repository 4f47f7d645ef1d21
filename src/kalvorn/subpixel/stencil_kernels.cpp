/*
 * Turns a stencil of N points into the samples and pair lists a fill integrator needs, then
 * returns that integrator's result. stencil_fill_fraction first decides between analytic and
 * sampled quadrature, calling collect_stencil_pairs on the paths that need the pair lists. Planes
 * computed while deciding are kept, and a second loop completes the remaining samples. Both loops
 * go through fill_plane and share one PlaneHints, so operand hints are looked up at most once per
 * stencil.
 */
#include "kalvorn/subpixel/stencil_kernels.h"

#include <algorithm>
#include <utility>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/group.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/simulation_points.h"

namespace kalvorn {
namespace {

// A clip reference geometry's operand hints over the stencil's query
// points, found at the first plane asked.
struct PlaneHints {
  // Null when the reference geometry is not a ClipOperation; the hints are then never asked for
  // and valid stays false.
  const ClipOperation* clip = nullptr;
  const Vec3* query_positions = nullptr;
  int count = 0;
  bool asked = false;
  bool valid = false;
  OperandHints operands;
};

// The reference geometry's plane at one stencil point: normal and signed
// distance at the query position, without the components of the axes on
// which the point lies beyond an applied extrusion bound.
void fill_plane(const SimulationSpec& spec, const Geometry& geometry, bool in_plane, const Vec3& position,
                const Vec3& query, StencilSample& sample, bool& unique, PlaneHints& hints) {
  double distance = 1.0;
  unique = true;
  if (hints.clip != nullptr && !hints.asked) {
    hints.asked = true;
    hints.valid = clip_hints_at(spec, *hints.clip, hints.query_positions, hints.count, hints.operands);
  }
  // A point the hints hold for has no periodic boundary images (no ball is
  // told near a periodic boundary), but a copy of the clip one period away
  // may still lie nearer.
  Vec3 normal;
  if (hints.valid) {
    // normal_at_hinted may overwrite distance, and nearer_on_period needs the value the point was
    // asked with, so it is saved first.
    const double preset = distance;
    normal = hints.clip->normal_at_hinted(query, in_plane, length_tolerance(query), distance, unique, hints.operands);
    nearer_on_period(spec, geometry, query, in_plane, preset, normal, distance, unique);
  } else {
    normal = normal_on_period(spec, geometry, query, in_plane, distance, unique);
  }
  // Tests the point as it is, not the query: the query is already clamped onto the bounds and
  // would not show as outside.
  const std::array<bool, 3> outside = outside_axes(spec.extrusion_bounds, position);
  if (outside[0] || outside[1] || outside[2]) normal = mask_clipped_normal(spec, normal, position);
  sample.normal = normal;
  sample.signed_distance = distance;
}

}  // namespace

template <int N>
bool collect_stencil_pairs(const std::int32_t* structures, const std::uint16_t* media, std::int32_t* pair_structures,
                           std::uint16_t* pair_media) {
  std::pair<std::int32_t, std::uint16_t> pairs[N];
  int n = 0;
  for (int k = 0; k < N; ++k) {
    if (media[k] != MEDIUM_EMPTY) pairs[n++] = {structures[k], media[k]};
  }
  // The padding below reads pairs[n - 1], so at least one point must have a medium.
  if (n == 0) internal_error();
  // Insertion sort: at most 11 entries.
  for (int i = 1; i < n; ++i) {
    const auto pair = pairs[i];
    int j = i;
    for (; j > 0 && pair < pairs[j - 1]; --j) pairs[j] = pairs[j - 1];
    pairs[j] = pair;
  }
  int distinct = 0;
  for (int i = 0; i < n; ++i) {
    // Counts structures, not pairs: after sorting, equal structures are adjacent, and one
    // structure with two media counts once.
    if (i == 0 || pairs[i].first != pairs[i - 1].first) ++distinct;
  }
  // With two structures the search only asks whether a point lies in the top one.
  const int copied = distinct == 2 ? 0 : n;
  // For N = 3, structures {0, 2, 2} with media {1, 3, 3} have two distinct structures, so all
  // three entries become (2, 3). Structures {0, 1, 2} are copied in order and give true.
  for (int i = 0; i < N; ++i) {
    const auto& pair = i < copied ? pairs[i] : pairs[n - 1];
    pair_structures[i] = pair.first;
    pair_media[i] = pair.second;
  }
  return distinct > 2;
}

template <int N>
FillResult stencil_fill_fraction(const FillIntegrator& integrator, const SimulationSpec& spec,
                                 const FillIntegratorSet& integrators, const std::int32_t* structures,
                                 int reference, const std::uint16_t* media, int axis,
                                 const Geometry& reference_geometry, const Vec3* positions,
                                 const Vec3* query_positions, double spread_limit, unsigned untested_tail,
                                 bool in_plane_sense, StencilSample* samples, bool force_sampled) {
  // These stay zero unless a branch below calls collect_stencil_pairs.
  std::int32_t pair_structures[N] = {};
  std::uint16_t pair_media[N] = {};
  const StencilPairs pairs{pair_structures, pair_media, N};
  // Equals in_plane_sense when the component axis is the geometry's axis, and its opposite
  // otherwise.
  const bool in_plane = (axis == reference_geometry.axis()) == in_plane_sense;
  const int scheme = integrators.subpixel_scheme;

  bool sampled = false;
  int computed = 0;
  PlaneHints hints;
  hints.clip = dynamic_cast<const ClipOperation*>(&reference_geometry);
  hints.query_positions = query_positions;
  hints.count = N;
  if (scheme == 2 || force_sampled) {
    collect_stencil_pairs<N>(structures, media, pair_structures, pair_media);
    sampled = true;
  } else if (scheme == 0 && reference_geometry.cheap_distance()) {
    if (collect_stencil_pairs<N>(structures, media, pair_structures, pair_media)) {
      sampled = true;
    } else {
      // A regular interface (one surface, consistent normals) is integrated
      // analytically; anything else is sampled.
      const int tested = N - static_cast<int>(std::min<unsigned>(untested_tail, N));
      for (int k = 0; k < tested && !sampled; ++k) {
        StencilSample& sample = samples[k];
        sample.point = positions[k];
        sample.in_conductor = false;
        bool unique;
        fill_plane(spec, reference_geometry, in_plane, positions[k], query_positions[k], sample, unique, hints);
        // Set before the checks, so the point that ends the test also keeps its plane and the loop
        // below starts after it.
        computed = k + 1;
        sampled = !unique || norm(sample.normal) < kNegligible;
        // Comparing with every earlier normal catches gradual bending: with a limit of 0.1, steps
        // of 0.06 in one direction pass between neighbours but fail between the first and third
        // point.
        for (int e = 0; e < k && !sampled; ++e) sampled = norm(sample.normal - samples[e].normal) > spread_limit;
      }
    }
  }

  for (int k = computed; k < N; ++k) {
    StencilSample& sample = samples[k];
    sample.point = positions[k];
    sample.in_conductor = false;
    sample.normal = Vec3{};
    sample.signed_distance = 1.0;
    // Once sampling is chosen no more planes are computed. Otherwise only points in the reference
    // medium get one; the rest keep a zero normal and distance 1.
    if (!sampled && media[k] == media[reference]) {
      bool unique;
      fill_plane(spec, reference_geometry, in_plane, positions[k], query_positions[k], sample, unique, hints);
    }
  }

  FillResult result = integrator.integrate(samples, spec, media, pairs, axis, sampled);
  integrator.accumulate_normal(samples, media, reference, sampled, result);
  return result;
}

#define KALVORN_INSTANTIATE(N)                                                                                   \
  template bool collect_stencil_pairs<N>(const std::int32_t*, const std::uint16_t*, std::int32_t*,              \
                                         std::uint16_t*);                                                        \
  template FillResult stencil_fill_fraction<N>(const FillIntegrator&, const SimulationSpec&,                     \
                                               const FillIntegratorSet&, const std::int32_t*, int,                \
                                               const std::uint16_t*, int, const Geometry&, const Vec3*,           \
                                               const Vec3*, double, unsigned, bool, StencilSample*, bool);
// The template bodies live in this source file, so a caller with another N would not link until it
// is added here.
KALVORN_INSTANTIATE(3)
KALVORN_INSTANTIATE(5)
KALVORN_INSTANTIATE(9)
KALVORN_INSTANTIATE(11)
#undef KALVORN_INSTANTIATE

}  // namespace kalvorn
