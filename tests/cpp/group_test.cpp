/*
 * Checks clip operations and geometry groups against answers worked out by hand or rebuilt from
 * the members one at a time. Small builders place boxes and spheres in a common frame, so expected
 * coordinates can be read straight off the operands. The tests cover membership, signed distance
 * with its normal, bounding boxes, edges and slice axes, and compare a group's search tree with a
 * plain loop over its members. Random tests use fixed seeds and also count hits, so they cannot
 * pass on points that all miss the solid.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "kalvorn/scene/group.h"

namespace kalvorn {
namespace {

// `half` holds half-extents, not full sizes: centre (1.5, 0, 0) with half (1, 1, 1) covers x from
// 0.5 to 2.5.
std::shared_ptr<Geometry> box(Vec3 centre, Vec3 half) {
  return std::make_shared<Box>(translation_pair(centre), half.x, half.y, half.z);
}

std::shared_ptr<Geometry> sphere(Vec3 centre, double r) {
  return std::make_shared<Sphere>(translation_pair(centre), r);
}

// The identity transform leaves the composite in the same frame as its operands, so one query
// point can be put to both without conversion.
std::shared_ptr<ClipOperation> clip(std::int32_t op, std::shared_ptr<Geometry> a, std::shared_ptr<Geometry> b) {
  return std::make_shared<ClipOperation>(op, std::move(a), std::move(b), TransformPair::identity());
}

// A rotation about z by `angle` placed at `centre`.
TransformPair rotated_at(double angle, Vec3 centre) {
  // The pair holds both directions, so the inverse has to be rebuilt once the forward matrix is
  // edited; otherwise it would still be the identity.
  TransformPair r = TransformPair::identity();
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  r.forward.m[0][0] = c;
  r.forward.m[0][1] = s;
  r.forward.m[1][0] = -s;
  r.forward.m[1][1] = c;
  r.inverse = invert_matrix(r.forward);
  return compose_transforms(translation_pair(centre), r);
}

// One answer to a nearest-surface query. Distance is signed, negative inside the solid and
// positive outside, and the normal points out of the solid.
struct Query {
  Vec3 normal;
  double distance;
  bool unique;
};

Query normal_of(const Geometry& g, Vec3 p, double tol = 1e-9) {
  Query q{};
  q.normal = g.normal_at(p, false, tol, q.distance, q.unique);
  return q;
}

// The reference truth table for two operands. Symmetric difference has no case of its own and
// falls to the default, so an unknown op would be judged as exclusive or.
bool set_rule(std::int32_t op, bool a, bool b) {
  switch (op) {
    case kClipUnion:
      return a || b;
    case kClipIntersection:
      return a && b;
    case kClipDifference:
      return a && !b;
    default:
      return a != b;
  }
}

TEST(ClipOperation, InsideMatchesSetMembership) {
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> coord(-2.5, 2.5);
  auto a = std::make_shared<Box>(rotated_at(0.3, {0.2, 0, 0}), 1.0, 0.7, 1.2);
  auto b = sphere({0.9, 0.4, 0.1}, 1.1);
  for (std::int32_t op : {kClipUnion, kClipIntersection, kClipDifference, kClipSymmetricDifference}) {
    auto c = clip(op, a, b);
    const BoundingBox bb = c->cached_bounding_box();
    int inside = 0;
    for (int n = 0; n < 4000; ++n) {
      const Vec3 p{coord(gen), coord(gen), coord(gen)};
      // Zero tolerance makes this pure set logic. With a margin, a point just outside b could
      // count as inside it, and the difference would no longer follow the table.
      const bool want = set_rule(op, a->contains(p, false, 0.0), b->contains(p, false, 0.0));
      ASSERT_EQ(c->contains(p, false, 0.0), want) << "op " << op << " at " << p.x << ", " << p.y << ", " << p.z;
      if (want) {
        ++inside;
        EXPECT_TRUE(box_contains(bb, p, 0.0));
      }
    }
    // Guards against an empty pass. 40 of 4000 points is 1% of the sampled cube, whose volume is
    // 125, so each result must fill roughly 1.25 units.
    EXPECT_GT(inside, 40) << op;
  }
}

TEST(ClipOperation, DifferenceHoleNormalPointsIntoTheHole) {
  // A difference behaves as the larger of a's distance and b's negated one. At x = 0.7 these are
  // -1.3 and 0.3, so b's face wins with its normal flipped to -x. At x = 1.8 they are -0.2 and
  // -0.8, so a's face wins.
  auto c = clip(kClipDifference, box({0, 0, 0}, {2, 2, 2}), box({0, 0, 0}, {1, 1, 1}));
  const Vec3 p{0.7, 0, 0};
  EXPECT_FALSE(c->contains(p, false, 1e-9));
  const Query q = normal_of(*c, p);
  EXPECT_NEAR(q.distance, 0.3, 1e-12);
  EXPECT_NEAR(q.normal.x, -1.0, 1e-12);
  // Deep in the wall the outer box's answer holds.
  const Query wall = normal_of(*c, {1.8, 0, 0});
  EXPECT_NEAR(wall.distance, -0.2, 1e-12);
  EXPECT_NEAR(wall.normal.x, 1.0, 1e-12);
}

TEST(ClipOperation, UnionTakesTheDeeperAnswerAndBOnTies) {
  // (0.8, 0.1, 0) is 0.2 inside a's x face and 0.3 inside b's.
  auto a = box({0, 0, 0}, {1, 1, 1});
  auto b = box({1.5, 0, 0}, {1, 1, 1});
  // Both operand orders are tried because without a tie the order must not matter: -0.3 is lower
  // than -0.2 either way.
  for (const auto& [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
    const Query q = normal_of(*clip(kClipUnion, first, second), {0.8, 0.1, 0});
    EXPECT_NEAR(q.distance, -0.3, 1e-12);
    EXPECT_NEAR(q.normal.x, -1.0, 1e-12);
  }
  // (0, 0.5, 0) lies 0.5 inside the box's y face and 0.5 inside the
  // sphere, whose nearest surface is along -x: the tie goes to operand b.
  auto ball = sphere({1, 0.5, 0}, 1.5);
  const Query box_wins = normal_of(*clip(kClipUnion, ball, a), {0, 0.5, 0});
  const Query ball_wins = normal_of(*clip(kClipUnion, a, ball), {0, 0.5, 0});
  // Compared exactly on purpose. The inputs are exact in binary, so both operands give precisely
  // -0.5; a rounding difference would break the tie and leave the tie rule untested.
  EXPECT_EQ(box_wins.distance, -0.5);
  EXPECT_EQ(ball_wins.distance, -0.5);
  EXPECT_NEAR(box_wins.normal.y, 1.0, 1e-12);
  EXPECT_NEAR(ball_wins.normal.x, -1.0, 1e-12);
}

TEST(ClipOperation, SymmetricDifferenceOverlapIsOutside) {
  auto c = clip(kClipSymmetricDifference, box({0, 0, 0}, {1, 1, 1}), box({1, 0, 0}, {1, 1, 1}));
  EXPECT_FALSE(c->contains({0.5, 0, 0}, false, 1e-9));
  EXPECT_TRUE(c->contains({-0.5, 0, 0}, false, 1e-9));
  EXPECT_TRUE(c->contains({1.5, 0, 0}, false, 1e-9));
  // In the overlap the nearest surface is the inner face of one box: the
  // point at x = 0.1 is 0.1 from b's face at x = 0, outside.
  const Query q = normal_of(*c, {0.1, 0, 0});
  // The point is 0.1 deep in b and 0.9 deep in a. Being in both puts it outside the result, so b's
  // -0.1 becomes +0.1 and its -x normal turns to +x.
  EXPECT_NEAR(q.distance, 0.1, 1e-12);
  EXPECT_NEAR(q.normal.x, 1.0, 1e-12);
}

TEST(CompositeBoxes, EmptyResultsHaveEmptyBoxes) {
  auto apart = clip(kClipIntersection, box({0, 0, 0}, {1, 1, 1}), box({5, 0, 0}, {1, 1, 1}));
  const BoundingBox b = apart->cached_bounding_box();
  // Emptiness shows as an inverted box. The operands span x from -1 to 1 and from 4 to 6, so the
  // larger minimum, 4, exceeds the smaller maximum, 1.
  EXPECT_GT(b.xmin, b.xmax);
  EXPECT_FALSE(apart->contains({0, 0, 0}, false, 1e-9));
  EXPECT_FALSE(apart->contains({5, 0, 0}, false, 1e-9));

  GeometryGroup none({}, TransformPair::identity());
  const BoundingBox e = none.cached_bounding_box();
  EXPECT_GT(e.xmin, e.xmax);
  EXPECT_GT(e.ymin, e.ymax);
  EXPECT_GT(e.zmin, e.zmax);
  // Even a tolerance of 1 must not let a point into a group with no members.
  EXPECT_FALSE(none.contains({0, 0, 0}, false, 1.0));
  EXPECT_FALSE(none.inside_extent({0, 0, 0}, 1.0));

  // The empty group is neutral in a union.
  auto u = clip(kClipUnion, std::make_shared<GeometryGroup>(GeometryList{}, TransformPair::identity()),
                box({1, 2, 3}, {1, 1, 1}));
  const BoundingBox ub = u->cached_bounding_box();
  EXPECT_EQ(ub.xmin, 0.0);
  EXPECT_EQ(ub.zmax, 4.0);
  // Touching boxes intersect in a plane, which is not empty.
  const BoundingBox touch =
      clip(kClipIntersection, box({0, 0, 0}, {1, 1, 1}), box({2, 0, 0}, {1, 1, 1}))->cached_bounding_box();
  EXPECT_EQ(touch.xmin, 1.0);
  EXPECT_EQ(touch.xmax, 1.0);
}

TEST(GeometryGroup, TreeOnlyAboveTwentyMembers) {
  GeometryList twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(box({3.0 * i, 0, 0}, {1, 1, 1}));
  EXPECT_EQ(GeometryGroup(twenty, TransformPair::identity()).group_bvh, nullptr);
  GeometryList more = twenty;
  more.push_back(box({-50, 0, 0}, {1, 1, 1}));
  GeometryGroup tree(more, TransformPair::identity());
  ASSERT_NE(tree.group_bvh, nullptr);
  EXPECT_GT(tree.group_bvh->tree_nodes().size(), 1u);

  // Identical boxes cannot be separated by any split, so the tree has to stop at a single node
  // holding all 21 rather than keep dividing.
  GeometryList same;
  for (int i = 0; i < 21; ++i) same.push_back(box({1, 1, 1}, {1, 1, 1}));
  GeometryGroup stacked(same, TransformPair::identity());
  ASSERT_NE(stacked.group_bvh, nullptr);
  ASSERT_EQ(stacked.group_bvh->tree_nodes().size(), 1u);
  EXPECT_EQ(stacked.group_bvh->tree_nodes()[0].members.size(), 21u);
}

// The tree must answer exactly as the members listed flat.
TEST(GeometryGroup, TreeAnswersLikeTheFlatList) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> pos(-10, 10);
  std::uniform_real_distribution<double> size(0.05, 0.8);
  GeometryList members;
  for (int i = 0; i < 400; ++i) {
    const Vec3 c{pos(gen), pos(gen), pos(gen) * 0.3};
    if (i % 3 == 0) {
      members.push_back(sphere(c, size(gen)));
    } else {
      members.push_back(std::make_shared<Box>(rotated_at(pos(gen), c), size(gen), size(gen), size(gen)));
    }
  }
  GeometryGroup group(members, TransformPair::identity());
  ASSERT_NE(group.group_bvh, nullptr);
  EXPECT_GT(group.group_bvh->tree_nodes().size(), 8u);

  int inside = 0;
  for (int n = 0; n < 3000; ++n) {
    // Queries reach 11 in x and y and 4 in z, while member centres stop at 10 and 3, so points
    // beyond the outermost centres are tried too.
    const Vec3 p{pos(gen) * 1.1, pos(gen) * 1.1, pos(gen) * 0.4};
    bool want_inside = false;
    // Starting at DBL_MAX lets the first member replace it, and the strict comparison keeps the
    // earliest member when distances are equal.
    Query best{{}, DBL_MAX, true};
    for (const auto& m : members) {
      want_inside = want_inside || m->contains(p, false, 1e-9);
      const Query q = normal_of(*m, p);
      if (q.distance < best.distance) best = q;
    }
    ASSERT_EQ(group.contains(p, false, 1e-9), want_inside) << n;
    inside += want_inside;
    // The composite's own query: its wrapper would rescale by the length of
    // the renormalised normal, within a rounding step of 1.
    Query got{};
    got.unique = true;
    got.normal = group.surface_normal(p, false, 1e-9, got.distance, got.unique);
    // Exact equality is intended: the tree may skip members but must not change the winning
    // member's arithmetic.
    ASSERT_EQ(got.distance, best.distance) << n;
    EXPECT_NEAR(got.normal.x, best.normal.x, 1e-12);
    EXPECT_NEAR(got.normal.y, best.normal.y, 1e-12);
    EXPECT_NEAR(got.normal.z, best.normal.z, 1e-12);
    EXPECT_EQ(got.unique, best.unique);
  }
  EXPECT_GT(inside, 20);
}

TEST(CompositeEdges, MemberEdgesAndMeetingFaces) {
  // An L-shape: the union of two boxes.
  auto a = box({1, 0.5, 0.5}, {1, 0.5, 0.5});  // [0, 2] x [0, 1] x [0, 1]
  auto b = box({0.5, 1, 0.5}, {0.5, 1, 0.5});  // [0, 1] x [0, 2] x [0, 1]
  for (int grouped = 0; grouped < 2; ++grouped) {
    std::shared_ptr<Geometry> l;
    if (grouped) {
      l = std::make_shared<GeometryGroup>(GeometryList{a, b}, TransformPair::identity());
    } else {
      l = clip(kClipUnion, a, b);
    }
    double angle = 0.0;
    int axis = -1;
    // An outer edge of a: the member's own edge.
    ASSERT_TRUE(l->edge_at({2, 0, 0.5}, angle, axis));
    EXPECT_EQ(axis, 2);
    EXPECT_DOUBLE_EQ(angle, M_PI / 2);
    // The inner corner line, where a's y face meets b's x face.
    axis = -1;
    ASSERT_TRUE(l->edge_at({1, 1, 0.5}, angle, axis));
    EXPECT_EQ(axis, 2);
    // The middle of a flat face of a, near nothing else: no edge.
    EXPECT_FALSE(l->edge_at({1.5, 0.5, 1}, angle, axis));
    // Not on the surface at all.
    EXPECT_FALSE(l->edge_at({0.5, 0.5, 0.5}, angle, axis));
  }
}

// A box that claims to slice along its own axis; it records the calls.
class SlicingBox : public Geometry {
 public:
  // `slice_axis` goes to the base class, while the shape itself is the same cube whatever the
  // axis, so tests vary only the slicing claim.
  SlicingBox(int slice_axis, Vec3 centre) : Geometry(translation_pair(centre), true, slice_axis) {}
  BoundingBox bounding_box() const override {
    return transformed_box_bounds(transform.forward, shape_.bounding_box());
  }
  bool uses_slices() const override { return true; }
  void prepare_slice(const Vec3& p) override { prepared.push_back(p); }
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override {
    // Keeps the flag the composite passed down, so a test can tell whether member slices were
    // ignored. The field is mutable because this query is const.
    last_ignore = ignore_slice;
    return shape_.inside(p, ignore_slice, tolerance);
  }
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override {
    return shape_.surface_normal(p, in_plane, tolerance, distance, unique);
  }
  std::vector<Vec3> prepared;
  mutable bool last_ignore = false;

 private:
  const Box shape_{TransformPair::identity(), 1, 1, 1};  // in the local frame
};

std::shared_ptr<SlicingBox> slicing_box(int slice_axis, Vec3 centre) {
  return std::make_shared<SlicingBox>(slice_axis, centre);
}

TEST(CompositeSlices, ConflictingAxesQueryMembersAtTheirOwnHeight) {
  auto x = slicing_box(0, {0, 0, 0});
  auto y = slicing_box(1, {0, 0, 0});
  auto x2 = slicing_box(0, {0.5, 0, 0});
  auto plain = box({10, 0, 0}, {1, 1, 1});

  // x slices along 0 and y along 1, so the group cannot slice as a whole and tells its members to
  // ignore their slices. The plain box has no say, and the reported axis comes from x, the first
  // slicing member.
  GeometryGroup conflict({plain, x, y}, TransformPair::identity());
  EXPECT_FALSE(conflict.uses_slices());
  EXPECT_TRUE(conflict.ignore_member_slices);
  EXPECT_EQ(conflict.axis(), 0);
  conflict.contains({0, 0, 0}, false, 0.0);
  EXPECT_TRUE(x->last_ignore);

  GeometryGroup agree({plain, x, x2}, TransformPair::identity());
  EXPECT_TRUE(agree.uses_slices());
  EXPECT_EQ(agree.axis(), 0);
  // x is shared with the previous group, so its flag is forced to true first; only a fresh call
  // from this group can then clear it.
  x->last_ignore = true;
  agree.contains({0, 0, 0}, false, 0.0);
  EXPECT_FALSE(x->last_ignore);
  agree.prepare_slice_at({0.25, 0, 0});
  ASSERT_EQ(x2->prepared.size(), 1u);
  // x2 is centred at 0.5, so 0.25 in the group becomes 0.25 - 0.5 = -0.25.
  EXPECT_EQ(x2->prepared[0].x, -0.25);  // mapped into the member's frame

  // An axis stated on a member leaves the axis it slices along.
  auto stated_y = with_role(std::make_unique<SlicingBox>(0, Vec3{0.5, 0, 0}), {1});
  GeometryGroup stated({plain, stated_y, x}, TransformPair::identity());
  EXPECT_TRUE(stated.uses_slices());
  // Agreement is judged on the slicing axis, which is 0 for both members. Comparing stated axes, 1
  // against 0, would have reported a conflict. The group's own axis() still follows the stated 1.
  EXPECT_EQ(stated.slice_axis(), 0);
  EXPECT_EQ(stated.axis(), 1);

  GeometryGroup none({plain}, TransformPair::identity());
  EXPECT_FALSE(none.uses_slices());
  // With no slicing member the axis falls back to 2.
  EXPECT_EQ(none.axis(), 2);

  auto c = clip(kClipUnion, plain, y);
  EXPECT_TRUE(c->uses_slices());
  EXPECT_EQ(c->axis(), 1);
  auto both = clip(kClipDifference, x, y);
  EXPECT_FALSE(both->uses_slices());
  EXPECT_TRUE(both->ignore_member_slices);
  EXPECT_EQ(both->axis(), 0);
}

TEST(CompositeCrossSection, MembersAnswerInTheirOwnFrames) {
  // A 2-D group of two translated sheets normal to z.
  auto a = with_role(std::make_unique<Box>(translation_pair({0, 0, 0}), 1, 1, 0), {2});
  auto b = with_role(std::make_unique<Box>(translation_pair({3, 0, 0}), 1, 1, 0), {2});
  const auto g = with_role(std::make_unique<GeometryGroup>(GeometryList{a, b}, TransformPair::identity()), {2, true});
  double d = 0.0;
  bool unique = true;
  // The in-plane flag matters because the sheets have zero thickness: a full 3-D query would find
  // the z face at distance 0. In the plane, x = 3.8 is 0.8 in b's frame, 0.2 short of its face at
  // 1.
  const Vec3 n = g->normal_at({3.8, 0.1, 0}, true, 1e-9, d, unique);
  EXPECT_NEAR(d, -0.2, 1e-12);
  EXPECT_NEAR(n.x, 1.0, 1e-12);
  EXPECT_EQ(n.z, 0.0);
}

}  // namespace
}  // namespace kalvorn
