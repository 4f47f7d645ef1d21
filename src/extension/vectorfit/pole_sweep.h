// Starting poles for both models and the sweep over pole counts that
// `_vector_fit` runs when it is given no poles.
#pragma once

#include <cstdint>
#include <vector>

#include "extension/vectorfit/vector_fit.h"

namespace extras::vectorfit {

// Complex model: K poles -loss|w| - jw, w linearly spaced from 2*pi*min(f)
// to 2*pi*max(f) (signs kept); K = 1 takes the band centre. Fills the
// pre-sized `poles`; nothing happens when it is empty.
void make_initial_poles_complex(const std::vector<double>& frequencies, double loss_factor,
                                std::vector<Complex>& poles);

// Real-coefficient model: K/2 conjugate pairs at log-spaced |f| (the lowest
// one a tenth lower when a frequency is exactly 0), and for odd K one real
// pole -pi (lo + hi) in the last position.
void make_initial_poles_real(const std::vector<double>& frequencies, double loss_factor,
                             std::vector<Complex>& poles);

// Every complex pole followed by its conjugate: the first exact conjugate
// later in the list is moved up next to it, or one is added.
std::vector<Complex> complete_conjugate_pairs(const std::vector<Complex>& poles);

struct SweepOptions {
  std::int64_t min_poles = 1;
  std::int64_t max_poles = 10;
  double loss_factor = 1e-3;
  double rms_error_tolerance = 1e-4;
  std::int64_t max_iterations = 100;
  std::int64_t max_stale_iterations = 3;
  bool real = false;
  bool feedthrough = false;
  bool stable = true;
};

// Fits K = min_poles, min_poles + 1, .. from generated starting poles until
// the best RMS error is at or below the tolerance or K passes max_poles (or
// the largest count the data admit). Keeps the record with the strictly
// smallest RMS error (the smaller K on a tie). Returns false when no count
// gave a usable record.
bool sweep_pole_counts(const std::vector<double>& frequencies, const Rows& rows, const SweepOptions& options,
                       VectorFitResult& best);

}  // namespace extras::vectorfit
