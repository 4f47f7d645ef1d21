// Dense per-frequency kernels of the EME engine. Their products and the LU
// inverse run in the BLAS/LAPACK the extension links (OpenBLAS picks its
// kernels for the running CPU), so results may differ in the last bits from
// one CPU to another.
#pragma once

#include <complex>
#include <vector>

namespace extras::eme {

using cd = std::complex<double>;

// Read-only view of an S-matrix's blocks (a record's or a caller's buffers):
// nm1 modes at side 1, nm2 at side 2, each block C order with the frequency
// outermost, so element (f, r, c) of an R x C block lies at (f*R + r)*C + c.
// Absent blocks are null.
struct BlockView {
  int nf = 0;
  int nm1 = 0;
  int nm2 = 0;
  const cd* S11 = nullptr;
  const cd* S12 = nullptr;
  const cd* S21 = nullptr;
  const cd* S22 = nullptr;
};

// Destinations of C = A ★ B; a null block is not computed (C11 and C12 read
// only A and B11, B12; C21 and C22 read only B and A22, A21).
struct StarOutputs {
  cd* c11 = nullptr;
  cd* c12 = nullptr;
  cd* c21 = nullptr;
  cd* c22 = nullptr;
};

// Destinations of the junction amplitudes of A ★ B; null ones are skipped.
// A1 and B1 are nb x na, A2 and B2 nb x nc. They read A21, A22, B11, B12.
struct JunctionOutputs {
  cd* a1 = nullptr;
  cd* b1 = nullptr;
  cd* a2 = nullptr;
  cd* b2 = nullptr;
};

// Points per block of weighted_products: bounds its scratch copy to
// kPointBlock values per row.
inline constexpr int kPointBlock = 4096;

// Scratch matrices reused across the calls of one composition run, so that
// a long stack allocates only when sizes change.
class DenseWorkspace {
 public:
  DenseWorkspace();
  ~DenseWorkspace();
  DenseWorkspace(const DenseWorkspace&) = delete;
  DenseWorkspace& operator=(const DenseWorkspace&) = delete;

  struct Scratch;
  Scratch& scratch() { return *scratch_; }

 private:
  Scratch* scratch_;
};

// The star kernels take one frequency of A and of B (their first block of
// each, whatever nf says; A.nm2 must equal B.nm1). Blocks a kernel does not
// read for the requested outputs may be null. Every kernel may throw
// std::bad_alloc.
void star_product(DenseWorkspace& ws, const BlockView& a, const BlockView& b, const StarOutputs& out);
void star_coefficients(DenseWorkspace& ws, const BlockView& a, const BlockView& b, const JunctionOutputs& out);
// c (m x n) += sum_k op(x[i, k]) * (alpha * w[k]) * y[j, k] over the p
// points, op = conj when conj_x; x is m x p, y n x p, all row-major. The
// points are taken in blocks of kPointBlock.
void weighted_products(DenseWorkspace& ws, bool conj_x, int m, int n, int p, const cd* x, const cd* y,
                       const double* w, double alpha, cd* c);
// c (m x n) = a (m x k) * b, with b k x n or, when b_transposed, the
// transpose of an n x k matrix; all row-major.
void gemm(int m, int n, int k, const cd* a, const cd* b, bool b_transposed, cd* c);

}  // namespace extras::eme
