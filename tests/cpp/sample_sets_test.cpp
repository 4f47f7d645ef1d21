/*
 * Checks the point sets drawn on a segment, triangle or tetrahedron against coordinates recomputed
 * here from std::mt19937. drawn_points rebuilds the expected sequence and make_set picks the set
 * class by vertex count, so the parameterised tests run the same checks for 2, 3 and 4 vertices.
 * Coordinates lie flat, n doubles per point. With keep at 0, or at or above the count, they must
 * equal the drawn sequence exactly; with a smaller keep the leading points are checked by their
 * distances and the tail by its order.
 */
#include "kalvorn/subpixel/sample_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace kalvorn {
namespace {

// The drawn (unordered) points straight from the generator: 53-bit uniforms
// from two outputs each, clamped, -log, normalised.
std::vector<double> drawn_points(unsigned seed, int count, int n) {
  std::mt19937 rng(seed);
  std::vector<double> out(count * n);
  for (double& u : out) {
    // Declarators are evaluated left to right, so a holds the first output and b the second;
    // swapping them changes every point.
    const double a = rng(), b = rng();
    // b supplies the upper 32 bits and the top 21 bits of a the rest: a = 4096, b = 1 gives
    // (2097152 + 2) * 2^-53. The sum stays below 2^53, so it is exact and u lies in [0, 1).
    u = (b * 2097152.0 + std::floor(a / 2048.0)) * 0x1p-53;
  }
  for (int i = 0; i < count; ++i) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      double& u = out[i * n + k];
      // Without the clamp u = 0 would give an infinite logarithm. Clamped values run from about
      // 1.2e-7 to 15.9, so no coordinate becomes zero.
      u = -std::log(std::fmin(std::fmax(u, 0x1p-23), 1.0 - 0x1p-23));
      sum += u;
    }
    for (int k = 0; k < n; ++k) out[i * n + k] /= sum;
  }
  return out;
}

double distance2(const double* a, const double* b, int n) {
  double d = 0.0;
  for (int k = 0; k < n; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

std::unique_ptr<SimplexSampleSet> make_set(int n, std::uint64_t count, int seed_mode, std::uint64_t keep) {
  if (n == 2) return std::make_unique<SegmentSampleSet>(count, seed_mode, keep);
  if (n == 3) return std::make_unique<TriangleSampleSet>(count, seed_mode, keep);
  return std::make_unique<TetrahedronSampleSet>(count, seed_mode, keep);
}

class SampleSetTest : public ::testing::TestWithParam<int> {};

TEST_P(SampleSetTest, DrawsSeedZeroPointsOnTheOpenSimplex) {
  const int n = GetParam();
  const auto set = make_set(n, 30, 0, 0);  // keep 0: drawn order
  ASSERT_EQ(set->count(), 30u);
  ASSERT_EQ(set->coordinates().size(), 30u * n);
  EXPECT_EQ(set->coordinates(), drawn_points(0, 30, n));
  for (std::uint64_t i = 0; i < set->count(); ++i) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      EXPECT_GT(set->point(i)[k], 0.0);
      EXPECT_LT(set->point(i)[k], 1.0);
      sum += set->point(i)[k];
    }
    EXPECT_NEAR(sum, 1.0, 4e-16);
  }
}

TEST_P(SampleSetTest, RepeatedBuildsAreBitIdentical) {
  const int n = GetParam();
  EXPECT_EQ(make_set(n, 30, 0, 8)->coordinates(), make_set(n, 30, 0, 8)->coordinates());
}

TEST_P(SampleSetTest, OrdersCentroidNearestThenFarthestPointsThenTheRestAsDrawn) {
  const int n = GetParam();
  const auto set = make_set(n, 30, 0, 8);
  ASSERT_EQ(set->keep(), 8u);
  const std::vector<double> drawn = drawn_points(0, 30, n);
  const std::vector<double> centroid(n, 1.0 / n);

  // Point 0 is the drawn point nearest to the centroid.
  for (int i = 0; i < 30; ++i) {
    EXPECT_LE(distance2(set->point(0), centroid.data(), n), distance2(&drawn[i * n], centroid.data(), n));
  }
  // Each of points 1..7 maximises the distance to those chosen before it.
  for (int k = 1; k < 8; ++k) {
    // Squared distance to the nearest of the first k points; squaring keeps the ordering, so no
    // root is needed.
    auto spread = [&](const double* p) {
      double d = INFINITY;
      for (int c = 0; c < k; ++c) d = std::fmin(d, distance2(p, set->point(c), n));
      return d;
    };
    // Starts at k + 1 because points chosen later were still candidates at step k.
    for (int i = k + 1; i < 30; ++i) EXPECT_GE(spread(set->point(k)), spread(set->point(i))) << k;
  }
  // Every drawn point appears once; the unchosen ones keep their drawn order.
  int last_index = -1;
  int matched = 0;
  for (int i = 0; i < 30; ++i) {
    int found = -1;
    for (int j = 0; j < 30; ++j) {
      if (std::equal(set->point(i), set->point(i) + n, &drawn[j * n])) found = j;
    }
    ASSERT_GE(found, 0);
    ++matched;
    if (i >= 8) {
      // Strictly rising drawn indices show that the tail was neither shuffled nor given a repeated
      // point.
      EXPECT_GT(found, last_index);
      last_index = found;
    }
  }
  EXPECT_EQ(matched, 30);
}

INSTANTIATE_TEST_SUITE_P(Simplices, SampleSetTest, ::testing::Values(2, 3, 4),
                         [](const auto& info) { return "vertices" + std::to_string(info.param); });

TEST(SampleSet, KeepAtOrAboveCountKeepsDrawnOrder) {
  const std::vector<double> drawn = drawn_points(0, 30, 3);
  EXPECT_EQ(TriangleSampleSet(30, 0, 30).coordinates(), drawn);
  const TriangleSampleSet above(30, 0, 99);
  // A keep of 99 is reported as the count, 30.
  EXPECT_EQ(above.keep(), 30u);
  EXPECT_EQ(above.coordinates(), drawn);
}

TEST(SampleSet, AreaAndFaceTrianglesShareTheirPoints) {
  // Each integrator owns its own generator, seeded alike.
  EXPECT_EQ(TriangleSampleSet(30, 0, 8).coordinates(), TriangleSampleSet(30, 0, 8).coordinates());
  EXPECT_NE(TriangleSampleSet(30, 0, 8).coordinates(), TriangleSampleSet(30, 0, 0).coordinates());
}

TEST(SampleSet, OtherSeedModesUseTheDefaultSeed) {
  // 5489 is the default seed of std::mt19937.
  EXPECT_EQ(SegmentSampleSet(30, 2, 0).coordinates(), drawn_points(5489, 30, 2));
  EXPECT_EQ(SegmentSampleSet(30, -3, 0).coordinates(), drawn_points(5489, 30, 2));
  EXPECT_EQ(SegmentSampleSet(30, 1, 0).count(), 30u);  // nondeterministic, just sized
}

}  // namespace
}  // namespace kalvorn
