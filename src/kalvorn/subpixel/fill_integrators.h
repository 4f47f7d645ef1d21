// Fill integrators: the share of a stencil's region that belongs to a target
// medium (and, for the volume and area stencils, an averaged surface
// normal). The region is cut into simplices whose vertices are stencil
// points; each simplex is evaluated in closed form from the planes at its
// vertices (analytic mode) or from the integrator's fixed sample points by
// asking the scene which structure owns each (sampled mode).
//
// Stencil layouts (indexes into the StencilSample array):
// - Volume, 11 points around a field position on axis a, b = a + 1 and
//   c = a + 2 (mod 3): 0 the centre; 1 and 2 the ends along a (below, above);
//   3..6 the corners of the middle cross-section (b-, c-), (b+, c-),
//   (b+, c+), (b-, c+); 7..10 the midpoints of its sides 3-4, 4-5, 5-6, 6-3.
// - Area, 5 points: 0 the centre; 1..4 the corners of a quadrilateral in
//   cyclic order.
// - Line, 3 points: 0 the centre; 1 and 2 the ends.
// - Face, 9 points: 0 the centre; 1..4 the corners in cyclic order; 5 + i the
//   midpoint of the side from corner 1 + i to corner 1 + (i + 1) mod 4.
#pragma once

#include <cstdint>

#include "kalvorn/scene/group.h"
#include "kalvorn/scene/math.h"
#include "kalvorn/subpixel/fill_fractions.h"
#include "kalvorn/subpixel/sample_sets.h"

namespace kalvorn {

struct SimulationSpec;

struct FillResult {
  double share = 0.0;
  Vec3 normal;
};

// What a sampled stencil knows before it samples, over a ball that holds
// every point its samples are classified at (clamped and wrapped): each
// pair entry's structure answer there, and for one clip among them its
// operands' hints. The sampled search and normals then skip the queries
// whose answers are known and give the full queries' answers.
struct StencilGather {
  static constexpr int kEntries = 11;  // the largest stencil
  BallAnswer answer[kEntries] = {};
  std::int32_t clip_structure = -1;
  const ClipOperation* clip = nullptr;
  OperandHints operands;
};

// The stencil's (structure number, medium id) lists for the sampled search,
// `count` entries each (the stencil size), ascending by structure; the last
// entry is the top structure and its medium is the target medium.
struct StencilPairs {
  const std::int32_t* structures = nullptr;
  const std::uint16_t* media = nullptr;
  int count = 0;
  // Set by the integrators for the points of one stencil, else none.
  const StencilGather* gather = nullptr;

  std::uint16_t target() const { return media[count - 1]; }
};

class FillIntegrator {
 public:
  virtual ~FillIntegrator() = default;

  // The share (and for volume and area, the normal) of the whole stencil.
  // `media` are the stencil's medium ids, one per point.
  virtual FillResult integrate(const StencilSample* samples, const SimulationSpec& spec,
                               const std::uint16_t* media, const StencilPairs& pairs, int axis,
                               bool sampled) const = 0;
  // In analytic mode, the volume and area integrators replace the normal by
  // the normalised sum of the normals of the points sharing the reference
  // point's medium; the others change nothing.
  virtual void accumulate_normal(const StencilSample* samples, const std::uint16_t* media, int reference,
                                 bool sampled, FillResult& result) const;
  // One simplex, given by the stencil indexes of its vertices.
  virtual FillResult simplex_fraction(const StencilSample* samples, const int* vertices,
                                      const SimulationSpec& spec, const std::uint16_t* media,
                                      const StencilPairs& pairs, int axis, bool sampled) const = 0;

  virtual int stencil_size() const = 0;
};

class VolumeFillIntegrator final : public FillIntegrator {
 public:
  explicit VolumeFillIntegrator(TetrahedronSampleSet samples) : samples_(std::move(samples)) {}
  FillResult integrate(const StencilSample* samples, const SimulationSpec& spec, const std::uint16_t* media,
                       const StencilPairs& pairs, int axis, bool sampled) const override;
  void accumulate_normal(const StencilSample* samples, const std::uint16_t* media, int reference, bool sampled,
                         FillResult& result) const override;
  FillResult simplex_fraction(const StencilSample* samples, const int* vertices, const SimulationSpec& spec,
                              const std::uint16_t* media, const StencilPairs& pairs, int axis,
                              bool sampled) const override;
  int stencil_size() const override { return 11; }
  const SimplexSampleSet& sample_set() const { return samples_; }

 private:
  TetrahedronSampleSet samples_;
};

class AreaFillIntegrator final : public FillIntegrator {
 public:
  explicit AreaFillIntegrator(TriangleSampleSet samples) : samples_(std::move(samples)) {}
  FillResult integrate(const StencilSample* samples, const SimulationSpec& spec, const std::uint16_t* media,
                       const StencilPairs& pairs, int axis, bool sampled) const override;
  void accumulate_normal(const StencilSample* samples, const std::uint16_t* media, int reference, bool sampled,
                         FillResult& result) const override;
  FillResult simplex_fraction(const StencilSample* samples, const int* vertices, const SimulationSpec& spec,
                              const std::uint16_t* media, const StencilPairs& pairs, int axis,
                              bool sampled) const override;
  int stencil_size() const override { return 5; }
  const SimplexSampleSet& sample_set() const { return samples_; }

 private:
  TriangleSampleSet samples_;
};

class LineFillIntegrator final : public FillIntegrator {
 public:
  explicit LineFillIntegrator(SegmentSampleSet samples) : samples_(std::move(samples)) {}
  FillResult integrate(const StencilSample* samples, const SimulationSpec& spec, const std::uint16_t* media,
                       const StencilPairs& pairs, int axis, bool sampled) const override;
  FillResult simplex_fraction(const StencilSample* samples, const int* vertices, const SimulationSpec& spec,
                              const std::uint16_t* media, const StencilPairs& pairs, int axis,
                              bool sampled) const override;
  int stencil_size() const override { return 3; }
  const SimplexSampleSet& sample_set() const { return samples_; }

 private:
  SegmentSampleSet samples_;
};

class FaceFillIntegrator final : public FillIntegrator {
 public:
  explicit FaceFillIntegrator(TriangleSampleSet samples) : samples_(std::move(samples)) {}
  FillResult integrate(const StencilSample* samples, const SimulationSpec& spec, const std::uint16_t* media,
                       const StencilPairs& pairs, int axis, bool sampled) const override;
  FillResult simplex_fraction(const StencilSample* samples, const int* vertices, const SimulationSpec& spec,
                              const std::uint16_t* media, const StencilPairs& pairs, int axis,
                              bool sampled) const override;
  int stencil_size() const override { return 9; }
  const SimplexSampleSet& sample_set() const { return samples_; }

 private:
  TriangleSampleSet samples_;
};

// Fills `gather` for the n points of a sampled stencil; false when no ball
// can hold the points that the samples are classified at (they could wrap
// across a periodic boundary or have images there, or are not finite).
bool gather_stencil(const SimulationSpec& spec, const StencilSample* samples, int n, const StencilPairs& pairs,
                    StencilGather& gather);

// The gather of one simplex of the stencil (its n vertex positions) from
// the stencil's: the answers still mixed over the stencil, asked again over
// the simplex. False when no ball can be told.
bool refine_gather(const SimulationSpec& spec, const Vec3* points, int n, const StencilPairs& pairs,
                   StencilGather& refined);

// A clip's operand hints over a ball that holds the given query points
// (clamped and wrapped already); false when no ball can be told.
bool clip_hints_at(const SimulationSpec& spec, const ClipOperation& clip, const Vec3* points, int n,
                   OperandHints& hints);

// The sampled search: walks the pair lists from the top structure down,
// skipping repeated structure numbers; the first entry whose structure
// contains the point (or a background entry) decides, and the point matches
// when that entry's medium is the target. `decided` is the deciding
// structure, or -1 when none (no match, or the background entry).
bool find_containing_structure(const SimulationSpec& spec, const StencilPairs& pairs, const Vec3& point,
                               std::int32_t& decided);

// Line and face simplices: the share of sample points, clamped and wrapped,
// that match the target.
double sampled_fill_fraction(const SimplexSampleSet& set, const StencilSample* const* vertices,
                             const SimulationSpec& spec, const StencilPairs& pairs);

// What a volume or area simplex's sampling needs besides its points.
struct SampleContext {
  const SimulationSpec* spec = nullptr;
  StencilPairs pairs;
  int axis = 0;
  // The simplex's vertex positions clamped to the extrusion bounds (filled
  // only with the outer-surface flag).
  Vec3 clamped[4];
  int vertex_count = 0;
  // Another structure of the target medium is present: a sampled normal
  // is dropped where the surface lies inside the target medium.
  bool outer_surface = false;
};

// The share (1 or 0) and surface normal of one sample point.
FillResult sample_point_medium(const SampleContext& context, const Vec3& point);

// Every sample point of the set, averaged.
FillResult all_samples_fill_fraction(const SimplexSampleSet& set, const StencilSample* const* vertices,
                                     const SampleContext& context);

// The first `keep` points, and all of them only when one contradicts the
// expected match.
FillResult adaptive_fill_fraction(const SimplexSampleSet& set, const StencilSample* const* vertices,
                                  const SampleContext& context, bool expected_match);

}  // namespace kalvorn
