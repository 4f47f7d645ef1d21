#include "extension/modesolver/tensorial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>

namespace extras::modesolver {

namespace {

// The sixteen blocks A_rc (rows and columns in the unknown order Ex, Ey, Hx,
// Hy) share two factors: the longitudinal fields as functions of the
// unknowns, with Ez at the points and Hz at the cell centres,
//
//   Z = iEzz [ -Ezx Cxb, -Ezy Cyb, -Dyb, Dxb ]      (N x 4N)
//   H = iMzz [ -Dyf, Dxf, -Mzx Cxf, -Mzy Cyf ]      (N x 4N)
//
// and, block row by block row,
//
//   Ex rows:  Dxf Z + Myy (Hy)   + Ryf ( Myz H + Myx Cxf (Hx))
//   Ey rows:  Dyf Z - Mxx (Hx)   + Rxf (-Mxz H - Mxy Cyf (Hy))
//   Hx rows:  Dxb H + Eyy (Ey)   + Ryb ( Eyz Z + Eyx Cxb (Ex))
//   Hy rows:  Dyb H - Exx (Ex)   + Rxb (-Exz Z - Exy Cyb (Ey))
//
// which expands term by term into the block formulas (for example A02 =
// -Dxf iEzz Dyb + Ryf Myx Cxf - Ryf Myz iMzz Mzx Cxf). Z and H are built once;
// each row of the operator is then the structural union of its paths
// r -> k -> column through them: a diagonal factor that is exactly zero at a
// point has no entry there, every other path counts even when its value
// cancels, and nothing is pruned, exactly as evaluating the products and sums
// as sparse matrices would give. The result arrays are allocated once, with
// room for every path (a bound of the entries), filled row by row in a single
// pass and trimmed to the entries written.

// Compressed rows; `real` when every value has a zero imaginary part (the
// colocation matrices always, the derivatives usually).
struct Rows {
  const int32_t* ptr = nullptr;
  const int32_t* col = nullptr;
  const Complex* val = nullptr;
  bool real = false;
};

bool all_real(const Complex* values, size_t count) {
  return std::all_of(values, values + count, [](const Complex& z) { return z.imag() == 0.0; });
}

Rows rows_of(const ComplexSparseMatrix& m) { return {m.outerIndexPtr(), m.innerIndexPtr(), m.valuePtr(), true}; }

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

template <bool kReal>
inline Complex multiply_by(const Complex& a, const Complex& b) {
  if constexpr (kReal) {
    return {a.real() * b.real(), a.imag() * b.real()};  // a real factor scales both parts
  } else {
    return multiply(a, b);
  }
}

// An N x 4N intermediate (Z or H): per row the entries of its four blocks,
// columns of the full operator, neither sorted nor merged.
struct Longitudinal {
  std::vector<size_t> ptr;
  std::vector<int32_t> col;
  std::vector<Complex> val;
  std::vector<uint8_t> block;  // the block column of each entry
};

// One block of a longitudinal row: sign * f0 * f1 (f1 optional) times row k of Y.
struct LongitudinalPart {
  double sign;
  const Complex* f0;
  const Complex* f1;
  Rows y;
  int32_t offset;
};

Longitudinal build_longitudinal(const std::array<LongitudinalPart, 4>& parts, int32_t N) {
  Longitudinal m;
  m.ptr.assign(static_cast<size_t>(N) + 1, 0);
  // Counted first: the rows are filled in one allocation.
  size_t count = 0;
  for (int32_t k = 0; k < N; ++k) {
    for (const LongitudinalPart& p : parts) {
      if (is_stored(p.f0[k]) && (p.f1 == nullptr || is_stored(p.f1[k]))) count += p.y.ptr[k + 1] - p.y.ptr[k];
    }
  }
  m.col.resize(count);
  m.val.resize(count);
  m.block.resize(count);
  size_t e = 0;
  for (int32_t k = 0; k < N; ++k) {
    for (const LongitudinalPart& p : parts) {
      if (!is_stored(p.f0[k]) || (p.f1 != nullptr && !is_stored(p.f1[k]))) continue;
      Complex s = p.f0[k];
      if (p.f1 != nullptr) s = multiply(s, p.f1[k]);
      if (p.sign < 0) s = -s;
      for (int32_t b = p.y.ptr[k]; b < p.y.ptr[k + 1]; ++b) {
        m.col[e] = p.offset + p.y.col[b];
        m.block[e] = static_cast<uint8_t>(&p - parts.data());
        m.val[e++] = p.y.real ? multiply_by<true>(s, p.y.val[b]) : multiply(s, p.y.val[b]);
      }
    }
    m.ptr[k + 1] = e;
  }
  return m;
}

// The terms of one block row:
//   first_x . M  +  sign_d * D  +  second_x . (sign_w * W . M2 + sign_e * E . Y)
// with M, M2 longitudinal, D, W, E tensor components and Y a colocation matrix.
struct BlockRow {
  Rows first_x;
  const Longitudinal* first;
  double diagonal_sign;
  const Complex* diagonal;
  int diagonal_block;
  int32_t diagonal_offset;
  Rows second_x;
  double weight_sign;
  const Complex* weight;
  const Longitudinal* second;
  double extra_sign;
  const Complex* extra;
  Rows extra_y;
  int extra_block;
  int32_t extra_offset;
};

// Calls visit(block, column, value) for every path of row r of X . M.
template <bool kRealX, typename Visit>
inline void visit_longitudinal(const Rows& x, int32_t r, const Longitudinal& m, const Complex* weight,
                               double weight_sign, Visit& visit) {
  const size_t* __restrict ptr = m.ptr.data();
  const int32_t* __restrict col = m.col.data();
  const Complex* __restrict val = m.val.data();
  const uint8_t* __restrict block = m.block.data();
  for (int32_t a = x.ptr[r], end = x.ptr[r + 1]; a < end; ++a) {
    const int32_t k = x.col[a];
    Complex s = x.val[a];
    if (weight != nullptr) {
      if (!is_stored(weight[k])) continue;
      s = multiply_by<kRealX>(weight[k], s);
      if (weight_sign < 0) s = -s;
    }
    if (weight != nullptr || !kRealX) {
      for (size_t e = ptr[k]; e < ptr[k + 1]; ++e) visit(block[e], col[e], multiply(s, val[e]));
    } else {
      const double t = s.real();
      for (size_t e = ptr[k]; e < ptr[k + 1]; ++e) {
        visit(block[e], col[e], Complex(val[e].real() * t, val[e].imag() * t));
      }
    }
  }
}

// Row r of X . (sign * E . Y): the colocation coupling of the second group.
template <typename Visit>
inline void visit_extra(const Rows& x, int32_t r, const BlockRow& row, Visit& visit) {
  for (int32_t a = x.ptr[r], end = x.ptr[r + 1]; a < end; ++a) {
    const int32_t k = x.col[a];
    if (!is_stored(row.extra[k])) continue;
    Complex s = multiply_by<true>(row.extra[k], x.val[a]);
    if (row.extra_sign < 0) s = -s;
    for (int32_t b = row.extra_y.ptr[k]; b < row.extra_y.ptr[k + 1]; ++b) {
      visit(row.extra_block, row.extra_offset + row.extra_y.col[b], multiply_by<true>(s, row.extra_y.val[b]));
    }
  }
}

// Every path of row r of a block row, in the order in which each block sums
// its terms.
template <typename Visit>
inline void visit_row(const BlockRow& row, int32_t r, Visit& visit) {
  if (row.first_x.real) {
    visit_longitudinal<true>(row.first_x, r, *row.first, nullptr, 1.0, visit);
  } else {
    visit_longitudinal<false>(row.first_x, r, *row.first, nullptr, 1.0, visit);
  }
  if (is_stored(row.diagonal[r])) {
    visit(row.diagonal_block, row.diagonal_offset + r, row.diagonal_sign < 0 ? -row.diagonal[r] : row.diagonal[r]);
  }
  visit_longitudinal<true>(row.second_x, r, *row.second, row.weight, row.weight_sign, visit);
  visit_extra(row.second_x, r, row, visit);
}

// The number of paths of row r of a block row.
void count_paths(const BlockRow& row, int32_t r, size_t& count) {
  const auto rows_of_x = [r, &count](const Rows& x, const Complex* weight, auto row_length) {
    for (int32_t a = x.ptr[r]; a < x.ptr[r + 1]; ++a) {
      const int32_t k = x.col[a];
      if (weight == nullptr || is_stored(weight[k])) count += row_length(k);
    }
  };
  const auto length_of = [](const Longitudinal& m) { return [&m](int32_t k) { return m.ptr[k + 1] - m.ptr[k]; }; };
  rows_of_x(row.first_x, nullptr, length_of(*row.first));
  count += is_stored(row.diagonal[r]);
  rows_of_x(row.second_x, row.weight, length_of(*row.second));
  rows_of_x(row.second_x, row.extra,
            [&row](int32_t k) { return static_cast<size_t>(row.extra_y.ptr[k + 1] - row.extra_y.ptr[k]); });
}

// The operator's arrays in out.matrix, when the caller provides no storage.
class VectorStorage : public CsrStorage {
 public:
  explicit VectorStorage(CsrArrays& csr) : csr_(csr) {}
  bool allocate(size_t rows, size_t capacity, CsrBuffers& buffers) override {
    csr_.indptr.resize(rows + 1);
    csr_.indices.resize(capacity);
    csr_.data.resize(capacity);
    buffers = {csr_.indptr.data(), csr_.indices.data(), csr_.data.data()};
    return true;
  }
  bool shrink(size_t stored) override {
    csr_.indices.resize(stored);
    csr_.data.resize(stored);
    return true;
  }

 private:
  CsrArrays& csr_;
};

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

int assemble_operator(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                      const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                      const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                      TensorialMatrices& out, CsrStorage* external, int64_t max_entries, ComplexSparseMatrix& cxf,
                      ComplexSparseMatrix& cxb, ComplexSparseMatrix& cyf, ComplexSparseMatrix& cyb) {
  // Colocation matrices (the caller's) and their weighted adjoints;
  // identities without spacings.
  ComplexSparseMatrix rxf, rxb, ryf, ryb;
  if (dls_x != nullptr && dls_y != nullptr) {
    cxf = colocation_xf(Nx, Ny, pmc_xmin);
    cxb = colocation_xb(dls_x, Nx, Ny, pmc_xmin);
    cyf = colocation_yf(Nx, Ny, pmc_ymin);
    cyb = colocation_yb(dls_y, Nx, Ny, pmc_ymin);
    std::array<std::vector<double>, 4> w;
    for (int kind = 0; kind < 4; ++kind) w[kind] = area_weights(dls_x, dls_y, Nx, Ny, kind);
    rxb = reweight_colocation(cxb, w[0], w[2]);
    ryb = reweight_colocation(cyb, w[1], w[2]);
    rxf = reweight_colocation(cxf, w[1], w[3]);
    ryf = reweight_colocation(cyf, w[0], w[3]);
  } else {
    for (ComplexSparseMatrix* m : {&cxf, &cxb, &cyf, &cyb, &rxf, &rxb, &ryf, &ryb}) *m = sparse_identity(N);
  }
  const Rows Dxf = rows_of(dxf, N), Dxb = rows_of(dxb, N), Dyf = rows_of(dyf, N), Dyb = rows_of(dyb, N);
  const Rows Cxf = rows_of(cxf), Cxb = rows_of(cxb), Cyf = rows_of(cyf), Cyb = rows_of(cyb);
  const Rows Rxf = rows_of(rxf), Rxb = rows_of(rxb), Ryf = rows_of(ryf), Ryb = rows_of(ryb);

  // Tensor components in place; the zz ones as reciprocals.
  const size_t n = static_cast<size_t>(N);
  const auto E = [eps, n](int a, int b) { return eps + (3 * a + b) * n; };
  const auto M = [mu, n](int a, int b) { return mu + (3 * a + b) * n; };
  std::vector<Complex> inverse_ezz(n), inverse_mzz(n);
  for (size_t p = 0; p < n; ++p) {
    inverse_ezz[p] = Complex(1.0, 0.0) / E(2, 2)[p];
    inverse_mzz[p] = Complex(1.0, 0.0) / M(2, 2)[p];
  }
  const Complex* iEzz = inverse_ezz.data();
  const Complex* iMzz = inverse_mzz.data();
  enum { x, y, z };

  const Longitudinal Z = build_longitudinal(
      {{{-1, iEzz, E(z, x), Cxb, 0}, {-1, iEzz, E(z, y), Cyb, N}, {-1, iEzz, nullptr, Dyb, 2 * N},
        {1, iEzz, nullptr, Dxb, 3 * N}}},
      N);
  const Longitudinal H = build_longitudinal(
      {{{-1, iMzz, nullptr, Dyf, 0}, {1, iMzz, nullptr, Dxf, N}, {-1, iMzz, M(z, x), Cxf, 2 * N},
        {-1, iMzz, M(z, y), Cyf, 3 * N}}},
      N);
  const std::array<BlockRow, 4> block_rows = {{
      {Dxf, &Z, 1, M(y, y), 3, 3 * N, Ryf, 1, M(y, z), &H, 1, M(y, x), Cxf, 2, 2 * N},
      {Dyf, &Z, -1, M(x, x), 2, 2 * N, Rxf, -1, M(x, z), &H, -1, M(x, y), Cyf, 3, 3 * N},
      {Dxb, &H, 1, E(y, y), 1, N, Ryb, 1, E(y, z), &Z, 1, E(y, x), Cxb, 0, 0},
      {Dyb, &H, -1, E(x, x), 0, 0, Rxb, -1, E(x, z), &Z, -1, E(x, y), Cyb, 1, N},
  }};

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

  // Room for each kept row's paths, an upper bound of its entries; only the
  // entries written are ever touched.
  size_t capacity = 0;
  for (int r = 0; r < 4; ++r) {
    for (int32_t i = 0; i < N; ++i) {
      if (renumber[static_cast<size_t>(r) * N + i] >= 0) count_paths(block_rows[r], i, capacity);
    }
  }
  capacity = std::min<size_t>(capacity, static_cast<size_t>(max_entries));
  VectorStorage own_storage(out.matrix);
  CsrStorage& storage = external != nullptr ? *external : own_storage;
  CsrBuffers buffers{};
  if (!storage.allocate(static_cast<size_t>(kept), capacity, buffers)) return tensorial_out_of_memory;

  // One pass: each row's paths summed in a dense row of the full operator
  // (those into removed unknowns too), its columns collected per block, then
  // the kept entries written in increasing column order. The dense row and
  // the marks are clear between rows.
  std::vector<Complex> dense(static_cast<size_t>(total));
  std::vector<uint8_t> marked(static_cast<size_t>(total), 0);
  std::array<std::vector<int32_t>, 4> found;
  for (auto& list : found) list.resize(n + 1);  // room for the write past a full list
  Complex* sum = dense.data();
  uint8_t* mark_of = marked.data();
  int32_t* lists[4] = {found[0].data(), found[1].data(), found[2].data(), found[3].data()};
  int64_t counts[4] = {0, 0, 0, 0};  // not int32: list stores cannot alias them
  // Branch-free: the column is always written at the end of its list, which
  // grows only when the column is new.
  auto add = [sum, mark_of, &lists, &counts](int block, int32_t column, const Complex& v) {
    const int64_t fresh = mark_of[column] ^ 1;
    mark_of[column] = 1;
    lists[block][counts[block]] = column;
    counts[block] += fresh;
    sum[column] += v;
  };
  size_t stored = 0;
  int32_t row_out = 0;
  buffers.indptr[0] = 0;
  for (int r = 0; r < 4; ++r) {
    for (int32_t i = 0; i < N; ++i) {
      if (renumber[static_cast<size_t>(r) * N + i] < 0) continue;
      visit_row(block_rows[r], i, add);
      for (int c = 0; c < 4; ++c) {
        sort_columns(lists[c], static_cast<int32_t>(counts[c]));
        for (int64_t e = 0; e < counts[c]; ++e) {
          const int32_t column = lists[c][e];
          if (renumber[column] >= 0) {
            // Only the stored-entry limit can cut the room short.
            if (stored == capacity) return tensorial_too_many_entries;
            const Complex v = times_minus_i(sum[column]);
            buffers.indices[stored] = renumber[column];
            buffers.data[stored++] = backward ? -v : v;
          }
          sum[column] = Complex();
          mark_of[column] = 0;
        }
        counts[c] = 0;
      }
      buffers.indptr[++row_out] = static_cast<int32_t>(stored);
    }
  }
  return storage.shrink(stored) ? tensorial_ok : tensorial_out_of_memory;
}

int assemble(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny, const CsrView& dxf,
             const CsrView& dxb, const CsrView& dyf, const CsrView& dyb, const double* dls_x, const double* dls_y,
             bool pmc_xmin, bool pmc_ymin, bool backward, TensorialMatrices& out, CsrStorage* external,
             int64_t max_entries) {
  // The colocation matrices are exported once everything else is released.
  ComplexSparseMatrix cxf, cxb, cyf, cyb;
  if (const int status = assemble_operator(eps, mu, N, Nx, Ny, dxf, dxb, dyf, dyb, dls_x, dls_y, pmc_xmin,
                                           pmc_ymin, backward, out, external, max_entries, cxf, cxb, cyf, cyb);
      status != tensorial_ok) {
    return status;
  }
  out.colocation.cxf = sparse_to_csr(cxf);
  out.colocation.cxb = sparse_to_csr(cxb);
  out.colocation.cyf = sparse_to_csr(cyf);
  out.colocation.cyb = sparse_to_csr(cyb);
  return tensorial_ok;
}

}  // namespace

int build_tensorial_matrix(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                           const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                           const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                           TensorialMatrices& out, CsrStorage* storage, int64_t max_entries) {
  try {
    return assemble(eps, mu, N, Nx, Ny, dxf, dxb, dyf, dyb, dls_x, dls_y, pmc_xmin, pmc_ymin, backward, out,
                    storage, max_entries);
  } catch (const std::bad_alloc&) {
    return tensorial_out_of_memory;
  } catch (const std::length_error&) {
    return tensorial_out_of_memory;
  }
}

}  // namespace extras::modesolver
