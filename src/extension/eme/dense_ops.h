// Dense per-frequency kernels of the EME engine, compiled once per x86 ISA
// level (baseline, AVX2, AVX-512) and picked at run time: the default build
// stays portable while the products run at the speed the CPU allows.
//
// The interface carries only pointers and counts, so no Eigen or standard
// container type crosses between the variants (each variant renames Eigen's
// namespace; see dense_ops_impl.h).
#pragma once

#include <complex>
#include <vector>

namespace extras::eme {

using cd = std::complex<double>;

// The blocks of one frequency of A ★ B, row-major. A has na modes at side 1
// and nb at side 2, B has nb and nc. Blocks a star product does not read for
// the requested outputs may be null.
struct StarOperands {
  int na = 0, nb = 0, nc = 0;
  const cd* a11 = nullptr;
  const cd* a12 = nullptr;
  const cd* a21 = nullptr;
  const cd* a22 = nullptr;
  const cd* b11 = nullptr;
  const cd* b12 = nullptr;
  const cd* b21 = nullptr;
  const cd* b22 = nullptr;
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

// One compiled variant. Every entry may throw std::bad_alloc.
struct DenseOps {
  const char* name;
  void* (*new_workspace)();
  void (*delete_workspace)(void*) noexcept;
  void (*star_product)(void* workspace, const StarOperands&, const StarOutputs&);
  void (*star_coefficients)(void* workspace, const StarOperands&, const JunctionOutputs&);
  // c (m x n) += sum_k op(x[i, k]) * (alpha * w[k]) * y[j, k] over the p
  // points, op = conj when conj_x; x is m x p, y n x p, all row-major. The
  // points are taken in blocks of kPointBlock.
  void (*weighted_products)(void* workspace, bool conj_x, int m, int n, int p, const cd* x, const cd* y,
                            const double* w, double alpha, cd* c);
  // c (m x n) = a (m x k) * b, with b k x n or, when b_transposed, the
  // transpose of an n x k matrix; all row-major.
  void (*gemm)(int m, int n, int k, const cd* a, const cd* b, bool b_transposed, cd* c);
};

// The fastest variant this CPU can run.
const DenseOps& dense_ops();
// Every variant this CPU can run, fastest first.
std::vector<const DenseOps*> dense_ops_variants();

// Scratch matrices and LU factorisations reused across the calls of one
// composition run, so that a long stack allocates only when sizes change.
class DenseWorkspace {
 public:
  explicit DenseWorkspace(const DenseOps& ops = dense_ops());
  ~DenseWorkspace();
  DenseWorkspace(const DenseWorkspace&) = delete;
  DenseWorkspace& operator=(const DenseWorkspace&) = delete;

  const DenseOps& ops() const { return *ops_; }
  void* get() const { return handle_; }

 private:
  const DenseOps* ops_;
  void* handle_;
};

namespace detail {
// Defined by the variant translation units; null when the compiler could
// not build that variant (non-x86 targets).
const DenseOps* dense_ops_baseline();
const DenseOps* dense_ops_avx2();
const DenseOps* dense_ops_avx512();
}  // namespace detail

}  // namespace extras::eme
