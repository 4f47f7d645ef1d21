/*
 * Checks the mode solver's dual spacings, area weights and tensorial operator on small grids built
 * in memory. One fixed grid probes the limit on stored entries. A second, pseudo-random grid is
 * built twice from the same input, once with the automatic summation and once with the dense row,
 * and the two matrices must agree bit for bit. Both grids own their arrays and lend them to the
 * builder as raw pointers, so the vectors must not be resized while a view of them is in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "extension/modesolver/colocation.h"
#include "extension/modesolver/tensorial.h"

namespace ms = extras::modesolver;

namespace {

TEST(ModesolverWeights, DualSpacingsAndAreaWeights) {
  const std::vector<double> dl = {1.0, 3.0, 5.0};
  // The first dual spacing is the first primal one; later ones are the mean of two neighbours: (1
  // + 3) / 2 = 2 and (3 + 5) / 2 = 4.
  EXPECT_EQ(ms::dual_spacing(dl.data(), 3), (std::vector<double>{1.0, 2.0, 4.0}));
  EXPECT_TRUE(ms::dual_spacing(nullptr, 0).empty());

  const std::vector<double> dx = {1.0, 3.0}, dy = {2.0, 4.0, 6.0};  // duals (1, 2) and (2, 3, 5)
  // Indexed by kind, with y running fastest. For kind 0, x weights (1, 3) times y weights (2, 3,
  // 5) give 2, 3, 5, then 6, 9, 15.
  const std::vector<std::vector<double>> want = {
      {2, 3, 5, 6, 9, 15},    // primal x, dual y
      {2, 4, 6, 4, 8, 12},    // dual x, primal y
      {2, 3, 5, 4, 6, 10},    // dual x, dual y
      {2, 4, 6, 6, 12, 18},   // primal x, primal y
      {1, 1, 1, 1, 1, 1},     // any other kind
  };
  for (int kind = 0; kind < 5; ++kind) {
    // The last row is asked for with kind 7, a value outside 0 to 3, to reach the fallback of unit
    // weights.
    EXPECT_EQ(ms::area_weights(dx.data(), dy.data(), 2, 3, kind == 4 ? 7 : kind), want[kind]) << kind;
  }
}

// Identity derivatives and tensors on a 3 x 2 grid, PMC walls (nothing removed).
struct SmallGrid {
  static constexpr int32_t Nx = 3, Ny = 2, N = Nx * Ny;
  std::vector<ms::Complex> eps = tensor(2.0), mu = tensor(1.0);
  // One entry per row, on the diagonal. Both lists are written out for N = 6, so a change of Nx or
  // Ny must change them too.
  std::vector<int32_t> indptr{0, 1, 2, 3, 4, 5, 6}, indices{0, 1, 2, 3, 4, 5};
  std::vector<ms::Complex> data = std::vector<ms::Complex>(N, 1.0);
  std::vector<double> dls_x = std::vector<double>(Nx, 1.0), dls_y = std::vector<double>(Ny, 0.5);

  static std::vector<ms::Complex> tensor(double value) {
    std::vector<ms::Complex> t(9 * N, 0.25);
    // Component (a, b) fills block 3a + b of N values, which puts the diagonal in blocks 0, 4 and
    // 8. The other six blocks keep 0.25.
    for (int a = 0; a < 3; ++a) std::fill_n(t.begin() + (4 * a) * N, N, value);
    return t;
  }

  int build(ms::TensorialMatrices& out, int64_t max_entries) const {
    const ms::CsrView d{indptr.data(), indices.data(), data.data(), N};
    return ms::build_tensorial_matrix(eps.data(), mu.data(), N, Nx, Ny, d, d, d, d, dls_x.data(), dls_y.data(),
                                      true, true, false, out, nullptr, max_entries);
  }
};

TEST(ModesolverOperator, ReportsTooManyStoredEntries) {
  const SmallGrid grid;
  ms::TensorialMatrices full;
  // The widest limit lets this build succeed and tells how many entries the operator stores; the
  // next two builds set their limits from that count.
  ASSERT_EQ(grid.build(full, std::numeric_limits<int32_t>::max()), ms::tensorial_ok);
  const auto stored = static_cast<int64_t>(full.matrix.data.size());
  ASSERT_EQ(full.matrix.indptr.back(), stored);

  ms::TensorialMatrices exact;
  // The limit is inclusive: exactly the stored count passes, one less is refused.
  EXPECT_EQ(grid.build(exact, stored), ms::tensorial_ok);
  EXPECT_EQ(exact.matrix.indices, full.matrix.indices);
  ms::TensorialMatrices over;
  EXPECT_EQ(grid.build(over, stored - 1), ms::tensorial_too_many_entries);
}

}  // namespace

namespace {

// Finite-difference derivatives of an Nx x Ny grid: each entry couples a
// point to itself or a neighbour. Rows are stored in decreasing column order
// (unsorted), dyb's values are complex and one dxf row repeats a column.
struct DifferenceGrid {
  int32_t Nx, Ny, N;
  // Index 0 is the forward and 1 the backward difference along x, 2 and 3 the same along y.
  // build() passes them in this order.
  std::vector<int32_t> indptr[4], indices[4];
  std::vector<ms::Complex> data[4];
  std::vector<ms::Complex> eps, mu;
  std::vector<double> dls_x, dls_y;

  DifferenceGrid(int32_t nx, int32_t ny, bool pmc, uint32_t seed) : Nx(nx), Ny(ny), N(nx * ny) {
    uint32_t state = seed;
    const auto uniform = [&state] {
      // Unsigned arithmetic wraps by definition. Dropping the low 8 bits leaves 24, and dividing
      // by 2^24 gives a value in [0, 1).
      state = state * 1664525u + 1013904223u;
      return (state >> 8) / 16777216.0;
    };
    // Spacings lie in [0.5, 1.5), so the divisions by h below never meet zero.
    for (int32_t i = 0; i < Nx; ++i) dls_x.push_back(0.5 + uniform());
    for (int32_t j = 0; j < Ny; ++j) dls_y.push_back(0.5 + uniform());
    for (int m = 0; m < 4; ++m) {
      const bool along_x = m < 2, forward = m % 2 == 0;
      // Point (i, j) has index i * Ny + j, so a neighbour along x is Ny away and one along y is 1
      // away.
      const int32_t stride = along_x ? Ny : 1;
      indptr[m].push_back(0);
      for (int32_t p = 0; p < N; ++p) {
        // q is the position along the derivative's axis. With Ny = 5, point 13 has q = 2 along x
        // and q = 3 along y.
        const int32_t q = along_x ? p / Ny : p % Ny, count = along_x ? Nx : Ny;
        const double h = (along_x ? dls_x : dls_y)[q];
        const ms::Complex scale = m == 3 ? ms::Complex(1.0, 0.25) : ms::Complex(1.0, 0.0);
        std::vector<std::pair<int32_t, ms::Complex>> row;
        if (forward) {
          // Without pmc the first point loses its own term, and the last point has no forward
          // neighbour. On an axis of one point the forward row is then empty.
          if (q > 0 || pmc) row.push_back({p, -scale / h});
          if (q < count - 1) row.push_back({p + stride, scale / h});
        } else {
          if (q > 0) row.push_back({p - stride, -scale / h});
          row.push_back({p, scale / h});
        }
        if (m == 0 && p == N / 2) row.push_back({p, 0.125});
        // The sort may swap entries of equal column, which does no harm: both summations read the
        // same stored arrays.
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [column, value] : row) {
          indices[m].push_back(column);
          data[m].push_back(value);
        }
        indptr[m].push_back(static_cast<int32_t>(indices[m].size()));
      }
    }
    for (auto* t : {&eps, &mu}) {
      t->resize(9 * static_cast<size_t>(N));
      for (auto& z : *t) z = ms::Complex(uniform() - 0.5, uniform() - 0.5);
      for (int a = 0; a < 3; ++a) {
        // The random parts lie in [-0.5, 0.5), so this shift keeps the real part of the diagonal
        // between 1.5 and 2.5, away from zero.
        for (int32_t p = 0; p < N; ++p) (*t)[(4 * a) * N + p] += 2.0;
      }
    }
  }

  ms::CsrView view(int m) const {
    return {indptr[m].data(), indices[m].data(), data[m].data(), static_cast<int64_t>(data[m].size())};
  }

  int build(bool pmc_xmin, bool pmc_ymin, bool backward, bool spaced, ms::TensorialSummation summation,
            ms::TensorialMatrices& out) const {
    return ms::build_tensorial_matrix(eps.data(), mu.data(), N, Nx, Ny, view(0), view(1), view(2), view(3),
                                      spaced ? dls_x.data() : nullptr, spaced ? dls_y.data() : nullptr, pmc_xmin,
                                      pmc_ymin, backward, out, nullptr, std::numeric_limits<int32_t>::max(),
                                      summation);
  }
};

// Equal bits, or NaN on both sides (the sign of a NaN that an operation
// makes is unspecified).
bool same_value(double a, double b) {
  // Comparing bytes also tells 0.0 from -0.0, which == would treat as equal.
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

struct SummationCase {
  // Used as the test's name suffix, so it must be unique and hold just letters, digits or
  // underscores.
  const char* name;
  int32_t Nx, Ny;
  bool pmc_xmin, pmc_ymin, backward, spaced;
  const char* tensors;  // "full", "diagonal", "sparse" (zeros, NaN, infinity, 1/0)
};

class ModesolverSummation : public ::testing::TestWithParam<SummationCase> {};

TEST_P(ModesolverSummation, WindowAndDenseRowGiveTheSameOperator) {
  const SummationCase& c = GetParam();
  DifferenceGrid grid(c.Nx, c.Ny, c.pmc_xmin, 7);
  const std::string tensors = c.tensors;
  for (auto* t : {&grid.eps, &grid.mu}) {
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        for (int32_t p = 0; p < grid.N; ++p) {
          ms::Complex& z = (*t)[(3 * a + b) * grid.N + p];
          if (tensors == "diagonal" && a != b) z = 0.0;
          // At point 0 this clears blocks 0, 4 and 8, the whole diagonal; at point 1 it clears
          // blocks 3 and 7.
          if (tensors == "sparse" && (3 * a + b + p) % 4 == 0) z = 0.0;
        }
      }
    }
  }
  // Must follow the loop above, which zeroes eps_yx at point 1 and would wipe out the infinity
  // stored there.
  if (tensors == "sparse") {
    grid.eps[1 * grid.N] = std::numeric_limits<double>::quiet_NaN();       // eps_xy at point 0
    grid.eps[3 * grid.N + 1 % grid.N] = std::numeric_limits<double>::infinity();  // eps_yx
    grid.mu[8 * grid.N + grid.N / 2] = 0.0;                                // 1/mu_zz infinite
    grid.eps[8 * grid.N] = 0.0;
  }
  ms::TensorialMatrices window, dense;
  ASSERT_EQ(grid.build(c.pmc_xmin, c.pmc_ymin, c.backward, c.spaced, ms::TensorialSummation::automatic, window),
            ms::tensorial_ok);
  ASSERT_EQ(grid.build(c.pmc_xmin, c.pmc_ymin, c.backward, c.spaced, ms::TensorialSummation::dense_row, dense),
            ms::tensorial_ok);
  EXPECT_EQ(window.matrix.indptr, dense.matrix.indptr);
  EXPECT_EQ(window.matrix.indices, dense.matrix.indices);
  // Stops the test on a size mismatch, since the loop below indexes both arrays by the dense size.
  ASSERT_EQ(window.matrix.data.size(), dense.matrix.data.size());
  for (size_t e = 0; e < dense.matrix.data.size(); ++e) {
    ASSERT_TRUE(same_value(window.matrix.data[e].real(), dense.matrix.data[e].real()) &&
                same_value(window.matrix.data[e].imag(), dense.matrix.data[e].imag()))
        << "entry " << e << ": " << window.matrix.data[e] << " vs " << dense.matrix.data[e];
  }
  EXPECT_EQ(window.keep, dense.keep);
  // Compared with plain ==, unlike the matrix entries, so a NaN among these values would fail the
  // test.
  EXPECT_EQ(window.colocation.cxb.data, dense.colocation.cxb.data);
  EXPECT_EQ(window.colocation.cyf.indices, dense.colocation.cyf.indices);
}

// The 1 x 6 and 6 x 1 grids have no neighbours along one axis, which leaves empty derivative rows;
// NoSpacings passes null for both spacing arrays.
INSTANTIATE_TEST_SUITE_P(
    Grids, ModesolverSummation,
    ::testing::Values(SummationCase{"FullPec", 6, 5, false, false, false, true, "full"},
                      SummationCase{"FullPmcBackward", 5, 6, true, true, true, true, "full"},
                      SummationCase{"MixedWalls", 4, 7, true, false, false, true, "full"},
                      SummationCase{"DiagonalPec", 6, 4, false, false, false, true, "diagonal"},
                      SummationCase{"SparseAndNonFinite", 5, 5, false, true, false, true, "sparse"},
                      SummationCase{"NoSpacings", 4, 4, false, false, false, false, "full"},
                      SummationCase{"OneRowOfPoints", 1, 6, false, false, false, true, "full"},
                      SummationCase{"OneColumnOfPoints", 6, 1, false, false, false, true, "full"},
                      SummationCase{"TwoByTwo", 2, 2, false, false, false, true, "sparse"}),
    [](const ::testing::TestParamInfo<SummationCase>& info) { return std::string(info.param.name); });

}  // namespace
