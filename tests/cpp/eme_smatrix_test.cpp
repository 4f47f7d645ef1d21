// Star product kernels against the junction equations solved directly, and
// the structured shortcuts against the dense formula.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <random>

#include "extension/eme/dense_ops.h"
#include "extension/eme/smatrix.h"
#include "extension/eme/stacking.h"

namespace extras::eme {
namespace {

using RowMatrix = Eigen::Matrix<cd, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Dividing by the square root of the larger side keeps the strength of a block about the same at
// every size, so a 64-mode junction is not closer to singular than a 5-mode one. With a zero side
// the loops never run, and the block is returned empty.
RowMatrix random_block(std::mt19937& rng, int rows, int cols, double scale = 0.4) {
  std::normal_distribution<double> g;
  RowMatrix m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = scale * cd(g(rng), g(rng)) / std::sqrt(double(std::max(rows, cols)));
  return m;
}

struct Element {
  RowMatrix S11, S12, S21, S22;
};

// n1 counts the modes on side 1 and n2 those on side 2, so S12 is n1 by n2 and S21 is n2 by n1.
// The braces evaluate from left to right, which fixes the order of the random draws for a given
// seed.
Element random_element(std::mt19937& rng, int n1, int n2) {
  return {random_block(rng, n1, n1), random_block(rng, n1, n2, 1.0), random_block(rng, n2, n1, 1.0),
          random_block(rng, n2, n2)};
}

// Propagation-cell shape: zero reflections, diagonal transmissions.
Element diagonal_element(std::mt19937& rng, int n) {
  Element e{RowMatrix::Zero(n, n), RowMatrix::Zero(n, n), RowMatrix::Zero(n, n), RowMatrix::Zero(n, n)};
  std::uniform_real_distribution<double> phase(0.0, kTwoPi);
  // One draw serves both directions, so the cell transmits equally either way. The off-diagonal
  // entries stay exact zeros, which is what makes the element diagonal.
  for (int i = 0; i < n; ++i) e.S12(i, i) = e.S21(i, i) = std::polar(0.9, phase(rng));
  return e;
}

// The junction unknowns u (rightward) and v (leftward) satisfy
// u = A21 a1 + A22 v and v = B11 u + B12 a2; solving that system for unit
// inputs gives the composed blocks and the junction amplitudes.
struct Reference {
  Element c;
  // A holds the rightward amplitudes and B the leftward ones. Suffix 1 is the response to inputs
  // at side 1 of the first element, suffix 2 to inputs at side 2 of the second, so the columns
  // number na and nc.
  RowMatrix A1, B1, A2, B2;
};

Reference solve_junction(const Element& a, const Element& b) {
  const int na = int(a.S11.rows()), nb = int(a.S22.rows()), nc = int(b.S22.rows());
  // Both unknowns are solved for together, u in the first nb rows and v in the last. In scalars,
  // with both facing reflections 0.5 and A21 = 1, the input a1 = 1 gives u = 1 + 0.5 v and v = 0.5
  // u, hence u = 4/3 and v = 2/3.
  RowMatrix system = RowMatrix::Identity(2 * nb, 2 * nb);
  system.block(0, nb, nb, nb) = -a.S22;
  system.block(nb, 0, nb, nb) = -b.S11;
  RowMatrix rhs = RowMatrix::Zero(2 * nb, na + nc);
  // The first na columns are unit inputs a1, which drive only the u equations; the last nc columns
  // are unit inputs a2, which drive only the v equations.
  rhs.block(0, 0, nb, na) = a.S21;
  rhs.block(nb, na, nb, nc) = b.S12;
  const RowMatrix uv = system.fullPivLu().solve(rhs);
  Reference r;
  r.A1 = uv.block(0, 0, nb, na);
  r.B1 = uv.block(nb, 0, nb, na);
  r.A2 = uv.block(0, na, nb, nc);
  r.B2 = uv.block(nb, na, nb, nc);
  // Each outer block is the direct reflection, if there is one, plus the junction amplitude
  // carried out through a transmission.
  r.c.S11 = a.S11 + a.S12 * r.B1;
  r.c.S12 = a.S12 * r.B2;
  r.c.S21 = b.S21 * r.A1;
  r.c.S22 = b.S22 + b.S21 * r.A2;
  return r;
}

void expect_near(const RowMatrix& got, const RowMatrix& want, double tol = 1e-12) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cols(), want.cols());
  // Eigen's maxCoeff needs at least one coefficient, so blocks with a zero side are done once
  // their shapes agree.
  if (want.size() == 0) return;
  // The tolerance is absolute up to magnitude 1 and relative above it: a largest wanted entry of
  // 50 allows 5e-11 by default. Passing 0 demands exact equality.
  EXPECT_LE((got - want).cwiseAbs().maxCoeff(), tol * std::max(1.0, want.cwiseAbs().maxCoeff()));
}

struct Outcome {
  Element c;
  RowMatrix A1, B1, A2, B2;
};

Outcome run_kernels(const Element& a, const Element& b) {
  const int na = int(a.S11.rows()), nb = int(a.S22.rows()), nc = int(b.S22.rows());
  // The kernels write through bare pointers, so each output must have its final shape here. Eigen
  // leaves these entries uninitialised, so a block that a kernel failed to write would not
  // reliably read as zero.
  Outcome r{{RowMatrix(na, na), RowMatrix(na, nc), RowMatrix(nc, na), RowMatrix(nc, nc)},
        RowMatrix(nb, na), RowMatrix(nb, na), RowMatrix(nb, nc), RowMatrix(nb, nc)};
  const BlockView va{1, na, nb, a.S11.data(), a.S12.data(), a.S21.data(), a.S22.data()};
  const BlockView vb{1, nb, nc, b.S11.data(), b.S12.data(), b.S21.data(), b.S22.data()};
  // Both kernels use the same workspace one after the other, so the second also has to work with
  // scratch space the first has already used.
  DenseWorkspace ws;
  star_product(ws, va, vb, StarOutputs{r.c.S11.data(), r.c.S12.data(), r.c.S21.data(), r.c.S22.data()});
  star_coefficients(ws, va, vb, JunctionOutputs{r.A1.data(), r.B1.data(), r.A2.data(), r.B2.data()});
  return r;
}

void expect_matches(const Outcome& got, const Reference& want) {
  expect_near(got.c.S11, want.c.S11);
  expect_near(got.c.S12, want.c.S12);
  expect_near(got.c.S21, want.c.S21);
  expect_near(got.c.S22, want.c.S22);
  expect_near(got.A1, want.A1);
  expect_near(got.B1, want.B1);
  expect_near(got.A2, want.A2);
  expect_near(got.B2, want.B2);
}

TEST(EmeDenseOps, SolvesTheJunction) {
  std::mt19937 rng(7);
  // Sizes around Eigen's blocking thresholds, unequal sides included.
  const int sizes[][3] = {{1, 1, 1}, {3, 5, 2}, {17, 9, 30}, {40, 64, 40}, {70, 33, 5}};
  for (const auto& s : sizes) {
    const Element a = random_element(rng, s[0], s[1]);
    // The second element starts with the mode count the first ends with: {3, 5, 2} joins a 3-to-5
    // element to a 5-to-2 one, and the composed S21 is 2 by 3.
    const Element b = random_element(rng, s[1], s[2]);
    const Reference want = solve_junction(a, b);
    expect_matches(run_kernels(a, b), want);
  }
}

TEST(EmeDenseOps, StructuredOperandsMatchTheJunctionEquations) {
  std::mt19937 rng(11);
  const Element cell = diagonal_element(rng, 12);
  const Element dense = random_element(rng, 12, 12);
  // The diagonal operand is tried on the right, on the left and on both sides, since each position
  // places the zero reflections and the diagonal transmissions in different products.
  expect_matches(run_kernels(dense, cell), solve_junction(dense, cell));
  expect_matches(run_kernels(cell, dense), solve_junction(cell, dense));
  expect_matches(run_kernels(cell, cell), solve_junction(cell, cell));
}

TEST(EmeDenseOps, NonFiniteValuesSpreadAsInTheDenseFormula) {
  std::mt19937 rng(3);
  Element a = random_element(rng, 4, 4);
  const Element cell = diagonal_element(rng, 4);
  a.S12(0, 0) = cd(std::numeric_limits<double>::infinity(), 0.0);
  const Outcome r = run_kernels(a, cell);
  // The dense products multiply the infinity by the transmission's zeros;
  // a scaling would have left those entries finite.
  for (int c = 1; c < 4; ++c) EXPECT_TRUE(std::isnan(std::abs(r.c.S12(0, c)))) << c;
  // The infinity sits in row 0 of the first operand's S12, so row 1 of the product never meets it
  // and has to stay finite. Column 0 of row 0 is not checked, because there the infinity meets a
  // nonzero factor.
  EXPECT_TRUE(std::isfinite(std::abs(r.c.S12(1, 1))));
}

TEST(EmeDenseOps, ZeroModeJunctionDecouplesTheSides) {
  std::mt19937 rng(5);
  const Element a = random_element(rng, 3, 0);
  const Element b = random_element(rng, 0, 2);
  const Outcome r = run_kernels(a, b);
  expect_near(r.c.S11, a.S11, 0.0);
  expect_near(r.c.S22, b.S22, 0.0);
  // A sum over no modes is zero, and the output blocks start uninitialised, so the kernels must
  // write these zeros themselves.
  expect_near(r.c.S12, RowMatrix::Zero(3, 2), 0.0);
  expect_near(r.c.S21, RowMatrix::Zero(2, 3), 0.0);
}

TEST(EmeDenseOps, WeightedProductsAndGemm) {
  std::mt19937 rng(9);
  const int m = 5, n = 3, p = kPointBlock + 7;  // two blocks of points
  const RowMatrix x = random_block(rng, m, p), y = random_block(rng, n, p);
  std::vector<double> w(p);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& v : w) v = u(rng);
  for (const bool conj : {false, true}) {
    // Starting from a nonzero constant tells adding to the output apart from overwriting it.
    // Conjugation applies to x alone, and the factor 0.5 scales every weight.
    RowMatrix want = RowMatrix::Constant(m, n, cd(1.0, -2.0));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < p; ++k) want(i, j) += (conj ? std::conj(x(i, k)) : x(i, k)) * (0.5 * w[k]) * y(j, k);
    RowMatrix got = RowMatrix::Constant(m, n, cd(1.0, -2.0));  // accumulates
    DenseWorkspace ws;
    weighted_products(ws, conj, m, n, p, x.data(), y.data(), w.data(), 0.5, got.data());
    expect_near(got, want, 1e-12);
  }
  const RowMatrix a = random_block(rng, 4, 6), b = random_block(rng, 6, 3), bt = b.transpose();
  RowMatrix c(4, 3), ct(4, 3);
  // The result buffers start uninitialised, so gemm has to overwrite them here. With the flag set,
  // the second operand is passed in transposed form, 3 by 6, and the product must be the same.
  gemm(4, 3, 6, a.data(), b.data(), false, c.data());
  gemm(4, 3, 6, a.data(), bt.data(), true, ct.data());
  expect_near(c, a * b);
  expect_near(ct, a * b);
}

TEST(EmeSMatrix, ComposeChecksThatSizesChain) {
  // The arguments are frequencies, side-1 modes and side-2 modes. The 4 modes leaving a do not fit
  // the 5 entering b; c fits a in modes but has one frequency where two are asked for.
  SMatrix a(2, 3, 4), b(2, 5, 3), c(1, 4, 4), out;
  DenseWorkspace ws;
  EXPECT_THROW(compose_into(view_of(a), view_of(b), 2, out, ws), std::invalid_argument);
  EXPECT_THROW(compose_into(view_of(a), view_of(c), 2, out, ws), std::invalid_argument);
  EXPECT_NO_THROW(compose_into(view_of(a), view_of(c), 1, out, ws));
  EXPECT_EQ(out.nf, 1);
  EXPECT_EQ(out.nm1, 3);
  EXPECT_EQ(out.nm2, 4);
  // By now out is 1 by 3 by 4 and would chain with c, so its double role as operand and result is
  // the only reason left to refuse.
  EXPECT_THROW(compose_into(view_of(out), view_of(c), 1, out, ws), std::invalid_argument);  // out is an operand
}

TEST(EmeSMatrix, CellPhaseIsReducedBeforeTheExponential) {
  const cd n[] = {cd(1.5, 0.0), cd(-2.0, 0.1), cd(3.0, -0.1)};
  const double freqs[] = {2.0e14};
  const SMatrix s = cell_smatrix(1, 3, n, -7.3, freqs);
  for (int i = 0; i < 3; ++i) {
    const double omega = kTwoPi * freqs[0];
    // The comparison is exact, so the order of the multiplications and the division matters. fmod
    // keeps the sign of its first argument; the negative length makes the phase negative for
    // positive indices, and one turn is then added.
    const double phase = std::fmod((omega * n[i].real() / C_0) * -7.3, kTwoPi);
    const cd want = std::exp(cd(-(omega * n[i].imag() / C_0) * -7.3, phase < 0 ? phase + kTwoPi : phase));
    EXPECT_EQ(s.S12[i * 3 + i], want);
    EXPECT_EQ(s.S21[i * 3 + i], want);
  }
  EXPECT_EQ(s.S12[1], cd(0.0));
}

TEST(EmeSMatrix, OnlyNaNsCountAsNaN) {
  SMatrix s(1, 2, 2);
  EXPECT_FALSE(has_nan(s));
  s.S21[3] = cd(std::numeric_limits<double>::infinity(), 0.0);
  EXPECT_FALSE(has_nan(s));
  // A NaN in the imaginary part alone is enough, and the infinity stored in S21 earlier must not
  // hide it.
  s.S22[1] = cd(0.0, std::nan(""));
  EXPECT_TRUE(has_nan(s));
}

TEST(EmeStacking, DeviceChecksNameTheFirstBadEntry) {
  // c0 and c1 have 3 and 4 modes, so i0 joins them; i1, i2 and i3 each differ from it in one
  // number: frequencies, side-1 modes or side-2 modes.
  const SMatrix c0(2, 3, 3), c1(2, 4, 4), i0(2, 3, 4), i1(3, 3, 4), i2(2, 2, 4), i3(2, 3, 5), s0(2, 3, 2);
  const std::vector<BlockView> cells = {view_of(c0), view_of(c1)};
  EXPECT_EQ(check_device(cells, {view_of(i0)}, true), "");
  EXPECT_EQ(check_device({}, {}, false), "cell_sms must not be empty.");
  EXPECT_EQ(check_device(cells, {}, false), "iface_sms must have exactly len(cell_sms)-1 entries.");
  EXPECT_EQ(check_device(cells, {view_of(i1)}, false),
            "Entry 'iface_sms[0]' has 3 frequencies; expected 2 as in cell_sms[0].");
  EXPECT_EQ(check_device(cells, {view_of(i2)}, false),
            "Entry 'iface_sms[0]' has 2 modes at side 1; expected 3, the side-2 modes of cell_sms[0].");
  EXPECT_EQ(check_device(cells, {view_of(i3)}, false),
            "Entry 'iface_sms[0]' has 5 modes at side 2; expected 4, the side-1 modes of cell_sms[1].");
  // s0 has 3 modes on one side and 2 on the other. i2 fits its side 2, so the chain is valid, and
  // only the last argument, which demands equal counts within each cell, turns it down.
  const std::vector<BlockView> skew = {view_of(s0), view_of(c1)};
  EXPECT_EQ(check_device(skew, {view_of(i2)}, false), "");
  EXPECT_EQ(check_device(skew, {view_of(i2)}, true),
            "Entry 'cell_sms[0]' has 3 modes at side 1 and 2 at side 2; expected equal counts.");
  EXPECT_THROW(stack_full(cells, {view_of(i2)}, nullptr, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace extras::eme
