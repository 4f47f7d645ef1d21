#include "kalvorn/scene/geometry_parser.h"

#include <cmath>
#include <exception>
#include <iostream>
#include <string>

#include "kalvorn/scene/group.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/json_read.h"
#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/polyslab_mesh.h"
#include "kalvorn/scene/triangle_mesh.h"

namespace kalvorn {

namespace {

// Nesting beyond this is treated as malformed rather than risk the stack.
constexpr int kMaxNesting = 200;

std::shared_ptr<Geometry> parse_nested(const Json& entry, const TransformPair& parent, int depth,
                                       const ShapeRole& outer);

double number_at(const Json& entry, const char* key) { return json_double_at(entry, key); }

// A span, radius, height or thickness: a negative one would turn the
// shape's distances and normals inside out. 0 is a zero-thickness sheet.
double size_at(const Json& entry, const char* key) {
  const double v = number_at(entry, key);
  if (!(std::isfinite(v) && v >= 0.0)) {
    throw SpecFormatError(std::string("'") + key + "' must be a finite non-negative number");
  }
  return v;
}

// A key with a default: missing gives the default; a present value must be
// a number.
double number_or(const Json& entry, const char* key, double fallback) {
  const Json* v = json_find(entry, key);
  return v == nullptr ? fallback : json_double(*v, key);
}

// A list key with a default: missing or null gives nullptr.
const Json* optional_list(const Json& entry, const char* key) {
  const Json* v = json_find(entry, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Vec3 centre_of(const Json& entry) {
  return {number_at(entry, "x_cent"), number_at(entry, "y_cent"), number_at(entry, "z_cent")};
}

// The axis permutation is innermost, so the translation is given along the parent's axes and not
// along the shape's own.
TransformPair placed(const TransformPair& parent, const Vec3& translation, int axis) {
  return compose_transforms(compose_transforms(parent, translation_pair(translation)), axis_permutation_pair(axis));
}

double determinant(const Matrix4& a) {
  // Laplace expansion along the first row with 2x2 minors of rows 2 and 3.
  const auto& m = a.m;
  // These six minors are shared by the four cofactors below. For the identity only s5 and c0 are 1
  // and the others are 0, which gives a determinant of 1.
  const double s0 = m[2][0] * m[3][1] - m[2][1] * m[3][0];
  const double s1 = m[2][0] * m[3][2] - m[2][2] * m[3][0];
  const double s2 = m[2][0] * m[3][3] - m[2][3] * m[3][0];
  const double s3 = m[2][1] * m[3][2] - m[2][2] * m[3][1];
  const double s4 = m[2][1] * m[3][3] - m[2][3] * m[3][1];
  const double s5 = m[2][2] * m[3][3] - m[2][3] * m[3][2];
  const double c0 = m[1][1] * s5 - m[1][2] * s4 + m[1][3] * s3;
  const double c1 = m[1][0] * s5 - m[1][2] * s2 + m[1][3] * s1;
  const double c2 = m[1][0] * s4 - m[1][1] * s2 + m[1][3] * s0;
  const double c3 = m[1][0] * s3 - m[1][1] * s1 + m[1][2] * s0;
  return m[0][0] * c0 - m[0][1] * c1 + m[0][2] * c2 - m[0][3] * c3;
}

bool all_finite(const Matrix4& a) {
  for (const auto& row : a.m) {
    for (double v : row) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// |det| over the product of the lengths of the linear block's rows: 1 for
// any rotation and scale, whatever its size (Hadamard's bound), 0 when the
// rows are dependent. A scale from nanometres to micrometres is well
// conditioned although its determinant is 1e-9.
double relative_determinant(const Matrix4& a) {
  double lengths = 1.0;
  for (int r = 0; r < 3; ++r) lengths *= norm(Vec3{a.m[r][0], a.m[r][1], a.m[r][2]});
  return std::fabs(determinant(a)) / lengths;
}

// The placement of a "Transformed" entry: its matrix acts on column
// vectors, so the row-vector forward matrix is its transpose. Anything but
// 4 rows of 4 numbers is malformed, not cut to its first block; a singular
// or non-finite matrix would make the shape vanish or give NaN queries.
TransformPair transform_of(const Json& entry) {
  const Json& rows = json_array(json_require(entry, "transform"), "transform", 4);
  if (rows.size() != 4) throw SpecFormatError("'transform' must have 4 rows");
  TransformPair pair;
  for (int r = 0; r < 4; ++r) {
    const Json& row = json_array(rows[r], "transform", 4);
    if (row.size() != 4) throw SpecFormatError("'transform' rows must have 4 numbers");
    for (int c = 0; c < 4; ++c) pair.forward.m[c][r] = json_double(row[c], "transform");
  }
  // Written so that a zero row (0 / 0) is refused as well.
  if (!all_finite(pair.forward) || !(relative_determinant(pair.forward) > kNegligible)) {
    throw SpecFormatError("singular or non-finite 'transform'");
  }
  pair.inverse = invert_matrix(pair.forward);
  if (!all_finite(pair.inverse)) throw SpecFormatError("singular 'transform'");
  return pair;
}

std::unique_ptr<Geometry> parse_cylinder(const Json& entry, const TransformPair& parent, int axis) {
  const std::string& plane = json_string(json_require(entry, "reference_plane"), "reference_plane");
  const Vec3 c = centre_of(entry);
  const double radius = size_at(entry, "radius");
  const double h = size_at(entry, "height");
  const double angle = number_or(entry, "sidewall_angle", 0.0);
  const Vec3 e = unit_vector(axis);
  if (std::fabs(angle) <= kNegligible) {
    return std::make_unique<Cylinder>(h, placed(parent, c - (h / 2) * e, axis), radius);
  }
  Vec3 origin = c - (h / 2) * e;
  int code = kReferenceBottom;
  if (plane == "top") {
    origin = c + (h / 2) * e;
    code = kReferenceTop;
  } else if (plane == "middle") {
    origin = c;
    code = kReferenceMiddle;
  }
  return std::make_unique<SlopedCylinder>(h, angle, placed(parent, origin, axis), code, radius);
}

Vec3 vertex_of(const Json& point) {
  const Json& p = json_array(point, "vectors", 3);
  return {json_double(p[0], "vectors"), json_double(p[1], "vectors"), json_double(p[2], "vectors")};
}

// The coordinates of "vectors" are in the parent frame.
std::unique_ptr<Geometry> parse_triangle_mesh(const Json& entry, const TransformPair& parent) {
  std::vector<Triangle> triangles;
  if (const Json* list = optional_list(entry, "vectors")) {
    json_array(*list, "vectors");
    triangles.reserve(list->size());
    for (const Json& t : *list) {
      const Json& corners = json_array(t, "vectors", 3);
      triangles.emplace_back(vertex_of(corners[0]), vertex_of(corners[1]), vertex_of(corners[2]));
    }
  }
  return std::make_unique<TriangleMesh>(std::move(triangles), parent);
}

std::unique_ptr<Geometry> parse_polyslab(const Json& entry, const TransformPair& parent, int axis) {
  const double z_centre = number_at(entry, "z_cent");
  const double h = size_at(entry, "z_size");
  std::vector<Vec2> vertices;
  if (const Json* list = optional_list(entry, "vertices")) {
    json_array(*list, "vertices");
    vertices.reserve(list->size());
    for (const Json& v : *list) {
      const Json& xy = json_array(v, "vertices", 2);
      vertices.push_back({json_double(xy[0], "vertices"), json_double(xy[1], "vertices")});
    }
  }
  // No bulges means straight edges; otherwise one per vertex (per edge).
  std::vector<double> bulges;
  if (const Json* list = optional_list(entry, "bulges")) {
    json_array(*list, "bulges");
    if (!list->empty() && list->size() != vertices.size()) {
      throw SpecFormatError("'bulges' must hold one value per vertex");
    }
    bulges.reserve(list->size());
    for (const Json& b : *list) bulges.push_back(json_double(b, "bulges"));
  }
  const double angle = number_or(entry, "sidewall_angle", 0.0);
  const double dilation = number_or(entry, "dilation", 0.0);
  Vec3 shift;
  if (std::fabs(angle) <= kNegligible) {
    shift[axis] = z_centre - h / 2;
    return std::make_unique<PolySlab>(vertices, bulges, h, dilation, placed(parent, shift, axis));
  }
  // Walls leaned past the apex pass through each other: there is no solid.
  if (sidewall_passes_apex(vertices, h, dilation, angle)) {
    throw SpecFormatError("'sidewall_angle' leans the walls past the apex");
  }
  shift[axis] = z_centre;
  const TransformPair pair = placed(parent, shift, axis);
  if (keeps_axis_aligned(parent, axis)) return std::make_unique<SlopedPolySlab>(vertices, h, dilation, angle, pair);
  // The parent tilts the extrusion axis: no plane normal to a coordinate
  // axis cuts it into polygons, so it becomes a closed mesh.
  return sloped_polyslab_mesh(vertices, h, dilation, angle, pair);
}

// What an entry states of its shape's role. The 2-D keys are read before
// the shape is built, so that it is built with its role, but a fault in
// them is raised only after the build: the shape's own faults (and its
// members' messages) come first.
struct StatedRole {
  ShapeRole role;
  bool internal_fault = false;       // a missing or tilted normal axis
  std::exception_ptr format_fault;  // a normal axis that is no axis

  void raise_fault() const {
    if (internal_fault) internal_error();
    if (format_fault) std::rethrow_exception(format_fault);
  }
};

StatedRole stated_role(const Json& entry, const TransformPair& parent, const Json* axis_key, int axis) {
  StatedRole stated;
  if (axis_key != nullptr) stated.role.axis = axis;
  const Json* flag = json_find(entry, "2dmaterial");
  if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return stated;
  stated.role.is_2d = true;
  const Json* normal = json_find(entry, "normal_axis");
  if (normal == nullptr) {
    stated.internal_fault = true;
    return stated;
  }
  try {
    stated.role.axis = static_cast<int>(json_integer(*normal, "normal_axis", 0, 2));
  } catch (const SpecFormatError&) {
    stated.format_fault = std::current_exception();
    return stated;
  }
  stated.internal_fault = !keeps_axis_aligned(parent, *stated.role.axis);
  return stated;
}

// The role of the shape that an entry yields, `outer` being what the
// "Transformed" entries around it state. A composite or transformed result
// already carries the axis of its slicing member; only an axis an entry
// states itself replaces it, the outermost statement last. (The painter
// walks a sliced shape along its slice axis, which no statement changes.)
ShapeRole merged_role(const ShapeRole& own, const ShapeRole& outer) {
  return {outer.axis ? outer.axis : own.axis, own.is_2d || outer.is_2d};
}

// The outcome of building one entry's own shape.
struct Built {
  // Stays null for an unknown type or a failed part. At most one of the two flags is set, and with
  // neither set a null shape means that the type was not recognised.
  std::shared_ptr<Geometry> shape;
  bool member_failed = false;  // a composite's operand or member was null
  bool inner_failed = false;   // a "Transformed" entry's inner geometry was null
};

Built build_shape(const Json& entry, const TransformPair& parent, int depth, int axis, const std::string* type,
                  const ShapeRole& role) {
  Built built;
  if (type == nullptr) return built;
  std::unique_ptr<Geometry> made;
  if (*type == "Box") {
    const Vec3 c = centre_of(entry);
    const double sx = size_at(entry, "x_span");
    const double sy = size_at(entry, "y_span");
    const double sz = size_at(entry, "z_span");
    made = std::make_unique<Box>(compose_transforms(parent, translation_pair(c)), sx / 2, sy / 2, sz / 2);
  } else if (*type == "Sphere") {
    const Vec3 c = centre_of(entry);
    const double radius = size_at(entry, "radius");
    made = std::make_unique<Sphere>(compose_transforms(parent, translation_pair(c)), radius);
  } else if (*type == "Cylinder") {
    made = parse_cylinder(entry, parent, axis);
  } else if (*type == "TriangleMesh") {
    made = parse_triangle_mesh(entry, parent);
  } else if (*type == "PolySlab") {
    made = parse_polyslab(entry, parent, axis);
  } else if (*type == "ClipOperation") {
    std::int32_t code = kClipUnion;
    if (const Json* op = json_find(entry, "operation"); op != nullptr && op->is_string()) {
      const std::string& name = op->get_ref<const std::string&>();
      if (name == "intersection") code = kClipIntersection;
      if (name == "difference") code = kClipDifference;
      if (name == "symmetric_difference") code = kClipSymmetricDifference;
    }
    const Json& a_entry = json_require(entry, "operand_a");
    const Json& b_entry = json_require(entry, "operand_b");
    auto a = parse_nested(a_entry, parent, depth + 1, {});
    auto b = parse_nested(b_entry, parent, depth + 1, {});
    if (!a || !b) {
      built.member_failed = true;
      return built;
    }
    made = std::make_unique<ClipOperation>(code, std::move(a), std::move(b), TransformPair::identity());
  } else if (*type == "GeometryGroup") {
    GeometryList members;
    if (const Json* list = optional_list(entry, "geometries")) {
      if (!list->is_array() && !list->is_object()) throw SpecFormatError("'geometries' must be an array");
      members.reserve(list->size());
      for (const Json& member : *list) {
        auto g = parse_nested(member, parent, depth + 1, {});
        if (!g) {
          built.member_failed = true;
          return built;
        }
        members.push_back(std::move(g));
      }
    }
    made = std::make_unique<GeometryGroup>(std::move(members), TransformPair::identity());
  } else if (*type == "Transformed") {
    const TransformPair placement = compose_transforms(parent, transform_of(entry));
    built.shape = parse_nested(json_require(entry, "geometry"), placement, depth + 1, role);
    // A null inner geometry has written its own message; the entry's own
    // 2-D checks still apply.
    built.inner_failed = !built.shape;
  }
  if (made) built.shape = with_role(std::move(made), role);
  return built;
}

void report_unsupported(const Json& entry) {
  std::string type = "<missing>";
  if (entry.is_object()) {
    auto it = entry.find("type");
    // A structured value is named by its kind: printing it would recurse
    // through however deep it nests, and could be as long as the document.
    if (it != entry.end() && !it->is_null()) {
      type = it->is_string() ? it->get<std::string>()
             : it->is_array() ? "<array>"
             : it->is_object() ? "<object>"
                               : it->dump();
    }
  }
  std::cerr << "Error: unsupported or malformed geometry type '" << type << "'." << std::endl;
}

std::shared_ptr<Geometry> parse_nested(const Json& entry, const TransformPair& parent, int depth,
                                       const ShapeRole& outer) {
  Built built;
  bool reported = false;
  try {
    if (depth > kMaxNesting) throw SpecFormatError("geometry nested too deeply");
    const std::string* type = nullptr;
    if (const Json* t = json_find(entry, "type"); t != nullptr && t->is_string()) {
      type = &t->get_ref<const std::string&>();
    }
    int axis = 2;
    const Json* axis_key = json_find(entry, "axis");
    if (axis_key != nullptr) {
      const std::string& name = json_string(*axis_key, "axis");
      axis = name == "x" ? 0 : (name == "y" ? 1 : 2);
    }
    const StatedRole stated = stated_role(entry, parent, axis_key, axis);
    built = build_shape(entry, parent, depth, axis, type, merged_role(stated.role, outer));
    if (built.member_failed) return nullptr;
    if (!built.shape) {
      if (!built.inner_failed) report_unsupported(entry);
      reported = true;
    }
    stated.raise_fault();
    return built.shape;
  } catch (const SpecFormatError&) {
    if (!reported) report_unsupported(entry);
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<Geometry> parse_geometry(const Json& entry, const TransformPair& parent) {
  return parse_nested(entry, parent, 0, {});
}

}  // namespace kalvorn
