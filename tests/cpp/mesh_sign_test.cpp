// Signed distances of triangle meshes with sharp rims and T-junctions, and the
// size and closure of meshes converted from sloped slabs, against oracles of
// their own: brute-force point-triangle distances, the generalised winding
// number (sum of solid angles) for the side, the cross-section integral for
// the volume.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/polyslab_mesh.h"
#include "kalvorn/scene/triangle_mesh.h"
#include "mesh_test_util.h"
#include "polygon_test_util.h"

namespace kalvorn {
namespace {

using testing_util::kLShape;
using testing_util::kPentagon;
using testing_util::moved_outline;
using testing_util::shoelace;
using testing_util::winding_number;

double segment_distance(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 s = b - a;
  const double t = std::clamp(dot(p - a, s) / dot(s, s), 0.0, 1.0);
  return norm(a + t * s - p);
}

// Foot on the plane when it falls inside (same-side tests of the three
// edges), else the nearest of the three edges.
double brute_triangle_distance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 n = cross(b - a, c - a);
  const double nn = dot(n, n);
  if (nn > 0.0) {
    const Vec3 foot = p - (dot(p - a, n) / nn) * n;
    if (dot(cross(b - a, foot - a), n) >= 0.0 && dot(cross(c - b, foot - b), n) >= 0.0 &&
        dot(cross(a - c, foot - c), n) >= 0.0) {
      return norm(p - foot);
    }
  }
  return std::min({segment_distance(p, a, b), segment_distance(p, b, c), segment_distance(p, c, a)});
}

double brute_distance(const std::vector<Triangle>& mesh, const Vec3& p) {
  double best = 1e300;
  for (const Triangle& t : mesh) best = std::min(best, brute_triangle_distance(p, t.c0, t.c1, t.c2));
  return best;
}


double signed_volume(const std::vector<Triangle>& mesh) {
  double six = 0.0;
  for (const Triangle& t : mesh) six += dot(t.c0, cross(t.c1, t.c2));
  return six / 6.0;
}

struct MeshBox {
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
};

MeshBox box_of(const std::vector<Triangle>& mesh) {
  MeshBox b;
  for (const Triangle& t : mesh)
    for (const Vec3& c : {t.c0, t.c1, t.c2})
      for (int a = 0; a < 3; ++a) {
        b.lo[a] = std::min(b.lo[a], c[a]);
        b.hi[a] = std::max(b.hi[a], c[a]);
      }
  return b;
}

// Wrong signs of the mesh's signed distance over `count` random points of
// the mesh's box grown by half its size on every side; the distances must
// equal the brute-force ones.
int wrong_signs(const std::vector<Triangle>& triangles, int count, unsigned seed) {
  const TriangleMesh mesh(triangles, TransformPair::identity());
  const MeshBox b = box_of(triangles);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.5, 1.5);
  int wrong = 0, inside = 0;
  for (int k = 0; k < count; ++k) {
    Vec3 p;
    for (int a = 0; a < 3; ++a) p[a] = b.lo[a] + u(gen) * (b.hi[a] - b.lo[a]);
    const double exact = brute_distance(triangles, p);
    if (exact < 1e-9) continue;
    double d = 0.0;
    bool unique = true;
    mesh.surface_normal(p, false, 0.0, d, unique);
    EXPECT_NEAR(std::fabs(d), exact, 1e-12);
    const bool in = winding_number(triangles, p) > 0.5;
    inside += in;
    wrong += (d < 0.0) != in;
  }
  EXPECT_GT(inside, count / 100);
  return wrong;
}

struct SlopeCase {
  std::string name;
  std::vector<Vec2> outline;
  double h;
  double angle;
  int points;
};

std::ostream& operator<<(std::ostream& os, const SlopeCase& c) { return os << c.name; }

const std::vector<Vec2> kSquare{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};

std::vector<Vec2> circle(int n, double r) {
  std::vector<Vec2> v;
  for (int i = 0; i < n; ++i) v.push_back({r * std::cos(2 * M_PI * i / n), r * std::sin(2 * M_PI * i / n)});
  return v;
}

class SlopedMeshSign : public ::testing::TestWithParam<SlopeCase> {};

// Every converted sloped slab has sharp rims where the leaning walls meet
// the caps (and T-junctions where the quad rule puts a midpoint).
TEST_P(SlopedMeshSign, NoWrongSignAroundTheRims) {
  const SlopeCase& c = GetParam();
  ASSERT_FALSE(sidewall_passes_apex(c.outline, c.h, 0.0, c.angle));
  const std::vector<Triangle> triangles = polyslab_to_mesh(c.outline, c.h, 0.0, c.angle);
  EXPECT_EQ(wrong_signs(triangles, c.points, 31), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SidewallAngles, SlopedMeshSign,
    ::testing::Values(SlopeCase{"Square01", kSquare, 1.5, 0.1, 40000}, SlopeCase{"Square03", kSquare, 1.5, 0.3, 200000},
                      SlopeCase{"Square05", kSquare, 1.5, 0.5, 40000}, SlopeCase{"Square07", kSquare, 1.5, 0.7, 200000},
                      SlopeCase{"Square08", kSquare, 1.5, 0.8, 40000},
                      SlopeCase{"SquareNegative06", kSquare, 1.5, -0.6, 40000},
                      SlopeCase{"Pentagon03", kPentagon, 1.0, 0.3, 40000},
                      SlopeCase{"Pentagon08", kPentagon, 1.0, 0.8, 40000},
                      SlopeCase{"LShape01", kLShape, 0.8, 0.1, 40000}, SlopeCase{"LShape05", kLShape, 0.8, 0.5, 40000},
                      SlopeCase{"LShape08", kLShape, 0.8, 0.8, 40000},
                      SlopeCase{"Circle24Tall02", circle(24, 1.0), 4.0, 0.2, 40000}),
    [](const ::testing::TestParamInfo<SlopeCase>& info) { return info.param.name; });

// A thin wedge (dihedral 20 degrees at its blade) whose top face meets a
// T-junction: the blade's faces and the junction's fan decide together.
TEST(MeshSign, ThinWedgeWithTJunction) {
  const double t = std::tan(10.0 * M_PI / 180.0);
  const Vec3 a0{0, 0, 0}, a1{0, 0, 1};         // blade
  const Vec3 b0{3, -3 * t, 0}, b1{3, -3 * t, 1};  // back, lower side
  const Vec3 c0{3, 3 * t, 0}, c1{3, 3 * t, 1};    // back, upper side
  const Vec3 m1{1.5, 1.5 * t, 1};                 // on the top's edge a1-c1
  std::vector<Triangle> w;
  // sides (outward), back, bottom, top with the T-junction at m1
  w.emplace_back(a0, b0, b1);
  w.emplace_back(b1, a1, a0);
  w.emplace_back(a0, a1, c1);
  w.emplace_back(c1, c0, a0);
  w.emplace_back(b0, c0, c1);
  w.emplace_back(c1, b1, b0);
  w.emplace_back(a0, c0, b0);
  w.emplace_back(a1, b1, m1);
  w.emplace_back(b1, c1, m1);
  ASSERT_NEAR(signed_volume(w), 3.0 * 3.0 * t, 1e-12);
  EXPECT_EQ(wrong_signs(w, 100000, 5), 0);
}

// The strip rule follows the slab's size: from 100 to 10,000 vertices the
// triangle count grows like the vertex count, the mesh stays closed and its
// volume is the cross-section integral.
TEST(SlopedMeshSize, TrianglesGrowLinearlyWithVertices) {
  auto count = [](int n) { return polyslab_to_mesh(circle(n, 1.0), 2.0, 0.0, 0.1).size(); };
  const double small = static_cast<double>(count(100));
  const double large = static_cast<double>(count(10000));
  EXPECT_LT(large / small, 150.0);  // the vertex ratio is 100; quadratic growth would be 10,000
  EXPECT_GT(large / small, 50.0);

  for (int n : {100, 1000}) {
    const std::vector<Vec2> v = circle(n, 1.0);
    const std::vector<Triangle> mesh = polyslab_to_mesh(v, 2.0, 0.0, 0.1);
    const double t = std::tan(0.1);
    auto area = [&](double z) { return shoelace(moved_outline(v, -z * t)); };
    EXPECT_NEAR(signed_volume(mesh), 2.0 / 6.0 * (area(-1) + 4 * area(0) + area(1)), 1e-10) << n;
    // closed: the area vectors cancel, and points well inside and outside
    // have winding numbers 1 and 0
    Vec3 sum;
    for (const Triangle& tr : mesh) sum = sum + tr.normal;
    EXPECT_LT(norm(sum), 1e-10) << n;
    EXPECT_NEAR(winding_number(mesh, {0.1, 0.2, 0.3}), 1.0, 1e-9);
    EXPECT_NEAR(winding_number(mesh, {0.6, -0.5, 0.9}), 1.0, 1e-9);
    EXPECT_NEAR(winding_number(mesh, {1.3, 0.0, 0.0}), 0.0, 1e-9);
    EXPECT_NEAR(winding_number(mesh, {0.0, 0.0, 1.2}), 0.0, 1e-9);
  }
}

}  // namespace
}  // namespace kalvorn
