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

  std::uint64_t edge_count = 0;
  std::vector<Vec2> points;
  std::vector<EdgePair> edge_pairs;
  std::vector<EdgeIndexNode> nodes;  // entry 0 is the root

 private:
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
  std::vector<SearchNode> search_nodes_;
  std::vector<Segment> segments_;
  double coordinate_scale_ = 0.0;  // largest coordinate magnitude of the vertices

  void build_node(std::uint32_t node, int depth);
  double search(std::uint32_t node, const Vec2& p, double bound, double slack, std::uint32_t& best) const;
};

std::shared_ptr<EdgeDistanceIndex> make_edge_distance_index(const Polygon2D& polygon);

}  // namespace kalvorn
