#include "kalvorn/subpixel/conformal.h"

#include <algorithm>
#include <cmath>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/loop_shape.h"
#include "kalvorn/subpixel/low_memory.h"
#include "kalvorn/subpixel/simulation_points.h"
#include "kalvorn/subpixel/stencil_kernels.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {
namespace {

constexpr float kSmallShare = 1.0f / 2048.0f;  // 2^-11

// One point of a face stencil: per axis a parity (0 node, 1 centre) and an
// offset from the cell's own index.
struct FacePoint {
  int parity[3];
  // A centre in the plane uses offset 1, so it is read at index cell + 1 both in the structure
  // grid and in grid.centres; the two layouts must agree on that.
  int offset[3];
};

// The nine points of the face of axis V: 0 the centre, 1..4 the corners in
// cyclic order (lowest node, then along a, along a and b, along b), 5 + s
// the midpoint of side s (from corner 1 + s to corner 1 + (s + 1) mod 4).
struct FaceStencil {
  FacePoint points[3][9];

  FaceStencil() {
    for (int v = 0; v < 3; ++v) {
      // The in-plane axes follow v cyclically, so v = 2 gives a = 0 and b = 1. The rest of the
      // code relies on the same rule: sides 0 and 2 run along a, sides 1 and 3 along b.
      const int a = (v + 1) % 3, b = (v + 2) % 3;
      // In-plane (parity, offset) along a and along b.
      const int layout[9][4] = {
          {1, 1, 1, 1},                                            // centre
          {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 1},  // corners 1..4
          {1, 1, 0, 0}, {0, 1, 1, 1}, {1, 1, 0, 1}, {0, 0, 1, 1},  // side midpoints 0..3
      };
      for (int q = 0; q < 9; ++q) {
        FacePoint& point = points[v][q];
        // Along v every point sits on the node of the cell's own index, so the stencil describes
        // the lower face of the cell.
        point.parity[v] = 0;
        point.offset[v] = 0;
        point.parity[a] = layout[q][0];
        point.offset[a] = layout[q][1];
        point.parity[b] = layout[q][2];
        point.offset[b] = layout[q][3];
      }
    }
  }
};
const FaceStencil kFaceStencil;

// The pass's view of the subdomain, shared by every face.
struct FaceContext {
  const SimulationSpec& spec;
  const Grid& grid;
  const StructureGrid& structure_grid;
  const FillIntegratorSet& integrators;
  // Written through although the context is passed as const; records are appended by several
  // threads and need the critical section in face_step.
  ConformalBuffers& buffers;
  std::int64_t first[3];  // the subdomain's first cell
  std::int64_t count[3];  // its cell counts
};

// The side value of a medium id: eps_inf along direction d in the cell, at
// least 1; 1 for a reserved id.
float side_permittivity(const SimulationSpec& spec, std::uint16_t id, int d, const std::int64_t cell[3]) {
  if (id >= MEDIUM_BACKGROUND) return 1.0f;
  const Medium& medium = *spec.media[id];
  const int material = medium.cell_index(static_cast<int>(cell[0]), static_cast<int>(cell[1]),
                                         static_cast<int>(cell[2]));
  // A crystal holds the whole tensor per cell: along d is its diagonal entry.
  const bool crystal = medium.is_all(MediumKind::FullyAnisotropic);
  const int entry = crystal ? 9 * material + 4 * d : 3 * material + d;
  return std::max(1.0f, medium.eps_inf[static_cast<std::size_t>(entry)]);
}

// One face of axis V and what the structure grid holds at its nine stencil
// points.
struct Face {
  int axis = 0;
  std::int64_t cell[3] = {};   // global
  std::int64_t local[3] = {};  // from the subdomain's first cell
  std::int32_t structure[9];   // the top structure number, -1 for none
  std::uint16_t medium[9];     // the medium the face's magnetic component sees
  // MEDIUM_PEC where the records' conductor lies, else MEDIUM_BACKGROUND.
  std::uint16_t conductor_class[9];
};

// Where the points of a mixed face lie; only such a face needs them.
struct FacePlaces {
  Vec3 position[9];
  Vec3 query[9];  // clamped to the extrusion bounds and wrapped
  int top = 0;    // the point with the highest structure number
};

Face gather_face(const FaceContext& context, const std::int64_t cell[3], int v) {
  Face face;
  face.axis = v;
  for (int t = 0; t < 3; ++t) {
    face.cell[t] = cell[t];
    face.local[t] = cell[t] - context.first[t];
  }
  const FacePoint* stencil = kFaceStencil.points[v];
  for (int q = 0; q < 9; ++q) {
    std::int64_t d[3];
    for (int t = 0; t < 3; ++t) d[t] = doubled_index(face.local[t] + stencil[q].offset[t], stencil[q].parity[t]);
    face.structure[q] = context.structure_grid.at(d[0], d[1], d[2]);
    face.medium[q] = component_medium(context.spec, face.structure[q], v);
  }
  std::copy(face.medium, face.medium + 9, face.conductor_class);
  classify_conformal_media(context.spec, face.conductor_class);
  return face;
}

FacePlaces locate_face(const FaceContext& context, const Face& face) {
  const FacePoint* stencil = kFaceStencil.points[face.axis];
  FacePlaces places;
  for (int q = 0; q < 9; ++q) {
    for (int t = 0; t < 3; ++t) {
      const std::size_t index = static_cast<std::size_t>(face.cell[t] + stencil[q].offset[t]);
      places.position[q][t] =
          stencil[q].parity[t] == 0 ? context.grid.lines[t][index] : context.grid.centres[t][index];
    }
    places.query[q] = places.position[q];
    clamp_to_extrusion_bounds(context.spec, places.query[q]);
    wrap_periodic(context.spec, places.query[q]);
  }
  for (int q = 1; q < 9; ++q) {
    if (face.structure[q] > face.structure[places.top]) places.top = q;
  }
  if (face.structure[places.top] < 0) internal_error();
  return places;
}

// A crystal on the face: its record still gives the magnetic component the
// open share (the conductor stays a conductor next to a crystal), but it
// flags no side, because the tensor path of the electric components takes
// no conductor as a second medium.
bool touches_crystal(const SimulationSpec& spec, const Face& face) {
  return std::any_of(face.medium, face.medium + 9,
                     [&](std::uint16_t id) { return has_uniform_kind(spec.media, id, MediumKind::FullyAnisotropic); });
}

// MEDIUM_PEC, or under SurfaceImpedance the first lossy metal of the face.
std::uint16_t face_conductor(const SimulationSpec& spec, const Face& face) {
  if (spec.method_codes[CLASS_LOSSY_METAL] != METHOD_SURFACE_IMPEDANCE) return MEDIUM_PEC;
  for (const std::uint16_t id : face.medium) {
    if (has_uniform_kind(spec.media, id, MediumKind::LossyMetal)) return id;
  }
  return MEDIUM_PEC;
}

// The edge along a side of the face that the corners' edge codes describe.
struct SideEdge {
  bool present = false;
  int axis = 0;
  float angle = kPiF;
  float factor_1 = 0.0f;
  float factor_2 = 0.0f;
};

// Corners 0..3 here are corners 1..4 of the face.
std::array<EdgeCode, 4> corner_edge_codes(const FaceContext& context, const Face& face) {
  std::array<EdgeCode, 4> corners{};
  for (int c = 0; c < 4; ++c) {
    const FacePoint& corner = kFaceStencil.points[face.axis][1 + c];
    corners[c] = context.buffers.edge_code(face.local[0] + corner.offset[0], face.local[1] + corner.offset[1],
                                           face.local[2] + corner.offset[2]);
  }
  return corners;
}

SideEdge find_side_edge(const std::array<EdgeCode, 4>& corners, int v) {
  const int a = (v + 1) % 3, b = (v + 2) % 3;
  bool flagged[4];
  int count = 0, first = -1, second = -1;
  for (int c = 0; c < 4; ++c) {
    flagged[c] = is_edge_wedge_angle(edge_code_wedge_angle(corners[c]));
    if (!flagged[c]) continue;
    ++count;
    (first < 0 ? first : second) = c;
  }
  SideEdge edge;
  if (count != 2) return edge;
  const EdgeCode lead = corners[first];
  edge.axis = edge_code_axis(lead);
  edge.angle = edge_code_wedge_angle(lead);
  edge.factor_1 = edge_code_factor_1(lead);
  edge.factor_2 = edge_code_factor_2(lead);
  const EdgeCode other = corners[second];
  const bool same_edge = edge_code_axis(other) == edge.axis &&
                         std::fabs(edge_code_wedge_angle(other) - edge.angle) < kAngleTolerance;
  const bool along_side = (edge.axis == a && flagged[0] == flagged[1] && flagged[3] == flagged[2]) ||
                          (edge.axis == b && flagged[0] == flagged[3] && flagged[1] == flagged[2]);
  edge.present = same_edge && edge.axis != v && along_side;
  return edge;
}

// The distinct lossy-metal structures of a face, in point order.
struct LossyStructures {
  std::int32_t structure[9];
  int count = 0;
};

LossyStructures lossy_structures(const Face& face) {
  LossyStructures lossy;
  for (int q = 0; q < 9; ++q) {
    const std::int32_t z = face.structure[q];
    if (face.conductor_class[q] == MEDIUM_PEC && face.medium[q] != MEDIUM_PEC &&
        std::find(lossy.structure, lossy.structure + lossy.count, z) == lossy.structure + lossy.count) {
      lossy.structure[lossy.count++] = z;
    }
  }
  return lossy;
}

// The point whose structure is highest among those that are not PEC (point
// 0 when none is higher).
int highest_non_pec(const Face& face) {
  int found = 0;
  for (int q = 1; q < 9; ++q) {
    if (face.structure[q] > face.structure[found] && face.medium[q] != MEDIUM_PEC) found = q;
  }
  return found;
}

// Point q of the face when one lossy structure (that of point `reference`)
// bounds the conductor.
StencilSample one_surface_sample(const FaceContext& context, const Face& face, const FacePlaces& places,
                                 int reference, int q) {
  const SimulationSpec& spec = context.spec;
  const Geometry& g = *spec.structures[static_cast<std::size_t>(face.structure[reference])]->geometry;
  StencilSample sample;
  sample.point = places.position[q];
  bool unique = true;
  double distance = 1.0;
  sample.normal = normal_on_period(spec, g, places.query[q], g.axis() == face.axis, distance, unique);
  sample.signed_distance = distance;
  if (face.structure[q] == face.structure[reference]) {
    sample.in_conductor = true;
  } else if (face.structure[reference] == face.structure[places.top]) {
    sample.in_conductor = false;
  } else {
    sample.in_conductor = g.contains(places.position[q], true, length_tolerance(places.position[q]));
  }
  return sample;
}

// Point q of the face when several lossy structures meet on it: the nearest
// surface gives the plane.
StencilSample several_surfaces_sample(const FaceContext& context, const Face& face, const FacePlaces& places,
                                      const LossyStructures& lossy, int q) {
  const SimulationSpec& spec = context.spec;
  StencilSample sample;
  sample.point = places.position[q];
  bool unique = true;
  for (int l = 0; l < lossy.count; ++l) {
    const Geometry& lg = *spec.structures[static_cast<std::size_t>(lossy.structure[l])]->geometry;
    double distance = 1.0;
    const Vec3 normal = normal_on_period(spec, lg, places.query[q], lg.axis() == face.axis, distance, unique);
    if (l == 0 || distance < sample.signed_distance) {
      sample.normal = normal;
      sample.signed_distance = distance;
    }
  }
  if (face.medium[q] == MEDIUM_PEC) {
    sample.in_conductor = false;
    for (int l = 0; l < lossy.count; ++l) {
      const Geometry& lg = *spec.structures[static_cast<std::size_t>(lossy.structure[l])]->geometry;
      if (lg.contains(places.position[q], true, length_tolerance(places.position[q]))) {
        sample.in_conductor = true;
        break;
      }
    }
  } else {
    sample.in_conductor = face.conductor_class[q] == MEDIUM_PEC;
  }
  return sample;
}

// The cut length over obliquity, summed over the eight triangles of the
// face, per unit of their area.
float weight_of_cuts(const StencilSample samples[9], int v) {
  double total_area = 0.0, sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) {
      double area = 0.0, obliquity = 0.0;
      const double length =
          conformal_cut_length(samples[0], samples[5 + i], samples[1 + (i + j) % 4], v, area, obliquity);
      total_area += area;
      if (length > 0.0 && obliquity > 0.001) sum += length / obliquity;
    }
  }
  return static_cast<float>(1.0 / total_area * static_cast<double>(static_cast<float>(sum)));
}

// The surface weight of a lossy-metal conductor over the face.
float surface_weight(const FaceContext& context, const Face& face, const FacePlaces& places) {
  const SimulationSpec& spec = context.spec;
  const int reference = highest_non_pec(face);
  const LossyStructures lossy = lossy_structures(face);
  const bool single = lossy.count == 1 || face.conductor_class[reference] == MEDIUM_BACKGROUND;
  if (face.structure[reference] < 0) internal_error();
  StencilSample samples[9];
  for (int q = 0; q < 9; ++q) {
    samples[q] = single ? one_surface_sample(context, face, places, reference, q)
                        : several_surfaces_sample(context, face, places, lossy, q);
    const Vec3& position = places.position[q];
    const std::array<bool, 3> outside = outside_axes(spec.extrusion_bounds, position);
    if (outside[0] || outside[1] || outside[2]) {
      samples[q].normal = mask_clipped_normal(spec, samples[q].normal, position);
    }
  }
  return weight_of_cuts(samples, face.axis);
}

// A face or side whose top structure is open (painted after the conductor)
// is sampled: the top structure's planes bound only its own part, so the
// analytic share would count the background or any other open structure
// beside it as conductor, and would depend on the list order. The sampled
// search walks the structures from the top down and sees them all.
bool open_top(std::uint16_t top_class) { return top_class != MEDIUM_PEC; }

// The open share of the face's area.
float open_area_share(const FaceContext& context, const Face& face, const FacePlaces& places) {
  const SimulationSpec& spec = context.spec;
  const int top = places.top;
  const Geometry& geometry = *spec.structures[static_cast<std::size_t>(face.structure[top])]->geometry;
  StencilSample samples[9];
  const FillResult result = stencil_fill_fraction<9>(
      *context.integrators.face, spec, context.integrators, face.structure, top, face.conductor_class, face.axis,
      geometry, places.position, places.query, kNormalSpreadLimit, 0, true, samples,
      open_top(face.conductor_class[top]));
  const float share = static_cast<float>(result.share);
  return face.conductor_class[top] == MEDIUM_PEC ? 1.0f - share : share;
}

// The three stencil points of side s (its midpoint, then its corners from
// 1 + s to 1 + (s + 1) mod 4) and which of them are open.
struct SidePoints {
  int point[3];
  int open[3];
  int open_count = 0;
  int conductor_count = 0;
  bool open_media_differ = false;
};

SidePoints side_points(const Face& face, int s) {
  SidePoints side;
  side.point[0] = 5 + s;
  side.point[1] = 1 + s;
  side.point[2] = 1 + (s + 1) % 4;
  for (const int q : side.point) {
    if (face.conductor_class[q] == MEDIUM_PEC) {
      ++side.conductor_count;
    } else {
      side.open[side.open_count++] = q;
    }
  }
  for (int n = 1; n < side.open_count; ++n) {
    side.open_media_differ = side.open_media_differ || face.medium[side.open[n]] != face.medium[side.open[0]];
  }
  return side;
}

void set_side_medium(const SimulationSpec& spec, const Face& face, int s, int d, std::uint16_t id,
                     ConformalRecord& record) {
  record.edge_medium[s] = id;
  record.edge_permittivity[s] = side_permittivity(spec, id, d, face.cell);
}

// An open side over several media takes the lowest permittivity among them,
// the midpoint's medium first.
void set_lowest_side_medium(const SimulationSpec& spec, const Face& face, const SidePoints& side, int s, int d,
                            ConformalRecord& record) {
  const int m = side.point[0];
  set_side_medium(spec, face, s, d, face.medium[m], record);
  for (int n = 0; n < side.open_count; ++n) {
    const std::uint16_t id = face.medium[side.open[n]];
    if (side.open[n] == m || id == face.medium[m]) continue;
    const float value = side_permittivity(spec, id, d, face.cell);
    if (value < record.edge_permittivity[s]) {
      record.edge_permittivity[s] = value;
      record.edge_medium[s] = id;
    }
  }
}

// The open share of a side that the conductor cuts, from its three points.
float open_side_share(const FaceContext& context, const Face& face, const FacePlaces& places,
                      const SidePoints& side, int d) {
  const SimulationSpec& spec = context.spec;
  std::int32_t structure[3];
  std::uint16_t conductor_class[3];
  Vec3 position[3], query[3];
  int reference = 0;
  for (int n = 0; n < 3; ++n) {
    const int q = side.point[n];
    structure[n] = face.structure[q];
    conductor_class[n] = face.conductor_class[q];
    position[n] = places.position[q];
    query[n] = places.query[q];
    if (structure[n] > structure[reference]) reference = n;
  }
  if (structure[reference] < 0) internal_error();
  const Geometry& geometry = *spec.structures[static_cast<std::size_t>(structure[reference])]->geometry;
  StencilSample samples[3];
  const FillResult result = stencil_fill_fraction<3>(
      *context.integrators.line, spec, context.integrators, structure, reference, conductor_class, d, geometry,
      position, query, kNormalSpreadLimit, 0, false, samples, open_top(conductor_class[reference]));
  const float share = static_cast<float>(result.share);
  return conductor_class[reference] == MEDIUM_PEC ? 1.0f - share : share;
}

// The open share, medium and permittivity of side s of a mixed face.
void fill_side(const FaceContext& context, const Face& face, const FacePlaces& places, int s,
               ConformalRecord& record) {
  const SimulationSpec& spec = context.spec;
  const int d = s % 2 == 0 ? (face.axis + 1) % 3 : (face.axis + 2) % 3;
  const SidePoints side = side_points(face, s);
  const int m = side.point[0];
  if (side.conductor_count == 3) {
    record.edge_fraction[s] = 0.0f;
  } else if (side.open_count >= 2 && side.open_media_differ) {
    if (face.conductor_class[m] == MEDIUM_PEC) {
      record.edge_fraction[s] = 0.0f;
    } else {
      record.edge_fraction[s] = 1.0f;
      set_lowest_side_medium(spec, face, side, s, d, record);
    }
  } else if (side.conductor_count > 0) {
    set_side_medium(spec, face, s, d, face.medium[side.open[0]], record);
    record.edge_fraction[s] = open_side_share(context, face, places, side, d);
  } else {
    record.edge_fraction[s] = 1.0f;
    set_side_medium(spec, face, s, d, face.medium[m], record);
  }
}

// The open shares of a mixed face: its area, the surface weight of a lossy
// conductor and its four sides.
void measure_mixed_face(const FaceContext& context, const Face& face, ConformalRecord& record) {
  const FacePlaces places = locate_face(context, face);
  if (record.conductor != MEDIUM_PEC) record.surface_weight = surface_weight(context, face, places);
  record.area_fraction = open_area_share(context, face, places);
  for (int s = 0; s < 4; ++s) fill_side(context, face, places, s, record);
}

// The flag bytes of the face's four sides; `value` 1 sets them, 0 clears
// them. Sides 1 and 2 are lower edges of the neighbours one step up along a
// and along b, flagged only inside the subdomain.
void set_side_flags(const FaceContext& context, const Face& face, std::uint8_t value) {
  ConformalBuffers& buffers = context.buffers;
  const std::int64_t* local = face.local;
  const int a = (face.axis + 1) % 3, b = (face.axis + 2) % 3;
  buffers.edge_flag(local[0], local[1], local[2], a, 0) = value;
  buffers.edge_flag(local[0], local[1], local[2], b, 3) = value;
  if (local[b] + 1 < context.count[b]) {
    std::int64_t up[3] = {local[0], local[1], local[2]};
    ++up[b];
    buffers.edge_flag(up[0], up[1], up[2], a, 2) = value;
  }
  if (local[a] + 1 < context.count[a]) {
    std::int64_t up[3] = {local[0], local[1], local[2]};
    ++up[a];
    buffers.edge_flag(up[0], up[1], up[2], b, 1) = value;
  }
}

// A record is worth keeping unless it says the same as no record: fully open with open sides, or
// closed with closed sides. A surface weight or an edge keeps it in any case, and so does a closed
// area with a side still open.
bool should_keep(const ConformalRecord& record) {
  if (record.surface_weight > 0.0f || record.has_edge()) return true;
  const float x = record.area_fraction;
  if (x >= kNegligibleF && x <= kAlmostOne) return true;
  const auto& e = record.edge_fraction;
  if (x < kNegligibleF) return std::any_of(e.begin(), e.end(), [](float f) { return f >= kNegligibleF; });
  if (x > kAlmostOne) return std::any_of(e.begin(), e.end(), [](float f) { return f <= kAlmostOne; });
  return false;
}

// Keeps the record, or clears the flags set for it; a dropped face with no
// open area counts as inside the conductor.
void store_record(const FaceContext& context, const Face& face, const ConformalRecord& record, bool crystal,
                  std::uint32_t& code) {
  ConformalBuffers& buffers = context.buffers;
  if (should_keep(record)) {
#pragma omp critical(kalvorn_conformal_records)
    {
      code = conformal_record_code(buffers.records.size());
      buffers.has_records = true;
      buffers.records.push_back(record);
    }
  } else {
    if (!crystal) set_side_flags(context, face, 0);
    if (record.area_fraction < kNegligibleF) code |= CELL_CODE_IN_CONDUCTOR;
  }
}

// The record of the face of axis v of cell (i, j, k), if it needs one: a
// face that the conductor cuts, or one along whose side a conductor edge
// runs.
void face_step(const FaceContext& context, std::int64_t i, std::int64_t j, std::int64_t k, int v) {
  const std::int64_t cell[3] = {i, j, k};
  const Face face = gather_face(context, cell, v);
  std::uint32_t& code = context.buffers.cell_code(face.local[0], face.local[1], face.local[2], v);
  const std::uint16_t* classes = face.conductor_class;
  if (std::all_of(classes, classes + 9, [](std::uint16_t id) { return id == MEDIUM_PEC; })) {
    code |= CELL_CODE_IN_CONDUCTOR;
    return;
  }
  const bool mixed = std::any_of(classes, classes + 9, [&](std::uint16_t id) { return id != classes[0]; });
  SideEdge side_edge = find_side_edge(corner_edge_codes(context, face), v);
  if (!mixed && !side_edge.present) return;

  const bool crystal = touches_crystal(context.spec, face);
  if (!crystal) set_side_flags(context, face, 1);
  ConformalRecord record;
  record.conductor = face_conductor(context.spec, face);
  if (mixed) {
    measure_mixed_face(context, face, record);
    // A face mostly inside the conductor carries no side edge.
    if (record.area_fraction < 0.5f) side_edge.present = false;
  }
  record.wedge_angle = side_edge.present ? side_edge.angle : kPiF;
  record.singular_axis = side_edge.axis;
  record.edge_factor_1 = side_edge.factor_1;
  record.edge_factor_2 = side_edge.factor_2;
  store_record(context, face, record, crystal, code);
}

bool is_lossy_record(const SimulationSpec& spec, const ConformalRecord& record) {
  return record.surface_weight > 0.0f && has_uniform_kind(spec.media, record.conductor, MediumKind::LossyMetal);
}

}  // namespace

std::uint32_t conformal_record_code(std::uint64_t index) {
  // The index shares its word with the record flag and is read back through CELL_CODE_INDEX_MASK,
  // so one that is too large must not be stored.
  if (index >= kMaxConformalRecords) internal_error();
  return CELL_CODE_RECORD | static_cast<std::uint32_t>(index);
}

// Sizes the arrays for a subdomain and clears them, edge codes included, so it has to run before
// anything writes to them. A block of 10 x 10 x 10 cells gets 3000 cell codes (one per face axis),
// 12000 edge flags (three axes, four slots) and 1331 edge codes.
void ConformalBuffers::resize(std::int64_t cells_x, std::int64_t cells_y, std::int64_t cells_z) {
  nx = cells_x;
  ny = cells_y;
  nz = cells_z;
  has_records = false;
  records.clear();
  // Counted in double for the memory warnings, each of which is issued before its allocation.
  const double cells = static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz);
  const double nodes =
      static_cast<double>(nx + 1) * static_cast<double>(ny + 1) * static_cast<double>(nz + 1);
  const std::size_t cell_count = static_cast<std::size_t>(nx * ny * nz);
  warn_low_memory(cells, kCellCodesBytes);
  cell_codes.assign(cell_count * 3, 0u);
  warn_low_memory(cells, kEdgeFlagsBytes);
  edge_flags.assign(cell_count * 12, 0u);
  warn_low_memory(nodes, kEdgeCodeBytes);
  edge_codes.assign(static_cast<std::size_t>((nx + 1) * (ny + 1) * (nz + 1)), 0u);
}

void classify_conformal_media(const SimulationSpec& spec, std::uint16_t ids[9]) {
  const bool pec_conformal = spec.method_codes[CLASS_PEC] == METHOD_PEC_CONFORMAL;
  const bool surface_impedance = spec.method_codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE;
  for (int q = 0; q < 9; ++q) {
    std::uint16_t& id = ids[q];
    if (id == MEDIUM_PEC) {
      id = pec_conformal ? MEDIUM_PEC : MEDIUM_BACKGROUND;
    } else if (id >= MEDIUM_BACKGROUND) {
      id = MEDIUM_BACKGROUND;
    } else {
      id = surface_impedance && has_uniform_kind(spec.media, id, MediumKind::LossyMetal) ? MEDIUM_PEC
                                                                                    : MEDIUM_BACKGROUND;
    }
  }
}

void build_conformal_records(const SimulationSpec& spec, const Grid& grid, const StructureGrid& structure_grid,
                             const FillIntegratorSet& integrators, const std::int64_t& thread_count,
                             ConformalBuffers& buffers) {
  const auto& range = structure_grid.cell_range();
  const FaceContext context{spec,
                            grid,
                            structure_grid,
                            integrators,
                            buffers,
                            {range[0], range[2], range[4]},
                            {range[1] - range[0], range[3] - range[2], range[5] - range[4]}};
  const IndexBox box = painted_loop_box(structure_grid, false);
  for_each_in_loop_shape(box, static_cast<int>(thread_count), thread_count > 1,
                         [&](std::int64_t i, std::int64_t j, std::int64_t k) {
                           for (int v = 0; v < 3; ++v) face_step(context, i, j, k, v);
                         });

  const double courant_factor = conformal_courant_factor(spec);
  for (ConformalRecord& record : buffers.records) finish_conformal_record(record, spec, courant_factor);
  unify_shared_edges(buffers, box, range, true);
}

double conformal_courant_factor(const SimulationSpec& spec) {
  // Never below 1: a scaling of 0.5 gives 2, while 1.25 gives 0.8 and is raised to 1.
  return std::max(static_cast<double>(static_cast<float>(1.0 / spec.courant_scaling)), 1.0);
}

void finish_conformal_record(ConformalRecord& record, const SimulationSpec& spec, double courant_factor) {
  if (record.area_fraction < kSmallShare) record.area_fraction = 0.0f;
  limit_conformal_area(record, spec, courant_factor, 1.9, 0.01);
  // A closed face has closed sides, unless a surface impedance carries it.
  if (!is_lossy_record(spec, record) && !(record.area_fraction >= kNegligibleF)) record.edge_fraction.fill(0.0f);
}

// Derives a minimum open area from the largest ratio of side share to permittivity. With ratio 1,
// courant factor 1 and limit factor 1.9 the limit is about 0.526; a drop factor of 0.01 puts the
// drop bound near 0.0053. An area of 0.3 is then raised to 0.526, 0.004 becomes 0 and 0.7 is kept.
void limit_conformal_area(ConformalRecord& record, const SimulationSpec& spec, double courant_factor,
                          double limit_factor, double drop_factor) {
  const bool lossy = is_lossy_record(spec, record);
  // A closed face must stay closed; without this return it could be raised to the limit whenever
  // the drop bound is 0 or below its area.
  if (!lossy && record.area_fraction < kNegligibleF) return;
  float ratio = 0.0f;
  for (int s = 0; s < 4; ++s) {
    const float e = record.edge_fraction[s];
    float p = record.edge_permittivity[s];
    // A fully open side counts with a permittivity of at most 1, so its medium cannot lower the
    // ratio.
    if (e > kAlmostOne) p = std::min(p, 1.0f);
    const float r = e / p;
    // Skips 0 / 0.
    if (!std::isnan(r)) ratio = std::max(ratio, r);
  }
  // The courant factor enters squared: a factor of 2 cuts the limit to a quarter.
  const float scale = static_cast<float>(1.0 / courant_factor / courant_factor);
  const float limit = std::min(ratio * scale / static_cast<float>(limit_factor), 1.0f);
  const float drop = static_cast<float>(drop_factor) * limit;
  if (lossy) {
    // For a lossy metal the surface term adds to the open area, so the bounds apply to their sum.
    // With limit 0.5 and k = 0.1, an area of 0.3 is raised to 0.4.
    const float k = record.surface_weight * spec.media[record.conductor]->surface_constant;
    if (drop > record.area_fraction + k) {
      record.area_fraction = 0.0f;
      // Clearing the weight also makes is_lossy_record false, so finish_conformal_record goes on
      // to close the sides.
      record.surface_weight = 0.0f;
    } else if (limit - k > record.area_fraction) {
      record.area_fraction = limit - k;
    }
  } else if (drop > record.area_fraction) {
    record.area_fraction = 0.0f;
  } else if (limit > record.area_fraction) {
    record.area_fraction = limit;
  }
}

// Gives each edge one share across the records that border it, taking the largest or the smallest
// value. loop_box and cell_range are global; the codes and flags are indexed relative to
// cell_range.
void unify_shared_edges(ConformalBuffers& buffers, const std::array<std::int64_t, 6>& loop_box,
                        const std::array<std::int64_t, 6>& cell_range, bool use_maximum) {
  if (!buffers.has_records) return;
  for (std::int64_t i = loop_box[0]; i < loop_box[1]; ++i) {
    for (std::int64_t j = loop_box[2]; j < loop_box[3]; ++j) {
      for (std::int64_t k = loop_box[4]; k < loop_box[5]; ++k) {
        const std::int64_t local[3] = {i - cell_range[0], j - cell_range[2], k - cell_range[4]};
        for (int c = 0; c < 3; ++c) {
          const int a = (c + 1) % 3, b = (c + 2) % 3;
          ConformalRecord* sides[4] = {};
          int shared = 0;
          for (int s = 0; s < 4; ++s) {
            if (buffers.edge_flag(local[0], local[1], local[2], c, s) == 0) continue;
            // The face whose side s is this edge (see the slot table).
            std::int64_t owner[3] = {local[0], local[1], local[2]};
            int face = b;
            if (s == 1) {
              face = a;
              // Stepping down undoes the step up in set_side_flags, so the owner lies inside the
              // subdomain whenever the flag is set.
              --owner[b];
            } else if (s == 2) {
              --owner[a];
            } else if (s == 3) {
              face = a;
            }
            const std::uint32_t code = buffers.cell_code(owner[0], owner[1], owner[2], face);
            if ((code & CELL_CODE_RECORD) == 0) internal_error();
            // The pointer stays valid because no records are added here.
            sides[s] = &buffers.records[code & CELL_CODE_INDEX_MASK];
            ++shared;
          }
          // With a single record on the edge there is nothing to reconcile.
          if (shared < 2) continue;
          float value = use_maximum ? 0.0f : 1e20f;
          for (int s = 0; s < 4; ++s) {
            if (sides[s] == nullptr) continue;
            const float share = sides[s]->edge_fraction[s];
            // One practically closed side closes the edge for all, even when the maximum is
            // wanted: 0.0003 and 0.8 give 0, whereas 0.4 and 0.8 give 0.8, or 0.4 with the
            // minimum.
            if (share < kSmallShare) {
              value = 0.0f;
              break;
            }
            value = use_maximum ? std::max(value, share) : std::min(value, share);
          }
          for (int s = 0; s < 4; ++s) {
            if (sides[s] != nullptr) sides[s]->edge_fraction[s] = value;
          }
        }
      }
    }
  }
}

}  // namespace kalvorn
