#include "extension/modesolver/tensorial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <stdexcept>
#include <type_traits>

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

// The unknowns, in their order in the operator: the block columns.
enum Unknown { kEx, kEy, kHx, kHy };

// The terms of one block row:
//   first_x . M  +  sign_d * D  +  second_x . (sign_w * W . M2 + sign_e * E . Y)
// with M, M2 longitudinal, D, W, E tensor components and Y a colocation
// matrix. Built with Terms, term by term in the order of its formula.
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

// Builds a block row (N points per block) with one named step per term.
struct Terms {
  int32_t N;
  BlockRow row{};

  // x . M
  Terms& first(const Rows& x, const Longitudinal& m) {
    row.first_x = x;
    row.first = &m;
    return *this;
  }
  // + sign D, on the diagonal of the block of unknown u
  Terms& diagonal(double sign, const Complex* d, Unknown u) {
    row.diagonal_sign = sign;
    row.diagonal = d;
    row.diagonal_block = u;
    row.diagonal_offset = u * N;
    return *this;
  }
  // + x . (sign W . M2 ...
  Terms& weighted(const Rows& x, double sign, const Complex* w, const Longitudinal& m) {
    row.second_x = x;
    row.weight_sign = sign;
    row.weight = w;
    row.second = &m;
    return *this;
  }
  // ... + sign E . Y), Y into the block of unknown u
  Terms& coupled(double sign, const Complex* e, const Rows& y, Unknown u) {
    row.extra_sign = sign;
    row.extra = e;
    row.extra_y = y;
    row.extra_block = u;
    row.extra_offset = u * N;
    return *this;
  }
  operator BlockRow() const { return row; }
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

// The unknowns fixed by a PEC wall: the i = 0 points of Ey and Hx (x-min),
// the j = 0 points of Ex and Hy (y-min); `keep` stays empty without a wall.
void fixed_unknowns(int32_t N, int32_t Nx, int32_t Ny, bool pec_x, bool pec_y, std::vector<bool>& keep) {
  if (!pec_x && !pec_y) return;
  keep.assign(4 * static_cast<size_t>(N), true);
  for (int32_t j = 0; pec_x && j < Ny; ++j) {
    keep[static_cast<size_t>(N) + j] = false;
    keep[2 * static_cast<size_t>(N) + j] = false;
  }
  for (int32_t i = 0; pec_y && i < Nx; ++i) {
    keep[static_cast<size_t>(i) * Ny] = false;
    keep[3 * static_cast<size_t>(N) + static_cast<size_t>(i) * Ny] = false;
  }
}

// Any derivative matrices: the rows are summed in a dense row of the operator.
int assemble_general(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                     const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                     const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                     TensorialMatrices& out, CsrStorage* external, int64_t max_entries) {
  // Colocation matrices and their weighted adjoints; identities without
  // spacings.
  ComplexSparseMatrix cxf, cxb, cyf, cyb, rxf, rxb, ryf, ryb;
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

  // Parts {sign, f0, f1, Y, column offset}:
  //   Z = iEzz [ -Ezx Cxb, -Ezy Cyb, -Dyb, Dxb ],  H = iMzz [ -Dyf, Dxf, -Mzx Cxf, -Mzy Cyf ]
  const Longitudinal Z = build_longitudinal(
      {{{-1, iEzz, E(z, x), Cxb, 0}, {-1, iEzz, E(z, y), Cyb, N}, {-1, iEzz, nullptr, Dyb, 2 * N},
        {1, iEzz, nullptr, Dxb, 3 * N}}},
      N);
  const Longitudinal H = build_longitudinal(
      {{{-1, iMzz, nullptr, Dyf, 0}, {1, iMzz, nullptr, Dxf, N}, {-1, iMzz, M(z, x), Cxf, 2 * N},
        {-1, iMzz, M(z, y), Cyf, 3 * N}}},
      N);
  // Ex rows:  Dxf Z + Myy (Hy)   + Ryf ( Myz H + Myx Cxf (Hx))
  // Ey rows:  Dyf Z - Mxx (Hx)   + Rxf (-Mxz H - Mxy Cyf (Hy))
  // Hx rows:  Dxb H + Eyy (Ey)   + Ryb ( Eyz Z + Eyx Cxb (Ex))
  // Hy rows:  Dyb H - Exx (Ex)   + Rxb (-Exz Z - Exy Cyb (Ey))
  const std::array<BlockRow, 4> block_rows = {
      Terms{N}.first(Dxf, Z).diagonal(+1, M(y, y), kHy).weighted(Ryf, +1, M(y, z), H).coupled(+1, M(y, x), Cxf, kHx),
      Terms{N}.first(Dyf, Z).diagonal(-1, M(x, x), kHx).weighted(Rxf, -1, M(x, z), H).coupled(-1, M(x, y), Cyf, kHy),
      Terms{N}.first(Dxb, H).diagonal(+1, E(y, y), kEy).weighted(Ryb, +1, E(y, z), Z).coupled(+1, E(y, x), Cxb, kEx),
      Terms{N}.first(Dyb, H).diagonal(-1, E(x, x), kEx).weighted(Rxb, -1, E(x, z), Z).coupled(-1, E(x, y), Cyb, kEy),
  };

  const int32_t total = 4 * N;
  const bool pec_x = !pmc_xmin && Nx > 1;
  const bool pec_y = !pmc_ymin && Ny > 1;
  std::vector<int32_t> renumber(static_cast<size_t>(total));
  for (int32_t u = 0; u < total; ++u) renumber[u] = u;
  int32_t kept = total;
  fixed_unknowns(N, Nx, Ny, pec_x, pec_y, out.keep);
  if (pec_x || pec_y) {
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

// Finite-difference derivatives couple each grid point only to its eight
// neighbours. Then every path of an operator row ends within two steps of the
// row's point along each axis, and the row is summed in a window of 5 x 5
// slots per block instead of a dense row of the operator: slot
// kCentre + 5 dx + dy of a block's lane holds the column of point
// (i + dx, j + dy), so the slots run in increasing column order and the
// columns need no sorting. Z and H are not stored: each of their rows is
// formed where it is used, from the same factors in the same order, so every
// path has the value and the place in its column's sum that it has above.
// A first pass counts the entries with the same walk (patterns only), so the
// result arrays are allocated at their final size.
namespace stencil {

constexpr int kLane = 32;   // slots per block of a row (25 used)
constexpr int kCentre = 12; // the slot of the row's own point

constexpr int step(int dx, int dy) { return 5 * dx + dy; }

// One entry of a factor's row: its step from the row's point (plus its
// block's lane in rows of Z and H) and its value.
struct Term {
  int32_t slot;
  Complex value;
};

// A caller's derivative matrix with the step of each entry.
struct Derivative {
  const int32_t* ptr = nullptr;
  const Complex* val = nullptr;
  const int8_t* steps = nullptr;
  bool real = false;
};

// The steps of a derivative's entries; false when an entry leaves the eight
// neighbours of its row's point.
bool derivative_steps(const CsrView& d, int32_t Nx, int32_t Ny, std::vector<int8_t>& steps) {
  steps.assign(static_cast<size_t>(d.indptr[static_cast<size_t>(Nx) * Ny]), 0);
  int32_t k = 0;
  for (int32_t i = 0; i < Nx; ++i) {
    for (int32_t j = 0; j < Ny; ++j, ++k) {
      for (int32_t e = d.indptr[k]; e < d.indptr[k + 1]; ++e) {
        const int64_t offset = static_cast<int64_t>(d.indices[e]) - k;
        bool found = false;
        // The column's point is unique, so at most one dx fits.
        for (int dx = -1; dx <= 1 && !found; ++dx) {
          const int64_t dy = offset - static_cast<int64_t>(dx) * Ny;
          if (dy >= -1 && dy <= 1 && j + dy >= 0 && j + dy < Ny) {
            steps[e] = static_cast<int8_t>(step(dx, static_cast<int>(dy)));
            found = true;
          }
        }
        if (!found) return false;
      }
    }
  }
  return true;
}

// The colocation matrices C and their weighted adjoints R, row by row, with
// the entries, values and order of colocation_xf .. colocation_yb and
// reweight_colocation.
enum Which { kCxf, kCxb, kCyf, kCyb, kRxf, kRxb, kRyf, kRyb };

class Colocations {
 public:
  Colocations(const double* dls_x, const double* dls_y, int32_t Nx, int32_t Ny, bool pmc_xmin, bool pmc_ymin)
      : spaced_(dls_x != nullptr && dls_y != nullptr) {
    if (!spaced_) return;
    x_ = axis(dls_x, Nx, pmc_xmin);
    y_ = axis(dls_y, Ny, pmc_ymin);
  }

  // Row (i, j), at most two entries (their values with kValues); returns
  // their count.
  template <Which kWhich, bool kValues = true>
  int row(int32_t i, int32_t j, Term* out) const {
    if (!spaced_) {
      out[0] = {0, Complex(1.0, 0.0)};
      return 1;
    }
    constexpr bool along_x = kWhich == kCxf || kWhich == kCxb || kWhich == kRxf || kWhich == kRxb;
    constexpr bool forward = kWhich == kCxf || kWhich == kCyf || kWhich == kRxf || kWhich == kRyf;
    constexpr bool adjoint = kWhich >= kRxf;
    constexpr int s = along_x ? step(1, 0) : step(0, 1);
    const Axis& a = along_x ? x_ : y_;
    const int32_t q = along_x ? i : j;
    // C's values along the axis, then R's entries from C's columns.
    int count = 0;
    double values[2];
    int steps[2];
    if (a.count == 1) {
      steps[count] = 0;
      values[count++] = 1.0;
    } else if (forward && !adjoint) {
      if (q > 0 || a.pmc) steps[count] = 0, values[count++] = 0.5;
      if (q < a.count - 1) steps[count] = s, values[count++] = 0.5;
    } else if (!forward && !adjoint) {
      if (!(q == 0 && a.pmc)) {
        if (q > 0 && a.back[q] != 0.0) steps[count] = -s, values[count++] = a.back[q];
        if (a.diag[q] != 0.0) steps[count] = 0, values[count++] = a.diag[q];
      }
    } else if (forward) {  // R of a forward C: the entries of column (i, j) of C
      if (q > 0) steps[count] = -s, values[count++] = 0.5;
      if (q > 0 || a.pmc) steps[count] = 0, values[count++] = 0.5;
    } else {
      if (!(q == 0 && a.pmc) && a.diag[q] != 0.0) steps[count] = 0, values[count++] = a.diag[q];
      if (q < a.count - 1 && a.back[q + 1] != 0.0) steps[count] = s, values[count++] = a.back[q + 1];
    }
    if constexpr (!kValues) {
      for (int e = 0; e < count; ++e) out[e].slot = steps[e];
    } else if constexpr (!adjoint) {
      for (int e = 0; e < count; ++e) out[e] = {steps[e], Complex(values[e], 0.0)};
    } else {
      // diag(1/w_a) C^T diag(w_b), with the weight kinds of each R.
      constexpr int wa = kWhich == kRxb ? primal_x_dual_y
                         : kWhich == kRyb ? dual_x_primal_y
                         : kWhich == kRxf ? dual_x_primal_y
                                          : primal_x_dual_y;
      constexpr int wb = (kWhich == kRxb || kWhich == kRyb) ? dual_x_dual_y : primal_x_primal_y;
      const double scale = 1.0 / weight<wa>(i, j);
      for (int e = 0; e < count; ++e) {
        const int32_t ci = i + (along_x ? steps[e] / s : 0), cj = j + (along_x ? 0 : steps[e]);
        out[e] = {steps[e], Complex(scale * values[e] * weight<wb>(ci, cj), 0.0)};
      }
    }
    return count;
  }

 private:
  struct Axis {
    int32_t count = 0;
    bool pmc = false;
    const double* dl = nullptr;
    std::vector<double> dual, diag, back;
  };

  static Axis axis(const double* dl, int32_t count, bool pmc) {
    Axis a;
    a.count = count;
    a.pmc = pmc;
    a.dl = dl;
    a.dual = dual_spacing(dl, count);
    a.diag.assign(static_cast<size_t>(count), 0.0);
    a.back.assign(static_cast<size_t>(count), 0.0);
    if (count > 0) a.diag[0] = 1.0;
    for (int32_t q = 1; q < count; ++q) {
      const double s = dl[q] + dl[q - 1];
      a.diag[q] = dl[q - 1] / s;
      a.back[q] = dl[q] / s;
    }
    return a;
  }

  // area_weights at (i, j).
  template <int kKind>
  double weight(int32_t i, int32_t j) const {
    if constexpr (kKind == primal_x_dual_y) return y_.dual[j] * x_.dl[i];
    if constexpr (kKind == dual_x_primal_y) return y_.dl[j] * x_.dual[i];
    if constexpr (kKind == dual_x_dual_y) return y_.dual[j] * x_.dual[i];
    if constexpr (kKind == primal_x_primal_y) return y_.dl[j] * x_.dl[i];
  }

  bool spaced_;
  Axis x_, y_;
};

struct Context {
  int32_t Nx, Ny, N;
  Derivative dxf, dxb, dyf, dyb;
  Colocations colocations;
  const Complex* iEzz;
  const Complex* iMzz;
  const Complex* eps;
  const Complex* mu;

  const Complex* E(int a, int b) const { return eps + (3 * a + b) * static_cast<size_t>(N); }
  const Complex* M(int a, int b) const { return mu + (3 * a + b) * static_cast<size_t>(N); }
};

// The rows of Z or H within a row of points of the one being assembled
// (every row that its paths pass through), each formed once.
class Ring {
 public:
  // `width`: room for the longest row, two colocation entries in each of two
  // blocks and the longest rows of two derivatives.
  Ring(int32_t Ny, size_t width) : width_(width) {
    size_t size = 1;
    while (size < 2 * static_cast<size_t>(Ny) + 3) size *= 2;
    mask_ = size - 1;
    terms_.resize(size * width);
    ends_.resize(size);
    slots_.resize(size);
  }
  Term* begin(int32_t k) { return terms_.data() + (static_cast<size_t>(k) & mask_) * width_; }
  const Term* begin(int32_t k) const { return terms_.data() + (static_cast<size_t>(k) & mask_) * width_; }
  const Term* end(int32_t k) const { return ends_[static_cast<size_t>(k) & mask_]; }
  // The row's slots, each moved to kCentre + its step, so that a factor's
  // step moves them into place.
  unsigned __int128 slots(int32_t k) const { return slots_[static_cast<size_t>(k) & mask_]; }

  // Row k, formed at begin(k) up to `end`.
  void formed(int32_t k, const Term* end) {
    const size_t at = static_cast<size_t>(k) & mask_;
    ends_[at] = end;
    unsigned __int128 slots = 0;
    for (const Term* e = begin(k); e != end; ++e) slots |= static_cast<unsigned __int128>(1) << (kCentre + e->slot);
    slots_[at] = slots;
  }

 private:
  size_t width_, mask_;
  std::vector<Term> terms_;
  std::vector<const Term*> ends_;
  std::vector<unsigned __int128> slots_;
};

// dx and dy of a factor's step.
inline int step_x(int s) { return s <= -4 ? -1 : (s >= 4 ? 1 : 0); }
inline int step_y(int s) { return s - 5 * step_x(s); }

// Appends sign * f0 * f1 (f1 optional) times row k of a colocation matrix or
// a derivative, in `lane`, as build_longitudinal does.
template <bool kValues>
inline Term* scaled_part(Complex s, int lane, const Term* y, int count, Term* out) {
  for (int e = 0; e < count; ++e) {
    out->slot = lane * kLane + y[e].slot;
    if constexpr (kValues) out->value = multiply_by<true>(s, y[e].value);
    ++out;
  }
  return out;
}

template <bool kValues>
inline Term* derivative_part(Complex s, int lane, const Derivative& d, int32_t k, Term* out) {
  for (int32_t e = d.ptr[k]; e < d.ptr[k + 1]; ++e) {
    out->slot = lane * kLane + d.steps[e];
    if constexpr (kValues) out->value = d.real ? multiply_by<true>(s, d.val[e]) : multiply(s, d.val[e]);
    ++out;
  }
  return out;
}

// Row k = (ki, kj) of Z (kZ) or H into out; returns the end.
//   Z = iEzz [ -Ezx Cxb, -Ezy Cyb, -Dyb, Dxb ],  H = iMzz [ -Dyf, Dxf, -Mzx Cxf, -Mzy Cyf ]
template <bool kZ, bool kValues>
Term* longitudinal_row(const Context& c, int32_t k, int32_t ki, int32_t kj, Term* out) {
  const Complex f0 = kZ ? c.iEzz[k] : c.iMzz[k];
  if (!is_stored(f0)) return out;
  Term y[2];
  // The two colocation parts, each with its tensor factor.
  const auto colocation_part = [&](const Complex* factor, int lane, auto which) {
    if (!is_stored(factor[k])) return;
    Complex s;
    if constexpr (kValues) s = -multiply(f0, factor[k]);
    const int count = c.colocations.template row<decltype(which)::value, kValues>(ki, kj, y);
    out = scaled_part<kValues>(s, lane, y, count, out);
  };
  if constexpr (kZ) {
    colocation_part(c.E(2, 0), 0, std::integral_constant<Which, kCxb>());
    colocation_part(c.E(2, 1), 1, std::integral_constant<Which, kCyb>());
    out = derivative_part<kValues>(-f0, 2, c.dyb, k, out);
    out = derivative_part<kValues>(f0, 3, c.dxb, k, out);
  } else {
    out = derivative_part<kValues>(-f0, 0, c.dyf, k, out);
    out = derivative_part<kValues>(f0, 1, c.dxf, k, out);
    colocation_part(c.M(2, 0), 2, std::integral_constant<Which, kCxf>());
    colocation_part(c.M(2, 1), 3, std::integral_constant<Which, kCyf>());
  }
  return out;
}

// The slots of a row as a bit set, a lane of 32 bits per block.
using Slots = unsigned __int128;

inline Slots slot_bit(int slot) { return Slots{1} << slot; }

// The slots of a row of Z or H moved by a factor's step.
inline Slots moved(Slots slots, int step) { return step >= 0 ? slots << step : slots >> -step; }

// A row's slots, and with values its sums (clear between rows).
struct RowSums {
  Slots slots = 0;
  Complex sum[4 * kLane];
};

// The terms of block row kRow, as in block_rows of the general path:
//   x . first  +  sign D (diagonal lane)  +  R . (sign W . second + sign E . C (extra lane))
// The four rows, whose parts the tables below list in this order:
//   Ex rows:  Dxf Z + Myy (Hy)   + Ryf ( Myz H + Myx Cxf (Hx))
//   Ey rows:  Dyf Z - Mxx (Hx)   + Rxf (-Mxz H - Mxy Cyf (Hy))
//   Hx rows:  Dxb H + Eyy (Ey)   + Ryb ( Eyz Z + Eyx Cxb (Ex))
//   Hy rows:  Dyb H - Exx (Ex)   + Rxb (-Exz Z - Exy Cyb (Ey))
template <int kRow>
struct Form {
  static constexpr bool kFirstIsZ = kRow == kEx || kRow == kEy;
  static constexpr double kSign = kRow == kEx || kRow == kHx ? 1.0 : -1.0;
  static constexpr int kDiagonalLane = std::array<int, 4>{kHy, kHx, kEy, kEx}[kRow];
  static constexpr Which kSecond = std::array<Which, 4>{kRyf, kRxf, kRyb, kRxb}[kRow];
  static constexpr Which kExtra = std::array<Which, 4>{kCxf, kCyf, kCxb, kCyb}[kRow];
  static constexpr int kExtraLane = std::array<int, 4>{kHx, kHy, kEx, kEy}[kRow];
  static const Derivative& x(const Context& c) {
    return *std::array<const Derivative*, 4>{&c.dxf, &c.dyf, &c.dxb, &c.dyb}[kRow];
  }
  // D = T_aa, W = T_az, E = T_ab with T = mu in the E rows, eps in the H
  // rows, a = y in the Ex and Hx rows, x in the others, b the other one.
  static constexpr int kA = kRow == kEx || kRow == kHx ? 1 : 0;
  static const Complex* tensor(const Context& c, int a, int b) { return kFirstIsZ ? c.M(a, b) : c.E(a, b); }
  static const Complex* diagonal(const Context& c) { return tensor(c, kA, kA); }
  static const Complex* weight(const Context& c) { return tensor(c, kA, 2); }
  static const Complex* extra(const Context& c) { return tensor(c, kA, 1 - kA); }
};

// Every path of row (i, j) of block row kRow, in the order in which the
// general path sums them.
template <int kRow, bool kValues>
void visit_row(const Context& c, const Ring& z, const Ring& h, int32_t i, int32_t j, int32_t p, RowSums& row) {
  using F = Form<kRow>;
  const Derivative& x = F::x(c);
  const Complex* diagonal = F::diagonal(c);
  const Complex* weight = F::weight(c);
  const Complex* extra = F::extra(c);
  const Ring& first = F::kFirstIsZ ? z : h;
  const Ring& second = F::kFirstIsZ ? h : z;
  Complex* const sum = row.sum;
  Slots slots = 0;

  for (int32_t a = x.ptr[p]; a < x.ptr[p + 1]; ++a) {
    const int s = x.steps[a];
    const int32_t k = p + step_x(s) * c.Ny + step_y(s);
    slots |= moved(first.slots(k), s);
    if constexpr (kValues) {
      const Term* const end = first.end(k);
      Complex* const at = sum + kCentre + s;
      const Complex xv = x.val[a];
      if (x.real) {
        const double t = xv.real();
        for (const Term* e = first.begin(k); e != end; ++e) {
          at[e->slot] += Complex(e->value.real() * t, e->value.imag() * t);
        }
      } else {
        for (const Term* e = first.begin(k); e != end; ++e) at[e->slot] += multiply(xv, e->value);
      }
    }
  }
  if (is_stored(diagonal[p])) {
    const int slot = F::kDiagonalLane * kLane + kCentre;
    slots |= slot_bit(slot);
    if constexpr (kValues) sum[slot] += F::kSign < 0 ? -diagonal[p] : diagonal[p];
  }
  Term r[2];
  const int count = c.colocations.template row<F::kSecond, kValues>(i, j, r);
  for (int a = 0; a < count; ++a) {
    const int32_t k = p + step_x(r[a].slot) * c.Ny + step_y(r[a].slot);
    if (!is_stored(weight[k])) continue;
    slots |= moved(second.slots(k), r[a].slot);
    if constexpr (kValues) {
      const Term* const end = second.end(k);
      Complex* const at = sum + kCentre + r[a].slot;
      Complex s = multiply_by<true>(weight[k], r[a].value);
      if (F::kSign < 0) s = -s;
      for (const Term* e = second.begin(k); e != end; ++e) at[e->slot] += multiply(s, e->value);
    }
  }
  for (int a = 0; a < count; ++a) {
    const int32_t ki = i + step_x(r[a].slot), kj = j + step_y(r[a].slot);
    const int32_t k = p + step_x(r[a].slot) * c.Ny + step_y(r[a].slot);
    if (!is_stored(extra[k])) continue;
    Term y[2];
    const int n = c.colocations.template row<F::kExtra, kValues>(ki, kj, y);
    const int base = F::kExtraLane * kLane + kCentre + r[a].slot;
    for (int e = 0; e < n; ++e) slots |= slot_bit(base + y[e].slot);
    if constexpr (kValues) {
      Complex s = multiply_by<true>(extra[k], r[a].value);
      if (F::kSign < 0) s = -s;
      for (int e = 0; e < n; ++e) sum[base + y[e].slot] += multiply_by<true>(s, y[e].value);
    }
  }
  row.slots = slots;
}

// The unknowns that a PEC wall fixes, as slots of the row of point (i, j):
// the j = 0 points of Ex and Hy (y-min), the i = 0 points of Ey and Hx
// (x-min). Points more than two steps from a wall are never among them.
class Removal {
 public:
  Removal(int32_t N, int32_t Nx, int32_t Ny, bool pec_x, bool pec_y) : pec_x_(pec_x), pec_y_(pec_y) {
    int32_t before[4];  // removed unknowns of the blocks before each
    before[0] = 0;
    before[1] = pec_y ? Nx : 0;
    before[2] = before[1] + (pec_x ? Ny : 0);
    before[3] = before[2] + (pec_x ? Ny : 0);
    for (int lane = 0; lane < 4; ++lane) {
      const bool y_wall = lane == 0 || lane == 3;
      for (int dx = -2; dx <= 2; ++dx) {
        for (int dy = -2; dy <= 2; ++dy) {
          const int slot = lane * kLane + kCentre + step(dx, dy);
          // A kept unknown of point (ci, cj) follows, in its block, the ci + 1
          // removed ones of a y-min wall (ci = i + dx; i + 1 is added per
          // row), or all Ny of an x-min wall.
          offset_[slot] = lane * N + dx * Ny + dy - before[lane] - (y_wall ? (pec_y ? dx : 0) : (pec_x ? Ny : 0));
          for (int ni = 0; ni < 4; ++ni) {
            for (int nj = 0; nj < 4; ++nj) {
              if (y_wall ? (pec_y && nj + dy == 0) : (pec_x && ni + dx == 0)) fixed_[ni][nj] |= slot_bit(slot);
            }
          }
        }
      }
    }
  }

  // The slots of row (i, j) that are removed unknowns.
  Slots fixed(int32_t i, int32_t j) const { return fixed_[i < 3 ? i : 3][j < 3 ? j : 3]; }

  bool row_kept(int lane, int32_t i, int32_t j) const {
    return (lane == 0 || lane == 3) ? !(pec_y_ && j == 0) : !(pec_x_ && i == 0);
  }

  // The columns of the kept unknowns of row (i, j) = p are
  // base[lane] + offset(slot).
  void bases(int32_t i, int32_t p, int32_t (&base)[4]) const {
    const int32_t y_wall = p - (pec_y_ ? i + 1 : 0);
    base[0] = base[3] = y_wall;
    base[1] = base[2] = p;
  }
  int32_t offset(int slot) const { return offset_[slot]; }

 private:
  bool pec_x_, pec_y_;
  // Index 3 along an axis stands for every point three or more steps from
  // its wall.
  Slots fixed_[4][4] = {};
  int32_t offset_[4 * kLane] = {};
};

}  // namespace stencil

namespace stencil {

// One pass over the points: the rows of Z and H are formed as the points
// they serve come up, then emit(row, i, j, sums) follows visit_row for each
// kept row of the four block rows at the point.
template <bool kValues, typename Emit>
void sweep(const Context& c, const Removal& removal, size_t width, Emit& emit) {
  Ring z(c.Ny, width), h(c.Ny, width);
  RowSums row{};
  int32_t formed = 0, fi = 0, fj = 0;
  int32_t p = 0;
  for (int32_t i = 0; i < c.Nx; ++i) {
    for (int32_t j = 0; j < c.Ny; ++j, ++p) {
      for (const int32_t last = std::min(c.N - 1, p + c.Ny + 1); formed <= last; ++formed) {
        z.formed(formed, longitudinal_row<true, kValues>(c, formed, fi, fj, z.begin(formed)));
        h.formed(formed, longitudinal_row<false, kValues>(c, formed, fi, fj, h.begin(formed)));
        if (++fj == c.Ny) fj = 0, ++fi;
      }
      if (removal.row_kept(kEx, i, j)) visit_row<kEx, kValues>(c, z, h, i, j, p, row), emit(kEx, i, j, row);
      if (removal.row_kept(kEy, i, j)) visit_row<kEy, kValues>(c, z, h, i, j, p, row), emit(kEy, i, j, row);
      if (removal.row_kept(kHx, i, j)) visit_row<kHx, kValues>(c, z, h, i, j, p, row), emit(kHx, i, j, row);
      if (removal.row_kept(kHy, i, j)) visit_row<kHy, kValues>(c, z, h, i, j, p, row), emit(kHy, i, j, row);
    }
  }
}

// Colocation matrix kWhich in CSR form.
template <Which kWhich>
CsrArrays exported(const Colocations& colocations, int32_t Nx, int32_t Ny) {
  const size_t n = static_cast<size_t>(Nx) * static_cast<size_t>(Ny);
  CsrArrays csr;
  csr.indptr.reserve(n + 1);
  csr.indices.reserve(2 * n);
  csr.data.reserve(2 * n);
  csr.indptr.push_back(0);
  Term terms[2];
  int32_t p = 0;
  for (int32_t i = 0; i < Nx; ++i) {
    for (int32_t j = 0; j < Ny; ++j, ++p) {
      const int count = colocations.row<kWhich>(i, j, terms);
      for (int e = 0; e < count; ++e) {
        csr.indices.push_back(p + step_x(terms[e].slot) * Ny + step_y(terms[e].slot));
        csr.data.push_back(terms[e].value);
      }
      csr.indptr.push_back(static_cast<int32_t>(csr.indices.size()));
    }
  }
  return csr;
}

// The longest row of a derivative.
int32_t longest_row(const CsrView& d, int32_t N) {
  int32_t longest = 0;
  for (int32_t k = 0; k < N; ++k) longest = std::max(longest, d.indptr[k + 1] - d.indptr[k]);
  return longest;
}

}  // namespace stencil

// Derivative matrices whose entries all lie among the eight neighbours of
// their rows' points (steps from derivative_steps).
int assemble_stencil(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                     const CsrView (&d)[4], const std::vector<int8_t> (&steps)[4], const double* dls_x,
                     const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward, TensorialMatrices& out,
                     CsrStorage* external, int64_t max_entries) {
  using namespace stencil;
  const size_t n = static_cast<size_t>(N);
  std::vector<Complex> inverse_ezz(n), inverse_mzz(n);
  for (size_t p = 0; p < n; ++p) {
    inverse_ezz[p] = Complex(1.0, 0.0) / eps[8 * n + p];
    inverse_mzz[p] = Complex(1.0, 0.0) / mu[8 * n + p];
  }
  const auto derivative = [&](int m) {
    const Rows rows = rows_of(d[m], N);
    return Derivative{d[m].indptr, d[m].data, steps[m].data(), rows.real};
  };
  const Context c{Nx, Ny, N, derivative(0), derivative(1), derivative(2), derivative(3),
                  Colocations(dls_x, dls_y, Nx, Ny, pmc_xmin, pmc_ymin), inverse_ezz.data(), inverse_mzz.data(),
                  eps, mu};
  const size_t width = 4 + static_cast<size_t>(std::max(longest_row(d[3], N) + longest_row(d[1], N),
                                                         longest_row(d[2], N) + longest_row(d[0], N)));

  const bool pec_x = !pmc_xmin && Nx > 1;
  const bool pec_y = !pmc_ymin && Ny > 1;
  fixed_unknowns(N, Nx, Ny, pec_x, pec_y, out.keep);
  const Removal removal(N, Nx, Ny, pec_x, pec_y);

  // Entries and rows of each block row.
  int64_t entries[4] = {0, 0, 0, 0};
  int32_t rows[4] = {0, 0, 0, 0};
  auto count = [&](int block_row, int32_t i, int32_t j, RowSums& r) {
    const Slots kept = r.slots & ~removal.fixed(i, j);
    entries[block_row] +=
        __builtin_popcountll(static_cast<uint64_t>(kept)) + __builtin_popcountll(static_cast<uint64_t>(kept >> 64));
    ++rows[block_row];
  };
  sweep<false>(c, removal, width, count);
  const int64_t total = entries[0] + entries[1] + entries[2] + entries[3];
  if (total > max_entries) return tensorial_too_many_entries;

  VectorStorage own_storage(out.matrix);
  CsrStorage& storage = external != nullptr ? *external : own_storage;
  CsrBuffers buffers{};
  if (!storage.allocate(static_cast<size_t>(rows[0]) + rows[1] + rows[2] + rows[3], static_cast<size_t>(total),
                        buffers)) {
    return tensorial_out_of_memory;
  }
  // Each block row is written in its own part of the arrays.
  size_t stored[4];
  int32_t row_out[4];
  stored[0] = 0;
  row_out[0] = 0;
  for (int b = 1; b < 4; ++b) {
    stored[b] = stored[b - 1] + static_cast<size_t>(entries[b - 1]);
    row_out[b] = row_out[b - 1] + rows[b - 1];
  }
  buffers.indptr[0] = 0;
  auto write = [&](int block_row, int32_t i, int32_t j, RowSums& r) {
    size_t& at = stored[block_row];
    const Slots fixed = removal.fixed(i, j);
    int32_t base[4];
    removal.bases(i, i * Ny + j, base);
    const Slots kept = r.slots & ~fixed;
    for (int h = 0; h < 2; ++h) {
      for (uint64_t bits = static_cast<uint64_t>(kept >> (64 * h)); bits != 0; bits &= bits - 1) {
        const int slot = 64 * h + __builtin_ctzll(bits);
        const Complex v = times_minus_i(r.sum[slot]);
        r.sum[slot] = Complex();
        buffers.indices[at] = base[slot / kLane] + removal.offset(slot);
        buffers.data[at++] = backward ? -v : v;
      }
    }
    const Slots dropped = r.slots & fixed;
    for (int h = 0; h < 2; ++h) {
      for (uint64_t bits = static_cast<uint64_t>(dropped >> (64 * h)); bits != 0; bits &= bits - 1) {
        r.sum[64 * h + __builtin_ctzll(bits)] = Complex();
      }
    }
    buffers.indptr[++row_out[block_row]] = static_cast<int32_t>(at);
  };
  sweep<true>(c, removal, width, write);
  return storage.shrink(static_cast<size_t>(total)) ? tensorial_ok : tensorial_out_of_memory;
}

int assemble(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny, const CsrView& dxf,
             const CsrView& dxb, const CsrView& dyf, const CsrView& dyb, const double* dls_x, const double* dls_y,
             bool pmc_xmin, bool pmc_ymin, bool backward, TensorialMatrices& out, CsrStorage* external,
             int64_t max_entries, TensorialSummation summation) {
  const CsrView d[4] = {dxf, dxb, dyf, dyb};
  std::vector<int8_t> steps[4];
  bool stencil = summation == TensorialSummation::automatic;
  for (int m = 0; m < 4 && stencil; ++m) stencil = stencil::derivative_steps(d[m], Nx, Ny, steps[m]);
  const int status = stencil ? assemble_stencil(eps, mu, N, Nx, Ny, d, steps, dls_x, dls_y, pmc_xmin, pmc_ymin,
                                                backward, out, external, max_entries)
                             : assemble_general(eps, mu, N, Nx, Ny, dxf, dxb, dyf, dyb, dls_x, dls_y, pmc_xmin,
                                                pmc_ymin, backward, out, external, max_entries);
  if (status != tensorial_ok) return status;
  for (auto& s : steps) std::vector<int8_t>().swap(s);
  // Written straight into their arrays, once the operator's scratch is gone.
  const stencil::Colocations colocations(dls_x, dls_y, Nx, Ny, pmc_xmin, pmc_ymin);
  out.colocation.cxf = stencil::exported<stencil::kCxf>(colocations, Nx, Ny);
  out.colocation.cxb = stencil::exported<stencil::kCxb>(colocations, Nx, Ny);
  out.colocation.cyf = stencil::exported<stencil::kCyf>(colocations, Nx, Ny);
  out.colocation.cyb = stencil::exported<stencil::kCyb>(colocations, Nx, Ny);
  return tensorial_ok;
}

}  // namespace

int build_tensorial_matrix(const Complex* eps, const Complex* mu, int32_t N, int32_t Nx, int32_t Ny,
                           const CsrView& dxf, const CsrView& dxb, const CsrView& dyf, const CsrView& dyb,
                           const double* dls_x, const double* dls_y, bool pmc_xmin, bool pmc_ymin, bool backward,
                           TensorialMatrices& out, CsrStorage* storage, int64_t max_entries,
                           TensorialSummation summation) {
  try {
    return assemble(eps, mu, N, Nx, Ny, dxf, dxb, dyf, dyb, dls_x, dls_y, pmc_xmin, pmc_ymin, backward, out,
                    storage, max_entries, summation);
  } catch (const std::bad_alloc&) {
    return tensorial_out_of_memory;
  } catch (const std::length_error&) {
    return tensorial_out_of_memory;
  }
}

}  // namespace extras::modesolver
