// Mode filters and the change of port basis of swept S-matrices.
#pragma once

#include <cstdint>

#include "extension/eme/dense_ops.h"

namespace extras::eme {

// keep[m] (nm values): no NaN in n_complex[:, m] and, when tolerance >= 0,
// no frequency with Im n < -tolerance (a growing mode).
void filter_modes(const cd* n_complex, int nf, int nm, double tolerance, bool* keep);

// The trial cap (num_trial < 0 or absent: none), then the caller mask
// (n_modes bytes or null), then the growing-mode test on neff (rows x
// n_modes, or null), which applies whatever the tolerance's sign.
void compute_filter_mask(int n_modes, bool has_num_trial, long num_trial, const cd* neff, long long neff_rows,
                         double increasing_mode_tol, const std::uint8_t* filter_mask, bool* keep);

// Swept blocks are C-order (nf, nsw, rows, cols). O1 is nf x m1 x nm1 (or
// null, m1 = nm1), O2 nf x m2 x nm2 (or null, m2 = nm2). Ports with a
// replacement basis drop, per sweep index, the modes whose reflection
// diagonal is NaN at some frequency.
void smatrix_in_basis(int nf, int nsw, int nm1, int nm2, const cd* S11, const cd* S12, const cd* S21, const cd* S22,
                      const cd* O1, int m1, const cd* O2, int m2, cd* out11, cd* out12, cd* out21, cd* out22);

}  // namespace extras::eme
