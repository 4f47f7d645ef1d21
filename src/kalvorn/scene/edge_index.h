// Nearest-edge search over a closed polygon with straight edges: a quadtree
// whose nodes keep the edges with midpoints in their square (a few seed
// edges stay in split nodes for an early bound) and a disc that encloses
// every edge of their subtree.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kalvorn/scene/polygon.h"

namespace kalvorn {

using EdgePair = std::pair<std::uint32_t, std::uint32_t>;  // first vertex, second vertex

struct EdgeIndexNode {
  Vec2 centre;
  double half_size = 0.0;  // half side of the node's square; only places children
  double radius = 0.0;     // every edge of the subtree lies within this distance of centre
  std::vector<EdgePair> entries;
  std::int32_t children[4] = {-1, -1, -1, -1};  // first child_count used, in quadrant order
  std::uint8_t child_count = 0;
};

struct NearestEdge {
  std::uint32_t edge;  // edge i runs from vertex i to vertex i + 1 mod n
  double distance;     // 1e20 when no edge came nearer
};

// Edges are numbered as the polygon's, so an index also serves any polygon
// with the same vertex count and edge order (its offsets, for instance).
// nearest and segment_distance only read; build must not overlap them.
class EdgeDistanceIndex {
 public:
  virtual ~EdgeDistanceIndex() = default;
  // Rebuilds the tree from copies of the vertices (at least one).
  virtual void build(const std::vector<Vec2>& vertices);
  virtual NearestEdge nearest(const Vec2& p) const;
  virtual double segment_distance(const Vec2& p, const Vec2& a, const Vec2& b) const;
  // Every edge whose distance from p lies within rounding of the smallest,
  // ascending, into `edges`; any other edge is strictly farther. Returns
  // how many, or -1 when they are more than `capacity` or cannot be told
  // apart from the rest (then only a scan of all edges decides).
  int nearest_candidates(const Vec2& p, std::uint32_t* edges, int capacity) const;

  // What build made: the vertex copies, edge i as (i, i + 1 mod n), and the
  // quadtree (entry 0 is the root) that the search's packed copies follow.
  std::uint64_t edge_count() const { return edge_count_; }
  const std::vector<Vec2>& points() const { return points_; }
  const std::vector<EdgePair>& edge_pairs() const { return edge_pairs_; }
  const std::vector<EdgeIndexNode>& nodes() const { return nodes_; }

 private:
  std::uint64_t edge_count_ = 0;
  std::vector<Vec2> points_;
  std::vector<EdgePair> edge_pairs_;
  std::vector<EdgeIndexNode> nodes_;

  // The search reads a packed copy of every node's entries (endpoint
  // coordinates side by side, node after node) and the bounds of the
  // endpoints in its subtree, a tighter cut than the disc that only skips
  // subtrees without a strictly nearer edge: the answer is the disc search's.
  struct Segment {
    Vec2 a;
    Vec2 b;
    std::uint32_t first;
  };
  struct SearchNode {
    Bounds2 subtree_box;
    std::uint32_t begin = 0;  // entries in segments_
    std::uint32_t count = 0;
  };
  // The quadtree's shape as the replay below reads it, compact.
  struct PathNode {
    Vec2 centre;
    double radius = 0.0;
    std::int32_t parent = -1;
    std::uint16_t depth = 0;
    std::uint16_t slot = 0;  // position among the parent's children
  };
  std::vector<PathNode> path_nodes_;
  std::vector<SearchNode> search_nodes_;
  std::vector<Segment> segments_;
  double coordinate_scale_ = 0.0;  // largest coordinate magnitude of the vertices

  // Deep inside a smooth outline the discs and boxes of the quadtree leave
  // about sqrt(n) leaves under the bound. A second tree over contiguous
  // edge ranges, each bounded by a rectangle along its chord (as wide as the
  // vertices stray from the chord, which shrinks quadratically along an
  // arc), finds the smallest distance and the few edges within rounding of
  // it; the quadtree's own visiting order then decides among those, so the
  // answer stays the disc search's.
  struct alignas(64) RangeNode {
    Vec2 origin;          // vertex `begin`
    Vec2 along;           // unit vector along the chord to vertex `end` (mod n); (1, 0) for a closed range
    double lo_along = 0.0;  // extent of the range's vertices along `along` from `origin`
    double hi_along = 0.0;
    double lo_across = 0.0;  // and across it (to the left of `along`)
    double hi_across = 0.0;
  };
  // Per range: its two children side by side from `first_child`, or for a
  // leaf (first_child 0) its edges [begin, end).
  struct RangeLinks {
    std::uint32_t first_child = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  std::vector<RangeNode> ranges_;
  std::vector<RangeLinks> range_links_;
  std::vector<Vec2> ring_;
  // Tells builds apart for the per-thread memo of recent answers.
  std::uint64_t build_id_ = 0;  // the vertices and the first one again: edge i is ring_[i] to ring_[i + 1]
  // Where each edge is listed in the quadtree, top down: (node, position).
  std::vector<std::uint32_t> listing_begin_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listings_;

  struct NearEdges;
  void build_node(std::uint32_t node, int depth);
  void build_range(std::uint32_t at, std::uint32_t begin, std::uint32_t end);
  NearestEdge search_nearest(const Vec2& p) const;
  // From the root, or from `start_count` given ranges that hold every edge
  // that could be kept.
  bool collect_near(const Vec2& p, NearEdges& near, const std::uint32_t* start, int start_count) const;
  // Through this thread's regions near the outline.
  bool collect_near_clustered(const Vec2& p, NearEdges& near) const;
  bool resolve_near(const Vec2& p, const NearEdges& near, NearestEdge& result) const;
  bool listed_before(const Vec2& p, std::uint32_t node_a, std::uint32_t position_a, std::uint32_t node_b,
                     std::uint32_t position_b) const;
  double disc_lower_bound(const Vec2& p, std::uint32_t node) const;
  double search(std::uint32_t node, const Vec2& p, double bound, double slack, std::uint32_t& best) const;
};

std::shared_ptr<EdgeDistanceIndex> make_edge_distance_index(const Polygon2D& polygon);

}  // namespace kalvorn
