// Structure: the elements of an EME device are mostly propagation cells and
// port records, whose reflections are exactly zero and whose transmissions
// are diagonal. When every block is finite, such blocks are recognised and
// their products become scalings or copies that drop terms whose factors
// include an exact zero. While no product overflows, those terms are exact
// zeros and the values are the dense formula's. When a finite product
// overflows to an infinity, the dense formula multiplies that infinity by
// the dropped zeros and gets NaN; the shortcut keeps the infinity (or the
// zero) there. A non-finite value in any operand sends the whole step
// through the dense formula, so NaNs and infinities given as input spread
// as they would there.

#include "extension/eme/dense_ops.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
// LAPACK (LP64).
void zgetrf_(const int* m, const int* n, std::complex<double>* a, const int* lda, int* ipiv, int* info);
void zgetri_(const int* n, std::complex<double>* a, const int* lda, const int* ipiv, std::complex<double>* work,
             const int* lwork, int* info);
}

namespace extras::eme {
namespace {

using Mat = Eigen::Matrix<cd, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const Mat>;
using MMap = Eigen::Map<Mat>;
using LU = Eigen::PartialPivLU<Eigen::Matrix<cd, Eigen::Dynamic, Eigen::Dynamic>>;

enum class Kind { kZero, kDiagonal, kDense };

// A row-major block and what is known of its structure. A zero block's data
// is never read.
struct Blk {
  const cd* p = nullptr;
  int rows = 0;
  int cols = 0;
  Kind kind = Kind::kDense;
};

CMap view(const Blk& b) { return CMap(b.p, b.rows, b.cols); }

Blk zero_blk(int rows, int cols) { return Blk{nullptr, rows, cols, Kind::kZero}; }

// ORs into the flags whether any of the n doubles is non-finite or non-zero
// (either sign of zero counts as zero). Integer tests, so the loop
// vectorises.
void scan(const double* p, std::size_t n, std::uint64_t& nonfinite, std::uint64_t& nonzero) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
  std::uint64_t bad = 0, any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    bad |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
    any |= bits << 1;
  }
  nonfinite |= bad;
  nonzero |= any;
}

// Classifies a block; clears *finite when it holds a NaN or an infinity.
Blk classify(const cd* p, int rows, int cols, bool* finite) {
  if (rows == 0 || cols == 0) return zero_blk(rows, cols);
  const double* values = reinterpret_cast<const double*>(p);
  std::uint64_t nonfinite = 0, off_diagonal = 0, on_diagonal = 0;
  if (rows != cols) {
    scan(values, 2 * static_cast<std::size_t>(rows) * cols, nonfinite, off_diagonal);
  } else {
    for (int r = 0; r < rows; ++r) {
      const double* row = values + 2 * static_cast<std::size_t>(r) * cols;
      scan(row, 2 * static_cast<std::size_t>(r), nonfinite, off_diagonal);
      scan(row + 2 * r, 2, nonfinite, on_diagonal);
      scan(row + 2 * r + 2, 2 * static_cast<std::size_t>(cols - r - 1), nonfinite, off_diagonal);
    }
  }
  if (nonfinite != 0) *finite = false;
  // A non-square block has all its values counted as off-diagonal.
  const Kind kind = off_diagonal != 0 ? Kind::kDense : (on_diagonal != 0 ? Kind::kDiagonal : Kind::kZero);
  return Blk{p, rows, cols, kind};
}

template <class Out>
void assign(const Blk& b, Out& out) {
  if (b.kind == Kind::kZero) {
    out.setZero();
  } else {
    out = view(b);
  }
}

// out = x * y; returns the kind of the product.
template <class Out>
Kind mul(const Blk& x, const Blk& y, Out& out) {
  if (x.kind == Kind::kZero || y.kind == Kind::kZero) {
    out.setZero();
    return Kind::kZero;
  }
  if (x.kind == Kind::kDiagonal) {
    out.noalias() = view(x).diagonal().asDiagonal() * view(y);
    return y.kind;
  }
  if (y.kind == Kind::kDiagonal) {
    out.noalias() = view(x) * view(y).diagonal().asDiagonal();
    return x.kind;
  }
  out.noalias() = view(x) * view(y);
  return Kind::kDense;
}

// out = base + x * y.
template <class Out>
void mul_add(const Blk& base, const Blk& x, const Blk& y, Out& out) {
  assign(base, out);
  if (x.kind == Kind::kZero || y.kind == Kind::kZero) return;
  if (x.kind == Kind::kDiagonal) {
    out.noalias() += view(x).diagonal().asDiagonal() * view(y);
  } else if (y.kind == Kind::kDiagonal) {
    out.noalias() += view(x) * view(y).diagonal().asDiagonal();
  } else {
    out.noalias() += view(x) * view(y);
  }
}

}  // namespace

struct DenseWorkspace::Scratch {
  Mat prod, q, b11a21, b1, b2, a1, a2;
  std::vector<int> pivots;
  std::vector<cd> work;
  Mat weighted;  // one block of weighted points
};

namespace {

using Workspace = DenseWorkspace::Scratch;

// q = m^-1 by LAPACK's partial-pivoting LU. A row-major matrix is the
// column-major storage of its transpose, and inverting the transpose gives
// the transpose of the inverse, so the row-major buffers serve as they are.
// An exactly singular m gets Eigen's inverse, whose divisions by the zero
// pivot give the infinities and NaNs that callers expect of a singular
// junction (LAPACK would only report it).
void invert(const Mat& m, Workspace& ws) {
  const int n = static_cast<int>(m.rows());
  ws.q = m;
  ws.pivots.resize(static_cast<std::size_t>(n));
  int info = 0;
  zgetrf_(&n, &n, ws.q.data(), &n, ws.pivots.data(), &info);
  if (info == 0) {
    int lwork = -1;
    cd size;
    zgetri_(&n, ws.q.data(), &n, ws.pivots.data(), &size, &lwork, &info);
    lwork = std::max(n, static_cast<int>(size.real()));
    if (ws.work.size() < static_cast<std::size_t>(lwork)) ws.work.resize(static_cast<std::size_t>(lwork));
    zgetri_(&n, ws.q.data(), &n, ws.pivots.data(), ws.work.data(), &lwork, &info);
  }
  if (info != 0) ws.q = LU(m).inverse();
}

// The junction of A ★ B. With M = I - B11 A22 and Q = M^-1, the leftward
// amplitudes at the junction are B1 = Q B11 A21 (unit incidence at A's
// side 1) and B2 = Q B12 (at B's side 2); the rightward ones follow as
// A1 = A21 + A22 B1 and A2 = A22 B2, which equal P A21 and P A22 B12 with
// P = (I - A22 B11)^-1, so one factorisation serves both directions.
class Junction {
 public:
  Junction(const Blk& a22, const Blk& b11, Workspace& ws) : ws_(ws) {
    const int nb = a22.rows;
    ws.prod.resize(nb, nb);
    identity_ = mul(b11, a22, ws.prod) == Kind::kZero;  // then Q = I
    if (!identity_) {
      ws.prod = -ws.prod;
      ws.prod.diagonal().array() += cd(1.0, 0.0);
      invert(ws.prod, ws);
      finite_ = ws.q.allFinite();
    }
  }

  // False when the junction is singular: Q holds infinities or NaNs, which
  // the dense formula spreads even through exactly-zero blocks.
  bool finite() const { return finite_; }

  // Q x, in dest unless Q is the identity.
  Blk apply(const Blk& x, Mat& dest) const {
    if (identity_ || x.kind == Kind::kZero) return x;
    dest.resize(x.rows, x.cols);
    const Blk q{ws_.q.data(), static_cast<int>(ws_.q.rows()), static_cast<int>(ws_.q.cols()), Kind::kDense};
    return Blk{dest.data(), x.rows, x.cols, mul(q, x, dest)};
  }

 private:
  Workspace& ws_;
  bool identity_ = false;
  bool finite_ = true;
};

// x * y into dest.
Blk product(const Blk& x, const Blk& y, Mat& dest) {
  dest.resize(x.rows, y.cols);
  return Blk{dest.data(), x.rows, y.cols, mul(x, y, dest)};
}

// base + x * y into dest.
Blk product_add(const Blk& base, const Blk& x, const Blk& y, Mat& dest) {
  if (x.kind == Kind::kZero || y.kind == Kind::kZero) return base;
  dest.resize(base.rows, base.cols);
  mul_add(base, x, y, dest);
  return Blk{dest.data(), base.rows, base.cols, Kind::kDense};
}

struct Operands {
  Blk a11, a12, a21, a22, b11, b12, b21, b22;
};

// Drops the structure shortcuts (empty blocks stay empty).
void make_dense(Operands& b) {
  for (Blk* blk : {&b.a11, &b.a12, &b.a21, &b.a22, &b.b11, &b.b12, &b.b21, &b.b22}) {
    if (blk->kind != Kind::kZero || blk->p != nullptr) blk->kind = Kind::kDense;
  }
}

Operands classify_operands(const BlockView& a, const BlockView& b) {
  bool finite = true;
  // Blocks left null are not read for the requested outputs.
  auto make = [&](const cd* p, int rows, int cols) {
    if (rows == 0 || cols == 0) return zero_blk(rows, cols);
    return p != nullptr ? classify(p, rows, cols, &finite) : Blk{nullptr, rows, cols, Kind::kDense};
  };
  const int na = a.nm1, nb = a.nm2, nc = b.nm2;
  Operands o{make(a.S11, na, na), make(a.S12, na, nb), make(a.S21, nb, na), make(a.S22, nb, nb),
             make(b.S11, nb, nb), make(b.S12, nb, nc), make(b.S21, nc, nb), make(b.S22, nc, nc)};
  if (!finite) make_dense(o);
  return o;
}

}  // namespace

DenseWorkspace::DenseWorkspace() : scratch_(new Scratch()) {}

DenseWorkspace::~DenseWorkspace() { delete scratch_; }

// C = A ★ B: C11 = A11 + A12 B1, C12 = A12 B2, C21 = B21 A1,
// C22 = B22 + B21 A2, with the junction amplitudes of Junction.
void star_product(DenseWorkspace& workspace, const BlockView& a, const BlockView& b, const StarOutputs& out) {
  Workspace& ws = workspace.scratch();
  const int na = a.nm1, nc = b.nm2;
  Operands ops = classify_operands(a, b);
  const Junction junction(ops.a22, ops.b11, ws);
  if (!junction.finite()) make_dense(ops);
  Blk b1, b2;
  if (out.c11 != nullptr || out.c21 != nullptr) b1 = junction.apply(product(ops.b11, ops.a21, ws.b11a21), ws.b1);
  if (out.c12 != nullptr || out.c22 != nullptr) b2 = junction.apply(ops.b12, ws.b2);
  if (out.c11 != nullptr) {
    MMap c11(out.c11, na, na);
    mul_add(ops.a11, ops.a12, b1, c11);
  }
  if (out.c12 != nullptr) {
    MMap c12(out.c12, na, nc);
    mul(ops.a12, b2, c12);
  }
  if (out.c21 != nullptr) {
    const Blk a1 = product_add(ops.a21, ops.a22, b1, ws.a1);
    MMap c21(out.c21, nc, na);
    mul(ops.b21, a1, c21);
  }
  if (out.c22 != nullptr) {
    const Blk a2 = product(ops.a22, b2, ws.a2);
    MMap c22(out.c22, nc, nc);
    mul_add(ops.b22, ops.b21, a2, c22);
  }
}

void star_coefficients(DenseWorkspace& workspace, const BlockView& a, const BlockView& b,
                       const JunctionOutputs& out) {
  Workspace& ws = workspace.scratch();
  const int na = a.nm1, nb = a.nm2, nc = b.nm2;
  Operands ops = classify_operands(a, b);
  const Junction junction(ops.a22, ops.b11, ws);
  if (!junction.finite()) make_dense(ops);
  if (out.a1 != nullptr || out.b1 != nullptr) {
    const Blk b1 = junction.apply(product(ops.b11, ops.a21, ws.b11a21), ws.b1);
    if (out.b1 != nullptr) {
      MMap dst(out.b1, nb, na);
      assign(b1, dst);
    }
    if (out.a1 != nullptr) {
      MMap dst(out.a1, nb, na);
      mul_add(ops.a21, ops.a22, b1, dst);
    }
  }
  if (out.a2 != nullptr || out.b2 != nullptr) {
    const Blk b2 = junction.apply(ops.b12, ws.b2);
    if (out.b2 != nullptr) {
      MMap dst(out.b2, nb, nc);
      assign(b2, dst);
    }
    if (out.a2 != nullptr) {
      MMap dst(out.a2, nb, nc);
      mul(ops.a22, b2, dst);
    }
  }
}

void weighted_products(DenseWorkspace& workspace, bool conj_x, int m, int n, int p, const cd* x, const cd* y,
                       const double* w, double alpha, cd* c) {
  if (m == 0 || n == 0 || p == 0 || alpha == 0.0) return;
  Workspace& ws = workspace.scratch();
  using Strided = Eigen::Map<const Mat, Eigen::Unaligned, Eigen::OuterStride<>>;
  MMap out(c, m, n);
  for (int start = 0; start < p; start += kPointBlock) {
    const int count = std::min(kPointBlock, p - start);
    const Strided xs(x + start, m, count, Eigen::OuterStride<>(p));
    const Strided ys(y + start, n, count, Eigen::OuterStride<>(p));
    const Eigen::Map<const Eigen::ArrayXd> weights(w + start, count);
    ws.weighted.resize(n, count);
    ws.weighted = ys * (alpha * weights).matrix().cast<cd>().asDiagonal();
    if (conj_x) {
      out.noalias() += xs.conjugate() * ws.weighted.transpose();
    } else {
      out.noalias() += xs * ws.weighted.transpose();
    }
  }
}

void gemm(int m, int n, int k, const cd* a, const cd* b, bool b_transposed, cd* c) {
  MMap out(c, m, n);
  if (k == 0) {
    out.setZero();
  } else if (b_transposed) {
    out.noalias() = CMap(a, m, k) * CMap(b, n, k).transpose();
  } else {
    out.noalias() = CMap(a, m, k) * CMap(b, k, n);
  }
}

}  // namespace extras::eme
