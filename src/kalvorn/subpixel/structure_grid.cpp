#include "kalvorn/subpixel/structure_grid.h"

#include <algorithm>
#include <limits>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/internal_error.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/guard.h"
#include "kalvorn/subpixel/low_memory.h"
#include "kalvorn/subpixel/simulation_points.h"

namespace kalvorn {
namespace {

// Blocks of at most this many (h, m) pairs are tested point by point.
constexpr std::int64_t kPointBlockPairs = 4;

// Whether some extrusion bound applies, so that painting moves points.
bool clipping_applies(const SimulationSpec& spec) {
  for (bool applied : spec.extrusion_bounds.apply) {
    if (applied) return true;
  }
  return false;
}

// The two frame passes are complementary: between them they admit each structure exactly once. A
// pass code other than these two admits everything.
bool admitted(const Structure& structure, int pass) {
  if (pass == PAINT_WITHOUT_MODAL_PEC_FRAMES) return !structure.is_modal_pec_frame;
  if (pass == PAINT_MODAL_PEC_FRAMES) return structure.is_modal_pec_frame;
  return true;
}


}  // namespace

void StructureGrid::build(const std::array<std::int64_t, 6>& range, const Grid& grid,
                          const std::vector<std::shared_ptr<Structure>>& structures,
                          const std::int64_t& thread_count, const SimulationSpec& spec, int pass) {
  cell_range_ = range;
  for (int a = 0; a < 3; ++a) {
    extent_[2 * a] = std::numeric_limits<std::uint64_t>::max();
    extent_[2 * a + 1] = 0;
  }
  resize(2 * (range[1] - range[0]) + 4, 2 * (range[3] - range[2]) + 4, 2 * (range[5] - range[4]) + 4);
  paint_structures(grid, structures, thread_count, spec, pass);
}

void StructureGrid::resize(std::int64_t sx, std::int64_t sy, std::int64_t sz) {
  size_ = {sx, sy, sz};
  const double points = static_cast<double>(sx) * static_cast<double>(sy) * static_cast<double>(sz);
  warn_low_memory(points, kStructureGridEntryBytes);
  if (clean_) {
    cells_.resize(static_cast<std::size_t>(sx * sy * sz), -1);
  } else {
    cells_.assign(static_cast<std::size_t>(sx * sy * sz), -1);
  }
}

void StructureGrid::clear_painted() {
  // Painting writes doubled indexes 2 (h - first) + p for grid indexes h of
  // the extent cut to [first, last + 1).
  std::int64_t lo[3], hi[3];
  bool painted = true;
  for (int a = 0; a < 3; ++a) {
    const auto first = static_cast<std::uint64_t>(cell_range_[2 * a]);
    const auto last = static_cast<std::uint64_t>(cell_range_[2 * a + 1]) + 1;
    const std::uint64_t h_lo = std::max(extent_[2 * a], first);
    const std::uint64_t h_hi = std::min(extent_[2 * a + 1], last);
    painted = painted && h_lo < h_hi;
    lo[a] = painted ? doubled_index(static_cast<std::int64_t>(h_lo - first), 0) : 0;
    hi[a] = painted ? doubled_index(static_cast<std::int64_t>(h_hi - first), 0) : 0;
  }
  if (painted) {
    for (std::int64_t dx = lo[0]; dx < hi[0]; ++dx)
      for (std::int64_t dy = lo[1]; dy < hi[1]; ++dy)
        std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(index(dx, dy, lo[2])),
                  cells_.begin() + static_cast<std::ptrdiff_t>(index(dx, dy, hi[2])), -1);
  }
  clean_ = true;
}

void StructureGrid::paint_structures(const Grid& grid, const std::vector<std::shared_ptr<Structure>>& structures,
                                     const std::int64_t& thread_count, const SimulationSpec& spec, int pass) {
  clean_ = false;
  // The subdomain widened at the top: its last node is painted too.
  const std::int64_t reach[6] = {cell_range_[0], cell_range_[1] + 1, cell_range_[2],
                                 cell_range_[3] + 1, cell_range_[4], cell_range_[5] + 1};
  const ExtrusionBounds& clip = spec.extrusion_bounds;
  const double tol = spec.domain_tolerance;

  for (std::size_t number = 0; number < structures.size(); ++number) {
    const Structure& structure = *structures[number];
    if (!admitted(structure, pass)) continue;
    const BoundingBox& cached = structure.geometry->cached_bounding_box();
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = cached.lower(a);
      hi[a] = cached.upper(a);
      // A box that reaches an applied extrusion bound is stretched to the
      // grid's edge; its points beyond the bound are tested on the bound.
      const std::int64_t n = grid.cell_count(a);
      if (clip.apply[2 * a] && lo[a] <= clip.bound[2 * a] + clip.tol[2 * a]) lo[a] = grid.centres[a][0];
      if (clip.apply[2 * a + 1] && hi[a] >= clip.bound[2 * a + 1] - clip.tol[2 * a + 1]) hi[a] = grid.lines[a][n];
      lo[a] -= tol;
      hi[a] += tol;
    }
    const bool custom = has_uniform_kind(spec.media, static_cast<std::uint16_t>(structure.medium), MediumKind::Custom);

    for (int sx = -1; sx <= 1; ++sx) {
      for (int sy = -1; sy <= 1; ++sy) {
        for (int sz = -1; sz <= 1; ++sz) {
          const std::array<int, 3> shift{sx, sy, sz};
          bool skip = false;
          for (int a = 0; a < 3 && !skip; ++a) {
            if (shift[a] == 0) continue;
            const std::int64_t n = grid.cell_count(a);
            skip = custom || !spec.periodic_boundary[a] ||
                   (shift[a] == 1 && spec.bounds[2 * a + 1] - tol > grid.lines[a][n]) ||
                   (shift[a] == -1 && grid.centres[a][0] > spec.bounds[2 * a] + tol);
          }
          if (skip) continue;

          BoundingBox box;
          box.xmin = lo[0] + shift[0] * spec.periods[0];
          box.ymin = lo[1] + shift[1] * spec.periods[1];
          box.zmin = lo[2] + shift[2] * spec.periods[2];
          box.xmax = hi[0] + shift[0] * spec.periods[0];
          box.ymax = hi[1] + shift[1] * spec.periods[1];
          box.zmax = hi[2] + shift[2] * spec.periods[2];
          std::array<std::int64_t, 6> range = grid.index_range(box);
          bool all_filled = true;
          for (int a = 0; a < 3; ++a) {
            std::int64_t& r_lo = range[2 * a];
            std::int64_t& r_hi = range[2 * a + 1];
            const std::int64_t n = grid.cell_count(a);
            if (r_lo < r_hi) {
              if (r_lo > 0) --r_lo;
              if (r_hi < n) ++r_hi;
            }
            // An image covers only the band of two indexes next to the
            // domain edge it came across.
            if (shift[a] == 1 && r_hi > r_lo + 2) r_lo = r_hi - 2;
            if (shift[a] == -1) r_hi = std::min(r_hi, r_lo + 2);
            all_filled = all_filled && r_lo < r_hi;
          }
          if (!all_filled) continue;
          for (int a = 0; a < 3; ++a) {
            extent_[2 * a] = std::min(extent_[2 * a], static_cast<std::uint64_t>(range[2 * a]));
            extent_[2 * a + 1] = std::max(extent_[2 * a + 1], static_cast<std::uint64_t>(range[2 * a + 1]));
          }
          bool inside_subdomain = true;
          for (int a = 0; a < 3; ++a) {
            range[2 * a] = std::max(range[2 * a], reach[2 * a]);
            range[2 * a + 1] = std::min(range[2 * a + 1], reach[2 * a + 1]);
            inside_subdomain = inside_subdomain && range[2 * a] < range[2 * a + 1];
          }
          if (inside_subdomain) {
            paint_structure(structure, static_cast<std::int32_t>(number), range, shift, thread_count, grid, spec);
          }
        }
      }
    }
  }
}

void StructureGrid::paint_structure(const Structure& structure, std::int32_t number,
                                    const std::array<std::int64_t, 6>& ranges, const std::array<int, 3>& shift,
                                    const std::int64_t& thread_count, const Grid& grid, const SimulationSpec& spec) {
  clean_ = false;
  Geometry& geometry = *structure.geometry;
  // A sliced shape is walked plane by plane along its slice axis, so that each
  // plane's cross-section is prepared once. Every point is tested on its
  // own, so any other shape is walked in the grid's memory order instead
  // (x planes, z innermost), which changes no result.
  const bool sliced = geometry.uses_slices();
  const int t = sliced ? geometry.slice_axis() : 0;
  if (t < 0 || t > 2) internal_error();
  auto length = [&](int a) { return ranges[2 * a + 1] - ranges[2 * a]; };
  // Within a plane, v (the inner loop) is the later axis in memory.
  const int u = std::min((t + 1) % 3, (t + 2) % 3);
  const int v = 3 - t - u;
  const bool any_periodic = spec.periodic_boundary[0] || spec.periodic_boundary[1] || spec.periodic_boundary[2];
  const bool shifted = shift[0] != 0 || shift[1] != 0 || shift[2] != 0;
  const std::int64_t first[3] = {cell_range_[0], cell_range_[2], cell_range_[4]};
  const std::int64_t u0 = ranges[2 * u], u1 = ranges[2 * u + 1];
  const std::int64_t v0 = ranges[2 * v], v1 = ranges[2 * v + 1];
  const bool fork = thread_count >= 2 && length(0) * length(1) * length(2) >= 1001;
  // Serially, a shape that can tell whole balls inside or outside is
  // painted block by block (points wrapped or clamped are tested one by
  // one as before, so are shapes with random-ray inside tests).
  const bool by_blocks = !fork && !any_periodic && !clipping_applies(spec) && geometry.answers_balls();
  const int threads = fork ? static_cast<int>(thread_count) : 1;
  const std::vector<float>& lines_u = grid.lines[u];
  const std::vector<float>& centres_u = grid.centres[u];
  const std::vector<float>& lines_v = grid.lines[v];
  const std::vector<float>& centres_v = grid.centres[v];

  for (std::int64_t w = ranges[2 * t]; w < ranges[2 * t + 1]; ++w) {
    for (int pt = 0; pt < 2; ++pt) {
      const double c = pt == 0 ? grid.lines[t][w] : grid.centres[t][w];
      // Sliced shapes prepare the plane once, on this thread, before its loop.
      Vec3 slice;
      slice[t] = c;
      slice[u] = lines_u[u0];
      slice[v] = lines_v[v0];
      clamp_to_extrusion_bounds(spec, slice);
      wrap_periodic(spec, slice);
      if (sliced) geometry.prepare_slice_at(slice);
      const std::int64_t dt = doubled_index(w - first[t], pt);
      // Point (pu, pv) of the pair (h, m) in this plane belongs to the structure.
      auto mark = [&](std::int64_t h, std::int64_t m, int pu, int pv) {
        std::int64_t d[3];
        d[t] = dt;
        d[u] = doubled_index(h - first[u], pu);
        d[v] = doubled_index(m - first[v], pv);
        cells_[index(d[0], d[1], d[2])] = number;
      };

      // The four points of the pair (h, m), each tested on its own.
      auto paint_pair = [&](std::int64_t h, std::int64_t m) {
        for (int pu = 0; pu < 2; ++pu) {
          for (int pv = 0; pv < 2; ++pv) {
            Vec3 point;
            point[t] = c;
            point[u] = pu == 0 ? lines_u[h] : centres_u[h];
            point[v] = pv == 0 ? lines_v[m] : centres_v[m];
            if (any_periodic) {
              const Vec3 s = wrap_periodic(spec, point);
              // An image paints only points that wrap back across the
              // edge it came over.
              if (shifted) {
                bool outside = false;
                for (int a = 0; a < 3; ++a) {
                  outside = outside || (shift[a] == 1 && s[a] > 0.0) || (shift[a] == -1 && s[a] < 0.0);
                }
                if (outside) continue;
              }
            }
            clamp_to_extrusion_bounds(spec, point);
            // A point on the periodic boundary is also the point one
            // period up: either position puts it in the structure.
            const bool inside = any_periodic ? contains_on_period(spec, geometry, point, false)
                                             : geometry.contains(point, false, length_tolerance(point));
            if (inside) mark(h, m, pu, pv);
          }
        }
      };

      if (by_blocks) {
        // Pairs [h0, h1) x [m0, m1): their points span centres[h0] ..
        // lines[h1 - 1] along u (a centre lies below its node), likewise v.
        auto paint_block = [&](auto&& self, std::int64_t h0, std::int64_t h1, std::int64_t m0,
                               std::int64_t m1) -> void {
          if ((h1 - h0) * (m1 - m0) <= kPointBlockPairs) {
            for (std::int64_t h = h0; h < h1; ++h) {
              for (std::int64_t m = m0; m < m1; ++m) paint_pair(h, m);
            }
            return;
          }
          Vec3 lo, hi;
          lo[t] = hi[t] = c;
          lo[u] = centres_u[h0];
          hi[u] = lines_u[h1 - 1];
          lo[v] = centres_v[m0];
          hi[v] = lines_v[m1 - 1];
          const Vec3 middle = 0.5 * (lo + hi);
          const double radius = 0.5 * norm(hi - lo) * (1.0 + 1e-12);
          // No point of the block has a larger tolerance than this.
          const double tolerance = float_tolerance((norm(middle) + radius) * (1.0 + 1e-12));
          const BallAnswer answer = geometry.contains_ball(middle, radius, tolerance);
          if (answer == BallAnswer::kOutside) return;
          if (answer == BallAnswer::kInside) {
            for (std::int64_t h = h0; h < h1; ++h) {
              for (std::int64_t m = m0; m < m1; ++m) {
                for (int pu = 0; pu < 2; ++pu) {
                  for (int pv = 0; pv < 2; ++pv) mark(h, m, pu, pv);
                }
              }
            }
            return;
          }
          if (h1 - h0 >= m1 - m0) {
            const std::int64_t half = h0 + (h1 - h0) / 2;
            self(self, h0, half, m0, m1);
            self(self, half, h1, m0, m1);
          } else {
            const std::int64_t half = m0 + (m1 - m0) / 2;
            self(self, h0, h1, m0, half);
            self(self, h0, h1, half, m1);
          }
        };
        run_guarded([&] { paint_block(paint_block, u0, u1, v0, v1); });
        continue;
      }

#pragma omp parallel for collapse(2) schedule(dynamic, 1) num_threads(threads) if (fork)
      for (std::int64_t h = u0; h < u1; ++h) {
        for (std::int64_t m = v0; m < v1; ++m) {
          run_guarded([&] { paint_pair(h, m); });
        }
      }
    }
  }
}

}  // namespace kalvorn
