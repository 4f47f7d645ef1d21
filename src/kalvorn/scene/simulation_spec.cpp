/*
 * Turns the JSON specification and its HDF5 custom media into one filled SimulationSpec, in a
 * single pass whose order matters. Settings and domain bounds come first, because the clipping
 * checks compare against them. The listed media follow, with the custom media appended behind
 * them, and only then the structures, whose medium numbers are rewritten against the finished
 * media table. Flags that summarise the media and structures are derived last. Format errors
 * travel as exceptions to the public entry point, which prints them and returns -1, while
 * inconsistent settings go to internal_error.
 */
#include "kalvorn/scene/simulation_spec.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <new>
#include <unordered_map>

#include "kalvorn/scene/custom_medium.h"
#include "kalvorn/scene/geometry_parser.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/json_read.h"
#include "kalvorn/scene/math.h"

namespace kalvorn {

namespace {

struct MethodName {
  const char* name;
  std::int32_t code;          // the code for VolumetricAveraging without the staircase flag
  std::uint8_t allowed_mask;  // bit c: allowed for material class c
};

// Classes run from 0 to 4, so a mask fits in eight bits. Staircasing, allowed for all five
// classes, has mask 1 + 2 + 4 + 8 + 16 = 31.
constexpr std::uint8_t bit(MethodClass c) { return static_cast<std::uint8_t>(1u << c); }

const MethodName kMethods[] = {
    {"Staircasing", METHOD_STAIRCASING,
     bit(CLASS_DIELECTRIC) | bit(CLASS_METAL) | bit(CLASS_PEC) | bit(CLASS_PMC) | bit(CLASS_LOSSY_METAL)},
    {"VolumetricAveraging", METHOD_VOLUMETRIC_AVERAGING, bit(CLASS_METAL) | bit(CLASS_LOSSY_METAL)},
    {"PolarizedAveraging", METHOD_POLARIZED_AVERAGING, bit(CLASS_DIELECTRIC)},
    {"ContourPathAveraging", METHOD_CONTOUR_PATH_AVERAGING, bit(CLASS_DIELECTRIC)},
    {"PECConformal", METHOD_PEC_CONFORMAL, bit(CLASS_PEC)},
    {"HeuristicPECStaircasing", METHOD_HEURISTIC_PEC_STAIRCASING, bit(CLASS_PEC) | bit(CLASS_PMC)},
    {"SurfaceImpedance", METHOD_SURFACE_IMPEDANCE, bit(CLASS_LOSSY_METAL)},
};

// Looks up each class's method by name in kMethods and stores its code. The two edge correction
// flags are set on the way, each only when its method is chosen.
void read_subpixel_methods(SimulationSpec& spec, const Json& doc) {
  const Json& methods = json_require(doc, "subpixel_method");
  // The order in which the classes are read.
  const std::pair<const char*, MethodClass> classes[] = {{"dielectric", CLASS_DIELECTRIC},
                                                         {"metal", CLASS_METAL},
                                                         {"pec", CLASS_PEC},
                                                         {"lossy_metal", CLASS_LOSSY_METAL},
                                                         {"pmc", CLASS_PMC}};
  // Codes are stored by class number, not by loop position: lossy_metal is read fourth but goes to
  // slot 4, pmc is read fifth but goes to slot 3.
  for (const auto& [key, cls] : classes) {
    const Json& method = json_require(methods, key);
    const Json* type = json_find(method, "type");
    if (type == nullptr || type->is_null()) internal_error();
    const std::string& name = json_string(*type, "type");
    const MethodName* found = nullptr;
    for (const MethodName& m : kMethods) {
      if (name == m.name) found = &m;
    }
    // A known name is refused too when its mask lacks the class. PolarizedAveraging has mask 1 and
    // metal is bit 2, so 1 & 2 = 0 and the process ends.
    if (found == nullptr || (found->allowed_mask & bit(cls)) == 0) internal_error();
    std::int32_t code = found->code;
    // The short circuit means that staircase_normal_component is read, and so required, only for
    // VolumetricAveraging. When it is true, code 1 becomes code 2.
    if (code == METHOD_VOLUMETRIC_AVERAGING && json_bool(json_require(method, "staircase_normal_component"),
                                                         "staircase_normal_component")) {
      code = METHOD_VOLUMETRIC_AVERAGING_STAIRCASE_NORMAL;
    }
    // The mask admits PECConformal for the pec class alone, so this flag is written at most once
    // per load and otherwise keeps its default of false. The same holds for SurfaceImpedance and
    // lossy_metal below.
    if (code == METHOD_PEC_CONFORMAL) {
      spec.pec_edge_correction =
          json_bool(json_require(method, "edge_singularity_correction"), "edge_singularity_correction");
    }
    if (code == METHOD_SURFACE_IMPEDANCE) {
      spec.lossy_metal_edge_correction =
          json_bool(json_require(method, "edge_singularity_correction"), "edge_singularity_correction");
    }
    spec.method_codes[cls] = code;
  }
}

// Element [row][column] of a two-row table.
const Json& table_at(const Json& table, std::size_t row, std::size_t column, const char* what) {
  // Row 0 holds the lower values of x, y, z and row 1 the upper ones.
  return json_at(json_array(json_at(json_array(table, what, 2), row, what), what, 3), column, what);
}

// Interleaves the two-row tables into the lower, upper order of ExtrusionBounds, so the upper y
// value at row 1, column 1 lands in slot 3. Needs periodic_boundary, bounds and domain_tolerance
// already filled, as the checks read all three.
void read_extrusion_bounds(SimulationSpec& spec, const Json& doc) {
  const Json* apply = json_find(doc, "apply_extrusion_bounds");
  const Json* bounds = json_find(doc, "extrusion_clipping_bounds");
  // With either key absent, the defaults stay: no side applied and all bounds infinite.
  if (apply == nullptr || bounds == nullptr) return;
  ExtrusionBounds& eb = spec.extrusion_bounds;
  for (int j = 0; j < 3; ++j) {
    eb.apply[2 * j] = json_bool(table_at(*apply, 0, j, "apply_extrusion_bounds"), "apply_extrusion_bounds");
    eb.apply[2 * j + 1] = json_bool(table_at(*apply, 1, j, "apply_extrusion_bounds"), "apply_extrusion_bounds");
    eb.bound[2 * j] = json_double(table_at(*bounds, 0, j, "extrusion_clipping_bounds"), "extrusion_clipping_bounds");
    eb.bound[2 * j + 1] =
        json_double(table_at(*bounds, 1, j, "extrusion_clipping_bounds"), "extrusion_clipping_bounds");
  }
  // The constructor computed the tolerances for the infinite defaults, so they must be renewed
  // once the bounds are read.
  eb.update_tolerances();
  const double tol = spec.domain_tolerance;
  for (int j = 0; j < 3; ++j) {
    const bool lower = eb.apply[2 * j];
    const bool upper = eb.apply[2 * j + 1];
    // An axis that repeats periodically may not be clipped on either side.
    if (spec.periodic_boundary[j] && (lower || upper)) internal_error();
    // A clip may pass the domain edge only by the domain tolerance. With a domain starting at x =
    // -2, an applied lower clip of -2 is accepted and one of -3 ends the process. Sides that are
    // not applied are not checked.
    if (lower && eb.bound[2 * j] < spec.bounds[2 * j] - tol) internal_error();
    if (upper && eb.bound[2 * j + 1] > spec.bounds[2 * j + 1] + tol) internal_error();
    // Written as a negated less-than so that equal bounds, and a NaN on either side, are refused
    // as well as reversed ones.
    if (lower && upper && !(eb.bound[2 * j] < eb.bound[2 * j + 1])) internal_error();
  }
}

// An optional key that, when present, must hold an array.
const Json* optional_array(const Json& doc, const char* key) {
  const Json* value = json_find(doc, key);
  if (value != nullptr) json_array(*value, key);
  return value;
}

// The common kind of the three axes, or -1 when they differ.
int common_kind(const Medium& m) {
  return m.is_all(m.kind[0]) ? static_cast<int>(m.kind[0]) : -1;
}

// Compares exactly, so a permittivity of 1.001 on one axis already makes the medium an ordinary
// one.
bool is_vacuum(const Medium& m) {
  for (int a = 0; a < 3; ++a) {
    if (m.eps_inf[a] != 1.0f || m.sigma[a] != 0.0f || !m.poles[a].empty()) return false;
  }
  return m.nonlinear[0] == 0.0f;
}

// Takes 64 bits so that a signed index compares by value: -1 does not match MEDIUM_EMPTY, which is
// 65535.
bool is_reserved_id(std::int64_t m) {
  return m == MEDIUM_BACKGROUND || m == MEDIUM_PEC || m == MEDIUM_PMC || m == MEDIUM_EMPTY;
}

// The medium id of a structure whose mat_index is m: PEC and PMC media give
// the reserved ids, a custom medium the id of the medium read for the
// structure's str_index, a vacuum medium the background.
std::int32_t rewrite_medium_id(const SimulationSpec& spec, std::int32_t m, std::int32_t str_index,
                               std::size_t list_size, const std::unordered_map<std::int32_t, std::size_t>& custom) {
  // Indexes stop below 65530 even when more media are loaded, because higher numbers could be
  // mistaken for reserved ids. An index of 65532 thus means MEDIUM_PEC, not the medium at that
  // position.
  const std::size_t usable = std::min<std::size_t>(spec.media.size(), MEDIUM_BACKGROUND);
  if (m < 0 || static_cast<std::size_t>(m) >= usable) {
    if (is_reserved_id(m)) return m;
    throw SpecFormatError("structure " + std::to_string(str_index) + ": 'mat_index' " + std::to_string(m) +
                          " is neither a medium nor a reserved id");
  }
  const Medium& medium = *spec.media[m];
  switch (common_kind(medium)) {
    case static_cast<int>(MediumKind::PEC):
      return MEDIUM_PEC;
    case static_cast<int>(MediumKind::PMC):
      return MEDIUM_PMC;
    case static_cast<int>(MediumKind::Custom): {
      // Custom data belongs to the structure rather than to its mat_index, so structures that name
      // the same medium can each get their own data.
      auto it = custom.find(str_index);
      if (it == custom.end()) {
        throw SpecFormatError("structure " + std::to_string(str_index) +
                              " has a custom medium but no custom medium data");
      }
      // Custom media sit behind the listed ones. With 4 listed media and custom data for
      // structures 7 and 9, structure 9 has position 1 and gets id 4 + 1 = 5.
      const std::size_t id = list_size + it->second;
      // An id of 65530 or more would run into the reserved range.
      if (id >= MEDIUM_BACKGROUND) throw SpecFormatError("too many media");
      return static_cast<std::int32_t>(id);
    }
    case static_cast<int>(MediumKind::Medium):
      return is_vacuum(medium) ? MEDIUM_BACKGROUND : m;
    // Media whose axes differ in kind, and uniform ones of another kind such as LossyMetal, keep
    // their own index.
    default:
      return m;
  }
}

// Returns 0, or -1 for a structure without usable geometry. Other unusable input leaves as an
// exception, with the record partly filled.
int load(SimulationSpec& spec, const std::string& json_path, const std::string& hdf5_path) {
  {
    // The inner block closes the file as soon as it is parsed. The parse is set to throw on
    // invalid JSON and to reject comments.
    std::ifstream in(json_path);
    if (!in) throw SpecFormatError("cannot open '" + json_path + "'");
    spec.document = std::make_unique<Json>(Json::parse(in, nullptr, true, false));
  }
  const Json& doc = *spec.document;
  if (!doc.is_object()) throw SpecFormatError("the document must be a JSON object");

  spec.version = json_string(json_require(doc, "version"), "version");
  spec.run_time = json_float_at(doc, "run_time");
  spec.shutoff = json_float_at(doc, "shutoff");
  spec.courant = json_float_at(doc, "courant");
  spec.courant_scaling = json_float_at(doc, "courant_scaling");
  const Json& symmetry = json_array(json_require(doc, "symmetry"), "symmetry", 3);
  for (int i = 0; i < 3; ++i) spec.symmetry[i] = json_int32(symmetry[i], "symmetry");

  read_subpixel_methods(spec, doc);

  // An absent or null value keeps the default of 0.
  if (const Json* v = json_find(doc, "normalize_index"); v != nullptr && !v->is_null()) {
    spec.normalize_index = json_int32(*v, "normalize_index");
  }
  spec.time_step = json_float_at(doc, "time_step");
  spec.total_time_steps = json_int32(json_require(doc, "total_time_steps"), "total_time_steps");
  // The limits are those of int8_t, so the cast loses nothing.
  spec.fixed_angle_axis =
      static_cast<std::int8_t>(json_integer(json_require(doc, "fixed_angle_axis"), "fixed_angle_axis", -128, 127));
  if (const Json* v = json_find(doc, "relax_courant")) spec.relax_courant = json_bool(*v, "relax_courant");

  const Json& dir = json_array(json_require(doc, "fixed_angle_dir"), "fixed_angle_dir", 3);
  const Json& centre = json_array(json_require(doc, "fixed_angle_center"), "fixed_angle_center", 3);
  const Json& periodic = json_array(json_require(doc, "periodic_boundary"), "periodic_boundary", 3);
  const Json& sim_bounds = json_require(doc, "simulation_bounds");
  double largest = 0.0;
  for (int i = 0; i < 3; ++i) {
    spec.fixed_angle_dir[i] = json_float(dir[i], "fixed_angle_dir");
    spec.fixed_angle_center[i] = json_float(centre[i], "fixed_angle_center");
    spec.periodic_boundary[i] = json_bool(periodic[i], "periodic_boundary");
    const double lower = json_double(table_at(sim_bounds, 0, i, "simulation_bounds"), "simulation_bounds");
    const double upper = json_double(table_at(sim_bounds, 1, i, "simulation_bounds"), "simulation_bounds");
    spec.bounds[2 * i] = lower;
    spec.bounds[2 * i + 1] = upper;
    spec.periods[i] = upper - lower;
    // Collects the largest coordinate magnitude over all axes, from which the domain tolerance is
    // scaled. Bounds of -2 to 1, -5 to 3 and 0 to 4 give 5.
    largest = std::max({largest, std::fabs(lower), std::fabs(upper)});
  }
  spec.domain_tolerance = float_tolerance(largest);

  // Must follow the loop and the tolerance above, whose results it checks against.
  read_extrusion_bounds(spec, doc);

  // Kept apart from spec.media.size(), which grows when the custom media are appended. It is the
  // offset that turns a custom position into a medium id.
  std::size_t list_size = 0;
  if (const Json* list = optional_array(doc, "medium_list")) {
    list_size = list->size();
    spec.media.reserve(list_size);
    for (const Json& entry : *list) spec.media.push_back(parse_medium(entry));
  }
  CustomMediaSet custom = load_custom_media(hdf5_path);
  spec.media.insert(spec.media.end(), custom.media.begin(), custom.media.end());
  // The position of each str_index's medium (the first, should one repeat).
  std::unordered_map<std::int32_t, std::size_t> custom_position;
  for (std::size_t p = 0; p < custom.istr_ind.size(); ++p) custom_position.emplace(custom.istr_ind[p], p);

  // Covers listed and custom media alike, and runs before the structures because their id
  // rewriting branches on these kinds.
  for (const auto& medium : spec.media) {
    if (!check_medium_kinds(medium->kind)) internal_error();
  }

  if (const Json* list = optional_array(doc, "struct_list")) {
    spec.structures.reserve(list->size());
    spec.public_str_indices.reserve(list->size());
    for (const Json& entry : *list) {
      auto [structure, str_index] = parse_structure(entry);
      // parse_structure has already printed the error, so this return bypasses the exception path
      // and its second message.
      if (!structure) return -1;
      const Json* public_index = json_find(entry, "public_str_index");
      // Pushed once per accepted entry, with -1 for an absent key, to stay parallel to
      // spec.structures.
      spec.public_str_indices.push_back(public_index ? json_int32(*public_index, "public_str_index") : -1);
      // Until here the field holds the raw mat_index. The rewrite needs the complete media table
      // and the custom positions, so it cannot move ahead of them.
      structure->medium = rewrite_medium_id(spec, structure->medium, str_index, list_size, custom_position);
      spec.structures.push_back(std::move(structure));
    }
  }

  bool any_pec = false;
  bool any_pmc = false;
  bool any_lossy = false;
  // A structure may carry a reserved id directly, with no such medium in the table, so the media
  // scan below would not find it.
  for (const auto& s : spec.structures) {
    any_pec = any_pec || s->medium == MEDIUM_PEC;
    any_pmc = any_pmc || s->medium == MEDIUM_PMC;
  }
  // Looks at every axis, so a medium that is PEC on one axis only still counts, as does a medium
  // that no structure uses.
  for (const auto& m : spec.media) {
    for (MediumKind k : m->kind) {
      any_pec = any_pec || k == MediumKind::PEC;
      any_pmc = any_pmc || k == MediumKind::PMC;
      any_lossy = any_lossy || k == MediumKind::LossyMetal;
    }
    spec.has_subpixel_identifier = spec.has_subpixel_identifier || m->subpixel_identifier != 0;
  }
  // Both halves need the method and a matching material: PECConformal without any PEC leaves the
  // flag false.
  spec.needs_edge_correction = (spec.method_codes[CLASS_PEC] == METHOD_PEC_CONFORMAL && any_pec) ||
                               (spec.method_codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE && any_lossy);
  spec.has_pmc = any_pmc;

  // Sources, monitors and absorbers affect no result; only their form is
  // checked.
  optional_array(doc, "sources");
  optional_array(doc, "monitor_list");
  optional_array(doc, "internal_absorbers");
  return 0;
}

}  // namespace

// A search backwards from position 0 can match only at the start, so this tests for the prefix
// without scanning the rest of the name.
Structure::Structure(std::shared_ptr<Geometry> shape, std::int32_t medium_id, const std::string& name)
    : geometry(std::move(shape)), medium(medium_id), is_modal_pec_frame(name.rfind(kModalPecFramePrefix, 0) == 0) {}

// Call again after any change to bound. Magnitudes below 1 are raised to 1: a bound of 0.2 gets
// the tolerance of 1, a bound of -8 that of 8.
void ExtrusionBounds::update_tolerances() {
  // std::max, not fmax: a NaN bound keeps a NaN tolerance.
  for (int b = 0; b < 6; ++b) tol[b] = float_tolerance(std::max(std::fabs(bound[b]), 1.0));
}

SimulationSpec::SimulationSpec() { extrusion_bounds.update_tolerances(); }
// Defined here because the header only forward-declares the JSON type, and destroying the document
// pointer needs the complete type.
SimulationSpec::~SimulationSpec() = default;

// Reads the name and both indexes before the geometry, so that a geometry failure can be reported
// with them. The returned structure still holds the raw mat_index as its medium.
std::pair<std::shared_ptr<Structure>, std::int32_t> parse_structure(const Json& entry) {
  std::string name;
  if (const Json* n = json_find(entry, "name")) name = json_string(*n, "name");
  const std::int32_t str_index = json_int32(json_require(entry, "str_index"), "str_index");
  const std::int32_t mat_index = json_int32(json_require(entry, "mat_index"), "mat_index");
  std::shared_ptr<Geometry> geometry = parse_geometry(entry, TransformPair::identity());
  if (!geometry) {
    const Json* type = json_find(entry, "type");
    // The type is checked to be a string first, as a failed conversion would throw and replace the
    // message about the geometry.
    const std::string type_name = type != nullptr && type->is_string() ? type->get<std::string>() : "<unknown>";
    std::cerr << "Error loading structure index " << str_index << " (name='" << name << "', type='" << type_name
              << "'): unsupported or malformed geometry; rejecting simulation." << std::endl;
    return {nullptr, str_index};
  }
  return {std::make_shared<Structure>(std::move(geometry), mat_index, name), str_index};
}

// Turns any exception derived from std::exception into a message and -1. The specific handlers
// must stay ahead of the general one, which would otherwise take their exceptions.
int load_simulation_spec(SimulationSpec& spec, const std::string& json_path, const std::string& hdf5_path) {
  const char* reason = nullptr;
  std::string detail;
  try {
    return load(spec, json_path, hdf5_path);
  } catch (const SpecFormatError& e) {
    detail = e.what();
  } catch (const Json::exception& e) {
    detail = e.what();
  } catch (const std::bad_alloc&) {
    // A literal rather than a copied string, so that reporting exhausted memory allocates no text
    // of its own.
    reason = "out of memory";
  } catch (const std::exception& e) {
    detail = e.what();
  }
  std::cerr << "Error reading simulation specification: " << (reason != nullptr ? reason : detail.c_str()) << "."
            << std::endl;
  return -1;
}

}  // namespace kalvorn
