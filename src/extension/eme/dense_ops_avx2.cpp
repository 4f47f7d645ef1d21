// The AVX2 + FMA variant (the build adds -mavx2 -mfma to this file on x86-64).
#include "extension/eme/dense_ops.h"

#if defined(__AVX2__) && defined(__FMA__)
#define Eigen quelvox_eigen_avx2
#define QUELVOX_DENSE_OPS_NAME "avx2"
#define QUELVOX_DENSE_OPS_ACCESSOR dense_ops_avx2
#include "extension/eme/dense_ops_impl.h"
#else
namespace extras::eme::detail {
const DenseOps* dense_ops_avx2() { return nullptr; }
}  // namespace extras::eme::detail
#endif
