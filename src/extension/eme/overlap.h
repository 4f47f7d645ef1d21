// Surface integrals over an interface plane: modal overlaps, mode fluxes
// and the tangential-field Gram metrics in the canonical trace order.
// Fields are C-order (nf, modes, P) buffers, area weights P doubles.
#pragma once

#include <vector>

#include "extension/eme/dense_ops.h"

namespace extras::eme {

// O[f, i, j] = 0.5 sum_k dS_uv E1u[f,i,k] H2v[f,j,k] - 0.5 sum_k dS_vu E1v[f,i,k] H2u[f,j,k],
// nothing conjugated; out holds nf*nm1*nm2 values.
void compute_overlap(const cd* E1u, const cd* E1v, int nf, int nm1, int P, const cd* H2v, const cd* H2u, int nm2,
                     const double* dS_uv, const double* dS_vu, cd* out);

// The overlap of each mode with itself, accumulated point by point; out
// holds nf*nm values.
void compute_flux(const cd* Eu, const cd* Ev, const cd* Hv, const cd* Hu, const double* dS_uv, const double* dS_vu,
                  int nf, int nm, int P, cd* out);

// G (n x n) += alpha * sum_k conj(X[a,k]) w[k] X[b,k] for one frequency's
// n x P block X.
void accumulate_gram(const cd* X, const double* w, int n, int P, double alpha, cd* G, DenseWorkspace& ws);
// G (nL x nR) += alpha * sum_k conj(XL[l,k]) w[k] XR[r,k].
void accumulate_cross_gram(const cd* XL, const cd* XR, const double* w, int nL, int nR, int P, double alpha, cd* G,
                           DenseWorkspace& ws);

// The K x K metric of one frequency (K = 2 (nL + nR), blocks left forward,
// left backward, right forward, right backward), made exactly Hermitian.
// s = +1 adds forward and backward amplitudes of a side, s = -1 subtracts.
std::vector<cd> assemble_canonical_metric(const cd* LL, const cd* RR, const cd* LR, int nL, int nR, double s);

struct InterfaceMetric {
  int nf = 0;
  int K = 0;
  int nL = 0;
  int nR = 0;
  std::vector<cd> electric;  // nf*K*K, zero-filled at construction
  std::vector<cd> magnetic;
};

InterfaceMetric compute_interface_field_metric(const cd* left_Eu, const cd* left_Ev, const cd* left_Hu,
                                               const cd* left_Hv, const cd* right_Eu, const cd* right_Ev,
                                               const cd* right_Hu, const cd* right_Hv, const double* dS_EuHv,
                                               const double* dS_EvHu, int nf, int nL, int nR, int P);

}  // namespace extras::eme
