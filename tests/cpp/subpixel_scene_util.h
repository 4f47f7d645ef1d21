// Small engine scenes for the sub-pixel pass tests: an integer grid, boxes
// of given media and the structure grid of one subdomain.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {
namespace testing_util {

// Lines 0, 1, ..., n on every axis (cells of size 1, exact coordinates).
inline Grid integer_grid(int n) {
  std::vector<float> lines(static_cast<std::size_t>(n) + 1);
  for (int h = 0; h <= n; ++h) lines[static_cast<std::size_t>(h)] = static_cast<float>(h);
  return Grid(n, n, n, lines, lines, lines);
}

struct EngineScene {
  explicit EngineScene(int n, int scheme = 1) : grid(integer_grid(n)), integrators(build_fill_integrators(scheme)) {
    for (int a = 0; a < 3; ++a) {
      spec->bounds[2 * a] = 0.0;
      spec->bounds[2 * a + 1] = n;
      spec->periods[a] = n;
    }
    spec->domain_tolerance = float_tolerance(n);
    spec->needs_edge_correction = true;
    spec->courant_scaling = 1.0f;
  }

  // A medium of constant permittivity; returns its id.
  std::int32_t add_dielectric(float eps) {
    auto medium = std::make_shared<UniformMedium>(3, MediumKind::Medium);
    medium->eps_inf = {eps, eps, eps};
    spec->media.push_back(medium);
    return static_cast<std::int32_t>(spec->media.size() - 1);
  }

  // The axis-aligned box [lo, hi] of the given medium id and role; returns
  // its number.
  std::int32_t add_box(const Vec3& lo, const Vec3& hi, std::int32_t medium, const ShapeRole& role) {
    auto geometry = with_role(std::make_unique<Box>(translation_pair((lo + hi) / 2.0), (hi.x - lo.x) / 2,
                                                    (hi.y - lo.y) / 2, (hi.z - lo.z) / 2),
                              role);
    spec->structures.push_back(std::make_shared<Structure>(geometry, medium, ""));
    return static_cast<std::int32_t>(spec->structures.size() - 1);
  }
  std::int32_t add_box(const Vec3& lo, const Vec3& hi, std::int32_t medium, bool is_2d = false) {
    return add_box(lo, hi, medium, ShapeRole{std::nullopt, is_2d});
  }

  // Paints the structure grid of the subdomain (whole grid by default).
  void paint(const std::array<std::int64_t, 6>& range) {
    structure_grid.build(range, grid, spec->structures, threads, *spec, PAINT_ALL);
  }
  void paint() { paint({0, grid.Nx, 0, grid.Ny, 0, grid.Nz}); }

  std::unique_ptr<SimulationSpec> spec = std::make_unique<SimulationSpec>();
  Grid grid;
  FillIntegratorSet integrators;
  StructureGrid structure_grid;
  const std::int64_t threads = 1;
};

}  // namespace testing_util
}  // namespace kalvorn
