/*
 * Turns complex field samples into intensities, squared magnitude times a frequency factor, and
 * writes two results. The total is a weighted sum over all points for each axis and frequency; the
 * stored rows hold the unweighted intensity of selected points. The frequency factors are computed
 * once and shared by both passes. Shapes, indexes and parameters are not checked here, so callers
 * must validate them first.
 */
#include "extension/analyses/dipole_emission.h"

#include <vector>

// The weighted sum streams the whole sample array: wider vectors, where the
// CPU has them, keep it near memory speed. Contraction into FMA stays off so
// that every clone rounds exactly as the plain code does.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define QUELVOX_STREAMING_CLONES \
  __attribute__((target_clones("avx512f", "avx2", "default"), optimize("fp-contract=off")))
#else
#define QUELVOX_STREAMING_CLONES
#endif

namespace extras {
namespace {

// Adds onto whatever total holds, so the caller zeroes it first. Points are the outer loop, which
// reads the samples in memory order.
template <class In, class Out>
QUELVOX_STREAMING_CLONES void accumulate_points(const In* __restrict samples, Out* __restrict total,
                                                const double* __restrict gk, const double* __restrict weights,
                                                bool per_axis_weights, std::int64_t index, std::int64_t axes,
                                                std::int64_t nf) {
  for (std::int64_t j = 0; j < index; ++j) {
    for (std::int64_t a = 0; a < axes; ++a) {
      const double w = per_axis_weights ? weights[j * axes + a] : weights[j];
      // Offsets count real numbers, two per complex sample. With axes = 3 and nf = 10, the row for
      // j = 2, a = 1 starts at 2 * 7 * 10 = 140.
      const In* __restrict row = samples + 2 * (j * axes + a) * nf;
      Out* __restrict sum = total + a * nf;
      for (std::int64_t k = 0; k < nf; ++k) {
        const double re = row[2 * k], im = row[2 * k + 1];
        const double intensity = re * re + im * im;
        // The sum is rounded to Out after every point, so changing the loop order or the grouping
        // can change the last digits.
        sum[k] = static_cast<Out>(static_cast<double>(sum[k]) + (intensity * gk[k]) * w);
      }
    }
  }
}

}  // namespace

template <class In, class Out>
void reduce_dipole_emission(const std::complex<In>* e, Out* total, Out* stored, std::int64_t index,
                            std::int64_t axes, std::int64_t nf, const double* frequencies, double cos_theta,
                            double n_bg, double source_amplitude, const double* weights, bool per_axis_weights,
                            const std::int64_t* stored_indexes, std::int64_t stored_count) {
  const double scale = ((n_bg * n_bg) / (source_amplitude * source_amplitude)) * kDipoleEmissionScale * cos_theta;
  std::vector<double> g(static_cast<std::size_t>(nf));
  for (std::int64_t k = 0; k < nf; ++k) {
    const double nu = frequencies[k];
    // Fourth power of the frequency times the scale.
    g[k] = ((nu * nu) * scale) * (nu * nu);
  }
  const double* __restrict gk = g.data();
  // Components as plain numbers: the row pointers must not alias the sums.
  const In* __restrict samples = reinterpret_cast<const In*>(e);

  for (std::int64_t i = 0; i < axes * nf; ++i) total[i] = Out(0);
  accumulate_points(samples, total, gk, weights, per_axis_weights, index, axes, nf);

  // Rows follow the order of stored_indexes, and a repeated index gives a repeated row. Each index
  // must lie in [0, index).
  for (std::int64_t s = 0; s < stored_count; ++s) {
    const std::int64_t p = stored_indexes[s];
    for (std::int64_t a = 0; a < axes; ++a) {
      const In* __restrict row = samples + 2 * (p * axes + a) * nf;
      Out* __restrict out = stored + (s * axes + a) * nf;
      for (std::int64_t k = 0; k < nf; ++k) {
        const double re = row[2 * k], im = row[2 * k + 1];
        out[k] = static_cast<Out>((re * re + im * im) * gk[k]);
      }
    }
  }
}

#define QUELVOX_DIPOLE_INSTANCE(In, Out)                                                                          \
  template void reduce_dipole_emission<In, Out>(const std::complex<In>*, Out*, Out*, std::int64_t, std::int64_t, \
                                                std::int64_t, const double*, double, double, double, const double*, \
                                                bool, const std::int64_t*, std::int64_t);
// The template body is not in the header, so a type pair missing from this list would fail to
// link.
QUELVOX_DIPOLE_INSTANCE(float, float)
QUELVOX_DIPOLE_INSTANCE(float, double)
QUELVOX_DIPOLE_INSTANCE(double, float)
QUELVOX_DIPOLE_INSTANCE(double, double)
#undef QUELVOX_DIPOLE_INSTANCE

}  // namespace extras
