// Shapes under maps that stretch axes unequally: the distance normal_at
// reports is the global distance to the placed surface, also outside edges,
// corners and rims, and its normal points away from the nearest surface
// point there. The oracles measure the placed shape itself: a closed form
// where the placed shape is again a box or a cylinder, and the nearest point
// over the six parallelogram faces where a stretch skews a box.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "scene_test_util.h"

namespace kalvorn {
namespace {

using testing_util::random_similarity;

// Row-vector linear map, then a shift.
TransformPair linear_pair(const double rows[3][3], const Vec3& shift) {
  Matrix4 m = Matrix4::identity();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[i][j] = rows[i][j];
  m.m[3][0] = shift.x;
  m.m[3][1] = shift.y;
  m.m[3][2] = shift.z;
  return {m, invert_matrix(m)};
}

Vec3 image(const TransformPair& pair, const Vec3& local) { return transform_point(pair.forward, local); }

// ---- oracles ----

// Nearest point of the segment [a, b] to p.
Vec3 segment_nearest(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 ab = b - a;
  const double t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0, 1.0);
  return a + ab * t;
}

// Nearest point of the parallelogram o + s u + t v (s, t in [0, 1]) to p.
Vec3 parallelogram_nearest(const Vec3& p, const Vec3& o, const Vec3& u, const Vec3& v) {
  const double uu = dot(u, u), uv = dot(u, v), vv = dot(v, v);
  const double pu = dot(p - o, u), pv = dot(p - o, v);
  const double det = uu * vv - uv * uv;
  const double s = (pu * vv - pv * uv) / det;
  const double t = (pv * uu - pu * uv) / det;
  if (s >= 0 && s <= 1 && t >= 0 && t <= 1) return o + u * s + v * t;
  const Vec3 corners[4] = {o, o + u, o + u + v, o + v};
  Vec3 best = corners[0];
  for (int k = 0; k < 4; ++k) {
    const Vec3 q = segment_nearest(p, corners[k], corners[(k + 1) % 4]);
    if (norm(p - q) < norm(p - best)) best = q;
  }
  return best;
}

// The nearest surface point of the placed box: over its six faces, each
// the image of a face of the local box.
Vec3 placed_box_nearest(const TransformPair& pair, const Vec3& half, const Vec3& p) {
  Vec3 best{1e300, 1e300, 1e300};
  for (int axis = 0; axis < 3; ++axis) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    for (double side : {-1.0, 1.0}) {
      Vec3 corner, along_a, along_b;
      corner[axis] = side * half[axis];
      corner[a] = -half[a];
      corner[b] = -half[b];
      Vec3 end_a = corner, end_b = corner;
      end_a[a] = half[a];
      end_b[b] = half[b];
      const Vec3 o = image(pair, corner);
      const Vec3 q = parallelogram_nearest(p, o, image(pair, end_a) - o, image(pair, end_b) - o);
      if (norm(p - q) < norm(p - best)) best = q;
    }
  }
  return best;
}

// Signed distance of an axis-aligned box about the origin.
double box_sdf(const Vec3& p, const Vec3& half) {
  Vec3 outside;
  double largest = -1e300;
  for (int i = 0; i < 3; ++i) {
    const double e = std::fabs(p[i]) - half[i];
    outside[i] = std::max(e, 0.0);
    largest = std::max(largest, e);
  }
  return norm(outside) + std::min(largest, 0.0);
}

// Signed distance of the cylinder of radius r about the z axis from z = 0
// to z = h.
double cylinder_sdf(const Vec3& p, double r, double h) {
  const double radial = std::hypot(p.x, p.y) - r;
  const double along = std::fabs(p.z - h / 2) - h / 2;
  return std::hypot(std::max(radial, 0.0), std::max(along, 0.0)) + std::min(std::max(radial, along), 0.0);
}

// Grid points around [-reach, reach]^3 plus shift, some off every face,
// edge and corner of the shapes below.
std::vector<Vec3> grid(double reach, int steps, const Vec3& shift) {
  std::vector<Vec3> points;
  for (int i = 0; i <= steps; ++i)
    for (int j = 0; j <= steps; ++j)
      for (int k = 0; k <= steps; ++k) {
        const double f = 2.0 * reach / steps;
        points.push_back(Vec3{-reach + f * i + 0.013, -reach + f * j - 0.007, -reach + f * k + 0.011} + shift);
      }
  return points;
}

// ---- boxes ----

struct BoxCase {
  const char* name;
  double rows[3][3];  // row-vector linear map
  Vec3 half;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class StretchedBox : public ::testing::TestWithParam<BoxCase> {};

// Against the nearest point over the placed faces: the distance, its sign,
// and outside the normal along the offset from that point. Inside, where the
// nearest face is clear, the normal is that face's.
TEST_P(StretchedBox, DistanceAndNormalAreThoseOfThePlacedBox) {
  const BoxCase& c = GetParam();
  const Vec3 shift{0.3, -0.2, 0.1};
  const TransformPair pair = linear_pair(c.rows, shift);
  const Box box(pair, c.half.x, c.half.y, c.half.z);
  EXPECT_FALSE(box.conformal());
  int outside_edges = 0;
  for (const Vec3& p : grid(3.5, 18, shift)) {
    const Vec3 q = placed_box_nearest(pair, c.half, p);
    const double reach = norm(p - q);
    const bool inside = box.contains(p, false, 0.0);
    double d = 0.0;
    bool unique = true;
    const Vec3 n = box.normal_at(p, false, 1e-12, d, unique);
    ASSERT_NEAR(d, inside ? -reach : reach, 1e-12) << c.name << " at " << p.x << "," << p.y << "," << p.z;
    if (!inside) {
      EXPECT_NEAR(norm(n - (p - q) / reach), 0.0, 1e-9) << c.name << " at " << p.x << "," << p.y << "," << p.z;
      const Vec3 local = transform_point(pair.inverse, p);
      int beyond = 0;
      for (int i = 0; i < 3; ++i) beyond += std::fabs(local[i]) > c.half[i];
      outside_edges += beyond > 1;
    } else if (unique) {
      // the face through the nearest point, met head-on from p
      EXPECT_NEAR(norm(n - (q - p) / reach), 0.0, 1e-9) << c.name << " at " << p.x << "," << p.y << "," << p.z;
    }
  }
  EXPECT_GT(outside_edges, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, StretchedBox,
    ::testing::Values(
        BoxCase{"stretch_x2", {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1}},
        BoxCase{"three_scales", {{2, 0, 0}, {0, 0.5, 0}, {0, 0, 1.5}}, {0.8, 1.2, 0.6}},
        // stretched, then turned about z: still a rectangular box
        BoxCase{"stretch_then_turn",
                {{2 * 0.8, 2 * 0.6, 0}, {-0.6, 0.8, 0}, {0, 0, 1}},
                {1, 0.5, 0.7}},
        // turned, then stretched along x: a skewed box
        BoxCase{"turn_then_stretch",
                {{2 * 0.8, 0.6, 0}, {-2 * 0.6, 0.8, 0}, {0, 0, 1}},
                {1, 0.5, 0.7}},
        BoxCase{"shear", {{1, 0, 0}, {0.7, 1, 0}, {0.2, -0.4, 1.3}}, {0.9, 0.6, 0.8}}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// The unit box stretched 2x along x is the box of half size (2, 1, 1), to
// rounding:
// outside its edges and corners and where, inside, its y or z faces lie
// nearer than its x faces (the unstretched box would choose x there).
TEST(StretchedBox, TwiceAlongXIsTheLongerBox) {
  const double rows[3][3] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Box stretched(linear_pair(rows, {0, 0, 0}), 1, 1, 1);
  const Box longer(TransformPair::identity(), 2, 1, 1);
  for (const Vec3& p : grid(3.5, 16, {0, 0, 0})) {
    double d1 = 0.0, d2 = 0.0;
    bool u1 = true, u2 = true;
    const Vec3 n1 = stretched.normal_at(p, false, 1e-9, d1, u1);
    const Vec3 n2 = longer.normal_at(p, false, 1e-9, d2, u2);
    EXPECT_NEAR(d1, box_sdf(p, {2, 1, 1}), 1e-12) << p.x << "," << p.y << "," << p.z;
    // the plain box divides by the length of its rounded unit normal
    EXPECT_NEAR(d1, d2, 4e-16 * std::fabs(d2)) << p.x << "," << p.y << "," << p.z;
    EXPECT_NEAR(norm(n1 - n2), 0.0, 1e-12) << p.x << "," << p.y << "," << p.z;
    EXPECT_EQ(u1, u2) << p.x << "," << p.y << "," << p.z;
  }
  // off the middle of an edge: local offset (0.5, 0.5, 0) is (1, 0.5, 0)
  double d = 0.0;
  bool unique = true;
  const Vec3 n = stretched.normal_at({3, 1.5, 0}, false, 1e-9, d, unique);
  EXPECT_NEAR(d, std::hypot(1.0, 0.5), 1e-15);
  EXPECT_NEAR(norm(n - normalized(Vec3{1, 0.5, 0})), 0.0, 1e-15);
  // nearer the y face (0.4 away) than the x face (0.5 away)
  stretched.normal_at({1.5, 0.6, 0}, false, 1e-9, d, unique);
  EXPECT_NEAR(d, -0.4, 1e-15);
}

// ---- cylinders ----

// A cylinder stretched along its axis is the taller cylinder, outside its
// rims too.
TEST(StretchedCylinder, AlongTheAxisIsTheTallerCylinderBeyondItsRims) {
  const double rows[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1.5}};
  const Cylinder stretched(2, linear_pair(rows, {0, 0, 0}), 1);
  int rims = 0;
  for (const Vec3& p : grid(3.2, 16, {0, 0, 1.5})) {
    double d = 0.0;
    bool unique = true;
    const Vec3 n = stretched.normal_at(p, false, 1e-9, d, unique);
    const double want = cylinder_sdf(p, 1, 3);
    ASSERT_NEAR(d, want, 1e-12) << p.x << "," << p.y << "," << p.z;
    const double rho = std::hypot(p.x, p.y);
    if (rho > 1 && (p.z > 3 || p.z < 0)) {
      // the offset from the nearest rim point
      const double rim_z = p.z > 3 ? 3.0 : 0.0;
      const Vec3 q{p.x / rho, p.y / rho, rim_z};
      EXPECT_NEAR(norm(n - (p - q) / norm(p - q)), 0.0, 1e-12) << p.x << "," << p.y << "," << p.z;
      ++rims;
    }
  }
  EXPECT_GT(rims, 500);
}

// ---- maps that keep shapes ----

// Rotations, mirrors and one scale are conformal: for them normal_at keeps
// mapping every answer as a face's.
TEST(StretchedShapes, ConformalMapsAreTold) {
  std::mt19937 gen(7);
  for (double scale : {1.0, 0.001, 3.7}) {
    const Box box(random_similarity(gen, scale, {1, 2, 3}), 1, 2, 3);
    EXPECT_TRUE(box.conformal()) << scale;
  }
  const double mirror[3][3] = {{-2, 0, 0}, {0, 0, 2}, {0, 2, 0}};
  EXPECT_TRUE(Box(linear_pair(mirror, {0, 0, 0}), 1, 1, 1).conformal());
  const double stretch[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1 + 1e-9}};
  EXPECT_FALSE(Box(linear_pair(stretch, {0, 0, 0}), 1, 1, 1).conformal());
}

}  // namespace
}  // namespace kalvorn
