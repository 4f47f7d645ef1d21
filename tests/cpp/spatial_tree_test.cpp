// The tree mechanics that the edge index, the mesh tree and the group tree
// share: the root cell, child cells, seeds and the nearest-first order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kalvorn/scene/spatial_tree.h"

namespace kalvorn {
namespace {

TEST(SpatialTree, EnclosingCellIsTheMeanWithOnePercentMoreThanTheWidestAxis) {
  const std::vector<Vec3> points = {{0, 0, 0}, {4, 1, 0}, {2, 5, 3}};
  const TreeCell<Vec3> cell = enclosing_cell<Vec3>(3.0, [&](auto visit) {
    for (const Vec3& q : points) visit(q);
  });
  EXPECT_EQ(cell.centre.x, 0.0 / 3 + 4.0 / 3 + 2.0 / 3);
  EXPECT_EQ(cell.centre.y, 0.0 / 3 + 1.0 / 3 + 5.0 / 3);
  EXPECT_EQ(cell.centre.z, 1.0);
  // the farthest along one axis: y of the third point, 5 - 2
  EXPECT_EQ(cell.half_size, 1.01 * (5.0 - cell.centre.y));

  const TreeCell<Vec2> flat = enclosing_cell<Vec2>(2.0, [](auto visit) {
    visit(Vec2{-3, 1});
    visit(Vec2{1, 2});
  });
  EXPECT_EQ(flat.centre.x, -1.0);
  EXPECT_EQ(flat.centre.y, 1.5);
  EXPECT_EQ(flat.half_size, 1.01 * 2.0);
}

TEST(SpatialTree, ChildCellsNumberTheAxesFromXUp) {
  const Vec3 centre{1, 2, 3};
  for (int cell = 0; cell < 8; ++cell) {
    const Vec3 c = child_centre(centre, 0.5, cell);
    EXPECT_EQ(c.x, (cell & 1) ? 1.5 : 0.5) << cell;
    EXPECT_EQ(c.y, (cell & 2) ? 2.5 : 1.5) << cell;
    EXPECT_EQ(c.z, (cell & 4) ? 3.5 : 2.5) << cell;
    EXPECT_EQ(child_cell_of(c, centre), cell);
  }
  // a point on the centre plane goes below it
  EXPECT_EQ(child_cell_of(Vec3{1, 2.1, 3}, centre), 2);
  const Vec2 flat{0, 0};
  for (int cell = 0; cell < 4; ++cell) EXPECT_EQ(child_cell_of(child_centre(flat, 1.0, cell), flat), cell);
  EXPECT_EQ(child_cell_of(Vec2{0, 0}, flat), 0);
}

TEST(SpatialTree, SeedsAreEveryHalfOfTheEntries) {
  const struct {
    std::size_t k;
    std::vector<int> positions;
  } cases[] = {{0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}, {4, {0, 2}}, {5, {0, 2, 4}}, {21, {0, 10, 20}}};
  for (const auto& c : cases) {
    std::vector<int> entries(c.k);
    for (std::size_t i = 0; i < c.k; ++i) entries[i] = static_cast<int>(i);
    EXPECT_EQ(seed_entries(entries), c.positions) << c.k;
  }
}

TEST(SpatialTree, NearestFirstKeepsEqualBoundsInTheOrderOffered) {
  NearestFirst<int, 8> order;
  const double bounds[] = {0.5, -1.0, 0.5, 2.0, -1.0, 0.5, 0.0};
  for (int i = 0; i < 7; ++i) order.offer(bounds[i], i);
  ASSERT_EQ(order.size(), 7);
  const int expected[] = {1, 4, 6, 0, 2, 5, 3};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(order[i].id, expected[i]) << i;
    EXPECT_EQ(order[i].lower, bounds[expected[i]]) << i;
  }
}

}  // namespace
}  // namespace kalvorn
