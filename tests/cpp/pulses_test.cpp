/*
 * Checks single Gaussian pulses and the broadband pulses tiled from them across a frequency band.
 * A single pulse is held to identities linking its time form, its spectrum and its band edges. A
 * broadband pulse is held to reference numbers, to components rebuilt through the same band
 * constructors, and to sums over its components. The tests share no state, so their order does not
 * matter.
 */
#include "extension/analyses/pulses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using extras::BroadbandPulse;
using extras::GaussianPulse;

TEST(GaussianPulse, DcFreeShapeAndBand) {
  const GaussianPulse p = GaussianPulse::from_band(1e14, 3e14);
  EXPECT_TRUE(p.dc_free);
  // The band constructor balances the pulse so that both edges have the same amplitude relative to
  // the spectral peak.
  EXPECT_NEAR(p.relative_amplitude(1e14), p.relative_amplitude(3e14), 1e-12);
  EXPECT_EQ(p.amp_freq(0.0), std::complex<double>(0.0, 0.0));
  const double fp = p.peak_frequency();
  // Width 0 must collapse to the peak itself, with no rounding left over from a search, hence the
  // exact comparisons.
  const std::pair<double, double> at_peak = p.frequency_range(0.0);
  EXPECT_EQ(at_peak.first, fp);
  EXPECT_EQ(at_peak.second, fp);
  // The band edges of width x sit where the spectrum is exp(-x^2/2) of its peak.
  const std::pair<double, double> band = p.frequency_range(2.0);
  EXPECT_NEAR(p.relative_amplitude(band.first), std::exp(-2.0), 1e-9);
  EXPECT_NEAR(p.relative_amplitude(band.second), std::exp(-2.0), 1e-9);
  EXPECT_LT(band.first, fp);
  EXPECT_GT(band.second, fp);
}

TEST(GaussianPulse, PlainPulseRangeAndDerivative) {
  const GaussianPulse p(2e14, 1e14, 1.5, 0.3, 5.0, 0);
  // The range is the centre plus or minus x widths, with the lower end held at zero: for x = 3,
  // 2e14 - 3e14 is negative and becomes 0, while 2e14 + 3e14 gives 5e14.
  EXPECT_EQ(p.frequency_range(3.0), std::make_pair(0.0, 5e14));
  EXPECT_EQ(p.frequency_range(1.0), std::make_pair(1e14, 3e14));
  EXPECT_EQ(p.peak_frequency(), 2e14);
  // The end time is (offset + x) tau, here 5 + 2 = 7.
  EXPECT_EQ(p.end_time(2.0), p.tau() * 7.0);
  // The DC-free form is minus the time derivative of z = plain / i, over 2 pi fp.
  GaussianPulse d = p;
  d.dc_free = 1;
  // The offset counts in units of tau, so the delay is divided by tau before it is subtracted.
  // Without this shift the two pulses would be compared at different points of their envelopes.
  d.offset = p.offset - d.dc_free_delay() / d.tau();  // same time centre
  ASSERT_NEAR(d.time_center(), p.time_center(), 1e-25);
  for (double t : {0.3, 0.5, 0.8}) {
    // end_time(0) is 5 tau, so the samples fall at 3, 5 and 8 tau: before, at and after the
    // centre. The step is about five million times shorter than the 5e-15 carrier period, which
    // keeps the central difference accurate.
    const double at = t * p.end_time(0.0) * 2, h = 1e-21;
    const std::complex<double> slope = (p.amp_time(at + h) - p.amp_time(at - h)) / (2 * h);
    const std::complex<double> expected = -slope / std::complex<double>(0, 1) / (2 * extras::kPi * d.peak_frequency());
    EXPECT_NEAR(std::abs(d.amp_time(at) - expected), 0.0, 1e-6 * std::abs(expected) + 1e-12);
  }
}

TEST(BroadbandPulse, OneComponentBand) {
  const BroadbandPulse b = extras::make_broadband_pulse(1e14, 3e14, 0.3, 1.0, 0.0, 5.0);
  ASSERT_EQ(b.components().size(), 1u);
  const GaussianPulse& c = b.components()[0];
  // Each tolerance on the rounded reference numbers is one unit of their last digit, such as 1e8
  // for 1.558006e14.
  EXPECT_NEAR(c.center_frequency, 1.558006e14, 1e8);
  EXPECT_NEAR(c.frequency_width, 8.970179e13, 1e7);
  EXPECT_EQ(c.amplitude, 1.0);
  EXPECT_EQ(c.dc_free, 1u);
  EXPECT_NEAR(c.phase, 0.0, 1e-12);
  EXPECT_NEAR(c.offset, 7.24254, 1e-5);
}

TEST(BroadbandPulse, TwoComponentsAligned) {
  const BroadbandPulse b = extras::make_broadband_pulse(1e14, 2e15, 0.3, 1.0, 0.0, 5.0);
  ASSERT_EQ(b.components().size(), 2u);
  const GaussianPulse& low = b.components()[0];
  const GaussianPulse& high = b.components()[1];
  EXPECT_EQ(low.center_frequency, 0.0);
  // The second value returned is the frequency where the next component's band begins, so these
  // two calls rebuild the tiling by hand.
  const std::pair<GaussianPulse, double> edge = GaussianPulse::from_lower_edge(1e14, 0.3);
  EXPECT_NEAR(edge.first.relative_amplitude(1e14), 0.3, 1e-12);
  const GaussianPulse band = GaussianPulse::from_band(edge.second, 2e15);
  EXPECT_EQ(high.center_frequency, band.center_frequency);
  EXPECT_EQ(high.frequency_width, band.frequency_width);
  // The low component is scaled until its spectral peak is as high as that of the high one, which
  // keeps the requested amplitude of 1.
  EXPECT_NEAR(low.amplitude, 2.2574, 1e-4);
  EXPECT_EQ(high.amplitude, 1.0);
  EXPECT_NEAR(low.time_center(), high.time_center(), 1e-12 * high.time_center());
  const double t0 = high.time_center();
  EXPECT_NEAR(std::abs(low.amp_freq(low.peak_frequency())), std::abs(high.amp_freq(high.peak_frequency())),
              1e-12 * std::abs(high.amp_freq(high.peak_frequency())));
  // Carrier phases agree at the common centre.
  const double phase_low = low.phase - 2 * extras::kPi * low.center_frequency * t0;
  const double phase_high = high.phase - 2 * extras::kPi * high.center_frequency * t0;
  // The remainder removes whole turns, so phases that differ by a multiple of 2 pi count as equal.
  EXPECT_NEAR(std::remainder(phase_low - phase_high, 2 * extras::kPi), 0.0, 1e-9);
  // The sums run over the components.
  for (double t : {0.0, 0.5 * t0, t0, 1.7 * t0}) {
    // Exact equality depends on adding in the same order, from zero through low to high, because
    // floating-point sums change with grouping.
    EXPECT_EQ(b.amp_time(t), 0.0 + low.amp_time(t) + high.amp_time(t));
  }
  EXPECT_EQ(b.amp_freq(5e14), 0.0 + low.amp_freq(5e14) + high.amp_freq(5e14));
  EXPECT_EQ(b.end_time(3.0), std::max(low.end_time(3.0), high.end_time(3.0)));
}

TEST(BroadbandPulse, ArrayEvaluationMatchesPointwise) {
  const BroadbandPulse b = extras::make_broadband_pulse(1e14, 2e15, 0.3, 2.0, 0.4, 6.0);
  // The times are unsorted and include a negative one, so results must follow the input order.
  // Exact equality requires the array overloads to round just as the scalar ones do.
  const double t[] = {0.0, 1e-15, 2.5e-14, 1e-13, -3e-15};
  std::complex<double> out[5];
  b.amp_time(t, 5, out);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], b.amp_time(t[i]));
  const double f[] = {0.0, 1e14, 7e14, 2e15, 5e15};
  b.amp_freq(f, 5, out);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], b.amp_freq(f[i]));
}

TEST(BroadbandPulse, EmptyAndDegenerateBands) {
  const BroadbandPulse empty = extras::make_broadband_pulse(3e14, 1e14, 0.3, 1.0, 0.0, 5.0);
  EXPECT_TRUE(empty.components().empty());
  EXPECT_EQ(empty.amp_time(1e-14), std::complex<double>(0.0, 0.0));
  EXPECT_EQ(empty.amp_freq(2e14), std::complex<double>(0.0, 0.0));
  // The lower end exceeds the upper one, which is the neutral start for a running minimum and
  // maximum: merging this range into another leaves the other unchanged.
  EXPECT_EQ(empty.frequency_range(4.0), std::make_pair(std::numeric_limits<double>::max(), 0.0));
  EXPECT_EQ(empty.end_time(4.0), 0.0);
  // A failed root search ends the tiling with NaN edges instead of throwing.
  const BroadbandPulse no_band = extras::make_broadband_pulse(0.0, 1e14, 0.3, 1.0, 0.0, 5.0);
  ASSERT_EQ(no_band.components().size(), 1u);
  // NaN compares unequal even to itself, so only isnan can confirm it.
  EXPECT_TRUE(std::isnan(no_band.components()[0].frequency_width));
}

TEST(BroadbandPulse, ZeroAmplitudeIsAZeroPulse) {
  const BroadbandPulse unit = extras::make_broadband_pulse(1e14, 2e15, 0.3, 1.0, 0.0, 5.0);
  const BroadbandPulse zero = extras::make_broadband_pulse(1e14, 2e15, 0.3, 0.0, 0.0, 5.0);
  ASSERT_EQ(zero.components().size(), unit.components().size());
  for (std::size_t k = 0; k < zero.components().size(); ++k) {
    // Matching the peaks must not divide zero by zero, since a NaN amplitude would fail here.
    // Centres and timing stay those of the unit pulse, so only the height changes.
    EXPECT_EQ(zero.components()[k].amplitude, 0.0);
    EXPECT_EQ(zero.components()[k].center_frequency, unit.components()[k].center_frequency);
    EXPECT_EQ(zero.components()[k].time_center(), unit.components()[k].time_center());
  }
  const double t0 = unit.components()[0].time_center();
  EXPECT_EQ(zero.amp_time(t0), std::complex<double>(0.0, 0.0));
  EXPECT_EQ(zero.amp_freq(5e14), std::complex<double>(0.0, 0.0));
  EXPECT_EQ(zero.end_time(4.0), unit.end_time(4.0));
}

}  // namespace
