// The scene record: everything the sub-pixel engine needs from the
// simulation specification JSON file (settings, sub-pixel method codes,
// bounds, media and structures), filled once by load_simulation_spec and
// then only read.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kalvorn/scene/medium.h"

namespace kalvorn {

class Geometry;

// Medium ids below MEDIUM_BACKGROUND index SimulationSpec::media; the
// reserved ids are never looked up there.
constexpr std::uint16_t MEDIUM_BACKGROUND = 0xFFFA;  // no structure, or a vacuum medium
constexpr std::uint16_t MEDIUM_PEC = 0xFFFC;
constexpr std::uint16_t MEDIUM_PMC = 0xFFFD;
constexpr std::uint16_t MEDIUM_EMPTY = 0xFFFF;  // an empty slot in the engine

// Sub-pixel method codes, the values of SimulationSpec::method_codes.
constexpr std::int32_t METHOD_STAIRCASING = 0;
constexpr std::int32_t METHOD_VOLUMETRIC_AVERAGING = 1;
constexpr std::int32_t METHOD_VOLUMETRIC_AVERAGING_STAIRCASE_NORMAL = 2;
constexpr std::int32_t METHOD_POLARIZED_AVERAGING = 3;
constexpr std::int32_t METHOD_CONTOUR_PATH_AVERAGING = 4;
constexpr std::int32_t METHOD_PEC_CONFORMAL = 5;
constexpr std::int32_t METHOD_HEURISTIC_PEC_STAIRCASING = 6;
constexpr std::int32_t METHOD_SURFACE_IMPEDANCE = 7;

// Material classes: the positions in SimulationSpec::method_codes.
enum MethodClass : int {
  CLASS_DIELECTRIC = 0,
  CLASS_METAL = 1,
  CLASS_PEC = 2,
  CLASS_PMC = 3,
  CLASS_LOSSY_METAL = 4,
};

// Name prefix of the frames that the host package adds around modal
// sources.
constexpr const char* kModalPecFramePrefix = "__quelvox_modal_pec_frame_";

struct Structure {
  Structure(std::shared_ptr<Geometry> geometry, std::int32_t medium, const std::string& name);

  std::shared_ptr<Geometry> geometry;
  std::int32_t medium;
  bool is_modal_pec_frame;
};

// Optional clipping bounds of extruded structures, in the order lower x,
// upper x, lower y, upper y, lower z, upper z.
struct ExtrusionBounds {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 6> bound{{-kInf, kInf, -kInf, kInf, -kInf, kInf}};
  std::array<bool, 6> apply{};
  std::array<double, 6> tol{};

  // tol[b] = float_tolerance(max(1, |bound[b]|)).
  void update_tolerances();
};

struct SimulationSpec {
  SimulationSpec();
  ~SimulationSpec();
  SimulationSpec(const SimulationSpec&) = delete;
  SimulationSpec& operator=(const SimulationSpec&) = delete;

  // The parsed document; the loader works on it, nothing reads it later.
  std::unique_ptr<nlohmann::json> document;
  std::string version;
  float run_time = 0.0f;
  float shutoff = 0.0f;
  float courant = 0.0f;
  float courant_scaling = 0.0f;
  // dielectric, metal, pec, pmc, lossy_metal (see MethodClass).
  std::array<std::int32_t, 5> method_codes{{METHOD_POLARIZED_AVERAGING, METHOD_STAIRCASING, METHOD_PEC_CONFORMAL,
                                            METHOD_STAIRCASING, METHOD_SURFACE_IMPEDANCE}};
  bool pec_edge_correction = false;
  bool lossy_metal_edge_correction = false;
  float time_step = 0.0f;
  std::int32_t total_time_steps = 0;
  std::array<double, 3> fixed_angle_dir{};
  std::array<double, 3> fixed_angle_center{};
  std::int8_t fixed_angle_axis = 0;
  bool relax_courant = false;
  std::array<std::int32_t, 3> symmetry{};
  bool needs_edge_correction = false;
  bool has_pmc = false;
  bool has_subpixel_identifier = false;
  std::int32_t normalize_index = 0;
  std::array<bool, 3> periodic_boundary{};
  // (lower, upper) per axis: lower x, upper x, lower y, upper y, lower z,
  // upper z.
  std::array<double, 6> bounds{};
  std::array<double, 3> periods{};
  double domain_tolerance = 0.0;
  ExtrusionBounds extrusion_bounds;
  // The medium_list entries in order, then the custom media in "istr_ind"
  // order.
  std::vector<std::shared_ptr<const Medium>> media;
  // Later structures own the points they share with earlier ones.
  std::vector<std::shared_ptr<Structure>> structures;
  std::vector<std::int32_t> public_str_indices;  // parallel to structures
};

// Medium ids index SimulationSpec::media; the reserved ids (background, PEC,
// PMC, none) are not medium ids.
inline bool is_medium_id(std::uint16_t id) { return id < MEDIUM_BACKGROUND; }

// A medium id of `media` whose medium is of `kind` on all three axes.
inline bool has_uniform_kind(const std::vector<std::shared_ptr<const Medium>>& media, std::uint16_t id, MediumKind kind) {
  return is_medium_id(id) && id < media.size() && media[id]->is_all(kind);
}

// Fills `spec` from the JSON file and the custom media of the HDF5 file.
// Returns 0 on success and -1 when the specification cannot be used: a
// missing or unreadable file, invalid JSON, a missing key or a value of
// another kind, an unusable medium index or custom medium, or a structure
// whose geometry is unsupported or malformed (each reported on standard
// error). The record is then partly filled and must be discarded.
// Inconsistent settings (an unknown sub-pixel method, violated extrusion
// bounds, an invalid medium kind) end the process through internal_error.
int load_simulation_spec(SimulationSpec& spec, const std::string& json_path, const std::string& hdf5_path);

// One struct_list entry: the structure (null when its geometry is
// unsupported or malformed, after the error messages) and its str_index.
// Throws SpecFormatError for a missing or mistyped "str_index", "mat_index"
// or "name".
std::pair<std::shared_ptr<Structure>, std::int32_t> parse_structure(const nlohmann::json& entry);

}  // namespace kalvorn
