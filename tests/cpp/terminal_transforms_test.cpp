/*
 * Checks the matrix helpers, inversion and symmetrizing, and then the per-frequency transform,
 * which reports a singular current matrix through its failed flag and error text.
 */
#include "extension/analyses/terminal_transforms.h"

#include <gtest/gtest.h>

namespace {

using Eigen::MatrixXcd;

TEST(TerminalTransforms, InversionNeedsSquareFullRankMatrices) {
  MatrixXcd inverse = MatrixXcd::Constant(2, 2, 7.0);
  const MatrixXcd untouched = inverse;
  MatrixXcd m(2, 2);
  // The rank threshold is min(rows, cols) * eps * the largest pivot.
  m << 1.0, 0.0, 0.0, 1e-16;
  // For this 2x2 matrix the threshold is 2 * 2.2e-16 * 1 = 4.4e-16, so the pivot 1e-16 counts as
  // zero while 1e-15 passes. A refused inversion must not touch the output matrix.
  EXPECT_FALSE(extras::try_invert(m, &inverse));
  EXPECT_EQ(inverse, untouched);
  m << 1.0, 0.0, 0.0, 1e-15;
  ASSERT_TRUE(extras::try_invert(m, &inverse));
  EXPECT_NEAR(std::abs(inverse(1, 1) - 1e15), 0.0, 1e3);
  m << 2e-20, 0.0, 0.0, 4e-20;  // scale does not matter, only the pivot ratio
  ASSERT_TRUE(extras::try_invert(m, &inverse));
  EXPECT_NEAR(std::abs(inverse(0, 0) - 5e19), 0.0, 1e5);
  EXPECT_FALSE(extras::try_invert(MatrixXcd::Ones(2, 3), &inverse));
  EXPECT_FALSE(extras::try_invert(MatrixXcd::Zero(1, 1), &inverse));
}

TEST(TerminalTransforms, SymmetrizeUsesThePlainTranspose) {
  MatrixXcd m(2, 2);
  m << 1.0, std::complex<double>(0, 2), 4.0, 3.0;
  MatrixXcd expected(2, 2);
  // (2j + 4) / 2 = 2 + j in both places; a conjugate transpose would give 2 - j below the
  // diagonal.
  expected << 1.0, std::complex<double>(2, 1), std::complex<double>(2, 1), 3.0;
  EXPECT_EQ(extras::symmetrize(m), expected);
}

TEST(TerminalTransforms, StopsAtTheFirstFailingFrequency) {
  // Two frequencies, 1x1: the second has a zero current.
  const std::complex<double> v[] = {2.0, 3.0}, i[] = {4.0, 0.0};
  const double q[] = {1.0};
  const extras::TerminalTransformResult r =
      extras::compute_terminal_transforms(v, i, nullptr, q, q, 2, 1, 1, extras::kTerminalVI);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "Failed to invert I_out matrix for Z0 computation - singular matrix");
  // With one frequency the zero current is not reached, and z0 = 2 / 4 = 0.5.
  const extras::TerminalTransformResult ok =
      extras::compute_terminal_transforms(v, i, nullptr, q, q, 1, 1, 1, extras::kTerminalVI);
  ASSERT_FALSE(ok.failed);
  EXPECT_EQ(ok.z0[0], std::complex<double>(0.5, 0.0));
  EXPECT_EQ(ok.num_freqs, 1);
}

}  // namespace
