// The power constraint of the constrained interface re-solve.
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
  // last bit.
  const double x[] = {-0.202, 0.0, 0.0, 0.125};
  double cx = 0.0, power = 0.0;
  for (int i = 0; i < 4; ++i) cx += ctx.c[i] * x[i];
  for (int i = 0; i < 4; ++i) power += ctx.w[i] * (x[i] * x[i]);
  EXPECT_EQ(slsqp_constraint(ctx, x), (2.0 * cx * ctx.flux_im + (ctx.flux_re - power)) / ctx.w_sum);

  double jac[4];
  slsqp_constraint_jacobian(ctx, x, jac);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(jac[i], ((2.0 * ctx.c[i]) * ctx.flux_im - (2.0 * x[i]) * ctx.w[i]) / ctx.w_sum) << i;
  }
}

}  // namespace
}  // namespace extras::eme
