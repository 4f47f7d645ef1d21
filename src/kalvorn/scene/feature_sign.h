// Which side of a closed boundary a point lies on when its nearest boundary
// point is a feature shared by several pieces: a polygon vertex where two
// edges meet, or a mesh edge or corner where several triangles meet. One
// piece's own side is not enough there: outside a sharp convex corner the
// point lies behind the line or plane of one of the pieces. The angle-weighted
// sum of the pieces' outward unit normals at the feature (the pseudo-normal)
// decides instead: for a point whose nearest boundary point is the feature,
// the sign of its offset along that sum is the true side.
#pragma once

namespace kalvorn {

// V is Vec2 or Vec3 (anything with +, scalar * and dot).
template <class V>
class FeatureSide {
 public:
  // One piece meeting at the feature: its outward unit normal there and the
  // angle it spans around the feature (in the plane every edge spans the
  // same half turn, so any equal weights do).
  void add(const V& unit_normal, double weight) {
    sum_ = sum_ + weight * unit_normal;
    empty_ = false;
  }

  bool empty() const { return empty_; }

  // +1 outside, -1 inside for the offset p - q of a point p from the
  // feature q. Pieces that fold back onto each other (a spike or a sheet of
  // no area) cancel: such a feature encloses nothing, so the point is
  // outside.
  double sign(const V& offset) const { return dot(offset, sum_) < 0.0 ? -1.0 : 1.0; }

 private:
  V sum_{};
  bool empty_ = true;
};

}  // namespace kalvorn
