// Per-cell analysis: for each of a cell's six field components (Ex, Ey, Ez
// at the midpoints of the cell's three lower edges, Hx, Hy, Hz at the centres
// of its three lower faces), which media meet around the component and how:
// one medium, two media with the share of the second and the interface
// normal, a conductor, or a conformal-metal record. The media come from a
// fixed stencil of eleven structure-grid points per component; where two
// media meet, a stencil kernel integrates the share and normal. Purely
// geometric: no permittivity is evaluated except in select_averaging_method.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kalvorn/scene/simulation_spec.h"

namespace kalvorn {

class StructureGrid;
struct ConformalBuffers;
struct FillIntegratorSet;

struct ComponentAnalysis {
  // The share of medium_b in the averaging volume.
  float fill_fraction = 0.0f;
  // The share of the second medium along the component's edge line
  // (contour-path averaging).
  float edge_fraction = 0.0f;
  // Unit normal of the interface between the two media.
  std::array<float, 3> normal{{0.0f, 0.0f, 0.0f}};
  std::uint16_t medium_a = MEDIUM_BACKGROUND;
  // The second medium, or MEDIUM_EMPTY for none.
  std::uint16_t medium_b = MEDIUM_EMPTY;
  // A conformal record's surface weight.
  float surface_weight = 0.0f;
  // The edge-singularity factor that applies to the component.
  float edge_factor = 0.0f;
};

// Component order of CellAnalysis: group E (0) then H (1), x, y, z each.
enum FieldComponent : int { EX = 0, EY = 1, EZ = 2, HX = 3, HY = 4, HZ = 5 };

struct CellAnalysis {
  std::array<ComponentAnalysis, 6> components{};

  void reset() { components.fill(ComponentAnalysis{}); }
  ComponentAnalysis& electric(int c) { return components[static_cast<std::size_t>(c)]; }
  const ComponentAnalysis& electric(int c) const { return components[static_cast<std::size_t>(c)]; }
  ComponentAnalysis& magnetic(int c) { return components[static_cast<std::size_t>(3 + c)]; }
  const ComponentAnalysis& magnetic(int c) const { return components[static_cast<std::size_t>(3 + c)]; }
};

// One stencil point relative to the cell's lower corner node, per axis in
// half cells: an even value 2s is node h + s, an odd value 2m - 1 is the
// centre between nodes h + m - 1 and h + m.
using StencilOffset = std::array<std::int8_t, 3>;

// 11 points for each of Ex, Ey, Ez, Hx, Hy, Hz. Electric: 0 the component's
// position, 1 and 2 the ends of its edge, 3..6 the centres of the four cells
// sharing the edge, 7..10 the centres of the four faces sharing it.
// Magnetic: 0 the face centre, 1 and 2 the centres of the cells on either
// side, 3..6 the face's corners, 7..10 the midpoints of its edges.
extern const std::array<std::array<StencilOffset, 11>, 6> cell_stencil_table;

// Analyses cell (i, j, k) (global indexes). `lines` and `centres` are the
// grid's coordinate copies; `conformal` may be empty when the subdomain needs
// no edge correction.
CellAnalysis analyse_cell(const SimulationSpec& spec, const FillIntegratorSet& integrators,
                          const StructureGrid& structure_grid, const std::array<std::vector<float>, 3>& lines,
                          const std::array<std::vector<float>, 3>& centres, const ConformalBuffers& conformal,
                          std::int64_t i, std::int64_t j, std::int64_t k);

// Media that share a non-zero sub-pixel identifier all become the medium of
// the highest-numbered structure among them (the first such point on ties).
void unify_identified_media(const SimulationSpec& spec, int n, std::uint16_t* ids, const std::int32_t* structures);

// The averaging method of component c between medium_a and medium_b at
// frequency f: 0 (staircase), 1 (volumetric), 3 (polarized), 4 (contour
// path) or 5 (PEC conformal). normal_flag: the squared normal component
// along c exceeds 0.25.
int select_averaging_method(const std::vector<std::shared_ptr<const Medium>>& media,
                            const std::array<std::int32_t, 5>& method_codes, float frequency, bool normal_flag,
                            int c, int i, int j, int k, std::uint16_t medium_a, std::uint16_t medium_b);

}  // namespace kalvorn
