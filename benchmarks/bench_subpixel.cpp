// Sub-pixel engine timings, single thread, printed as "key value" lines for
// benchmarks/bench_subpixel.py, which runs this program and compares it
// against numpy references:
//   paint <shape> <n> <seconds> <doubled points> <visited points> <bytes> <painted points>
//   write <n> <frequencies> <seconds> <bytes>
//   kernel <shape> <mode> <microseconds per component> <contains per component> <normals per component>
//          <components> <mean share>
//
// Build with -DQUELVOX_NATIVE=ON; run build/<dir>/benchmarks/bench_subpixel [paint] [write] [kernel].
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/geometry_parser.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/scene/triangle_mesh.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/hdf5_files.h"
#include "kalvorn/subpixel/low_memory.h"
#include "kalvorn/subpixel/stencil_kernels.h"
#include "kalvorn/subpixel/structure_grid.h"
#include "kalvorn/subpixel/tensor_averaging.h"

using namespace kalvorn;
using nlohmann::json;

namespace {

// Keeps the shortest run, since other load on the machine can only lengthen one. repeat must be at
// least 1, or the result is the starting value 1e300.
double seconds(const std::function<void()>& run, int repeat) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

// Vertices around (0.5, 0.5), the middle of the unit square, as [x, y] pairs; the first is not
// repeated at the end.
json polygon(double radius, int sides) {
  json v = json::array();
  for (int i = 0; i < sides; ++i) {
    const double a = 2 * kPi * i / sides;
    v.push_back({0.5 + radius * std::cos(a), 0.5 + radius * std::sin(a)});
  }
  return v;
}

// A UV sphere of about `triangles` triangles.
std::shared_ptr<Geometry> mesh_sphere(Vec3 c, double r, int triangles) {
  // For 100000 triangles this gives 223 rings and 224 segments. The two pole rings hold one
  // triangle per segment instead of two, so the mesh has 2 * 224 * 222 = 99456. A request below 2
  // would give 0 rings, and the next line divides by that.
  const int rings = static_cast<int>(std::sqrt(triangles / 2.0));
  const int segments = triangles / (2 * rings);
  auto at = [&](int i, int j) {
    const double t = kPi * i / rings, p = 2 * kPi * j / segments;
    return Vec3{c.x + r * std::sin(t) * std::cos(p), c.y + r * std::sin(t) * std::sin(p), c.z + r * std::cos(t)};
  };
  std::vector<Triangle> list;
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      const Vec3 a = at(i, j), b = at(i + 1, j), cc = at(i + 1, j + 1), d = at(i, j + 1);
      // In the first ring a and d are both the upper pole, and in the last ring b and cc are both
      // the lower one. The triangle that would have no area is left out there. The order a, b, d
      // turns the normals outwards.
      if (i > 0) list.emplace_back(a, b, d);
      if (i + 1 < rings) list.emplace_back(b, cc, d);
    }
  }
  return std::make_shared<TriangleMesh>(std::move(list), TransformPair::identity());
}

// The name is printed as a field of the output lines, so it must stay free of spaces.
struct Shape {
  const char* name;
  std::shared_ptr<Geometry> geometry;
};

// Every shape fits in the unit cube. The ring is a 64-sided prism of radius 0.4 with one of radius
// 0.25 cut out of it, leaving a wall of 0.15. Each call builds the shapes anew, the large mesh
// included.
std::vector<Shape> shapes() {
  const json sphere = {{"type", "Sphere"}, {"x_cent", 0.5}, {"y_cent", 0.5}, {"z_cent", 0.5}, {"radius", 0.35}};
  const json outer = {{"type", "PolySlab"}, {"z_cent", 0.5}, {"z_size", 0.3}, {"vertices", polygon(0.4, 64)}};
  const json inner = {{"type", "PolySlab"}, {"z_cent", 0.5}, {"z_size", 0.3}, {"vertices", polygon(0.25, 64)}};
  const json ring = {{"type", "ClipOperation"}, {"operation", "difference"}, {"operand_a", outer}, {"operand_b", inner}};
  return {{"sphere", parse_geometry(sphere, TransformPair::identity())},
          {"ring", parse_geometry(ring, TransformPair::identity())},
          {"mesh", mesh_sphere({0.5, 0.5, 0.5}, 0.35, 100000)}};
}

// n cells need n + 1 lines from 0 to 1. Each is divided in double and rounded once to float, so no
// error builds up along the axis and the last line is exactly 1.
std::vector<float> lines(int n) {
  std::vector<float> v(n + 1);
  for (int h = 0; h <= n; ++h) v[h] = static_cast<float>(static_cast<double>(h) / n);
  return v;
}

void bench_paint() {
  for (const Shape& shape : shapes()) {
    for (int n : {100, 200}) {
      const Grid grid(n, n, n, lines(n), lines(n), lines(n));
      SimulationSpec spec;
      for (int a = 0; a < 3; ++a) {
        // Bounds are stored as low and high pairs, axis by axis.
        spec.bounds[2 * a] = 0.0;
        spec.bounds[2 * a + 1] = 1.0;
        spec.periods[a] = 1.0;
      }
      spec.domain_tolerance = float_tolerance(1.0);
      spec.structures = {std::make_shared<Structure>(shape.geometry, 0, shape.name)};
      const std::int64_t threads = 1;
      StructureGrid sg;
      // sg lives outside the timed body because its extent and cells are read afterwards. The
      // finer grid has eight times the cells and is run only once.
      const double t = seconds([&] { sg.build({0, n, 0, n, 0, n}, grid, spec.structures, threads, spec, PAINT_ALL); },
                               n == 100 ? 3 : 1);
      // Two points per axis make 8 per cell, so an extent of 100 cells on each axis gives 8
      // million. Doubles keep the product from overflowing.
      const double visited = 8.0 * static_cast<double>(sg.extent()[1] - sg.extent()[0]) *
                             static_cast<double>(sg.extent()[3] - sg.extent()[2]) *
                             static_cast<double>(sg.extent()[5] - sg.extent()[4]);
      // The only structure has index 0, so the entries equal to 0 are the points it owns.
      const long painted = std::count(sg.cells().begin(), sg.cells().end(), 0);
      std::printf("paint %s %d %.6f %zu %.0f %zu %ld\n", shape.name, n, t, sg.cells().size(), visited,
                  sg.cells().size() * sizeof(std::int32_t), painted);
      std::fflush(stdout);
    }
  }
}

void bench_write(const char* directory) {
  const int n = 200, frequencies = 4;
  SimulationSpec spec;
  std::vector<float> freqs(frequencies, 1e14f);
  std::vector<FrequencyBlock> blocks;
  const std::array<std::int64_t, 6> range{0, n, 0, n, 0, n};
  TensorAveragingJob job(freqs, blocks, range, spec, false);
  std::vector<Subdomain> subdomains(1);
  subdomains[0].name = "sub";
  subdomains[0].span = {0, n, 0, n, 0, n};
  subdomains[0].freqs = freqs;
  const std::string target = std::string(directory) + "/bench_write.h5";
  // The order matters: both fields go into the open group, the group is closed, and only then is
  // the file committed. output is destroyed inside the body, so closing the file is timed as well.
  const double t = seconds(
      [&] {
        OutputFile output(target);
        const hid_t group = create_output_group(output.id(), "sub");
        write_subdomain_field(group, subdomains, "eps", blocks, 0);
        write_subdomain_field(group, subdomains, "mu", blocks, 0);
        close_output_group(group);
        output.commit();
      },
      1);
  // Computed, not read from the file: 2 * 4 * 200^3 * 72 = 4.608 * 10^9. The leading 2.0 makes the
  // product a double; it would not fit in a 32-bit int.
  const double bytes = 2.0 * frequencies * n * n * n * 9 * 8;
  std::printf("write %d %d %.6f %.0f\n", n, frequencies, t, bytes);
  std::printf("memory cell_tensors %zu %g\n", sizeof(CellTensors), kCellTensorsBytes);
  std::remove(target.c_str());
}

// Forwards to a real shape and counts the queries the kernels make.
class Counting : public Geometry {
 public:
  // The base is built before inner_, so its arguments have to come from the parameter. Axis, slice
  // axis and distance cost are copied from the real shape, so code that chooses its path by them
  // treats the wrapper alike.
  explicit Counting(std::shared_ptr<Geometry> inner)
      : Geometry(TransformPair::identity(), false, inner->axis(), inner->slice_axis(),
                 inner->cheap_distance() ? DistanceCost::kCheap : DistanceCost::kCostly),
        inner_(inner) {}
  BoundingBox bounding_box() const override { return inner_->cached_bounding_box(); }
  bool inside(const Vec3& p, bool ignore_slice, double tol) const override {
    ++contains_calls;
    return inner_->contains(p, ignore_slice, tol);
  }
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tol, double& d, bool& unique) const override {
    ++normal_calls;
    return inner_->normal_at(p, in_plane, tol, d, unique);
  }
  // Mutable because the overrides that count are const. The counters are plain integers, which
  // suits a single thread only.
  mutable long contains_calls = 0, normal_calls = 0;

 private:
  std::shared_ptr<Geometry> inner_;
};

void bench_kernels() {
  const int n = 100;
  const Grid grid(n, n, n, lines(n), lines(n), lines(n));
  for (const Shape& shape : shapes()) {
    // The kernels get the counting wrapper, while the stencils below are chosen with the bare
    // shape, so that choice adds nothing to the counts.
    auto counting = std::make_shared<Counting>(shape.geometry);
    SimulationSpec spec;
    spec.structures = {std::make_shared<Structure>(counting, 0, shape.name)};
    // Ex stencils of every cell whose stencil the surface cuts.
    std::vector<std::array<Vec3, 11>> stencils;
    std::vector<std::array<std::int32_t, 11>> owners;
    const double h = 1.0 / n;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        for (int k = 0; k < n; ++k) {
          const Vec3 c{(i + 0.5) * h, j * h, k * h};
          // Point 0 is the centre, 1 and 2 lie half a cell either way along x, and 3 to 6 are the
          // corners of the y-z square in cyclic order.
          std::array<Vec3, 11> p{c, c - Vec3{h / 2, 0, 0}, c + Vec3{h / 2, 0, 0}, c + Vec3{0, -h / 2, -h / 2},
                                 c + Vec3{0, h / 2, -h / 2}, c + Vec3{0, h / 2, h / 2}, c + Vec3{0, -h / 2, h / 2}};
          // Points 7 to 10 are the middles of the sides, which relies on the corners being in
          // cyclic order; the modulo closes the square by pairing 6 with 3. Point 7 lies between 3
          // and 4, at (0, 0, -h/2) from the centre.
          for (int q = 0; q < 4; ++q) p[7 + q] = (p[3 + q] + p[3 + (q + 1) % 4]) * 0.5;
          std::array<std::int32_t, 11> z;
          int in = 0;
          for (int q = 0; q < 11; ++q) {
            z[q] = shape.geometry->contains(p[q], false, length_tolerance(p[q])) ? 0 : -1;
            in += z[q] == 0;
          }
          // With 0 or 11 points inside, the surface does not separate the stencil and there is no
          // partial fill to time.
          if (in > 0 && in < 11) {
            stencils.push_back(p);
            owners.push_back(z);
          }
        }
      }
    }
    for (int scheme : {1, 2}) {
      const FillIntegratorSet set = build_fill_integrators(scheme);
      // Reset for each scheme, and the timed body runs once, so the counts divided by the number
      // of stencils are per component.
      counting->contains_calls = counting->normal_calls = 0;
      double sink = 0.0;
      const double t = seconds(
          [&] {
            for (std::size_t s = 0; s < stencils.size(); ++s) {
              std::uint16_t media[11];
              int reference = 0;
              for (int q = 0; q < 11; ++q) {
                media[q] = owners[s][q] == 0 ? 0 : MEDIUM_BACKGROUND;
                // Ends as the last inside point: with 2, 5 and 9 inside it is 9. The selection
                // above guarantees at least one.
                if (owners[s][q] == 0) reference = q;
              }
              StencilSample samples[11];
              // The shares are summed for the mean in the last field, which also keeps the calls
              // from being dropped as unused.
              sink += stencil_fill_fraction<11>(*set.volume, spec, set, owners[s].data(), reference, media, 0, *counting,
                                                stencils[s].data(), stencils[s].data(), kNormalSpreadLimit, 4, false,
                                                samples)
                          .share;
            }
          },
          1);
      const double count = static_cast<double>(stencils.size());
      std::printf("kernel %s %s %.4f %.2f %.2f %zu %.3f\n", shape.name, scheme == 1 ? "analytic" : "sampled",
                  t / count * 1e6, counting->contains_calls / count, counting->normal_calls / count, stencils.size(),
                  sink / count);
      std::fflush(stdout);
    }
  }
}

}  // namespace

// Without arguments all three parts run; otherwise only those named. An unknown name runs nothing
// and still returns 0.
int main(int argc, char** argv) {
  auto wanted = [&](const char* what) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], what) == 0) return true;
    }
    return false;
  };
  const char* directory = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  if (wanted("paint")) bench_paint();
  if (wanted("write")) bench_write(directory);
  if (wanted("kernel")) bench_kernels();
  return 0;
}
