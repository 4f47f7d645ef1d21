// Scene query costs on one thread, as "key value" lines for
// benchmarks/bench_surface.py:
//   edge <edges> <us per query, uniform over the box> <us per query, deep inside>
//   mesh <triangles> <bytes per triangle> <build s> <us per inside test, uniform>
//        <us per signed distance, uniform> <us per signed distance, near the surface>
// Edges: a circle of radius 1 ("deep inside": uniform within radius 0.5).
// Triangles: closed tori of radii 1 and 0.3, points uniform over the
// bounding box, or within 10^-3 of the surface. From 50000 triangles on the
// signed distance takes its sign from a ray test.
//
// Build with -DQUELVOX_NATIVE=ON; run build/<dir>/benchmarks/bench_queries [edge] [mesh].
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "kalvorn/scene/edge_index.h"
#include "bench_meshes.h"
#include "kalvorn/scene/triangle_mesh.h"

using namespace kalvorn;

namespace {

constexpr double kTwoPi = 6.283185307179586;

void bench_edges() {
  for (std::size_t n : {10000u, 100000u, 1000000u}) {
    std::vector<Vec2> circle(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = kTwoPi * static_cast<double>(i) / static_cast<double>(n);
      circle[i] = {std::cos(a), std::sin(a)};
    }
    EdgeDistanceIndex index;
    index.build(circle);
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(-1.1, 1.1), r2(0.0, 0.25), angle(0.0, kTwoPi);
    const std::size_t count = n >= 1000000 ? 20000 : 100000;
    std::vector<Vec2> uniform(count), deep(count);
    for (Vec2& p : uniform) p = {u(gen), u(gen)};
    for (Vec2& p : deep) {
      const double r = std::sqrt(r2(gen)), a = angle(gen);
      p = {r * std::cos(a), r * std::sin(a)};
    }
    double sink = 0.0;
    auto per_query = [&](const std::vector<Vec2>& points) {
      return 1e6 *
             seconds([&] {
               for (const Vec2& p : points) sink += index.nearest(p).distance;
             },
                     2) /
             static_cast<double>(points.size());
    };
    const double t_uniform = per_query(uniform);
    const double t_deep = per_query(deep);
    std::printf("edge %zu %.4f %.4f\n", n, t_uniform, t_deep);
    std::fflush(stdout);
    if (sink == 1.0) std::printf(" ");
  }
}


void bench_meshes() {
  const int grids[3][2] = {{125, 40}, {400, 125}, {1250, 400}};  // 10^4, 10^5, 10^6 triangles
  for (const auto& g : grids) {
    const std::vector<Triangle> tris = bench_torus(g[0], g[1]);
    const double build = seconds([&] { TriangleMesh m(tris, TransformPair::identity()); }, 1);
    const TriangleMesh mesh(tris, TransformPair::identity());
    const double bytes = static_cast<double>(mesh.memory_bytes()) / static_cast<double>(tris.size());

    std::mt19937 gen(1);
    const std::size_t count = tris.size() >= 1000000 ? 20000 : 100000;
    std::uniform_real_distribution<double> xy(-1.35, 1.35), z(-0.35, 0.35);
    std::vector<Vec3> uniform(count);
    for (Vec3& p : uniform) p = {xy(gen), xy(gen), z(gen)};
    const std::vector<Vec3> near = bench_near_surface_points(gen, tris, count);
    std::size_t sink = 0;
    auto per_query = [&](const std::vector<Vec3>& points, bool distance) {
      return 1e6 *
             seconds(
                 [&] {
                   for (const Vec3& p : points) {
                     if (distance) {
                       double d;
                       bool unique;
                       mesh.normal_at(p, false, 1e-9, d, unique);
                       sink += d < 0;
                     } else {
                       sink += mesh.contains(p, false, 1e-9);
                     }
                   }
                 },
                 2) /
             static_cast<double>(points.size());
    };
    const double inside = per_query(uniform, false);
    const double distance = per_query(uniform, true);
    const double distance_near = per_query(near, true);
    std::printf("mesh %zu %.1f %.3f %.4f %.4f %.4f\n", tris.size(), bytes, build, inside, distance, distance_near);
    std::fflush(stdout);
    if (sink == 42) std::printf(" ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int a = 1; a < argc; ++a)
      if (std::strcmp(argv[a], name) == 0) return true;
    return false;
  };
  if (wanted("edge")) bench_edges();
  if (wanted("mesh")) bench_meshes();
  return 0;
}
