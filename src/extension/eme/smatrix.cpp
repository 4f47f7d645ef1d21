/*
 * Builds S-matrix records and chains them over frequency. Cells and ports become records with zero
 * reflection and diagonal transmission; compose_into joins two elements, and
 * compose_coefficients_into yields the amplitudes at their junction. Both slice the operands with
 * at_frequency and leave the algebra of one frequency to the star routines. Views borrow a
 * record's storage, so they must be renewed after a reshape.
 */
#include "extension/eme/smatrix.h"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace extras::eme {
namespace {

// block_size for a buffer to allocate: a count that wraps around 64 bits
// would allocate a small buffer and let the fills run past it.
std::size_t allocation_size(int nf, int rows, int cols) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  const auto f = static_cast<std::size_t>(nf), r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
  // Dividing the limit tests each product before it is formed. The second test can use f * r
  // because the first has already ruled out its wrap, and the zero checks avoid dividing by zero.
  if ((f != 0 && r > limit / f) || (f * r != 0 && c > limit / (f * r))) throw std::bad_alloc();
  return f * r * c;
}

}  // namespace

// The vectors value-initialise their elements. cell_smatrix and port_normalization rely on this,
// as they write only the diagonals of S12 and S21.
SMatrix::SMatrix(int nf_, int nm1_, int nm2_)
    : nf(nf_),
      nm1(nm1_),
      nm2(nm2_),
      S11(allocation_size(nf_, nm1_, nm1_)),
      S12(allocation_size(nf_, nm1_, nm2_)),
      S21(allocation_size(nf_, nm2_, nm1_)),
      S22(allocation_size(nf_, nm2_, nm2_)) {}

void SMatrix::reshape(int nf_, int nm1_, int nm2_) {
  nf = nf_;
  nm1 = nm1_;
  nm2 = nm2_;
  S11.resize(allocation_size(nf, nm1, nm1));
  S12.resize(allocation_size(nf, nm1, nm2));
  S21.resize(allocation_size(nf, nm2, nm1));
  S22.resize(allocation_size(nf, nm2, nm2));
}

BlockView view_of(const SMatrix& s) {
  return BlockView{s.nf, s.nm1, s.nm2, s.S11.data(), s.S12.data(), s.S21.data(), s.S22.data()};
}

BlockView at_frequency(const BlockView& v, int f) {
  const auto at = [f](const cd* block, int rows, int cols) {
    // A null block stays null, so a view may omit blocks. For a 2 x 3 block, frequency 2 starts at
    // offset 12.
    return block != nullptr ? block + block_size(f, rows, cols) : nullptr;
  };
  return BlockView{1,
                   v.nm1,
                   v.nm2,
                   at(v.S11, v.nm1, v.nm1),
                   at(v.S12, v.nm1, v.nm2),
                   at(v.S21, v.nm2, v.nm1),
                   at(v.S22, v.nm2, v.nm2)};
}

namespace {

void check_chain(const BlockView& A, const BlockView& B, int nf) {
  // Side 2 of A meets side 1 of B. Records with more than nf frequencies are accepted and the
  // surplus is ignored.
  if (A.nm2 != B.nm1 || nf < 0 || A.nf < nf || B.nf < nf) {
    throw std::invalid_argument("S-matrices to compose do not chain.");
  }
}

}  // namespace

void compose_into(const BlockView& A, const BlockView& B, int nf, SMatrix& out, DenseWorkspace& ws) {
  check_chain(A, B, nf);
  const auto inside = [&out](const cd* p) {
    return p != nullptr && p >= out.S11.data() && p < out.S11.data() + out.S11.size();
  };
  // This must come before reshape, which can move or resize the storage that an operand's view
  // points into.
  if (inside(A.S11) || inside(B.S11)) throw std::invalid_argument("compose_into needs a separate destination.");
  out.reshape(nf, A.nm1, B.nm2);
  for (int f = 0; f < nf; ++f) {
    StarOutputs c;
    c.c11 = out.S11.data() + block_size(f, out.nm1, out.nm1);
    c.c12 = out.S12.data() + block_size(f, out.nm1, out.nm2);
    c.c21 = out.S21.data() + block_size(f, out.nm2, out.nm1);
    c.c22 = out.S22.data() + block_size(f, out.nm2, out.nm2);
    star_product(ws, at_frequency(A, f), at_frequency(B, f), c);
  }
}

void compose_coefficients_into(const BlockView& A, const BlockView& B, int nf, const JunctionOutputs& out,
                               DenseWorkspace& ws) {
  check_chain(A, B, nf);
  const int na = A.nm1, nb = A.nm2, nc = B.nm2;
  // Adding an offset to null would hide that an output was not wanted, so null is passed through
  // unchanged.
  const auto at = [](cd* buffer, std::size_t offset) { return buffer != nullptr ? buffer + offset : nullptr; };
  for (int f = 0; f < nf; ++f) {
    const std::size_t left = block_size(f, nb, na), right = block_size(f, nb, nc);
    const JunctionOutputs j{at(out.a1, left), at(out.b1, left), at(out.a2, right), at(out.b2, right)};
    star_coefficients(ws, at_frequency(A, f), at_frequency(B, f), j);
  }
}

SMatrix cell_smatrix(int nf, int nm, const cd* n_complex, double length, const double* freqs) {
  SMatrix s(nf, nm, nm);
  for (int f = 0; f < nf; ++f) {
    const double omega = kTwoPi * freqs[f];
    for (int i = 0; i < nm; ++i) {
      const cd n = n_complex[static_cast<std::size_t>(f) * nm + i];
      // A positive imaginary index gives a positive attenuation, and so a transmission magnitude
      // below 1 for positive length and frequency.
      const double attenuation = ((omega * n.imag()) / C_0) * length;
      double phase = std::fmod(((omega * n.real()) / C_0) * length, kTwoPi);
      // fmod keeps the sign of its first argument: a phase of -1 stays -1 and becomes about 5.283
      // here.
      if (phase < 0.0) phase += kTwoPi;
      const cd t = std::exp(cd(-attenuation, phase));
      // Diagonal element i of frequency f. For f = 1, nm = 3 and i = 2 it is 9 + 6 + 2 = 17.
      const std::size_t d = block_size(f, nm, nm) + static_cast<std::size_t>(i) * nm + i;
      s.S12[d] = t;
      s.S21[d] = t;
    }
  }
  return s;
}

SMatrix port_normalization(int nf, int nm, int port, const cd* flux) {
  SMatrix s(nf, nm, nm);
  for (int f = 0; f < nf; ++f) {
    for (int i = 0; i < nm; ++i) {
      const std::size_t d = block_size(f, nm, nm) + static_cast<std::size_t>(i) * nm + i;
      if (flux == nullptr) {
        s.S12[d] = s.S21[d] = 1.0;
        continue;
      }
      double root = std::sqrt(std::fabs(flux[static_cast<std::size_t>(f) * nm + i].real()));
      // A mode with no real flux is left unscaled, which avoids dividing by zero below. A NaN flux
      // fails this comparison and carries on into the record.
      if (root == 0.0) root = 1.0;
      // The two factors are reciprocal. A flux of -4 gives root 2, so port 1 gets S12 = 2 and S21
      // = 0.5.
      s.S12[d] = port == 1 ? root : 1.0 / root;
      s.S21[d] = port == 1 ? 1.0 / root : root;
    }
  }
  return s;
}

bool has_nan(const std::vector<cd>& block) {
  for (const cd& v : block) {
    if (std::isnan(v.real()) || std::isnan(v.imag())) return true;
  }
  return false;
}

bool has_nan(const SMatrix& s) { return has_nan(s.S11) || has_nan(s.S12) || has_nan(s.S21) || has_nan(s.S22); }

}  // namespace extras::eme
