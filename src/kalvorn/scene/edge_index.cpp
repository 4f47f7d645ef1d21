#include "kalvorn/scene/edge_index.h"

#include <algorithm>
#include <cmath>

namespace kalvorn {

namespace {

constexpr std::size_t kLeafCapacity = 20;
constexpr double kFar = 1e20;
// 21 or more edges with one common midpoint can never be separated; past
// this depth a node stays a leaf whatever it holds.
constexpr int kMaxDepth = 64;

double squared_segment_distance(const Vec2& p, const Vec2& a, const Vec2& b) {
  return norm_squared(lerp(a, b, segment_parameter(p, a, b)) - p);
}

double box_squared_distance(const Bounds2& box, const Vec2& p) {
  const double dx = std::max({box.xmin - p.x, 0.0, p.x - box.xmax});
  const double dy = std::max({box.ymin - p.y, 0.0, p.y - box.ymax});
  return dx * dx + dy * dy;
}

}  // namespace

void EdgeDistanceIndex::build(const std::vector<Vec2>& vertices) {
  const std::size_t n = vertices.size();
  edge_count = n;
  points = vertices;
  edge_pairs.clear();
  edge_pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    edge_pairs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>((i + 1) % n));
  }
  nodes.clear();
  search_nodes_.clear();
  segments_.clear();
  if (n == 0) return;

  EdgeIndexNode root;
  const double count = static_cast<double>(n);
  coordinate_scale_ = 0.0;
  for (const Vec2& v : points) {
    root.centre.x += v.x / count;
    root.centre.y += v.y / count;
    coordinate_scale_ = std::fmax(coordinate_scale_, std::fmax(std::fabs(v.x), std::fabs(v.y)));
  }
  double extent = 0.0;
  for (const Vec2& v : points) {
    extent = std::max(extent, std::max(std::fabs(v.x - root.centre.x), std::fabs(v.y - root.centre.y)));
  }
  root.half_size = 1.01 * extent;
  root.entries = edge_pairs;
  nodes.push_back(std::move(root));
  search_nodes_.emplace_back();
  build_node(0, 0);

  segments_.reserve(n + 3 * (nodes.size() - 1));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    search_nodes_[i].begin = static_cast<std::uint32_t>(segments_.size());
    search_nodes_[i].count = static_cast<std::uint32_t>(nodes[i].entries.size());
    for (const EdgePair& e : nodes[i].entries) segments_.push_back({points[e.first], points[e.second], e.first});
  }
}

void EdgeDistanceIndex::build_node(std::uint32_t index, int depth) {
  {
    EdgeIndexNode& node = nodes[index];
    double r2 = 0.0;
    Bounds2 box{kFar, kFar, -kFar, -kFar};
    for (const EdgePair& e : node.entries) {
      for (const Vec2& v : {points[e.first], points[e.second]}) {
        r2 = std::max(r2, norm_squared(v - node.centre));
        box = {std::min(box.xmin, v.x), std::min(box.ymin, v.y), std::max(box.xmax, v.x), std::max(box.ymax, v.y)};
      }
    }
    node.radius = std::sqrt(r2);
    search_nodes_[index].subtree_box = box;
    if (node.entries.size() <= kLeafCapacity || depth >= kMaxDepth) return;
  }

  std::vector<EdgePair> quadrants[4];
  std::vector<EdgePair> seeds;
  Vec2 centre;
  double child_half;
  {
    EdgeIndexNode& node = nodes[index];
    centre = node.centre;
    child_half = node.half_size / 2.0;
    for (const EdgePair& e : node.entries) {
      const Vec2 m = 0.5 * points[e.first] + 0.5 * points[e.second];
      quadrants[(m.x > centre.x ? 1 : 0) + (m.y > centre.y ? 2 : 0)].push_back(e);
    }
    // Two or three seeds (positions 0, k/2 and, for odd k, k - 1) give the
    // search an early upper bound; every edge also lives in one child.
    const std::size_t k = node.entries.size();
    const std::size_t step = std::max<std::size_t>(1, k / 2);
    for (std::size_t i = 0; i < k; i += step) seeds.push_back(node.entries[i]);
    node.entries = std::move(seeds);
  }

  std::uint32_t first_child = static_cast<std::uint32_t>(nodes.size());
  for (int q = 0; q < 4; ++q) {
    if (quadrants[q].empty()) continue;
    EdgeIndexNode child;
    child.centre = {centre.x + ((q & 1) ? child_half : -child_half), centre.y + ((q & 2) ? child_half : -child_half)};
    child.half_size = child_half;
    child.entries = std::move(quadrants[q]);
    EdgeIndexNode& node = nodes[index];
    node.children[node.child_count++] = static_cast<std::int32_t>(nodes.size());
    nodes.push_back(std::move(child));  // invalidates `node`
    search_nodes_.emplace_back();
  }
  const std::uint32_t end_child = static_cast<std::uint32_t>(nodes.size());
  for (std::uint32_t c = first_child; c < end_child; ++c) build_node(c, depth + 1);
}

NearestEdge EdgeDistanceIndex::nearest(const Vec2& p) const {
  if (nodes.empty()) return {0, kFar};
  std::uint32_t best = 0;
  // The computed distance to a segment may fall short of the exact one by
  // the rounding of its closest point, a few ulps of the coordinates: the
  // box cuts allow that much, so they never skip a strictly nearer edge.
  const double slack = 1e-14 * coordinate_scale_;
  const double r = search(0, p, kFar, slack, best);
  return {best, r};
}

double EdgeDistanceIndex::search(std::uint32_t index, const Vec2& p, double bound, double slack,
                                 std::uint32_t& best) const {
  const EdgeIndexNode& node = nodes[index];
  const SearchNode& packed = search_nodes_[index];
  double r2 = bound * bound;
  auto cut_for = [slack](double squared) {
    const double reach = std::sqrt(squared) * (1.0 + 1e-12) + slack;
    return reach * reach;
  };
  double cut2 = cut_for(r2);
  for (const Segment* e = segments_.data() + packed.begin, *end = e + packed.count; e != end; ++e) {
    // A segment whose box is already farther than the best cannot improve
    // on it; the cheap test spares most divisions.
    const Bounds2 box{std::min(e->a.x, e->b.x), std::min(e->a.y, e->b.y), std::max(e->a.x, e->b.x),
                      std::max(e->a.y, e->b.y)};
    if (box_squared_distance(box, p) > cut2) continue;
    const double d2 = squared_segment_distance(p, e->a, e->b);
    if (d2 < r2) {
      best = e->first;
      r2 = d2;
      cut2 = cut_for(r2);
    }
  }
  double r = std::sqrt(r2);

  // Children nearest first (by the lower bound of their disc), ties in child
  // order; insertion sort keeps it stable.
  struct Candidate {
    double bound;
    std::int32_t node;
  };
  Candidate candidates[4];
  int count = 0;
  for (int j = 0; j < node.child_count; ++j) {
    const EdgeIndexNode& child = nodes[node.children[j]];
    const double lower = norm(p - child.centre) - child.radius;
    if (r > lower) {
      int at = count++;
      while (at > 0 && candidates[at - 1].bound > lower) {
        candidates[at] = candidates[at - 1];
        --at;
      }
      candidates[at] = {lower, node.children[j]};
    }
  }
  for (int j = 0; j < count; ++j) {
    if (candidates[j].bound >= r) break;
    // The margins keep any edge whose computed distance could still come
    // out below r, so skipping never changes the result.
    if (std::sqrt(box_squared_distance(search_nodes_[candidates[j].node].subtree_box, p)) >
        r * (1.0 + 1e-12) + slack) {
      continue;
    }
    r = std::min(r, search(static_cast<std::uint32_t>(candidates[j].node), p, r, slack, best));
  }
  return r;
}

double EdgeDistanceIndex::segment_distance(const Vec2& p, const Vec2& a, const Vec2& b) const {
  return norm(lerp(a, b, segment_parameter(p, a, b)) - p);
}

std::shared_ptr<EdgeDistanceIndex> make_edge_distance_index(const Polygon2D& polygon) {
  auto index = std::make_shared<EdgeDistanceIndex>();
  index->build(polygon.vertices);
  return index;
}

}  // namespace kalvorn
