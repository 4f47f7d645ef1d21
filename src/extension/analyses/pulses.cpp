/*
 * Designs and evaluates sums of Gaussian pulses that together cover a frequency band.
 * make_broadband_pulse walks from fmin towards fmax, placing component edges with bracketed_root
 * on relative_amplitude, and then calls align_components to give the components one centre time
 * and matched spectral peaks. Values in time and frequency come from GaussianPulseEvaluator, and
 * BroadbandPulse adds them over components_. Alignment expects components of equal amplitude, so
 * the factory resets them first.
 */
#include "extension/analyses/pulses.h"

#include <boost/math/policies/policy.hpp>
#include <boost/math/tools/toms748_solve.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

namespace extras {

namespace {

namespace policies = boost::math::policies;
using RootPolicy = policies::policy<policies::domain_error<policies::errno_on_error>,
                                    policies::evaluation_error<policies::errno_on_error>>;

// Root of g on [lo, hi] by TOMS 748: absolute bracket tolerance 1e-10, at
// most 198 iterations, the midpoint of the final bracket. An invalid bracket
// gives NaN (errno policy) rather than an exception.
template <class F>
double bracketed_root(F g, double lo, double hi) {
  const double g_lo = g(lo);
  const double g_hi = g(hi);
  std::uintmax_t iterations = 198;
  const auto narrow = [](double a, double b) { return std::fabs(b - a) < 1e-10; };
  const std::pair<double, double> bracket =
      boost::math::tools::toms748_solve(g, lo, hi, g_lo, g_hi, narrow, iterations, RootPolicy());
  return (bracket.first + bracket.second) / 2;
}

}  // namespace

// --- GaussianPulse ----------------------------------------------------------

double GaussianPulse::tau() const { return 0.5 / kPi / frequency_width; }

// Nonzero only for a dc_free pulse whose width exceeds its centre frequency, which also keeps the
// square root real. With f0 = 3 and fw = 5 the delay is 0.8 tau; with f0 = 0 it is one tau.
double GaussianPulse::dc_free_delay() const {
  const double f0 = center_frequency, fw = frequency_width;
  if (dc_free == 0 || fw <= f0) return 0.0;
  return tau() * std::sqrt(1.0 - (f0 * f0) / (fw * fw));
}

double GaussianPulse::time_center() const { return tau() * offset + dc_free_delay(); }

// With dc_free set, the peak is the positive root of f*f - f0*f - fw*fw = 0 and lies above f0: f0
// = 3 and fw = 2 give (3 + 5) / 2 = 4.
double GaussianPulse::peak_frequency() const {
  const double f0 = center_frequency, fw = frequency_width;
  if (dc_free == 0) return f0;
  return (f0 + std::sqrt(4.0 * fw * fw + f0 * f0)) / 2;
}

std::complex<double> GaussianPulse::amp_time(double t) const { return GaussianPulseEvaluator(*this).amp_time(t); }

std::complex<double> GaussianPulse::amp_freq(double f) const { return GaussianPulseEvaluator(*this).amp_freq(f); }

double GaussianPulse::relative_amplitude(double f) const {
  if (amplitude == 0.0) {
    // The ratio does not depend on the scale; a zero pulse keeps the band of
    // its shape instead of 0/0.
    GaussianPulse unit = *this;
    unit.amplitude = 1.0;
    return unit.relative_amplitude(f);
  }
  const GaussianPulseEvaluator eval(*this);
  return std::abs(eval.amp_freq(f)) / std::abs(eval.amp_freq(peak_frequency()));
}

std::pair<double, double> GaussianPulse::frequency_range(double width) const {
  const double f0 = center_frequency, fw = frequency_width;
  if (dc_free == 0) return {std::max(f0 - width * fw, 0.0), f0 + width * fw};
  // Turns width into a level relative to the peak, so 4 gives exp(-8), about 3.4e-4. One search
  // then runs below the peak and one above it, the latter reaching 132 fw past the peak for that
  // width.
  const double level = std::exp(-0.5 * width * width);
  const double fp = peak_frequency();
  const auto above = [&](double f) { return relative_amplitude(f) - level; };
  const double low = bracketed_root(above, 0.0, fp);
  const double high = bracketed_root(above, fp, fp + (2.0 * width * width + 100.0) * fw);
  return {low, high};
}

double GaussianPulse::end_time(double width) const {
  return time_center() + tau() * width + 2.0 * dc_free_delay();
}

// Needs 0 < fa < fb: c is a divisor and becomes zero when the edges meet. For fa = 1 and fb =
// 2.71828, c is 1, e about 0.207, f0 about 1.503 and fw about 0.782.
GaussianPulse GaussianPulse::from_band(double fa, double fb) {
  const double c = std::log(fb / fa);
  const double e = (std::sqrt(c * c + 1.0) - 1.0) / 2;
  const double f0 = (fa + fb) / 2 - (e / c) * (fb - fa);
  const double fw = std::sqrt(e) * (fb - fa) / c;
  return GaussianPulse(f0, fw, 1.0, 0.0, 5.0, 1);
}

std::pair<GaussianPulse, double> GaussianPulse::from_lower_edge(double fa, double min_rel_amp) {
  const auto at_zero = [](double w) { return GaussianPulse(0.0, w, 1.0, 0.0, 5.0, 1); };
  // With f0 = 0 the peak frequency equals the width, so at the lower bracket end, width fa, the
  // relative amplitude at fa is exactly 1 and the function is positive.
  const double w = bracketed_root([&](double width) { return at_zero(width).relative_amplitude(fa) - min_rel_amp; },
                                  fa, fa * 100.0 / min_rel_amp);
  const GaussianPulse pulse = at_zero(w);
  // This width makes frequency_range use min_rel_amp itself as its level: 0.3 gives about 1.552,
  // and exp(-0.5 * 1.552 * 1.552) is 0.3 again.
  const double upper = pulse.frequency_range(std::sqrt(-2.0 * std::log(min_rel_amp))).second;
  return {pulse, upper};
}

// --- BroadbandPulse ---------------------------------------------------------

std::complex<double> BroadbandPulse::amp_time(double t) const {
  std::complex<double> sum = 0.0;
  for (const GaussianPulse& c : components_) sum += c.amp_time(t);
  return sum;
}

std::complex<double> BroadbandPulse::amp_freq(double f) const {
  std::complex<double> sum = 0.0;
  for (const GaussianPulse& c : components_) sum += c.amp_freq(f);
  return sum;
}

namespace {

// out[i] = sum over the components of (evaluator.*value)(at[i]), in order.
void accumulate(const std::vector<GaussianPulse>& components,
                std::complex<double> (GaussianPulseEvaluator::*value)(double) const, const double* at, std::size_t n,
                std::complex<double>* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
  for (const GaussianPulse& c : components) {
    // Built once per component and reused for all samples, whereas the scalar methods build one
    // per call.
    const GaussianPulseEvaluator eval(c);
    for (std::size_t i = 0; i < n; ++i) {
      const std::complex<double> v = (eval.*value)(at[i]);
      out[i] = {out[i].real() + v.real(), out[i].imag() + v.imag()};
    }
  }
}

}  // namespace

void BroadbandPulse::amp_time(const double* t, std::size_t n, std::complex<double>* out) const {
  accumulate(components_, &GaussianPulseEvaluator::amp_time, t, n, out);
}

void BroadbandPulse::amp_freq(const double* f, std::size_t n, std::complex<double>* out) const {
  accumulate(components_, &GaussianPulseEvaluator::amp_freq, f, n, out);
}

// Spans from the lowest to the highest component edge, ignoring gaps. Without components it
// returns the starting values, a huge low and a high of zero.
std::pair<double, double> BroadbandPulse::frequency_range(double width) const {
  double low = std::numeric_limits<double>::max(), high = 0.0;
  for (const GaussianPulse& c : components_) {
    const std::pair<double, double> range = c.frequency_range(width);
    if (range.first < low) low = range.first;
    if (range.second > high) high = range.second;
  }
  return {low, high};
}

double BroadbandPulse::end_time(double width) const {
  double latest = 0.0;
  for (const GaussianPulse& c : components_) {
    const double end = c.end_time(width);
    if (end > latest) latest = end;
  }
  return latest;
}

void BroadbandPulse::align_components(double extra_delay) {
  if (components_.empty()) return;
  double peak = 0.0, t0 = 0.0;
  for (const GaussianPulse& c : components_) {
    const double m = std::abs(c.amp_freq(c.peak_frequency()));
    if (m > peak) peak = m;
    const double tc = c.time_center();
    if (tc > t0) t0 = tc;
  }
  t0 += extra_delay;
  const GaussianPulse& first = components_.front();
  // Amplitude and phase are read before the loop, which overwrites the first component as well.
  // Its phase comes out unchanged, and the others gain 2 pi t0 times their frequency distance from
  // it. If two components share amplitude 2 and have peaks 4 and 8, they get amplitudes 4 and 2,
  // which makes both peaks 8.
  const double a0 = first.amplitude;
  const double c0 = first.phase - 2.0 * kPi * first.center_frequency * t0;
  for (GaussianPulse& c : components_) {
    const double m = std::abs(c.amp_freq(c.peak_frequency()));
    // A zero spectrum (amplitude 0) has nothing to rescale; dividing by it
    // would turn every component into NaN.
    if (m != 0.0) c.amplitude = a0 * peak / m;
    // Inverts time_center(), so that every component is centred at t0 whatever its own tau and
    // delay.
    c.offset = (t0 - c.dc_free_delay()) / c.tau();
    c.phase = 2.0 * kPi * c.center_frequency * t0 + c0;
  }
}

BroadbandPulse make_broadband_pulse(double fmin, double fmax, double min_rel_amp, double amp, double phase,
                                    double offset) {
  const double r = min_rel_amp;
  std::vector<GaussianPulse> components;
  if (fmin < fmax) {
    double a = fmin;
    for (int k = 0;; ++k) {
      GaussianPulse p;
      double u;
      if (k == 0) {
        std::tie(p, u) = GaussianPulse::from_lower_edge(a, r);
      } else {
        // The search starts just above a because from_band cannot take equal edges.
        u = bracketed_root([&](double upper) { return GaussianPulse::from_band(a, upper).relative_amplitude(a) - r; },
                           a * 1.00001, a * 100.0 / r);
        p = GaussianPulse::from_band(a, u);
      }
      if (u >= fmax) {
        p = GaussianPulse::from_band(a, fmax);
        u = fmax;
      }
      // Taken on the unit-amplitude pulse: the ratio does not depend on the
      // scale, but amp = 0 would make it 0/0.
      const double level_at_fmax = p.relative_amplitude(fmax);
      p.amplitude = amp;
      components.push_back(p);
      // Stops once the level at fmax is within 20% of r, 0.24 to 0.36 for r = 0.3, which avoids
      // adding a sliver of a component for a small remainder. The negated comparison also ends the
      // loop when u is NaN.
      if (std::fabs(level_at_fmax - r) / r <= 0.2 || !(fmax > u)) break;
      a = u;
    }
  }
  for (GaussianPulse& c : components) {
    c.amplitude = amp;
    c.phase = phase;
    c.offset = 5.0;
  }
  BroadbandPulse pulse(std::move(components));
  // The offset argument becomes a delay added to the latest component centre, measured in the tau
  // of a pulse as wide as the band: 5 with a band of 1e12 adds about 7.96e-13.
  pulse.align_components(offset / ((fmax - fmin) * 2.0 * kPi));
  return pulse;
}

}  // namespace extras
