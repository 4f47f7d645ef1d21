// Admission and the conversion between the engine's buffers and VectorFitResult.
#include "extension/vectorfit/vector_fit.h"

#include <new>

#include "extension/vectorfit/vector_fit_engine.h"

namespace extras::vectorfit {

namespace {

// Real model: the basis needs the conjugate of every upper pole in the list.
bool closed_under_conjugation(const std::vector<Complex>& poles) {
  std::size_t columns = 0;
  for (const Complex& p : poles) columns += p.imag() == 0.0 ? 1 : (p.imag() > 0.0 ? 2 : 0);
  return columns == poles.size();
}

}  // namespace

template <bool Real, bool Feedthrough, bool Stable>
void run_vector_fit(VectorFitResult& out, const std::vector<double>& frequencies, const Rows& rows,
                    const std::vector<Complex>& poles, double tolerance, std::int64_t max_iterations,
                    std::int64_t max_stale_iterations) {
  out.poles.clear();
  out.residues.clear();
  out.rms_error = -1.0;
  const std::int64_t N = static_cast<std::int64_t>(frequencies.size());
  const std::int64_t K = static_cast<std::int64_t>(poles.size());
  if (K < 1 || K > max_admissible_poles(Real, Feedthrough, N)) return;
  if (Real && !closed_under_conjugation(poles)) return;
  for (const auto& row : rows) {
    if (static_cast<std::int64_t>(row.size()) != N) return;
  }
  try {
    std::vector<const Complex*> row_data(rows.size());
    for (std::size_t e = 0; e < rows.size(); ++e) row_data[e] = rows[e].data();
    std::vector<Complex> fitted_poles(static_cast<std::size_t>(K));
    std::vector<Complex> residues(rows.size() * static_cast<std::size_t>(K + 1));
    detail::EngineInput in;
    in.frequencies = frequencies.data();
    in.n_freqs = N;
    in.rows = row_data.data();
    in.n_rows = static_cast<std::int64_t>(rows.size());
    in.poles = poles.data();
    in.n_poles = K;
    in.tolerance = tolerance;
    in.max_iterations = max_iterations;
    in.max_stale_iterations = max_stale_iterations;
    detail::EngineOutput result;
    result.poles = fitted_poles.data();
    result.residues = residues.data();
    detail::run_engine((Real ? 4 : 0) + (Feedthrough ? 2 : 0) + (Stable ? 1 : 0), in, result);
    if (result.rms_error == -1.0) return;
    out.residues.resize(rows.size());
    for (std::size_t e = 0; e < rows.size(); ++e) {
      const Complex* row = residues.data() + e * static_cast<std::size_t>(K + 1);
      out.residues[e].assign(row, row + K + 1);
    }
    out.poles = std::move(fitted_poles);
    out.frequency_scaling = result.frequency_scaling;
    out.rms_error = result.rms_error;
  } catch (const std::bad_alloc&) {
    out.poles.clear();
    out.residues.clear();
    out.rms_error = -1.0;
  }
}

#define QUELVOX_INSTANTIATE(real, feedthrough, stable)                                                         \
  template void run_vector_fit<real, feedthrough, stable>(VectorFitResult&, const std::vector<double>&,          \
                                                          const Rows&, const std::vector<Complex>&, double,    \
                                                          std::int64_t, std::int64_t);
QUELVOX_INSTANTIATE(false, false, false)
QUELVOX_INSTANTIATE(false, false, true)
QUELVOX_INSTANTIATE(false, true, false)
QUELVOX_INSTANTIATE(false, true, true)
QUELVOX_INSTANTIATE(true, false, false)
QUELVOX_INSTANTIATE(true, false, true)
QUELVOX_INSTANTIATE(true, true, false)
QUELVOX_INSTANTIATE(true, true, true)
#undef QUELVOX_INSTANTIATE

void run_vector_fit(bool real, bool feedthrough, bool stable, VectorFitResult& out,
                    const std::vector<double>& frequencies, const Rows& rows, const std::vector<Complex>& poles,
                    double tolerance, std::int64_t max_iterations, std::int64_t max_stale_iterations) {
  using Engine = void (*)(VectorFitResult&, const std::vector<double>&, const Rows&, const std::vector<Complex>&,
                          double, std::int64_t, std::int64_t);
  static constexpr Engine kEngines[8] = {
      run_vector_fit<false, false, false>, run_vector_fit<false, false, true>,
      run_vector_fit<false, true, false>,  run_vector_fit<false, true, true>,
      run_vector_fit<true, false, false>,  run_vector_fit<true, false, true>,
      run_vector_fit<true, true, false>,   run_vector_fit<true, true, true>,
  };
  const int index = (real ? 4 : 0) + (feedthrough ? 2 : 0) + (stable ? 1 : 0);
  kEngines[index](out, frequencies, rows, poles, tolerance, max_iterations, max_stale_iterations);
}

std::int64_t max_admissible_poles(bool real, bool feedthrough, std::int64_t n_freqs) {
  const std::int64_t bound = n_freqs - 2;  // K + 1 < N
  if (real || bound < 0) return bound;
  const std::int64_t half = feedthrough ? (n_freqs - 1) / 2 : n_freqs / 2;
  return bound < half ? bound : half;
}

}  // namespace extras::vectorfit
