// A sloped poly-slab whose extrusion axis a transform tilts becomes a closed
// triangle mesh: side walls split into well-shaped triangles, caps
// triangulated by constrained Delaunay triangulation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kalvorn/scene/math.h"
#include "kalvorn/scene/polygon.h"
#include "kalvorn/scene/triangle_mesh.h"

namespace kalvorn {

// The closed surface of the sloped slab in its local frame, z from -h/2 to
// h/2 (the reference plane in the middle): walls, then the bottom cap, then
// the top cap. On a counter-clockwise outline with h > 0 every normal points
// outward (clockwise outlines are reversed first). A flat outline (all
// vertices on one line) gives no triangle at all. A thickness below its length tolerance builds no
// walls; a cap with fewer than three distinct vertices or only collinear
// vertices adds no triangle. Wall strips are never cut shorter than a
// sixteenth of the slab's largest extent, so the triangle count grows
// linearly with the vertex count.
std::vector<Triangle> polyslab_to_mesh(const std::vector<Vec2>& vertices, double height, double dilation,
                                       double sidewall_angle);

// The mesh of polyslab_to_mesh placed by the slab's transform pair.
std::unique_ptr<TriangleMesh> sloped_polyslab_mesh(const std::vector<Vec2>& vertices, double height,
                                                   double dilation, double sidewall_angle,
                                                   const TransformPair& transform);

// Counter-clockwise triangles of the region that the simple polygon `cap`
// encloses, as indexes into its vertices, without added vertices.
// Caps with fewer than three distinct or only collinear vertices give none;
// a cap of zero area that crosses itself (a bow tie) is a crossing outline. A failure of the triangulation (a repeated
// vertex, crossing edges) ends the process with the internal error.
std::vector<std::array<std::uint32_t, 3>> triangulate_cap(const Polygon2D& cap);

}  // namespace kalvorn
