/*
 * Lists the kernel variants that were compiled in and that this CPU runs, fastest first, and keeps
 * the head as the default. The baseline is added without a CPU check, so the list has an entry for
 * front() to return.
 */
#include "extension/eme/dense_ops.h"

#include "extension/cpu_features.h"

namespace extras::eme {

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

// Each variant has its own Workspace type behind the void pointer, so the table that created the
// handle must delete it.
DenseWorkspace::~DenseWorkspace() { ops_->delete_workspace(handle_); }

}  // namespace extras::eme
