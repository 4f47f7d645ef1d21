// The power constraint of the constrained interface re-solve and the data
// of each constrained column.
#include <gtest/gtest.h>

#include "extension/eme/interface_solve.h"

namespace extras::eme {
namespace {

// Incident power minus the outgoing power, with each unknown's power taken
// as w_i (x_i x_i): the squares first, as the flux weighting of a power.
TEST(EmeSlsqp, ConstraintWeightsTheSquaresOfTheUnknowns) {
  SlsqpContext ctx;
  ctx.n = 2;
  ctx.two_n = 4;
  ctx.flux_re = 0.0625;
  ctx.flux_im = 0.25;
  ctx.w = {1.537, 0.5, 1.537, 0.5};
  ctx.c = {0.0, 0.0, 0.0, 1.0};
  ctx.w_sum = 4.074;
  // (1.537 * -0.202) * -0.202 and 1.537 * (-0.202 * -0.202) differ in the
  // last bit: with the squares first the constraint is 0x1.b62092b35529cp-7,
  // with the products first it would end in ...9ap-7.
  const double x[] = {-0.202, 0.0, 0.0, 0.125};
  EXPECT_EQ(slsqp_constraint(ctx, x), 0x1.b62092b35529cp-7);

  // (2 c_i flux_im - 2 x_i w_i) / w_sum.
  double jac[4];
  slsqp_constraint_jacobian(ctx, x, jac);
  const double want[4] = {0x1.38268d125b8bcp-3, 0.0, 0.0, 0x1.790668d01e298p-4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(jac[i], want[i]) << i;
}

// One side with one other and two incident modes: the weights are Re flux
// of the transmission, then of the reflections, for both halves of x; the
// constraint marks the imaginary half of the column's own reflection.
TEST(EmeSlsqp, ColumnContextFromTheWeightedSystem) {
  const std::vector<cd> other = {{2.0, 1.0}}, incident = {{-0.5, 3.0}, {0.25, 0.0}};
  const PowerWeights weights = power_weights(other, incident);
  EXPECT_EQ(weights.w, (std::vector<double>{2.0, -0.5, 0.25, 2.0, -0.5, 0.25}));
  EXPECT_EQ(weights.sum, 5.5);

  IncidenceSide side;
  side.n_inc = 2;
  side.n_other = 1;
  WeightedSystem system;
  system.rows = 2;
  system.n = 3;
  system.n_inc = 2;
  system.A_w = std::make_shared<const std::vector<cd>>(6, cd(1.0));
  system.B_w = {{0.0, 0.0}, {3.0, 0.0}, {0.0, 0.0}, {0.0, 4.0}};  // column 0 vanishes
  EXPECT_EQ(constrained_column(system, side, weights, incident[0], 0), nullptr);
  const std::unique_ptr<SlsqpContext> ctx = constrained_column(system, side, weights, incident[1], 1);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->b, (std::vector<cd>{{3.0, 0.0}, {0.0, 4.0}}));
  EXPECT_EQ(ctx->b_norm2, 25.0);
  EXPECT_EQ(ctx->c, (std::vector<double>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(ctx->flux_re, 0.25);
  EXPECT_EQ(ctx->w_sum, 5.5);
  EXPECT_EQ(constrained_column(system, side, PowerWeights{{0, 0, 0, 0, 0, 0}, 0.0}, incident[1], 1), nullptr);
}

// Unknowns z = (t, r0, r1) of column 1 go to row k of the transmission
// and the reflection blocks at frequency 1.
TEST(EmeSlsqp, ColumnsLandInTheirSideBlocks) {
  std::vector<cd> transmission(2 * 1 * 2), reflection(2 * 2 * 2);
  const SideBlocks dst{&transmission, &reflection, 1, 2, 1};
  const double x[] = {1, 2, 3, -1, -2, -3};
  store_column(x, 3, 1, dst);
  EXPECT_EQ(transmission, (std::vector<cd>{0, 0, 0, {1, -1}}));
  EXPECT_EQ(reflection, (std::vector<cd>{0, 0, 0, 0, 0, {2, -2}, 0, {3, -3}}));
  double start[6];
  const cd X[] = {{1, -1}, {9, 9}, {2, -2}, {8, 8}, {3, -3}, {7, 7}};  // 3 x 2
  column_start(X, 3, 2, 0, start);
  EXPECT_EQ(std::vector<double>(start, start + 6), (std::vector<double>{1, 2, 3, -1, -2, -3}));
}

}  // namespace
}  // namespace extras::eme
