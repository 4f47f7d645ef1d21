/*
 * Builds a set of barycentric points entirely during construction. The base constructor seeds the
 * generator, then the derived one has the points drawn, normalised and reordered so that a
 * well-spread subset comes first. All steps share one flat coordinate array, n values per point,
 * and the order of the draws fixes which points a given seed yields.
 */
#include "kalvorn/subpixel/sample_sets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kalvorn/scene/math.h"

namespace kalvorn {

SimplexSampleSet::SimplexSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep, int n)
    : count_(count), rng_(5489u), seed_mode_(seed_mode), n_(n), coordinates_(count * n, 0.0),
      keep_(std::min(count, keep)) {
  if (seed_mode == 0) {
    rng_.seed(0u);
  } else if (seed_mode == 1) {
    std::random_device source;
    rng_.seed(source());
  }
}

SegmentSampleSet::SegmentSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep)
    : SimplexSampleSet(count, seed_mode, keep, 2) {
  // Called here and not in the base constructor, where the virtual call could not yet reach this
  // class's override.
  generate();
}

TriangleSampleSet::TriangleSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep)
    : SimplexSampleSet(count, seed_mode, keep, 3) {
  generate();
}

TetrahedronSampleSet::TetrahedronSampleSet(std::uint64_t count, int seed_mode, std::uint64_t keep)
    : SimplexSampleSet(count, seed_mode, keep, 4) {
  generate();
}

void SimplexSampleSet::draw_and_order() {
  for (double& u : coordinates_) u = uniform_random(0.0, 1.0, rng_);
  // Normalised exponentials are uniform on the simplex; the clamp keeps the
  // logarithm finite and every coordinate strictly positive.
  for (std::uint64_t i = 0; i < count_; ++i) {
    double* p = coordinates_.data() + i * n_;
    double sum = 0.0;
    for (int k = 0; k < n_; ++k) {
      const double u = std::min(std::max(p[k], kNegligible), 1.0 - kNegligible);
      p[k] = -std::log(u);
      sum += p[k];
    }
    // For n = 2, draws of 0.5 and 0.25 give 0.693 and 1.386, which become 1/3 and 2/3.
    for (int k = 0; k < n_; ++k) p[k] /= sum;
  }
  order_well_spread();
}

// Farthest-point ordering of the first `keep` points, starting from the point
// nearest the centroid; ties go to the lower index, and the points left over
// keep their drawn order.
void SimplexSampleSet::order_well_spread() {
  // This also covers an empty set, since keep_ never exceeds count_, so point(0) below exists.
  if (keep_ == 0 || keep_ >= count_) return;
  const int n = n_;
  auto distance = [&](const double* a, const double* b) {
    double d = 0.0;
    for (int k = 0; k < n; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
    return d;
  };
  std::vector<double> centroid(n, 1.0 / n);
  std::vector<bool> chosen(count_, false);
  std::vector<double> nearest(count_, DBL_MAX);
  std::vector<double> ordered;
  ordered.reserve(coordinates_.size());

  std::uint64_t next = 0;
  double best = distance(point(0), centroid.data());
  for (std::uint64_t i = 1; i < count_; ++i) {
    const double d = distance(point(i), centroid.data());
    if (d < best) {
      best = d;
      next = i;
    }
  }
  for (std::uint64_t taken = 0;;) {
    chosen[next] = true;
    ordered.insert(ordered.end(), point(next), point(next) + n);
    if (++taken == keep_) break;
    // nearest already holds the minimum over the earlier picks, so only the newest one has to be
    // compared.
    for (std::uint64_t i = 0; i < count_; ++i) {
      if (!chosen[i]) nearest[i] = std::min(nearest[i], distance(point(i), point(next)));
    }
    bool found = false;
    for (std::uint64_t i = 0; i < count_; ++i) {
      if (chosen[i]) continue;
      // best still holds a value from the previous round, so the first candidate must be taken
      // unconditionally.
      if (!found || nearest[i] > best) {
        best = nearest[i];
        next = i;
        found = true;
      }
    }
  }
  for (std::uint64_t i = 0; i < count_; ++i) {
    if (!chosen[i]) ordered.insert(ordered.end(), point(i), point(i) + n);
  }
  // point() reads coordinates_, so the reordered copy replaces it only after the last read.
  coordinates_.swap(ordered);
}

}  // namespace kalvorn
