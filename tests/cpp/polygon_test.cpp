#include <gtest/gtest.h>

#include <cmath>
#include <ios>
#include <random>
#include <vector>

#include "kalvorn/scene/edge_index.h"
#include "kalvorn/scene/polygon.h"
#include "polygon_test_util.h"
#include "param_names.h"

namespace kalvorn {
namespace {

using testing_util::comb;
using testing_util::crossing_oracle;
using testing_util::kUnitSquare;
using testing_util::scan_distance;

// Gives the macros a point without bare braces: the preprocessor does not protect commas inside
// braces, so EXPECT_EQ(n, Vec2{0, 0}) would be read as three arguments.
constexpr Vec2 pt(double x, double y) { return {x, y}; }

TEST(PolygonEdge, ArcFromBulge) {
  // The bulge is the tangent of a quarter of the swept angle, positive for counter-clockwise. Here
  // tan(pi/4) = 1, a half circle: on a chord of length 2 the radius is 1 and the centre is the
  // chord's midpoint. Going counter-clockwise from pi to 0 passes below the chord.
  const PolygonEdge e = PolygonEdge::arc({0, 0}, {2, 0}, 1.0);
  EXPECT_DOUBLE_EQ(e.radius, 1.0);
  EXPECT_DOUBLE_EQ(e.centre.x, 1.0);
  EXPECT_DOUBLE_EQ(e.centre.y, 0.0);
  EXPECT_DOUBLE_EQ(e.start_angle, M_PI);
  EXPECT_DOUBLE_EQ(e.end_angle, 0.0);
  // The arc is cut where it passes straight above or below its centre, so each piece stays on one
  // side of it. This one is cut at (1, -1) into a left and a right piece.
  ASSERT_EQ(e.piece_count, 2u);
  EXPECT_FALSE(e.pieces[0].right_half);
  EXPECT_TRUE(e.pieces[1].right_half);
  EXPECT_EQ(e.pieces[0].start, pt(0, 0));
  EXPECT_NEAR(e.pieces[0].end.x, 1.0, 1e-15);
  EXPECT_NEAR(e.pieces[0].end.y, -1.0, 1e-15);
  // Exact equality on purpose: neighbouring pieces must share their breakpoint bit for bit, and
  // the outer ends must be the given vertices rather than values recomputed from angles.
  EXPECT_EQ(e.pieces[1].start, e.pieces[0].end);
  EXPECT_EQ(e.pieces[1].end, pt(2, 0));
  const Bounds2 b = e.arc_bounds();
  EXPECT_DOUBLE_EQ(b.xmin, 0.0);
  EXPECT_DOUBLE_EQ(b.ymin, -1.0);
  EXPECT_DOUBLE_EQ(b.xmax, 2.0);
  EXPECT_NEAR(b.ymax, 0.0, 1e-15);

  // A clockwise half circle over the top: cut at pi/2, three breakpoints.
  const PolygonEdge top = PolygonEdge::arc({0, 0}, {2, 0}, -1.0);
  EXPECT_EQ(top.piece_count, 2u);
  EXPECT_NEAR(top.pieces[0].end.y, 1.0, 1e-15);
  EXPECT_NEAR(top.closest_angle({1, 0}), M_PI / 2.0, 1e-15);  // from the centre: the arc's middle
  EXPECT_DOUBLE_EQ(top.closest_angle({1, -5}), M_PI);         // outside the range: start wins the tie
  // Seven eighths of a circle cross both split angles.
  const PolygonEdge big =
      PolygonEdge::arc({1, 0}, {std::sqrt(0.5), -std::sqrt(0.5)}, std::tan(7.0 * M_PI / 16.0));
  // The sweep is 4 * 7pi/16 = 7pi/4, starting at angle 0. It passes pi/2 and 3pi/2, which gives a
  // right, a left and again a right piece.
  ASSERT_EQ(big.piece_count, 3u);
  EXPECT_NEAR(big.pieces[0].end.y, 1.0, 1e-12);
  EXPECT_NEAR(big.pieces[1].end.y, -1.0, 1e-12);
  EXPECT_TRUE(big.pieces[0].right_half);
  EXPECT_FALSE(big.pieces[1].right_half);
  EXPECT_TRUE(big.pieces[2].right_half);
  EXPECT_NEAR(big.radius, 1.0, 1e-12);
}

TEST(Polygon2D, ConstructionAndCleanUp) {
  EXPECT_FALSE(Polygon2D(kUnitSquare, {0, 1e-8, 0, 0}).has_arcs());
  const Polygon2D arcs(kUnitSquare, {0, 0.5});  // short bulge list: the rest are straight
  ASSERT_EQ(arcs.edges().size(), 4u);
  EXPECT_TRUE(arcs.edges()[1].is_arc);
  EXPECT_FALSE(arcs.edges()[2].is_arc);

  Polygon2D cw({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  EXPECT_TRUE(cw.make_counter_clockwise());
  EXPECT_EQ(cw.vertices(), (std::vector<Vec2>{{1, 0}, {1, 1}, {0, 1}, {0, 0}}));
  Polygon2D ccw(kUnitSquare);
  EXPECT_FALSE(ccw.make_counter_clockwise());
  EXPECT_EQ(ccw.vertices(), kUnitSquare);

  // Reversal moves each arc to the reversed edge and flips its bulge, so
  // the region stays the same.
  Polygon2D cw_arc({{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {0, 0, 0.3, 0});  // edge (1,1)->(1,0)
  ASSERT_TRUE(cw_arc.make_counter_clockwise());
  ASSERT_EQ(cw_arc.edges().size(), 4u);
  EXPECT_TRUE(cw_arc.edges()[0].is_arc);  // (1,0)->(1,1)
  EXPECT_DOUBLE_EQ(cw_arc.edges()[0].bulge, -0.3);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(cw_arc.edges()[i].is_arc);
  // The arc bulges inward (bulge 0.3 clockwise seen from the original walk).
  EXPECT_FALSE(cw_arc.contains_point({0.95, 0.5}, 0.0));
  EXPECT_TRUE(cw_arc.contains_point({0.5, 0.5}, 0.0));

  Polygon2D repeated({{0, 0}, {1e-8, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}});
  repeated.remove_repeated_vertices();
  EXPECT_EQ(repeated.vertices(), kUnitSquare);

  // The kept vertex takes the edge that leaves the run.
  Polygon2D run({{0, 0}, {1, 0}, {1, 1e-9}, {1, 1}, {0, 1}}, {0, 0, 0.4, 0, 0});
  run.remove_repeated_vertices();
  ASSERT_EQ(run.size(), 4u);
  EXPECT_FALSE(run.edges()[0].is_arc);
  EXPECT_TRUE(run.edges()[1].is_arc);
  EXPECT_DOUBLE_EQ(run.edges()[1].bulge, 0.4);

  Polygon2D near({{0, 0}, {1, 0}, {1, 1e-9}, {1, 2e-9}, {0, 1}, {2e-9, 0}, {1e-9, 0}});
  near.snap_repeated_vertices();
  ASSERT_EQ(near.size(), 7u);
  EXPECT_EQ(near.vertices()[2], pt(1, 0));
  EXPECT_EQ(near.vertices()[3], pt(1, 0));
  // The run that wraps through vertex 0 ends equal only after the second pass.
  EXPECT_EQ(near.vertices()[6], pt(2e-9, 0));
  EXPECT_EQ(near.vertices()[0], pt(2e-9, 0));
  EXPECT_EQ(near.vertices()[1], pt(1, 0));
}

TEST(Polygon2D, AnglesMitersOffsetConvexity) {
  Polygon2D square(kUnitSquare);
  for (double a : square.interior_angles()) EXPECT_DOUBLE_EQ(a, M_PI / 2.0);
  Polygon2D with_collinear({{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}});
  EXPECT_DOUBLE_EQ(with_collinear.interior_angles()[1], M_PI);
  EXPECT_TRUE(with_collinear.is_convex());
  const std::vector<double> l_angles = Polygon2D({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}).interior_angles();
  EXPECT_NEAR(l_angles[3], 3.0 * M_PI / 2.0, 1e-15);
  EXPECT_FALSE(Polygon2D({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}).is_convex());
  EXPECT_TRUE(Polygon2D({{0, 0}, {1, 0}}).is_convex());

  const std::vector<Vec2> m = square.miter_vectors();
  EXPECT_DOUBLE_EQ(m[1].x, 1.0);
  EXPECT_DOUBLE_EQ(m[1].y, -1.0);
  const Polygon2D grown = square.offset(m, 0.25);
  EXPECT_FALSE(grown.has_arcs());
  EXPECT_DOUBLE_EQ(grown.vertices()[1].x, 1.25);
  EXPECT_DOUBLE_EQ(grown.vertices()[1].y, -0.25);
  // Every edge moved parallel by the offset, whatever the corner angle.
  const Polygon2D c(comb());
  const Polygon2D moved = c.offset(c.miter_vectors(), 0.05);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const Vec2 a = c.vertex(i), b = c.vertex(i + 1);
    const Vec2 n = normalized(pt(b.y - a.y, a.x - b.x));
    EXPECT_NEAR(dot(moved.vertex(i) - a, n), 0.05, 1e-12);
    EXPECT_NEAR(dot(moved.vertex(i + 1) - b, n), 0.05, 1e-12);
  }
}

TEST(Polygon2D, ContainsPointOnBoundaryAndWithinTolerance) {
  const Polygon2D square(kUnitSquare);
  EXPECT_TRUE(square.contains_point({1, 1}, 0.0));
  EXPECT_TRUE(square.contains_point({0.3, 1}, 0.0));
  EXPECT_TRUE(square.contains_point({0.3, 0}, 0.0));
  EXPECT_TRUE(square.contains_point({0, 0.7}, 0.0));
  EXPECT_FALSE(square.contains_point({1.01, 0.5}, 0.0));
  EXPECT_TRUE(square.contains_point({1.01, 0.5}, 0.0101));
  // Past a corner the tolerance is a radius, not a box: 0.007 * sqrt(2) is about 0.0099 and
  // passes, while 0.008 * sqrt(2) is about 0.0113 and fails.
  EXPECT_TRUE(square.contains_point({1.007, 1.007}, 0.01));
  EXPECT_FALSE(square.contains_point({1.008, 1.008}, 0.01));
  // An empty polygon contains nothing, however large the tolerance.
  EXPECT_FALSE(Polygon2D().contains_point({0, 0}, 1.0));

  // Points off the boundary agree with the crossing rule.
  const std::vector<Vec2> v = comb();
  const Polygon2D c(v);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> x(-1, 9), y(-1, 4);
  for (int k = 0; k < 5000; ++k) {
    const Vec2 p{x(gen), y(gen)};
    // The crossing rule has no dependable answer on the boundary, where contains_point says
    // inside, so points that close are left out.
    if (scan_distance(v, p) < 1e-9) continue;
    ASSERT_EQ(c.contains_point(p, 0.0), crossing_oracle(v, p)) << p.x << " " << p.y;
  }
}

// A circle of radius 2 made of four quarter arcs (bulge tan(pi/8)), given
// counter-clockwise, clockwise and rotated so that the cuts fall inside
// arcs.
class ArcCircle : public ::testing::TestWithParam<std::tuple<bool, double>> {};

TEST_P(ArcCircle, InsideAndDistanceMatchTheCircle) {
  const auto [clockwise, phase] = GetParam();
  std::vector<Vec2> v;
  for (int i = 0; i < 4; ++i) {
    const double a = phase + (clockwise ? -1.0 : 1.0) * M_PI / 2.0 * i;
    v.push_back({1.0 + 2.0 * std::cos(a), -0.5 + 2.0 * std::sin(a)});
  }
  const double b = (clockwise ? -1.0 : 1.0) * std::tan(M_PI / 8.0);
  Polygon2D circle(v, {b, b, b, b});
  EXPECT_EQ(circle.make_counter_clockwise(), clockwise);
  for (const PolygonEdge& e : circle.edges()) EXPECT_GT(e.bulge, 0.0);
  const Bounds2 box = circle.edges()[0].arc_bounds();
  EXPECT_GE(box.xmax, box.xmin);

  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-2.5, 2.5);
  for (int k = 0; k < 3000; ++k) {
    const Vec2 p{1.0 + u(gen), -0.5 + u(gen)};
    const double rho = norm(p - pt(1.0, -0.5));
    if (std::fabs(rho - 2.0) > 1e-9) {
      ASSERT_EQ(circle.contains_point(p, 0.0), rho < 2.0) << k;
    }
    double d = 0.0;
    bool unique = true;
    const Vec2 n = circle.boundary_distance(p, 0.0, d, unique);
    ASSERT_NEAR(d, rho - 2.0, 1e-12);
    const Vec2 radial = normalized(p - pt(1.0, -0.5));
    ASSERT_NEAR(dot(normalized(n), radial), 1.0, 1e-12);
  }
  EXPECT_TRUE(circle.contains_point({3.0005, -0.5}, 0.001));
}

INSTANTIATE_TEST_SUITE_P(Orientations, ArcCircle,
                         ::testing::Values(std::make_tuple(false, 0.0), std::make_tuple(true, 0.0),
                                           std::make_tuple(false, 0.3), std::make_tuple(true, -1.1)),
                         test_names::Printed());

TEST(Polygon2D, BoundaryDistanceAndUniqueness) {
  const Polygon2D square(kUnitSquare);
  double d = 7.0;
  bool unique = true;
  Vec2 n = square.boundary_distance({0.5, 0.2}, 0.0, d, unique);
  EXPECT_DOUBLE_EQ(d, -0.2);
  EXPECT_EQ(n, pt(0, -1));  // unnormalised: the edge's length
  EXPECT_TRUE(unique);

  // Middle of an edge: neighbours are 0.5 away.
  unique = true;
  square.boundary_distance({0.5, 0.0}, 0.49, d, unique);
  EXPECT_TRUE(unique);
  // The tolerance is inclusive: the side edges are exactly 0.5 farther than the bottom one, so 0.5
  // counts as a tie where 0.49 did not.
  square.boundary_distance({0.5, 0.0}, 0.5, d, unique);
  EXPECT_FALSE(unique);
  // At a corner the neighbour is at the same distance.
  unique = true;
  square.boundary_distance({1, 1}, 0.0, d, unique);
  // The flag was set back to true before this query; otherwise the false left by the previous one
  // would satisfy the check.
  EXPECT_FALSE(unique);
  EXPECT_DOUBLE_EQ(d, 0.0);

  // No vertices: zero normal, the distance left alone.
  d = 42.0;
  n = Polygon2D().boundary_distance({1, 1}, 0.0, d, unique);
  EXPECT_EQ(n, pt(0, 0));
  EXPECT_EQ(d, 42.0);
}

// Outside a convex corner sharper than 90 degrees both edges are equally
// near through the vertex; the sign must still say "outside".
TEST(Polygon2D, SharpCornerSignOutside) {
  const Polygon2D sliver({{0, 0}, {10, 0}, {10, 2}});
  const EdgeDistanceIndex index = *make_edge_distance_index(sliver);
  for (const Vec2 p : {Vec2{-0.01, -1.0}, Vec2{-0.3, 1.0}, Vec2{-1.0, -0.05}, Vec2{10.5, 2.3}}) {
    double d = 0.0;
    bool unique = true;
    sliver.boundary_distance(p, 0.0, d, unique);
    EXPECT_GT(d, 0.0) << p.x << " " << p.y;
    EXPECT_DOUBLE_EQ(std::fabs(d), scan_distance(sliver.vertices(), p));
    double di = 0.0;
    sliver.indexed_distance(p, index, 0.0, di, unique);
    EXPECT_DOUBLE_EQ(d, di);
  }
}

// The indexed queries equal the scans: distance, sign and containment.
TEST(Polygon2D, IndexedQueriesEqualScans) {
  for (const std::vector<Vec2>& v : {comb(), kUnitSquare, std::vector<Vec2>{{0, 0}, {10, 0}, {10, 2}}}) {
    const Polygon2D poly(v);
    const auto index = make_edge_distance_index(poly);
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> x(-2, 12), y(-2, 5);
    for (int k = 0; k < 4000; ++k) {
      const Vec2 p{x(gen), y(gen)};
      double ds = 0.0, di = 0.0;
      bool us = true, ui = true;
      const Vec2 ns = poly.boundary_distance(p, 1e-3, ds, us);
      const Vec2 ni = poly.indexed_distance(p, *index, 1e-3, di, ui);
      // The scan oracle gives only the size of the distance; the crossing oracle below settles its
      // sign.
      ASSERT_DOUBLE_EQ(std::fabs(di), scan_distance(v, p)) << k;
      ASSERT_DOUBLE_EQ(di, ds) << k;
      ASSERT_EQ(di < 0.0, crossing_oracle(v, p)) << k;
      // On a tie the scan and the index may settle on different edges, so normals are compared
      // only when both report a unique nearest edge.
      if (us && ui) {
        ASSERT_EQ(ns, ni) << k;
      }
      ASSERT_EQ(poly.indexed_contains(p, *index, 1e-3), poly.contains_point(p, 1e-3)) << k;
    }
  }
}

// The indexed distance is the scan's bit for bit, not merely within a few
// ulps: both round the same products and sums for the same edge. A build
// that fuses a multiply and an add (FMA) in one of them and not in the
// other parts them at about a quarter of random points, the first four
// here among them.
TEST(Polygon2D, IndexedDistanceEqualsTheScanBitForBit) {
  std::vector<Vec2> dodecagon;
  for (int i = 0; i < 12; ++i) {
    dodecagon.push_back({10.0 * std::cos(2 * M_PI * i / 12), 10.0 * std::sin(2 * M_PI * i / 12)});
  }
  for (const std::vector<Vec2>& v : {dodecagon, comb()}) {
    const Polygon2D poly(v);
    const auto index = make_edge_distance_index(poly);
    std::vector<Vec2> points{{0x1.3e32c24c8ae4fp+3, 0x1.14d632b5cd02p+3},
                             {-0x1.dc002e52ffda9p+2, 0x1.3f62cc4d417e2p+3},
                             {0x1.16beb8bf7dee6p+3, 0x1.bb472966b1af8p+2},
                             {0x1.6065fe311873p-1, 0x1.08ef89abad196p+3}};
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int k = 0; k < 2000; ++k) points.push_back({10.0 * unit(gen), 10.0 * unit(gen)});
    for (const Vec2& p : points) {
      double ds = 0.0, di = 0.0;
      bool us = true, ui = true;
      const Vec2 ns = poly.boundary_distance(p, 1e-9, ds, us);
      const Vec2 ni = poly.indexed_distance(p, *index, 1e-9, di, ui);
      ASSERT_EQ(ds, di) << std::hexfloat << p.x << " " << p.y;
      if (us && ui) {
        ASSERT_EQ(ns, ni) << std::hexfloat << p.x << " " << p.y;
      }
    }
  }
}

// Scanning only the edges that the index finds nearest gives the full
// scan's normal, distance and uniqueness bit for bit, also where two or more
// edges are equally near: at vertices, on the outline, on symmetry lines of
// a walked square, deep inside a fine circle and far away.
TEST(Polygon2D, IndexedBoundaryDistanceEqualsTheScan) {
  std::vector<Vec2> square;
  for (int i = 0; i < 32; ++i) square.push_back({static_cast<double>(i), 0.0});
  for (int i = 0; i < 32; ++i) square.push_back({32.0, static_cast<double>(i)});
  for (int i = 0; i < 32; ++i) square.push_back({32.0 - i, 32.0});
  for (int i = 0; i < 32; ++i) square.push_back({0.0, 32.0 - i});
  std::vector<Vec2> circle;
  for (int i = 0; i < 3000; ++i) circle.push_back({7.0 * std::cos(2 * M_PI * i / 3000), 7.0 * std::sin(2 * M_PI * i / 3000)});
  for (const std::vector<Vec2>& v : {comb(), square, circle}) {
    const Polygon2D poly(v);
    const auto index = make_edge_distance_index(poly);
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Vec2> points;
    for (int i = -4; i <= 70; ++i) {
      for (int j = -4; j <= 70; ++j) points.push_back({0.5 * i, 0.5 * j});  // grid, with exact ties
    }
    for (int k = 0; k < 3000; ++k) {
      const Vec2& a = v[gen() % v.size()];
      const Vec2& b = v[(&a - v.data() + 1) % v.size()];
      points.push_back(a);                                      // at a vertex
      points.push_back(lerp(a, b, 0.5 * (1.0 + unit(gen))));    // on the outline
      points.push_back(a + 1e-3 * Vec2{unit(gen), unit(gen)});  // next to a vertex
      points.push_back(40.0 * Vec2{unit(gen), unit(gen)});      // anywhere, inside and out
      points.push_back(1e4 * Vec2{unit(gen), unit(gen)});       // far away
      points.push_back(0.1 * Vec2{unit(gen), unit(gen)});       // deep inside the circle
    }
    for (const Vec2& p : points) {
      for (double tol : {0.0, 1e-3}) {
        double ds = 0.5, di = 0.5;
        bool us = true, ui = true;
        const Vec2 ns = poly.boundary_distance(p, tol, ds, us);
        const Vec2 ni = poly.indexed_boundary_distance(p, *index, tol, di, ui);
        ASSERT_EQ(ds, di) << p.x << " " << p.y;
        ASSERT_EQ(ns, ni) << p.x << " " << p.y;
        ASSERT_EQ(us, ui) << p.x << " " << p.y;
      }
    }
  }
}

TEST(Polygon2D, OffsetDistanceMeasuresTheOffsetPolygon) {
  const Polygon2D hexagon({{2, 0}, {1, 1.7}, {-1, 1.7}, {-2, 0}, {-1, -1.7}, {1, -1.7}});
  const std::vector<Vec2> m = hexagon.miter_vectors();
  const auto index = make_edge_distance_index(hexagon);
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> u(-3, 3);
  // Shrunk, unchanged and grown. Moving in by 0.4 is small for this hexagon, so no edge vanishes
  // and the offset outline keeps its six sides.
  for (double delta : {-0.4, 0.0, 0.3}) {
    const Polygon2D moved = hexagon.offset(m, delta);
    const auto moved_index = make_edge_distance_index(moved);
    for (int k = 0; k < 2000; ++k) {
      const Vec2 p{u(gen), u(gen)};
      double d = 0.0, dm = 0.0;
      bool unique = true, um = true;
      // Works from the original polygon's index plus miters and delta. The reference query runs on
      // an outline that was really moved and indexed afresh.
      const Vec2 n = hexagon.offset_distance(p, *index, m, delta, 1e-6, d, unique);
      const Vec2 nm = moved.indexed_distance(p, *moved_index, 1e-6, dm, um);
      ASSERT_NEAR(d, dm, 1e-12) << k;
      // This query returns a unit normal, unlike indexed_distance, whose result is normalised
      // below before the two are compared.
      ASSERT_NEAR(norm(n), 1.0, 1e-12);
      if (unique && um) {
        ASSERT_NEAR(dot(n, normalized(nm)), 1.0, 1e-12);
      }
    }
  }
}

TEST(Polygon2D, OnAxisAlignedEdge) {
  const Polygon2D square(kUnitSquare);
  int axis = -1;
  // The first two arguments are the vertex indices of the edge's ends. The axis comes back as 0
  // for an edge along x and 1 for one along y.
  EXPECT_TRUE(square.on_axis_aligned_edge(1, 0, {0.5, 0.0}, 1e-6, axis));
  EXPECT_EQ(axis, 0);
  EXPECT_TRUE(square.on_axis_aligned_edge(2, 1, {1.0, 0.5}, 1e-6, axis));
  EXPECT_EQ(axis, 1);
  EXPECT_FALSE(square.on_axis_aligned_edge(1, 0, {0.5, 0.1}, 1e-6, axis));
  EXPECT_FALSE(square.on_axis_aligned_edge(1, 0, {0.9999995, 0.0}, 1e-6, axis));  // within tol of an end
  EXPECT_FALSE(square.on_axis_aligned_edge(1, 0, {1.5, 0.0}, 1e-6, axis));
  // The point is on the edge, but the edge is diagonal.
  EXPECT_FALSE(Polygon2D({{0, 0}, {1, 1}, {0, 1}}).on_axis_aligned_edge(1, 0, {0.5, 0.5}, 1e-6, axis));
  // An edge of zero length has no direction, so it matches no axis.
  EXPECT_FALSE(Polygon2D({{0, 0}, {0, 0}, {0, 1}}).on_axis_aligned_edge(1, 0, {0, 0}, 1e-6, axis));
  const Polygon2D arc(kUnitSquare, {0.2, 0, 0, 0});
  // The point lies on the chord between the two vertices, but the edge itself is an arc, so it is
  // not axis-aligned.
  EXPECT_FALSE(arc.on_axis_aligned_edge(1, 0, {0.5, 0.0}, 1e-6, axis));
}

}  // namespace
}  // namespace kalvorn
