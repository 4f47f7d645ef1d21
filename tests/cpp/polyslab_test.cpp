#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/polyslab.h"
#include "polygon_test_util.h"
#include "scene_test_util.h"

namespace kalvorn {
namespace {

using testing_util::random_point;
using testing_util::random_similarity;
using testing_util::crossing_oracle;
using testing_util::kLShape;
using testing_util::kPentagon;
using testing_util::kUnitSquare;
using testing_util::moved_outline;
using testing_util::scan_distance;

TransformPair translation(double x, double y, double z) { return translation_pair({x, y, z}); }

// The square slab [x0, x1]^2 x [0, h] compared with the box it equals, in a
// random placement: inside, distance, normals (off the vertex regions,
// where the slab reports an edge normal) and edges.
void expect_slab_equals_box(const PolySlab& slab, double x0, double x1, double h, const TransformPair& place) {
  const double c = (x0 + x1) / 2, half = (x1 - x0) / 2;
  const Box box(compose_transforms(place, translation(c, c, h / 2)), half, half, h / 2);
  std::mt19937 gen(21);
  for (int k = 0; k < 3000; ++k) {
    const Vec3 local = random_point(gen, x0 - 0.5, x1 + 0.5);
    const Vec3 local_z{local.x, local.y, (local.z - x0) / (x1 - x0) * (h + 1) - 0.5};
    const Vec3 g = transform_point(place.forward, local_z);
    ASSERT_EQ(slab.contains(g, false, 0.0), box.contains(g, false, 0.0)) << k;
    double ds = 0, db = 0;
    bool us = true, ub = true;
    const Vec3 ns = slab.normal_at(g, false, 1e-9, ds, us);
    const Vec3 nb = box.normal_at(g, false, 1e-9, db, ub);
    ASSERT_NEAR(ds, db, 1e-12) << k;
    const bool out_x = local_z.x < x0 || local_z.x > x1, out_y = local_z.y < x0 || local_z.y > x1;
    if (!(out_x && out_y)) {
      ASSERT_NEAR(dot(ns, nb), 1.0, 1e-12) << k;
    }
  }
  // Edges on a lattice of face, edge and corner points (and one interior
  // value, 0.3 of the way, that no vertex sits at).
  const double xs[] = {x0, x0 + 0.3 * (x1 - x0), x1};
  const double zs[] = {0.0, 0.3 * h, h};
  for (double x : xs)
    for (double y : xs)
      for (double z : zs) {
        const Vec3 g = transform_point(place.forward, {x, y, z});
        double as = -1, ab = -1;
        int es = -1, eb = -1;
        const bool fs = slab.edge_at(g, as, es);
        ASSERT_EQ(fs, box.edge_at(g, ab, eb)) << x << " " << y << " " << z;
        if (fs) {
          EXPECT_EQ(es, eb);
          EXPECT_DOUBLE_EQ(as, ab);
        }
      }
}

// The same square given counter-clockwise, clockwise, with a repeated and
// with a collinear vertex, and dilated, under the identity and axis
// permutations (edges must stay parallel to the global axes).
TEST(PolySlab, SquareEqualsBox) {
  const std::vector<std::vector<Vec2>> squares{
      kUnitSquare,
      {{0, 0}, {0, 1}, {1, 1}, {1, 0}},
      {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}},
      {{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}},
  };
  for (int axis = 0; axis < 3; ++axis) {
    const TransformPair place = compose_transforms(translation(0.2, -0.3, 0.7), axis_permutation_pair(axis));
    for (const auto& v : squares) {
      SCOPED_TRACE(v.size());
      expect_slab_equals_box(PolySlab(v, {}, 1.5, 0.0, place), 0.0, 1.0, 1.5, place);
    }
    expect_slab_equals_box(PolySlab(squares[1], {}, 0.8, 0.1, place), -0.1, 1.1, 0.8, place);
  }
  const PolySlab dilated(squares[1], {}, 1.0, 0.1, TransformPair::identity());
  EXPECT_EQ(dilated.polygon().vertices().size(), 4u);
  const BoundingBox b = dilated.bounding_box();
  EXPECT_DOUBLE_EQ(b.xmin, -0.1);
  EXPECT_DOUBLE_EQ(b.ymin, -0.1);
  EXPECT_DOUBLE_EQ(b.xmax, 1.1);
  EXPECT_DOUBLE_EQ(b.ymax, 1.1);
  EXPECT_DOUBLE_EQ(b.zmin, 0.0);
  EXPECT_DOUBLE_EQ(b.zmax, 1.0);
}

// Four quarter arcs equal a cylinder, in any placement.
TEST(PolySlab, FourArcsEqualCylinder) {
  std::mt19937 gen(4);
  for (int trial = 0; trial < 3; ++trial) {
    const TransformPair place = random_similarity(gen, 0.5 + trial, {1.0, -2.0, 0.5});
    const double r = 1.3, h = 2.0;
    const double b = std::tan(M_PI / 8);
    const PolySlab slab({{r, 0}, {0, r}, {-r, 0}, {0, -r}}, {b, b, b, b}, h, 0.0, place);
    EXPECT_FALSE(slab.use_index());
    const Cylinder cylinder(h, place, r);
    const BoundingBox bs = slab.bounding_box(), bc = cylinder.bounding_box();
    EXPECT_NEAR(bs.xmin, bc.xmin, 1e-12);
    EXPECT_NEAR(bs.zmax, bc.zmax, 1e-12);
    for (int k = 0; k < 3000; ++k) {
      const Vec3 local = random_point(gen, -2.0, 2.0);
      const Vec3 g = transform_point(place.forward, {local.x, local.y, local.z + 1.0});
      const double rho = std::hypot(local.x, local.y);
      if (std::fabs(rho - r) > 1e-9) {
        ASSERT_EQ(slab.contains(g, false, 0.0), cylinder.contains(g, false, 0.0)) << k;
      }
      double ds = 0, dc = 0;
      bool us = true, uc = true;
      const Vec3 ns = slab.normal_at(g, false, 1e-9, ds, us);
      const Vec3 nc = cylinder.normal_at(g, false, 1e-9, dc, uc);
      ASSERT_NEAR(ds, dc, 1e-12 * (1 + trial)) << k;
      ASSERT_NEAR(dot(ns, nc), 1.0, 1e-12) << k;
    }
  }
}

TEST(PolySlab, FindEdgeOnUnitSquare) {
  const PolySlab slab(kUnitSquare, {}, 1.0, 0.0, TransformPair::identity());
  const double tol = 1e-7;
  double angle = 0;
  int axis = -1;
  EXPECT_TRUE(slab.find_edge({0.5, 0.0, 1.0}, tol, angle, axis));
  EXPECT_DOUBLE_EQ(angle, M_PI / 2);
  EXPECT_EQ(axis, 0);
  EXPECT_FALSE(slab.find_edge({0.5, 0.0, 0.5}, tol, angle, axis));
  EXPECT_TRUE(slab.find_edge({1.0, 1.0, 0.5}, tol, angle, axis));
  EXPECT_DOUBLE_EQ(angle, M_PI / 2);
  EXPECT_EQ(axis, 2);
  EXPECT_FALSE(slab.find_edge({1.0, 1.0, 1.0}, tol, angle, axis));  // corner of three faces
  EXPECT_FALSE(slab.find_edge({0.5, 0.0, 1.5}, tol, angle, axis));  // beyond the extent

  const PolySlab collinear({{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}}, {}, 1.0, 0.0, TransformPair::identity());
  EXPECT_FALSE(collinear.find_edge({0.5, 0.0, 0.5}, tol, angle, axis));
  // A reflex corner of an L is an edge with its interior angle.
  const PolySlab l(kLShape, {}, 1.0, 0.0, TransformPair::identity());
  EXPECT_TRUE(l.find_edge({1.0, 1.0, 0.5}, tol, angle, axis));
  EXPECT_DOUBLE_EQ(angle, 3 * M_PI / 2);
  // Without an index (arcs) the scans give the same answers.
  const PolySlab arcs({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 0, 0.3, 0}, 1.0, 0.0, TransformPair::identity());
  EXPECT_TRUE(arcs.find_edge({0.5, 0.0, 1.0}, tol, angle, axis));
  EXPECT_EQ(axis, 0);
  EXPECT_TRUE(arcs.find_edge({1.0, 0.0, 0.5}, tol, angle, axis));
  EXPECT_FALSE(arcs.find_edge({1.0, 1.0, 0.5}, tol, angle, axis));  // next to the arc
  EXPECT_FALSE(arcs.find_edge({0.5, 1.0, 1.0}, tol, angle, axis));  // on the arc's chord
}

TEST(PolySlab, ArcsWithEmptyAndDegeneratePolygons) {
  // An arc with dilation 0 builds without an index; its box holds the bulge.
  const PolySlab arc({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {1.0, 0, 0, 0}, 1.0, 0.0, TransformPair::identity());
  EXPECT_TRUE(arc.polygon().has_arcs());
  EXPECT_EQ(arc.edge_index(), nullptr);
  EXPECT_NEAR(arc.bounding_box().ymin, -1.0, 1e-15);
  EXPECT_TRUE(arc.contains({1.0, -0.9, 0.5}, false, 0.0));
  EXPECT_FALSE(arc.contains({1.0, -1.1, 0.5}, false, 0.0));

  const PolySlab empty({}, {}, 1.0, 0.0, TransformPair::identity());
  EXPECT_FALSE(empty.use_index());
  EXPECT_FALSE(empty.contains({0, 0, 0.5}, false, 1.0));
  double angle;
  int axis;
  EXPECT_FALSE(empty.find_edge({0, 0, 0}, 1.0, angle, axis));
}

TEST(PolySlabDeathTest, DilatedArcEndsTheProcess) {
  EXPECT_EXIT(PolySlab(kUnitSquare, {0.5, 0, 0, 0}, 1.0, 0.1, TransformPair::identity()),
              ::testing::ExitedWithCode(1), "^An internal error has occured\\. Please contact Zarnokel support\\.$");
}

TEST(SlopedPolySlab, PyramidFrustumOfTheSquare) {
  const SlopedPolySlab s({{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}, 2.0, 0.0, M_PI / 4, TransformPair::identity());
  EXPECT_TRUE(s.convex());
  EXPECT_FALSE(s.uses_slices());
  const Polygon2D mid = s.cross_section_at(0.5);
  for (const Vec2& v : mid.vertices()) {
    EXPECT_NEAR(std::fabs(v.x), 0.5, 1e-15);
    EXPECT_NEAR(std::fabs(v.y), 0.5, 1e-15);
  }
  for (const Vec2& v : s.bottom_polygon().vertices()) {
    EXPECT_NEAR(std::fabs(v.x), 2.0, 1e-15);
    EXPECT_NEAR(std::fabs(v.y), 2.0, 1e-15);
  }
  ASSERT_EQ(s.top_polygon().size(), 1u);
  EXPECT_NEAR(s.top_polygon().vertices()[0].x, 0.0, 1e-15);
  EXPECT_NEAR(s.top_polygon().vertices()[0].y, 0.0, 1e-15);
  const BoundingBox b = s.bounding_box();
  EXPECT_NEAR(b.xmin, -2.0, 1e-15);
  EXPECT_NEAR(b.ymax, 2.0, 1e-15);
  EXPECT_DOUBLE_EQ(b.zmin, -1.0);
  EXPECT_DOUBLE_EQ(b.zmax, 1.0);

  // Beside the +x wall: distance across the slanted wall and its normal.
  const double t = std::tan(M_PI / 4);
  for (const Vec3 p : {Vec3{0.3, 0.05, 0.4}, Vec3{1.2, -0.1, -0.3}}) {
    double d = 0;
    bool unique = true;
    const Vec3 n = s.normal_at(p, false, 1e-9, d, unique);
    EXPECT_NEAR(d, (p.x - (1 - p.z * t)) * std::cos(M_PI / 4), 1e-15);
    EXPECT_NEAR(n.x, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(n.y, 0.0, 1e-15);
    EXPECT_NEAR(n.z, std::sqrt(0.5), 1e-15);
  }
}

// The inside test is "height within the slab and the point inside the
// polygon moved by the height's slope", for convex and non-convex
// outlines, dilated or not, with either slope sign.
struct SlopedCase {
  std::vector<Vec2> vertices;
  double dilation;
  double angle;
};

class SlopedInside : public ::testing::TestWithParam<SlopedCase> {};

TEST_P(SlopedInside, EqualsMovedOutline) {
  const SlopedCase& c = GetParam();
  const double h = 1.2;
  std::mt19937 gen(17);
  const TransformPair place = compose_transforms(translation(0.5, 0.25, -1.0), axis_permutation_pair(1));
  SlopedPolySlab slab(c.vertices, h, c.dilation, c.angle, place);
  // The outline as given is counter-clockwise here.
  const std::vector<Vec2> base = moved_outline(c.vertices, c.dilation);
  for (int k = 0; k < 3000; ++k) {
    const Vec3 local = random_point(gen, -1.0, 3.0);
    const Vec3 p{local.x, local.y, (local.z - 1.0) / 2.0 * 0.9};  // z in [-0.9, 0.6]
    const std::vector<Vec2> outline = moved_outline(base, -p.z * std::tan(c.angle));
    const Vec2 q{p.x, p.y};
    if (scan_distance(outline, q) < 1e-9 || std::fabs(std::fabs(p.z) - h / 2) < 1e-9) continue;
    const bool expected = std::fabs(p.z) <= h / 2 && crossing_oracle(outline, q);
    const Vec3 g = transform_point(place.forward, p);
    ASSERT_EQ(slab.contains(g, true, 0.0), expected) << k;
    slab.prepare_slice_at(g);
    ASSERT_EQ(slab.contains(g, false, 0.0), expected) << k;
    // The normal query measures the same outline.
    if (std::fabs(p.z) < h / 2) {
      double d = 0;
      bool unique = true;
      const Normal2 n2 = slab.cross_section_normal(p, 0.0, d, unique);
      (void)n2;
      ASSERT_NEAR(std::fabs(d), scan_distance(outline, q), 1e-12) << k;
      ASSERT_EQ(d < 0, crossing_oracle(outline, q)) << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, SlopedInside,
    ::testing::Values(SlopedCase{kPentagon, 0.0, 0.2},
                      SlopedCase{kPentagon, 0.15, -0.3},
                      SlopedCase{kLShape, 0.0, 0.15}, SlopedCase{kLShape, -0.1, -0.25}),
    [](const auto& info) { return "c" + std::to_string(info.index) + "_n" + std::to_string(info.param.vertices.size()); });

// A sliced slab answers ignore_slice-false tests for the plane last
// prepared, whatever the height of the point.
TEST(SlopedPolySlab, SlicedPlaneIsThePreparedOne) {
  SlopedPolySlab l(kLShape, 2.0, 0.0, 0.3, TransformPair::identity());
  ASSERT_TRUE(l.uses_slices());
  const double t = std::tan(0.3);
  // At z = -0.9 the outline reaches x = 2 + 0.9 t; at z = 0.9 only 2 - 0.9 t.
  const Vec3 low{2.0 + 0.5 * t, 0.5, -0.9}, high{2.0 + 0.5 * t, 0.5, 0.9};
  l.prepare_slice_at(low);
  EXPECT_TRUE(l.contains(high, false, 0.0));
  EXPECT_FALSE(l.contains(high, true, 0.0));
  l.prepare_slice_at(high);
  EXPECT_FALSE(l.contains(low, false, 0.0));
  EXPECT_TRUE(l.contains(low, true, 0.0));

  const SlopedPolySlab empty({}, 1.0, 0.0, 0.2, TransformPair::identity());
  EXPECT_TRUE(empty.uses_slices());
  EXPECT_FALSE(empty.contains({0, 0, 0}, false, 1.0));
  EXPECT_FALSE(empty.contains({0, 0, 0}, true, 1.0));
}

}  // namespace
}  // namespace kalvorn
