#include "extension/modesolver/colocation.h"

#include <new>
#include <stdexcept>

namespace extras::modesolver {

namespace {

// Forward colocation along one axis: point q of the axis blends itself and its
// successor half and half. With PEC at the axis minimum the value at q = 0 is
// zero, so that diagonal entry is left out.
ComplexSparseMatrix colocation_forward(int32_t Nx, int32_t Ny, bool along_x, bool pmc_min) {
  const int32_t N = Nx * Ny;
  const int32_t count = along_x ? Nx : Ny;
  if (count == 1) return sparse_identity(N);
  const int32_t stride = along_x ? Ny : 1;
  SparseRowBuilder matrix(N, N, 2 * static_cast<size_t>(N));
  for (int32_t i = 0; i < Nx; ++i) {
    for (int32_t j = 0; j < Ny; ++j) {
      const int32_t p = i * Ny + j;
      const int32_t q = along_x ? i : j;
      if (q > 0 || pmc_min) matrix.add(p, Complex(0.5, 0.0));
      if (q < count - 1) matrix.add(p + stride, Complex(0.5, 0.0));
      matrix.end_row();
    }
  }
  return matrix.finish();
}

// Backward colocation along one axis: linear interpolation from the midpoints
// on either side of point q, weighted by the spacings. With PMC at the minimum
// the value at q = 0 is zero (empty row); with PEC it is the first midpoint's.
ComplexSparseMatrix colocation_backward(const double* dl, int32_t Nx, int32_t Ny, bool along_x, bool pmc_min) {
  const int32_t N = Nx * Ny;
  const int32_t count = along_x ? Nx : Ny;
  if (count == 1) return sparse_identity(N);
  if (N == 0) return ComplexSparseMatrix(0, 0);
  const int32_t stride = along_x ? Ny : 1;
  std::vector<double> diag(static_cast<size_t>(count)), back(static_cast<size_t>(count), 0.0);
  diag[0] = 1.0;
  for (int32_t q = 1; q < count; ++q) {
    const double s = dl[q] + dl[q - 1];
    diag[q] = dl[q - 1] / s;
    back[q] = dl[q] / s;
  }
  SparseRowBuilder matrix(N, N, 2 * static_cast<size_t>(N));
  for (int32_t i = 0; i < Nx; ++i) {
    for (int32_t j = 0; j < Ny; ++j) {
      const int32_t p = i * Ny + j;
      const int32_t q = along_x ? i : j;
      // A weight that is exactly zero is not stored; a NaN one (two zero
      // spacings) compares unequal to zero and is.
      if (!(q == 0 && pmc_min)) {
        if (q > 0 && back[q] != 0.0) matrix.add(p - stride, Complex(back[q], 0.0));
        if (diag[q] != 0.0) matrix.add(p, Complex(diag[q], 0.0));
      }
      matrix.end_row();
    }
  }
  return matrix.finish();
}

}  // namespace

ComplexSparseMatrix colocation_xf(int32_t Nx, int32_t Ny, bool pmc_xmin) {
  return colocation_forward(Nx, Ny, true, pmc_xmin);
}

ComplexSparseMatrix colocation_yf(int32_t Nx, int32_t Ny, bool pmc_ymin) {
  return colocation_forward(Nx, Ny, false, pmc_ymin);
}

ComplexSparseMatrix colocation_xb(const double* dls_x, int32_t Nx, int32_t Ny, bool pmc_xmin) {
  return colocation_backward(dls_x, Nx, Ny, true, pmc_xmin);
}

ComplexSparseMatrix colocation_yb(const double* dls_y, int32_t Nx, int32_t Ny, bool pmc_ymin) {
  return colocation_backward(dls_y, Nx, Ny, false, pmc_ymin);
}

std::vector<double> dual_spacing(const double* dl, int32_t n) {
  std::vector<double> dual(static_cast<size_t>(n > 0 ? n : 0));
  if (n > 0) dual[0] = dl[0];
  for (int32_t k = 1; k < n; ++k) dual[k] = (dl[k - 1] + dl[k]) * 0.5;
  return dual;
}

std::vector<double> area_weights(const double* dls_x, const double* dls_y, int32_t Nx, int32_t Ny, int kind) {
  const std::vector<double> dual_x = dual_spacing(dls_x, Nx);
  const std::vector<double> dual_y = dual_spacing(dls_y, Ny);
  std::vector<double> weights(static_cast<size_t>(Nx) * static_cast<size_t>(Ny));
  for (int32_t i = 0; i < Nx; ++i) {
    for (int32_t j = 0; j < Ny; ++j) {
      double w = 1.0;
      switch (kind) {
        case primal_x_dual_y: w = dual_y[j] * dls_x[i]; break;
        case dual_x_primal_y: w = dls_y[j] * dual_x[i]; break;
        case dual_x_dual_y: w = dual_y[j] * dual_x[i]; break;
        case primal_x_primal_y: w = dls_y[j] * dls_x[i]; break;
        default: break;
      }
      weights[static_cast<size_t>(i) * Ny + j] = w;
    }
  }
  return weights;
}

ComplexSparseMatrix reweight_colocation(const ComplexSparseMatrix& C, const std::vector<double>& w_a,
                                        const std::vector<double>& w_b) {
  ComplexSparseMatrix R = C.transpose();
  R.makeCompressed();
  // The weights are real, so the scaling is done in real arithmetic.
  for (int32_t r = 0; r < R.outerSize(); ++r) {
    for (int32_t e = R.outerIndexPtr()[r]; e < R.outerIndexPtr()[r + 1]; ++e) {
      Complex& v = R.valuePtr()[e];
      v = Complex((1.0 / w_a[r]) * v.real() * w_b[R.innerIndexPtr()[e]], 0.0);
    }
  }
  return R;
}

int build_colocation_matrices(int32_t Nx, int32_t Ny, const double* dls_x, const double* dls_y, bool pmc_xmin,
                              bool pmc_ymin, ColocationMatrices& out) {
  try {
    out.cxf = sparse_to_csr(colocation_xf(Nx, Ny, pmc_xmin));
    out.cxb = sparse_to_csr(colocation_xb(dls_x, Nx, Ny, pmc_xmin));
    out.cyf = sparse_to_csr(colocation_yf(Nx, Ny, pmc_ymin));
    out.cyb = sparse_to_csr(colocation_yb(dls_y, Nx, Ny, pmc_ymin));
  } catch (const std::bad_alloc&) {
    return 1;
  } catch (const std::length_error&) {
    return 1;
  }
  return 0;
}

}  // namespace extras::modesolver
