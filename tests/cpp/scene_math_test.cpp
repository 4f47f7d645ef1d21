// Tolerance, transform and random helpers of the scene model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/math.h"
#include "param_names.h"

namespace kalvorn {
namespace {

// Pins down the numeric helpers of the scene model: the single-precision tolerance, the 4x4
// transforms and transform pairs, bounding boxes, dominant axes, the random draw and the fatal
// error exit. EXPECT_EQ marks results that must match exactly, EXPECT_NEAR those that may carry
// rounding. Expected values come from hand-computed tables, from an oracle that reads float bits,
// or from identities such as a matrix times its inverse. The tests share no state, and the random
// ones seed their own generator with a fixed value, so a failing case repeats.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ToleranceCase {
  double x;
  double expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// ToleranceCase; without it a failing parameter would be shown as raw bytes.
void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << "x=" << c.x; }

class FloatToleranceTable : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(FloatToleranceTable, MatchesTable) {
  const ToleranceCase c = GetParam();
  EXPECT_EQ(float_tolerance(c.x), c.expected) << "x = " << c.x;
}

INSTANTIATE_TEST_SUITE_P(Scene, FloatToleranceTable,
                         ::testing::Values(ToleranceCase{0.0, 0x1p-23}, ToleranceCase{-0.0, 0x1p-23},
                                           ToleranceCase{0.25, 0x1p-23}, ToleranceCase{0.5, 0x1p-23},
                                           ToleranceCase{1.0, 0x1p-22}, ToleranceCase{-1.0, 0x1p-23},
                                           ToleranceCase{2.0, 0x1p-21}, ToleranceCase{1000.0, 0x1p-13},
                                           ToleranceCase{1e20, 17592186044416.0},
                                           // the single-precision value of x is what counts
                                           ToleranceCase{1.0 + 0x1p-30, 0x1p-22},
                                           ToleranceCase{-std::numeric_limits<double>::infinity(),
                                                         std::numeric_limits<double>::infinity()}),
                         test_names::Printed());

TEST(SceneFloatTolerance, NaNAndSinglePrecisionInfinityGiveNaN) {
  EXPECT_TRUE(std::isnan(float_tolerance(kNaN)));
  // The next float above +inf is +inf itself, and inf - inf is NaN; the -inf case in the table has
  // no such cancellation.
  EXPECT_TRUE(std::isnan(float_tolerance(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(float_tolerance(1e39)));  // rounds to +inf in single precision
}

// Oracle from the bit pattern: for a positive normal float, the gap to the
// next float is one unit of its last place, 2^(exponent - 23).
TEST(SceneFloatTolerance, AgreesWithBitPatternOracleOnRandomValues) {
  std::mt19937_64 gen(7);
  // Powers of ten from 1e-20 to 1e30 stay inside the normal float range, so the exponent field is
  // neither 0 nor 255 and the bit formula below holds.
  std::uniform_real_distribution<double> exponent(-20.0, 30.0);
  for (int i = 0; i < 2000; ++i) {
    const double x = std::pow(10.0, exponent(gen)) * (i % 2 ? 1.0 : -1.0);
    const float f = static_cast<float>(x);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const int biased = static_cast<int>((bits >> 23) & 0xff);
    // The biased exponent minus 127 is the power of two of f, and the last of the 23 mantissa bits
    // is worth 2^-23 of that. For f = 1 the field is 127, so the gap is 2^-23.
    double gap = std::ldexp(1.0, biased - 127 - 23);
    // toward zero from a negative power of two the step is half as large
    if (f < 0 && (bits & 0x7fffff) == 0) gap /= 2;
    const double expected = std::fmax(0x1p-23, 2 * gap);
    ASSERT_EQ(float_tolerance(x), expected) << x;
  }
}

TEST(SceneFloatTolerance, LengthToleranceAndWidening) {
  EXPECT_EQ(length_tolerance({0.6, 0.0, 0.8}), 0x1p-22);  // |v| = 1
  double lower[3] = {-1.0, 0.25, 1000.0};
  // The widths come from each bound on its own: 1.0 moves by 2^-22 but -1.0 only by 2^-23, so a
  // symmetric interval does not stay symmetric. A NaN bound stays NaN and leaves its neighbours
  // alone.
  double upper[3] = {1.0, -1.0, kNaN};
  widen_by_tolerance(lower, upper, 3);
  EXPECT_EQ(lower[0], -1.0 - 0x1p-23);  // a negative bound moves by the step toward zero
  EXPECT_EQ(lower[1], 0.25 - 0x1p-23);
  EXPECT_EQ(lower[2], 1000.0 - 0x1p-13);
  EXPECT_EQ(upper[0], 1.0 + 0x1p-22);
  EXPECT_EQ(upper[1], -1.0 + 0x1p-23);
  EXPECT_TRUE(std::isnan(upper[2]));
}

Matrix4 rotation_z(double angle) {
  Matrix4 r = Matrix4::identity();
  // row-vector convention: row i is the image of unit vector i
  r.m[0][0] = std::cos(angle);
  r.m[0][1] = std::sin(angle);
  r.m[1][0] = -std::sin(angle);
  r.m[1][1] = std::cos(angle);
  return r;
}

Matrix4 random_affine(std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  // Only the first three columns are drawn. The last column keeps (0, 0, 0, 1) from the identity,
  // so transformed points have w = 1 and no division takes place.
  Matrix4 r = Matrix4::identity();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) r.m[i][j] = u(gen);
  return r;
}

void expect_matrix_near(const Matrix4& a, const Matrix4& b, double tol) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.m[i][j], b.m[i][j], tol) << i << "," << j;
}

TEST(SceneTransforms, TransformPointDividesOnlyWhenWIsNotOne) {
  // Row 3 is the translation: (1, 1, 1) moves to (2, 3, 4). With w = 2 the same sums are halved to
  // (1, 1.5, 2). All these numbers are exact in binary, hence EXPECT_EQ.
  Matrix4 m = Matrix4::identity();
  m.m[3][0] = 1.0;
  m.m[3][1] = 2.0;
  m.m[3][2] = 3.0;
  const Vec3 p = transform_point(m, {1.0, 1.0, 1.0});
  EXPECT_EQ(p.x, 2.0);
  EXPECT_EQ(p.y, 3.0);
  EXPECT_EQ(p.z, 4.0);
  m.m[3][3] = 2.0;  // w = 2: the affine part is halved
  const Vec3 q = transform_point(m, {1.0, 1.0, 1.0});
  EXPECT_EQ(q.x, 1.0);
  EXPECT_EQ(q.y, 1.5);
  EXPECT_EQ(q.z, 2.0);
  // a direction ignores the translation row and w
  const Vec3 d = transform_direction(m, {1.0, -2.0, 0.5});
  EXPECT_EQ(d.x, 1.0);
  EXPECT_EQ(d.y, -2.0);
  EXPECT_EQ(d.z, 0.5);
}

TEST(SceneTransforms, MultiplyMatrixIsBTimesA) {
  std::mt19937 gen(3);
  const Matrix4 a = random_affine(gen);
  const Matrix4 b = random_affine(gen);
  // With row vectors, p * (B * A) applies b first, so the first argument is the outer transform.
  // Swapping the arguments would still compile and give a different transform.
  const Matrix4 ab = multiply_matrix(a, b);
  // applying the product equals applying b first, then a
  const Vec3 p{0.3, -1.2, 2.5};
  const Vec3 direct = transform_point(ab, p);
  const Vec3 stepwise = transform_point(a, transform_point(b, p));
  EXPECT_NEAR(direct.x, stepwise.x, 1e-12);
  EXPECT_NEAR(direct.y, stepwise.y, 1e-12);
  EXPECT_NEAR(direct.z, stepwise.z, 1e-12);
}

TEST(SceneTransforms, InvertMatrixGivesIdentityProduct) {
  std::mt19937 gen(11);
  for (int i = 0; i < 50; ++i) {
    Matrix4 m = random_affine(gen);
    if (i % 5 == 0) {  // zero diagonal: needs pivoting
      for (int k = 0; k < 3; ++k) m.m[k][k] = 0.0;
    }
    if (i % 7 == 0) m.m[1][3] = 0.5;  // projective column too
    const Matrix4 inv = invert_matrix(m);
    // Both products are checked, so an error that shows on one side only is still caught. The 1e-9
    // leaves room for rounding in badly conditioned random matrices.
    expect_matrix_near(multiply_matrix(m, inv), Matrix4::identity(), 1e-9);
    expect_matrix_near(multiply_matrix(inv, m), Matrix4::identity(), 1e-9);
  }
  // a permutation is inverted exactly
  const TransformPair perm = axis_permutation_pair(0);
  const Matrix4 inv = invert_matrix(perm.forward);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(inv.m[i][j], perm.inverse.m[i][j]);
}

TEST(SceneTransforms, SingularMatrixInvertsToNonFinite) {
  // A zero on the diagonal flattens z and leaves no inverse. The contract is that the call returns
  // normally and at least one entry is infinite or NaN; which entry is left open.
  Matrix4 m = Matrix4::identity();
  m.m[2][2] = 0.0;
  const Matrix4 inv = invert_matrix(m);
  bool non_finite = false;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) non_finite |= !std::isfinite(inv.m[i][j]);
  EXPECT_TRUE(non_finite);
}

TEST(SceneTransforms, ComposeWithTranslationChildMapsOriginToImageOfT) {
  std::mt19937 gen(5);
  const Matrix4 f = random_affine(gen);
  // A TransformPair built by hand must hold two matrices that undo each other. compose_transforms
  // applies the child first, so the origin goes to t and then to f(t).
  const TransformPair parent{f, invert_matrix(f)};
  const Vec3 t{0.5, -1.5, 2.0};
  const TransformPair composed = compose_transforms(parent, translation_pair(t));
  const Vec3 origin = transform_point(composed.forward, {0.0, 0.0, 0.0});
  const Vec3 expected = transform_point(f, t);
  EXPECT_NEAR(origin.x, expected.x, 1e-12);
  EXPECT_NEAR(origin.y, expected.y, 1e-12);
  EXPECT_NEAR(origin.z, expected.z, 1e-12);
  // the composed inverse undoes the composed forward
  const Vec3 p{1.0, 2.0, 3.0};
  const Vec3 back = transform_point(composed.inverse, transform_point(composed.forward, p));
  EXPECT_NEAR(back.x, p.x, 1e-12);
  EXPECT_NEAR(back.y, p.y, 1e-12);
  EXPECT_NEAR(back.z, p.z, 1e-12);
}

TEST(SceneTransforms, TranslationPairNegatesExactly) {
  const TransformPair t = translation_pair({0.1, -0.2, 0.3});
  EXPECT_EQ(t.inverse.m[3][0], -0.1);
  EXPECT_EQ(t.inverse.m[3][1], 0.2);
  EXPECT_EQ(t.inverse.m[3][2], -0.3);
  EXPECT_EQ(t.forward.m[3][3], 1.0);
}

TEST(SceneTransforms, AxisPermutationPairs) {
  // Axis 0 carries local z onto global x, so (1, 2, 3) becomes (3, 1, 2); axis 1 carries local z
  // onto global y, giving (1, 3, 2).
  const TransformPair p0 = axis_permutation_pair(0);
  Vec3 g = transform_point(p0.forward, {1.0, 2.0, 3.0});
  EXPECT_EQ(g.x, 3.0);
  EXPECT_EQ(g.y, 1.0);
  EXPECT_EQ(g.z, 2.0);
  Vec3 l = transform_point(p0.inverse, g);
  EXPECT_EQ(l.x, 1.0);
  EXPECT_EQ(l.y, 2.0);
  EXPECT_EQ(l.z, 3.0);

  const TransformPair p1 = axis_permutation_pair(1);
  g = transform_point(p1.forward, {1.0, 2.0, 3.0});
  EXPECT_EQ(g.x, 1.0);
  EXPECT_EQ(g.y, 3.0);
  EXPECT_EQ(g.z, 2.0);
  l = transform_point(p1.inverse, g);
  EXPECT_EQ(l.y, 2.0);
  EXPECT_EQ(l.z, 3.0);

  // For axis 2 local z already lies on global z, and out-of-range axes get the same identity pair
  // instead of an error. Tolerance 0.0 demands exact entries.
  for (int axis : {2, 7, -1}) {
    const TransformPair p = axis_permutation_pair(axis);
    expect_matrix_near(p.forward, Matrix4::identity(), 0.0);
    expect_matrix_near(p.inverse, Matrix4::identity(), 0.0);
  }
}

TEST(SceneTransforms, KeepsAxisAlignedUnderRotationAboutZ) {
  // Turning about z moves x and y but fixes z, so only axis 2 keeps its alignment. Even sin(1e-3),
  // about 1e-3, is far above the 2^-23 (about 1.2e-7) limit.
  for (double angle : {1e-3, 0.5, 3.0}) {
    const Matrix4 r = rotation_z(angle);
    const TransformPair pair{r, invert_matrix(r)};
    EXPECT_FALSE(keeps_axis_aligned(pair, 0)) << angle;
    EXPECT_FALSE(keeps_axis_aligned(pair, 1)) << angle;
    EXPECT_TRUE(keeps_axis_aligned(pair, 2)) << angle;
  }
  // below 2^-23 in its sine the rotation counts as aligned
  const Matrix4 tiny = rotation_z(1e-8);
  EXPECT_TRUE(keeps_axis_aligned({tiny, invert_matrix(tiny)}, 0));
}

TEST(SceneTransforms, TransformedBoxBoundsUnderReflectionAndRotation) {
  Matrix4 reflect = Matrix4::identity();
  for (int i = 0; i < 3; ++i) reflect.m[i][i] = -1.0;
  // The box is listed as three minima, then three maxima. Reflection sends the unit box to [-1, 0]
  // on each axis, so minima and maxima must trade places.
  const BoundingBox b = transformed_box_bounds(reflect, {0, 0, 0, 1, 1, 1});
  EXPECT_EQ(b.xmin, -1.0);
  EXPECT_EQ(b.ymin, -1.0);
  EXPECT_EQ(b.zmin, -1.0);
  EXPECT_EQ(b.xmax, 0.0);
  EXPECT_EQ(b.ymax, 0.0);
  EXPECT_EQ(b.zmax, 0.0);

  // every local axis maps onto a decreasing global x: the minimum x comes
  // from the upper corner
  Matrix4 m = Matrix4::identity();
  m.m[0][0] = -0.5;
  m.m[1][0] = -0.25;
  m.m[2][0] = -0.25;
  m.m[3][0] = 2.0;
  const BoundingBox c = transformed_box_bounds(m, {0, 0, 0, 1, 2, 4});
  // The upper corner (1, 2, 4) gives 2 - 0.5*1 - 0.25*2 - 0.25*4 = 0, while the lower corner gives
  // the maximum, 2.
  EXPECT_DOUBLE_EQ(c.xmin, 2.0 - 0.5 - 0.5 - 1.0);
  EXPECT_DOUBLE_EQ(c.xmax, 2.0);
}

TEST(SceneBoundingBox, ExtendFromEmpty) {
  BoundingBox b = BoundingBox::empty();
  b.extend(BoundingBox::empty());  // still empty
  EXPECT_EQ(b.xmin, std::numeric_limits<double>::max());
  EXPECT_EQ(b.xmax, -std::numeric_limits<double>::max());
  // The NaN z must not stick to the bounds: zmin and zmax remain at their empty values until the
  // next box supplies 0 and 0.5.
  b.extend(Vec3{1, -2, kNaN});
  b.extend(BoundingBox{-1, 0, 0, 0, 3, 0.5});
  EXPECT_EQ(b.xmin, -1);
  EXPECT_EQ(b.xmax, 1);
  EXPECT_EQ(b.ymin, -2);
  EXPECT_EQ(b.ymax, 3);
  EXPECT_EQ(b.zmin, 0);
  EXPECT_EQ(b.zmax, 0.5);
}

struct DominantCase {
  Vec3 v;
  int axis;
  bool aligned;
};

void PrintTo(const DominantCase& c, std::ostream* os) { *os << "(" << c.v.x << "," << c.v.y << "," << c.v.z << ")"; }

class DominantAxisTable : public ::testing::TestWithParam<DominantCase> {};

TEST_P(DominantAxisTable, AxisAndFlag) {
  const DominantCase c = GetParam();
  const DominantAxis d = dominant_axis(c.v);
  EXPECT_EQ(d.axis, c.axis);
  EXPECT_EQ(d.aligned, c.aligned);
}

INSTANTIATE_TEST_SUITE_P(
    Scene, DominantAxisTable,
    ::testing::Values(DominantCase{{1, 1, 0}, 1, false}, DominantCase{{0, 0, 0}, 2, false},
                      DominantCase{{1e-8, 0, 1}, 2, true}, DominantCase{{1, 1, 1}, 2, false},
                      DominantCase{{3, 0, 0}, 0, true}, DominantCase{{0, 2, 1e-7}, 1, true},
                      // negative axes count as parallel
                      DominantCase{{-1, 0, 0}, 0, true}, DominantCase{{0, -4, 0}, 1, true},
                      DominantCase{{1e-9, 0, -1}, 2, true},
                      // too far off the axis
                      DominantCase{{2e-3, 0, 1}, 2, false}, DominantCase{{-1, 0.01, 0}, 0, false},
                      // shorter than 2^-23: scaled by 2^23 and still short
                      DominantCase{{1e-9, 0, 0}, 0, false}),
    test_names::Printed());

TEST(SceneUniformRandom, CombinesTwoDrawsInOrder) {
  std::mt19937 gen;  // default seed 5489: outputs 3499211612, 581869302, ...
  EXPECT_EQ(uniform_random(0.0, 1.0, gen), 0.13547700429678045);
  std::mt19937 again;
  EXPECT_EQ(uniform_random(-1.0, 1.0, again), -0.7290459914064391);
  // exactly two draws consumed
  std::mt19937 reference;
  reference.discard(2);
  EXPECT_EQ(again(), reference());
}

// Exact agreements between two paths to one answer (an indexed distance and
// the scan of every edge, a gathered list and the full query) hold only if
// every product and sum is rounded as written. This test is built with the
// project's own compile options, as the scene code is; on x86 the function
// is compiled for FMA hardware, so a build that lets the compiler fuse
// x * y + z into one rounding would do so here: 1 - 2^-60 is 1 in double,
// leaving 0, where the fused sum keeps -2^-60.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("fma"), noinline))
#endif
double multiply_add(double x, double y, double z) {
  return x * y + z;
}

TEST(SceneRounding, ProductsAndSumsAreRoundedAsWritten) {
  volatile double x = 1.0 + 0x1p-30, y = 1.0 - 0x1p-30, z = -1.0;
  EXPECT_EQ(multiply_add(x, y, z), 0.0);
}

TEST(SceneUniformRandom, StaysInHalfOpenRange) {
  std::mt19937 gen(1);
  for (int i = 0; i < 100000; ++i) {
    const double u = uniform_random(-1.0, 1.0, gen);
    ASSERT_GE(u, -1.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(SceneInternalErrorDeathTest, WritesMessageWithoutNewlineAndExitsWithOne) {
  // The threadsafe style runs the test binary again for the child process instead of continuing in
  // a plain fork, which matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(internal_error(), ::testing::ExitedWithCode(1),
              "^An internal error has occured\\. Please contact Zarnokel support\\.$");
}

}  // namespace
}  // namespace kalvorn
