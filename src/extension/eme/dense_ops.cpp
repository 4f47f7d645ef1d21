#include "extension/eme/dense_ops.h"

namespace extras::eme {
namespace {

bool cpu_runs_avx512() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool cpu_runs_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

std::vector<const DenseOps*> dense_ops_variants() {
  std::vector<const DenseOps*> variants;
  if (const DenseOps* ops = detail::dense_ops_avx512(); ops != nullptr && cpu_runs_avx512()) {
    variants.push_back(ops);
  }
  if (const DenseOps* ops = detail::dense_ops_avx2(); ops != nullptr && cpu_runs_avx2()) {
    variants.push_back(ops);
  }
  variants.push_back(detail::dense_ops_baseline());
  return variants;
}

namespace {
// Chosen when the module loads, so that no call needs a guarded static.
const DenseOps* const kBest = dense_ops_variants().front();
}  // namespace

const DenseOps& dense_ops() { return *kBest; }

DenseWorkspace::DenseWorkspace(const DenseOps& ops) : ops_(&ops), handle_(ops.new_workspace()) {}

DenseWorkspace::~DenseWorkspace() { ops_->delete_workspace(handle_); }

}  // namespace extras::eme
