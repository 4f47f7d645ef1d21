// Helpers shared by the scene-model tests.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "kalvorn/scene/math.h"
#include "kalvorn/scene/polygon.h"

namespace kalvorn {
namespace testing_util {

// A random rotation (uniform unit quaternion), uniform scale and translation
// as a transform pair: p -> s p R + t in the row-vector convention.
inline TransformPair random_similarity(std::mt19937& gen, double scale, const Vec3& t) {
  std::normal_distribution<double> n(0.0, 1.0);
  double q[4] = {n(gen), n(gen), n(gen), n(gen)};
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& c : q) c /= len;
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // column-vector rotation matrix; the row-vector form is its transpose
  const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  TransformPair pair;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      pair.forward.m[i][j] = scale * r[j][i];
      pair.inverse.m[j][i] = r[j][i] / scale;
    }
  pair.forward.m[3][0] = t.x;
  pair.forward.m[3][1] = t.y;
  pair.forward.m[3][2] = t.z;
  pair.forward.m[3][3] = 1.0;
  // inverse: (p - t) R^T / s
  const Vec3 back = transform_direction(pair.inverse, t);
  pair.inverse.m[3][0] = -back.x;
  pair.inverse.m[3][1] = -back.y;
  pair.inverse.m[3][2] = -back.z;
  pair.inverse.m[3][3] = 1.0;
  return pair;
}

inline TransformPair scaling_pair(double s) {
  TransformPair p = TransformPair::identity();
  for (int i = 0; i < 3; ++i) {
    p.forward.m[i][i] = s;
    p.inverse.m[i][i] = 1.0 / s;
  }
  return p;
}

inline Vec3 random_point(std::mt19937& gen, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  const double x = u(gen), y = u(gen), z = u(gen);
  return {x, y, z};
}

// A regular n-gon of the given radius about (cx, cy), counter-clockwise.
inline std::vector<Vec2> regular_outline(int n, double radius, double cx, double cy) {
  std::vector<Vec2> v;
  for (int i = 0; i < n; ++i) {
    v.push_back({cx + radius * std::cos(2 * M_PI * i / n), cy + radius * std::sin(2 * M_PI * i / n)});
  }
  return v;
}

// Scale (1.3, 0.8, 1.1), turn by 0.4 rad about z, then move to centre.
inline TransformPair stretched_turn(const Vec3& centre) {
  const double c = std::cos(0.4), s = std::sin(0.4);
  Matrix4 m = Matrix4::identity();
  m.m[0][0] = 1.3 * c;
  m.m[0][1] = 1.3 * s;
  m.m[1][0] = -0.8 * s;
  m.m[1][1] = 0.8 * c;
  m.m[2][2] = 1.1;
  m.m[3][0] = centre.x;
  m.m[3][1] = centre.y;
  m.m[3][2] = centre.z;
  return {m, invert_matrix(m)};
}

}  // namespace testing_util
}  // namespace kalvorn
