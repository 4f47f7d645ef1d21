#include "kalvorn/subpixel/pec_edges.h"

#include <gtest/gtest.h>

#include "subpixel_scene_util.h"

namespace kalvorn {
namespace {

using testing_util::EngineScene;

constexpr float kRightAngleFactor = 0.160053f;  // 1 - 2^(1/3) 2/3
constexpr float kSheetFactor = 0.292893f;       // 1 - 2^(1/2) / 2

TEST(EdgeSingularityFactor, PlainAndContrastCorrectedWedges) {
  EdgeInfo right;
  right.wedge_angle = kHalfPiF;
  EXPECT_NEAR(edge_singularity_factor(right), kRightAngleFactor, 1e-6);

  EdgeInfo sheet;
  sheet.wedge_angle = 0.0f;
  EXPECT_NEAR(edge_singularity_factor(sheet), kSheetFactor, 1e-6);

  // Eps 4 in one quadrant of a right-angle edge, vacuum in the other two.
  EdgeInfo contrast = right;
  contrast.fill_angle = kHalfPiF;
  contrast.eps_first = 4.0f;
  contrast.eps_second = 1.0f;
  EXPECT_NEAR(edge_singularity_factor(contrast), 0.083528f, 1e-6);

  // A sheet between two half-spaces of eps 1 and eps 3: the exponent
  // acos((e2 - e1) / (2 (e2 + e1))) / pi.
  EdgeInfo sheet_contrast = sheet;
  sheet_contrast.fill_angle = kHalfPiF;
  sheet_contrast.eps_first = 1.0f;
  sheet_contrast.eps_second = 3.0f;
  const double nu = std::acos(0.25) / 3.14159265358979323846;
  EXPECT_NEAR(edge_singularity_factor(sheet_contrast), 1.0 - std::pow(2.0, 1.0 - nu) * nu, 1e-6);
  // Each side half filled by one medium (fill angle pi): no correction.
  sheet_contrast.fill_angle = kPiF;
  EXPECT_NEAR(edge_singularity_factor(sheet_contrast), kSheetFactor, 1e-6);

  EdgeInfo none;
  EXPECT_EQ(edge_singularity_factor(none), 0.0f);  // wedge pi
}

TEST(EdgeCode, FactorsRoundToTenBitsAndFieldsPackApart) {
  EXPECT_EQ(quantize_edge_factor(kRightAngleFactor), 164u);
  EXPECT_EQ(quantize_edge_factor(kSheetFactor), 300u);
  EXPECT_EQ(quantize_edge_factor(0.083528f), 86u);
  EXPECT_EQ(quantize_edge_factor(1023.4f / 1024.0f), 1023u);
  EXPECT_EQ(quantize_edge_factor(1023.5f / 1024.0f), 0u);  // out of the field
  EXPECT_EQ(quantize_edge_factor(-0.25f), 0u);
  EXPECT_EQ(quantize_edge_factor(0.0f), 0u);

  for (int axis = 0; axis < 3; ++axis) {
    for (const bool right_angle : {false, true}) {
      const EdgeCode code = make_edge_code(axis, right_angle, 1023u, 1u);
      EXPECT_TRUE(edge_code_present(code));
      EXPECT_EQ(edge_code_axis(code), axis);
      EXPECT_EQ(edge_code_wedge_angle(code), right_angle ? kHalfPiF : 0.0f);
      EXPECT_EQ(edge_code_factor_1(code), 1023.0f / 1024.0f);
      EXPECT_EQ(edge_code_factor_2(code), 1.0f / 1024.0f);
      EXPECT_EQ(code >> 24, 0u);
      EXPECT_EQ(code, 1u | (right_angle ? 2u : 0u) | (static_cast<unsigned>(axis) << 2) | (1023u << 4) | (1u << 14));
    }
  }
  EXPECT_EQ(edge_code_wedge_angle(0u), kPiF);
}

// A scene on a 16-cell integer grid, classified over the whole grid.
struct EdgeScene : EngineScene {
  EdgeScene() : EngineScene(16) { spec->pec_edge_correction = true; }
  ConformalBuffers classify(float frequency = 1e14f) {
    paint();
    ConformalBuffers buffers;
    buffers.resize(grid.Nx, grid.Ny, grid.Nz);
    classify_pec_edges(*spec, grid, structure_grid, threads, buffers, frequency);
    return buffers;
  }
};

TEST(ClassifyPecEdges, RightAngleEdgesOfAPecBoxInVacuum) {
  EdgeScene scene;
  scene.add_box({4, 4, 4}, {12, 12, 12}, MEDIUM_PEC);
  const ConformalBuffers buffers = scene.classify();
  const EdgeCode z_edge = make_edge_code(2, true, 164, 164);
  EXPECT_EQ(buffers.edge_code(4, 4, 8), z_edge);
  EXPECT_EQ(buffers.edge_code(12, 4, 5), z_edge);
  EXPECT_EQ(buffers.edge_code(4, 12, 11), z_edge);
  EXPECT_EQ(buffers.edge_code(8, 4, 12), make_edge_code(0, true, 164, 164));
  EXPECT_EQ(buffers.edge_code(4, 7, 4), make_edge_code(1, true, 164, 164));
  EXPECT_EQ(buffers.edge_code(4, 8, 8), 0u);   // middle of a face
  EXPECT_EQ(buffers.edge_code(8, 8, 8), 0u);   // deep inside
  EXPECT_EQ(buffers.edge_code(4, 4, 4), 0u);   // corner: three faces meet
  EXPECT_EQ(buffers.edge_code(12, 12, 12), 0u);
  EXPECT_EQ(buffers.edge_code(3, 4, 8), 0u);   // next to the edge
  // Exactly the twelve edges minus their corners carry codes.
  int coded = 0;
  for (const EdgeCode code : buffers.edge_codes) coded += code != 0 ? 1 : 0;
  EXPECT_EQ(coded, 12 * 7);

  EdgeScene off;
  off.add_box({4, 4, 4}, {12, 12, 12}, MEDIUM_PEC);
  off.spec->pec_edge_correction = false;
  const ConformalBuffers none = off.classify();
  for (const EdgeCode code : none.edge_codes) ASSERT_EQ(code, 0u);
}

TEST(ClassifyPecEdges, LossyMetalEdgesFollowTheirOwnFlag) {
  for (const bool lossy_flag : {false, true}) {
    EdgeScene scene;
    scene.spec->pec_edge_correction = !lossy_flag;
    scene.spec->lossy_metal_edge_correction = lossy_flag;
    scene.spec->media.push_back(std::make_shared<UniformMedium>(3, MediumKind::LossyMetal));
    scene.add_box({4, 4, 4}, {12, 12, 12}, 0);
    const ConformalBuffers buffers = scene.classify();
    EXPECT_EQ(buffers.edge_code(4, 4, 8), lossy_flag ? make_edge_code(2, true, 164, 164) : 0u);
  }
}

TEST(ClassifyPecEdges, DielectricQuadrantCorrectsOnlyTheFirstFactor) {
  EdgeScene scene;
  scene.add_box({4, 4, 2}, {8, 8, 14}, MEDIUM_PEC);
  const std::int32_t four = scene.add_dielectric(4.0f);
  scene.add_box({8, 4, 2}, {12, 8, 14}, four);  // the +x, -y quadrant of the edge at x = y = 8
  const ConformalBuffers buffers = scene.classify();
  EXPECT_EQ(buffers.edge_code(8, 8, 8), make_edge_code(2, true, 86, 164));
  // The edge at x = 4, y = 8 sees vacuum only.
  EXPECT_EQ(buffers.edge_code(4, 8, 8), make_edge_code(2, true, 164, 164));
}

TEST(ClassifyPecEdges, NoCodeNextToMediaBelowVacuumPermittivity) {
  EdgeScene scene;
  scene.add_box({4, 4, 2}, {8, 8, 14}, MEDIUM_PEC);
  const std::int32_t thin = scene.add_dielectric(0.5f);
  scene.add_box({8, 4, 2}, {12, 12, 14}, thin);
  scene.add_box({4, 8, 2}, {8, 12, 14}, thin);
  const ConformalBuffers buffers = scene.classify();
  EXPECT_EQ(buffers.edge_code(8, 8, 8), 0u);
  EXPECT_EQ(buffers.edge_code(4, 4, 8), make_edge_code(2, true, 164, 164));
}

TEST(ClassifyPecEdges, PecSheetEdgeIsAZeroWedge) {
  EdgeScene scene;
  scene.add_box({4, 8, 2}, {12, 8, 14}, MEDIUM_PEC, true);
  const ConformalBuffers buffers = scene.classify();
  EXPECT_EQ(buffers.edge_code(12, 8, 8), make_edge_code(2, false, 300, 300));
  EXPECT_EQ(buffers.edge_code(4, 8, 8), make_edge_code(2, false, 300, 300));
  EXPECT_EQ(buffers.edge_code(8, 8, 8), 0u);  // inside the sheet
}

TEST(ClassifyPecEdges, NoCodeWhereTheStencilSeesASheetOrASecondConductor) {
  EdgeScene scene;
  scene.add_box({4, 4, 2}, {8, 8, 14}, MEDIUM_PEC);
  const std::int32_t eps = scene.add_dielectric(2.0f);
  scene.add_box({8, 4, 2}, {8, 6, 14}, eps, true);  // a dielectric sheet on the x = 8 face
  scene.add_box({4, 8, 2}, {6, 12, 14}, MEDIUM_PEC);  // a touching PEC box, its own structure
  const ConformalBuffers buffers = scene.classify();
  EXPECT_EQ(buffers.edge_code(8, 4, 8), 0u);  // the sheet touches this edge's stencil
  EXPECT_EQ(buffers.edge_code(6, 8, 8), 0u);  // both boxes are in this stencil
  EXPECT_EQ(buffers.edge_code(4, 4, 8), make_edge_code(2, true, 164, 164));  // away from both
  EXPECT_EQ(buffers.edge_code(8, 8, 8), make_edge_code(2, true, 164, 164));  // untouched edge
}

TEST(ClassifyPecEdges, SubdomainTopNodeInsideABoxIsSettledByGeometry) {
  EdgeScene scene;
  scene.add_box({2, 2, 2}, {14, 14, 14}, MEDIUM_PEC);
  scene.paint({0, 8, 0, 16, 0, 16});
  ConformalBuffers buffers;
  buffers.resize(8, 16, 16);
  classify_pec_edges(*scene.spec, scene.grid, scene.structure_grid, scene.threads, buffers, 1e14f);
  // Node x = 8 reads background above it (beyond the painted grid), which
  // lies inside the box.
  EXPECT_EQ(buffers.edge_code(8, 8, 8), 0u);
  EXPECT_EQ(buffers.edge_code(8, 2, 8), 0u);  // on a face of the box, not an edge
  EXPECT_EQ(buffers.edge_code(5, 2, 2), make_edge_code(0, true, 164, 164));       // a real edge along x
}

}  // namespace
}  // namespace kalvorn
