#include "kalvorn/scene/triangle_mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <functional>
#include <thread>
#endif

#include "kalvorn/scene/feature_sign.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/spatial_tree.h"

namespace kalvorn {

namespace {

constexpr double kBig = std::numeric_limits<double>::max();
constexpr double kTiny = 0x1p-126;        // the smallest normal float
constexpr double kNoneFarther = 1e20;     // bound of the nearest search

void widen(Vec3& lo, Vec3& hi) {
  for (int a = 0; a < 3; ++a) {
    hi[a] += float_tolerance(hi[a]);
    lo[a] -= float_tolerance(lo[a]);
  }
}

// Per-thread state of the ray queries: created at the thread's first use and
// freed when the thread ends, so parallel inside tests take no lock.
struct MeshThreadState {
  std::mt19937 generator;
  bool seeded = false;
  std::vector<std::uint32_t> candidates;
  std::vector<std::int32_t> leaves;
};

MeshThreadState& thread_state() {
  thread_local MeshThreadState state;
  return state;
}

std::uint32_t current_thread_id() {
#if defined(__linux__)
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#else
  return static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
#endif
}

// The squared distance to a box of outward-rounded float bounds, computed in
// double: never above that of the double box they were rounded from, as
// every step is monotone in the bounds.
double box_distance_squared(const Vec3& p, const MeshBvhFloatBox& box) {
  double sum = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double gap = std::max({static_cast<double>(box.lo[a]) - p[a], 0.0, p[a] - static_cast<double>(box.hi[a])});
    sum += gap * gap;
  }
  return sum;
}

// The largest float at most x, the smallest at least x (NaN stays NaN).
float float_below(double x) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  if (x > kFloatMax) return std::numeric_limits<float>::max();
  if (x < -kFloatMax) return -std::numeric_limits<float>::infinity();
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

float float_above(double x) { return -float_below(-x); }

MeshBvhFloatBox float_box(const Vec3& lo, const Vec3& hi) {
  return {{float_below(lo.x), float_below(lo.y), float_below(lo.z)},
          {float_above(hi.x), float_above(hi.y), float_above(hi.z)}};
}

Vec3 centroid(const Vec3& a, const Vec3& b, const Vec3& c) {
  return {a.x / 3 + b.x / 3 + c.x / 3, a.y / 3 + b.y / 3 + c.y / 3, a.z / 3 + b.z / 3 + c.z / 3};
}

// A triangle's squared distance is never below that of its widened box, by
// far more than rounding can take away (the widening is at least 2^-23 and
// 2^-22 of the coordinates); the factor covers the relative rounding of both
// sides. A box distance that clears the bound this way rules the triangle out.
constexpr double kBoxBoundMargin = 1.0 - 0x1p-32;

// Reserves room for `count` items and, where the system allows, asks for
// large pages under it before it is written: the queries of a large mesh
// read its arrays at random places, and small pages add a translation miss
// to most cache misses.
template <class T>
void reserve_large(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kPage = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(items.data());
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (begin + count * sizeof(T)) & ~(kPage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

// Asks for the cache lines of items [begin, begin + count) of an array.
template <class T>
void prefetch_range(const T* items, std::uint32_t begin, std::uint32_t count) {
  const char* first = reinterpret_cast<const char*>(items + begin);
  const char* end = reinterpret_cast<const char*>(items + begin + count);
  for (const char* line = first; line < end; line += 64) __builtin_prefetch(line);
}

// ray_box_test, inline for the tree walk and the crossing test.
inline bool ray_meets_box(const Vec3& o, const Vec3& r, const Vec3& lo, const Vec3& hi, bool ahead) {
  double t_near = 0.0;
  double t_far = 0.0;
  for (int a = 0; a < 3; ++a) {
    const bool reversed = std::signbit(r[a]);
    const double near_plane = reversed ? hi[a] : lo[a];
    const double far_plane = reversed ? lo[a] : hi[a];
    double tn = (near_plane - o[a]) * r[a];
    double tf = (far_plane - o[a]) * r[a];
    if (std::isinf(r[a])) {
      // 0 x infinity: the ray runs in a face plane of this slab, which then
      // does not bound it.
      if (std::isnan(tn)) tn = -std::numeric_limits<double>::infinity();
      if (std::isnan(tf)) tf = std::numeric_limits<double>::infinity();
    }
    if (a == 0 || std::isnan(t_near) || tn > t_near) t_near = tn;
    if (a == 0 || std::isnan(t_far) || tf < t_far) t_far = tf;
  }
  // Where float_tolerance(t_far) is finite (|t_far| within the float range)
  // it is positive, so the limit is at least t_far: an overlap that holds
  // without it holds with it, and its computation is needed only otherwise.
  if (t_near <= t_far && std::fabs(t_far) <= 1e38 && (!ahead || t_far >= 0.0)) return true;
  const double limit = t_far + float_tolerance(t_far);
  return ahead ? (t_near <= limit && limit >= 0.0) : t_near <= limit;
}

}  // namespace

// ---------------------------------------------------------------- Triangle

Triangle::Triangle(const Vec3& a, const Vec3& b, const Vec3& c)
    : c0(a), c1(b), c2(c), box_min{kBig, kBig, kBig}, box_max{-kBig, -kBig, -kBig} {
  e0 = c1 - c0;
  e1 = c2 - c1;
  e2 = c0 - c2;
  normal = cross(c1 - c0, c2 - c0);
  const double length = norm(normal);
  degenerate = length == 0.0;
  if (!degenerate) unit_normal = normal / length;
  for (const Vec3* corner : {&c0, &c1, &c2})
    for (int k = 0; k < 3; ++k) {
      box_min[k] = std::min(box_min[k], (*corner)[k]);
      box_max[k] = std::max(box_max[k], (*corner)[k]);
    }
  widen(box_min, box_max);
}

double triangle_plane_distance(const Triangle& t, const Vec3& p) {
  if (t.degenerate) return norm(t.c0 - p);
  return dot(t.c0 - p, t.unit_normal);
}

namespace {

// point_triangle_distance, inlined into the nearest search.
__attribute__((always_inline)) inline PointTriangleDistance nearest_on_triangle(const Vec3& p, const Vec3& a,
                                                                               const Vec3& b, const Vec3& c) {
  const Vec3 d = p - a;
  const Vec3 ab = b - a;
  const Vec3 ac = c - a;
  const Vec3 n = cross(ab, ac);
  const double nn = dot(n, n);
  const double alpha_c = dot(cross(ab, d), n);
  const double alpha_b = dot(cross(d, ac), n);
  const double alpha_a = nn - alpha_b - alpha_c;
  if (alpha_a >= 0 && alpha_b >= 0 && alpha_c >= 0) {
    const double k = dot(n, d) / nn;
    return {k * dot(n, d), p - k * n};
  }
  // The closest point lies on one edge.
  Vec3 start, segment;
  if (alpha_a <= 0) {
    const Vec3 bc = c - b;
    const double j = dot(p - b, bc);
    if (j <= 0) {
      start = a;
      segment = ab;
    } else if (j <= dot(bc, bc)) {
      start = b;
      segment = bc;
    } else {
      start = a;
      segment = ac;
    }
  } else if (alpha_b <= 0 && dot(d, ac) > 0) {
    start = a;
    segment = ac;
  } else {
    start = a;
    segment = ab;
  }
  const double j = dot(p - start, segment);
  Vec3 closest = start;
  if (j > 0) {
    const double ss = dot(segment, segment);
    const double t = j >= ss ? 1.0 : j / ss;
    closest = start + t * segment;
  }
  return {norm_squared(p - closest), closest};
}

}  // namespace

PointTriangleDistance point_triangle_distance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  return nearest_on_triangle(p, a, b, c);
}

bool ray_box_test(const Vec3& o, const Vec3& r, const Vec3& lo, const Vec3& hi, bool ahead) {
  return ray_meets_box(o, r, lo, hi, ahead);
}

// ----------------------------------------------------------------- MeshBvh

namespace {

// A node while the tree is built: its entries as triangle indexes.
struct BuildNode {
  MeshBvhNode node;
  std::vector<std::uint32_t> own;  // a leaf's triangles, an interior node's seeds
};

// Distance from p to the part of the node's sphere that lies in its slab, a
// lower bound of the distance to every point of the subtree. With v = p -
// centre, s its component along the axis and t the rest, the part is the
// convex set {(s', t'): s'^2 + t'^2 <= r^2, lo <= s' <= hi, t' >= 0} of the
// (s, t) half plane, and turning about the axis brings no point nearer; from
// outside, the nearest point of the set lies on one of its two flat faces or
// on its arc. `widening` enlarges the sphere and the slab beyond what
// rounding of their build can have left out (the rim of a face near a pole
// of the sphere is ill-conditioned otherwise); what rounding does here stays
// within a few units of 2^-52 of the coordinates.
double slab_sphere_distance(const MeshBvhQueryNode& node, const MeshBvhCutNode& cut, const Vec3& p,
                            double widening) {
  const Vec3 v = p - node.centre;
  const double s = dot(cut.axis, v);
  const double t = norm(cross(cut.axis, v));
  const double r = node.radius + widening;
  const double lo = cut.axis_lo, hi = cut.axis_hi;  // widened at the build
  const double length = norm(v);
  if (s >= lo && s <= hi && length <= r) return 0.0;
  auto face = [&](double f) {
    const double rim2 = (r - f) * (r + f);
    const double rim = std::sqrt(rim2 > 0.0 ? rim2 : 0.0);
    const double across = t - rim > 0.0 ? t - rim : 0.0;
    return std::sqrt((s - f) * (s - f) + across * across);
  };
  double nearest = std::fmin(face(lo), face(hi));
  // the arc, where p's nearest point of the sphere lies in the slab
  const double foot = length > 0.0 ? s * (r / length) : 0.0;
  if (foot >= lo - widening && foot <= hi + widening) nearest = std::fmin(nearest, length - r);
  return nearest;
}

// A bound on the relative rounding of the distance that point_triangle_distance
// computes for a triangle: 1 / the sine of its corner angle at c0 (the angle
// of the two edges whose cross product gives its normal), at least 1.
float rounding_slack(const Triangle& t) {
  const double sine = norm(t.normal) / (norm(t.e0) * norm(t.e2));
  if (!(sine > 0.0)) return 1.0f;  // degenerate: never the nearest
  return static_cast<float>(std::fmin(1e30, std::fmax(1.0, 1.0 / sine)));
}

}  // namespace

MeshBvh::MeshBvh(const std::vector<Triangle>& triangles, std::int32_t forced_mode) {
  build(triangles);
  if (forced_mode != kChosenMode) mode_ = forced_mode;
}

void MeshBvh::build(const std::vector<Triangle>& triangles) {
  const std::size_t n = triangles.size();
  if (3 * static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max()) internal_error();
  triangle_count_ = n;
  hot_records.clear();
  cold_records.clear();
  record_position.clear();
  query_nodes.clear();
  cut_nodes.clear();
  ray_nodes.clear();
  seed_records.clear();
  seed_positions.clear();
  half_sizes.clear();
  coordinate_scale_ = 0.0;
  slab_widening_ = 0.0;

  std::vector<BuildNode> built(1);
  MeshBvhNode& root = built[0].node;
  if (n == 0) {
    // No corners: an empty box that no ray reaches, and no sphere.
    root.box_min = {kBig, kBig, kBig};
    root.box_max = {-kBig, -kBig, -kBig};
    mode_ = 2;
  } else {
    auto corner = [&](std::uint32_t j, int k) -> const Vec3& {
      return k == 0 ? triangles[j].c0 : (k == 1 ? triangles[j].c1 : triangles[j].c2);
    };
    const TreeCell<Vec3> cell = enclosing_cell<Vec3>(static_cast<double>(3 * n), [&](auto visit) {
      for (const Triangle& t : triangles)
        for (const Vec3* q : {&t.c0, &t.c1, &t.c2}) visit(*q);
    });
    root.centre = cell.centre;
    root.half_size = cell.half_size;

    // Nodes are built in the order they are appended; pending[i] holds the
    // triangles of node i until it is built.
    std::vector<std::vector<std::uint32_t>> pending(1);
    std::vector<int> depth(1, 0);
    pending[0].resize(n);
    for (std::size_t j = 0; j < n; ++j) pending[0][j] = static_cast<std::uint32_t>(j);
    std::vector<std::uint32_t> octant_lists[8];
    std::vector<std::uint8_t> octant_of;

    for (std::size_t i = 0; i < built.size(); ++i) {
      std::vector<std::uint32_t> mine = std::move(pending[i]);
      pending[i] = {};
      const Vec3 centre = built[i].node.centre;
      const double half = built[i].node.half_size;

      double radius2 = 0.0;
      Vec3 lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
      Vec3 g_lo{kBig, kBig, kBig}, g_hi{-kBig, -kBig, -kBig};
      octant_of.resize(mine.size());
      for (std::size_t e = 0; e < mine.size(); ++e) {
        for (int k = 0; k < 3; ++k) {
          const Vec3& q = corner(mine[e], k);
          radius2 = std::max(radius2, norm_squared(q - centre));
          for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], q[a]);
            hi[a] = std::max(hi[a], q[a]);
          }
        }
        const Vec3 g = centroid(corner(mine[e], 0), corner(mine[e], 1), corner(mine[e], 2));
        for (int a = 0; a < 3; ++a) {
          g_lo[a] = std::min(g_lo[a], g[a]);
          g_hi[a] = std::max(g_hi[a], g[a]);
        }
        octant_of[e] = static_cast<std::uint8_t>(child_cell_of(g, centre));
      }
      widen(lo, hi);
      built[i].node.radius = std::sqrt(radius2);
      built[i].node.box_min = lo;
      built[i].node.box_max = hi;

      // Stop where splitting cannot separate the triangles: one common
      // centroid, a cube that no longer shrinks, or the depth bound.
      const double quarter = half / 2;
      const bool common_centroid = g_lo.x == g_hi.x && g_lo.y == g_hi.y && g_lo.z == g_hi.z;
      const bool shrinks = quarter > 0.0 && (centre.x + quarter != centre.x || centre.y + quarter != centre.y ||
                                             centre.z + quarter != centre.z);
      const bool leaf = mine.size() <= kLeafSize || common_centroid || !shrinks || depth[i] >= kMaxDepth;
      if (leaf) {
        built[i].own = std::move(mine);
        continue;
      }
      built[i].own = seed_entries(mine);
      for (auto& list : octant_lists) list.clear();
      for (std::size_t e = 0; e < mine.size(); ++e) octant_lists[octant_of[e]].push_back(mine[e]);
      std::vector<std::uint32_t>().swap(mine);
      for (int o = 0; o < 8; ++o) {
        if (octant_lists[o].empty()) continue;
        BuildNode child;
        child.node.centre = child_centre(centre, quarter, o);
        child.node.half_size = quarter;
        const auto index = static_cast<std::int32_t>(built.size());
        built.push_back(std::move(child));
        pending.emplace_back(octant_lists[o]);
        depth.push_back(depth[i] + 1);
        MeshBvhNode& parent = built[i].node;
        parent.children[parent.child_count++] = index;
      }
    }

    double sphere_area = 0.0;
    double box_area = 0.0;
    for (const BuildNode& b : built) {
      const MeshBvhNode& node = b.node;
      sphere_area += 4 * kPi * node.radius * node.radius;
      const double wx = std::max(0.0, node.box_max.x - node.box_min.x);
      const double wy = std::max(0.0, node.box_max.y - node.box_min.y);
      const double wz = std::max(0.0, node.box_max.z - node.box_min.z);
      box_area += 2 * (wx * wy + wy * wz + wx * wz);
    }
    mode_ = sphere_area / std::max(kNegligible, box_area) <= 1.1 ? 2 : 1;
  }

  // Records leaf after leaf, depth first with children in order: the
  // triangles of every subtree are then one range of records.
  const std::size_t node_count = built.size();
  std::vector<std::uint32_t> subtree_begin(node_count), subtree_end(node_count);
  reserve_large(hot_records, n);
  reserve_large(cold_records, n);
  record_position.assign(n, 0);
  {
    std::vector<std::pair<std::uint32_t, bool>> stack{{0u, false}};
    while (!stack.empty()) {
      const auto [index, done] = stack.back();
      stack.pop_back();
      const BuildNode& b = built[index];
      if (done) {
        subtree_end[index] = static_cast<std::uint32_t>(hot_records.size());
        continue;
      }
      subtree_begin[index] = static_cast<std::uint32_t>(hot_records.size());
      stack.push_back({index, true});
      if (b.node.child_count == 0) {
        for (std::uint32_t j : b.own) {
          const Triangle& t = triangles[j];
          record_position[j] = static_cast<std::uint32_t>(hot_records.size());
          hot_records.push_back({float_box(t.box_min, t.box_max), t.c0, t.c1, t.c2});
          cold_records.push_back({t.box_min, t.box_max, t.unit_normal, t.normal, j, t.degenerate});
        }
      } else {
        for (int c = b.node.child_count - 1; c >= 0; --c)
          stack.push_back({static_cast<std::uint32_t>(b.node.children[c]), false});
      }
    }
  }
  for (const MeshBvhHotRecord& r : hot_records)
    for (const Vec3* q : {&r.c0, &r.c1, &r.c2})
      for (int a = 0; a < 3; ++a) coordinate_scale_ = std::fmax(coordinate_scale_, std::fabs((*q)[a]));
  // Far above the rounding of the radii, centres and slab bounds (a few
  // units of 2^-52 of the coordinates), far below the distances that matter.
  slab_widening_ = 0x1p-36 * (1.0 + coordinate_scale_);

  std::vector<float> record_slack(n);
  for (std::size_t e = 0; e < n; ++e) record_slack[e] = rounding_slack(triangles[cold_records[e].triangle]);

  reserve_large(query_nodes, node_count);
  reserve_large(cut_nodes, node_count);
  query_nodes.resize(node_count);
  cut_nodes.resize(node_count);
  ray_nodes.resize(node_count);
  half_sizes.resize(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const MeshBvhNode& node = built[i].node;
    MeshBvhQueryNode& q = query_nodes[i];
    MeshBvhCutNode& cut = cut_nodes[i];
    q.centre = node.centre;
    q.radius = node.radius;
    q.first_child = node.child_count > 0 ? node.children[0] : 0;
    q.child_count = node.child_count;
    for (int c = 1; c < node.child_count; ++c)
      if (node.children[c] != node.children[0] + c) internal_error();  // appended side by side
    q.entry_count = static_cast<std::uint32_t>(built[i].own.size());
    if (node.child_count == 0) {
      q.entry_begin = subtree_begin[i];
    } else {
      q.entry_begin = static_cast<std::uint32_t>(n + seed_records.size());
      for (std::uint32_t j : built[i].own) {
        seed_records.push_back(hot_records[record_position[j]]);
        seed_positions.push_back(record_position[j]);
      }
    }

    // The slab across the subtree's mean normal, and the rounding slack.
    Vec3 sum;
    float slack = 1.0f;
    for (std::uint32_t e = subtree_begin[i]; e < subtree_end[i]; ++e) {
      sum = sum + cold_records[e].normal;
      slack = std::fmax(slack, record_slack[e]);
    }
    const double length = norm(sum);
    Vec3 axis{0.0, 0.0, 1.0};
    if (length > 0.0 && std::isfinite(length)) axis = sum / length;
    cut.axis = axis;
    double lo = kBig, hi = -kBig;
    for (std::uint32_t e = subtree_begin[i]; e < subtree_end[i]; ++e)
      for (const Vec3* c : {&hot_records[e].c0, &hot_records[e].c1, &hot_records[e].c2}) {
        const double s = dot(axis, *c - node.centre);
        lo = std::fmin(lo, s);
        hi = std::fmax(hi, s);
      }
    cut.axis_lo = float_below(lo - slab_widening_);
    cut.axis_hi = float_above(hi + slab_widening_);
    cut.slack = slack;
    cut.box = float_box(node.box_min, node.box_max);

    ray_nodes[i].box = {node.box_min, node.box_max};
    ray_nodes[i].entry_begin = q.entry_begin;
    ray_nodes[i].entry_count = q.entry_count;
    ray_nodes[i].first_child = q.first_child;
    ray_nodes[i].child_count = q.child_count;
    half_sizes[i] = node.half_size;
  }
}

const std::vector<std::int32_t>& MeshBvh::ray_leaves(const Vec3& origin, const Vec3& direction,
                                                    double tolerance) const {
  std::vector<std::int32_t>& leaves = thread_state().leaves;
  leaves.clear();
  if (query_nodes.empty()) return leaves;
  const Vec3 inverse{1.0 / direction.x, 1.0 / direction.y, 1.0 / direction.z};
  const Vec3 widening{tolerance, tolerance, tolerance};
  // Depth first, children in order: at most 7 siblings wait per level.
  std::int32_t stack[8 * (kMaxDepth + 2)];
  int top = 0;
  stack[top++] = 0;
  // The box walk reads only ray_nodes, the sphere walk only query_nodes.
  auto walk = [&](const auto& walk_nodes, auto passes) {
    while (top > 0) {
      const std::int32_t index = stack[--top];
      const auto& node = walk_nodes[index];
      if (!passes(node)) continue;
      if (node.child_count == 0) {
        leaves.push_back(index);
        // read once the walk is done
        prefetch_range(hot_records.data(), node.entry_begin, node.entry_count);
        prefetch_range(cold_records.data(), node.entry_begin, node.entry_count);
      } else {
        prefetch_range(walk_nodes.data(), static_cast<std::uint32_t>(node.first_child), node.child_count);
        for (int c = static_cast<int>(node.child_count) - 1; c >= 0; --c) stack[top++] = node.first_child + c;
      }
    }
  };
  if (mode_ == 1) {
    if (tolerance > 0) {
      walk(ray_nodes, [&](const MeshBvhRayNode& node) {
        return ray_meets_box(origin, inverse, node.box.lo - widening, node.box.hi + widening, true);
      });
    } else {
      walk(ray_nodes,
           [&](const MeshBvhRayNode& node) { return ray_meets_box(origin, inverse, node.box.lo, node.box.hi, true); });
    }
  } else {
    walk(query_nodes, [&](const MeshBvhQueryNode& node) {
      const double reach = tolerance + node.radius;
      const Vec3 v = node.centre - origin;
      return norm_squared(v) <= reach * reach ||
             (dot(direction, v) > -tolerance && norm_squared(cross(direction, v)) <= reach * reach);
    });
  }
  return leaves;
}

const std::vector<std::uint32_t>& MeshBvh::ray_candidates(const Vec3& origin, const Vec3& direction,
                                                          double tolerance) const {
  std::vector<std::uint32_t>& candidates = thread_state().candidates;
  candidates.clear();
  for (std::int32_t leaf : ray_leaves(origin, direction, tolerance)) {
    const MeshBvhQueryNode& node = query_nodes[leaf];
    for (std::uint32_t e = 0; e < node.entry_count; ++e)
      candidates.push_back(cold_records[node.entry_begin + e].triangle);
  }
  return candidates;
}

void MeshBvh::search(std::int32_t index, const Vec3& p, double margin, double& bound, std::int64_t& best) const {
  const MeshBvhQueryNode& node = query_nodes[index];
  const bool leaf = node.child_count == 0;
  const MeshBvhHotRecord* own =
      leaf ? hot_records.data() + node.entry_begin : seed_records.data() + (node.entry_begin - triangle_count_);
  double bound2 = bound * bound;
  std::int64_t nearest_own = -1;
  for (std::uint32_t e = 0; e < node.entry_count; ++e) {
    const MeshBvhHotRecord& t = own[e];
    // A triangle that cannot come nearer than the bound would not be taken.
    if (box_distance_squared(p, t.box) * kBoxBoundMargin >= bound2) continue;
    const double q2 = nearest_on_triangle(p, t.c0, t.c1, t.c2).squared_distance;
    if (q2 < bound2) {
      bound2 = q2;
      nearest_own = e;
    }
  }
  if (nearest_own >= 0) {
    best = leaf ? node.entry_begin + nearest_own
                : seed_positions[node.entry_begin - triangle_count_ + static_cast<std::size_t>(nearest_own)];
  }
  bound = std::sqrt(bound2);

  // Children are visited in ascending order of their sphere bound. The
  // distance to a child's box, and to the part of its sphere inside its
  // slab, are further lower bounds: a child that one of them rules out holds
  // no triangle nearer than the current best, so skipping it changes no
  // result. The slab bound is cut by a margin far above the rounding of
  // both it and the triangle distances.
  NearestFirst<std::int32_t, 8> candidates;
  for (std::uint32_t c = 0; c < node.child_count; ++c) {
    const std::int32_t child_index = node.first_child + static_cast<std::int32_t>(c);
    const MeshBvhQueryNode& child = query_nodes[child_index];
    const Vec3 v = p - child.centre;
    // Far beyond the reach of the sphere, the root below is not needed to
    // see that bound > |v| - radius fails.
    const double reach = bound + child.radius;
    if (reach >= 0.0 && norm_squared(v) > reach * reach * (1.0 + 0x1p-20)) continue;
    const double lower = std::sqrt(norm_squared(v)) - child.radius;
    if (bound > lower) candidates.offer(lower, child_index);
  }
  // The box bound of every candidate first: the bound only shrinks, so a
  // candidate that its box rules out now is never visited, and only the
  // others' entries and children (with their cut nodes, which the next
  // level reads first) are fetched ahead.
  const int count = candidates.size();
  double box2[8];  // squared distance to each candidate's box
  for (int c = 0; c < count; ++c) __builtin_prefetch(cut_nodes.data() + candidates[c].id);
  for (int c = 0; c < count; ++c) {
    const MeshBvhCutNode& cut = cut_nodes[candidates[c].id];
    const MeshBvhQueryNode& child = query_nodes[candidates[c].id];
    box2[c] = box_distance_squared(p, cut.box);
    if (box2[c] >= bound * bound) continue;
    if (child.child_count == 0) {
      prefetch_range(hot_records.data(), child.entry_begin, child.entry_count);
    } else {
      prefetch_range(seed_records.data(), child.entry_begin - static_cast<std::uint32_t>(triangle_count_),
                     child.entry_count);
      prefetch_range(query_nodes.data(), static_cast<std::uint32_t>(child.first_child), child.child_count);
      prefetch_range(cut_nodes.data(), static_cast<std::uint32_t>(child.first_child), child.child_count);
    }
  }
  for (int c = 0; c < count; ++c) {
    if (candidates[c].lower >= bound) break;
    if (box2[c] >= bound * bound) continue;
    const std::int32_t child = candidates[c].id;
    const double slab_lower = slab_sphere_distance(query_nodes[child], cut_nodes[child], p, slab_widening_);
    if (slab_lower - margin * cut_nodes[child].slack >= bound) continue;
    search(child, p, margin, bound, best);
  }
}

void MeshBvh::triangles_within(const Vec3& q, double radius, std::vector<std::uint32_t>& out) const {
  if (query_nodes.empty()) return;
  const std::size_t first = out.size();
  const double radius2 = radius * radius;
  std::int32_t stack[8 * (kMaxDepth + 2)];
  int top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const MeshBvhQueryNode& node = query_nodes[stack[--top]];
    // every corner of the subtree lies within the node's sphere
    if (norm(q - node.centre) - node.radius > radius) continue;
    const bool leaf = node.child_count == 0;
    const MeshBvhHotRecord* own =
        leaf ? hot_records.data() + node.entry_begin : seed_records.data() + (node.entry_begin - triangle_count_);
    for (std::uint32_t e = 0; e < node.entry_count; ++e) {
      const MeshBvhHotRecord& t = own[e];
      if (box_distance_squared(q, t.box) * kBoxBoundMargin > radius2) continue;
      if (point_triangle_distance(q, t.c0, t.c1, t.c2).squared_distance > radius2) continue;
      const std::size_t position = leaf ? node.entry_begin + e : seed_positions[node.entry_begin - triangle_count_ + e];
      out.push_back(cold_records[position].triangle);
    }
    for (std::uint32_t c = 0; c < node.child_count; ++c) stack[top++] = node.first_child + static_cast<std::int32_t>(c);
  }
  // seed entries of interior nodes also live in a child
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end()), out.end());
}

MeshBvh::Nearest MeshBvh::nearest_triangle(const Vec3& p) const {
  double bound = kNoneFarther;
  std::int64_t best = -1;
  // Rounding moves the distances computed here by a few units of 2^-52 of
  // the coordinates' scale (times a triangle's slack); the margin is 2^20
  // times that.
  const double scale = std::fmax(coordinate_scale_, std::fmax(std::fabs(p.x), std::fmax(std::fabs(p.y), std::fabs(p.z))));
  const double margin = 0x1p-32 * (1.0 + scale);
  if (!query_nodes.empty()) search(0, p, margin, bound, best);
  return {bound, best < 0 ? -1 : static_cast<std::int64_t>(cold_records[static_cast<std::size_t>(best)].triangle)};
}

std::size_t MeshBvh::memory_bytes() const {
  return sizeof(*this) + hot_records.capacity() * sizeof(MeshBvhHotRecord) +
         cold_records.capacity() * sizeof(MeshBvhColdRecord) + record_position.capacity() * sizeof(std::uint32_t) +
         query_nodes.capacity() * sizeof(MeshBvhQueryNode) + cut_nodes.capacity() * sizeof(MeshBvhCutNode) +
         ray_nodes.capacity() * sizeof(MeshBvhRayNode) + seed_records.capacity() * sizeof(MeshBvhHotRecord) +
         seed_positions.capacity() * sizeof(std::uint32_t) + half_sizes.capacity() * sizeof(double);
}

// ---------------------------------------------------------------- views

MeshBvhNode MeshBvh::node_at(const MeshBvh& tree, std::size_t i) {
  const MeshBvhQueryNode& q = tree.query_nodes[i];
  MeshBvhNode node;
  node.centre = q.centre;
  node.half_size = tree.half_sizes[i];
  node.radius = q.radius;
  node.box_min = tree.ray_nodes[i].box.lo;
  node.box_max = tree.ray_nodes[i].box.hi;
  node.entry_begin = q.entry_begin;
  node.entry_count = q.entry_count;
  node.child_count = static_cast<std::uint8_t>(q.child_count);
  for (std::uint32_t c = 0; c < q.child_count; ++c) node.children[c] = q.first_child + static_cast<std::int32_t>(c);
  return node;
}

MeshBvhEntry MeshBvh::entry_at(const MeshBvh& tree, std::size_t e) {
  const std::size_t n = tree.hot_records.size();
  const std::uint32_t t = tree.cold_records[e < n ? e : tree.seed_positions[e - n]].triangle;
  return {{3 * t, 3 * t + 1, 3 * t + 2}};
}

const Vec3& MeshBvh::point_at(const MeshBvh& tree, std::size_t i) {
  const MeshBvhHotRecord& r = tree.hot_of(i / 3);
  return i % 3 == 0 ? r.c0 : (i % 3 == 1 ? r.c1 : r.c2);
}

Triangle MeshBvh::triangle_at(const MeshBvh& tree, std::size_t j) {
  const MeshBvhHotRecord& r = tree.hot_of(j);
  const MeshBvhColdRecord& rest = tree.cold_of(j);
  Triangle t;
  t.c0 = r.c0;
  t.c1 = r.c1;
  t.c2 = r.c2;
  t.e0 = r.c1 - r.c0;
  t.e1 = r.c2 - r.c1;
  t.e2 = r.c0 - r.c2;
  t.normal = rest.normal;
  t.unit_normal = rest.unit_normal;
  t.box_min = rest.box_min;
  t.box_max = rest.box_max;
  t.degenerate = rest.degenerate;
  return t;
}

// ------------------------------------------------------------ ray queries

std::uint32_t thread_seed(std::uint32_t thread_id) {
  std::uint64_t hash = 14695981039346656037ull;
  for (int b = 0; b < 4; ++b) {
    hash ^= (thread_id >> (8 * b)) & 0xffu;
    hash *= 1099511628211ull;
  }
  return static_cast<std::uint32_t>(hash);
}

std::mt19937& mesh_ray_generator() {
  MeshThreadState& state = thread_state();
  if (!state.seeded) {
    state.generator.seed(thread_seed(current_thread_id()));
    state.seeded = true;
  }
  return state.generator;
}

MeshBvh::RayOutcome MeshBvh::cast_ray(const Vec3& p, const Vec3& d, double tol, bool last_ray, int& votes) const {
  const Vec3 inverse{1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
  for (std::int32_t leaf : ray_leaves(p, d, tol)) {
    const MeshBvhQueryNode& node = query_nodes[leaf];
    for (std::uint32_t e = node.entry_begin; e < node.entry_begin + node.entry_count; ++e) {
      const MeshBvhColdRecord& rest = cold_records[e];
      // A degenerate triangle has no plane: it is neither surface nor crossing.
      if (rest.degenerate) continue;
      const MeshBvhHotRecord& corners = hot_records[e];
      const Vec3& c0 = corners.c0;
      const Vec3& c1 = corners.c1;
      const Vec3& c2 = corners.c2;
      const Vec3& unit_normal = rest.unit_normal;
      const Vec3& normal = rest.normal;

      const double s = dot(c0 - p, unit_normal);  // triangle_plane_distance
      if (tol >= std::fabs(s)) {
        const Vec3 e0 = c1 - c0;  // the triangle's edges, bit for bit
        const Vec3 e1 = c2 - c1;
        const Vec3 e2 = c0 - c2;
        // weights of c1 and c2 of p's foot on the plane
        const Vec3 w = cross(p - c0, unit_normal);
        const double area = dot(unit_normal, normal);
        const double l1 = dot(w, e2) / area;
        const double l2 = dot(w, e0) / area;
        double distance = std::fabs(s);
        if (l1 < -kTiny || l2 < -kTiny || l1 + l2 > 1 + kNegligible) {
          const Vec3 foot = p + s * unit_normal;
          const Vec3& start = l2 < -kTiny ? c0 : (l1 < -kTiny ? c2 : c1);
          const Vec3& edge = l2 < -kTiny ? e0 : (l1 < -kTiny ? e2 : e1);
          const double ee = dot(edge, edge);
          const double u = ee > 0 ? std::clamp(dot(foot - start, edge) / ee, 0.0, 1.0) : 0.0;
          distance = std::sqrt(norm_squared(start + u * edge - foot) + s * s);
        }
        if (tol >= distance) return RayOutcome::kSurface;  // on the surface within the tolerance
      }

      if (!ray_meets_box(p, inverse, rest.box_min, rest.box_max, false)) continue;
      const double along = dot(d, normal);
      if (along == 0.0) continue;
      const Vec3 e0 = c1 - c0;
      const Vec3 e2 = c0 - c2;
      const Vec3 w = cross(p - c0, d);
      const double mu1 = dot(w, e2) / along;
      const double mu2 = dot(w, e0) / along;
      const double hit_t = dot(c0 - p, normal) / along;
      const bool hit = mu1 >= -kTiny && mu1 <= 1 + kNegligible && mu2 >= -kTiny && mu1 + mu2 <= 1 + kNegligible &&
                       hit_t >= -kTiny;
      if (!hit) continue;
      if (mu1 < kTiny || mu2 < kTiny || mu1 + mu2 > 1 - kNegligible) {
        // grazes an edge or a corner: cast another ray, or ignore on the last
        if (!last_ray) return RayOutcome::kGrazed;
        continue;
      }
      votes += static_cast<int>(sign_of(dot(unit_normal, d)));
    }
  }
  return RayOutcome::kDecided;
}

bool mesh_contains_point(const TriangleMesh& mesh, const Vec3& p, double tol) {
  if (mesh.max_rays() == 0) return false;
  std::mt19937& generator = mesh_ray_generator();
  for (std::uint64_t k = 0; k < mesh.max_rays(); ++k) {
    const double u1 = uniform_random(-1.0, 1.0, generator);
    const double u2 = uniform_random(-1.0, 1.0, generator);
    const double u3 = uniform_random(-1.0, 1.0, generator);
    const double length = std::sqrt(u1 * u1 + u2 * u2 + u3 * u3);
    const Vec3 d{u3 / length, u2 / length, u1 / length};
    int votes = 0;
    switch (mesh.tree().cast_ray(p, d, tol, k + 1 >= mesh.max_rays(), votes)) {
      case MeshBvh::RayOutcome::kSurface:
        return true;
      case MeshBvh::RayOutcome::kDecided:
        return votes > 0;
      case MeshBvh::RayOutcome::kGrazed:
        break;
    }
  }
  return false;
}

// ------------------------------------------------------------ features

namespace {

double segment_distance_squared(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 s = b - a;
  const double ss = dot(s, s);
  double t = ss > 0.0 ? dot(p - a, s) / ss : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return norm_squared(a + t * s - p);
}

// The angle between two edge vectors leaving one corner.
double corner_angle(const Vec3& u, const Vec3& w) { return std::atan2(norm(cross(u, w)), dot(u, w)); }

// How near to a triangle's rim a point of it must be to count as on the rim,
// against the size of the coordinates and of the distance: far above the
// rounding of a nearest point, far below any feature of a sound mesh.
double rim_reach(const Vec3& q, double distance) {
  const double scale = std::max({std::fabs(q.x), std::fabs(q.y), std::fabs(q.z), distance});
  return 0x1p-33 * scale;
}

// Of a Triangle or a tree record.
template <class T>
bool on_rim(const T& t, const Vec3& q, double reach) {
  const double reach2 = reach * reach;
  return segment_distance_squared(q, t.c0, t.c1) <= reach2 || segment_distance_squared(q, t.c1, t.c2) <= reach2 ||
         segment_distance_squared(q, t.c2, t.c0) <= reach2;
}

}  // namespace

double mesh_side_at_feature(const TriangleMesh& mesh, const Vec3& p, const Vec3& q, double reach) {
  std::vector<std::uint32_t> touching;
  mesh.tree().triangles_within(q, reach, touching);
  const double reach2 = reach * reach;
  FeatureSide<Vec3> side;
  for (std::uint32_t j : touching) {
    if (mesh.tree().cold_of(j).degenerate) continue;
    const MeshBvhHotRecord& t = mesh.tree().hot_of(j);
    // The angle the triangle spans around q: its corner angle at a corner, a
    // half turn along an edge (a T-junction's long side), a full turn inside.
    double weight = 2.0 * kPi;
    if (norm_squared(q - t.c0) <= reach2) {
      weight = corner_angle(t.c1 - t.c0, t.c2 - t.c0);
    } else if (norm_squared(q - t.c1) <= reach2) {
      weight = corner_angle(t.c2 - t.c1, t.c0 - t.c1);
    } else if (norm_squared(q - t.c2) <= reach2) {
      weight = corner_angle(t.c0 - t.c2, t.c1 - t.c2);
    } else if (on_rim(t, q, reach)) {
      weight = kPi;
    }
    side.add(mesh.tree().cold_of(j).unit_normal, weight);
  }
  return side.sign(p - q);
}

// ------------------------------------------------------------ TriangleMesh

TriangleMesh::TriangleMesh(const std::vector<Triangle>& list, const TransformPair& transform_pair,
                           const TriangleMeshOptions& options)
    : Geometry(transform_pair, false, 2,
               options.distance_cost.value_or(list.size() < kCheapDistanceLimit ? DistanceCost::kCheap
                                                                                 : DistanceCost::kCostly)),
      max_rays_(options.max_rays),
      tree_(list, options.ray_mode) {}

bool TriangleMesh::closed() const {
  std::call_once(closed_once_, [this] {
    using Edge = std::array<double, 6>;
    std::vector<Edge> edges;
    edges.reserve(3 * tree_.triangle_count());
    for (const Triangle& t : tree_.triangles()) {
      if (t.degenerate) return;
      const Vec3* corners[3] = {&t.c0, &t.c1, &t.c2};
      for (int k = 0; k < 3; ++k) {
        const Vec3& a = *corners[k];
        const Vec3& b = *corners[(k + 1) % 3];
        const Edge e{a.x, a.y, a.z, b.x, b.y, b.z};
        for (double x : e) {
          if (!std::isfinite(x)) return;
        }
        edges.push_back(e);
      }
    }
    if (edges.empty()) return;
    std::sort(edges.begin(), edges.end());
    if (std::adjacent_find(edges.begin(), edges.end()) != edges.end()) return;
    for (const Edge& e : edges) {
      const Edge reverse{e[3], e[4], e[5], e[0], e[1], e[2]};
      if (!std::binary_search(edges.begin(), edges.end(), reverse)) return;
    }
    closed_ = true;
  });
  return closed_;
}

BallAnswer TriangleMesh::inside_ball(const Vec3& c, double r, double tol) const {
  if (!closed()) return BallAnswer::kMixed;
  const MeshBvh::Nearest nearest = tree_.nearest_triangle(c);
  if (nearest.triangle < 0) return BallAnswer::kMixed;
  const double m = 1e-10 * (1.0 + norm(c) + r + nearest.distance + tol);
  if (!(nearest.distance > r + tol + m)) return BallAnswer::kMixed;
  return mesh_contains_point(*this, c, tol) ? BallAnswer::kInside : BallAnswer::kOutside;
}

BoundingBox TriangleMesh::bounding_box() const {
  BoundingBox box = BoundingBox::empty();
  for (std::size_t j = 0; j < tree_.triangle_count(); ++j) {
    const MeshBvhColdRecord& t = tree_.cold_of(j);
    box.extend(transformed_box_bounds(
        transform.forward, {t.box_min.x, t.box_min.y, t.box_min.z, t.box_max.x, t.box_max.y, t.box_max.z}));
  }
  return box;
}

std::size_t TriangleMesh::memory_bytes() const { return sizeof(*this) + tree_.memory_bytes(); }

bool TriangleMesh::inside(const Vec3& p, bool, double tolerance) const {
  return mesh_contains_point(*this, p, tolerance);
}

Vec3 TriangleMesh::surface_normal(const Vec3& p, bool, double tolerance, double& distance, bool&) const {
  const MeshBvh::Nearest nearest = tree_.nearest_triangle(p);
  distance = nearest.distance;
  // No triangle (empty or all degenerate): outside, with no normal.
  if (nearest.triangle < 0) return {};
  const MeshBvhHotRecord& t = tree_.hot_of(static_cast<std::size_t>(nearest.triangle));
  const MeshBvhColdRecord& rest = tree_.cold_of(static_cast<std::size_t>(nearest.triangle));
  bool inside_solid;
  if (cheap_distance()) {
    // triangle_plane_distance of the record
    inside_solid = (rest.degenerate ? norm(t.c0 - p) : dot(t.c0 - p, rest.unit_normal)) > 0;
    const Vec3 q = point_triangle_distance(p, t.c0, t.c1, t.c2).closest;
    const double reach = rim_reach(q, nearest.distance);
    if (on_rim(t, q, reach)) inside_solid = mesh_side_at_feature(*this, p, q, reach) < 0.0;
  } else {
    inside_solid = mesh_contains_point(*this, p, tolerance);
  }
  if (inside_solid) distance = -distance;
  return rest.unit_normal;
}

}  // namespace kalvorn
