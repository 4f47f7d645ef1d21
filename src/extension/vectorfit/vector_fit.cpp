// Admission and the conversion between the engine's buffers and VectorFitResult.
#include "extension/vectorfit/vector_fit.h"

#include <new>

#include "extension/vectorfit/vector_fit_engine.h"

namespace extras::vectorfit {

namespace {

// Real model: the basis needs the conjugate of every upper pole in the list.
bool closed_under_conjugation(const std::vector<Complex>& poles) {
  // Counts the basis columns the engine will build: one per real pole, two per upper pole, none
  // for a lower one. The list -1+2j, -1-2j, -3 gives 2 + 0 + 1 = 3 and passes; -1+2j alone gives 2
  // against a size of 1 and is refused.
  std::size_t columns = 0;
  for (const Complex& p : poles) columns += p.imag() == 0.0 ? 1 : (p.imag() > 0.0 ? 2 : 0);
  return columns == poles.size();
}

}  // namespace

void run_vector_fit(bool real, bool feedthrough, bool stable, VectorFitResult& out,
                    const std::vector<double>& frequencies, const Rows& rows, const std::vector<Complex>& poles,
                    double tolerance, std::int64_t max_iterations, std::int64_t max_stale_iterations) {
  out.poles.clear();
  out.residues.clear();
  // Set before any check, so each early return below already leaves a failed record.
  out.rms_error = -1.0;
  const std::int64_t N = static_cast<std::int64_t>(frequencies.size());
  const std::int64_t K = static_cast<std::int64_t>(poles.size());
  if (K < 1 || K > max_admissible_poles(real, feedthrough, N)) return;
  if (real && !closed_under_conjugation(poles)) return;
  // The engine reads N samples per row through bare pointers, so a shorter row would be read past
  // its end.
  for (const auto& row : rows) {
    if (static_cast<std::int64_t>(row.size()) != N) return;
  }
  try {
    std::vector<const Complex*> row_data(rows.size());
    for (std::size_t e = 0; e < rows.size(); ++e) row_data[e] = rows[e].data();
    std::vector<Complex> fitted_poles(static_cast<std::size_t>(K));
    // Each row has K + 1 slots even without feedthrough; the engine then writes 0 into the last
    // one.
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
    in.real = real;
    in.feedthrough = feedthrough;
    in.stable = stable;
    detail::EngineOutput result;
    result.poles = fitted_poles.data();
    result.residues = residues.data();
    detail::run_engine(in, result);
    // Exact comparison works because the engine assigns this literal on failure, while a computed
    // RMS is a square root and cannot be negative.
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

std::int64_t max_admissible_poles(bool real, bool feedthrough, std::int64_t n_freqs) {
  const std::int64_t bound = n_freqs - 2;  // K + 1 < N
  if (real || bound < 0) return bound;
  // Each element's sigma system has N + 1 rows, and K + 1 must remain after the model columns are
  // removed. With feedthrough that means N - K >= K + 1, without it N + 1 - K >= K + 1. For N = 10
  // the limits are 4 and 5, against 8 for the real model, whose stacked parts double the rows.
  const std::int64_t half = feedthrough ? (n_freqs - 1) / 2 : n_freqs / 2;
  return bound < half ? bound : half;
}

}  // namespace extras::vectorfit
