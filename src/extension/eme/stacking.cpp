#include "extension/eme/stacking.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace extras::eme {
namespace {

std::string format(const char* pattern, long long a, long long b, long long c, long long d = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c, d);
  return text;
}

// The two blocks of a suffix record that later compositions and junctions
// read (S11, S12); keeping only these halves the memory of the suffixes.
struct LeftBlocks {
  int nm1 = 0;
  int nm2 = 0;
  std::vector<cd> S11, S12;

  void reshape(int nf, int nm1_, int nm2_) {
    nm1 = nm1_;
    nm2 = nm2_;
    S11.resize(block_size(nf, nm1, nm1));
    S12.resize(block_size(nf, nm1, nm2));
  }
  void release() {
    std::vector<cd>().swap(S11);
    std::vector<cd>().swap(S12);
  }
  BlockView view(int nf) const { return BlockView{nf, nm1, nm2, S11.data(), S12.data(), nullptr, nullptr}; }
};

bool has_nan(const LeftBlocks& s) { return eme::has_nan(s.S11) || eme::has_nan(s.S12); }

// out = (S11, S12) of E ★ H.
void compose_left(const BlockView& e, const BlockView& H, int nf, LeftBlocks& out, DenseWorkspace& ws) {
  out.reshape(nf, e.nm1, H.nm2);
  for (int f = 0; f < nf; ++f) {
    StarOutputs c;
    c.c11 = out.S11.data() + block_size(f, out.nm1, out.nm1);
    c.c12 = out.S12.data() + block_size(f, out.nm1, out.nm2);
    star_product(ws, at_frequency(e, f), at_frequency(H, f), c);
  }
}

// Junction amplitudes of L ★ R into a cell's destinations: the left plane
// keeps a1, a2, the right plane b1, b2.
void junction(const SMatrix& L, const BlockView& R, int nf, const CellCoefficients& cell, bool left_plane,
              DenseWorkspace& ws) {
  JunctionOutputs out;
  if (left_plane) {
    out.a1 = cell.amplitudes.a1;
    out.a2 = cell.amplitudes.a2;
  } else {
    out.b1 = cell.amplitudes.b1;
    out.b2 = cell.amplitudes.b2;
  }
  compose_coefficients_into(view_of(L), R, nf, out, ws);
}

void require_device(const std::vector<BlockView>& cells, const std::vector<BlockView>& interfaces, bool square) {
  const std::string problem = check_device(cells, interfaces, square);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

// The running left fold S = S ★ E with a reused destination.
class Fold {
 public:
  Fold(SMatrix start, int nf, DenseWorkspace& ws) : s_(std::move(start)), nf_(nf), ws_(ws) {}
  void append(const BlockView& e, bool& nan) {
    compose_into(view_of(s_), e, nf_, next_, ws_);
    std::swap(s_, next_);
    if (!nan) nan = has_nan(s_);
  }
  const SMatrix& record() const { return s_; }
  SMatrix take() { return std::move(s_); }

 private:
  SMatrix s_, next_;
  int nf_;
  DenseWorkspace& ws_;
};

}  // namespace

std::string check_device(const std::vector<BlockView>& cells, const std::vector<BlockView>& interfaces,
                         bool square_cells) {
  if (cells.empty()) return "cell_sms must not be empty.";
  if (interfaces.size() != cells.size() - 1) return "iface_sms must have exactly len(cell_sms)-1 entries.";
  const int nf = cells[0].nf;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const BlockView& cell = cells[k];
    const auto index = static_cast<long long>(k);
    if (cell.nf != nf) {
      return format("Entry 'cell_sms[%lld]' has %lld frequencies; expected %lld as in cell_sms[0].", index, cell.nf,
                    nf);
    }
    if (square_cells && cell.nm1 != cell.nm2) {
      return format("Entry 'cell_sms[%lld]' has %lld modes at side 1 and %lld at side 2; expected equal counts.",
                    index, cell.nm1, cell.nm2);
    }
    if (k + 1 == cells.size()) break;
    const BlockView& iface = interfaces[k];
    if (iface.nf != nf) {
      return format("Entry 'iface_sms[%lld]' has %lld frequencies; expected %lld as in cell_sms[0].", index,
                    iface.nf, nf);
    }
    if (iface.nm1 != cell.nm2) {
      return format("Entry 'iface_sms[%lld]' has %lld modes at side 1; expected %lld, the side-2 modes of "
                    "cell_sms[%lld].",
                    index, iface.nm1, cell.nm2, index);
    }
    if (iface.nm2 != cells[k + 1].nm1) {
      return format("Entry 'iface_sms[%lld]' has %lld modes at side 2; expected %lld, the side-1 modes of "
                    "cell_sms[%lld].",
                    index, iface.nm2, cells[k + 1].nm1, index + 1);
    }
  }
  return {};
}

StackResult stack_full(const std::vector<BlockView>& cells, const std::vector<BlockView>& interfaces,
                       const cd* port1_flux, const cd* port2_flux) {
  require_device(cells, interfaces, false);
  const int nf = cells[0].nf;
  const SMatrix p2 = port_normalization(nf, cells.back().nm2, 2, port2_flux);
  DenseWorkspace ws;
  Fold fold(port_normalization(nf, cells[0].nm1, 1, port1_flux), nf, ws);
  StackResult result;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    fold.append(cells[k], result.nan);
    if (k + 1 < cells.size()) fold.append(interfaces[k], result.nan);
  }
  fold.append(view_of(p2), result.nan);
  result.smatrix = fold.take();
  return result;
}

// Suffix records from the right, then one pass from the left: each cell's
// amplitudes come from two junction computations between the prefix and the
// suffix at its planes. Only the suffixes that start at an interface (and
// port 2) are kept; the one starting at a cell is rebuilt when the pass
// reaches it, which for a propagation cell costs a scaling.
StackResult stack_full_with_coefficients(const std::vector<BlockView>& cells,
                                         const std::vector<BlockView>& interfaces, const cd* port1_flux,
                                         const cd* port2_flux,
                                         const std::vector<CellCoefficients>& coefficients) {
  require_device(cells, interfaces, true);
  const std::size_t n = cells.size();
  const int nf = cells[0].nf;
  const int n1 = cells[0].nm1, n2 = cells.back().nm2;
  if (coefficients.size() != n) throw std::invalid_argument("One CellCoefficients per cell is needed.");
  for (std::size_t k = 0; k < n; ++k) {
    const CellCoefficients& c = coefficients[k];
    if (c.nf != nf || c.nm_cell != cells[k].nm1 || c.nm_port1 != n1 || c.nm_port2 != n2) {
      throw std::invalid_argument("CellCoefficients sizes do not match the device.");
    }
  }

  StackResult result;
  DenseWorkspace ws;
  const SMatrix p2 = port_normalization(nf, n2, 2, port2_flux);

  // suffix[k] starts with interface k; the last one is port 2 alone.
  std::vector<LeftBlocks> suffix(n);
  suffix[n - 1].reshape(nf, n2, n2);
  suffix[n - 1].S11 = p2.S11;
  suffix[n - 1].S12 = p2.S12;
  LeftBlocks from_cell;
  for (std::size_t k = n - 1; k-- > 0;) {
    compose_left(cells[k + 1], suffix[k + 1].view(nf), nf, from_cell, ws);
    if (!result.nan) result.nan = has_nan(from_cell);
    compose_left(interfaces[k], from_cell.view(nf), nf, suffix[k], ws);
    if (!result.nan) result.nan = has_nan(suffix[k]);
  }

  Fold prefix(port_normalization(nf, n1, 1, port1_flux), nf, ws);
  for (std::size_t k = 0; k < n; ++k) {
    compose_left(cells[k], suffix[k].view(nf), nf, from_cell, ws);
    if (!result.nan) result.nan = has_nan(from_cell);
    junction(prefix.record(), from_cell.view(nf), nf, coefficients[k], true, ws);
    prefix.append(cells[k], result.nan);
    junction(prefix.record(), suffix[k].view(nf), nf, coefficients[k], false, ws);
    suffix[k].release();
    if (k + 1 < n) prefix.append(interfaces[k], result.nan);
  }
  prefix.append(view_of(p2), result.nan);
  result.smatrix = prefix.take();
  return result;
}

}  // namespace extras::eme
