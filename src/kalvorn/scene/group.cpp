/*
 * Combines member shapes into one composite, either a boolean operation on two operands or the
 * union of a whole list, and answers point, ball, normal, edge and bounds queries by asking the
 * members and merging what they say. Signed distances, negative inside, carry the normal queries:
 * the composite takes the distance and normal of the member whose surface decides. Construction
 * settles the slice axis from the members first, then keeps their boxes or, for a long list, a
 * tree over them. The hinted clip queries take what operand_hints found for a ball and save asking
 * an operand again for points within it.
 */
#include "kalvorn/scene/group.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kalvorn/scene/spatial_tree.h"

namespace kalvorn {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
// A tree node with more members than this is split.
constexpr std::size_t kLeafMembers = 20;

// One inverted axis is enough to make the box empty. Equal corners are not: a sheet of zero
// thickness has zmin == zmax and still holds points.
bool is_empty(const BoundingBox& b) { return b.xmin > b.xmax || b.ymin > b.ymax || b.zmin > b.zmax; }

// Neither box is checked for emptiness here. A box inverted by subtraction of ranges, say x from 5
// to 3, would still stretch its partner 0 to 1 into 0 to 3, so such a box must first pass through
// place_box.
BoundingBox box_union(const BoundingBox& a, const BoundingBox& b) {
  return {std::min(a.xmin, b.xmin), std::min(a.ymin, b.ymin), std::min(a.zmin, b.zmin),
          std::max(a.xmax, b.xmax), std::max(a.ymax, b.ymax), std::max(a.zmax, b.zmax)};
}

// An empty box stays empty: mapping its inverted corners would give a box
// that holds everything between them.
BoundingBox place_box(const Matrix4& forward, const BoundingBox& local) {
  // The inverted box is replaced by the standard empty one, so that an enclosing composite can
  // join it with other boxes without picking up stray corners.
  if (is_empty(local)) return BoundingBox::empty();
  return transformed_box_bounds(forward, local);
}

Vec3 box_centre(const BoundingBox& b) {
  return {(b.xmin + b.xmax) / 2, (b.ymin + b.ymax) / 2, (b.zmin + b.zmax) / 2};
}

// One member's answer to a normal query.
template <typename N>
struct Answer {
  N normal;
  // Signed, negative inside the member. Changing its sign, together with the normal's, turns the
  // answer into that of the member's complement.
  double distance;
  bool unique;
};

Vec3 negated(const Vec3& n) { return -n; }
Normal2 negated(const Normal2& n) { return {-n[0], -n[1]}; }

// The composite's answer from its operands' answers; b wins every tie. An
// unknown operation gives a zero normal and leaves distance and flag.
template <typename N>
N combine(std::int32_t operation, const Answer<N>& a, const Answer<N>& b, double& distance, bool& unique) {
  const Answer<N>* pick = nullptr;
  // Declared outside the switch because `pick` may point at it until the return.
  Answer<N> flipped;
  switch (operation) {
    case kClipUnion:
      // In a union the lesser distance decides: with a = 3 and b = -1 the point lies in b and the
      // result is -1.
      pick = a.distance < b.distance ? &a : &b;
      break;
    case kClipIntersection:
      // In an intersection the greater distance decides: with a = -4 and b = 2 the point is
      // outside b, so the result is 2.
      pick = a.distance > b.distance ? &a : &b;
      break;
    case kClipDifference:
      // The difference is a intersected with the complement of b. With a = -5 and b = -2 the
      // flipped distance is 2, which is the greater: the point lies in the removed part, 2 away
      // from the wall that b cut, and that wall's normal points into b.
      flipped = {negated(b.normal), -b.distance, b.unique};
      pick = flipped.distance < a.distance ? &a : &flipped;
      break;
    case kClipSymmetricDifference: {
      // The result is the greater of lo and -hi. With distances -3 and 2 it is -2, inside one
      // operand only; with -3 and -1 it is 1, outside because both hold the point. At equal
      // distances lo and hi both refer to b.
      const Answer<N>& lo = a.distance < b.distance ? a : b;
      const Answer<N>& hi = a.distance > b.distance ? a : b;
      if (lo.distance > -hi.distance) {
        pick = &lo;
      } else {
        flipped = {negated(hi.normal), -hi.distance, hi.unique};
        pick = &flipped;
      }
      break;
    }
    default:
      return N{};
  }
  distance = pick->distance;
  unique = pick->unique;
  return pick->normal;
}

// The two axes other than `axis`, lower first.
void in_plane_axes(int axis, int& u, int& v) {
  // Axis 0 gives 1 and 2, axis 1 gives 0 and 2, axis 2 gives 0 and 1.
  u = axis == 0 ? 1 : 0;
  v = axis == 2 ? 1 : 2;
}

// A member's in-plane normal at a composite point: the point enters the
// member's frame like every other member query, and the normal leaves it as
// normal_at's do, as the components on the composite's two in-plane axes.
Normal2 member_cross_section(const Geometry& member, const Vec3& p, double tolerance, int composite_axis,
                             double& distance, bool& unique) {
  // The tolerance is a length too, so it is rescaled along with the point before the member sees
  // it.
  const Vec3 local = transform_point(member.transform.inverse, p);
  const Normal2 n2 = member.cross_section_normal(local, tolerance * member.tolerance_scale, distance, unique);
  int u = 0;
  int v = 0;
  in_plane_axes(member.local_axis(), u, v);
  Vec3 n;
  // The two components go onto the member's own in-plane axes and its third one stays zero, which
  // makes a 3-D vector that can be mapped even when the member's axis differs from the
  // composite's.
  n[u] = n2[0];
  n[v] = n2[1];
  const Vec3 mapped = transform_normal(member.transform.inverse, normalized(n));
  const double length = norm(mapped);
  // The length that a unit normal has after the mapping tells how distances scale between the
  // frames: a length of 0.5 turns a local distance of 1 into 2. Distances of different members can
  // be compared only after this step. A negligible length leaves the distance as it is, and the
  // fmax below keeps the normal finite.
  if (length > kNegligible) distance /= length;
  const Vec3 g = mapped / std::fmax(length, kNegligible);
  in_plane_axes(composite_axis, u, v);
  // The component along the composite's axis is dropped without normalising again, so the result
  // is shorter than 1 when the mapped normal leans out of the plane.
  return {g[u], g[v]};
}

bool member_inside_extent(const Geometry& member, const Vec3& p, double tolerance) {
  return member.inside_extent(transform_point(member.transform.inverse, p), tolerance * member.tolerance_scale);
}

// The members' own bounding boxes.
bool member_box_holds(const Geometry& member, const Vec3& p, double tolerance) {
  // The point is not moved into the member's frame, unlike in member_inside_extent: a cached box
  // already includes the member's placement.
  return box_contains(member.cached_bounding_box(), p, tolerance);
}

// Looks for an edge at one point over a series of members, reporting through the caller's
// references. An edge is either a member's own or the meeting of two axis-aligned faces of
// different members. One walk must serve the whole series, since it remembers the first face seen;
// the first edge found ends it, so the order of visits decides which edge is reported.
struct EdgeWalk {
  const Vec3& p;
  double tolerance;
  double& wedge_angle;
  int& edge_axis;
  // -1 until a member shows an axis-aligned face at the point.
  int first_face_axis = -1;

  bool visit(const Geometry& member) {
    double distance = 0.0;
    bool unique = true;
    const Vec3 n = member.normal_at(p, false, tolerance, distance, unique);
    // A member whose surface is further off than the tolerance contributes no face, whether the
    // point is inside or outside it.
    if (std::fabs(distance) > tolerance) return false;
    if (member.edge_at(p, wedge_angle, edge_axis)) return true;
    const DominantAxis k = dominant_axis(n);
    // An oblique or curved surface is passed over, because the right angle and the edge axis below
    // hold only for faces normal to coordinate axes.
    if (!k.aligned) return false;
    if (first_face_axis < 0) {
      first_face_axis = k.axis;
      return false;
    }
    // Two faces normal to the same axis are parallel and form no edge; the remembered face stays
    // and the search goes on.
    if (first_face_axis == k.axis) return false;
    wedge_angle = kHalfPi;
    // The axes 0, 1 and 2 add up to 3, so the one left over is the direction of the edge: faces
    // normal to 0 and 2 meet along 3 - 0 - 2 = 1.
    edge_axis = 3 - first_face_axis - k.axis;
    return true;
  }
};

}  // namespace

// The sides are closed and each is moved out by the tolerance: with xmax = 2 and tolerance 0.5, x
// = 2.5 is held and 2.6 is not. A NaN coordinate fails the comparisons and is not held.
bool box_contains(const BoundingBox& box, const Vec3& p, double tolerance) {
  return box.xmin - tolerance <= p.x && p.x <= box.xmax + tolerance && box.ymin - tolerance <= p.y &&
         p.y <= box.ymax + tolerance && box.zmin - tolerance <= p.z && p.z <= box.zmax + tolerance;
}

namespace {

// Within `box` (every point of the ball), or beyond it by more than the
// tolerance (no point), as box_contains sees them.
BallAnswer box_ball(const BoundingBox& box, const Vec3& c, double r, double tol) {
  const double lo[3] = {box.xmin, box.ymin, box.zmin};
  const double hi[3] = {box.xmax, box.ymax, box.zmax};
  bool within = true;
  for (int a = 0; a < 3; ++a) {
    // Slack for rounding, in proportion to the numbers involved. It counts against both definite
    // answers, so a doubtful case becomes kMixed, which claims nothing.
    const double m = 1e-12 * (std::fabs(c[a]) + r + std::fabs(lo[a]) + std::fabs(hi[a]) + tol);
    // One separating axis is enough for outside, measured from the box widened by the tolerance,
    // while inside is measured from the bare box. For a side from 0 to 10, radius 1 and tolerance
    // 0.5, a centre at 5 is inside, at -1 mixed and at -2 outside.
    if (c[a] + r + m < lo[a] - tol || c[a] - r - m > hi[a] + tol) return BallAnswer::kOutside;
    within = within && c[a] - r - m >= lo[a] && c[a] + r + m <= hi[a];
  }
  return within ? BallAnswer::kInside : BallAnswer::kMixed;
}

// A member as the composite sees it: inside only where its box admits it.
BallAnswer member_ball(const Geometry& member, const BoundingBox& box, const Vec3& c, double r, double tol) {
  const BallAnswer in_box = box_ball(box, c, r, tol);
  if (in_box == BallAnswer::kOutside) return in_box;
  const BallAnswer answer = member.contains_ball(c, r, tol);
  if (answer == BallAnswer::kOutside) return answer;
  // The composite tests a point against the member's box before the member itself, so a ball that
  // crosses the box cannot count as inside even if the member says so.
  return in_box == BallAnswer::kInside ? answer : BallAnswer::kMixed;
}

}  // namespace

// ---- GroupBvh ----

std::shared_ptr<GroupBvh> GroupBvh::build(const GeometryList& members) {
  std::shared_ptr<GroupBvh> tree(new GroupBvh(members));
  std::vector<GroupBvhNode>& nodes = tree->nodes;
  std::vector<BoundingBox> boxes;
  std::vector<Vec3> centres;
  boxes.reserve(members.size());
  centres.reserve(members.size());
  BoundingBox all = BoundingBox::empty();
  for (const auto& m : members) {
    boxes.push_back(m->cached_bounding_box());
    // Members are sorted by the centres of their boxes, so each one goes to exactly one octant
    // however far it reaches. Sibling nodes may therefore overlap.
    centres.push_back(box_centre(boxes.back()));
    all = box_union(all, boxes.back());
  }

  // The cells follow the members' boxes, not the tree mechanics of
  // spatial_tree.h: the root is the box of them all, and the octants are
  // numbered with z lowest. That numbering is the order of the children,
  // which decides between members at equal distances, so it stays.
  GroupBvhNode root;
  root.members.resize(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) root.members[i] = static_cast<std::uint32_t>(i);
  root.centre = box_centre(all);
  // Half the longest side, enlarged by 1 percent so that the cube reaches past the outermost
  // boxes: sides of 10, 4 and 2 give 5.05.
  root.half_size = 1.01 * 0.5 * std::max({all.xmax - all.xmin, all.ymax - all.ymin, all.zmax - all.zmin});
  nodes.push_back(std::move(root));

  std::array<std::vector<std::uint32_t>, 8> octants;
  // Children are appended to the list being walked, so this one loop also visits them later, level
  // by level. The size has to be read anew on each pass.
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    BoundingBox box = BoundingBox::empty();
    // The box is fitted to the members, not to the octant's cube, because members may stick out of
    // the cube. It has to be taken while the node still has its full list, before seed_entries
    // replaces it.
    for (std::uint32_t m : nodes[index].members) box = box_union(box, boxes[m]);
    nodes[index].box_min = {box.xmin, box.ymin, box.zmin};
    nodes[index].box_max = {box.xmax, box.ymax, box.zmax};
    const std::size_t k = nodes[index].members.size();
    // The depth limit also bounds the recursion of the queries: nodes at depth 29 may still split,
    // so the deepest level is 30.
    if (k <= kLeafMembers || nodes[index].depth > 29) continue;

    const Vec3 centre = nodes[index].centre;
    for (auto& o : octants) o.clear();
    for (std::uint32_t m : nodes[index].members) {
      const Vec3& c = centres[m];
      // Bit 4 stands for x, 2 for y and 1 for z: a centre above in x and z but not in y gives 5. A
      // centre exactly on a dividing plane goes to the lower side. The child centres below decode
      // the same bits.
      const int o = 4 * (c.x > centre.x) + 2 * (c.y > centre.y) + (c.z > centre.z);
      octants[o].push_back(m);
    }
    // When one octant takes all members the split separates nothing, as with coinciding centres.
    // The node stays a leaf, which may then hold more than kLeafMembers.
    if (std::any_of(octants.begin(), octants.end(), [k](const auto& o) { return o.size() == k; })) continue;

    // From here on the list of an inner node is just what seed_entries returns, enough for
    // node_nearest to get an early bound. The full list survives in the octants, from which the
    // children are made.
    nodes[index].members = seed_entries(nodes[index].members);

    const double half = nodes[index].half_size / 2;
    const std::uint64_t depth = nodes[index].depth + 1;
    for (int o = 0; o < 8; ++o) {
      if (octants[o].empty()) continue;
      GroupBvhNode child;
      child.centre = {centre.x + ((o & 4) ? half : -half), centre.y + ((o & 2) ? half : -half),
                      centre.z + ((o & 1) ? half : -half)};
      child.half_size = half;
      child.depth = depth;
      child.members = octants[o];
      const auto child_index = static_cast<std::int32_t>(nodes.size());
      nodes.push_back(std::move(child));
      // push_back may move the parent: index it again.
      GroupBvhNode& parent = nodes[index];
      parent.children[parent.child_count++] = child_index;
    }
  }
  return tree;
}

// Stops at the first member that contains the point. The list of an inner node is not consulted,
// since the leaves below it hold all its members.
bool GroupBvh::node_contains(std::size_t index, const Vec3& p, bool ignore_slice, double tolerance) const {
  const GroupBvhNode& node = nodes[index];
  const BoundingBox box{node.box_min.x, node.box_min.y, node.box_min.z,
                        node.box_max.x, node.box_max.y, node.box_max.z};
  if (!box_contains(box, p, tolerance)) return false;
  if (node.child_count == 0) {
    for (std::uint32_t m : node.members) {
      if (members_[m]->contains(p, ignore_slice, tolerance)) return true;
    }
    return false;
  }
  for (int c = 0; c < node.child_count; ++c) {
    if (node_contains(static_cast<std::size_t>(node.children[c]), p, ignore_slice, tolerance)) return true;
  }
  return false;
}

bool GroupBvh::contains(const Vec3& p, bool ignore_slice, double tolerance) const {
  return !nodes.empty() && node_contains(0, p, ignore_slice, tolerance);
}

// `distance` is the value to beat on entry. Unless a member lies strictly nearer, distance, normal
// and flag all come back unchanged, so the caller must set them beforehand.
void GroupBvh::node_nearest(std::size_t index, const Vec3& p, bool in_plane, double tolerance, Vec3& normal,
                            double& distance, bool& unique) const {
  const GroupBvhNode& node = nodes[index];
  for (std::uint32_t m : node.members) {
    double d = 0.0;
    bool u = true;
    const Vec3 n = members_[m]->normal_at(p, in_plane, tolerance, d, u);
    // The strict comparison leaves a tie with the member asked first, which is why the order of
    // the children matters.
    if (d < distance) {
      distance = d;
      normal = n;
      unique = u;
    }
  }
  if (node.child_count == 0) return;

  // Children nearest first by the signed distance to their boxes.
  NearestFirst<int, 8> candidates;
  for (int c = 0; c < node.child_count; ++c) {
    const GroupBvhNode& child = nodes[static_cast<std::size_t>(node.children[c])];
    double outside = 0.0;
    double largest = -DBL_MAX;
    for (int a = 0; a < 3; ++a) {
      // Signed distance to the box along each axis. With sides from 0 to 10, the point (13, 14, 5)
      // gives 3, 4 and -5, so the bound is 5; the point (5, 5, 9) gives -5, -5 and -1, so the
      // bound is -1. A shape within the box cannot have a lower signed distance than this.
      const double centre = (child.box_min[a] + child.box_max[a]) / 2;
      const double half = (child.box_max[a] - child.box_min[a]) / 2;
      const double t = std::fabs(p[a] - centre) - half;
      outside += t > 0 ? t * t : 0.0;
      largest = std::max(largest, t);
    }
    const double bound = std::sqrt(outside) + std::min(largest, 0.0);
    if (bound < distance) candidates.offer(bound, c);
  }
  for (int i = 0; i < candidates.size(); ++i) {
    // The candidates come in rising order of their bounds while `distance` may have dropped since
    // they were offered, so the first that cannot win ends the search. With bounds 1, 4 and 6, a
    // distance of 3 from the first child skips the other two.
    if (!(candidates[i].lower < distance)) break;
    Vec3 n;
    double d = distance;
    bool u = unique;
    node_nearest(static_cast<std::size_t>(node.children[candidates[i].id]), p, in_plane, tolerance, n, d, u);
    if (d < distance) {
      distance = d;
      normal = n;
      unique = u;
    }
  }
}

void GroupBvh::nearest_normal(const Vec3& p, bool in_plane, double tolerance, Vec3& normal, double& distance,
                              bool& unique) const {
  if (!nodes.empty()) node_nearest(0, p, in_plane, tolerance, normal, distance, unique);
}

// ---- composite edge test ----

bool composite_find_edge(const Geometry& composite, const GeometryList& members, const GroupBvh* tree,
                         const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) {
  // The composite's own surface must pass through the point first. A member's edge buried in
  // another member, or cut away by the operation, is no edge of the composite.
  double distance = 0.0;
  bool unique = true;
  composite.surface_normal(p, false, tolerance, distance, unique);
  if (tolerance < std::fabs(distance)) return false;

  EdgeWalk walk{p, tolerance, wedge_angle, edge_axis};
  if (tree == nullptr) {
    for (const auto& m : members) {
      // The box test comes first because it spares the member's normal query for members far from
      // the point.
      if (member_box_holds(*m, p, tolerance) && walk.visit(*m)) return true;
    }
    return false;
  }
  // Depth-first over the tree, children in order.
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const GroupBvhNode& node = tree->tree_nodes()[stack.back()];
    stack.pop_back();
    const BoundingBox box{node.box_min.x, node.box_min.y, node.box_min.z,
                          node.box_max.x, node.box_max.y, node.box_max.z};
    if (!box_contains(box, p, tolerance)) continue;
    if (node.child_count == 0) {
      for (std::uint32_t m : node.members) {
        if (member_box_holds(*members[m], p, tolerance) && walk.visit(*members[m])) return true;
      }
      // The members of an inner node are left out here; they turn up again in the leaves, and a
      // second visit would gain nothing.
      continue;
    }
    // Pushed in reverse, so that the first child is popped first and the walk meets the members in
    // the order of the children.
    for (int c = node.child_count - 1; c >= 0; --c) stack.push_back(static_cast<std::size_t>(node.children[c]));
  }
  return false;
}

// ---- Slicing of composites ----

CompositeSlicing composite_slicing(const GeometryList& members, int fallback_axis) {
  // Stays as it is when no member uses slices: both axes are the fallback and the composite has no
  // slices of its own.
  CompositeSlicing slicing{fallback_axis, fallback_axis, false, false};
  bool found = false;
  // Members are cut along their own slice axes, which an axis stated on a
  // member does not change.
  for (const auto& m : members) {
    if (!m->uses_slices()) continue;
    // The first slicing member sets both axes; later ones are only checked against its slice axis.
    if (!found) {
      found = true;
      slicing.axis = m->axis();
      slicing.slice_axis = m->slice_axis();
      slicing.slices = true;
    } else if (m->slice_axis() != slicing.slice_axis) {
      // Members sliced along different axes share no slice plane, so the composite gives up
      // slicing and has its members answer without their slices. For slice axes 2 and then 0 the
      // axes of the first member are kept, but both flags change.
      slicing.ignore_member_slices = true;
      slicing.slices = false;
      break;
    }
  }
  return slicing;
}

// ---- ClipOperation ----

// Without a slicing operand the clip keeps operand a's axis.
ClipOperation::ClipOperation(std::int32_t op, std::shared_ptr<Geometry> a, std::shared_ptr<Geometry> b,
                             const TransformPair& pair)
    : ClipOperation(op, GeometryList{a, b}, pair, composite_slicing({a, b}, a->axis())) {}

// Both operands must be non-null, since the initialisers read through them. Members are
// initialised in the order of their declaration, so the boxes must be declared after the operands,
// and operands_, which takes over the list, after everything that reads it.
ClipOperation::ClipOperation(std::int32_t op, GeometryList&& operands, const TransformPair& pair,
                             const CompositeSlicing& slicing)
    : Geometry(pair, operands[0]->has_flat_faces || operands[1]->has_flat_faces, slicing.axis, slicing.slice_axis),
      operand_a(operands[0]),
      operand_b(operands[1]),
      box_a(operand_a->cached_bounding_box()),
      box_b(operand_b->cached_bounding_box()),
      ignore_member_slices(slicing.ignore_member_slices),
      slices(slicing.slices),
      operation(op),
      operands_(std::move(operands)) {}

BoundingBox ClipOperation::bounding_box() const {
  BoundingBox box;
  switch (operation) {
    case kClipIntersection:
      // Disjoint operands give an inverted box: x from 0 to 3 and from 5 to 8 yields xmin 5 and
      // xmax 3, which place_box turns into the empty box.
      box = {std::max(box_a.xmin, box_b.xmin), std::max(box_a.ymin, box_b.ymin), std::max(box_a.zmin, box_b.zmin),
             std::min(box_a.xmax, box_b.xmax), std::min(box_a.ymax, box_b.ymax), std::min(box_a.zmax, box_b.zmax)};
      break;
    case kClipDifference:
      // Taking b away can only shrink a, so a's box still encloses the result.
      box = box_a;
      break;
    default:
      box = box_union(box_a, box_b);
      break;
  }
  return place_box(transform.forward, box);
}

namespace {

// A clip's answer from its operands' box tests and inside tests, each
// inside test asked only when it can matter.
template <typename A, typename B>
bool clip_inside(std::int32_t operation, bool in_a, bool in_b, const A& a, const B& b) {
  switch (operation) {
    case kClipUnion:
      if (in_a && in_b) return a() || b();
      if (in_a) return a();
      if (in_b) return b();
      return false;
    case kClipIntersection:
      return in_a && in_b && a() && b();
    case kClipDifference:
      if (!in_a) return false;
      // b can remove the point only where its own box holds it; elsewhere a alone decides.
      if (in_b) return a() && !b();
      return a();
    case kClipSymmetricDifference:
      if (in_a && in_b) return a() != b();
      if (in_a) return a();
      if (in_b) return b();
      return false;
    default:
      return false;
  }
}

// Compares exactly, so a matrix that differs from the identity merely by rounding counts as a real
// placement, and operand_hints then gives no hints.
bool is_identity(const Matrix4& m) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      if (m.m[i][j] != (i == j ? 1.0 : 0.0)) return false;
    }
  }
  return true;
}

}  // namespace

bool ClipOperation::inside(const Vec3& p, bool ignore_slice, double tolerance) const {
  // Slices are left out when the caller asks for it or when the operands' slice axes disagree.
  const bool f = ignore_member_slices || ignore_slice;
  auto a = [&] { return operand_a->contains(p, f, tolerance); };
  auto b = [&] { return operand_b->contains(p, f, tolerance); };
  return clip_inside(operation, box_contains(box_a, p, tolerance), box_contains(box_b, p, tolerance), a, b);
}

OperandHints ClipOperation::operand_hints(const Vec3& centre, double radius, double tolerance) const {
  OperandHints hints;
  // The ball is handed to the operands as it stands, which is right only if the clip's frame and
  // the outer one are the same. Any other placement gets the empty hints.
  if (!is_identity(transform.forward) || !is_identity(transform.inverse)) return hints;
  const Geometry* operands[2] = {operand_a.get(), operand_b.get()};
  for (int k = 0; k < 2; ++k) {
    const double tol = tolerance * tolerance_scale;
    hints.answer[k] = operands[k]->contains_ball(centre, radius, tol);
    if (hints.answer[k] == BallAnswer::kMixed) continue;
    // The answer is already valid for the ball itself. A reach needs the wider ball to agree; if
    // it does not, the hint keeps its answer without a reach.
    if (operands[k]->contains_ball(centre, kHintBalls * radius, tol) != hints.answer[k]) continue;
    // A point within `radius` of the centre has a ball of the rest of the
    // wider radius about it in which the answer holds; half the bound
    // absorbs the rounding.
    const double reach = 0.5 * operands[k]->global_ball_distance_factor() * (kHintBalls - 1.0) * radius -
                         1e-12 * (1.0 + norm(centre) + kHintBalls * radius);
    // A reach of zero or less would prove nothing about the distance, so it is not stored.
    if (reach > 0.0) hints.reach[k] = reach;
  }
  return hints;
}

// The hints must come from this clip's operand_hints, for a ball that holds the point and for the
// same tolerance. A hint replaces the operand's inside test but not its box test, which is still
// made for the point.
bool ClipOperation::contains_hinted(const Vec3& point, bool ignore_slice, double tolerance,
                                    const OperandHints& hints) const {
  const Vec3 p = transform_point(transform.inverse, point);
  const double tol = tolerance * tolerance_scale;
  const bool f = ignore_member_slices || ignore_slice;
  auto a = [&] {
    if (hints.answer[0] != BallAnswer::kMixed) return hints.answer[0] == BallAnswer::kInside;
    return operand_a->contains(p, f, tol);
  };
  auto b = [&] {
    if (hints.answer[1] != BallAnswer::kMixed) return hints.answer[1] == BallAnswer::kInside;
    return operand_b->contains(p, f, tol);
  };
  return clip_inside(operation, box_contains(box_a, p, tol), box_contains(box_b, p, tol), a, b);
}

bool ClipOperation::find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const {
  return composite_find_edge(*this, operands_, nullptr, p, tolerance, wedge_angle, edge_axis);
}

void ClipOperation::prepare_slice(const Vec3& p) {
  operand_a->prepare_slice_at(p);
  operand_b->prepare_slice_at(p);
}

bool ClipOperation::answers_balls() const { return operand_a->answers_balls() && operand_b->answers_balls(); }

namespace {

// A member as the composite sees it, its own answer given.
BallAnswer known_member_ball(BallAnswer known, const BoundingBox& box, const Vec3& c, double r, double tol) {
  const BallAnswer in_box = box_ball(box, c, r, tol);
  if (in_box == BallAnswer::kOutside || known == BallAnswer::kOutside) return BallAnswer::kOutside;
  return in_box == BallAnswer::kInside ? known : BallAnswer::kMixed;
}

}  // namespace

BallAnswer ClipOperation::inside_ball(const Vec3& c, double r, double tol) const {
  return operand_ball_answer(member_ball(*operand_a, box_a, c, r, tol), member_ball(*operand_b, box_b, c, r, tol));
}

BallAnswer ClipOperation::contains_ball_hinted(const Vec3& centre, double radius, double tolerance,
                                               const OperandHints& hints) const {
  // With no operand known the hints save nothing, and the ordinary query applies.
  if (hints.answer[0] == BallAnswer::kMixed && hints.answer[1] == BallAnswer::kMixed) {
    return contains_ball(centre, radius, tolerance);
  }
  // Hints exist only for the identity placement (operand_hints), where the
  // ball is the same in the clip's frame.
  const double tol = tolerance * tolerance_scale;
  // A known operand is still checked against its box, because this ball may cross the box although
  // the operand itself answered inside.
  auto side = [&](int k, const Geometry& operand, const BoundingBox& box) {
    return hints.answer[k] != BallAnswer::kMixed ? known_member_ball(hints.answer[k], box, centre, radius, tol)
                                                 : member_ball(operand, box, centre, radius, tol);
  };
  return operand_ball_answer(side(0, *operand_a, box_a), side(1, *operand_b, box_b));
}

BallAnswer ClipOperation::operand_ball_answer(BallAnswer a, BallAnswer b) const {
  // The same cases as `inside`, over whole balls.
  const bool a_in = a == BallAnswer::kInside, a_out = a == BallAnswer::kOutside;
  const bool b_in = b == BallAnswer::kInside, b_out = b == BallAnswer::kOutside;
  bool in = false, out = false;
  switch (operation) {
    // The union holds the ball if one operand holds all of it. Two operands that cover it only
    // between them give kMixed, which is less precise but not false.
    case kClipUnion:
      in = a_in || b_in;
      out = a_out && b_out;
      break;
    case kClipIntersection:
      in = a_in && b_in;
      out = a_out || b_out;
      break;
    // Inside needs the ball wholly in a and wholly clear of b; being wholly in b is enough for
    // outside, whatever a says.
    case kClipDifference:
      in = a_in && b_out;
      out = a_out || b_in;
      break;
    case kClipSymmetricDifference:
      in = (a_in && b_out) || (a_out && b_in);
      out = (a_in && b_in) || (a_out && b_out);
      break;
    default:
      // An unknown operation holds no point, in agreement with clip_inside.
      out = true;
      break;
  }
  return in ? BallAnswer::kInside : (out ? BallAnswer::kOutside : BallAnswer::kMixed);
}

bool ClipOperation::inside_extent(const Vec3& p, double tolerance) const {
  return member_inside_extent(*operand_a, p, tolerance);
}

Normal2 ClipOperation::cross_section_normal(const Vec3& p, double tolerance, double& distance,
                                            bool& unique) const {
  Answer<Normal2> a{};
  Answer<Normal2> b{};
  a.unique = false;
  b.unique = false;
  // Both answers are brought into the clip's frame and onto its in-plane axes first, since combine
  // compares the two distances directly.
  a.normal = member_cross_section(*operand_a, p, tolerance, local_axis(), a.distance, a.unique);
  b.normal = member_cross_section(*operand_b, p, tolerance, local_axis(), b.distance, b.unique);
  return combine(operation, a, b, distance, unique);
}

Vec3 ClipOperation::surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                                   bool& unique) const {
  Answer<Vec3> a{};
  Answer<Vec3> b{};
  a.normal = operand_a->normal_at(p, in_plane, tolerance, a.distance, a.unique);
  b.normal = operand_b->normal_at(p, in_plane, tolerance, b.distance, b.unique);
  return combine(operation, a, b, distance, unique);
}

Vec3 ClipOperation::normal_at_hinted(const Vec3& point, bool in_plane, double tolerance, double& distance,
                                     bool& unique, const OperandHints& hints) const {
  // The in-plane query of a 2-D shape is left to normal_at; the hints are not used for it.
  if (in_plane && is_2d()) return normal_at(point, in_plane, tolerance, distance, unique);
  const Vec3 p = transform_point(transform.inverse, point);
  const double tol = tolerance * tolerance_scale;
  Answer<Vec3> a{};
  Answer<Vec3> b{};
  auto ask_a = [&] { a.normal = operand_a->normal_at(p, in_plane, tol, a.distance, a.unique); };
  auto ask_b = [&] { b.normal = operand_b->normal_at(p, in_plane, tol, b.distance, b.unique); };
  // Finishes with one operand's answer alone. The distance is written before global_normal is
  // called, because that call is given it.
  auto answer = [&](const Answer<Vec3>& pick, bool flip) {
    distance = flip ? -pick.distance : pick.distance;
    unique = pick.unique;
    return global_normal(flip ? negated(pick.normal) : pick.normal, distance);
  };
  const bool a_in = hints.answer[0] == BallAnswer::kInside, a_out = hints.answer[0] == BallAnswer::kOutside;
  const bool b_in = hints.answer[1] == BallAnswer::kInside, b_out = hints.answer[1] == BallAnswer::kOutside;
  const double reach_a = hints.reach[0], reach_b = hints.reach[1];
  // An operand known inside (outside) has a distance at most -reach (at
  // least reach): where the other's distance lies beyond that bound, the
  // comparison of the combination is settled and the known one loses.
  if (reach_a > 0.0 && !(reach_b > 0.0)) {
    // Only a is bounded, so b is asked first. For a union with a outside and a reach of 5, a
    // distance of 2 to b settles it: a is at least 5 away and need not be asked. For a difference
    // with a inside and the same reach, b = 1 becomes -1, which is above a's -5 at most.
    ask_b();
    const bool b_wins = (operation == kClipUnion && a_out && b.distance < reach_a) ||
                        (operation == kClipIntersection && a_in && b.distance > -reach_a) ||
                        (operation == kClipDifference && a_in && -b.distance > -reach_a);
    if (b_wins) return answer(b, operation == kClipDifference);
    // The bound did not decide, so the full comparison follows. A symmetric difference always
    // comes this way, as it has no shortcut above.
    ask_a();
  } else if (reach_b > 0.0 && !(reach_a > 0.0)) {
    ask_a();
    // The mirror case with b bounded. For a difference with b outside and a reach of 4, the
    // flipped distance of b is at most -4, so a = -1 wins. The strict comparisons keep ties with
    // b, as combine does.
    const bool a_wins = (operation == kClipUnion && b_out && a.distance < reach_b) ||
                        (operation == kClipIntersection && b_in && a.distance > -reach_b) ||
                        (operation == kClipDifference && b_out && a.distance > -reach_b);
    if (a_wins) return answer(a, false);
    ask_b();
  } else {
    // With both operands bounded or neither, both are asked and compared in full.
    ask_a();
    ask_b();
  }
  // As normal_at: an unknown operation leaves the caller's distance.
  unique = true;
  const Vec3 n = combine(operation, a, b, distance, unique);
  return global_normal(n, distance);
}

// ---- GeometryGroup ----

namespace {

bool any_flat_faces(const GeometryList& members) {
  return std::any_of(members.begin(), members.end(), [](const auto& m) { return m->has_flat_faces; });
}

}  // namespace

// Without a slicing member the group keeps the default axis.
GeometryGroup::GeometryGroup(GeometryList members, const TransformPair& pair)
    : GeometryGroup(std::move(members), pair, composite_slicing(members, 2)) {}

// The list arrives by reference, so the std::move in the delegating constructor has not emptied it
// when composite_slicing reads it. The base reads it before geometries takes it over, and the tree
// is built from geometries, which must therefore be declared before group_bvh.
GeometryGroup::GeometryGroup(GeometryList&& members, const TransformPair& pair, const CompositeSlicing& slicing)
    : Geometry(pair, any_flat_faces(members), slicing.axis, slicing.slice_axis),
      geometries(std::move(members)),
      ignore_member_slices(slicing.ignore_member_slices),
      slices(slicing.slices),
      group_bvh(geometries.size() > bvh_threshold ? GroupBvh::build(geometries) : nullptr) {}

BoundingBox GeometryGroup::bounding_box() const {
  // A group without members keeps this empty box, and place_box passes it on as empty.
  BoundingBox box = BoundingBox::empty();
  for (const auto& m : geometries) box = box_union(box, m->cached_bounding_box());
  return place_box(transform.forward, box);
}

bool GeometryGroup::inside(const Vec3& p, bool ignore_slice, double tolerance) const {
  const bool f = ignore_member_slices || ignore_slice;
  if (group_bvh) return group_bvh->contains(p, f, tolerance);
  for (const auto& m : geometries) {
    if (m->contains(p, f, tolerance)) return true;
  }
  return false;
}

bool GeometryGroup::answers_balls() const {
  for (const auto& m : geometries) {
    if (!m->answers_balls()) return false;
  }
  return true;
}

BallAnswer GeometryGroup::inside_ball(const Vec3& c, double r, double tol) const {
  // Inside where one member is (within its own box, so within every node
  // box of the tree above it); outside where every member is.
  bool all_out = true;
  for (const auto& m : geometries) {
    const BallAnswer answer = m->contains_ball(c, r, tol);
    if (answer == BallAnswer::kInside && box_ball(m->cached_bounding_box(), c, r, tol) == BallAnswer::kInside) {
      return answer;
    }
    // Members that cover the ball only jointly give kMixed. An empty group never clears the flag
    // and is outside everywhere.
    all_out = all_out && answer == BallAnswer::kOutside;
  }
  return all_out ? BallAnswer::kOutside : BallAnswer::kMixed;
}

bool GeometryGroup::find_edge(const Vec3& p, double tolerance, double& wedge_angle, int& edge_axis) const {
  return composite_find_edge(*this, geometries, group_bvh.get(), p, tolerance, wedge_angle, edge_axis);
}

void GeometryGroup::prepare_slice(const Vec3& p) {
  for (const auto& m : geometries) m->prepare_slice_at(p);
}

bool GeometryGroup::inside_extent(const Vec3& p, double tolerance) const {
  // Without members nothing is inside.
  return !geometries.empty() && member_inside_extent(*geometries.front(), p, tolerance);
}

Normal2 GeometryGroup::cross_section_normal(const Vec3& p, double tolerance, double& distance,
                                            bool& unique) const {
  Normal2 best{0.0, 0.0};
  // Without members the result is a zero normal at this largest distance.
  distance = DBL_MAX;
  unique = true;
  bool first = true;
  for (const auto& m : geometries) {
    double d = 0.0;
    bool u = true;
    const Normal2 n = member_cross_section(*m, p, tolerance, local_axis(), d, u);
    // The first member is taken whatever its distance, so a group with members does not return the
    // starting values. At equal distances the earlier member stays.
    if (first || d < distance) {
      best = n;
      distance = d;
      unique = u;
      first = false;
    }
  }
  return best;
}

Vec3 GeometryGroup::surface_normal(const Vec3& p, bool in_plane, double tolerance, double& distance,
                                   bool& unique) const {
  Vec3 best;
  unique = true;
  if (group_bvh) {
    // The tree replaces this only with a nearer member; if none is nearer than 1e20, the untouched
    // normal and this distance are returned.
    distance = 1e20;
    group_bvh->nearest_normal(p, in_plane, tolerance, best, distance, unique);
    return best;
  }
  distance = DBL_MAX;
  bool first = true;
  for (const auto& m : geometries) {
    double d = 0.0;
    bool u = true;
    const Vec3 n = m->normal_at(p, in_plane, tolerance, d, u);
    if (first || d < distance) {
      best = n;
      distance = d;
      unique = u;
      first = false;
    }
  }
  return best;
}

}  // namespace kalvorn
