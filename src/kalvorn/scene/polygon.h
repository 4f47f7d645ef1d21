// The cross-section polygon of a poly-slab: straight and circular-arc edges,
// clean-up, offsets along miters, and the in-plane inside, distance, normal
// and edge queries. After clean-up a polygon runs counter-clockwise: the
// interior lies left of every edge, the outward normal of a direction
// (dx, dy) is (dy, -dx), and signed distances are negative inside.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kalvorn/scene/math.h"

namespace kalvorn {

class EdgeDistanceIndex;

// A point or a direction in a cross-section plane.
struct Vec2 {
  double x = 0.0;
  double y = 0.0;

  constexpr double operator[](int i) const { return i == 0 ? x : y; }
};

constexpr bool operator==(const Vec2& a, const Vec2& b) { return a.x == b.x && a.y == b.y; }
constexpr bool operator!=(const Vec2& a, const Vec2& b) { return !(a == b); }
constexpr Vec2 operator+(const Vec2& a, const Vec2& b) { return {a.x + b.x, a.y + b.y}; }
constexpr Vec2 operator-(const Vec2& a, const Vec2& b) { return {a.x - b.x, a.y - b.y}; }
constexpr Vec2 operator*(double s, const Vec2& a) { return {s * a.x, s * a.y}; }
constexpr Vec2 operator/(const Vec2& a, double s) { return {a.x / s, a.y / s}; }
constexpr double dot(const Vec2& a, const Vec2& b) { return a.x * b.x + a.y * b.y; }
constexpr double cross(const Vec2& a, const Vec2& b) { return a.x * b.y - a.y * b.x; }
constexpr double norm_squared(const Vec2& a) { return dot(a, a); }
inline double norm(const Vec2& a) { return std::sqrt(dot(a, a)); }
inline Vec2 normalized(const Vec2& v) { return v / std::fmax(norm(v), kNegligible); }

// Parameter of the point of segment a-b nearest to p, from a toward b:
// below 0 gives 0, above 1 or not finite (a zero-length segment) gives 1.
inline double segment_parameter(const Vec2& p, const Vec2& a, const Vec2& b) {
  const Vec2 d = b - a;
  const double t = dot(p - a, d) / norm_squared(d);
  if (!std::isfinite(t) || t > 1.0) return 1.0;
  return t < 0.0 ? 0.0 : t;
}

// (1 - t) a + t b.
constexpr Vec2 lerp(const Vec2& a, const Vec2& b, double t) { return (1.0 - t) * a + t * b; }

// The point of segment a-b nearest to p.
inline Vec2 closest_on_segment(const Vec2& p, const Vec2& a, const Vec2& b) {
  return lerp(a, b, segment_parameter(p, a, b));
}

struct Bounds2 {
  double xmin;
  double ymin;
  double xmax;
  double ymax;
};

// A part of an arc that is monotone in y.
struct ArcPiece {
  Vec2 start;
  Vec2 end;
  bool right_half = false;  // on the side of larger x of the centre
};

// One polygon edge; only an arc carries data.
struct PolygonEdge {
  double radius = 0.0;
  Vec2 centre;
  double start_angle = 0.0;  // [0, 2pi), direction of the first vertex from the centre
  double end_angle = 0.0;    // [0, 2pi), direction of the second vertex
  double bulge = 0.0;        // > 0: counter-clockwise about the centre
  ArcPiece pieces[3];
  std::uint64_t piece_count = 0;
  bool is_arc = false;

  static PolygonEdge straight() { return PolygonEdge{}; }
  // The arc from p1 to p2 with bulge b (|b| >= 2^-23).
  static PolygonEdge arc(const Vec2& p1, const Vec2& p2, double b);

  bool in_angle_range(double angle) const;
  double closest_angle(const Vec2& p) const;
  Bounds2 arc_bounds() const;
  Vec2 point_at(double angle) const {
    return {centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)};
  }
};

class Polygon2D {
 public:
  Polygon2D() = default;
  explicit Polygon2D(std::vector<Vec2> vertices_in) : vertices_(std::move(vertices_in)) {}
  // Bulge i belongs to edge i; a missing bulge counts as 0 and extra ones
  // are ignored.
  Polygon2D(std::vector<Vec2> vertices_in, const std::vector<double>& bulges);

  const std::vector<Vec2>& vertices() const { return vertices_; }
  // Empty when every edge is straight, else one entry per vertex (edge i
  // runs from vertex i to vertex i + 1 mod n).
  const std::vector<PolygonEdge>& edges() const { return edges_; }
  std::size_t size() const { return vertices_.size(); }
  bool has_arcs() const { return !edges_.empty(); }
  bool is_arc(std::size_t edge) const { return !edges_.empty() && edges_[edge].is_arc; }
  const Vec2& vertex(std::size_t i) const { return vertices_[i % vertices_.size()]; }

  void remove_repeated_vertices();
  bool make_counter_clockwise();  // true when the order was reversed
  // Signed area (positive counter-clockwise), each arc edge adding or taking
  // away the circular segment between its chord and the arc.
  double signed_area() const;
  // A straight outline (no arc edges) with fewer than three vertices or all
  // of them on one line, as far as the coordinates resolve: it encloses
  // nothing. (An outline whose parts cancel to zero area, such as a bow tie,
  // is not flat.)
  bool is_flat() const;
  void snap_repeated_vertices();
  bool is_convex() const;
  std::vector<double> interior_angles() const;
  std::vector<Vec2> miter_vectors() const;
  Polygon2D offset(const std::vector<Vec2>& miters, double distance) const;

  bool contains_point(const Vec2& p, double tol) const;

  // The queries below return the outward normal and write the signed
  // distance; `unique` is only ever cleared, when the nearest boundary piece
  // is ambiguous within tol.
  // Scans every edge (arcs included); the normal has the edge's length (or
  // the radius). Where the nearest boundary point is a vertex, the sign
  // comes from both edges that meet there (FeatureSide). An outline of zero
  // area gives unsigned (positive) distances. Without vertices the normal is
  // (0, 0) and `distance` is left as it was.
  Vec2 boundary_distance(const Vec2& p, double tol, double& distance, bool& unique) const;
  // The same answer for straight edges, measuring only the edges that the
  // index finds nearest (`index` built on this polygon, which must not be
  // flat: a flat outline is scanned).
  Vec2 indexed_boundary_distance(const Vec2& p, const EdgeDistanceIndex& index, double tol, double& distance,
                                 bool& unique) const;

  // Whether p lies on the inside of the straight axis-aligned edge b (from
  // vertex b to vertex a = b + 1), farther than tol from both ends; `axis`
  // gets the coordinate the edge runs along.
  bool on_axis_aligned_edge(std::size_t a, std::size_t b, const Vec2& p, double tol, int& axis) const;

  // Indexed queries, straight edges only; `index` may be built on any
  // polygon with the same vertex count and edge order. They take the sign of
  // one edge (or of the vertex where it ends), so a flat outline,
  // whose edges overlap with opposite sides, must go to the scanning
  // queries instead.
  std::size_t nearest_edge(const Vec2& p, const EdgeDistanceIndex& index) const;
  Vec2 indexed_distance(const Vec2& p, const EdgeDistanceIndex& index, double tol, double& distance,
                        bool& unique) const;
  bool indexed_contains(const Vec2& p, const EdgeDistanceIndex& index, double tol) const;
  // Measures against the polygon offset by `delta` along `miters` without
  // building it; the normal is a unit vector.
  Vec2 offset_distance(const Vec2& p, const EdgeDistanceIndex& index, const std::vector<Vec2>& miters,
                       double delta, double tol, double& distance, bool& unique) const;

 private:
  std::vector<Vec2> vertices_;
  // Empty or one per vertex: the methods that change the vertices keep the
  // edges in step.
  std::vector<PolygonEdge> edges_;

  void rebuild_edges(const std::vector<double>& bulges);
  // boundary_distance over `count` edges in scan order, or over all edges
  // when `order` is null; `flat` 1 or 0 when known, -1 to find out.
  Vec2 boundary_distance_over(const Vec2& p, double tol, double& distance, bool& unique, const std::uint32_t* order,
                              std::size_t count, int flat) const;
  // At vertex k, whether the sign of a point beyond the start of edge k is
  // decided by the incoming edge k - 1 rather than by edge k.
  bool incoming_edge_decides(std::size_t k, const Vec2& p) const;
  // +1 or -1: the side of p for which vertex k is the nearest boundary
  // point, from the outward normals of edges k - 1 and k at the vertex.
  double vertex_side(std::size_t k, const Vec2& p) const;
};

}  // namespace kalvorn
