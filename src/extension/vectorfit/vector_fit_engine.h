// The buffer interface of the vector-fitting engine (vector_fit_engine.cpp),
// which keeps Eigen out of vector_fit.cpp.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace extras::vectorfit::detail {

struct EngineInput {
  const double* frequencies = nullptr;
  std::int64_t n_freqs = 0;
  const std::complex<double>* const* rows = nullptr;  // n_rows rows of n_freqs samples
  std::int64_t n_rows = 0;
  const std::complex<double>* poles = nullptr;  // starting poles, radians per second
  std::int64_t n_poles = 0;
  double tolerance = 0.0;
  std::int64_t max_iterations = 0;
  std::int64_t max_stale_iterations = 0;
  bool real = false;  // the real-coefficient model
  bool feedthrough = false;
  bool stable = false;
};

struct EngineOutput {
  std::complex<double>* poles = nullptr;     // n_poles entries
  std::complex<double>* residues = nullptr;  // n_rows x (n_poles + 1), row-major
  double frequency_scaling = 0.0;
  double rms_error = -1.0;  // -1.0: failed, nothing else to be read
};

// Runs the fit that `in` describes; the caller has checked admission and
// row lengths. Out of memory leaves rms_error at -1.0.
void run_engine(const EngineInput& in, EngineOutput& out);

}  // namespace extras::vectorfit::detail
