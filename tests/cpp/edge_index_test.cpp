#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kalvorn/scene/edge_index.h"
#include "nearest_first.h"

namespace kalvorn {
namespace {

std::vector<Vec2> regular_polygon(std::size_t n, double radius) {
  std::vector<Vec2> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
    v[i] = {radius * std::cos(a), radius * std::sin(a)};
  }
  return v;
}

// A non-convex, unevenly spread outline: an Archimedean spiral arm walked
// out and back with a gap between the two sides.
std::vector<Vec2> spiral(std::size_t n) {
  std::vector<Vec2> v;
  const std::size_t half = n / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double t = 6.0 * M_PI * static_cast<double>(i) / static_cast<double>(half);
    const double r = 1.0 + t;
    v.push_back({r * std::cos(t), r * std::sin(t)});
  }
  for (std::size_t i = half; i-- > 0;) {
    const double t = 6.0 * M_PI * static_cast<double>(i) / static_cast<double>(half);
    const double r = 1.6 + t;
    v.push_back({r * std::cos(t), r * std::sin(t)});
  }
  return v;
}

double brute_distance(const std::vector<Vec2>& v, const Vec2& p, std::size_t edge) {
  const Vec2& a = v[edge];
  const Vec2& b = v[(edge + 1) % v.size()];
  return norm(lerp(a, b, segment_parameter(p, a, b)) - p);
}

TEST(EdgeDistanceIndex, LeafHoldsTwentyEdgesAndSplitKeepsThreeSeeds) {
  EdgeDistanceIndex index;
  index.build(regular_polygon(20, 1.0));
  ASSERT_EQ(index.nodes().size(), 1u);
  EXPECT_EQ(index.nodes()[0].entries.size(), 20u);
  EXPECT_EQ(index.nodes()[0].child_count, 0);
  EXPECT_EQ(index.edge_count(), 20u);
  EXPECT_EQ(index.edge_pairs().back(), EdgePair(19, 0));

  index.build(regular_polygon(21, 1.0));  // rebuilds from scratch
  const EdgeIndexNode& root = index.nodes()[0];
  ASSERT_EQ(root.entries.size(), 3u);
  EXPECT_EQ(root.entries[0], EdgePair(0, 1));
  EXPECT_EQ(root.entries[1], EdgePair(10, 11));
  EXPECT_EQ(root.entries[2], EdgePair(20, 0));
  EXPECT_EQ(root.child_count, 4);
  std::size_t in_children = 0;
  for (int j = 0; j < root.child_count; ++j) in_children += index.nodes()[root.children[j]].entries.size();
  EXPECT_EQ(in_children, 21u);
  // Root disc: every vertex lies on the unit circle about the centroid.
  EXPECT_NEAR(root.radius, 1.0, 1e-12);
  EXPECT_NEAR(root.half_size, 1.01, 1e-12);
}

TEST(EdgeDistanceIndex, SmallPolygonsAndTies) {
  EdgeDistanceIndex index;
  // One vertex: one edge (0, 0) of zero length.
  index.build({{2.0, 3.0}});
  NearestEdge r = index.nearest({5.0, 7.0});
  EXPECT_EQ(r.edge, 0u);
  EXPECT_DOUBLE_EQ(r.distance, 5.0);

  // Equidistant from edges 0 and 2 of the unit square: the first listed wins.
  index.build({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  r = index.nearest({0.5, 0.5});
  EXPECT_EQ(r.edge, 0u);
  EXPECT_DOUBLE_EQ(r.distance, 0.5);

  // A zero-length segment measures to its second end.
  EXPECT_DOUBLE_EQ(index.segment_distance({3, 4}, {1, 1}, {1, 1}), std::hypot(2.0, 3.0));
  EXPECT_DOUBLE_EQ(index.segment_distance({3, 4}, {0, 0}, {0, 10}), 3.0);
  EXPECT_DOUBLE_EQ(index.segment_distance({3, -4}, {0, 0}, {0, 10}), 5.0);
}

TEST(EdgeDistanceIndex, InseparableEdgesEndInALeaf) {
  // 40 edges alternating between two points share one midpoint.
  std::vector<Vec2> v;
  for (int i = 0; i < 40; ++i) v.push_back(i % 2 ? Vec2{1, 1} : Vec2{0, 0});
  EdgeDistanceIndex index;
  index.build(v);
  const NearestEdge r = index.nearest({2, 1});
  EXPECT_DOUBLE_EQ(r.distance, 1.0);
}

// The indexed search finds the brute-force minimum distance on polygons
// large enough to have deep trees; the returned edge is at that distance.
class EdgeIndexBruteForce : public ::testing::TestWithParam<int> {};

TEST_P(EdgeIndexBruteForce, NearestEqualsScan) {
  const std::vector<Vec2> v = GetParam() == 0 ? regular_polygon(3000, 5.0) : spiral(3000);
  EdgeDistanceIndex index;
  index.build(v);
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> coord(-30.0, 30.0);
  for (int k = 0; k < 2000; ++k) {
    // Half the points near the boundary, where the pruning is tight.
    Vec2 p{coord(gen), coord(gen)};
    if (k % 2) p = v[gen() % v.size()] + 0.01 * Vec2{coord(gen), coord(gen)};
    double best = 1e300;
    for (std::size_t e = 0; e < v.size(); ++e) best = std::min(best, brute_distance(v, p, e));
    const NearestEdge r = index.nearest(p);
    ASSERT_EQ(r.distance, best) << k;
    ASSERT_EQ(brute_distance(v, p, r.edge), best) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(CircleAndSpiral, EdgeIndexBruteForce, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param == 0 ? "circle" : "spiral"); });

// Every edge in the order a nearest-first walk of the whole tree meets it:
// a node's own entries in list order, then its children by ascending disc
// bound |p - centre| - radius, equal bounds in child order, each subtree in
// full. Neither an edge's distance nor any cut-off enters it.
void visiting_order(const EdgeDistanceIndex& index, std::int32_t at, const Vec2& p, std::vector<test::Met>& order) {
  const EdgeIndexNode& node = index.nodes()[at];
  for (const EdgePair& e : node.entries) order.push_back({e.first, at});
  std::vector<std::pair<double, std::int32_t>> children;
  for (int j = 0; j < node.child_count; ++j) {
    const EdgeIndexNode& child = index.nodes()[node.children[j]];
    children.emplace_back(norm(p - child.centre) - child.radius, node.children[j]);
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& c : children) visiting_order(index, c.second, p, order);
}

// What the index must answer at p: the smallest distance over every edge,
// and among the edges at it the one a nearest-first search keeps when it
// meets them in the order of the whole-tree walk. Where another edge is
// farther by only a rounding step, the bound squared again on entering a
// node may let it in or the cuts keep it out: then `edge_known` is false and
// any edge within that step will do.
struct NearestByScan {
  double distance;
  std::uint32_t edge;
  bool edge_known;
  std::vector<double> squared;  // per edge
};

NearestByScan nearest_by_scan(const EdgeDistanceIndex& index, const std::vector<Vec2>& v, const Vec2& p) {
  NearestByScan n;
  n.squared.resize(v.size());
  for (std::size_t e = 0; e < v.size(); ++e) {
    const Vec2& a = v[e];
    const Vec2& b = v[(e + 1) % v.size()];
    n.squared[e] = norm_squared(lerp(a, b, segment_parameter(p, a, b)) - p);
  }
  const double least = *std::min_element(n.squared.begin(), n.squared.end());
  n.distance = std::sqrt(least);
  n.edge_known = std::none_of(n.squared.begin(), n.squared.end(),
                              [&](double d2) { return d2 > least && d2 <= least * (1 + 0x1p-49); });
  const auto first = std::find(n.squared.begin(), n.squared.end(), least);
  n.edge = static_cast<std::uint32_t>(first - n.squared.begin());
  if (std::find(first + 1, n.squared.end(), least) != n.squared.end()) {  // a tie: the walk tells
    std::vector<test::Met> order;
    visiting_order(index, 0, p, order);
    n.edge = test::nearest_first_winner(order, [&](std::uint32_t e) { return n.squared[e]; }, 1e20);
  }
  return n;
}

// The index's answer against nearest_by_scan; returns whether the edge was
// told exactly.
bool expect_scan_answer(const NearestEdge& found, const NearestByScan& scan) {
  EXPECT_EQ(found.distance, scan.distance);
  if (scan.edge_known) {
    EXPECT_EQ(found.edge, scan.edge);
  } else {
    EXPECT_LE(scan.squared[found.edge], scan.distance * scan.distance * (1 + 0x1p-48));
  }
  return scan.edge_known;
}

TEST(EdgeDistanceIndex, AnswersAsTheScanAndTheWalkAtVertexBisectors) {
  for (const std::vector<Vec2>& v : {regular_polygon(2000, 3.0), spiral(2000)}) {
    EdgeDistanceIndex index;
    index.build(v);
    std::mt19937 gen(13);
    std::uniform_real_distribution<double> coord(-20.0, 20.0);
    int unknown = 0;
    for (int k = 0; k < 3000; ++k) {
      Vec2 p{coord(gen), coord(gen)};
      // On the bisector at a vertex, where its two edges are exactly
      // equally near (on one side or the other of the corner).
      if (k % 3 == 0) {
        const std::size_t i = gen() % v.size();
        const Vec2 u = normalized(v[i] - v[(i + v.size() - 1) % v.size()]);
        const Vec2 w = normalized(v[(i + 1) % v.size()] - v[i]);
        const Vec2 bisector = normalized(Vec2{u.y + w.y, -u.x - w.x});
        p = v[i] + (k % 2 ? 1e-3 : -1e-3) * bisector;
      }
      unknown += !expect_scan_answer(index.nearest(p), nearest_by_scan(index, v, p));
      ASSERT_FALSE(::testing::Test::HasFailure()) << k;
    }
    EXPECT_LT(unknown, 300);
  }
}

// Far from the origin a near-level edge's computed distance can come out
// below the distance to its box: the pruning must still see it.
TEST(EdgeDistanceIndex, AnswersAsTheScanAndTheWalkFarFromTheOrigin) {
  const std::vector<Vec2> v{{0x1.2507fa8bb561cp+14, 0x1.af41a8d6da038p+13},
                            {0x1.250bfa8bb561cp+14, 0x1.af49a8d6da038p+13},
                            {0x1.250ffa8bb561cp+14, 0x1.af41a8d6da038p+13},
                            {0x1.2511535b99295p+14, 0x1.af49ac8603adbp+13},
                            {0x1.2501535b99295p+14, 0x1.af49ac8603adbp+13}};
  const Vec2 p{0x1.250bfa8b8d1ddp+14, 0x1.af49aaae6ed52p+13};
  EdgeDistanceIndex index;
  index.build(v);
  EXPECT_TRUE(expect_scan_answer(index.nearest(p), nearest_by_scan(index, v, p)));
}

// The root centre is the sum of the x_i / n and of the y_i / n, so that
// midpoints on it fall into the same quadrants as in any other build. Two
// outlines whose centres follow by hand tell that sum apart from the other
// ways of taking a mean:
// - a square so large that the sum of its x coordinates overflows, while
//   each x_i / 4 and the running sum of them stay exact: the centre is 0;
// - x = (4, 2^-51, 2^-51, 0): the quotients 1, 2^-53, 2^-53, 0 are exact,
//   and in index order 1 + 2^-53 rounds to the even 1, twice, so the centre
//   is 1. Summed the other way round (or wider, or compensated) 2^-53 +
//   2^-53 = 2^-52 survives and gives 1 + 2^-52, which is what y, the same
//   values in the reverse order, comes to in index order.
TEST(EdgeDistanceIndex, RootCentreSumsTheCoordinatesOverN) {
  const double huge = 0x1.8p1023;
  EdgeDistanceIndex index;
  index.build({{huge, -huge}, {huge, huge}, {-huge, huge}, {-huge, -huge}});
  EXPECT_EQ(index.nodes()[0].centre.x, 0.0);
  EXPECT_EQ(index.nodes()[0].centre.y, 0.0);

  const double tiny = 0x1p-51;
  index.build({{4, 0}, {tiny, tiny}, {tiny, tiny}, {0, 4}});
  EXPECT_EQ(index.nodes()[0].centre.x, 1.0);
  EXPECT_EQ(index.nodes()[0].centre.y, 1.0 + 0x1p-52);
}

}  // namespace
}  // namespace kalvorn

namespace kalvorn {
namespace {

// Outlines where many edges are equally near or nearly so: a fine regular
// polygon (near its centre every edge is almost equally far), a star of
// alternating radii, an axis-aligned square walked in unit steps (collinear
// edges and exact ties everywhere on its symmetry lines) and the spiral.
std::vector<Vec2> adversarial_outline(int kind) {
  if (kind == 0) return regular_polygon(4096, 2.0);
  if (kind == 1) {
    std::vector<Vec2> v = regular_polygon(600, 3.0);
    for (std::size_t i = 1; i < v.size(); i += 2) v[i] = 0.4 * v[i];
    return v;
  }
  if (kind == 2) {
    std::vector<Vec2> v;
    for (int i = 0; i < 64; ++i) v.push_back({static_cast<double>(i), 0.0});
    for (int i = 0; i < 64; ++i) v.push_back({64.0, static_cast<double>(i)});
    for (int i = 0; i < 64; ++i) v.push_back({64.0 - i, 64.0});
    for (int i = 0; i < 64; ++i) v.push_back({0.0, 64.0 - i});
    return v;
  }
  return spiral(5000);
}

// Query points of one family on an outline.
std::vector<Vec2> adversarial_points(const std::vector<Vec2>& v, int family, std::mt19937& gen) {
  Bounds2 box{1e300, 1e300, -1e300, -1e300};
  for (const Vec2& q : v) box = {std::min(box.xmin, q.x), std::min(box.ymin, q.y), std::max(box.xmax, q.x),
                                 std::max(box.ymax, q.y)};
  const Vec2 centre{0.5 * (box.xmin + box.xmax), 0.5 * (box.ymin + box.ymax)};
  const double size = std::max(box.xmax - box.xmin, box.ymax - box.ymin);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::vector<Vec2> points;
  for (int k = 0; k < 1500; ++k) {
    const std::size_t i = gen() % v.size();
    const Vec2& a = v[i];
    const Vec2& b = v[(i + 1) % v.size()];
    switch (family) {
      case 0:  // deep inside: near the middle of the box
        points.push_back(centre + 0.05 * size * Vec2{unit(gen), unit(gen)});
        break;
      case 1:  // on the outline
        points.push_back(lerp(a, b, share(gen)));
        break;
      case 2:  // at vertices, exactly and on both sides of the corner's bisector
        if (k % 3 == 0) {
          points.push_back(a);
        } else {
          const Vec2 u = normalized(a - v[(i + v.size() - 1) % v.size()]);
          const Vec2 w = normalized(b - a);
          points.push_back(a + (k % 2 ? 1e-3 : -1e-3) * size * normalized(Vec2{u.y + w.y, -u.x - w.x}));
        }
        break;
      case 3:  // far away
        points.push_back(centre + 1e3 * size * Vec2{unit(gen), unit(gen)});
        break;
      case 5: {  // clusters next to the outline, in turn, as a stencil's samples come
        const Vec2 middle = lerp(a, b, share(gen)) + 2.0 * norm(b - a) * Vec2{unit(gen), unit(gen)};
        const double spread = 20.0 * norm(b - a) * share(gen);
        for (int j = 0; j < 40; ++j) points.push_back(middle + spread * Vec2{unit(gen), unit(gen)});
        break;
      }
      default:  // uniform over the box, and the exact centre
        points.push_back(k == 0 ? centre : Vec2{box.xmin + share(gen) * (box.xmax - box.xmin),
                                                box.ymin + share(gen) * (box.ymax - box.ymin)});
        break;
    }
  }
  return points;
}

struct AdversarialCase {
  const char* name;
  int outline;
  int family;
};

void PrintTo(const AdversarialCase& c, std::ostream* os) { *os << c.name; }

class EdgeIndexAdversarial : public ::testing::TestWithParam<AdversarialCase> {};

// The distance is the plain scan's smallest one exactly, and the edge among
// equally near ones the one the walk keeps.
TEST_P(EdgeIndexAdversarial, MatchesTheScanAndTheWalk) {
  const std::vector<Vec2> v = adversarial_outline(GetParam().outline);
  EdgeDistanceIndex index;
  index.build(v);
  std::mt19937 gen(29 + GetParam().outline * 5 + GetParam().family);
  const std::vector<Vec2> points = adversarial_points(v, GetParam().family, gen);
  int unknown = 0;
  for (const Vec2& p : points) {
    unknown += !expect_scan_answer(index.nearest(p), nearest_by_scan(index, v, p));
    ASSERT_FALSE(::testing::Test::HasFailure()) << p.x << " " << p.y;
  }
  EXPECT_LT(unknown, static_cast<int>(points.size()) / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, EdgeIndexAdversarial,
    ::testing::Values(AdversarialCase{"circle_deep", 0, 0}, AdversarialCase{"circle_on_outline", 0, 1},
                      AdversarialCase{"circle_vertices", 0, 2}, AdversarialCase{"circle_far", 0, 3},
                      AdversarialCase{"circle_uniform", 0, 4}, AdversarialCase{"star_deep", 1, 0},
                      AdversarialCase{"star_on_outline", 1, 1}, AdversarialCase{"star_vertices", 1, 2},
                      AdversarialCase{"star_uniform", 1, 4}, AdversarialCase{"square_deep", 2, 0},
                      AdversarialCase{"square_on_outline", 2, 1}, AdversarialCase{"square_vertices", 2, 2},
                      AdversarialCase{"square_far", 2, 3}, AdversarialCase{"square_uniform", 2, 4},
                      AdversarialCase{"spiral_on_outline", 3, 1}, AdversarialCase{"spiral_vertices", 3, 2},
                      AdversarialCase{"spiral_uniform", 3, 4}, AdversarialCase{"circle_clusters", 0, 5},
                      AdversarialCase{"star_clusters", 1, 5}, AdversarialCase{"square_clusters", 2, 5},
                      AdversarialCase{"spiral_clusters", 3, 5}),
    [](const ::testing::TestParamInfo<AdversarialCase>& info) { return std::string(info.param.name); });

// A rebuilt index answers for its new outline, also for a point it was
// asked about just before the rebuild.
TEST(EdgeDistanceIndex, RebuildForgetsEarlierAnswers) {
  EdgeDistanceIndex index;
  index.build(regular_polygon(100, 1.0));
  const Vec2 p{0.3, 0.2};
  const NearestEdge before = index.nearest(p);
  EXPECT_EQ(index.nearest(p).edge, before.edge);
  index.build(regular_polygon(100, 2.0));
  const NearestEdge after = index.nearest(p);
  EdgeDistanceIndex fresh;
  fresh.build(regular_polygon(100, 2.0));
  EXPECT_EQ(after.distance, fresh.nearest(p).distance);
  EXPECT_NE(after.distance, before.distance);
}

// Squared distance, in sixteenths, from a point given in quarters to an
// axis-aligned edge with integer ends, in integers: the nearest point of
// such a segment is the point clamped into its box.
std::int64_t sixteenths_to_edge(std::int64_t px, std::int64_t py, const Vec2& a, const Vec2& b) {
  const auto clamped = [](std::int64_t q, double u, double w) {
    return std::clamp(q, static_cast<std::int64_t>(4 * std::min(u, w)), static_cast<std::int64_t>(4 * std::max(u, w)));
  };
  const std::int64_t dx = px - clamped(px, a.x, b.x), dy = py - clamped(py, a.y, b.y);
  return dx * dx + dy * dy;
}

// Grid points on the square's symmetry lines are exactly as near to two or
// four edges. The distances come exact from integers; among the edges that
// tie, the one returned is the one a nearest-first search keeps when it
// meets them in the order of the whole-tree walk.
TEST(EdgeDistanceIndex, ExactTiesGoToTheEdgeTheWalkKeeps) {
  const std::vector<Vec2> v = adversarial_outline(2);
  EdgeDistanceIndex index;
  index.build(v);
  int ties = 0;
  for (int i = -8; i <= 72; ++i) {
    for (int j = -8; j <= 72; ++j) {
      // The point (0.5 i + 0.25 (j % 2), 0.5 j), in quarters.
      const std::int64_t px = 2 * i + j % 2, py = 2 * j;
      const Vec2 p{0.25 * static_cast<double>(px), 0.25 * static_cast<double>(py)};
      std::vector<std::int64_t> squared(v.size());
      for (std::size_t e = 0; e < v.size(); ++e) squared[e] = sixteenths_to_edge(px, py, v[e], v[(e + 1) % v.size()]);
      const std::int64_t least = *std::min_element(squared.begin(), squared.end());
      ties += std::count(squared.begin(), squared.end(), least) > 1;
      std::vector<test::Met> order;
      visiting_order(index, 0, p, order);
      const std::uint32_t kept = test::nearest_first_winner(
          order, [&](std::uint32_t e) { return static_cast<double>(squared[e]) / 16; }, 1e20);
      ASSERT_EQ(squared[kept], least);
      const NearestEdge found = index.nearest(p);
      ASSERT_EQ(found.edge, kept) << p.x << " " << p.y;
      ASSERT_EQ(found.distance, std::sqrt(static_cast<double>(least)) / 4) << p.x << " " << p.y;
    }
  }
  EXPECT_GT(ties, 1000);  // the grid does exercise ties
}

}  // namespace
}  // namespace kalvorn
