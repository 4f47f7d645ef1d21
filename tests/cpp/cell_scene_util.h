// The engine scene of the pass tests with what the per-cell analysis and
// tensor tests add: media of every kind, spheres and the analysis of a cell.
// No edge correction unless a test asks for it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "kalvorn/subpixel/cell_analysis.h"
#include "kalvorn/subpixel/conformal.h"
#include "subpixel_scene_util.h"

namespace kalvorn {
namespace testing_util {

constexpr const char* kInternalError = "An internal error has occured\\. Please contact Zarnokel support\\.";

struct CellScene : EngineScene {
  static constexpr int kCells = 8;

  explicit CellScene(int scheme = 1) : EngineScene(kCells, scheme) { spec->needs_edge_correction = false; }

  std::uint16_t medium(MediumKind kind, float eps) {
    auto m = std::make_shared<UniformMedium>(3, kind);
    m->eps_inf = {eps, eps, eps};
    return add_medium(m);
  }
  std::uint16_t dielectric(float eps) { return medium(MediumKind::Medium, eps); }
  // Row-major eps_inf tensor.
  std::uint16_t fully_anisotropic(const std::array<float, 9>& eps) {
    auto m = std::make_shared<UniformMedium>(9, MediumKind::FullyAnisotropic);
    m->eps_inf.assign(eps.begin(), eps.end());
    return add_medium(m);
  }
  // A medium this scene made, to finish setting it up before the analysis
  // reads it (the specification holds its media read-only).
  Medium& edit(std::uint16_t id) { return *made.at(id); }
  std::uint16_t add_medium(const std::shared_ptr<Medium>& m) {
    spec->media.push_back(m);
    const auto id = static_cast<std::uint16_t>(spec->media.size() - 1);
    made[id] = m;
    return id;
  }
  std::map<std::uint16_t, std::shared_ptr<Medium>> made;

  void sphere(const Vec3& centre, double radius, std::uint16_t medium_id) {
    auto geometry = std::make_shared<Sphere>(translation_pair(centre), radius);
    spec->structures.push_back(std::make_shared<Structure>(geometry, medium_id, ""));
  }

  void paint(const std::array<std::int64_t, 6>& range = {0, kCells, 0, kCells, 0, kCells}) {
    EngineScene::paint(range);
    lines = grid.primal_coordinates();
    centres = grid.dual_coordinates();
  }
  CellAnalysis at(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return analyse_cell(*spec, integrators, structure_grid, lines, centres, conformal, i, j, k);
  }

  ConformalBuffers conformal;
  std::array<std::vector<float>, 3> lines, centres;
};

}  // namespace testing_util
}  // namespace kalvorn
