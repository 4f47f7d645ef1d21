// Numerical vocabulary shared by the scene model and the sub-pixel engine:
// points, 4x4 transforms (row-vector convention), boxes and the float
// comparison tolerance. Everything here is pure and thread-safe, except that
// uniform_random advances the generator it is handed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

namespace kalvorn {

// The floor of every length comparison, the threshold for zero angles, axis
// alignment and negligible lengths and determinants.
constexpr double kNegligible = 0x1p-23;
// The same floor for the engine's single-precision shares and fractions.
constexpr float kNegligibleF = 0x1p-23f;
// A share above this counts as whole.
constexpr float kAlmostOne = 1.0f - kNegligibleF;  // 0.9999999

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;  // exact: 6.283185307179586

// Wedge and edge angles that agree within 2^-20 are the same angle.
constexpr double kAngleTolerance = 0x1p-20;
// The engine's wedge angles are single precision: pi means no edge.
constexpr float kPiF = 3.14159265358979323846f;
constexpr float kHalfPiF = 1.57079632679489661923f;

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  constexpr double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
};

constexpr Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr Vec3 operator-(const Vec3& a) { return {-a.x, -a.y, -a.z}; }
constexpr Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
constexpr Vec3 operator*(double s, const Vec3& a) { return {a.x * s, a.y * s, a.z * s}; }
constexpr Vec3 operator/(const Vec3& a, double s) { return {a.x / s, a.y / s, a.z / s}; }
constexpr double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
constexpr double norm_squared(const Vec3& a) { return dot(a, a); }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// v / max(|v|, 2^-23): a zero vector stays zero. Every normal of the scene
// model and the engine is normalised this way.
inline Vec3 normalized(const Vec3& v) { return v / std::fmax(norm(v), kNegligible); }

// The unit vector along axis 0, 1 or 2.
inline Vec3 unit_vector(int axis) {
  Vec3 e;
  e[axis] = 1.0;
  return e;
}

// The squared distance from p to the box [lo, hi] (0 inside it).
inline double box_distance_squared(const Vec3& p, const Vec3& lo, const Vec3& hi) {
  double sum = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double gap = std::max({lo[a] - p[a], 0.0, p[a] - hi[a]});
    sum += gap * gap;
  }
  return sum;
}

// 1 for v > 0, -1 for v < 0, 0 otherwise (NaN included).
constexpr double sign_of(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

// Row-major m[row][column]. A point is the row [x y z 1] times the matrix, so
// the translation sits in row 3.
struct Matrix4 {
  double m[4][4] = {};

  static Matrix4 identity();
};

// forward maps a shape's local frame to the global frame, inverse the
// global frame to the local one. Whoever builds a pair keeps them consistent.
struct TransformPair {
  Matrix4 forward;
  Matrix4 inverse;

  static TransformPair identity();
};

struct BoundingBox {
  double xmin = 0.0;
  double ymin = 0.0;
  double zmin = 0.0;
  double xmax = 0.0;
  double ymax = 0.0;
  double zmax = 0.0;

  // min/max by axis index 0..2.
  double lower(int axis) const { return axis == 0 ? xmin : (axis == 1 ? ymin : zmin); }
  double upper(int axis) const { return axis == 0 ? xmax : (axis == 1 ? ymax : zmax); }

  // Lower bounds at the largest double and upper bounds at minus it, so that
  // the first extend sets them; a box nothing extended stays that way.
  static BoundingBox empty();
  // Grows the box to include p (a NaN coordinate leaves it as it was).
  void extend(const Vec3& p);
  void extend(const BoundingBox& other);
};

// The non-finite single-precision values of float_tolerance.
double float_tolerance_nonfinite(double x);

// Comparison tolerance of a length x: max(2^-23, twice the gap from the
// single-precision value of x to the next float above it). NaN in, NaN out
// (also for x whose single-precision value is +infinity). Inline: it sits in
// the inner loops of the ray and box tests.
inline double float_tolerance(double x) {
  const float f = static_cast<float>(x);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) return float_tolerance_nonfinite(x);
  if (magnitude == 0) return kNegligible;  // the gap is the smallest subnormal
  // The next float above: one step up in magnitude when positive, one step
  // toward zero when negative.
  const std::uint32_t next_bits = (bits >> 31) ? bits - 1 : bits + 1;
  float g;
  std::memcpy(&g, &next_bits, sizeof g);
  const float gap = g - f;  // single-precision subtraction on purpose
  return std::fmax(kNegligible, 2.0 * static_cast<double>(gap));
}

// float_tolerance of |v|.
double length_tolerance(const Vec3& v);

// Moves every upper[i] up by its own float_tolerance and every lower[i] down
// by its own.
void widen_by_tolerance(double* lower, double* upper, std::size_t count);

// [x y z 1] m, divided by w unless w is exactly 1.
Vec3 transform_point(const Matrix4& m, const Vec3& p);

// [dx dy dz] times the upper-left 3x3 block: no translation, no w, not
// normalised.
Vec3 transform_direction(const Matrix4& m, const Vec3& d);

// A surface normal through the map whose inverse is `inverse`: [nx ny nz]
// times the transpose of inverse's upper-left 3x3 block, not normalised. A
// plane's normal stays normal to the plane's image under any linear map,
// which a direction does not under a non-uniform scale or a shear; a unit
// normal's image has 1 / (global length of a local unit distance along it).
Vec3 transform_normal(const Matrix4& inverse, const Vec3& n);

// Note the order: the result is the ordinary product b x a, so that in the
// row-vector convention it applies b first, then a.
Matrix4 multiply_matrix(const Matrix4& a, const Matrix4& b);

// Gauss-Jordan with full pivoting. No singularity test: a singular matrix
// gives non-finite entries.
Matrix4 invert_matrix(const Matrix4& m);

// The child's local frame maps through the child's forward, then the
// parent's.
TransformPair compose_transforms(const TransformPair& parent, const TransformPair& child);

TransformPair translation_pair(const Vec3& t);

// Relabels the coordinates so that the global axis becomes the local w (z)
// axis of an extruded shape: axis 0 gives global (w, u, v), axis 1 gives
// (u, w, v), axis 2 and any other value the identity.
TransformPair axis_permutation_pair(int axis);

// Whether the local axis (0..2) stays parallel to the same global axis under
// pair.forward.
bool keeps_axis_aligned(const TransformPair& pair, int axis);

// Componentwise bounds of the eight mapped corners of a local box.
BoundingBox transformed_box_bounds(const Matrix4& m, const BoundingBox& local_box);

struct DominantAxis {
  int axis;      // the axis of the largest component; ties go to the later axis
  bool aligned;  // v is parallel (or antiparallel) to that axis within 5 x 2^-23
};
DominantAxis dominant_axis(const Vec3& v);

// A double in [lo, hi) from two consecutive outputs of gen (53 random bits).
double uniform_random(double lo, double hi, std::mt19937& gen);

}  // namespace kalvorn
