/*
 * Checks how media are built from JSON text and what permittivity they then report. The
 * MediumParse tests pass a parsed Json value to parse_medium, then read the stored per-axis fields
 * or evaluate permittivity() and permittivity_tensor(), comparing with exact values or with the
 * double-precision closed forms below. Malformed specs must throw SpecFormatError, while invalid
 * construction and out-of-range cells must end the process with the internal error message. The
 * last tests cover the rule for mixing kinds across axes and the cell numbering of a CustomMedium.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "kalvorn/scene/custom_medium.h"
#include "kalvorn/scene/json_read.h"
#include "kalvorn/scene/medium.h"

namespace kalvorn {
namespace {

// Used as a regular expression on the child process's error output, hence the escaped dots. It has
// no anchors, so other output around the message is accepted.
constexpr const char* kInternalError = "An internal error has occured\\. Please contact Zarnokel support\\.";

using ComplexD = std::complex<double>;

// The conductivity term sigma / (w e0) with w = 2 pi f, in double precision.
double conductivity_closed_form(double sigma, double f) { return sigma / (2.0 * M_PI * f * EPSILON_0); }

// -(c/(a + i w) + conj(c)/(conj(a) + i w)) in double precision.
ComplexD pole_closed_form(ComplexD a, ComplexD c, double f) {
  const ComplexD iw(0.0, 2.0 * M_PI * f);
  // For a = -1e13 and c = 1e13 at f = 0 both fractions are -1, so the result is +2. With f = 0 the
  // two terms are conjugates and the imaginary part vanishes.
  return -(c / (a + iw) + std::conj(c) / (std::conj(a) + iw));
}

// Within `rel` of the magnitude (at least 1): a few single-precision steps.
void expect_close(ComplexF actual, ComplexD expected, double rel = 2e-7) {
  // Both parts are held to the magnitude of the whole number, so a small imaginary part beside a
  // large real one is not held to its own size. With a magnitude of 100 the default allows 2e-5 on
  // each part.
  const double scale = std::max(1.0, std::abs(expected));
  EXPECT_NEAR(actual.real(), expected.real(), rel * scale) << "real part";
  EXPECT_NEAR(actual.imag(), expected.imag(), rel * scale) << "imaginary part";
}

TEST(MediumParse, ScalarLosslessMediumIsFrequencyIndependent) {
  // A single number for permittivity or conductivity fills all three axes, but the poles still
  // need one list per axis.
  auto m = parse_medium(Json::parse(R"({"type": "Medium", "permittivity": 2.25, "conductivity": 0,
                                        "poles": [[], [], []]})"));
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(m->kind[a], MediumKind::Medium);
    EXPECT_EQ(m->eps_inf[a], 2.25f);
    EXPECT_EQ(m->sigma[a], 0.0f);
    EXPECT_TRUE(m->poles[a].empty());
  }
  // f = 0 included: a lossless medium has no conductivity term to divide.
  for (float f : {0.0f, 1e9f, 3e14f}) {
    // The cell (7, -3, 2) is arbitrary, with a negative index on purpose: a uniform medium gives
    // the same value everywhere.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m->permittivity(f, c, 7, -3, 2), ComplexF(2.25f, 0.0f)) << f;
    const ComplexTensor t = m->permittivity_tensor(f, 0, 0, 0);
    // In a row-major 3 x 3 tensor the diagonal sits at 0, 4 and 8, the indices divisible by 4.
    for (int e = 0; e < 9; ++e) EXPECT_EQ(t[e], (e % 4 == 0 ? ComplexF(2.25f, 0.0f) : ComplexF(0.0f, 0.0f)));
  }
}

TEST(MediumParse, PerAxisValuesAndConductivityTerm) {
  auto m = parse_medium(Json::parse(R"({"type": "Medium", "permittivity": [1, 2, 4],
                                        "conductivity": [0, 1, 0], "poles": [[], [], []]})"));
  const float f = 1e14f;
  EXPECT_EQ(m->permittivity(f, 0, 0, 0, 0), ComplexF(1.0f, 0.0f));
  EXPECT_EQ(m->permittivity(f, 2, 0, 0, 0), ComplexF(4.0f, 0.0f));
  const ComplexF y = m->permittivity(f, 1, 0, 0, 0);
  // Exact comparison works because the conductivity adds only to the imaginary part.
  EXPECT_EQ(y.real(), 2.0f);
  EXPECT_NEAR(y.imag(), conductivity_closed_form(1.0, 1e14), 1e-4);
  // The closed form uses the same EPSILON_0 as the code under test, so this literal pins the
  // constant itself: 179.75 needs about 8.854e-18, the vacuum permittivity in farads per
  // micrometre.
  EXPECT_NEAR(y.imag(), 179.75, 0.01);
  // The tensor carries the same diagonal.
  const ComplexTensor t = m->permittivity_tensor(f, 0, 0, 0);
  EXPECT_EQ(t[4].real(), 2.0f);
  EXPECT_NEAR(t[4].imag(), y.imag(), 1e-4);
  // A conducting medium at zero frequency has an infinite loss term.
  EXPECT_TRUE(std::isinf(m->permittivity(0.0f, 1, 0, 0, 0).imag()));
}

TEST(MediumParse, LorentzPoleAgainstClosedForm) {
  // Each pole is four numbers: real and imaginary part of a, then of c. The axes have one, two and
  // no poles.
  auto m = parse_medium(Json::parse(R"({"type": "Medium", "permittivity": 1.5, "conductivity": 0,
      "poles": [[[-1e13, 0, 1e13, 0]], [[-2e12, 3e14, 4e13, -5e12], [-1e12, 1e14, 2e13, 0]], []]})"));
  ASSERT_EQ(m->poles[0].size(), 1u);
  ASSERT_EQ(m->poles[1].size(), 2u);
  // At f = 0 the pole a = -1e13, c = 1e13 adds exactly +2.
  EXPECT_EQ(m->permittivity(0.0f, 0, 0, 0, 0), ComplexF(3.5f, 0.0f));
  for (float f : {1e12f, 4.7e13f, 3e14f}) {
    // The closed form takes the stored single-precision pole values.
    ComplexD y = 1.5;
    for (const Pole& p : m->poles[1]) y += pole_closed_form(p.a[0], p.c[0], f);
    expect_close(m->permittivity(f, 1, 0, 0, 0), y);
    // The tensor path gets a tolerance ten times wider than permittivity() gets.
    expect_close(m->permittivity_tensor(f, 0, 0, 0)[4], y, 2e-6);
    const ComplexD x = 1.5 + pole_closed_form(m->poles[0][0].a[0], m->poles[0][0].c[0], f);
    expect_close(m->permittivity(f, 0, 0, 0, 0), x);
  }
  // An empty pole list has to sum to exactly zero, not merely close to it.
  EXPECT_EQ(pole_sum(1e14f, m->poles[2], 0), ComplexF(0.0f, 0.0f));
}

TEST(MediumParse, LossyMetalKeepsSurfaceData) {
  // The %s is filled in by snprintf below. For this type the first axis's list describes the
  // surface: all entries but the last are poles, and the last gives the constant in its first
  // number, so its three nines are dropped. The second axis's pole is dropped as well.
  const char* text = R"({"type": "LossyMetal", "permittivity": 1, "conductivity": 5, "penetrable": %s,
      "poles": [[[1, 2, 3, 4], [5, 6, 7, 8], [0.25, 9, 9, 9]], [[1, 1, 1, 1]], []]})";
  for (bool penetrable : {false, true}) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, text, penetrable ? "true" : "false");
    auto m = parse_medium(Json::parse(buffer));
    // A penetrable metal is treated as an ordinary medium, yet it keeps its conductivity and its
    // surface data.
    const MediumKind want = penetrable ? MediumKind::Medium : MediumKind::LossyMetal;
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(m->kind[a], want);
      EXPECT_TRUE(m->poles[a].empty());
      EXPECT_EQ(m->sigma[a], 5.0f);
    }
    ASSERT_EQ(m->surface_poles.size(), 2u);
    EXPECT_EQ(m->surface_poles[1].a[0], ComplexF(5, 6));
    EXPECT_EQ(m->surface_poles[1].c[0], ComplexF(7, 8));
    EXPECT_EQ(m->surface_constant, 0.25f);
  }
}

TEST(MediumParse, TypesThatSetKinds) {
  struct Case {
    const char* json;
    MediumKind kinds[3];
  };
  // An unknown or absent type gives a plain Medium instead of an error. In an anisotropic medium
  // one PEC or PMC component sets the kind of all three axes. The PEC case needs no permittivity
  // because that component comes first and ends the parsing.
  const Case cases[] = {
      {R"({"type": "PEC"})", {MediumKind::PEC, MediumKind::PEC, MediumKind::PEC}},
      {R"({"type": "PMC"})", {MediumKind::PMC, MediumKind::PMC, MediumKind::PMC}},
      {R"({"type": "Custom"})", {MediumKind::Custom, MediumKind::Custom, MediumKind::Custom}},
      {R"({"type": "Unknown"})", {MediumKind::Medium, MediumKind::Medium, MediumKind::Medium}},
      {R"({})", {MediumKind::Medium, MediumKind::Medium, MediumKind::Medium}},
      {R"({"type": "Anisotropic", "comp_types": ["Medium", "PMC", "Medium"], "permittivity": [2, 3, 4],
           "conductivity": [0, 0, 0], "poles": [[], [], []]})",
       {MediumKind::PMC, MediumKind::PMC, MediumKind::PMC}},
      {R"({"type": "Anisotropic", "comp_types": ["PEC", "Medium", "Medium"]})",
       {MediumKind::PEC, MediumKind::PEC, MediumKind::PEC}},
  };
  for (const Case& c : cases) {
    auto m = parse_medium(Json::parse(c.json));
    for (int a = 0; a < 3; ++a) EXPECT_EQ(m->kind[a], c.kinds[a]) << c.json << " axis " << a;
  }
  // The index follows the order of the table above: 5 is the Anisotropic case with PMC on its
  // second axis. Adding a row before it shifts the index.
  auto pmc = parse_medium(Json::parse(cases[5].json));
  EXPECT_EQ(pmc->eps_inf[0], 2.0f);  // read before the PMC axis stopped the walk
  // The third axis was not reached, so it keeps the default 1 and not the 4 in the text.
  EXPECT_EQ(pmc->eps_inf[2], 1.0f);
}

TEST(MediumParse, AnisotropicUnknownComponentKeepsVacuum) {
  auto m = parse_medium(Json::parse(R"({"type": "Anisotropic", "comp_types": ["Medium", "Other", "Medium"],
      "permittivity": [2, 3, 4], "conductivity": [0.5, 0.5, 0.5], "poles": [[], [[-1, 0, 1, 0]], []]})"));
  EXPECT_EQ(m->eps_inf[0], 2.0f);
  // Unlike PEC or PMC, an unknown component skips only its own axis: its permittivity,
  // conductivity and pole are ignored, and the third axis is still read as 4.
  EXPECT_EQ(m->eps_inf[1], 1.0f);
  EXPECT_EQ(m->sigma[1], 0.0f);
  EXPECT_TRUE(m->poles[1].empty());
  EXPECT_EQ(m->eps_inf[2], 4.0f);
}

TEST(MediumParse, FullyAnisotropicTensorIsRowMajorAndUntransposed) {
  auto m = parse_medium(Json::parse(R"({"type": "FullyAnisotropic",
      "permittivity": [1, 2, 3, 4, 5, 6, 7, 8, 9], "conductivity": [0, 0.1, 0, 0, 0, 0, 0.3, 0, 0]})"));
  for (int a = 0; a < 3; ++a) EXPECT_EQ(m->kind[a], MediumKind::FullyAnisotropic);
  RealTensor eps;
  RealTensor sig;
  // The two tensors are output arguments, and the cell indices are arbitrary since the medium is
  // uniform.
  m->gather_tensor_parts(4, 5, 6, eps, sig);
  for (int e = 0; e < 9; ++e) {
    EXPECT_EQ(eps[e], static_cast<float>(e + 1));
    EXPECT_EQ(sig[e], m->sigma[e]);
  }
  const float f = 2e14f;
  const ComplexTensor t = m->permittivity_tensor(f, 0, 0, 0);
  for (int e = 0; e < 9; ++e) {
    EXPECT_EQ(t[e].real(), static_cast<float>(e + 1));
    EXPECT_NEAR(t[e].imag(), conductivity_closed_form(m->sigma[e], f), 1e-4) << e;
  }
  // Element (0, 1) holds the conductivity 0.1, element (2, 0) holds 0.3.
  EXPECT_GT(t[1].imag(), 0.0f);
  EXPECT_GT(t[6].imag(), 0.0f);
  // Element (1, 0) stays zero while (0, 1) does not, which a transposed tensor would fail.
  EXPECT_EQ(t[3].imag(), 0.0f);
  // For this kind the component index walks the first row, not the diagonal: c = 1 gives element
  // (0, 1), with real part 2, and not element (1, 1), with real part 5.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(m->permittivity(f, c, 0, 0, 0), t[c]);
}

TEST(MediumParse, NonlinearParameters) {
  auto m = parse_medium(Json::parse(R"({"type": "Medium", "permittivity": 1, "conductivity": 0,
      "poles": [[], [], []], "nonlinear_spec": {"numiters": 3, "freq0_set": true, "freq0": 2, "n0_set": false,
      "n0": 4, "chi3": 5, "n2": 6, "beta": 7, "tau": 8, "sigma": 9, "e_e": 10, "e_h": 11, "c_e": 12, "c_h": 13}})"));
  // The array follows the order of the keys in the text, with flags stored as 1 or 0. n0 keeps its
  // 4 even though n0_set is false, so readers have to look at the flag.
  const float want[kNonlinearCount] = {3, 1, 2, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (std::size_t p = 0; p < kNonlinearCount; ++p) EXPECT_EQ(m->nonlinear[p], want[p]) << p;
}

TEST(MediumParse, MalformedEntriesThrow) {
  // Each text is valid JSON, so it is parse_medium that has to object. The cases cover missing
  // keys, wrong types, lists of the wrong length and a root that is not an object. In the
  // LossyMetal case the surface entry is empty and offers no constant. The PEC cases show that
  // penetrable and nonlinear_spec are checked even for a type that needs no permittivity.
  const char* cases[] = {
      R"({"type": "Medium", "conductivity": 0, "poles": [[], [], []]})",
      R"({"type": "Medium", "permittivity": "2", "conductivity": 0, "poles": [[], [], []]})",
      R"({"type": "Medium", "permittivity": [1, 2], "conductivity": [0, 0, 0], "poles": [[], [], []]})",
      R"({"type": "Medium", "permittivity": 1, "conductivity": 0, "poles": [[], []]})",
      R"({"type": "Medium", "permittivity": 1, "conductivity": 0, "poles": [[[1, 2, 3]], [], []]})",
      R"({"type": "Medium", "permittivity": 1, "conductivity": [0], "poles": [[], [], []]})",
      R"({"type": "LossyMetal", "permittivity": 1, "conductivity": 0, "poles": [[[]], [], []]})",
      R"({"type": "FullyAnisotropic", "permittivity": [1, 2, 3], "conductivity": [0, 0, 0]})",
      R"({"type": "Anisotropic", "comp_types": ["Medium", "Medium"]})",
      R"({"type": 3})",
      R"({"type": "PEC", "penetrable": 1})",
      R"({"type": "PEC", "nonlinear_spec": {"numiters": 1}})",
      R"([1, 2])",
  };
  for (const char* c : cases) EXPECT_THROW(parse_medium(Json::parse(c)), SpecFormatError) << c;
}

TEST(MediumKinds, Check) {
  using K = MediumKind;
  // Kinds other than Custom and FullyAnisotropic may differ between axes; when the first axis is
  // one of those two, the others have to match it.
  EXPECT_TRUE(check_medium_kinds({K::Medium, K::PEC, K::LossyMetal}));
  EXPECT_TRUE(check_medium_kinds({K::Custom, K::Custom, K::Custom}));
  EXPECT_FALSE(check_medium_kinds({K::Custom, K::Custom, K::Medium}));
  EXPECT_FALSE(check_medium_kinds({K::FullyAnisotropic, K::Medium, K::Medium}));
  EXPECT_FALSE(check_medium_kinds({K::Medium, static_cast<K>(6), K::Medium}));
  // Only the first axis decides the all-equal rule.
  EXPECT_TRUE(check_medium_kinds({K::Medium, K::Custom, K::Medium}));
}

TEST(MediumDeathTest, InvalidConstructionIsInternalError) {
  EXPECT_EXIT(UniformMedium(3, static_cast<MediumKind>(9)), ::testing::ExitedWithCode(1), kInternalError);
  // Here the kind itself is valid, but the constructor refuses it together with a first argument
  // of 3.
  EXPECT_EXIT(UniformMedium(3, MediumKind::FullyAnisotropic), ::testing::ExitedWithCode(1), kInternalError);
}

TEST(CustomMediumCells, ZFastestLayoutAndClamping) {
  CustomMedium single({1, 1, 1}, {3, 4, 5});
  // An axis with one cell maps every index to that cell, so even far-off indices give 0 and need
  // no clamp flag.
  EXPECT_EQ(single.cell_index(-100, 0, 1000), 0);

  // The sizes come first, then the index of the first cell. The result is ((i - 5) * 2 + j) * 4 +
  // (k - 10), so (7, 1, 13) gives (2 * 2 + 1) * 4 + 3 = 23, the last of the 24 cells.
  CustomMedium m({3, 2, 4}, {5, 0, 10});
  EXPECT_EQ(m.cell_index(5, 0, 10), 0);
  EXPECT_EQ(m.cell_index(5, 0, 11), 1);
  EXPECT_EQ(m.cell_index(5, 1, 10), 4);
  EXPECT_EQ(m.cell_index(6, 0, 10), 8);
  EXPECT_EQ(m.cell_index(7, 1, 13), 23);
  // Flags go low x, high x, low y, high y, low z, high z. Only low x and high y clamp here: x = 2
  // is read as 5 and y = 9 as 1.
  m.clamp_sides = {true, false, false, true, false, false};
  EXPECT_EQ(m.cell_index(2, 0, 10), m.cell_index(5, 0, 10));
  EXPECT_EQ(m.cell_index(6, 9, 12), m.cell_index(6, 1, 12));
  // x = 8 is one past the end on a side without a flag, so the lookup ends the process instead of
  // returning a neighbour's index.
  EXPECT_EXIT(m.cell_index(8, 0, 10), ::testing::ExitedWithCode(1), kInternalError);
  EXPECT_EXIT(m.cell_index(6, 0, 14), ::testing::ExitedWithCode(1), kInternalError);
}

}  // namespace
}  // namespace kalvorn
