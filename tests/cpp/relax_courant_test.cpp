/*
 * Tests the search for a width threshold below which cells of a grid axis are subcycled, and the
 * relaxed Courant factor that follows. small_cell_mask turns a threshold into a mask,
 * find_subcycling_threshold picks the threshold with the best efficiency, and axis_courant_factor
 * and relax_courant apply this to three axes. reference_threshold repeats the search in plain
 * form, and random axes compare the two. A threshold of -1 means that every cell is subcycled, 0
 * that none is.
 */
#include "extension/analyses/relax_courant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace {

using extras::AxisBoundaries;

AxisBoundaries from_widths(const std::vector<double>& widths, double start = 0.0) {
  AxisBoundaries b{start};
  // Widths read back as differences of these running sums may differ from w in the last bits, so
  // equal cells can show up as several nearly equal widths.
  for (double w : widths) b.push_back(b.back() + w);
  return b;
}

double min_width(const AxisBoundaries& b) {
  double m = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i + 1 < b.size(); ++i) m = std::min(m, b[i + 1] - b[i]);
  return m;
}

// The threshold search written out directly: one fresh mask per candidate.
double reference_threshold(const AxisBoundaries& b, double m1, double m2, double* efficiency) {
  const std::size_t n = b.size() - 1;
  const double a = 1 / (m1 * m1), c = 1 / (m2 * m2), d_min = min_width(b);
  const double q = 1 / (d_min * d_min) + a + c;
  const double half = 0.5 * std::sqrt(q / (a + c));
  // Subcycling every cell doubles the work, hence the 0.5 in half. If that still beats 1 it is the
  // start rule (-1), otherwise the search starts from no subcycling (0).
  double best = std::max(half, 1.0), threshold = half > 1 ? -1.0 : 0.0;
  std::set<double> distinct;
  for (std::size_t i = 0; i < n; ++i) distinct.insert(b[i + 1] - b[i]);
  std::vector<double> sorted(distinct.begin(), distinct.end()), lows, highs;
  for (std::size_t i = 0; i < sorted.size();) {
    // A cluster is measured from its smallest width, not from the neighbour: after 1.000 and
    // 1.009, a width of 1.012 opens a new cluster.
    std::size_t j = i + 1;
    while (j < sorted.size() && (sorted[j] - sorted[i]) / sorted[i] < 0.01) ++j;
    lows.push_back(sorted[i]);
    highs.push_back(sorted[j - 1]);
    i = j;
  }
  for (std::size_t k = 1; k < lows.size(); ++k) {
    const double cand = (highs[k - 1] + lows[k]) * 0.5;
    const std::vector<bool> mask = extras::small_cell_mask(b, cand);
    int runs = 1;
    for (std::size_t i = 1; i < n; ++i) runs += mask[i] != mask[i - 1];
    if (runs > 15) continue;
    double l = 0, w = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      if (!mask[i]) {
        ++l;
        w = std::min(w, b[i + 1] - b[i]);
      }
    }
    if (l == 0) continue;
    const double v = l / static_cast<double>(n);
    // Masked cells cost two and unmasked ones cost one, while the step gain depends on the
    // narrowest unmasked width w. With every cell masked this would only give half again, so
    // skipping that case above loses nothing.
    const double e = std::sqrt(q / (1 / (w * w) + a + c)) / (2 * (1 - v) + v);
    if (e > best) {
      best = e;
      threshold = cand;
    }
  }
  *efficiency = best;
  return threshold;
}

std::vector<bool> bools(std::initializer_list<int> values) { return std::vector<bool>(values.begin(), values.end()); }

TEST(SmallCellMask, MergesShortGapsButNotTheWholeAxis) {
  const AxisBoundaries b = from_widths({1, 1, 1, 0.1, 1, 1, 0.1, 1, 1, 1});
  // The two cells between the narrow ones are too short a run to stay unmasked and are filled in;
  // the outer runs of three survive.
  EXPECT_EQ(extras::small_cell_mask(b, 0.5), bools({0, 0, 0, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(extras::small_cell_mask(from_widths({1, 1, 0.1, 1, 1}), 0.5), bools({1, 1, 1, 1, 1}));
  // Threshold is strict; a short axis with nothing masked stays unmasked.
  EXPECT_EQ(extras::small_cell_mask(from_widths({0.5, 1}), 0.5), bools({0, 0}));
  EXPECT_EQ(extras::small_cell_mask(from_widths({1, 0.25, 1, 1, 1, 0.25}), 0.5), bools({1, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(extras::small_cell_mask(AxisBoundaries{1.0}, 5.0).empty());
}

TEST(SubcyclingThreshold, QuotedCases) {
  double eff = 0;
  // One narrow cell among unit cells: the candidate between the clusters wins.
  const AxisBoundaries x = from_widths({1, 1, 1, 0.125, 1, 1, 1});
  EXPECT_DOUBLE_EQ(extras::find_subcycling_threshold(x, 1, 1, &eff), 0.5625);
  // q = 64 + 2 = 66 and the unit cells leave 3, so the step gains sqrt(22); one of seven cells is
  // doubled, a cost of 8/7. That gives about 4.10 against 2.87 for subcycling all.
  EXPECT_NEAR(eff, std::sqrt(22.0) * 7 / 8, 1e-12);
  // Narrow cells cut the axis into short runs: no cell stays unmasked.
  EXPECT_EQ(extras::find_subcycling_threshold(from_widths({1, 1, 0.125, 1, 1}), 1, 1, &eff), -1.0);
  EXPECT_DOUBLE_EQ(eff, 0.5 * std::sqrt(66.0 / 2));
  // 0.5 % apart: one cluster, no candidate; 2 % apart: a candidate.
  EXPECT_EQ(extras::find_subcycling_threshold(from_widths({1.0, 1.005, 1.0, 1.0}), 1, 1, &eff), 0.0);
  EXPECT_EQ(eff, 1.0);
  std::vector<double> alternating;
  for (int i = 0; i < 40; ++i) alternating.push_back(i % 5 < 2 ? 0.125 : 1.0);
  // The only candidate splits the axis into 16 runs: the start rule stays.
  EXPECT_EQ(extras::find_subcycling_threshold(from_widths(alternating), 1, 1, &eff), -1.0);
}

TEST(SubcyclingThreshold, AgreesWithOneMaskPerCandidate) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  int won = 0;  // trials where a candidate beat the start rule
  for (int trial = 0; trial < 400; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 60);
    const int palette = 1 + static_cast<int>(rng() % 6);
    std::vector<double> sizes;
    for (int k = 0; k < palette; ++k) sizes.push_back(std::pow(10.0, -3 * unit(rng)) * (1 + 0.004 * (rng() % 3)));
    std::vector<double> widths;
    // Runs of equal sizes, so that masks have few runs and candidates count.
    while (static_cast<int>(widths.size()) < n) {
      const double w = sizes[rng() % sizes.size()];
      const int run = 1 + static_cast<int>(rng() % 8);
      for (int r = 0; r < run && static_cast<int>(widths.size()) < n; ++r) widths.push_back(w);
    }
    const AxisBoundaries b = from_widths(widths, unit(rng));
    const double m1 = 0.01 + unit(rng), m2 = 0.01 + unit(rng);
    double eff = 0, ref_eff = 0;
    const double t = extras::find_subcycling_threshold(b, m1, m2, &eff);
    // The comparison is exact, so both searches must do their arithmetic in the same order;
    // regrouping a formula in one of them can fail here by a last bit.
    EXPECT_EQ(t, reference_threshold(b, m1, m2, &ref_eff)) << "trial " << trial;
    EXPECT_EQ(eff, ref_eff) << "trial " << trial;
    won += t > 0;
  }
  // Without this, the trials could agree on start rules alone and never exercise the candidates.
  EXPECT_GT(won, 40);
}

TEST(RelaxCourant, QuotedGrids) {
  const AxisBoundaries unit = from_widths({1, 1, 1});
  const std::array<bool, 3> all{true, true, true};
  EXPECT_EQ(extras::relax_courant({unit, unit, unit}, all), 1.0);
  EXPECT_EQ(extras::relax_courant({unit, unit, unit}, {false, false, false}), 1.0);

  const AxisBoundaries fine = from_widths(std::vector<double>(10, 0.01));
  const extras::AxisCourantResult r = extras::axis_courant_factor({fine, unit, unit}, 0);
  EXPECT_EQ(r.threshold, -1.0);
  // The factor is the full step gain, sqrt(5001) = 70.72; the doubled work appears only in the
  // efficiency, which is half of it.
  EXPECT_NEAR(r.factor, std::sqrt((1e4 + 2) / 2), 1e-9);
  EXPECT_NEAR(r.efficiency, 0.5 * std::sqrt((1e4 + 2) / 2), 1e-9);
  // Seen from axis 1 the fine axis is transverse and limits the step anyway, so subcycling would
  // gain nothing.
  EXPECT_EQ(extras::axis_courant_factor({fine, unit, unit}, 1).threshold, 0.0);
  EXPECT_NEAR(extras::relax_courant({fine, unit, unit}, all), 70.7177, 1e-4);
  EXPECT_EQ(extras::relax_courant({fine, unit, unit}, {false, true, true}), 1.0);

  const AxisBoundaries x{0, 1, 2, 3, 3.125, 4.125, 5.125, 6.125};
  const AxisBoundaries yz{0, 1, 2};
  EXPECT_DOUBLE_EQ(extras::relax_courant({x, yz, yz}, all), std::sqrt(22.0));
  EXPECT_EQ(extras::axis_courant_factor({x, yz, yz}, 0).threshold, 0.5625);
}

TEST(RelaxCourant, DegenerateWidthsRunTheirCourse) {
  // Unsorted, repeated and non-finite boundaries must not upset the search.
  const AxisBoundaries unit{0, 1, 2};
  // The widths of these axes include negative, zero, NaN and infinite ones in turn. No result is
  // checked, just that the calls return.
  for (const AxisBoundaries& odd : {AxisBoundaries{3, 2, 1, 0.5, 0.25}, AxisBoundaries{0, 1, 1, 2, 3},
                                    AxisBoundaries{0, NAN, 1, 2, 3, 3.5}, AxisBoundaries{0, 1, INFINITY, 2}}) {
    double eff = 0;
    (void)extras::find_subcycling_threshold(odd, 1, 1, &eff);
    (void)extras::relax_courant({odd, unit, unit}, {true, true, true});
  }
  // A zero width makes its axis's q infinite, and so the factor.
  EXPECT_TRUE(std::isinf(extras::relax_courant({AxisBoundaries{0, 1, 1, 2}, unit, unit}, {true, true, true})));
}

}  // namespace
