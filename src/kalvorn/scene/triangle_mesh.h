// Closed triangle meshes: inside tests by random rays with signed crossing
// votes, nearest-triangle distances, both accelerated by an octree whose
// nodes carry a bounding sphere and a bounding box.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/math.h"

namespace kalvorn {

// A triangle with its precomputed edges, normal and widened bounds. The
// outward side is the one from which c0, c1, c2 run counter-clockwise.
struct Triangle {
  Vec3 c0, c1, c2;
  Vec3 e0, e1, e2;    // c1 - c0, c2 - c1, c0 - c2
  Vec3 normal;        // (c1 - c0) x (c2 - c0), not normalised
  Vec3 unit_normal;   // (0, 0, 0) for a degenerate triangle
  Vec3 box_min, box_max;  // corner bounds, each moved out by its float_tolerance
  bool degenerate = false;  // |normal| is exactly 0

  Triangle() = default;
  Triangle(const Vec3& a, const Vec3& b, const Vec3& c);
};

// (c0 - p) . unit_normal, positive when p lies behind the triangle's plane;
// |c0 - p| for a degenerate triangle.
double triangle_plane_distance(const Triangle& t, const Vec3& p);

struct PointTriangleDistance {
  double squared_distance;
  Vec3 closest;
};
PointTriangleDistance point_triangle_distance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

// Slab test of the ray (or, without `ahead`, the whole line) from o with
// inverse direction r against [lo, hi]. A zero direction component (infinite
// r) never yields a NaN decision: the ray then lies in that slab or misses it.
bool ray_box_test(const Vec3& o, const Vec3& r, const Vec3& lo, const Vec3& hi, bool ahead);

// A node as the tree's own description gives it (MeshBvh::nodes() assembles
// it from the query arrays).
struct MeshBvhNode {
  Vec3 centre;
  double half_size = 0.0;  // cube half side about centre; places the children
  double radius = 0.0;     // every corner in the subtree is within this of centre
  Vec3 box_min, box_max;   // corner bounds of the subtree, widened
  // The node's own entries, entries[entry_begin, entry_begin + entry_count)
  // of MeshBvh::entries(): all of a leaf's triangles, two or three seeds of an
  // interior node's.
  std::uint32_t entry_begin = 0;
  std::uint32_t entry_count = 0;
  std::int32_t children[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // first child_count used, octant order
  std::uint8_t child_count = 0;
};

// An entry: the three point indexes of one triangle.
struct MeshBvhEntry {
  std::uint32_t point[3];
  std::uint32_t triangle() const { return point[0] / 3; }
};

// A box of single-precision bounds, each rounded outward from its double:
// a lower bound of the distance to what the double box holds, in half the
// bytes.
struct MeshBvhFloatBox {
  float lo[3];
  float hi[3];
};

// What the nearest search reads of a triangle, stored once, leaf after leaf
// in the order of a depth-first walk, so that a leaf's triangles are side by
// side: the corners and a box that rules it out cheaply.
struct alignas(32) MeshBvhHotRecord {
  MeshBvhFloatBox box;
  Vec3 c0, c1, c2;
};

// The rest of a triangle's record, beside its hot part: what only the ray
// crossings and the final answer read. Its edges are recomputed from the
// corners, bit for bit as Triangle computes them.
struct MeshBvhColdRecord {
  Vec3 box_min, box_max;
  Vec3 unit_normal;
  Vec3 normal;
  std::uint32_t triangle = 0;  // index in the given order
  bool degenerate = false;
};

// What the nearest search and the ray walk by spheres read of a node: its
// sphere and where its entries and children are (the ray walk by boxes reads
// MeshBvhRayNode instead). A node's children are consecutive.
struct alignas(16) MeshBvhQueryNode {
  Vec3 centre;
  double radius = 0.0;
  // A leaf's triangles are records [entry_begin, entry_begin + entry_count);
  // an interior node's seeds are seed_records[entry_begin - triangle_count ...].
  std::uint32_t entry_begin = 0;
  std::uint32_t entry_count = 0;
  std::int32_t first_child = 0;  // children first_child .. first_child + child_count - 1
  std::uint32_t child_count = 0;
};

// What the nearest search reads of a child that its sphere does not rule
// out, in one cache line. Besides the sphere, the subtree lies in the slab
// axis_lo <= axis . (q - centre) <= axis_hi; the part of the sphere inside
// the slab is a tighter bound of the subtree than the sphere alone for
// patches of surface. The box and the slab's bounds are rounded outward.
struct alignas(64) MeshBvhCutNode {
  MeshBvhFloatBox box;
  Vec3 axis;  // a unit vector
  float axis_lo = 0.0f, axis_hi = 0.0f;
  // How far rounding may move a distance computed for a triangle of the
  // subtree, relative to the scale of the points (1 / the sine of the
  // flattest corner angle, at least 1).
  float slack = 1.0f;
};

struct MeshBvhBox {
  Vec3 lo, hi;
};

// What the ray walk by boxes reads of a node, in one cache line.
struct alignas(64) MeshBvhRayNode {
  MeshBvhBox box;
  std::uint32_t entry_begin = 0;
  std::uint32_t entry_count = 0;
  std::int32_t first_child = 0;
  std::uint32_t child_count = 0;
};

class MeshBvh;

// A read-only sequence whose items are computed from the tree's compact
// arrays at each access: the tree (and its mesh's triangles) in the terms
// of their description, holding no copies.
template <class Item>
class MeshTreeView {
 public:
  using Read = Item (*)(const MeshBvh&, std::size_t);
  MeshTreeView(const MeshBvh& tree, std::size_t size, Read read) : tree_(&tree), size_(size), read_(read) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Item operator[](std::size_t i) const { return read_(*tree_, i); }

  class iterator {
   public:
    iterator(const MeshTreeView* view, std::size_t i) : view_(view), i_(i) {}
    Item operator*() const { return (*view_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return i_ != other.i_; }

   private:
    const MeshTreeView* view_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

 private:
  const MeshBvh* tree_;
  std::size_t size_;
  Read read_;
};

using MeshBvhNodes = MeshTreeView<MeshBvhNode>;
using MeshBvhEntries = MeshTreeView<MeshBvhEntry>;
// Corner k of triangle j (given order) is point 3j + k.
using MeshBvhPoints = MeshTreeView<const Vec3&>;
// Entry 3j + k holds 3j + k.
using MeshBvhPointIndexes = MeshTreeView<std::uint32_t>;
// The triangles in the given order, each assembled from its records as the
// Triangle it was made from.
using MeshTriangles = MeshTreeView<Triangle>;

class MeshBvh {
 public:
  // Leaves hold at most this many triangles, unless they cannot be split.
  static constexpr std::uint32_t kLeafSize = 20;
  // Splitting also stops past this depth, so the build ends on any input.
  static constexpr int kMaxDepth = 48;

  // The ray walk that the build chooses by the nodes' areas: 1 prunes by
  // boxes, 2 by spheres. Another value than kChosenMode forces one.
  static constexpr std::int32_t kChosenMode = 0;

  explicit MeshBvh(const std::vector<Triangle>& triangles, std::int32_t mode = kChosenMode);

  // Triangles whose leaves the ray from origin along the unit direction may
  // reach, leaf by leaf. The list is the calling thread's scratch list: it
  // stays valid until the thread's next ray query.
  const std::vector<std::uint32_t>& ray_candidates(const Vec3& origin, const Vec3& direction,
                                                   double tolerance) const;

  struct Nearest {
    double distance;
    std::int64_t triangle;  // -1 when no triangle is nearer than 1e20
  };
  Nearest nearest_triangle(const Vec3& p) const;

  // Appends to `out` every triangle within `radius` of q (each once, in no
  // particular order).
  void triangles_within(const Vec3& q, double radius, std::vector<std::uint32_t>& out) const;

  // Bytes held by the tree.
  std::size_t memory_bytes() const;

  // The two parts of the record of triangle j (given order).
  const MeshBvhHotRecord& hot_of(std::size_t j) const { return hot_records[record_position[j]]; }
  const MeshBvhColdRecord& cold_of(std::size_t j) const { return cold_records[record_position[j]]; }

  std::uint64_t triangle_count() const { return triangle_count_; }
  std::int32_t mode() const { return mode_; }  // 1: rays prune by boxes, 2: by spheres

  // The tree as its description gives it.
  MeshBvhNodes nodes() const { return {*this, query_nodes.size(), &MeshBvh::node_at}; }
  MeshBvhEntries entries() const { return {*this, hot_records.size() + seed_records.size(), &MeshBvh::entry_at}; }
  MeshBvhPoints points() const { return {*this, 3 * hot_records.size(), &MeshBvh::point_at}; }
  MeshBvhPointIndexes point_indexes() const { return {*this, 3 * hot_records.size(), &MeshBvh::point_index_at}; }
  MeshTriangles triangles() const { return {*this, hot_records.size(), &MeshBvh::triangle_at}; }

  // The leaves that ray_candidates lists, in its order, into the calling
  // thread's leaf list, which it returns.
  const std::vector<std::int32_t>& ray_leaves(const Vec3& origin, const Vec3& direction, double tolerance) const;

  // One ray's pass over the triangles of ray_leaves, in their order: a point
  // within the tolerance of the surface is inside at once (kSurface), a hit
  // that grazes an edge or a corner abandons the ray unless it is the last
  // (kGrazed), any other hit adds its vote.
  enum class RayOutcome { kDecided, kSurface, kGrazed };
  RayOutcome cast_ray(const Vec3& p, const Vec3& d, double tolerance, bool last_ray, int& votes) const;

 private:
  void build(const std::vector<Triangle>& triangles);
  // `best` is a record position, -1 for none.
  void search(std::int32_t node, const Vec3& p, double margin, double& bound, std::int64_t& best) const;

  static MeshBvhNode node_at(const MeshBvh& tree, std::size_t i);
  static MeshBvhEntry entry_at(const MeshBvh& tree, std::size_t e);
  static const Vec3& point_at(const MeshBvh& tree, std::size_t i);
  static std::uint32_t point_index_at(const MeshBvh&, std::size_t i) { return static_cast<std::uint32_t>(i); }
  static Triangle triangle_at(const MeshBvh& tree, std::size_t j);

  std::uint64_t triangle_count_ = 0;
  std::int32_t mode_ = 1;

  // What the queries read: per triangle its record in two parts (leaf
  // order) and the position of its record; per node (nodes[0] is the root)
  // the query, cut and ray copies; copies of the interior nodes' seed
  // records' hot parts with their positions, node by node (the nearest
  // search reads them on its way down, where the leaves that hold them would
  // each cost a cache miss).
  std::vector<MeshBvhHotRecord> hot_records;
  std::vector<MeshBvhColdRecord> cold_records;
  std::vector<std::uint32_t> record_position;
  std::vector<MeshBvhQueryNode> query_nodes;
  std::vector<MeshBvhCutNode> cut_nodes;
  std::vector<MeshBvhRayNode> ray_nodes;
  std::vector<MeshBvhHotRecord> seed_records;
  std::vector<std::uint32_t> seed_positions;  // the record position of each seed
  std::vector<double> half_sizes;  // per node; only the description reads them

  double coordinate_scale_ = 0.0;  // largest corner coordinate magnitude
  double slab_widening_ = 0.0;     // of the nodes' slabs and spheres, for rounding
};

// The calling thread's ray generator, seeded on first use from the thread's
// numeric id. Shared by every mesh's inside tests on that thread.
std::mt19937& mesh_ray_generator();

// Low 32 bits of the 64-bit FNV-1a hash of the four bytes of a thread id,
// least significant byte first.
std::uint32_t thread_seed(std::uint32_t thread_id);

struct TriangleMeshOptions {
  std::uint64_t max_rays = 50;                   // the most rays one inside test may cast
  std::int32_t ray_mode = MeshBvh::kChosenMode;  // the tree's ray walk
  // The cost the mesh reports, which also picks how surface_normal signs its
  // distance; unset: cheap below TriangleMesh::kCheapDistanceLimit triangles.
  std::optional<DistanceCost> distance_cost = std::nullopt;
};

class TriangleMesh : public Geometry {
 public:
  // Meshes with this many triangles or more report expensive distances.
  static constexpr std::size_t kCheapDistanceLimit = 50000;

  TriangleMesh(const std::vector<Triangle>& triangles, const TransformPair& transform,
               const TriangleMeshOptions& options = {});

  BoundingBox bounding_box() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  // The distance is that of the nearest triangle. Its sign, with cheap
  // distances, comes from that triangle's plane when the nearest point lies
  // inside the triangle, else from every triangle that meets at the nearest
  // point (mesh_side_at_feature): outside a sharp convex edge the point lies
  // behind the plane of one of the two faces.
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;

  // Bytes held by the triangles and the tree.
  std::size_t memory_bytes() const;
  // A closed mesh (see `closed`) tells a ball that stays clear of its surface
  // by its centre's inside test: its rays cross the surface as often at
  // every point of the ball. Other meshes keep their point tests.
  bool answers_balls() const override { return closed(); }
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  // No degenerate triangle, and every directed edge (corner to next corner,
  // compared by coordinates) used once and once reversed: the inside test's
  // vote is then the same for every ray through a point. Found once, at
  // the first call.
  bool closed() const;

  std::uint64_t max_rays() const { return max_rays_; }
  const MeshBvh& tree() const { return tree_; }  // holds the triangles
  MeshTriangles triangles() const { return tree_.triangles(); }

 private:
  std::uint64_t max_rays_;
  MeshBvh tree_;
  mutable std::once_flag closed_once_;
  mutable bool closed_ = false;
};

// +1 outside, -1 inside for a point p whose nearest surface point q lies on
// an edge or a corner of a triangle (or at a T-junction): the sign along the
// angle-weighted pseudo-normal of every triangle that touches q (FeatureSide).
// Triangles count as touching within `reach` of q.
double mesh_side_at_feature(const TriangleMesh& mesh, const Vec3& p, const Vec3& q, double reach);

// Inside test by random rays: a point within the tolerance of the surface is
// inside; otherwise the signed crossings of one ray decide, a ray that grazes
// an edge or a corner being replaced by the next (up to mesh.max_rays()).
bool mesh_contains_point(const TriangleMesh& mesh, const Vec3& p, double tolerance);

}  // namespace kalvorn
