#include "extension/analyses/relax_courant.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace extras {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::size_t cell_count(const AxisBoundaries& b) { return b.empty() ? 0 : b.size() - 1; }

std::vector<double> cell_widths(const AxisBoundaries& b) {
  std::vector<double> widths(cell_count(b));
  for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = b[i + 1] - b[i];
  return widths;
}

// Cells by ascending width, NaN widths (from NaN or infinite boundaries)
// last, so that the order is well defined whatever the input.
std::vector<long> cells_by_width(const std::vector<double>& widths) {
  std::vector<std::pair<double, long>> keyed;
  keyed.reserve(widths.size());
  std::vector<long> nan_cells;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (std::isnan(widths[i])) {
      nan_cells.push_back(static_cast<long>(i));
    } else {
      keyed.emplace_back(widths[i], static_cast<long>(i));
    }
  }
  // Merge sort: graded axes (V-shaped widths) drive introsort into its heap fallback.
  std::stable_sort(keyed.begin(), keyed.end());
  std::vector<long> order;
  order.reserve(widths.size());
  for (const auto& k : keyed) order.push_back(k.second);
  order.insert(order.end(), nan_cells.begin(), nan_cells.end());
  return order;
}

double smallest_width(const AxisBoundaries& b) {
  double smallest = kInfinity;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) smallest = std::min(smallest, b[i + 1] - b[i]);
  return smallest;
}

// Smallest and largest width of each size cluster, in ascending order: a
// cluster takes the following distinct widths less than 1 % above its first.
void size_clusters(const std::vector<double>& widths, const std::vector<long>& order, std::vector<double>* lows,
                   std::vector<double>* highs) {
  std::vector<double> sorted;
  sorted.reserve(order.size());
  for (long c : order) {
    if (sorted.empty() || !(widths[c] == sorted.back())) sorted.push_back(widths[c]);
  }
  for (std::size_t i = 0; i < sorted.size();) {
    const double h = sorted[i];
    std::size_t j = i + 1;
    while (j < sorted.size() && (sorted[j] - h) / h < 0.01) ++j;
    lows->push_back(h);
    highs->push_back(sorted[j - 1]);
    i = j;
  }
}

// The small-cell mask of a rising threshold, kept up to date as cells fall
// below it: every cell is masked once, and a split run relabels its shorter
// part, so a whole sweep costs O(N log N) instead of one O(N) mask per
// candidate.
class SweptMask {
 public:
  SweptMask(const std::vector<double>& widths, const std::vector<long>& order)
      : widths_(widths),
        order_(order),
        n_(static_cast<long>(widths.size())),
        run_of_(widths.size(), 0),
        kept_(widths.size(), true) {
    begin_.reserve(widths.size() + 1);
    end_.reserve(widths.size() + 1);
    begin_.push_back(0);
    end_.push_back(n_);
    unmasked_ = n_;
  }

  // Masks every cell narrower than `threshold`; thresholds must not decrease.
  void raise_to(double threshold) {
    while (next_ < n_ && threshold > widths_[order_[next_]]) mask_cell(order_[next_++]);
  }

  long runs() const { return 1 + transitions_; }
  long unmasked() const { return unmasked_; }

  double smallest_unmasked_width() {
    while (first_kept_ < n_ && !kept_[order_[first_kept_]]) ++first_kept_;
    return first_kept_ < n_ ? widths_[order_[first_kept_]] : kInfinity;
  }

 private:
  bool is_kept(long b, long e) const { return e - b >= 3 || (b == 0 && e == n_); }

  void add_run(long b, long e, int sign) {
    if (!is_kept(b, e)) return;
    unmasked_ += sign * (e - b);
    transitions_ += sign * ((b > 0 ? 1 : 0) + (e < n_ ? 1 : 0));
  }

  void mask_cell(long i) {
    const long run = run_of_[i];
    const long b = begin_[run], e = end_[run];
    const bool was_kept = is_kept(b, e);
    add_run(b, e, -1);
    add_run(b, i, +1);
    add_run(i + 1, e, +1);
    kept_[i] = false;
    if (was_kept) {
      if (!is_kept(b, i)) std::fill(kept_.begin() + b, kept_.begin() + i, false);
      if (!is_kept(i + 1, e)) std::fill(kept_.begin() + i + 1, kept_.begin() + e, false);
    }
    // The longer part keeps the run's label, the shorter one gets a new one.
    long lb = b, le = i, sb = i + 1, se = e;
    if (le - lb < se - sb) {
      std::swap(lb, sb);
      std::swap(le, se);
    }
    begin_[run] = lb;
    end_[run] = le;
    if (se > sb) {
      const long fresh = static_cast<long>(begin_.size());
      begin_.push_back(sb);
      end_.push_back(se);
      for (long c = sb; c < se; ++c) run_of_[c] = fresh;
    }
  }

  const std::vector<double>& widths_;
  const std::vector<long>& order_;  // cells by ascending width
  long n_;
  std::vector<long> run_of_;  // run label of each unmasked cell
  std::vector<long> begin_, end_;  // unmasked runs [begin, end) by label
  std::vector<bool> kept_;  // unmasked in the merged mask
  long next_ = 0, first_kept_ = 0;
  long unmasked_ = 0, transitions_ = 0;
};

}  // namespace

std::vector<bool> small_cell_mask(const AxisBoundaries& boundaries, double threshold) {
  const std::vector<double> widths = cell_widths(boundaries);
  const std::size_t n = widths.size();
  std::vector<bool> mask(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = threshold > widths[i];
  for (std::size_t j = 0; j < n;) {
    if (mask[j]) {
      ++j;
      continue;
    }
    std::size_t k = j;
    while (k < n && !mask[k]) ++k;
    if (k - j < 3 && !(j == 0 && k == n)) std::fill(mask.begin() + j, mask.begin() + k, true);
    j = k;
  }
  return mask;
}

double find_subcycling_threshold(const AxisBoundaries& boundaries, double m_o1, double m_o2, double* efficiency) {
  const std::vector<double> widths = cell_widths(boundaries);
  const double a = 1.0 / (m_o1 * m_o1);
  const double b = 1.0 / (m_o2 * m_o2);
  const double d_min = smallest_width(boundaries);
  const double q = 1.0 / (d_min * d_min) + a + b;
  const double half_all = 0.5 * std::sqrt(q / (a + b));

  double best = half_all > 1.0 ? half_all : 1.0;
  double threshold = half_all > 1.0 ? -1.0 : 0.0;

  const std::vector<long> order = cells_by_width(widths);
  std::vector<double> lows, highs;
  size_clusters(widths, order, &lows, &highs);
  if (lows.size() > 1) {
    SweptMask mask(widths, order);
    const double n = static_cast<double>(widths.size());
    for (std::size_t c = 1; c < lows.size(); ++c) {
      const double candidate = (highs[c - 1] + lows[c]) * 0.5;
      // NaN widths sort last: from here on every candidate masks nothing,
      // which never beats the start efficiency.
      if (std::isnan(candidate)) break;
      mask.raise_to(candidate);
      if (mask.runs() > 15 || mask.unmasked() == 0) continue;
      const double w = mask.smallest_unmasked_width();
      const double v = static_cast<double>(mask.unmasked()) / n;
      const double e = std::sqrt(q / (1.0 / (w * w) + a + b)) / (2.0 * (1.0 - v) + v);
      if (e > best) {
        best = e;
        threshold = candidate;
      }
    }
  }
  *efficiency = best;
  return threshold;
}

AxisCourantResult axis_courant_factor(const std::array<AxisBoundaries, 3>& boundaries, int axis) {
  double q[3];
  for (int k = 0; k < 3; ++k) {
    const double m = smallest_width(boundaries[k]);
    q[k] = 1.0 / (m * m);
  }
  const int o1 = (axis + 1) % 3, o2 = (axis + 2) % 3;
  double efficiency = 1.0;
  const double threshold = find_subcycling_threshold(boundaries[axis], smallest_width(boundaries[o1]),
                                                     smallest_width(boundaries[o2]), &efficiency);
  if (threshold == 0.0) return {0.0, 1.0, 1.0};
  double d = q[o1] + q[o2];  // the whole axis stepped apart
  if (threshold > 0.0) {
    const std::vector<bool> mask = small_cell_mask(boundaries[axis], threshold);
    double t = kInfinity;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (!mask[i]) t = std::min(t, boundaries[axis][i + 1] - boundaries[axis][i]);
    }
    d = 1.0 / (t * t) + q[o1] + q[o2];
  }
  return {threshold, std::sqrt((q[0] + q[1] + q[2]) / d), efficiency};
}

double relax_courant(const std::array<AxisBoundaries, 3>& boundaries, const std::array<bool, 3>& simple_bc) {
  double factor = 1.0, efficiency = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    if (!simple_bc[axis]) continue;
    const AxisCourantResult r = axis_courant_factor(boundaries, axis);
    if (r.threshold != 0.0 && r.efficiency > efficiency) {
      factor = r.factor;
      efficiency = r.efficiency;
    }
  }
  return factor;
}

}  // namespace extras
