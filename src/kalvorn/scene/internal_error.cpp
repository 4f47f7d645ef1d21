#include "kalvorn/scene/internal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kalvorn {
namespace {

std::atomic<void (*)()> cleanup_hook{nullptr};

}  // namespace

void set_internal_error_cleanup(void (*cleanup)()) { cleanup_hook.store(cleanup); }

void internal_error() {
  // Taken once, so concurrent callers never run the cleanup twice.
  if (void (*cleanup)() = cleanup_hook.exchange(nullptr)) cleanup();
  std::fputs("An internal error has occured. Please contact Zarnokel support.", stderr);
  // _Exit rather than exit: other threads of a parallel loop may still be
  // running, and static destructors must not pull data from under them.
  // Buffered output written so far still reaches its stream.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kalvorn
