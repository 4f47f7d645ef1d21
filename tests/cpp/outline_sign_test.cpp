// Inside/outside answers of outlines with arcs, sharp corners and no area,
// against oracles built from the geometry: the bounded region as the chord
// polygon with each arc's circular segment added or cut away (parity), exact
// distances to arcs, and dense polylines through the arcs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/polyslab_mesh.h"
#include "polygon_test_util.h"

namespace kalvorn {
namespace {

using testing_util::crossing_oracle;
using testing_util::scan_distance;

// One edge from p1 to p2 with a bulge, described from the included angle
// 4 atan(bulge) (positive: the arc turns counter-clockwise about its centre).
struct OracleArc {
  Vec2 p1, p2, centre;
  double radius = 0.0;
  double swept = 0.0;  // signed included angle
  bool straight = true;

  OracleArc(const Vec2& a, const Vec2& b, double bulge) : p1(a), p2(b) {
    if (std::fabs(bulge) < 0x1p-23) return;
    straight = false;
    swept = 4.0 * std::atan(bulge);
    const Vec2 d = b - a;
    const Vec2 left = normalized(Vec2{-d.y, d.x});
    centre = 0.5 * (a + b) + (0.5 * norm(d) / std::tan(swept / 2.0)) * left;
    radius = norm(a - centre);
  }

  // Inside the disc and on the arc's side of the chord: the segment between
  // chord and arc (a positive bulge lies right of the chord).
  bool segment_contains(const Vec2& p) const {
    if (straight || !(norm(p - centre) < radius)) return false;
    const double side = cross(p2 - p1, p - p1);
    return swept > 0.0 ? side < 0.0 : side > 0.0;
  }

  // Turning angle from p1 to the direction of p, in the arc's own sense.
  double turn_to(const Vec2& p) const {
    const Vec2 u = p1 - centre, w = p - centre;
    double phi = std::atan2(cross(u, w), dot(u, w));
    if (swept < 0.0) phi = -phi;
    return phi < 0.0 ? phi + 2.0 * M_PI : phi;
  }

  double distance(const Vec2& p) const {
    if (straight) return norm(closest_on_segment(p, p1, p2) - p);
    if (norm(p - centre) > 0.0 && turn_to(p) <= std::fabs(swept)) return std::fabs(norm(p - centre) - radius);
    return std::min(norm(p - p1), norm(p - p2));
  }

  Vec2 at(double u) const {  // u in [0, 1] from p1 to p2
    if (straight) return lerp(p1, p2, u);
    const double a = u * swept;
    const Vec2 r = p1 - centre;
    return centre + Vec2{r.x * std::cos(a) - r.y * std::sin(a), r.x * std::sin(a) + r.y * std::cos(a)};
  }
};

struct ArcOutline {
  std::vector<OracleArc> edges;
  std::vector<Vec2> chords;

  ArcOutline(const std::vector<Vec2>& v, const std::vector<double>& bulges) : chords(v) {
    for (std::size_t i = 0; i < v.size(); ++i) edges.emplace_back(v[i], v[(i + 1) % v.size()], bulges[i]);
  }
  // Parity of the boundary: chord polygon, then each segment toggles.
  bool inside(const Vec2& p) const {
    bool in = chords.size() >= 3 && crossing_oracle(chords, p);
    for (const OracleArc& e : edges) in ^= e.segment_contains(p);
    return in;
  }
  double distance(const Vec2& p) const {
    double best = 1e300;
    for (const OracleArc& e : edges) best = std::min(best, e.distance(p));
    return best;
  }
  std::vector<Vec2> polyline(int per_arc) const {
    std::vector<Vec2> out;
    for (const OracleArc& e : edges) {
      const int steps = e.straight ? 1 : per_arc;
      for (int k = 0; k < steps; ++k) out.push_back(e.at(static_cast<double>(k) / steps));
    }
    return out;
  }
  Bounds2 box() const {
    const std::vector<Vec2> line = polyline(256);
    Bounds2 b{1e300, 1e300, -1e300, -1e300};
    for (const Vec2& q : line) b = {std::min(b.xmin, q.x), std::min(b.ymin, q.y), std::max(b.xmax, q.x), std::max(b.ymax, q.y)};
    return b;
  }
};

struct OutlineCase {
  std::string name;
  std::vector<Vec2> vertices;
  std::vector<double> bulges;
};

std::ostream& operator<<(std::ostream& os, const OutlineCase& c) { return os << c.name; }

class ArcOutlineSign : public ::testing::TestWithParam<OutlineCase> {};

// 200,000 points around each outline: the sign of the scanned distance, its
// size and the inside test agree with the oracle everywhere off the boundary.
TEST_P(ArcOutlineSign, SignedDistanceAndInsideMatchTheOracle) {
  const OutlineCase& c = GetParam();
  const ArcOutline oracle(c.vertices, c.bulges);
  Polygon2D poly(c.vertices, c.bulges);
  poly.remove_repeated_vertices();
  poly.make_counter_clockwise();
  const Bounds2 b = oracle.box();
  const double wx = b.xmax - b.xmin, wy = b.ymax - b.ymin;
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> x(b.xmin - 0.6 * wx, b.xmax + 0.6 * wx), y(b.ymin - 0.6 * wy, b.ymax + 0.6 * wy);
  int wrong_sign = 0, wrong_inside = 0, inside_count = 0;
  double worst_distance = 0.0;
  for (int k = 0; k < 200000; ++k) {
    const Vec2 p{x(gen), y(gen)};
    const double exact = oracle.distance(p);
    if (exact < 1e-9) continue;
    const bool in = oracle.inside(p);
    inside_count += in;
    double d = 0.0;
    bool unique = true;
    poly.boundary_distance(p, 0.0, d, unique);
    wrong_sign += (d < 0.0) != in;
    wrong_inside += poly.contains_point(p, 0.0) != in;
    worst_distance = std::max(worst_distance, std::fabs(std::fabs(d) - exact));
  }
  EXPECT_EQ(wrong_sign, 0);
  EXPECT_EQ(wrong_inside, 0);
  EXPECT_LT(worst_distance, 1e-12);
  EXPECT_GT(inside_count, 5000);

  // The oracle's own arcs: a dense polyline through them gives the same
  // distances up to its chord error.
  const std::vector<Vec2> line = oracle.polyline(4000);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int k = 0; k < 300; ++k) {
    const Vec2 p{b.xmin - 0.3 * wx + 1.6 * wx * u(gen), b.ymin - 0.3 * wy + 1.6 * wy * u(gen)};
    ASSERT_NEAR(oracle.distance(p), scan_distance(line, p), 1e-5 * (wx + wy));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, ArcOutlineSign,
    ::testing::Values(
        OutlineCase{"SquareMajorArc", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {1.7, 0, 0, 0}},
        OutlineCase{"SquareMajorArcs", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {1.7, 1.7, 1.7, 1.7}},
        OutlineCase{"SquareTwoMajorArcsClockwise", {{0, 1}, {1, 1}, {1, 0}, {0, 0}}, {-1.7, 0, -1.2, 0}},
        OutlineCase{"TriangleConcaveArcs", {{0, 0}, {3, 0}, {1, 2}}, {-0.2, 0.2, -0.1}},
        OutlineCase{"SharpWedgeWithArcs", {{0, 0}, {4, 0}, {4, 0.6}}, {0.3, 0, -0.05}},
        OutlineCase{"ReflexCornerArc", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, {0, 0, 0.4, -0.3, 0, 0}},
        OutlineCase{"TwoVertexCircle", {{0, 0}, {2, 0}}, {1, 1}},
        OutlineCase{"TwoVertexCircleClockwise", {{0, 0}, {2, 0}}, {-1, -1}},
        OutlineCase{"LensClockwise", {{0, 0}, {2, 0}}, {-0.4, -0.6}}),
    [](const ::testing::TestParamInfo<OutlineCase>& info) { return info.param.name; });

// A circle given as two vertices has no chord area: its orientation comes
// from the arcs.
TEST(ArcOrientation, TwoVertexCircleIsReversedByItsArcs) {
  Polygon2D cw({{0, 0}, {2, 0}}, {-1, -1});
  EXPECT_NEAR(cw.signed_area(), -M_PI, 1e-12);
  EXPECT_TRUE(cw.make_counter_clockwise());
  for (const PolygonEdge& e : cw.edges()) EXPECT_DOUBLE_EQ(e.bulge, 1.0);
  Polygon2D ccw({{0, 0}, {2, 0}}, {1, 1});
  EXPECT_FALSE(ccw.make_counter_clockwise());
  double d = 0.0;
  bool unique = true;
  cw.boundary_distance({1.0, 0.0}, 0.0, d, unique);
  EXPECT_NEAR(d, -1.0, 1e-12);
  cw.boundary_distance({1.0, 3.0}, 0.0, d, unique);
  EXPECT_NEAR(d, 2.0, 1e-12);
  // A straight outline keeps its chord area.
  EXPECT_DOUBLE_EQ(Polygon2D(testing_util::kUnitSquare).signed_area(), 1.0);
}

// Flat outlines: two vertices, collinear vertices, a sliver that the clean-up
// reduces to two vertices, collinear vertices that run back over themselves.
struct FlatCase {
  std::string name;
  std::vector<Vec2> vertices;
};

std::ostream& operator<<(std::ostream& os, const FlatCase& c) { return os << c.name; }

class FlatOutline : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatOutline, ContainsNothing) {
  const FlatCase& c = GetParam();
  Polygon2D cleaned(c.vertices);
  cleaned.remove_repeated_vertices();
  ASSERT_TRUE(cleaned.is_flat());
  EXPECT_FALSE(Polygon2D({{0, 0}, {2, 2}, {2, 0}, {0, 2}}).is_flat());  // a bow tie: zero area, not flat
  const TransformPair id = TransformPair::identity();
  const PolySlab straight(c.vertices, {}, 1.0, 0.0, id);
  const PolySlab dilated(c.vertices, {}, 1.0, 0.1, id);
  const SlopedPolySlab sloped(c.vertices, 1.0, 0.0, 0.2, id);
  EXPECT_TRUE(polyslab_to_mesh(c.vertices, 1.0, 0.0, 0.2).empty());
  EXPECT_FALSE(sidewall_passes_apex(c.vertices, 1.0, 0.0, 1.4));

  std::mt19937 gen(7);
  std::uniform_real_distribution<double> x(-1.5, 3.0), y(-2.0, 2.0), z(0.05, 0.95);
  for (int k = 0; k < 20000; ++k) {
    const Vec2 q{x(gen), y(gen)};
    const double exact = scan_distance(cleaned.vertices(), q);
    const Vec3 p{q.x, q.y, z(gen)};
    for (const Geometry* g : {static_cast<const Geometry*>(&straight), static_cast<const Geometry*>(&dilated)}) {
      ASSERT_EQ(g->contains(p, false, 1e-3), exact <= 1e-3) << k;
      double d = 0.0;
      bool unique = true;
      g->cross_section_normal(p, 1e-3, d, unique);
      ASSERT_DOUBLE_EQ(d, exact) << k;
    }
    const Vec3 ps{q.x, q.y, p.z - 0.5};
    ASSERT_EQ(sloped.contains(ps, true, 1e-3), exact <= 1e-3) << k;
    double d = 0.0;
    bool unique = true;
    sloped.cross_section_normal(ps, 1e-3, d, unique);
    ASSERT_DOUBLE_EQ(d, exact) << k;
    cleaned.boundary_distance(q, 0.0, d, unique);
    ASSERT_DOUBLE_EQ(d, exact) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Outlines, FlatOutline,
                         ::testing::Values(FlatCase{"TwoVertices", {{0, 0}, {1, 0.5}}},
                                           FlatCase{"Collinear", {{0, 0}, {1, 0}, {2, 0}}},
                                           FlatCase{"SliverCleanedToTwo", {{0, 0}, {1, 0}, {1, 1e-9}}},
                                           FlatCase{"DoubledBack", {{0, 0}, {2, 0}, {1, 0}}}),
                         [](const ::testing::TestParamInfo<FlatCase>& info) { return info.param.name; });

// Sharp straight corners through the indexed and offset queries (the
// offset query measured at offset 0, where its nearest edge is exact): the side
// at a vertex is the one both of its edges give.
TEST(SharpCorners, IndexedAndOffsetSignsMatchTheCrossingRule) {
  const std::vector<Vec2> needle{{0, 0}, {10, 0}, {10, 0.3}, {5, 0.05}, {0, 1e-3}};
  const Polygon2D poly(needle);
  const auto index = make_edge_distance_index(poly);
  // Offset by nothing: the offset query through the same index, whose
  // nearest edge is then exact.
  const std::vector<Vec2> m = poly.miter_vectors();
  const Polygon2D moved = poly.offset(m, 0.0);
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> x(-2, 12), y(-2, 2);
  for (int k = 0; k < 50000; ++k) {
    const Vec2 p{x(gen), y(gen)};
    if (scan_distance(needle, p) > 1e-12) {
      double d = 0.0;
      bool unique = true;
      poly.indexed_distance(p, *index, 0.0, d, unique);
      ASSERT_EQ(d < 0.0, crossing_oracle(needle, p)) << p.x << " " << p.y;
    }
    if (scan_distance(moved.vertices(), p) > 1e-12) {
      double d = 0.0;
      bool unique = true;
      poly.offset_distance(p, *index, m, 0.0, 0.0, d, unique);
      ASSERT_EQ(d < 0.0, crossing_oracle(moved.vertices(), p)) << p.x << " " << p.y;
    }
  }
}

// Walls leaned past the apex: the end outlines pass through a point and come
// back inverted. Reaching the apex exactly (the square pyramid, up to the
// rounding of tan(pi/4)) is still a solid.
struct ApexCase {
  std::string name;
  std::vector<Vec2> outline;
  double h, dilation, angle;
  bool past;
};

std::ostream& operator<<(std::ostream& os, const ApexCase& c) { return os << c.name; }

class SidewallApex : public ::testing::TestWithParam<ApexCase> {};

TEST_P(SidewallApex, PastTheApexIsDetected) {
  const ApexCase& c = GetParam();
  EXPECT_EQ(sidewall_passes_apex(c.outline, c.h, c.dilation, c.angle), c.past);
  std::vector<Vec2> reversed(c.outline.rbegin(), c.outline.rend());
  EXPECT_EQ(sidewall_passes_apex(reversed, c.h, c.dilation, c.angle), c.past);
}

const std::vector<Vec2> kCentredSquare{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};

// A circle of radius 10 with 37 ripples of height 1: leaned by 0.75, the
// sharp ripples fold over locally while the outline as a whole shrinks.
std::vector<Vec2> rippled_circle() {
  std::vector<Vec2> v;
  const int count = 2000;
  for (int k = 0; k < count; ++k) {
    const double a = 2 * M_PI * k / count, r = 10.0 * (1 + 0.1 * std::sin(37 * a));
    v.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, SidewallApex,
    ::testing::Values(ApexCase{"PyramidApex", kCentredSquare, 2.0, 0.0, M_PI / 4, false},
                      ApexCase{"InvertedPyramidApex", kCentredSquare, 2.0, 0.0, -M_PI / 4, false},
                      ApexCase{"SquarePastTop", kCentredSquare, 2.0, 0.0, 0.9, true},
                      ApexCase{"SquarePastBottom", kCentredSquare, 2.0, 0.0, -0.9, true},
                      ApexCase{"ShrunkByDilation", kCentredSquare, 2.0, -0.5, 0.7, true},
                      ApexCase{"GrownByDilation", kCentredSquare, 2.0, 0.5, 0.9, false},
                      ApexCase{"LShapeArmsCollapse", testing_util::kLShape, 1.2, 0.0, 0.8, true},
                      ApexCase{"LShapeWithinArms", testing_util::kLShape, 0.8, 0.0, 0.8, false},
                      ApexCase{"RipplesFoldLocally", rippled_circle(), 15.0, 0.0, 0.1, false},
                      ApexCase{"RectangleToSegment", {{0, 0}, {4, 0}, {4, 1}, {0, 1}}, 1.0, 0.0, M_PI / 4, false},
                      ApexCase{"RectanglePastSegment", {{0, 0}, {4, 0}, {4, 1}, {0, 1}}, 1.2, 0.0, M_PI / 4, true}),
    [](const ::testing::TestParamInfo<ApexCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kalvorn
