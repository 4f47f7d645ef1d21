// The vector-fitting engine is compiled once per x86 ISA level (baseline,
// AVX2, AVX-512; vector_fit_<isa>.cpp) and picked at run time, so the
// default build stays portable while its matrix products run at the speed
// the CPU allows. Each variant renames Eigen's namespace and keeps all else
// internal; only this pointer-and-count interface crosses between them, so
// no template of Eigen or the standard library is shared.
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
};

struct EngineOutput {
  std::complex<double>* poles = nullptr;     // n_poles entries
  std::complex<double>* residues = nullptr;  // n_rows x (n_poles + 1), row-major
  double frequency_scaling = 0.0;
  double rms_error = -1.0;  // -1.0: failed, nothing else to be read
};

// The caller has checked admission and row lengths.
using EngineFit = void (*)(const EngineInput&, EngineOutput&);

struct EngineVariant {
  const char* name;
  EngineFit fit[8];  // index 4 * real + 2 * feedthrough + stable
};

const EngineVariant* engine_baseline();
const EngineVariant* engine_avx2();    // null when not built for this target
const EngineVariant* engine_avx512();  // null when not built for this target

// The variants this CPU runs, best first; the baseline is always last.
std::vector<const EngineVariant*> engine_variants();

}  // namespace extras::vectorfit::detail
