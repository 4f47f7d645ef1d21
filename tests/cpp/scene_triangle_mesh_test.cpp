// Triangle meshes and their tree: every accelerated query against brute
// force or the analytic solid.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <map>
#include <random>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/triangle_mesh.h"
#include "mesh_test_util.h"
#include "nearest_first.h"
#include "scene_test_util.h"
#include "param_names.h"

namespace kalvorn {
namespace {

using testing_util::random_point;
using testing_util::random_similarity;
using testing_util::winding_number;

// ---- meshes ----

std::vector<Triangle> cube_mesh(double h, bool outward = true) {
  // Each of the six faces is split along the diagonal q[0]-q[2], giving 12 triangles. With outward
  // = false every winding flips while the surface stays the same.
  std::vector<Triangle> tris;
  for (int a = 0; a < 3; ++a)
    for (double s : {-1.0, 1.0}) {
      // Taking u and v cyclically makes u x v point along +a: for a = 1 they are z and x, and z x
      // x = +y. The winding rule below depends on this order.
      const int u = (a + 1) % 3, v = (a + 2) % 3;
      Vec3 q[4];
      const double uv[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      for (int k = 0; k < 4; ++k) {
        q[k][a] = s * h;
        q[k][u] = uv[k][0] * h;
        q[k][v] = uv[k][1] * h;
      }
      // counter-clockwise from outside on the + face, reversed on the - face
      const bool forward_order = (s > 0) == outward;
      if (forward_order) {
        tris.emplace_back(q[0], q[1], q[2]);
        tris.emplace_back(q[0], q[2], q[3]);
      } else {
        tris.emplace_back(q[0], q[2], q[1]);
        tris.emplace_back(q[0], q[3], q[2]);
      }
    }
  return tris;
}

// Faces refer to shared vertices by index, so moving one vertex moves every face that touches it
// and the surface stays closed. A plain triangle list could crack open here.
struct IndexedMesh {
  std::vector<Vec3> vertices;
  std::vector<std::array<int, 3>> faces;
};

IndexedMesh icosphere(int subdivisions) {
  // The golden ratio places the 12 corners of a regular icosahedron. Each subdivision replaces a
  // face by four, so level 3 has 20 * 64 = 1280 faces and level 4 has 5120.
  const double t = (1 + std::sqrt(5.0)) / 2;
  IndexedMesh m;
  m.vertices = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  for (Vec3& v : m.vertices) v = v / norm(v);
  m.faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
             {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
             {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  for (int s = 0; s < subdivisions; ++s) {
    // New vertices are remembered per edge within one level, so the two faces on an edge get the
    // same index. Without the map the midpoint would be stored twice, and random_star_mesh would
    // push the copies apart.
    std::map<std::pair<int, int>, int> mid;
    auto midpoint = [&](int a, int b) {
      // The sorted pair makes (a, b) and (b, a) the same key. std::minmax returns references to a
      // and b, valid here because both parameters live until the lambda returns.
      const auto key = std::minmax(a, b);
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      // The sum needs no halving, since dividing by its norm puts the new vertex on the unit
      // sphere anyway.
      const Vec3 c = m.vertices[a] + m.vertices[b];
      m.vertices.push_back(c / norm(c));
      return mid[key] = static_cast<int>(m.vertices.size()) - 1;
    };
    // Children are gathered in a separate list because the loop is still reading m.faces. The
    // three corner triangles and the middle one keep the winding of their parent.
    std::vector<std::array<int, 3>> next;
    for (const auto& f : m.faces) {
      const int a = midpoint(f[0], f[1]), b = midpoint(f[1], f[2]), c = midpoint(f[2], f[0]);
      next.push_back({f[0], a, c});
      next.push_back({f[1], b, a});
      next.push_back({f[2], c, b});
      next.push_back({a, b, c});
    }
    m.faces = next;
  }
  return m;
}

// Star-shaped about the origin; faces oriented outward.
std::vector<Triangle> to_triangles(const IndexedMesh& m) {
  std::vector<Triangle> tris;
  for (const auto& f : m.faces) {
    Triangle t(m.vertices[f[0]], m.vertices[f[1]], m.vertices[f[2]]);
    // c0 + c1 + c2 points from the origin toward the centroid. A normal against it faces inward,
    // and swapping two corners turns it round; this test of direction works only for surfaces that
    // are star-shaped about the origin.
    if (dot(t.normal, t.c0 + t.c1 + t.c2) < 0) t = Triangle(t.c0, t.c2, t.c1);
    tris.push_back(t);
  }
  return tris;
}

std::vector<Triangle> random_star_mesh(std::mt19937& gen, int subdivisions) {
  IndexedMesh m = icosphere(subdivisions);
  std::uniform_real_distribution<double> r(0.8, 1.3);
  // Each vertex slides along its own ray from the origin, so the directions the faces cover do not
  // change. The surface becomes bumpy and non-convex but remains closed and star-shaped, as
  // star_inside requires.
  for (Vec3& v : m.vertices) v = v * r(gen);
  return to_triangles(m);
}

// ---- independent oracles ----

double segment_distance2(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 ab = b - a;
  // Clamping the projection to [0, 1] turns the nearest point of the line into that of the
  // segment. The endpoints must differ, or the division is 0 / 0.
  const double t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0, 1.0);
  return norm_squared(p - (a + t * ab));
}

// Projection onto the plane with barycentric coordinates from a 2x2 solve;
// otherwise the nearest of the three edges.
double brute_triangle_distance2(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 u = b - a, v = c - a, w = p - a;
  const double uu = dot(u, u), uv = dot(u, v), vv = dot(v, v), wu = dot(w, u), wv = dot(w, v);
  // Cramer's rule for the weights s and t of b - a and c - a at the foot of p. If both are
  // non-negative and sum to at most 1, the foot lies in the triangle and the plane distance is the
  // answer.
  const double det = uu * vv - uv * uv;
  const double s = (vv * wu - uv * wv) / det, t = (uu * wv - uv * wu) / det;
  if (s >= 0 && t >= 0 && s + t <= 1) return norm_squared(p - (a + s * u + t * v));
  return std::min({segment_distance2(p, a, b), segment_distance2(p, b, c), segment_distance2(p, c, a)});
}

double brute_nearest(const std::vector<Triangle>& tris, const Vec3& p) {
  // Squared distances are compared and a single root is taken at the end. The start value of 1e300
  // survives only for an empty list, which therefore yields 1e150.
  double best = 1e300;
  for (const Triangle& t : tris) best = std::min(best, brute_triangle_distance2(p, t.c0, t.c1, t.c2));
  return std::sqrt(best);
}

// Moller-Trumbore: ray parameter of the hit, or -1.
double ray_hit(const Vec3& o, const Vec3& d, const Triangle& t) {
  const Vec3 e1 = t.c1 - t.c0, e2 = t.c2 - t.c0;
  const Vec3 pv = cross(d, e2);
  const double det = dot(e1, pv);
  // A determinant this small means the ray runs parallel to the plane, or the triangle has no
  // area. Hits behind the origin come back as negative parameters, so callers must test the sign
  // and not just look for -1.
  if (std::fabs(det) < 1e-300) return -1;
  const Vec3 tv = o - t.c0;
  const double u = dot(tv, pv) / det;
  if (u < 0 || u > 1) return -1;
  const Vec3 qv = cross(tv, e1);
  const double v = dot(d, qv) / det;
  if (v < 0 || u + v > 1) return -1;
  return dot(e2, qv) / det;
}

// Inside a mesh that is star-shaped about the origin: the ray from the
// origin through p meets the surface beyond p.
bool star_inside(const std::vector<Triangle>& tris, const Vec3& p) {
  // p must not be the origin, where the direction would be 0 / 0. Since d has unit length, the hit
  // parameter is a distance and can be compared with r directly; one positive hit decides, as a
  // star-shaped surface is crossed once.
  const double r = norm(p);
  const Vec3 d = p / r;
  for (const Triangle& t : tris) {
    const double hit = ray_hit({0, 0, 0}, d, t);
    if (hit > 0) return r < hit;
  }
  return false;
}

// A point near the surface of a mesh: a random point of a random triangle,
// moved off it along the normal.
Vec3 near_surface_point(std::mt19937& gen, const std::vector<Triangle>& tris, double offset) {
  // The list must not be empty: tris.size() - 1 would wrap round to a huge index.
  std::uniform_int_distribution<std::size_t> pick(0, tris.size() - 1);
  std::uniform_real_distribution<double> u(0, 1);
  const Triangle& t = tris[pick(gen)];
  double a = u(gen), b = u(gen);
  // Pairs beyond the diagonal of the unit square are reflected back, so (0.8, 0.7) becomes (0.2,
  // 0.3). This keeps the points uniform over the triangle without redrawing.
  if (a + b > 1) {
    a = 1 - a;
    b = 1 - b;
  }
  return t.c0 + a * (t.c1 - t.c0) + b * (t.c2 - t.c0) + offset * t.unit_normal;
}

// ---- the triangle record and its helpers ----

TEST(SceneTriangle, DerivedFieldsAndWidenedBox) {
  // Edges run round the loop: e0 = c1 - c0, e1 = c2 - c1, e2 = c0 - c2. The normal is (2,0,0) x
  // (0,1,-1) = (0,2,2), left unnormalised beside unit_normal.
  const Triangle t({0, 0, 0}, {2, 0, 0}, {0, 1, -1});
  EXPECT_EQ(t.e0.x, 2);
  EXPECT_EQ(t.e1.y, 1);
  EXPECT_EQ(t.e2.z, 1);
  EXPECT_EQ(t.normal.x, 0);
  EXPECT_EQ(t.normal.y, 2);
  EXPECT_EQ(t.normal.z, 2);
  EXPECT_NEAR(t.unit_normal.y, std::sqrt(0.5), 1e-15);
  EXPECT_FALSE(t.degenerate);
  EXPECT_EQ(t.box_max.x, 2 + 0x1p-21);
  EXPECT_EQ(t.box_min.z, -1 - 0x1p-23);  // step toward zero below -1
  EXPECT_EQ(t.box_min.x, -0x1p-23);
  // behind the plane is positive
  EXPECT_GT(triangle_plane_distance(t, {0.2, 0.1, -0.5}), 0);
  // (0.5, 0.2, -0.2) satisfies y + z = 0 and so lies on the plane; moving it 0.3 along the normal
  // must give -0.3.
  EXPECT_NEAR(triangle_plane_distance(t, Vec3{0.5, 0.2, -0.2} + 0.3 * t.unit_normal), -0.3, 1e-15);
}

TEST(SceneTriangle, DegenerateTriangle) {
  const Triangle t({0, 0, 0}, {1, 1, 1}, {2, 2, 2});
  EXPECT_TRUE(t.degenerate);
  EXPECT_EQ(norm(t.unit_normal), 0.0);
  // With no plane to measure against, the result is the distance to c0: (3, 0, 4) is 5 away. The
  // line through the corners is nearer, about 2.94.
  EXPECT_DOUBLE_EQ(triangle_plane_distance(t, {3, 0, 4}), 5.0);
}

TEST(SceneTriangle, PointTriangleDistanceMatchesBruteForce) {
  std::mt19937 gen(17);
  for (int i = 0; i < 20000; ++i) {
    const Vec3 a = random_point(gen, -1, 1), b = random_point(gen, -1, 1), c = random_point(gen, -1, 1);
    // Query points range three times as wide as the corners, so interior, edge and corner cases
    // all turn up. The error bound grows with the squared distance, and the reported closest point
    // must agree with it.
    const Vec3 p = random_point(gen, -3, 3);
    const PointTriangleDistance d = point_triangle_distance(p, a, b, c);
    const double expected = brute_triangle_distance2(p, a, b, c);
    ASSERT_NEAR(d.squared_distance, expected, 1e-10 * (1 + expected)) << i;
    ASSERT_NEAR(norm_squared(p - d.closest), d.squared_distance, 1e-10 * (1 + expected));
  }
}

// ---- ray-box test ----

struct RayBoxCase {
  Vec3 origin;
  Vec3 direction;
  bool ahead;
  bool expected;
};

void PrintTo(const RayBoxCase& c, std::ostream* os) {
  *os << "o(" << c.origin.x << "," << c.origin.y << "," << c.origin.z << ")_d(" << c.direction.x << ","
      << c.direction.y << "," << c.direction.z << ")" << (c.ahead ? "_ahead" : "");
}

class RayBoxTable : public ::testing::TestWithParam<RayBoxCase> {};

TEST_P(RayBoxTable, Decision) {
  const RayBoxCase c = GetParam();
  // ray_box_test takes reciprocals of the direction. A zero component becomes an infinity with the
  // sign of the zero, and an origin on a face then gives 0 * inf = NaN, which the test has to
  // survive.
  const Vec3 r{1 / c.direction.x, 1 / c.direction.y, 1 / c.direction.z};
  EXPECT_EQ(ray_box_test(c.origin, r, {0, 0, 0}, {1, 1, 1}, c.ahead), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scene, RayBoxTable,
    ::testing::Values(RayBoxCase{{-1, 0.5, 0.5}, {1, 0, 0}, true, true},   // zero components, through
                      RayBoxCase{{-1, 1.5, 0.5}, {1, 0, 0}, true, false},  // parallel, outside the y slab
                      RayBoxCase{{-1, 0, 0.5}, {1, 0, 0}, true, true},     // along the face y = 0
                      RayBoxCase{{-1, 1, 1}, {1, 0, 0}, true, true},       // along an edge
                      RayBoxCase{{-1, 1, 1}, {1, -0.0, 0}, true, true},    // negative zero
                      RayBoxCase{{2, 0.5, 0.5}, {1, 0, 0}, true, false},   // box behind
                      RayBoxCase{{2, 0.5, 0.5}, {1, 0, 0}, false, true},   // the line still meets it
                      RayBoxCase{{0.5, 0.5, 0.5}, {0, 0, -1}, true, true},  // from inside
                      RayBoxCase{{0, 0, 2}, {0, 0, -1}, true, true},        // down a vertical edge
                      RayBoxCase{{0.5, 2, 0.5}, {0.28, -0.96, 0}, true, true},
                      RayBoxCase{{0.5, 2, 0.5}, {0.6, -0.8, 0}, true, false}),
    test_names::Printed());

// ---- the tree ----

std::vector<Triangle> small_triangles(int count, std::mt19937& gen) {
  std::vector<Triangle> tris;
  for (int i = 0; i < count; ++i) {
    const Vec3 c = random_point(gen, -1, 1);
    // The triangles are tiny and unconnected, a cloud without an inside; it exercises the tree and
    // the nearest search, not containment in a solid.
    tris.emplace_back(c, c + Vec3{0.01, 0, 0}, c + Vec3{0, 0.01, 0.002});
  }
  return tris;
}

// Every triangle in exactly one leaf; spheres and boxes bound the subtree.
void check_tree(const MeshBvh& bvh, std::size_t n) {
  std::vector<int> in_leaves(n, 0);
  std::vector<std::vector<std::uint32_t>> subtree(bvh.nodes().size());
  for (std::size_t i = bvh.nodes().size(); i-- > 0;) {
    const MeshBvhNode& node = bvh.nodes()[i];
    if (node.child_count == 0) {
      for (std::uint32_t e = 0; e < node.entry_count; ++e) {
        const std::uint32_t t = bvh.entries()[node.entry_begin + e].triangle();
        ++in_leaves[t];
        subtree[i].push_back(t);
      }
    }
    for (int c = 0; c < node.child_count; ++c) {
      ASSERT_GT(node.children[c], static_cast<int>(i));
      subtree[i].insert(subtree[i].end(), subtree[node.children[c]].begin(), subtree[node.children[c]].end());
    }
    for (std::uint32_t t : subtree[i])
      for (int k = 0; k < 3; ++k) {
        const Vec3& q = bvh.points()[3 * t + k];
        ASSERT_LE(norm(q - node.centre), node.radius * (1 + 1e-12));
        for (int a = 0; a < 3; ++a) {
          ASSERT_LE(node.box_min[a], q[a]);
          ASSERT_GE(node.box_max[a], q[a]);
        }
      }
  }
  for (std::size_t t = 0; t < n; ++t) ASSERT_EQ(in_leaves[t], 1) << t;
  ASSERT_EQ(subtree[0].size(), n);
}

TEST(SceneMeshBvh, TwentyTrianglesMakeOneLeafAndTwentyOneSplit) {
  std::mt19937 gen(2);
  const std::vector<Triangle> tris = small_triangles(21, gen);
  const MeshBvh leaf({tris.begin(), tris.begin() + 20});
  EXPECT_EQ(leaf.nodes().size(), 1u);
  EXPECT_EQ(leaf.nodes()[0].entry_count, 20u);

  const MeshBvh split(tris);
  ASSERT_GT(split.nodes().size(), 1u);
  const MeshBvhNode& root = split.nodes()[0];
  ASSERT_EQ(root.entry_count, 3u);
  EXPECT_EQ(split.entries()[root.entry_begin].triangle(), 0u);
  EXPECT_EQ(split.entries()[root.entry_begin + 1].triangle(), 10u);
  EXPECT_EQ(split.entries()[root.entry_begin + 2].triangle(), 20u);
  EXPECT_EQ(split.entries()[root.entry_begin + 1].point[2], 32u);
  check_tree(split, tris.size());
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(split.point_indexes()[i], i);
}

TEST(SceneMeshBvh, TreeInvariantsOnLargerMeshes) {
  std::mt19937 gen(4);
  const std::vector<Triangle> cloud = small_triangles(3000, gen);
  const MeshBvh a(cloud);
  check_tree(a, cloud.size());
  const std::vector<Triangle> sphere = to_triangles(icosphere(4));
  const MeshBvh b(sphere);
  check_tree(b, sphere.size());
  std::size_t largest_leaf = 0;
  for (const MeshBvhNode& node : b.nodes())
    if (node.child_count == 0) largest_leaf = std::max<std::size_t>(largest_leaf, node.entry_count);
  EXPECT_LE(largest_leaf, MeshBvh::kLeafSize);
}

TEST(SceneMeshBvh, BuildTerminatesOnInseparableTriangles) {
  // 1000 triangles sharing one centroid, and 500 copies of one triangle
  std::vector<Triangle> fan;
  for (int i = 0; i < 1000; ++i) {
    const double a = 0.001 * i;
    const Vec3 u{std::cos(a), std::sin(a), 0.1}, v{-std::sin(a), std::cos(a), -0.3};
    fan.emplace_back(Vec3{3, 3, 3} + u, Vec3{3, 3, 3} + v, Vec3{3, 3, 3} - u - v);
  }
  const MeshBvh a(fan);
  check_tree(a, fan.size());
  std::vector<Triangle> copies(500, Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
  copies.emplace_back(Vec3{5, 5, 5}, Vec3{6, 5, 5}, Vec3{5, 6, 5});
  const MeshBvh b(copies);
  check_tree(b, copies.size());
  EXPECT_LT(b.nodes().size(), 200u);
  // a dense cluster far from a few outliers still splits down to small leaves
  std::mt19937 gen(8);
  std::vector<Triangle> cluster;
  for (int i = 0; i < 2000; ++i) {
    const Vec3 c = Vec3{100, 100, 100} + random_point(gen, -1e-6, 1e-6);
    cluster.emplace_back(c, c + Vec3{1e-9, 0, 0}, c + Vec3{0, 1e-9, 0});
  }
  cluster.emplace_back(Vec3{-100, 0, 0}, Vec3{-99, 0, 0}, Vec3{-100, 1, 0});
  const MeshBvh c(cluster);
  check_tree(c, cluster.size());
  for (int i = 0; i < 200; ++i) {
    const Vec3 p = Vec3{100, 100, 100} + random_point(gen, -2e-6, 2e-6);
    ASSERT_NEAR(c.nearest_triangle(p).distance, brute_nearest(cluster, p), 1e-12);
  }
}

TEST(SceneMeshBvh, NearestTriangleMatchesBruteForce) {
  std::mt19937 gen(23);
  const std::vector<std::vector<Triangle>> meshes = {cube_mesh(1), to_triangles(icosphere(3)),
                                                     random_star_mesh(gen, 3), small_triangles(2000, gen)};
  for (const auto& tris : meshes) {
    const MeshBvh bvh(tris);
    for (int i = 0; i < 1500; ++i) {
      const Vec3 p = i % 2 ? random_point(gen, -2, 2) : near_surface_point(gen, tris, (i % 4 - 1.5) * 1e-3);
      const MeshBvh::Nearest n = bvh.nearest_triangle(p);
      const double expected = brute_nearest(tris, p);
      ASSERT_NEAR(n.distance, expected, 1e-12) << tris.size() << " " << i;
      ASSERT_GE(n.triangle, 0);
      ASSERT_NEAR(std::sqrt(brute_triangle_distance2(p, tris[n.triangle].c0, tris[n.triangle].c1,
                                                    tris[n.triangle].c2)),
                  expected, 1e-12);
    }
  }
}

TEST(SceneMeshBvh, RayCandidatesHoldEveryTriangleTheRayHits) {
  std::mt19937 gen(31);
  const std::vector<Triangle> tris = random_star_mesh(gen, 4);
  for (int mode : {1, 2}) {
    const MeshBvh bvh(tris, mode);
    for (int i = 0; i < 300; ++i) {
      const Vec3 o = random_point(gen, -1.5, 1.5);
      Vec3 d = normalized(random_point(gen, -1, 1));
      if (i % 10 == 0) d = {0, 0, i % 20 ? 1.0 : -1.0};  // zero components
      const std::vector<std::uint32_t> cand = bvh.ray_candidates(o, d, 0.0);
      for (std::size_t t = 0; t < tris.size(); ++t) {
        if (ray_hit(o, d, tris[t]) >= 0) {
          ASSERT_NE(std::find(cand.begin(), cand.end(), t), cand.end()) << "mode " << mode << " ray " << i;
        }
      }
      // candidates are pruned: far fewer than the whole mesh
      ASSERT_LT(cand.size(), tris.size() / 2);
    }
  }
}

// ---- the inside test and the shape ----

TEST(SceneTriangleMesh, CubeMeshAgreesWithBoxOnContainsAndSignedDistance) {
  std::mt19937 gen(5);
  const Box box(TransformPair::identity(), 1, 1, 1);
  for (DistanceCost cost : {DistanceCost::kCheap, DistanceCost::kCostly}) {
    TriangleMeshOptions options;
    options.distance_cost = cost;
    const TriangleMesh mesh(cube_mesh(1), TransformPair::identity(), options);
    for (int i = 0; i < 3000; ++i) {
      const Vec3 p = random_point(gen, -2, 2);
      double db, dm;
      bool unique;
      box.normal_at(p, false, 1e-9, db, unique);
      mesh.normal_at(p, false, 1e-9, dm, unique);
      ASSERT_NEAR(dm, db, 1e-12) << p.x << "," << p.y << "," << p.z;
      if (std::fabs(db) > 1e-6) {
        ASSERT_EQ(mesh.contains(p, false, 1e-9), box.contains(p, false, 1e-9));
      }
    }
  }
}

TEST(SceneTriangleMesh, InsideMatchesAnalyticSolid) {
  std::mt19937 gen(6);
  const std::vector<Triangle> ico = to_triangles(icosphere(3));
  const std::vector<Triangle> star = random_star_mesh(gen, 3);
  const TriangleMesh ico_mesh(ico, TransformPair::identity());
  const TriangleMesh star_mesh(star, TransformPair::identity());
  for (int i = 0; i < 3000; ++i) {
    const Vec3 p = i % 3 ? random_point(gen, -1.4, 1.4) : near_surface_point(gen, star, (i % 2 ? 1 : -1) * 1e-4);
    // the icosphere is convex: inside exactly when behind every face plane
    bool in_ico = true;
    for (const Triangle& t : ico) in_ico &= triangle_plane_distance(t, p) > 0;
    // Points within 1e-7 of the surface are skipped: contains accepts anything within its 1e-9
    // tolerance, while the plane test has no tolerance at all.
    if (brute_nearest(ico, p) > 1e-7) {
      ASSERT_EQ(ico_mesh.contains(p, false, 1e-9), in_ico) << i;
    }
    if (brute_nearest(star, p) > 1e-7) {
      ASSERT_EQ(star_mesh.contains(p, false, 1e-9), star_inside(star, p)) << i;
    }
  }
}

TEST(SceneTriangleMesh, SameAnswersUnderRandomSimilarity) {
  std::mt19937 gen(12);
  const std::vector<Triangle> star = random_star_mesh(gen, 3);
  const std::vector<Triangle> ico = to_triangles(icosphere(3));
  for (int trial = 0; trial < 3; ++trial) {
    // The scales are 0.3, 1.4 and 2.5. The mesh is asked in global space and the oracles in local
    // space, so containment carries over unchanged but distances must be multiplied by the scale.
    const double scale = 0.3 + trial * 1.1;
    const TransformPair pair = random_similarity(gen, scale, {trial * 2.0, -1.0, 3.0});
    const TriangleMesh star_mesh(star, pair);
    const TriangleMesh ico_mesh(ico, pair);
    for (int i = 0; i < 400; ++i) {
      const Vec3 local = random_point(gen, -1.5, 1.5);
      const Vec3 global = transform_point(pair.forward, local);
      const double star_distance = brute_nearest(star, local);
      if (star_distance > 1e-7) {
        ASSERT_EQ(star_mesh.contains(global, false, 1e-9), star_inside(star, local)) << trial << " " << i;
      }
      // the icosphere is convex and its faces meet at obtuse angles, so the
      // sign of the nearest face's plane is the solid's
      double d;
      bool unique;
      const Vec3 n = ico_mesh.normal_at(global, false, 1e-9, d, unique);
      bool in_ico = true;
      for (const Triangle& t : ico) in_ico &= triangle_plane_distance(t, local) > 0;
      ASSERT_NEAR(d, scale * brute_nearest(ico, local) * (in_ico ? -1 : 1), 1e-9 * scale);
      // A scaled transform stretches directions too, so this holds only if the normal is brought
      // back to unit length.
      ASSERT_NEAR(norm(n), 1.0, 1e-12);
    }
    // the placed box encloses every placed corner
    const BoundingBox b = star_mesh.cached_bounding_box();
    for (const Triangle& t : star)
      for (const Vec3& c : {t.c0, t.c1, t.c2}) {
        const Vec3 g = transform_point(pair.forward, c);
        for (int a = 0; a < 3; ++a) {
          ASSERT_LE(b.lower(a), g[a]);
          ASSERT_GE(b.upper(a), g[a]);
        }
      }
  }
}

TEST(SceneTriangleMesh, InwardCubeAndSurfacePoints) {
  const TriangleMesh inward(cube_mesh(1, false), TransformPair::identity());
  // A ray from the centre leaves through one face whose normal points against it, a vote of -1.
  // Only a positive sum counts as inside.
  EXPECT_FALSE(inward.contains({0, 0, 0}, false, 1e-9));  // votes -1
  const TriangleMesh cube(cube_mesh(1), TransformPair::identity());
  EXPECT_TRUE(cube.contains({0, 0, 0}, false, 1e-9));
  EXPECT_FALSE(cube.contains({1.5, 0.2, 0}, false, 1e-9));
  // on a face within the tolerance: inside at once, from either side
  EXPECT_TRUE(cube.contains({1 + 5e-10, 0.3, -0.2}, false, 1e-9));
  EXPECT_TRUE(cube.contains({0.3, -1 - 5e-10, 0.9}, false, 1e-9));
  // just beyond an edge, within the tolerance of it
  EXPECT_TRUE(cube.contains({1 + 5e-10, 1 + 5e-10, 0.1}, false, 1e-9));
  // The distance to the edge is 2e-9 * sqrt(2), about 2.8e-9, beyond the tolerance; the point
  // above is about 7.1e-10 away and passes.
  EXPECT_FALSE(cube.contains({1 + 2e-9, 1 + 2e-9, 0.1}, false, 1e-9));

  double d;
  bool unique = true;
  // The face y = 1 is 0.3 away, the next nearest face 0.8, so the normal is +y and the sign is
  // negative for a point inside.
  const Vec3 n = cube.normal_at({0.2, 0.7, -0.1}, false, 1e-9, d, unique);
  EXPECT_NEAR(n.y, 1, 1e-15);
  EXPECT_NEAR(d, -0.3, 1e-15);
  EXPECT_TRUE(unique);  // left as the caller set it
}

// Counts the draws a query takes from the thread's generator: three per ray.
std::uint64_t draws_taken(const std::mt19937& before, const std::mt19937& after) {
  // A copy of the earlier state is stepped until it equals the later one. The result counts raw
  // generator outputs, so one uniform_random call adds two; all bits set means no match was found
  // within 100000 steps.
  std::mt19937 probe = before;
  for (std::uint64_t k = 0; k < 100000; ++k) {
    if (probe == after) return k;
    probe();
  }
  return ~0ull;
}

TEST(SceneTriangleMesh, GrazingRaysAreRecastUpToTheLimit) {
  TriangleMesh cube(cube_mesh(1), TransformPair::identity());
  std::mt19937& gen = mesh_ray_generator();
  std::mt19937 before = gen;
  cube.contains({0.1, 0.2, 0.3}, false, 1e-9);
  EXPECT_EQ(draws_taken(before, gen), 6u);  // one ray: three components of two draws each

  // At a corner every ray grazes the triangles that start there; a negative
  // tolerance keeps the surface check from deciding first.
  for (std::uint64_t rays : {1u, 7u, 50u}) {
    const TriangleMesh limited(cube_mesh(1), TransformPair::identity(), {rays});
    before = gen;
    mesh_contains_point(limited, {-1, -1, -1}, -1e-300);
    EXPECT_EQ(draws_taken(before, gen), 6 * rays) << rays;
  }
  const TriangleMesh no_rays(cube_mesh(1), TransformPair::identity(), {0});
  before = gen;
  EXPECT_FALSE(no_rays.contains({0, 0, 0}, false, 1e-9));
  EXPECT_EQ(draws_taken(before, gen), 0u);
}

TEST(SceneTriangleMesh, EmptyAndDegenerateMeshesAnswerOutside) {
  std::vector<Triangle> degenerate;
  for (int i = 0; i < 60; ++i) degenerate.emplace_back(Vec3{0, 0, i * 0.1}, Vec3{1, 1, i * 0.1}, Vec3{2, 2, i * 0.1});
  for (const std::vector<Triangle>& tris : {std::vector<Triangle>{}, degenerate}) {
    for (DistanceCost cost : {DistanceCost::kCheap, DistanceCost::kCostly}) {
      TriangleMeshOptions options;
      options.distance_cost = cost;
      const TriangleMesh mesh(tris, TransformPair::identity(), options);
      EXPECT_FALSE(mesh.contains({0, 0, 0}, false, 1e-9));
      EXPECT_FALSE(mesh.contains({1, 1, 0.1}, false, 1e-9));  // on a degenerate triangle
      double d;
      bool unique;
      const Vec3 n = mesh.surface_normal({0.5, 0.5, 0.2}, false, 1e-9, d, unique);
      EXPECT_EQ(d, 1e20);
      EXPECT_EQ(norm(n), 0.0);
      const Vec3 g = mesh.normal_at({0.5, 0.5, 0.2}, false, 1e-9, d, unique);
      EXPECT_EQ(norm(g), 0.0);
      EXPECT_EQ(d, 1e20);
    }
  }
  const TriangleMesh empty({}, TransformPair::identity());
  const BoundingBox b = empty.cached_bounding_box();
  EXPECT_EQ(b.xmin, std::numeric_limits<double>::max());
  EXPECT_EQ(b.zmax, -std::numeric_limits<double>::max());
}

TEST(SceneTriangleMesh, CheapDistanceBelowFiftyThousandTriangles) {
  std::mt19937 gen(3);
  std::vector<Triangle> tris = small_triangles(49999, gen);
  EXPECT_TRUE(TriangleMesh(tris, TransformPair::identity()).cheap_distance());
  tris.push_back(tris.back());
  EXPECT_FALSE(TriangleMesh(tris, TransformPair::identity()).cheap_distance());
}

TEST(SceneTriangleMesh, ParallelInsideTestsOnOneMesh) {
  std::mt19937 gen(14);
  const std::vector<Triangle> star = random_star_mesh(gen, 3);
  const TriangleMesh mesh(star, TransformPair::identity());
  std::vector<Vec3> points;
  std::vector<char> expected;
  while (points.size() < 2000) {
    const Vec3 p = random_point(gen, -1.4, 1.4);
    // Points near the surface are left out because the oracle and the mesh may disagree there.
    // Expected answers are computed before the threads start.
    if (brute_nearest(star, p) < 1e-6) continue;
    points.push_back(p);
    expected.push_back(star_inside(star, p));
  }
  std::vector<std::vector<char>> got(8, std::vector<char>(points.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes only its own row and reads the shared mesh. The rays differ between
      // threads, since each has its own generator, but the answers must not.
      for (std::size_t i = 0; i < points.size(); ++i) got[t][i] = mesh.contains(points[i], false, 1e-9);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

TEST(SceneTriangleMesh, ThreadSeedIsFnv1aOfTheThreadId) {
  EXPECT_EQ(thread_seed(12345), 3832176012u);
  EXPECT_EQ(thread_seed(0), 2647528437u);
  EXPECT_EQ(thread_seed(0xdeadbeef), 1901130795u);
#if defined(__linux__)
  // A new thread is needed because its generator has not been used yet; the one on the main thread
  // has been advanced by any earlier query.
  std::thread([] {
    std::mt19937 expected(thread_seed(static_cast<std::uint32_t>(::syscall(SYS_gettid))));
    EXPECT_TRUE(mesh_ray_generator() == expected);
  }).join();
#endif
}

// ---- the ray-box test against the geometry of the ray ----

// Where the line o + t d meets the box's slabs, in long double with d itself
// (not its rounded inverse): t from `enter` to `leave`, an empty range when
// the line misses a slab it runs parallel to. A face the line runs in bounds
// nothing.
struct SlabRange {
  long double enter = -std::numeric_limits<long double>::infinity();
  long double leave = std::numeric_limits<long double>::infinity();
};

SlabRange slab_range(const Vec3& o, const Vec3& d, const Vec3& lo, const Vec3& hi) {
  SlabRange range;
  for (int a = 0; a < 3; ++a) {
    const long double from_lo = static_cast<long double>(lo[a]) - o[a], from_hi = static_cast<long double>(hi[a]) - o[a];
    if (d[a] == 0.0) {
      // A slab beside the line lies at +infinity or -infinity along it, as
      // the sign of the zero sees it.
      if (from_lo > 0 || from_hi < 0) {
        if (std::signbit(d[a]) ? from_hi < 0 : from_lo > 0) {
          range.enter = std::numeric_limits<long double>::infinity();
        } else {
          range.leave = -std::numeric_limits<long double>::infinity();
        }
      }
      continue;
    }
    const long double t1 = from_lo / d[a], t2 = from_hi / d[a];
    range.enter = std::max(range.enter, std::min(t1, t2));
    range.leave = std::min(range.leave, std::max(t1, t2));
  }
  return range;
}

// What ray_box_test must answer for a ray whose slab range is `range`, or
// -1 where rounding may tip it: the box is met when the ray enters no later
// than it leaves plus the tolerance of the leaving parameter, which lies
// between max(2^-23, 2^-23 |t|) and max(2^-23, 2^-22 |t|) (twice a float
// step of t); ahead, the ray must also leave at or after its start, within
// that tolerance. Beyond the float range the tolerance is not a number and
// no box is met; below it, infinite.
int expected_ray_box(const SlabRange& range, bool ahead) {
  constexpr long double kFloatMax = std::numeric_limits<float>::max();
  const long double t = range.leave, gap = range.enter - range.leave;
  if (std::isinf(t) && t < 0) return 0;
  if (t > kFloatMax * (1 + 0x1p-20L)) return 0;
  if (t > kFloatMax * (1 - 0x1p-20L)) return -1;
  if (t < -kFloatMax * (1 + 0x1p-20L)) return 1;
  if (t < -kFloatMax * (1 - 0x1p-20L)) return -1;
  if (std::isinf(range.enter) && range.enter > 0) return 0;
  const long double least = std::max(0x1p-23L, 0x1p-23L * std::fabs(t)) * (1 - 0x1p-20L);
  const long double most = std::max(0x1p-23L, 0x1p-22L * std::fabs(t)) * (1 + 0x1p-20L);
  const long double slack = 0x1p-48L * std::max(std::fabs(range.enter), std::fabs(t)) + 0x1p-1000L;
  const bool meets = gap <= least - slack && (!ahead || t >= -(least - slack));
  const bool misses = gap > most + slack || (ahead && t < -(most + slack));
  return meets ? 1 : (misses ? 0 : -1);
}

// Boxes from 1e-9 to 1e39 in size, rays from anywhere (also just beside a
// corner, where the ray leaves near its start) with zero and negative-zero
// components: every box the ray meets is kept, every box it misses by more
// than the tolerance is not, and nearly every case is one or the other.
TEST(SceneMeshBvh, RayBoxTestKeepsTheBoxesTheRayMeets) {
  std::mt19937 gen(41);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double scale : {1.0, 1e-9, 1e20, 1e39}) {
    int met = 0, missed = 0, unclear = 0;
    for (int i = 0; i < 20000; ++i) {
      const Vec3 lo = scale * random_point(gen, -1, 1);
      const Vec3 hi = lo + scale * random_point(gen, 0, 0.5);
      Vec3 o = scale * random_point(gen, -2, 2);
      if (i % 7 == 0) o = lo + Vec3{u(gen), u(gen), u(gen)} * 1e-8 * scale;  // t_far near zero
      Vec3 d = normalized(random_point(gen, -1, 1));
      if (i % 5 == 0) d[i % 3] = i % 2 ? 0.0 : -0.0;
      const Vec3 r{1 / d.x, 1 / d.y, 1 / d.z};
      const SlabRange range = slab_range(o, d, lo, hi);
      for (bool ahead : {false, true}) {
        const int expected = expected_ray_box(range, ahead);
        if (expected < 0) {
          ++unclear;
          continue;
        }
        (expected ? met : missed) += 1;
        ASSERT_EQ(ray_box_test(o, r, lo, hi, ahead), expected == 1) << scale << " " << i << " " << ahead;
      }
    }
    EXPECT_GT(met, 1000) << scale;
    EXPECT_GT(missed, 4000) << scale;
    EXPECT_LT(unclear, 400) << scale;
  }
}

// ---- the tree walks ----

// Every triangle in the order a nearest-first walk of the whole tree meets
// it: a node's own entries in list order, then its children by ascending
// sphere bound |p - centre| - radius, equal bounds in child order, each
// subtree in full. Neither a triangle's distance nor any cut-off enters it.
void visiting_order(const MeshBvh& bvh, std::int32_t at, const Vec3& p, std::vector<test::Met>& order) {
  const MeshBvhNode node = bvh.nodes()[at];
  for (std::uint32_t e = 0; e < node.entry_count; ++e) order.push_back({bvh.entries()[node.entry_begin + e].triangle(), at});
  std::vector<std::pair<double, std::int32_t>> children;
  for (int c = 0; c < node.child_count; ++c) {
    const MeshBvhNode child = bvh.nodes()[node.children[c]];
    children.emplace_back(norm(p - child.centre) - child.radius, node.children[c]);
  }
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& child : children) visiting_order(bvh, child.second, p, order);
}

// Points where many triangles tie: lattice points, corners, edge midpoints.
Vec3 awkward_point(std::mt19937& gen, const std::vector<Triangle>& tris, int i) {
  std::uniform_int_distribution<std::size_t> pick(0, tris.size() - 1);
  const Triangle& t = tris[pick(gen)];
  switch (i % 5) {
    case 0: {
      const Vec3 q = random_point(gen, -1.5, 1.5);
      // Rounding to quarters matches tiled_cube(8), whose squares have side 2 / 8 = 0.25: the
      // coordinate 0.3 becomes 0.25 and falls on a grid line.
      return {std::round(q.x * 4) / 4, std::round(q.y * 4) / 4, std::round(q.z * 4) / 4};
    }
    case 1:
      return i % 3 ? t.c1 : t.c0;
    case 2:
      return t.c0 + 0.5 * t.e0;
    case 3:
      return near_surface_point(gen, tris, (i % 2 ? 1 : -1) * 1e-9);
    default:
      return random_point(gen, -2, 2);
  }
}

// A cube whose faces are cut into n x n squares: many shared edges on a lattice.
std::vector<Triangle> tiled_cube(int n) {
  std::vector<Triangle> tris;
  for (const Triangle& face : cube_mesh(1))
    for (int i = 0; i < n; ++i)
      for (int j = 0; i + j < n; ++j) {
        // e2 runs from c2 back to c0, so subtracting it steps toward c2. Each half face yields 36
        // upright and 28 inverted triangles for n = 8, 64 in all and 768 for the cube.
        auto at = [&](double a, double b) { return face.c0 + (a / n) * face.e0 - (b / n) * face.e2; };
        tris.emplace_back(at(i, j), at(i + 1, j), at(i, j + 1));
        if (i + j + 1 < n) tris.emplace_back(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
      }
  return tris;
}

// Closed: every directed edge once and once reversed, nothing degenerate.
TEST(SceneTriangleMesh, ClosedMeshesAreTold) {
  std::vector<Triangle> open = cube_mesh(1.0);
  open.pop_back();
  std::vector<Triangle> with_sliver = cube_mesh(1.0);
  with_sliver.emplace_back(Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{2, 0, 0});
  std::vector<Triangle> twice = cube_mesh(1.0);
  for (const Triangle& t : cube_mesh(1.0)) twice.push_back(t);  // each edge used twice the same way
  std::vector<Triangle> flipped = cube_mesh(1.0);
  flipped[0] = Triangle(flipped[0].c0, flipped[0].c2, flipped[0].c1);  // one face against its neighbours
  const struct {
    const char* name;
    std::vector<Triangle> triangles;
    bool closed;
  } cases[] = {{"cube", cube_mesh(1.0), true},
               {"inward cube", cube_mesh(1.0, false), true},
               {"icosphere", to_triangles(icosphere(2)), true},
               {"open cube", open, false},
               {"degenerate triangle", with_sliver, false},
               {"doubled cube", twice, false},
               {"one face flipped", flipped, false},
               {"empty", {}, false}};
  for (const auto& c : cases) {
    const TriangleMesh mesh(c.triangles, TransformPair::identity());
    EXPECT_EQ(mesh.closed(), c.closed) << c.name;
    EXPECT_EQ(mesh.answers_balls(), c.closed) << c.name;
  }
}

// A ball clear of a closed mesh's surface answers as its centre's point
// test does; one that reaches the surface is mixed.
TEST(SceneTriangleMesh, BallsClearOfTheSurface) {
  const TriangleMesh mesh(to_triangles(icosphere(3)), TransformPair::identity());
  std::mt19937 gen(41);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  int told = 0;
  for (int k = 0; k < 400; ++k) {
    const Vec3 c{u(gen), u(gen), u(gen)};
    const double r = 0.2 * std::fabs(u(gen));
    const BallAnswer answer = mesh.contains_ball(c, r, 1e-7);
    if (answer == BallAnswer::kMixed) continue;
    ++told;
    for (int j = 0; j < 20; ++j) {
      Vec3 d{u(gen), u(gen), u(gen)};
      const Vec3 p = c + (r * std::fabs(u(gen)) / 1.5 / std::fmax(norm(d), 1e-9)) * d;
      ASSERT_EQ(mesh.contains(p, false, length_tolerance(p)), answer == BallAnswer::kInside) << k;
    }
  }
  EXPECT_GT(told, 100);
  EXPECT_EQ(mesh.contains_ball({0.0, 0.0, 0.99}, 0.05, 1e-7), BallAnswer::kMixed);
}

// The distance is the smallest over every triangle, each measured by
// point_triangle_distance (checked against brute force above). Among the
// triangles at that distance the one returned is the one a nearest-first
// search keeps when it meets them in the order of the whole-tree walk.
// Where another triangle is farther by only a rounding step, the bound
// squared again on entering a node may let it in or the cuts keep it out;
// there the triangle returned need only be one of those nearest.
TEST(SceneMeshBvh, NearestTriangleIsTheOneTheWalkKeeps) {
  std::mt19937 gen(43);
  const std::vector<std::vector<Triangle>> meshes = {tiled_cube(8), to_triangles(icosphere(3)),
                                                     random_star_mesh(gen, 3), small_triangles(2000, gen)};
  int ties = 0, near_ties = 0;
  for (const auto& tris : meshes) {
    const MeshBvh bvh(tris);
    for (int i = 0; i < 3000; ++i) {
      const Vec3 p = awkward_point(gen, tris, i);
      std::vector<double> squared(tris.size());
      for (std::size_t t = 0; t < tris.size(); ++t)
        squared[t] = point_triangle_distance(p, tris[t].c0, tris[t].c1, tris[t].c2).squared_distance;
      const double least = *std::min_element(squared.begin(), squared.end());
      const double rounding = least * (1 + 0x1p-49);
      const MeshBvh::Nearest n = bvh.nearest_triangle(p);
      ASSERT_EQ(n.distance, std::sqrt(least)) << tris.size() << " " << i;
      ASSERT_GE(n.triangle, 0);
      ASSERT_LE(squared[n.triangle], rounding) << tris.size() << " " << i;
      if (std::count_if(squared.begin(), squared.end(), [&](double q2) { return q2 > least && q2 <= rounding; }) > 0) {
        ++near_ties;
        continue;
      }
      ties += std::count(squared.begin(), squared.end(), least) > 1;
      std::vector<test::Met> order;
      visiting_order(bvh, 0, p, order);
      const std::uint32_t kept = test::nearest_first_winner(order, [&](std::uint32_t t) { return squared[t]; }, 1e20);
      ASSERT_EQ(n.triangle, kept) << tris.size() << " " << i;
    }
  }
  EXPECT_GT(ties, 1000);  // the corners, edges and lattice points do tie
  EXPECT_LT(near_ties, 300);
}

// What one triangle does to a ray of the inside test, told from the ray's
// own Moller-Trumbore weights (u of c1, v of c2, s along the ray) with a
// margin far above rounding: it is missed, it takes a vote, it is grazed
// (the weights within 2^-23 of the far edge, where a ray is cast again),
// it is missed or grazed but votes either way not (a weight at zero on the
// far edge), or the margin cannot tell. A ray from the first corner grazes
// exactly (every weight and the parameter are 0), if the triangle is among
// the ray's candidates: its node's sphere may leave out a corner on its rim
// by rounding.
enum class RayMeets { kMiss, kVote, kGraze, kMissOrGraze, kUnclear, kFromFirstCorner };

RayMeets ray_meets(const Vec3& o, const Vec3& d, const Triangle& t) {
  constexpr double kMargin = 1e-12, kBand = 0x1p-23;
  if (o.x == t.c0.x && o.y == t.c0.y && o.z == t.c0.z) return RayMeets::kFromFirstCorner;
  const Vec3 e1 = t.c1 - t.c0, e2 = t.c2 - t.c0;
  const Vec3 pv = cross(d, e2);
  const double det = dot(e1, pv);
  if (std::fabs(det) < 1e-9 * norm(e1) * norm(e2)) return RayMeets::kUnclear;  // nearly along the plane
  const Vec3 tv = o - t.c0;
  const Vec3 qv = cross(tv, e1);
  const double u = dot(tv, pv) / det, v = dot(d, qv) / det, s = dot(e2, qv) / det;
  const double sum = u + v;
  if (u < -kMargin || v < -kMargin || sum > 1 + kBand + kMargin || s < -kMargin) return RayMeets::kMiss;
  const bool far_edge = sum > 1 - kBand + kMargin && sum < 1 + kBand - kMargin;
  // At the start of the ray (a corner that is not the first): a graze or a miss.
  if (s <= kMargin) return far_edge ? RayMeets::kMissOrGraze : RayMeets::kUnclear;
  const bool inner = u > kMargin && v > kMargin;
  if (inner && sum < 1 - kBand - kMargin) return RayMeets::kVote;
  if (far_edge) return inner ? RayMeets::kGraze : RayMeets::kMissOrGraze;
  return RayMeets::kUnclear;
}

// What the inside test answers at p, when an oracle can tell: within the
// tolerance of a triangle (by the brute-force distance) it is inside at
// once; clear of every triangle by more, each ray is followed over every
// triangle, brute force, with the directions the thread's generator draws
// (three components a ray): a grazed ray is cast again unless it is the last, and
// the first ray followed to its end decides by the sign of its votes.
// `rays` is how many were cast.
struct InsideAnswer {
  bool known = false;
  bool inside = false;
  bool rays_known = false;
  std::uint64_t rays = 0;
};

InsideAnswer inside_by_brute_force(const TriangleMesh& mesh, const std::vector<Triangle>& tris, const Vec3& p,
                                   double tol, std::mt19937 gen) {
  InsideAnswer answer;
  double nearest = 1e300;
  for (const Triangle& t : tris)
    if (!t.degenerate) nearest = std::min(nearest, std::sqrt(brute_triangle_distance2(p, t.c0, t.c1, t.c2)));
  if (mesh.max_rays() == 0) return {true, false, true, 0};
  // A negative tolerance holds no point of the surface.
  if (tol >= 0 && nearest <= tol - 1e-12) return {true, true, false, 0};
  if (tol >= 0 && nearest <= tol + 1e-12) return answer;
  for (std::uint64_t k = 0; k < mesh.max_rays(); ++k) {
    const double u1 = uniform_random(-1.0, 1.0, gen), u2 = uniform_random(-1.0, 1.0, gen),
                 u3 = uniform_random(-1.0, 1.0, gen);
    const Vec3 d = Vec3{u3, u2, u1} / std::sqrt(u1 * u1 + u2 * u2 + u3 * u3);
    const bool last = k + 1 == mesh.max_rays();
    int votes = 0;
    bool grazed = false, maybe_grazed = false;
    const std::vector<std::uint32_t>& candidates = mesh.tree().ray_candidates(p, d, tol);
    std::vector<char> listed(tris.size(), 0);
    for (std::uint32_t c : candidates) listed[c] = 1;
    for (std::size_t j = 0; j < tris.size(); ++j) {
      const Triangle& t = tris[j];
      if (t.degenerate) continue;
      switch (ray_meets(p, d, t)) {
        case RayMeets::kFromFirstCorner:
          grazed = grazed || listed[j];
          break;
        case RayMeets::kUnclear:
          return answer;
        case RayMeets::kVote:
          votes += dot(t.unit_normal, d) > 0 ? 1 : -1;
          break;
        case RayMeets::kGraze:
          grazed = true;
          break;
        case RayMeets::kMissOrGraze:
          maybe_grazed = true;
          break;
        case RayMeets::kMiss:
          break;
      }
    }
    if (!last && grazed) continue;
    if (!last && maybe_grazed) return answer;
    return {true, votes > 0, true, k + 1};
  }
  return answer;
}

// The inside test against the crossings of its rays with every triangle,
// on a closed tiled cube (lattice points, corners and edges), a star-shaped
// mesh with degenerate triangles among its own, and an open cloud of small
// triangles, by boxes and by spheres, with 50 and with 2 rays, and with
// positive, zero and negative tolerances. Where the oracle follows the rays
// also counts the generator's draws: six per ray cast (two per component).
TEST(SceneTriangleMesh, InsideTestFollowsItsRaysOverEveryTriangle) {
  std::mt19937 gen(47);
  std::vector<Triangle> with_degenerate = random_star_mesh(gen, 2);
  for (int i = 0; i < 30; ++i) with_degenerate.emplace_back(Vec3{0, 0, 0.1 * i}, Vec3{0.5, 0.5, 0.1 * i}, Vec3{1, 1, 0.1 * i});
  const std::vector<std::vector<Triangle>> meshes = {tiled_cube(8), with_degenerate, small_triangles(3000, gen)};
  const double tolerances[] = {1e-9, 0.0, -1e-300, 1e-3};
  int told = 0, followed = 0, recast = 0, queries = 0;
  for (const auto& tris : meshes) {
    for (int mode : {1, 2})
      for (std::uint64_t rays : {50u, 2u}) {
        const TriangleMesh mesh(tris, TransformPair::identity(), {rays, mode});
        for (int i = 0; i < 1500; ++i) {
          const Vec3 p = awkward_point(gen, tris, i);
          const double tol = tolerances[i % 4];
          const std::mt19937 before = mesh_ray_generator();
          const bool inside = mesh_contains_point(mesh, p, tol);
          const std::uint64_t draws = draws_taken(before, mesh_ray_generator());
          ++queries;
          ASSERT_EQ(draws % 6, 0u);
          ASSERT_LE(draws, 6 * rays);
          const InsideAnswer oracle = inside_by_brute_force(mesh, tris, p, tol, before);
          if (!oracle.known) continue;
          ++told;
          ASSERT_EQ(inside, oracle.inside) << tris.size() << " " << mode << " " << i;
          if (!oracle.rays_known) continue;
          ++followed;
          recast += oracle.rays > 1;
          ASSERT_EQ(draws, 6 * oracle.rays) << tris.size() << " " << mode << " " << i;
        }
      }
  }
  // The oracle decides most queries, also many where rays are cast again;
  // it leaves those that rounding decides (a point on the surface with no
  // tolerance, a ray that starts on an edge).
  EXPECT_GT(told, queries * 3 / 4);
  EXPECT_GT(followed, queries / 2);
  EXPECT_GT(recast, 500);
}

// ---- the leaf-ordered records against oracles over every triangle ----

// Torus of radii big and small on an nu x nv grid, outward triangles, moved
// by `offset`.
std::vector<Triangle> torus_mesh(int nu, int nv, double big, double small, const Vec3& offset) {
  const double two_pi = 6.283185307179586;
  auto at = [&](int i, int j) {
    const double u = two_pi * (i % nu) / nu, v = two_pi * (j % nv) / nv;
    return offset + Vec3{(big + small * std::cos(v)) * std::cos(u), (big + small * std::cos(v)) * std::sin(u),
                         small * std::sin(v)};
  };
  std::vector<Triangle> tris;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      tris.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      tris.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  return tris;
}


// The smallest squared distance over every triangle, as the tree computes
// each one, and the first triangle (given order) that has it.
std::pair<double, std::int64_t> scan_nearest(const std::vector<Triangle>& tris, const Vec3& p) {
  double best2 = 1e40;
  std::int64_t best = -1;
  for (std::size_t j = 0; j < tris.size(); ++j) {
    const double q2 = point_triangle_distance(p, tris[j].c0, tris[j].c1, tris[j].c2).squared_distance;
    if (q2 < best2) {
      best2 = q2;
      best = static_cast<std::int64_t>(j);
    }
  }
  return {best2, best};
}

struct MeshOracleCase {
  const char* name;
  Vec3 offset;        // far from the origin the rounding margins are tested
  double sliver;      // > 0: every other triangle flattened to this corner sine
};

class MeshRecordsAgainstScans : public ::testing::TestWithParam<MeshOracleCase> {};

TEST_P(MeshRecordsAgainstScans, DistanceAndInsideOfEveryPointAgreeWithTheOracles) {
  const MeshOracleCase& param = GetParam();
  std::vector<Triangle> tris = torus_mesh(48, 20, 1.0, 0.35, param.offset);
  if (param.sliver > 0) {
    // Split each triangle at a point just off its long edge: two slivers and
    // a fat piece, the same surface.
    std::vector<Triangle> split;
    for (const Triangle& t : tris) {
      const Vec3 m = t.c0 + 0.5 * t.e0 + param.sliver * (t.c2 - (t.c0 + 0.5 * t.e0));
      split.emplace_back(t.c0, m, t.c2);
      split.emplace_back(m, t.c1, t.c2);
      split.emplace_back(t.c0, t.c1, m);
    }
    tris = split;
  }
  const TriangleMesh mesh(tris, TransformPair::identity());
  std::mt19937 gen(61);
  std::uniform_real_distribution<double> u(-1.6, 1.6), w(-0.6, 0.6);
  for (int i = 0; i < 1500; ++i) {
    Vec3 p = param.offset + Vec3{u(gen), u(gen), w(gen)};
    if (i % 3 == 0) p = near_surface_point(gen, tris, (i % 2 ? 1 : -1) * 1e-3);
    const auto [q2, j] = scan_nearest(tris, p);
    const MeshBvh::Nearest n = mesh.tree().nearest_triangle(p);
    ASSERT_EQ(n.distance, std::sqrt(q2)) << param.name << " " << i;
    // the tree may meet an equidistant triangle first
    const Triangle& t = tris[static_cast<std::size_t>(n.triangle)];
    ASSERT_EQ(std::sqrt(point_triangle_distance(p, t.c0, t.c1, t.c2).squared_distance), n.distance);
    if (std::sqrt(q2) > 1e-6) {
      const bool inside = winding_number(tris, p) > 0.5;
      ASSERT_EQ(mesh.contains(p, false, 1e-9), inside) << param.name << " " << i;
      double d;
      bool unique;
      mesh.surface_normal(p, false, 1e-9, d, unique);
      ASSERT_EQ(std::fabs(d), std::sqrt(q2));
    }
  }
  // The triangles read back in the given order, field by field.
  ASSERT_EQ(mesh.triangles().size(), tris.size());
  for (std::size_t j = 0; j < tris.size(); ++j) {
    const Triangle t = mesh.triangles()[j];
    ASSERT_EQ(std::memcmp(&t, &tris[j], offsetof(Triangle, degenerate)), 0) << j;
    ASSERT_EQ(t.degenerate, tris[j].degenerate);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scene, MeshRecordsAgainstScans,
    ::testing::Values(MeshOracleCase{"torus", {0, 0, 0}, 0.0}, MeshOracleCase{"far_torus", {3e5, -2e5, 1e5}, 0.0},
                      MeshOracleCase{"slivers", {0, 0, 0}, 1e-9}, MeshOracleCase{"far_slivers", {1e4, 0, 0}, 1e-7}),
    [](const ::testing::TestParamInfo<MeshOracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvorn
