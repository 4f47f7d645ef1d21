/*
 * Evaluates area-weighted sums over the P points of an interface plane, one frequency at a time.
 * The overlap and the Gram helpers hand their work to weighted_products, which adds into its
 * destination, so whoever owns the buffer has to zero it first. compute_interface_field_metric
 * builds left, right and cross Gram blocks for E and for H, passes them to
 * assemble_canonical_metric, and copies the Hermitian result into that frequency's slice.
 * compute_flux stands apart with a plain loop of its own.
 */
#include "extension/eme/overlap.h"

#include <algorithm>

#include "extension/eme/smatrix.h"

namespace extras::eme {

void compute_overlap(const cd* E1u, const cd* E1v, int nf, int nm1, int P, const cd* H2v, const cd* H2u, int nm2,
                     const double* dS_uv, const double* dS_vu, cd* out) {
  // Both products below add to o, so stale values would leak into the result. The fill is also the
  // whole answer when P is 0.
  std::fill(out, out + block_size(nf, nm1, nm2), cd(0.0));
  if (P == 0) return;
  DenseWorkspace ws;
  for (int f = 0; f < nf; ++f) {
    // The two mode sets have different strides. With nm1 = 2, nm2 = 3 and P = 4, frequency 1
    // starts at 8 in the E fields, at 12 in the H fields and at 6 in out.
    const std::size_t e = block_size(f, nm1, P), h = block_size(f, nm2, P);
    cd* o = out + block_size(f, nm1, nm2);
    weighted_products(ws, false, nm1, nm2, P, E1u + e, H2v + h, dS_uv, 0.5, o);
    weighted_products(ws, false, nm1, nm2, P, E1v + e, H2u + h, dS_vu, -0.5, o);
  }
}

// Nothing is conjugated, so the flux is complex and depends on the mode's phase: multiplying all
// fields of a mode by i negates it. With P = 0 each flux is 0.
void compute_flux(const cd* Eu, const cd* Ev, const cd* Hv, const cd* Hu, const double* dS_uv, const double* dS_vu,
                  int nf, int nm, int P, cd* out) {
  for (int f = 0; f < nf; ++f) {
    for (int m = 0; m < nm; ++m) {
      const std::size_t row = block_size(f, nm, P) + static_cast<std::size_t>(m) * P;
      cd sum(0.0);
      for (int k = 0; k < P; ++k) {
        // Both terms are combined at each point, whereas compute_overlap finishes one term before
        // starting the other, so the last digits may differ from its diagonal.
        sum += dS_uv[k] * ((0.5 * Eu[row + k]) * Hv[row + k]) - dS_vu[k] * ((0.5 * Ev[row + k]) * Hu[row + k]);
      }
      out[static_cast<std::size_t>(f) * nm + m] = sum;
    }
  }
}

// The true flag conjugates the first factor. With X on both sides, a diagonal entry becomes the
// sum of w |X|^2 times alpha.
void accumulate_gram(const cd* X, const double* w, int n, int P, double alpha, cd* G, DenseWorkspace& ws) {
  weighted_products(ws, true, n, n, P, X, X, w, alpha, G);
}

void accumulate_cross_gram(const cd* XL, const cd* XR, const double* w, int nL, int nR, int P, double alpha, cd* G,
                           DenseWorkspace& ws) {
  weighted_products(ws, true, nL, nR, P, XL, XR, w, alpha, G);
}

// Blocks pairing equal directions get weight 1 and blocks pairing opposite directions get s, so
// the quadratic form measures the field of (lf + s lb) on the left plus (rf + s rb) on the right.
std::vector<cd> assemble_canonical_metric(const cd* LL, const cd* RR, const cd* LR, int nL, int nR, double s) {
  const int K = 2 * (nL + nR);
  const std::size_t k = static_cast<std::size_t>(K);
  std::vector<cd> M(k * k);
  // Start index of each block in the trace order. For nL = 2 and nR = 3 they are 0, 2, 4 and 7,
  // with K = 10.
  const int lf = 0, lb = nL, rf = 2 * nL, rb = 2 * nL + nR;
  // Places scale * block (rows x cols, or its conjugate transpose) at (r0, c0).
  const auto place = [&](const cd* block, int rows, int cols, bool adjoint, int r0, int c0, double scale) {
    for (int r = 0; r < (adjoint ? cols : rows); ++r) {
      for (int c = 0; c < (adjoint ? rows : cols); ++c) {
        // r and c run over the destination, so the adjoint case swaps them when reading. For a 2 x
        // 3 LR, destination (2, 1) reads element (1, 2), at 1 * 3 + 2 = 5.
        const cd v = adjoint ? std::conj(block[static_cast<std::size_t>(c) * cols + r])
                             : block[static_cast<std::size_t>(r) * cols + c];
        M[static_cast<std::size_t>(r0 + r) * k + (c0 + c)] = scale * v;
      }
    }
  };
  place(LL, nL, nL, false, lf, lf, 1.0);
  place(LL, nL, nL, false, lb, lb, 1.0);
  place(LL, nL, nL, false, lf, lb, s);
  place(LL, nL, nL, false, lb, lf, s);
  place(RR, nR, nR, false, rf, rf, 1.0);
  place(RR, nR, nR, false, rb, rb, 1.0);
  place(RR, nR, nR, false, rf, rb, s);
  place(RR, nR, nR, false, rb, rf, s);
  place(LR, nL, nR, false, lf, rf, 1.0);
  place(LR, nL, nR, false, lb, rb, 1.0);
  place(LR, nL, nR, false, lf, rb, s);
  place(LR, nL, nR, false, lb, rf, s);
  place(LR, nL, nR, true, rf, lf, 1.0);
  place(LR, nL, nR, true, rb, lb, 1.0);
  place(LR, nL, nR, true, rb, lf, s);
  place(LR, nL, nR, true, rf, lb, s);
  // (M + M^H) / 2 as the element sum times 0.5: exactly Hermitian.
  std::vector<cd> H(k * k);
  // Rounding can leave mirrored entries slightly unequal. The average goes into a separate H
  // because overwriting M would feed averaged entries into their mirror partners.
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < k; ++c) H[r * k + c] = (M[r * k + c] + std::conj(M[c * k + r])) * 0.5;
  }
  return H;
}

InterfaceMetric compute_interface_field_metric(const cd* left_Eu, const cd* left_Ev, const cd* left_Hu,
                                               const cd* left_Hv, const cd* right_Eu, const cd* right_Ev,
                                               const cd* right_Hu, const cd* right_Hv, const double* dS_EuHv,
                                               const double* dS_EvHu, int nf, int nL, int nR, int P) {
  InterfaceMetric metric;
  metric.nf = nf;
  metric.K = 2 * (nL + nR);
  metric.nL = nL;
  metric.nR = nR;
  const std::size_t kk = block_size(1, metric.K, metric.K);
  metric.electric.assign(static_cast<std::size_t>(nf) * kk, cd(0.0));
  metric.magnetic.assign(static_cast<std::size_t>(nf) * kk, cd(0.0));
  // The zero-filled metric keeps its full shape here, so callers get valid sizes without any sums.
  if (P == 0 || metric.K == 0) return metric;
  DenseWorkspace ws;
  std::vector<cd> e_ll, h_ll, e_rr, h_rr, e_lr, h_lr;
  for (int f = 0; f < nf; ++f) {
    const std::size_t l = block_size(f, nL, P), r = block_size(f, nR, P);
    e_ll.assign(block_size(1, nL, nL), cd(0.0));
    h_ll.assign(e_ll.size(), cd(0.0));
    e_rr.assign(block_size(1, nR, nR), cd(0.0));
    h_rr.assign(e_rr.size(), cd(0.0));
    e_lr.assign(block_size(1, nL, nR), cd(0.0));
    h_lr.assign(e_lr.size(), cd(0.0));
    // Eu and Hv are weighted by dS_EuHv, Ev and Hu by dS_EvHu. The H lines therefore use the
    // weights in the opposite u/v order to the E lines.
    accumulate_gram(left_Eu + l, dS_EuHv, nL, P, 1.0, e_ll.data(), ws);
    accumulate_gram(left_Ev + l, dS_EvHu, nL, P, 1.0, e_ll.data(), ws);
    accumulate_gram(left_Hu + l, dS_EvHu, nL, P, 1.0, h_ll.data(), ws);
    accumulate_gram(left_Hv + l, dS_EuHv, nL, P, 1.0, h_ll.data(), ws);
    accumulate_gram(right_Eu + r, dS_EuHv, nR, P, 1.0, e_rr.data(), ws);
    accumulate_gram(right_Ev + r, dS_EvHu, nR, P, 1.0, e_rr.data(), ws);
    accumulate_gram(right_Hu + r, dS_EvHu, nR, P, 1.0, h_rr.data(), ws);
    accumulate_gram(right_Hv + r, dS_EuHv, nR, P, 1.0, h_rr.data(), ws);
    accumulate_cross_gram(left_Eu + l, right_Eu + r, dS_EuHv, nL, nR, P, 1.0, e_lr.data(), ws);
    accumulate_cross_gram(left_Ev + l, right_Ev + r, dS_EvHu, nL, nR, P, 1.0, e_lr.data(), ws);
    accumulate_cross_gram(left_Hu + l, right_Hu + r, dS_EvHu, nL, nR, P, 1.0, h_lr.data(), ws);
    accumulate_cross_gram(left_Hv + l, right_Hv + r, dS_EuHv, nL, nR, P, 1.0, h_lr.data(), ws);
    // Reversing a mode's direction keeps its tangential E and flips its tangential H, hence +1 and
    // -1. Equal forward and backward amplitudes of one left mode give h + h - h - h = 0 in the
    // magnetic metric.
    const std::vector<cd> e = assemble_canonical_metric(e_ll.data(), e_rr.data(), e_lr.data(), nL, nR, 1.0);
    const std::vector<cd> h = assemble_canonical_metric(h_ll.data(), h_rr.data(), h_lr.data(), nL, nR, -1.0);
    std::copy(e.begin(), e.end(), metric.electric.begin() + static_cast<std::ptrdiff_t>(f * kk));
    std::copy(h.begin(), h.end(), metric.magnetic.begin() + static_cast<std::ptrdiff_t>(f * kk));
  }
  return metric;
}

}  // namespace extras::eme
