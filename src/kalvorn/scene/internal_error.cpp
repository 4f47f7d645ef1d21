#include "kalvorn/scene/internal_error.h"

#include <cstdio>
#include <cstdlib>

namespace kalvorn {

void internal_error() {
  std::fputs("An internal error has occured. Please contact Zarnokel support.", stderr);
  // _Exit rather than exit: other threads of a parallel loop may still be
  // running, and static destructors must not pull data from under them.
  // Buffered output written so far still reaches its stream.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kalvorn
