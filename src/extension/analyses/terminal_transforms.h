// Voltage and current transforms and characteristic impedance of one
// terminal, from per-frequency modal voltages, currents and powers.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

namespace extras {

// Which modal quantities define the impedance: voltages and currents, or
// power with one of them.
enum TerminalMode : int { kTerminalVI = 0, kTerminalPI = 1, kTerminalPV = 2 };

struct TerminalTransformResult {
  std::vector<std::complex<double>> voltage_transform;  // (nf, nt, nm), C order
  std::vector<std::complex<double>> current_transform;  // (nf, nt, nm)
  std::vector<std::complex<double>> z0;                 // (nf, nt, nt)
  std::int64_t num_freqs = 0, num_terminals = 0, num_modes = 0;
  bool failed = false;
  std::string error;
};

// (M + M^T) / 2, with the plain transpose.
Eigen::MatrixXcd symmetrize(const Eigen::MatrixXcd& m);

// Inverse by full-pivoting LU when M is square and of full rank (Eigen's
// default rank threshold); otherwise false and `inverse` is left alone.
bool try_invert(const Eigen::MatrixXcd& m, Eigen::MatrixXcd* inverse);

// Frequency f's (rows x cols) slice of a C-order (nf, rows, cols) buffer.
Eigen::MatrixXcd extract_frequency_slice(const std::complex<double>* array, std::int64_t rows, std::int64_t cols,
                                         std::int64_t f);
Eigen::MatrixXcd extract_square_slice(const std::complex<double>* array, std::int64_t n, std::int64_t f);

// v, i: (nf, nt, nm); p: (nf, nm, nm); qv, qc: (nt, nt), all C order. The
// buffers the mode does not use may be null.
TerminalTransformResult compute_terminal_transforms(const std::complex<double>* v, const std::complex<double>* i,
                                                    const std::complex<double>* p, const double* qv,
                                                    const double* qc, std::int64_t nf, std::int64_t nt,
                                                    std::int64_t nm, int mode);

}  // namespace extras
