#include "kalvorn/subpixel/cell_analysis.h"

#include <algorithm>
#include <cmath>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/subpixel/conformal.h"
#include "kalvorn/subpixel/driver.h"
#include "kalvorn/subpixel/simulation_points.h"
#include "kalvorn/subpixel/stencil_kernels.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {

const std::array<std::array<StencilOffset, 11>, 6> cell_stencil_table{{
    // Ex
    {{{1, 0, 0}, {0, 0, 0}, {2, 0, 0}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}, {1, -1, 1}, {1, 0, -1}, {1, 1, 0},
      {1, 0, 1}, {1, -1, 0}}},
    // Ey
    {{{0, 1, 0}, {0, 0, 0}, {0, 2, 0}, {-1, 1, -1}, {-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, 0}, {0, 1, 1},
      {1, 1, 0}, {0, 1, -1}}},
    // Ez
    {{{0, 0, 1}, {0, 0, 0}, {0, 0, 2}, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, {0, -1, 1}, {1, 0, 1},
      {0, 1, 1}, {-1, 0, 1}}},
    // Hx
    {{{0, 1, 1}, {-1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 2, 0}, {0, 2, 2}, {0, 0, 2}, {0, 1, 0}, {0, 2, 1},
      {0, 1, 2}, {0, 0, 1}}},
    // Hy
    {{{1, 0, 1}, {1, -1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 2}, {2, 0, 2}, {2, 0, 0}, {0, 0, 1}, {1, 0, 2},
      {2, 0, 1}, {1, 0, 0}}},
    // Hz
    {{{1, 1, 0}, {1, 1, -1}, {1, 1, 1}, {0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {1, 0, 0}, {2, 1, 0},
      {1, 2, 0}, {0, 1, 0}}},
}};

namespace {

constexpr float kAlmostOne = 1.0f - 0x1p-23f;  // 0.9999999
constexpr float kOpenSideLimit = 0x1p-11f;

bool is_conductor(std::uint16_t id) { return id == MEDIUM_PEC || id == MEDIUM_PMC; }

// v / max(|v|, 2^-23), or (1, 0, 0) when the length is at most 2^-23.
Vec3 unit_or_x(const Vec3& v) {
  const double length = norm(v);
  if (length <= kNegligible) return Vec3{1.0, 0.0, 0.0};
  return v / std::fmax(length, kNegligible);
}

// The stencil of one component of one cell.
struct Stencil {
  std::int32_t Z[11];
  std::uint16_t id[11];
  // Point coordinates as they are, and clamped and wrapped for queries.
  Vec3 position[11];
  Vec3 query[11];
};

class CellAnalyser {
 public:
  CellAnalyser(const SimulationSpec& spec, const FillIntegratorSet& integrators, const StructureGrid& grid,
               const std::array<std::vector<float>, 3>& lines, const std::array<std::vector<float>, 3>& centres,
               const ConformalBuffers& conformal, std::int64_t i, std::int64_t j, std::int64_t k)
      : spec_(spec), integrators_(integrators), grid_(grid), lines_(lines), centres_(centres), conformal_(conformal),
        cell_{i, j, k}, local_{i - grid.cell_range[0], j - grid.cell_range[2], k - grid.cell_range[4]} {}

  void analyse(int group, int c, ComponentAnalysis& out);

 private:
  Vec3 coordinate(const StencilOffset& offset) const;
  bool conformal_electric(int c, ComponentAnalysis& out) const;
  bool conformal_magnetic(int c, ComponentAnalysis& out) const;
  void heuristic(int c, std::uint16_t t, const Stencil& s, const StencilOffset& point0, ComponentAnalysis& out) const;
  void two_media(int c, const StencilOffset* offsets, Stencil& s, std::uint16_t t, ComponentAnalysis& out) const;
  void contour_edge(int c, const Stencil& s, ComponentAnalysis& out) const;
  const Geometry& geometry(std::int32_t structure) const {
    if (structure < 0) internal_error();
    return *spec_.structures[static_cast<std::size_t>(structure)]->geometry;
  }

  const SimulationSpec& spec_;
  const FillIntegratorSet& integrators_;
  const StructureGrid& grid_;
  const std::array<std::vector<float>, 3>& lines_;
  const std::array<std::vector<float>, 3>& centres_;
  const ConformalBuffers& conformal_;
  const std::int64_t cell_[3];
  const std::int64_t local_[3];
};

Vec3 CellAnalyser::coordinate(const StencilOffset& offset) const {
  Vec3 p;
  for (int a = 0; a < 3; ++a) {
    const int v = offset[a];
    // Even: node h + v/2; odd: centres[h + m] with v = 2m - 1.
    p[a] = (v % 2 == 0) ? lines_[a][static_cast<std::size_t>(cell_[a] + v / 2)]
                        : centres_[a][static_cast<std::size_t>(cell_[a] + (v + 1) / 2)];
  }
  return p;
}

// The conformal records of the faces whose side is the component's edge.
// Returns true when a face decided the component.
bool CellAnalyser::conformal_electric(int c, ComponentAnalysis& out) const {
  const int a = (c + 1) % 3, b = (c + 2) % 3;
  // Per slot: the face's axis and the step down (along b, along a, or none)
  // to the cell that owns it.
  const int face_axis[4] = {b, a, b, a};
  const int step_axis[4] = {-1, b, a, -1};
  const ConformalRecord* kept = nullptr;
  float best_angle = kPiF;
  bool decided = false;
  for (int slot = 0; slot < 4; ++slot) {
    if (conformal_.edge_flag(local_[0], local_[1], local_[2], c, slot) == 0) continue;
    std::int64_t owner[3] = {local_[0], local_[1], local_[2]};
    if (step_axis[slot] >= 0) --owner[step_axis[slot]];
    if (owner[0] < 0 || owner[1] < 0 || owner[2] < 0) internal_error();
    const ConformalRecord* record =
        conformal_.record(conformal_.cell_code(owner[0], owner[1], owner[2], face_axis[slot]));
    if (record == nullptr) internal_error();
    if (record->wedge_angle < best_angle && record->singular_axis != c) {
      best_angle = record->wedge_angle;
      kept = record;
    }
    const float fraction = record->edge_fraction[static_cast<std::size_t>(slot)];
    if (!decided && fraction <= kAlmostOne) {
      decided = true;
      if (fraction >= kOpenSideLimit) {
        out.medium_a = record->edge_medium[static_cast<std::size_t>(slot)];
        out.medium_b = MEDIUM_PEC;
        out.fill_fraction = 1.0f - fraction;
      } else {
        out.medium_a = MEDIUM_PEC;
        out.medium_b = MEDIUM_EMPTY;
        out.fill_fraction = 0.0f;
      }
    }
  }
  out.edge_factor = (kept != nullptr && kept->has_edge()) ? kept->edge_factor_1 : 0.0f;
  return decided;
}

// The record of the cell's own face normal to c. Returns true when the face
// has a code.
bool CellAnalyser::conformal_magnetic(int c, ComponentAnalysis& out) const {
  const std::uint32_t code = conformal_.cell_code(local_[0], local_[1], local_[2], c);
  if ((code & CELL_CODE_IN_CONDUCTOR) != 0) {
    // The permeability then becomes the conductor value.
    out.medium_a = MEDIUM_PMC;
    out.fill_fraction = 0.0f;
    return true;
  }
  const ConformalRecord* record = conformal_.record(code);
  if (record == nullptr) return false;
  out.medium_a = record->conductor;
  out.fill_fraction = record->area_fraction;
  out.surface_weight = record->surface_weight;
  out.edge_factor = record->has_edge() ? record->edge_factor_2 : 0.0f;
  return true;
}

void CellAnalyser::heuristic(int c, std::uint16_t t, const Stencil& s, const StencilOffset& point0,
                             ComponentAnalysis& out) const {
  const Vec3 raw = coordinate(point0);
  Vec3 p = raw;
  clamp_to_extrusion_bounds(spec_, p);
  wrap_periodic(spec_, p);
  int nearest = -1;
  double best = 1e20;
  for (int q = 0; q < 11; ++q) {
    if (s.Z[q] < 0) continue;
    const Geometry& g = geometry(s.Z[q]);
    double distance = 1.0;
    bool unique = true;
    normal_on_period(spec_, g, p, c != g.axis, distance, unique);
    if (std::fabs(distance) < best) {
      best = std::fabs(distance);
      nearest = q;
    }
  }
  if (nearest < 0) internal_error();
  const Geometry& g = geometry(s.Z[nearest]);
  double distance = 1.0;
  bool unique = true;
  const Vec3 nearest_normal = normal_on_period(spec_, g, p, c != g.axis, distance, unique);
  const Vec3 n = unit_or_x(mask_clipped_normal(spec_, nearest_normal, raw));
  int dominant = 0;
  for (int a = 1; a < 3; ++a) {
    if (std::fabs(n[a]) >= std::fabs(n[dominant])) dominant = a;
  }
  out.medium_a = t;
  if (is_conductor(t) && dominant == c) {
    out.medium_a = std::min(t, std::min(s.id[1], s.id[2]));
  }
}

void CellAnalyser::two_media(int c, const StencilOffset* offsets, Stencil& s, std::uint16_t t,
                             ComponentAnalysis& out) const {
  for (int q = 0; q < 11; ++q) {
    s.position[q] = coordinate(offsets[q]);
    s.query[q] = s.position[q];
    clamp_to_extrusion_bounds(spec_, s.query[q]);
    wrap_periodic(spec_, s.query[q]);
  }
  std::int32_t sa = s.Z[0], sb = -1;
  int reference = 0;
  for (int q = 0; q < 11; ++q) {
    if (s.id[q] == t) sa = std::max(sa, s.Z[q]);
    if (s.id[q] != t && s.id[q] != MEDIUM_EMPTY) sb = std::max(sb, s.Z[q]);
    if ((q == 0 || s.id[q] != MEDIUM_EMPTY) && s.Z[q] > s.Z[reference]) reference = q;
  }
  int sheet_axis = -1;
  for (const std::int32_t top : {sa, sb}) {
    if (top < 0) continue;
    const Geometry& g = geometry(top);
    if (g.is_2d && g.axis != c) sheet_axis = g.axis;
  }

  FillResult result;
  StencilSample samples[11];
  if (sheet_axis >= 0) {
    // Point 0 and its four neighbours within the sheet's plane, cyclic.
    const bool first = sheet_axis == (c + 1) % 3;
    const int points[5] = {0, 1, first ? 7 : 8, 2, first ? 9 : 10};
    std::int32_t z5[5];
    std::uint16_t id5[5];
    Vec3 position5[5], query5[5];
    sa = s.Z[0];
    sb = -1;
    reference = 0;
    std::uint16_t other = s.id[0];
    for (int n = 0; n < 5; ++n) {
      const int q = points[n];
      z5[n] = s.Z[q];
      id5[n] = s.id[q];
      position5[n] = s.position[q];
      query5[n] = s.query[q];
      if (s.id[q] == s.id[0]) {
        sa = std::max(sa, s.Z[q]);
      } else {
        sb = std::max(sb, s.Z[q]);
        other = s.id[q];
      }
      if (s.Z[q] > z5[reference]) reference = n;
    }
    if (other == s.id[0] || other == MEDIUM_EMPTY) {
      out.medium_b = MEDIUM_EMPTY;
      out.fill_fraction = 0.0f;
      return;
    }
    const std::int32_t top = sa < sb ? sb : sa;
    result = stencil_fill_fraction<5>(*integrators_.area, spec_, integrators_, z5, reference, id5, c, geometry(top),
                                      position5, query5, kNormalSpreadLimit, 0, false, samples);
  } else {
    const std::int32_t top = sa < sb ? sb : sa;
    result = stencil_fill_fraction<11>(*integrators_.volume, spec_, integrators_, s.Z, reference, s.id, c,
                                       geometry(top), s.position, s.query, kNormalSpreadLimit, 4, false, samples);
  }

  // fill_fraction is always the share of the side opposite t.
  const Vec3 n = unit_or_x(result.normal);
  const double sign = sa < sb ? 1.0 : -1.0;
  out.fill_fraction = static_cast<float>(sa < sb ? result.share : 1.0 - result.share);
  for (int a = 0; a < 3; ++a) out.normal[static_cast<std::size_t>(a)] = static_cast<float>(sign * n[a]);

  if (spec_.method_codes[CLASS_DIELECTRIC] == METHOD_CONTOUR_PATH_AVERAGING) contour_edge(c, s, out);
}

// The share of the second medium along the component's edge (points 0, 1, 2).
void CellAnalyser::contour_edge(int c, const Stencil& s, ComponentAnalysis& out) const {
  std::int32_t sa = s.Z[0], sb = -1;
  int reference = 0;
  std::uint16_t other = s.id[0];
  for (int q = 0; q < 3; ++q) {
    if (s.id[q] == s.id[0]) {
      sa = std::max(sa, s.Z[q]);
    } else {
      sb = std::max(sb, s.Z[q]);
      other = s.id[q];
    }
    if (s.Z[q] > s.Z[reference]) reference = q;
  }
  if (other == s.id[0] || other == MEDIUM_EMPTY) {
    out.edge_fraction = 0.0f;
    return;
  }
  const std::int32_t top = sa < sb ? sb : sa;
  StencilSample samples[3];
  const FillResult result =
      stencil_fill_fraction<3>(*integrators_.line, spec_, integrators_, s.Z, reference, s.id, c, geometry(top),
                               s.position, s.query, kNormalSpreadLimit, 0, false, samples);
  out.edge_fraction = static_cast<float>(sa < sb ? result.share : 1.0 - result.share);
}

void CellAnalyser::analyse(int group, int c, ComponentAnalysis& out) {
  const std::vector<std::shared_ptr<Medium>>& media = spec_.media;
  const auto& codes = spec_.method_codes;
  const StencilOffset* offsets = cell_stencil_table[static_cast<std::size_t>(3 * group + c)].data();
  const bool electric = group == 0;

  // 1. Stencil media.
  Stencil s;
  bool uniform = true;
  bool anisotropic = false;
  for (int q = 0; q < 11; ++q) {
    std::int64_t d[3];
    for (int a = 0; a < 3; ++a) {
      const int v = offsets[q][a];
      d[a] = 2 * local_[a] + v + (v % 2 == 0 ? 0 : 2);
    }
    s.Z[q] = grid_.at(d[0], d[1], d[2]);
    std::uint16_t id = component_medium(spec_, s.Z[q], c);
    if (electric && id == MEDIUM_PMC) id = MEDIUM_BACKGROUND;
    if (!electric && id != MEDIUM_PMC) id = MEDIUM_BACKGROUND;
    s.id[q] = id;
    uniform = uniform && s.Z[q] == s.Z[0];
    anisotropic = anisotropic || has_uniform_kind(media, id, MediumKind::FullyAnisotropic);
  }

  // 2. Conformal records.
  if (spec_.needs_edge_correction && !anisotropic && !conformal_.empty()) {
    if (electric ? conformal_electric(c, out) : conformal_magnetic(c, out)) return;
  }

  const bool surface_impedance = codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE;
  const bool pec_conformal = codes[CLASS_PEC] == METHOD_PEC_CONFORMAL;

  // 3. Uniform stencil.
  if (uniform) {
    out.medium_a = s.id[0];
    if (surface_impedance && has_uniform_kind(media, out.medium_a, MediumKind::LossyMetal)) out.medium_a = MEDIUM_PEC;
    out.medium_b = MEDIUM_EMPTY;
    out.fill_fraction = 0.0f;
    return;
  }

  // 4. Several structures.
  if (spec_.has_subpixel_identifier) unify_identified_media(spec_, 11, s.id, s.Z);
  bool has_pec = false, has_pmc = false, has_lossy = false;
  for (int q = 0; q < 11; ++q) {
    has_pec = has_pec || s.id[q] == MEDIUM_PEC;
    has_pmc = has_pmc || s.id[q] == MEDIUM_PMC;
    has_lossy = has_lossy || has_uniform_kind(media, s.id[q], MediumKind::LossyMetal);
  }
  // Conductors that the conformal records or the surface impedance describe
  // take no part in the averaging.
  if (!anisotropic && ((has_lossy && surface_impedance) || (has_pec && pec_conformal))) {
    for (std::uint16_t& id : s.id) {
      if ((pec_conformal && id == MEDIUM_PEC) || (surface_impedance && has_uniform_kind(media, id, MediumKind::LossyMetal))) {
        id = MEDIUM_EMPTY;
      }
    }
    if (s.id[0] == MEDIUM_EMPTY) {
      out.medium_a = MEDIUM_PEC;
      out.medium_b = MEDIUM_EMPTY;
      out.fill_fraction = 0.0f;
      return;
    }
    if (pec_conformal) has_pec = false;
  }

  std::uint16_t t = MEDIUM_EMPTY, other = MEDIUM_EMPTY;
  int count = 0;
  {
    std::uint16_t seen[3];
    for (int q = 0; q < 11 && count < 3; ++q) {
      const std::uint16_t id = s.id[q];
      if (id == MEDIUM_EMPTY) continue;
      bool known = false;
      for (int e = 0; e < count; ++e) known = known || seen[e] == id;
      if (!known) seen[count++] = id;
    }
    if (count > 0) t = seen[0];
    if (count > 1) other = seen[1];
  }
  out.medium_b = MEDIUM_EMPTY;
  out.fill_fraction = 0.0f;
  if (count < 2) {
    out.medium_a = t;
    return;
  }

  enum class Branch { kConductorStaircase, kAnisotropic, kPointZero, kHeuristic, kTwoMedia };
  Branch branch;
  const std::int32_t pec = codes[CLASS_PEC], pmc = codes[CLASS_PMC];
  if (anisotropic) {
    branch = (has_pec || (has_pmc && pmc == METHOD_STAIRCASING)) ? Branch::kConductorStaircase : Branch::kAnisotropic;
  } else if (has_pec) {
    if (pec == METHOD_STAIRCASING) {
      branch = Branch::kConductorStaircase;
    } else if (pec == METHOD_HEURISTIC_PEC_STAIRCASING) {
      if (has_pmc && pmc == METHOD_STAIRCASING) {
        branch = Branch::kConductorStaircase;
      } else {
        branch = count >= 3 ? Branch::kPointZero : Branch::kHeuristic;
      }
    } else {
      internal_error();
    }
  } else if (has_pmc) {
    if (pmc == METHOD_STAIRCASING) {
      branch = Branch::kConductorStaircase;
    } else if (pmc == METHOD_HEURISTIC_PEC_STAIRCASING) {
      branch = count >= 3 ? Branch::kPointZero : Branch::kHeuristic;
    } else {
      internal_error();
    }
  } else if ((codes[CLASS_DIELECTRIC] == 0 && codes[CLASS_METAL] == 0 && codes[CLASS_LOSSY_METAL] == 0) ||
             count >= 3) {
    branch = Branch::kPointZero;
  } else {
    if (!electric) internal_error();
    branch = Branch::kTwoMedia;
  }

  switch (branch) {
    case Branch::kPointZero:
      out.medium_a = s.id[0];
      break;
    case Branch::kConductorStaircase: {
      out.medium_a = is_conductor(t) ? other : t;
      for (int q = 7; q <= 10; ++q) {
        if (is_conductor(s.id[q])) out.medium_a = electric ? MEDIUM_PEC : MEDIUM_PMC;
      }
      break;
    }
    case Branch::kAnisotropic: {
      const bool end_anisotropic = has_uniform_kind(media, s.id[1], MediumKind::FullyAnisotropic) ||
                                   has_uniform_kind(media, s.id[2], MediumKind::FullyAnisotropic);
      if (end_anisotropic) {
        out.medium_a = s.id[1];
        out.medium_b = s.id[2];
        out.fill_fraction = 0.5f;
      } else {
        out.medium_a = has_uniform_kind(media, s.id[0], MediumKind::FullyAnisotropic) ? s.id[1] : s.id[0];
      }
      break;
    }
    case Branch::kHeuristic:
      heuristic(c, t, s, offsets[0], out);
      break;
    case Branch::kTwoMedia:
      out.medium_a = t;
      out.medium_b = other;
      two_media(c, offsets, s, t, out);
      break;
  }
}

}  // namespace

namespace {

// The structure number that every stencil point of the cell reads, or -2
// when they differ. The stencils of all six components lie in the 4 x 4 x 4
// block of doubled indexes 2 l .. 2 l + 3 (l the cell's local index).
std::int32_t neighbourhood_structure(const StructureGrid& grid, std::int64_t lx, std::int64_t ly, std::int64_t lz) {
  const std::int32_t first = grid.at(2 * lx, 2 * ly, 2 * lz);
  for (std::int64_t dx = 2 * lx; dx < 2 * lx + 4; ++dx)
    for (std::int64_t dy = 2 * ly; dy < 2 * ly + 4; ++dy) {
      const std::int32_t* row = grid.cells.data() + grid.index(dx, dy, 2 * lz);
      if (row[0] != first || row[1] != first || row[2] != first || row[3] != first) return -2;
    }
  return first;
}

}  // namespace

CellAnalysis analyse_cell(const SimulationSpec& spec, const FillIntegratorSet& integrators,
                          const StructureGrid& structure_grid, const std::array<std::vector<float>, 3>& lines,
                          const std::array<std::vector<float>, 3>& centres, const ConformalBuffers& conformal,
                          std::int64_t i, std::int64_t j, std::int64_t k) {
  CellAnalysis analysis;
  analysis.reset();
  // Every stencil reads one structure and no conformal record can decide a
  // component: each component is that structure's medium alone, as the
  // uniform-stencil rule of CellAnalyser::analyse gives it.
  if (!spec.needs_edge_correction || conformal.empty()) {
    const std::int32_t z = neighbourhood_structure(structure_grid, i - structure_grid.cell_range[0],
                                                   j - structure_grid.cell_range[2], k - structure_grid.cell_range[4]);
    if (z != -2) {
      const bool surface_impedance = spec.method_codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE;
      auto single = [&](int c, bool electric, ComponentAnalysis& out) {
        std::uint16_t id = component_medium(spec, z, c);
        if (electric && id == MEDIUM_PMC) id = MEDIUM_BACKGROUND;
        if (!electric && id != MEDIUM_PMC) id = MEDIUM_BACKGROUND;
        out.medium_a = id;
        if (surface_impedance && has_uniform_kind(spec.media, id, MediumKind::LossyMetal)) out.medium_a = MEDIUM_PEC;
        out.medium_b = MEDIUM_EMPTY;
        out.fill_fraction = 0.0f;
      };
      for (int c = 0; c < 3; ++c) single(c, true, analysis.electric(c));
      if (spec.has_pmc || spec.needs_edge_correction) {
        for (int c = 0; c < 3; ++c) single(c, false, analysis.magnetic(c));
      }
      return analysis;
    }
  }
  CellAnalyser analyser(spec, integrators, structure_grid, lines, centres, conformal, i, j, k);
  for (int c = 0; c < 3; ++c) analyser.analyse(0, c, analysis.electric(c));
  if (spec.has_pmc || spec.needs_edge_correction) {
    for (int c = 0; c < 3; ++c) analyser.analyse(1, c, analysis.magnetic(c));
  }
  return analysis;
}

void unify_identified_media(const SimulationSpec& spec, int n, std::uint16_t* ids, const std::int32_t* structures) {
  if (n < 2) return;
  bool all_equal = true;
  for (int q = 1; q < n; ++q) all_equal = all_equal && ids[q] == ids[0];
  if (all_equal) return;
  struct Entry {
    std::int64_t identifier;
    std::uint16_t id;
    std::int32_t structure;
  };
  Entry entries[16];
  int count = 0;
  auto identifier_of = [&](std::uint16_t id) -> std::int64_t {
    return is_medium_id(id) ? spec.media[id]->subpixel_identifier : 0;
  };
  for (int q = 0; q < n; ++q) {
    const std::int64_t identifier = identifier_of(ids[q]);
    if (identifier == 0) continue;
    int e = 0;
    while (e < count && entries[e].identifier != identifier) ++e;
    if (e == count) {
      if (count == 16) internal_error();
      entries[count++] = {identifier, ids[q], structures[q]};
    } else if (structures[q] > entries[e].structure) {
      entries[e].id = ids[q];
      entries[e].structure = structures[q];
    }
  }
  for (int q = 0; q < n; ++q) {
    const std::int64_t identifier = identifier_of(ids[q]);
    if (identifier == 0) continue;
    for (int e = 0; e < count; ++e) {
      if (entries[e].identifier == identifier) ids[q] = entries[e].id;
    }
  }
}

int select_averaging_method(const std::vector<std::shared_ptr<Medium>>& media,
                            const std::array<std::int32_t, 5>& method_codes, float frequency, bool normal_flag,
                            int c, int i, int j, int k, std::uint16_t medium_a, std::uint16_t medium_b) {
  if (medium_a == MEDIUM_PEC) return 0;
  if (medium_b == MEDIUM_PEC) return 5;
  const std::uint16_t pair[2] = {medium_a, medium_b};
  for (const std::uint16_t id : pair) {
    if (!has_uniform_kind(media, id, MediumKind::Custom)) continue;
    if (!media[id]->subpixel[static_cast<std::size_t>(c)]) return 0;
    break;
  }
  // A volumetric method without staircase_normal_component, or with it for a
  // component mostly tangential to the interface.
  auto volumetric = [normal_flag](std::int32_t code) {
    if (code == METHOD_VOLUMETRIC_AVERAGING) return 1;
    if (code == METHOD_VOLUMETRIC_AVERAGING_STAIRCASE_NORMAL) return normal_flag ? 0 : 1;
    return 0;
  };
  for (const std::uint16_t id : pair) {
    if (!has_uniform_kind(media, id, MediumKind::LossyMetal)) continue;
    if (method_codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE) internal_error();
    return volumetric(method_codes[CLASS_LOSSY_METAL]);
  }
  bool poles[2] = {false, false};
  for (int n = 0; n < 2; ++n) {
    const std::uint16_t id = pair[n];
    if (!is_medium_id(id)) continue;
    const Medium& medium = *media[id];
    const int cell = medium.cell_index(i, j, k);
    if (medium.eps_inf[static_cast<std::size_t>(3 * cell + c)] < kAlmostOne) return 0;
    poles[n] = !medium.poles[static_cast<std::size_t>(c)].empty();
  }
  for (int n = 0; n < 2; ++n) {
    if (!poles[n]) continue;
    if (media[pair[n]]->permittivity(frequency, c, i, j, k).real() < kAlmostOne) {
      return volumetric(method_codes[CLASS_METAL]);
    }
  }
  const std::int32_t dielectric = method_codes[CLASS_DIELECTRIC];
  if (dielectric == METHOD_STAIRCASING) return 0;
  if (dielectric == METHOD_CONTOUR_PATH_AVERAGING) return 4;
  return 3;
}

}  // namespace kalvorn
