/*
 * Implements the transform, box and tolerance arithmetic on plain values, with no state kept
 * between calls. Points are row vectors, so the left factor of a matrix product acts first, and
 * the transform builders fill forward and inverse together instead of inverting numerically. Box
 * bounds are gathered by starting from the empty box and extending it point by point.
 */
#include "kalvorn/scene/math.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace kalvorn {

Matrix4 Matrix4::identity() {
  Matrix4 r;
  for (int i = 0; i < 4; ++i) r.m[i][i] = 1.0;
  return r;
}

TransformPair TransformPair::identity() { return {Matrix4::identity(), Matrix4::identity()}; }

// Handles what the inline float_tolerance passes on. For +infinity the next float is +infinity
// again and the gap is infinity minus infinity, a NaN; for -infinity the next float is the lowest
// finite one, so the result is +infinity.
double float_tolerance_nonfinite(double x) {
  const float f = static_cast<float>(x);
  const float g = std::nextafter(f, std::numeric_limits<float>::infinity());
  const float gap = g - f;  // single-precision subtraction on purpose
  const double d = static_cast<double>(gap);
  // std::max(2^-23, NaN) would hide the NaN.
  if (std::isnan(d)) return d;
  return std::fmax(kNegligible, 2.0 * d);
}

double length_tolerance(const Vec3& v) { return float_tolerance(norm(v)); }

// Each bound gets a tolerance of its own size: an upper bound of 1 moves by 2^-22, one of 8 by
// 2^-19, and one of 0 by the floor of 2^-23.
void widen_by_tolerance(double* lower, double* upper, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    upper[i] += float_tolerance(upper[i]);
    lower[i] -= float_tolerance(lower[i]);
  }
}

Vec3 transform_point(const Matrix4& m, const Vec3& p) {
  const auto& a = m.m;
  Vec3 r{p.x * a[0][0] + p.y * a[1][0] + p.z * a[2][0] + a[3][0],
         p.x * a[0][1] + p.y * a[1][1] + p.z * a[2][1] + a[3][1],
         p.x * a[0][2] + p.y * a[1][2] + p.z * a[2][2] + a[3][2]};
  const double w = p.x * a[0][3] + p.y * a[1][3] + p.z * a[2][3] + a[3][3];
  // Written as a negated equality so that a NaN w also divides and shows up in the result. Affine
  // maps have w = 1 and skip the division, which keeps their coordinates unrounded by it.
  if (!(w == 1.0)) r = r / w;
  return r;
}

Vec3 transform_direction(const Matrix4& m, const Vec3& d) {
  const auto& a = m.m;
  return {d.x * a[0][0] + d.y * a[1][0] + d.z * a[2][0],
          d.x * a[0][1] + d.y * a[1][1] + d.z * a[2][1],
          d.x * a[0][2] + d.y * a[1][2] + d.z * a[2][2]};
}

Vec3 transform_normal(const Matrix4& inverse, const Vec3& n) {
  const auto& a = inverse.m;
  return {n.x * a[0][0] + n.y * a[0][1] + n.z * a[0][2],
          n.x * a[1][0] + n.y * a[1][1] + n.z * a[1][2],
          n.x * a[2][0] + n.y * a[2][1] + n.z * a[2][2]};
}

Matrix4 multiply_matrix(const Matrix4& a, const Matrix4& b) {
  Matrix4 r;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) {
      double s = 0.0;
      for (int j = 0; j < 4; ++j) s += b.m[i][j] * a.m[j][k];
      r.m[i][k] = s;
    }
  return r;
}

// Inverts in place: each step picks the largest entry outside the rows and columns already used,
// swaps it onto the diagonal and eliminates its column. Full pivoting keeps the divisors as large
// as possible, and the recorded swaps are undone at the end.
Matrix4 invert_matrix(const Matrix4& m) {
  Matrix4 r = m;
  auto& a = r.m;
  bool used[4] = {false, false, false, false};
  int pivot_row[4] = {0, 0, 0, 0};
  int pivot_col[4] = {0, 0, 0, 0};
  for (int step = 0; step < 4; ++step) {
    int row = -1;
    int col = -1;
    double largest = -1.0;
    for (int j = 0; j < 4; ++j) {
      if (used[j]) continue;
      for (int k = 0; k < 4; ++k) {
        if (used[k]) continue;
        if (row < 0) {  // any unused entry, so a NaN matrix still picks one
          row = j;
          col = k;
        }
        if (std::fabs(a[j][k]) > largest) {
          largest = std::fabs(a[j][k]);
          row = j;
          col = k;
        }
      }
    }
    used[col] = true;
    if (row != col)
      for (int l = 0; l < 4; ++l) std::swap(a[row][l], a[col][l]);
    pivot_row[step] = row;
    pivot_col[step] = col;
    const double inv = 1.0 / a[col][col];
    // The pivot's slot is set to 1 before the row is scaled, so it ends up holding 1/pivot, the
    // entry of the inverse. The zero written before each elimination below plays the same part.
    a[col][col] = 1.0;
    for (int l = 0; l < 4; ++l) a[col][l] *= inv;
    for (int other = 0; other < 4; ++other) {
      if (other == col) continue;
      const double factor = a[other][col];
      a[other][col] = 0.0;
      for (int l = 0; l < 4; ++l) a[other][l] -= a[col][l] * factor;
    }
  }
  // Row swaps on the input become column swaps on the inverse, and they must be undone last to
  // first because later swaps act on the result of earlier ones.
  for (int step = 3; step >= 0; --step) {
    if (pivot_row[step] == pivot_col[step]) continue;
    for (int k = 0; k < 4; ++k) std::swap(a[k][pivot_row[step]], a[k][pivot_col[step]]);
  }
  return r;
}

TransformPair compose_transforms(const TransformPair& parent, const TransformPair& child) {
  // multiply_matrix(a, b) is b x a.
  return {multiply_matrix(parent.forward, child.forward), multiply_matrix(child.inverse, parent.inverse)};
}

TransformPair translation_pair(const Vec3& t) {
  TransformPair p = TransformPair::identity();
  p.forward.m[3][0] = t.x;
  p.forward.m[3][1] = t.y;
  p.forward.m[3][2] = t.z;
  p.inverse.m[3][0] = -t.x;
  p.inverse.m[3][1] = -t.y;
  p.inverse.m[3][2] = -t.z;
  return p;
}

// For axis 0 the local point (1, 2, 3) maps to global (3, 1, 2), a rotation. Axis 1 gives (1, 3,
// 2), which swaps two axes and so reverses handedness.
TransformPair axis_permutation_pair(int axis) {
  TransformPair p = TransformPair::identity();
  if (axis == 0) {
    // local (u, v, w) -> global (w, u, v)
    Matrix4 f;
    f.m[0][1] = 1.0;  // u -> y
    f.m[1][2] = 1.0;  // v -> z
    f.m[2][0] = 1.0;  // w -> x
    f.m[3][3] = 1.0;
    Matrix4 inv;
    inv.m[1][0] = 1.0;  // y -> u
    inv.m[2][1] = 1.0;  // z -> v
    inv.m[0][2] = 1.0;  // x -> w
    inv.m[3][3] = 1.0;
    p.forward = f;
    p.inverse = inv;
  } else if (axis == 1) {
    // local (u, v, w) -> global (u, w, v); its own inverse
    Matrix4 f;
    f.m[0][0] = 1.0;
    f.m[1][2] = 1.0;
    f.m[2][1] = 1.0;
    f.m[3][3] = 1.0;
    p.forward = f;
    p.inverse = f;
  }
  return p;
}

bool keeps_axis_aligned(const TransformPair& pair, int axis) {
  // This row is the image of the local unit vector. Its own component isn't looked at, so a
  // reversed axis still counts as parallel, and the threshold is absolute, not relative to the
  // row's length.
  const auto& row = pair.forward.m[axis];
  return std::fabs(row[(axis + 1) % 3]) < kNegligible && std::fabs(row[(axis + 2) % 3]) < kNegligible;
}

BoundingBox BoundingBox::empty() {
  constexpr double big = std::numeric_limits<double>::max();
  return {big, big, big, -big, -big, -big};
}

void BoundingBox::extend(const Vec3& p) {
  xmin = std::fmin(xmin, p.x);
  ymin = std::fmin(ymin, p.y);
  zmin = std::fmin(zmin, p.z);
  xmax = std::fmax(xmax, p.x);
  ymax = std::fmax(ymax, p.y);
  zmax = std::fmax(zmax, p.z);
}

void BoundingBox::extend(const BoundingBox& other) {
  xmin = std::fmin(xmin, other.xmin);
  ymin = std::fmin(ymin, other.ymin);
  zmin = std::fmin(zmin, other.zmin);
  xmax = std::fmax(xmax, other.xmax);
  ymax = std::fmax(ymax, other.ymax);
  zmax = std::fmax(zmax, other.zmax);
}

BoundingBox transformed_box_bounds(const Matrix4& m, const BoundingBox& b) {
  BoundingBox r = BoundingBox::empty();
  for (int corner = 0; corner < 8; ++corner) {
    // The bits of corner choose the side per axis: corner 5 (binary 101) is xmax, ymin, zmax.
    const Vec3 p{(corner & 1) ? b.xmax : b.xmin, (corner & 2) ? b.ymax : b.ymin, (corner & 4) ? b.zmax : b.zmin};
    r.extend(transform_point(m, p));
  }
  return r;
}

DominantAxis dominant_axis(const Vec3& v) {
  const Vec3 n = v / std::fmax(kNegligible, norm(v));
  // A zero vector stays zero here and comes out as axis 2, not aligned. The aligned test is on the
  // cosine, so 5 x 2^-23 (about 6e-7) admits a tilt of roughly 0.0011 radians.
  const double a = std::fabs(n.x);
  const double b = std::fabs(n.y);
  const double c = std::fabs(n.z);
  int axis;
  double magnitude;
  if (a > b) {
    axis = a > c ? 0 : 2;
    magnitude = a > c ? a : c;
  } else {
    axis = b > c ? 1 : 2;
    magnitude = b > c ? b : c;
  }
  // The magnitude, not the signed component: directions along -x, -y, -z
  // are axis-parallel too.
  return {axis, std::fabs(magnitude - 1.0) < 5.0 * kNegligible};
}

double uniform_random(double lo, double hi, std::mt19937& gen) {
  // Separate statements fix which output is d1; inside one expression the order of the two calls
  // would be unspecified. All 32 bits of d2 land above the top 21 bits of d1, so k stays below
  // 2^53 and converts to double exactly.
  const std::uint64_t d1 = gen();
  const std::uint64_t d2 = gen();
  const std::uint64_t k = (d2 << 21) + (d1 >> 11);
  const double u = static_cast<double>(k) * 0x1p-53;
  return lo + (hi - lo) * u;
}

}  // namespace kalvorn
