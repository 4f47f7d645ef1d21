// The only source that includes CGAL (its build flags stay on this file).
#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Constrained_triangulation_face_base_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Spatial_sort_traits_adapter_2.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/property_map.h>
#include <CGAL/spatial_sort.h>

#include <cmath>
#include <cstddef>
#include <deque>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/polyslab_mesh.h"

namespace kalvorn {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;

// Number of constrained edges crossed on the way from the infinite face:
// odd levels lie inside the cap.
struct FaceNesting {
  int level = -1;
};

using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Kernel>;
using FaceInfoBase = CGAL::Triangulation_face_base_with_info_2<FaceNesting, Kernel>;
using FaceBase = CGAL::Constrained_triangulation_face_base_2<Kernel, FaceInfoBase>;
using Tds = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
// Crossing constraints throw instead of being split at a new vertex.
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<Kernel, Tds, CGAL::No_constraint_intersection_tag>;
using Point = Cdt::Point;

bool is_degenerate(const Polygon2D& cap) {
  const std::size_t n = cap.size();
  // Zero area alone is no reason: a bow tie has none and must fail as a
  // crossing outline. Only collinear vertices enclose nothing for certain.
  if (n < 3) return true;
  const Point origin(cap.vertices()[0].x, cap.vertices()[0].y);
  std::size_t other = 1;
  while (other < n && cap.vertices()[other] == cap.vertices()[0]) ++other;
  if (other == n) return true;
  const Point through(cap.vertices()[other].x, cap.vertices()[other].y);
  for (std::size_t k = other + 1; k < n; ++k) {
    if (CGAL::orientation(origin, through, Point(cap.vertices()[k].x, cap.vertices()[k].y)) != CGAL::COLLINEAR) {
      return false;
    }
  }
  return true;
}

// One at a time, every vertex keeping its input index (a range insert would
// keep no index), in spatial order: in input order, the outline of a spiral
// or a comb makes each insertion conflict with many long triangles, and the
// triangulation grows quadratically. CGAL hands back the existing vertex for
// a repeated point: that is a failure of the triangulation.
std::vector<Cdt::Vertex_handle> insert_cap_vertices(Cdt& cdt, const Polygon2D& cap) {
  using Indexed = std::pair<Point, std::uint32_t>;
  std::vector<Indexed> order;
  order.reserve(cap.size());
  for (std::size_t i = 0; i < cap.size(); ++i) {
    const Vec2& v = cap.vertices()[i];
    if (!std::isfinite(v.x) || !std::isfinite(v.y)) internal_error();
    order.emplace_back(Point(v.x, v.y), static_cast<std::uint32_t>(i));
  }
  CGAL::spatial_sort(order.begin(), order.end(),
                     CGAL::Spatial_sort_traits_adapter_2<Kernel, CGAL::First_of_pair_property_map<Indexed>>());

  std::vector<Cdt::Vertex_handle> handles(cap.size());
  Cdt::Face_handle hint;
  for (const Indexed& item : order) {
    const std::size_t before = cdt.number_of_vertices();
    const Cdt::Vertex_handle handle = cdt.insert(item.first, hint);
    if (cdt.number_of_vertices() == before) internal_error();
    handle->info() = item.second;
    hint = handle->face();
    handles[item.second] = handle;
  }
  return handles;
}

// Flood fill from the infinite face; a constrained edge raises the level.
void mark_nesting_levels(Cdt& cdt) {
  std::deque<Cdt::Edge> borders;
  std::deque<Cdt::Face_handle> queue;
  auto flood = [&](Cdt::Face_handle start, int level) {
    queue.push_back(start);
    while (!queue.empty()) {
      const Cdt::Face_handle face = queue.front();
      queue.pop_front();
      if (face->info().level != -1) continue;
      face->info().level = level;
      for (int i = 0; i < 3; ++i) {
        const Cdt::Face_handle next = face->neighbor(i);
        if (next->info().level != -1) continue;
        if (cdt.is_constrained(Cdt::Edge(face, i))) {
          borders.emplace_back(face, i);
        } else {
          queue.push_back(next);
        }
      }
    }
  };
  flood(cdt.infinite_face(), 0);
  while (!borders.empty()) {
    const Cdt::Edge edge = borders.front();
    borders.pop_front();
    const Cdt::Face_handle next = edge.first->neighbor(edge.second);
    if (next->info().level == -1) flood(next, edge.first->info().level + 1);
  }
}

}  // namespace

std::vector<std::array<std::uint32_t, 3>> triangulate_cap(const Polygon2D& cap) {
  std::vector<std::array<std::uint32_t, 3>> triangles;
  if (is_degenerate(cap)) return triangles;
  try {
    Cdt cdt;
    const std::vector<Cdt::Vertex_handle> handles = insert_cap_vertices(cdt, cap);
    const std::size_t n = handles.size();
    for (std::size_t j = 0; j < n; ++j) cdt.insert_constraint(handles[(j + n - 1) % n], handles[j]);
    mark_nesting_levels(cdt);
    triangles.reserve(n - 2);
    for (const Cdt::Face_handle face : cdt.finite_face_handles()) {
      if (face->info().level % 2 != 1) continue;
      triangles.push_back({face->vertex(0)->info(), face->vertex(1)->info(), face->vertex(2)->info()});
    }
  } catch (...) {
    internal_error();
  }
  return triangles;
}

}  // namespace kalvorn
