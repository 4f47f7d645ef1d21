// The S-matrix side of the _eme_ bindings: the record as a Python tuple of
// four arrays and the converted arrays of one tuple read in place. The
// shared conversions, checks and guard come with it.
#pragma once

#include "extension/exception_guard.h"
#include "extension/numpy_args_py.h"
#include "extension/py_ref.h"
#include "extension/eme/smatrix.h"

namespace extras::py {

// The record as the tuple (S11, S12, S21, S22).
Ref smatrix_to_tuple(const eme::SMatrix& s);
// The four converted arrays of an S-matrix, whose shapes have been checked;
// they stay alive (and so does the view of them) as long as this does.
struct SMatrixArrays {
  Ref S11, S12, S21, S22;
  eme::BlockView view() const;
};

}  // namespace extras::py
