#include "kalvorn/subpixel/conformal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "kalvorn/subpixel/pec_edges.h"
#include "kalvorn/subpixel/simulation_points.h"
#include "subpixel_scene_util.h"
#include "param_names.h"

namespace kalvorn {
namespace {

using testing_util::EngineScene;

constexpr const char* kInternalError = "An internal error has occured\\. Please contact Zarnokel support\\.";

// A 16-cell scene whose conformal records are built over the whole grid.
struct ConformalScene : EngineScene {
  explicit ConformalScene(int scheme = 1) : EngineScene(16, scheme) {}

  void build(bool classify_edges = false) {
    paint();
    buffers.resize(grid.Nx, grid.Ny, grid.Nz);
    if (classify_edges) classify_pec_edges(*spec, grid, structure_grid, threads, buffers, 1e14f);
    build_conformal_records(*spec, grid, structure_grid, integrators, threads, buffers);
  }
  std::uint32_t code(int i, int j, int k, int v) const { return buffers.cell_code(i, j, k, v); }
  const ConformalRecord& record(int i, int j, int k, int v) const {
    const ConformalRecord* r = buffers.record(code(i, j, k, v));
    EXPECT_NE(r, nullptr) << "face " << v << " of cell " << i << "," << j << "," << k;
    static const ConformalRecord none;
    return r != nullptr ? *r : none;
  }

  ConformalBuffers buffers;
};

void expect_sides(const ConformalRecord& record, std::array<float, 4> sides) {
  for (int s = 0; s < 4; ++s) EXPECT_NEAR(record.edge_fraction[s], sides[s], 1e-6) << "side " << s;
}

TEST(ConformalRecords, PlanarPecFaceGivesExactOpenShares) {
  ConformalScene scene;
  scene.add_box({2, 2, 2}, {8.25, 14, 14}, MEDIUM_PEC);  // cuts cells i = 8 at x = 8.25
  scene.build();
  const auto& buffers = scene.buffers;
  for (int j = 4; j <= 11; j += 7) {
    for (int k = 4; k <= 11; k += 7) {
      // Face normal to y (in-plane a = z, b = x), x in [8, 9]: side 0 at
      // x = 8 lies in the metal, side 2 at x = 9 is open.
      const ConformalRecord& y_face = scene.record(8, j, k, 1);
      EXPECT_NEAR(y_face.area_fraction, 0.75f, 1e-6);
      expect_sides(y_face, {0.0f, 0.75f, 1.0f, 0.75f});
      EXPECT_EQ(y_face.conductor, MEDIUM_PEC);
      EXPECT_EQ(y_face.wedge_angle, kPiF);
      EXPECT_EQ(y_face.surface_weight, 0.0f);
      // Face normal to z (a = x, b = y).
      const ConformalRecord& z_face = scene.record(8, j, k, 2);
      EXPECT_NEAR(z_face.area_fraction, 0.75f, 1e-6);
      expect_sides(z_face, {0.75f, 1.0f, 0.75f, 0.0f});
      for (int s : {1, 2}) EXPECT_EQ(z_face.edge_medium[s], MEDIUM_BACKGROUND);
      // The face at x = 8 lies in the metal; the one at x = 9 is open.
      EXPECT_EQ(scene.code(8, j, k, 0), CELL_CODE_IN_CONDUCTOR);
      EXPECT_EQ(scene.code(9, j, k, 0), 0u);
      EXPECT_EQ(scene.code(7, j, k, 1), CELL_CODE_IN_CONDUCTOR);
      EXPECT_EQ(scene.code(9, j, k, 1), 0u);
      // Side flags of the y face: its own lower edges along z and x, the
      // lower z edge of the cell up along x (side 2) and the lower x edge of
      // the cell up along z (side 1).
      EXPECT_EQ(buffers.edge_flag(8, j, k, 2, 0), 1);
      EXPECT_EQ(buffers.edge_flag(8, j, k, 0, 3), 1);
      EXPECT_EQ(buffers.edge_flag(9, j, k, 2, 2), 1);
      EXPECT_EQ(buffers.edge_flag(8, j, k + 1, 0, 1), 1);
    }
  }
  // Far from the metal: no codes and no flags.
  for (int v = 0; v < 3; ++v) EXPECT_EQ(scene.code(12, 8, 8, v), 0u);
  for (int c = 0; c < 3; ++c) {
    for (int s = 0; s < 4; ++s) EXPECT_EQ(buffers.edge_flag(12, 8, 8, c, s), 0);
  }
  // Inside the metal: bit 30 on all three faces.
  for (int v = 0; v < 3; ++v) EXPECT_EQ(scene.code(5, 8, 8, v), CELL_CODE_IN_CONDUCTOR);
}

using Index3 = std::array<std::int64_t, 3>;

// Side s of the face of axis v of `cell`, found from the face's corners (1
// the cell's lowest node, 2 one step along a, 3 along a and b, 4 along b;
// side s runs from corner 1 + s to corner 1 + (s + 1) mod 4): the lower node
// of the side and its axis.
std::pair<Index3, int> face_side(const Index3& cell, int v, int s) {
  const int a = (v + 1) % 3, b = (v + 2) % 3;
  Index3 corners[4] = {cell, cell, cell, cell};
  ++corners[1][a];
  ++corners[2][a];
  ++corners[2][b];
  ++corners[3][b];
  const Index3& from = corners[s];
  const Index3& to = corners[(s + 1) % 4];
  Index3 lower{};
  int axis = -1;
  for (int t = 0; t < 3; ++t) {
    lower[t] = std::min(from[t], to[t]);
    if (from[t] != to[t]) axis = t;
  }
  return {lower, axis};
}

// The faces (cell, axis) of the subdomain whose side `slot` is the lower edge
// along c of `cell`.
std::vector<std::pair<Index3, int>> faces_flagging(const Index3& cell, int c, int slot) {
  std::vector<std::pair<Index3, int>> found;
  for (int di = -1; di <= 0; ++di) {
    for (int dj = -1; dj <= 0; ++dj) {
      for (int dk = -1; dk <= 0; ++dk) {
        const Index3 owner{cell[0] + di, cell[1] + dj, cell[2] + dk};
        if (owner[0] < 0 || owner[1] < 0 || owner[2] < 0) continue;
        for (int v = 0; v < 3; ++v) {
          if (face_side(owner, v, slot) == std::make_pair(cell, c)) found.emplace_back(owner, v);
        }
      }
    }
  }
  return found;
}

// Every code refers to a record or is bit 30; every flag names a face with a
// record; every share lies in [0, 1]; every side permittivity is at least 1.
void expect_consistent(const ConformalBuffers& buffers) {
  for (std::int64_t i = 0; i < buffers.nx; ++i) {
    for (std::int64_t j = 0; j < buffers.ny; ++j) {
      for (std::int64_t k = 0; k < buffers.nz; ++k) {
        for (int v = 0; v < 3; ++v) {
          const std::uint32_t code = buffers.cell_code(i, j, k, v);
          ASSERT_TRUE(code == 0 || code == CELL_CODE_IN_CONDUCTOR ||
                      ((code & CELL_CODE_RECORD) != 0 && (code & CELL_CODE_INDEX_MASK) < buffers.records.size()));
        }
        for (int c = 0; c < 3; ++c) {
          for (int s = 0; s < 4; ++s) {
            if (buffers.edge_flag(i, j, k, c, s) == 0) continue;
            const auto faces = faces_flagging({i, j, k}, c, s);
            ASSERT_EQ(faces.size(), 1u) << i << " " << j << " " << k << " axis " << c << " slot " << s;
            const Index3& owner = faces[0].first;
            ASSERT_NE(buffers.record(buffers.cell_code(owner[0], owner[1], owner[2], faces[0].second)), nullptr);
          }
        }
      }
    }
  }
  for (const ConformalRecord& record : buffers.records) {
    ASSERT_GE(record.area_fraction, 0.0f);
    ASSERT_LE(record.area_fraction, 1.0f);
    for (int s = 0; s < 4; ++s) {
      ASSERT_GE(record.edge_fraction[s], 0.0f);
      ASSERT_LE(record.edge_fraction[s], 1.0f);
      ASSERT_GE(record.edge_permittivity[s], 1.0f);
    }
  }
}

class PecSphereRecords : public ::testing::TestWithParam<int> {};

TEST_P(PecSphereRecords, ClosedShareOfEachPlaneIsTheSphereSection) {
  ConformalScene scene(GetParam());
  scene.spec->courant_scaling = 0.01f;  // a stability limit far below every share
  const Vec3 centre{8.1, 7.9, 8.05};
  const double radius = 5.3;
  auto sphere = std::make_shared<Sphere>(translation_pair(centre), radius);
  scene.spec->structures.push_back(std::make_shared<Structure>(sphere, MEDIUM_PEC, ""));
  scene.build();
  expect_consistent(scene.buffers);

  // Faces normal to z at z = k: the closed share summed over the plane is
  // the area of the sphere's section there.
  for (int k = 4; k <= 12; ++k) {
    double closed = 0.0;
    for (int i = 0; i < 16; ++i) {
      for (int j = 0; j < 16; ++j) {
        const std::uint32_t code = scene.buffers.cell_code(i, j, k, 2);
        if (code == CELL_CODE_IN_CONDUCTOR) closed += 1.0;
        if (const ConformalRecord* r = scene.buffers.record(code)) closed += 1.0 - r->area_fraction;
      }
    }
    const double h = k - centre.z;
    const double section = 3.14159265358979323846 * (radius * radius - h * h);
    EXPECT_NEAR(closed, section, 0.01 * section + 0.3) << "plane z = " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, PecSphereRecords, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "scheme" + std::to_string(info.param); });

TEST(ConformalRecords, SeveralThreadsGiveTheSameFaces) {
  ConformalScene one, many;
  for (ConformalScene* scene : {&one, &many}) {
    auto sphere = std::make_shared<Sphere>(translation_pair({8.1, 7.9, 8.05}), 5.3);
    scene->spec->structures.push_back(std::make_shared<Structure>(sphere, MEDIUM_PEC, ""));
  }
  one.build();
  many.paint();
  many.buffers.resize(16, 16, 16);
  const std::int64_t four = 4;
  build_conformal_records(*many.spec, many.grid, many.structure_grid, many.integrators, four, many.buffers);
  ASSERT_EQ(one.buffers.records.size(), many.buffers.records.size());
  EXPECT_EQ(one.buffers.edge_flags, many.buffers.edge_flags);
  for (std::size_t n = 0; n < one.buffers.cell_codes.size(); ++n) {
    const std::uint32_t a = one.buffers.cell_codes[n], b = many.buffers.cell_codes[n];
    ASSERT_EQ(a & ~CELL_CODE_INDEX_MASK, b & ~CELL_CODE_INDEX_MASK);
    const ConformalRecord* ra = one.buffers.record(a);
    const ConformalRecord* rb = many.buffers.record(b);
    if (ra == nullptr) continue;
    ASSERT_EQ(ra->area_fraction, rb->area_fraction);
    ASSERT_EQ(ra->edge_fraction, rb->edge_fraction);
  }
}

TEST(ConformalRecords, SideEdgesOfAStaircasedPecCarryTheEdgeCodes) {
  ConformalScene scene;
  scene.spec->method_codes[CLASS_PEC] = METHOD_STAIRCASING;
  scene.spec->pec_edge_correction = true;
  scene.add_box({4, 4, 4}, {12, 12, 12}, MEDIUM_PEC);
  scene.build(true);
  // Every face is open; faces with a box edge along one side get a record.
  const float factor = 164.0f / 1024.0f;
  struct Case {
    int i, j, k, v, axis;
  };
  // Edge along z at x = y = 4: the x face and the y face of cell (4, 4, 6),
  // the y face of cell (3, 4, 6) and the x face of cell (4, 3, 6).
  for (const Case c : {Case{4, 4, 6, 0, 2}, Case{4, 4, 6, 1, 2}, Case{3, 4, 6, 1, 2}, Case{4, 3, 6, 0, 2},
                       Case{8, 4, 4, 1, 0}, Case{8, 3, 4, 2, 0}}) {
    const ConformalRecord& r = scene.record(c.i, c.j, c.k, c.v);
    EXPECT_EQ(r.area_fraction, 1.0f);
    expect_sides(r, {1, 1, 1, 1});
    EXPECT_EQ(r.wedge_angle, kHalfPiF);
    EXPECT_EQ(r.singular_axis, c.axis);
    EXPECT_EQ(r.edge_factor_1, factor);
    EXPECT_EQ(r.edge_factor_2, factor);
  }
  // A face inside the box or in the middle of its surface: nothing.
  EXPECT_EQ(scene.code(6, 6, 6, 2), 0u);
  EXPECT_EQ(scene.code(4, 6, 6, 0), 0u);
  // The edge's own face normal to z has only one flagged corner.
  EXPECT_EQ(scene.code(4, 4, 6, 2), 0u);
}

class SideEdgeShare : public ::testing::TestWithParam<std::tuple<double, bool>> {};

TEST_P(SideEdgeShare, FaceMostlyInTheMetalLosesItsSideEdge) {
  const auto [metal_end, keeps_edge] = GetParam();
  ConformalScene scene;
  scene.spec->courant_scaling = 0.01f;  // no area limit in the way
  scene.add_box({2, 2, 2}, {metal_end, 14, 14}, MEDIUM_PEC);
  scene.paint();
  scene.buffers.resize(16, 16, 16);
  // An edge along z through the nodes x = 9, y = 8, as the classification
  // would give it.
  const EdgeCode edge = make_edge_code(2, true, 100, 164);
  for (int k = 6; k <= 9; ++k) scene.buffers.edge_code(9, 8, k) = edge;
  build_conformal_records(*scene.spec, scene.grid, scene.structure_grid, scene.integrators, scene.threads,
                          scene.buffers);
  // Face normal to y of cell (8, 8, 7): corners 3 and 4 (x = 9) carry the edge.
  const ConformalRecord& r = scene.record(8, 8, 7, 1);
  EXPECT_NEAR(r.area_fraction, 9.0 - metal_end, 1e-6);
  EXPECT_EQ(r.wedge_angle, keeps_edge ? kHalfPiF : kPiF);
  EXPECT_EQ(r.singular_axis, 2);
  EXPECT_EQ(r.edge_factor_1, 100.0f / 1024.0f);
}

INSTANTIATE_TEST_SUITE_P(Shares, SideEdgeShare,
                         ::testing::Values(std::make_tuple(8.25, true), std::make_tuple(8.5, true),
                                           std::make_tuple(8.75, false)),
                         test_names::Printed());

// Side 0 of the face normal to z of cell (8, 8, 8) runs along x from (8, 8)
// to (9, 8); metal covers the face's far half, so the face is mixed.
class SideMedium : public ::testing::TestWithParam<std::array<int, 3>> {};

TEST_P(SideMedium, OpenSideTakesTheLowestPermittivityAmongItsMedia) {
  ConformalScene scene;
  const std::int32_t media[3] = {scene.add_dielectric(4.0f), scene.add_dielectric(2.0f), -1};
  const double xs[3] = {8.5, 8.0, 9.0};  // the side's midpoint, then its two corners
  for (int p = 0; p < 3; ++p) {
    const std::int32_t medium = media[GetParam()[p]];
    if (medium < 0) continue;
    scene.add_box({xs[p] - 0.2, 7.8, 7}, {xs[p] + 0.2, 8.2, 9}, medium);
  }
  // The metal is the face's top structure, whose surface the face share follows.
  scene.add_box({7, 8.75, 7}, {10, 10, 9}, MEDIUM_PEC);
  scene.build();
  const ConformalRecord& r = scene.record(8, 8, 8, 2);
  EXPECT_NEAR(r.area_fraction, 0.75f, 1e-6);
  EXPECT_EQ(r.edge_fraction[0], 1.0f);
  EXPECT_EQ(r.edge_permittivity[0], 1.0f);
  EXPECT_EQ(r.edge_medium[0], MEDIUM_BACKGROUND);
}

INSTANTIATE_TEST_SUITE_P(Orders, SideMedium,
                         ::testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{2, 0, 1},
                                           std::array<int, 3>{1, 2, 0}),
                         test_names::Printed());

TEST(ConformalRecords, SideBetweenTwoDielectricsTakesTheLowerOne) {
  ConformalScene scene;
  const std::int32_t four = scene.add_dielectric(4.0f);
  const std::int32_t three = scene.add_dielectric(3.0f);
  scene.add_box({7, 7, 7}, {8.7, 8.2, 9}, four);   // midpoint and corner 1
  scene.add_box({8.8, 7, 7}, {10, 8.2, 9}, three);  // corner 2
  scene.add_box({7, 8.75, 7}, {10, 10, 9}, MEDIUM_PEC);
  scene.build();
  const ConformalRecord& r = scene.record(8, 8, 8, 2);
  EXPECT_EQ(r.edge_fraction[0], 1.0f);
  EXPECT_EQ(r.edge_permittivity[0], 3.0f);
  EXPECT_EQ(r.edge_medium[0], three);
}

TEST(ConformalRecords, FullyAnisotropicPointsGiveARecordButNoSideFlags) {
  ConformalScene scene;
  auto aniso = std::make_shared<UniformMedium>(9, MediumKind::FullyAnisotropic);
  aniso->eps_inf = {2, 0, 0, 0, 3, 0, 0, 0, 4};
  scene.spec->media.push_back(aniso);
  scene.add_box({2, 2, 2}, {8, 14, 14}, MEDIUM_PEC);
  scene.add_box({8, 2, 2}, {14, 14, 14}, 0);
  scene.build();
  EXPECT_EQ(scene.code(6, 8, 8, 1), CELL_CODE_IN_CONDUCTOR);
  // Metal but for its corners at x = 8, which are anisotropic: the face is
  // closed all the same (a record of no open area), so the magnetic
  // component stays the conductor, but it flags none of its sides, which
  // the crystal's tensor path could not take.
  EXPECT_EQ(scene.record(7, 8, 8, 1).area_fraction, 0.0f);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(scene.buffers.edge_flag(7, 8, 8, 2, s), 0);
  EXPECT_EQ(scene.buffers.edge_flag(7, 8, 8, 0, 3), 0);
  EXPECT_EQ(scene.code(8, 8, 8, 0), 0u);  // wholly in the crystal: no conductor
}

TEST(ConformalRecords, LossyMetalUnderSurfaceImpedanceGetsASurfaceWeight) {
  ConformalScene scene;
  auto metal = std::make_shared<UniformMedium>(3, MediumKind::LossyMetal);
  metal->surface_constant = 0.01f;
  scene.spec->media.push_back(metal);
  scene.spec->courant_scaling = 0.01f;  // no area limit in the way
  scene.add_box({2, 2, 2}, {8.5, 14, 14}, 0);
  scene.build();
  const ConformalRecord& r = scene.record(8, 8, 8, 2);
  EXPECT_EQ(r.conductor, 0);
  EXPECT_NEAR(r.area_fraction, 0.5f, 1e-6);
  // A plane cut straight across the face: the cut length over the face area.
  EXPECT_NEAR(r.surface_weight, 1.0f, 1e-5);
  EXPECT_EQ(scene.code(5, 8, 8, 2), CELL_CODE_IN_CONDUCTOR);

  // Without SurfaceImpedance the lossy metal is not described by records.
  ConformalScene plain;
  plain.spec->media.push_back(metal);
  plain.spec->method_codes[CLASS_LOSSY_METAL] = METHOD_STAIRCASING;
  plain.add_box({2, 2, 2}, {8.5, 14, 14}, 0);
  plain.build();
  EXPECT_TRUE(plain.buffers.records.empty());
  EXPECT_EQ(plain.code(5, 8, 8, 2), 0u);
}

TEST(ConformalPostPass, SmallAreasAreDroppedOrRaisedToTheStabilityLimit) {
  SimulationSpec spec;
  auto record_with = [](float area, float eps) {
    ConformalRecord r;
    r.area_fraction = area;
    r.edge_fraction = {1.0f, 0.5f, 0.0f, 0.25f};
    r.edge_permittivity = {eps, 1.0f, 1.0f, 1.0f};  // a fully open side counts as eps 1
    return r;
  };
  const float limit = 1.0f / 1.9f;
  struct Case {
    float area;
    double courant_scaling;
    float expected;
  };
  for (const Case c : {Case{0.004f, 1.0, 0.0f}, Case{0.1f, 1.0, limit}, Case{0.6f, 1.0, 0.6f},
                       Case{0.1f, 0.5, limit / 4}, Case{0.004f, 0.5, limit / 4}, Case{0.001f, 0.5, 0.0f},
                       Case{0.1f, 2.0, limit}}) {
    spec.courant_scaling = static_cast<float>(c.courant_scaling);
    ConformalRecord r = record_with(c.area, 4.0f);
    finish_conformal_record(r, spec, conformal_courant_factor(spec));
    EXPECT_NEAR(r.area_fraction, c.expected, 1e-7) << c.area << " at " << c.courant_scaling;
    EXPECT_EQ(r.edge_fraction[0], c.expected > 0.0f ? 1.0f : 0.0f);  // a closed face closes its sides
  }
  // Below 2^-11: closed, and so are its sides.
  spec.courant_scaling = 1.0f;
  ConformalRecord tiny = record_with(1e-4f, 1.0f);
  finish_conformal_record(tiny, spec, conformal_courant_factor(spec));
  EXPECT_EQ(tiny.area_fraction, 0.0f);
  expect_sides(tiny, {0, 0, 0, 0});
  // The limit follows the most open side relative to its permittivity.
  ConformalRecord partly = record_with(0.05f, 1.0f);
  partly.edge_fraction = {0.5f, 0.9f, 0.2f, 0.0f};
  partly.edge_permittivity = {1.0f, 3.0f, 1.0f, 1.0f};
  limit_conformal_area(partly, spec, 1.0);
  EXPECT_NEAR(partly.area_fraction, 0.5f / 1.9f, 1e-7);
}

TEST(ConformalPostPass, LossyAreaCountsTheSurfaceTerm) {
  SimulationSpec spec;
  auto metal = std::make_shared<UniformMedium>(3, MediumKind::LossyMetal);
  metal->surface_constant = 0.1f;
  spec.media.push_back(metal);
  ConformalRecord r;
  r.conductor = 0;
  r.surface_weight = 0.5f;  // k = 0.05
  r.area_fraction = 0.2f;
  limit_conformal_area(r, spec, 1.0);
  EXPECT_NEAR(r.area_fraction, 1.0f / 1.9f - 0.05f, 1e-7);
  r.area_fraction = 0.0f;
  r.surface_weight = 0.001f;  // k = 1e-4, below 1 % of the limit
  limit_conformal_area(r, spec, 1.0);
  EXPECT_EQ(r.area_fraction, 0.0f);
  EXPECT_EQ(r.surface_weight, 0.0f);
  // A lossy record keeps its sides even when closed.
  ConformalRecord closed;
  closed.conductor = 0;
  closed.surface_weight = 0.5f;
  closed.area_fraction = 0.0f;
  finish_conformal_record(closed, spec, 1.0);
  EXPECT_EQ(closed.edge_fraction[0], 1.0f);
}

// Two records on the edge along x of cell (0, 0, 0): the face normal to y
// (its side 3, slot 3) and the face normal to z (its side 0, slot 0).
ConformalBuffers two_records_sharing_an_edge(float first, float second) {
  ConformalBuffers buffers;
  buffers.resize(2, 2, 2);
  buffers.records.resize(2);
  buffers.has_records = true;
  buffers.records[0].edge_fraction[3] = first;
  buffers.records[1].edge_fraction[0] = second;
  buffers.cell_code(0, 0, 0, 1) = conformal_record_code(0);
  buffers.cell_code(0, 0, 0, 2) = conformal_record_code(1);
  buffers.edge_flag(0, 0, 0, 0, 3) = 1;
  buffers.edge_flag(0, 0, 0, 0, 0) = 1;
  return buffers;
}

TEST(ConformalPostPass, SharedSidesTakeOneValue) {
  const std::array<std::int64_t, 6> box{0, 2, 0, 2, 0, 2};
  struct Case {
    float first, second;
    bool use_maximum;
    float expected;
  };
  for (const Case c : {Case{0.3f, 0.6f, true, 0.6f}, Case{0.0001f, 0.6f, true, 0.0f},
                       Case{0.6f, 0.0001f, true, 0.0f}, Case{0.3f, 0.6f, false, 0.3f}}) {
    ConformalBuffers buffers = two_records_sharing_an_edge(c.first, c.second);
    unify_shared_edges(buffers, box, box, c.use_maximum);
    EXPECT_EQ(buffers.records[0].edge_fraction[3], c.expected);
    EXPECT_EQ(buffers.records[1].edge_fraction[0], c.expected);
    EXPECT_EQ(buffers.records[0].edge_fraction[0], 1.0f);  // other sides untouched
  }
  // A side of one record only is not shared.
  ConformalBuffers single = two_records_sharing_an_edge(0.3f, 0.6f);
  single.edge_flag(0, 0, 0, 0, 0) = 0;
  unify_shared_edges(single, box, box, true);
  EXPECT_EQ(single.records[0].edge_fraction[3], 0.3f);
}

TEST(ConformalBuffers, SizingZeroFillsAndRecordCodesStayBelowTheFlagBits) {
  ConformalBuffers buffers;
  EXPECT_TRUE(buffers.empty());
  buffers.resize(2, 3, 4);
  EXPECT_EQ(buffers.cell_codes.size(), 2u * 3 * 4 * 3);
  EXPECT_EQ(buffers.edge_flags.size(), 2u * 3 * 4 * 12);
  EXPECT_EQ(buffers.edge_codes.size(), 3u * 4 * 5);
  EXPECT_FALSE(buffers.has_records);
  for (const auto code : buffers.cell_codes) ASSERT_EQ(code, 0u);

  EXPECT_EQ(conformal_record_code(0), 0x80000000u);
  EXPECT_EQ(conformal_record_code((1u << 30) - 1), 0xBFFFFFFFu);
  EXPECT_EQ(conformal_record_code((1u << 30) - 1) & CELL_CODE_IN_CONDUCTOR, 0u);  // the last number that fits
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(conformal_record_code(std::uint64_t{1} << 30), ::testing::ExitedWithCode(1), kInternalError);
}

TEST(ConformalMedia, ComponentMediumAndClassification) {
  SimulationSpec spec;
  auto dielectric = std::make_shared<UniformMedium>(3, MediumKind::Medium);
  auto partly_pec = std::make_shared<UniformMedium>(3, MediumKind::Medium);
  partly_pec->kind = {MediumKind::Medium, MediumKind::PEC, MediumKind::Medium};
  auto lossy = std::make_shared<UniformMedium>(3, MediumKind::LossyMetal);
  spec.media = {dielectric, partly_pec, lossy};
  auto geometry = std::make_shared<Box>(TransformPair::identity(), 1, 1, 1);
  for (const std::int32_t medium : {0, 1, 2, static_cast<int>(MEDIUM_PEC), static_cast<int>(MEDIUM_PMC)}) {
    spec.structures.push_back(std::make_shared<Structure>(geometry, medium, ""));
  }
  EXPECT_EQ(component_medium(spec, -1, 0), MEDIUM_BACKGROUND);
  EXPECT_EQ(component_medium(spec, 0, 1), 0);
  EXPECT_EQ(component_medium(spec, 1, 0), 1);
  EXPECT_EQ(component_medium(spec, 1, 1), MEDIUM_PEC);
  EXPECT_EQ(component_medium(spec, 2, 2), 2);
  EXPECT_EQ(component_medium(spec, 3, 0), MEDIUM_PEC);
  EXPECT_EQ(component_medium(spec, 4, 0), MEDIUM_PMC);

  const std::uint16_t given[9] = {0, 1, 2, MEDIUM_PEC, MEDIUM_PMC, MEDIUM_BACKGROUND, MEDIUM_EMPTY, 0, 2};
  std::uint16_t ids[9];
  std::copy(given, given + 9, ids);
  classify_conformal_media(spec, ids);  // PECConformal and SurfaceImpedance by default
  const std::uint16_t B = MEDIUM_BACKGROUND, P = MEDIUM_PEC;
  EXPECT_EQ(std::vector<std::uint16_t>(ids, ids + 9), (std::vector<std::uint16_t>{B, B, P, P, B, B, B, B, P}));
  spec.method_codes[CLASS_PEC] = METHOD_HEURISTIC_PEC_STAIRCASING;
  spec.method_codes[CLASS_LOSSY_METAL] = METHOD_STAIRCASING;
  std::copy(given, given + 9, ids);
  classify_conformal_media(spec, ids);
  for (const std::uint16_t id : ids) EXPECT_EQ(id, B);
}

}  // namespace
}  // namespace kalvorn
