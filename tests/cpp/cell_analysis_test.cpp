#include "kalvorn/subpixel/cell_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "cell_scene_util.h"

namespace kalvorn {
namespace {

using testing_util::CellScene;
using testing_util::kInternalError;

constexpr double h = 1.0;  // the cell size

// The share of the half-space x > xc + s in the averaging volume of a field
// component along `axis` at xc: the double pyramid over a cell-sized square
// cross-section with apexes half a cell away along the axis. Midpoint rule.
double share_above_plane(int axis, double s) {
  const int n = 200000;
  double above = 0.0, total = 0.0;
  for (int q = 0; q < n; ++q) {
    const double t = -h / 2 + h * (q + 0.5) / n;  // along the axis
    const double w = h / 2 - std::fabs(t);        // half-width of the cross-section
    const double area = 4 * w * w;
    double fraction;
    if (axis == 0) {
      fraction = t > s ? 1.0 : 0.0;
    } else {
      fraction = std::clamp((w - s) / (2 * w), 0.0, 1.0);
    }
    above += area * fraction;
    total += area;
  }
  return above / total;
}

TEST(CellAnalysis, StencilTableMatchesTheVolumeLayoutOfEveryComponent) {
  // Electric rows, relative to point 0: the ends along c, the corners of the
  // cross-section (b-, c-), (b+, c-), (b+, c+), (b-, c+) with b = c + 1 and
  // the next one after it, and the midpoints of its sides.
  for (int c = 0; c < 3; ++c) {
    const auto& row = cell_stencil_table[static_cast<std::size_t>(c)];
    const int b = (c + 1) % 3, d = (c + 2) % 3;
    auto rel = [&](int q, int axis) { return row[q][axis] - row[0][axis]; };
    EXPECT_EQ(row[0][c], 1);
    EXPECT_EQ(rel(1, c), -1);
    EXPECT_EQ(rel(2, c), 1);
    const int corner[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int q = 0; q < 4; ++q) {
      EXPECT_EQ(rel(3 + q, c), 0);
      EXPECT_EQ(rel(3 + q, b), corner[q][0]) << c << " " << q;
      EXPECT_EQ(rel(3 + q, d), corner[q][1]) << c << " " << q;
      for (int axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(2 * rel(7 + q, axis), rel(3 + q, axis) + rel(3 + (q + 1) % 4, axis));
      }
    }
  }
  // Magnetic rows: the face centre, the cells on either side, the corners and
  // edge midpoints, all in the face's plane but points 1 and 2.
  for (int c = 0; c < 3; ++c) {
    const auto& row = cell_stencil_table[static_cast<std::size_t>(3 + c)];
    EXPECT_EQ(row[0][c], 0);
    EXPECT_EQ(row[1][c], -1);
    EXPECT_EQ(row[2][c], 1);
    for (int q = 3; q <= 10; ++q) EXPECT_EQ(row[q][c], 0);
  }
}

TEST(CellAnalysis, DeepInsideOneDielectric) {
  CellScene scene;
  const std::uint16_t glass = scene.dielectric(4.0f);
  scene.add_box({-1, -1, -1}, {9, 9, 9}, glass);
  scene.spec->has_pmc = true;  // the magnetic components are analysed too
  scene.paint();
  const CellAnalysis analysis = scene.at(3, 4, 5);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(analysis.electric(c).medium_a, glass);
    EXPECT_EQ(analysis.electric(c).medium_b, MEDIUM_EMPTY);
    EXPECT_EQ(analysis.electric(c).fill_fraction, 0.0f);
    // No PMC anywhere: the magnetic stencils see background only.
    EXPECT_EQ(analysis.magnetic(c).medium_a, MEDIUM_BACKGROUND);
  }
  scene.spec->has_pmc = false;
  const CellAnalysis plain = scene.at(3, 4, 5);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(plain.magnetic(c).medium_a, MEDIUM_BACKGROUND);
    EXPECT_EQ(plain.magnetic(c).medium_b, MEDIUM_EMPTY);
  }
}

TEST(CellAnalysis, PlanarInterfaceBetweenNodesGivesTheOtherMediumsShareAndUnitNormal) {
  // eps 4 below x = 3.3 h; Ex of cell 3 (at 3.5 h) lies in the background,
  // Ey and Ez of cell 3 (at x = 3 h) inside the dielectric.
  for (int scheme : {0, 1, 2}) {
    CellScene scene(scheme);
    const std::uint16_t glass = scene.dielectric(4.0f);
    const double face = 3.3 * h;
    scene.add_box({-1, -1, -1}, {face, 9, 9}, glass);
    scene.paint();
    const CellAnalysis analysis = scene.at(3, 4, 4);
    const ComponentAnalysis& ex = analysis.electric(0);
    EXPECT_EQ(ex.medium_a, MEDIUM_BACKGROUND);
    EXPECT_EQ(ex.medium_b, glass);
    // Sampled quadrature (scheme 2) only estimates the share from 30 points
    // per simplex.
    const double tol = scheme == 2 ? 0.1 : 1e-5;
    EXPECT_NEAR(ex.fill_fraction, 1.0 - share_above_plane(0, face - 3.5 * h), tol) << scheme;
    EXPECT_NEAR(std::fabs(ex.normal[0]), 1.0, 1e-6);
    EXPECT_NEAR(std::hypot(ex.normal[1], ex.normal[2]), 0.0, 1e-6);
    for (int c : {1, 2}) {
      const ComponentAnalysis& e = analysis.electric(c);
      EXPECT_EQ(e.medium_a, glass);
      EXPECT_EQ(e.medium_b, MEDIUM_BACKGROUND);
      EXPECT_NEAR(e.fill_fraction, share_above_plane(c, face - 3 * h), tol) << scheme << " " << c;
      EXPECT_NEAR(std::fabs(e.normal[0]), 1.0, scheme == 2 ? 0.05 : 1e-6);
    }
  }
}

TEST(CellAnalysis, StaircasingMethodsTakeTheMediumAtTheComponent) {
  CellScene scene;
  const std::uint16_t glass = scene.dielectric(4.0f);
  scene.add_box({-1, -1, -1}, {3.3 * h, 9, 9}, glass);
  scene.spec->method_codes = {METHOD_STAIRCASING, METHOD_STAIRCASING, METHOD_STAIRCASING, METHOD_STAIRCASING,
                             METHOD_STAIRCASING};
  scene.paint();
  const CellAnalysis analysis = scene.at(3, 4, 4);
  const std::uint16_t want[3] = {MEDIUM_BACKGROUND, glass, glass};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(analysis.electric(c).medium_a, want[c]);
    EXPECT_EQ(analysis.electric(c).medium_b, MEDIUM_EMPTY);
    EXPECT_EQ(analysis.electric(c).fill_fraction, 0.0f);
    EXPECT_EQ(analysis.electric(c).normal, (std::array<float, 3>{0, 0, 0}));
  }
}

TEST(CellAnalysis, ThreeMediaTakeTheMediumAtTheComponent) {
  CellScene scene;
  const std::uint16_t a = scene.dielectric(2.0f), b = scene.dielectric(3.0f), c = scene.dielectric(5.0f);
  scene.add_box({-1, -1, -1}, {9, 9, 9}, a);
  scene.add_box({3.2 * h, -1, -1}, {9, 9, 9}, b);
  scene.add_box({3.8 * h, -1, -1}, {9, 9, 9}, c);
  scene.paint();
  const ComponentAnalysis ex = scene.at(3, 4, 4).electric(0);
  EXPECT_EQ(ex.medium_a, b);
  EXPECT_EQ(ex.medium_b, MEDIUM_EMPTY);
  EXPECT_EQ(ex.fill_fraction, 0.0f);
}

TEST(CellAnalysis, SharedSubpixelIdentifierCountsAsOneMediumOfTheLaterStructure) {
  CellScene scene;
  const std::uint16_t a = scene.dielectric(2.0f), b = scene.dielectric(3.0f);
  scene.edit(a).subpixel_identifier = 7;
  scene.edit(b).subpixel_identifier = 7;
  scene.spec->has_subpixel_identifier = true;
  scene.add_box({3.7 * h, -1, -1}, {9, 9, 9}, b);  // structure 0, above x = 3.7 h
  scene.add_box({-1, -1, -1}, {3.3 * h, 9, 9}, a);  // structure 1, below x = 3.3 h
  scene.paint();
  const ComponentAnalysis ex = scene.at(3, 4, 4).electric(0);
  // Ex at 3.5 h lies in the gap between the two boxes; both ends count as
  // the medium of structure 1.
  EXPECT_EQ(ex.medium_a, MEDIUM_BACKGROUND);
  EXPECT_EQ(ex.medium_b, a);
  EXPECT_GT(ex.fill_fraction, 0.0f);

  // Without the gap: one medium, the later structure's.
  CellScene touching;
  const std::uint16_t ta = touching.dielectric(2.0f), tb = touching.dielectric(3.0f);
  touching.edit(ta).subpixel_identifier = 7;
  touching.edit(tb).subpixel_identifier = 7;
  touching.spec->has_subpixel_identifier = true;
  touching.add_box({-1, -1, -1}, {3.3 * h, 9, 9}, tb);
  touching.add_box({3.3 * h, -1, -1}, {9, 9, 9}, ta);
  touching.paint();
  const ComponentAnalysis one = touching.at(3, 4, 4).electric(0);
  EXPECT_EQ(one.medium_a, ta);
  EXPECT_EQ(one.medium_b, MEDIUM_EMPTY);
}

TEST(CellAnalysis, UnifyIdentifiedMediaPicksTheHighestStructure) {
  CellScene scene;
  const std::uint16_t a = scene.dielectric(2.0f), b = scene.dielectric(3.0f), c = scene.dielectric(5.0f);
  scene.edit(a).subpixel_identifier = 4;
  scene.edit(b).subpixel_identifier = 4;
  std::uint16_t ids[6] = {a, b, c, MEDIUM_BACKGROUND, b, a};
  const std::int32_t z[6] = {2, 5, 1, -1, 5, 3};
  unify_identified_media(*scene.spec, 6, ids, z);
  const std::uint16_t want[6] = {b, b, c, MEDIUM_BACKGROUND, b, b};
  for (int q = 0; q < 6; ++q) EXPECT_EQ(ids[q], want[q]) << q;
}

TEST(CellAnalysis, SheetAcrossTheEdgeUsesTheAreaStencilInItsPlane) {
  // A sheet normal to y through Ex's edge, ending at x = 3.3 h: the area
  // stencil 0, 1, 7, 2, 9 is the diamond with corners at x = 3 h and 4 h, of
  // which the triangle left of 3.3 h holds 2 (0.3)^2 / 1 = 0.18.
  CellScene scene;
  const std::uint16_t sheet = scene.dielectric(6.0f);
  const double edge = 3.3 * h;
  scene.add_box({-1, 4 * h, -1}, {edge, 4 * h, 9}, sheet, ShapeRole{1, true});
  scene.paint();
  const ComponentAnalysis ex = scene.at(3, 4, 4).electric(0);
  EXPECT_EQ(ex.medium_a, MEDIUM_BACKGROUND);
  EXPECT_EQ(ex.medium_b, sheet);
  EXPECT_NEAR(ex.fill_fraction, 0.18, 1e-5);
  EXPECT_NEAR(std::fabs(ex.normal[0]), 1.0, 1e-6);
}

TEST(CellAnalysis, ConductorsInsideAndAtTheirSurface) {
  // A PEC box, and a lossy metal under surface impedance: an Ex whose own
  // position lies in the conductor is the conductor.
  for (bool lossy : {false, true}) {
    CellScene scene;
    std::uint16_t metal = MEDIUM_PEC;
    if (lossy) {
      metal = scene.medium(MediumKind::LossyMetal, 1.0f);
      scene.spec->method_codes[CLASS_LOSSY_METAL] = METHOD_SURFACE_IMPEDANCE;
    }
    const std::uint16_t glass = scene.dielectric(2.0f);
    scene.add_box({-1, -1, -1}, {9, 9, 9}, glass);
    scene.add_box({-1, -1, -1}, {3.6 * h, 9, 9}, metal);
    scene.paint();
    EXPECT_EQ(scene.at(1, 4, 4).electric(0).medium_a, MEDIUM_PEC) << lossy;  // deep inside
    const ComponentAnalysis ex = scene.at(3, 4, 4).electric(0);               // at 3.5 h, next to the face
    EXPECT_EQ(ex.medium_a, MEDIUM_PEC) << lossy;
    EXPECT_EQ(ex.medium_b, MEDIUM_EMPTY);
    // Ey of cell 4 (x = 4 h) lies outside: the conductor takes no part.
    EXPECT_EQ(scene.at(4, 4, 4).electric(1).medium_a, glass) << lossy;
    EXPECT_EQ(scene.at(4, 4, 4).electric(1).medium_b, MEDIUM_EMPTY);
  }
}

TEST(CellAnalysis, ConductorStaircaseAndHeuristicNextToAPecFace) {
  auto pec_below = [](double face, std::int32_t method) {
    auto scene = std::make_unique<CellScene>();
    scene->add_box({-1, -1, -1}, {face, 9, 9}, MEDIUM_PEC);
    scene->spec->method_codes[CLASS_PEC] = method;
    scene->paint();
    return scene;
  };
  // PEC below x = 3.6 h. Staircasing: a component whose face midpoints touch
  // the conductor is the conductor (Ex at 3.5 h, Ey at 4 h); Ey at 5 h is not.
  auto stairs = pec_below(3.6 * h, METHOD_STAIRCASING);
  EXPECT_EQ(stairs->at(3, 4, 4).electric(0).medium_a, MEDIUM_PEC);
  EXPECT_EQ(stairs->at(4, 4, 4).electric(1).medium_a, MEDIUM_PEC);
  EXPECT_EQ(stairs->at(5, 4, 4).electric(1).medium_a, MEDIUM_BACKGROUND);
  // Heuristic: the face normal is x, so Ex (along it) takes the smallest id
  // at its own edge, the background, and Ey at 4 h its own medium.
  auto heuristic = pec_below(3.6 * h, METHOD_HEURISTIC_PEC_STAIRCASING);
  EXPECT_EQ(heuristic->at(3, 4, 4).electric(0).medium_a, MEDIUM_BACKGROUND);
  EXPECT_EQ(heuristic->at(4, 4, 4).electric(1).medium_a, MEDIUM_BACKGROUND);
  // A tangential component at a position inside stays the conductor.
  auto tangential = pec_below(3.2 * h, METHOD_HEURISTIC_PEC_STAIRCASING);
  EXPECT_EQ(tangential->at(3, 4, 4).electric(1).medium_a, MEDIUM_PEC);
  EXPECT_EQ(tangential->at(3, 4, 4).electric(2).medium_a, MEDIUM_PEC);
}

TEST(CellAnalysis, AnisotropicStencilAveragesTheEdgeEnds) {
  CellScene scene;
  const std::uint16_t crystal = scene.fully_anisotropic({4, 0.5f, 0, 0.5f, 3, 0, 0, 0, 2});
  scene.add_box({3.3 * h, -1, -1}, {9, 9, 9}, crystal);  // above x = 3.3 h
  scene.paint();
  const CellAnalysis analysis = scene.at(3, 4, 4);
  // Ex from 3 h to 4 h: its ends are background and crystal.
  EXPECT_EQ(analysis.electric(0).medium_a, MEDIUM_BACKGROUND);
  EXPECT_EQ(analysis.electric(0).medium_b, crystal);
  EXPECT_EQ(analysis.electric(0).fill_fraction, 0.5f);
  // Ey at 3 h sees the crystal only at its cell centres: its own medium.
  EXPECT_EQ(analysis.electric(1).medium_a, MEDIUM_BACKGROUND);
  EXPECT_EQ(analysis.electric(1).medium_b, MEDIUM_EMPTY);
  EXPECT_EQ(scene.at(4, 4, 4).electric(1).medium_a, crystal);
}

TEST(SelectAveragingMethod, ByMediaAndMethodCodes) {
  CellScene scene;
  const std::uint16_t glass = scene.dielectric(2.0f);
  const std::uint16_t thin = scene.dielectric(0.5f);
  const std::uint16_t custom = scene.medium(MediumKind::Custom, 3.0f);
  scene.edit(custom).subpixel = {true, false, true};
  const std::uint16_t drude = scene.dielectric(1.0f);
  // One pole a = -1e13, c = -1e17: Re eps at 1e14 Hz is 1 - 2e30 / (1e26 + w^2) < 1.
  for (int c = 0; c < 3; ++c) scene.edit(drude).poles[c].push_back(Pole{{ComplexF(-1e13f, 0)}, {ComplexF(-1e17f, 0)}});
  const std::uint16_t lossy = scene.medium(MediumKind::LossyMetal, 1.0f);
  auto& codes = scene.spec->method_codes;
  const auto& media = scene.spec->media;
  auto select = [&](bool normal, int c, std::uint16_t a, std::uint16_t b) {
    return select_averaging_method(media, codes, 1e14f, normal, c, 0, 0, 0, a, b);
  };
  codes = {METHOD_POLARIZED_AVERAGING, METHOD_VOLUMETRIC_AVERAGING_STAIRCASE_NORMAL, METHOD_PEC_CONFORMAL, 0,
           METHOD_VOLUMETRIC_AVERAGING};
  EXPECT_EQ(select(false, 0, MEDIUM_PEC, glass), 0);
  EXPECT_EQ(select(false, 0, glass, MEDIUM_PEC), 5);
  EXPECT_EQ(select(false, 0, MEDIUM_BACKGROUND, glass), 3);
  EXPECT_EQ(select(false, 1, custom, glass), 0);  // no sub-pixel averaging on y
  EXPECT_EQ(select(false, 0, custom, glass), 3);
  EXPECT_EQ(select(false, 0, glass, thin), 0);  // eps_inf below 1
  EXPECT_EQ(select(true, 0, MEDIUM_BACKGROUND, drude), 0);
  EXPECT_EQ(select(false, 0, MEDIUM_BACKGROUND, drude), 1);
  EXPECT_EQ(select(true, 2, lossy, glass), 1);
  codes[CLASS_DIELECTRIC] = METHOD_CONTOUR_PATH_AVERAGING;
  EXPECT_EQ(select(false, 0, glass, MEDIUM_PMC), 4);
  codes[CLASS_DIELECTRIC] = METHOD_STAIRCASING;
  EXPECT_EQ(select(false, 0, glass, MEDIUM_EMPTY), 0);
  codes[CLASS_LOSSY_METAL] = METHOD_VOLUMETRIC_AVERAGING_STAIRCASE_NORMAL;
  EXPECT_EQ(select(true, 2, lossy, glass), 0);
  EXPECT_EQ(select(false, 2, lossy, glass), 1);
  codes[CLASS_LOSSY_METAL] = METHOD_SURFACE_IMPEDANCE;
  EXPECT_EXIT(select(false, 0, glass, lossy), ::testing::ExitedWithCode(1), kInternalError);
}

// ------------------------------------------------------- conformal records

struct ConformalScene : CellScene {
  ConformalScene() {
    glass = dielectric(2.0f);
    add_box({-1, -1, -1}, {9, 9, 9}, glass);
    spec->needs_edge_correction = true;
    paint();
    conformal.resize(kCells, kCells, kCells);
    conformal.records.reserve(1024);  // the tests keep references to records
  }
  // Appends a record as the face of axis v of cell (i, j, k).
  ConformalRecord& record_at(std::int64_t i, std::int64_t j, std::int64_t k, int v) {
    conformal.cell_code(i, j, k, v) = CELL_CODE_RECORD | static_cast<std::uint32_t>(conformal.records.size());
    conformal.records.emplace_back();
    conformal.has_records = true;
    return conformal.records.back();
  }
  std::uint16_t glass;
};

TEST(CellAnalysisConformal, EachEdgeSlotReadsItsOwnFace) {
  // For Ey (c = 1, a = z, b = x) of cell (4, 4, 4), slot j is side j of: the
  // own face normal to x; the face normal to z of the cell one step down in
  // x; the face normal to x of the cell one step down in z; the own face
  // normal to z. Every other face near the cell holds a record that does not
  // decide.
  struct Slot {
    std::int64_t i, j, k;
    int v;
  };
  const Slot slots[4] = {{4, 4, 4, 0}, {3, 4, 4, 2}, {4, 4, 3, 0}, {4, 4, 4, 2}};
  for (int slot = 0; slot < 4; ++slot) {
    ConformalScene scene;
    for (std::int64_t i = 3; i <= 5; ++i)
      for (std::int64_t j = 3; j <= 5; ++j)
        for (std::int64_t k = 3; k <= 5; ++k)
          for (int v = 0; v < 3; ++v) scene.record_at(i, j, k, v);
    const Slot& s = slots[slot];
    ConformalRecord& record = scene.record_at(s.i, s.j, s.k, s.v);
    record.edge_fraction[static_cast<std::size_t>(slot)] = 0.25f;
    record.edge_medium[static_cast<std::size_t>(slot)] = scene.glass;
    scene.conformal.edge_flag(4, 4, 4, 1, slot) = 1;
    const ComponentAnalysis ey = scene.at(4, 4, 4).electric(1);
    EXPECT_EQ(ey.medium_a, scene.glass) << slot;
    EXPECT_EQ(ey.medium_b, MEDIUM_PEC) << slot;
    EXPECT_EQ(ey.fill_fraction, 0.75f) << slot;
    EXPECT_EQ(ey.edge_factor, 0.0f);  // no edge along a side
  }
}

TEST(CellAnalysisConformal, FirstDecidingSideAndTheSharpestKeptEdge) {
  ConformalScene scene;
  // Ex (c = 0, a = y, b = z) of cell (4, 4, 4).
  ConformalRecord& own_z = scene.record_at(4, 4, 4, 2);  // slot 0
  own_z.wedge_angle = kHalfPiF;
  own_z.singular_axis = 1;
  own_z.edge_factor_1 = 0.3f;  // kept: the only edge not along x
  ConformalRecord& down_y = scene.record_at(4, 3, 4, 2);  // slot 2
  down_y.wedge_angle = 0.0f;
  down_y.singular_axis = 0;  // along the component: never kept
  down_y.edge_factor_1 = 0.9f;
  down_y.edge_fraction[2] = 0.5f;
  down_y.edge_medium[2] = scene.glass;
  ConformalRecord& own_y = scene.record_at(4, 4, 4, 1);  // slot 3
  own_y.edge_fraction[3] = 0.1f;                         // would decide, but slot 2 came first
  for (int slot : {0, 2, 3}) scene.conformal.edge_flag(4, 4, 4, 0, slot) = 1;
  const ComponentAnalysis ex = scene.at(4, 4, 4).electric(0);
  EXPECT_EQ(ex.medium_a, scene.glass);
  EXPECT_EQ(ex.medium_b, MEDIUM_PEC);
  EXPECT_EQ(ex.fill_fraction, 0.5f);
  EXPECT_EQ(ex.edge_factor, 0.3f);

  // A side almost closed is the conductor; a fully open side decides nothing
  // (the stencil decides), yet the edge factor still applies.
  down_y.edge_fraction[2] = 1e-4f;
  const ComponentAnalysis closed = scene.at(4, 4, 4).electric(0);
  EXPECT_EQ(closed.medium_a, MEDIUM_PEC);
  EXPECT_EQ(closed.medium_b, MEDIUM_EMPTY);
  EXPECT_EQ(closed.edge_factor, 0.3f);
  down_y.edge_fraction[2] = 1.0f;
  own_y.edge_fraction[3] = 1.0f;
  const ComponentAnalysis open = scene.at(4, 4, 4).electric(0);
  EXPECT_EQ(open.medium_a, scene.glass);
  EXPECT_EQ(open.medium_b, MEDIUM_EMPTY);
  EXPECT_EQ(open.edge_factor, 0.3f);
}

TEST(CellAnalysisConformal, MagneticComponentsReadTheirFace) {
  ConformalScene scene;
  scene.conformal.cell_code(4, 4, 4, 0) = CELL_CODE_IN_CONDUCTOR;
  ConformalRecord& y = scene.record_at(4, 4, 4, 1);
  y.area_fraction = 0.6f;
  y.surface_weight = 0.25f;
  y.wedge_angle = 0.0f;
  y.edge_factor_1 = 0.5f;
  y.edge_factor_2 = 0.2f;
  ConformalRecord& z = scene.record_at(4, 4, 4, 2);
  z.area_fraction = 0.4f;
  z.edge_factor_2 = 0.7f;  // no edge: not applied
  const CellAnalysis analysis = scene.at(4, 4, 4);
  EXPECT_EQ(analysis.magnetic(0).medium_a, MEDIUM_PMC);
  EXPECT_EQ(analysis.magnetic(0).fill_fraction, 0.0f);
  EXPECT_EQ(analysis.magnetic(1).medium_a, MEDIUM_PEC);
  EXPECT_EQ(analysis.magnetic(1).fill_fraction, 0.6f);
  EXPECT_EQ(analysis.magnetic(1).surface_weight, 0.25f);
  EXPECT_EQ(analysis.magnetic(1).edge_factor, 0.2f);
  EXPECT_EQ(analysis.magnetic(2).fill_fraction, 0.4f);
  EXPECT_EQ(analysis.magnetic(2).edge_factor, 0.0f);
  // A face without a code: the stencil (background for H).
  EXPECT_EQ(scene.at(2, 2, 2).magnetic(0).medium_a, MEDIUM_BACKGROUND);
}

TEST(CellAnalysisConformalDeathTest, FlaggedEdgeWithoutARecord) {
  ConformalScene scene;
  scene.conformal.edge_flag(4, 4, 4, 2, 1) = 1;
  EXPECT_EXIT(scene.at(4, 4, 4), ::testing::ExitedWithCode(1), kInternalError);
}

}  // namespace
}  // namespace kalvorn
