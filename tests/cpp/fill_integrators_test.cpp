/*
 * Checks the line, area and volume fill integrators, and the point sampler beneath them, against
 * shares found another way: divided differences for planes, a fine grid for balls and counted
 * sample points for segments. Scripted shapes play two parts: they are the structures in a
 * SimulationSpec, and through plane_samples they supply the distance and normal at each stencil
 * point. They also count their queries, which shows how many points were really asked. The last
 * argument of integrate picks the path: false works from the vertex planes, true asks the
 * structures at sample points. Stencils start with the centre, followed by the two ends along the
 * axis.
 */
#include "kalvorn/subpixel/fill_integrators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/stencil_kernels.h"

namespace kalvorn {
namespace {

constexpr std::uint16_t kBg = MEDIUM_BACKGROUND;

// A shape given by functions, counting its queries.
class ScriptedGeometry : public Geometry {
 public:
  using Inside = std::function<bool(const Vec3&)>;
  using Normal = std::function<Vec3(const Vec3&, double&, bool&)>;
  // With the identity transform, local and world coordinates coincide, so the functions can be
  // written in the coordinates of the test.
  ScriptedGeometry(Inside inside, Normal normal)
      : Geometry(TransformPair::identity(), false), inside_(std::move(inside)), normal_(std::move(normal)) {}

  // Far larger than any stencil here, so the box alone never rules a point out.
  BoundingBox bounding_box() const override { return {-1e3, -1e3, -1e3, 1e3, 1e3, 1e3}; }
  bool inside(const Vec3& p, bool, double) const override {
    ++inside_calls;
    last_query = p;
    return inside_(p);
  }
  // Setting `unique` is left to the function. half_space and ball do not write it, so the tests
  // must not read it.
  Vec3 surface_normal(const Vec3& p, bool, double, double& distance, bool& unique) const override {
    ++normal_calls;
    return normal_(p, distance, unique);
  }

  // Mutable because the queries are const methods; atomic so that counts stay right even if points
  // are asked from several threads.
  mutable std::atomic<int> inside_calls{0};
  mutable std::atomic<int> normal_calls{0};
  // A plain value, unlike the counters, so it means something only when queries come one at a
  // time.
  mutable Vec3 last_query;

 private:
  Inside inside_;
  Normal normal_;
};

// The half-space n . x <= c.
std::shared_ptr<ScriptedGeometry> half_space(Vec3 n, double c) {
  // After this c is a true distance along the unit normal. The direction (1, 1, 0.5) has length
  // 1.5, so without it every height would come out 1.5 times too large.
  n = normalized(n);
  // The small slack keeps points that lie on the plane inside despite rounding.
  return std::make_shared<ScriptedGeometry>([n, c](const Vec3& p) { return dot(n, p) - c <= 1e-12; },
                                            [n, c](const Vec3& p, double& d, bool&) {
                                              d = dot(n, p) - c;
                                              return n;
                                            });
}

std::shared_ptr<ScriptedGeometry> ball(Vec3 centre, double radius) {
  return std::make_shared<ScriptedGeometry>(
      [=](const Vec3& p) { return norm(p - centre) <= radius; },
      [=](const Vec3& p, double& d, bool&) {
        d = norm(p - centre) - radius;
        // The offset is not scaled to unit length, so code that reads this normal has to normalise
        // it.
        return p - centre;
      });
}

// The 11-point volume stencil around `centre` on axis a, half-size h.
std::vector<Vec3> volume_stencil(Vec3 centre, int a, double h) {
  // Only one component of each vector is written, so the others must start at zero. Points 1 and 2
  // are the ends at -h and +h on axis a; points 3 to 6 are the corners of the square across it, in
  // cyclic order.
  Vec3 ea, eb, ec;
  ea[a] = h;
  eb[(a + 1) % 3] = h;
  ec[(a + 2) % 3] = h;
  std::vector<Vec3> p = {centre, centre - ea, centre + ea, centre - eb - ec, centre + eb - ec, centre + eb + ec,
                         centre - eb + ec};
  // Point 7 + i is the midpoint between corners 3 + i and 3 + (i + 1) % 4; the modulo closes the
  // ring, so point 10 lies between corners 6 and 3. The exact sum over tetrahedra further down
  // relies on this numbering.
  for (int i = 0; i < 4; ++i) p.push_back((p[3 + i] + p[3 + (i + 1) % 4]) * 0.5);
  return p;
}

// Gives each point its own plane. For a half-space these all coincide; for a ball each point has a
// different one, so the analytic share is then only approximate.
std::vector<StencilSample> plane_samples(const std::vector<Vec3>& points, const Geometry& g) {
  std::vector<StencilSample> s(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    s[k].point = points[k];
    bool unique;
    s[k].normal = g.normal_at(points[k], false, 1e-9, s[k].signed_distance, unique);
  }
  return s;
}

// Share of a simplex below a plane from its vertex heights (all distinct):
// sum_i (-h_i)_+^d / prod_j (h_j - h_i).
double exact_share_below(const std::vector<double>& h) {
  // A simplex with d + 1 vertices has dimension d. Heights -0.25 and 0.75 give 0.25 / 1 = 0.25 of
  // a segment; heights -1, 1 and 3 give 1 / (2 * 4) = 0.125 of a triangle, its two edges being cut
  // at 1/2 and 1/4.
  const int d = static_cast<int>(h.size()) - 1;
  double share = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] >= 0.0) continue;
    double term = std::pow(-h[i], d);
    for (std::size_t j = 0; j < h.size(); ++j) {
      // Two equal heights would divide by zero here, so callers must choose planes that avoid
      // them.
      if (j != i) term /= h[j] - h[i];
    }
    // Single terms can be negative or exceed 1. Heights -1 and -2 give -1 and 2, which add up to
    // 1, a segment wholly below.
    share += term;
  }
  return share;
}

// Share of the double pyramid (|x_a| + max(|x_b|, |x_c|) <= h) in `inside`, by
// the midpoint rule on a fine grid.
double pyramid_share(Vec3 centre, int a, double h, const std::function<bool(const Vec3&)>& inside) {
  const int n = 120;
  long in_region = 0, in_both = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        // Cell midpoints, running from -h + h/120 to h - h/120, so no sample falls on the surface
        // of the cube.
        Vec3 d{(-1 + (2 * i + 1.0) / n) * h, (-1 + (2 * j + 1.0) / n) * h, (-1 + (2 * k + 1.0) / n) * h};
        // The double pyramid fills a third of the cube: two pyramids of base (2h)^2 and height h
        // make 8/3 h^3 out of 8 h^3. Of the 1.7 million grid points about 576,000 are therefore
        // kept.
        if (std::fabs(d[a]) + std::fmax(std::fabs(d[(a + 1) % 3]), std::fabs(d[(a + 2) % 3])) > h) continue;
        ++in_region;
        if (inside(centre + d)) ++in_both;
      }
    }
  }
  // All points carry equal weight, so the ratio of counts is the share and no volume is needed.
  return static_cast<double>(in_both) / in_region;
}

// Structure number l pairs geometries[l] with media[l], so media needs at least as many entries.
// Later structures lie on top of earlier ones, which is why tests list the lower shape first.
std::unique_ptr<SimulationSpec> spec_with(std::vector<std::shared_ptr<Geometry>> geometries,
                                          std::vector<std::int32_t> media) {
  auto spec = std::make_unique<SimulationSpec>();
  for (std::size_t l = 0; l < geometries.size(); ++l) {
    spec->structures.push_back(std::make_shared<Structure>(geometries[l], media[l], "s"));
  }
  return spec;
}

TEST(VolumeFillIntegrator, AnalyticPlaneThroughTheCentre) {
  const auto plane = half_space({1, 0, 0}, 0.0);
  const auto spec_owner = spec_with({plane}, {0});
  SimulationSpec& spec = *spec_owner;
  const auto points = volume_stencil({0, 0, 0}, 0, 0.5);
  auto samples = plane_samples(points, *plane);
  std::vector<std::uint16_t> media(11);
  // The same rule as the shape's own. Only point 2, at x = 0.5, is background; the centre, the
  // corners and the midpoints all lie on the plane and count as inside.
  for (int k = 0; k < 11; ++k) media[k] = points[k].x <= 0 ? 0 : kBg;
  const FillIntegratorSet set = build_fill_integrators(1);
  std::int32_t s[11] = {};
  std::uint16_t m[11] = {};
  FillResult r = set.volume->integrate(samples.data(), spec, media.data(), {s, m, 11}, 0, false);
  EXPECT_DOUBLE_EQ(r.share, 0.5);
  // The normal is gathered in a separate step into the result that already holds the share. It
  // must point out of the half-space, towards +x.
  set.volume->accumulate_normal(samples.data(), media.data(), 0, false, r);
  EXPECT_DOUBLE_EQ(r.normal.x, 1.0);
  EXPECT_EQ(r.normal.y, 0.0);
}

TEST(VolumeFillIntegrator, AnalyticSharesOfPlanesAreExact) {
  const FillIntegratorSet set = build_fill_integrators(1);
  const Vec3 c{0.2, -0.1, 0.3};
  int k = 0;
  // Generic directions, so that no two stencil points have equal heights
  // (the exact formula below needs distinct heights).
  for (const Vec3& n : {Vec3{0.37, 0.81, -0.45}, Vec3{-0.9, 0.23, 0.31}, Vec3{0.11, -0.64, 0.76},
                        Vec3{0.52, 0.47, 0.71}}) {
    for (double offset : {-0.3, -0.05, 0.0, 0.12, 0.4}) {
      // The axis advances with every cut, and five offsets in a row are enough to take each
      // direction through all three axes.
      const int axis = k++ % 3;
      // The offset is measured from the stencil's centre, whose signed distance is therefore
      // -offset: 0.12 puts the centre inside, -0.3 puts it outside.
      const auto plane = half_space(n, dot(normalized(n), c) + offset);
      const auto spec_owner = spec_with({plane}, {0});
      SimulationSpec& spec = *spec_owner;
      const auto points = volume_stencil(c, axis, 0.5);
      auto samples = plane_samples(points, *plane);
      // Every point carries the target medium, even those beyond the plane, so the expected share
      // has to come from the signed distances alone.
      std::vector<std::uint16_t> media(11, 0);
      std::int32_t s[11] = {};
      std::uint16_t m[11] = {};
      const FillResult r = set.volume->integrate(samples.data(), spec, media.data(), {s, m, 11}, axis, false);
      // Exact: each of the 16 tetrahedra of the double pyramid by the
      // divided-difference formula, weighted by volume.
      double cut = 0.0, total = 0.0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 1; j <= 2; ++j) {
          // Four sides, two ends and the two corners of each side make 16 tetrahedra, each spanned
          // by the centre, a side's midpoint, one of its corners and an end of the axis.
          for (int corner : {3 + (i + 1) % 4, 3 + i}) {
            const int t[4] = {0, 7 + i, corner, j};
            // The determinant is six times the volume, but that factor cancels in cut / total. The
            // absolute value is needed because orientation flips between the two corners and
            // between the two ends.
            const double v = std::fabs(tetra_det(points[t[0]], points[t[1]], points[t[2]], points[t[3]]));
            cut += v * exact_share_below({samples[t[0]].signed_distance, samples[t[1]].signed_distance,
                                          samples[t[2]].signed_distance, samples[t[3]].signed_distance});
            total += v;
          }
        }
      }
      const double exact = cut / total;
      EXPECT_NEAR(r.share, exact, 1e-9) << n.x << " " << offset;
    }
  }
}

TEST(VolumeFillIntegratorDeathTest, SwappedEndsAreTheInternalError) {
  const auto plane = half_space({1, 0, 0}, 0.0);
  const auto spec_owner = spec_with({plane}, {0});
  SimulationSpec& spec = *spec_owner;
  auto points = volume_stencil({0, 0, 0}, 0, 0.5);
  // Swapped before the samples are taken, so every distance still belongs to its point. Only the
  // order of the ends is wrong, which reverses the orientation of all the tetrahedra.
  std::swap(points[1], points[2]);
  auto samples = plane_samples(points, *plane);
  std::vector<std::uint16_t> media(11, 0);
  const FillIntegratorSet set = build_fill_integrators(1);
  std::int32_t s[11] = {};
  std::uint16_t m[11] = {};
  // The integrator ends the process with code 1. EXPECT_EXIT runs the call in a child process, so
  // the remaining tests still run.
  EXPECT_EXIT(set.volume->integrate(samples.data(), spec, media.data(), {s, m, 11}, 0, false),
              ::testing::ExitedWithCode(1), "^An internal error has occured\\. Please contact Zarnokel support\\.$");
}

TEST(LineFillIntegratorDeathTest, NonFiniteSimplexShareIsTheInternalError) {
  const auto plane = half_space({1, 0, 0}, 0.0);
  const auto spec_owner = spec_with({plane}, {0});
  std::vector<StencilSample> samples(3);
  samples[0].point = {0, 0, 0};
  samples[0].signed_distance = -0.1;
  // The fill fractions let NaN pass through their clamps, so this normal turns the share of a half
  // into NaN. The centre must be inside, at -0.1, with its end outside, or its plane would not be
  // used to cut the segment.
  samples[0].normal = {NAN, 0, 0};
  samples[1].point = {-1, 0, 0};
  samples[2].point = {1, 0, 0};
  const std::uint16_t media[3] = {0, 0, 0};
  const FillIntegratorSet set = build_fill_integrators(1);
  std::int32_t s[3] = {};
  std::uint16_t m[3] = {};
  EXPECT_EXIT(set.line->integrate(samples.data(), *spec_owner, media, {s, m, 3}, 0, false),
              ::testing::ExitedWithCode(1), "^An internal error has occured\\. Please contact Zarnokel support\\.$");
}

TEST(AreaFillIntegrator, SampledTriangleInTheTargetLooksAtTheSpreadPointsOnly) {
  // The triangle lies at z = 0, far below the plane z = 10, so every sample point is inside.
  const auto everywhere = half_space({0, 0, 1}, 10.0);
  const auto spec_owner = spec_with({everywhere}, {3});
  SimulationSpec& spec = *spec_owner;
  // Only the first three points are set, since the triangle passed below names no others.
  std::vector<StencilSample> samples(5);
  samples[0].point = {0, 0, 0};
  samples[1].point = {1, 0, 0};
  samples[2].point = {0, 1, 0};
  const std::uint16_t media[5] = {3, 3, 3, 3, 3};
  const std::int32_t s[5] = {0, 0, 0, 0, 0};
  const std::uint16_t m[5] = {3, 3, 3, 3, 3};
  const FillIntegratorSet set = build_fill_integrators(2);
  const int triangle[3] = {0, 1, 2};
  FillResult r = set.area->simplex_fraction(samples.data(), triangle, spec, media, {s, m, 5}, 2, true);
  EXPECT_EQ(r.share, 1.0);
  // All vertices carry the target medium and the first eight sample points agree, so the remaining
  // 22 are never asked. Each of the eight is asked once for containment and once for its normal.
  EXPECT_EQ(everywhere->inside_calls, 8);
  EXPECT_EQ(everywhere->normal_calls, 8);
  EXPECT_DOUBLE_EQ(r.normal.z, 1.0);

  // A contradiction among the first eight: every point, averaged over all 30.
  const auto nowhere = half_space({0, 0, 1}, -10.0);
  const auto none_owner = spec_with({nowhere}, {3});
  SimulationSpec& none = *none_owner;
  // Same vertices and media, but no sample point lies in the structure, which contradicts the
  // vertices.
  r = set.area->simplex_fraction(samples.data(), triangle, none, media, {s, m, 5}, 2, true);
  EXPECT_EQ(r.share, 0.0);
  // Thirty calls for thirty points: the answers for the first eight are kept rather than asked
  // again.
  EXPECT_EQ(nowhere->inside_calls, 30);
}

TEST(FindContainingStructure, TopStructureFirstAndBackground) {
  const auto top = half_space({1, 0, 0}, 0.0);
  const auto low = half_space({1, 0, 0}, 5.0);
  // The low shape reaches to x = 5 with medium 7, and the top one covers it up to x = 0. The three
  // queries at -1, 2 and 9 thus land in the top, the low and no structure.
  const auto spec_owner = spec_with({low, top}, {7, kBg});
  SimulationSpec& spec = *spec_owner;
  // Background below two structures, the top one of vacuum (background id).
  const std::int32_t s[5] = {-1, -1, 0, 1, 1};
  std::uint16_t m[5] = {kBg, kBg, 7, kBg, kBg};
  std::int32_t decided;
  // The return value says whether the deciding structure's medium is the target, here the
  // background of the topmost pairs; `decided` names the structure, or -1 for none.
  EXPECT_TRUE(find_containing_structure(spec, {s, m, 5}, {-1, 0, 0}, decided));
  EXPECT_EQ(decided, 1);
  EXPECT_FALSE(find_containing_structure(spec, {s, m, 5}, {2, 0, 0}, decided));  // owned by the medium-7 structure
  EXPECT_EQ(decided, 0);
  EXPECT_TRUE(find_containing_structure(spec, {s, m, 5}, {9, 0, 0}, decided));  // background matches background
  EXPECT_EQ(decided, -1);
  // One call for each of the three points, although structure 1 is listed twice.
  EXPECT_EQ(top->inside_calls, 3);  // repeated structure numbers are asked once
  m[3] = m[4] = 7;                  // a target medium other than background
  // The point still falls in the background, but that no longer matches the target, so the answer
  // turns false.
  EXPECT_FALSE(find_containing_structure(spec, {s, m, 5}, {9, 0, 0}, decided));
}

TEST(LineFillIntegrator, SampledSegmentCountsPointsInTheTopStructure) {
  const auto top = half_space({1, 0, 0}, 0.3);
  const auto spec_owner = spec_with({half_space({1, 0, 0}, 100.0), top}, {1, 2});
  SimulationSpec& spec = *spec_owner;
  const FillIntegratorSet set = build_fill_integrators(2);
  std::vector<StencilSample> samples(3);
  samples[0].point = {0, 0, 0};
  samples[1].point = {-1, 0, 0};
  samples[2].point = {1, 0, 0};
  const std::int32_t structures[3] = {1, 0, 0};
  const std::uint16_t media[3] = {2, 1, 1};
  std::int32_t s[3];
  std::uint16_t m[3];
  // The top pair is copied into every slot, so the later lookup asks structure 1 alone and never
  // the lower shape.
  EXPECT_FALSE(collect_stencil_pairs<3>(structures, media, s, m));  // two structures: only the top pair
  for (int k = 0; k < 3; ++k) EXPECT_EQ(std::make_pair(s[k], m[k]), std::make_pair(1, std::uint16_t{2}));

  const FillResult r = set.line->integrate(samples.data(), spec, media, {s, m, 3}, 0, true);
  // Oracle: the sample points of each half, inside x <= 0.3.
  const SimplexSampleSet& points = set.line->sample_set();
  double expected = 0.0;
  for (int end = 1; end <= 2; ++end) {
    int inside = 0;
    // Each sample point is a pair of weights, the first for the centre and the second for the end
    // of that half.
    for (std::uint64_t i = 0; i < points.count(); ++i) {
      const double x = points.point(i)[0] * samples[0].point.x + points.point(i)[1] * samples[end].point.x;
      inside += x <= 0.3 ? 1 : 0;
    }
    // Each half weighs 0.5, and the divisor must equal points.count(). The half towards x = -1
    // lies wholly within x <= 0.3 and adds its full 0.5; only the other half is cut.
    expected += 0.5 * inside / 30.0;
  }
  EXPECT_DOUBLE_EQ(r.share, expected);
  EXPECT_EQ(r.normal.x, 0.0);
}

TEST(SamplePointMedium, EvaluatedOnTheExtrusionBoundWithTheClippedNormalMasked) {
  const auto sphere = ball({0, 0, 0}, 1.0);
  const auto spec_owner = spec_with({sphere}, {4});
  SimulationSpec& spec = *spec_owner;
  // Index 5 is the upper bound in z. The tolerances are updated after the bound and its flag have
  // been set.
  spec.extrusion_bounds.bound[5] = 0.5;
  spec.extrusion_bounds.apply[5] = true;
  spec.extrusion_bounds.update_tolerances();
  const std::int32_t s[1] = {0};
  const std::uint16_t m[1] = {4};
  SampleContext context;
  context.spec = &spec;
  context.pairs = {s, m, 1};
  // At z = 3 the point would lie outside the unit ball. Moved to z = 0.5 it has squared radius
  // 0.36 + 0.25 = 0.61 and is inside, so a share of 1 shows that the bound was applied first.
  const FillResult r = sample_point_medium(context, {0.6, 0.0, 3.0});
  EXPECT_EQ(sphere->last_query.z, 0.5);  // tested on the bound
  EXPECT_EQ(r.share, 1.0);
  EXPECT_DOUBLE_EQ(r.normal.x, 1.0);  // (0.6, 0, 0.5) without its z component
  EXPECT_EQ(r.normal.z, 0.0);
}

TEST(SamplePointMedium, SurfaceInsideTheTargetMediumGivesNoNormal) {
  // The top box sits on another structure of the same medium.
  const auto top = std::make_shared<Box>(translation_pair({0, 0, 0.5}), 1.0, 1.0, 0.5);
  // Top spans z from 0 to 1 and base from -5 to 0, so they touch at z = 0 and share medium 6.
  const auto base = std::make_shared<Box>(translation_pair({0, 0, -2.5}), 1.0, 1.0, 2.5);
  const auto spec_owner = spec_with({base, top}, {6, 6});
  SimulationSpec& spec = *spec_owner;
  const std::int32_t s[3] = {-1, 0, 1};
  const std::uint16_t m[3] = {kBg, 6, 6};
  SampleContext context;
  context.spec = &spec;
  context.pairs = {s, m, 3};
  // Turns on the check that drops normals of surfaces lying within the target medium. It works
  // from the simplex's vertices in `clamped`, of which vertex_count are filled.
  context.outer_surface = true;
  context.vertex_count = 3;
  context.clamped[0] = {0, 0, 0.2};
  context.clamped[1] = {0.1, 0, -0.2};
  context.clamped[2] = {0, 0.1, 0.1};
  // The nearest face of the top box is its bottom at z = 0, with normal -z. Behind it lies the
  // base, of the same medium, as deep as the simplex reaches (z = -0.2), so there is no real
  // interface.
  FillResult r = sample_point_medium(context, {0.05, 0.02, 0.01});
  EXPECT_EQ(r.share, 1.0);
  EXPECT_EQ(norm(r.normal), 0.0);

  // A base thinner than the simplex's reach keeps the normal.
  const auto thin = std::make_shared<Box>(translation_pair({0, 0, -0.05}), 1.0, 1.0, 0.05);
  const auto thin_spec_owner = spec_with({thin, top}, {6, 6});
  SimulationSpec& thin_spec = *thin_spec_owner;
  context.spec = &thin_spec;
  // The simplex now reaches z = -0.5, while the thin base ends at -0.1. Background lies within
  // reach, so the medium does change there.
  context.clamped[1] = {0.1, 0, -0.5};
  r = sample_point_medium(context, {0.05, 0.02, 0.01});
  EXPECT_DOUBLE_EQ(r.normal.z, -1.0);
  // Without the outer-surface flag the normal is never dropped.
  context.spec = &spec;
  // The thick base is back and still covers the reach of -0.5, so only the flag can make the
  // difference.
  context.outer_surface = false;
  r = sample_point_medium(context, {0.05, 0.02, 0.01});
  EXPECT_DOUBLE_EQ(r.normal.z, -1.0);
}

// Sampled volume shares approach the exact share as the sample count grows;
// on a sphere much larger than the stencil the analytic planes are close too.
TEST(VolumeFillIntegrator, SampledSharesConvergeOnPlanesAndSpheres) {
  const double h = 0.5;
  std::vector<std::pair<std::shared_ptr<ScriptedGeometry>, Vec3>> cases;
  for (double offset : {-0.2, 0.1, 0.25}) cases.push_back({half_space({1, 1, 0.5}, offset), Vec3{0, 0, 0}});
  // The stencil's centre sits about r outside the ball along x, or inside for a negative r, so the
  // surface cuts through the stencil of half-size 0.5.
  for (double r : {0.1, -0.15, 0.3}) cases.push_back({ball({0, 0, 0}, 3.0), Vec3{3.0 + r, 0.2, -0.1}});
  double error_small = 0.0, error_large = 0.0;
  for (const auto& [geometry, centre] : cases) {
    const auto spec_owner = spec_with({geometry}, {0});
    SimulationSpec& spec = *spec_owner;
    const auto points = volume_stencil(centre, 1, h);
    auto samples = plane_samples(points, *geometry);
    std::vector<std::uint16_t> media(11);
    std::vector<std::int32_t> structures(11);
    for (int k = 0; k < 11; ++k) {
      // Structures and media come from the shape itself, so the stencil points agree with what the
      // sampling finds around them.
      const bool in = geometry->inside(points[k], false, 0);
      media[k] = in ? 0 : kBg;
      structures[k] = in ? 0 : -1;
    }
    std::int32_t s[11];
    std::uint16_t m[11];
    collect_stencil_pairs<11>(structures.data(), media.data(), s, m);
    // The two sets differ only in their number of points, so a gap between their errors comes from
    // that number.
    const VolumeFillIntegrator few(TetrahedronSampleSet(30, 0, 8));
    const VolumeFillIntegrator many(TetrahedronSampleSet(20000, 0, 8));
    const double small = few.integrate(samples.data(), spec, media.data(), {s, m, 11}, 1, true).share;
    const double large = many.integrate(samples.data(), spec, media.data(), {s, m, 11}, 1, true).share;
    const double analytic = few.integrate(samples.data(), spec, media.data(), {s, m, 11}, 1, false).share;
    // Planes are recognised by address, which works because the loop binds references into
    // `cases`. The three planes must stay at the front, and a loop over copies would break the
    // test.
    const bool is_plane = &geometry == &cases[0].first || &geometry == &cases[1].first || &geometry == &cases[2].first;
    // Planes: the analytic share is exact. Spheres: a fine grid gives the
    // share; the vertex planes only approximate the curved surface.
    const double exact =
        is_plane ? analytic : pyramid_share(centre, 1, h, [&](const Vec3& p) { return geometry->inside(p, false, 0); });
    EXPECT_NEAR(large, exact, 0.01);
    // For planes this compares the analytic share with itself; it tests something only for the
    // balls, where flat planes stand for a curved surface.
    EXPECT_NEAR(analytic, exact, 0.05);
    error_small += std::fabs(small - exact);
    error_large += std::fabs(large - exact);
  }
  // Errors are summed over all cases because a small set can hit a single share by luck.
  EXPECT_LT(error_large, error_small);
}

}  // namespace
}  // namespace kalvorn
