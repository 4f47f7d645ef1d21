#include "kalvorn/scene/polygon.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kalvorn/scene/edge_index.h"
#include "kalvorn/scene/feature_sign.h"

namespace kalvorn {

namespace {

// About 9.5e-7 rad, so an angle recomputed from a point at an arc's end still counts as on the arc
// despite rounding.
constexpr double kAngleMargin = 0x1p-20;
constexpr double kFar = 1e20;
constexpr double kHuge = std::numeric_limits<double>::max();

// atan2 gives -pi to pi, so negative results gain a full turn: (y, x) = (-1, 0) gives -pi/2 and
// returns 3pi/2.
double positive_angle(double y, double x) {
  const double a = std::atan2(y, x);
  return a < 0.0 ? a + kTwoPi : a;
}

// The vertex height as seen from p: within its own float tolerance of p.y it
// counts as exactly p.y, so crossings at vertex heights are decided once.
double snapped_height(double y, double py) { return std::fabs(y - py) <= float_tolerance(std::fabs(y)) ? py : y; }

// Points right of a->b and keeps the edge's length: (0, 0) to (2, 0) gives (0, -2).
Vec2 outward_normal(const Vec2& a, const Vec2& b) { return {b.y - a.y, -(b.x - a.x)}; }

Vec2 unit_outward_normal(const Vec2& a, const Vec2& b) { return normalized(outward_normal(a, b)); }

// The side of p seen from the vertex v where the straight edges prev-v and
// v-next meet, for a point whose nearest boundary point is v.
double straight_vertex_side(const Vec2& prev, const Vec2& v, const Vec2& next, const Vec2& p) {
  FeatureSide<Vec2> side;
  side.add(unit_outward_normal(prev, v), 1.0);
  side.add(unit_outward_normal(v, next), 1.0);
  return side.sign(p - v);
}

// Outward unit normal of an arc at the angle phi about its centre.
Vec2 arc_unit_normal(const PolygonEdge& e, double phi) {
  const double s = e.bulge < 0.0 ? -1.0 : 1.0;
  return {s * std::cos(phi), s * std::sin(phi)};
}

// Whether the angle lies within the arc's span, ends included, without the
// margin of in_angle_range: a point just beyond an end has that end as its
// nearest arc point.
bool within_arc_span(const PolygonEdge& e, double angle) {
  const double lo = e.bulge > 0.0 ? e.start_angle : e.end_angle;
  const double hi = e.bulge > 0.0 ? e.end_angle : e.start_angle;
  if (lo <= hi) return lo <= angle && angle <= hi;
  return angle >= lo || angle <= hi;
}

}  // namespace

// ---------------------------------------------------------------- arcs

PolygonEdge PolygonEdge::arc(const Vec2& p1, const Vec2& p2, double b) {
  PolygonEdge e;
  const Vec2 d = p2 - p1;
  // The bulge is the tangent of a quarter of the sweep. For p1 = (0, 0), p2 = (2, 0), b = 1 the
  // radius is 2/4 * 2 = 1, k is 0 and the centre is the chord's middle (1, 0): a lower half
  // circle.
  e.radius = std::fabs((norm(d) / 4.0) * (1.0 / b + b));
  const Vec2 m = 0.5 * (p1 + p2);
  const double k = (1.0 / b - b) / 4.0;
  e.centre = {m.x - k * d.y, m.y + k * d.x};
  e.start_angle = positive_angle(p1.y - e.centre.y, p1.x - e.centre.x);
  e.end_angle = positive_angle(p2.y - e.centre.y, p2.x - e.centre.x);
  e.bulge = b;

  // Cut at the top and bottom of the circle so that every piece is
  // monotone in y; angles are walked in the arc's own sense s.
  const double s = b > 0.0 ? 1.0 : -1.0;
  const double a = s * e.start_angle;
  double end = s * e.end_angle;
  // Makes the walk run upward through the 0/2pi seam. The half circle from pi to 0 becomes pi to
  // 2pi.
  if (a > end) end += kTwoPi;
  double cuts[2];
  int cut_count = 0;
  for (double q : {kPi / 2.0, 3.0 * kPi / 2.0}) {
    double t = s * q;
    // A cut must lie strictly beyond the start, so an arc that begins at the top or bottom gets no
    // zero-length piece. In the half circle from pi to 2pi, pi/2 moves to 5pi/2 and is dropped,
    // while 3pi/2 stays and gives two pieces.
    if (a >= t) t += kTwoPi;
    if (end > t) cuts[cut_count++] = t;
  }
  // Moving one cut by a full turn can put it behind the other, and the pieces must follow the
  // walk.
  if (cut_count == 2 && cuts[1] < cuts[0]) std::swap(cuts[0], cuts[1]);

  double breaks[4];
  breaks[0] = a;
  for (int i = 0; i < cut_count; ++i) breaks[1 + i] = cuts[i];
  breaks[1 + cut_count] = end;
  e.piece_count = static_cast<std::uint64_t>(1 + cut_count);
  Vec2 start = p1;
  for (int g = 0; g <= cut_count; ++g) {
    ArcPiece& piece = e.pieces[g];
    piece.start = start;
    // The last piece ends on p2 itself, not on a computed point, so adjoining edges meet at
    // identical coordinates and contains_point sees the same height from both sides. Multiplying
    // by s turns a walked angle back into a real one.
    piece.end = g == cut_count ? p2 : e.point_at(s * breaks[g + 1]);
    // No piece passes the top or bottom, so its middle angle tells the side for the whole piece.
    // Cosine is even, so the sign s does not matter here.
    piece.right_half = std::cos((breaks[g] + breaks[g + 1]) / 2.0) > 0.0;
    start = piece.end;
  }
  e.is_arc = true;
  return e;
}

bool PolygonEdge::in_angle_range(double angle) const {
  // A clockwise arc is read from its end to its start, so lo to hi always runs counter-clockwise.
  // When lo > hi the range contains angle 0: 3pi/2 to pi/2 accepts 0 and rejects pi.
  const double lo = bulge > 0.0 ? start_angle : end_angle;
  const double hi = bulge > 0.0 ? end_angle : start_angle;
  if (lo <= hi) return lo - kAngleMargin <= angle && angle <= hi + kAngleMargin;
  return angle >= lo - kAngleMargin || angle <= hi + kAngleMargin;
}

double PolygonEdge::closest_angle(const Vec2& p) const {
  const Vec2 d = p - centre;
  if (d.x * d.x + d.y * d.y != 0.0) {
    const double theta = positive_angle(d.y, d.x);
    if (in_angle_range(theta)) return theta;
    // Off the arc's range the nearer end wins. Both ends lie on the same circle, so the smaller
    // angular gap, taken the short way round, is also the smaller distance.
    auto gap = [theta](double angle) {
      const double x = std::fabs(theta - angle);
      return x > kPi ? kTwoPi - x : x;
    };
    return gap(end_angle) < gap(start_angle) ? end_angle : start_angle;
  }
  // At the centre every point of the arc is equally near: take its middle.
  double mid = start_angle + 2.0 * std::atan(bulge);
  // Half the sweep is 2 atan(bulge), between -pi and pi, so one turn either way brings the sum
  // back into range.
  if (mid >= kTwoPi) {
    mid -= kTwoPi;
  } else if (mid < 0.0) {
    mid += kTwoPi;
  }
  return mid;
}

Bounds2 PolygonEdge::arc_bounds() const {
  Bounds2 box{kHuge, kHuge, -kHuge, -kHuge};
  auto add = [&](double phi) {
    const Vec2 q = point_at(phi);
    box.xmin = std::min(box.xmin, q.x);
    box.ymin = std::min(box.ymin, q.y);
    box.xmax = std::max(box.xmax, q.x);
    box.ymax = std::max(box.ymax, q.y);
  };
  add(start_angle);
  add(end_angle);
  // A circle reaches its extreme x and y only in these four directions, so the ends alone would
  // miss an arc that bows past them.
  for (double phi : {0.0, kPi / 2.0, kPi, 3.0 * kPi / 2.0}) {
    if (in_angle_range(phi)) add(phi);
  }
  return box;
}

// ---------------------------------------------------------------- construction and clean-up

Polygon2D::Polygon2D(std::vector<Vec2> vertices_in, const std::vector<double>& bulges)
    : vertices_(std::move(vertices_in)) {
  rebuild_edges(bulges);
}

void Polygon2D::rebuild_edges(const std::vector<double>& bulges) {
  edges_.clear();
  const std::size_t n = vertices_.size();
  auto bulge_of = [&](std::size_t i) { return i < bulges.size() ? bulges[i] : 0.0; };
  bool any_arc = false;
  for (std::size_t i = 0; i < n; ++i) any_arc = any_arc || std::fabs(bulge_of(i)) >= kNegligible;
  if (!any_arc) return;
  edges_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double b = bulge_of(i);
    edges_.push_back(std::fabs(b) < kNegligible ? PolygonEdge::straight()
                                               : PolygonEdge::arc(vertices_[i], vertices_[(i + 1) % n], b));
  }
}

void Polygon2D::remove_repeated_vertices() {
  const std::size_t n = vertices_.size();
  if (n < 2) return;
  const bool with_edges = !edges_.empty();
  std::size_t kept = 0;  // position of the last kept vertex
  for (std::size_t i = 1; i < n; ++i) {
    if (norm(vertices_[i] - vertices_[kept]) < kNegligible) {
      // The kept vertex takes the edge that leaves the run.
      if (with_edges) edges_[kept] = edges_[i];
    } else {
      ++kept;
      vertices_[kept] = vertices_[i];
      if (with_edges) edges_[kept] = edges_[i];
    }
  }
  vertices_.resize(kept + 1);
  if (with_edges) edges_.resize(kept + 1);
  if (vertices_.size() >= 2 && norm(vertices_.front() - vertices_.back()) < kNegligible) {
    vertices_.pop_back();
    if (with_edges) edges_.pop_back();
  }
}

double Polygon2D::signed_area() const {
  const std::size_t n = vertices_.size();
  if (n == 0) return 0.0;
  // Chords measured from vertex 0, which keeps the rounding of outlines far
  // from the origin small.
  double twice = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) twice += cross(vertices_[i] - vertices_[0], vertices_[i + 1] - vertices_[0]);
  double area = 0.5 * twice;
  for (const PolygonEdge& e : edges_) {
    if (!e.is_arc) continue;
    // The segment between chord and arc spans 4 atan|b| about the centre; a
    // positive bulge bulges to the right of the edge's direction.
    const double swept = 4.0 * std::atan(std::fabs(e.bulge));
    const double segment = 0.5 * e.radius * e.radius * (swept - std::sin(swept));
    area += e.bulge > 0.0 ? segment : -segment;
  }
  return area;
}

bool Polygon2D::is_flat() const {
  const std::size_t n = vertices_.size();
  if (has_arcs()) return false;
  if (n < 3) return true;
  const Vec2& origin = vertices_[0];
  std::size_t far = 0;
  double scale = 0.0;  // largest coordinate magnitude: the resolution of the vertices
  for (std::size_t i = 0; i < n; ++i) {
    if (norm_squared(vertices_[i] - origin) > norm_squared(vertices_[far] - origin)) far = i;
    scale = std::fmax(scale, std::fmax(std::fabs(vertices_[i].x), std::fabs(vertices_[i].y)));
  }
  const Vec2 u = vertices_[far] - origin;
  const double length = norm(u);
  if (length == 0.0) return true;
  // Off the line through the two vertices farthest apart by more than the
  // coordinates can resolve: the outline has a width.
  const double eps = std::numeric_limits<double>::epsilon();
  for (std::size_t i = 1; i < n; ++i) {
    const Vec2 a = vertices_[i] - origin;
    if (std::fabs(cross(a, u)) > 32.0 * eps * scale * (norm(a) + length)) return false;
  }
  return true;
}

bool Polygon2D::make_counter_clockwise() {
  const std::size_t n = vertices_.size();
  // With arcs the chords alone can mislead: a circle given as two vertices
  // has no chord area at all.
  if (!(signed_area() < 0.0)) return false;
  std::reverse(vertices_.begin(), vertices_.end());
  if (!edges_.empty()) {
    // New edge i is old edge n - 2 - i walked backwards.
    std::vector<double> bulges(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const PolygonEdge& old = edges_[(2 * n - 2 - i) % n];
      if (old.is_arc) bulges[i] = -old.bulge;
    }
    rebuild_edges(bulges);
  }
  return true;
}

void Polygon2D::snap_repeated_vertices() {
  const std::size_t n = vertices_.size();
  if (n < 2) return;
  const bool with_edges = !edges_.empty();
  auto snap = [&](std::size_t i) {
    const std::size_t p = i == 0 ? n - 1 : i - 1;
    if (!(norm(vertices_[i] - vertices_[p]) < kNegligible)) return false;
    vertices_[i] = vertices_[p];
    if (with_edges) edges_[i] = edges_[p];
    return true;
  };
  for (std::size_t i = 0; i < n; ++i) snap(i);
  // A run that wraps past the last vertex reaches the first ones only now.
  for (std::size_t i = 0; i < n; ++i) {
    if (!snap(i)) break;
  }
}

// ---------------------------------------------------------------- shape

bool Polygon2D::is_convex() const {
  const std::size_t n = vertices_.size();
  if (n < 3) return true;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2& v = vertices_[i];
    const Vec2& a = vertices_[(i + n - 1) % n];
    const Vec2& b = vertices_[(i + n - 2) % n];
    if (!((v.y - a.y) * (a.x - b.x) - (a.y - b.y) * (v.x - a.x) >= 0.0)) return false;
  }
  return true;
}

std::vector<double> Polygon2D::interior_angles() const {
  const std::size_t n = vertices_.size();
  std::vector<double> angles(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2& v = vertices_[i];
    const Vec2 u = normalized(vertices_[(i + n - 1) % n] - v);
    const Vec2 w = normalized(vertices_[(i + 1) % n] - v);
    // Rounding can push the cosine of a straight run or a spike past +-1.
    double theta = std::acos(std::clamp(dot(u, w), -1.0, 1.0));
    if (u.y * w.x - u.x * w.y < -kNegligible) theta = kTwoPi - theta;
    angles[i] = theta;
  }
  return angles;
}

std::vector<Vec2> Polygon2D::miter_vectors() const {
  const std::size_t n = vertices_.size();
  std::vector<Vec2> miters(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2& v = vertices_[i];
    const Vec2 u = normalized(v - vertices_[(i + n - 1) % n]);
    const Vec2 w = normalized(vertices_[(i + 1) % n] - v);
    const Vec2 normal{u.y, -u.x};
    Vec2 miter = normal;
    const double t = u.x * w.y - u.y * w.x;
    if (std::fabs(t) > kNegligible) {
      const double s = ((u.x - w.x) * u.x + (u.y - w.y) * u.y) / t;
      if (std::isfinite(s)) miter = normal + s * u;
    }
    miters[i] = miter;
  }
  return miters;
}

Polygon2D Polygon2D::offset(const std::vector<Vec2>& miters, double distance) const {
  Polygon2D result;
  result.vertices_.resize(vertices_.size());
  for (std::size_t i = 0; i < vertices_.size(); ++i) result.vertices_[i] = vertices_[i] + distance * miters[i];
  return result;
}

// ---------------------------------------------------------------- scanning queries

bool Polygon2D::contains_point(const Vec2& p, double tol) const {
  const std::size_t n = vertices_.size();
  const double tol2 = tol * tol;
  bool inside = false;
  for (std::size_t step = 0; step < n; ++step) {
    const std::size_t i = (step + n - 1) % n;  // edges n - 1, 0, 1, ..., n - 2
    const Vec2& a = vertices_[i];
    const Vec2& b = vertices_[(i + 1) % n];
    if (is_arc(i)) {
      const PolygonEdge& e = edges_[i];
      if (tol >= std::fabs(norm(p - e.centre) - e.radius)) {
        if (norm_squared(p - e.point_at(e.closest_angle(p))) <= tol2) return true;
      }
      int crossings = 0;
      for (std::uint64_t g = 0; g < e.piece_count; ++g) {
        const ArcPiece& piece = e.pieces[g];
        const double ys = snapped_height(piece.start.y, p.y);
        const double ye = snapped_height(piece.end.y, p.y);
        if ((ys > p.y) == (ye > p.y)) continue;
        double x;
        if (ys == p.y) {
          x = piece.start.x;
        } else if (ye == p.y) {
          x = piece.end.x;
        } else {
          const double dy = p.y - e.centre.y;
          const double half = std::sqrt(std::max(0.0, e.radius * e.radius - dy * dy));
          x = piece.right_half ? e.centre.x + half : e.centre.x - half;
        }
        if (x > p.x) ++crossings;
      }
      if (crossings % 2 == 1) inside = !inside;
      continue;
    }
    if (norm_squared(closest_on_segment(p, b, a) - p) <= tol2) return true;
    const double ay = snapped_height(a.y, p.y);
    const double by = snapped_height(b.y, p.y);
    if (ay == p.y && by == p.y && (p.x < a.x) != (p.x < b.x)) return true;
    if ((by > p.y) != (ay > p.y)) {
      const double xc = b.x + (p.y - by) * (a.x - b.x) / (ay - by);
      if (p.x == xc) return true;
      if (p.x < xc) inside = !inside;
    }
  }
  return inside;
}

bool Polygon2D::incoming_edge_decides(std::size_t k, const Vec2& p) const {
  const std::size_t n = vertices_.size();
  const Vec2& a = vertices_[k];
  const Vec2 u = normalized(vertices_[(k + 1) % n] - a);
  const Vec2 w = normalized(vertices_[(k + n - 1) % n] - a);
  const Vec2 d = p - a;
  return dot(d, u) < dot(d, w);
}

double Polygon2D::vertex_side(std::size_t k, const Vec2& p) const {
  const std::size_t n = vertices_.size();
  const std::size_t in = (k + n - 1) % n;
  const Vec2& v = vertices_[k];
  FeatureSide<Vec2> side;
  side.add(is_arc(in) ? arc_unit_normal(edges_[in], edges_[in].end_angle) : unit_outward_normal(vertices_[in], v), 1.0);
  side.add(is_arc(k) ? arc_unit_normal(edges_[k], edges_[k].start_angle) : unit_outward_normal(v, vertex(k + 1)), 1.0);
  return side.sign(p - v);
}

Vec2 Polygon2D::boundary_distance(const Vec2& p, double tol, double& distance, bool& unique) const {
  return boundary_distance_over(p, tol, distance, unique, nullptr, vertices_.size(), -1);
}

Vec2 Polygon2D::indexed_boundary_distance(const Vec2& p, const EdgeDistanceIndex& index, double tol,
                                          double& distance, bool& unique) const {
  // Any edge that the index leaves out is strictly farther than those it
  // lists, so the scan would take one of them in the end: scanning just
  // them, in scan order (the last edge first), gives its answer.
  if (has_arcs()) return boundary_distance(p, tol, distance, unique);
  constexpr int kCapacity = 16;
  std::uint32_t edges[kCapacity];
  const int count = index.nearest_candidates(p, edges, kCapacity);
  if (count < 0) return boundary_distance(p, tol, distance, unique);
  const std::size_t n = vertices_.size();
  if (count > 1 && edges[count - 1] == n - 1) std::rotate(edges, edges + count - 1, edges + count);
  return boundary_distance_over(p, tol, distance, unique, edges, static_cast<std::size_t>(count), 0);
}

Vec2 Polygon2D::boundary_distance_over(const Vec2& p, double tol, double& distance, bool& unique,
                                       const std::uint32_t* order, std::size_t count, int flat) const {
  const std::size_t n = vertices_.size();
  if (n == 0) return {0.0, 0.0};
  double best = kFar;
  Vec2 best_normal{0.0, 0.0};
  std::size_t best_edge = 0;
  std::size_t best_vertex = n;  // the vertex that is the nearest point, n for none
  bool best_own_side = false;   // the best edge's own side gives the sign
  bool have_best = false;
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t g = order != nullptr ? order[step] : (step + n - 1) % n;
    const Vec2& a = vertices_[g];
    const Vec2& b = vertices_[(g + 1) % n];
    Vec2 q;
    Vec2 normal;
    std::size_t at = n;  // set when the edge's nearest point is one of its ends
    if (is_arc(g)) {
      const PolygonEdge& e = edges_[g];
      if (std::fabs(norm(p - e.centre) - e.radius) >= std::fabs(best)) continue;
      double theta = e.closest_angle(p);
      const Vec2 d = p - e.centre;
      if (d.x * d.x + d.y * d.y != 0.0 && !within_arc_span(e, positive_angle(d.y, d.x))) {
        // Beyond the arc's span its nearest point is the nearer end, taken
        // as the vertex itself so that both edges there measure alike.
        const bool end = norm(p - b) < norm(p - a);
        at = end ? (g + 1) % n : g;
        theta = end ? e.end_angle : e.start_angle;
        q = end ? b : a;
      } else {
        q = e.point_at(theta);
      }
      normal = {e.radius * std::cos(theta), e.radius * std::sin(theta)};
      if (e.bulge < 0.0) normal = -1.0 * normal;
    } else {
      const double t = segment_parameter(p, a, b);
      if (t <= 0.0) {
        at = g;
        q = a;
      } else if (t >= 1.0) {
        at = (g + 1) % n;
        q = b;
      } else {
        q = lerp(a, b, t);
      }
      normal = outward_normal(a, b);
    }
    double h = norm(p - q);
    const bool own_negative = dot(p - q, normal) < 0.0;  // a zero or NaN product keeps h positive
    if (at == n) {
      if (own_negative) h = -h;
    } else {
      h *= vertex_side(at, p);
    }
    const bool own_side = own_negative == (h < 0.0);
    bool take = std::fabs(h) < std::fabs(best);
    if (!take && have_best && std::fabs(h) == std::fabs(best) && at != n && at == best_vertex) {
      // One vertex reached through both of its edges: the sign is the same;
      // the normal is that of the edge whose own side agrees with it.
      if (!is_arc(g) && !is_arc(best_edge)) {
        if (g == (best_edge + 1) % n && at == g) {
          take = !incoming_edge_decides(g, p);
        } else if (best_edge == (g + 1) % n && at == best_edge) {
          take = incoming_edge_decides(best_edge, p);
        }
      } else {
        take = own_side && !best_own_side;
      }
    }
    if (take) {
      best = h;
      best_normal = normal;
      best_edge = g;
      best_vertex = at;
      best_own_side = own_side;
      have_best = true;
    }
  }

  for (std::size_t j : {(best_edge + 1) % n, (best_edge + n - 1) % n}) {
    double d;
    if (is_arc(j)) {
      const PolygonEdge& e = edges_[j];
      d = norm(p - e.point_at(e.closest_angle(p)));
    } else {
      d = norm(closest_on_segment(p, vertices_[j], vertices_[(j + 1) % n]) - p);
    }
    if (tol >= std::fabs(std::fabs(best) - d)) {
      unique = false;
      break;
    }
  }
  // The edges of a flat outline overlap with opposite sides: nothing lies
  // inside it.
  if (best < 0.0 && (flat < 0 ? is_flat() : flat > 0)) best = -best;
  distance = best;
  return best_normal;
}

bool Polygon2D::on_axis_aligned_edge(std::size_t a, std::size_t b, const Vec2& p, double tol, int& axis) const {
  if (is_arc(b)) return false;
  const Vec2& va = vertices_[a];
  const Vec2& vb = vertices_[b];
  const bool constant_x = tol >= std::fabs(va.x - vb.x);
  const bool constant_y = tol >= std::fabs(va.y - vb.y);
  if (constant_x == constant_y) return false;  // a point-like edge, or a slanted one
  const int fixed = constant_x ? 0 : 1;
  const int running = 1 - fixed;
  axis = running;
  if (tol < std::fabs(va[fixed] - p[fixed])) return false;
  const double w = p[running];
  const double e1 = va[running];
  const double e2 = vb[running];
  return (w < e1) != (w < e2) && std::fabs(e1 - w) > tol && std::fabs(e2 - w) > tol;
}

// ---------------------------------------------------------------- indexed queries

std::size_t Polygon2D::nearest_edge(const Vec2& p, const EdgeDistanceIndex& index) const {
  const std::size_t n = vertices_.size();
  const std::size_t k = index.nearest(p).edge;
  const Vec2& a = vertices_[k];
  const Vec2& b = vertices_[(k + 1) % n];
  const Vec2 u = normalized(b - a);
  if (dot(p - a, u) < 0.0 && incoming_edge_decides(k, p)) return (k + n - 1) % n;
  const double g = dot(p - b, u);
  if (!(g > 0.0)) return k;
  const Vec2 w = normalized(vertices_[(k + 2) % n] - b);
  return dot(p - b, w) > -g ? (k + 1) % n : k;
}

Vec2 Polygon2D::indexed_distance(const Vec2& p, const EdgeDistanceIndex& index, double tol, double& distance,
                                 bool& unique) const {
  const std::size_t n = vertices_.size();
  const std::size_t k = nearest_edge(p, index);
  const Vec2& a = vertices_[k];
  const Vec2& b = vertices_[(k + 1) % n];
  double d = index.segment_distance(p, a, b);
  for (std::size_t j : {(k + 1) % n, (k + n - 1) % n}) {
    if (tol >= std::fabs(d - index.segment_distance(p, vertices_[j], vertices_[(j + 1) % n]))) {
      unique = false;
      break;
    }
  }
  const double t = segment_parameter(p, a, b);
  if (t <= 0.0 || t >= 1.0) {
    // the nearest point is a vertex: both edges there decide
    const std::size_t v = t <= 0.0 ? k : k + 1;
    d *= straight_vertex_side(vertex(v + n - 1), vertex(v), vertex(v + 1), p);
  } else if (cross(a - p, b - p) > 0.0) {
    d = -d;
  }
  distance = d;
  return outward_normal(a, b);
}

bool Polygon2D::indexed_contains(const Vec2& p, const EdgeDistanceIndex& index, double tol) const {
  bool scratch = true;
  double d = 0.0;
  indexed_distance(p, index, tol, d, scratch);
  // Outside points up to tol away count as contained too.
  return d <= tol;
}

Vec2 Polygon2D::offset_distance(const Vec2& p, const EdgeDistanceIndex& index, const std::vector<Vec2>& miters,
                                double delta, double tol, double& distance, bool& unique) const {
  const std::size_t n = vertices_.size();
  auto moved = [&](std::size_t i) { return vertices_[i] + delta * miters[i]; };
  const std::size_t k = nearest_edge(p, index);
  const Vec2 a = moved(k);
  const Vec2 b = moved((k + 1) % n);
  double d = index.segment_distance(p, a, b);
  for (std::size_t j : {(k + 1) % n, (k + n - 1) % n}) {
    if (tol >= std::fabs(d - index.segment_distance(p, moved(j), moved((j + 1) % n)))) {
      unique = false;
      break;
    }
  }
  const double t = segment_parameter(p, a, b);
  if (t <= 0.0 || t >= 1.0) {
    const std::size_t v = t <= 0.0 ? k : k + 1;
    d *= straight_vertex_side(moved((v + n - 1) % n), moved(v % n), moved((v + 1) % n), p);
  } else if (cross(a - p, b - p) > 0.0) {
    d = -d;
  }
  distance = d;
  return outward_normal(a, b) / std::fmax(kNegligible, norm(b - a));
}

}  // namespace kalvorn
