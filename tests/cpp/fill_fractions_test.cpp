#include "kalvorn/subpixel/fill_fractions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace kalvorn {
namespace {

StencilSample sample(Vec3 p, double distance, Vec3 normal = {}) {
  StencilSample s;
  s.point = p;
  s.normal = normal;
  s.signed_distance = distance;
  return s;
}

// Vertex planes of one global plane n . x = c.
StencilSample on_plane(Vec3 p, Vec3 n, double c) { return sample(p, dot(n, p) - c, n); }

// Share of a simplex below a plane, from the vertex heights h (all
// distinct): the divided-difference formula sum_i (-h_i)_+^d / prod_j (h_j - h_i).
double exact_share_below(const std::vector<double>& h) {
  const int d = static_cast<int>(h.size()) - 1;
  double share = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] >= 0.0) continue;
    double term = std::pow(-h[i], d);
    for (std::size_t j = 0; j < h.size(); ++j) {
      if (j != i) term /= h[j] - h[i];
    }
    share += term;
  }
  return share;
}

Vec3 random_unit(std::mt19937& rng) {
  std::normal_distribution<double> g;
  return normalized(Vec3{g(rng), g(rng), g(rng)});
}

TEST(FillFractions, PlanarCutsMatchExactShares) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-1.0, 1.0);
  int cuts[5] = {};
  for (int trial = 0; trial < 400; ++trial) {
    std::array<Vec3, 4> v;
    for (Vec3& p : v) p = {coord(rng), coord(rng), coord(rng)};
    const Vec3 n = random_unit(rng);
    const double c = dot(n, v[0] + (v[1] - v[0]) * std::uniform_real_distribution<double>(0, 1)(rng)) +
                     0.3 * coord(rng);

    for (int m = 2; m <= 4; ++m) {
      std::vector<int> order(m);
      for (int k = 0; k < m; ++k) order[k] = k;
      do {
        std::vector<StencilSample> s;
        std::vector<double> h;
        for (int k : order) {
          s.push_back(on_plane(v[k], n, c));
          h.push_back(s.back().signed_distance);
        }
        double share;
        if (m == 2) {
          share = segment_fill_fraction(s[0], s[1]);
        } else if (m == 3) {
          share = triangle_fill_fraction(s[0], s[1], s[2]);
        } else {
          share = tetrahedron_fill_fraction(s[0], s[1], s[2], s[3]);
          cuts[std::count_if(h.begin(), h.end(), [](double x) { return x <= 0; })]++;
        }
        ASSERT_NEAR(share, exact_share_below(h), 1e-9) << "m=" << m << " trial=" << trial;

        // The complementary plane takes the rest.
        std::vector<StencilSample> flipped;
        for (int k : order) flipped.push_back(on_plane(v[k], -1.0 * n, -c));
        double rest;
        if (m == 2) {
          rest = segment_fill_fraction(flipped[0], flipped[1]);
        } else if (m == 3) {
          rest = triangle_fill_fraction(flipped[0], flipped[1], flipped[2]);
        } else {
          rest = tetrahedron_fill_fraction(flipped[0], flipped[1], flipped[2], flipped[3]);
        }
        ASSERT_NEAR(share + rest, 1.0, 1e-9);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
  // Every inside count of the tetrahedron was met.
  for (int k = 0; k <= 4; ++k) EXPECT_GT(cuts[k], 0) << k;
}

TEST(FillFractions, QuotedValues) {
  const Vec3 x{1, 0, 0};
  EXPECT_DOUBLE_EQ(segment_fill_fraction(sample({0, 0, 0}, -0.25, x), sample({1, 0, 0}, 0.75)), 0.25);
  EXPECT_DOUBLE_EQ(segment_fill_fraction(sample({1, 0, 0}, 0.75), sample({0, 0, 0}, -0.25, x)), 0.25);

  // One inside vertex whose plane cuts both edges halfway.
  const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  const Vec3 diag = normalized(Vec3{1, 1, 0});
  EXPECT_DOUBLE_EQ(triangle_fill_fraction(sample(a, -0.5 / std::sqrt(2.0), diag), sample(b, 1), sample(c, 1)),
                   0.25);
  // Two inside vertices, each plane cutting its edge to the outside vertex halfway.
  EXPECT_DOUBLE_EQ(triangle_fill_fraction(sample(a, 1), sample(b, -0.5, {-1, 0, 0}), sample(c, -0.5, {0, -1, 0})),
                   0.75);
}

TEST(FillFractions, RegularTetrahedronHalvedThroughEdgeMidpoints) {
  // A and B inside; the plane through the midpoints of AC, AD, BC and BD.
  const Vec3 A{1, 1, 1}, B{-1, -1, 1}, C{-1, 1, -1}, D{1, -1, -1};
  const Vec3 n{0, 0, -1};  // z = 0 holds those four midpoints; A, B lie above
  const auto s = [&](Vec3 p) { return on_plane(p, n, 0.0); };
  EXPECT_NEAR(tetrahedron_fill_fraction(s(A), s(B), s(C), s(D)), 0.5, 1e-14);
  EXPECT_NEAR(tetrahedron_fill_fraction(s(B), s(A), s(C), s(D)), 0.5, 1e-14);  // odd order, negative volume
}

TEST(FillFractions, ZeroDistanceCountsAsInside) {
  const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{0, 0, 1};
  EXPECT_EQ(segment_fill_fraction(sample(a, 0.0), sample(b, 0.0)), 1.0);
  EXPECT_EQ(triangle_fill_fraction(sample(a, -0.0), sample(b, 0.0), sample(c, 0.0)), 1.0);
  EXPECT_EQ(tetrahedron_fill_fraction(sample(a, 0), sample(b, 0), sample(c, 0), sample(d, 0)), 1.0);
  // A vertex exactly on its own plane owns none of the edge beyond it.
  EXPECT_EQ(segment_fill_fraction(sample(a, 0.0, {1, 0, 0}), sample(b, 1.0)), 0.0);
}

TEST(FillFractions, PlaneParallelToAnEdge) {
  // n_X . (Y - X) = 0 on a non-degenerate edge.
  const StencilSample x = sample({0, 0, 0}, -0.25, {0, 1, 0});
  const StencilSample y = sample({2, 0, 0}, 1.0, {0, 1, 0});
  EXPECT_DOUBLE_EQ(cut_parameter(x, y), 0.125);  // min(1, |d| / |XY|)
  EXPECT_EQ(cut_parameter(sample({0, 0, 0}, -5, {0, 1, 0}), y), 1.0);
  EXPECT_EQ(cut_ratio(x, y), 0.0);
  // One inside: the edge contributes |d| / |XY|; outside corner: it contributes 0.
  const StencilSample z = sample({0, 2, 0}, 1.0);
  EXPECT_DOUBLE_EQ(triangle_fill_fraction(x, y, z), 0.125 * 0.125);
  const StencilSample w = sample({0, 2, 0}, -0.5, {0, -1, 0});
  EXPECT_DOUBLE_EQ(triangle_fill_fraction(w, x, y), 0.25);
  // A degenerate edge decides by the sign of the distance alone.
  EXPECT_EQ(cut_parameter(sample({1, 1, 1}, -1, {1, 0, 0}), sample({1, 1, 1}, 1)), 1.0);
  EXPECT_EQ(cut_ratio(sample({1, 1, 1}, -1, {1, 0, 0}), sample({1, 1, 1}, 1)), 0.0);
}

TEST(FillFractions, NanPassesTheClamps) {
  const StencilSample in = sample({0, 0, 0}, -0.5, {NAN, 0, 0});
  const StencilSample out = sample({1, 0, 0}, 1.0);
  EXPECT_TRUE(std::isnan(cut_parameter(in, out)));
  EXPECT_TRUE(std::isnan(segment_fill_fraction(in, out)));
  EXPECT_TRUE(std::isnan(triangle_fill_fraction(in, out, sample({0, 1, 0}, 1.0))));
}

TEST(FillFractions, DegenerateTetrahedronWithTwoInsideIsNotFinite) {
  const Vec3 n{1, 0, 0};
  const double share = tetrahedron_fill_fraction(on_plane({0, 0, 0}, n, 0.5), on_plane({0, 1, 0}, n, 0.5),
                                                 on_plane({1, 0, 0}, n, 0.5), on_plane({1, 1, 0}, n, 0.5));
  EXPECT_FALSE(std::isfinite(share));
}

TEST(FillFractions, WedgeVolumeOfAPrism) {
  // A right prism over the unit right triangle, height 2, both diagonal splits.
  const Vec3 p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0};
  const Vec3 h{0, 0, 2};
  EXPECT_NEAR(std::fabs(wedge_volume(p0, p1, p2, p0 + h, p1 + h, p2 + h)), 1.0, 1e-15);
  EXPECT_NEAR(std::fabs(wedge_volume(p0, p2, p1, p0 + h, p2 + h, p1 + h)), 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(tetra_det({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 1.0);
}

TEST(ConformalCutLength, RightTriangleWithFlaggedRightAngle) {
  // Legs 1 and 1 in the z = 0 face; the flagged corner's plane cuts both legs
  // halfway; all normals lie in the face, perpendicular to the cut.
  const Vec3 n = normalized(Vec3{1, 1, 0});
  StencilSample d = sample({0, 0, 0}, -0.5 / std::sqrt(2.0), n);
  d.in_conductor = true;
  const StencilSample p = sample({1, 0, 0}, 0.5 / std::sqrt(2.0), n);
  const StencilSample q = sample({0, 1, 0}, 0.5 / std::sqrt(2.0), n);
  double area = 0, factor = -1;
  EXPECT_NEAR(conformal_cut_length(d, p, q, 2, area, factor), 0.5 * std::sqrt(2.0), 1e-15);
  EXPECT_DOUBLE_EQ(area, 0.5);
  EXPECT_NEAR(factor, 1.0, 1e-15);
  // The same cut seen from the two flagged vertices of the complement.
  StencilSample d2 = d, p2 = p, q2 = q;
  d2.in_conductor = false;
  p2.in_conductor = q2.in_conductor = true;
  p2.normal = q2.normal = -1.0 * n;
  p2.signed_distance = q2.signed_distance = -0.5 / std::sqrt(2.0);
  d2.normal = -1.0 * n;
  EXPECT_NEAR(conformal_cut_length(q2, d2, p2, 2, area, factor), 0.5 * std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(factor, 1.0, 1e-15);
}

TEST(ConformalCutLength, NoMixedVerticesGivesZeroAndTheArea) {
  StencilSample a = sample({0, 0, 0}, -1), b = sample({2, 0, 0}, 1), c = sample({0, 3, 0}, 1);
  double area = 0, factor = -7;
  EXPECT_EQ(conformal_cut_length(a, b, c, 2, area, factor), 0.0);
  EXPECT_DOUBLE_EQ(area, 3.0);
  EXPECT_EQ(factor, -7);  // left unwritten
  a.in_conductor = b.in_conductor = c.in_conductor = true;
  EXPECT_EQ(conformal_cut_length(a, b, c, 0, area, factor), 0.0);
  EXPECT_EQ(factor, -7);
}

}  // namespace
}  // namespace kalvorn
