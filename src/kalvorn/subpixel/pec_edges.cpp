#include "kalvorn/subpixel/pec_edges.h"

#include <cmath>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/loop_shape.h"
#include "kalvorn/subpixel/simulation_points.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {
namespace {


// Half-cell steps around a node: the node itself, then below and above it
// along x, y and z. Point 2a + 1 lies below the node along axis a, 2a + 2
// above it.
constexpr int kEdgeStencil[7][3] = {{0, 0, 0},  {-1, 0, 0}, {1, 0, 0}, {0, -1, 0},
                                    {0, 1, 0},  {0, 0, -1}, {0, 0, 1}};

// Per edge axis, the four quadrants around the edge in the plane normal to
// it, in half-cell steps.
constexpr int kEdgeRing[3][4][3] = {
    {{0, -1, -1}, {0, -1, 1}, {0, 1, 1}, {0, 1, -1}},
    {{-1, 0, -1}, {-1, 0, 1}, {1, 0, 1}, {1, 0, -1}},
    {{-1, -1, 0}, {-1, 1, 0}, {1, 1, 0}, {1, -1, 0}},
};

bool is_conductor(const SimulationSpec& spec, std::uint16_t id) {
  return id == MEDIUM_PEC || has_uniform_kind(spec.media, id, MediumKind::LossyMetal);
}

// The subdomain's view for the node step.
struct NodeContext {
  const SimulationSpec& spec;
  const Grid& grid;
  const StructureGrid& structure_grid;
  ConformalBuffers& buffers;
  std::int64_t first[3];
  float frequency;
};

// A point half-cell steps away from node h: its doubled structure-grid
// index along each axis and its coordinates. Above the grid's last node a
// +1/2 step falls back onto the node itself.
struct NodePoint {
  std::int32_t structure;
  Vec3 position;
};

NodePoint node_point(const NodeContext& context, const std::int64_t node[3], const int step[3]) {
  const Grid& grid = context.grid;
  std::int64_t d[3];
  NodePoint point;
  for (int t = 0; t < 3; ++t) {
    const std::int64_t h = node[t];
    const std::int64_t local = h - context.first[t];
    const int s = step[t] == 1 && h == grid.cell_count(t) ? 0 : step[t];
    const std::size_t index = static_cast<std::size_t>(h);
    if (s == 0) {
      d[t] = doubled_index(local, 0);
      point.position[t] = grid.lines[t][index];
    } else if (s < 0) {
      d[t] = doubled_index(local, 1);
      point.position[t] = grid.centres[t][index];
    } else {
      d[t] = doubled_index(local + 1, 1);
      point.position[t] = grid.centres[t][index + 1];
    }
  }
  point.structure = context.structure_grid.at(d[0], d[1], d[2]);
  return point;
}

float real_permittivity(const NodeContext& context, std::uint16_t id, int axis, const int cell[3]) {
  if (id >= MEDIUM_BACKGROUND) return 1.0f;
  return context.spec.media[id]->permittivity(context.frequency, axis, cell[0], cell[1], cell[2]).real();
}

// The node's EdgeCode, 0 for no edge.
EdgeCode classify_node(const NodeContext& context, const std::int64_t node[3]) {
  const SimulationSpec& spec = context.spec;
  const Grid& grid = context.grid;
  const int cell[3] = {static_cast<int>(std::min(node[0], grid.Nx - 1)),
                       static_cast<int>(std::min(node[1], grid.Ny - 1)),
                       static_cast<int>(std::min(node[2], grid.Nz - 1))};

  std::int32_t z[7];
  std::uint16_t id[7];
  Vec3 position[7];
  std::int32_t zc = -1;
  std::uint16_t c = MEDIUM_EMPTY;
  for (int q = 0; q < 7; ++q) {
    const NodePoint point = node_point(context, node, kEdgeStencil[q]);
    z[q] = point.structure;
    position[q] = point.position;
    id[q] = component_medium(spec, z[q], 0);
    // A 2-D sheet next to the conductor has no well-defined wedge.
    if (id[q] != MEDIUM_PEC && z[q] >= 0 && spec.structures[static_cast<std::size_t>(z[q])]->geometry->is_2d()) {
      return 0;
    }
    if (is_conductor(spec, id[q])) {
      if (zc < 0) {
        zc = z[q];
        c = id[q];
      } else if (z[q] != zc) {
        return 0;  // two conductor structures meet here
      }
    }
  }
  bool uniform = true;
  for (int q = 1; q < 7; ++q) uniform = uniform && id[q] == id[0];
  if (uniform || zc < 0) return 0;
  const bool corrected = (c == MEDIUM_PEC && spec.pec_edge_correction) ||
                         (c != MEDIUM_PEC && spec.lossy_metal_edge_correction);
  if (!corrected) return 0;

  for (Vec3& p : position) clamp_to_extrusion_bounds(spec, p);
  std::uint16_t painted[7];
  std::copy(id, id + 7, painted);

  // Points that lie on the conductor's surface, or beyond the painted part
  // of the grid inside it, count as conductor.
  const Geometry& conductor = *spec.structures[static_cast<std::size_t>(zc)]->geometry;
  for (int q = 0; q < 7; ++q) {
    if (id[q] == c) continue;
    const double tol = float_tolerance(norm(position[q]));
    double distance = 1.0;
    bool unique = true;
    conductor.normal_at(position[q], false, tol, distance, unique);
    if (distance > tol) continue;
    double other = 0.0;
    if (z[q] > zc) {
      other = 1.0;
      spec.structures[static_cast<std::size_t>(z[q])]->geometry->normal_at(position[q], false, tol, other, unique);
    }
    if (other >= -tol) id[q] = c;
  }
  uniform = true;
  for (int q = 1; q < 7; ++q) uniform = uniform && id[q] == id[0];
  if (uniform) return 0;

  // The conductor's edge must run through the node and through exactly the
  // two neighbours along its axis.
  double alpha = 0.0;
  int a = 0;
  Vec3 wrapped = position[0];
  wrap_periodic(spec, wrapped);
  if (!conductor.edge_at(wrapped, alpha, a)) return 0;
  for (int q = 1; q < 7; ++q) {
    wrapped = position[q];
    wrap_periodic(spec, wrapped);
    double angle = 0.0;
    int axis = 0;
    const bool found = conductor.edge_at(wrapped, angle, axis);
    const bool expected = q == 2 * a + 1 || q == 2 * a + 2;
    if (found != expected) return 0;
    if (found && (std::fabs(angle - alpha) >= kAngleTolerance || axis != a)) return 0;
  }
  for (const int b : {(a + 1) % 3, (a + 2) % 3}) {
    // Conductor on both sides across a periodic boundary: no edge.
    if (spec.periodic_boundary[b] && painted[2 * b + 1] == c && painted[2 * b + 2] == c) return 0;
  }

  EdgeInfo info;
  info.edge_axis = a;
  info.wedge_angle = static_cast<float>(alpha);
  if (std::fabs(alpha) > kAngleTolerance) {
    for (const int b : {(a + 1) % 3, (a + 2) % 3}) {
      // Open on both sides across b: the conductor is a sheet here.
      if (id[2 * b + 1] != c && id[2 * b + 2] != c) info.wedge_angle = 0.0f;
    }
  }

  std::uint16_t ring[4];
  int conductor_quadrant = -1;
  for (int u = 0; u < 4; ++u) {
    ring[u] = component_medium(spec, node_point(context, node, kEdgeRing[a][u]).structure, 0);
    if (!is_conductor(spec, ring[u])) continue;
    const bool right_angle = std::fabs(info.wedge_angle - kHalfPiF) < kAngleTolerance;
    if (conductor_quadrant >= 0 || !right_angle) return 0;
    conductor_quadrant = u;
  }
  const std::uint16_t m = conductor_quadrant == 0 ? ring[1] : ring[0];
  std::uint16_t o = MEDIUM_EMPTY;
  bool has_o = false;
  for (int u = 0; u < 4; ++u) {
    if (u == conductor_quadrant || ring[u] == m) continue;
    if (has_o && ring[u] != o) return 0;  // a third medium
    o = ring[u];
    has_o = true;
  }
  const float e_m = real_permittivity(context, m, a, cell);
  if (e_m < 1.0f - kNegligibleF) return 0;
  if (has_o) {
    const float e_o = real_permittivity(context, o, a, cell);
    if (e_o < 1.0f) return 0;
    if (std::fabs(e_m - e_o) > kNegligibleF) {
      int n_m = 0;
      for (const std::uint16_t r : ring) n_m += r == m ? 1 : 0;
      const int n_o = (conductor_quadrant >= 0 ? 3 : 4) - n_m;
      if (n_m <= n_o) {
        info.eps_first = e_m;
        info.eps_second = e_o;
      } else {
        info.eps_first = e_o;
        info.eps_second = e_m;
        n_m = n_o;
      }
      info.fill_angle = std::fabs(info.wedge_angle) < kAngleTolerance && n_m == 2 ? kPiF : kHalfPiF;
    }
  }

  if (!is_edge_wedge_angle(info.wedge_angle)) return 0;
  const float f1 = edge_singularity_factor(info);
  // The factor without the contrast correction.
  float f2 = 0.0f;
  if (info.wedge_angle < kPi - kAngleTolerance) {
    const double nu = kPi / (2.0 * kPi - info.wedge_angle);
    f2 = static_cast<float>(1.0 - std::pow(2.0, 1.0 - nu) * nu);
  }
  return make_edge_code(a, std::fabs(info.wedge_angle - kHalfPiF) < kAngleTolerance, quantize_edge_factor(f1),
                        quantize_edge_factor(f2));
}

}  // namespace

float edge_singularity_factor(const EdgeInfo& info) {
  const double alpha = info.wedge_angle;
  if (alpha - kPi >= -kAngleTolerance) return 0.0f;
  const double nu = static_cast<float>(kPi / (2.0 * kPi - alpha));
  if (std::fabs(info.fill_angle) >= kAngleTolerance) {
    const double e1 = info.eps_first, e2 = info.eps_second;
    double corrected = -1.0;
    if (std::fabs(alpha - kPi / 2.0) < kAngleTolerance) {
      corrected = 2.0 / kPi * std::asin(std::sqrt(1.0 - 0.5 * e2 / (e2 + e1)));
    } else if (std::fabs(alpha) < kAngleTolerance && std::fabs(info.fill_angle - kPi / 2.0) < kAngleTolerance) {
      corrected = std::acos(0.5 * (e2 - e1) / (e2 + e1)) / kPi;
    }
    if (corrected >= 0.0) {
      const double n = static_cast<float>(corrected);
      return static_cast<float>(1.0 - std::pow(2.0, 1.0 - n) * n);
    }
  }
  return static_cast<float>(1.0 - std::pow(2.0, 1.0 - nu) * nu);
}

std::uint32_t quantize_edge_factor(float factor) {
  const double scaled = static_cast<double>(factor) * 1024.0 + 0.5;
  if (!(scaled >= 0.0) || scaled >= 1024.0) return 0;
  return static_cast<std::uint32_t>(scaled);
}

void classify_pec_edges(const SimulationSpec& spec, const Grid& grid, const StructureGrid& structure_grid,
                        const std::int64_t& thread_count, ConformalBuffers& buffers, float frequency) {
  const auto& range = structure_grid.cell_range();
  const NodeContext context{spec, grid, structure_grid, buffers, {range[0], range[2], range[4]}, frequency};
  // Unlike the other passes this one always forks its team.
  for_each_in_loop_shape(painted_loop_box(structure_grid, true), static_cast<int>(thread_count), true,
                         [&](std::int64_t i, std::int64_t j, std::int64_t k) {
                           const std::int64_t node[3] = {i, j, k};
                           const EdgeCode code = classify_node(context, node);
                           if (code != 0) {
                             buffers.edge_code(i - range[0], j - range[2], k - range[4]) = code;
                           }
                         });
}

}  // namespace kalvorn
