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

// Within each group the y and z rows are the x row with its axes turned cyclically, and the point
// order is part of the contract. contour_edge integrates over points 0 to 2, two_media picks
// in-plane neighbours from 7 to 10 by number, and the conductor staircase tests 7 to 10, so
// reordering a row changes results without any error.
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

// About 0.000488. A cut side with a smaller open fraction than this is treated as entirely PEC.
constexpr float kOpenSideLimit = 0x1p-11f;

// Covers the two reserved conductor ids only. Lossy metals are ordinary media here and are found
// through has_uniform_kind.
bool is_conductor(std::uint16_t id) { return id == MEDIUM_PEC || id == MEDIUM_PMC; }

// v / max(|v|, 2^-23), or (1, 0, 0) when the length is at most 2^-23.
Vec3 unit_or_x(const Vec3& v) {
  const double length = norm(v);
  if (length <= kNegligible) return Vec3{1.0, 0.0, 0.0};
  return v / std::fmax(length, kNegligible);
}

// Along one axis, the grid index and parity (0 node, 1 centre) of stencil
// offset v from grid index h: an even v = 2s is node h + s, an odd
// v = 2m - 1 is centres[h + m].
struct AxisPoint {
  std::int64_t index;
  int parity;
};
AxisPoint axis_point(std::int64_t h, int v) {
  return v % 2 == 0 ? AxisPoint{h + v / 2, 0} : AxisPoint{h + (v + 1) / 2, 1};
}

// The medium a field component sees at a point of `structure`: the electric
// components take a PMC for the background, the magnetic ones see a PMC and
// nothing else.
std::uint16_t field_medium(const SimulationSpec& spec, std::int32_t structure, int c, bool electric) {
  const std::uint16_t id = component_medium(spec, structure, c);
  if (electric && id == MEDIUM_PMC) return MEDIUM_BACKGROUND;
  if (!electric && id != MEDIUM_PMC) return MEDIUM_BACKGROUND;
  return id;
}

void set_one_medium(std::uint16_t id, ComponentAnalysis& out) {
  out.medium_a = id;
  out.medium_b = MEDIUM_EMPTY;
  out.fill_fraction = 0.0f;
}

// A component with one medium all round; a lossy metal under the surface
// impedance is the conductor there.
void set_uniform_medium(const SimulationSpec& spec, std::uint16_t id, ComponentAnalysis& out) {
  const bool surface_impedance = spec.method_codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE;
  set_one_medium(surface_impedance && has_uniform_kind(spec.media, id, MediumKind::LossyMetal) ? MEDIUM_PEC : id,
                 out);
}

// The media of one component's stencil.
struct Stencil {
  std::int32_t Z[11];
  std::uint16_t id[11];
  bool uniform = true;       // every point reads the same structure
  bool anisotropic = false;  // a crystal on some point
};

// Where the stencil's points lie, as they are and clamped and wrapped for
// queries; only the two-media branch needs them.
struct StencilPlaces {
  // Point coordinates as they are, and clamped and wrapped for queries.
  Vec3 position[11];
  // Both coordinate arrays stay unset until two_media fills them; contour_edge may therefore only
  // run after that.
  Vec3 query[11];
};

// Which conductors the stencil holds.
struct StencilConductors {
  bool pec = false;
  bool pmc = false;
  bool lossy = false;
};

// The first two distinct media of the stencil in point order (MEDIUM_EMPTY
// for none) and how many there are, counted up to 3.
struct StencilMedia {
  std::uint16_t first = MEDIUM_EMPTY;
  std::uint16_t second = MEDIUM_EMPTY;
  int count = 0;
};

StencilMedia distinct_media(const Stencil& s) {
  std::uint16_t seen[3];
  int count = 0;
  for (int q = 0; q < 11 && count < 3; ++q) {
    const std::uint16_t id = s.id[q];
    if (id == MEDIUM_EMPTY) continue;
    bool known = false;
    for (int e = 0; e < count; ++e) known = known || seen[e] == id;
    if (!known) seen[count++] = id;
  }
  StencilMedia media;
  media.count = count;
  if (count > 0) media.first = seen[0];
  if (count > 1) media.second = seen[1];
  return media;
}

// Over some stencil points (the list starting with point 0), measured
// against a key medium: sa the highest structure among point 0 and the
// points of the key, sb the highest among the points of another medium (-1
// for none), `other` the last such medium and `reference` the list position
// of the highest structure. With `skip_empty`, points without a medium count
// for neither sb nor the reference.
struct TopStructures {
  std::int32_t sa = -1;
  std::int32_t sb = -1;
  int reference = 0;
  std::uint16_t other = MEDIUM_EMPTY;

  // The structure whose geometry the kernel starts from.
  std::int32_t top() const { return sa < sb ? sb : sa; }
  // The kernel's share turned into that of the side opposite the key.
  double share_opposite_key(double share) const { return sa < sb ? share : 1.0 - share; }
};

template <int N>
TopStructures scan_tops(const Stencil& s, const int (&points)[N], std::uint16_t key, bool skip_empty) {
  TopStructures tops;
  tops.sa = s.Z[points[0]];
  tops.other = s.id[points[0]];
  for (int n = 0; n < N; ++n) {
    const int q = points[n];
    const bool skipped = skip_empty && s.id[q] == MEDIUM_EMPTY;
    if (s.id[q] == key) {
      tops.sa = std::max(tops.sa, s.Z[q]);
    } else if (!skipped) {
      tops.sb = std::max(tops.sb, s.Z[q]);
      tops.other = s.id[q];
    }
    if (!skipped && s.Z[q] > s.Z[points[tops.reference]]) tops.reference = n;
  }
  return tops;
}

constexpr int kAllPoints[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Point 0 and the ends of the component's edge.
constexpr int kEdgePoints[3] = {0, 1, 2};

// How a stencil with two or more media is resolved.
enum class Branch { kConductorStaircase, kAnisotropic, kPointZero, kHeuristic, kTwoMedia };

Branch choose_branch(const std::array<std::int32_t, 5>& codes, bool electric, bool anisotropic,
                     const StencilConductors& conductors, int media_count) {
  const std::int32_t pec = codes[CLASS_PEC], pmc = codes[CLASS_PMC];
  const bool pmc_staircase = conductors.pmc && pmc == METHOD_STAIRCASING;
  if (anisotropic) return (conductors.pec || pmc_staircase) ? Branch::kConductorStaircase : Branch::kAnisotropic;
  const Branch heuristic = media_count >= 3 ? Branch::kPointZero : Branch::kHeuristic;
  if (conductors.pec) {
    if (pec == METHOD_STAIRCASING) return Branch::kConductorStaircase;
    if (pec != METHOD_HEURISTIC_PEC_STAIRCASING) internal_error();
    return pmc_staircase ? Branch::kConductorStaircase : heuristic;
  }
  if (conductors.pmc) {
    if (pmc == METHOD_STAIRCASING) return Branch::kConductorStaircase;
    if (pmc != METHOD_HEURISTIC_PEC_STAIRCASING) internal_error();
    return heuristic;
  }
  if ((codes[CLASS_DIELECTRIC] == 0 && codes[CLASS_METAL] == 0 && codes[CLASS_LOSSY_METAL] == 0) ||
      media_count >= 3) {
    return Branch::kPointZero;
  }
  if (!electric) internal_error();
  return Branch::kTwoMedia;
}

class CellAnalyser {
 public:
  CellAnalyser(const SimulationSpec& spec, const FillIntegratorSet& integrators, const StructureGrid& grid,
               const std::array<std::vector<float>, 3>& lines, const std::array<std::vector<float>, 3>& centres,
               const ConformalBuffers& conformal, std::int64_t i, std::int64_t j, std::int64_t k)
      : spec_(spec), integrators_(integrators), grid_(grid), lines_(lines), centres_(centres), conformal_(conformal),
        cell_{i, j, k}, local_{i - grid.cell_range()[0], j - grid.cell_range()[2], k - grid.cell_range()[4]} {}

  void analyse(int group, int c, ComponentAnalysis& out) const;

 private:
  Stencil gather(const StencilOffset* offsets, int c, bool electric) const;
  StencilPlaces locate(const StencilOffset* offsets) const;
  Vec3 coordinate(const StencilOffset& offset) const;
  bool conformal_decides(bool electric, int c, const Stencil& s, ComponentAnalysis& out) const;
  bool conformal_electric(int c, ComponentAnalysis& out) const;
  bool conformal_magnetic(int c, ComponentAnalysis& out) const;
  StencilConductors find_conductors(const Stencil& s) const;
  bool drop_described_conductors(Stencil& s, StencilConductors& conductors) const;
  void run_branch(Branch branch, bool electric, int c, const StencilOffset* offsets, const Stencil& s,
                  const StencilMedia& media, ComponentAnalysis& out) const;
  void heuristic(int c, std::uint16_t t, const Stencil& s, const StencilOffset& point0, ComponentAnalysis& out) const;
  void two_media(int c, const StencilOffset* offsets, const Stencil& s, std::uint16_t t, ComponentAnalysis& out) const;
  void contour_edge(int c, const Stencil& s, const StencilPlaces& places, ComponentAnalysis& out) const;
  template <int N>
  FillResult fill_over(const FillIntegrator& integrator, const Stencil& s, const StencilPlaces& places,
                       const int (&points)[N], const TopStructures& tops, int c, unsigned untested_tail) const;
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
  // Global indexes, used for the coordinate arrays. local_ is the same cell counted from the lower
  // bounds in grid.cell_range, and is used for the structure grid and the conformal buffers.
  // Mixing the two reads another cell's data.
  const std::int64_t cell_[3];
  const std::int64_t local_[3];
};

Stencil CellAnalyser::gather(const StencilOffset* offsets, int c, bool electric) const {
  Stencil s;
  for (int q = 0; q < 11; ++q) {
    std::int64_t d[3];
    for (int a = 0; a < 3; ++a) {
      const AxisPoint point = axis_point(local_[a], offsets[q][a]);
      d[a] = doubled_index(point.index, point.parity);
    }
    s.Z[q] = grid_.at(d[0], d[1], d[2]);
    s.id[q] = field_medium(spec_, s.Z[q], c, electric);
    s.uniform = s.uniform && s.Z[q] == s.Z[0];
    s.anisotropic = s.anisotropic || has_uniform_kind(spec_.media, s.id[q], MediumKind::FullyAnisotropic);
  }
  return s;
}

Vec3 CellAnalyser::coordinate(const StencilOffset& offset) const {
  Vec3 p;
  for (int a = 0; a < 3; ++a) {
    const AxisPoint point = axis_point(cell_[a], offset[a]);
    const std::size_t index = static_cast<std::size_t>(point.index);
    p[a] = point.parity == 0 ? lines_[a][index] : centres_[a][index];
  }
  return p;
}

StencilPlaces CellAnalyser::locate(const StencilOffset* offsets) const {
  StencilPlaces places;
  for (int q = 0; q < 11; ++q) {
    places.position[q] = coordinate(offsets[q]);
    places.query[q] = places.position[q];
    clamp_to_extrusion_bounds(spec_, places.query[q]);
    wrap_periodic(spec_, places.query[q]);
  }
  return places;
}

// A conformal record decides the component unless a crystal is on the
// stencil, whose tensor path takes no conductor as a second medium.
bool CellAnalyser::conformal_decides(bool electric, int c, const Stencil& s, ComponentAnalysis& out) const {
  if (!spec_.needs_edge_correction || s.anisotropic || conformal_.empty()) return false;
  return electric ? conformal_electric(c, out) : conformal_magnetic(c, out);
}

// The conformal records of the faces whose side is the component's edge.
// Returns true when a face decided the component.
bool CellAnalyser::conformal_electric(int c, ComponentAnalysis& out) const {
  // a and b follow c cyclically. For c = 0 they are y and z, so the four slots visit faces normal
  // to z, y, z, y, with owners at no step, one down z, one down y and no step.
  const int a = (c + 1) % 3, b = (c + 2) % 3;
  // Per slot: the face's axis and the step down (along b, along a, or none)
  // to the cell that owns it.
  const int face_axis[4] = {b, a, b, a};
  const int step_axis[4] = {-1, b, a, -1};
  // Two independent searches share the loop: the sharpest wedge supplies the edge factor, while
  // the first cut side supplies the media. That is why the loop runs on after the component is
  // decided.
  const ConformalRecord* kept = nullptr;
  float best_angle = kPiF;
  bool decided = false;
  for (int slot = 0; slot < 4; ++slot) {
    // A zero flag means this slot has nothing to read. A set flag promises that the owning face
    // has a record, and the checks below enforce this.
    if (conformal_.edge_flag(local_[0], local_[1], local_[2], c, slot) == 0) continue;
    std::int64_t owner[3] = {local_[0], local_[1], local_[2]};
    if (step_axis[slot] >= 0) --owner[step_axis[slot]];
    // Stepping down from the first local cell gives -1, which lies outside the buffers, so a flag
    // set there is an internal error.
    if (owner[0] < 0 || owner[1] < 0 || owner[2] < 0) internal_error();
    const ConformalRecord* record =
        conformal_.record(conformal_.cell_code(owner[0], owner[1], owner[2], face_axis[slot]));
    if (record == nullptr) internal_error();
    // Only wedges below pi can win, and on equal angles the earlier slot stays. A record whose
    // singular axis is c itself is left out.
    if (record->wedge_angle < best_angle && record->singular_axis != c) {
      best_angle = record->wedge_angle;
      kept = record;
    }
    const float fraction = record->edge_fraction[static_cast<std::size_t>(slot)];
    // Uncut sides are passed over. An open fraction of 0.75 gives the side's medium as medium_a,
    // PEC as medium_b and a fill of 0.25; a fraction under kOpenSideLimit gives plain PEC.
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
  // Written even when no side decided the component. analyse then carries on with the ordinary
  // stencil, and the factor stays in the result beside whatever media that finds.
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
  // No record leaves the output untouched, and analyse goes on to the stencil.
  const ConformalRecord* record = conformal_.record(code);
  if (record == nullptr) return false;
  out.medium_a = record->conductor;
  out.fill_fraction = record->area_fraction;
  out.surface_weight = record->surface_weight;
  out.edge_factor = record->has_edge() ? record->edge_factor_2 : 0.0f;
  return true;
}

StencilConductors CellAnalyser::find_conductors(const Stencil& s) const {
  StencilConductors found;
  for (int q = 0; q < 11; ++q) {
    found.pec = found.pec || s.id[q] == MEDIUM_PEC;
    found.pmc = found.pmc || s.id[q] == MEDIUM_PMC;
    found.lossy = found.lossy || has_uniform_kind(spec_.media, s.id[q], MediumKind::LossyMetal);
  }
  return found;
}

// Conductors that the conformal records or the surface impedance describe
// take no part in the averaging: their points lose their medium. Returns
// true when point 0 is such a conductor, which then decides the component.
bool CellAnalyser::drop_described_conductors(Stencil& s, StencilConductors& conductors) const {
  const bool surface_impedance = spec_.method_codes[CLASS_LOSSY_METAL] == METHOD_SURFACE_IMPEDANCE;
  const bool pec_conformal = spec_.method_codes[CLASS_PEC] == METHOD_PEC_CONFORMAL;
  if (s.anisotropic || !((conductors.lossy && surface_impedance) || (conductors.pec && pec_conformal))) return false;
  for (std::uint16_t& id : s.id) {
    if ((pec_conformal && id == MEDIUM_PEC) ||
        (surface_impedance && has_uniform_kind(spec_.media, id, MediumKind::LossyMetal))) {
      id = MEDIUM_EMPTY;
    }
  }
  if (s.id[0] == MEDIUM_EMPTY) return true;
  if (pec_conformal) conductors.pec = false;
  return false;
}

void CellAnalyser::run_branch(Branch branch, bool electric, int c, const StencilOffset* offsets, const Stencil& s,
                              const StencilMedia& media, ComponentAnalysis& out) const {
  switch (branch) {
    case Branch::kPointZero:
      out.medium_a = s.id[0];
      break;
    case Branch::kConductorStaircase: {
      out.medium_a = is_conductor(media.first) ? media.second : media.first;
      for (int q = 7; q <= 10; ++q) {
        if (is_conductor(s.id[q])) out.medium_a = electric ? MEDIUM_PEC : MEDIUM_PMC;
      }
      break;
    }
    case Branch::kAnisotropic: {
      auto crystal = [&](std::uint16_t id) { return has_uniform_kind(spec_.media, id, MediumKind::FullyAnisotropic); };
      if (crystal(s.id[1]) || crystal(s.id[2])) {
        out.medium_a = s.id[1];
        out.medium_b = s.id[2];
        out.fill_fraction = 0.5f;
      } else {
        out.medium_a = crystal(s.id[0]) ? s.id[1] : s.id[0];
      }
      break;
    }
    case Branch::kHeuristic:
      heuristic(c, media.first, s, offsets[0], out);
      break;
    case Branch::kTwoMedia:
      out.medium_a = media.first;
      out.medium_b = media.second;
      two_media(c, offsets, s, media.first, out);
      break;
  }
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
    normal_on_period(spec_, g, p, c != g.axis(), distance, unique);
    if (std::fabs(distance) < best) {
      best = std::fabs(distance);
      nearest = q;
    }
  }
  if (nearest < 0) internal_error();
  const Geometry& g = geometry(s.Z[nearest]);
  double distance = 1.0;
  bool unique = true;
  const Vec3 nearest_normal = normal_on_period(spec_, g, p, c != g.axis(), distance, unique);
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

template <int N>
FillResult CellAnalyser::fill_over(const FillIntegrator& integrator, const Stencil& s, const StencilPlaces& places,
                                   const int (&points)[N], const TopStructures& tops, int c,
                                   unsigned untested_tail) const {
  std::int32_t structures[N];
  std::uint16_t ids[N];
  Vec3 positions[N], queries[N];
  for (int n = 0; n < N; ++n) {
    const int q = points[n];
    structures[n] = s.Z[q];
    ids[n] = s.id[q];
    positions[n] = places.position[q];
    queries[n] = places.query[q];
  }
  StencilSample samples[N];
  return stencil_fill_fraction<N>(integrator, spec_, integrators_, structures, tops.reference, ids, c,
                                  geometry(tops.top()), positions, queries, kNormalSpreadLimit, untested_tail, false,
                                  samples);
}

void CellAnalyser::two_media(int c, const StencilOffset* offsets, const Stencil& s, std::uint16_t t,
                             ComponentAnalysis& out) const {
  const StencilPlaces places = locate(offsets);
  TopStructures tops = scan_tops(s, kAllPoints, t, true);
  int sheet_axis = -1;
  for (const std::int32_t top : {tops.sa, tops.sb}) {
    if (top < 0) continue;
    const Geometry& g = geometry(top);
    if (g.is_2d() && g.axis() != c) sheet_axis = g.axis();
  }

  FillResult result;
  if (sheet_axis >= 0) {
    // Point 0 and its four neighbours within the sheet's plane, cyclic.
    const bool first = sheet_axis == (c + 1) % 3;
    const int points[5] = {0, 1, first ? 7 : 8, 2, first ? 9 : 10};
    tops = scan_tops(s, points, s.id[0], false);
    if (tops.other == s.id[0] || tops.other == MEDIUM_EMPTY) {
      out.medium_b = MEDIUM_EMPTY;
      out.fill_fraction = 0.0f;
      return;
    }
    result = fill_over(*integrators_.area, s, places, points, tops, c, 0);
  } else {
    result = fill_over(*integrators_.volume, s, places, kAllPoints, tops, c, 4);
  }

  // fill_fraction is always the share of the side opposite t.
  const Vec3 n = unit_or_x(result.normal);
  const double sign = tops.sa < tops.sb ? 1.0 : -1.0;
  out.fill_fraction = static_cast<float>(tops.share_opposite_key(result.share));
  for (int a = 0; a < 3; ++a) out.normal[static_cast<std::size_t>(a)] = static_cast<float>(sign * n[a]);

  if (spec_.method_codes[CLASS_DIELECTRIC] == METHOD_CONTOUR_PATH_AVERAGING) contour_edge(c, s, places, out);
}

// The share of the second medium along the component's edge (points 0, 1, 2).
void CellAnalyser::contour_edge(int c, const Stencil& s, const StencilPlaces& places, ComponentAnalysis& out) const {
  const TopStructures tops = scan_tops(s, kEdgePoints, s.id[0], false);
  if (tops.other == s.id[0] || tops.other == MEDIUM_EMPTY) {
    out.edge_fraction = 0.0f;
    return;
  }
  const FillResult result = fill_over(*integrators_.line, s, places, kEdgePoints, tops, c, 0);
  out.edge_fraction = static_cast<float>(tops.share_opposite_key(result.share));
}

// Component c of group 0 (electric) or 1 (magnetic): gather the stencil's
// media, let a conformal record decide, then one medium, a conductor at
// point 0, or the branch that resolves two or more media.
void CellAnalyser::analyse(int group, int c, ComponentAnalysis& out) const {
  const StencilOffset* offsets = cell_stencil_table[static_cast<std::size_t>(3 * group + c)].data();
  const bool electric = group == 0;
  Stencil s = gather(offsets, c, electric);
  if (conformal_decides(electric, c, s, out)) return;
  if (s.uniform) {
    set_uniform_medium(spec_, s.id[0], out);
    return;
  }
  if (spec_.has_subpixel_identifier) unify_identified_media(spec_, 11, s.id, s.Z);
  StencilConductors conductors = find_conductors(s);
  if (drop_described_conductors(s, conductors)) {
    set_one_medium(MEDIUM_PEC, out);
    return;
  }
  const StencilMedia media = distinct_media(s);
  set_one_medium(media.first, out);
  if (media.count < 2) return;
  run_branch(choose_branch(spec_.method_codes, electric, s.anisotropic, conductors, media.count), electric, c,
             offsets, s, media, out);
}

// The structure number that every stencil point of the cell reads, or -2
// when they differ. The stencils of all six components lie in the 4 x 4 x 4
// block of doubled indexes 2 l .. 2 l + 3 (l the cell's local index).
std::int32_t neighbourhood_structure(const StructureGrid& grid, std::int64_t lx, std::int64_t ly, std::int64_t lz) {
  const std::int64_t x0 = doubled_index(lx, 0), y0 = doubled_index(ly, 0), z0 = doubled_index(lz, 0);
  const std::int32_t first = grid.at(x0, y0, z0);
  for (std::int64_t dx = x0; dx < x0 + 4; ++dx)
    for (std::int64_t dy = y0; dy < y0 + 4; ++dy) {
      const std::int32_t* row = grid.cells().data() + grid.index(dx, dy, z0);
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
    const std::int32_t z = neighbourhood_structure(structure_grid, i - structure_grid.cell_range()[0],
                                                   j - structure_grid.cell_range()[2], k - structure_grid.cell_range()[4]);
    if (z != -2) {
      auto single = [&](int c, bool electric, ComponentAnalysis& out) {
        set_uniform_medium(spec, field_medium(spec, z, c, electric), out);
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
  // Room for 16 different identifiers; one more is an internal error. The number of points itself
  // is not limited.
  Entry entries[16];
  int count = 0;
  auto identifier_of = [&](std::uint16_t id) -> std::int64_t {
    return is_medium_id(id) ? spec.media[id]->subpixel_identifier : 0;
  };
  // The winner of a group is known only after all points are seen, hence the second pass for
  // rewriting. Medium 2 in structure 1 and medium 5 in structure 4 with the same identifier both
  // become 5. The structure indexes are left as they are.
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

int select_averaging_method(const std::vector<std::shared_ptr<const Medium>>& media,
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
