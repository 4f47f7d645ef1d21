// Boxes, spheres, cylinders and sloped cylinders, and the base-class
// wrappers that place them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "scene_test_util.h"
#include "param_names.h"

namespace kalvorn {
namespace {

using testing_util::random_point;
using testing_util::random_similarity;
using testing_util::scaling_pair;

// A tolerance of 0 demands equal components.
void expect_vec_near(const Vec3& a, const Vec3& b, double tol) {
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// ---- Box: edge rule table ----

struct EdgeCase {
  Vec3 p;
  bool found;
  // Index of the axis the edge runs along (0 = x, 1 = y, 2 = z); compared only when found is true.
  int edge_axis;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << "(" << c.p.x << "," << c.p.y << "," << c.p.z << ")"; }

class BoxEdgeTable : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(BoxEdgeTable, FindEdge) {
  const Box box(TransformPair::identity(), 1, 1, 1);
  const EdgeCase c = GetParam();
  double angle = -1;
  int axis = -1;
  // A point is on an edge when exactly two coordinates lie on faces within the tolerance and the
  // third is strictly between its faces. With 1e-8, 1 + 5e-9 still counts as on the face and 1 -
  // 2e-8 does not.
  EXPECT_EQ(box.find_edge(c.p, 1e-8, angle, axis), c.found);
  if (c.found) {
    EXPECT_EQ(axis, c.edge_axis);
    // Compared exactly: a solid box must return kPi / 2 itself, not an angle computed with
    // rounding.
    EXPECT_EQ(angle, kPi / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Scene, BoxEdgeTable,
                         ::testing::Values(EdgeCase{{1, 1, 0}, true, 2}, EdgeCase{{-1, 0.3, 1 + 5e-9}, true, 1},
                                           EdgeCase{{0.2, -1, -1}, true, 0},
                                           EdgeCase{{1, 1, 1}, false, 0},    // corner
                                           EdgeCase{{1, 0, 0}, false, 0},    // one face
                                           EdgeCase{{0, 0, 0}, false, 0},    // interior
                                           EdgeCase{{1.1, 1, 0}, false, 0},  // outside
                                           EdgeCase{{1, 1 - 2e-8, 0}, false, 0}),
                         test_names::Printed());

// ---- Box: normal rule table (local frame) ----

struct NormalCase {
  Vec3 p;
  // Not necessarily of unit length. Outside the box it is the offset from the nearest surface
  // point: (2, 2, 0) is nearest to (1, 1, 0), which leaves (1, 1, 0).
  Vec3 normal;
  // Negative inside the box, positive outside.
  double distance;
  // False when two or more faces are equally near, so that the normal depends on the tie rule.
  bool unique;
};

void PrintTo(const NormalCase& c, std::ostream* os) { *os << "(" << c.p.x << "," << c.p.y << "," << c.p.z << ")"; }

class BoxNormalTable : public ::testing::TestWithParam<NormalCase> {};

TEST_P(BoxNormalTable, SurfaceNormal) {
  const Box box(TransformPair::identity(), 1, 1, 1);
  const NormalCase c = GetParam();
  double distance = 0;
  // Starts as true, so a false result can only come from the call.
  bool unique = true;
  const Vec3 n = box.surface_normal(c.p, false, 1e-8, distance, unique);
  expect_vec_near(n, c.normal, 1e-15);
  EXPECT_NEAR(distance, c.distance, 1e-15);
  EXPECT_EQ(unique, c.unique);
}

// In the last case the face distances are -0.5, -0.5 and -0.1. The value closest to zero wins, so
// z is chosen without a tie although x and y are equal.
INSTANTIATE_TEST_SUITE_P(
    Scene, BoxNormalTable,
    ::testing::Values(NormalCase{{0.9, 0, 0}, {1, 0, 0}, -0.1, true}, NormalCase{{2, 2, 0}, {1, 1, 0}, std::sqrt(2.0), true},
                      NormalCase{{-3, 0.5, 0}, {-2, 0, 0}, 2, true},
                      // all three tie: the z face wins, sign(0) = 0
                      NormalCase{{0, 0, 0}, {0, 0, 0}, -1, false},
                      // x and y tie: y wins over x, the later axis
                      NormalCase{{0.5, -0.5, 0}, {0, -1, 0}, -0.5, false},
                      NormalCase{{0.5, 0.5, 0.9}, {0, 0, 1}, -0.1, true}),
    test_names::Printed());

TEST(SceneBox, InsideWithToleranceAndNaN) {
  const Box box(TransformPair::identity(), 1, 1, 1);
  EXPECT_TRUE(box.inside({1 + 1e-9, 0, 0}, false, 1e-8));
  EXPECT_FALSE(box.inside({1 + 1e-7, 0, 0}, false, 1e-8));
  // Comparisons with NaN are false, so a test written as "not outside" would let this point
  // through.
  EXPECT_FALSE(box.inside({std::nan(""), 0, 0}, false, 1e-8));
}

TEST(SceneBox, CrossSectionNormalOfTwoDimensionalSheet) {
  // a sheet thin along y: in-plane normals lie in x-z
  const auto sheet = with_role(std::make_unique<Box>(TransformPair::identity(), 1, 0, 2), {1, true});
  double d = 0;
  bool unique = true;
  // In-plane distances are 0.8 - 1 = -0.2 along x and 0.5 - 2 = -1.5 along z, so x wins. The zero
  // thickness along y must be left out, or the distance would come out as 0.
  Vec3 n = sheet->normal_at({0.8, 0, 0.5}, true, 1e-8, d, unique);
  expect_vec_near(n, {1, 0, 0}, 1e-15);
  EXPECT_NEAR(d, -0.2, 1e-15);
  EXPECT_TRUE(unique);
  n = sheet->normal_at({0.5, 0, 3}, true, 1e-8, d, unique);
  expect_vec_near(n, {0, 0, 1}, 1e-15);
  EXPECT_NEAR(d, 1, 1e-15);
  // near a corner of the rectangle
  sheet->normal_at({1 - 1e-9, 0, 2 - 1e-9}, true, 1e-8, d, unique);
  // Both rectangle sides are 1e-9 away, a tie within the tolerance of 1e-8.
  EXPECT_FALSE(unique);
  // off the sheet's extent: the 3-D normal
  n = sheet->normal_at({0, 0.5, 0}, true, 1e-8, d, unique);
  expect_vec_near(n, {0, 1, 0}, 1e-15);
  EXPECT_NEAR(d, 0.5, 1e-15);
}

TEST(SceneBox, EdgeAtUnderRotationAndMirror) {
  // 45 degrees about z: horizontal edges map to diagonals, vertical ones stay
  const double c = std::cos(kPi / 4), s = std::sin(kPi / 4);
  TransformPair rot = TransformPair::identity();
  // Row i is the image of unit vector i, so local (1, 1, z) goes to (c - s, s + c, z) = (0, sqrt2,
  // z).
  rot.forward.m[0][0] = c;
  rot.forward.m[0][1] = s;
  rot.forward.m[1][0] = -s;
  rot.forward.m[1][1] = c;
  // Has to follow the edits to forward; otherwise the pair would keep the identity as its inverse
  // and points would reach the wrong local position.
  rot.inverse = invert_matrix(rot.forward);
  const Box box(rot, 1, 1, 1);
  double angle;
  int axis = -1;
  // local edge (1, 1, z) along z sits at global (0, sqrt2, z)
  EXPECT_TRUE(box.edge_at({0, std::sqrt(2.0), 0.3}, angle, axis));
  EXPECT_EQ(axis, 2);
  EXPECT_EQ(angle, kPi / 2);
  // local edge (x, 1, 1) along x
  const Vec3 on_x_edge = transform_point(rot.forward, {0.3, 1, 1});
  // The point is on a local edge, but its global direction is a diagonal parallel to no axis, so
  // no edge is reported.
  EXPECT_FALSE(box.edge_at(on_x_edge, angle, axis));

  // a mirror maps local x onto global -x: still an edge parallel to x
  TransformPair mirror = TransformPair::identity();
  // This mirror is its own inverse, so the same entry is set in both matrices.
  mirror.forward.m[0][0] = -1;
  mirror.inverse.m[0][0] = -1;
  const Box mirrored(mirror, 1, 1, 1);
  EXPECT_TRUE(mirrored.edge_at({0.3, 1, 1}, angle, axis));
  EXPECT_EQ(axis, 0);

  const auto sheet = with_role(std::make_unique<Box>(TransformPair::identity(), 1, 1, 0), {std::nullopt, true});
  // The sheet has no thickness along z, so its rim reports angle 0 instead of a right angle. The
  // point lies on the side x = 1, which runs along y.
  EXPECT_TRUE(sheet->edge_at({1, 0.2, 0}, angle, axis));
  EXPECT_EQ(angle, 0.0);
  EXPECT_EQ(axis, 1);

  const Sphere sphere(TransformPair::identity(), 1);
  EXPECT_FALSE(sphere.edge_at({1, 0, 0}, angle, axis));  // no flat faces
}

// Closed-form signed distances of the placed shapes, against normal_at and
// contains under random similarity transforms.
double box_sdf(const Vec3& p, const Vec3& h) {
  // Signed excess over the half extent on each axis, negative between the two faces.
  const double e[3] = {std::fabs(p.x) - h.x, std::fabs(p.y) - h.y, std::fabs(p.z) - h.z};
  // Inside, the nearest face has the largest excess: h = (0.7, 1.3, 0.4) and p = (0.6, 0, 0) give
  // -0.1, -1.3 and -0.4, so the distance is -0.1.
  const double inner = std::max({e[0], e[1], e[2]});
  if (inner <= 0) return inner;
  double s = 0;
  // Outside, axes still between their faces add nothing: excesses 0.3, -1.3 and 0.4 give a
  // distance of 0.5.
  for (double v : e) s += std::max(v, 0.0) * std::max(v, 0.0);
  return std::sqrt(s);
}

// The solid stands on z = 0 and reaches z = h, so the cap term is measured from the middle height.
// With r = 0.8 and h = 1.5, a point at radius 1.1 and z = 1.9 has side 0.3 and cap 0.4, hence
// distance 0.5.
double cylinder_sdf(const Vec3& p, double r, double h) {
  const double side = std::sqrt(p.x * p.x + p.y * p.y) - r;
  const double cap = std::fabs(p.z - h / 2) - h / 2;
  if (side <= 0 && cap <= 0) return std::max(side, cap);
  return std::sqrt(std::max(side, 0.0) * std::max(side, 0.0) + std::max(cap, 0.0) * std::max(cap, 0.0));
}

TEST(SceneGeometryOracle, PlacedShapesMatchClosedFormSignedDistance) {
  std::mt19937 gen(42);
  for (int trial = 0; trial < 4; ++trial) {
    const double scale = 0.5 + trial * 0.7;
    const TransformPair pair = random_similarity(gen, scale, {trial * 1.0, -2.0, 0.5});
    const Vec3 h{0.7, 1.3, 0.4};
    std::vector<std::unique_ptr<Geometry>> shapes;
    shapes.push_back(std::make_unique<Box>(pair, h.x, h.y, h.z));
    shapes.push_back(std::make_unique<Sphere>(pair, 1.1));
    // The constructor takes the height before the pair and the radius last, whereas cylinder_sdf
    // takes the radius first.
    shapes.push_back(std::make_unique<Cylinder>(1.5, pair, 0.8));
    // The case numbers follow the order in which the shapes were pushed above; change both
    // together.
    auto sdf = [&](int which, const Vec3& local) {
      switch (which) {
        case 0:
          return box_sdf(local, h);
        case 1:
          return norm(local) - 1.1;
        default:
          return cylinder_sdf(local, 0.8, 1.5);
      }
    };
    for (int which = 0; which < 3; ++which) {
      const Geometry& g = *shapes[which];
      for (int i = 0; i < 400; ++i) {
        const Vec3 local = random_point(gen, -2.5, 2.5);
        const Vec3 global = transform_point(pair.forward, local);
        // A similarity stretches all lengths by one factor, so the local distance times scale is
        // the global distance.
        const double expected = scale * sdf(which, local);
        double d;
        bool unique;
        const Vec3 n = g.normal_at(global, false, 1e-9, d, unique);
        ASSERT_NEAR(d, expected, 1e-9) << which << " " << local.x << "," << local.y << "," << local.z;
        ASSERT_NEAR(norm(n), 1.0, 1e-12);
        // Closer to the surface, the tolerance and rounding could decide containment instead of
        // the sign of the distance.
        if (std::fabs(expected) > 1e-6) {
          ASSERT_EQ(g.contains(global, false, 1e-9), expected < 0) << which;
          // stepping along the outward normal by the distance's magnitude
          // grows the distance (the normal points away from the solid)
          const Vec3 further = global + n * 1e-4;
          double d2;
          g.normal_at(further, false, 1e-9, d2, unique);
          ASSERT_GT(d2, d) << which;
        }
      }
    }
  }
}

TEST(SceneGeometry, BoundingBoxesEncloseAndTouchTheShape) {
  std::mt19937 gen(9);
  const TransformPair pair = random_similarity(gen, 1.7, {1, 2, 3});
  const Box box(pair, 0.5, 1.0, 2.0);
  const BoundingBox b = box.cached_bounding_box();
  // the box's corners are extremal: some corner attains each bound
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (int c = 0; c < 8; ++c) {
    // The three bits of c pick the signs: c = 5 has bits 1 and 4 set and gives (0.5, -1, 2).
    const Vec3 g = transform_point(pair.forward, {c & 1 ? 0.5 : -0.5, c & 2 ? 1.0 : -1.0, c & 4 ? 2.0 : -2.0});
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], g[a]);
      hi[a] = std::max(hi[a], g[a]);
    }
  }
  for (int a = 0; a < 3; ++a) {
    // Checks for equality, so a box that encloses the shape but is too loose fails too.
    EXPECT_NEAR(b.lower(a), lo[a], 1e-12);
    EXPECT_NEAR(b.upper(a), hi[a], 1e-12);
  }
  // sphere and cylinder boxes enclose sampled surface points
  const Sphere sphere(pair, 0.9);
  const Cylinder cyl(1.2, pair, 0.6);
  const BoundingBox sb = sphere.cached_bounding_box();
  const BoundingBox cb = cyl.cached_bounding_box();
  for (int i = 0; i < 500; ++i) {
    const Vec3 dir = normalized(random_point(gen, -1, 1));
    const Vec3 on_sphere = transform_point(pair.forward, dir * 0.9);
    // A cylinder is the convex hull of its two rims, so its extremes lie on them. Dividing by the
    // hypotenuse puts the point at radius 0.6, and i alternates between the rims.
    const Vec3 on_rim = transform_point(pair.forward, {0.6 * dir.x / std::hypot(dir.x, dir.y),
                                                       0.6 * dir.y / std::hypot(dir.x, dir.y), i % 2 ? 1.2 : 0.0});
    for (int a = 0; a < 3; ++a) {
      EXPECT_LE(sb.lower(a), on_sphere[a] + 1e-12);
      EXPECT_GE(sb.upper(a), on_sphere[a] - 1e-12);
      EXPECT_LE(cb.lower(a), on_rim[a] + 1e-12);
      EXPECT_GE(cb.upper(a), on_rim[a] - 1e-12);
    }
  }
}

TEST(SceneGeometry, CachedBoundingBoxIsSafeOnFirstUseFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    // A new sphere each round leaves its box uncomputed until the threads ask for it, so every
    // round exercises the first use again.
    const Sphere sphere(translation_pair({round * 1.0, 0, 0}), 2.0);
    std::vector<BoundingBox> seen(8);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it; each thread writes only its own
    // slot, so the vector needs no lock.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = sphere.cached_bounding_box(); });
    // All threads must have finished before seen is read.
    for (auto& th : threads) th.join();
    for (const BoundingBox& b : seen) {
      EXPECT_EQ(b.xmin, round - 2.0);
      EXPECT_EQ(b.xmax, round + 2.0);
      EXPECT_EQ(b.zmax, 2.0);
    }
  }
}

TEST(SceneSphere, CentreAndOutside) {
  const Sphere s(TransformPair::identity(), 2);
  double d;
  bool unique = true;
  // From the centre every direction is equally near, so the distance is minus the radius and the
  // normal is not unique.
  s.surface_normal({0, 0, 0}, false, 1e-8, d, unique);
  EXPECT_EQ(d, -2);
  EXPECT_FALSE(unique);
  // Reset so that the false from the centre query cannot carry over into the next check.
  unique = true;
  const Vec3 n = s.surface_normal({3, 0, 0}, false, 1e-8, d, unique);
  // surface_normal returns the local point itself, of length 3; it does not normalise.
  expect_vec_near(n, {3, 0, 0}, 0);
  EXPECT_EQ(d, 1);
  EXPECT_TRUE(unique);
  EXPECT_TRUE(s.inside({2 + 1e-9, 0, 0}, false, 1e-8));
  EXPECT_FALSE(s.inside({2 + 1e-7, 0, 0}, false, 1e-8));
}

TEST(SceneCylinder, CapSideAndRim) {
  const Cylinder c(2, TransformPair::identity(), 1);
  double d;
  bool unique = true;
  // The top cap at z = 2 is 0.1 away and the wall 1, so the cap decides.
  Vec3 n = c.normal_at({0, 0, 1.9}, false, 1e-8, d, unique);
  expect_vec_near(n, {0, 0, 1}, 1e-15);
  EXPECT_NEAR(d, -0.1, 1e-15);
  unique = true;
  n = c.surface_normal({0.95, 0, 1}, false, 1e-8, d, unique);
  expect_vec_near(n, {2 * 1.0, 0, 0}, 1e-15);  // scaled by the height
  // Same point as above, but normal_at brings the normal to unit length. The wall is 0.05 away and
  // the caps 1.
  n = c.normal_at({0.95, 0, 1}, false, 1e-8, d, unique);
  expect_vec_near(n, {1, 0, 0}, 1e-15);
  EXPECT_NEAR(d, -0.05, 1e-15);
  n = c.normal_at({2, 0, 3}, false, 1e-8, d, unique);
  // The point is 1 beyond the wall and 1 above the cap, so the rim is nearest and the normal
  // points diagonally.
  EXPECT_NEAR(d, std::sqrt(2.0), 1e-15);
  expect_vec_near(n, {std::sqrt(0.5), 0, std::sqrt(0.5)}, 1e-15);
  // near the rim the nearest surface is ambiguous
  c.normal_at({1 - 1e-9, 0, 2 - 1e-9}, false, 1e-8, d, unique);
  // Wall and cap are both 1e-9 away, within the tolerance of each other.
  EXPECT_FALSE(unique);
  // on the axis
  c.normal_at({0, 0, 1}, false, 1e-8, d, unique);
  EXPECT_FALSE(unique);
}

TEST(SceneCylinder, ZeroHeightSheet) {
  Cylinder disc(0, TransformPair::identity(), 1);
  EXPECT_TRUE(disc.contains({0.5, 0, 0}, false, 1e-8));
  // With no height the tolerance alone gives the disc thickness, so 1e-6 above the plane is
  // already outside.
  EXPECT_FALSE(disc.contains({0.5, 0, 1e-6}, false, 1e-8));
  double d;
  bool unique;
  const Vec3 n = disc.normal_at({0.5, 0, 0.25}, false, 1e-8, d, unique);
  expect_vec_near(n, {0, 0, 1}, 1e-15);
  EXPECT_NEAR(d, 0.25, 1e-15);
  // in-plane normal of a 2-D disc
  const auto sheet = with_role(std::make_unique<Cylinder>(0, TransformPair::identity(), 1), {std::nullopt, true});
  // With the in-plane flag only the rim counts: 0.5 - 1 = -0.5, directed radially outward.
  const Vec3 m = sheet->normal_at({0, -0.5, 0}, true, 1e-8, d, unique);
  expect_vec_near(m, {0, -1, 0}, 1e-15);
  EXPECT_NEAR(d, -0.5, 1e-15);
}

TEST(SceneSlopedCylinder, MiddleReferencePlane) {
  const double theta = 0.1, t = std::tan(theta);
  const SlopedCylinder c(2, theta, TransformPair::identity(), kReferenceMiddle, 1);
  EXPECT_EQ(c.z_min, -1);
  EXPECT_EQ(c.z_max, 1);
  EXPECT_EQ(c.z_mid, 0);
  // The given radius of 1 holds at the middle plane, and a positive theta narrows the shape upward
  // by t per unit of height.
  EXPECT_DOUBLE_EQ(c.radius_at(1), 1 - t);
  double d;
  bool unique = true;
  const Vec3 n = c.surface_normal({0.9, 0, 0}, false, 1e-8, d, unique);
  // The raw normal is perpendicular to the slanted wall but longer than 1.
  expect_vec_near(n, {1, 0, t}, 1e-15);
  // The horizontal gap 0.9 - 1 is shortened by cos(theta) to the perpendicular distance.
  EXPECT_NEAR(d, -0.1 * std::cos(theta), 1e-15);
  const BoundingBox b = c.cached_bounding_box();
  // The widest cross-section is at the bottom, z = -1, where the radius is 1 + t.
  EXPECT_DOUBLE_EQ(b.xmax, 1 + t);
  EXPECT_DOUBLE_EQ(b.ymin, -1 - t);
  EXPECT_EQ(b.zmin, -1);
  EXPECT_EQ(b.zmax, 1);
  // inside follows the cone
  EXPECT_TRUE(c.contains({1 - 0.999 * t - 1e-6, 0, 0.999}, false, 1e-8));
  // z = 0.999 keeps the point off the cap, so the wall alone decides; the points lie 1e-6 on
  // either side of the radius 1 - 0.999 t.
  EXPECT_FALSE(c.contains({1 - 0.999 * t + 1e-6, 0, 0.999}, false, 1e-8));
  // Below the middle plane the shape is wider than 1, so this point is inside although it lies
  // beyond the nominal radius.
  EXPECT_TRUE(c.contains({1 + 0.999 * t - 1e-6, 0, -0.999}, false, 1e-8));
  EXPECT_FALSE(c.contains({0, 0, 1 + 1e-6}, false, 1e-8));
}

struct SlopedCase {
  int plane;
  double theta;
  // zmin and zmax follow from the reference plane; half_width is the largest radius between them.
  double zmin, zmax, half_width;
};

void PrintTo(const SlopedCase& c, std::ostream* os) { *os << "plane" << c.plane << "_theta" << c.theta; }

class SlopedExtentTable : public ::testing::TestWithParam<SlopedCase> {};

TEST_P(SlopedExtentTable, ExtentAndBoundingBox) {
  const SlopedCase c = GetParam();
  const SlopedCylinder cyl(2, c.theta, TransformPair::identity(), c.plane, 1);
  const BoundingBox b = cyl.bounding_box();
  EXPECT_DOUBLE_EQ(b.zmin, c.zmin);
  EXPECT_DOUBLE_EQ(b.zmax, c.zmax);
  EXPECT_DOUBLE_EQ(b.xmax, c.half_width);
  EXPECT_DOUBLE_EQ(b.xmin, -c.half_width);
  // the widest cross-section within the extent fits the box
  for (double z : {c.zmin, c.zmax}) EXPECT_LE(std::fabs(cyl.radius_at(z)), c.half_width + 1e-15);
}

const double kT = std::tan(0.2);
// With a top reference the shape spans z = -2 to 0. Theta 0.2 widens it downward to 1 + 2
// tan(0.2), about 1.41, while theta -0.2 leaves the widest section, radius 1, at the reference
// plane. A bottom reference reverses this.
INSTANTIATE_TEST_SUITE_P(Scene, SlopedExtentTable,
                         ::testing::Values(SlopedCase{kReferenceTop, 0.2, -2, 0, 1 + 2 * kT},
                                           SlopedCase{kReferenceTop, -0.2, -2, 0, 1},
                                           SlopedCase{kReferenceMiddle, -0.2, -1, 1, 1 + kT},
                                           SlopedCase{kReferenceBottom, 0.2, 0, 2, 1},
                                           SlopedCase{kReferenceBottom, -0.2, 0, 2, 1 + 2 * kT}),
                         test_names::Printed());

TEST(SceneSlopedCylinder, SignedDistanceAgainstConeGeometry) {
  // bottom reference, shrinking upward; points beside the wall at mid height
  const double theta = 0.3;
  // The radius is 1.5 at z = 0 and about 1.19 at z = 1, the height of the sampled points.
  const SlopedCylinder c(2, theta, TransformPair::identity(), kReferenceBottom, 1.5);
  double d;
  bool unique;
  for (double rho : {0.2, 0.9, 1.6, 2.5}) {
    const Vec3 p{rho, 0, 1};
    c.normal_at(p, false, 1e-9, d, unique);
    // perpendicular distance to the cone line r = 1.5 - z tan(theta)
    const double perpendicular = (rho - c.radius_at(1)) * std::cos(theta);
    if (rho < 1.0) {
      // At rho = 0.2 the wall gives about -0.946, still nearer than the caps at -1.
      EXPECT_NEAR(d, std::max(perpendicular, -1.0), 1e-12) << rho;  // caps 1 away
    } else {
      EXPECT_NEAR(d, perpendicular, 1e-12) << rho;
    }
  }
  // above the top and outside: the cap distance combined with the side
  // distance of the cross-section extended to the point's own height
  c.normal_at({3, 0, 3}, false, 1e-9, d, unique);
  // The side part is horizontal, without the cosine: the extended radius at z = 3 is about 0.57,
  // so the parts are 1 and 2.43 and the distance is about 2.63.
  EXPECT_NEAR(d, std::hypot(1.0, 3 - c.radius_at(3)), 1e-12);
  // a cross-section that has shrunk to nothing contains no point
  const SlopedCylinder cone(2, 1.2, TransformPair::identity(), kReferenceBottom, 1.0);
  // The radius here is 1 - 1.9 tan(1.2), about -3.9. A containment test on squared radii would
  // lose the sign and accept the axis point.
  EXPECT_LT(cone.radius_at(1.9), 0);
  EXPECT_FALSE(cone.contains({0, 0, 1.9}, false, 1e-8));
}

TEST(SceneGeometry, NormalAtUnderScalingReturnsUnitNormalAndScaledDistance) {
  const Box box(scaling_pair(2), 1, 1, 1);
  double d;
  bool unique;
  const Vec3 n = box.normal_at({1.6, 0, 0}, false, 1e-8, d, unique);  // local 0.8
  expect_vec_near(n, {1, 0, 0}, 1e-15);
  // The local distance 0.8 - 1 = -0.2 is multiplied by the scale 2.
  EXPECT_NEAR(d, -0.4, 1e-15);
  EXPECT_EQ(box.tolerance_scale, 0.5);
  // the tolerance is scaled into the local frame
  EXPECT_TRUE(box.contains({2 + 1.5e-8, 0, 0}, false, 2e-8));
  // The tolerance 2e-8 becomes 1e-8 locally. The accepted point exceeds the face by 0.75e-8 in
  // local units, this one by 1.5e-8.
  EXPECT_FALSE(box.contains({2 + 3e-8, 0, 0}, false, 2e-8));
}

TEST(SceneGeometry, PrepareSliceOnlyForSlicedShapes) {
  struct Sliced : Sphere {
    using Sphere::Sphere;
    // Opts this shape in to slicing, so that prepare_slice_at has a reason to call the hook below.
    bool uses_slices() const override { return true; }
    void prepare_slice(const Vec3& p) override { last = p; }
    // Starts at a value the test does not expect, so a hook that is never called fails the
    // comparison.
    Vec3 last{-1, -1, -1};
  };
  Sliced s(translation_pair({1, 2, 3}), 1);
  // The hook must receive the local point: (1, 2, 4) less the translation (1, 2, 3) is (0, 0, 1).
  s.prepare_slice_at({1, 2, 4});
  expect_vec_near(s.last, {0, 0, 1}, 0);
}

// ---- The internal error of unsupported queries and invalid codes ----

TEST(SceneGeometryDeathTest, InPlaneNormalOfTwoDimensionalSphere) {
  // Threadsafe style runs the test binary again for the child process, so threads started by other
  // tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto s = with_role(std::make_unique<Sphere>(TransformPair::identity(), 1), {std::nullopt, true});
  double d;
  bool unique;
  // The query ends the process with code 1 instead of returning. The anchored pattern leaves no
  // room for other error output, not even a trailing newline.
  EXPECT_EXIT(s->normal_at({0.5, 0, 0}, true, 1e-8, d, unique), ::testing::ExitedWithCode(1),
              "^An internal error has occured\\. Please contact Zarnokel support\\.$");
  // without the in-plane flag the sphere answers normally
  s->normal_at({0.5, 0, 0}, false, 1e-8, d, unique);
  EXPECT_NEAR(d, -0.5, 1e-15);
}

TEST(SceneGeometryDeathTest, InvalidReferencePlane) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The constructor itself rejects the plane code, so no object with an undefined extent comes
  // into being.
  EXPECT_EXIT(SlopedCylinder(1, 0.1, TransformPair::identity(), 3, 1), ::testing::ExitedWithCode(1),
              "^An internal error has occured\\. Please contact Zarnokel support\\.$");
  // A negative code must end the same way as one that is too large.
  EXPECT_EXIT(SlopedCylinder(1, 0.1, TransformPair::identity(), -1, 1), ::testing::ExitedWithCode(1),
              "^An internal error has occured\\. Please contact Zarnokel support\\.$");
}

}  // namespace
}  // namespace kalvorn
