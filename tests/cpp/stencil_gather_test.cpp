// The sampled search with a stencil's gather (the structures and clip
// operands whose answers are known over the stencil's ball, refined per
// simplex) against the full search, point by point, on scenes built to
// trip it: overlapping structures of equal and different media, every clip
// operation with operands whose surfaces pass just inside or outside the
// balls the hints are certified on, placed clips, groups, nested
// composites, periodic axes and extrusion bounds.
#include "kalvorn/subpixel/fill_integrators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/group.h"
#include "kalvorn/scene/medium.h"
#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/simulation_points.h"
#include "scene_test_util.h"
#include "kalvorn/subpixel/stencil_kernels.h"

namespace kalvorn {
namespace {

using GeometryPtr = std::shared_ptr<Geometry>;

using testing_util::regular_outline;
using testing_util::stretched_turn;

GeometryPtr sphere(Vec3 centre, double radius) { return std::make_shared<Sphere>(translation_pair(centre), radius); }
GeometryPtr box(Vec3 centre, Vec3 half) {
  return std::make_shared<Box>(translation_pair(centre), half.x, half.y, half.z);
}
GeometryPtr sloped_circle(Vec3 centre, double radius, double height, double angle, int vertices = 96) {
  return std::make_shared<SlopedPolySlab>(regular_outline(vertices, radius, 0.0, 0.0), height, 0.0, angle,
                                          translation_pair(centre));
}
GeometryPtr clip(std::int32_t op, GeometryPtr a, GeometryPtr b) {
  return std::make_shared<ClipOperation>(op, std::move(a), std::move(b), TransformPair::identity());
}

struct Scene {
  std::string name;
  std::function<void(SimulationSpec&)> build;
};

void add(SimulationSpec& spec, GeometryPtr geometry, std::int32_t medium) {
  spec.structures.push_back(std::make_shared<Structure>(std::move(geometry), medium, "s"));
}

std::vector<Scene> scenes() {
  return {
      {"overlapping_media",
       [](SimulationSpec& spec) {
         // Later structures win; equal media on top of each other set the
         // outer-surface test.
         add(spec, box({0.4, 0.5, 0.5}, {0.25, 0.2, 0.3}), 0);
         add(spec, sphere({0.6, 0.5, 0.5}, 0.22), 1);
         add(spec, box({0.55, 0.62, 0.45}, {0.12, 0.12, 0.12}), 0);
         add(spec, sphere({0.52, 0.5, 0.5}, 0.0801), 2);
       }},
      {"clip_operations",
       [](SimulationSpec& spec) {
         // Operands whose surfaces come within a few stencil sizes of each
         // other, so that hints are certified, or just not, at their balls'
         // margins.
         const std::int32_t ops[] = {kClipUnion, kClipIntersection, kClipDifference, kClipSymmetricDifference};
         for (int k = 0; k < 4; ++k) {
           const double x = 0.2 + 0.2 * k;
           add(spec,
               clip(ops[k], sloped_circle({x, 0.3, 0.5}, 0.09, 0.3, 0.2),
                    sphere({x + 0.03 * (k - 1.5), 0.3 + 0.02 * k, 0.55}, 0.07 + 0.01 * k)),
               k % 3);
           add(spec, clip(ops[k], box({x, 0.75, 0.5}, {0.07, 0.1, 0.12}), box({x + 0.05, 0.7, 0.55}, {0.06, 0.06, 0.2})),
               (k + 1) % 3);
         }
       }},
      {"rings",
       [](SimulationSpec& spec) {
         // Differences of sloped circles, thick and thin, with a sphere of
         // the same medium across one of them.
         add(spec, clip(kClipDifference, sloped_circle({0.5, 0.5, 0.3}, 0.35, 0.2, 0.15, 256),
                        sloped_circle({0.5, 0.5, 0.3}, 0.2, 0.2, 0.15, 256)),
             0);
         add(spec, clip(kClipDifference, sloped_circle({0.5, 0.5, 0.7}, 0.3, 0.15, -0.1),
                        sloped_circle({0.5, 0.5, 0.7}, 0.27, 0.15, -0.1)),
             1);
         add(spec, sphere({0.5, 0.2, 0.7}, 0.06), 1);
       }},
      {"placed_operands",
       [](SimulationSpec& spec) {
         // Operands stretched and turned, so their distances come through
         // non-uniform placements.
         add(spec, clip(kClipDifference, std::make_shared<Box>(stretched_turn({0.5, 0.5, 0.5}), 0.3, 0.25, 0.3),
                        std::make_shared<Cylinder>(0.5, stretched_turn({0.45, 0.5, 0.25}), 0.12)),
             0);
         add(spec, clip(kClipUnion, std::make_shared<Sphere>(stretched_turn({0.3, 0.3, 0.3}), 0.1),
                        std::make_shared<PolySlab>(regular_outline(40, 0.1, 0.0, 0.0), std::vector<double>{}, 0.3, 0.0,
                                                   stretched_turn({0.4, 0.35, 0.2}))),
             1);
       }},
      {"groups_and_nesting",
       [](SimulationSpec& spec) {
         GeometryList few, many;
         for (int i = 0; i < 4; ++i) few.push_back(sphere({0.2 + 0.15 * i, 0.3, 0.5}, 0.09));
         for (int i = 0; i < 25; ++i) many.push_back(box({0.1 + 0.033 * i, 0.7, 0.5 + 0.01 * (i % 3)}, {0.02, 0.05, 0.1}));
         add(spec, std::make_shared<GeometryGroup>(few, TransformPair::identity()), 0);
         add(spec, std::make_shared<GeometryGroup>(many, TransformPair::identity()), 1);
         // A clip with a composite operand, and one within a group.
         auto inner = clip(kClipDifference, sphere({0.5, 0.5, 0.5}, 0.2), sphere({0.55, 0.5, 0.5}, 0.1));
         add(spec, clip(kClipIntersection, inner, box({0.5, 0.45, 0.5}, {0.25, 0.12, 0.25})), 2);
         add(spec, std::make_shared<GeometryGroup>(GeometryList{inner, sphere({0.8, 0.5, 0.8}, 0.1)},
                                                   TransformPair::identity()),
             0);
       }},
      {"periodic_axes",
       [](SimulationSpec& spec) {
         spec.periodic_boundary = {true, true, false};
         // Across the periodic faces, and a ring away from them.
         add(spec, box({0.02, 0.5, 0.5}, {0.1, 0.2, 0.2}), 0);
         add(spec, sphere({0.97, 0.96, 0.5}, 0.12), 1);
         // A clip whose far side crosses x = 1, seen from points on x = 0.
         add(spec, clip(kClipUnion, sphere({0.98, 0.35, 0.5}, 0.05), box({0.05, 0.35, 0.5}, {0.02, 0.03, 0.03})), 0);
         add(spec, clip(kClipDifference, sloped_circle({0.5, 0.5, 0.5}, 0.3, 0.2, 0.1),
                        sloped_circle({0.5, 0.5, 0.5}, 0.18, 0.2, 0.1)),
             2);
       }},
      {"extrusion_bounds",
       [](SimulationSpec& spec) {
         ExtrusionBounds& b = spec.extrusion_bounds;
         b.bound[4] = 0.3;
         b.bound[5] = 0.7;
         b.apply[4] = b.apply[5] = true;
         b.bound[0] = 0.15;
         b.apply[0] = true;
         b.update_tolerances();
         add(spec, box({0.5, 0.5, 0.5}, {0.3, 0.2, 0.4}), 0);
         add(spec, clip(kClipDifference, sloped_circle({0.45, 0.5, 0.5}, 0.3, 0.6, 0.1),
                        sloped_circle({0.45, 0.5, 0.5}, 0.15, 0.6, 0.1)),
             1);
       }},
  };
}

std::unique_ptr<SimulationSpec> make_spec(const Scene& scene) {
  auto spec = std::make_unique<SimulationSpec>();
  for (int a = 0; a < 3; ++a) {
    spec->bounds[2 * a] = 0.0;
    spec->bounds[2 * a + 1] = 1.0;
    spec->periods[a] = 1.0;
  }
  spec->domain_tolerance = float_tolerance(1.0);
  for (float eps : {2.0f, 4.0f, 9.0f}) {
    auto medium = std::make_shared<UniformMedium>(3, MediumKind::Medium);
    medium->eps_inf = {eps, eps, eps};
    spec->media.push_back(medium);
  }
  scene.build(*spec);
  return spec;
}

// The 11-point volume stencil around `centre` on axis a, half-size h.
void volume_stencil(const Vec3& centre, int a, double h, Vec3* p) {
  Vec3 ea, eb, ec;
  ea[a] = h;
  eb[(a + 1) % 3] = h;
  ec[(a + 2) % 3] = h;
  p[0] = centre;
  p[1] = centre - ea;
  p[2] = centre + ea;
  p[3] = centre - eb - ec;
  p[4] = centre + eb - ec;
  p[5] = centre + eb + ec;
  p[6] = centre - eb + ec;
  for (int i = 0; i < 4; ++i) p[7 + i] = (p[3 + i] + p[3 + (i + 1) % 4]) * 0.5;
}

// The structure that owns a point as painting decides it: the last one
// containing it.
std::int32_t owner(const SimulationSpec& spec, Vec3 p) {
  clamp_to_extrusion_bounds(spec, p);
  wrap_periodic(spec, p);
  for (std::int32_t l = static_cast<std::int32_t>(spec.structures.size()) - 1; l >= 0; --l) {
    if (contains_on_period(spec, *spec.structures[l]->geometry, p, true)) return l;
  }
  return -1;
}

bool same_bits(const FillResult& a, const FillResult& b) {
  return std::memcmp(&a.share, &b.share, sizeof(double)) == 0 &&
         std::memcmp(&a.normal, &b.normal, sizeof(Vec3)) == 0;
}

struct Tally {
  long points = 0;
  long stencils = 0;
  long refused = 0;        // no ball could be told
  long known = 0;          // structure answers known over a simplex
  long known_operands = 0; // operand answers with a distance reach
};

// Every sample point of every tetrahedron of the stencil: the search and
// the sampled point medium with the stencil's gather (refined per simplex)
// equal the full ones, bit for bit.
void expect_gathered_equal_full(const SimulationSpec& spec, const SimplexSampleSet& set, const Vec3* points, int axis,
                                Tally& tally) {
  std::int32_t owners[11];
  std::uint16_t media[11];
  for (int k = 0; k < 11; ++k) {
    owners[k] = owner(spec, points[k]);
    media[k] = component_medium(spec, owners[k], axis);
  }
  std::int32_t pair_structures[11];
  std::uint16_t pair_media[11];
  collect_stencil_pairs<11>(owners, media, pair_structures, pair_media);
  const StencilPairs full{pair_structures, pair_media, 11};
  StencilSample samples[11];
  for (int k = 0; k < 11; ++k) samples[k].point = points[k];
  StencilGather gather;
  ++tally.stencils;
  if (!gather_stencil(spec, samples, 11, full, gather)) {
    ++tally.refused;
    return;
  }
  StencilPairs gathered = full;
  gathered.gather = &gather;
  for (int k = 0; k < 2; ++k) tally.known_operands += gather.operands.reach[k] > 0.0;

  const int top = full.count - 1;
  bool outer_surface = false;
  for (int e = 0; e < top; ++e) {
    outer_surface = outer_surface || (full.structures[e] != full.structures[top] && full.media[e] == full.media[top]);
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 1; j <= 2; ++j) {
      for (int k = 0; k < 2; ++k) {
        const int tetra[4] = {0, 7 + i, k == 0 ? 3 + (i + 1) % 4 : 3 + i, j};
        Vec3 vertices[4];
        for (int v = 0; v < 4; ++v) vertices[v] = points[tetra[v]];
        StencilGather refined;
        StencilPairs simplex = gathered;
        if (refine_gather(spec, vertices, 4, gathered, refined)) simplex.gather = &refined;
        for (int e = 0; e < 11; ++e) tally.known += simplex.gather->answer[e] != BallAnswer::kMixed;

        SampleContext with_full, with_gather;
        with_full.spec = with_gather.spec = &spec;
        with_full.pairs = full;
        with_gather.pairs = simplex;
        with_full.axis = with_gather.axis = axis;
        with_full.vertex_count = with_gather.vertex_count = 4;
        with_full.outer_surface = with_gather.outer_surface = outer_surface;
        for (int v = 0; v < 4; ++v) {
          with_full.clamped[v] = vertices[v];
          clamp_to_extrusion_bounds(spec, with_full.clamped[v]);
          with_gather.clamped[v] = with_full.clamped[v];
        }
        for (std::uint64_t s = 0; s < set.count(); ++s) {
          const double* w = set.point(s);
          Vec3 p = w[0] * vertices[0];
          for (int v = 1; v < 4; ++v) p = p + w[v] * vertices[v];
          Vec3 q = p;
          clamp_to_extrusion_bounds(spec, q);
          wrap_periodic(spec, q);
          std::int32_t decided_full, decided_gathered;
          const bool matched_full = find_containing_structure(spec, full, q, decided_full);
          const bool matched_gathered = find_containing_structure(spec, simplex, q, decided_gathered);
          ASSERT_EQ(matched_full, matched_gathered) << "at " << q.x << " " << q.y << " " << q.z;
          ASSERT_EQ(decided_full, decided_gathered) << "at " << q.x << " " << q.y << " " << q.z;
          const FillResult a = sample_point_medium(with_full, p);
          const FillResult b = sample_point_medium(with_gather, p);
          ASSERT_TRUE(same_bits(a, b)) << "at " << p.x << " " << p.y << " " << p.z << ": share " << a.share << " / "
                                       << b.share << ", normal " << a.normal.x << " " << a.normal.y << " "
                                       << a.normal.z << " / " << b.normal.x << " " << b.normal.y << " "
                                       << b.normal.z;
          ++tally.points;
        }
      }
    }
  }
}

class StencilGatherScenes : public ::testing::TestWithParam<int> {};

TEST_P(StencilGatherScenes, AnswerAsTheFullSearch) {
  const Scene scene = scenes()[GetParam()];
  const auto spec = make_spec(scene);
  const FillIntegratorSet integrators = build_fill_integrators(2);
  const SimplexSampleSet& set = integrators.volume->sample_set();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  Tally tally;
  // Stencils of three sizes on a jittered lattice (and on its exact nodes,
  // where faces and bounds of the scenes lie), those that see more than one
  // structure or lie near a surface.
  for (const double h : {0.004, 0.011, 0.03}) {
    const double step = 0.045;
    for (double x = 0.0; x <= 1.0; x += step) {
      for (double y = 0.0; y <= 1.0; y += step) {
        for (double z = 0.0; z <= 1.0; z += step) {
          const bool exact = (static_cast<int>(x / step + 0.5) + static_cast<int>(y / step + 0.5)) % 5 == 0;
          const Vec3 centre = exact ? Vec3{x, y, z}
                                    : Vec3{x + step * jitter(random), y + step * jitter(random),
                                           z + step * jitter(random)};
          const int axis = static_cast<int>(random() % 3);
          Vec3 points[11];
          volume_stencil(centre, axis, h, points);
          const std::int32_t first = owner(*spec, points[0]);
          bool uniform = true;
          for (int k = 1; k < 11 && uniform; ++k) uniform = owner(*spec, points[k]) == first;
          // A few uniform ones too: their balls mostly answer for whole
          // simplices.
          if (uniform && random() % 8 != 0) continue;
          expect_gathered_equal_full(*spec, set, points, axis, tally);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
  // The scenes must exercise the gather, not only its refusals.
  EXPECT_GT(tally.stencils, 200);
  EXPECT_GT(tally.known, 1000);
  EXPECT_LT(tally.refused, tally.stencils);
  if (scene.name != "overlapping_media" && scene.name != "groups_and_nesting") {
    EXPECT_GT(tally.known_operands, 20);
  }
  if (scene.name == "periodic_axes") {
    EXPECT_GT(tally.refused, 0);
  }
}

std::string scene_name(const ::testing::TestParamInfo<int>& info) { return scenes()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Scenes, StencilGatherScenes, ::testing::Range(0, static_cast<int>(scenes().size())),
                         scene_name);

// The analytic planes of a stencil whose reference structure is a clip come
// through the operand hints: each equals the full normal query at its point.
TEST_P(StencilGatherScenes, ClipReferencePlanesAreTheFullQueries) {
  const auto spec = make_spec(scenes()[GetParam()]);
  const FillIntegratorSet integrators = build_fill_integrators(1);
  std::mt19937 random(9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  long compared = 0;
  for (int n = 0; n < 300000 && compared < 5000; ++n) {
    Vec3 centre{unit(random), unit(random), unit(random)};
    // On the periodic faces too, where the search also asks one period up.
    if (n % 4 == 0) centre.x = 0.0;
    const int axis = static_cast<int>(random() % 3);
    const double h = 0.003 + 0.02 * unit(random);
    Vec3 positions[11], queries[11];
    volume_stencil(centre, axis, h, positions);
    std::int32_t owners[11];
    std::uint16_t media[11];
    int reference = -1;
    for (int k = 0; k < 11; ++k) {
      owners[k] = owner(*spec, positions[k]);
      media[k] = component_medium(*spec, owners[k], axis);
      queries[k] = positions[k];
      clamp_to_extrusion_bounds(*spec, queries[k]);
      wrap_periodic(*spec, queries[k]);
      if (owners[k] >= 0 && (reference < 0 || owners[k] > owners[reference])) reference = k;
    }
    bool uniform = true;
    for (int k = 1; k < 11; ++k) uniform = uniform && owners[k] == owners[0];
    if (reference < 0 || uniform) continue;
    const Geometry& geometry = *spec->structures[owners[reference]]->geometry;
    if (dynamic_cast<const ClipOperation*>(&geometry) == nullptr) continue;
    StencilSample samples[11];
    stencil_fill_fraction<11>(*integrators.volume, *spec, integrators, owners, reference, media, axis, geometry,
                              positions, queries, kNormalSpreadLimit, 0, false, samples);
    const bool in_plane = (axis == geometry.axis()) == false;
    for (int k = 0; k < 11; ++k) {
      // Beyond an extrusion bound the kernel masks the normal afterwards.
      const std::array<bool, 3> outside = outside_axes(spec->extrusion_bounds, positions[k]);
      if (media[k] != media[reference] || outside[0] || outside[1] || outside[2]) continue;
      double distance = 1.0;
      bool unique = true;
      const Vec3 normal = normal_on_period(*spec, geometry, queries[k], in_plane, distance, unique);
      ASSERT_EQ(std::memcmp(&normal, &samples[k].normal, sizeof(Vec3)), 0) << "point " << k;
      ASSERT_EQ(std::memcmp(&distance, &samples[k].signed_distance, sizeof(double)), 0) << "point " << k;
      ++compared;
    }
  }
  // (No clip of the nested scene owns a point: the group above it covers it.)
  const std::string name = scenes()[GetParam()].name;
  if (name != "overlapping_media" && name != "groups_and_nesting") {
    EXPECT_GT(compared, 500);
  }
}

// The clip's hinted answers at p against its full ones, bit for bit.
::testing::AssertionResult hinted_as_full(const ClipOperation& c, const Vec3& p, const OperandHints& hints) {
  const double tol = length_tolerance(p);
  if (c.contains(p, true, tol) != c.contains_hinted(p, true, tol, hints)) {
    return ::testing::AssertionFailure() << "containment differs";
  }
  double d_full = 1.0, d_hinted = 1.0;
  bool u_full = true, u_hinted = true;
  const Vec3 n_full = c.normal_at(p, false, tol, d_full, u_full);
  const Vec3 n_hinted = c.normal_at_hinted(p, false, tol, d_hinted, u_hinted, hints);
  if (std::memcmp(&n_full, &n_hinted, sizeof(Vec3)) != 0) return ::testing::AssertionFailure() << "normal differs";
  if (std::memcmp(&d_full, &d_hinted, sizeof(double)) != 0) return ::testing::AssertionFailure() << "distance differs";
  if (u_full != u_hinted) return ::testing::AssertionFailure() << "unique flag differs";
  return ::testing::AssertionSuccess();
}

// The clip's hinted queries against its full ones at points of balls where
// one operand is known, for every operation, the other operand's surface
// running from well inside the certified ball to just beyond it.
TEST(ClipOperandHints, EqualTheFullQueries) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  long skipped_normals_possible = 0;
  for (std::int32_t op : {kClipUnion, kClipIntersection, kClipDifference, kClipSymmetricDifference}) {
    for (int swap = 0; swap < 2; ++swap) {
      for (int step = 0; step < 40; ++step) {
        // A big sphere and a small one whose surfaces lie 0.002 .. 0.2 apart
        // near the probe.
        const double gap = 0.002 + 0.005 * step;
        GeometryPtr big = sphere({0.0, 0.0, 0.0}, 0.5);
        GeometryPtr small = sloped_circle({0.5 + 0.05 + gap, 0.0, 0.0}, 0.05, 0.2, 0.1);
        const ClipOperation c(op, swap ? small : big, swap ? big : small, TransformPair::identity());
        const Vec3 centre{0.5 + 0.3 * gap * unit(random), 0.01 * unit(random), 0.01 * unit(random)};
        const double radius = 0.004;
        const OperandHints hints = c.operand_hints(centre, radius, float_tolerance(1.0));
        skipped_normals_possible += hints.reach[0] > 0.0 || hints.reach[1] > 0.0;
        for (int n = 0; n < 200; ++n) {
          Vec3 d{unit(random), unit(random), unit(random)};
          if (norm(d) > 1.0) continue;
          const Vec3 p = centre + radius * d;
          ASSERT_TRUE(hinted_as_full(c, p, hints)) << "operation " << op << " gap " << gap;
        }
      }
    }
  }
  EXPECT_GT(skipped_normals_possible, 100);
}

// An operand that never answers balls (a notched, so not convex, slab)
// with its outline at m ball radii from the probes, and a sphere known over
// the certified ball with its surface at k radii: the hinted normal may
// skip the sphere only where its distance could not have won, which a
// reach too long for the sphere's distance would get wrong.
TEST(ClipOperandHints, NeverOverreachTheKnownOperand) {
  const double radius = 0.004;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  long decided_without = 0;
  for (std::int32_t op : {kClipUnion, kClipIntersection, kClipDifference, kClipSymmetricDifference}) {
    for (const double m : {0.5, 2.0, 3.0, 5.0, 7.5, 9.0, 12.0, 20.0, 40.0}) {
      for (const double k : {8.6, 9.5, 11.0, 16.0, 30.0}) {
        for (int config = 0; config < 8; ++config) {
          const bool slab_inside = config & 1, sphere_inside = config & 2, swap = config & 4;
          // The slab [x0, x0 + 1] x [-1, 1] x [-1, 1], notched at its far corner.
          const double x0 = slab_inside ? -m * radius : m * radius;
          const std::vector<Vec2> outline = {{x0, -1.0}, {x0 + 1.0, -1.0}, {x0 + 0.5, 0.0}, {x0 + 1.0, 1.0}, {x0, 1.0}};
          GeometryPtr slab = std::make_shared<PolySlab>(outline, std::vector<double>{}, 2.0, 0.0,
                                                        translation_pair({0.0, 0.0, -1.0}));
          GeometryPtr ball = sphere_inside ? sphere({0.0, 0.0, 0.0}, k * radius)
                                           : sphere({-(k * radius + 0.05), 0.0, 0.0}, 0.05);
          const ClipOperation c(op, swap ? ball : slab, swap ? slab : ball, TransformPair::identity());
          const OperandHints hints = c.operand_hints({0.0, 0.0, 0.0}, radius, float_tolerance(1.0));
          const int known = swap ? 0 : 1;
          ASSERT_EQ(hints.answer[1 - known], BallAnswer::kMixed);
          ASSERT_GT(hints.reach[known], 0.0) << "k " << k;
          for (int n = 0; n < 60; ++n) {
            Vec3 d{unit(random), unit(random), unit(random)};
            if (norm(d) > 1.0) continue;
            const Vec3 p = radius * d;
            ASSERT_TRUE(hinted_as_full(c, p, hints)) << "op " << op << " m " << m << " k " << k;
            const double tol = length_tolerance(p);
            double slab_distance = 1.0;
            bool scratch = true;
            slab->normal_at(p, false, tol, slab_distance, scratch);
            decided_without += std::fabs(slab_distance) < hints.reach[known];
          }
        }
      }
    }
  }
  EXPECT_GT(decided_without, 1000);
}

// Straight extrusions of negative height measure their end planes with a
// positive distance inside, and sheets measure a point off their plane by
// the in-plane distance alone: neither claims a factor.
TEST(BallDistanceFactor, NoneForNegativeHeightsAndSheets) {
  const auto outline = regular_outline(7, 0.3, 0.0, 0.0);
  EXPECT_EQ(PolySlab(outline, {}, -0.3, 0.0, TransformPair::identity()).global_ball_distance_factor(), 0.0);
  EXPECT_EQ(PolySlab(outline, {}, 0.0, 0.0, TransformPair::identity()).global_ball_distance_factor(), 0.0);
  EXPECT_EQ(Cylinder(-0.2, TransformPair::identity(), 0.1).global_ball_distance_factor(), 0.0);
  const auto sheet = with_role(std::make_unique<Box>(TransformPair::identity(), 0.2, 0.2, 0.0), ShapeRole{2, true});
  EXPECT_EQ(sheet->global_ball_distance_factor(), 0.0);
  // Nor do composites, meshes or sloped cylinders.
  EXPECT_EQ(SlopedCylinder(0.3, 0.2, TransformPair::identity(), kReferenceMiddle, 0.2).global_ball_distance_factor(),
            0.0);
  EXPECT_EQ(clip(kClipUnion, sphere({0, 0, 0}, 0.1), sphere({0.1, 0, 0}, 0.1))->global_ball_distance_factor(), 0.0);
}

// Where the factor is claimed, normal_at's distance keeps clear of 0 by it
// wherever a ball about the point answers.
TEST(BallDistanceFactor, BoundsTheDistanceWhereBallsAnswer) {
  const std::vector<GeometryPtr> shapes = {
      sphere({0.1, 0.0, 0.0}, 0.3),
      std::make_shared<Box>(stretched_turn({0.0, 0.1, 0.0}), 0.2, 0.3, 0.1),
      std::make_shared<Cylinder>(0.4, stretched_turn({0.0, 0.0, -0.2}), 0.2),
      std::make_shared<PolySlab>(regular_outline(7, 0.3, 0.0, 0.0), std::vector<double>{}, 0.3, 0.0,
                                 translation_pair({0.0, 0.0, -0.2})),
      sloped_circle({0.0, 0.0, 0.0}, 0.3, 0.4, 0.3),
      sloped_circle({0.0, 0.0, 0.0}, 0.25, 0.4, -0.25, 5),
  };
  std::mt19937 random(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const Geometry& g = *shapes[i];
    const double f = g.global_ball_distance_factor();
    ASSERT_GT(f, 0.0) << "shape " << i;
    EXPECT_LT(f, 1.0 + 1e-12) << "shape " << i;
    long answered = 0;
    for (int n = 0; n < 20000; ++n) {
      const Vec3 p{0.7 * unit(random), 0.7 * unit(random), 0.7 * unit(random)};
      const double r = 0.002 + 0.1 * (unit(random) + 1.0);
      const BallAnswer answer = g.contains_ball(p, r, float_tolerance(1.0));
      if (answer == BallAnswer::kMixed) continue;
      ++answered;
      double d = 1.0;
      bool unique = true;
      g.normal_at(p, false, length_tolerance(p), d, unique);
      if (answer == BallAnswer::kInside) {
        ASSERT_LE(d, -f * r) << "shape " << i;
      } else {
        ASSERT_GE(d, f * r) << "shape " << i;
      }
    }
    EXPECT_GT(answered, 2000) << "shape " << i;
  }
}

}  // namespace
}  // namespace kalvorn
