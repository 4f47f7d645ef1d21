// Body of one DenseOps variant. Included once by each dense_ops_<isa>.cpp,
// after it has defined QUELVOX_DENSE_OPS_ACCESSOR (the detail:: function that
// hands out its table) and QUELVOX_DENSE_OPS_NAME, and, for the variants
// built with extra instruction sets, renamed Eigen's namespace: Eigen's
// templates are emitted as weak symbols, and two variants sharing a symbol
// would let the linker run AVX code on a CPU without it. Everything else
// here has internal linkage.
//
// Structure: the elements of an EME device are mostly propagation cells and
// port records, whose reflections are exactly zero and whose transmissions
// are diagonal. When every block is finite, such blocks are recognised and
// their products become scalings or copies, which give the same values as
// the dense formula (products with exact zeros and ones are exact). A
// non-finite value anywhere sends the whole step through the dense formula,
// so NaNs and infinities spread exactly as they would there.

#include <Eigen/Dense>

#include <cmath>

#include "extension/eme/dense_ops.h"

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

// Classifies a block; clears *finite when it holds a NaN or an infinity.
Blk classify(const cd* p, int rows, int cols, bool* finite) {
  if (rows == 0 || cols == 0) return zero_blk(rows, cols);
  bool zero = true;
  bool diagonal = rows == cols;
  bool fin = true;
  for (int r = 0; r < rows; ++r) {
    const cd* row = p + static_cast<std::ptrdiff_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      const double re = row[c].real(), im = row[c].imag();
      fin = fin && std::isfinite(re) && std::isfinite(im);
      if (re != 0.0 || im != 0.0) {
        zero = false;
        if (r != c) diagonal = false;
      }
    }
  }
  if (!fin) *finite = false;
  return Blk{p, rows, cols, zero ? Kind::kZero : (diagonal ? Kind::kDiagonal : Kind::kDense)};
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

struct Workspace {
  Mat prod1, prod2, t1, t2, u, v;
  LU lu1, lu2;
};

// Factorises I - f*g into lu, unless f*g is exactly zero (false: the
// inverse is the identity).
bool factor_junction(const Blk& f, const Blk& g, Mat& prod, LU& lu) {
  prod.resize(f.rows, g.cols);
  if (mul(f, g, prod) == Kind::kZero) return false;
  prod = -prod;
  prod.diagonal().array() += cd(1.0, 0.0);
  lu.compute(prod);
  return true;
}

// x * (I - f*g)^-1, solved with the LU factors rather than by forming the
// inverse.
Blk right_inverse(const Blk& x, const Blk& f, const Blk& g, Mat& prod, LU& lu, Mat& dest) {
  if (!factor_junction(f, g, prod, lu)) return x;
  if (x.kind == Kind::kZero) return x;
  dest.resize(x.rows, f.rows);
  dest.transpose() = lu.transpose().solve(view(x).transpose());
  return Blk{dest.data(), x.rows, f.rows, Kind::kDense};
}

// (I - f*g)^-1 * x.
Blk left_inverse(const Blk& x, const Blk& f, const Blk& g, Mat& prod, LU& lu, Mat& dest) {
  if (!factor_junction(f, g, prod, lu)) return x;
  if (x.kind == Kind::kZero) return x;
  dest.resize(f.rows, x.cols);
  dest = lu.solve(view(x));
  return Blk{dest.data(), f.rows, x.cols, Kind::kDense};
}

struct Operands {
  Blk a11, a12, a21, a22, b11, b12, b21, b22;
};

Operands classify_operands(const StarOperands& o) {
  bool finite = true;
  // Blocks left null are not read for the requested outputs.
  auto make = [&](const cd* p, int rows, int cols) {
    if (rows == 0 || cols == 0) return zero_blk(rows, cols);
    return p != nullptr ? classify(p, rows, cols, &finite) : Blk{nullptr, rows, cols, Kind::kDense};
  };
  Operands b{make(o.a11, o.na, o.na), make(o.a12, o.na, o.nb), make(o.a21, o.nb, o.na),
             make(o.a22, o.nb, o.nb), make(o.b11, o.nb, o.nb), make(o.b12, o.nb, o.nc),
             make(o.b21, o.nc, o.nb), make(o.b22, o.nc, o.nc)};
  if (!finite) {
    for (Blk* blk : {&b.a11, &b.a12, &b.a21, &b.a22, &b.b11, &b.b12, &b.b21, &b.b22}) {
      if (blk->kind != Kind::kZero || blk->p != nullptr) blk->kind = Kind::kDense;
    }
  }
  return b;
}

void* new_workspace() { return new Workspace(); }

void delete_workspace(void* ws) noexcept { delete static_cast<Workspace*>(ws); }

// C = A ★ B: Q = (I - B11 A22)^-1, P = (I - A22 B11)^-1, T1 = A12 Q,
// T2 = B21 P; C11 = A11 + T1 B11 A21, C12 = T1 B12, C21 = T2 A21,
// C22 = B22 + T2 A22 B12.
void star_product(void* workspace, const StarOperands& o, const StarOutputs& out) {
  Workspace& ws = *static_cast<Workspace*>(workspace);
  const Operands b = classify_operands(o);
  if (out.c11 != nullptr || out.c12 != nullptr) {
    const Blk t1 = right_inverse(b.a12, b.b11, b.a22, ws.prod1, ws.lu1, ws.t1);
    if (out.c11 != nullptr) {
      ws.u.resize(o.na, o.nb);
      const Blk u{ws.u.data(), o.na, o.nb, mul(t1, b.b11, ws.u)};
      MMap c11(out.c11, o.na, o.na);
      mul_add(b.a11, u, b.a21, c11);
    }
    if (out.c12 != nullptr) {
      MMap c12(out.c12, o.na, o.nc);
      mul(t1, b.b12, c12);
    }
  }
  if (out.c21 != nullptr || out.c22 != nullptr) {
    const Blk t2 = right_inverse(b.b21, b.a22, b.b11, ws.prod2, ws.lu2, ws.t2);
    if (out.c21 != nullptr) {
      MMap c21(out.c21, o.nc, o.na);
      mul(t2, b.a21, c21);
    }
    if (out.c22 != nullptr) {
      ws.v.resize(o.nc, o.nb);
      const Blk v{ws.v.data(), o.nc, o.nb, mul(t2, b.a22, ws.v)};
      MMap c22(out.c22, o.nc, o.nc);
      mul_add(b.b22, v, b.b12, c22);
    }
  }
}

// A1 = P A21, B1 = Q B11 A21 = B11 A1, B2 = Q B12, A2 = P A22 B12 = A22 B2.
void star_coefficients(void* workspace, const StarOperands& o, const JunctionOutputs& out) {
  Workspace& ws = *static_cast<Workspace*>(workspace);
  const Operands b = classify_operands(o);
  if (out.a1 != nullptr || out.b1 != nullptr) {
    const Blk a1 = left_inverse(b.a21, b.a22, b.b11, ws.prod1, ws.lu1, ws.t1);
    if (out.a1 != nullptr) {
      MMap dst(out.a1, o.nb, o.na);
      assign(a1, dst);
    }
    if (out.b1 != nullptr) {
      MMap dst(out.b1, o.nb, o.na);
      mul(b.b11, a1, dst);
    }
  }
  if (out.a2 != nullptr || out.b2 != nullptr) {
    const Blk b2 = left_inverse(b.b12, b.b11, b.a22, ws.prod2, ws.lu2, ws.t2);
    if (out.b2 != nullptr) {
      MMap dst(out.b2, o.nb, o.nc);
      assign(b2, dst);
    }
    if (out.a2 != nullptr) {
      MMap dst(out.a2, o.nb, o.nc);
      mul(b.a22, b2, dst);
    }
  }
}

const DenseOps kOps = {
    QUELVOX_DENSE_OPS_NAME, new_workspace, delete_workspace, star_product, star_coefficients,
};

}  // namespace

namespace detail {
const DenseOps* QUELVOX_DENSE_OPS_ACCESSOR() { return &kOps; }
}  // namespace detail

}  // namespace extras::eme
