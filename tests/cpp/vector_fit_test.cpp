// Vector-fitting engine: blocked QR, clamps, relocation, admission, scaling,
// starting poles, pair completion and the pole-count sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "extension/constants.h"
#include "extension/vectorfit/blocked_qr.h"
#include "extension/vectorfit/pole_sweep.h"
#include "extension/vectorfit/vector_fit.h"
#include "extension/vectorfit/vector_fit_engine.h"
#include "extension/vectorfit/vector_fit_steps.h"

namespace vf = extras::vectorfit;

namespace {

using vf::Complex;
using vf::Rows;
using vf::VectorFitResult;

using extras::kTwoPi;

// n evenly spaced values with both ends included: 1 to 3 with n = 3 gives 1, 2, 3. n must be at
// least 2, since n = 1 would divide zero by zero.
std::vector<double> linear_frequencies(double lo, double hi, int n) {
  std::vector<double> f(n);
  for (int i = 0; i < n; ++i) f[i] = lo + (hi - lo) * i / (n - 1);
  return f;
}

// Samples of sum_k r_k / (s - q_k) + c at s = -j f fs, fs = 1/min|f| (the
// engine's normalised variable).
Rows rational_rows(const std::vector<double>& f, const std::vector<Complex>& q, const Rows& residues,
                   const std::vector<Complex>& constants) {
  // Smallest non-zero modulus. It stays at the largest double if every frequency is zero, which
  // keeps the division below defined.
  double g = std::numeric_limits<double>::max();
  for (double x : f) {
    if (x != 0.0) g = std::min(g, std::abs(x));
  }
  Rows rows(residues.size(), std::vector<Complex>(f.size()));
  for (std::size_t e = 0; e < residues.size(); ++e) {
    for (std::size_t i = 0; i < f.size(); ++i) {
      // Frequencies 2 to 10 have g = 2, so s runs from -j to -5j. Poles and residues passed in are
      // therefore in normalised units, not in radians per second.
      const Complex s(0.0, -f[i] / g);
      Complex h = constants[e];
      for (std::size_t k = 0; k < q.size(); ++k) h += residues[e][k] / (s - q[k]);
      rows[e][i] = h;
    }
  }
  return rows;
}

// Poles given to the engine are in radians per second: q * 2 pi / fs.
std::vector<Complex> to_angular(const std::vector<Complex>& q, double fs) {
  // Inverse of the engine's own scaling, so a test can write its poles in normalised units and
  // compare them directly with the fitted ones. With fs = 1 this is a plain factor of 2 pi.
  std::vector<Complex> p;
  for (const Complex& z : q) p.push_back(z * (kTwoPi / fs));
  return p;
}

// Evaluates the returned model from its poles and residues alone, as an independent check on the
// error the engine reports. The mean is unweighted over all rows and samples.
double model_rms(const VectorFitResult& fit, const std::vector<double>& f, const Rows& rows) {
  double sum = 0.0;
  const std::size_t K = fit.poles.size();
  for (std::size_t e = 0; e < rows.size(); ++e) {
    for (std::size_t i = 0; i < f.size(); ++i) {
      // The fitted poles are in normalised units, so the samples need the scaling stored in the
      // same record.
      const Complex s(0.0, -f[i] * fit.frequency_scaling);
      // Entry K, after the K pole residues, is the constant term.
      Complex h = fit.residues[e][K];
      for (std::size_t k = 0; k < K; ++k) h += fit.residues[e][k] / (s - fit.poles[k]);
      sum += std::norm(h - rows[e][i]);
    }
  }
  return std::sqrt(sum / static_cast<double>(rows.size() * f.size()));
}

// ---------------------------------------------------------------- blocked QR

template <typename Matrix>
void expect_same_factorisation(Eigen::Index rows, Eigen::Index factored, Eigen::Index extra) {
  using Vector = Eigen::Matrix<typename Matrix::Scalar, Eigen::Dynamic, 1>;
  // The first columns get factored; the extra ones are only carried along, as right-hand sides
  // would be.
  const Matrix a = Matrix::Random(rows, factored + extra);
  Eigen::HouseholderQR<Matrix> reference(a.leftCols(factored));
  Matrix blocked = a;
  Vector coeffs(factored);
  vf::detail::householder_qr_in_place<Matrix>(blocked, factored, coeffs);
  // Only the upper triangle is R. The entries below the diagonal store the Householder vectors.
  const Matrix r_ref = reference.matrixQR().topRows(factored).template triangularView<Eigen::Upper>();
  const Matrix r = blocked.topLeftCorner(factored, factored).template triangularView<Eigen::Upper>();
  EXPECT_LT((r - r_ref).norm(), 1e-12 * r_ref.norm()) << rows << " x " << factored;
  // Equal R alone would not prove equal reflectors. The coefficients pin down the sign and phase
  // convention too, which anything applying Q later depends on.
  EXPECT_LT((coeffs - reference.hCoeffs()).norm(), 1e-12 * reference.hCoeffs().norm());
  if (extra > 0) {
    // The carried columns have to end up as Q^H times their old values, which shows that every
    // reflector reached them and in the right order.
    const Matrix qh_x = reference.householderQ().adjoint() * a.rightCols(extra);
    EXPECT_LT((blocked.rightCols(extra) - qh_x).norm(), 1e-12 * a.rightCols(extra).norm());
  }
}

TEST(VectorFitBlockedQr, MatchesHouseholderQrAcrossPanelSplits) {
  // Column counts from 1 to 53, with the neighbours 16 and 17, place the end of the last panel
  // differently. extra = 0 covers the case with no trailing columns to update.
  for (Eigen::Index factored : {1, 5, 16, 17, 40, 53}) {
    for (Eigen::Index extra : {0, 1, 3}) {
      expect_same_factorisation<Eigen::MatrixXd>(301, factored, extra);
      expect_same_factorisation<Eigen::MatrixXcd>(211, factored, extra);
    }
  }
  // Square leading block: as many rows as factored columns.
  expect_same_factorisation<Eigen::MatrixXd>(40, 40, 2);
  // The last reflector now acts on a single entry. In the complex case that step still matters,
  // because it turns the phase so that the diagonal of R is real.
  expect_same_factorisation<Eigen::MatrixXcd>(33, 33, 1);
}

// ---------------------------------------------------------------- clamps

TEST(VectorFitClamps, PoleRealPart) {
  using vf::detail::clamp_pole_real_part;
  // One input with the result expected from each of the two clamp variants.
  struct Case {
    double in, two_sided, stable;
  };
  // Both variants keep the modulus at 1e-10 or more. The two-sided one keeps the sign, so 5e-11
  // becomes 1e-10, and sends either zero to the negative side. The stable one also mirrors
  // positive values, so 3 becomes -3. Inputs exactly at the limit count as large enough.
  const Case cases[] = {
      {5e-11, 1e-10, -1e-10}, {3.0, 3.0, -3.0},       {-2e-11, -1e-10, -1e-10}, {0.0, -1e-10, -1e-10},
      {-0.0, -1e-10, -1e-10}, {-1e-9, -1e-9, -1e-9},  {-1e-10, -1e-10, -1e-10}, {1e-10, 1e-10, -1e-10},
      {-4.0, -4.0, -4.0},
  };
  for (const Case& c : cases) {
    // Exact comparison is fair here: each result is the input, its negation or the limit itself.
    EXPECT_EQ(clamp_pole_real_part<false>(c.in), c.two_sided) << c.in;
    EXPECT_EQ(clamp_pole_real_part<true>(c.in), c.stable) << c.in;
  }
  // A NaN has to come through unchanged. A clamp that turned it into -1e-10 would make a failed
  // computation look like a valid pole.
  EXPECT_TRUE(std::isnan(clamp_pole_real_part<false>(std::nan(""))));
  EXPECT_TRUE(std::isnan(clamp_pole_real_part<true>(std::nan(""))));
}

TEST(VectorFitClamps, SigmaConstant) {
  using vf::detail::clamp_sigma_constant;
  // Zero has no phase to preserve, so the result is placed on the positive real axis.
  EXPECT_EQ(clamp_sigma_constant(Complex(0.0, 0.0)), Complex(1e-18, 0.0));
  // Modulus 5e-19 is below the lower limit 1e-18, so the value is scaled by 2 to (0.6 - 0.8j)e-18.
  // The phase is kept; the two parts are not clamped separately.
  const Complex small = clamp_sigma_constant(Complex(3e-19, -4e-19));
  EXPECT_NEAR(small.real(), 0.6e-18, 1e-33);
  EXPECT_NEAR(small.imag(), -0.8e-18, 1e-33);
  // The same rule at the upper end: modulus 1e20 shrinks to 1e18 and stays on the negative
  // imaginary axis.
  const Complex large = clamp_sigma_constant(Complex(0.0, -1e20));
  EXPECT_EQ(large, Complex(0.0, -1e18));
  EXPECT_EQ(clamp_sigma_constant(Complex(0.5, -2.0)), Complex(0.5, -2.0));
  // The real overload keeps the sign instead of a phase; zero goes to the positive limit.
  EXPECT_EQ(clamp_sigma_constant(0.0), 1e-18);
  EXPECT_EQ(clamp_sigma_constant(-1e-30), -1e-18);
  EXPECT_EQ(clamp_sigma_constant(3e25), 1e18);
  EXPECT_EQ(clamp_sigma_constant(-2.5), -2.5);
}

// ---------------------------------------------------------------- relocation

Complex sigma_complex(const Eigen::VectorXcd& x, const Eigen::VectorXcd& q, Complex s) {
  // x holds one residue per pole followed by the constant, so it has to be one entry longer than
  // q.
  Complex v = x(q.size());
  for (Eigen::Index k = 0; k < q.size(); ++k) v += x(k) / (s - q(k));
  return v;
}

TEST(VectorFitRelocation, ComplexPolesAreZerosOfSigmaInIncreasingModulus) {
  Eigen::VectorXcd q(4);
  q << Complex(-0.1, 3.0), Complex(-0.2, -1.0), Complex(-1.0, 0.5), Complex(-0.3, 6.0);
  Eigen::VectorXcd x(5);
  x << Complex(0.3, 0.1), Complex(-0.2, 0.4), Complex(0.1, -0.1), Complex(0.5, 0.2), Complex(1.5, -0.3);
  // Relocation overwrites its argument. The old poles in q are still needed to evaluate sigma
  // afterwards.
  Eigen::VectorXcd relocated = q;
  // The two-sided variant is used because the stable one would mirror any zero in the right
  // half-plane, and a mirrored value is no longer a zero of sigma.
  ASSERT_TRUE(vf::detail::relocate_poles<false>(x, relocated));
  for (Eigen::Index i = 0; i < 4; ++i) {
    EXPECT_LT(std::abs(sigma_complex(x, q, relocated(i))), 1e-10) << relocated(i);
    if (i > 0) {
      EXPECT_LE(std::abs(relocated(i - 1)), std::abs(relocated(i)));
    }
  }
  // x = (0, .., 0, 1): sigma is 1 and the poles stay, sorted by modulus.
  Eigen::VectorXcd unit = Eigen::VectorXcd::Zero(5);
  // All residues are zero, so nothing pulls the poles away. The moduli of q are about 3.00, 1.02,
  // 1.12 and 6.01, which gives the order 1, 2, 0, 3 expected below.
  unit(4) = 1.0;
  relocated = q;
  ASSERT_TRUE(vf::detail::relocate_poles<true>(unit, relocated));
  const Complex sorted[] = {q(1), q(2), q(0), q(3)};
  for (int i = 0; i < 4; ++i) EXPECT_LT(std::abs(relocated(i) - sorted[i]), 1e-14);
}

TEST(VectorFitRelocation, ComplexFailureLeavesPolesUnchanged) {
  Eigen::VectorXcd q(2);
  q << Complex(-1.0, 1.0), Complex(-2.0, 0.0);
  Eigen::VectorXcd x(3);
  // One NaN residue is enough to make the relocation fail.
  x << Complex(1.0, 0.0), Complex(std::nan(""), 0.0), Complex(1.0, 0.0);
  Eigen::VectorXcd relocated = q;
  EXPECT_FALSE(vf::detail::relocate_poles<true>(x, relocated));
  // Compared exactly: on failure the caller still holds its previous poles, not partly written
  // ones.
  EXPECT_EQ(relocated, q);
}

// sigma over the real basis of a pole list: a real pole q owns one
// coefficient, an upper pole the two coefficients a + j b (q) and a - j b (conj q).
Complex sigma_real(const Eigen::VectorXd& x, const Eigen::VectorXcd& q, Complex s) {
  // A real pole owns one coefficient and a pair owns two, so the coefficient count equals the pole
  // count and the constant sits at index q.size().
  Complex v = x(q.size());
  Eigen::Index c = 0;
  for (Eigen::Index k = 0; k < q.size(); ++k) {
    // A lower pole matches neither branch. Its share is added along with its upper partner, so
    // adding it here would count it twice.
    if (q(k).imag() == 0.0) {
      v += x(c) / (s - q(k));
      c += 1;
    } else if (q(k).imag() > 0.0) {
      // With r = a + j b, the two terms are a times the sum of the partial fractions plus j b
      // times their difference, which is the real basis written in complex form.
      const Complex r(x(c), x(c + 1));
      v += r / (s - q(k)) + std::conj(r) / (s - std::conj(q(k)));
      c += 2;
    }
  }
  return v;
}

TEST(VectorFitRelocation, RealPolesAreZerosOfSigmaAndStayPaired) {
  Eigen::VectorXcd q(5);
  // Lower member before its upper member is allowed.
  q << Complex(-0.1, -3.0), Complex(-0.1, 3.0), Complex(-2.0, 0.0), Complex(-0.4, 7.0), Complex(-0.4, -7.0);
  // In pole order: 0.2 and -0.1 belong to the pair at 3j, 0.3 to the real pole, 0.05 and 0.4 to
  // the pair at 7j, and 1.2 is the constant.
  Eigen::VectorXd x(6);
  x << 0.2, -0.1, 0.3, 0.05, 0.4, 1.2;
  Eigen::VectorXcd relocated = q;
  ASSERT_TRUE(vf::detail::relocate_real_poles<false>(x, relocated));
  for (Eigen::Index i = 0; i < 5; ++i) {
    EXPECT_LT(std::abs(sigma_real(x, q, relocated(i))), 1e-10) << relocated(i);
    // Whatever the input order, the result lists each upper member directly before its conjugate.
    // The match is exact, so later code can find pairs by comparing values.
    if (relocated(i).imag() > 0.0) {
      ASSERT_LT(i + 1, 5);
      EXPECT_EQ(relocated(i + 1), std::conj(relocated(i)));
    }
    if (relocated(i).imag() < 0.0) {
      ASSERT_GT(i, 0);
      EXPECT_EQ(relocated(i - 1), std::conj(relocated(i)));
    }
  }
}

TEST(VectorFitRelocation, RealPoleClamps) {
  // sigma = x0 / (s + 1) + 1 has its zero at -1 - x0.
  struct Case {
    double zero, two_sided, stable;
  };
  for (const Case& c : {Case{5e-11, 1e-10, -1e-10}, Case{3.0, 3.0, -3.0}, Case{-2e-11, -1e-10, -1e-10}}) {
    Eigen::VectorXd x(2);
    // Puts the zero where the case wants it: for zero = 3, x0 is -4 and sigma vanishes at -1 + 4 =
    // 3. The two-sided variant keeps 3, the stable one gives -3.
    x << -1.0 - c.zero, 1.0;
    for (bool stable : {false, true}) {
      // A new list for each variant, because the call replaces the pole.
      Eigen::VectorXcd q(1);
      q << Complex(-1.0, 0.0);
      const bool ok = stable ? vf::detail::relocate_real_poles<true>(x, q)
                             : vf::detail::relocate_real_poles<false>(x, q);
      ASSERT_TRUE(ok);
      const double expected = stable ? c.stable : c.two_sided;
      EXPECT_NEAR(q(0).real(), expected, 1e-15 + 1e-12 * std::abs(expected)) << c.zero << " stable=" << stable;
      // A real zero has to stay exactly real, since code that sorts poles into pairs and single
      // ones tests the imaginary part against 0.
      EXPECT_EQ(q(0).imag(), 0.0);
    }
  }
}

TEST(VectorFitRelocation, RealFailureLeavesPolesUnchanged) {
  Eigen::VectorXcd q(3);
  q << Complex(-1.0, 2.0), Complex(-1.0, -2.0), Complex(-3.0, 0.0);
  Eigen::VectorXd x(4);
  // The infinity lands in the second coefficient of the pair, its imaginary part.
  x << 1.0, std::numeric_limits<double>::infinity(), 0.5, 1.0;
  Eigen::VectorXcd relocated = q;
  EXPECT_FALSE(vf::detail::relocate_real_poles<false>(x, relocated));
  EXPECT_EQ(relocated, q);
  // An upper pole without room for its partner column is refused, not overrun.
  Eigen::VectorXcd unpaired(2);
  unpaired << Complex(-3.0, 0.0), Complex(-1.0, 2.0);
  // Two poles and a constant make three coefficients, but the real pole takes the first and the
  // upper pole would need the next two, leaving none for the constant.
  Eigen::VectorXd y = Eigen::VectorXd::Ones(3);
  EXPECT_FALSE(vf::detail::relocate_real_poles<true>(y, unpaired));
}

// ---------------------------------------------------------------- engine

struct Instance {
  // The switches of one engine variant: real coefficients over conjugate pairs, a fitted constant
  // term, and poles held in the left half-plane.
  bool real, feedthrough, stable;
};

// Readable label for failure messages, such as real+const+stable. The plus signs are replaced
// before it is used as a test name.
std::string name_of(const Instance& c) {
  return std::string(c.real ? "real" : "complex") + (c.feedthrough ? "+const" : "") + (c.stable ? "+stable" : "");
}

TEST(VectorFitEngine, AdmissionBounds) {
  struct Case {
    int n_freqs, poles;
    bool real, feedthrough, fits;
  };
  // The limit depends on the variant. In the complex one, 4 samples carry 2 poles, but adding the
  // constant raises that to 5 samples. With 6 samples the real variant accepts 4 poles, which the
  // complex one refuses, and still refuses 5.
  const Case cases[] = {
      {2, 1, false, false, false}, {3, 1, false, false, true}, {4, 2, false, false, true},
      {4, 2, false, true, false},  {5, 2, false, true, true},  {6, 4, true, false, true},
      {6, 4, true, true, true},    {6, 4, false, false, false}, {6, 5, true, false, false},
      {2, 1, true, false, false},
  };
  for (const Case& c : cases) {
    const std::vector<double> f = linear_frequencies(1.0, 3.0, c.n_freqs);
    Rows rows(2, std::vector<Complex>(c.n_freqs));
    // Any finite data will do; the test looks at whether the fit runs, not at how good it is.
    for (int i = 0; i < c.n_freqs; ++i) {
      rows[0][i] = Complex(1.0 + i, 0.5 * i);
      rows[1][i] = Complex(-0.5 * i, 2.0);
    }
    std::vector<Complex> poles;
    // Complete pairs, plus one real pole for an odd count: 5 gives two pairs and -3. Such a list
    // is valid for the real and the complex variant alike, so a refusal can only come from the
    // count.
    for (int k = 0; k < c.poles / 2; ++k) {
      poles.emplace_back(-1.0, 2.0 + k);
      poles.emplace_back(-1.0, -2.0 - k);
    }
    if (c.poles % 2) poles.emplace_back(-3.0, 0.0);
    VectorFitResult out;
    vf::run_vector_fit(c.real, c.feedthrough, true, out, f, rows, poles, 1e-4, 20, 3);
    // A negative error marks a fit that was refused; one that ran has an error of zero or more.
    EXPECT_EQ(out.rms_error >= 0.0, c.fits) << c.n_freqs << " samples, " << c.poles << " poles, real " << c.real
                                            << ", feedthrough " << c.feedthrough;
    // The published limit has to agree with what the engine accepts, in both directions.
    EXPECT_EQ(vf::max_admissible_poles(c.real, c.feedthrough, c.n_freqs) >= c.poles, c.fits);
    if (!c.fits) {
      EXPECT_TRUE(out.poles.empty());
      EXPECT_TRUE(out.residues.empty());
    } else {
      EXPECT_EQ(out.poles.size(), static_cast<std::size_t>(c.poles));
    }
  }
}

TEST(VectorFitEngine, RejectsBadRowsAndUnpairedRealLists) {
  const std::vector<double> f = linear_frequencies(1.0, 5.0, 12);
  Rows rows(3, std::vector<Complex>(12, Complex(1.0, 0.0)));
  // The third row now has 11 samples against 12 frequencies.
  rows[2].pop_back();
  VectorFitResult out;
  // Leftover poles from an earlier use, to show that a refused call clears the record instead of
  // leaving stale values in it.
  out.poles.assign(4, Complex(1.0, 1.0));
  vf::run_vector_fit(false, false, true, out, f, rows, {Complex(-1.0, 2.0)}, 1e-4, 10, 3);
  EXPECT_EQ(out.rms_error, -1.0);
  EXPECT_TRUE(out.poles.empty());
  EXPECT_TRUE(out.residues.empty());
  // Repairs the row, so that the next refusal is due to the pole list alone.
  rows[2].push_back(Complex(1.0, 0.0));
  // The real basis needs the conjugate of every upper pole.
  vf::run_vector_fit(true, false, true, out, f, rows, {Complex(-1.0, 2.0), Complex(-2.0, 0.0)}, 1e-4, 10, 3);
  EXPECT_EQ(out.rms_error, -1.0);
  // The same variant accepts a complete pair, here with the lower member first.
  vf::run_vector_fit(true, false, true, out, f, rows, {Complex(-1.0, -2.0), Complex(-1.0, 2.0)}, 1e-4, 10, 3);
  EXPECT_GE(out.rms_error, 0.0);
}

TEST(VectorFitEngine, FrequencyScaling) {
  Rows rows(1, {Complex(1.0, 0.0), Complex(0.5, 0.1), Complex(0.2, 0.3)});
  VectorFitResult out;
  // Zero is skipped and the smallest modulus left is 2, so the scaling is 1 / 2.
  vf::run_vector_fit(false, false, false, out, {0.0, 2.0, 4.0}, rows, {Complex(-1.0, 1.0)}, 1e-4, 5, 2);
  ASSERT_GE(out.rms_error, 0.0);
  EXPECT_EQ(out.frequency_scaling, 0.5);
  // With nothing but zeros, of either sign, the minimum keeps its starting value, the largest
  // double. The scaling is then tiny but finite, and no division by zero takes place.
  vf::run_vector_fit(false, false, false, out, {0.0, -0.0, 0.0}, rows, {Complex(-1.0, 1.0)}, 1e-4, 5, 2);
  EXPECT_EQ(out.frequency_scaling, 1.0 / std::numeric_limits<double>::max());
}

TEST(VectorFitEngine, StartingPolesAreScaledAndClampedWhenNoPassRuns) {
  // A tolerance of -1 runs no pass: the model is fitted on the starting poles.
  const std::vector<double> f = linear_frequencies(2.0, 10.0, 20);  // fs = 0.5
  Rows rows(1, std::vector<Complex>(20));
  for (int i = 0; i < 20; ++i) rows[0][i] = Complex(std::cos(0.3 * i), std::sin(0.2 * i));
  // 2 pi / fs, which the engine divides out again, so the real parts below arrive as -1e-12, 1e-12
  // and -1e-9 in normalised units.
  const double to_angular = kTwoPi / 0.5;
  const std::vector<Complex> start = {Complex(-1e-12 * to_angular, 1.0 * to_angular),
                                      Complex(1e-12 * to_angular, -2.0 * to_angular),
                                      Complex(-1e-9 * to_angular, 3.0 * to_angular)};
  for (bool stable : {false, true}) {
    VectorFitResult out;
    vf::run_vector_fit(false, true, stable, out, f, rows, start, -1.0, 10, 3);
    ASSERT_EQ(out.poles.size(), 3u);
    // Both real parts of modulus 1e-12 are lifted to the limit and end up negative, the positive
    // one too, even in the variant that is not stable. The third, -1e-9, is already beyond the
    // limit and is kept.
    EXPECT_EQ(out.poles[0].real(), -1e-10);
    EXPECT_EQ(out.poles[1].real(), -1e-10);
    EXPECT_NEAR(out.poles[2].real(), -1e-9, 1e-24);
    EXPECT_NEAR(out.poles[1].imag(), -2.0, 1e-14);
    // The residues still have to be fitted for these poles, and the reported error has to belong
    // to them.
    EXPECT_NEAR(out.rms_error, model_rms(out, f, rows), 1e-12);
  }
}

// Runs once for each combination of the three switches listed at the instantiation below.
class VectorFitRecovery : public ::testing::TestWithParam<Instance> {};

// Data generated exactly from a rational model; the fit starts from poles
// moved away from the true ones and must find poles, residues and constant.
TEST_P(VectorFitRecovery, RecoversPolesAndResidues) {
  const Instance c = GetParam();
  const std::vector<double> f = linear_frequencies(1.0, 12.0, 150);  // fs = 1
  // A fixed seed gives the same residues on every run.
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<Complex> q;
  if (c.real) {
    // Closed under conjugation, as the real variant requires. The list for the complex variant has
    // no pairs, so nothing there can rely on symmetry.
    q = {Complex(-0.2, 2.0), Complex(-0.2, -2.0), Complex(-0.5, 7.0), Complex(-0.5, -7.0), Complex(-3.0, 0.0)};
  } else {
    q = {Complex(-0.2, -2.0), Complex(-0.3, 5.0), Complex(-0.5, -9.0), Complex(-1.5, 1.0)};
  }
  Rows residues(3);
  std::vector<Complex> constants;
  for (auto& row : residues) {
    for (std::size_t k = 0; k < q.size(); ++k) row.emplace_back(normal(rng), normal(rng));
    // Real coefficients can only reproduce data with conjugate residues on a pair and a real
    // residue on a real pole. Without this symmetry the model could not fit the rows exactly.
    if (c.real) {
      row[1] = std::conj(row[0]);
      row[3] = std::conj(row[2]);
      row[4] = row[4].real();
    }
    // The constant has to be real in the real variant for the same reason. Without feedthrough it
    // is zero, since the model has no term to absorb it.
    constants.push_back(c.feedthrough ? (c.real ? Complex(normal(rng), 0.0) : Complex(normal(rng), normal(rng)))
                                      : Complex(0.0, 0.0));
  }
  const Rows rows = rational_rows(f, q, residues, constants);
  std::vector<Complex> start;
  // Moves each pole along the imaginary axis but keeps it in its half: 2 becomes 3.0 and -7
  // becomes -9.5. Conjugates stay conjugates.
  for (const Complex& z : q) start.push_back(Complex(-0.05, std::copysign(std::abs(z.imag()) * 1.3 + 0.4, z.imag())));
  // The formula above gives the real pole an imaginary part of 0.4 and no partner, which the real
  // variant would refuse.
  if (c.real) start.back() = Complex(-1.0, 0.0);
  VectorFitResult out;
  vf::run_vector_fit(c.real, c.feedthrough, c.stable, out, f, rows, to_angular(start, 1.0), 1e-13, 100, 5);
  ASSERT_GE(out.rms_error, 0.0) << name_of(c);
  EXPECT_LT(out.rms_error, 1e-10) << name_of(c);
  EXPECT_EQ(out.frequency_scaling, 1.0);
  ASSERT_EQ(out.poles.size(), q.size());
  for (std::size_t k = 0; k < q.size(); ++k) {
    // Match each true pole with its nearest fitted pole.
    std::size_t best = 0;
    // Fitted poles come back in order of modulus, not in the order of q. In the complex list the
    // last pole, of modulus 1.8, is the smallest.
    for (std::size_t j = 1; j < q.size(); ++j) {
      if (std::abs(out.poles[j] - q[k]) < std::abs(out.poles[best] - q[k])) best = j;
    }
    EXPECT_LT(std::abs(out.poles[best] - q[k]), 1e-8) << name_of(c) << " pole " << q[k];
    for (std::size_t e = 0; e < rows.size(); ++e) {
      EXPECT_LT(std::abs(out.residues[e][best] - residues[e][k]), 1e-8) << name_of(c) << " residue " << e << "," << k;
    }
  }
  for (std::size_t e = 0; e < rows.size(); ++e) {
    // Each row has one more entry than there are poles. The slot for the constant exists even
    // without feedthrough and then holds exactly zero.
    ASSERT_EQ(out.residues[e].size(), q.size() + 1);
    if (c.feedthrough) {
      EXPECT_LT(std::abs(out.residues[e].back() - constants[e]), 1e-8);
    } else {
      EXPECT_EQ(out.residues[e].back(), Complex(0.0, 0.0));
    }
  }
  EXPECT_NEAR(out.rms_error, model_rms(out, f, rows), 1e-12);
  if (c.real) {
    for (std::size_t k = 0; k < out.poles.size(); ++k) {
      const Complex p = out.poles[k];
      // Walks the list pair by pair: an upper pole is checked together with the entry after it,
      // and the extra increment skips that partner. Any lower pole met on its own therefore lands
      // in the other branch and fails.
      if (p.imag() > 0.0) {
        ASSERT_LT(k + 1, out.poles.size());
        EXPECT_EQ(out.poles[k + 1], std::conj(p));
        // Exact equality, so the fitted model has no leftover asymmetry from rounding.
        for (const auto& row : out.residues) EXPECT_EQ(row[k + 1], std::conj(row[k]));
        ++k;
      } else {
        EXPECT_EQ(p.imag(), 0.0) << "a lower pole must follow its upper member";
        for (const auto& row : out.residues) EXPECT_EQ(row[k].imag(), 0.0);
      }
    }
    for (const auto& row : out.residues) EXPECT_EQ(row.back().imag(), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllInstances, VectorFitRecovery,
                         ::testing::Values(Instance{false, false, false}, Instance{false, false, true},
                                           Instance{false, true, false}, Instance{false, true, true},
                                           Instance{true, false, false}, Instance{true, false, true},
                                           Instance{true, true, false}, Instance{true, true, true}),
                         [](const ::testing::TestParamInfo<Instance>& info) {
                           std::string n = name_of(info.param);
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, and each name has to be unique: real+const+stable becomes
                           // real_const_stable.
                           std::replace(n.begin(), n.end(), '+', '_');
                           return n;
                         });

TEST(VectorFitEngine, ExactStartingPolesStayInPlaceSortedByModulus) {
  const std::vector<double> f = linear_frequencies(1.0, 10.0, 60);
  // Moduli of about 8.0, 2.0 and 5.0, so the sorted result is entries 1, 2, 0.
  const std::vector<Complex> q = {Complex(-0.3, -8.0), Complex(-0.1, 2.0), Complex(-0.2, -5.0)};
  Rows residues = {{Complex(1.0, 0.5), Complex(-0.7, 0.2), Complex(0.3, -1.0)}};
  const Rows rows = rational_rows(f, q, residues, {Complex(0.0, 0.0)});
  VectorFitResult out;
  // On the true poles sigma is constant, so relocation has nothing to move and only the order may
  // change.
  vf::run_vector_fit(false, false, true, out, f, rows, to_angular(q, 1.0), 1e-4, 100, 3);
  ASSERT_EQ(out.poles.size(), 3u);
  EXPECT_LT(std::abs(out.poles[0] - q[1]), 1e-12);
  EXPECT_LT(std::abs(out.poles[1] - q[2]), 1e-12);
  EXPECT_LT(std::abs(out.poles[2] - q[0]), 1e-12);
  EXPECT_LT(out.rms_error, 1e-13);
}

TEST(VectorFitEngine, StableInstanceFlipsAnUnstablePole) {
  const std::vector<double> f = linear_frequencies(1.0, 10.0, 80);
  // The first pole lies in the right half-plane, at real part 0.4.
  const std::vector<Complex> q = {Complex(0.4, -3.0), Complex(-0.2, -7.0)};
  Rows residues = {{Complex(1.0, 0.2), Complex(0.5, -0.4)}, {Complex(-0.3, 0.8), Complex(0.2, 0.1)}};
  const Rows rows = rational_rows(f, q, residues, {Complex(0.0, 0.0), Complex(0.0, 0.0)});
  // Both starting poles lie in the left half-plane, so the free fit has to carry one across the
  // imaginary axis by itself.
  const std::vector<Complex> start = to_angular({Complex(-0.1, -2.5), Complex(-0.1, -6.0)}, 1.0);
  VectorFitResult free_fit, stable_fit;
  vf::run_vector_fit(false, false, false, free_fit, f, rows, start, 1e-12, 100, 5);
  vf::run_vector_fit(false, false, true, stable_fit, f, rows, start, 1e-12, 100, 5);
  ASSERT_GE(free_fit.rms_error, 0.0);
  ASSERT_GE(stable_fit.rms_error, 0.0);
  bool found = false;
  for (const Complex& p : free_fit.poles) found = found || std::abs(p - q[0]) < 1e-8;
  EXPECT_TRUE(found) << "the non-stable instance keeps the right half-plane pole";
  for (const Complex& p : stable_fit.poles) EXPECT_LT(p.real(), 0.0) << p;
  bool mirrored = false;
  // The bound is loose because a model confined to the left half-plane cannot match this data. Its
  // pole settles near -0.4 - 3j, not exactly on it.
  for (const Complex& p : stable_fit.poles) mirrored = mirrored || std::abs(p - Complex(-q[0].real(), q[0].imag())) < 0.2;
  EXPECT_TRUE(mirrored) << "the unstable pole is mirrored into the left half-plane";
  // The price of the constraint: the mirrored model fits worse than the free one.
  EXPECT_GT(stable_fit.rms_error, free_fit.rms_error);
}

TEST(VectorFitEngine, ReturnedRmsIsTheModelsRms) {
  // Noisy data: the loop stops on stale passes; the record must describe
  // the best pass's model.
  const std::vector<double> f = linear_frequencies(1.0, 10.0, 90);
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  // Four poles cannot follow independent noise, so the tolerance of 1e-6 stays out of reach.
  Rows rows(4, std::vector<Complex>(90));
  for (auto& row : rows) {
    for (auto& v : row) v = Complex(normal(rng), normal(rng));
  }
  for (const Instance& c : {Instance{false, true, true}, Instance{true, false, true}}) {
    VectorFitResult out;
    // Complete pairs, so that the same list serves the complex and the real variant.
    const std::vector<Complex> start = to_angular(
        {Complex(-0.1, 2.0), Complex(-0.1, -2.0), Complex(-0.1, 6.0), Complex(-0.1, -6.0)}, 1.0);
    vf::run_vector_fit(c.real, c.feedthrough, c.stable, out, f, rows, start, 1e-6, 100, 1);
    ASSERT_GE(out.rms_error, 0.0);
    // Residues or poles taken from a later pass than the reported error would show up here as a
    // mismatch.
    EXPECT_NEAR(out.rms_error, model_rms(out, f, rows), 1e-12 * out.rms_error) << name_of(c);
  }
}

// ---------------------------------------------------------------- starting poles

TEST(VectorFitStartingPoles, ComplexModel) {
  // The size of the vector is the number of poles asked for; the call fills it in place.
  std::vector<Complex> poles(3);
  // Only the lowest and highest frequency count, in any order. From 1e9 to 3e9 three poles sit at
  // 1e9, 2e9 and 3e9, whereas 1.5e9 has no influence.
  vf::make_initial_poles_complex({2e9, 1e9, 3e9, 1.5e9}, 1e-3, poles);
  for (int i = 0; i < 3; ++i) {
    const double w = kTwoPi * (1e9 * (i + 1));
    // Each pole is lightly damped: its real part is -1e-3 times its angular frequency. The
    // imaginary parts are negative.
    EXPECT_NEAR(poles[i].real(), -1e-3 * w, 1e-6) << i;
    EXPECT_NEAR(poles[i].imag(), -w, 1e-3) << i;
  }
  std::vector<Complex> one(1);
  vf::make_initial_poles_complex({1e9, 3e9}, 1e-3, one);
  // A single pole goes to the middle of the band, (1e9 + 3e9) / 2 = 2e9.
  EXPECT_DOUBLE_EQ(one[0].imag(), -kTwoPi * 2e9);
  EXPECT_DOUBLE_EQ(one[0].real(), -1e-3 * kTwoPi * 2e9);
  std::vector<Complex> none;
  // No poles asked for: the vector stays empty and there is no spacing to divide by.
  vf::make_initial_poles_complex({1e9, 3e9}, 1e-3, none);
  EXPECT_TRUE(none.empty());
}

TEST(VectorFitStartingPoles, RealModel) {
  std::vector<Complex> poles(5);
  vf::make_initial_poles_real({1e9, 1e10, 1e11}, 1e-3, poles);
  const double w0 = kTwoPi * 1e9, w1 = kTwoPi * 1e11;
  // Five poles make two pairs, one at each band edge with the lower member first, and a real pole
  // at minus the angular frequency of the band centre: pi times the sum of the edges is 2 pi times
  // their mean.
  const Complex expected[] = {Complex(-1e-3 * w0, -w0), Complex(-1e-3 * w0, w0), Complex(-1e-3 * w1, -w1),
                              Complex(-1e-3 * w1, w1), Complex(-3.141592653589793 * (1e9 + 1e11), 0.0)};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(std::abs(poles[i] - expected[i]) / std::abs(expected[i]), 0.0, 1e-14) << i;
  }
  // One pair sits at the band centre, upper member first; a zero frequency
  // lowers the band edge tenfold.
  std::vector<Complex> pair(2);
  vf::make_initial_poles_real({0.0, -2e9, 4e9}, 0.01, pair);
  // The smallest non-zero modulus is 2e9; the zero lowers it to 0.2e9. The centre is then 2.1e9,
  // and 2 pi times that is pi times 4.2e9.
  const double w = 3.141592653589793 * (0.2e9 + 4e9);
  EXPECT_DOUBLE_EQ(pair[0].imag(), w);
  EXPECT_DOUBLE_EQ(pair[1].imag(), -w);
  EXPECT_DOUBLE_EQ(pair[0].real(), -0.01 * w);
}

TEST(VectorFitStartingPoles, CompleteConjugatePairs) {
  // The partner of -1 + 2j stands third and moves up next to it. The real pole stays single, and
  // -4 + j gets the partner it lacks, so four entries become five.
  const std::vector<Complex> in = {Complex(-1, 2), Complex(-3, 0), Complex(-1, -2), Complex(-4, 1)};
  const std::vector<Complex> out = vf::complete_conjugate_pairs(in);
  const std::vector<Complex> expected = {Complex(-1, 2), Complex(-1, -2), Complex(-3, 0), Complex(-4, 1),
                                         Complex(-4, -1)};
  EXPECT_EQ(out, expected);
  // A given conjugate is used once; -0.0 counts as real.
  const std::vector<Complex> twice = {Complex(-1, -2), Complex(-1, 2), Complex(-1, 2), Complex(-5, -0.0)};
  const std::vector<Complex> completed = vf::complete_conjugate_pairs(twice);
  const std::vector<Complex> expected_twice = {Complex(-1, -2), Complex(-1, 2), Complex(-1, 2), Complex(-1, -2),
                                               Complex(-5, -0.0)};
  EXPECT_EQ(completed, expected_twice);
}

// ---------------------------------------------------------------- sweep

TEST(VectorFitSweep, StopsAtTheFirstCountThatMeetsTheTolerance) {
  const std::vector<double> f = linear_frequencies(1.0, 10.0, 40);
  // One pole cannot follow two resonances to 1e-9, while two reproduce the data exactly, so the
  // sweep has to reach 2 and go no further.
  const std::vector<Complex> q = {Complex(-0.3, -3.0), Complex(-0.5, -7.0)};
  Rows residues = {{Complex(1.0, 0.3), Complex(-0.4, 0.6)}};
  const Rows rows = rational_rows(f, q, residues, {Complex(0.0, 0.0)});
  vf::SweepOptions options;
  options.rms_error_tolerance = 1e-9;
  VectorFitResult best;
  ASSERT_TRUE(vf::sweep_pole_counts(f, rows, options, best));
  EXPECT_EQ(best.poles.size(), 2u);
  EXPECT_LE(best.rms_error, 1e-9);
}

TEST(VectorFitSweep, KeepsTheSmallestErrorAndCapsTheCount) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  const std::vector<double> f = linear_frequencies(1.0, 10.0, 9);
  Rows rows(2, std::vector<Complex>(9));
  for (auto& row : rows) {
    for (auto& v : row) v = Complex(normal(rng), normal(rng));
  }
  vf::SweepOptions options;
  options.rms_error_tolerance = 0.0;  // no count meets it: every admissible count runs
  // The best record over K = 1 .. 10 equals the best single-count sweep,
  // the smaller K on a tie.
  VectorFitResult best;
  ASSERT_TRUE(vf::sweep_pole_counts(f, rows, options, best));
  // Rebuilds the expected result from separate sweeps, each restricted to one count.
  double expected_rms = std::numeric_limits<double>::max();
  std::size_t expected_k = 0;
  for (std::int64_t K = 1; K <= 10; ++K) {
    vf::SweepOptions one = options;
    one.min_poles = one.max_poles = K;
    VectorFitResult single;
    // Only a count above the admissible limit may leave a sweep without a record.
    if (!vf::sweep_pole_counts(f, rows, one, single)) {
      EXPECT_GT(K, vf::max_admissible_poles(false, false, 9));
      continue;
    }
    // Strictly greater, so that an equal error does not replace the smaller count.
    if (expected_rms > single.rms_error) {
      expected_rms = single.rms_error;
      expected_k = single.poles.size();
    }
  }
  EXPECT_EQ(best.poles.size(), expected_k);
  // Exact equality: a count has to give the same result inside a sweep as on its own, with nothing
  // carried over from the counts before it.
  EXPECT_EQ(best.rms_error, expected_rms);
  // A count far beyond what 9 samples admit gives the same record.
  options.max_poles = std::numeric_limits<std::int64_t>::max();
  // With the largest 64-bit value as upper end, the range has to be cut to the admissible count
  // first; stepping through it would never finish in practice.
  VectorFitResult capped;
  ASSERT_TRUE(vf::sweep_pole_counts(f, rows, options, capped));
  EXPECT_EQ(capped.poles, best.poles);
  EXPECT_EQ(capped.rms_error, best.rms_error);
  // Nothing admissible: no record.
  options.min_poles = 8;
  // The smallest count asked for is now above the limit for 9 samples, so the range is empty after
  // the cut, however large max_poles is.
  EXPECT_FALSE(vf::sweep_pole_counts(f, rows, options, capped));
}

TEST(VectorFitSweep, ToleranceThatCannotBeTestedRunsNothing) {
  const std::vector<double> f = linear_frequencies(1.0, 10.0, 20);
  Rows rows(1, std::vector<Complex>(20, Complex(1.0, 1.0)));
  vf::SweepOptions options;
  VectorFitResult best;
  // Any finite error would meet an infinite tolerance, so the test says nothing about a fit. The
  // sweep returns false without a record.
  options.rms_error_tolerance = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(vf::sweep_pole_counts(f, rows, options, best));
  // Every ordered comparison with NaN is false, so no count could be found to meet it. The result
  // is the same as for infinity.
  options.rms_error_tolerance = std::nan("");
  EXPECT_FALSE(vf::sweep_pole_counts(f, rows, options, best));
}

}  // namespace
