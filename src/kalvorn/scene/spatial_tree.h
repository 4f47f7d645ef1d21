// The mechanics that the scene's hand-built trees share: the edge index's
// quadtree, the mesh's octree and the group's octree over its members.
// Each keeps its own stop rules for splitting and for the nearest search
// (what a node bounds and which cut is exact differs with what it holds).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kalvorn/scene/math.h"
#include "kalvorn/scene/polygon.h"

namespace kalvorn {

template <class Point>
constexpr int kTreeAxes = 3;
template <>
constexpr int kTreeAxes<Vec2> = 2;

// A cube (a square in the plane) that places a node's children.
template <class Point>
struct TreeCell {
  Point centre;
  double half_size = 0.0;
};

// The root cell over the points that each_point(visit) visits, `count` of
// them: centred on their mean (each coordinate divided by the count, then
// summed in order), its half side 1.01 times the largest distance of a point
// from the centre along one axis.
template <class Point, class EachPoint>
TreeCell<Point> enclosing_cell(double count, EachPoint each_point) {
  TreeCell<Point> cell;
  each_point([&](const Point& q) { cell.centre = cell.centre + q / count; });
  double spread = 0.0;
  each_point([&](const Point& q) {
    for (int a = 0; a < kTreeAxes<Point>; ++a) spread = std::max(spread, std::fabs(q[a] - cell.centre[a]));
  });
  cell.half_size = 1.01 * spread;
  return cell;
}

// The child cell that holds p: bit a set where p lies above the centre on
// axis a (x is bit 0).
inline int child_cell_of(const Vec2& p, const Vec2& centre) {
  return (p.x > centre.x ? 1 : 0) + (p.y > centre.y ? 2 : 0);
}
inline int child_cell_of(const Vec3& p, const Vec3& centre) {
  return (p.x > centre.x ? 1 : 0) + (p.y > centre.y ? 2 : 0) + (p.z > centre.z ? 4 : 0);
}

// The centre of child cell `cell` (numbered as child_cell_of), whose half
// side is child_half, half the parent's.
inline Vec2 child_centre(const Vec2& centre, double child_half, int cell) {
  return {centre.x + ((cell & 1) ? child_half : -child_half), centre.y + ((cell & 2) ? child_half : -child_half)};
}
inline Vec3 child_centre(const Vec3& centre, double child_half, int cell) {
  return {centre.x + ((cell & 1) ? child_half : -child_half), centre.y + ((cell & 2) ? child_half : -child_half),
          centre.z + ((cell & 4) ? child_half : -child_half)};
}

// What a split node keeps of its k entries: those at positions 0, s, 2s, ...
// with s = max(1, k / 2), two or three seeds that give a nearest search an
// early bound; every entry also goes to a child.
template <class Entry>
std::vector<Entry> seed_entries(const std::vector<Entry>& entries) {
  const std::size_t k = entries.size();
  const std::size_t step = std::max<std::size_t>(1, k / 2);
  std::vector<Entry> seeds;
  for (std::size_t i = 0; i < k; i += step) seeds.push_back(entries[i]);
  return seeds;
}

// The children of a node in the order a nearest-first search visits them:
// ascending lower bound, equal bounds in the order offered (an insertion
// keeps it so). Which children are offered, and where the visits stop, is
// each search's own rule.
template <class Id, int Capacity>
class NearestFirst {
 public:
  struct Candidate {
    double lower;
    Id id;
  };

  void offer(double lower, Id id) {
    int at = count_++;
    while (at > 0 && items_[at - 1].lower > lower) {
      items_[at] = items_[at - 1];
      --at;
    }
    items_[at] = {lower, id};
  }
  int size() const { return count_; }
  const Candidate& operator[](int i) const { return items_[i]; }

 private:
  Candidate items_[Capacity];
  int count_ = 0;
};

}  // namespace kalvorn
