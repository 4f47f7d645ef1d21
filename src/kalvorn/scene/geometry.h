// The shape family of the scene. Each shape answers its queries in its own
// local frame; callers with global points go through the non-virtual
// wrappers (contains, normal_at, edge_at, prepare_slice_at,
// cached_bounding_box), which map points in through transform.inverse, scale
// the tolerance, and map normals back out by the inverse transpose (offsets
// from edges and corners like directions).
//
// Conventions: a signed distance is negative inside and positive outside; a
// returned normal points outward and need not have unit length (normal_at
// normalises it); the unique flag starts true and a shape clears it where the
// nearest surface is ambiguous (near an edge or a centre).
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "kalvorn/scene/math.h"

namespace kalvorn {

// A normal in a cross-section plane: the components on the two axes other
// than the shape's local axis, lower index first.
using Normal2 = std::array<double, 2>;

// What `contains` answers over a whole ball of points: the same at every
// point (inside or outside), or not known.
enum class BallAnswer { kMixed, kInside, kOutside };

// How the scene uses a shape beyond its geometry: a stated `axis` replaces
// the one the shape chose itself as its `Geometry::axis` (its sheet normal,
// the axis its in-plane queries are asked about), while its cross-sections
// stay cut along its `Geometry::slice_axis`; `is_2d` makes it a
// two-dimensional material sheet.
struct ShapeRole {
  std::optional<int> axis;
  bool is_2d = false;
};

// Whether a shape's normal and distance queries are cheap enough that
// sub-pixel scheme 0 asks them to test a stencil for a regular interface
// before it chooses to sample.
enum class DistanceCost { kCheap, kCostly };

class Geometry;

// Gives a shape just built its role. The only way to give one, and only
// while the shape has a single owner: the role never changes under anyone
// who holds the shape (a composite reads its members' axes once).
template <class Shape>
std::shared_ptr<Shape> with_role(std::unique_ptr<Shape> shape, const ShapeRole& role);

class Geometry {
 public:
  // `axis` is the global axis the shape chooses itself (a composite: that of
  // its slicing member), and the one it slices along unless `slice_axis`
  // says otherwise.
  Geometry(const TransformPair& transform, bool has_flat_faces, int axis = 2,
           DistanceCost distance_cost = DistanceCost::kCheap);
  Geometry(const TransformPair& transform, bool has_flat_faces, int axis, int slice_axis,
           DistanceCost distance_cost = DistanceCost::kCheap);
  virtual ~Geometry();
  Geometry(const Geometry&) = delete;
  Geometry& operator=(const Geometry&) = delete;

  // ---- Queries in the local frame ----

  // Global axis-aligned box of the placed shape.
  virtual BoundingBox bounding_box() const = 0;
  // The shape's axis in its local frame; the base answers `axis()`.
  virtual int local_axis() const;
  // ignore_slice asks a sliced shape to build the cross-section at the
  // point's own height rather than use the prepared plane.
  virtual bool inside(const Vec3& p, bool ignore_slice, double tolerance) const = 0;
  // Whether p lies on a straight edge between two flat faces; gives the
  // wedge angle and the local edge axis. The base finds none.
  virtual bool find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const;
  // Readies the cross-section of the plane through p (sliced shapes only).
  virtual void prepare_slice(const Vec3& p);
  // Whether p lies within the shape's extent along its axis. The base ends
  // the process with the internal error.
  virtual bool inside_extent(const Vec3& p, double tolerance) const;
  // Nearest in-plane normal and signed distance of the cross-section. The
  // base ends the process with the internal error.
  virtual Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const;
  // Outward normal and signed distance of the nearest surface. in_plane is
  // passed through from normal_at.
  virtual Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                              bool& unique) const = 0;
  // surface_normal, telling also whether the answer is an offset: the
  // nearest surface point is on an edge or corner, the normal points from it
  // to p and the distance is the offset's length. A map that is not
  // conformal stretches an offset as it stretches any vector, not as it
  // moves a face's plane. The base answers surface_normal's, never offsets.
  virtual Vec3 surface_offset(const Vec3& p, bool in_plane, double tolerance, double& distance, bool& unique,
                              bool& offset) const;
  // Whether prepare_slice must run for a plane before queries in it.
  virtual bool uses_slices() const;
  // Whether inside_ball can answer other than kMixed. Shapes whose inside
  // test draws per-thread random rays keep testing point by point (and in
  // the same order), so their rays stay the same.
  virtual bool answers_balls() const;
  // In the local frame: kInside when `inside` (ignore_slice false) holds at
  // every point within `radius` of `centre` for any tolerance from 0 to
  // `tolerance`, kOutside when it fails at all of them, else kMixed.
  // Conservative: when in doubt, kMixed.
  virtual BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const;
  // For a shape that answers balls: where every point within r of p lies
  // inside at tolerance 0 (or every one outside), surface_normal's distance
  // at p is at most -f r (at least f r), f being this factor; 0 when not
  // known.
  virtual double ball_distance_factor() const;

  // ---- Wrappers on global points ----

  // The bounding box, computed once. Thread-safe: the first call fills the
  // cache under a once-flag. The rasterisation obtains every structure's box
  // serially before its parallel loops, so the loops only ever read it.
  const BoundingBox& cached_bounding_box() const;
  bool contains(const Vec3& point, bool ignore_slice, double tolerance) const;
  // Edge test at a global point; the edge axis returned is global, and only
  // edges parallel to a global axis count. Wedge angle 0 for 2-D sheets.
  bool edge_at(const Vec3& point, double& wedge_angle, int& edge_axis) const;
  void prepare_slice_at(const Vec3& point);
  // What contains(point, false, t) answers at every global point within
  // `radius` of `centre`, for every tolerance t from 0 to `tolerance`;
  // kMixed when not known.
  BallAnswer contains_ball(const Vec3& centre, double radius, double tolerance) const;
  // Where contains_ball answers kInside (kOutside) for a global ball of
  // radius r about a point, normal_at's distance there is at most -f r (at
  // least f r), f being this factor; 0 when not known.
  double global_ball_distance_factor() const;
  // Unit global normal; distance in global units. With in_plane on a 2-D
  // sheet, the in-plane normal of its cross-section where the point lies
  // within the sheet's extent.
  Vec3 normal_at(const Vec3& point, bool in_plane, double tolerance, double& distance, bool& unique) const;
  // normal_at's last step: a local normal and distance in global terms.
  Vec3 global_normal(const Vec3& local_normal, double& distance) const;
  // The same for an offset answer of surface_offset: the offset mapped like
  // a direction, its global length the distance.
  Vec3 global_offset(const Vec3& local_offset, double& distance) const;
  // Whether the linear part of the map is a rotation or mirror times one
  // scale (to rounding): then offsets and faces map alike, and every local
  // comparison of distances holds globally.
  bool conformal() const { return conformal_; }

  // The factor that turns a local distance along the local normal `normal`
  // into a global distance times tolerance_scale (the units of a local
  // tolerance); 1 under rotations and uniform scales.
  double distance_weight(const Vec3& normal) const;

  // Global axis of the shape.
  int axis() const { return axis_; }
  // The global axis along which a shape that uses slices prepares its
  // cross-sections, so the one its planes are painted along: the shape's
  // own, whatever axis its role states.
  int slice_axis() const { return slice_axis_; }
  // Whether the shape is a two-dimensional material sheet.
  bool is_2d() const { return is_2d_; }
  // Whether normal and distance queries are cheap (DistanceCost::kCheap).
  bool cheap_distance() const { return cheap_distance_; }

  // ---- Fields ----
  const TransformPair transform;
  const bool has_flat_faces;
  const double tolerance_scale;  // global tolerance -> local tolerance

 private:
  template <class Shape>
  friend std::shared_ptr<Shape> with_role(std::unique_ptr<Shape> shape, const ShapeRole& role);

  int axis_;
  const int slice_axis_;
  bool is_2d_ = false;
  bool conformal_;
  const bool cheap_distance_;
  mutable std::once_flag box_once_;
  mutable BoundingBox box_;
};

// [-hx, hx] x [-hy, hy] x [-hz, hz] in the local frame.
class Box : public Geometry {
 public:
  Box(const TransformPair& transform, double hx, double hy, double hz);

  BoundingBox bounding_box() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const override;
  bool inside_extent(const Vec3& p, double tolerance) const override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;
  // Under a map that is not conformal the nearest face is chosen on global
  // distances.
  Vec3 surface_offset(const Vec3& p, bool in_plane, double tolerance, double& distance, bool& unique,
                      bool& offset) const override;
  bool answers_balls() const override { return true; }
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  double ball_distance_factor() const override { return 1.0; }

  const double half_size[3];

 private:
  // The box's point nearest to p (outside) in global lengths, where the map
  // turns the box's right angles into others.
  Vec3 skewed_nearest(const Vec3& p) const;

  const bool skewed_;  // the images of the local axes are not orthogonal
};

// Centred on the local origin.
class Sphere : public Geometry {
 public:
  Sphere(const TransformPair& transform, double radius);

  BoundingBox bounding_box() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;
  bool answers_balls() const override { return true; }
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  double ball_distance_factor() const override { return 1.0; }

  const double radius;
};

// A cross-section in the local x-y plane extruded along local z from 0 to
// height (from height to 0 if negative; 0 is a zero-thickness sheet).
class ExtrudedGeometry : public Geometry {
 public:
  ExtrudedGeometry(double height, const TransformPair& transform, bool has_flat_faces);

  int local_axis() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool inside_extent(const Vec3& p, double tolerance) const override;
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;
  // Offsets: the answers at the rims.
  Vec3 surface_offset(const Vec3& p, bool in_plane, double tolerance, double& distance, bool& unique,
                      bool& offset) const override;
  // Whether the local (x, y) lies in the cross-section. Derived shapes also
  // provide cross_section_normal, which reads only p.x and p.y.
  virtual bool inside_cross_section(double x, double y, double tolerance) const = 0;
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  // inside_cross_section over the disc about (x, y); the base knows nothing.
  virtual BallAnswer inside_cross_section_disc(double x, double y, double radius, double tolerance) const;
  // The shapes that answer discs give the signed distance to their outline
  // from cross_section_normal. A sheet (height 0) measures a point off its
  // plane by that distance alone, however far off it lies, and under a
  // negative height the end planes' distance is positive inside.
  double ball_distance_factor() const override { return height > 0.0 ? 1.0 : 0.0; }

  const double height;
};

class Cylinder : public ExtrudedGeometry {
 public:
  Cylinder(double height, const TransformPair& transform, double radius);

  BoundingBox bounding_box() const override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  bool inside_cross_section(double x, double y, double tolerance) const override;
  bool answers_balls() const override { return true; }
  BallAnswer inside_cross_section_disc(double x, double y, double radius, double tolerance) const override;

  const double radius;
};

// Reference plane codes of SlopedExtrudedGeometry.
enum ReferencePlane : int { kReferenceTop = 0, kReferenceMiddle = 1, kReferenceBottom = 2 };

// An extrusion whose cross-section shrinks as z grows: a length measured in
// the reference plane (through the local origin) becomes that length minus
// z tan(sidewall_angle) at height z.
class SlopedExtrudedGeometry : public Geometry {
 public:
  // A reference plane code outside 0..2 ends the process with the internal
  // error.
  SlopedExtrudedGeometry(double height, double sidewall_angle, const TransformPair& transform,
                         int reference_plane);

  int local_axis() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool inside_extent(const Vec3& p, double tolerance) const override;
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;
  // Offsets: the answers at the rims.
  Vec3 surface_offset(const Vec3& p, bool in_plane, double tolerance, double& distance, bool& unique,
                      bool& offset) const override;
  // Whether the local point lies in the cross-section at its own height p.z.
  // Derived shapes also provide cross_section_normal, at the height p.z.
  virtual bool inside_cross_section(const Vec3& p, bool ignore_slice, double tolerance) const = 0;
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  // inside_cross_section (ignore_slice false) over the ball; the base knows
  // nothing.
  virtual BallAnswer inside_cross_section_ball(const Vec3& centre, double radius, double tolerance) const;
  // Across a sloped wall a distance in the cross-section shrinks by the
  // cosine of the angle; cross_section_normal gives the signed distance to
  // the outline at the point's height, or beyond the ends to the end
  // outlines.
  double ball_distance_factor() const override { return std::cos(sidewall_angle); }

  const double height;
  const double sidewall_angle;  // radians
  const double tan_angle;
  const int reference_plane;
  const double z_max;
  const double z_min;
  const double z_mid;
};

class SlopedCylinder : public SlopedExtrudedGeometry {
 public:
  // radius is measured in the reference plane.
  SlopedCylinder(double height, double sidewall_angle, const TransformPair& transform, int reference_plane,
                 double radius);

  BoundingBox bounding_box() const override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  bool inside_cross_section(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool answers_balls() const override { return true; }
  BallAnswer inside_cross_section_ball(const Vec3& centre, double radius, double tolerance) const override;
  // Beyond the ends the radius keeps changing with the height, so the
  // distance there can fall short of the distance to the end disc.
  double ball_distance_factor() const override { return 0.0; }

  // Radius at local height z.
  double radius_at(double z) const { return radius - z * tan_angle; }

  const double radius;
};

template <class Shape>
std::shared_ptr<Shape> with_role(std::unique_ptr<Shape> shape, const ShapeRole& role) {
  Geometry& base = *shape;
  if (role.axis) base.axis_ = *role.axis;
  if (role.is_2d) base.is_2d_ = true;
  return std::shared_ptr<Shape>(std::move(shape));
}

}  // namespace kalvorn
