#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "extension/modesolver/colocation.h"
#include "extension/modesolver/tensorial.h"

namespace ms = extras::modesolver;

namespace {

TEST(ModesolverWeights, DualSpacingsAndAreaWeights) {
  const std::vector<double> dl = {1.0, 3.0, 5.0};
  EXPECT_EQ(ms::dual_spacing(dl.data(), 3), (std::vector<double>{1.0, 2.0, 4.0}));
  EXPECT_TRUE(ms::dual_spacing(nullptr, 0).empty());

  const std::vector<double> dx = {1.0, 3.0}, dy = {2.0, 4.0, 6.0};  // duals (1, 2) and (2, 3, 5)
  const std::vector<std::vector<double>> want = {
      {2, 3, 5, 6, 9, 15},    // primal x, dual y
      {2, 4, 6, 4, 8, 12},    // dual x, primal y
      {2, 3, 5, 4, 6, 10},    // dual x, dual y
      {2, 4, 6, 6, 12, 18},   // primal x, primal y
      {1, 1, 1, 1, 1, 1},     // any other kind
  };
  for (int kind = 0; kind < 5; ++kind) {
    EXPECT_EQ(ms::area_weights(dx.data(), dy.data(), 2, 3, kind == 4 ? 7 : kind), want[kind]) << kind;
  }
}

// Identity derivatives and tensors on a 3 x 2 grid, PMC walls (nothing removed).
struct SmallGrid {
  static constexpr int32_t Nx = 3, Ny = 2, N = Nx * Ny;
  std::vector<ms::Complex> eps = tensor(2.0), mu = tensor(1.0);
  std::vector<int32_t> indptr{0, 1, 2, 3, 4, 5, 6}, indices{0, 1, 2, 3, 4, 5};
  std::vector<ms::Complex> data = std::vector<ms::Complex>(N, 1.0);
  std::vector<double> dls_x = std::vector<double>(Nx, 1.0), dls_y = std::vector<double>(Ny, 0.5);

  static std::vector<ms::Complex> tensor(double value) {
    std::vector<ms::Complex> t(9 * N, 0.25);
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
  ASSERT_EQ(grid.build(full, std::numeric_limits<int32_t>::max()), ms::tensorial_ok);
  const auto stored = static_cast<int64_t>(full.matrix.data.size());
  ASSERT_EQ(full.matrix.indptr.back(), stored);

  ms::TensorialMatrices exact;
  EXPECT_EQ(grid.build(exact, stored), ms::tensorial_ok);
  EXPECT_EQ(exact.matrix.indices, full.matrix.indices);
  ms::TensorialMatrices over;
  EXPECT_EQ(grid.build(over, stored - 1), ms::tensorial_too_many_entries);
}

}  // namespace
