// The AVX2 + FMA variant of the engine (the build adds -mavx2 -mfma to this file on x86-64).
#include "extension/vectorfit/vector_fit_engine.h"

#if defined(__AVX2__) && defined(__FMA__)
#define Eigen quelvox_eigen_vf_avx2
#define QUELVOX_VECTOR_FIT_NAME "avx2"
#define QUELVOX_VECTOR_FIT_ACCESSOR engine_avx2
#include "extension/vectorfit/vector_fit_impl.h"
#else
namespace extras::vectorfit::detail {
const EngineVariant* engine_avx2() { return nullptr; }
}  // namespace extras::vectorfit::detail
#endif
