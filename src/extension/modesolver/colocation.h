// Colocation matrices, dual spacings and cell-area weights of a cross-section
// of Nx x Ny grid points (point (i, j) at flat index i*Ny + j).
//
// The forward matrices carry values from the grid points to the midpoints
// towards the next point; the backward ones interpolate linearly from the
// midpoints back onto the points. Callers keep 2*Nx*Ny within the int32 range.
#pragma once

#include <cstdint>
#include <vector>

#include "extension/modesolver/sparse.h"

namespace extras::modesolver {

// Which cell-area product weighs a grid point; any other value weighs 1.
enum AreaWeightKind : int {
  primal_x_dual_y = 0,
  dual_x_primal_y = 1,
  dual_x_dual_y = 2,
  primal_x_primal_y = 3,
};

ComplexSparseMatrix colocation_xf(int32_t Nx, int32_t Ny, bool pmc_xmin);
ComplexSparseMatrix colocation_xb(const double* dls_x, int32_t Nx, int32_t Ny, bool pmc_xmin);
ComplexSparseMatrix colocation_yf(int32_t Nx, int32_t Ny, bool pmc_ymin);
ComplexSparseMatrix colocation_yb(const double* dls_y, int32_t Nx, int32_t Ny, bool pmc_ymin);

std::vector<double> dual_spacing(const double* dl, int32_t n);

std::vector<double> area_weights(const double* dls_x, const double* dls_y, int32_t Nx, int32_t Ny, int kind);

// The weighted adjoint of C: diag(1/w_a) . C^T . diag(w_b), on the pattern of
// C^T. It carries values the opposite way to C, so that each pair (C, R) of
// the operator is adjoint in the area-weighted inner products; that keeps the
// operator reciprocal.
ComplexSparseMatrix reweight_colocation(const ComplexSparseMatrix& C, const std::vector<double>& w_a,
                                        const std::vector<double>& w_b);

struct ColocationMatrices {
  CsrArrays cxf, cxb, cyf, cyb;
};

// Returns 0 on success, non-zero when memory ran out.
int build_colocation_matrices(int32_t Nx, int32_t Ny, const double* dls_x, const double* dls_y, bool pmc_xmin,
                              bool pmc_ymin, ColocationMatrices& out);

}  // namespace extras::modesolver
