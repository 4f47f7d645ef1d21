#include "kalvorn/scene/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kalvorn/scene/internal_error.h"

namespace kalvorn {

namespace {

// Relative room that the ball answers leave for the rounding of the point
// tests they stand for.
constexpr double kBallMargin = 1e-12;

// Whether every value within r of x lies in [lo, hi], or none lies in
// [lo - tol, hi + tol].
BallAnswer interval_answer(double x, double r, double lo, double hi, double tol) {
  const double m = kBallMargin * (std::fabs(x) + r + std::fabs(lo) + std::fabs(hi) + tol);
  if (x - r - m >= lo && x + r + m <= hi) return BallAnswer::kInside;
  if (x + r + m < lo - tol || x - r - m > hi + tol) return BallAnswer::kOutside;
  return BallAnswer::kMixed;
}

// Both parts must hold for a point to be inside.
BallAnswer both(BallAnswer a, BallAnswer b) {
  if (a == BallAnswer::kOutside || b == BallAnswer::kOutside) return BallAnswer::kOutside;
  if (a == BallAnswer::kInside && b == BallAnswer::kInside) return BallAnswer::kInside;
  return BallAnswer::kMixed;
}

// Within `radius` of a point at distance `rho` from the centre of a disc or
// ball of radius `limit` (inside up to `limit` + tol).
BallAnswer round_answer(double rho, double r, double limit, double tol) {
  const double m = kBallMargin * (rho + r + std::fabs(limit) + tol);
  if (rho + r + m <= limit) return BallAnswer::kInside;
  if (rho - r - m > limit + tol) return BallAnswer::kOutside;
  return BallAnswer::kMixed;
}

}  // namespace

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Largest length of the images of the three unit axes under the inverse map:
// turns a global tolerance into a local one.
double scale_of_inverse(const Matrix4& inverse) {
  // For a shape enlarged evenly by 2, the rows of the inverse have length 0.5, so a global
  // tolerance of 0.01 becomes 0.005 locally. Under uneven scaling the largest row wins, which
  // gives one local tolerance for all directions, the loosest of the three.
  double largest = 0.0;
  for (int r = 0; r < 3; ++r) {
    const Vec3 row{inverse.m[r][0], inverse.m[r][1], inverse.m[r][2]};
    largest = std::max(largest, norm(row));
  }
  return largest;
}

// Relative room for the rounding of a map's entries when telling whether
// it keeps lengths or right angles.
constexpr double kMapRoom = 1e-12;

// Products of the images of the local axes (the rows of the linear part).
void axis_products(const Matrix4& forward, double g[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      g[i][j] = forward.m[i][0] * forward.m[j][0] + forward.m[i][1] * forward.m[j][1] +
                forward.m[i][2] * forward.m[j][2];
}

// Whether the rows of the linear part (the images of the local unit axes)
// are orthogonal and equally long, to rounding. A degenerate map counts as
// conformal: it keeps the plain face mapping.
bool is_conformal(const Matrix4& forward) {
  double g[3][3];
  axis_products(forward, g);
  const double scale = (g[0][0] + g[1][1] + g[2][2]) / 3.0;
  if (!(scale > 0.0) || !std::isfinite(scale)) return true;
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(g[i][i] - scale) <= kMapRoom * scale)) return false;
    for (int j = i + 1; j < 3; ++j)
      if (!(std::fabs(g[i][j]) <= kMapRoom * scale)) return false;
  }
  return true;
}

// The two axes other than `axis`, lower first.
void other_axes(int axis, int& u, int& v) {
  // Axis 0 gives (1, 2), axis 1 gives (0, 2) and axis 2 gives (0, 1). Normal2 stores its
  // components in this order.
  u = axis == 0 ? 1 : 0;
  v = axis == 2 ? 1 : 2;
}

// In-plane unit direction of a cross-section normal.
void unit_in_plane(const Normal2& g, double& gx, double& gy) {
  // The floor on the length turns a zero normal, as on a cylinder's axis, into (0, 0) instead of
  // dividing by zero.
  const double len = std::fmax(kNegligible, std::sqrt(g[0] * g[0] + g[1] * g[1]));
  gx = g[0] / len;
  gy = g[1] / len;
}

}  // namespace

// ---------------------------------------------------------------- Geometry

Geometry::Geometry(const TransformPair& transform_pair, bool flat_faces, int own_axis, DistanceCost distance_cost)
    : Geometry(transform_pair, flat_faces, own_axis, own_axis, distance_cost) {}

Geometry::Geometry(const TransformPair& transform_pair, bool flat_faces, int own_axis, int own_slice_axis,
                   DistanceCost distance_cost)
    : transform(transform_pair),
      has_flat_faces(flat_faces),
      tolerance_scale(scale_of_inverse(transform_pair.inverse)),
      axis_(own_axis),
      slice_axis_(own_slice_axis),
      conformal_(is_conformal(transform_pair.forward)),
      cheap_distance_(distance_cost == DistanceCost::kCheap) {}

Geometry::~Geometry() = default;

int Geometry::local_axis() const { return axis_; }

bool Geometry::find_edge(const Vec3&, double, double&, int&) const { return false; }

void Geometry::prepare_slice(const Vec3&) {}

// normal_at reaches this method and cross_section_normal only for an in-plane query on a 2-D
// shape, so a shape that may be flagged is_2d must override both. Sphere overrides neither.
bool Geometry::inside_extent(const Vec3&, double) const { internal_error(); }

Normal2 Geometry::cross_section_normal(const Vec3&, double, double&, bool&) const { internal_error(); }

Vec3 Geometry::surface_offset(const Vec3& p, bool in_plane, double tolerance, double& distance, bool& unique,
                              bool& offset) const {
  offset = false;
  return surface_normal(p, in_plane, tolerance, distance, unique);
}

bool Geometry::uses_slices() const { return false; }

bool Geometry::answers_balls() const { return false; }

BallAnswer Geometry::inside_ball(const Vec3&, double, double) const { return BallAnswer::kMixed; }

double Geometry::ball_distance_factor() const { return 0.0; }

namespace {

bool is_affine(const Matrix4& m) {
  return m.m[0][3] == 0.0 && m.m[1][3] == 0.0 && m.m[2][3] == 0.0 && m.m[3][3] == 1.0;
}

// The linear part stretches no vector more than the Frobenius norm says,
// nor more than the root of its largest row sum times its largest column
// sum (exact for scalings and axis permutations).
double largest_stretch(const Matrix4& m) {
  double frobenius = 0.0, rows = 0.0, columns = 0.0;
  for (int i = 0; i < 3; ++i) {
    double row = 0.0, column = 0.0;
    for (int j = 0; j < 3; ++j) {
      frobenius += m.m[i][j] * m.m[i][j];
      row += std::fabs(m.m[i][j]);
      column += std::fabs(m.m[j][i]);
    }
    rows = std::fmax(rows, row);
    columns = std::fmax(columns, column);
  }
  return std::fmin(std::sqrt(frobenius), std::sqrt(rows * columns));
}

}  // namespace

BallAnswer Geometry::contains_ball(const Vec3& centre, double radius, double tolerance) const {
  if (!answers_balls()) return BallAnswer::kMixed;
  const Matrix4& m = transform.inverse;
  if (!is_affine(m)) return BallAnswer::kMixed;
  // The local ball holds the image of the global one; the slack covers the
  // rounding of each point's own mapping.
  const double stretch = largest_stretch(m);
  const double reach = norm(centre) + radius;
  const Vec3 local = transform_point(m, centre);
  const Vec3 shift{m.m[3][0], m.m[3][1], m.m[3][2]};
  const double slack = kBallMargin * (1.0 + norm(local) + reach * stretch + norm(shift));
  const double local_radius = radius * stretch * (1.0 + kBallMargin) + slack;
  const double local_tolerance = tolerance * tolerance_scale;
  if (!std::isfinite(local_radius) || !std::isfinite(local_tolerance)) return BallAnswer::kMixed;
  return inside_ball(local, local_radius, local_tolerance);
}

double Geometry::global_ball_distance_factor() const {
  const double local = ball_distance_factor();
  if (!(local > 0.0) || is_2d() || !is_affine(transform.forward) || !is_affine(transform.inverse)) return 0.0;
  // A global ball of radius r holds a local one of radius r / forward
  // stretch; normal_at divides a local distance by the length of the mapped
  // unit normal, at least 1 / forward stretch (so the division always
  // happens when that is above 2^-23) and at most the inverse stretch.
  const double forward = largest_stretch(transform.forward);
  const double inverse = largest_stretch(transform.inverse);
  if (!(1.0 / forward > 2.0 * kNegligible) || !std::isfinite(inverse) || !(inverse > 0.0)) return 0.0;
  return local / (forward * inverse);
}

const BoundingBox& Geometry::cached_bounding_box() const {
  // The box is computed on first use rather than in the constructor, where the derived shape's
  // bounding_box could not yet be called. It is never refreshed afterwards.
  std::call_once(box_once_, [this] { box_ = bounding_box(); });
  return box_;
}

bool Geometry::contains(const Vec3& point, bool ignore_slice, double tolerance) const {
  return inside(transform_point(transform.inverse, point), ignore_slice, tolerance * tolerance_scale);
}

bool Geometry::edge_at(const Vec3& point, double& wedge_angle, int& edge_axis) const {
  if (!has_flat_faces) return false;
  const double tol = float_tolerance(norm(point)) * tolerance_scale;
  const Vec3 local = transform_point(transform.inverse, point);
  int local_edge_axis = 2;
  if (!find_edge(local, tol, wedge_angle, local_edge_axis)) return false;
  const DominantAxis global = dominant_axis(transform_direction(transform.forward, unit_vector(local_edge_axis)));
  if (!global.aligned) return false;
  edge_axis = global.axis;
  if (is_2d_) wedge_angle = 0.0;
  return true;
}

void Geometry::prepare_slice_at(const Vec3& point) {
  if (uses_slices()) prepare_slice(transform_point(transform.inverse, point));
}

Vec3 Geometry::normal_at(const Vec3& point, bool in_plane, double tolerance, double& distance, bool& unique) const {
  const Vec3 local = transform_point(transform.inverse, point);
  Vec3 normal;
  unique = true;
  const double tol = tolerance * tolerance_scale;
  if (in_plane && is_2d_ && inside_extent(local, tol)) {
    const Normal2 g = cross_section_normal(local, tol, distance, unique);
    int u, v;
    other_axes(local_axis(), u, v);
    normal[u] = g[0];
    normal[v] = g[1];
  } else if (conformal_) {
    // offsets and faces map alike
    normal = surface_normal(local, in_plane, tol, distance, unique);
  } else {
    bool offset = false;
    normal = surface_offset(local, in_plane, tol, distance, unique, offset);
    if (offset) return global_offset(normal, distance);
  }
  return global_normal(normal, distance);
}

Vec3 Geometry::global_normal(const Vec3& local_normal, double& distance) const {
  const Vec3 mapped = transform_normal(transform.inverse, normalized(local_normal));
  const double length = norm(mapped);
  if (length > kNegligible) distance /= length;
  return mapped / std::fmax(kNegligible, length);
}

Vec3 Geometry::global_offset(const Vec3& local_offset, double& distance) const {
  const Vec3 mapped = transform_direction(transform.forward, local_offset);
  const double length = norm(mapped);
  const double local = norm(local_offset);
  // An offset whose length is the distance maps to a length that is the
  // global distance with no further rounding.
  if (local > 0.0) distance = length * (distance / local);
  return mapped / std::fmax(kNegligible, length);
}

double Geometry::distance_weight(const Vec3& normal) const {
  const double local = norm(normal);
  const double global = norm(transform_normal(transform.inverse, normal));
  if (!(local > 0.0 && global > 0.0)) return 1.0;
  return tolerance_scale * local / global;
}

// --------------------------------------------------------------------- Box

namespace {

bool skews_axes(const Matrix4& forward) {
  double g[3][3];
  axis_products(forward, g);
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (!(std::fabs(g[i][j]) <= kMapRoom * std::sqrt(g[i][i] * g[j][j]))) return true;
  return false;
}

}  // namespace

Box::Box(const TransformPair& transform_pair, double hx, double hy, double hz)
    : Geometry(transform_pair, true),
      half_size{hx, hy, hz},
      skewed_(!conformal() && skews_axes(transform_pair.forward)) {}

Vec3 Box::skewed_nearest(const Vec3& p) const {
  // The squared global length of a local step d is d G d, G the products of
  // the axes' images. For each choice of free, lower or upper per
  // coordinate, the free steps minimise it with the others fixed; a choice
  // whose free coordinates stay in the box gives a point of the box, and the
  // least of those is the minimum over the box.
  double g[3][3];
  axis_products(transform.forward, g);
  Vec3 best = p;
  double best_length = std::numeric_limits<double>::infinity();
  for (int code = 1; code < 27; ++code) {
    int state[3];
    int free_axes[3];
    int free_count = 0;
    Vec3 d;
    for (int i = 0, c = code; i < 3; ++i, c /= 3) {
      state[i] = c % 3;
      if (state[i] == 0)
        free_axes[free_count++] = i;
      else
        d[i] = (state[i] == 1 ? -half_size[i] : half_size[i]) - p[i];
    }
    // G_FF d_F = -G_FC d_C (the fixed part of d is in place, the free part 0)
    double rhs[2] = {0.0, 0.0};
    for (int f = 0; f < free_count; ++f)
      for (int j = 0; j < 3; ++j) rhs[f] -= g[free_axes[f]][j] * d[j];
    if (free_count == 1) {
      const int a = free_axes[0];
      if (!(g[a][a] > 0.0)) continue;
      d[a] = rhs[0] / g[a][a];
    } else if (free_count == 2) {
      const int a = free_axes[0], b = free_axes[1];
      const double det = g[a][a] * g[b][b] - g[a][b] * g[a][b];
      if (!(det > 0.0)) continue;
      d[a] = (rhs[0] * g[b][b] - rhs[1] * g[a][b]) / det;
      d[b] = (rhs[1] * g[a][a] - rhs[0] * g[a][b]) / det;
    }
    bool in_box = true;
    for (int f = 0; f < free_count; ++f) {
      const int a = free_axes[f];
      if (!(std::fabs(p[a] + d[a]) <= half_size[a])) in_box = false;
    }
    if (!in_box) continue;
    double length = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) length += d[i] * g[i][j] * d[j];
    if (length < best_length) {
      best_length = length;
      best = p + d;
    }
  }
  return best;
}

BoundingBox Box::bounding_box() const {
  const double* h = half_size;
  return transformed_box_bounds(transform.forward, {-h[0], -h[1], -h[2], h[0], h[1], h[2]});
}

bool Box::inside(const Vec3& p, bool, double tol) const {
  // The negated range test also rejects a NaN coordinate, since its comparisons are false.
  for (int i = 0; i < 3; ++i)
    if (!(-tol - half_size[i] <= p[i] && p[i] <= half_size[i] + tol)) return false;
  return true;
}

BallAnswer Box::inside_ball(const Vec3& c, double r, double tol) const {
  BallAnswer answer = BallAnswer::kInside;
  for (int i = 0; i < 3; ++i) answer = both(answer, interval_answer(c[i], r, -half_size[i], half_size[i], tol));
  return answer;
}

bool Box::inside_extent(const Vec3& p, double tol) const {
  const int a = axis();
  return -tol - half_size[a] <= p[a] && p[a] <= half_size[a] + tol;
}

bool Box::find_edge(const Vec3& p, double tol, double& wedge_angle, int& edge_axis) const {
  // The loop below measures distances to unbounded face planes, so this test is what rejects a
  // point near two of them but past the end of the box along the third.
  if (!inside(p, false, tol)) return false;
  int near_count = 0;
  int far_axis = -1;
  for (int i = 0; i < 3; ++i) {
    const bool near = tol >= std::fabs(p[i] - half_size[i]) || tol >= std::fabs(p[i] + half_size[i]);
    if (near)
      ++near_count;
    else
      far_axis = i;
  }
  // With exactly two axes near a face, far_axis holds the one remaining axis, which is the
  // direction of the edge. For half sizes 1, 2, 3 the point (1, 2, 0) gives axis 2.
  if (near_count != 2) return false;  // a single face, or a corner
  edge_axis = far_axis;
  wedge_angle = kHalfPi;
  return true;
}

Vec3 Box::surface_normal(const Vec3& p, bool in_plane, double tol, double& distance, bool& unique) const {
  bool offset = false;
  return surface_offset(p, in_plane, tol, distance, unique, offset);
}

Vec3 Box::surface_offset(const Vec3& p, bool, double tol, double& distance, bool& unique, bool& offset) const {
  const double e[3] = {std::fabs(p.x) - half_size[0], std::fabs(p.y) - half_size[1], std::fabs(p.z) - half_size[2]};
  Vec3 normal;
  offset = false;
  if (e[0] <= 0.0 && e[1] <= 0.0 && e[2] <= 0.0) {
    double a[3] = {std::fabs(e[0]), std::fabs(e[1]), std::fabs(e[2])};
    // Faces compete on their global distances (in local tolerance units).
    if (!conformal())
      for (int i = 0; i < 3; ++i) a[i] *= distance_weight(unit_vector(i));
    int k;
    if (a[0] < a[1] && a[0] < a[2])
      k = 0;
    else if (a[1] <= a[0] && a[1] < a[2])
      k = 1;
    else
      k = 2;  // equal distances go to the later axis
    normal[k] = sign_of(p[k]);
    distance = e[k];
    for (int j = 0; j < 3; ++j)
      if (j != k && tol >= std::fabs(a[k] - a[j])) unique = false;
    return normal;
  }
  if (skewed_) {
    const Vec3 step = p - skewed_nearest(p);
    const double length = norm(step);
    if (length > 0.0) {
      distance = length;
      offset = true;
      return step;
    }
  }
  double sum = 0.0;
  int beyond = 0;
  for (int i = 0; i < 3; ++i)
    if (e[i] > 0.0) {
      normal[i] = sign_of(p[i]) * e[i];
      sum += e[i] * e[i];
      ++beyond;
    }
  distance = std::sqrt(sum);
  offset = beyond > 1;  // outside an edge or a corner
  return normal;
}

Normal2 Box::cross_section_normal(const Vec3& p, double tol, double& distance, bool& unique) const {
  int u, v;
  other_axes(axis(), u, v);
  const double eu = std::fabs(p[u]) - half_size[u];
  const double ev = std::fabs(p[v]) - half_size[v];
  if (eu <= 0.0 && ev <= 0.0) {
    if (tol >= std::fabs(eu) + std::fabs(ev)) unique = false;  // within tol of a corner
    if (std::fabs(eu) < std::fabs(ev)) {
      distance = eu;
      return {sign_of(p[u]), 0.0};
    }
    distance = ev;
    return {0.0, sign_of(p[v])};
  }
  Normal2 n{0.0, 0.0};
  double sum = 0.0;
  if (eu > 0.0) {
    n[0] = sign_of(p[u]) * eu;
    sum += eu * eu;
  }
  if (ev > 0.0) {
    n[1] = sign_of(p[v]) * ev;
    sum += ev * ev;
  }
  distance = std::sqrt(sum);
  return n;
}

// ------------------------------------------------------------------ Sphere

Sphere::Sphere(const TransformPair& transform_pair, double r) : Geometry(transform_pair, false), radius(r) {}

BoundingBox Sphere::bounding_box() const {
  return transformed_box_bounds(transform.forward, {-radius, -radius, -radius, radius, radius, radius});
}

bool Sphere::inside(const Vec3& p, bool, double tol) const {
  const double reach = radius + tol;
  return reach * reach >= norm_squared(p);
}

BallAnswer Sphere::inside_ball(const Vec3& c, double r, double tol) const {
  return round_answer(norm(c), r, radius, tol);
}

Vec3 Sphere::surface_normal(const Vec3& p, bool, double tol, double& distance, bool& unique) const {
  const double r = norm(p);
  distance = r - radius;
  // Every direction is equally near at the centre, and p is too short there to give a reliable
  // one.
  if (tol >= r) unique = false;  // at the centre
  return p;
}

// -------------------------------------------------------- ExtrudedGeometry

ExtrudedGeometry::ExtrudedGeometry(double h, const TransformPair& transform_pair, bool flat_faces)
    : Geometry(transform_pair, flat_faces), height(h) {}

int ExtrudedGeometry::local_axis() const { return 2; }

bool ExtrudedGeometry::inside_extent(const Vec3& p, double tol) const {
  // A height of 0 falls through to the second form, which then accepts z from -tol to tol.
  if (height > 0.0) return -tol <= p.z && p.z <= height + tol;
  return height - tol <= p.z && p.z <= tol;
}

BallAnswer ExtrudedGeometry::inside_ball(const Vec3& c, double r, double tol) const {
  const BallAnswer along = interval_answer(c.z, r, std::fmin(0.0, height), std::fmax(0.0, height), tol);
  if (along == BallAnswer::kOutside) return along;
  return both(along, inside_cross_section_disc(c.x, c.y, r, tol));
}

BallAnswer ExtrudedGeometry::inside_cross_section_disc(double, double, double, double) const {
  return BallAnswer::kMixed;
}

bool ExtrudedGeometry::inside(const Vec3& p, bool, double tol) const {
  return inside_extent(p, tol) && inside_cross_section(p.x, p.y, tol);
}

Vec3 ExtrudedGeometry::surface_normal(const Vec3& p, bool in_plane, double tol, double& distance,
                                      bool& unique) const {
  bool offset = false;
  return surface_offset(p, in_plane, tol, distance, unique, offset);
}

Vec3 ExtrudedGeometry::surface_offset(const Vec3& p, bool, double tol, double& distance, bool& unique,
                                      bool& offset) const {
  offset = false;
  const double h = height;
  const double d_cap = std::fabs(p.z - h / 2) - h / 2;  // to the nearer end plane
  const Vec3 n_cap{0.0, 0.0, sign_of(p.z - h / 2)};
  const double t = h != 0.0 ? p.z / h : 0.0;
  double d_side = 0.0;
  const Normal2 g = cross_section_normal(p, tol, d_side, unique);
  double gx, gy;
  unit_in_plane(g, gx, gy);
  // Cap and side wall compete on their global distances, so a stretched
  // shape chooses as the same shape built taller would.
  const double a_cap = std::fabs(d_cap) * distance_weight(n_cap);
  const double a_side = std::fabs(d_side) * distance_weight({gx, gy, 0.0});
  if (unique && tol >= std::fabs(a_cap - a_side)) unique = false;  // near the rim

  if (d_side <= 0.0) {
    if (t >= 1.0 || t <= 0.0 || !(a_side < a_cap)) {
      distance = d_cap;
      return n_cap;
    }
    distance = d_side;
    return {h * gx, h * gy, 0.0};
  }
  if (t > 1.0 || t < 0.0) {  // beyond an end and outside the cross-section: nearest is the rim
    distance = std::sqrt(d_cap * d_cap + d_side * d_side);
    offset = true;
    return {gx, gy, sign_of(t) * d_cap / d_side};
  }
  distance = d_side;
  if (h > 0.0) return {h * gx, h * gy, 0.0};
  return {gx, gy, 0.0};
}

// ---------------------------------------------------------------- Cylinder

Cylinder::Cylinder(double h, const TransformPair& transform_pair, double r)
    : ExtrudedGeometry(h, transform_pair, false), radius(r) {}

BoundingBox Cylinder::bounding_box() const {
  // The minimum and maximum with 0 keep the z bounds in order when the height is negative.
  return transformed_box_bounds(transform.forward,
                                {-radius, -radius, std::min(0.0, height), radius, radius, std::max(0.0, height)});
}

bool Cylinder::inside_cross_section(double x, double y, double tol) const {
  const double reach = radius + tol;
  return reach * reach >= x * x + y * y;
}

BallAnswer Cylinder::inside_cross_section_disc(double x, double y, double r, double tol) const {
  return round_answer(std::sqrt(x * x + y * y), r, radius, tol);
}

Normal2 Cylinder::cross_section_normal(const Vec3& p, double tol, double& distance, bool& unique) const {
  const double rho = std::sqrt(p.x * p.x + p.y * p.y);
  distance = rho - radius;
  if (tol >= rho) unique = false;
  return {p.x, p.y};
}

// -------------------------------------------------- SlopedExtrudedGeometry

namespace {

struct Extent {
  double z_max, z_min, z_mid;
};

// Places the extent so that the reference plane lies at z = 0. For h = 4 the range is -4 to 0 for
// the top, -2 to 2 for the middle and 0 to 4 for the bottom.
Extent sloped_extent(double h, int reference_plane) {
  switch (reference_plane) {
    case kReferenceTop:
      return {0.0, -h, -h / 2};
    case kReferenceMiddle:
      return {h / 2, -h / 2, 0.0};
    case kReferenceBottom:
      return {h, 0.0, h / 2};
    default:
      internal_error();
  }
}

}  // namespace

// Sliced across the global axis that the local extrusion axis runs along.
SlopedExtrudedGeometry::SlopedExtrudedGeometry(double h, double angle, const TransformPair& transform_pair,
                                               int plane)
    : Geometry(transform_pair, false, 2, dominant_axis(transform_direction(transform_pair.forward, {0, 0, 1})).axis),
      height(h),
      sidewall_angle(angle),
      tan_angle(std::tan(angle)),
      reference_plane(plane),
      z_max(sloped_extent(h, plane).z_max),
      z_min(sloped_extent(h, plane).z_min),
      z_mid(sloped_extent(h, plane).z_mid) {}

int SlopedExtrudedGeometry::local_axis() const { return 2; }

bool SlopedExtrudedGeometry::inside_extent(const Vec3& p, double tol) const {
  return z_min - tol <= p.z && p.z <= z_max + tol;
}

BallAnswer SlopedExtrudedGeometry::inside_ball(const Vec3& c, double r, double tol) const {
  const BallAnswer along = interval_answer(c.z, r, z_min, z_max, tol);
  if (along == BallAnswer::kOutside) return along;
  return both(along, inside_cross_section_ball(c, r, tol));
}

BallAnswer SlopedExtrudedGeometry::inside_cross_section_ball(const Vec3&, double, double) const {
  return BallAnswer::kMixed;
}

bool SlopedExtrudedGeometry::inside(const Vec3& p, bool ignore_slice, double tol) const {
  return inside_extent(p, tol) && inside_cross_section(p, ignore_slice, tol);
}

Vec3 SlopedExtrudedGeometry::surface_normal(const Vec3& p, bool in_plane, double tol, double& distance,
                                            bool& unique) const {
  bool offset = false;
  return surface_offset(p, in_plane, tol, distance, unique, offset);
}

Vec3 SlopedExtrudedGeometry::surface_offset(const Vec3& p, bool, double tol, double& distance, bool& unique,
                                            bool& offset) const {
  offset = false;
  const double side_of_mid = sign_of(p.z - z_mid);
  const Vec3 n_cap{0.0, 0.0, side_of_mid};
  const double d_cap = std::fabs(p.z - z_max) > std::fabs(z_min - p.z) ? z_min - p.z : p.z - z_max;
  double d = 0.0;
  const Normal2 g = cross_section_normal(p, tol, d, unique);
  double gx, gy;
  unit_in_plane(g, gx, gy);
  // measured across the sloped wall between the end planes
  const double d_side = (z_min < p.z && p.z < z_max) ? d * std::cos(sidewall_angle) : d;
  // compared on their global distances, as for the straight extrusion
  const double a_side = std::fabs(d_side) * distance_weight({gx, gy, tan_angle});
  const double a_cap = std::fabs(d_cap) * distance_weight(n_cap);
  if (unique && tol >= std::fabs(a_side - a_cap)) unique = false;

  if (d_side <= 0.0) {
    if (p.z >= z_max || p.z <= z_min || !(a_side < a_cap)) {
      distance = d_cap;
      return n_cap;
    }
    distance = d_side;
    return {gx, gy, tan_angle};
  }
  if (p.z > z_max || p.z < z_min) {
    distance = std::sqrt(d_cap * d_cap + d_side * d_side);
    offset = true;
    return {gx, gy, d_cap * side_of_mid / d_side};
  }
  distance = d_side;
  return {gx, gy, tan_angle};
}

// ---------------------------------------------------------- SlopedCylinder

SlopedCylinder::SlopedCylinder(double h, double angle, const TransformPair& transform_pair, int plane, double r)
    : SlopedExtrudedGeometry(h, angle, transform_pair, plane), radius(r) {}

BoundingBox SlopedCylinder::bounding_box() const {
  // the largest radius over the extent
  double r = radius;
  // The radius changes linearly with z, so its largest value is at an end plane, and the sign of
  // tan_angle decides which. With radius 1, height 2 and tan_angle 0.5, the top reference gives 2
  // at the lower end, the middle 1.5, and the bottom keeps 1. These cases must stay in step with
  // sloped_extent.
  switch (reference_plane) {
    case kReferenceTop:
      if (tan_angle > 0.0) r += height * tan_angle;
      break;
    case kReferenceMiddle:
      r += std::fabs(tan_angle) * height / 2;
      break;
    case kReferenceBottom:
      if (tan_angle < 0.0) r -= height * tan_angle;
      break;
    default:
      internal_error();
  }
  r = std::fabs(r);
  return transformed_box_bounds(transform.forward, {-r, -r, std::min(z_min, z_max), r, r, std::max(z_min, z_max)});
}

bool SlopedCylinder::inside_cross_section(const Vec3& p, bool, double tol) const {
  const double reach = radius_at(p.z) + tol;
  // Past the height where the walls meet, radius_at is negative and squaring would make it count
  // again: radius 1 and tan_angle 1 give -2 at z = 3, which would accept points up to 2 from the
  // axis.
  if (!(reach >= 0.0)) return false;  // negative or NaN
  return reach * reach >= p.x * p.x + p.y * p.y;
}

BallAnswer SlopedCylinder::inside_cross_section_ball(const Vec3& c, double r, double tol) const {
  // The radius over the ball's heights runs between its values at the two
  // ends of the height range.
  const double low_end = radius_at(c.z - r);
  const double high_end = radius_at(c.z + r);
  const double smallest = std::fmin(low_end, high_end);
  const double largest = std::fmax(low_end, high_end);
  const double rho = std::sqrt(c.x * c.x + c.y * c.y);
  const double m = kBallMargin * (rho + r + std::fabs(smallest) + std::fabs(largest) + tol);
  if (rho + r + m <= smallest) return BallAnswer::kInside;
  if (largest + tol + m < 0.0 || rho - r - m > largest + tol) return BallAnswer::kOutside;
  return BallAnswer::kMixed;
}

Normal2 SlopedCylinder::cross_section_normal(const Vec3& p, double tol, double& distance, bool& unique) const {
  const double rho = std::sqrt(p.x * p.x + p.y * p.y);
  if (tol >= rho) unique = false;
  // This distance is horizontal, at the point's own height. surface_normal multiplies it by the
  // cosine of the wall angle between the end planes to get the distance across the wall.
  distance = rho - radius_at(p.z);
  return {p.x, p.y};
}

}  // namespace kalvorn
