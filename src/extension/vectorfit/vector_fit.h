// Relaxed vector fitting of E sampled complex responses that share one set
// of K poles: a complex-coefficient model (free complex poles and residues)
// and a real-coefficient model (real poles and conjugate pairs, real
// constant). Plain C++ on std containers; no Python.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace extras::vectorfit {

using Complex = std::complex<double>;
using Rows = std::vector<std::vector<Complex>>;

// The model of one fit, in the normalised variable s = -j f fs:
// H_e(f) ~ sum_k residues[e][k] / (-j f fs - poles[k]) + residues[e][K].
struct VectorFitResult {
  std::vector<Complex> poles;  // K poles; in the real model each pair is (upper, conjugate)
  Rows residues;               // one row per element: K residues, then the constant term
  double frequency_scaling = 0.0;
  double rms_error = -1.0;  // -1.0 marks a failed fit (poles and residues then empty)
};

// One relaxed vector fit from the starting poles `poles` (radians per second).
// `real` chooses the real-coefficient model, `feedthrough` adds the constant
// term and `stable` keeps relocated poles in the left half-plane.
// `rows` holds E responses of frequencies.size() samples each. Fills `out`
// completely; failure (too few samples for K poles, a row of the wrong length,
// no poles, a real-model pole list that is not closed under conjugation, out
// of memory) is reported only through out.rms_error = -1.0. Never throws.
void run_vector_fit(bool real, bool feedthrough, bool stable, VectorFitResult& out,
                    const std::vector<double>& frequencies, const Rows& rows, const std::vector<Complex>& poles,
                    double tolerance, std::int64_t max_iterations, std::int64_t max_stale_iterations);

// The largest pole count that a fit of n_freqs samples admits (negative when
// none does). Every larger count fails before any work is done.
std::int64_t max_admissible_poles(bool real, bool feedthrough, std::int64_t n_freqs);

}  // namespace extras::vectorfit
