// Oracles shared by the triangle-mesh tests.
#pragma once

#include <cmath>
#include <vector>

#include "kalvorn/scene/triangle_mesh.h"

namespace kalvorn {
namespace testing_util {

// Generalised winding number: the signed solid angles of all triangles seen
// from p over 4 pi (van Oosterom and Strackee), about 1 inside a closed
// outward mesh and 0 outside.
inline double winding_number(const std::vector<Triangle>& tris, const Vec3& p) {
  double total = 0.0;
  for (const Triangle& t : tris) {
    const Vec3 a = t.c0 - p, b = t.c1 - p, c = t.c2 - p;
    const double la = norm(a), lb = norm(b), lc = norm(c);
    const double numerator = dot(a, cross(b, c));
    const double denominator = la * lb * lc + dot(a, b) * lc + dot(b, c) * la + dot(c, a) * lb;
    total += 2.0 * std::atan2(numerator, denominator);
  }
  return total / (4.0 * 3.141592653589793);
}

}  // namespace testing_util
}  // namespace kalvorn
