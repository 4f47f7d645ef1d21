/*
 * Checks how the stencil kernels choose between an analytic plane cut and sampling, and what each
 * choice returns. A scripted geometry with chosen normals serves as the reference structure, and
 * its query counters reveal the path: a nonzero inside count means the kernel sampled. The helpers
 * build a scene whose last structure is that reference and run a 3-point line stencil, while later
 * tests call the 5- and 11-point stencils directly. Structure and media labels are passed in by
 * hand, so a test can steer the decision separately from the geometry. Counters add up over calls,
 * so tests that run a kernel repeatedly reset them or rely on the order of runs.
 */
#include "kalvorn/subpixel/stencil_kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/driver.h"
#include "param_names.h"

namespace kalvorn {
namespace {

// The two markers act differently in the pair tables: a kBg point takes part as structure -1,
// while a kNone point is dropped.
constexpr std::uint16_t kBg = MEDIUM_BACKGROUND;
constexpr std::uint16_t kNone = MEDIUM_EMPTY;

// Inside x <= 0; the normal at a point comes from `normal_of` (unique unless
// it says otherwise). Counts its queries and records the in-plane flag.
class ScriptedPlane : public Geometry {
 public:
  // The identity placement keeps local and global coordinates equal, so the scripts can test p.x
  // against stencil positions directly.
  explicit ScriptedPlane(std::function<Vec3(const Vec3&, bool&)> normal_of,
                         DistanceCost distance_cost = DistanceCost::kCheap)
      : Geometry(TransformPair::identity(), false, 2, distance_cost), normal_of_(std::move(normal_of)) {}
  BoundingBox bounding_box() const override { return {-1e3, -1e3, -1e3, 1e3, 1e3, 1e3}; }
  // The surface itself counts as inside, and the slice flag and tolerance are ignored, so points
  // at x = 0 belong to the plane.
  bool inside(const Vec3& p, bool, double) const override {
    ++inside_calls;
    return p.x <= 0.0;
  }
  // The distance is p.x whatever normal the script returns, negative inside to match inside(). The
  // caller's unique flag goes through to the script, which may clear it; a script that leaves it
  // alone keeps the caller's value.
  Vec3 surface_normal(const Vec3& p, bool in_plane, double, double& distance, bool& unique) const override {
    ++normal_calls;
    last_in_plane = in_plane;
    distance = p.x;
    return normal_of_(p, unique);
  }
  // Mutable because the const overrides count their own calls.
  mutable std::atomic<int> inside_calls{0};
  mutable std::atomic<int> normal_calls{0};
  // Holds the flag of the latest query only; earlier ones are overwritten.
  mutable bool last_in_plane = false;

 private:
  std::function<Vec3(const Vec3&, bool&)> normal_of_;
};

std::shared_ptr<ScriptedPlane> flat_plane(const ShapeRole& role = {}) {
  return with_role(std::make_unique<ScriptedPlane>([](const Vec3&, bool&) { return Vec3{1, 0, 0}; }), role);
}

struct Scene {
  std::unique_ptr<SimulationSpec> spec = std::make_unique<SimulationSpec>();
  FillIntegratorSet integrators;
};

// Structures 0..count-1 of media 0..count-1; the reference geometry is the last.
Scene scene(int scheme, int count, std::shared_ptr<Geometry> reference) {
  Scene s;
  for (int l = 0; l < count; ++l) {
    // The lower structures get their own planes with a +y normal, so their queries do not reach
    // the reference's counters.
    std::shared_ptr<Geometry> g = l + 1 == count ? reference : std::make_shared<ScriptedPlane>(
                                                                   [](const Vec3&, bool&) { return Vec3{0, 1, 0}; });
    s.spec->structures.push_back(std::make_shared<Structure>(g, l, "s"));
  }
  s.integrators = build_fill_integrators(scheme);
  return s;
}

// A 3-point stencil across x = 0: centre in the reference (top) structure.
FillResult line_kernel(const Scene& s, const Geometry& reference, const std::int32_t* structures,
                       const std::uint16_t* media, double limit = kNormalSpreadLimit) {
  // Each half is 0.5 long and the plane x = 0 cuts the right one, 0.1 beyond the centre.
  const Vec3 positions[3] = {{-0.1, 0, 0}, {-0.6, 0, 0}, {0.4, 0, 0}};
  StencilSample samples[3];
  return stencil_fill_fraction<3>(*s.integrators.line, *s.spec, s.integrators, structures, 0, media, 0, reference,
                                  positions, positions, limit, 0, false, samples);
}

struct PairCase {
  std::vector<std::int32_t> structures;
  std::vector<std::uint16_t> media;
  std::vector<std::int32_t> want_structures;
  std::vector<std::uint16_t> want_media;
  // Counts distinct structures, not distinct pairs: {0, 0, 1} with media {5, 2, 7} has three pairs
  // but two structures, so it is false. The background's -1 counts as a structure.
  bool more_than_two;
};

class CollectPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(CollectPairs, SortsPadsAndCounts) {
  const PairCase& c = GetParam();
  // Sized for the larger stencil; with three points only the first three entries are compared.
  std::int32_t s[5];
  std::uint16_t m[5];
  bool more;
  if (c.structures.size() == 3) {
    more = collect_stencil_pairs<3>(c.structures.data(), c.media.data(), s, m);
  } else {
    more = collect_stencil_pairs<5>(c.structures.data(), c.media.data(), s, m);
  }
  EXPECT_EQ(more, c.more_than_two);
  EXPECT_EQ(std::vector<std::int32_t>(s, s + c.structures.size()), c.want_structures);
  EXPECT_EQ(std::vector<std::uint16_t>(m, m + c.structures.size()), c.want_media);
}

// When there are more than two structures, repeated pairs stay in the list. In the row with one
// kNone point, the remaining four sort to structures 0, 0, 1, 2, and the last is repeated to fill
// the fifth place.
INSTANTIATE_TEST_SUITE_P(
    Table, CollectPairs,
    ::testing::Values(
        // Two structures: only the top pair.
        PairCase{{1, 0, 0}, {2, 1, 1}, {1, 1, 1}, {2, 2, 2}, false},
        // Three: sorted, background first, padded with the last pair.
        PairCase{{-1, 2, 0, 2, 0}, {kBg, 5, 1, 5, 1}, {-1, 0, 0, 2, 2}, {kBg, 1, 1, 5, 5}, true},
        PairCase{{3, 3, 3}, {4, 4, 4}, {3, 3, 3}, {4, 4, 4}, false},
        // Points without a medium take no part.
        PairCase{{0, 1, 2, 1, 0}, {1, kNone, 3, 2, 1}, {0, 0, 1, 2, 2}, {1, 1, 2, 3, 3}, true},
        PairCase{{0, 1, 2}, {1, kNone, 3}, {2, 2, 2}, {3, 3, 3}, false},
        // Ties on the structure go by medium.
        PairCase{{0, 0, 1}, {5, 2, 7}, {1, 1, 1}, {7, 7, 7}, false},
        PairCase{{-1, 0, 0, 1, 1}, {kBg, 5, 2, 7, 7}, {-1, 0, 0, 1, 1}, {kBg, 2, 5, 7, 7}, true}),
    [](const auto& info) {
      // The index keeps names unique even if two rows share a structure list, since gtest rejects
      // duplicate names.
      return "c" + std::to_string(info.index) + "_" + test_names::sanitized(::testing::PrintToString(info.param.structures));
    });

// The rows pin down this order of choice: scheme 2 samples and scheme 1 stays analytic, whatever
// the normals. Scheme 0 stays analytic for a costly distance; for a cheap one it samples at three
// structures, and at two it samples only if the tested normals disagree.
struct ModeCase {
  int scheme;
  bool cheap;
  int structures;  // distinct structures in the stencil: 2 or 3
  bool consistent;  // the tested normals agree
  bool sampled;
};

class SchemeDecision : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SchemeDecision, PicksAnalyticOrSampled) {
  const ModeCase& c = GetParam();
  // The -0.5 threshold singles out the stencil point at x = -0.6, so an inconsistent row tilts one
  // normal of the three.
  auto reference = std::make_shared<ScriptedPlane>(
      [&](const Vec3& p, bool&) { return c.consistent ? Vec3{1, 0, 0} : Vec3{1, p.x < -0.5 ? 0.5 : 0.0, 0}; },
      c.cheap ? DistanceCost::kCheap : DistanceCost::kCostly);
  const Scene s = scene(c.scheme, c.structures, reference);
  const std::int32_t top = c.structures - 1;
  // The second point, x = -0.6, lies inside the plane but is labelled structure 0. That mismatch
  // is what separates the two analytic shares expected below.
  const std::int32_t structures[3] = {top, 0, c.structures == 3 ? 1 : 0};
  const std::uint16_t media[3] = {static_cast<std::uint16_t>(top), 0,
                                  static_cast<std::uint16_t>(c.structures == 3 ? 1 : 0)};
  const FillResult r = line_kernel(s, *reference, structures, media);
  // Sampling asks the top structure about every sample point.
  EXPECT_EQ(reference->inside_calls > 0, c.sampled);
  const bool tested = c.scheme == 0 && c.cheap && c.structures == 2;
  // The cut fills 0.1 / 0.5 = 0.2 of the far half, which gives 0.5 * 0.2 = 0.1 of the line.
  // Tested, the near half adds its full 0.5, making 0.6; untested, it adds nothing because its end
  // point has another medium.
  if (!c.sampled) {
    // Untested, only the centre (the reference medium) carries its plane, and
    // the far end's cut lies at 0.2 of its half. Tested, every point keeps
    // the plane the test found, and the near half lies wholly inside.
    EXPECT_NEAR(r.share, tested ? 0.6 : 0.1, 1e-15);
  }
  if (!tested) {
    // An untested analytic run asks for the centre's normal alone, and a run that samples without
    // testing asks for none.
    EXPECT_EQ(reference->normal_calls, c.sampled ? 0 : 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SchemeDecision,
    ::testing::Values(ModeCase{2, true, 2, true, true}, ModeCase{2, false, 2, true, true},
                      ModeCase{1, true, 3, false, false}, ModeCase{1, false, 3, false, false},
                      ModeCase{0, false, 3, false, false}, ModeCase{0, true, 3, true, true},
                      ModeCase{0, true, 2, true, false}, ModeCase{0, true, 2, false, true}),
    [](const auto& info) {
      const ModeCase& c = info.param;
      return "c" + std::to_string(info.index) + "_" +
             test_names::sanitized(::testing::PrintToString(std::make_tuple(c.scheme, c.cheap, c.structures, c.consistent)));
    });

TEST(StencilKernel, SpreadLimitMustBeExceeded) {
  // The two outer normals tilt along different axes, so their mutual distance, about 0.12, exceeds
  // either one's distance from the centre's, about 0.1 and 0.07. A kernel comparing against the
  // centre alone would fail the second check below.
  auto reference = std::make_shared<ScriptedPlane>(
      [](const Vec3& p, bool&) { return Vec3{1, p.x < -0.5 ? 0.1 : 0.0, p.x > 0 ? -0.07 : 0.0}; });
  const Scene s = scene(0, 2, reference);
  const std::int32_t structures[3] = {1, 0, 1};
  const std::uint16_t media[3] = {1, 0, 1};
  // The largest distance between the normals as the kernel sees them.
  const Vec3 positions[3] = {{-0.1, 0, 0}, {-0.6, 0, 0}, {0.4, 0, 0}};
  Vec3 n[3];
  for (int k = 0; k < 3; ++k) {
    double d;
    bool u;
    // Taken through normal_at with the point's own tolerance, not from the script, because the
    // limit below must match the kernel's spread to the last bit.
    n[k] = reference->normal_at(positions[k], false, length_tolerance(positions[k]), d, u);
  }
  const double spread = std::fmax(norm(n[1] - n[0]), std::fmax(norm(n[2] - n[0]), norm(n[2] - n[1])));
  // Cleared so that queries made while measuring the spread do not count. The analytic run must
  // come first, as the counter is not reset between the two.
  reference->inside_calls = 0;
  line_kernel(s, *reference, structures, media, spread);
  EXPECT_EQ(reference->inside_calls, 0);  // analytic at exactly the limit
  // One representable double below the spread is enough to exceed the limit.
  line_kernel(s, *reference, structures, media, std::nextafter(spread, 0.0));
  EXPECT_GT(reference->inside_calls, 0);
}

TEST(StencilKernel, ClearedUniqueFlagOrZeroNormalSamples) {
  for (int variant = 0; variant < 2; ++variant) {
    // Variant 0 keeps all normals equal, so only the cleared flag can cause sampling; variant 1
    // leaves the flag alone and returns a zero normal. Both act at x = 0.4, a point labelled with
    // the other structure, so the test must cover points outside the reference too.
    auto reference = std::make_shared<ScriptedPlane>([variant](const Vec3& p, bool& unique) {
      if (p.x > 0 && variant == 0) unique = false;
      return p.x > 0 && variant == 1 ? Vec3{} : Vec3{1, 0, 0};
    });
    const Scene s = scene(0, 2, reference);
    const std::int32_t structures[3] = {1, 0, 0};
    const std::uint16_t media[3] = {1, 0, 0};
    line_kernel(s, *reference, structures, media);
    EXPECT_GT(reference->inside_calls, 0) << variant;
  }
}

TEST(StencilKernel, NearABoxCornerTheUniqueFlagSwitchesToSampling) {
  class CountingBox : public Box {
   public:
    using Box::Box;
    bool inside(const Vec3& p, bool ignore_slice, double tol) const override {
      ++calls;
      return Box::inside(p, ignore_slice, tol);
    }
    mutable std::atomic<int> calls{0};
  };
  auto box = std::make_shared<CountingBox>(TransformPair::identity(), 1.0, 1.0, 1.0);
  Scene s = scene(0, 2, box);
  const FillIntegrator& volume = *s.integrators.volume;
  // An Ex stencil straddling the box's x = 1 face, far from edges, then one
  // at the corner (1, 1, 1).
  for (const Vec3& centre : {Vec3{1.0, 0.2, -0.3}, Vec3{1.0, 1.0, 1.0}}) {
    // Order of the 11 points: centre, two ends along x, four corners of the cross-section, four
    // side midpoints.
    std::vector<Vec3> p = {centre};
    const double h = 0.25;
    p.push_back(centre + Vec3{-h, 0, 0});
    p.push_back(centre + Vec3{h, 0, 0});
    for (const Vec3& c : {Vec3{0, -h, -h}, Vec3{0, h, -h}, Vec3{0, h, h}, Vec3{0, -h, h}}) p.push_back(centre + c);
    // The corners run around the square, so neighbours share a side and the modulo closes the
    // ring. For i = 0, the corners (-h, -h) and (h, -h) in y and z average to (0, -h).
    for (int i = 0; i < 4; ++i) p.push_back((p[3 + i] + p[3 + (i + 1) % 4]) * 0.5);
    std::int32_t structures[11];
    std::uint16_t media[11];
    for (int k = 0; k < 11; ++k) {
      // The qualified call bypasses the counting override, so labelling the points adds nothing to
      // the counter.
      const bool in = box->Box::inside(p[k], false, 1e-9);
      structures[k] = in ? 1 : 0;
      media[k] = in ? 1 : 0;
    }
    StencilSample samples[11];
    box->calls = 0;
    const FillResult r = stencil_fill_fraction<11>(volume, *s.spec, s.integrators, structures, 0, media, 0, *box,
                                                   p.data(), p.data(), kNormalSpreadLimit, 4, false, samples);
    // An exact comparison works because centre.y is the untouched literal. Here even the inner end
    // at x = 0.75 is 0.25 from the x face and at least 0.7 from the others, so the normals agree,
    // and the face through the centre halves the stencil.
    if (centre.y == 0.2) {
      EXPECT_EQ(box->calls, 0);
      EXPECT_NEAR(r.share, 0.5, 1e-12);
      EXPECT_NEAR(r.normal.x, 1.0, 1e-12);
    } else {
      EXPECT_GT(box->calls, 0);
    }
  }
}

TEST(StencilKernel, UntestedSideMidpointsKeepTheAnalyticPath) {
  // A normal that differs only at the four side midpoints of the cross-section.
  auto reference = std::make_shared<ScriptedPlane>([](const Vec3& p, bool&) {
    // True when exactly one of y and z is off the axis: corners have both at 0.5, the centre and
    // the ends have neither.
    const bool midpoint = (std::fabs(p.y) > 0.1) != (std::fabs(p.z) > 0.1);
    return midpoint ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  });
  const Scene s = scene(0, 2, reference);
  std::vector<Vec3> p = {{0, 0, 0}, {-0.5, 0, 0}, {0.5, 0, 0}};
  for (const Vec3& c : {Vec3{0, -0.5, -0.5}, Vec3{0, 0.5, -0.5}, Vec3{0, 0.5, 0.5}, Vec3{0, -0.5, 0.5}}) p.push_back(c);
  for (int i = 0; i < 4; ++i) p.push_back((p[3 + i] + p[3 + (i + 1) % 4]) * 0.5);
  std::int32_t structures[11];
  std::uint16_t media[11];
  for (int k = 0; k < 11; ++k) {
    structures[k] = p[k].x <= 0 ? 1 : 0;
    media[k] = p[k].x <= 0 ? 1 : 0;
  }
  StencilSample samples[11];
  // The tail is the number of trailing points left out of the normal test. With 4 the midpoints go
  // unseen; with 0 their +y normals are compared with +x, a distance of about 1.41, and the kernel
  // samples.
  for (unsigned tail : {4u, 0u}) {
    reference->inside_calls = 0;
    stencil_fill_fraction<11>(*s.integrators.volume, *s.spec, s.integrators, structures, 0, media, 0, *reference,
                              p.data(), p.data(), kNormalSpreadLimit, tail, false, samples);
    EXPECT_EQ(reference->inside_calls > 0, tail == 0) << tail;
  }
}

TEST(StencilKernel, SamplesOfOtherMediaAndTheInPlaneQuery) {
  auto reference = flat_plane({1});
  const Scene s = scene(1, 2, reference);
  const Vec3 p[5] = {{-0.2, 0, 0}, {-0.3, -0.5, 0}, {0.3, -0.5, 0}, {0.3, 0.5, 0}, {-0.3, 0.5, 0}};
  const std::int32_t structures[5] = {1, 1, 0, 0, 1};
  const std::uint16_t media[5] = {1, 1, 0, kNone, 1};
  StencilSample samples[5];
  for (int axis : {1, 2}) {
    for (bool sense : {false, true}) {
      stencil_fill_fraction<5>(*s.integrators.area, *s.spec, s.integrators, structures, 0, media, axis, *reference, p,
                               p, kNormalSpreadLimit, 0, sense, samples);
      // The flag equals sense for axis 1 and its opposite for axis 2, so it is set for (1, true)
      // and (2, false).
      EXPECT_EQ(reference->last_in_plane, (axis == 1) == sense);
    }
  }
  // All four runs write the same array, so these checks see the last run, axis 2 with sense true.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(samples[k].point.x, p[k].x);
  EXPECT_DOUBLE_EQ(samples[1].signed_distance, -0.3);
  EXPECT_EQ(samples[2].signed_distance, 1.0);  // another medium: no plane
  EXPECT_EQ(norm(samples[3].normal), 0.0);      // no medium at all, still a sample
  EXPECT_EQ(reference->inside_calls, 0);        // scheme 1 never samples
}

}  // namespace
}  // namespace kalvorn
