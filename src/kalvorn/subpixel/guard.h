// Every C++ exception inside the engine (allocation failure above all) ends
// the process through the internal-error exit rather than std::terminate,
// also inside OpenMP regions, which no exception may leave.
#pragma once

#include "kalvorn/scene/internal_error.h"

namespace kalvorn {

template <class Body>
void run_guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    internal_error();
  }
}

}  // namespace kalvorn
