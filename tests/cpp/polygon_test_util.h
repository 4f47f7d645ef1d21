// Outlines and oracles shared by the polygon, poly-slab and mesh tests,
// written from the geometry rather than from the kernels.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "kalvorn/scene/polygon.h"

namespace kalvorn {
namespace testing_util {

inline const std::vector<Vec2> kUnitSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
inline const std::vector<Vec2> kLShape{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
inline const std::vector<Vec2> kPentagon{{0, 0}, {2, 0}, {2.5, 1.5}, {1, 2.2}, {-0.3, 1}};

// A comb: non-convex, with sharp reflex and convex corners.
inline std::vector<Vec2> comb() {
  std::vector<Vec2> v{{0, 0}, {8, 0}, {8, 3}};
  for (int t = 3; t >= 0; --t) {
    v.push_back({2.0 * t + 1.0, 3});
    v.push_back({2.0 * t + 0.5, 1});
    v.push_back({2.0 * t, 3});
  }
  return v;
}

// Even-odd crossing test, for points off the boundary.
inline bool crossing_oracle(const std::vector<Vec2>& v, const Vec2& p) {
  bool inside = false;
  for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
    if ((v[i].y > p.y) != (v[j].y > p.y) &&
        p.x < (v[j].x - v[i].x) * (p.y - v[i].y) / (v[j].y - v[i].y) + v[i].x) {
      inside = !inside;
    }
  }
  return inside;
}

// Distance from p to the nearest edge, by a scan.
inline double scan_distance(const std::vector<Vec2>& v, const Vec2& p) {
  double best = 1e300;
  for (std::size_t i = 0; i < v.size(); ++i) {
    best = std::min(best, norm(closest_on_segment(p, v[i], v[(i + 1) % v.size()]) - p));
  }
  return best;
}

inline double shoelace(const std::vector<Vec2>& v) {
  double twice = 0.0;
  for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) twice += v[j].x * v[i].y - v[i].x * v[j].y;
  return twice / 2.0;
}

// The counter-clockwise outline whose edge lines are those of v moved
// outward by d: each vertex is where its two moved lines meet.
inline std::vector<Vec2> moved_outline(const std::vector<Vec2>& v, double d) {
  const std::size_t n = v.size();
  std::vector<Vec2> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 a = v[(i + n - 1) % n], b = v[i], c = v[(i + 1) % n];
    const Vec2 u = normalized(b - a), w = normalized(c - b);
    const Vec2 nu{u.y, -u.x}, nw{w.y, -w.x};
    // b + d nu + s u lies on the line b + d nw + r w.
    const double s = cross(d * (nw - nu), w) / cross(u, w);
    out[i] = b + d * nu + s * u;
  }
  return out;
}

}  // namespace testing_util
}  // namespace kalvorn
