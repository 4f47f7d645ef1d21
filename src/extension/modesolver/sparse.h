// Sparse-matrix building blocks of the mode-solver assembly: the complex
// row-major matrix type, its CSR export, and the checks that make a caller's
// CSR arrays safe to read.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/SparseCore>

namespace extras::modesolver {

using Complex = std::complex<double>;

// Rows column-sorted, each column once; stored zeros stay stored (nothing is
// ever pruned).
using ComplexSparseMatrix = Eigen::SparseMatrix<Complex, Eigen::RowMajor, int32_t>;

// The exported form of a matrix; indptr has rows + 1 values starting at 0.
struct CsrArrays {
  std::vector<int32_t> indptr;
  std::vector<int32_t> indices;
  std::vector<Complex> data;
};

// A caller's CSR arrays, read in place. `count` is the number of stored
// values (the length of data).
struct CsrView {
  const int32_t* indptr = nullptr;
  const int32_t* indices = nullptr;
  const Complex* data = nullptr;
  int64_t count = 0;
};

// Builds a matrix in one pass, row after row, from entries given in
// increasing column order (each column once per row), straight into its
// compressed arrays; `capacity` bounds the number of entries.
class SparseRowBuilder {
 public:
  SparseRowBuilder(int32_t rows, int32_t cols, size_t capacity);
  void add(int32_t column, const Complex& value) {
    inner_[size_] = column;
    value_[size_++] = value;
  }
  void end_row() { outer_[++row_] = size_; }
  ComplexSparseMatrix finish();

 private:
  ComplexSparseMatrix matrix_;
  int32_t* outer_;
  int32_t* inner_;
  Complex* value_;
  int32_t size_ = 0;
  int32_t row_ = 0;
};

ComplexSparseMatrix sparse_identity(int32_t n);

CsrArrays sparse_to_csr(const ComplexSparseMatrix& matrix);

// What is wrong with a caller's CSR arrays of an N x N matrix, if anything.
enum class CsrFault {
  none,
  indptr_not_monotone,     // indptr starts below 0 or decreases
  indptr_beyond_arrays,    // its last value exceeds the lengths of indices or data
  column_out_of_range,     // a referenced column lies outside 0 .. N-1
};

CsrFault check_csr_limits(const int32_t* indptr, int32_t n, const int32_t* indices, int64_t indices_length,
                          int64_t data_length);

}  // namespace extras::modesolver
