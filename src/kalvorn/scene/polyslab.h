// Poly-slabs: a polygon extruded along local z, with straight side walls
// (PolySlab, z from 0 to the thickness) or walls leaning by a sidewall angle
// (SlopedPolySlab, z from -h/2 to h/2, shrinking by z tan(angle)).
#pragma once

#include <memory>
#include <vector>

#include "kalvorn/scene/edge_index.h"
#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/polygon.h"

namespace kalvorn {

class PolySlab : public ExtrudedGeometry {
 public:
  // The polygon is cleaned up and made counter-clockwise, then offset by
  // the dilation. A non-zero dilation of a polygon with arcs cannot be
  // offset and ends the process with the internal error.
  PolySlab(const std::vector<Vec2>& vertices, const std::vector<double>& bulges, double height, double dilation,
           const TransformPair& transform);

  BoundingBox bounding_box() const override;
  bool find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  bool inside_cross_section(double x, double y, double tolerance) const override;
  bool answers_balls() const override { return disc_answers_; }
  BallAnswer inside_cross_section_disc(double x, double y, double radius, double tolerance) const override;

  // The cross-section as built: cleaned up, counter-clockwise, dilated.
  const Polygon2D& polygon() const { return polygon_; }
  // Whether the queries go through the edge index: no arcs, at least one
  // vertex, not flat.
  bool use_index() const { return use_index_; }
  // The index over polygon(); null unless use_index().
  const EdgeDistanceIndex* edge_index() const { return edge_index_.get(); }

 private:
  Polygon2D polygon_;
  std::shared_ptr<EdgeDistanceIndex> edge_index_;
  std::vector<double> vertex_angles_;
  bool use_index_ = false;
  // Indexed, convex and of positive area: a disc that stays clear of the
  // outline lies wholly inside or outside for the indexed test too.
  bool disc_answers_ = false;
};

// Keeps the cross-section of the plane last prepared: prepare_slice runs on
// the calling thread between parallel loops, never during queries.
class SlopedPolySlab : public SlopedExtrudedGeometry {
 public:
  SlopedPolySlab(const std::vector<Vec2>& vertices, double height, double dilation, double sidewall_angle,
                 const TransformPair& transform);

  BoundingBox bounding_box() const override;
  void prepare_slice(const Vec3& p) override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  bool uses_slices() const override;
  bool inside_cross_section(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool answers_balls() const override { return ball_answers_; }
  BallAnswer inside_cross_section_ball(const Vec3& centre, double radius, double tolerance) const override;

  // The base polygon offset to the height z.
  Polygon2D cross_section_at(double z) const { return base_polygon_.offset(miters_, -z * tan_angle); }
  // Whether the base polygon is convex: then no plane needs slicing.
  bool convex() const { return convex_; }
  // The cross-sections at the bottom and at the top.
  const Polygon2D& bottom_polygon() const { return bottom_polygon_; }
  const Polygon2D& top_polygon() const { return top_polygon_; }

 private:
  Polygon2D base_polygon_;  // straight edges, at z = 0, cleaned up and dilated
  Polygon2D bottom_polygon_;
  Polygon2D top_polygon_;
  std::vector<Vec2> miters_;  // of the cleaned polygon before dilation
  bool non_empty_ = false;
  bool convex_ = false;
  bool flat_ = false;    // the outline is flat: nothing inside, scanned queries
  bool sliced_ = false;  // not convex, empty or flat
  Polygon2D slice_polygon_;
  std::shared_ptr<EdgeDistanceIndex> edge_index_;  // over slice_polygon_ when non_empty_
  // Over bottom_polygon_ and top_polygon_, for distances beyond the caps;
  // empty for outlines short enough to scan.
  std::shared_ptr<EdgeDistanceIndex> bottom_index_;
  std::shared_ptr<EdgeDistanceIndex> top_index_;
  // Convex with positive area: the cross-section at an offset within
  // [offset_lo_, offset_hi_] (every edge keeps a positive length) is the
  // base polygon's edge lines moved out by that offset.
  bool ball_answers_ = false;
  double offset_lo_ = 0.0;
  double offset_hi_ = 0.0;
};

// Whether a sidewall angle leans the walls of the outline past its apex,
// where the offset outline passes through a point (or a segment) and comes
// back inverted, an hourglass: an end outline (bottom or top) has turned
// clockwise, or the cross-section's area, falling toward one end, reaches
// nothing and grows again before it. Reaching the apex exactly is fine, and
// so are small features that fold over locally while the area keeps
// falling. A flat outline never passes. The loader rejects such a slab as
// malformed.
bool sidewall_passes_apex(const std::vector<Vec2>& vertices, double height, double dilation,
                          double sidewall_angle);

}  // namespace kalvorn
