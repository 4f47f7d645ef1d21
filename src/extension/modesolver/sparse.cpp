#include "extension/modesolver/sparse.h"

#include <algorithm>

namespace quelvox::modesolver {

ComplexSparseMatrix sparse_identity(int32_t n) {
  std::vector<MatrixTriplet> triplets;
  triplets.reserve(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) triplets.emplace_back(k, k, Complex(1.0, 0.0));
  return sparse_from_triplets(n, n, triplets);
}

ComplexSparseMatrix sparse_from_triplets(int32_t rows, int32_t cols, const std::vector<MatrixTriplet>& triplets) {
  ComplexSparseMatrix matrix(rows, cols);
  matrix.setFromTriplets(triplets.begin(), triplets.end());
  matrix.makeCompressed();
  return matrix;
}

CsrArrays sparse_to_csr(const ComplexSparseMatrix& matrix) {
  // Matrices of this module are built compressed (sparse_from_triplets).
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
  const int64_t end = indptr[n];
  if (end > indices_length || end > data_length) return CsrFault::indptr_beyond_arrays;
  const auto outside = [n](int32_t column) { return column < 0 || column >= n; };
  if (std::any_of(indices + indptr[0], indices + end, outside)) return CsrFault::column_out_of_range;
  return CsrFault::none;
}

}  // namespace quelvox::modesolver
