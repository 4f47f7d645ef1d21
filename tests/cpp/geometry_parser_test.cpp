/*
 * Feeds JSON geometry entries to parse_geometry and checks the shapes that come back by class,
 * stored fields, bounding box, containment and surface normals. Small builders make valid entries,
 * which the tests edit key by key or wrap in a transform, group or clip before parsing from an
 * identity placement. A refused entry yields a null pointer and a line on standard error naming
 * the type, so the failure tests capture that stream while they parse. Two parameterised suites
 * repeat one check over wrappings and linear maps. The cases that end the process run as death
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "kalvorn/scene/geometry_parser.h"
#include "kalvorn/scene/group.h"
#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/triangle_mesh.h"

namespace kalvorn {
namespace {

using nlohmann::json;

// Death tests match this as a regular expression, hence the escaped dots. The rest has to follow
// the printed message letter for letter.
constexpr const char* kInternalError = "An internal error has occured\\. Please contact Zarnokel support\\.";

// The spans are full edge lengths, while the parsed Box stores half sizes.
json box_entry(double x, double y, double z, double sx, double sy, double sz) {
  return {{"type", "Box"}, {"x_cent", x}, {"y_cent", y}, {"z_cent", z}, {"x_span", sx}, {"y_span", sy}, {"z_span", sz}};
}

json sphere_entry(double x, double y, double z, double r) {
  return {{"type", "Sphere"}, {"x_cent", x}, {"y_cent", y}, {"z_cent", z}, {"radius", r}};
}

// A column-vector 4x4 matrix as the "transform" key holds it.
json transformed(json rows, json inner) { return {{"type", "Transformed"}, {"transform", rows}, {"geometry", inner}}; }

// For column vectors the translation stands in the last column. The parsed shape stores its matrix
// the other way round, with the translation in row 3, which is where the placement checks look for
// it.
json translate_rows(double x, double y, double z) {
  return {{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}, {0, 0, 0, 1}};
}

std::shared_ptr<Geometry> parse(const json& entry) { return parse_geometry(entry, TransformPair::identity()); }

// Parses and returns what the parser wrote to standard error.
std::string parse_error_text(const json& entry, std::shared_ptr<Geometry>* out = nullptr) {
  ::testing::internal::CaptureStderr();
  // Only the parse runs while the stream is captured. GoogleTest allows one standard error capture
  // at a time, so each has to be collected before the next begins.
  auto g = parse(entry);
  if (out != nullptr) *out = g;
  return ::testing::internal::GetCapturedStderr();
}

void expect_box(const Geometry& g, BoundingBox want, double tol = 1e-12) {
  const BoundingBox b = g.cached_bounding_box();
  EXPECT_NEAR(b.xmin, want.xmin, tol);
  EXPECT_NEAR(b.ymin, want.ymin, tol);
  EXPECT_NEAR(b.zmin, want.zmin, tol);
  EXPECT_NEAR(b.xmax, want.xmax, tol);
  EXPECT_NEAR(b.ymax, want.ymax, tol);
  EXPECT_NEAR(b.zmax, want.zmax, tol);
}

TEST(ParseGeometry, BoxAndSpherePlacement) {
  auto g = parse(box_entry(1, 2, 3, 2, 4, 6));
  auto* b = dynamic_cast<Box*>(g.get());
  ASSERT_NE(b, nullptr);
  // Spans of 2, 4 and 6 give half sizes of 1, 2 and 3; the unequal values would show a swapped
  // axis.
  EXPECT_EQ(b->half_size[0], 1.0);
  EXPECT_EQ(b->half_size[1], 2.0);
  EXPECT_EQ(b->half_size[2], 3.0);
  const double row3[4] = {1, 2, 3, 1};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(b->transform.forward.m[3][c], row3[c]);
  // Without an "axis" key the box reports z, index 2.
  EXPECT_EQ(b->axis(), 2);
  EXPECT_FALSE(b->is_2d());

  auto s = parse(sphere_entry(0, 0, 0, 1.5));
  ASSERT_NE(dynamic_cast<Sphere*>(s.get()), nullptr);
  expect_box(*s, {-1.5, -1.5, -1.5, 1.5, 1.5, 1.5});
}

TEST(ParseGeometry, CylinderAlongX) {
  json c = {{"type", "Cylinder"}, {"axis", "x"}, {"reference_plane", "bottom"}, {"x_cent", 0}, {"y_cent", 0},
            {"z_cent", 0},        {"radius", 0.5}, {"height", 2}};
  auto straight = parse(c);
  ASSERT_NE(dynamic_cast<Cylinder*>(straight.get()), nullptr);
  EXPECT_EQ(straight->axis(), 0);
  // The height of 2 runs along x, so the ends lie at -1 and 1, and the radius of 0.5 bounds y and
  // z.
  expect_box(*straight, {-1, -0.5, -0.5, 1, 0.5, 0.5});
  EXPECT_TRUE(straight->contains({0.99, 0, 0}, false, 0.0));
  EXPECT_FALSE(straight->contains({1.01, 0, 0}, false, 0.0));
  EXPECT_FALSE(straight->contains({0, 0.51, 0}, false, 0.0));

  // A nonzero sidewall angle changes the class that is built from Cylinder to SlopedCylinder.
  c["sidewall_angle"] = 0.2;
  c["reference_plane"] = "top";
  auto sloped = parse(c);
  auto* sc = dynamic_cast<SlopedCylinder*>(sloped.get());
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->reference_plane, kReferenceTop);
  // The local origin lies in the reference plane. With "top" the body extends from -2 to 0 below
  // it, and that origin is placed at the upper end, x = 1.
  EXPECT_EQ(sc->z_min, -2.0);
  EXPECT_EQ(sc->z_max, 0.0);
  EXPECT_EQ(sc->transform.forward.m[3][0], 1.0);  // local origin at x = 1
  // The radius is measured in the top plane: it widens towards x = -1.
  EXPECT_TRUE(sloped->contains({0.99, 0.49, 0}, false, 0.0));
  // At x = -0.9 the section is 1.9 below the top plane, where the radius is 0.5 + 1.9 tan(0.2),
  // about 0.885. The tested radius is about 0.855, so the point is inside only if the wall widens
  // downwards.
  EXPECT_TRUE(sloped->contains({-0.9, 0.5 + 1.8 * std::tan(0.2) - 0.01, 0}, false, 0.0));

  c["reference_plane"] = "middle";
  EXPECT_EQ(dynamic_cast<SlopedCylinder&>(*parse(c)).reference_plane, kReferenceMiddle);
  // An unknown plane name falls back to "bottom", with the origin at x = -1. Leaving the key out
  // altogether is malformed, as the table of bad entries shows.
  c["reference_plane"] = "other";
  auto bottom = parse(c);
  EXPECT_EQ(dynamic_cast<SlopedCylinder&>(*bottom).reference_plane, kReferenceBottom);
  EXPECT_EQ(bottom->transform.forward.m[3][0], -1.0);
}

TEST(ParseGeometry, TransformedCompositionOrder) {
  // The entry's own placement is the child of the transform: the box's
  // centre (1, 0, 0) is rotated by 90 degrees about z to (0, 1, 0).
  json rot = {{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  auto g = parse(transformed(rot, box_entry(1, 0, 0, 0.2, 0.4, 0.2)));
  ASSERT_NE(g, nullptr);
  // The y span of 0.4 has become the x extent and the x span of 0.2 the y extent, so the box shows
  // that the shape was turned along with its centre.
  expect_box(*g, {-0.2, 0.9, -0.1, 0.2, 1.1, 0.1});

  // Nested transforms apply inner first: translate(5) . scale(2) . sphere at x = 1.
  json scale = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}};
  auto s = parse(transformed(translate_rows(5, 0, 0), transformed(scale, sphere_entry(1, 0, 0, 1))));
  ASSERT_NE(s, nullptr);
  // Scaling first gives centre 2 and radius 2, and the shift then moves the centre to 7, so the
  // sphere covers x from 5 to 9. The opposite order would put the centre at 12.
  EXPECT_TRUE(s->contains({7, 0, 0}, false, 0.0));
  EXPECT_TRUE(s->contains({8.9, 0, 0}, false, 0.0));
  EXPECT_FALSE(s->contains({9.1, 0, 0}, false, 0.0));
  EXPECT_FALSE(s->contains({4.9, 0, 0}, false, 0.0));
  double d = 0.0;
  bool unique = true;
  // The point lies 1 beyond the surface at x = 9. The distance has to be in global units; measured
  // in the sphere's own frame it would be 0.5.
  s->normal_at({10, 0, 0}, false, 1e-9, d, unique);
  EXPECT_NEAR(d, 1.0, 1e-12);

  auto moved = parse(transformed(translate_rows(5, 0, 0), sphere_entry(0, 0, 0, 1)));
  EXPECT_TRUE(moved->contains({5, 0, 0}, false, 0.0));
  EXPECT_FALSE(moved->contains({0, 0, 0}, false, 0.0));
}

TEST(ParseGeometry, TransformedAxisAndTwoDimensionalFlags) {
  json inner = box_entry(0, 0, 0, 1, 1, 0);
  inner["2dmaterial"] = true;
  // Both keys are present and disagree; for a two-dimensional sheet "normal_axis" wins over
  // "axis".
  inner["normal_axis"] = 1;
  inner["axis"] = "x";
  auto g = parse(inner);
  EXPECT_EQ(g->axis(), 1);
  EXPECT_TRUE(g->is_2d());

  // The sheet keeps its normal axis under a transform that states none; an
  // axis the outer entry states replaces it.
  json outer = transformed(translate_rows(0, 0, 1), inner);
  auto t = parse(outer);
  EXPECT_EQ(t->axis(), 1);
  EXPECT_TRUE(t->is_2d());
  outer["axis"] = "x";
  EXPECT_EQ(parse(outer)->axis(), 0);
}

// An L-shaped sloped slab: it is painted plane by plane along its axis.
json sloped_l_slab(const char* axis) {
  // The slab covers 0.2 to 0.8 along its axis. Over the half thickness of 0.3 the walls move by
  // 0.3 tan(0.3), about 0.093, which is less than the 0.1 that would close the arms, 0.2 wide.
  return {{"type", "PolySlab"}, {"axis", axis}, {"z_cent", 0.5}, {"z_size", 0.6}, {"sidewall_angle", 0.3},
          {"vertices", {{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.4}, {0.4, 0.4}, {0.4, 0.8}, {0.2, 0.8}}}};
}

json identity_rows() { return translate_rows(0, 0, 0); }

struct Wrapping {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  json (*wrap)(const json& inner);
};

// No wrapping may change the shape inside the unit cube. The clips name no operation and so act as
// unions, and their sphere about (50, 50, 50) is far away. Having it as first and as second
// operand shows that the slicing axis is found in either place.
const Wrapping kWrappings[] = {
    {"bare", [](const json& inner) { return inner; }},
    {"identity_transform", [](const json& inner) { return transformed(identity_rows(), inner); }},
    {"one_member_group",
     [](const json& inner) { return json{{"type", "GeometryGroup"}, {"geometries", {inner}}}; }},
    {"clip_with_far_sphere",
     [](const json& inner) {
       return json{{"type", "ClipOperation"}, {"operand_a", inner}, {"operand_b", sphere_entry(50, 50, 50, 1)}};
     }},
    {"far_sphere_then_shape",
     [](const json& inner) {
       return json{{"type", "ClipOperation"}, {"operand_a", sphere_entry(50, 50, 50, 1)}, {"operand_b", inner}};
     }},
    {"nested_wraps",
     [](const json& inner) {
       return transformed(identity_rows(), json{{"type", "GeometryGroup"}, {"geometries", {inner}}});
     }},
};

class WrappedShapeAxis : public ::testing::TestWithParam<std::tuple<int, Wrapping>> {};

TEST_P(WrappedShapeAxis, KeepsTheSlicingAxisAndTheCells) {
  const auto& [axis, wrapping] = GetParam();
  const char* names[] = {"x", "y", "z"};
  const json inner = sloped_l_slab(names[axis]);
  auto bare = parse(inner);
  auto wrapped = parse(wrapping.wrap(inner));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->axis(), axis);
  EXPECT_TRUE(wrapped->uses_slices());
  // Prepared on the same planes, both give the same cells.
  for (double w : {0.25, 0.5, 0.75}) {
    // Only the coordinate along the slicing axis matters here; the other two are replaced for each
    // cell below. All three planes lie inside the slab, which covers 0.2 to 0.8.
    Vec3 at{0.5, 0.5, 0.5};
    at[axis] = w;
    // Both shapes have to be prepared for a plane before contains is asked about points on it, and
    // again for the next plane.
    bare->prepare_slice_at(at);
    wrapped->prepare_slice_at(at);
    // The samples are the centres of a 10 by 10 grid, from 0.05 to 0.95. The two cross coordinates
    // follow the axis cyclically, so for axis y the first is z and the second x.
    for (double a = 0.05; a < 1; a += 0.1) {
      for (double b = 0.05; b < 1; b += 0.1) {
        Vec3 p = at;
        p[(axis + 1) % 3] = a;
        p[(axis + 2) % 3] = b;
        EXPECT_EQ(wrapped->contains(p, false, 1e-9), bare->contains(p, false, 1e-9)) << p.x << " " << p.y << " "
                                                                                     << p.z;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllWrappings, WrappedShapeAxis,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::ValuesIn(kWrappings)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Wrapping>>& info) {
                           // Test names must be unique and free of punctuation other than
                           // underscores. The axis letter and the wrapping name give 18 of them,
                           // such as "x_bare".
                           return std::string("xyz").substr(std::get<0>(info.param), 1) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(ParseGeometry, StatedAxisOnACompositeReplacesTheDerivedOne) {
  json group = {{"type", "GeometryGroup"}, {"geometries", {box_entry(0, 0, 0, 1, 1, 1)}}, {"axis", "y"}};
  EXPECT_EQ(parse(group)->axis(), 1);
  // A box is not painted slice by slice, so once the stated axis is gone the group has nothing to
  // derive one from and reports z.
  group.erase("axis");
  EXPECT_EQ(parse(group)->axis(), 2);  // no slicing member: the default
}

TEST(ParseGeometry, StatedAxisLeavesTheSliceAxisOfTheSlicedMembers) {
  // A slab along x wrapped in entries that state z: the axis is the stated
  // one, the cross-sections are still cut across x.
  const json slab = sloped_l_slab("x");
  // The entry is taken by value, so the shared slab keeps its own "axis" of x.
  auto stated = [](json entry) {
    entry["axis"] = "z";
    return entry;
  };
  const json wraps[] = {
      stated(transformed(identity_rows(), slab)),
      stated(json{{"type", "GeometryGroup"}, {"geometries", {slab}}}),
      stated(json{{"type", "ClipOperation"}, {"operand_a", sphere_entry(50, 50, 50, 1)}, {"operand_b", slab}}),
      json{{"type", "GeometryGroup"}, {"geometries", {stated(json{{"type", "GeometryGroup"}, {"geometries", {slab}}})}}},
  };
  for (const json& entry : wraps) {
    auto g = parse(entry);
    ASSERT_NE(g, nullptr) << entry.dump();
    EXPECT_TRUE(g->uses_slices()) << entry.dump();
    // axis() and slice_axis() can differ: the entries state z, but the only sliced member is cut
    // across x, and that decides which planes are prepared.
    EXPECT_EQ(g->slice_axis(), 0) << entry.dump();
  }
  EXPECT_EQ(parse(wraps[1])->axis(), 2);
  EXPECT_EQ(parse(wraps[3])->axis(), 2);  // the member's stated axis carries over

  // Members cut across one axis share one walk whatever they state; members
  // that state one axis but are cut across two do not.
  const json agree = {{"type", "GeometryGroup"}, {"geometries", {slab, stated(transformed(identity_rows(), slab))}}};
  EXPECT_TRUE(parse(agree)->uses_slices());
  // Both members report z as their axis, yet the first is cut across y and the second across z. No
  // single series of planes serves both, so the group must not claim to use slices.
  const json differ = {{"type", "GeometryGroup"},
                       {"geometries", {stated(transformed(identity_rows(), sloped_l_slab("y"))), sloped_l_slab("z")}}};
  EXPECT_FALSE(parse(differ)->uses_slices());
}

TEST(ParseGeometry, ClipOperationsAndGroups) {
  json clip = {{"type", "ClipOperation"}, {"operation", "whatever"}, {"operand_a", box_entry(0, 0, 0, 2, 2, 2)},
               {"operand_b", sphere_entry(3, 0, 0, 1)}};
  auto u = parse(clip);
  auto* c = dynamic_cast<ClipOperation*>(u.get());
  ASSERT_NE(c, nullptr);
  // An unknown operation name is read as a union and not refused; further down a missing name
  // gives the same result.
  EXPECT_EQ(c->operation, kClipUnion);
  const std::pair<const char*, std::int32_t> ops[] = {
      {"intersection", kClipIntersection}, {"difference", kClipDifference},
      {"symmetric_difference", kClipSymmetricDifference}, {"union", kClipUnion}};
  for (const auto& [name, code] : ops) {
    clip["operation"] = name;
    EXPECT_EQ(dynamic_cast<ClipOperation&>(*parse(clip)).operation, code) << name;
  }
  clip.erase("operation");
  EXPECT_EQ(dynamic_cast<ClipOperation&>(*parse(clip)).operation, kClipUnion);

  // Operands are placed by the enclosing transform; the clip itself is not.
  auto placed = parse(transformed(translate_rows(10, 0, 0), clip));
  // The sphere at x = 3 moves to 13 with its parent's shift of 10. Its old centre is then outside
  // both operands, since the box now covers 9 to 11.
  EXPECT_TRUE(placed->contains({13, 0, 0}, false, 0.0));
  EXPECT_FALSE(placed->contains({3, 0, 0}, false, 0.0));
  for (int r = 0; r < 4; ++r) {
    // The clip keeps an identity matrix. If it carried the shift as well as its operands, the
    // placement would be stated twice.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(placed->transform.forward.m[r][k], r == k ? 1.0 : 0.0);
  }

  json group = {{"type", "GeometryGroup"}, {"geometries", {box_entry(0, 0, 0, 1, 1, 1), sphere_entry(5, 0, 0, 1)}}};
  auto g = parse(group);
  ASSERT_NE(dynamic_cast<GeometryGroup*>(g.get()), nullptr);
  EXPECT_EQ(dynamic_cast<GeometryGroup&>(*g).geometries.size(), 2u);
  EXPECT_TRUE(g->contains({5.5, 0, 0}, false, 0.0));
  // An object's values are the members too; an absent list gives none.
  group["geometries"] = {{"first", box_entry(0, 0, 0, 1, 1, 1)}, {"second", sphere_entry(5, 0, 0, 1)}};
  // nlohmann reads a braced list of pairs that each start with a string as an object, so
  // "geometries" is an object here and its two values become the members.
  EXPECT_EQ(dynamic_cast<GeometryGroup&>(*parse(group)).geometries.size(), 2u);
  group.erase("geometries");
  EXPECT_EQ(dynamic_cast<GeometryGroup&>(*parse(group)).geometries.size(), 0u);
}

TEST(ParseGeometry, UnsupportedAndMalformedEntries) {
  std::shared_ptr<Geometry> g;
  EXPECT_EQ(parse_error_text({{"type", "Blob"}}, &g), "Error: unsupported or malformed geometry type 'Blob'.\n");
  EXPECT_EQ(g, nullptr);
  EXPECT_EQ(parse_error_text(json::object(), &g), "Error: unsupported or malformed geometry type '<missing>'.\n");
  EXPECT_EQ(parse_error_text({{"type", nullptr}}, &g), "Error: unsupported or malformed geometry type '<missing>'.\n");

  // A group fails at its first bad member, after that member's message.
  json group = {{"type", "GeometryGroup"},
                {"geometries", {box_entry(0, 0, 0, 1, 1, 1), {{"type", "Torus"}}, {{"type", "Knot"}}}}};
  // The text is compared whole, so this also shows that parsing stopped before 'Knot' and that the
  // group added no message of its own.
  EXPECT_EQ(parse_error_text(group, &g), "Error: unsupported or malformed geometry type 'Torus'.\n");
  EXPECT_EQ(g, nullptr);
  json clip = {{"type", "ClipOperation"}, {"operand_a", box_entry(0, 0, 0, 1, 1, 1)}, {"operand_b", {{"type", "X"}}}};
  EXPECT_EQ(parse_error_text(clip, &g), "Error: unsupported or malformed geometry type 'X'.\n");
  EXPECT_EQ(g, nullptr);

  // Each entry below is valid apart from the point it tests: a missing key, a wrong value type or
  // an axis index outside 0 to 2.
  json no_span = box_entry(0, 0, 0, 1, 1, 1);
  no_span.erase("y_span");
  json string_span = box_entry(0, 0, 0, 1, 1, 1);
  string_span["x_span"] = "1";
  json bad_axis = box_entry(0, 0, 0, 1, 1, 1);
  bad_axis["axis"] = 0;
  json bad_normal = box_entry(0, 0, 0, 1, 1, 0);
  bad_normal["2dmaterial"] = true;
  bad_normal["normal_axis"] = 3;
  json negative_normal = bad_normal;
  negative_normal["normal_axis"] = -1;
  json null_angle = {{"type", "Cylinder"}, {"reference_plane", "top"}, {"x_cent", 0}, {"y_cent", 0},
                     {"z_cent", 0}, {"radius", 1}, {"height", 1}, {"sidewall_angle", nullptr}};
  // Built from the null-angle entry, with that key removed too, so that the absent reference plane
  // is the only thing wrong.
  json no_plane = null_angle;
  no_plane.erase("reference_plane");
  no_plane.erase("sidewall_angle");
  json no_operand = {{"type", "ClipOperation"}, {"operand_a", box_entry(0, 0, 0, 1, 1, 1)}};
  json scalar_group = {{"type", "GeometryGroup"}, {"geometries", 3}};
  // Each pair holds an entry and the type text its message must show. A type that is not a string
  // is still reported: a number as its digits, an array or object by its kind, and an entry that
  // is no object at all as missing.
  const std::pair<json, const char*> cases[] = {
      {no_span, "Box"},
      {string_span, "Box"},
      {bad_axis, "Box"},
      {bad_normal, "Box"},
      {negative_normal, "Box"},
      {null_angle, "Cylinder"},
      {no_plane, "Cylinder"},
      {no_operand, "ClipOperation"},
      {scalar_group, "GeometryGroup"},
      {transformed({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, box_entry(0, 0, 0, 1, 1, 1)), "Transformed"},
      {{{"type", "Transformed"}, {"transform", translate_rows(0, 0, 0)}}, "Transformed"},
      {json::array({1, 2}), "<missing>"},
      {{{"type", 5}}, "5"},
      {{{"type", json::array({"Box"})}}, "<array>"},
      {{{"type", {{"name", "Box"}}}}, "<object>"},
  };
  for (const auto& [entry, type] : cases) {
    EXPECT_EQ(parse_error_text(entry, &g), std::string("Error: unsupported or malformed geometry type '") + type +
                                               "'.\n")
        << entry.dump();
    EXPECT_EQ(g, nullptr) << entry.dump();
  }
}

TEST(ParseGeometry, DeeplyNestedTypeIsNamedByItsKind) {
  // Built by moves: copying a value this deep would itself recurse.
  json type = "Box";
  for (int level = 0; level < 100000; ++level) {
    // Each round wraps the previous value in a new array, so the type ends up 100000 arrays deep
    // around one string.
    json outer = json::array();
    outer.push_back(std::move(type));
    type = std::move(outer);
  }
  json entry = json::object();
  entry["type"] = std::move(type);
  std::shared_ptr<Geometry> g;
  // Writing out the value itself would recurse through every level, so the message names only the
  // outermost kind.
  EXPECT_EQ(parse_error_text(entry, &g), "Error: unsupported or malformed geometry type '<array>'.\n");
  EXPECT_EQ(g, nullptr);
}

json scale_rows(double sx, double sy, double sz) {
  // The last diagonal element stays 1, so only the three directions are scaled and not the
  // homogeneous coordinate.
  return {{sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, sz, 0}, {0, 0, 0, 1}};
}

TEST(ParseGeometry, MalformedTransformIsRefused) {
  const json inner = sphere_entry(0, 0, 0, 1);
  // These rows are singular or nearly so, not finite, or of the wrong shape. The nearly dependent
  // pair has a determinant of about 1e-9, not zero, while a uniform scale of 1e-6, with 1e-18, is
  // accepted in a later test. The size of the determinant alone therefore cannot decide.
  const std::pair<const char*, json> malformed[] = {
      {"zero", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"flattens z", scale_rows(1, 1, 0)},
      {"dependent rows", {{1, 2, 0, 0}, {2, 4, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"nearly dependent rows", {{1, 1, 0, 0}, {1, 1 + 1e-9, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
      {"tiny and dependent", {{1e-3, 2e-3, 0, 0}, {2e-3, 4e-3, 0, 0}, {0, 0, 1e-3, 0}, {0, 0, 0, 1}}},
      {"NaN (only a document built in code)", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, std::nan("")}, {0, 0, 0, 1}}},
      {"infinite", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, HUGE_VAL}}},
      {"3x4", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
      {"4x3", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}},
      {"5x5", {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}},
      {"4 rows of 5", {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}}},
      {"5 rows of 4", {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}}},
  };
  for (const auto& [name, rows] : malformed) {
    std::shared_ptr<Geometry> g;
    // The inner sphere is valid, so the message has to name the wrapper whose matrix failed.
    EXPECT_EQ(parse_error_text(transformed(rows, inner), &g),
              "Error: unsupported or malformed geometry type 'Transformed'.\n")
        << name;
    EXPECT_EQ(g, nullptr) << name;
  }
}

json cylinder_entry(double radius, double height, double angle = 0.0) {
  // With the middle reference plane the body is centred on z = 0 and reaches half the height to
  // either side. The angle key is always written, also when it is 0.
  return {{"type", "Cylinder"}, {"reference_plane", "middle"}, {"x_cent", 0}, {"y_cent", 0}, {"z_cent", 0},
          {"radius", radius},   {"height", height},            {"sidewall_angle", angle}};
}

TEST(ParseGeometry, NegativeOrNonFiniteSizesAreMalformed) {
  json slab = {{"type", "PolySlab"}, {"z_cent", 0}, {"z_size", -1}, {"vertices", {{0, 0}, {1, 0}, {0, 1}}}};
  json sloped_slab = slab;
  // Straight and sloped slabs become different classes, so the negative thickness is tried on
  // both; the cylinder heights are paired in the same way.
  sloped_slab["sidewall_angle"] = 0.1;
  const std::pair<const char*, json> malformed[] = {
      {"negative height", cylinder_entry(1, -2)},
      {"negative sloped height", cylinder_entry(1, -2, 0.2)},
      {"negative radius", cylinder_entry(-1, 2)},
      {"infinite height", cylinder_entry(1, HUGE_VAL)},
      {"negative span", box_entry(0, 0, 0, 1, -1, 1)},
      {"NaN span", box_entry(0, 0, 0, 1, 1, std::nan(""))},
      {"negative sphere radius", sphere_entry(0, 0, 0, -1)},
      {"negative thickness", slab},
      {"negative sloped thickness", sloped_slab},
      {"nested negative height", transformed(translate_rows(1, 0, 0), cylinder_entry(1, -2))},
  };
  for (const auto& [name, entry] : malformed) {
    std::shared_ptr<Geometry> g;
    const std::string err = parse_error_text(entry, &g);
    // Only the start of the message is compared, because the type it names differs from entry to
    // entry.
    EXPECT_NE(err.find("Error: unsupported or malformed geometry type"), std::string::npos) << name;
    EXPECT_EQ(g, nullptr) << name;
  }
  // Zero sizes are sheets, and "Infinity" (1e20) is a finite size.
  EXPECT_NE(parse(cylinder_entry(1, 0)), nullptr);
  EXPECT_NE(parse(box_entry(0, 0, 0, 1, 1, 0)), nullptr);
  EXPECT_NE(parse(box_entry(0, 0, 0, 1e20, 1, 1)), nullptr);
}

TEST(ParseGeometry, SmallWellConditionedScalesAreAccepted) {
  // The factor 1e-3 is folded into both terms, so the rotated case turns by 0.7 and shrinks at the
  // same time.
  const double c = std::cos(0.7) * 1e-3;
  const double s = std::sin(0.7) * 1e-3;
  const std::pair<const char*, json> accepted[] = {
      {"nanometres", scale_rows(1e-3, 1e-3, 1e-3)},
      {"0.0049", scale_rows(0.0049, 0.0049, 0.0049)},
      {"1e-6", scale_rows(1e-6, 1e-6, 1e-6)},
      {"anisotropic", scale_rows(1e-3, 1, 1e3)},
      {"rotated nanometres", {{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1e-3, 0}, {0, 0, 0, 1}}},
  };
  for (const auto& [name, rows] : accepted) {
    // A sphere of radius 1000 about (0, 0, 2000) in the scaled frame; its
    // placement maps its local points.
    auto g = parse(transformed(rows, sphere_entry(0, 0, 2000, 1000)));
    ASSERT_NE(g, nullptr) << name;
    // The sphere's local origin is its centre, so the forward matrix yields the global centre: (0,
    // 0, 2000) becomes (0, 0, 2) at a scale of 1e-3.
    const Vec3 centre = transform_point(g->transform.forward, {0, 0, 0});
    EXPECT_TRUE(g->contains(centre, false, 0.0)) << name;
    // Local points keep the unscaled radius of 1000. Going through the placement, 990 must be
    // inside and 1010 outside at every scale, a margin of one per cent.
    EXPECT_TRUE(g->contains(transform_point(g->transform.forward, {0, 0, -990}), false, 0.0)) << name;
    EXPECT_FALSE(g->contains(transform_point(g->transform.forward, {0, 0, -1010}), false, 0.0)) << name;
    // The inverse undoes the forward matrix to rounding.
    const Vec3 back = transform_point(g->transform.inverse, centre);
    EXPECT_NEAR(norm(back), 0.0, 1e-9) << name;
  }
}

TEST(ParseGeometryDeathTest, TwoDimensionalMaterialChecks) {
  json sheet = box_entry(0, 0, 0, 1, 1, 0);
  sheet["2dmaterial"] = true;
  // A two-dimensional entry without a normal axis ends the process with code 1. EXPECT_EXIT runs
  // the statement in a child process, so the test itself goes on.
  EXPECT_EXIT(parse(sheet), ::testing::ExitedWithCode(1), kInternalError);
  sheet["normal_axis"] = 2;
  // This rotation about x, with cosine 0.8 and sine 0.6, leaves the sheet's z normal pointing
  // along none of the axes.
  json tilted = transformed({{1, 0, 0, 0}, {0, 0.8, -0.6, 0}, {0, 0.6, 0.8, 0}, {0, 0, 0, 1}}, sheet);
  EXPECT_EXIT(parse(tilted), ::testing::ExitedWithCode(1), kInternalError);
  // The message for an unsupported 2-D entry comes first.
  json blob = {{"type", "Blob"}, {"2dmaterial", true}};
  EXPECT_EXIT(parse(blob), ::testing::ExitedWithCode(1),
              "Error: unsupported or malformed geometry type 'Blob'\\.\n" + std::string(kInternalError));
  // A "Transformed" entry runs its own 2-D checks even when its inner
  // geometry failed.
  json wrapped_blob = transformed(translate_rows(0, 0, 0), {{"type", "Blob"}});
  wrapped_blob["2dmaterial"] = true;
  EXPECT_EXIT(parse(wrapped_blob), ::testing::ExitedWithCode(1),
              "Error: unsupported or malformed geometry type 'Blob'\\.\n" + std::string(kInternalError));
  // A shape that fails to build is malformed before its 2-D keys count: a
  // missing normal axis is then no internal error.
  json broken_sheet = box_entry(0, 0, 0, 1, 1, 0);
  broken_sheet.erase("y_span");
  broken_sheet["2dmaterial"] = true;
  std::shared_ptr<Geometry> none;
  // No death test is needed here: the parse has to return, with only the message about the box.
  EXPECT_EQ(parse_error_text(broken_sheet, &none), "Error: unsupported or malformed geometry type 'Box'.\n");
  EXPECT_EQ(none, nullptr);
  // Rotation about the normal keeps it aligned.
  json spun = transformed({{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, sheet);
  // A quarter turn about z moves the sheet within its own plane, so the entry parses and stays
  // two-dimensional.
  auto g = parse(spun);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->is_2d());
}

}  // namespace
}  // namespace kalvorn

namespace kalvorn {
namespace {

json cube_triangles(double x0) {
  // Two triangles make up each face of the unit cube, nine numbers per triangle for its three
  // corners. All are wound so that their normals point outwards; x0 shifts the cube along x.
  const double faces[12][9] = {
      {0, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0, 1, 0, 0}, {0, 0, 1, 1, 0, 1, 1, 1, 1},
      {0, 0, 1, 1, 1, 1, 0, 1, 1}, {0, 0, 0, 1, 0, 0, 1, 0, 1}, {0, 0, 0, 1, 0, 1, 0, 0, 1},
      {0, 1, 0, 0, 1, 1, 1, 1, 1}, {0, 1, 0, 1, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 1, 0, 1, 1},
      {0, 0, 0, 0, 1, 1, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 1, 1, 1}, {1, 0, 0, 1, 1, 1, 1, 0, 1}};
  json vectors = json::array();
  for (const auto& f : faces) {
    vectors.push_back({{f[0] + x0, f[1], f[2]}, {f[3] + x0, f[4], f[5]}, {f[6] + x0, f[7], f[8]}});
  }
  return vectors;
}

json square_slab(const char* axis, double z_cent, double z_size) {
  // The unit square is extruded along the given axis, with z_size as the full thickness about
  // z_cent, whichever axis that is.
  return {{"type", "PolySlab"}, {"axis", axis}, {"z_cent", z_cent}, {"z_size", z_size},
          {"vertices", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}};
}

TEST(ParseGeometry, TriangleMeshInTheParentFrame) {
  json mesh = {{"type", "TriangleMesh"}, {"vectors", cube_triangles(0)}};
  auto g = parse(mesh);
  auto* m = dynamic_cast<TriangleMesh*>(g.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->triangles().size(), 12u);
  EXPECT_EQ(m->triangles()[0].c1.y, 1.0);
  EXPECT_TRUE(g->contains({0.5, 0.5, 0.5}, false, 1e-9));
  EXPECT_FALSE(g->contains({1.5, 0.5, 0.5}, false, 1e-9));

  auto moved = parse(transformed(translate_rows(5, 0, 0), mesh));
  EXPECT_TRUE(moved->contains({5.5, 0.5, 0.5}, false, 1e-9));
  EXPECT_FALSE(moved->contains({0.5, 0.5, 0.5}, false, 1e-9));

  mesh.erase("vectors");
  // A mesh without triangles is valid and contains nothing. Malformed data is different: below,
  // one corner with two coordinates is enough to refuse the entry.
  auto empty = parse(mesh);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->contains({0, 0, 0}, false, 1e-9));

  json short_mesh = {{"type", "TriangleMesh"}, {"vectors", {{{0, 0, 0}, {1, 0, 0}, {0, 1}}}}};
  std::shared_ptr<Geometry> none;
  EXPECT_EQ(parse_error_text(short_mesh, &none), "Error: unsupported or malformed geometry type 'TriangleMesh'.\n");
  EXPECT_EQ(none, nullptr);
}

TEST(ParseGeometry, PolySlabPlacementAndRouting) {
  auto straight = parse(square_slab("y", 5, 2));
  auto* p = dynamic_cast<PolySlab*>(straight.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(straight->axis(), 1);
  // Local (u, v, w) is global (u, w, v): the polygon spans x and z, the
  // base sits at y = 4.
  expect_box(*straight, {0, 4, 0, 1, 6, 1});
  // Centre 5 and thickness 2 put the slab between y = 4 and y = 6, so 4.1 is just inside and 3.9
  // just outside.
  EXPECT_TRUE(straight->contains({0.5, 4.1, 0.9}, false, 0.0));
  EXPECT_FALSE(straight->contains({0.5, 3.9, 0.5}, false, 0.0));

  json sloped = square_slab("y", 5, 2);
  sloped["sidewall_angle"] = 0.1;
  auto aligned = parse(sloped);
  auto* s = dynamic_cast<SlopedPolySlab*>(aligned.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->transform.forward.m[3][1], 5.0);  // the middle plane
  EXPECT_TRUE(aligned->contains({0.5, 5.9, 0.5}, true, 0.0));

  // A parent rotation about x tilts the y axis: the slab becomes a mesh.
  const double c = std::cos(0.5);
  const double sn = std::sin(0.5);
  // The turn by 0.5 about x takes the extrusion direction off the global axes, while the spin
  // about y further down leaves it in place.
  json tilt = {{1, 0, 0, 0}, {0, c, -sn, 0}, {0, sn, c, 0}, {0, 0, 0, 1}};
  auto meshed = parse(transformed(tilt, sloped));
  auto* m = dynamic_cast<TriangleMesh*>(meshed.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(meshed->axis(), 1);  // the slab's own axis
  // The slab's middle point (0.5, 5, 0.5) rotated: inside; the unrotated
  // point is not.
  const Vec3 centre{0.5, c * 5 - sn * 0.5, sn * 5 + c * 0.5};
  EXPECT_TRUE(meshed->contains(centre, false, 1e-9));
  EXPECT_FALSE(meshed->contains({0.5, 5, 0.5}, false, 1e-9));
  // A rotation about the extrusion axis keeps it aligned.
  json spin = {{c, 0, sn, 0}, {0, 1, 0, 0}, {-sn, 0, c, 0}, {0, 0, 0, 1}};
  EXPECT_NE(dynamic_cast<SlopedPolySlab*>(parse(transformed(spin, sloped)).get()), nullptr);
}

TEST(ParseGeometry, PolySlabBulgesAndMalformedKeys) {
  json slab = square_slab("z", 0, 1);
  slab["bulges"] = json::array();
  // An empty bulge list is accepted like an absent one and leaves the edge list empty. Once bulges
  // are given there is one edge per vertex, also for the three whose bulge is 0.
  EXPECT_TRUE(dynamic_cast<PolySlab&>(*parse(slab)).polygon().edges().empty());
  slab["bulges"] = {0, 0.5, 0, 0};
  EXPECT_EQ(dynamic_cast<PolySlab&>(*parse(slab)).polygon().edges().size(), 4u);

  json wrong = square_slab("z", 0, 1);
  // Two bulges for four vertices: the counts must agree unless the list is empty.
  wrong["bulges"] = {0.5, 0};
  json one_coordinate = square_slab("z", 0, 1);
  one_coordinate["vertices"][2] = {1};
  json angle_string = square_slab("z", 0, 1);
  angle_string["sidewall_angle"] = "0.1";
  json no_size = square_slab("z", 0, 1);
  no_size.erase("z_size");
  for (const json& entry : {wrong, one_coordinate, angle_string, no_size}) {
    std::shared_ptr<Geometry> g;
    EXPECT_EQ(parse_error_text(entry, &g), "Error: unsupported or malformed geometry type 'PolySlab'.\n")
        << entry.dump();
    EXPECT_EQ(g, nullptr);
  }
  // No vertices: an empty cross-section that contains nothing.
  json empty = square_slab("z", 0, 1);
  // Missing vertices are tolerated, unlike the missing z_size in the loop above.
  empty.erase("vertices");
  auto g = parse(empty);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->contains({0, 0, 0.5}, false, 0.0));
}

// ---- Normals under linear maps ----

struct LinearMap {
  const char* name;
  double scale[3];  // along x, y, z, then
  double angle;     // a rotation about z
};

// The column-vector rows of R(angle) diag(scale).
json map_rows(const LinearMap& m) {
  const double c = std::cos(m.angle);
  const double s = std::sin(m.angle);
  // The scales multiply whole columns, so a point is stretched along the original axes first and
  // turned afterwards.
  return {{c * m.scale[0], -s * m.scale[1], 0, 0}, {s * m.scale[0], c * m.scale[1], 0, 0}, {0, 0, m.scale[2], 0},
          {0, 0, 0, 1}};
}

// Applies the turn alone, without the scales, so the test can build the image point and the wanted
// normal from separately scaled vectors.
Vec3 rotated(const LinearMap& m, const Vec3& v) {
  const double c = std::cos(m.angle);
  const double s = std::sin(m.angle);
  return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

class ScaledSphereNormal : public ::testing::TestWithParam<LinearMap> {};

// The unit sphere under M = R D is an ellipsoid; at the image M u of a
// point u of the sphere its normal is M^-T u = R D^-1 u, and a point a small
// step e along that normal lies at distance e.
TEST_P(ScaledSphereNormal, MatchesTheEllipsoid) {
  const LinearMap& m = GetParam();
  auto g = parse(transformed(map_rows(m), sphere_entry(0, 0, 0, 1)));
  ASSERT_NE(g, nullptr);
  const Vec3 directions[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {1, 1, 0}, {1, -2, 3}, {-0.3, 0.5, -0.8}, {2, 1, 1}};
  for (const Vec3& d : directions) {
    const Vec3 u = normalized(d);
    const Vec3 q = rotated(m, {m.scale[0] * u.x, m.scale[1] * u.y, m.scale[2] * u.z});
    // Dividing by the scales, not multiplying, is what tilts the normal. With scales (2, 1, 1) and
    // u along (1, 1, 0), the image lies along (2, 1, 0) but the normal along (1, 2, 0).
    const Vec3 want = normalized(rotated(m, {u.x / m.scale[0], u.y / m.scale[1], u.z / m.scale[2]}));
    for (double step : {0.0, 1e-5, -1e-5}) {
      // Both results start with values the checks would reject, so the call has to write them.
      double distance = 1.0;
      bool unique = false;
      const Vec3 n = g->normal_at(q + want * step, false, 1e-12, distance, unique);
      // off the surface the normal turns with the curvature, to first order
      EXPECT_NEAR(norm(n - want), 0.0, step == 0.0 ? 1e-12 : 1e-4)
          << m.name << " u=" << u.x << "," << u.y << "," << u.z;
      // The distance is signed: a step outwards gives a positive value, and one inwards a negative
      // value.
      EXPECT_NEAR(distance, step, 1e-9) << m.name << " u=" << u.x << "," << u.y << "," << u.z << " step " << step;
      EXPECT_TRUE(unique);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, ScaledSphereNormal,
                         ::testing::Values(LinearMap{"stretch_x", {2, 1, 1}, 0.0},
                                           LinearMap{"three_scales", {2, 0.5, 1.5}, 0.0},
                                           LinearMap{"rotated_stretch", {3, 1, 0.25}, 0.6},
                                           LinearMap{"uniform", {0.001, 0.001, 0.001}, 0.3}),
                         [](const ::testing::TestParamInfo<LinearMap>& info) { return std::string(info.param.name); });

// A cylinder stretched 1.5x along its axis is the 1.5x taller cylinder:
// also near its rims, where cap and side wall compete.
TEST(ScaledCylinderNormal, StretchedAlongTheAxisIsTheTallerCylinder) {
  for (double angle : {0.0, 0.2}) {
    json shorter = cylinder_entry(1, 2, angle);
    shorter["z_cent"] = 1;
    // Stretching the height while the radii stay the same makes the wall steeper, so the tangent
    // is divided by 1.5: an angle of 0.2 becomes about 0.134.
    json taller = cylinder_entry(1, 3, std::atan(std::tan(angle) / 1.5));
    taller["z_cent"] = 1.5;
    auto stretched = parse(transformed(scale_rows(1, 1, 1.5), shorter));
    auto direct = parse(taller);
    ASSERT_NE(stretched, nullptr);
    ASSERT_NE(direct, nullptr);
    int compared = 0;
    for (double r = 0.05; r < 1.3; r += 0.1) {
      for (double z = -0.3; z < 3.3; z += 0.1) {
        // The factors 0.6 and 0.8 form a unit direction, so the point is at radius r but on
        // neither the x nor the y axis.
        const Vec3 p{r * 0.6, r * 0.8, z};
        if (!direct->contains(p, false, 0.0)) continue;  // inside: the cap or side choice
        double d1 = 0.0, d2 = 0.0;
        bool u1 = true, u2 = true;
        const Vec3 n1 = stretched->normal_at(p, false, 1e-9, d1, u1);
        const Vec3 n2 = direct->normal_at(p, false, 1e-9, d2, u2);
        EXPECT_NEAR(norm(n1 - n2), 0.0, 1e-9) << "angle " << angle << " r " << r << " z " << z;
        EXPECT_NEAR(d1, d2, 1e-9) << "angle " << angle << " r " << r << " z " << z;
        EXPECT_EQ(u1, u2) << "angle " << angle << " r " << r << " z " << z;
        ++compared;
      }
    }
    // Points outside the cylinder are skipped, so this count keeps the test from passing with next
    // to nothing compared.
    EXPECT_GT(compared, 100);
  }
}

// The unit square 2 thick reaches its apex at tan(angle) = 0.5; leaned
// farther, the walls would pass through it and paint an inverted pyramid
// beyond. Axis-aligned or turned into a mesh, such a slab is malformed.
TEST(ParseGeometry, SidewallPastTheApexIsMalformed) {
  const double c = std::cos(0.5);
  const double sn = std::sin(0.5);
  const json tilt = {{1, 0, 0, 0}, {0, c, -sn, 0}, {0, sn, c, 0}, {0, 0, 0, 1}};
  // The walls lean about the middle plane, 1 away from either end. At 0.6 they move by tan(0.6),
  // about 0.68, past the half width of 0.5; the negative angle does the same towards the other
  // end.
  for (double angle : {0.6, -0.6, 1.2}) {
    json slab = square_slab("z", 0, 2);
    slab["sidewall_angle"] = angle;
    for (const json& entry : {slab, transformed(tilt, slab)}) {
      std::shared_ptr<Geometry> g;
      EXPECT_EQ(parse_error_text(entry, &g), "Error: unsupported or malformed geometry type 'PolySlab'.\n")
          << entry.dump();
      EXPECT_EQ(g, nullptr);
    }
  }
  // atan(0.5) is the limit itself: the section shrinks to a point exactly at one end, and this is
  // still accepted. At 0.4 the walls move by about 0.42 and the square stays open.
  for (double angle : {0.4, std::atan(0.5), -0.4}) {
    json slab = square_slab("z", 0, 2);
    slab["sidewall_angle"] = angle;
    EXPECT_NE(dynamic_cast<SlopedPolySlab*>(parse(slab).get()), nullptr) << angle;
    EXPECT_NE(dynamic_cast<TriangleMesh*>(parse(transformed(tilt, slab)).get()), nullptr) << angle;
  }
}

}  // namespace
}  // namespace kalvorn
