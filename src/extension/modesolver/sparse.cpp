/*
 * Fills compressed row-major matrices in one pass, copies them out as plain CSR vectors, and
 * checks index arrays that come from a caller. A builder is used in a fixed order: add for the
 * entries of a row, end_row once per row, and finish once at the end.
 */
#include "extension/modesolver/sparse.h"

#include <algorithm>
#include <utility>

namespace extras::modesolver {

SparseRowBuilder::SparseRowBuilder(int32_t rows, int32_t cols, size_t capacity) : matrix_(rows, cols) {
  matrix_.resizeNonZeros(static_cast<Eigen::Index>(capacity));
  outer_ = matrix_.outerIndexPtr();
  inner_ = matrix_.innerIndexPtr();
  value_ = matrix_.valuePtr();
  outer_[0] = 0;
}

ComplexSparseMatrix SparseRowBuilder::finish() {
  // Cuts the arrays from the capacity to the entries added. The matrix is then moved out, so the
  // builder cannot be used again.
  matrix_.resizeNonZeros(size_);
  return std::move(matrix_);
}

ComplexSparseMatrix sparse_identity(int32_t n) {
  SparseRowBuilder identity(n, n, static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    identity.add(k, Complex(1.0, 0.0));
    identity.end_row();
  }
  return identity.finish();
}

CsrArrays sparse_to_csr(const ComplexSparseMatrix& matrix) {
  // Matrices of this module are built compressed (SparseRowBuilder).
  const auto rows = static_cast<size_t>(matrix.rows());
  const auto stored = static_cast<size_t>(matrix.nonZeros());
  CsrArrays csr;
  csr.indptr.assign(matrix.outerIndexPtr(), matrix.outerIndexPtr() + rows + 1);
  csr.indices.assign(matrix.innerIndexPtr(), matrix.innerIndexPtr() + stored);
  csr.data.assign(matrix.valuePtr(), matrix.valuePtr() + stored);
  return csr;
}

CsrFault check_csr_limits(const int32_t* indptr, int32_t n, const int32_t* indices, int64_t indices_length,
                          int64_t data_length) {
  if (indptr[0] < 0) return CsrFault::indptr_not_monotone;
  for (int32_t r = 0; r < n; ++r) {
    if (indptr[r + 1] < indptr[r]) return CsrFault::indptr_not_monotone;
  }
  // The pointers are known to be non-decreasing from 0 or more, so the last one bounds them all.
  // Its test must precede the column scan, which reads indices up to `end`.
  const int64_t end = indptr[n];
  if (end > indices_length || end > data_length) return CsrFault::indptr_beyond_arrays;
  const auto outside = [n](int32_t column) { return column < 0 || column >= n; };
  if (std::any_of(indices + indptr[0], indices + end, outside)) return CsrFault::column_out_of_range;
  return CsrFault::none;
}

}  // namespace extras::modesolver
