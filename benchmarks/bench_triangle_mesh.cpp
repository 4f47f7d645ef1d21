// Triangle-mesh queries on one thread: build time, memory per triangle, and
// ns per inside test and per signed-distance query for closed tori of 10^5
// and 10^6 triangles, points spread uniformly over the bounding box and near
// the surface. A brute-force pass over every triangle (on a few queries) is
// the reference. Per-query costs should grow like log(n).
//
// Build: cmake -B build/bench -DQUELVOX_NATIVE=ON && cmake --build build/bench
// --target bench_triangle_mesh; run build/bench/benchmarks/bench_triangle_mesh
// [queries per kind, default 10^6].
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_meshes.h"
#include "kalvorn/scene/triangle_mesh.h"

using namespace kalvorn;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// The torus reaches 1.3 in x and y and 0.3 in z; the ranges add a margin of 0.05 on every side.
std::vector<Vec3> uniform_points(std::mt19937& gen, std::size_t count) {
  std::uniform_real_distribution<double> xy(-1.35, 1.35), z(-0.35, 0.35);
  std::vector<Vec3> points(count);
  for (Vec3& p : points) p = {xy(gen), xy(gen), z(gen)};
  return points;
}

// The query is a template parameter so that it can be inlined, without an indirect call per point.
// Its results go into sink, which gives them a use. points must not be empty, as the time is
// divided by its size.
template <class Query>
double ns_per_query(const std::vector<Vec3>& points, Query query, std::size_t& sink) {
  const auto start = Clock::now();
  for (const Vec3& p : points) sink += query(p);
  return 1e9 * seconds_since(start) / static_cast<double>(points.size());
}

// Results for one mesh size. build_s is in seconds; the inside, distance and brute figures are in
// nanoseconds per query.
struct Figures {
  std::size_t triangles;
  double build_s, bytes_per_triangle;
  double inside_uniform, inside_near, distance_uniform, distance_near;
  double brute_distance, brute_inside;
};

// Runs all timings on a torus of 2 nu nv triangles. queries must be at least 50, because the
// brute-force reference takes the first 50 uniform points.
Figures measure(int nu, int nv, std::size_t queries) {
  Figures f{};
  std::vector<Triangle> tris = bench_torus(nu, nv);
  f.triangles = tris.size();
  const auto start = Clock::now();
  TriangleMesh mesh(tris, TransformPair::identity());
  f.build_s = seconds_since(start);
  f.bytes_per_triangle =
      static_cast<double>(mesh.memory_bytes()) / f.triangles;

  // One generator feeds both sets in turn, so a change in queries also changes the points near the
  // surface.
  std::mt19937 gen(1);
  const std::vector<Vec3> uniform = uniform_points(gen, queries);
  const std::vector<Vec3> near = bench_near_surface_points(gen, tris, queries);
  std::size_t sink = 0;
  auto inside = [&](const Vec3& p) { return static_cast<std::size_t>(mesh.contains(p, false, 1e-9)); };
  auto distance = [&](const Vec3& p) {
    double d;
    bool unique;
    mesh.normal_at(p, false, 1e-9, d, unique);
    return static_cast<std::size_t>(d < 0);
  };
  f.inside_uniform = ns_per_query(uniform, inside, sink);
  f.inside_near = ns_per_query(near, inside, sink);
  f.distance_uniform = ns_per_query(uniform, distance, sink);
  f.distance_near = ns_per_query(near, distance, sink);

  // Reference: every triangle per query.
  const std::vector<Vec3> few(uniform.begin(), uniform.begin() + 50);
  f.brute_distance = ns_per_query(
      few,
      [&](const Vec3& p) {
        // Squared distances are compared, which saves a root per triangle. The final test against
        // 1 only turns the result into something to add to sink.
        double best = 1e300;
        for (const Triangle& t : tris) best = std::fmin(best, point_triangle_distance(p, t.c0, t.c1, t.c2).squared_distance);
        return static_cast<std::size_t>(best < 1);
      },
      sink);
  // Counts how often a ray from the point meets the surface. On a closed surface an odd number
  // means inside: 1 or 3 crossings are inside, 0 or 2 outside.
  f.brute_inside = ns_per_query(
      few,
      [&](const Vec3& p) {
        const Vec3 d{0.267261, 0.534522, 0.801784};
        int crossings = 0;
        for (const Triangle& t : tris) {
          const double along = dot(d, t.normal);
          // The ray runs parallel to the triangle's plane, and the divisions below would be by
          // zero.
          if (along == 0) continue;
          const Vec3 w = cross(p - t.c0, d);
          // m1 and m2 are the weights of the hit point along e0 and minus e2, and the hit lies in
          // the triangle when both are at least 0 and their sum is at most 1. This needs normal at
          // its full cross-product length; a unit normal would scale the weights.
          const double m1 = dot(w, t.e2) / along, m2 = dot(w, t.e0) / along;
          const double at = dot(t.c0 - p, t.normal) / along;
          // at is the position along the ray; a negative value is a hit behind the point and is
          // not counted.
          crossings += m1 >= 0 && m2 >= 0 && m1 + m2 <= 1 && at >= 0;
        }
        return static_cast<std::size_t>(crossings % 2);
      },
      sink);
  if (sink == 42) std::printf(" ");  // keeps the queries from being optimised away
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull stops at the first character that is not a digit, so "1e5" means 1 query; write
  // 100000.
  const std::size_t queries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const Figures a = measure(400, 125, queries);   // 10^5 triangles
  const Figures b = measure(1250, 400, queries);  // 10^6 triangles
  std::printf("Triangle mesh, one thread, %zu queries of each kind (torus meshes)\n", queries);
  std::printf("%-38s %14zu %14zu %8s\n", "triangles", a.triangles, b.triangles, "ratio");
  // The ratio is the large mesh over the small one, so a cost that does not depend on size shows
  // 1.
  auto row = [](const char* name, double x, double y) { std::printf("%-38s %14.3f %14.3f %8.2f\n", name, x, y, y / x); };
  row("build time [s]", a.build_s, b.build_s);
  row("memory per triangle [bytes]", a.bytes_per_triangle, b.bytes_per_triangle);
  row("inside test, uniform [ns/query]", a.inside_uniform, b.inside_uniform);
  row("inside test, near surface [ns/query]", a.inside_near, b.inside_near);
  row("signed distance, uniform [ns/query]", a.distance_uniform, b.distance_uniform);
  row("signed distance, near surface [ns/query]", a.distance_near, b.distance_near);
  row("brute-force distance [ns/query]", a.brute_distance, b.brute_distance);
  row("brute-force ray parity [ns/query]", a.brute_inside, b.brute_inside);
  // For 10^5 and 10^6 triangles the two reference ratios are 6 / 5 = 1.20 and 10.0.
  std::printf("log(n) growth would give a ratio of %.2f; linear growth %.1f.\n",
              std::log(static_cast<double>(b.triangles)) / std::log(static_cast<double>(a.triangles)),
              static_cast<double>(b.triangles) / a.triangles);
  // Fixed text, true for the two grids above; it has to change if a grid falls below 50000
  // triangles.
  std::printf("Both meshes have 50000 triangles or more, so the signed distance takes its sign from a ray test.\n");
  return 0;
}
