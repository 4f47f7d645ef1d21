// The mode-matching equations of an interface between two modal bases and
// the pieces of its constrained re-solve (objective, power constraint and
// its gradient). Row-major buffers throughout.
#pragma once

#include <memory>
#include <vector>

#include "extension/eme/dense_ops.h"

namespace extras::eme {

// One frequency's overlaps (O11 nm1 x nm1, O12 nm1 x nm2, O21 nm2 x nm1,
// O22 nm2 x nm2) and the four column blocks of the weight (R x nm1 twice,
// R x nm2 twice, R = 2 (nm1 + nm2)).
struct InterfaceFrequency {
  int nm1 = 0;
  int nm2 = 0;
  const cd* O11 = nullptr;
  const cd* O12 = nullptr;
  const cd* O21 = nullptr;
  const cd* O22 = nullptr;
  const cd* left_forward = nullptr;
  const cd* left_backward = nullptr;
  const cd* right_forward = nullptr;
  const cd* right_backward = nullptr;
};

// Incidence from side 1 (flag 0) or side 2 (flag 1), over the kept modes.
struct IncidenceSide {
  int flag = 0;
  int n_inc = 0;
  int n_other = 0;
  const std::vector<int>* inc_kept = nullptr;
  const std::vector<int>* other_kept = nullptr;
};

// Copies an R x count block into W (R x R) at the column offset.
void place_block_columns(const cd* block, int rows, int count, int offset, cd* W);

// Fills the zeroed A (R x n: transmissions, then reflections) and B
// (R x n_inc: one column per kept incident mode).
void assemble_interface_equations(const InterfaceFrequency& in, const IncidenceSide& side, cd* A, cd* B);

// For side 2 the magnetic rows (G2, G4) change sign first; then
// A_w = W A and B_w = W B.
void apply_interface_weights(int nm1, int nm2, int flag, const cd* W, cd* A, cd* B, int n, int n_inc, cd* A_w,
                             cd* B_w);

// The weighted system of one side at one frequency.
struct WeightedSystem {
  int rows = 0;
  int n = 0;
  int n_inc = 0;
  std::shared_ptr<const std::vector<cd>> A_w;  // rows x n, shared with the constrained steps
  std::vector<cd> B_w;                         // rows x n_inc
};
WeightedSystem weighted_system(const InterfaceFrequency& in, const IncidenceSide& side);

// The data of one constrained column. x (2n reals) stands for z_k =
// x[k] + i x[n + k].
struct SlsqpContext {
  std::shared_ptr<const std::vector<cd>> A;  // rows x n
  std::vector<cd> b;                         // the column's weighted right-hand side
  int rows = 0;
  int n = 0;
  int two_n = 0;
  int n_other = 0;
  int n_inc = 0;
  double flux_re = 0.0;
  double flux_im = 0.0;
  std::vector<double> w;  // Re flux of each unknown's mode, twice
  double b_norm2 = 0.0;
  double w_sum = 0.0;
  std::vector<double> c;  // 1 at the imaginary half of the column's own reflection
};

// The power weight of each unknown of one side: Re flux of the other side's
// kept modes (the transmissions), then of the incident side's (the
// reflections), once for the real and once for the imaginary halves of x;
// and the sum of their magnitudes.
struct PowerWeights {
  std::vector<double> w;
  double sum = 0.0;
};
PowerWeights power_weights(const std::vector<cd>& other_flux, const std::vector<cd>& inc_flux);

// The data of the constrained re-solve of column a (incident flux
// `flux_inc`), or null when the column keeps its least-squares values: its
// right-hand side or the weights vanish.
std::unique_ptr<SlsqpContext> constrained_column(const WeightedSystem& system, const IncidenceSide& side,
                                                 const PowerWeights& weights, cd flux_inc, int a);

// Column a of X (n x n_inc unknowns) as the 2n reals of a start point.
void column_start(const cd* X, int n, int n_inc, int a, double* x);

// Where one side's unknowns go in the record at frequency f: the
// transmissions (S21 for side 1, S12 for side 2) and the reflections (S11
// for side 1, S22 for side 2), rows of other_count and inc_count kept modes.
struct SideBlocks {
  std::vector<cd>* transmission;
  std::vector<cd>* reflection;
  int other_count, inc_count;
  int f;

  cd& t(int k, int a) const { return (*transmission)[(static_cast<std::size_t>(f) * other_count + k) * inc_count + a]; }
  cd& r(int k, int a) const { return (*reflection)[(static_cast<std::size_t>(f) * inc_count + k) * inc_count + a]; }
};

// Every column of the least-squares unknowns X (n x n_inc) into the record.
void store_unknowns(const cd* X, const SideBlocks& dst);
// Column a of a constrained solution x (2n reals, z_k = x[k] + i x[n + k]).
void store_column(const double* x, int n, int a, const SideBlocks& dst);

// 0.5 sum_rho |(A z)_rho - b_rho|^2 / b_norm2.
double slsqp_objective(const SlsqpContext& ctx, const double* x);
// (2 (c . x) flux_im + (flux_re - sum w (x x))) / w_sum: incident minus outgoing power.
double slsqp_constraint(const SlsqpContext& ctx, const double* x);
// Its gradient, two_n values.
void slsqp_constraint_jacobian(const SlsqpContext& ctx, const double* x, double* jac);

}  // namespace extras::eme
