// Scene loading and group query timings, single thread:
// - load_simulation_spec of a specification with n box structures and one
//   poly-slab of 10 n vertices, for n = 2500, 5000, 10^4 (the time per
//   structure must stay flat: the load is linear in the input);
// - a group of 10^4 members answering inside and normal queries through its
//   tree, against the same members asked one by one (which must agree).
//
// Build with -DQUELVOX_NATIVE=ON, then run build/<dir>/benchmarks/bench_scene_loader.
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <hdf5.h>
#include <nlohmann/json.hpp>

#include "bench_timing.h"
#include "kalvorn/scene/group.h"
#include "kalvorn/scene/simulation_spec.h"

using namespace kalvorn;

namespace {

// Writes the document to path and returns that same path. The fixed seed makes the boxes of a
// smaller specification the first boxes of a larger one.
std::string write_spec(std::size_t structures, std::size_t vertices, const std::string& path) {
  using nlohmann::json;
  // nlohmann::json reads a brace list as an object when each element is a pair that starts with a
  // string, and as an array otherwise. Empty lists are therefore spelled json::array(), which
  // leaves no doubt about the type.
  json doc = {
      {"version", "2.13"}, {"run_time", 1e-12}, {"shutoff", 1e-5}, {"courant", 0.99}, {"courant_scaling", 1},
      {"symmetry", {0, 0, 0}},
      {"subpixel_method",
       {{"dielectric", {{"type", "PolarizedAveraging"}}}, {"metal", {{"type", "Staircasing"}}},
        {"pec", {{"type", "PECConformal"}, {"edge_singularity_correction", false}}},
        {"pmc", {{"type", "Staircasing"}}},
        {"lossy_metal", {{"type", "SurfaceImpedance"}, {"edge_singularity_correction", false}}}}},
      {"time_step", 1e-17}, {"total_time_steps", 100}, {"fixed_angle_axis", 0},
      {"fixed_angle_dir", {0, 0, 1}}, {"fixed_angle_center", {0, 0, 0}}, {"periodic_boundary", {false, false, false}},
      {"simulation_bounds", {{-100, -100, -100}, {100, 100, 100}}},
      {"medium_list", {{{"type", "Medium"}, {"permittivity", 2.25}, {"conductivity", 0},
                        {"poles", {json::array(), json::array(), json::array()}}}}},
  };
  json list = json::array();
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> pos(-90, 90);
  for (std::size_t s = 0; s < structures; ++s) {
    // Centres stay within 90 of the origin and spans are 1, so a box reaches at most 90.5, inside
    // the simulation bounds of 100.
    list.push_back({{"type", "Box"}, {"name", "box"}, {"str_index", s}, {"mat_index", 0}, {"x_cent", pos(gen)},
                    {"y_cent", pos(gen)}, {"z_cent", pos(gen)}, {"x_span", 1}, {"y_span", 1}, {"z_span", 1}});
  }
  // Starting from an explicit array means that zero vertices would still be written as [] and not
  // as null.
  json outline = json::array();
  for (std::size_t i = 0; i < vertices; ++i) {
    const double a = 2 * kPi * static_cast<double>(i) / static_cast<double>(vertices);
    outline.push_back({50 * std::cos(a), 50 * std::sin(a)});
  }
  // The slab takes the index after the last box: with 2500 boxes numbered 0 to 2499 it is 2500.
  list.push_back({{"type", "PolySlab"}, {"str_index", structures}, {"mat_index", 0}, {"z_cent", 0}, {"z_size", 2},
                  {"vertices", outline}});
  doc["struct_list"] = list;
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // caller relies on that when it measures and loads the file straight away. Each size overwrites
  // the one before.
  std::ofstream(path) << doc.dump();
  return path;
}

void bench_loader() {
  // The run's own directory: runs side by side never share the files.
  char pattern[] = "/tmp/bench_scene_loader-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why pattern is a writable array. On
  // failure only this benchmark is skipped; main goes on to the group.
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  const std::string directory = pattern;
  const std::string h5 = directory + "/input.h5";
  // Creates an HDF5 file without datasets and closes it at once, so the loader finds a complete
  // file at the second path it is given.
  H5Fclose(H5Fcreate(h5.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  std::printf("load_simulation_spec (n boxes + one poly-slab of 10 n vertices)\n");
  std::printf("%10s %12s %10s %16s\n", "n", "file MB", "load s", "us per structure");
  for (std::size_t n : {2500u, 5000u, 10000u}) {
    const std::string path = write_spec(n, 10 * n, directory + "/spec.json");
    // Opened at the end, the stream gives the file size as its position, with nothing read.
    std::ifstream in(path, std::ios::ate);
    const double mb = static_cast<double>(in.tellg()) / 1e6;
    int rc = 0;
    const double t = seconds([&] {
      // Each repeat loads into a new specification, so nothing is left over from the run before;
      // its destruction is timed too. rc keeps the result of the last repeat.
      SimulationSpec spec;
      rc = load_simulation_spec(spec, path, h5);
    });
    // The time is divided by the number of boxes: 0.05 s for n = 5000 prints as 10 us. A load
    // linear in the input keeps this column flat as n doubles.
    std::printf("%10zu %12.1f %10.3f %16.2f%s\n", n, mb, t, 1e6 * t / static_cast<double>(n),
                rc == 0 ? "" : "  (load failed)");
  }
  std::filesystem::remove_all(directory);
}

void bench_group() {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> pos(-50, 50);
  std::uniform_real_distribution<double> size(0.1, 0.6);
  GeometryList members;
  for (int i = 0; i < 10000; ++i) {
    const Vec3 c{pos(gen), pos(gen), pos(gen)};
    // Odd indices give spheres and even ones boxes, 5000 of each.
    if (i % 2) {
      members.push_back(std::make_shared<Sphere>(translation_pair(c), size(gen)));
    } else {
      members.push_back(std::make_shared<Box>(translation_pair(c), size(gen), size(gen), size(gen)));
    }
  }
  GeometryGroup group(members, TransformPair::identity());
  std::vector<Vec3> points(2000);
  for (Vec3& p : points) p = {pos(gen), pos(gen), pos(gen)};

  int tree_inside = 0;
  int flat_inside = 0;
  double tree_sum = 0.0;
  double flat_sum = 0.0;
  const double t_inside = seconds([&] {
    tree_inside = 0;
    for (const Vec3& p : points) tree_inside += group.contains(p, false, 1e-9);
  });
  const double f_inside = seconds([&] {
    flat_inside = 0;
    for (const Vec3& p : points) {
      // Stops at the first member that holds the point, so a point in two overlapping members
      // counts once, like the single yes or no of the group.
      for (const auto& m : members) {
        if (m->contains(p, false, 1e-9)) {
          ++flat_inside;
          break;
        }
      }
    }
  });
  const double t_normal = seconds([&] {
    tree_sum = 0.0;
    for (const Vec3& p : points) {
      double d = 0.0;
      bool u = true;
      group.surface_normal(p, false, 1e-9, d, u);
      tree_sum += d;
    }
  });
  const double f_normal = seconds([&] {
    flat_sum = 0.0;
    for (const Vec3& p : points) {
      // The reference for the group is the least distance over its members, starting from DBL_MAX
      // so that any real distance replaces it. Distances of 0.8, -0.1 and 2.3 give -0.1.
      double best = DBL_MAX;
      for (const auto& m : members) {
        double d = 0.0;
        bool u = true;
        m->normal_at(p, false, 1e-9, d, u);
        best = std::min(best, d);
      }
      flat_sum += best;
    }
  });
  std::printf("\ngroup of %zu members, %zu query points (%zu tree nodes)\n", members.size(), points.size(),
              group.group_bvh->tree_nodes().size());
  std::printf("%10s %12s %12s %10s %s\n", "query", "tree us", "flat us", "speed-up", "agree");
  std::printf("%10s %12.2f %12.2f %10.1f %s\n", "inside", 1e6 * t_inside / points.size(),
              1e6 * f_inside / points.size(), f_inside / t_inside, tree_inside == flat_inside ? "yes" : "NO");
  // Both sums add the points in the same order, so equal distances give identical sums and == is a
  // fair test. The inside row compares only the two totals.
  std::printf("%10s %12.2f %12.2f %10.1f %s\n", "normal", 1e6 * t_normal / points.size(),
              1e6 * f_normal / points.size(), f_normal / t_normal, tree_sum == flat_sum ? "yes" : "NO");
}

}  // namespace

// The exit code is 0 whatever happens: a failed load or a "NO" shows only in the printed text.
int main() {
  bench_loader();
  bench_group();
  return 0;
}
