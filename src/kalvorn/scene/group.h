// Composite shapes: Boolean clip operations of two shapes and groups (the
// union of a list of shapes). A composite has the identity placement, works
// in the global frame and queries its members through the Geometry
// wrappers, which map points into the members' own frames. A group of more
// than 20 members answers through GroupBvh, an octree over the members'
// bounding boxes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kalvorn/scene/geometry.h"

namespace kalvorn {

using GeometryList = std::vector<std::shared_ptr<Geometry>>;

// Clip operation codes.
enum ClipCode : std::int32_t {
  kClipUnion = 0,
  kClipIntersection = 1,
  kClipDifference = 2,  // a minus b
  kClipSymmetricDifference = 3,
};

// lo - tol <= p <= hi + tol on all three axes.
bool box_contains(const BoundingBox& box, const Vec3& p, double tolerance);

struct GroupBvhNode {
  double half_size = 0.0;  // the cube about centre that places the children
  Vec3 centre;
  std::array<std::int32_t, 8> children{};
  std::uint64_t depth = 0;
  std::uint8_t child_count = 0;
  // A leaf's members; an interior node keeps a few seeds that start the
  // nearest-normal search with a good bound.
  std::vector<std::uint32_t> members;
  Vec3 box_min;  // union of the members' cached boxes
  Vec3 box_max;
};

class GroupBvh {
 public:
  // The tree over the members' cached bounding boxes. The list must outlive
  // the tree and stay unchanged.
  static std::shared_ptr<GroupBvh> build(const GeometryList& members);

  bool contains(const Vec3& p, bool ignore_slice, double tolerance) const;
  // The member normal with the smallest signed distance below `distance`
  // (the caller's starting value); leaves normal, distance and unique
  // untouched when no member answers below it.
  void nearest_normal(const Vec3& p, bool in_plane, double tolerance, Vec3& normal, double& distance,
                      bool& unique) const;

  const std::vector<GroupBvhNode>& tree_nodes() const { return nodes; }

 private:
  explicit GroupBvh(const GeometryList& members) : members_(members) {}
  bool node_contains(std::size_t node, const Vec3& p, bool ignore_slice, double tolerance) const;
  void node_nearest(std::size_t node, const Vec3& p, bool in_plane, double tolerance, Vec3& normal,
                    double& distance, bool& unique) const;

  std::vector<GroupBvhNode> nodes;
  const GeometryList& members_;
};

// The edge test of both composites: p must lie on the composite's surface,
// and then on an edge of a member or where two members' faces of different
// axes meet.
bool composite_find_edge(const Geometry& composite, const GeometryList& members, const GroupBvh* tree,
                         const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis);

// How a composite walks its members plane by plane: along the slice axis of
// its first slicing member (its axis becomes that member's axis). Members
// that slice along different axes cannot share one walk; each then builds
// the cross-section at the point's own height.
struct CompositeSlicing {
  int axis;                   // of the first slicing member; without one, the fallback
  int slice_axis;             // the members' common slice axis; without one, the fallback
  bool slices;                // members slice, all along one axis
  bool ignore_member_slices;  // members slice along different axes
};

CompositeSlicing composite_slicing(const GeometryList& members, int fallback_axis);

// What is known of a clip's two operands over a ball that holds every
// point asked about: each operand's answer there and how far its normal_at
// distance stays from 0 at those points (0 when not known).
struct OperandHints {
  BallAnswer answer[2] = {BallAnswer::kMixed, BallAnswer::kMixed};
  double reach[2] = {0.0, 0.0};
};

class ClipOperation : public Geometry {
 public:
  ClipOperation(std::int32_t operation, std::shared_ptr<Geometry> operand_a, std::shared_ptr<Geometry> operand_b,
                const TransformPair& transform);

  BoundingBox bounding_box() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool answers_balls() const override;
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  bool find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const override;
  void prepare_slice(const Vec3& p) override;
  bool inside_extent(const Vec3& p, double tolerance) const override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;
  bool uses_slices() const override { return slices; }

  // The operands' answers over the ball of radius r about `centre` (in the
  // clip's frame) and, for an operand that answers the same over kHintBalls
  // times r, the reach that holds at points within r: the other operand's
  // surface passes near such points, and an operand known over the wider
  // ball lies too far off to be nearer.
  static constexpr double kHintBalls = 8.0;
  OperandHints operand_hints(const Vec3& centre, double radius, double tolerance) const;
  // `contains` and `normal_at` at a global point where `hints` hold: an
  // operand whose answer is known is not asked, nor is its normal where its
  // distance cannot decide. The answers are those of the full queries.
  bool contains_hinted(const Vec3& point, bool ignore_slice, double tolerance, const OperandHints& hints) const;
  // contains_ball over a global ball within the one `hints` hold for.
  BallAnswer contains_ball_hinted(const Vec3& centre, double radius, double tolerance,
                                  const OperandHints& hints) const;
  Vec3 normal_at_hinted(const Vec3& point, bool in_plane, double tolerance, double& distance, bool& unique,
                        const OperandHints& hints) const;

  // The clip's answer over a ball from its operands' answers there (each
  // as the clip sees it, box included).
  BallAnswer operand_ball_answer(BallAnswer a, BallAnswer b) const;

  const std::shared_ptr<Geometry> operand_a;
  const std::shared_ptr<Geometry> operand_b;
  const BoundingBox box_a;
  const BoundingBox box_b;
  const bool ignore_member_slices;
  const bool slices;
  const std::int32_t operation;

 private:
  ClipOperation(std::int32_t operation, GeometryList&& operands, const TransformPair& transform,
                const CompositeSlicing& slicing);

  const GeometryList operands_;  // {operand_a, operand_b}, for the edge walk
};

class GeometryGroup : public Geometry {
 public:
  static constexpr std::uint64_t bvh_threshold = 20;

  GeometryGroup(GeometryList members, const TransformPair& transform);

  BoundingBox bounding_box() const override;
  bool inside(const Vec3& p, bool ignore_slice, double tolerance) const override;
  bool answers_balls() const override;
  BallAnswer inside_ball(const Vec3& centre, double radius, double tolerance) const override;
  bool find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const override;
  void prepare_slice(const Vec3& p) override;
  bool inside_extent(const Vec3& p, double tolerance) const override;
  Normal2 cross_section_normal(const Vec3& p, double tolerance, double& distance, bool& unique) const override;
  Vec3 surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                      bool& unique) const override;
  bool uses_slices() const override { return slices; }

  const GeometryList geometries;
  const bool ignore_member_slices;
  const bool slices;
  const std::shared_ptr<GroupBvh> group_bvh;  // only with more than bvh_threshold members

 private:
  GeometryGroup(GeometryList&& members, const TransformPair& transform, const CompositeSlicing& slicing);
};

}  // namespace kalvorn
