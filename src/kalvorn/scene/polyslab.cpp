#include "kalvorn/scene/polyslab.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kalvorn/scene/internal_error.h"

namespace kalvorn {

namespace {

constexpr double kHalfPi = kPi / 2.0;
constexpr double kStraightAngleMargin = 0x1p-20;
constexpr double kHuge = std::numeric_limits<double>::max();
// Outlines up to this many vertices are scanned rather than indexed.
constexpr std::size_t kScannedOutline = 64;

Normal2 as_normal2(const Vec2& n) { return {n.x, n.y}; }

// Relative room that the ball answers leave for the rounding of the point
// tests they stand for.
constexpr double kBallMargin = 1e-10;

// Convex with clearly positive area (a zero-area outline has no inside that
// the nearest-edge sign could tell).
bool convex_with_area(const Polygon2D& polygon) {
  const std::size_t n = polygon.size();
  if (n < 3 || polygon.has_arcs() || !polygon.is_convex()) return false;
  double twice_area = 0.0, extent = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2& a = polygon.vertices()[i];
    const Vec2& b = polygon.vertex(i + 1);
    twice_area += a.x * b.y - b.x * a.y;
    extent = std::fmax(extent, std::fmax(std::fabs(a.x), std::fabs(a.y)));
  }
  return twice_area > 1e-12 * extent * extent;
}

// The nearest edge k of a convex outline at q (through the index), with
// the distance to it and the signed distance to its line (outward
// positive); `inside` as the indexed test's sign says.
struct EdgeView {
  double distance;
  double line_distance;
  bool inside;
};

EdgeView nearest_edge_view(const Polygon2D& polygon, const EdgeDistanceIndex& index, const Vec2& q) {
  const std::size_t n = polygon.size();
  const std::size_t k = polygon.nearest_edge(q, index);
  const Vec2& a = polygon.vertices()[k];
  const Vec2& b = polygon.vertices()[(k + 1) % n];
  const Vec2 edge = b - a;
  const double length = norm(edge);
  const Vec2 outward{edge.y / length, -edge.x / length};
  return {index.segment_distance(q, a, b), dot(q - a, outward), cross(a - q, b - q) > 0.0};
}

Polygon2D cleaned_up(Polygon2D polygon) {
  // Duplicates go first because a zero-length edge has no direction. The counter-clockwise order
  // fixes the sign of later offsets: a positive distance grows the outline.
  polygon.remove_repeated_vertices();
  polygon.make_counter_clockwise();
  return polygon;
}

}  // namespace

// ---------------------------------------------------------------- PolySlab

PolySlab::PolySlab(const std::vector<Vec2>& vertices, const std::vector<double>& bulges, double height,
                   double dilation, const TransformPair& transform_pair)
    : ExtrudedGeometry(height, transform_pair, true), polygon_(cleaned_up(Polygon2D(vertices, bulges))) {
  // A flat outline (all vertices on one line) encloses nothing, dilated or not (the miters of
  // a doubled-back outline would open it into a sliver of arbitrary area);
  // the scanning queries answer for it, the indexed ones would take the
  // side of one of its overlapping edges.
  const bool flat = polygon_.is_flat();
  if (std::fabs(dilation) >= kNegligible && !flat) {
    if (polygon_.has_arcs()) internal_error();
    polygon_ = polygon_.offset(polygon_.miter_vectors(), dilation);
  }
  use_index_ = !polygon_.has_arcs() && polygon_.size() > 0 && !flat;
  if (use_index_) edge_index_ = make_edge_distance_index(polygon_);
  vertex_angles_ = polygon_.interior_angles();
  disc_answers_ = use_index_ && convex_with_area(polygon_);
}

BallAnswer PolySlab::inside_cross_section_disc(double x, double y, double r, double tol) const {
  if (!disc_answers_) return BallAnswer::kMixed;
  // For a convex outline the indexed distance is the distance to the
  // outline and its sign is right away from it: a disc that keeps clear of
  // the outline by more than the tolerance answers as its centre does.
  const Vec2 q{x, y};
  const EdgeView view = nearest_edge_view(polygon_, *edge_index_, q);
  const double m = kBallMargin * (1.0 + std::fabs(x) + std::fabs(y) + r + view.distance + tol);
  if (view.inside && view.distance > r + m) return BallAnswer::kInside;
  if (!view.inside && view.distance > r + tol + m) return BallAnswer::kOutside;
  return BallAnswer::kMixed;
}

BoundingBox PolySlab::bounding_box() const {
  Bounds2 b{kHuge, kHuge, -kHuge, -kHuge};
  for (const Vec2& v : polygon_.vertices()) {
    b.xmin = std::min(b.xmin, v.x);
    b.ymin = std::min(b.ymin, v.y);
    b.xmax = std::max(b.xmax, v.x);
    b.ymax = std::max(b.ymax, v.y);
  }
  for (const PolygonEdge& e : polygon_.edges()) {
    if (!e.is_arc) continue;
    const Bounds2 a = e.arc_bounds();
    b.xmin = std::min(b.xmin, a.xmin);
    b.ymin = std::min(b.ymin, a.ymin);
    b.xmax = std::max(b.xmax, a.xmax);
    b.ymax = std::max(b.ymax, a.ymax);
  }
  return transformed_box_bounds(transform.forward,
                                {b.xmin, b.ymin, std::min(0.0, height), b.xmax, b.ymax, std::max(0.0, height)});
}

bool PolySlab::inside_cross_section(double x, double y, double tol) const {
  const Vec2 q{x, y};
  return use_index_ ? polygon_.indexed_contains(q, *edge_index_, tol) : polygon_.contains_point(q, tol);
}

Normal2 PolySlab::cross_section_normal(const Vec3& p, double tol, double& distance, bool& unique) const {
  const Vec2 q{p.x, p.y};
  return as_normal2(use_index_ ? polygon_.indexed_distance(q, *edge_index_, tol, distance, unique)
                               : polygon_.boundary_distance(q, tol, distance, unique));
}

bool PolySlab::find_edge(const Vec3& p, double tol, double& wedge_angle, int& edge_axis) const {
  if (!inside_extent(p, tol)) return false;
  const Vec2 q{p.x, p.y};
  const std::size_t n = polygon_.size();

  if (tol >= std::fabs(p.z) || tol >= std::fabs(p.z - height)) {
    // On a cap: an edge is where the cap meets a side wall.
    int axis = 0;
    bool found = false;
    if (use_index_) {
      const std::size_t k = edge_index_->nearest(q).edge;
      found = polygon_.on_axis_aligned_edge((k + 1) % n, k, q, tol, axis);
    } else {
      for (std::size_t i = 0; i < n && !found; ++i) {
        found = polygon_.on_axis_aligned_edge(i, (i + n - 1) % n, q, tol, axis);
      }
    }
    if (!found) return false;
    wedge_angle = kHalfPi;
    edge_axis = axis;
    return true;
  }

  // On a side wall: an edge runs along z through a polygon vertex.
  std::size_t j = n;
  if (use_index_) {
    const NearestEdge near = edge_index_->nearest(q);
    if (near.distance <= tol) {
      if (norm(q - polygon_.vertices()[near.edge]) <= tol) {
        j = near.edge;
      } else if (norm(q - polygon_.vertex(near.edge + 1)) <= tol) {
        j = (near.edge + 1) % n;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (norm(q - polygon_.vertices()[i]) <= tol) {
        j = i;
        break;
      }
    }
  }
  if (j == n) return false;
  if (polygon_.is_arc((j + n - 1) % n) || polygon_.is_arc(j)) return false;
  wedge_angle = vertex_angles_[j];
  edge_axis = 2;
  return std::fabs(wedge_angle - kPi) > kStraightAngleMargin;
}

// ---------------------------------------------------------------- SlopedPolySlab

SlopedPolySlab::SlopedPolySlab(const std::vector<Vec2>& vertices, double height, double dilation,
                               double sidewall_angle_in, const TransformPair& transform_pair)
    : SlopedExtrudedGeometry(height, sidewall_angle_in, transform_pair, kReferenceMiddle),
      base_polygon_(cleaned_up(Polygon2D(vertices))) {
  miters_ = base_polygon_.miter_vectors();
  // A flat outline encloses nothing at any height: it is neither
  // dilated nor leaned (its miters would open it into slivers), and the
  // scanning queries answer for it.
  flat_ = base_polygon_.is_flat();
  if (flat_) std::fill(miters_.begin(), miters_.end(), Vec2{0.0, 0.0});
  base_polygon_ = base_polygon_.offset(miters_, dilation);
  bottom_polygon_ = base_polygon_.offset(miters_, height * tan_angle / 2.0);
  top_polygon_ = base_polygon_.offset(miters_, -height * tan_angle / 2.0);
  bottom_polygon_.remove_repeated_vertices();
  top_polygon_.remove_repeated_vertices();
  slice_polygon_ = base_polygon_;
  non_empty_ = base_polygon_.size() > 0;
  convex_ = base_polygon_.is_convex();
  sliced_ = !convex_ || !non_empty_ || flat_;
  if (non_empty_) edge_index_ = make_edge_distance_index(slice_polygon_);
  if (bottom_polygon_.size() > kScannedOutline && !bottom_polygon_.is_flat()) {
    bottom_index_ = make_edge_distance_index(bottom_polygon_);
  }
  if (top_polygon_.size() > kScannedOutline && !top_polygon_.is_flat()) {
    top_index_ = make_edge_distance_index(top_polygon_);
  }

  ball_answers_ = convex_ && !flat_ && convex_with_area(base_polygon_) && miters_.size() == base_polygon_.size();
  if (ball_answers_) {
    // Edge k at offset d runs from v_k + d m_k to v_k+1 + d m_k+1; along
    // the edge its length changes by d (m_k+1 - m_k) . u_k.
    const std::size_t n = base_polygon_.size();
    double lo = -1e300, hi = 1e300;
    for (std::size_t k = 0; k < n; ++k) {
      const Vec2 edge = base_polygon_.vertex(k + 1) - base_polygon_.vertices()[k];
      const double length = norm(edge);
      const double rate = dot(miters_[(k + 1) % n] - miters_[k], edge / length);
      if (rate > 0.0) lo = std::fmax(lo, -length / rate);
      if (rate < 0.0) hi = std::fmin(hi, -length / rate);
    }
    // Kept well away from the first collapse.
    offset_lo_ = 0.99 * lo;
    offset_hi_ = 0.99 * hi;
    ball_answers_ = offset_lo_ < 0.0 && 0.0 < offset_hi_;
  }
}

BallAnswer SlopedPolySlab::inside_cross_section_ball(const Vec3& c, double r, double tol) const {
  if (!ball_answers_) return BallAnswer::kMixed;
  // Over the ball's heights the outline sits at offsets between d_low and
  // d_high. A point q lies in the cross-section at offset d when every
  // edge line's signed distance l_j(q) is at most d, and the indexed test
  // then finds it inside; when l_j(q) > d + tol for some j, the test's own
  // edge has the largest l_j and finds it outside.
  const double at_low = -(c.z - r) * tan_angle;
  const double at_high = -(c.z + r) * tan_angle;
  const double d_low = std::fmin(at_low, at_high);
  const double d_high = std::fmax(at_low, at_high);
  if (!(d_low >= offset_lo_ && d_high <= offset_hi_)) return BallAnswer::kMixed;
  const Vec2 q{c.x, c.y};
  const EdgeView view = nearest_edge_view(base_polygon_, *edge_index_, q);
  const double m = kBallMargin * (1.0 + std::fabs(c.x) + std::fabs(c.y) + r + view.distance + std::fabs(d_low) +
                                  std::fabs(d_high) + tol);
  if (view.distance <= m) return BallAnswer::kMixed;
  // The largest l_j at q: minus the distance inside, at most the distance outside.
  const double largest = view.inside ? -view.distance : view.distance;
  if (largest + r + m < d_low) return BallAnswer::kInside;
  if (view.line_distance - r - m > d_high + tol) return BallAnswer::kOutside;
  return BallAnswer::kMixed;
}

BoundingBox SlopedPolySlab::bounding_box() const {
  BoundingBox box{kHuge, kHuge, kHuge, -kHuge, -kHuge, -kHuge};
  auto add = [&](const Polygon2D& polygon, double z) {
    for (const Vec2& v : polygon.vertices()) {
      const Vec3 g = transform_point(transform.forward, {v.x, v.y, z});
      box.xmin = std::min(box.xmin, g.x);
      box.ymin = std::min(box.ymin, g.y);
      box.zmin = std::min(box.zmin, g.z);
      box.xmax = std::max(box.xmax, g.x);
      box.ymax = std::max(box.ymax, g.y);
      box.zmax = std::max(box.zmax, g.z);
    }
  };
  add(bottom_polygon_, z_min);
  add(top_polygon_, z_max);
  return box;
}

bool SlopedPolySlab::uses_slices() const { return sliced_; }

void SlopedPolySlab::prepare_slice(const Vec3& p) {
  slice_polygon_ = cross_section_at(p.z);
  if (non_empty_) edge_index_->build(slice_polygon_.vertices());
}

bool SlopedPolySlab::inside_cross_section(const Vec3& p, bool ignore_slice, double tol) const {
  const Vec2 q{p.x, p.y};
  if (sliced_) {
    if (ignore_slice) return cross_section_at(p.z).contains_point(q, tol);
    return non_empty_ && !flat_ ? slice_polygon_.indexed_contains(q, *edge_index_, tol)
                                : slice_polygon_.contains_point(q, tol);
  }
  // Convex: measured against the offset polygon through the base index.
  double d = 0.0;
  bool scratch = true;
  base_polygon_.offset_distance(q, *edge_index_, miters_, -p.z * tan_angle, tol, d, scratch);
  return d <= tol;
}

Normal2 SlopedPolySlab::cross_section_normal(const Vec3& p, double tol, double& distance, bool& unique) const {
  const Vec2 q{p.x, p.y};
  if (p.z <= z_min || p.z >= z_max) {
    const Polygon2D& cap = p.z <= z_min ? bottom_polygon_ : top_polygon_;
    const EdgeDistanceIndex* index = p.z <= z_min ? bottom_index_.get() : top_index_.get();
    return as_normal2(index != nullptr ? cap.indexed_boundary_distance(q, *index, tol, distance, unique)
                                       : cap.boundary_distance(q, tol, distance, unique));
  }
  if (convex_ && non_empty_ && !flat_) {
    return as_normal2(base_polygon_.offset_distance(q, *edge_index_, miters_, -p.z * tan_angle, tol, distance, unique));
  }
  return as_normal2(cross_section_at(p.z).boundary_distance(q, tol, distance, unique));
}

// ---------------------------------------------------------------- sidewall limit

bool sidewall_passes_apex(const std::vector<Vec2>& vertices, double height, double dilation,
                          double sidewall_angle) {
  const Polygon2D outline = cleaned_up(Polygon2D(vertices));
  if (outline.is_flat()) return false;
  const std::vector<Vec2> miters = outline.miter_vectors();
  const std::size_t n = outline.size();
  // The area of the outline offset by d along its miters is the quadratic
  // a + b d + c d^2 (vertices taken from vertex 0, which changes nothing).
  double a = 0.0, b = 0.0, c = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    const Vec2 vi = outline.vertices()[i] - outline.vertices()[0], vj = outline.vertices()[j] - outline.vertices()[0];
    a += 0.5 * cross(vi, vj);
    b += 0.5 * (cross(vi, miters[j]) + cross(miters[i], vj));
    c += 0.5 * cross(miters[i], miters[j]);
  }
  const double lean = height * std::tan(sidewall_angle) / 2.0;
  const double ends[2] = {dilation + lean, dilation - lean};
  // An end outline that has turned clockwise is inverted (what collapses to
  // a point or a segment is fine).
  for (const double d : ends) {
    Polygon2D end = outline.offset(miters, d);
    end.remove_repeated_vertices();
    if (end.signed_area() < 0.0 && !end.is_flat()) return true;
  }
  // The area falls to nothing at the apex and grows again beyond it: an
  // apex strictly between the ends (by more than vertices are snapped by)
  // makes an hourglass. Small features of the outline that fold over
  // locally leave the area falling and are not an apex.
  if (!(c > 0.0)) return false;
  const double apex = -b / (2.0 * c);
  const double lo = std::fmin(ends[0], ends[1]), hi = std::fmax(ends[0], ends[1]);
  if (!(lo + kNegligible < apex && apex < hi - kNegligible)) return false;
  const double least = a + b * apex + c * apex * apex;
  return least <= kNegligible * std::fmax(std::fabs(a), std::fabs(b * apex));
}

}  // namespace kalvorn
