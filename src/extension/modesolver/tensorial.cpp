#include "extension/modesolver/tensorial.h"

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

namespace quelvox::modesolver {

namespace {

// Every term of the operator is one product sign * X . D . Y of a sparse
// matrix X, a diagonal D (a product of tensor components) and a sparse matrix
// Y. The operator is assembled row by row straight from these products: each
// row is the structural union of its terms' paths r -> k -> c, so the result
// equals evaluating the products and sums as sparse matrices (stored zeros
// kept, nothing pruned) without materialising any intermediate matrix.

enum Factor : int {
  Dxf, Dxb, Dyf, Dyb,  // derivative matrices (the caller's CSR arrays)
  Cxf, Cxb, Cyf, Cyb,  // colocation matrices
  Rxf, Rxb, Ryf, Ryb,  // their area-weighted adjoints
  Id,                  // identity: the term is a diagonal alone
  kFactorCount
};

enum Component : int {
  Exx, Exy, Exz, Eyx, Eyy, Eyz, Ezx, Ezy, iEzz,
  Mxx, Mxy, Mxz, Myx, Myy, Myz, Mzx, Mzy, iMzz,
  kComponentCount, kNone = -1
};

struct TermSpec {
  int sign;
  Factor x;
  std::array<Component, 3> d;
  Factor y;
};

struct BlockSpec {
  std::array<TermSpec, 3> terms;
  int count;
};

// Block A_rc at [r][c]; rows and columns in the unknown order Ex, Ey, Hx, Hy.
// Terms combine left to right; a leading minus negates the first factor.
constexpr TermSpec T(int sign, Factor x, Component a, Factor y) { return {sign, x, {a, kNone, kNone}, y}; }
constexpr TermSpec T(int sign, Factor x, Component a, Component b, Factor y) { return {sign, x, {a, b, kNone}, y}; }
constexpr TermSpec T(int sign, Factor x, Component a, Component b, Component c, Factor y) {
  return {sign, x, {a, b, c}, y};
}
constexpr TermSpec kNoTerm{0, Id, {kNone, kNone, kNone}, Id};

constexpr BlockSpec kBlocks[4][4] = {
    {
        {{T(-1, Dxf, iEzz, Ezx, Cxb), T(-1, Ryf, Myz, iMzz, Dyf), kNoTerm}, 2},
        {{T(-1, Dxf, iEzz, Ezy, Cyb), T(+1, Ryf, Myz, iMzz, Dxf), kNoTerm}, 2},
        {{T(-1, Dxf, iEzz, Dyb), T(+1, Ryf, Myx, Cxf), T(-1, Ryf, Myz, iMzz, Mzx, Cxf)}, 3},
        {{T(+1, Dxf, iEzz, Dxb), T(+1, Id, Myy, Id), T(-1, Ryf, Myz, iMzz, Mzy, Cyf)}, 3},
    },
    {
        {{T(-1, Dyf, iEzz, Ezx, Cxb), T(+1, Rxf, Mxz, iMzz, Dyf), kNoTerm}, 2},
        {{T(-1, Dyf, iEzz, Ezy, Cyb), T(-1, Rxf, Mxz, iMzz, Dxf), kNoTerm}, 2},
        {{T(-1, Dyf, iEzz, Dyb), T(-1, Id, Mxx, Id), T(+1, Rxf, Mxz, iMzz, Mzx, Cxf)}, 3},
        {{T(+1, Dyf, iEzz, Dxb), T(+1, Rxf, Mxz, iMzz, Mzy, Cyf), T(-1, Rxf, Mxy, Cyf)}, 3},
    },
    {
        {{T(-1, Dxb, iMzz, Dyf), T(+1, Ryb, Eyx, Cxb), T(-1, Ryb, Eyz, iEzz, Ezx, Cxb)}, 3},
        {{T(+1, Dxb, iMzz, Dxf), T(+1, Id, Eyy, Id), T(-1, Ryb, Eyz, iEzz, Ezy, Cyb)}, 3},
        {{T(-1, Dxb, iMzz, Mzx, Cxf), T(-1, Ryb, Eyz, iEzz, Dyb), kNoTerm}, 2},
        {{T(-1, Dxb, iMzz, Mzy, Cyf), T(+1, Ryb, Eyz, iEzz, Dxb), kNoTerm}, 2},
    },
    {
        {{T(-1, Dyb, iMzz, Dyf), T(-1, Id, Exx, Id), T(+1, Rxb, Exz, iEzz, Ezx, Cxb)}, 3},
        {{T(+1, Dyb, iMzz, Dxf), T(-1, Rxb, Exy, Cyb), T(+1, Rxb, Exz, iEzz, Ezy, Cyb)}, 3},
        {{T(-1, Dyb, iMzz, Mzx, Cxf), T(+1, Rxb, Exz, iEzz, Dyb), kNoTerm}, 2},
        {{T(-1, Dyb, iMzz, Mzy, Cyf), T(-1, Rxb, Exz, iEzz, Dxb), kNoTerm}, 2},
    },
};

// Compressed rows of an N x N matrix; null pointers stand for the identity.
struct Rows {
  const int32_t* ptr = nullptr;
  const int32_t* col = nullptr;
  const Complex* val = nullptr;
};

Rows rows_of(const ComplexSparseMatrix& m) { return {m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr()}; }
Rows rows_of(const CsrView& v) { return {v.indptr, v.indices, v.data}; }

// A diagonal entry that is exactly zero is not stored; a NaN part counts as
// non-zero.
inline bool is_stored(const Complex& z) { return !(z.real() == 0.0 && z.imag() == 0.0); }

struct Term {
  bool negate;
  Rows x;
  std::array<const Complex*, 3> d;  // unused slots null
  Rows y;
};

struct Entry {
  int32_t col;
  Complex value;
};

// Sums the paths of one block row into a sparse accumulator over the N
// columns of a block.
class RowAccumulator {
 public:
  explicit RowAccumulator(int32_t n) : slot_(static_cast<size_t>(n), -1) { entries_.reserve(64); }

  template <bool kValues>
  void add_term(const Term& t, int32_t r) {
    const bool x_identity = t.x.ptr == nullptr;
    const int32_t x_begin = x_identity ? 0 : t.x.ptr[r];
    const int32_t x_end = x_identity ? 1 : t.x.ptr[r + 1];
    for (int32_t a = x_begin; a < x_end; ++a) {
      const int32_t k = x_identity ? r : t.x.col[a];
      Complex s;
      bool stored = true;
      if constexpr (kValues) s = x_identity ? t.d[0][k] : t.x.val[a] * t.d[0][k];
      stored = is_stored(t.d[0][k]);
      for (int f = 1; f < 3 && stored && t.d[f] != nullptr; ++f) {
        stored = is_stored(t.d[f][k]);
        if constexpr (kValues) s *= t.d[f][k];
      }
      if (!stored) continue;
      if constexpr (kValues) {
        if (t.negate) s = -s;
      }
      if (t.y.ptr == nullptr) {
        touch<kValues>(k, s);
        continue;
      }
      for (int32_t b = t.y.ptr[k]; b < t.y.ptr[k + 1]; ++b) {
        if constexpr (kValues) {
          touch<true>(t.y.col[b], s * t.y.val[b]);
        } else {
          touch<false>(t.y.col[b], s);
        }
      }
    }
  }

  // The accumulated entries in increasing column order.
  const std::vector<Entry>& sorted() {
    if (entries_.size() <= 32) {
      for (size_t i = 1; i < entries_.size(); ++i) {
        const Entry e = entries_[i];
        size_t j = i;
        for (; j > 0 && entries_[j - 1].col > e.col; --j) entries_[j] = entries_[j - 1];
        entries_[j] = e;
      }
    } else {
      std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.col < b.col; });
    }
    return entries_;
  }

  const std::vector<Entry>& entries() const { return entries_; }

  void clear() {
    for (const Entry& e : entries_) slot_[e.col] = -1;
    entries_.clear();
  }

 private:
  template <bool kValues>
  void touch(int32_t c, const Complex& v) {
    int32_t& slot = slot_[c];
    if (slot < 0) {
      slot = static_cast<int32_t>(entries_.size());
      entries_.push_back({c, kValues ? v : Complex()});
    } else if constexpr (kValues) {
      entries_[slot].value += v;
    }
  }

  std::vector<int32_t> slot_;
  std::vector<Entry> entries_;
};

// -i * v as the complex product (re + i im)(0 - i), written out.
inline Complex times_minus_i(const Complex& v) {
  return {v.real() * 0.0 - v.imag() * -1.0, v.imag() * 0.0 - v.real() * 1.0};
}

int assemble(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny, const CsrView& dxf,
             const CsrView& dxb, const CsrView& dyf, const CsrView& dyb, const double* dls_x, const double* dls_y,
             bool pmc_xmin, bool pmc_ymin, bool backward, TensorialMatrices& out, int64_t max_entries) {
  // Colocation matrices and their weighted adjoints; identities without spacings.
  std::array<ComplexSparseMatrix, kFactorCount> own;
  if (dls_x != nullptr && dls_y != nullptr) {
    own[Cxf] = colocation_xf(Nx, Ny, pmc_xmin);
    own[Cxb] = colocation_xb(dls_x, Nx, Ny, pmc_xmin);
    own[Cyf] = colocation_yf(Nx, Ny, pmc_ymin);
    own[Cyb] = colocation_yb(dls_y, Nx, Ny, pmc_ymin);
    std::array<std::vector<double>, 4> w;
    for (int kind = 0; kind < 4; ++kind) w[kind] = area_weights(dls_x, dls_y, Nx, Ny, kind);
    own[Rxb] = reweight_colocation(own[Cxb], w[0], w[2]);
    own[Ryb] = reweight_colocation(own[Cyb], w[1], w[2]);
    own[Rxf] = reweight_colocation(own[Cxf], w[1], w[3]);
    own[Ryf] = reweight_colocation(own[Cyf], w[0], w[3]);
  } else {
    for (Factor f : {Cxf, Cxb, Cyf, Cyb, Rxf, Rxb, Ryf, Ryb}) own[f] = sparse_identity(N);
  }
  out.colocation.cxf = sparse_to_csr(own[Cxf]);
  out.colocation.cxb = sparse_to_csr(own[Cxb]);
  out.colocation.cyf = sparse_to_csr(own[Cyf]);
  out.colocation.cyb = sparse_to_csr(own[Cyb]);

  std::array<Rows, kFactorCount> rows;
  rows[Dxf] = rows_of(dxf);
  rows[Dxb] = rows_of(dxb);
  rows[Dyf] = rows_of(dyf);
  rows[Dyb] = rows_of(dyb);
  for (Factor f : {Cxf, Cxb, Cyf, Cyb, Rxf, Rxb, Ryf, Ryb}) rows[f] = rows_of(own[f]);
  rows[Id] = Rows{};

  // Tensor components in place; the zz ones as reciprocals.
  const size_t n = static_cast<size_t>(N);
  std::vector<Complex> inverse_ezz(n), inverse_mzz(n);
  for (size_t p = 0; p < n; ++p) {
    inverse_ezz[p] = Complex(1.0, 0.0) / eps[8 * n + p];
    inverse_mzz[p] = Complex(1.0, 0.0) / mu[8 * n + p];
  }
  std::array<const Complex*, kComponentCount> component;
  for (int ab = 0; ab < 8; ++ab) {
    component[Exx + ab] = eps + ab * n;
    component[Mxx + ab] = mu + ab * n;
  }
  component[iEzz] = inverse_ezz.data();
  component[iMzz] = inverse_mzz.data();

  std::array<std::array<std::vector<Term>, 4>, 4> blocks;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      const BlockSpec& spec = kBlocks[r][c];
      for (int t = 0; t < spec.count; ++t) {
        const TermSpec& s = spec.terms[t];
        Term term{s.sign < 0, rows[s.x], {nullptr, nullptr, nullptr}, rows[s.y]};
        for (int f = 0; f < 3; ++f) term.d[f] = s.d[f] == kNone ? nullptr : component[s.d[f]];
        blocks[r][c].push_back(term);
      }
    }
  }

  // Unknowns fixed by a PEC wall: the i = 0 points of Ey and Hx (x-min), the
  // j = 0 points of Ex and Hy (y-min).
  const int32_t total = 4 * N;
  const bool pec_x = !pmc_xmin && Nx > 1;
  const bool pec_y = !pmc_ymin && Ny > 1;
  std::vector<int32_t> renumber;
  int32_t kept = total;
  if (pec_x || pec_y) {
    out.keep.assign(static_cast<size_t>(total), true);
    if (pec_x) {
      for (int32_t j = 0; j < Ny; ++j) out.keep[N + j] = out.keep[2 * static_cast<size_t>(N) + j] = false;
    }
    if (pec_y) {
      for (int32_t i = 0; i < Nx; ++i) {
        out.keep[static_cast<size_t>(i) * Ny] = false;
        out.keep[3 * static_cast<size_t>(N) + static_cast<size_t>(i) * Ny] = false;
      }
    }
    renumber.assign(static_cast<size_t>(total), -1);
    kept = 0;
    for (int32_t u = 0; u < total; ++u) {
      if (out.keep[u]) renumber[u] = kept++;
    }
  }
  const bool removing = !renumber.empty();

  RowAccumulator accumulator(N);
  // Pass 1 counts each kept row's kept entries, pass 2 fills them.
  std::vector<int32_t>& indptr = out.matrix.indptr;
  indptr.assign(static_cast<size_t>(kept) + 1, 0);
  int32_t row = 0;
  for (int r = 0; r < 4; ++r) {
    for (int32_t i = 0; i < N; ++i) {
      if (removing && renumber[static_cast<size_t>(r) * N + i] < 0) continue;
      int32_t count = 0;
      for (int c = 0; c < 4; ++c) {
        for (const Term& t : blocks[r][c]) accumulator.add_term<false>(t, i);
        if (removing) {
          for (const Entry& e : accumulator.entries()) count += renumber[static_cast<size_t>(c) * N + e.col] >= 0;
        } else {
          count += static_cast<int32_t>(accumulator.entries().size());
        }
        accumulator.clear();
      }
      indptr[++row] = count;
    }
  }
  int64_t stored = 0;
  for (size_t u = 1; u < indptr.size(); ++u) {
    stored += indptr[u];
    if (stored > max_entries) return tensorial_too_many_entries;
    indptr[u] = static_cast<int32_t>(stored);
  }

  out.matrix.indices.resize(static_cast<size_t>(stored));
  out.matrix.data.resize(static_cast<size_t>(stored));
  int32_t* column_out = out.matrix.indices.data();
  Complex* value_out = out.matrix.data.data();
  for (int r = 0; r < 4; ++r) {
    for (int32_t i = 0; i < N; ++i) {
      if (removing && renumber[static_cast<size_t>(r) * N + i] < 0) continue;
      for (int c = 0; c < 4; ++c) {
        for (const Term& t : blocks[r][c]) accumulator.add_term<true>(t, i);
        const size_t offset = static_cast<size_t>(c) * N;
        for (const Entry& e : accumulator.sorted()) {
          const int32_t column = removing ? renumber[offset + e.col] : static_cast<int32_t>(offset + e.col);
          if (column < 0) continue;
          const Complex v = times_minus_i(e.value);
          *column_out++ = column;
          *value_out++ = backward ? -v : v;
        }
        accumulator.clear();
      }
    }
  }
  return tensorial_ok;
}

}  // namespace

int build_tensorial_matrix(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                           const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                           const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                           TensorialMatrices& out, int64_t max_entries) {
  try {
    return assemble(eps, mu, N, Nx, Ny, dxf, dxb, dyf, dyb, dls_x, dls_y, pmc_xmin, pmc_ymin, backward, out,
                    max_entries);
  } catch (const std::bad_alloc&) {
    return tensorial_out_of_memory;
  } catch (const std::length_error&) {
    return tensorial_out_of_memory;
  }
}

}  // namespace quelvox::modesolver
