/*
 * Works frequency by frequency: it obtains the modal voltage and current matrices, multiplies each
 * by its real terminal matrix, and forms the impedance as voltage times inverse current. When the
 * mode supplies power instead of one of the two, the missing matrix is first solved from the power
 * and the other one. Inputs and results are flat C-order buffers, while the arithmetic runs on
 * Eigen's column-major matrices, so data is reordered on the way in and out. The current matrix is
 * inverted in each mode, so the terminal and mode counts must be equal. The first frequency that
 * fails ends the whole run.
 */
#include "extension/analyses/terminal_transforms.h"

#include <new>

namespace extras {
namespace {

using RowMajorComplex = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorReal = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Assigning through a row-major map reorders the column-major matrix into C order; a raw memory
// copy would transpose it. `out` needs room for rows * cols values.
void store(const Eigen::MatrixXcd& m, std::complex<double>* out) {
  Eigen::Map<RowMajorComplex>(out, m.rows(), m.cols()) = m;
}

// Returns false with `error` set when the frequency fails.
bool transform_frequency(const std::complex<double>* v, const std::complex<double>* i,
                         const std::complex<double>* p, const Eigen::MatrixXcd& qv, const Eigen::MatrixXcd& qc,
                         std::int64_t nt, std::int64_t nm, std::int64_t f, int mode, Eigen::MatrixXcd* v_out,
                         Eigen::MatrixXcd* i_out, Eigen::MatrixXcd* z0, std::string* error) {
  Eigen::MatrixXcd volts, amps;
  if (mode == kTerminalPI) {
    amps = extract_frequency_slice(i, nt, nm, f);
    const Eigen::MatrixXcd power = extract_square_slice(p, nm, f);
    Eigen::MatrixXcd inv_conj, inv_t;
    if (!try_invert(amps.conjugate(), &inv_conj)) {
      *error = "Failed to invert conj(I) matrix - singular matrix";
      return false;
    }
    const Eigen::MatrixXcd s = symmetrize(power * inv_conj * amps);
    if (!try_invert(amps.transpose(), &inv_t)) {
      *error = "Failed to invert I^T matrix - singular matrix";
      return false;
    }
    volts = inv_t * s;
  } else if (mode == kTerminalPV) {
    volts = extract_frequency_slice(v, nt, nm, f);
    const Eigen::MatrixXcd power = extract_square_slice(p, nm, f);
    Eigen::MatrixXcd inv_conj, inv_t;
    if (!try_invert(volts.conjugate(), &inv_conj)) {
      *error = "Failed to invert conj(V) matrix - singular matrix";
      return false;
    }
    // Here the unknown current is the conjugated factor of P, so the adjoint is taken first: P^H
    // conj(V)^-1 V equals I^T V. With V = 4 and P = 8, s is 8 and the current is 2, matching the
    // other power branch.
    const Eigen::MatrixXcd s = symmetrize(power.adjoint() * inv_conj * volts);
    if (!try_invert(volts.transpose(), &inv_t)) {
      *error = "Failed to invert V^T matrix - singular matrix";
      return false;
    }
    amps = inv_t * s;
  } else {
    // Any mode value other than the two power modes lands here.
    volts = extract_frequency_slice(v, nt, nm, f);
    amps = extract_frequency_slice(i, nt, nm, f);
  }
  *v_out = qv * volts;
  *i_out = qc * amps;
  Eigen::MatrixXcd inv_i;
  // This inverts the transformed current, so a singular `qc` fails here even when the modal
  // currents are invertible.
  if (!try_invert(*i_out, &inv_i)) {
    *error = "Failed to invert I_out matrix for Z0 computation - singular matrix";
    return false;
  }
  *z0 = symmetrize(*v_out * inv_i);
  return true;
}

}  // namespace

// `m` must be square. The sum is evaluated into a new matrix on return, so assigning the result
// back to the argument does not mix old and new entries.
Eigen::MatrixXcd symmetrize(const Eigen::MatrixXcd& m) { return (m + m.transpose()) / 2.0; }

bool try_invert(const Eigen::MatrixXcd& m, Eigen::MatrixXcd* inverse) {
  // Unequal terminal and mode counts stop here, and callers then report them with their
  // singular-matrix messages.
  if (m.rows() != m.cols()) return false;
  const Eigen::FullPivLU<Eigen::MatrixXcd> lu(m);
  if (lu.rank() != m.rows() || lu.rank() != m.cols()) return false;
  *inverse = lu.inverse();
  return true;
}

// Copies the slice into a column-major matrix. With 2 rows and 2 columns, frequency 3 starts at
// element 12.
Eigen::MatrixXcd extract_frequency_slice(const std::complex<double>* array, std::int64_t rows, std::int64_t cols,
                                         std::int64_t f) {
  return Eigen::Map<const RowMajorComplex>(array + f * rows * cols, rows, cols);
}

Eigen::MatrixXcd extract_square_slice(const std::complex<double>* array, std::int64_t n, std::int64_t f) {
  return extract_frequency_slice(array, n, n, f);
}

TerminalTransformResult compute_terminal_transforms(const std::complex<double>* v, const std::complex<double>* i,
                                                    const std::complex<double>* p, const double* qv,
                                                    const double* qc, std::int64_t nf, std::int64_t nt,
                                                    std::int64_t nm, int mode) {
  TerminalTransformResult result;
  result.num_freqs = nf;
  result.num_terminals = nt;
  result.num_modes = nm;
  try {
    result.voltage_transform.resize(static_cast<std::size_t>(nf * nt * nm));
    result.current_transform.resize(static_cast<std::size_t>(nf * nt * nm));
    result.z0.resize(static_cast<std::size_t>(nf * nt * nt));
    // Eigen does not mix real and complex matrices in a product without a cast, so both are
    // converted once, before the loop.
    const Eigen::MatrixXcd q_voltage = Eigen::Map<const RowMajorReal>(qv, nt, nt).cast<std::complex<double>>();
    const Eigen::MatrixXcd q_current = Eigen::Map<const RowMajorReal>(qc, nt, nt).cast<std::complex<double>>();
    Eigen::MatrixXcd v_out, i_out, z0;
    for (std::int64_t f = 0; f < nf; ++f) {
      if (!transform_frequency(v, i, p, q_voltage, q_current, nt, nm, f, mode, &v_out, &i_out, &z0,
                               &result.error)) {
        // The buffers keep their full size, with zeros from the failed frequency onward, so
        // callers must test `failed` before using them.
        result.failed = true;
        return result;
      }
      store(v_out, result.voltage_transform.data() + f * nt * nm);
      store(i_out, result.current_transform.data() + f * nt * nm);
      store(z0, result.z0.data() + f * nt * nt);
    }
  } catch (const std::bad_alloc&) {
    result.failed = true;
    result.error = "out of memory";
  }
  return result;
}

}  // namespace extras
