// Reduction of point-cloud dipole-emission monitor samples to radiation
// intensities per dipole axis and frequency.
#pragma once

#include <complex>
#include <cstdint>

namespace extras {

// pi^2 / (4 C_0^2) with C_0 in micrometres per second, in double precision.
constexpr double kDipoleEmissionScale = 2.7453539725247784e-29;

// e: (index, axes, nf) C-order samples; total: (axes, nf); stored:
// (stored_count, axes, nf). weights: (index, axes) when per_axis_weights,
// else (index,). Sums are done in double and stored back in Out after
// every addition. Instances: complex64/complex128 in, float/double out.
template <class In, class Out>
void reduce_dipole_emission(const std::complex<In>* e, Out* total, Out* stored, std::int64_t index,
                            std::int64_t axes, std::int64_t nf, const double* frequencies, double cos_theta,
                            double n_bg, double source_amplitude, const double* weights, bool per_axis_weights,
                            const std::int64_t* stored_indexes, std::int64_t stored_count);

}  // namespace extras
