// The AVX-512 variant (the build adds -mavx512f -mavx512dq -mavx512vl
// -mavx512bw -mavx2 -mfma to this file on x86-64).
#include "extension/eme/dense_ops.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && defined(__AVX512BW__)
#define Eigen quelvox_eigen_avx512
#define QUELVOX_DENSE_OPS_NAME "avx512"
#define QUELVOX_DENSE_OPS_ACCESSOR dense_ops_avx512
#include "extension/eme/dense_ops_impl.h"
#else
namespace extras::eme::detail {
const DenseOps* dense_ops_avx512() { return nullptr; }
}  // namespace extras::eme::detail
#endif
