// A small scene on a uniform grid of 8 x 8 x 8 cells over the unit cube,
// painted as one subdomain, for the per-cell analysis and tensor tests.
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/cell_analysis.h"
#include "kalvorn/subpixel/conformal.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {
namespace testing_util {

constexpr const char* kInternalError = "An internal error has occured\\. Please contact Zarnokel support\\.";

inline std::vector<float> unit_lines(int cells) {
  std::vector<float> lines(static_cast<std::size_t>(cells + 1));
  for (int h = 0; h <= cells; ++h) lines[static_cast<std::size_t>(h)] = static_cast<float>(h) / cells;
  return lines;
}

struct CellScene {
  static constexpr int kCells = 8;
  static constexpr double kCell = 1.0 / kCells;

  explicit CellScene(int scheme = 1)
      : grid(kCells, kCells, kCells, unit_lines(kCells), unit_lines(kCells), unit_lines(kCells)),
        integrators(build_fill_integrators(scheme)) {
    for (int a = 0; a < 3; ++a) {
      spec.bounds[2 * a] = 0.0;
      spec.bounds[2 * a + 1] = 1.0;
      spec.periods[a] = 1.0;
    }
    spec.domain_tolerance = float_tolerance(1.0);
  }

  std::uint16_t medium(MediumKind kind, float eps) {
    auto m = std::make_shared<UniformMedium>(3, kind);
    m->eps_inf = {eps, eps, eps};
    spec.media.push_back(m);
    return static_cast<std::uint16_t>(spec.media.size() - 1);
  }
  std::uint16_t dielectric(float eps) { return medium(MediumKind::Medium, eps); }
  // Row-major eps_inf tensor.
  std::uint16_t fully_anisotropic(const std::array<float, 9>& eps) {
    auto m = std::make_shared<UniformMedium>(9, MediumKind::FullyAnisotropic);
    m->eps_inf.assign(eps.begin(), eps.end());
    spec.media.push_back(m);
    return static_cast<std::uint16_t>(spec.media.size() - 1);
  }
  void box(const Vec3& centre, const Vec3& size, std::uint16_t medium_id) {
    auto geometry = std::make_shared<Box>(translation_pair(centre), size.x / 2, size.y / 2, size.z / 2);
    spec.structures.push_back(std::make_shared<Structure>(geometry, medium_id, "box"));
  }
  void sphere(const Vec3& centre, double radius, std::uint16_t medium_id) {
    auto geometry = std::make_shared<Sphere>(translation_pair(centre), radius);
    spec.structures.push_back(std::make_shared<Structure>(geometry, medium_id, "sphere"));
  }

  void paint(const std::array<std::int64_t, 6>& range = {0, kCells, 0, kCells, 0, kCells}) {
    structure_grid.build(range, grid, spec.structures, 1, spec, PAINT_ALL);
    lines = grid.primal_coordinates();
    centres = grid.dual_coordinates();
  }
  CellAnalysis at(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return analyse_cell(spec, integrators, structure_grid, lines, centres, conformal, i, j, k);
  }

  SimulationSpec spec;
  Grid grid;
  FillIntegratorSet integrators;
  StructureGrid structure_grid;
  ConformalBuffers conformal;
  std::array<std::vector<float>, 3> lines, centres;
};

}  // namespace testing_util
}  // namespace kalvorn
