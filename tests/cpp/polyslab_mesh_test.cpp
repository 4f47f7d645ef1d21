#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/polyslab_mesh.h"
#include "polygon_test_util.h"
#include "scene_test_util.h"

namespace kalvorn {
namespace {

using testing_util::random_point;
using testing_util::random_similarity;
using testing_util::kLShape;
using testing_util::kPentagon;
using testing_util::kUnitSquare;
using testing_util::moved_outline;
using testing_util::shoelace;

double signed_volume(const std::vector<Triangle>& triangles) {
  double six = 0.0;
  for (const Triangle& t : triangles) six += dot(t.c0, cross(t.c1, t.c2));
  return six / 6.0;
}

// The cross-section area is quadratic in z, so Simpson's rule integrates it
// exactly.
double volume_oracle(const std::vector<Vec2>& ccw, double h, double dilation, double angle) {
  const std::vector<Vec2> base = moved_outline(ccw, dilation);
  const double t = std::tan(angle);
  auto area = [&](double z) { return shoelace(moved_outline(base, -z * t)); };
  return h / 6.0 * (area(-h / 2) + 4.0 * area(0.0) + area(h / 2));
}

TEST(PolySlabMesh, UnitSquareWallsAndStrips) {
  const std::vector<Triangle> flat = polyslab_to_mesh(kUnitSquare, 1.0, 0.0, 0.0);
  ASSERT_EQ(flat.size(), 12u);
  EXPECT_NEAR(signed_volume(flat), 1.0, 1e-15);
  // Walls first, then the bottom cap facing down, then the top facing up.
  for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(flat[k].unit_normal.z, 0.0);
  for (int k = 8; k < 10; ++k) EXPECT_DOUBLE_EQ(flat[k].unit_normal.z, -1.0);
  for (int k = 10; k < 12; ++k) EXPECT_DOUBLE_EQ(flat[k].unit_normal.z, 1.0);
  for (const Triangle& t : flat) {
    for (const Vec3& c : {t.c0, t.c1, t.c2}) EXPECT_EQ(std::fabs(c.z), 0.5);
  }

  // Height 4: every wall becomes two strips of height 2.
  const std::vector<Triangle> tall = polyslab_to_mesh(kUnitSquare, 4.0, 0.0, 0.0);
  ASSERT_EQ(tall.size(), 20u);
  EXPECT_NEAR(signed_volume(tall), 4.0, 1e-14);
  for (int k = 0; k < 16; ++k) {
    const Triangle& t = tall[k];
    const double top = std::max({t.c0.z, t.c1.z, t.c2.z}), bottom = std::min({t.c0.z, t.c1.z, t.c2.z});
    EXPECT_DOUBLE_EQ(top - bottom, 2.0);
  }
}

TEST(PolySlabMesh, ApexCollapsesWallsToTriangles) {
  // The top of the square pyramid is a single point: each wall is one
  // triangle and the top cap adds none.
  const std::vector<Vec2> square{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  const std::vector<Triangle> pyramid = polyslab_to_mesh(square, 2.0, 0.0, M_PI / 4);
  ASSERT_EQ(pyramid.size(), 6u);
  EXPECT_NEAR(signed_volume(pyramid), 32.0 / 3.0, 1e-12);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(pyramid[k].unit_normal.z, std::sqrt(0.5), 1e-12);
}

// Volume, orientation and agreement with SlopedPolySlab for convex and
// non-convex outlines, either orientation, dilated, leaning either way and
// tall enough for the strip rule.
struct MeshCase {
  std::vector<Vec2> ccw;
  bool reversed;
  double h;
  double dilation;
  double angle;
};

class SlopedMesh : public ::testing::TestWithParam<MeshCase> {};

TEST_P(SlopedMesh, ClosedOutwardAndEqualToTheSlab) {
  const MeshCase& c = GetParam();
  std::vector<Vec2> given = c.ccw;
  if (c.reversed) std::reverse(given.begin(), given.end());
  const std::vector<Triangle> triangles = polyslab_to_mesh(given, c.h, c.dilation, c.angle);
  EXPECT_NEAR(signed_volume(triangles), volume_oracle(c.ccw, c.h, c.dilation, c.angle), 1e-12);

  const SlopedPolySlab slab(given, c.h, c.dilation, c.angle, TransformPair::identity());
  // Outward: just off each triangle along its normal is outside the slab,
  // just behind it inside (farther than the slab's snapping of heights).
  for (const Triangle& t : triangles) {
    const Vec3 centroid = (t.c0 + t.c1 + t.c2) / 3.0;
    ASSERT_FALSE(slab.inside(centroid + 1e-5 * t.unit_normal, true, 0.0));
    ASSERT_TRUE(slab.inside(centroid - 1e-5 * t.unit_normal, true, 0.0));
  }

  // The placed mesh answers the slab's inside test on seeded points.
  std::mt19937 gen(99);
  const TransformPair place = random_similarity(gen, 1.7, {0.3, -1.0, 2.0});
  const std::shared_ptr<TriangleMesh> mesh = sloped_polyslab_mesh(given, c.h, c.dilation, c.angle, place);
  const SlopedPolySlab placed(given, c.h, c.dilation, c.angle, place);
  int inside_count = 0;
  for (int k = 0; k < 2000; ++k) {
    const Vec3 local = random_point(gen, -1.5, 3.5);
    const Vec3 p{local.x, local.y, (local.z - 1.0) / 2.5 * c.h * 0.7};
    double d = 0.0;
    bool unique = true;
    mesh->surface_normal(p, false, 0.0, d, unique);  // nearest-triangle distance
    if (std::fabs(d) < 1e-6) continue;
    const Vec3 g = transform_point(place.forward, p);
    const bool expected = placed.contains(g, true, 0.0);
    ASSERT_EQ(mesh->contains(g, true, 0.0), expected) << k;
    inside_count += expected;
  }
  EXPECT_GT(inside_count, 100);
}

INSTANTIATE_TEST_SUITE_P(Outlines, SlopedMesh,
                         ::testing::Values(MeshCase{kPentagon, false, 1.0, 0.0, 0.2},
                                           MeshCase{kPentagon, true, 3.0, 0.1, -0.3},
                                           MeshCase{kLShape, false, 0.8, 0.0, 0.25},
                                           MeshCase{kLShape, true, 2.5, -0.05, -0.1},
                                           MeshCase{kUnitSquare, false, 5.0, 0.2, 0.05}),
                         [](const auto& info) {
                           return "c" + std::to_string(info.index) + "_n" + std::to_string(info.param.ccw.size()) +
                                  (info.param.reversed ? "_reversed" : "");
                         });

TEST(PolySlabMesh, ZeroThicknessBuildsCapsOnly) {
  for (double h : {0.0, 1e-9}) {
    const std::vector<Triangle> sheet = polyslab_to_mesh(kLShape, h, 0.0, 0.3);
    ASSERT_FALSE(sheet.empty());
    double area_down = 0.0, area_up = 0.0;
    for (const Triangle& t : sheet) {
      ASSERT_EQ(std::fabs(t.unit_normal.z), 1.0);  // no wall
      (t.normal.z < 0 ? area_down : area_up) += std::fabs(t.normal.z) / 2.0;
    }
    EXPECT_NEAR(area_down, 3.0, 1e-7);
    EXPECT_NEAR(area_up, 3.0, 1e-7);
  }
}

TEST(PolySlabMesh, DegenerateOutlinesAddNoCapTriangles) {
  EXPECT_TRUE(triangulate_cap(Polygon2D({{0, 0}, {1, 1}})).empty());
  EXPECT_TRUE(triangulate_cap(Polygon2D({{0, 0}, {1, 1}, {3, 3}, {2, 2}})).empty());
  EXPECT_TRUE(triangulate_cap(Polygon2D({{0.125, 0.375}, {0.25, 0.75}, {0.5, 1.5}})).empty());
  EXPECT_TRUE(triangulate_cap(Polygon2D()).empty());
  // An outline of zero area encloses nothing: no surface at all (walls
  // alone would be a two-sided fin).
  EXPECT_TRUE(polyslab_to_mesh({{0, 0}, {1, 0}, {2, 0}}, 1.0, 0.0, 0.0).empty());
  EXPECT_TRUE(polyslab_to_mesh({{0, 0}, {1, 0}, {2, 0}}, 1.0, 0.0, 0.3).empty());
  EXPECT_TRUE(polyslab_to_mesh({}, 1.0, 0.0, 0.1).empty());
}

// The cap covers the outline exactly, counter-clockwise, with the outline's
// own vertices (triangle counts of non-convex caps are not fixed).
TEST(PolySlabMesh, CapTriangulationCoversTheOutline) {
  std::vector<Vec2> star;
  for (int i = 0; i < 14; ++i) {
    const double a = 2 * M_PI * i / 14.0, r = i % 2 ? 0.4 : 1.0;
    star.push_back({r * std::cos(a), r * std::sin(a)});
  }
  for (const std::vector<Vec2>& v : {testing_util::comb(), star, kLShape}) {
    const std::vector<std::array<std::uint32_t, 3>> cap = triangulate_cap(Polygon2D(v));
    double area = 0.0;
    for (const auto& t : cap) {
      for (std::uint32_t i : t) ASSERT_LT(i, v.size());
      const double a = cross(v[t[1]] - v[t[0]], v[t[2]] - v[t[0]]) / 2.0;
      EXPECT_GT(a, 0.0);
      area += a;
    }
    EXPECT_NEAR(area, shoelace(v), 1e-12);
  }
}

TEST(PolySlabMeshDeathTest, FailedCapTriangulationEndsTheProcess) {
  const char* message = "^An internal error has occured\\. Please contact Zarnokel support\\.$";
  // Crossing edges: a bow tie of non-zero area, and one whose two halves
  // cancel to zero area.
  EXPECT_EXIT(triangulate_cap(Polygon2D({{0, 0}, {3, 2}, {3, 0}, {0, 1}})), ::testing::ExitedWithCode(1), message);
  EXPECT_EXIT(triangulate_cap(Polygon2D({{0, 0}, {2, 2}, {2, 0}, {0, 2}})), ::testing::ExitedWithCode(1), message);
  EXPECT_EXIT(polyslab_to_mesh({{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 1.0, 0.0, 0.05), ::testing::ExitedWithCode(1),
              message);
  // One point visited twice.
  EXPECT_EXIT(triangulate_cap(Polygon2D({{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}})),
              ::testing::ExitedWithCode(1), message);
}

}  // namespace
}  // namespace kalvorn
