// Poly-slab timings, single thread, for outlines of 10^4 and 10^5 edges (a
// circle and a non-convex spiral), side by side: indexed inside and distance
// queries against the plain edge-by-edge scans (which must agree), the
// preparation of a sliced plane, and the conversion of a sloped slab to a
// triangle mesh.
//
// Build with -DQUELVOX_NATIVE=ON, then run build/<dir>/benchmarks/bench_polyslab.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/edge_index.h"
#include "kalvorn/scene/polyslab_mesh.h"

using namespace kalvorn;

namespace {

// The angle i / n stops short of a full turn, so the first vertex is not repeated at the end: n
// vertices stand for n edges. With n = 4 and radius 10 the points are, up to rounding, (10, 0),
// (0, 10), (-10, 0) and (0, -10).
std::vector<Vec2> circle(std::size_t n, double radius) {
  std::vector<Vec2> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
    v[i] = {radius * std::cos(a), radius * std::sin(a)};
  }
  return v;
}

// A spiral arm of three turns walked out and back, 0.6 wide: non-convex,
// with edges of very different lengths.
std::vector<Vec2> spiral(std::size_t n) {
  std::vector<Vec2> v;
  v.reserve(n);
  // An odd n yields n - 1 vertices, since both sides get the same rounded-down half.
  const std::size_t half = n / 2;
  for (int side = 0; side < 2; ++side) {
    for (std::size_t k = 0; k < half; ++k) {
      // The second side runs backwards from the outer end, so the two sides join into one loop.
      // Walked forwards, it would jump from the outer end back to the centre and cut across the
      // arm.
      const std::size_t i = side == 0 ? k : half - 1 - k;
      const double t = 6.0 * kPi * static_cast<double>(i) / static_cast<double>(half);
      // The radius grows by 2 pi, about 6.28, per turn, far more than the 0.6 between the two
      // sides, so neighbouring turns never touch. The inner ends have radii 1.0 and 1.6.
      const double r = (side == 0 ? 1.0 : 1.6) + t;
      v.push_back({r * std::cos(t), r * std::sin(t)});
    }
  }
  return v;
}

// All points share one z, because a sloped slab is queried on the single plane prepared for it.
// The fixed seed repeats the same points in every run.
std::vector<Vec3> query_points(const BoundingBox& box, std::size_t count, double z, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> x(box.xmin, box.xmax), y(box.ymin, box.ymax);
  std::vector<Vec3> p(count);
  for (Vec3& q : p) q = {x(gen), y(gen), z};
  return p;
}

struct Row {
  std::string label;
  std::string unit;
  double value[2];
};

// One table per shape, filled a column at a time. A later column overwrites the label and unit of
// the row, so both calls of measure must put the same rows in the same order.
struct Figures {
  std::vector<Row> rows;
  void set(std::size_t line, int column, const std::string& label, const std::string& unit, double v) {
    if (rows.size() <= line) rows.resize(line + 1);
    rows[line].label = label;
    rows[line].unit = unit;
    rows[line].value[column] = v;
  }
};

// Fills one column of f. The row number is just the count of put calls so far, so a put skipped
// for one outline size would shift all later rows. mismatches is added to, not reset, and so
// gathers the disagreements of every shape and size.
void measure(const std::string& shape, const std::vector<Vec2>& outline, int column, Figures& f, int& mismatches) {
  const double tol = 1e-9;
  std::size_t line = 0;
  auto put = [&](const std::string& label, const std::string& unit, double v) {
    f.set(line++, column, shape + ": " + label, unit, v);
  };

  PolySlab slab(outline, {}, 1.0, 0.0, TransformPair::identity());
  // The timed slab is a throwaway, so its destruction is in the figure too; the slab built above
  // serves the queries.
  put("build (polygon and index)", "ms", 1e3 * seconds([&] { PolySlab s(outline, {}, 1.0, 0.0, TransformPair::identity()); }));

  const std::vector<Vec3> points = query_points(slab.cached_bounding_box(), 200000, 0.5, 1);
  std::size_t inside = 0;
  const double t_inside = seconds([&] {
    // The body runs three times by default, so the count starts again at zero in each pass.
    inside = 0;
    for (const Vec3& p : points) inside += slab.contains(p, false, tol);
  });
  put("inside, indexed", "us", 1e6 * t_inside / points.size());
  double sum = 0.0;
  const double t_distance = seconds([&] {
    sum = 0.0;
    for (const Vec3& p : points) {
      double d = 0.0;
      bool unique = true;
      slab.normal_at(p, false, tol, d, unique);
      sum += d;
    }
  });
  put("distance and normal, indexed", "us", 1e6 * t_distance / points.size());

  // The plain scans over every edge, on a subset; they must agree.
  const std::size_t scan_count = outline.size() > 20000 ? 300 : 3000;
  const Polygon2D& polygon = slab.polygon();
  // A single run, because the body also counts mismatches: three repeats would count each
  // disagreement three times. The time covers the scan together with the indexed call it is
  // compared with.
  const double t_scan_inside = seconds(
      [&] {
        // The scan takes the first scan_count of the 200000 points. Either way it visits about 3 *
        // 10^7 edges: 3000 points by 10^4 edges, or 300 points by 10^5.
        for (std::size_t k = 0; k < scan_count; ++k) {
          const Vec3& p = points[k];
          mismatches += polygon.contains_point({p.x, p.y}, tol) != slab.contains(p, false, tol);
        }
      },
      1);
  put("inside, scan of all edges", "us", 1e6 * t_scan_inside / scan_count);
  const double t_scan_distance = seconds(
      [&] {
        for (std::size_t k = 0; k < scan_count; ++k) {
          const Vec2 q{points[k].x, points[k].y};
          double ds = 0.0, di = 0.0;
          bool us = true, ui = true;
          polygon.boundary_distance(q, tol, ds, us);
          polygon.indexed_distance(q, *slab.edge_index(), tol, di, ui);
          // The distances are compared exactly, without a tolerance, so the index has to reproduce
          // the scan to the last bit. The uniqueness flags are not compared.
          mismatches += ds != di;
        }
      },
      1);
  put("distance, scan of all edges", "us", 1e6 * t_scan_distance / scan_count);

  // A non-convex sloped slab re-slices per plane.
  SlopedPolySlab sloped(outline, 1.0, 0.0, 0.05, TransformPair::identity());
  const int planes = 20;
  const double t_prepare = seconds([&] {
    // The planes run from z = -0.45 to 0.405 in steps of 0.045, so no call asks for the same plane
    // as the one before it.
    for (int k = 0; k < planes; ++k) sloped.prepare_slice_at({0.0, 0.0, -0.45 + 0.9 * k / planes});
  });
  put(sloped.uses_slices() ? "prepare_slice_at (sliced)" : "prepare_slice_at (convex: none)", "ms",
      1e3 * t_prepare / planes);
  // The timing loop left the slab prepared at its last plane, z = 0.405. It must be prepared again
  // at 0.25, the z of the points below, before they are queried.
  sloped.prepare_slice_at({0.0, 0.0, 0.25});
  const std::vector<Vec3> plane_points = query_points(sloped.cached_bounding_box(), 200000, 0.25, 2);
  const double t_sloped = seconds([&] {
    for (const Vec3& p : plane_points) inside += sloped.contains(p, false, tol);
  });
  put("sloped inside, prepared plane", "us", 1e6 * t_sloped / plane_points.size());

  std::vector<Triangle> triangles;
  // The result goes to the outer vector, since the triangle count and the tree build below both
  // use it.
  const double t_mesh = seconds([&] { triangles = polyslab_to_mesh(outline, 1e-3, 0.0, 0.1); }, 1);
  put("polyslab_to_mesh", "ms", 1e3 * t_mesh);
  put("  triangles", "", static_cast<double>(triangles.size()));
  const double t_tree = seconds([&] { TriangleMesh mesh(triangles, TransformPair::identity()); }, 1);
  put("  TriangleMesh from them", "ms", 1e3 * t_tree);

  if (sum == 12345.0 || inside == 1) std::printf(" ");  // keeps the work observable
}

// The nearest-edge query alone, on circles of 10^4 to 10^6 edges: points
// deep inside (uniform over the disc of half the radius) and uniform over
// the bounding box.
void index_queries() {
  std::printf("%-48s %14s %14s %14s\n", "edge index nearest, circle", "10^4 edges", "10^5 edges", "10^6 edges");
  double deep[3], uniform[3], build[3];
  for (int c = 0; c < 3; ++c) {
    // The generator below is seeded anew for each size, so all three circles answer the same
    // points and the columns differ only through the number of edges.
    const std::size_t n = c == 0 ? 10000 : (c == 1 ? 100000 : 1000000);
    const std::vector<Vec2> outline = circle(n, 10.0);
    EdgeDistanceIndex index;
    build[c] = 1e3 * seconds([&] { index.build(outline); }, 1);
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Vec2> inside, anywhere;
    // Points are drawn in the square of half side 5 and kept only inside the disc, which makes
    // them uniform over it. About pi / 4 of the draws pass, so 200000 points take some 255000
    // draws.
    while (inside.size() < 200000) {
      const Vec2 q{5.0 * unit(gen), 5.0 * unit(gen)};
      if (norm(q) <= 5.0) inside.push_back(q);
    }
    for (int k = 0; k < 200000; ++k) anywhere.push_back({10.0 * unit(gen), 10.0 * unit(gen)});
    double sum = 0.0;
    // sum runs on over all repeats; it only gives the queries a visible result.
    deep[c] = 1e6 * seconds([&] { for (const Vec2& q : inside) sum += index.nearest(q).distance; }) / inside.size();
    uniform[c] = 1e6 * seconds([&] { for (const Vec2& q : anywhere) sum += index.nearest(q).distance; }) /
                 anywhere.size();
    if (sum == 12345.0) std::printf(" ");
  }
  std::printf("%-48s %11.3f ms %11.3f ms %11.3f ms\n", "build", build[0], build[1], build[2]);
  std::printf("%-48s %11.3f us %11.3f us %11.3f us\n", "deep inside (r < R/2)", deep[0], deep[1], deep[2]);
  std::printf("%-48s %11.3f us %11.3f us %11.3f us\n\n", "uniform over the box", uniform[0], uniform[1], uniform[2]);
}

}  // namespace

// The argument "index" stops after the first table. Otherwise the exit code is 1 as soon as one
// indexed answer differs from its scan, so a script can use the run as a check.
int main(int argc, char** argv) {
  index_queries();
  if (argc > 1 && std::string(argv[1]) == "index") return 0;
  const std::size_t sizes[2] = {10000, 100000};
  int mismatches = 0;
  for (int shape = 0; shape < 2; ++shape) {
    // A fresh table for each shape, printed only after both sizes have filled their columns.
    Figures f;
    for (int c = 0; c < 2; ++c) {
      const std::vector<Vec2> outline = shape == 0 ? circle(sizes[c], 10.0) : spiral(sizes[c]);
      measure(shape == 0 ? "circle" : "spiral", outline, c, f, mismatches);
    }
    std::printf("%-48s %14s %14s\n", "", "10^4 edges", "10^5 edges");
    for (const Row& r : f.rows) {
      std::printf("%-48s %11.3f %-2s %11.3f %-2s\n", r.label.c_str(), r.value[0], r.unit.c_str(), r.value[1],
                  r.unit.c_str());
    }
    std::printf("\n");
  }
  std::printf("indexed and scanned answers differ at %d points\n", mismatches);
  return mismatches == 0 ? 0 : 1;
}
