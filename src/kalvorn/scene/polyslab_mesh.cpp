#include "kalvorn/scene/polyslab_mesh.h"

#include <algorithm>
#include <cmath>

namespace kalvorn {

namespace {

Vec3 at_height(const Vec2& v, double z) { return {v.x, v.y, z}; }

Vec3 midpoint(const Vec3& a, const Vec3& b) { return 0.5 * (a + b); }

bool same_point(const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The shortest base a strip is measured against. A strip is at most about
// twice its base in height; against the wall's own base alone, the walls of
// an outline with many short edges would be cut into strips far finer than
// the slab, and the triangle count would grow with the square of the vertex
// count. No strip is cut shorter than a sixteenth of the slab's size.
constexpr double kStripsPerSlabSize = 16.0;

class WallBuilder {
 public:
  WallBuilder(std::vector<Triangle>& out, double shortest_base) : out_(out), shortest_base_(shortest_base) {}

  void triangle(const Vec3& a, const Vec3& b, const Vec3& c) { out_.emplace_back(a, b, c); }

  // Splits along the shorter diagonal (ties: P1-P3).
  void diagonal(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    if (norm_squared(p3 - p1) > norm_squared(p2 - p0)) {
      triangle(p0, p1, p2);
      triangle(p2, p3, p0);
    } else {
      triangle(p1, p2, p3);
      triangle(p3, p0, p1);
    }
  }

  // A quad whose base p0-p1 is short and whose sides p1-p2 and p0-p3 are
  // long, cut into strips at most about twice their width in height.
  void strip(Vec3 p0, Vec3 p1, const Vec3& p2, const Vec3& p3) {
    auto ratio = [&] {
      return std::max(norm(p2 - p1), norm(p3 - p0)) / (2.0 * std::max(norm(p1 - p0), shortest_base_));
    };
    for (double e = ratio(); e > 1.0; e = ratio()) {
      // A collapsed base (infinite ratio) or a step below the coordinates'
      // resolution would never finish: the rest becomes the last strip.
      if (!std::isfinite(e)) break;
      const double f = std::max(2.0, e);
      const Vec3 q2 = p1 + (p2 - p1) / f;
      const Vec3 q3 = p0 + (p3 - p0) / f;
      if (same_point(q2, p1) && same_point(q3, p0)) break;
      diagonal(p0, p1, q2, q3);
      p0 = q3;
      p1 = q2;
    }
    diagonal(p0, p1, p2, p3);
  }

  // The quad p[0..3] in order around its boundary.
  void quad(const Vec3 (&p)[4]) {
    double s[4];
    for (int k = 0; k < 4; ++k) s[k] = norm(p[(k + 1) % 4] - p[k]);
    int q = 0;
    for (int k = 1; k < 4; ++k) {
      if (s[k] < s[q]) q = k;
    }
    const double limit = 2.0 * s[q];
    const int r = (q + 1) % 4, t = (q + 2) % 4, u = (q + 3) % 4;  // sides R, S, U of the rule
    const bool long_r = s[r] > limit, long_s = s[t] > limit, long_u = s[u] > limit;
    const Vec3 &pq = p[q], &pr = p[r], &ps = p[t], &pu = p[u];
    if (long_u) {
      if (long_r) {
        strip(pq, pr, ps, pu);
      } else if (long_s) {
        triangle(pq, pr, ps);
        triangle(ps, pu, pq);
      } else {
        const Vec3 m = midpoint(pu, pq);
        triangle(pq, pr, m);
        triangle(pr, ps, m);
        triangle(ps, pu, m);
      }
    } else if (long_r) {
      if (long_s) {
        triangle(pr, ps, pu);
        triangle(pu, pq, pr);
      } else {
        const Vec3 m = midpoint(pr, ps);
        triangle(pq, pr, m);
        triangle(ps, pu, m);
        triangle(pu, pq, m);
      }
    } else if (long_s) {
      const Vec3 m = midpoint(ps, pu);
      triangle(pq, pr, m);
      triangle(pr, ps, m);
      triangle(pu, pq, m);
    } else {
      diagonal(p[0], p[1], p[2], p[3]);
    }
  }

 private:
  std::vector<Triangle>& out_;
  double shortest_base_;
};

// The largest extent of the slab: its outlines' spans in x and y, and its
// thickness.
double slab_size(const Polygon2D& bottom, const Polygon2D& top, double h) {
  double size = std::fabs(h);
  for (const Polygon2D* outline : {&bottom, &top}) {
    if (outline->size() == 0) continue;
    Bounds2 b{outline->vertices()[0].x, outline->vertices()[0].y, outline->vertices()[0].x, outline->vertices()[0].y};
    for (const Vec2& v : outline->vertices()) {
      b = {std::min(b.xmin, v.x), std::min(b.ymin, v.y), std::max(b.xmax, v.x), std::max(b.ymax, v.y)};
    }
    size = std::fmax(size, std::fmax(b.xmax - b.xmin, b.ymax - b.ymin));
  }
  return size;
}

// Cap triangles (2n - 4) plus the walls' strips: an upper bound for the
// reservation, skipped when it is not a sensible number.
std::size_t expected_triangles(const Polygon2D& bottom, double h, double angle, double shortest_base) {
  const std::size_t n = bottom.size();
  double count = n >= 2 ? 2.0 * static_cast<double>(n) - 4.0 : 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 e = bottom.vertex(i + 1) - bottom.vertices()[i];
    if (e == Vec2{}) continue;
    count += 2.0 * std::floor(h / (2.0 * std::cos(angle) * std::max(norm(e), shortest_base))) + 2.0;
  }
  return std::isfinite(count) && count >= 0.0 && count < 1e9 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

std::vector<Triangle> polyslab_to_mesh(const std::vector<Vec2>& vertices, double h, double dilation,
                                       double sidewall_angle) {
  Polygon2D outline(vertices);
  outline.remove_repeated_vertices();
  outline.make_counter_clockwise();
  // A flat outline encloses nothing: no surface. (Its walls alone
  // would make a two-sided sheet whose faces disagree about the inside.)
  if (outline.is_flat()) return {};
  const std::vector<Vec2> miters = outline.miter_vectors();
  outline = outline.offset(miters, dilation);

  const double t = std::tan(sidewall_angle);
  Polygon2D bottom = outline.offset(miters, h * t / 2.0);
  Polygon2D top = outline.offset(miters, -h * t / 2.0);
  bottom.snap_repeated_vertices();
  top.snap_repeated_vertices();
  const double z_bottom = -h / 2.0, z_top = h / 2.0;

  const double shortest_base = slab_size(bottom, top, h) / (2.0 * kStripsPerSlabSize);
  std::vector<Triangle> triangles;
  triangles.reserve(expected_triangles(bottom, h, sidewall_angle, shortest_base));
  WallBuilder walls(triangles, shortest_base);
  // A slab thinner than its tolerance has no walls to speak of; the quad
  // rule would cut them into strips without end.
  const std::size_t n = bottom.size();
  if (!(std::fabs(h) < float_tolerance(std::fabs(h)))) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = (j + n - 1) % n;
      const Vec3 bi = at_height(bottom.vertices()[i], z_bottom), bj = at_height(bottom.vertices()[j], z_bottom);
      const Vec3 tj = at_height(top.vertices()[j], z_top), ti = at_height(top.vertices()[i], z_top);
      const bool bottom_point = bottom.vertices()[i] == bottom.vertices()[j];
      const bool top_point = top.vertices()[i] == top.vertices()[j];
      if (!bottom_point && !top_point) {
        walls.quad({bi, bj, tj, ti});
      } else if (bottom_point && !top_point) {
        walls.triangle(bi, tj, ti);
      } else if (!bottom_point && top_point) {
        walls.triangle(bi, bj, ti);
      }
    }
  }

  bottom.remove_repeated_vertices();
  for (const auto& c : triangulate_cap(bottom)) {
    walls.triangle(at_height(bottom.vertices()[c[2]], z_bottom), at_height(bottom.vertices()[c[1]], z_bottom),
                   at_height(bottom.vertices()[c[0]], z_bottom));
  }
  top.remove_repeated_vertices();
  for (const auto& c : triangulate_cap(top)) {
    walls.triangle(at_height(top.vertices()[c[0]], z_top), at_height(top.vertices()[c[1]], z_top),
                   at_height(top.vertices()[c[2]], z_top));
  }
  return triangles;
}

std::unique_ptr<TriangleMesh> sloped_polyslab_mesh(const std::vector<Vec2>& vertices, double height,
                                                   double dilation, double sidewall_angle,
                                                   const TransformPair& transform) {
  return std::make_unique<TriangleMesh>(polyslab_to_mesh(vertices, height, dilation, sidewall_angle), transform);
}

}  // namespace kalvorn
