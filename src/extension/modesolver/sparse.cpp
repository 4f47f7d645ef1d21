#include "extension/modesolver/sparse.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace quelvox::modesolver {

ComplexSparseMatrix sparse_identity(int32_t n) {
  std::vector<MatrixTriplet> triplets;
  triplets.reserve(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) triplets.emplace_back(k, k, Complex(1.0, 0.0));
  return sparse_from_triplets(n, n, triplets);
}

ComplexSparseMatrix sparse_from_triplets(int32_t rows, int32_t cols, const std::vector<MatrixTriplet>& triplets) {
  // A counting sort by row into the matrix's compressed arrays, then each row
  // sorted by column (stably) with repeated columns summed in their order.
  std::vector<int32_t> fill(static_cast<size_t>(rows) + 1, 0);
  for (const MatrixTriplet& t : triplets) ++fill[t.row() + 1];
  for (int32_t r = 0; r < rows; ++r) fill[r + 1] += fill[r];
  ComplexSparseMatrix matrix(rows, cols);
  matrix.resizeNonZeros(static_cast<Eigen::Index>(triplets.size()));
  int32_t* outer = matrix.outerIndexPtr();
  int32_t* inner = matrix.innerIndexPtr();
  Complex* value = matrix.valuePtr();
  std::copy(fill.begin(), fill.end(), outer);
  for (const MatrixTriplet& t : triplets) {
    const int32_t e = fill[t.row()]++;
    inner[e] = t.col();
    value[e] = t.value();
  }
  std::vector<std::pair<int32_t, Complex>> long_row;
  int32_t stored = 0;
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t begin = outer[r], end = outer[r + 1];
    if (end - begin > 16) {
      long_row.assign(end - begin, {});
      for (int32_t e = begin; e < end; ++e) long_row[e - begin] = {inner[e], value[e]};
      std::stable_sort(long_row.begin(), long_row.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (int32_t e = begin; e < end; ++e) std::tie(inner[e], value[e]) = long_row[e - begin];
    } else {
      for (int32_t e = begin + 1; e < end; ++e) {
        const int32_t column = inner[e];
        const Complex v = value[e];
        int32_t j = e;
        for (; j > begin && inner[j - 1] > column; --j) {
          inner[j] = inner[j - 1];
          value[j] = value[j - 1];
        }
        inner[j] = column;
        value[j] = v;
      }
    }
    outer[r] = stored;
    for (int32_t e = begin; e < end; ++e) {
      if (stored > outer[r] && inner[stored - 1] == inner[e]) {
        value[stored - 1] += value[e];
      } else {
        inner[stored] = inner[e];
        value[stored++] = value[e];
      }
    }
  }
  outer[rows] = stored;
  matrix.resizeNonZeros(stored);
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
