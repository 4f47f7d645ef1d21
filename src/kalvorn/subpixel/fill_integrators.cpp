/*
 * Measures what share of a line, area, volume or face stencil the target medium fills, with a mean
 * surface normal for volumes and areas. Each integrate splits its stencil into simplices that
 * share point 0, gets a share per simplex and weights it by length, area or volume. A simplex
 * share comes either from the closed-form cuts or from classifying sample points against the
 * stencil's structures, last entry first. To save searches, a gather asks once per structure
 * whether a ball around the whole stencil lies inside or outside it, and is refined for each
 * simplex while answers stay mixed. Gathers live on the stack of the running call and are only
 * pointed to by the pair lists, so those lists must not outlive it.
 */
#include "kalvorn/subpixel/fill_integrators.h"

#include <cmath>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/simulation_points.h"

namespace kalvorn {
namespace {

// A NaN fails both comparisons and comes back unchanged, while an infinity would turn into 0 or 1;
// the callers therefore test for a finite share before they clamp.
inline double clamp_unit(double share) { return share < 0.0 ? 0.0 : (share > 1.0 ? 1.0 : share); }

// Sample point i of a simplex: the vertices weighted by its barycentric
// coordinates, summed in vertex order.
inline Vec3 sample_point(const SimplexSampleSet& set, std::uint64_t i, const StencilSample* const* vertices) {
  // The set's dimension() counts vertices, not space dimensions: a triangle set gives 3 weights
  // per point, and `vertices` must hold as many entries.
  const double* w = set.point(i);
  Vec3 p = w[0] * vertices[0]->point;
  for (int k = 1; k < set.dimension(); ++k) p = p + w[k] * vertices[k]->point;
  return p;
}

// Compares the vertices with the first one only, which is enough for equality among all of them.
// `vertices` holds positions in the stencil, so media is indexed through it.
bool vertex_media_equal(const std::uint16_t* media, const int* vertices, int n) {
  for (int k = 1; k < n; ++k) {
    if (media[vertices[k]] != media[vertices[0]]) return false;
  }
  return true;
}

// Analytic share of the simplex with n vertices.
double analytic_share(const StencilSample* const* v, int n) {
  // Any n other than 2 or 3 ends in the four-vertex form, so v must then hold four valid pointers.
  if (n == 2) return segment_fill_fraction(*v[0], *v[1]);
  if (n == 3) return triangle_fill_fraction(*v[0], *v[1], *v[2]);
  return tetrahedron_fill_fraction(*v[0], *v[1], *v[2], *v[3]);
}

// What the stencil's gather knows over one simplex: the answers of the
// structures still mixed over the stencil, asked again over the simplex.
const StencilGather* simplex_gather(const SimulationSpec& spec, const StencilSample* const* v, int n,
                                    const StencilPairs& pairs, StencilGather& refined) {
  Vec3 points[4];
  for (int k = 0; k < n; ++k) points[k] = v[k]->point;
  // When no ball can be formed for the simplex, the stencil's own gather still holds, because the
  // simplex lies within the stencil. The result may point to `refined`, which the caller has to
  // keep alive while sampling.
  return refine_gather(spec, points, n, pairs, refined) ? &refined : pairs.gather;
}

// Shared by the volume and area integrators.
FillResult sampled_region_fraction(const SimplexSampleSet& set, const StencilSample* samples, const int* vertices,
                                   const SimulationSpec& spec, const std::uint16_t* media,
                                   const StencilPairs& pairs, int axis) {
  const int n = set.dimension();
  const StencilSample* v[4];
  for (int k = 0; k < n; ++k) v[k] = &samples[vertices[k]];
  SampleContext context;
  context.spec = &spec;
  context.pairs = pairs;
  StencilGather refined;
  // A missing gather stays missing here: every sample then runs the full containment search.
  if (pairs.gather != nullptr) context.pairs.gather = simplex_gather(spec, v, n, pairs, refined);
  context.axis = axis;
  context.vertex_count = n;
  // The last entry is the one the search asks first. The flag is set when a different structure
  // further down has the same medium, since the two may touch and form an internal surface.
  // Example: structures 2, 5, 7 with media 1, 3, 1 set it at e = 0, as 2 differs from 7 and both
  // media are 1.
  const int top = pairs.count - 1;
  for (int e = 0; e < top && !context.outer_surface; ++e) {
    context.outer_surface = pairs.structures[e] != pairs.structures[top] && pairs.media[e] == pairs.media[top];
  }
  if (context.outer_surface) {
    // The clamped vertices serve only the internal-surface test in sample_point_medium, so they
    // are filled only when that test can run.
    for (int k = 0; k < n; ++k) {
      context.clamped[k] = v[k]->point;
      clamp_to_extrusion_bounds(spec, context.clamped[k]);
    }
  }
  // Equal media at the vertices suggest a uniform simplex, but a thin structure may still pass
  // between them. The adaptive variant therefore samples a few points first, and goes on only if
  // one disagrees.
  if (vertex_media_equal(media, vertices, n)) {
    return adaptive_fill_fraction(set, v, context, media[vertices[0]] == pairs.target());
  }
  return all_samples_fill_fraction(set, v, context);
}

// The pair lists of a sampled stencil with what its gather knows.
StencilPairs gathered(const SimulationSpec& spec, const StencilSample* samples, int n, const StencilPairs& pairs,
                      bool sampled, StencilGather& gather) {
  // A gather that the caller already supplied is kept. If none can be formed, the copy keeps its
  // null gather and the samples fall back to full searches.
  StencilPairs result = pairs;
  if (sampled && pairs.gather == nullptr && gather_stencil(spec, samples, n, pairs, gather)) result.gather = &gather;
  return result;
}

// Sum of the normals at the points of the reference point's medium.
void replace_by_medium_normal(const StencilSample* samples, const std::uint16_t* media, int reference, int n,
                              FillResult& result) {
  // Points of other media are left out, so that the normals of a neighbouring surface do not tilt
  // the sum. Only the normal is replaced; the share stays as integrated.
  Vec3 sum;
  for (int k = 0; k < n; ++k) {
    if (media[k] == media[reference]) sum = sum + samples[k].normal;
  }
  result.normal = normalized(sum);
}

}  // namespace

// Does nothing by default; the volume and area integrators replace it for stencils that were not
// sampled.
void FillIntegrator::accumulate_normal(const StencilSample*, const std::uint16_t*, int, bool, FillResult&) const {}

namespace {

// A ball that holds every point a simplex (or a stencil) of these points
// has its samples classified at, and the largest length tolerance there.
struct QueryBall {
  Vec3 centre;
  double radius = 0.0;
  double tolerance = 0.0;
};

// Returns false, with `ball` untouched, when one ball cannot stand for all the queries; callers
// must then do without it. With n = 0 the box keeps its infinite start values and is refused as
// well.
bool query_ball(const SimulationSpec& spec, const Vec3* points, int n, QueryBall& ball) {
  // A sample point is a weighted mean of the points, and clamping moves a
  // coordinate only onto a bound that some point is clamped to: the box of
  // the points and their clamped copies holds every point asked.
  bool clamps = false;
  for (bool applied : spec.extrusion_bounds.apply) clamps = clamps || applied;
  Vec3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  auto add = [&](const Vec3& p) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::fmin(lo[a], p[a]);
      hi[a] = std::fmax(hi[a], p[a]);
    }
  };
  // The clamped copy is added next to the original, not in its place: samples are formed from the
  // original points and clamped afterwards, so both positions bound them.
  for (int k = 0; k < n; ++k) {
    add(points[k]);
    if (clamps) {
      Vec3 clamped = points[k];
      clamp_to_extrusion_bounds(spec, clamped);
      add(clamped);
    }
  }
  for (int a = 0; a < 3; ++a) {
    if (!std::isfinite(lo[a]) || !std::isfinite(hi[a])) return false;
    // No point may wrap, nor lie within the tolerance of the lower bound
    // (where the search also asks at its images one period up).
    const double margin = 2.0 * spec.domain_tolerance + 1e-12 * (1.0 + std::fabs(lo[a]) + std::fabs(hi[a]));
    // Written as a negated conjunction so that a box exactly on the margin, or a NaN in the
    // comparison, is refused too. Example: with bounds -1 and 1 and a domain tolerance of 0.001
    // the margin is about 0.002, so a box starting at -0.9985 is refused because it is not above
    // -0.998.
    if (spec.periodic_boundary[a] &&
        !(lo[a] > spec.bounds[2 * a] + margin && hi[a] < spec.bounds[2 * a + 1] - margin)) {
      return false;
    }
  }
  // The ball encloses the box: corners (0, 0, 0) and (3, 4, 0) give the centre (1.5, 2, 0) and,
  // before the slack, a radius of 2.5.
  ball.centre = 0.5 * (lo + hi);
  // The samples' own rounding stays far inside the slack.
  ball.radius = 0.5 * norm(hi - lo) * (1.0 + 1e-12) + 1e-12 * (1.0 + norm(ball.centre));
  // The search asks with the length tolerance of each point.
  ball.tolerance = float_tolerance((norm(ball.centre) + ball.radius) * (1.0 + 1e-12));
  return true;
}

}  // namespace

bool gather_stencil(const SimulationSpec& spec, const StencilSample* samples, int n, const StencilPairs& pairs,
                    StencilGather& gather) {
  // The point and answer arrays have a fixed size. A stencil or pair list that does not fit gets
  // no gather, which costs time but does not change how points are classified.
  if (n > StencilGather::kEntries || pairs.count > StencilGather::kEntries) return false;
  Vec3 points[StencilGather::kEntries];
  for (int k = 0; k < n; ++k) points[k] = samples[k].point;
  QueryBall ball;
  if (!query_ball(spec, points, n, ball)) return false;
  // Cleared first because the loop keeps only the first clip operation it meets, and a leftover
  // pointer would block that.
  gather.clip_structure = -1;
  gather.clip = nullptr;
  for (int i = pairs.count - 1; i >= 0; --i) {
    const std::int32_t structure = pairs.structures[i];
    // Neighbouring entries may name the same structure; the ball question is then asked once and
    // copied down. Example: for structures 4, 7, 7 the geometry of 7 is asked at i = 2, copied at
    // i = 1, and 4 is asked at i = 0.
    if (i < pairs.count - 1 && structure == pairs.structures[i + 1]) {
      gather.answer[i] = gather.answer[i + 1];
      continue;
    }
    // A negative structure is the background and has no geometry to ask, so its entry stays mixed;
    // the point search handles it before it looks at any answer.
    gather.answer[i] = BallAnswer::kMixed;
    if (structure < 0) continue;
    const Geometry& geometry = *spec.structures[structure]->geometry;
    gather.answer[i] = geometry.contains_ball(ball.centre, ball.radius, ball.tolerance);
    // There is room for the hints of one clip operation, and the one nearest the end of the list
    // gets it. One that the ball lies outside of is passed over, since the search never queries
    // it. One that contains the ball still qualifies, because its normals are computed with the
    // hints.
    if (gather.clip == nullptr && gather.answer[i] != BallAnswer::kOutside) {
      if (const auto* clip = dynamic_cast<const ClipOperation*>(&geometry)) {
        gather.operands = clip->operand_hints(ball.centre, ball.radius, ball.tolerance);
        gather.clip = clip;
        gather.clip_structure = structure;
      }
    }
  }
  return true;
}

// Gives the operand hints of one clip operation for a free set of points, without a gather. They
// hold for points inside the ball around that set; on false, `hints` is left as it was.
bool clip_hints_at(const SimulationSpec& spec, const ClipOperation& clip, const Vec3* points, int n,
                   OperandHints& hints) {
  QueryBall ball;
  if (!query_ball(spec, points, n, ball)) return false;
  hints = clip.operand_hints(ball.centre, ball.radius, ball.tolerance);
  return true;
}

// Needs a non-null pairs.gather, and the points must lie within the stencil it was made for;
// otherwise the inherited answers and hints would not apply.
bool refine_gather(const SimulationSpec& spec, const Vec3* points, int n, const StencilPairs& pairs,
                   StencilGather& refined) {
  const StencilGather& stencil = *pairs.gather;
  QueryBall ball;
  if (!query_ball(spec, points, n, ball)) return false;
  // The copy carries over the settled answers, the clip operation and its hints, so the loop only
  // has to deal with what is still open.
  refined = stencil;
  for (int i = pairs.count - 1; i >= 0; --i) {
    const std::int32_t structure = pairs.structures[i];
    if (i < pairs.count - 1 && structure == pairs.structures[i + 1]) {
      refined.answer[i] = refined.answer[i + 1];
      continue;
    }
    // An inside or outside answer for the stencil's ball also holds for a part of the stencil.
    // Only mixed answers can become definite over the smaller region.
    if (structure < 0 || stencil.answer[i] != BallAnswer::kMixed) continue;
    // The operand hints hold at every point of the stencil, so at every
    // point of this ball that is asked.
    refined.answer[i] = structure == stencil.clip_structure
                            ? stencil.clip->contains_ball_hinted(ball.centre, ball.radius, ball.tolerance,
                                                                 stencil.operands)
                            : spec.structures[structure]->geometry->contains_ball(ball.centre, ball.radius,
                                                                                  ball.tolerance);
  }
  return true;
}

// Tells whether the first structure that contains the point, searching from the end of the list,
// has the target medium. `decided` names that structure even when its medium is another one, and
// is -1 when the background or no entry settled the search.
bool find_containing_structure(const SimulationSpec& spec, const StencilPairs& pairs, const Vec3& point,
                               std::int32_t& decided) {
  decided = -1;
  const std::uint16_t target = pairs.target();
  const StencilGather* gather = pairs.gather;
  for (int i = pairs.count - 1; i >= 0; --i) {
    const std::int32_t structure = pairs.structures[i];
    // For a run of the same structure only the last entry counts, as one containment test settles
    // them all.
    if (i < pairs.count - 1 && structure == pairs.structures[i + 1]) continue;
    // The background holds every point, so the search ends here and entries below it are not
    // reached. Example: with structures -1, 3, 8, a point outside both 8 and 3 matches only if the
    // target is the background.
    if (structure < 0) return target == MEDIUM_BACKGROUND;
    const Geometry& geometry = *spec.structures[structure]->geometry;
    bool inside;
    if (gather == nullptr) {
      inside = contains_on_period(spec, geometry, point, true);
    } else if (gather->answer[i] != BallAnswer::kMixed) {
      // A settled answer replaces the geometric test, which is where the gather saves its time.
      inside = gather->answer[i] == BallAnswer::kInside;
    } else if (structure == gather->clip_structure) {
      // The point has no periodic images: the gather admits none.
      inside = gather->clip->contains_hinted(point, true, length_tolerance(point), gather->operands);
    } else {
      inside = geometry.contains(point, true, length_tolerance(point));
    }
    if (inside) {
      decided = structure;
      return pairs.media[i] == target;
    }
  }
  // Reached when the list has no background entry and none of its structures contains the point:
  // that counts as no match.
  return false;
}

// Counts matches without computing normals. If 12 of 30 points match, the share is 0.4.
double sampled_fill_fraction(const SimplexSampleSet& set, const StencilSample* const* vertices,
                             const SimulationSpec& spec, const StencilPairs& pairs) {
  std::uint64_t matched = 0;
  std::int32_t decided;
  for (std::uint64_t i = 0; i < set.count(); ++i) {
    Vec3 q = sample_point(set, i, vertices);
    // Clamping comes before wrapping, as in sample_point_medium, so that both sampling paths
    // classify the same position.
    clamp_to_extrusion_bounds(spec, q);
    wrap_periodic(spec, q);
    if (find_containing_structure(spec, pairs, q, decided)) ++matched;
  }
  // An empty sample set would give 0 / 0, a NaN that the finite checks in the integrate methods
  // stop at.
  return static_cast<double>(matched) / static_cast<double>(set.count());
}

// Classifies one point: the share is 1 or 0, and the normal is that of the structure that decided.
// A point that does not match returns early and adds nothing to either sum.
FillResult sample_point_medium(const SampleContext& context, const Vec3& p) {
  const SimulationSpec& spec = *context.spec;
  FillResult result;
  Vec3 q = p;
  clamp_to_extrusion_bounds(spec, q);
  const Vec3 shift = wrap_periodic(spec, q);
  std::int32_t decided;
  if (!find_containing_structure(spec, context.pairs, q, decided)) return result;
  result.share = 1.0;
  // Matched through the background entry: no surface decided, so no normal.
  if (decided < 0) return result;

  const Geometry& geometry = *spec.structures[decided]->geometry;
  double distance = 1.0;
  bool unique = true;
  const bool in_plane = geometry.axis() != context.axis;
  // The clip hints apply only to the clip operation they were made for, so another deciding
  // structure computes its normal without them.
  const StencilGather* gather = context.pairs.gather;
  Vec3 n = gather != nullptr && decided == gather->clip_structure
               ? gather->clip->normal_at_hinted(q, in_plane, length_tolerance(q), distance, unique, gather->operands)
               : geometry.normal_at(q, in_plane, length_tolerance(q), distance, unique);

  if (context.outer_surface && norm(n) > kNegligible) {
    // Where the target medium continues beyond this surface (another
    // structure of the same medium), the surface is internal and gives no
    // normal.
    const Vec3 s = q - distance * n;
    // The step must exceed the length tolerance, or r1 would still count as lying on the surface.
    // On periodic domains it must also clear the tolerance at the domain bounds. Example: q at x =
    // 0.9 with n = (1, 0, 0) and distance -0.1 puts s at x = 1.0, and r1 lies one step beyond.
    double step = 4.0 * length_tolerance(s);
    if (spec.periodic_boundary[0] || spec.periodic_boundary[1] || spec.periodic_boundary[2]) {
      step = std::fmax(step, 2.0 * spec.domain_tolerance);
    }
    Vec3 r1 = s + step * n;
    clamp_to_extrusion_bounds(spec, r1);
    wrap_periodic(spec, r1);
    std::int32_t ignored;
    // These points may lie beyond the stencil's ball: full searches.
    StencilPairs full = context.pairs;
    // Only the local copy loses its gather; the context is shared by the remaining samples and
    // must keep its own.
    full.gather = nullptr;
    if (find_containing_structure(spec, full, r1, ignored)) {
      // Finds how far the simplex extends past the surface along n. The vertices were not wrapped
      // while q was, so the shift moves them into q's period first. Starting at 0 keeps r2 from
      // falling short of r1.
      double reach = 0.0;
      for (int k = 0; k < context.vertex_count; ++k) {
        reach = std::fmax(reach, dot((context.clamped[k] + shift) - s, n));
      }
      Vec3 r2 = s + (reach + step) * n;
      clamp_to_extrusion_bounds(spec, r2);
      wrap_periodic(spec, r2);
      // The normal is dropped only if the target medium is found both just behind the surface and
      // just past the farthest vertex. With a step of 0.01 and a reach of 0.05, the two probes lie
      // 0.01 and 0.06 beyond s.
      if (find_containing_structure(spec, full, r2, ignored)) n = Vec3{};
    }
  }
  // Tests the original p, because q has already been moved onto the bounds and no longer shows on
  // which axes it was outside.
  const std::array<bool, 3> outside = outside_axes(spec.extrusion_bounds, p);
  if (outside[0] || outside[1] || outside[2]) n = mask_clipped_normal(spec, n, p);
  result.normal = n;
  return result;
}

// Averages over every point of the set. The mean normal is not a unit vector: if 12 of 30 points
// give (1, 0, 0) and the rest nothing, it is (0.4, 0, 0), so its length carries weight into the
// sums of integrate.
FillResult all_samples_fill_fraction(const SimplexSampleSet& set, const StencilSample* const* vertices,
                                     const SampleContext& context) {
  FillResult sum;
  for (std::uint64_t i = 0; i < set.count(); ++i) {
    const FillResult point = sample_point_medium(context, sample_point(set, i, vertices));
    sum.share += point.share;
    sum.normal = sum.normal + point.normal;
  }
  const double count = static_cast<double>(set.count());
  sum.share /= count;
  sum.normal = sum.normal / count;
  return sum;
}

FillResult adaptive_fill_fraction(const SimplexSampleSet& set, const StencilSample* const* vertices,
                                  const SampleContext& context, bool expected_match) {
  // With keep() at 0 there is no short first round, and at count() it would already be the full
  // set, so both cases take the plain average.
  if (set.keep() == 0 || set.keep() == set.count()) return all_samples_fill_fraction(set, vertices, context);
  FillResult sum;
  std::uint64_t evaluated = 0;
  bool contradicted = false;
  for (std::uint64_t i = 0; i < set.count(); ++i) {
    // Stops after the first keep() points if all of them met the expectation. With 30 points and
    // keep() at 8, a uniform simplex costs 8 evaluations, while one contradiction among those 8
    // makes the loop run through all 30.
    if (!contradicted && i == set.keep()) break;
    const FillResult point = sample_point_medium(context, sample_point(set, i, vertices));
    sum.share += point.share;
    sum.normal = sum.normal + point.normal;
    ++evaluated;
    contradicted = contradicted || (point.share > 0.5) != expected_match;
  }
  // Divides by the points actually evaluated, either the first round or the whole set; using
  // count() after an early stop would make a full simplex look partly empty.
  const double divisor = static_cast<double>(evaluated);
  sum.share /= divisor;
  sum.normal = sum.normal / divisor;
  return sum;
}

// ---- Volume: 16 tetrahedra filling the double pyramid over the middle
// cross-section, apexes 1 and 2.

FillResult VolumeFillIntegrator::integrate(const StencilSample* s, const SimulationSpec& spec,
                                           const std::uint16_t* media, const StencilPairs& given_pairs, int axis,
                                           bool sampled) const {
  StencilGather gather;
  const StencilPairs pairs = gathered(spec, s, stencil_size(), given_pairs, sampled, gather);
  double share_sum = 0.0, volume_sum = 0.0;
  Vec3 normal_sum;
  for (int i = 0; i < 4; ++i) {
    for (int j = 1; j <= 2; ++j) {
      for (int k = 0; k < 2; ++k) {
        // Points 3 to 6 and 7 to 10 form two interleaved rings around the centre: point 7 + i
        // pairs once with 3 + i and once with its successor. For i = 3 the successor wraps round,
        // giving points 0, 10, 3 and j.
        const int tetra[4] = {0, 7 + i, k == 0 ? 3 + (i + 1) % 4 : 3 + i, j};
        double volume = tetra_det(s[tetra[0]].point, s[tetra[1]].point, s[tetra[2]].point, s[tetra[3]].point) / 6.0;
        // Orient each tetrahedron so that a stencil laid out as expected
        // gives non-negative volumes throughout.
        if (j == 1) volume = -volume;
        if (k == 1) volume = -volume;
        // A negative volume means the stencil points are out of order, and the weights would
        // cancel instead of add up. Zero is accepted, as a flat tetrahedron simply carries no
        // weight.
        if (volume < 0.0) internal_error();
        const FillResult part = simplex_fraction(s, tetra, spec, media, pairs, axis, sampled);
        // Checked before clamping, which would hide an infinite share as 0 or 1.
        if (!std::isfinite(part.share)) internal_error();
        share_sum += clamp_unit(part.share) * volume;
        normal_sum = normal_sum + part.normal * volume;
        volume_sum += volume;
      }
    }
  }
  FillResult result;
  // If all tetrahedra are flat this is 0 / 0, and the check that follows ends the process rather
  // than return a NaN.
  result.share = share_sum / volume_sum;
  if (!std::isfinite(result.share)) internal_error();
  result.normal = normalized(normal_sum);
  return result;
}

void VolumeFillIntegrator::accumulate_normal(const StencilSample* samples, const std::uint16_t* media,
                                             int reference, bool sampled, FillResult& result) const {
  // A sampled stencil already has its normal from the samples. The closed form yields shares only,
  // so the normal is taken here from the 11 stencil points instead.
  if (!sampled) replace_by_medium_normal(samples, media, reference, 11, result);
}

FillResult VolumeFillIntegrator::simplex_fraction(const StencilSample* samples, const int* vertices,
                                                  const SimulationSpec& spec, const std::uint16_t* media,
                                                  const StencilPairs& pairs, int axis, bool sampled) const {
  if (!sampled) {
    const StencilSample* v[4] = {&samples[vertices[0]], &samples[vertices[1]], &samples[vertices[2]],
                                 &samples[vertices[3]]};
    FillResult result;
    result.share = analytic_share(v, 4);
    return result;
  }
  return sampled_region_fraction(samples_, samples, vertices, spec, media, pairs, axis);
}

// ---- Area: four triangles around the centre.

FillResult AreaFillIntegrator::integrate(const StencilSample* s, const SimulationSpec& spec,
                                         const std::uint16_t* media, const StencilPairs& given_pairs, int axis,
                                         bool sampled) const {
  StencilGather gather;
  const StencilPairs pairs = gathered(spec, s, stencil_size(), given_pairs, sampled, gather);
  double share_sum = 0.0, area_sum = 0.0;
  Vec3 normal_sum;
  for (int i = 0; i < 4; ++i) {
    // The four outer points form a closed ring, so the last triangle wraps back to the first of
    // them: i = 3 gives points 0, 4 and 1.
    const int triangle[3] = {0, 1 + i, 1 + (i + 1) % 4};
    // The norm makes the area independent of the ring's direction, so no orientation has to be
    // corrected as for the tetrahedra.
    const double area = norm(cross(s[triangle[1]].point - s[0].point, s[triangle[2]].point - s[0].point)) / 2.0;
    const FillResult part = simplex_fraction(s, triangle, spec, media, pairs, axis, sampled);
    if (!std::isfinite(part.share)) internal_error();
    share_sum += clamp_unit(part.share) * area;
    normal_sum = normal_sum + part.normal * area;
    area_sum += area;
  }
  FillResult result;
  result.share = share_sum / area_sum;
  if (!std::isfinite(result.share)) internal_error();
  result.normal = normalized(normal_sum);
  return result;
}

void AreaFillIntegrator::accumulate_normal(const StencilSample* samples, const std::uint16_t* media,
                                           int reference, bool sampled, FillResult& result) const {
  if (!sampled) replace_by_medium_normal(samples, media, reference, 5, result);
}

FillResult AreaFillIntegrator::simplex_fraction(const StencilSample* samples, const int* vertices,
                                                const SimulationSpec& spec, const std::uint16_t* media,
                                                const StencilPairs& pairs, int axis, bool sampled) const {
  if (!sampled) {
    // The fourth slot only fills the array; with n = 3 analytic_share reads the first three.
    const StencilSample* v[4] = {&samples[vertices[0]], &samples[vertices[1]], &samples[vertices[2]], nullptr};
    FillResult result;
    result.share = analytic_share(v, 3);
    return result;
  }
  return sampled_region_fraction(samples_, samples, vertices, spec, media, pairs, axis);
}

// ---- Line and face: shares only; a simplex with one medium at all its
// vertices is never sampled.

namespace {

FillResult sampled_edge_or_face(const SimplexSampleSet& set, const StencilSample* samples, const int* vertices,
                                const SimulationSpec& spec, const std::uint16_t* media, const StencilPairs& pairs,
                                bool sampled) {
  const int n = set.dimension();
  const StencilSample* v[4] = {};
  for (int k = 0; k < n; ++k) v[k] = &samples[vertices[k]];
  FillResult result;
  if (!sampled) {
    result.share = analytic_share(v, n);
  } else if (vertex_media_equal(media, vertices, n)) {
    // Here equal vertex media settle the share outright as 1 or 0, unlike the volume and area
    // path, which still tests some samples.
    result.share = media[vertices[0]] == pairs.target() ? 1.0 : 0.0;
  } else {
    // A copy per simplex, because the refined answers hold only for this one and the caller's list
    // goes on to the next.
    StencilPairs simplex_pairs = pairs;
    StencilGather refined;
    if (pairs.gather != nullptr) simplex_pairs.gather = simplex_gather(spec, v, n, pairs, refined);
    result.share = sampled_fill_fraction(set, v, spec, simplex_pairs);
  }
  return result;
}

}  // namespace

FillResult LineFillIntegrator::integrate(const StencilSample* s, const SimulationSpec& spec,
                                         const std::uint16_t* media, const StencilPairs& given_pairs, int axis,
                                         bool sampled) const {
  StencilGather gather;
  // Only a simplex with more than one medium at its vertices is sampled.
  bool one_medium = true;
  for (int k = 1; k < stencil_size(); ++k) one_medium = one_medium && media[k] == media[0];
  const StencilPairs pairs = gathered(spec, s, stencil_size(), given_pairs, sampled && !one_medium, gather);
  double share_sum = 0.0, length_sum = 0.0;
  for (int end = 1; end <= 2; ++end) {
    const int segment[2] = {0, end};
    const double length = norm(s[end].point - s[0].point);
    const FillResult part = simplex_fraction(s, segment, spec, media, pairs, axis, sampled);
    if (!std::isfinite(part.share)) internal_error();
    // Weighting by length lets the two halves differ: lengths 1 and 3 with shares 1 and 0.5 give
    // (1 + 1.5) / 4 = 0.625.
    share_sum += part.share * length;
    length_sum += length;
  }
  FillResult result;
  result.share = share_sum / length_sum;
  return result;
}

FillResult LineFillIntegrator::simplex_fraction(const StencilSample* samples, const int* vertices,
                                                const SimulationSpec& spec, const std::uint16_t* media,
                                                const StencilPairs& pairs, int, bool sampled) const {
  // The axis parameter goes unnamed because it matters only for normals, which lines and faces do
  // not compute.
  return sampled_edge_or_face(samples_, samples, vertices, spec, media, pairs, sampled);
}

FillResult FaceFillIntegrator::integrate(const StencilSample* s, const SimulationSpec& spec,
                                         const std::uint16_t* media, const StencilPairs& given_pairs, int axis,
                                         bool sampled) const {
  StencilGather gather;
  // Only a simplex with more than one medium at its vertices is sampled.
  bool one_medium = true;
  for (int k = 1; k < stencil_size(); ++k) one_medium = one_medium && media[k] == media[0];
  const StencilPairs pairs = gathered(spec, s, stencil_size(), given_pairs, sampled && !one_medium, gather);
  double share_sum = 0.0, area_sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) {
      // Each point 5 + i is joined to its two ring neighbours among points 1 to 4, which gives
      // eight triangles. For i = 3 they are 0, 8, 4 and, wrapping round, 0, 8, 1.
      const int triangle[3] = {0, 5 + i, 1 + (i + j) % 4};
      const double area = norm(cross(s[triangle[1]].point - s[0].point, s[triangle[2]].point - s[0].point)) / 2.0;
      const FillResult part = simplex_fraction(s, triangle, spec, media, pairs, axis, sampled);
      if (!std::isfinite(part.share)) internal_error();
      share_sum += part.share * area;
      area_sum += area;
    }
  }
  FillResult result;
  result.share = share_sum / area_sum;
  return result;
}

FillResult FaceFillIntegrator::simplex_fraction(const StencilSample* samples, const int* vertices,
                                                const SimulationSpec& spec, const std::uint16_t* media,
                                                const StencilPairs& pairs, int, bool sampled) const {
  return sampled_edge_or_face(samples_, samples, vertices, spec, media, pairs, sampled);
}

}  // namespace kalvorn
