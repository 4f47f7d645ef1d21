// Test meshes shared by the mesh benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "kalvorn/scene/triangle_mesh.h"

// Torus of radii 1 and 0.3 on an nu x nv grid: 2 nu nv outward triangles.
inline std::vector<kalvorn::Triangle> bench_torus(int nu, int nv) {
  using kalvorn::Vec3;
  const double big = 1.0, small = 0.3, two_pi = 6.283185307179586;
  auto at = [&](int i, int j) {
    const double u = two_pi * (i % nu) / nu, v = two_pi * (j % nv) / nv;
    return Vec3{(big + small * std::cos(v)) * std::cos(u), (big + small * std::cos(v)) * std::sin(u),
                small * std::sin(v)};
  };
  std::vector<kalvorn::Triangle> tris;
  tris.reserve(2 * static_cast<std::size_t>(nu) * nv);
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      const Vec3 a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      tris.emplace_back(a, b, c);
      tris.emplace_back(a, c, d);
    }
  return tris;
}

// Points within 1e-3 of the surface: a uniform spot on a random triangle,
// moved along its normal.
inline std::vector<kalvorn::Vec3> bench_near_surface_points(std::mt19937& gen,
                                                          const std::vector<kalvorn::Triangle>& tris,
                                                          std::size_t count) {
  std::uniform_int_distribution<std::size_t> pick(0, tris.size() - 1);
  std::uniform_real_distribution<double> u(0, 1), offset(-1e-3, 1e-3);
  std::vector<kalvorn::Vec3> points(count);
  for (kalvorn::Vec3& p : points) {
    const kalvorn::Triangle& t = tris[pick(gen)];
    double a = u(gen), b = u(gen);
    if (a + b > 1) {
      a = 1 - a;
      b = 1 - b;
    }
    p = t.c0 + a * t.e0 - b * t.e2 + offset(gen) * t.unit_normal;
  }
  return points;
}
