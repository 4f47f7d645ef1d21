/*
 * Builds and weights the linear system that matches modes across an interface, moves its solutions
 * into the S-matrix blocks, and evaluates the objective and power constraint of the column-wise
 * re-solve. weighted_system lays out W, A and B and multiplies them; constrained_column then takes
 * one right-hand side from the result and shares the weighted A. Unknowns run transmissions first,
 * then reflections, and a real vector x holds n real parts followed by n imaginary ones.
 */
#include "extension/eme/interface_solve.h"

#include <algorithm>
#include <cmath>

namespace extras::eme {
namespace {

// Widened before the multiplication so that large blocks do not overflow an int. With col = 0 it
// also gives the element count of row full rows.
std::size_t at(int row, int cols, int col) { return static_cast<std::size_t>(row) * cols + col; }

}  // namespace

void place_block_columns(const cd* block, int rows, int count, int offset, cd* W) {
  // W is square, so its stride is rows while the block's is count. With rows = 4, count = 1 and
  // offset = 1, row 2 goes from block[2] to W[9].
  for (int r = 0; r < rows; ++r) {
    std::copy(block + at(r, count, 0), block + at(r, count, count), W + at(r, rows, offset));
  }
}

void assemble_interface_equations(const InterfaceFrequency& in, const IncidenceSide& side, cd* A, cd* B) {
  const int nm1 = in.nm1, nm2 = in.nm2;
  const int n = side.n_other + side.n_inc, n_inc = side.n_inc;
  const auto o11 = [&](int r, int c) { return in.O11[at(r, nm1, c)]; };
  const auto o12 = [&](int r, int c) { return in.O12[at(r, nm2, c)]; };
  const auto o21 = [&](int r, int c) { return in.O21[at(r, nm1, c)]; };
  const auto o22 = [&](int r, int c) { return in.O22[at(r, nm2, c)]; };
  const std::vector<int>& other = *side.other_kept;
  const std::vector<int>& inc = *side.inc_kept;
  // With nm1 = 3 and nm2 = 2 the four row groups start at 0, 3, 6 and 8, 10 rows in all. Rows run
  // over all modes and columns over the kept ones, so a mask removes unknowns but no equations.
  const int g2 = nm1, g3 = 2 * nm1, g4 = 2 * nm1 + nm2;
  // Columns: transmissions t_q (0 .. n_other-1), then reflections r_p.
  const auto a = [&](int row, int col) -> cd& { return A[at(row, n, col)]; };
  const auto b = [&](int row, int col) -> cd& { return B[at(row, n_inc, col)]; };
  const int t0 = 0, r0 = side.n_other;
  if (side.flag == 0) {  // q on side 2; p and m on side 1
    for (int i = 0; i < nm1; ++i) {
      for (int k = 0; k < side.n_other; ++k) {
        const int q = other[k];
        a(i, t0 + k) = o21(q, i);
        a(g2 + i, t0 + k) = o12(i, q);
      }
      for (int k = 0; k < n_inc; ++k) {
        const int p = inc[k];
        // In the first and third row groups a reflection enters A with the opposite sign to B, in
        // the second and fourth with the same sign.
        a(i, r0 + k) = -o11(p, i);
        a(g2 + i, r0 + k) = o11(i, p);
        b(i, k) = o11(p, i);
        b(g2 + i, k) = o11(i, p);
      }
    }
    for (int j = 0; j < nm2; ++j) {
      for (int k = 0; k < side.n_other; ++k) {
        const int q = other[k];
        a(g3 + j, t0 + k) = o22(q, j);
        a(g4 + j, t0 + k) = o22(j, q);
      }
      for (int k = 0; k < n_inc; ++k) {
        const int p = inc[k];
        a(g3 + j, r0 + k) = -o12(p, j);
        a(g4 + j, r0 + k) = o21(j, p);
        b(g3 + j, k) = o12(p, j);
        b(g4 + j, k) = o21(j, p);
      }
    }
  } else {  // p on side 1 is the other side; q and m on side 2
    for (int i = 0; i < nm1; ++i) {
      for (int k = 0; k < side.n_other; ++k) {
        const int p = other[k];
        a(i, t0 + k) = o11(p, i);
        a(g2 + i, t0 + k) = o11(i, p);
      }
      for (int k = 0; k < n_inc; ++k) {
        const int q = inc[k];
        a(i, r0 + k) = -o21(q, i);
        a(g2 + i, r0 + k) = o12(i, q);
        b(i, k) = o21(q, i);
        b(g2 + i, k) = o12(i, q);
      }
    }
    for (int j = 0; j < nm2; ++j) {
      for (int k = 0; k < side.n_other; ++k) {
        const int p = other[k];
        a(g3 + j, t0 + k) = o12(p, j);
        a(g4 + j, t0 + k) = o21(j, p);
      }
      for (int k = 0; k < n_inc; ++k) {
        const int q = inc[k];
        a(g3 + j, r0 + k) = -o22(q, j);
        a(g4 + j, r0 + k) = o22(j, q);
        b(g3 + j, k) = o22(q, j);
        b(g4 + j, k) = o22(j, q);
      }
    }
  }
}

void apply_interface_weights(int nm1, int nm2, int flag, const cd* W, cd* A, cd* B, int n, int n_inc, cd* A_w,
                             cd* B_w) {
  const int R = 2 * (nm1 + nm2);
  // Negating a row of both A and B leaves its equation unchanged, but W mixes rows, so the signs
  // alter the weighted sums and must be set before the products. A and B are changed in place.
  if (flag == 1) {
    const auto negate_rows = [](cd* M, int first, int count, int cols) {
      for (std::size_t k = at(first, cols, 0); k < at(first + count, cols, 0); ++k) M[k] = -M[k];
    };
    negate_rows(A, nm1, nm1, n);
    negate_rows(A, 2 * nm1 + nm2, nm2, n);
    negate_rows(B, nm1, nm1, n_inc);
    negate_rows(B, 2 * nm1 + nm2, nm2, n_inc);
  }
  gemm(R, n, R, W, A, false, A_w);
  gemm(R, n_inc, R, W, B, false, B_w);
}

WeightedSystem weighted_system(const InterfaceFrequency& in, const IncidenceSide& side) {
  const int R = 2 * (in.nm1 + in.nm2);
  const int n = side.n_other + side.n_inc;
  std::vector<cd> W(at(R, R, 0)), A(at(R, n, 0)), B(at(R, side.n_inc, 0));
  place_block_columns(in.left_forward, R, in.nm1, 0, W.data());
  place_block_columns(in.left_backward, R, in.nm1, in.nm1, W.data());
  place_block_columns(in.right_forward, R, in.nm2, 2 * in.nm1, W.data());
  place_block_columns(in.right_backward, R, in.nm2, 2 * in.nm1 + in.nm2, W.data());
  assemble_interface_equations(in, side, A.data(), B.data());
  // Shared, so that the contexts of the columns refer to one matrix instead of copying it.
  auto A_w = std::make_shared<std::vector<cd>>(A.size());
  WeightedSystem system;
  system.rows = R;
  system.n = n;
  system.n_inc = side.n_inc;
  system.B_w.resize(B.size());
  apply_interface_weights(in.nm1, in.nm2, side.flag, W.data(), A.data(), B.data(), n, side.n_inc, A_w->data(),
                          system.B_w.data());
  system.A_w = std::move(A_w);
  return system;
}

PowerWeights power_weights(const std::vector<cd>& other_flux, const std::vector<cd>& inc_flux) {
  PowerWeights weights;
  std::vector<double>& w = weights.w;
  for (const cd& p : other_flux) w.push_back(p.real());
  for (const cd& p : inc_flux) w.push_back(p.real());
  // Taken before the loop that makes w grow. Fluxes {2} and {1, -0.5} give w = {2, 1, -0.5, 2, 1,
  // -0.5}, a weight for each real and imaginary part, whose absolute values add up to 7.
  const std::size_t half = w.size();
  for (std::size_t i = 0; i < half; ++i) w.push_back(w[i]);
  for (const double v : w) weights.sum += std::abs(v);
  return weights;
}

std::unique_ptr<SlsqpContext> constrained_column(const WeightedSystem& system, const IncidenceSide& side,
                                                 const PowerWeights& weights, cd flux_inc, int a) {
  const int n = system.n;
  auto ctx = std::make_unique<SlsqpContext>();
  ctx->b.resize(static_cast<std::size_t>(system.rows));
  double b_norm2 = 0.0;
  for (int row = 0; row < system.rows; ++row) {
    const cd v = system.B_w[at(row, system.n_inc, a)];
    ctx->b[row] = v;
    b_norm2 += std::norm(v);
  }
  // Both are divisors later, b_norm2 in slsqp_objective and the sum in the constraint and its
  // gradient.
  if (b_norm2 == 0.0 || weights.sum == 0.0) return nullptr;
  ctx->A = system.A_w;
  ctx->rows = system.rows;
  ctx->n = n;
  ctx->two_n = 2 * n;
  ctx->n_other = side.n_other;
  ctx->n_inc = side.n_inc;
  ctx->flux_re = flux_inc.real();
  ctx->flux_im = flux_inc.imag();
  ctx->w = weights.w;
  ctx->b_norm2 = b_norm2;
  ctx->w_sum = weights.sum;
  ctx->c.assign(static_cast<std::size_t>(2 * n), 0.0);
  // Selects the imaginary part of the incident mode's own reflection: for n = 3, n_other = 2 and a
  // = 0 that is x[5].
  ctx->c[static_cast<std::size_t>(n + side.n_other + a)] = 1.0;
  return ctx;
}

void column_start(const cd* X, int n, int n_inc, int a, double* x) {
  for (int k = 0; k < n; ++k) {
    // For n = 3, unknown 1 goes to x[1] and x[4]; store_column reads the same layout back.
    x[k] = X[at(k, n_inc, a)].real();
    x[n + k] = X[at(k, n_inc, a)].imag();
  }
}

void store_unknowns(const cd* X, const SideBlocks& dst) {
  const int n_other = dst.other_count, n_inc = dst.inc_count;
  for (int a = 0; a < n_inc; ++a) {
    for (int k = 0; k < n_other; ++k) dst.t(k, a) = X[at(k, n_inc, a)];
    for (int k = 0; k < n_inc; ++k) dst.r(k, a) = X[at(n_other + k, n_inc, a)];
  }
}

void store_column(const double* x, int n, int a, const SideBlocks& dst) {
  const int n_other = dst.other_count;
  for (int k = 0; k < n_other; ++k) dst.t(k, a) = cd(x[k], x[n + k]);
  for (int k = 0; k < dst.inc_count; ++k) dst.r(k, a) = cd(x[n_other + k], x[n + n_other + k]);
}

double slsqp_objective(const SlsqpContext& ctx, const double* x) {
  const std::vector<cd>& A = *ctx.A;
  double sum = 0.0;
  for (int row = 0; row < ctx.rows; ++row) {
    cd az(0.0);
    for (int k = 0; k < ctx.n; ++k) az += A[at(row, ctx.n, k)] * cd(x[k], x[ctx.n + k]);
    const cd r = az - ctx.b[row];
    sum += r.real() * r.real() + r.imag() * r.imag();
  }
  // Dividing by the squared norm of b makes the value independent of a common scale of A and b; x
  // = 0 gives 0.5.
  return 0.5 * sum / ctx.b_norm2;
}

double slsqp_constraint(const SlsqpContext& ctx, const double* x) {
  double cx = 0.0, wx2 = 0.0;
  for (int i = 0; i < ctx.two_n; ++i) cx += ctx.c[i] * x[i];
  for (int i = 0; i < ctx.two_n; ++i) wx2 += ctx.w[i] * (x[i] * x[i]);
  // With one mode per side, unit real fluxes, t = 0.8 and r = 0.6, wx2 is 0.64 + 0.36 = 1 and the
  // result 0. With r = 0.5 it is (1 - 0.89) / 4 = 0.0275, which meets "ineq" but not "eq".
  return (2.0 * cx * ctx.flux_im + (ctx.flux_re - wx2)) / ctx.w_sum;
}

void slsqp_constraint_jacobian(const SlsqpContext& ctx, const double* x, double* jac) {
  // The derivative of slsqp_constraint by x[i], so the two must change together.
  for (int i = 0; i < ctx.two_n; ++i) jac[i] = ((2.0 * ctx.c[i]) * ctx.flux_im - (2.0 * x[i]) * ctx.w[i]) / ctx.w_sum;
}

}  // namespace extras::eme
