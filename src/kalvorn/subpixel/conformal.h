// Conformal metal records: every cell face that a conductor cuts (a PEC
// under PECConformal, or a lossy metal under SurfaceImpedance) is described
// by a ConformalRecord with the open share of the face and of its four
// sides, the open medium along each side, a straight conductor edge along a
// side and, for a lossy metal, a surface weight. Faces wholly inside the
// conductor only get a code. The per-cell analysis reads the records for the
// magnetic component at each face and, through the sides, for the electric
// components along the face's edges.
//
// The face of axis V of cell (i, j, k) is the face normal to V at the cell's
// lower V boundary; a = (V + 1) mod 3 and b = (V + 2) mod 3 are its in-plane
// axes. Corners: 1 the cell's lowest node, 2 one step along a, 3 one step
// along a and b, 4 one step along b. Sides and their edge-flag slots:
//
// | side | corners | along | is the lower edge of           | slot |
// | 0    | 1 -> 2  | a     | this cell                      | 0    |
// | 1    | 2 -> 3  | b     | the cell one step up along a   | 1    |
// | 2    | 3 -> 4  | a     | the cell one step up along b   | 2    |
// | 3    | 4 -> 1  | b     | this cell                      | 3    |
//
// Read from a cell and an edge axis c: slot 0 is the cell's own face of axis
// (c + 2) mod 3; slot 1 the face of axis (c + 1) mod 3 of the cell one step
// down along (c + 2) mod 3; slot 2 the face of axis (c + 2) mod 3 of the cell
// one step down along (c + 1) mod 3; slot 3 the cell's own face of axis
// (c + 1) mod 3. Side s of that face's record is the edge.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kalvorn/scene/math.h"
#include "kalvorn/scene/simulation_spec.h"

namespace kalvorn {

class Grid;
class StructureGrid;
struct FillIntegratorSet;

// A wedge angle of an edge: within 2^-20 of 0 or of pi/2 (pi means none).
inline bool is_edge_wedge_angle(float angle) {
  return std::fabs(angle) < kAngleTolerance || std::fabs(angle - kHalfPiF) < kAngleTolerance;
}

// ---------------------------------------------------------------- EdgeCode

// The packed word of one grid node; 0 means no edge. Bit 0: an edge runs
// through the node; bit 1: right-angle edge (wedge pi/2), else a sheet edge
// (wedge 0); bits 2-3: the edge axis; bits 4-13: f1 x 1024 (the factor with
// dielectric contrast); bits 14-23: f2 x 1024 (the plain factor); 24-31: 0.
using EdgeCode = std::uint32_t;

constexpr EdgeCode EDGE_CODE_PRESENT = 1u;
constexpr EdgeCode EDGE_CODE_RIGHT_ANGLE = 2u;

// Both factor fields already hold factor x 1024, rounded, in 0..1023.
constexpr EdgeCode make_edge_code(int axis, bool right_angle, std::uint32_t f1_field, std::uint32_t f2_field) {
  return EDGE_CODE_PRESENT | (right_angle ? EDGE_CODE_RIGHT_ANGLE : 0u) | (static_cast<std::uint32_t>(axis) << 2) |
         ((f1_field & 0x3FFu) << 4) | ((f2_field & 0x3FFu) << 14);
}
constexpr bool edge_code_present(EdgeCode code) { return (code & EDGE_CODE_PRESENT) != 0; }
constexpr int edge_code_axis(EdgeCode code) { return static_cast<int>((code >> 2) & 3u); }
constexpr float edge_code_factor_1(EdgeCode code) { return static_cast<float>((code >> 4) & 0x3FFu) / 1024.0f; }
constexpr float edge_code_factor_2(EdgeCode code) { return static_cast<float>((code >> 14) & 0x3FFu) / 1024.0f; }
// 0 or pi/2 for a present edge; pi (no edge) otherwise.
constexpr float edge_code_wedge_angle(EdgeCode code) {
  return !edge_code_present(code) ? kPiF : ((code & EDGE_CODE_RIGHT_ANGLE) != 0 ? kHalfPiF : 0.0f);
}

// -------------------------------------------------------- ConformalRecord

struct ConformalRecord {
  // The open (non-conductor) share of the face; 1 = no conductor.
  float area_fraction = 1.0f;
  // MEDIUM_PEC, or under SurfaceImpedance the LossyMetal medium of the face.
  std::uint16_t conductor = MEDIUM_PEC;
  // The open share of each side.
  std::array<float, 4> edge_fraction{{1.0f, 1.0f, 1.0f, 1.0f}};
  // Per side, eps_inf along the side of its open medium, at least 1.
  std::array<float, 4> edge_permittivity{{1.0f, 1.0f, 1.0f, 1.0f}};
  // Per side, the medium id of its open part. Set only on faces with mixed
  // points for the sides that get an open share; read only for sides whose
  // fraction lies strictly between 2^-11 and 1 - 2^-23.
  std::array<std::uint16_t, 4> edge_medium{{MEDIUM_BACKGROUND, MEDIUM_BACKGROUND, MEDIUM_BACKGROUND,
                                            MEDIUM_BACKGROUND}};
  // A straight conductor edge along a side of the face: its axis, wedge
  // angle (0 or pi/2; pi when there is none) and factors f1 (with
  // dielectric contrast) and f2. The axis and factors mean something only
  // when the angle is not pi.
  std::int32_t singular_axis = 0;
  float wedge_angle = kPiF;
  float edge_factor_1 = 0.0f;
  float edge_factor_2 = 0.0f;
  // The surface weight of a lossy-metal conductor; 0 otherwise.
  float surface_weight = 0.0f;

  // The wedge angle is that of an edge (within 2^-20 of 0 or of pi/2).
  bool has_edge() const { return is_edge_wedge_angle(wedge_angle); }
};

// ------------------------------------------------------- ConformalBuffers

// Face codes in cell_codes.
constexpr std::uint32_t CELL_CODE_IN_CONDUCTOR = 0x40000000u;  // bit 30: the face lies wholly in the conductor
constexpr std::uint32_t CELL_CODE_RECORD = 0x80000000u;        // bit 31: bits 0-29 number a record
constexpr std::uint32_t CELL_CODE_INDEX_MASK = 0x3FFFFFFFu;
// The record number shares its word with the two flag bits.
constexpr std::uint64_t kMaxConformalRecords = std::uint64_t{1} << 30;

// The cell code of record number `index`; a number that does not fit in
// bits 0-29 ends the process through the internal error.
std::uint32_t conformal_record_code(std::uint64_t index);

// One per subdomain. Every index is relative to the subdomain's first cell
// (x0, y0, z0).
struct ConformalBuffers {
  std::int64_t nx = 0, ny = 0, nz = 0;
  bool has_records = false;
  std::vector<ConformalRecord> records;
  // Three codes per cell: the face of axis V of cell (i, j, k) at
  // ((i ny + j) nz + k) 3 + V. 0 (no record), CELL_CODE_IN_CONDUCTOR, or
  // CELL_CODE_RECORD | n.
  std::vector<std::uint32_t> cell_codes;
  // Twelve bytes per cell, byte [c][s] at ((i ny + j) nz + k) 12 + 4 c + s:
  // set when a record has the cell's lower edge along c as its side s. One
  // byte per slot (not one bit) so that no two faces ever write the same
  // memory location.
  std::vector<std::uint8_t> edge_flags;
  // One EdgeCode per grid node (i, j, k) at ((i (ny + 1) + j) (nz + 1) + k).
  std::vector<EdgeCode> edge_codes;

  // Sizes and zero-fills the three arrays for nx x ny x nz cells, each after
  // its low-memory check (cell codes, edge flags, edge codes).
  void resize(std::int64_t cells_x, std::int64_t cells_y, std::int64_t cells_z);
  // Nothing was sized (the subdomain needs no edge correction).
  bool empty() const { return cell_codes.empty(); }

  std::size_t cell_index(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return static_cast<std::size_t>((i * ny + j) * nz + k);
  }
  std::size_t node_index(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return static_cast<std::size_t>((i * (ny + 1) + j) * (nz + 1) + k);
  }
  std::uint32_t& cell_code(std::int64_t i, std::int64_t j, std::int64_t k, int face_axis) {
    return cell_codes[cell_index(i, j, k) * 3 + static_cast<std::size_t>(face_axis)];
  }
  std::uint32_t cell_code(std::int64_t i, std::int64_t j, std::int64_t k, int face_axis) const {
    return cell_codes[cell_index(i, j, k) * 3 + static_cast<std::size_t>(face_axis)];
  }
  std::uint8_t& edge_flag(std::int64_t i, std::int64_t j, std::int64_t k, int axis, int slot) {
    return edge_flags[cell_index(i, j, k) * 12 + static_cast<std::size_t>(4 * axis + slot)];
  }
  std::uint8_t edge_flag(std::int64_t i, std::int64_t j, std::int64_t k, int axis, int slot) const {
    return edge_flags[cell_index(i, j, k) * 12 + static_cast<std::size_t>(4 * axis + slot)];
  }
  EdgeCode& edge_code(std::int64_t i, std::int64_t j, std::int64_t k) { return edge_codes[node_index(i, j, k)]; }
  EdgeCode edge_code(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return edge_codes[node_index(i, j, k)];
  }
  // The record a code refers to, or null when the code holds none.
  const ConformalRecord* record(std::uint32_t code) const {
    return (code & CELL_CODE_RECORD) != 0 ? &records[code & CELL_CODE_INDEX_MASK] : nullptr;
  }
};

// ------------------------------------------------------------- The pass

// Each of the nine ids of a face stencil becomes MEDIUM_PEC (a conductor the
// records describe: PEC under PECConformal, a LossyMetal medium under
// SurfaceImpedance) or MEDIUM_BACKGROUND.
void classify_conformal_media(const SimulationSpec& spec, std::uint16_t ids[9]);

// Fills records, cell_codes and edge_flags over the painted part of the
// subdomain, then limits small open areas, zeroes the sides of closed faces
// and gives every shared side one value. Reads the edge codes.
void build_conformal_records(const SimulationSpec& spec, const Grid& grid, const StructureGrid& structure_grid,
                             const FillIntegratorSet& integrators, const std::int64_t& thread_count,
                             ConformalBuffers& buffers);

// N = max(float(1 / courant_scaling), 1), the Courant factor of the area
// limit.
double conformal_courant_factor(const SimulationSpec& spec);

// The post-pass of one record: an open area below 2^-11 becomes 0, the area
// limit applies, and a closed face (area below 2^-23 or NaN) gets closed
// sides unless a surface impedance carries it.
void finish_conformal_record(ConformalRecord& record, const SimulationSpec& spec, double courant_factor);

// Raises a small open area to the time-step stability limit, or drops it
// when it is below `drop_factor` times that limit. `courant_factor` is N =
// max(1 / courant_scaling, 1).
void limit_conformal_area(ConformalRecord& record, const SimulationSpec& spec, double courant_factor,
                          double limit_factor = 1.9, double drop_factor = 0.01);

// Gives every edge that is a side of several records one edge fraction, the
// maximum (or minimum) of theirs; any share below 2^-11 makes it 0.
// `loop_box` and `cell_range` are global (lo_x, hi_x, lo_y, hi_y, lo_z,
// hi_z).
void unify_shared_edges(ConformalBuffers& buffers, const std::array<std::int64_t, 6>& loop_box,
                        const std::array<std::int64_t, 6>& cell_range, bool use_maximum);

}  // namespace kalvorn
