#include "kalvorn/scene/edge_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "kalvorn/scene/spatial_tree.h"

namespace kalvorn {

namespace {

constexpr std::size_t kLeafCapacity = 20;
constexpr double kFar = 1e20;
// 21 or more edges with one common midpoint can never be separated; past
// this depth a node stays a leaf whatever it holds.
constexpr int kMaxDepth = 64;
constexpr std::uint32_t kRangeLeafEdges = 8;
// Edges whose squared distance lies within kReplayBand of the smallest are
// replayed in the quadtree's visiting order (the disc search's square and
// square root of its bound move a best value by an ulp or so, so any of
// them may be its answer). The search keeps a slightly wider band, which
// must hold nothing beyond the replayed edges: then no other edge can be
// taken once the first of them is met.
constexpr double kReplayBand = 1.0 + 0x1p-40;
constexpr double kKeptBand = kReplayBand * (1.0 + 0x1p-46);

std::atomic<std::uint64_t> next_build_id{1};

// The answers of the last few queries on this thread: a shape asked whether
// it contains a point and then for its normal there asks the same index the
// same question twice.
struct RecentAnswer {
  std::uint64_t build = 0;
  Vec2 p;
  NearestEdge result{0, 0.0};
};
struct RecentAnswers {
  static constexpr int kSlots = 4;
  RecentAnswer slot[kSlots];
  int next = 0;
};
thread_local RecentAnswers recent_answers;

// Queries cluster: the sample points of a stencil lie within a cell. Near
// the outline, a thread keeps for a small disc the few leaf ranges that can
// hold an edge nearest to any point of it, and answers points in the disc
// from them; the edges it finds are those the whole tree would find.
struct RegionLeaves {
  static constexpr int kCapacity = 32;
  std::uint64_t build = 0;
  Vec2 centre;
  double radius = -1.0;
  int count = 0;
  std::uint32_t leaf[kCapacity];
};
struct Regions {
  static constexpr int kSlots = 4;
  RegionLeaves slot[kSlots];
  int next = 0;
};
thread_local Regions recent_regions;
// A region reaches this many lengths of the nearest edge.
constexpr double kRegionEdges = 8.0;

bool same_point(const Vec2& a, const Vec2& b) { return std::memcmp(&a, &b, sizeof(Vec2)) == 0; }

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
  edge_count_ = n;
  points_ = vertices;
  edge_pairs_.clear();
  edge_pairs_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    edge_pairs_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>((i + 1) % n));
  }
  build_id_ = next_build_id.fetch_add(1);
  nodes_.clear();
  search_nodes_.clear();
  path_nodes_.clear();
  segments_.clear();
  ranges_.clear();
  range_links_.clear();
  ring_.clear();
  listing_begin_.clear();
  listings_.clear();
  if (n == 0) return;

  coordinate_scale_ = 0.0;
  for (const Vec2& v : points_) {
    coordinate_scale_ = std::fmax(coordinate_scale_, std::fmax(std::fabs(v.x), std::fabs(v.y)));
  }
  const TreeCell<Vec2> cell = enclosing_cell<Vec2>(static_cast<double>(n), [&](auto visit) {
    for (const Vec2& v : points_) visit(v);
  });
  EdgeIndexNode root;
  root.centre = cell.centre;
  root.half_size = cell.half_size;
  root.entries = edge_pairs_;
  nodes_.push_back(std::move(root));
  search_nodes_.emplace_back();
  build_node(0, 0);

  segments_.reserve(n + 3 * (nodes_.size() - 1));
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    search_nodes_[i].begin = static_cast<std::uint32_t>(segments_.size());
    search_nodes_[i].count = static_cast<std::uint32_t>(nodes_[i].entries.size());
    for (const EdgePair& e : nodes_[i].entries) segments_.push_back({points_[e.first], points_[e.second], e.first});
  }
  path_nodes_.assign(nodes_.size(), PathNode{});
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    path_nodes_[i].centre = nodes_[i].centre;
    path_nodes_[i].radius = nodes_[i].radius;
    for (int j = 0; j < nodes_[i].child_count; ++j) {
      PathNode& child = path_nodes_[static_cast<std::size_t>(nodes_[i].children[j])];
      child.parent = static_cast<std::int32_t>(i);
      child.depth = static_cast<std::uint16_t>(path_nodes_[i].depth + 1);
      child.slot = static_cast<std::uint16_t>(j);
    }
  }

  // Children always come after their parent, so walking the nodes in order
  // lists every edge's places top down.
  listing_begin_.assign(n + 1, 0);
  for (const Segment& e : segments_) ++listing_begin_[e.first + 1];
  for (std::size_t i = 0; i < n; ++i) listing_begin_[i + 1] += listing_begin_[i];
  listings_.resize(segments_.size());
  std::vector<std::uint32_t> filled(listing_begin_.begin(), listing_begin_.end() - 1);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    for (std::uint32_t k = 0; k < search_nodes_[i].count; ++k) {
      const std::uint32_t edge = segments_[search_nodes_[i].begin + k].first;
      listings_[filled[edge]++] = {static_cast<std::uint32_t>(i), k};
    }
  }

  ring_.assign(points_.begin(), points_.end());
  ring_.push_back(points_[0]);
  ranges_.reserve(2 * (n / kRangeLeafEdges) + 2);
  range_links_.reserve(ranges_.capacity());
  ranges_.emplace_back();
  range_links_.emplace_back();
  build_range(0, 0, static_cast<std::uint32_t>(n));
}

void EdgeDistanceIndex::build_range(std::uint32_t at, std::uint32_t begin, std::uint32_t end) {
  range_links_[at].begin = begin;
  range_links_[at].end = end;
  const bool split = end - begin > kRangeLeafEdges;
  std::uint32_t first = 0;
  if (split) {
    first = static_cast<std::uint32_t>(ranges_.size());
    range_links_[at].first_child = first;
    ranges_.emplace_back();
    ranges_.emplace_back();
    range_links_.emplace_back();
    range_links_.emplace_back();
    const std::uint32_t middle = begin + (end - begin) / 2;
    build_range(first, begin, middle);
    build_range(first + 1, middle, end);
  }

  RangeNode range;
  range.origin = ring_[begin];
  const Vec2 chord = ring_[end] - range.origin;
  const double length = norm(chord);
  range.along = length > 0.0 ? chord / length : Vec2{1.0, 0.0};
  const Vec2 across{-range.along.y, range.along.x};
  double lo_t = 0.0, hi_t = 0.0, lo_o = 0.0, hi_o = 0.0;
  auto add = [&](const Vec2& v) {
    const Vec2 d = v - range.origin;
    lo_t = std::fmin(lo_t, dot(d, range.along));
    hi_t = std::fmax(hi_t, dot(d, range.along));
    lo_o = std::fmin(lo_o, dot(d, across));
    hi_o = std::fmax(hi_o, dot(d, across));
  };
  if (split) {
    // The corners of the children's rectangles hold all of their vertices:
    // a little looser than the vertices themselves, and linear to build.
    for (std::uint32_t c = first; c < first + 2; ++c) {
      const RangeNode& child = ranges_[c];
      const Vec2 child_across{-child.along.y, child.along.x};
      for (double t : {child.lo_along, child.hi_along}) {
        for (double o : {child.lo_across, child.hi_across}) add(child.origin + t * child.along + o * child_across);
      }
    }
  } else {
    for (std::uint32_t i = begin; i <= end; ++i) add(ring_[i]);
  }
  // Widened past the rounding of the projections above.
  const double margin = 1e-13 * coordinate_scale_;
  range.lo_along = lo_t - margin;
  range.hi_along = hi_t + margin;
  range.lo_across = lo_o - margin;
  range.hi_across = hi_o + margin;
  ranges_[at] = range;
}

void EdgeDistanceIndex::build_node(std::uint32_t index, int depth) {
  {
    EdgeIndexNode& node = nodes_[index];
    double r2 = 0.0;
    Bounds2 box{kFar, kFar, -kFar, -kFar};
    for (const EdgePair& e : node.entries) {
      for (const Vec2& v : {points_[e.first], points_[e.second]}) {
        r2 = std::max(r2, norm_squared(v - node.centre));
        box = {std::min(box.xmin, v.x), std::min(box.ymin, v.y), std::max(box.xmax, v.x), std::max(box.ymax, v.y)};
      }
    }
    node.radius = std::sqrt(r2);
    search_nodes_[index].subtree_box = box;
    if (node.entries.size() <= kLeafCapacity || depth >= kMaxDepth) return;
  }

  std::vector<EdgePair> quadrants[4];
  Vec2 centre;
  double child_half;
  {
    EdgeIndexNode& node = nodes_[index];
    centre = node.centre;
    child_half = node.half_size / 2.0;
    for (const EdgePair& e : node.entries) {
      const Vec2 m = 0.5 * points_[e.first] + 0.5 * points_[e.second];
      quadrants[child_cell_of(m, centre)].push_back(e);
    }
    node.entries = seed_entries(node.entries);
  }

  std::uint32_t first_child = static_cast<std::uint32_t>(nodes_.size());
  for (int q = 0; q < 4; ++q) {
    if (quadrants[q].empty()) continue;
    EdgeIndexNode child;
    child.centre = child_centre(centre, child_half, q);
    child.half_size = child_half;
    child.entries = std::move(quadrants[q]);
    EdgeIndexNode& node = nodes_[index];
    node.children[node.child_count++] = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(std::move(child));  // invalidates `node`
    search_nodes_.emplace_back();
  }
  const std::uint32_t end_child = static_cast<std::uint32_t>(nodes_.size());
  for (std::uint32_t c = first_child; c < end_child; ++c) build_node(c, depth + 1);
}

struct EdgeDistanceIndex::NearEdges {
  static constexpr int kCapacity = 16;
  double squared[kCapacity];
  std::uint32_t edge[kCapacity];
  int count = 0;
  double best = kFar * kFar;  // the disc search never takes an edge this far
};

bool EdgeDistanceIndex::collect_near(const Vec2& p, NearEdges& near, const std::uint32_t* start,
                                     int start_count) const {
  // The computed distance to a segment may fall short of the exact one by
  // the rounding of its closest point, a few ulps of the coordinates: every
  // rectangle bound gives that much away, so no edge of a skipped range
  // could come out within the kept band. Bounds are compared squared.
  const double slack = 1e-13 * (coordinate_scale_ + std::max(std::fabs(p.x), std::fabs(p.y)));
  auto gap_squared = [&](const RangeNode& range) {
    const Vec2 d = p - range.origin;
    const double t = dot(d, range.along);
    const double o = range.along.x * d.y - range.along.y * d.x;
    const double gap_t = std::max(std::max(range.lo_along - t, t - range.hi_along), 0.0);
    const double gap_o = std::max(std::max(range.lo_across - o, o - range.hi_across), 0.0);
    return gap_t * gap_t + gap_o * gap_o;
  };
  // A range is skipped when its gap exceeds the reach of the kept band.
  double reach2 = kFar * kFar;
  auto update_reach = [&] {
    const double reach = (std::sqrt(near.best * kKeptBand) + slack) * (1.0 + 1e-12);
    reach2 = reach * reach;
  };
  update_reach();

  std::uint32_t stack[128];
  double stack_gap[128];
  int top = 0;
  if (start == nullptr) {
    stack[top] = 0;
    stack_gap[top++] = 0.0;
  } else {
    // The given ranges, the nearest on top.
    for (int k = 0; k < start_count; ++k) {
      const double gap = gap_squared(ranges_[start[k]]);
      int at = top++;
      for (; at > 0 && stack_gap[at - 1] < gap; --at) {
        stack[at] = stack[at - 1];
        stack_gap[at] = stack_gap[at - 1];
      }
      stack[at] = start[k];
      stack_gap[at] = gap;
    }
  }
  while (top > 0) {
    --top;
    if (stack_gap[top] > reach2) continue;
    const RangeLinks& links = range_links_[stack[top]];
    if (links.first_child == 0) {
      for (std::uint32_t i = links.begin; i < links.end; ++i) {
        const double d2 = squared_segment_distance(p, ring_[i], ring_[i + 1]);
        if (!(d2 <= near.best * kKeptBand)) continue;
        if (d2 < near.best) {
          near.best = d2;
          update_reach();
          int kept = 0;
          for (int k = 0; k < near.count; ++k) {
            if (near.squared[k] <= d2 * kKeptBand) {
              near.squared[kept] = near.squared[k];
              near.edge[kept++] = near.edge[k];
            }
          }
          near.count = kept;
        }
        if (near.count == NearEdges::kCapacity) return false;
        near.squared[near.count] = d2;
        near.edge[near.count++] = i;
      }
      continue;
    }
    if (top + 2 > 128) return false;
    const std::uint32_t first = links.first_child;
    const double gap_first = gap_squared(ranges_[first]);
    const double gap_second = gap_squared(ranges_[first + 1]);
    // The nearer range is searched first.
    const bool swap = gap_second < gap_first;
    stack[top] = swap ? first : first + 1;
    stack_gap[top++] = swap ? gap_first : gap_second;
    stack[top] = swap ? first + 1 : first;
    stack_gap[top++] = swap ? gap_second : gap_first;
  }
  return near.count > 0 && near.best < kFar * kFar;
}

double EdgeDistanceIndex::disc_lower_bound(const Vec2& p, std::uint32_t node) const {
  const PathNode& n = path_nodes_[node];
  return norm(p - n.centre) - n.radius;
}

bool EdgeDistanceIndex::listed_before(const Vec2& p, std::uint32_t node_a, std::uint32_t position_a,
                                      std::uint32_t node_b, std::uint32_t position_b) const {
  if (node_a == node_b) return position_a < position_b;
  // A node's own entries come before anything below it.
  std::uint32_t a = node_a, b = node_b;
  while (path_nodes_[a].depth > path_nodes_[b].depth) {
    const std::uint32_t up = static_cast<std::uint32_t>(path_nodes_[a].parent);
    if (up == b) return false;
    a = up;
  }
  while (path_nodes_[b].depth > path_nodes_[a].depth) {
    const std::uint32_t up = static_cast<std::uint32_t>(path_nodes_[b].parent);
    if (up == a) return true;
    b = up;
  }
  while (path_nodes_[a].parent != path_nodes_[b].parent) {
    a = static_cast<std::uint32_t>(path_nodes_[a].parent);
    b = static_cast<std::uint32_t>(path_nodes_[b].parent);
  }
  // Siblings are visited by ascending disc bound, equal bounds in child order.
  const double lower_a = disc_lower_bound(p, a);
  const double lower_b = disc_lower_bound(p, b);
  return lower_a < lower_b || (lower_a == lower_b && path_nodes_[a].slot < path_nodes_[b].slot);
}

bool EdgeDistanceIndex::resolve_near(const Vec2& p, const NearEdges& near, NearestEdge& result) const {
  const double least = near.best;
  const double least_distance = std::sqrt(least);
  struct Listing {
    std::uint32_t node;
    std::uint32_t position;
    std::uint32_t edge;
    double squared;
  };
  Listing listed[64];
  int listed_count = 0;
  int candidates = 0;
  for (int k = 0; k < near.count; ++k) {
    if (!(near.squared[k] <= least * kReplayBand)) return false;  // the band beyond is not empty
    ++candidates;
    const std::uint32_t edge = near.edge[k];
    // The disc search reaches every place that lists the edge as long as no
    // disc on the way lies as far as the smallest distance: its bound never
    // falls below that.
    const std::uint32_t deepest = listings_[listing_begin_[edge + 1] - 1].first;
    for (std::int32_t at = static_cast<std::int32_t>(deepest); path_nodes_[at].parent >= 0;
         at = path_nodes_[at].parent) {
      if (!(disc_lower_bound(p, static_cast<std::uint32_t>(at)) < least_distance)) return false;
    }
    for (std::uint32_t l = listing_begin_[edge]; l < listing_begin_[edge + 1]; ++l) {
      if (listed_count == 64) return false;
      listed[listed_count++] = {listings_[l].first, listings_[l].second, edge, near.squared[k]};
    }
  }
  if (candidates == 1) {
    result = {listed[0].edge, std::sqrt(listed[0].squared)};
    return true;
  }
  // Replays the disc search over the candidates' places in its visiting
  // order: within one node the bound is the best squared distance itself,
  // in any later node the square of its square root.
  for (int i = 1; i < listed_count; ++i) {
    const Listing item = listed[i];
    int j = i;
    for (; j > 0 && listed_before(p, item.node, item.position, listed[j - 1].node, listed[j - 1].position); --j) {
      listed[j] = listed[j - 1];
    }
    listed[j] = item;
  }
  double best = kFar * kFar;
  std::uint32_t best_edge = 0;
  std::int64_t best_node = -1;
  for (int i = 0; i < listed_count; ++i) {
    double bound = best;
    if (best_node != static_cast<std::int64_t>(listed[i].node)) {
      const double r = std::sqrt(best);
      bound = r * r;
    }
    if (listed[i].squared < bound) {
      best = listed[i].squared;
      best_edge = listed[i].edge;
      best_node = listed[i].node;
    }
  }
  result = {best_edge, std::sqrt(best)};
  return true;
}

int EdgeDistanceIndex::nearest_candidates(const Vec2& p, std::uint32_t* edges, int capacity) const {
  if (nodes_.empty() || !std::isfinite(p.x) || !std::isfinite(p.y)) return -1;
  NearEdges near;
  if (!collect_near_clustered(p, near) || near.count > capacity) return -1;
  for (int k = 0; k < near.count; ++k) {
    if (!(near.squared[k] <= near.best * kReplayBand)) return -1;
    int at = k;
    for (; at > 0 && edges[at - 1] > near.edge[k]; --at) edges[at] = edges[at - 1];
    edges[at] = near.edge[k];
  }
  return near.count;
}

NearestEdge EdgeDistanceIndex::nearest(const Vec2& p) const {
  if (nodes_.empty()) return {0, kFar};
  RecentAnswers& recent = recent_answers;
  for (const RecentAnswer& r : recent.slot) {
    if (r.build == build_id_ && same_point(r.p, p)) return r.result;
  }
  const NearestEdge result = search_nearest(p);
  RecentAnswer& r = recent.slot[recent.next];
  recent.next = (recent.next + 1) % RecentAnswers::kSlots;
  r = {build_id_, p, result};
  return result;
}

bool EdgeDistanceIndex::collect_near_clustered(const Vec2& p, NearEdges& near) const {
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  Regions& regions = recent_regions;
  for (const RegionLeaves& r : regions.slot) {
    if (r.build == build_id_ && norm(p - r.centre) <= r.radius) return collect_near(p, near, r.leaf, r.count);
  }
  if (!collect_near(p, near, nullptr, 0)) return false;

  // A new region about p when p lies near the outline.
  const std::uint32_t e = near.edge[0];
  const double length = norm(ring_[e + 1] - ring_[e]);
  const double distance = std::sqrt(near.best);
  const double radius = kRegionEdges * length;
  if (!(distance <= radius) || !(radius > 0.0)) return true;
  // Any point q within `radius` of p has an edge within distance + radius;
  // a range holding an edge that near q lies within distance + 2 radius of
  // p (margins for rounding).
  const double slack = 1e-13 * (coordinate_scale_ + std::max(std::fabs(p.x), std::fabs(p.y)) + radius);
  const double reach = (distance + 2.0 * radius) * (1.0 + 1e-9) + 4.0 * slack;
  const double reach2 = reach * reach;
  RegionLeaves region;
  region.build = build_id_;
  region.centre = p;
  region.radius = radius;
  std::uint32_t stack[128];
  int top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const std::uint32_t node = stack[--top];
    const RangeNode& range = ranges_[node];
    const Vec2 d = p - range.origin;
    const double t = dot(d, range.along);
    const double o = range.along.x * d.y - range.along.y * d.x;
    const double gap_t = std::max(std::max(range.lo_along - t, t - range.hi_along), 0.0);
    const double gap_o = std::max(std::max(range.lo_across - o, o - range.hi_across), 0.0);
    if (gap_t * gap_t + gap_o * gap_o > reach2) continue;
    const RangeLinks& links = range_links_[node];
    if (links.first_child == 0) {
      if (region.count == RegionLeaves::kCapacity) return true;  // too many: no region
      region.leaf[region.count++] = node;
    } else {
      if (top + 2 > 128) return true;
      stack[top++] = links.first_child;
      stack[top++] = links.first_child + 1;
    }
  }
  regions.slot[regions.next] = region;
  regions.next = (regions.next + 1) % Regions::kSlots;
  return true;
}

NearestEdge EdgeDistanceIndex::search_nearest(const Vec2& p) const {
  NearEdges near;
  NearestEdge result;
  if (collect_near_clustered(p, near) && resolve_near(p, near, result)) return result;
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
  const EdgeIndexNode& node = nodes_[index];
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

  // Children nearest first by the lower bound of their disc.
  NearestFirst<std::int32_t, 4> candidates;
  for (int j = 0; j < node.child_count; ++j) {
    const EdgeIndexNode& child = nodes_[node.children[j]];
    const double lower = norm(p - child.centre) - child.radius;
    if (r > lower) candidates.offer(lower, node.children[j]);
  }
  for (int j = 0; j < candidates.size(); ++j) {
    if (candidates[j].lower >= r) break;
    // The margins keep any edge whose computed distance could still come
    // out below r, so skipping never changes the result.
    if (std::sqrt(box_squared_distance(search_nodes_[candidates[j].id].subtree_box, p)) >
        r * (1.0 + 1e-12) + slack) {
      continue;
    }
    r = std::min(r, search(static_cast<std::uint32_t>(candidates[j].id), p, r, slack, best));
  }
  return r;
}

double EdgeDistanceIndex::segment_distance(const Vec2& p, const Vec2& a, const Vec2& b) const {
  return norm(lerp(a, b, segment_parameter(p, a, b)) - p);
}

std::shared_ptr<EdgeDistanceIndex> make_edge_distance_index(const Polygon2D& polygon) {
  auto index = std::make_shared<EdgeDistanceIndex>();
  index->build(polygon.vertices());
  return index;
}

}  // namespace kalvorn
