// The AVX-512 variant of the engine (the build adds -mavx512f -mavx512dq
// -mavx512vl -mavx512bw -mavx2 -mfma to this file on x86-64).
#include "extension/vectorfit/vector_fit_engine.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && defined(__AVX512BW__) && defined(__FMA__)
#define Eigen quelvox_eigen_vf_avx512
#define QUELVOX_VECTOR_FIT_NAME "avx512"
#define QUELVOX_VECTOR_FIT_ACCESSOR engine_avx512
#include "extension/vectorfit/vector_fit_impl.h"
#else
namespace extras::vectorfit::detail {
const EngineVariant* engine_avx512() { return nullptr; }
}  // namespace extras::vectorfit::detail
#endif
