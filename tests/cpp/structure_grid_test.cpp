#include "kalvorn/subpixel/structure_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "kalvorn/scene/geometry.h"
#include "kalvorn/scene/group.h"
#include "kalvorn/scene/polyslab.h"
#include "kalvorn/scene/triangle_mesh.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/simulation_points.h"
#include "scene_test_util.h"

namespace kalvorn {
namespace {

std::vector<float> uniform_lines(int cells, double lo, double hi) {
  std::vector<float> lines(cells + 1);
  for (int h = 0; h <= cells; ++h) lines[h] = static_cast<float>(lo + (hi - lo) * h / cells);
  return lines;
}

Grid uniform_grid(int n, double lo, double hi) {
  return Grid(n, n, n, uniform_lines(n, lo, hi), uniform_lines(n, lo, hi), uniform_lines(n, lo, hi));
}

std::shared_ptr<Structure> box(Vec3 centre, Vec3 size, std::int32_t medium = 0, const std::string& name = "") {
  auto geometry = std::make_shared<Box>(translation_pair(centre), size.x / 2, size.y / 2, size.z / 2);
  return std::make_shared<Structure>(geometry, medium, name);
}

void set_domain(SimulationSpec& spec, double lo, double hi) {
  for (int a = 0; a < 3; ++a) {
    spec.bounds[2 * a] = lo;
    spec.bounds[2 * a + 1] = hi;
    spec.periods[a] = hi - lo;
  }
  spec.domain_tolerance = float_tolerance(std::fmax(std::fabs(lo), std::fabs(hi)));
}

// The coordinate of doubled index d along an axis of a subdomain starting at lo.
double doubled_coordinate(const Grid& grid, int axis, std::int64_t lo, std::int64_t d) {
  const std::int64_t h = lo + d / 2;
  return d % 2 == 0 ? grid.lines[axis][h] : grid.centres[axis][h];
}

TEST(Grid, CentresAndGhostCentre) {
  const Grid grid(2, 1, 1, {0.0f, 1.0f, 3.0f}, {0.0f, 1.0f}, {-2.0f, 2.0f});
  EXPECT_EQ(grid.centres[0], (std::vector<float>{-1.0f, 0.5f, 2.0f}));  // ghost: half the last cell below line 0
  EXPECT_EQ(grid.centres[1], (std::vector<float>{-0.5f, 0.5f}));
  EXPECT_EQ(grid.centres[2], (std::vector<float>{-4.0f, 0.0f}));
  EXPECT_EQ(grid.primal_coordinates()[0], grid.lines[0]);
  EXPECT_EQ(grid.dual_coordinates()[2], grid.centres[2]);
}

TEST(Grid, IndexRangeHoldsExactlyTheIndexesWhoseNodeOrCentreCanLieInTheBox) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> step(0.1, 1.0);
  std::vector<float> x{0.0f};
  for (int h = 0; h < 12; ++h) x.push_back(x.back() + static_cast<float>(step(rng)));
  const Grid grid(12, 1, 1, x, {0.0f, 1.0f}, {0.0f, 1.0f});
  const auto& L = grid.lines[0];
  const auto& C = grid.centres[0];
  std::uniform_real_distribution<double> where(-2.0, x.back() + 2.0);
  for (int trial = 0; trial < 2000; ++trial) {
    double lo = where(rng), hi = where(rng);
    if (trial % 7 == 0) lo = L[trial % 13];  // exactly on a node
    if (trial % 11 == 0) hi = C[trial % 13];  // exactly on a centre
    BoundingBox b;
    b.xmin = lo;
    b.xmax = hi;
    b.ymin = b.zmin = 0.2;
    b.ymax = b.zmax = 0.4;
    const auto range = grid.index_range(b);
    // Brute force: lo is the first index with node or centre at or above
    // box.lo, hi one past the last centre at or below box.hi.
    std::int64_t want_lo = 13, want_hi = 0;
    for (int h = 12; h >= 0; --h) {
      if (L[h] >= lo || C[h] >= lo) want_lo = h;
    }
    for (int h = 0; h <= 12; ++h) {
      if (C[h] <= hi) want_hi = h + 1;
    }
    ASSERT_EQ(range[0], want_lo) << lo;
    ASSERT_EQ(range[1], want_hi) << hi;
    for (int h = 0; h <= 12; ++h) {
      if ((L[h] >= lo && L[h] <= hi) || (C[h] >= lo && C[h] <= hi)) {
        ASSERT_TRUE(range[0] <= h && h < range[1]) << h;
      }
    }
  }
}

// Brute-force owner of every doubled point: the last structure containing it.
void expect_painted_as_brute_force(const StructureGrid& sg, const Grid& grid, const SimulationSpec& spec) {
  const auto& r = sg.cell_range();
  for (std::int64_t dx = 0; dx < sg.size()[0]; ++dx) {
    for (std::int64_t dy = 0; dy < sg.size()[1]; ++dy) {
      for (std::int64_t dz = 0; dz < sg.size()[2]; ++dz) {
        std::int32_t want = -1;
        const bool painted = dx < sg.size()[0] - 2 && dy < sg.size()[1] - 2 && dz < sg.size()[2] - 2;
        if (painted) {
          const Vec3 p{doubled_coordinate(grid, 0, r[0], dx), doubled_coordinate(grid, 1, r[2], dy),
                       doubled_coordinate(grid, 2, r[4], dz)};
          for (std::size_t l = 0; l < spec.structures.size(); ++l) {
            if (spec.structures[l]->geometry->contains(p, false, length_tolerance(p))) want = static_cast<int>(l);
          }
        }
        ASSERT_EQ(sg.at(dx, dy, dz), want) << dx << " " << dy << " " << dz;
      }
    }
  }
}

TEST(StructureGrid, PaintsTheLastContainingStructureAtEveryNodeAndCentre) {
  const Grid grid = uniform_grid(10, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.structures = {box({0.35, 0.5, 0.5}, {0.5, 0.62, 0.4}), box({0.55, 0.45, 0.5}, {0.3, 0.3, 0.9}),
                     box({0.9, 0.9, 0.9}, {0.05, 0.05, 0.05})};
  const std::int64_t threads = 1;
  for (const std::array<std::int64_t, 6>& range :
       {std::array<std::int64_t, 6>{0, 10, 0, 10, 0, 10}, std::array<std::int64_t, 6>{3, 6, 2, 7, 4, 5}}) {
    StructureGrid sg;
    sg.build(range, grid, spec.structures, threads, spec, PAINT_ALL);
    EXPECT_EQ(sg.size(), (std::array<std::int64_t, 3>{2 * (range[1] - range[0]) + 4, 2 * (range[3] - range[2]) + 4,
                                                    2 * (range[5] - range[4]) + 4}));
    expect_painted_as_brute_force(sg, grid, spec);
  }
  // The overlap belongs to the later structure; d = 1 is the centre of cell x0 - 1.
  StructureGrid sg;
  sg.build({3, 6, 2, 7, 4, 5}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(sg.at(2 * (5 - 3), 2 * (5 - 2), 2 * (5 - 4)), 1);  // node (0.5, 0.5, 0.5)
  EXPECT_EQ(sg.at(1, 2 * (5 - 2), 1), 0);                        // centre x = 0.25 of cell 2
}

// Scenes whose shapes answer whole blocks of points at once: the painted
// grid must equal the point-by-point tests everywhere, also where nodes
// and centres lie exactly on a surface (radii, faces and vertices on grid
// coordinates) and under a stretching, rotating placement.
using testing_util::regular_outline;
using testing_util::stretched_turn;

std::shared_ptr<Structure> structure(std::shared_ptr<Geometry> g) { return std::make_shared<Structure>(g, 0, ""); }

// A closed sphere of latitude bands, corners shared bit for bit, outward.
std::vector<Triangle> band_sphere(const Vec3& centre, double radius, int bands, int sectors) {
  auto at = [&](int i, int j) {
    if (i == 0) return centre + Vec3{0, 0, radius};
    if (i == bands) return centre + Vec3{0, 0, -radius};
    const double theta = M_PI * i / bands, phi = 2 * M_PI * (j % sectors) / sectors;
    return centre + radius * Vec3{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
  };
  std::vector<Triangle> t;
  for (int i = 0; i < bands; ++i) {
    for (int j = 0; j < sectors; ++j) {
      if (i > 0) t.emplace_back(at(i, j), at(i + 1, j), at(i, j + 1));
      if (i + 1 < bands) t.emplace_back(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
    }
  }
  return t;
}

std::vector<std::shared_ptr<Structure>> block_scene(int kind) {
  const TransformPair at_centre = translation_pair({0.5, 0.5, 0.5});
  switch (kind) {
    case 0:  // spheres: one through grid nodes, one stretched and turned
      return {structure(std::make_shared<Sphere>(at_centre, 0.375)),
              structure(std::make_shared<Sphere>(stretched_turn({0.3, 0.6, 0.55}), 0.2))};
    case 1:  // boxes with faces on grid lines, and a turned one
      return {box({0.5, 0.5, 0.5}, {0.5, 0.25, 0.75}),
              structure(std::make_shared<Box>(stretched_turn({0.6, 0.4, 0.5}), 0.2, 0.1, 0.3))};
    case 2:  // cylinders, upright and turned, and a sloped one
      return {structure(std::make_shared<Cylinder>(0.5, translation_pair({0.5, 0.5, 0.25}), 0.3125)),
              structure(std::make_shared<Cylinder>(0.4, stretched_turn({0.4, 0.5, 0.3}), 0.15)),
              structure(std::make_shared<SlopedCylinder>(0.5, 0.3, at_centre, kReferenceMiddle, 0.25))};
    case 3:  // convex poly-slabs: vertices on grid nodes, a fine circle
      return {structure(std::make_shared<PolySlab>(
                  std::vector<Vec2>{{0.125, 0.125}, {0.875, 0.25}, {0.75, 0.875}, {0.25, 0.75}},
                  std::vector<double>{}, 0.5, 0.0, translation_pair({0.0, 0.0, 0.25}))),
              structure(std::make_shared<PolySlab>(regular_outline(300, 0.3, 0.55, 0.45), std::vector<double>{}, 0.3,
                                                   0.0, stretched_turn({0.0, 0.0, 0.1})))};
    case 4:  // sloped convex poly-slabs, shrinking and growing with height
      return {structure(std::make_shared<SlopedPolySlab>(regular_outline(200, 0.35, 0.0, 0.0), 0.6, 0.0, 0.3,
                                                         at_centre)),
              structure(std::make_shared<SlopedPolySlab>(
                  std::vector<Vec2>{{-0.25, -0.25}, {0.25, -0.25}, {0.25, 0.25}, {-0.25, 0.25}}, 0.5, 0.0, -0.2,
                  translation_pair({0.5, 0.5, 0.4})))};
    case 5: {  // a ring: the difference of two sloped circles, in a group with a sphere
      auto outer = std::make_shared<SlopedPolySlab>(regular_outline(256, 0.4, 0.0, 0.0), 0.3, 0.0, 0.15, at_centre);
      auto inner = std::make_shared<SlopedPolySlab>(regular_outline(256, 0.2, 0.0, 0.0), 0.3, 0.0, 0.15, at_centre);
      auto ring = std::make_shared<ClipOperation>(kClipDifference, outer, inner, TransformPair::identity());
      auto ball = std::make_shared<Sphere>(translation_pair({0.8, 0.8, 0.8}), 0.15);
      return {structure(ring), structure(std::make_shared<GeometryGroup>(GeometryList{ball, ring}, TransformPair::identity()))};
    }
    case 6:  // closed meshes, one placed by a stretching turn
      return {structure(std::make_shared<TriangleMesh>(band_sphere({0.5, 0.5, 0.5}, 0.375, 24, 48),
                                                       TransformPair::identity())),
              structure(std::make_shared<TriangleMesh>(band_sphere({0.0, 0.0, 0.0}, 0.2, 10, 20),
                                                       stretched_turn({0.4, 0.6, 0.45})))};
    default: {  // every clip operation of two overlapping spheres
      std::vector<std::shared_ptr<Structure>> list;
      for (int op : {kClipUnion, kClipIntersection, kClipDifference, kClipSymmetricDifference}) {
        auto a = std::make_shared<Sphere>(translation_pair({0.4 + 0.05 * op, 0.5, 0.5}), 0.25);
        auto b = std::make_shared<Sphere>(translation_pair({0.6, 0.5 - 0.05 * op, 0.5}), 0.25);
        list.push_back(structure(std::make_shared<ClipOperation>(op, a, b, TransformPair::identity())));
      }
      return list;
    }
  }
}

class PaintingByBlocks : public ::testing::TestWithParam<int> {};

TEST_P(PaintingByBlocks, EqualsThePointTests) {
  const Grid grid = uniform_grid(32, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.structures = block_scene(GetParam());
  for (const auto& s : spec.structures) ASSERT_TRUE(s->geometry->answers_balls());
  const std::int64_t threads = 1;
  for (const std::array<std::int64_t, 6>& range :
       {std::array<std::int64_t, 6>{0, 32, 0, 32, 0, 32}, std::array<std::int64_t, 6>{5, 21, 0, 32, 9, 30}}) {
    StructureGrid sg;
    sg.build(range, grid, spec.structures, threads, spec, PAINT_ALL);
    expect_painted_as_brute_force(sg, grid, spec);
  }
}

std::string block_scene_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"spheres",       "boxes",          "cylinders",     "convex_polyslabs",
                                      "sloped_convex", "ring_and_group", "closed_meshes", "clip_operations"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Shapes, PaintingByBlocks, ::testing::Range(0, 8), block_scene_name);

TEST(StructureGrid, ExtentIsTheUnionOfThePaintedIndexBoxes) {
  const Grid grid = uniform_grid(10, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.structures = {box({0.5, 0.5, 0.5}, {0.2, 0.2, 0.2})};  // nodes 4..6 inside
  StructureGrid sg;
  const std::int64_t threads = 1;
  sg.build({0, 2, 0, 2, 0, 2}, grid, spec.structures, threads, spec, PAINT_ALL);
  // The box's range (4..7) widened by one index each side; the subdomain it
  // does not reach stays unpainted.
  EXPECT_EQ(sg.extent(), (std::array<std::uint64_t, 6>{3, 8, 3, 8, 3, 8}));
  for (std::int32_t entry : sg.cells()) ASSERT_EQ(entry, -1);

  spec.structures = {box({5.0, 5.0, 5.0}, {0.2, 0.2, 0.2})};  // beyond the grid
  sg.build({0, 10, 0, 10, 0, 10}, grid, spec.structures, threads, spec, PAINT_ALL);
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sg.extent(), (std::array<std::uint64_t, 6>{none, 0, none, 0, none, 0}));
  for (std::int32_t entry : sg.cells()) ASSERT_EQ(entry, -1);
}

TEST(StructureGrid, OneCellPerAxisGivesSixEntriesPerAxis) {
  const Grid grid = uniform_grid(1, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.structures = {box({0.5, 0.5, 0.5}, {2, 2, 2})};
  StructureGrid sg;
  const std::int64_t threads = 1;
  sg.build({0, 1, 0, 1, 0, 1}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(sg.size(), (std::array<std::int64_t, 3>{6, 6, 6}));
  expect_painted_as_brute_force(sg, grid, spec);
  EXPECT_EQ(sg.at(3, 3, 3), 0);
  EXPECT_EQ(sg.at(4, 0, 0), -1);
}

TEST(StructureGrid, PassesSplitOffTheModalPecFrames) {
  const Grid grid = uniform_grid(4, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.structures = {box({0.5, 0.5, 0.5}, {2, 2, 2}, 0, "body"),
                     box({0.5, 0.5, 0.5}, {0.3, 0.3, 0.3}, 0, "__quelvox_modal_pec_frame_0")};
  StructureGrid sg;
  const std::int64_t threads = 1;
  sg.build({0, 4, 0, 4, 0, 4}, grid, spec.structures, threads, spec, PAINT_WITHOUT_MODAL_PEC_FRAMES);
  EXPECT_EQ(sg.at(4, 4, 4), 0);
  sg.paint_structures(grid, spec.structures, threads, spec, PAINT_MODAL_PEC_FRAMES);
  EXPECT_EQ(sg.at(4, 4, 4), 1);
  EXPECT_EQ(sg.at(0, 0, 0), 0);
  StructureGrid all;
  all.build({0, 4, 0, 4, 0, 4}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(all.cells(), sg.cells());
}

TEST(StructureGrid, PeriodicImageOwnsTheGhostCentre) {
  // Periodic x over [0, 1]; the structure covers the last cell only.
  const Grid grid = uniform_grid(8, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.periodic_boundary = {true, false, false};
  spec.structures = {box({0.9375, 0.5, 0.5}, {0.125, 2, 2})};
  StructureGrid sg;
  const std::int64_t threads = 1;
  sg.build({0, 8, 0, 8, 0, 8}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(sg.at(1, 8, 8), 0);   // ghost centre below line 0 wraps onto the last cell's centre
  EXPECT_EQ(sg.at(17, 8, 8), 0);  // that centre itself
  EXPECT_EQ(sg.at(3, 8, 8), -1);  // the first cell's centre is not the structure's
  // Node 0 is node 8 one period up, on the box's upper face: the boundary
  // belongs to the structure from either side.
  EXPECT_EQ(sg.at(0, 8, 8), 0);
  EXPECT_EQ(sg.at(16, 8, 8), 0);
  EXPECT_EQ(sg.at(2, 8, 8), -1);  // node 1 is not
  EXPECT_EQ(sg.extent()[0], 0u);    // the -1 image reached index 0

  // A Custom medium gets no periodic images.
  spec.media = {std::make_shared<UniformMedium>(1, MediumKind::Custom)};
  sg.build({0, 8, 0, 8, 0, 8}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(sg.at(1, 8, 8), -1);
  EXPECT_EQ(sg.at(17, 8, 8), 0);
}

TEST(SpecPoints, WrapPeriodicMovesAtMostOnePeriodAtTheTolerance) {
  SimulationSpec spec;
  set_domain(spec, -1.0, 3.0);
  spec.periodic_boundary = {true, true, false};
  const double tol = spec.domain_tolerance;
  Vec3 p{3.0 - tol, -1.0 - tol, 7.0};
  const Vec3 shift = wrap_periodic(spec, p);
  EXPECT_EQ(p.x, 3.0 - tol - 4.0);  // at exactly hi - tol: moved down
  EXPECT_EQ(p.y, -1.0 - tol);       // at exactly lo - tol: kept
  EXPECT_EQ(p.z, 7.0);              // not periodic
  EXPECT_EQ(shift.x, -4.0);
  EXPECT_EQ(shift.y, 0.0);
  Vec3 far{-9.5, -1.5, 0.0};
  const Vec3 far_shift = wrap_periodic(spec, far);
  EXPECT_EQ(far.x, -5.5);  // one period only; still outside
  EXPECT_EQ(far.y, 2.5);
  EXPECT_EQ(far_shift.x, 4.0);
}

TEST(SpecPoints, PeriodicBoundaryImagesOfAWrappedPoint) {
  SimulationSpec spec;
  set_domain(spec, -1.0, 3.0);
  spec.periodic_boundary = {true, true, false};
  const double tol = spec.domain_tolerance;
  Vec3 images[7];
  // Inside the domain: no other position.
  EXPECT_EQ(periodic_boundary_images(spec, Vec3{0.0, 0.0, -1.0}, images), 0);
  // On the boundary of x (within the tolerance), not on that of z (not
  // periodic): one position, a period up.
  ASSERT_EQ(periodic_boundary_images(spec, Vec3{-1.0 + tol, 0.5, -1.0}, images), 1);
  EXPECT_EQ(images[0].x, -1.0 + tol + 4.0);
  EXPECT_EQ(images[0].y, 0.5);
  // An edge of the period along z: up along x, along y, and along both.
  ASSERT_EQ(periodic_boundary_images(spec, Vec3{-1.0, -1.0 - tol, 0.0}, images), 3);
  EXPECT_EQ(images[0].x, 3.0);
  EXPECT_EQ(images[0].y, -1.0 - tol);
  EXPECT_EQ(images[1].x, -1.0);
  EXPECT_EQ(images[1].y, 3.0 - tol);
  EXPECT_EQ(images[2].x, 3.0);
  EXPECT_EQ(images[2].y, 3.0 - tol);
  // Beyond the tolerance: not on the boundary.
  EXPECT_EQ(periodic_boundary_images(spec, Vec3{-1.0 + 2 * tol, 0.0, 0.0}, images), 0);

  // A box touching the upper bound of x contains the boundary point at the
  // lower bound through its image; one that touches neither does not.
  const Box touching(translation_pair({2.5, 1.0, 0.0}), 0.5, 1.0, 1.0);
  const Box inner(translation_pair({1.0, 1.0, 0.0}), 0.5, 1.0, 1.0);
  const Vec3 boundary{-1.0, 1.0, 0.0};
  EXPECT_FALSE(touching.contains(boundary, true, length_tolerance(boundary)));
  EXPECT_TRUE(contains_on_period(spec, touching, boundary, true));
  EXPECT_FALSE(contains_on_period(spec, inner, boundary, true));
  // Its plane there is that of its upper face, not of the face 3 away.
  double distance = 1.0;
  bool unique = true;
  const Vec3 normal = normal_on_period(spec, touching, boundary, false, distance, unique);
  EXPECT_NEAR(distance, 0.0, 1e-12);
  EXPECT_NEAR(normal.x, 1.0, 1e-12);
}

TEST(SpecPoints, ExtrusionClampsAndMaskedNormals) {
  SimulationSpec spec;
  spec.extrusion_bounds.bound = {-1.0, 1.0, -1.0, 1.0, 0.5, 2.0};
  spec.extrusion_bounds.apply = {false, false, false, true, true, false};
  spec.extrusion_bounds.update_tolerances();
  const double tz = spec.extrusion_bounds.tol[4];

  Vec3 p{-5.0, 3.0, 0.5 - tz};  // within the tolerance of the lower z bound
  EXPECT_EQ(outside_axes(spec.extrusion_bounds, p), (std::array<bool, 3>{false, true, false}));
  clamp_to_extrusion_bounds(spec, p);
  EXPECT_EQ(p.x, -5.0);
  EXPECT_EQ(p.y, 1.0);
  EXPECT_EQ(p.z, 0.5 - tz);

  const Vec3 below{0.0, 0.0, 0.0};
  EXPECT_EQ(outside_axes(spec.extrusion_bounds, below), (std::array<bool, 3>{false, false, true}));
  const Vec3 n = mask_clipped_normal(spec, {0.6, 0.0, 0.8}, below);
  EXPECT_DOUBLE_EQ(n.x, 1.0);
  EXPECT_EQ(n.z, 0.0);
  // Renormalised even when nothing is masked.
  const Vec3 m = mask_clipped_normal(spec, {3.0, 0.0, 4.0}, Vec3{0.0, 0.0, 1.0});
  EXPECT_DOUBLE_EQ(m.x, 0.6);
  EXPECT_DOUBLE_EQ(m.z, 0.8);
}

TEST(StructureGrid, ExtrusionBoundStretchesTheBoxAndClampsItsPoints) {
  const Grid grid = uniform_grid(8, 0.0, 1.0);
  SimulationSpec spec;
  set_domain(spec, 0.0, 1.0);
  spec.extrusion_bounds.bound[4] = 0.5;
  spec.extrusion_bounds.apply[4] = true;
  spec.extrusion_bounds.update_tolerances();
  // The box starts at the lower z bound: everything below the bound is
  // tested on it, so the column is painted down to the first centre.
  spec.structures = {box({0.5, 0.5, 0.75}, {0.3, 0.3, 0.5})};
  StructureGrid sg;
  const std::int64_t threads = 1;
  sg.build({0, 8, 0, 8, 0, 8}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(sg.extent()[4], 0u);
  for (std::int64_t dz = 0; dz <= 16; ++dz) EXPECT_EQ(sg.at(8, 8, dz), 0) << dz;
  EXPECT_EQ(sg.at(2, 8, 0), -1);  // outside the box in x

  spec.extrusion_bounds.apply[4] = false;
  sg.build({0, 8, 0, 8, 0, 8}, grid, spec.structures, threads, spec, PAINT_ALL);
  EXPECT_EQ(sg.at(8, 8, 0), -1);
  EXPECT_EQ(sg.at(8, 8, 7), -1);  // centre z = 0.3125
  EXPECT_EQ(sg.at(8, 8, 8), 0);   // node z = 0.5, on the face
}

}  // namespace
}  // namespace kalvorn
