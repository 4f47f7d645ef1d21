#include "extension/modesolver/tensorial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>

namespace quelvox::modesolver {

namespace {

// Every term of the operator is one product sign * X . D . Y of a sparse
// matrix X, a diagonal D (a product of tensor components) and a sparse matrix
// Y. The operator is assembled row by row straight from these products: a row
// is the structural union of its terms' paths r -> k -> c (stored zeros kept,
// nothing pruned), so the result equals evaluating the products and sums as
// sparse matrices, without materialising any intermediate matrix. A first
// pass finds each row's pattern, so that the arrays are allocated once at
// their final size; a second one sums the values into them.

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

// Compressed rows of an N x N matrix; `real` when every value has a zero
// imaginary part (the colocation matrices always, the derivatives usually).
struct Rows {
  const int32_t* ptr = nullptr;
  const int32_t* col = nullptr;
  const Complex* val = nullptr;
  bool real = false;
};

bool all_real(const Complex* values, size_t count) {
  return std::all_of(values, values + count, [](const Complex& z) { return z.imag() == 0.0; });
}

Rows rows_of(const ComplexSparseMatrix& m, bool real) {
  return {m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr(), real};
}

Rows rows_of(const CsrView& v, int32_t n) {
  const int32_t first = v.indptr[0], last = v.indptr[n];
  return {v.indptr, v.indices, v.data, all_real(v.data + first, static_cast<size_t>(last - first))};
}

// A diagonal entry that is exactly zero is not stored; a NaN part counts as
// non-zero.
inline bool is_stored(const Complex& z) { return !(z.real() == 0.0 && z.imag() == 0.0); }

// The textbook complex product, with the recovery of infinities that
// std::complex applies when both parts come out NaN: the same result as its
// operator*, without its cost in the inner loops.
[[gnu::cold, gnu::noinline]] Complex multiply_special(const Complex& a, const Complex& b) { return a * b; }

inline Complex multiply(const Complex& a, const Complex& b) {
  const double re = a.real() * b.real() - a.imag() * b.imag();
  const double im = a.real() * b.imag() + a.imag() * b.real();
  if (__builtin_expect(std::isnan(re) && std::isnan(im), 0)) return multiply_special(a, b);
  return {re, im};
}

// One term sign * X . D . Y of a block row (X is its group's), D the product
// of `factors` diagonals.
struct Product {
  int32_t offset;  // first column of the term's block
  bool negate;
  int factors;
  std::array<const Complex*, 3> d;
  Rows y;
  int kind;  // selects the kernel: factors, real X, real Y
};

// The terms of one block row: those with the derivative X, the lone
// diagonals, those with the weighted colocation X, in the order in which each
// block combines them.
struct BlockRow {
  Rows first_x, second_x;
  std::vector<Product> first, diagonals, second;
};

template <bool kReal>
inline Complex multiply_by(const Complex& a, const Complex& b) {
  if constexpr (kReal) {
    return {a.real() * b.real(), a.imag() * b.real()};  // a real factor scales both parts
  } else {
    return multiply(a, b);
  }
}

// Calls visit(column, value) for every path of row r of the term; the value,
// computed left to right as ((x . d0) . d1) . d2 . y, only with kValues.
template <bool kValues, int kFactors, bool kRealX, bool kRealY, typename Visit>
inline void visit_product(const Rows& x, const Product& p, int32_t r, Visit& visit) {
  const int32_t* __restrict x_col = x.col;
  const Complex* __restrict x_val = x.val;
  const Complex *__restrict d0 = p.d[0], *__restrict d1 = p.d[1], *__restrict d2 = p.d[2];
  const int32_t* __restrict y_ptr = p.y.ptr;
  const int32_t* __restrict y_col = p.y.col;
  const Complex* __restrict y_val = p.y.val;
  const bool negate = p.negate;
  const int32_t offset = p.offset;
  for (int32_t a = x.ptr[r], x_end = x.ptr[r + 1]; a < x_end; ++a) {
    const int32_t k = x_col[a];
    // A diagonal factor not stored at k ends the path.
    const Complex f0 = d0[k];
    if (!is_stored(f0)) continue;
    Complex f1, f2;
    if constexpr (kFactors > 1) {
      f1 = d1[k];
      if (!is_stored(f1)) continue;
    }
    if constexpr (kFactors > 2) {
      f2 = d2[k];
      if (!is_stored(f2)) continue;
    }
    Complex s;
    if constexpr (kValues) {
      s = multiply_by<kRealX>(f0, x_val[a]);
      if constexpr (kFactors > 1) s = multiply(s, f1);
      if constexpr (kFactors > 2) s = multiply(s, f2);
      if (negate) s = -s;
    }
    for (int32_t b = y_ptr[k], y_end = y_ptr[k + 1]; b < y_end; ++b) {
      if constexpr (kValues) {
        visit(offset + y_col[b], multiply_by<kRealY>(s, y_val[b]));
      } else {
        visit(offset + y_col[b], s);
      }
    }
  }
}

int product_kind(int factors, bool real_x, bool real_y) { return (factors - 1) * 4 + real_x * 2 + real_y; }

// The paths of row r of every term of the group, term by term.
template <bool kValues, typename Visit>
inline void visit_group(const Rows& x, const std::vector<Product>& products, int32_t r, Visit& visit) {
  for (const Product& p : products) {
    switch (p.kind) {
      case 0: visit_product<kValues, 1, false, false>(x, p, r, visit); break;
      case 1: visit_product<kValues, 1, false, true>(x, p, r, visit); break;
      case 2: visit_product<kValues, 1, true, false>(x, p, r, visit); break;
      case 3: visit_product<kValues, 1, true, true>(x, p, r, visit); break;
      case 4: visit_product<kValues, 2, false, false>(x, p, r, visit); break;
      case 5: visit_product<kValues, 2, false, true>(x, p, r, visit); break;
      case 6: visit_product<kValues, 2, true, false>(x, p, r, visit); break;
      case 7: visit_product<kValues, 2, true, true>(x, p, r, visit); break;
      case 8: visit_product<kValues, 3, false, false>(x, p, r, visit); break;
      case 9: visit_product<kValues, 3, false, true>(x, p, r, visit); break;
      case 10: visit_product<kValues, 3, true, false>(x, p, r, visit); break;
      default: visit_product<kValues, 3, true, true>(x, p, r, visit); break;
    }
  }
}

// The paths of row r of a block row, in the order in which each block
// combines its terms.
template <bool kValues, typename Visit>
inline void visit_row(const BlockRow& row, int32_t r, Visit& visit) {
  visit_group<kValues>(row.first_x, row.first, r, visit);
  for (const Product& p : row.diagonals) {
    const Complex& v = p.d[0][r];
    if (is_stored(v)) visit(p.offset + r, p.negate ? -v : v);
  }
  visit_group<kValues>(row.second_x, row.second, r, visit);
}

// -i * v as the complex product (re + i im)(0 - i), written out.
inline Complex times_minus_i(const Complex& v) {
  return {v.real() * 0.0 - v.imag() * -1.0, v.imag() * 0.0 - v.real() * 1.0};
}

// Sorts columns[0 .. count) (short lists).
void sort_columns(int32_t* columns, int32_t count) {
  if (count > 32) {
    std::sort(columns, columns + count);
    return;
  }
  for (int32_t i = 1; i < count; ++i) {
    const int32_t c = columns[i];
    int32_t j = i;
    for (; j > 0 && columns[j - 1] > c; --j) columns[j] = columns[j - 1];
    columns[j] = c;
  }
}

int assemble(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny, const CsrView& dxf,
             const CsrView& dxb, const CsrView& dyf, const CsrView& dyb, const double* dls_x, const double* dls_y,
             bool pmc_xmin, bool pmc_ymin, bool backward, TensorialMatrices& out, const CsrAllocator& allocate,
             int64_t max_entries) {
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

  std::array<Rows, kFactorCount> rows;
  rows[Dxf] = rows_of(dxf, N);
  rows[Dxb] = rows_of(dxb, N);
  rows[Dyf] = rows_of(dyf, N);
  rows[Dyb] = rows_of(dyb, N);
  for (Factor f : {Cxf, Cxb, Cyf, Cyb, Rxf, Rxb, Ryf, Ryb}) rows[f] = rows_of(own[f], true);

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

  // In every block row the first term of each block has the derivative X, a
  // lone diagonal comes next and the weighted colocation X comes last.
  std::array<BlockRow, 4> block_rows;
  for (int r = 0; r < 4; ++r) {
    BlockRow& row = block_rows[r];
    const Factor first = kBlocks[r][0].terms[0].x;
    for (int c = 0; c < 4; ++c) {
      for (int t = 0; t < kBlocks[r][c].count; ++t) {
        const TermSpec& s = kBlocks[r][c].terms[t];
        Product p{c * N, s.sign < 0, 0, {nullptr, nullptr, nullptr}, rows[s.y], 0};
        for (Component d : s.d) {
          if (d != kNone) p.d[p.factors++] = component[d];
        }
        p.kind = product_kind(p.factors, rows[s.x].real, p.y.real);
        if (s.x == Id) {
          row.diagonals.push_back(p);
        } else if (s.x == first) {
          row.first.push_back(p);
        } else {
          row.second_x = rows[s.x];
          row.second.push_back(p);
        }
      }
    }
    row.first_x = rows[first];
  }

  // Unknowns fixed by a PEC wall: the i = 0 points of Ey and Hx (x-min), the
  // j = 0 points of Ex and Hy (y-min).
  const int32_t total = 4 * N;
  const bool pec_x = !pmc_xmin && Nx > 1;
  const bool pec_y = !pmc_ymin && Ny > 1;
  std::vector<int32_t> renumber(static_cast<size_t>(total));
  for (int32_t u = 0; u < total; ++u) renumber[u] = u;
  int32_t kept = total;
  if (pec_x || pec_y) {
    out.keep.assign(static_cast<size_t>(total), true);
    for (int32_t j = 0; pec_x && j < Ny; ++j) {
      out.keep[static_cast<size_t>(N) + j] = false;
      out.keep[2 * static_cast<size_t>(N) + j] = false;
    }
    for (int32_t i = 0; pec_y && i < Nx; ++i) {
      out.keep[static_cast<size_t>(i) * Ny] = false;
      out.keep[3 * static_cast<size_t>(N) + static_cast<size_t>(i) * Ny] = false;
    }
    kept = 0;
    for (int32_t u = 0; u < total; ++u) renumber[u] = out.keep[u] ? kept++ : -1;
  }

  // Pass 1: the columns of each kept row, in increasing order, as columns of
  // the full operator (those of removed unknowns included: pass 2 sums into
  // them too).
  std::vector<uint8_t> marked(static_cast<size_t>(total), 0);
  std::array<std::vector<int32_t>, 4> found;
  for (auto& list : found) list.resize(n);
  std::array<int32_t, 4> found_count{};
  std::vector<int32_t> pattern;          // all rows' columns
  std::vector<int32_t> pattern_count;    // per kept row
  std::vector<int32_t> indptr(static_cast<size_t>(kept) + 1, 0);
  pattern_count.reserve(static_cast<size_t>(kept));
  {
    uint8_t* mark_of = marked.data();
    std::array<int32_t*, 4> lists{found[0].data(), found[1].data(), found[2].data(), found[3].data()};
    int32_t* counts = found_count.data();
    auto mark = [mark_of, lists, counts, N](int32_t column, const Complex&) {
      if (mark_of[column] == 0) {
        mark_of[column] = 1;
        const int block = (column >= N) + (column >= 2 * N) + (column >= 3 * N);
        lists[block][counts[block]++] = column;
      }
    };
    int64_t stored = 0;
    int32_t row_out = 0;
    for (int r = 0; r < 4; ++r) {
      for (int32_t i = 0; i < N; ++i) {
        if (renumber[static_cast<size_t>(r) * N + i] < 0) continue;
        visit_row<false>(block_rows[r], i, mark);
        const size_t before = pattern.size();
        for (int c = 0; c < 4; ++c) {
          sort_columns(lists[c], counts[c]);
          for (int32_t e = 0; e < counts[c]; ++e) {
            const int32_t column = lists[c][e];
            mark_of[column] = 0;
            pattern.push_back(column);
            stored += renumber[column] >= 0;
          }
          counts[c] = 0;
        }
        if (stored > max_entries) return tensorial_too_many_entries;
        pattern_count.push_back(static_cast<int32_t>(pattern.size() - before));
        indptr[++row_out] = static_cast<int32_t>(stored);
      }
    }
  }
  for (auto& list : found) std::vector<int32_t>().swap(list);
  std::vector<uint8_t>().swap(marked);

  const auto stored = static_cast<size_t>(indptr.back());
  CsrBuffers buffers{};
  if (allocate) {
    if (!allocate(static_cast<size_t>(kept), stored, buffers)) return tensorial_out_of_memory;
  } else {
    out.matrix.indptr.resize(indptr.size());
    out.matrix.indices.resize(stored);
    out.matrix.data.resize(stored);
    buffers = {out.matrix.indptr.data(), out.matrix.indices.data(), out.matrix.data.data()};
  }
  std::copy(indptr.begin(), indptr.end(), buffers.indptr);

  // Pass 2: the values, summed in a dense row of the full operator, then
  // gathered into the kept entries; the dense row is zero between rows.
  {
    std::vector<Complex> dense(static_cast<size_t>(total));
    Complex* sum = dense.data();
    auto add = [sum](int32_t column, const Complex& v) { sum[column] += v; };
    const int32_t* columns = pattern.data();
    int32_t* indices_out = buffers.indices;
    Complex* data_out = buffers.data;
    int32_t row_out = 0;
    for (int r = 0; r < 4; ++r) {
      for (int32_t i = 0; i < N; ++i) {
        if (renumber[static_cast<size_t>(r) * N + i] < 0) continue;
        visit_row<true>(block_rows[r], i, add);
        for (const int32_t* end = columns + pattern_count[row_out++]; columns < end; ++columns) {
          const int32_t column = *columns;
          if (renumber[column] >= 0) {
            const Complex v = times_minus_i(sum[column]);
            *indices_out++ = renumber[column];
            *data_out++ = backward ? -v : v;
          }
          sum[column] = Complex();
        }
      }
    }
  }

  out.colocation.cxf = sparse_to_csr(own[Cxf]);
  out.colocation.cxb = sparse_to_csr(own[Cxb]);
  out.colocation.cyf = sparse_to_csr(own[Cyf]);
  out.colocation.cyb = sparse_to_csr(own[Cyb]);
  return tensorial_ok;
}

}  // namespace

int build_tensorial_matrix(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                           const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                           const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                           TensorialMatrices& out, const CsrAllocator& allocate, int64_t max_entries) {
  try {
    return assemble(eps, mu, N, Nx, Ny, dxf, dxb, dyf, dyb, dls_x, dls_y, pmc_xmin, pmc_ymin, backward, out,
                    allocate, max_entries);
  } catch (const std::bad_alloc&) {
    return tensorial_out_of_memory;
  } catch (const std::length_error&) {
    return tensorial_out_of_memory;
  }
}

}  // namespace quelvox::modesolver
