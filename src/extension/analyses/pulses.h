// Source time functions: Gaussian pulses (optionally in their DC-free
// derivative form) and broadband pulses that tile a band with them.
// Frequencies in hertz, times in seconds, phases in radians.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

#include "extension/constants.h"

namespace extras {

class AbstractBasePulse {
 public:
  virtual std::complex<double> amp_time(double t) const = 0;
  virtual std::complex<double> amp_freq(double f) const = 0;
  virtual std::pair<double, double> frequency_range(double width) const = 0;
  virtual double end_time(double width) const = 0;
  virtual ~AbstractBasePulse() = default;
};

class GaussianPulse : public AbstractBasePulse {
 public:
  GaussianPulse() = default;
  GaussianPulse(double center_frequency, double frequency_width, double amplitude, double phase, double offset,
                std::uint32_t dc_free)
      : center_frequency(center_frequency),
        frequency_width(frequency_width),
        amplitude(amplitude),
        phase(phase),
        offset(offset),
        dc_free(dc_free) {}

  std::complex<double> amp_time(double t) const override;
  std::complex<double> amp_freq(double f) const override;
  std::pair<double, double> frequency_range(double width) const override;
  double end_time(double width) const override;

  double tau() const;
  double dc_free_delay() const;
  double time_center() const;
  double peak_frequency() const;
  double relative_amplitude(double f) const;

  // DC-free pulse with equal spectral magnitude at fa and fb.
  static GaussianPulse from_band(double fa, double fb);
  // DC-free pulse centred at 0 Hz whose relative amplitude at fa is
  // min_rel_amp, with the upper edge of its band at that level.
  static std::pair<GaussianPulse, double> from_lower_edge(double fa, double min_rel_amp);

  double center_frequency = 0.0;
  double frequency_width = 0.0;
  double amplitude = 0.0;
  double phase = 0.0;
  double offset = 0.0;
  std::uint32_t dc_free = 0;
};

// Evaluates one pulse at many points; the derived constants are worked out
// once, and the arithmetic is that of the scalar calls (they use it too).
class GaussianPulseEvaluator {
 public:
  explicit GaussianPulseEvaluator(const GaussianPulse& pulse)
      : f0_(pulse.center_frequency),
        fw_(pulse.frequency_width),
        amplitude_(pulse.amplitude),
        phase_(pulse.phase),
        dc_free_(pulse.dc_free != 0),
        tau_(pulse.tau()),
        tc_(pulse.time_center()),
        fp_(pulse.peak_frequency()) {}

  std::complex<double> amp_time(double t) const {
    const double x = (t - tc_) / tau_;
    const double g = amplitude_ * std::exp(-0.5 * (x * x));
    const double theta = phase_ - 2.0 * kPi * f0_ * t;
    const double zr = g * std::cos(theta), zi = g * std::sin(theta);
    if (!dc_free_) return {-zi, zr};
    // z * ((t - tc)/tau^2 + i 2 pi f0) / (2 pi fp)
    const double wr = (t - tc_) / (tau_ * tau_), wi = 2.0 * kPi * f0_;
    const double scale = 2.0 * kPi * fp_;
    return {(zr * wr - zi * wi) / scale, (zr * wi + zi * wr) / scale};
  }

  std::complex<double> amp_freq(double f) const {
    const double theta = phase_ + 2.0 * kPi * (f - f0_) * tc_;
    const double x = (f - f0_) / fw_;
    const double s = (amplitude_ / fw_) * std::exp(-0.5 * (x * x));
    const double sr = s * std::cos(theta), si = s * std::sin(theta);
    if (!dc_free_) return {-si, sr};
    const double scale = 2.0 * kPi * fp_;
    return {-si * f / scale, sr * f / scale};
  }

 private:
  double f0_, fw_, amplitude_, phase_;
  bool dc_free_;
  double tau_, tc_, fp_;
};

class BroadbandPulse : public AbstractBasePulse {
 public:
  BroadbandPulse() = default;
  explicit BroadbandPulse(std::vector<GaussianPulse> components) : components_(std::move(components)) {}

  std::complex<double> amp_time(double t) const override;
  std::complex<double> amp_freq(double f) const override;
  std::pair<double, double> frequency_range(double width) const override;
  double end_time(double width) const override;

  // out[i] = amp_time(t[i]) (or amp_freq(f[i])), summed in component order.
  void amp_time(const double* t, std::size_t n, std::complex<double>* out) const;
  void amp_freq(const double* f, std::size_t n, std::complex<double>* out) const;

  // Gives every component the same time centre (the latest one plus
  // extra_delay), the same carrier phase there and the same spectral peak.
  void align_components(double extra_delay);

  const std::vector<GaussianPulse>& components() const { return components_; }

 private:
  std::vector<GaussianPulse> components_;
};

BroadbandPulse make_broadband_pulse(double fmin, double fmax, double min_rel_amp, double amp, double phase,
                                    double offset);

}  // namespace extras
