// The sparse operator of the fully anisotropic finite-difference mode solver.
//
// Unknowns: four blocks of N = Nx*Ny values, Ex, Ey, Hx, Hy. The operator is
// -i times the sixteen-block matrix of the transverse Maxwell equations (its
// eigenvalues are the effective indices when the derivative matrices are
// divided by k0), negated for backward propagation, with the unknowns that a
// PEC wall at x-min or y-min fixes removed.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "extension/modesolver/colocation.h"
#include "extension/modesolver/sparse.h"

namespace extras::modesolver {

// Storage for the operator's CSR arrays: `rows` + 1 row pointers and
// `stored` entries.
struct CsrBuffers {
  int32_t* indptr;
  int32_t* indices;
  Complex* data;
};

// Storage for the operator's arrays, provided by the caller so that they are
// written once, where the caller wants them: `allocate` gives room for
// `rows` + 1 row pointers and up to `capacity` entries (an upper bound, of
// which only the entries written are touched), `shrink` then trims the index
// and value arrays to the `stored` entries written. Both return false when
// they cannot.
class CsrStorage {
 public:
  virtual ~CsrStorage() = default;
  virtual bool allocate(size_t rows, size_t capacity, CsrBuffers& buffers) = 0;
  virtual bool shrink(size_t stored) = 0;
};

struct TensorialMatrices {
  CsrArrays matrix;        // 4N x 4N, or M x M after PEC removal (without a CsrStorage)
  std::vector<bool> keep;  // empty when nothing is removed, else 4N flags
  ColocationMatrices colocation;
};

// Status values of build_tensorial_matrix.
enum TensorialStatus : int {
  tensorial_ok = 0,
  tensorial_out_of_memory = 1,
  tensorial_too_many_entries = 2,  // the operator's stored entries exceed max_entries
};

// How the rows of the operator are summed. `automatic` sums them in a
// window around each row's point whenever every derivative entry couples
// neighbouring grid points (finite differences), otherwise in a dense row;
// both give the same operator. Only tests ask for `dense_row`, to compare.
enum class TensorialSummation { automatic, dense_row };

// eps and mu: C-order (3, 3, N) tensors. The derivative matrices must satisfy
// check_csr_limits; dls_x and dls_y may be null (identity colocation). The
// caller keeps 4N within the int32 range. The operator goes into the arrays
// of `storage`, or into out.matrix without one. max_entries bounds its stored
// entries (int32 indptr); only tests lower it.
int build_tensorial_matrix(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                           const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                           const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                           TensorialMatrices& out, CsrStorage* storage = nullptr,
                           int64_t max_entries = std::numeric_limits<int32_t>::max(),
                           TensorialSummation summation = TensorialSummation::automatic);

}  // namespace extras::modesolver
