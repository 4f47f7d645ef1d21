// The S-matrix record of the EME engine, the Redheffer star product with the
// amplitudes at its junction, cell propagation and port normalisation.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "extension/constants.h"
#include "extension/eme/dense_ops.h"

namespace extras::eme {

inline constexpr double C_0 = 2.99792458e14;  // micrometres per second

// S-matrix of a two-sided element over nf frequencies. Blocks are C order
// with the frequency outermost: element (f, r, c) of an R x C block lies at
// (f*R + r)*C + c. Rows index outgoing modes, columns incoming ones.
struct SMatrix {
  int nf = 0;
  int nm1 = 0;
  int nm2 = 0;
  std::vector<cd> S11;  // nf*nm1*nm1, reflection at side 1
  std::vector<cd> S12;  // nf*nm1*nm2, side 2 into side 1
  std::vector<cd> S21;  // nf*nm2*nm1, side 1 into side 2
  std::vector<cd> S22;  // nf*nm2*nm2, reflection at side 2

  SMatrix() = default;
  SMatrix(int nf, int nm1, int nm2);  // all blocks zero

  // Resizes to (nf, nm1, nm2), reusing the storage; contents undefined.
  void reshape(int nf, int nm1, int nm2);
};

// Number of values of an nf x rows x cols block, in 64 bits.
inline std::size_t block_size(int nf, int rows, int cols) {
  return static_cast<std::size_t>(nf) * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// A record's blocks, laid out as BlockView reads them.
BlockView view_of(const SMatrix& s);
// The blocks of frequency f alone, as a view of one frequency.
BlockView at_frequency(const BlockView& v, int f);

// A ★ B at every frequency f < nf, written into out (which may be neither A
// nor B). Throws std::invalid_argument when the sizes do not chain, a
// record has fewer than nf frequencies or out is an operand.
void compose_into(const BlockView& A, const BlockView& B, int nf, SMatrix& out, DenseWorkspace& ws);

// Junction amplitudes at every frequency f < nf into the caller's
// destinations of star_coefficients, each nf times as long, C order with the
// frequency outermost: a1, b1 hold nf*nb*na values, a2, b2 nf*nb*nc (na =
// A.nm1, nb = A.nm2, nc = B.nm2); null ones are skipped. The amplitudes read
// only A's S21, S22 and B's S11, S12.
void compose_coefficients_into(const BlockView& A, const BlockView& B, int nf, const JunctionOutputs& out,
                               DenseWorkspace& ws);

// Propagation through a uniform cell: S12 = S21 = diag(exp(i 2π f n L / c)),
// the real phase reduced into [0, 2π) first. n_complex is nf*nm values.
SMatrix cell_smatrix(int nf, int nm, const cd* n_complex, double length, const double* freqs);

// Identity through, or with a flux (nf*nm values) the port scaling by
// d = sqrt(|Re flux|) (1 where d is 0): port 1 has S12 = d, S21 = 1/d, any
// other port the reverse.
SMatrix port_normalization(int nf, int nm, int port, const cd* flux);

// True when any value has a NaN real or imaginary part (infinities do not
// count).
bool has_nan(const std::vector<cd>& block);
bool has_nan(const SMatrix& s);

}  // namespace extras::eme
