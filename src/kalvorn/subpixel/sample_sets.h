// Fixed quadrature points on the unit segment, triangle and tetrahedron, in
// barycentric coordinates. They are drawn once from an MT19937 seeded with 0,
// so every run samples the same points, and reordered so that the first
// `keep` points are spread over the simplex: the adaptive quadrature looks at
// those first.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kalvorn {

class SimplexSampleSet {
 public:
  virtual ~SimplexSampleSet() = default;

  std::uint64_t count() const { return count_; }
  std::uint64_t keep() const { return keep_; }
  int seed_mode() const { return seed_mode_; }
  int dimension() const { return n_; }
  // The n barycentric coordinates of point i; coordinate k weights vertex k.
  const double* point(std::uint64_t i) const { return coordinates_.data() + i * n_; }
  const std::vector<double>& coordinates() const { return coordinates_; }

 protected:
  // Seed mode 0 seeds with 0, 1 with a nondeterministic value, any other
  // mode keeps the default seed 5489. The derived constructor generates.
  SimplexSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep, int n);

  virtual void generate() = 0;

  // Draws count x n uniforms, maps each point to the uniform distribution
  // on the simplex and orders the points (the body shared by every n).
  void draw_and_order();

 private:
  void order_well_spread();

  std::uint64_t count_;
  std::mt19937 rng_;
  int seed_mode_;
  int n_;
  std::vector<double> coordinates_;
  std::uint64_t keep_;
};

class SegmentSampleSet final : public SimplexSampleSet {
 public:
  SegmentSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep);

 protected:
  void generate() override { draw_and_order(); }
};

class TriangleSampleSet final : public SimplexSampleSet {
 public:
  TriangleSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep);

 protected:
  void generate() override { draw_and_order(); }
};

class TetrahedronSampleSet final : public SimplexSampleSet {
 public:
  TetrahedronSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep);

 protected:
  void generate() override { draw_and_order(); }
};

}  // namespace kalvorn
