#include "kalvorn/subpixel/cell_tensors.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <complex>
#include <random>

#include "cell_scene_util.h"

namespace kalvorn {
namespace {

using testing_util::CellScene;
using testing_util::kInternalError;
using Complex = std::complex<float>;
using Matrix3cd = Eigen::Matrix<std::complex<double>, 3, 3>;

constexpr float kFrequency = 1e14f;
const Complex kConductor(-1e8f, 0.0f);

// Media of the tests: background-like vacuum is the reserved id; glass 4,
// glass 2, a Drude metal, a lossy metal and a crystal.
struct TensorScene : CellScene {
  TensorScene() {
    glass4 = dielectric(4.0f);
    glass2 = dielectric(2.0f);
    drude = dielectric(1.0f);
    for (int c = 0; c < 3; ++c) {
      edit(drude).poles[static_cast<std::size_t>(c)].push_back(
          Pole{{ComplexF(-1e13f, 0.0f)}, {ComplexF(-1e17f, 0.0f)}});
    }
    lossy = medium(MediumKind::LossyMetal, 1.0f);
    edit(lossy).surface_constant = 0.5f;
    edit(lossy).surface_poles.push_back(Pole{{ComplexF(-2e13f, 1e13f)}, {ComplexF(3e13f, -1e13f)}});
    crystal = fully_anisotropic({4.0f, 0.5f, 0.25f, 0.5f, 3.0f, 0.0f, 0.25f, 0.0f, 2.0f});
  }
  CellTensors eval(const CellAnalysis& analysis, bool compute_mu = false) const {
    return evaluate_cell_tensors(analysis, *spec, kFrequency, 1, 2, 3, compute_mu);
  }
  Complex eps(std::uint16_t id, int c) const { return spec->media[id]->permittivity(kFrequency, c, 1, 2, 3); }
  ComplexTensor3 tensor(std::uint16_t id) const {
    ComplexTensor3 t;
    t.entries = spec->media[id]->permittivity_tensor(kFrequency, 1, 2, 3);
    return t;
  }
  std::uint16_t glass4, glass2, drude, lossy, crystal;
};

CellAnalysis single(std::uint16_t ex, std::uint16_t ey, std::uint16_t ez) {
  CellAnalysis analysis;
  analysis.electric(0).medium_a = ex;
  analysis.electric(1).medium_a = ey;
  analysis.electric(2).medium_a = ez;
  return analysis;
}

void expect_near(Complex actual, std::complex<double> expected, double rel = 1e-6) {
  const double scale = std::max(1.0, std::abs(expected));
  EXPECT_NEAR(actual.real(), expected.real(), rel * scale);
  EXPECT_NEAR(actual.imag(), expected.imag(), rel * scale);
}

Matrix3cd to_eigen(const ComplexTensor3& t) {
  Matrix3cd m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(r, c) = std::complex<double>(t(r, c));
  return m;
}

TEST(CellTensors, SingleMediaOnTheDiagonal) {
  TensorScene scene;
  const CellTensors t = scene.eval(single(scene.glass4, scene.glass4, scene.glass4), true);
  for (int e = 0; e < 9; ++e) EXPECT_EQ(t.entries[e], e % 4 == 0 ? Complex(4.0f, 0.0f) : Complex(0.0f, 0.0f)) << e;
  for (int e = 9; e < 18; ++e) EXPECT_EQ(t.entries[e], (e - 9) % 4 == 0 ? Complex(1.0f, 0.0f) : Complex(0.0f, 0.0f));
  const CellTensors mixed = scene.eval(single(MEDIUM_BACKGROUND, MEDIUM_PEC, MEDIUM_PMC));
  EXPECT_EQ(mixed.entries[0], Complex(1.0f, 0.0f));
  EXPECT_EQ(mixed.entries[4], kConductor);
  EXPECT_EQ(mixed.entries[8], Complex(1.0f, 0.0f));
}

TEST(CellTensors, PolarizedAveragingIsHarmonicAlongTheNormalAndArithmeticAcrossIt) {
  TensorScene scene;
  CellAnalysis analysis = single(MEDIUM_BACKGROUND, MEDIUM_BACKGROUND, MEDIUM_BACKGROUND);
  ComponentAnalysis& ex = analysis.electric(0);
  ex.medium_b = scene.glass4;
  ex.fill_fraction = 0.5f;
  ex.normal = {1.0f, 0.0f, 0.0f};
  EXPECT_EQ(scene.eval(analysis).entries[0], Complex(1.6f, 0.0f));
  ex.normal = {0.0f, 1.0f, 0.0f};
  EXPECT_EQ(scene.eval(analysis).entries[0], Complex(2.5f, 0.0f));
  // In between, the mix n H + (1 - n) A with n the squared normal component.
  ex.normal = {0.6f, 0.8f, 0.0f};
  expect_near(scene.eval(analysis).entries[0], 0.36 * 1.6 + 0.64 * 2.5);
  // All of the other medium.
  ex.fill_fraction = 1.0f;
  EXPECT_EQ(scene.eval(analysis).entries[0], Complex(4.0f, 0.0f));
}

TEST(CellTensors, VolumetricMetalAndContourPath) {
  TensorScene scene;
  scene.spec->method_codes[CLASS_METAL] = METHOD_VOLUMETRIC_AVERAGING;
  CellAnalysis analysis = single(scene.glass2, MEDIUM_BACKGROUND, MEDIUM_BACKGROUND);
  ComponentAnalysis& ex = analysis.electric(0);
  ex.medium_b = scene.drude;
  ex.fill_fraction = 0.25f;
  ex.normal = {1.0f, 0.0f, 0.0f};
  const std::complex<double> metal(scene.eps(scene.drude, 0));
  ASSERT_LT(metal.real(), 1.0);
  expect_near(scene.eval(analysis).entries[0], 0.75 * 2.0 + 0.25 * metal);

  // Contour path between glass 2 and glass 4 with edge share 0.3: arithmetic
  // across the interface, harmonic along the edge with its own share.
  scene.spec->method_codes[CLASS_DIELECTRIC] = METHOD_CONTOUR_PATH_AVERAGING;
  ex.medium_b = scene.glass4;
  ex.edge_fraction = 0.3f;
  ex.normal = {0.0f, 0.0f, 1.0f};
  expect_near(scene.eval(analysis).entries[0], 0.75 * 2.0 + 0.25 * 4.0);
  ex.normal = {1.0f, 0.0f, 0.0f};
  expect_near(scene.eval(analysis).entries[0], 1.0 / (0.7 / 2.0 + 0.3 / 4.0));
}

TEST(CellTensors, ConductorsConformalShareAndEdgeFactor) {
  TensorScene scene;
  CellAnalysis analysis = single(MEDIUM_PEC, scene.glass2, scene.glass2);
  analysis.electric(0).edge_factor = 0.3f;
  // PEC conformal: the open share of the side shortens the path.
  analysis.electric(1).medium_b = MEDIUM_PEC;
  analysis.electric(1).fill_fraction = 0.5f;
  analysis.electric(2).edge_factor = 0.2f;
  const CellTensors t = scene.eval(analysis);
  EXPECT_EQ(t.entries[0], kConductor);
  EXPECT_EQ(t.entries[4], Complex(4.0f, 0.0f));
  expect_near(t.entries[8], 0.8 * 2.0);
}

TEST(CellTensors, Permeabilities) {
  TensorScene scene;
  CellAnalysis analysis = single(MEDIUM_BACKGROUND, MEDIUM_BACKGROUND, MEDIUM_BACKGROUND);
  analysis.magnetic(0).medium_a = MEDIUM_PEC;  // a conformal record
  analysis.magnetic(0).fill_fraction = 0.6f;
  analysis.magnetic(0).edge_factor = 0.2f;
  analysis.magnetic(1).medium_a = MEDIUM_PEC;
  analysis.magnetic(1).fill_fraction = 1e-8f;
  analysis.magnetic(2).medium_a = MEDIUM_PMC;
  CellTensors t = scene.eval(analysis, true);
  expect_near(t.entries[9], 0.75);
  EXPECT_EQ(t.entries[13], kConductor);
  EXPECT_EQ(t.entries[17], kConductor);
  for (int e : {10, 11, 12, 14, 15, 16}) EXPECT_EQ(t.entries[e], Complex(0.0f, 0.0f));
  // Without permeabilities: the identity whatever the analysis says.
  t = scene.eval(analysis, false);
  for (int e : {9, 13, 17}) EXPECT_EQ(t.entries[e], Complex(1.0f, 0.0f));

  // A lossy metal under surface impedance: the surface term is added.
  analysis.magnetic(2).medium_a = scene.lossy;
  analysis.magnetic(2).fill_fraction = 0.4f;
  analysis.magnetic(2).surface_weight = 0.5f;
  const Medium& metal = *scene.spec->media[scene.lossy];
  const std::complex<double> s(pole_sum(kFrequency, metal.surface_poles, 0));
  expect_near(scene.eval(analysis, true).entries[17], 0.4 + 0.5 * (0.5 + s));
}

TEST(CellTensors, InvertComplexTensor) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int trial = 0; trial < 50; ++trial) {
    ComplexTensor3 m;
    for (auto& e : m.entries) e = Complex(u(gen), u(gen));
    const Matrix3cd product = to_eigen(m) * to_eigen(invert_complex_tensor(m));
    const double scale = to_eigen(m).norm() * to_eigen(invert_complex_tensor(m)).norm();
    EXPECT_LT((product - Matrix3cd::Identity()).norm(), 1e-5 * scale) << trial;
  }
  ComplexTensor3 singular = ComplexTensor3::identity();
  singular(2, 2) = 0.0f;
  EXPECT_EXIT(invert_complex_tensor(singular), ::testing::ExitedWithCode(1), kInternalError);
}

TEST(CellTensors, FullyAnisotropicCellTakesTheWholeTensor) {
  TensorScene scene;
  const CellTensors t = scene.eval(single(scene.crystal, scene.crystal, scene.crystal));
  const ComplexTensor3 want = scene.tensor(scene.crystal);
  for (std::size_t e = 0; e < 9; ++e) EXPECT_EQ(t.entries[e], want.entries[e]) << e;
}

TEST(CellTensors, FullyAnisotropicInterfaceRowAveragesTheInverseTensors) {
  // Ex between the crystal and the background at 0.5 (the edge ends); Ey and
  // Ez inside the crystal.
  TensorScene scene;
  CellAnalysis analysis = single(scene.crystal, scene.crystal, scene.crystal);
  analysis.electric(0).medium_b = MEDIUM_BACKGROUND;
  analysis.electric(0).fill_fraction = 0.5f;
  const CellTensors t = scene.eval(analysis);
  const Matrix3cd A = to_eigen(scene.tensor(scene.crystal));
  const Matrix3cd S = (0.5 * (A.inverse() + Matrix3cd::Identity())).inverse();
  expect_near(t.entries[0], S(0, 0));
  for (int c : {1, 2}) expect_near(t.entries[c], A(0, c));
  for (int e = 3; e < 9; ++e) expect_near(t.entries[e], A(e / 3, e % 3));
}

// Rows of a FullyAnisotropic cell come from each component's own media: a
// PEC neighbour's row, or a row next to a conformal PEC, by the scalar rule.
TEST(CellTensors, FullyAnisotropicNextToConductorsAndOtherMedia) {
  TensorScene scene;
  const Matrix3cd A = to_eigen(scene.tensor(scene.crystal));
  // A PEC box on one side of the crystal, background on the other.
  CellTensors t = scene.eval(single(scene.crystal, MEDIUM_BACKGROUND, MEDIUM_PEC));
  for (int c = 0; c < 3; ++c) expect_near(t.entries[c], A(0, c));
  EXPECT_EQ(t.entries[4], Complex(1.0f, 0.0f));
  EXPECT_EQ(t.entries[8], kConductor);
  for (int e : {3, 5, 6, 7}) EXPECT_EQ(t.entries[e], Complex(0.0f, 0.0f)) << e;

  // A conformal PEC next to the crystal: Ex has half its side open.
  CellAnalysis conformal = single(scene.glass2, scene.crystal, scene.crystal);
  conformal.electric(0).medium_b = MEDIUM_PEC;
  conformal.electric(0).fill_fraction = 0.5f;
  t = scene.eval(conformal);
  EXPECT_EQ(t.entries[0], Complex(4.0f, 0.0f));
  EXPECT_EQ(t.entries[1], Complex(0.0f, 0.0f));
  for (int e = 3; e < 9; ++e) expect_near(t.entries[e], A(e / 3, e % 3));

  // Glass on the Ey row between glass and crystal, background on the Ex row.
  CellAnalysis between = single(MEDIUM_BACKGROUND, scene.glass2, scene.crystal);
  between.electric(1).medium_b = scene.crystal;
  between.electric(1).fill_fraction = 0.5f;
  t = scene.eval(between);
  const Matrix3cd G = 2.0 * Matrix3cd::Identity();
  const Matrix3cd S = (0.5 * (G.inverse() + A.inverse())).inverse();
  EXPECT_EQ(t.entries[0], Complex(1.0f, 0.0f));
  expect_near(t.entries[3], 0.0);
  expect_near(t.entries[4], S(1, 1));
  for (int c = 0; c < 3; ++c) expect_near(t.entries[6 + c], A(2, c));
}

}  // namespace
}  // namespace kalvorn
