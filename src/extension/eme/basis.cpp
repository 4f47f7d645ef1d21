/*
 * Decides which port modes to keep and rewrites swept S-matrices in new port modes. The two
 * filters fill a keep array that the caller owns. The basis change first collects, for one sweep
 * index, the modes to drop over all frequencies; then, at each frequency, masked_copy clears them
 * from blocks and bases before gemm multiplies. A port without a new basis is neither filtered nor
 * transformed.
 */
#include "extension/eme/basis.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "extension/eme/smatrix.h"

namespace extras::eme {
namespace {

bool is_nan(const cd& v) { return std::isnan(v.real()) || std::isnan(v.imag()); }

// Copies a rows x cols block, zeroing the rows and columns whose mask byte
// is 0 (a null mask keeps everything).
void masked_copy(const cd* src, int rows, int cols, const std::vector<std::uint8_t>* row_mask,
                 const std::vector<std::uint8_t>* col_mask, cd* dst) {
  for (int r = 0; r < rows; ++r) {
    const bool row_ok = row_mask == nullptr || (*row_mask)[r] != 0;
    for (int c = 0; c < cols; ++c) {
      const bool ok = row_ok && (col_mask == nullptr || (*col_mask)[c] != 0);
      // Writes a literal zero instead of multiplying by the mask, because 0 * NaN is NaN and would
      // bring the dropped mode back.
      dst[static_cast<std::size_t>(r) * cols + c] = ok ? src[static_cast<std::size_t>(r) * cols + c] : cd(0.0);
    }
  }
}

}  // namespace

void filter_modes(const cd* n_complex, int nf, int nm, double tolerance, bool* keep) {
  for (int m = 0; m < nm; ++m) {
    bool nan = false, growing = false;
    for (int f = 0; f < nf; ++f) {
      const cd n = n_complex[static_cast<std::size_t>(f) * nm + m];
      nan = nan || is_nan(n);
      // The comparison is strict: with tolerance 1e-6, Im n = -1e-6 is kept and -2e-6 dropped. A
      // NaN tolerance fails the >= test and so disables this filter.
      growing = growing || (tolerance >= 0.0 && n.imag() < -tolerance);
    }
    keep[m] = !nan && !growing;
  }
}

void compute_filter_mask(int n_modes, bool has_num_trial, long num_trial, const cd* neff, long long neff_rows,
                         double increasing_mode_tol, const std::uint8_t* filter_mask, bool* keep) {
  for (int i = 0; i < n_modes; ++i) {
    // The cap counts positions, not survivors: with num_trial = 3 and mode 1 rejected by
    // filter_mask, modes 0 and 2 remain and mode 3 does not move up.
    keep[i] = !has_num_trial || num_trial < 0 || i < num_trial;
    if (filter_mask != nullptr && filter_mask[i] == 0) keep[i] = false;
    if (keep[i] && neff != nullptr) {
      for (long long f = 0; f < neff_rows; ++f) {
        // A NaN compares false here, so unlike in filter_modes it does not drop the mode. A
        // tolerance of -0.1 drops modes with Im neff below 0.1.
        if (neff[static_cast<std::size_t>(f) * n_modes + i].imag() < -increasing_mode_tol) {
          keep[i] = false;
          break;
        }
      }
    }
  }
}

void smatrix_in_basis(int nf, int nsw, int nm1, int nm2, const cd* S11, const cd* S12, const cd* S21, const cd* S22,
                      const cd* O1, int m1, const cd* O2, int m2, cd* out11, cd* out12, cd* out21, cd* out22) {
  // With m1 and m2 both zero all four outputs are empty; with just one zero, the other port's
  // reflection still has to be written.
  if (nf == 0 || nsw == 0 || (m1 == 0 && m2 == 0)) return;
  const auto at = [nsw](int f, int s, int rows, int cols) {
    return (static_cast<std::size_t>(f) * nsw + s) * block_size(1, rows, cols);
  };
  // Scratch reused for every (f, s).
  std::vector<std::uint8_t> mask1(nm1), mask2(nm2);
  std::vector<cd> s11(block_size(1, nm1, nm1)), s12(block_size(1, nm1, nm2)), s21(block_size(1, nm2, nm1)),
      s22(block_size(1, nm2, nm2)), p1(block_size(1, m1, nm1)), p2(block_size(1, m2, nm2));
  std::vector<cd> tmp(std::max({block_size(1, m1, nm1), block_size(1, m1, nm2), block_size(1, m2, nm1),
                                block_size(1, m2, nm2)}));
  // Basis with the columns of dropped modes zeroed.
  const auto basis = [](const cd* O, int rows, int cols, const std::vector<std::uint8_t>& mask, std::vector<cd>& p) {
    masked_copy(O, rows, cols, nullptr, &mask, p.data());
  };
  for (int s = 0; s < nsw; ++s) {
    // The masks start afresh for each sweep index and must be complete over all frequencies before
    // the second loop uses them; otherwise the set of dropped modes would change along the
    // frequency axis.
    std::fill(mask1.begin(), mask1.end(), std::uint8_t{1});
    std::fill(mask2.begin(), mask2.end(), std::uint8_t{1});
    for (int f = 0; f < nf; ++f) {
      for (int i = 0; O1 != nullptr && i < nm1; ++i) {
        if (is_nan(S11[at(f, s, nm1, nm1) + static_cast<std::size_t>(i) * nm1 + i])) mask1[i] = 0;
      }
      for (int i = 0; O2 != nullptr && i < nm2; ++i) {
        if (is_nan(S22[at(f, s, nm2, nm2) + static_cast<std::size_t>(i) * nm2 + i])) mask2[i] = 0;
      }
    }
    for (int f = 0; f < nf; ++f) {
      const cd* a11 = S11 + at(f, s, nm1, nm1);
      const cd* a12 = S12 + at(f, s, nm1, nm2);
      const cd* a21 = S21 + at(f, s, nm2, nm1);
      const cd* a22 = S22 + at(f, s, nm2, nm2);
      cd* o11 = out11 + at(f, s, m1, m1);
      cd* o12 = out12 + at(f, s, m1, m2);
      cd* o21 = out21 + at(f, s, m2, m1);
      cd* o22 = out22 + at(f, s, m2, m2);
      if (O1 == nullptr && O2 == nullptr) {
        std::copy(a11, a11 + s11.size(), o11);
        std::copy(a12, a12 + s12.size(), o12);
        std::copy(a21, a21 + s21.size(), o21);
        std::copy(a22, a22 + s22.size(), o22);
        continue;
      }
      masked_copy(a11, nm1, nm1, &mask1, &mask1, s11.data());
      masked_copy(a12, nm1, nm2, &mask1, &mask2, s12.data());
      masked_copy(a21, nm2, nm1, &mask2, &mask1, s21.data());
      masked_copy(a22, nm2, nm2, &mask2, &mask2, s22.data());
      // Clearing the blocks alone is not enough: a NaN in a dropped mode's basis column would turn
      // the zero it multiplies into NaN.
      if (O1 != nullptr) basis(O1 + block_size(f, m1, nm1), m1, nm1, mask1, p1);
      if (O2 != nullptr) basis(O2 + block_size(f, m2, nm2), m2, nm2, mask2, p2);
      if (O1 != nullptr && O2 != nullptr) {
        // Each block becomes P_row S P_col^T, with a plain transpose and no conjugation. For nm1 =
        // 3 and m1 = 2, 2x3 times 3x3 gives a 2x3 tmp, and that times 3x2 gives the 2x2 o11.
        gemm(m1, nm1, nm1, p1.data(), s11.data(), false, tmp.data());
        gemm(m1, m1, nm1, tmp.data(), p1.data(), true, o11);
        gemm(m1, nm2, nm1, p1.data(), s12.data(), false, tmp.data());
        gemm(m1, m2, nm2, tmp.data(), p2.data(), true, o12);
        gemm(m2, nm1, nm2, p2.data(), s21.data(), false, tmp.data());
        gemm(m2, m1, nm1, tmp.data(), p1.data(), true, o21);
        gemm(m2, nm2, nm2, p2.data(), s22.data(), false, tmp.data());
        gemm(m2, m2, nm2, tmp.data(), p2.data(), true, o22);
      } else if (O1 != nullptr) {
        // Port 2 keeps its modes, so S12 and S21 need one product each, written straight to the
        // output; this relies on m2 == nm2.
        gemm(m1, nm1, nm1, p1.data(), s11.data(), false, tmp.data());
        gemm(m1, m1, nm1, tmp.data(), p1.data(), true, o11);
        gemm(m1, nm2, nm1, p1.data(), s12.data(), false, o12);
        gemm(nm2, m1, nm1, s21.data(), p1.data(), true, o21);
        std::copy(a22, a22 + s22.size(), o22);
      } else {
        std::copy(a11, a11 + s11.size(), o11);
        gemm(nm1, m2, nm2, s12.data(), p2.data(), true, o12);
        gemm(m2, nm1, nm2, p2.data(), s21.data(), false, o21);
        gemm(m2, nm2, nm2, p2.data(), s22.data(), false, tmp.data());
        gemm(m2, m2, nm2, tmp.data(), p2.data(), true, o22);
      }
    }
  }
}

}  // namespace extras::eme
