// PEC edge classification: for every grid node of a subdomain, whether a
// straight conductor edge (of a PEC, or of a lossy metal under surface
// impedance) runs through it along a coordinate axis, with a wedge angle of
// 0 (a sheet) or pi/2 (a right-angle edge), packed with two edge-singularity
// factors into the node's EdgeCode (conformal.h).
#pragma once

#include <cstdint>

#include "kalvorn/subpixel/conformal.h"

namespace kalvorn {

struct EdgeInfo {
  std::int32_t edge_axis = 0;
  // The conductor's wedge angle; pi: no edge.
  float wedge_angle = kPiF;
  // 0 without dielectric contrast, pi/2 with one, pi for a sheet edge whose
  // two sides are each half filled by one medium.
  float fill_angle = 0.0f;
  // Real permittivities of the two media around the edge (1 and 1 without
  // contrast); eps_first fills fewer of the four quadrants.
  float eps_first = 1.0f;
  float eps_second = 1.0f;
};

// The edge-singularity factor 1 - 2^(1 - nu) nu of the wedge, with the
// exponent corrected for the dielectric contrast; 0 for no edge.
float edge_singularity_factor(const EdgeInfo& info);

// A factor as stored in an EdgeCode field: (f x 1024 + 0.5) truncated, 0
// when that falls outside 0..1023.
std::uint32_t quantize_edge_factor(float factor);

// Fills buffers.edge_codes over the painted nodes of the subdomain, the
// permittivities taken at `frequency`.
void classify_pec_edges(const SimulationSpec& spec, const Grid& grid, const StructureGrid& structure_grid,
                        const std::int64_t& thread_count, ConformalBuffers& buffers, float frequency);

}  // namespace kalvorn
