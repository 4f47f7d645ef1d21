/*
 * Turns a frequency range into starting poles and fits one pole count after another, keeping the
 * record with the lowest error. The sweep caps the range with max_admissible_poles, then for each
 * count sizes the pole list, lets one of the two generators overwrite it and hands it to
 * run_vector_fit. The generators read the count from the list's size, so it must be sized before
 * they run. The conjugate pairing helper is independent of the sweep.
 */
#include "extension/vectorfit/pole_sweep.h"

#include <cmath>
#include <limits>
#include <utility>

#include "extension/constants.h"

namespace extras::vectorfit {

void make_initial_poles_complex(const std::vector<double>& frequencies, double loss_factor,
                                std::vector<Complex>& poles) {
  const std::size_t K = poles.size();
  if (K == 0 || frequencies.empty()) return;
  double lo = frequencies[0], hi = frequencies[0];
  for (double f : frequencies) {
    if (f < lo) lo = f;
    if (f > hi) hi = f;
  }
  if (K == 1) {
    // The general formula would divide by K - 1 = 0 here; pi (lo + hi) is 2 pi times the midpoint.
    const double w = kPi * (lo + hi);
    poles[0] = Complex(-loss_factor * std::abs(w), -w);
    return;
  }
  const double span = static_cast<double>(K - 1);
  for (std::size_t i = 0; i < K; ++i) {
    const double point = (static_cast<double>(K - 1 - i) * lo + static_cast<double>(i) * hi) / span;
    const double w = kTwoPi * point;
    poles[i] = Complex(-loss_factor * std::abs(w), -w);
  }
}

void make_initial_poles_real(const std::vector<double>& frequencies, double loss_factor,
                             std::vector<Complex>& poles) {
  const std::size_t K = poles.size();
  if (K == 0) return;
  double hi = 0.0;
  double lo = std::numeric_limits<double>::max();
  bool has_zero = false;
  for (double f : frequencies) {
    const double a = std::abs(f);
    if (a > hi) hi = a;
    if (f == 0.0) has_zero = true;
    else if (a < lo) lo = a;
  }
  // Zero was kept out of lo because its logarithm is minus infinity; samples 0, 1 and 10 give lo =
  // 0.1 and hi = 10.
  if (has_zero) lo *= 0.1;
  const std::size_t P = (K - K % 2) / 2;
  if (P == 1) {
    const double w = kPi * (lo + hi);
    poles[0] = Complex(-loss_factor * w, w);
    poles[1] = Complex(-loss_factor * w, -w);
  } else if (P >= 2) {
    const double log_lo = std::log(lo), log_hi = std::log(hi);
    const double span = static_cast<double>(P - 1);
    for (std::size_t i = 0; i < P; ++i) {
      // Interpolates the logarithms: lo = 1, hi = 100 and P = 3 give 1, 10 and 100, up to
      // rounding.
      const double point =
          std::exp((static_cast<double>(P - 1 - i) * log_lo + static_cast<double>(i) * log_hi) / span);
      const double w = kTwoPi * point;
      // Both members get the same real part and opposite w, so each pair is exactly conjugate, as
      // the real model's admission check needs.
      poles[2 * i] = Complex(-loss_factor * std::abs(w), -w);
      poles[2 * i + 1] = Complex(-loss_factor * std::abs(w), w);
    }
  }
  if (K % 2 == 1) poles[K - 1] = Complex(-kPi * (lo + hi), 0.0);
}

std::vector<Complex> complete_conjugate_pairs(const std::vector<Complex>& poles) {
  std::vector<Complex> out;
  out.reserve(2 * poles.size());
  std::vector<bool> used(poles.size(), false);
  for (std::size_t i = 0; i < poles.size(); ++i) {
    if (used[i]) continue;
    const Complex p = poles[i];
    out.push_back(p);
    used[i] = true;
    if (p.imag() == 0.0) continue;
    bool found = false;
    // Looking only forward is enough, since an earlier unmatched conjugate would already have
    // claimed this pole. For p, p, conj(p) the first p takes the conjugate and the second gets a
    // new one.
    for (std::size_t j = i + 1; j < poles.size(); ++j) {
      if (!used[j] && poles[j].real() == p.real() && poles[j].imag() == -p.imag()) {
        out.push_back(poles[j]);
        used[j] = true;
        found = true;
        break;
      }
    }
    if (!found) out.emplace_back(p.real(), -p.imag());
  }
  return out;
}

bool sweep_pole_counts(const std::vector<double>& frequencies, const Rows& rows, const SweepOptions& options,
                       VectorFitResult& best) {
  double best_rms = std::numeric_limits<double>::max();
  bool kept = false;
  // Larger counts would all fail before any work, so they are not tried.
  std::int64_t last = max_admissible_poles(options.real, options.feedthrough,
                                           static_cast<std::int64_t>(frequencies.size()));
  if (options.max_poles < last) last = options.max_poles;
  std::vector<Complex> poles;
  VectorFitResult record;
  for (std::int64_t K = options.min_poles; K <= last && best_rms > options.rms_error_tolerance; ++K) {
    poles.assign(static_cast<std::size_t>(K), Complex(0.0, 0.0));
    if (options.real) {
      make_initial_poles_real(frequencies, options.loss_factor, poles);
    } else {
      make_initial_poles_complex(frequencies, options.loss_factor, poles);
    }
    run_vector_fit(options.real, options.feedthrough, options.stable, record, frequencies, rows, poles,
                   options.rms_error_tolerance, options.max_iterations, options.max_stale_iterations);
    // Without the sign test a failed fit's -1.0 would win as the smallest error; a NaN error fails
    // the test as well.
    if (record.rms_error >= 0.0 && best_rms > record.rms_error) {
      best_rms = record.rms_error;
      best = std::move(record);
      record = VectorFitResult();
      kept = true;
    }
  }
  return kept;
}

}  // namespace extras::vectorfit
