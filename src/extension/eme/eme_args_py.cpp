/*
 * Copies an S-matrix record into a Python tuple of four arrays and, the other way, describes four
 * arrays to the native code by pointer.
 */
#include "extension/eme/eme_args_py.h"

namespace extras::py {

using eme::cd;

Ref smatrix_to_tuple(const eme::SMatrix& s) {
  Ref s11 = new_complex128_array3(s.S11.data(), s.nf, s.nm1, s.nm1);
  // An empty Ref carries the failure to the caller, and the blocks built before it are released on
  // return.
  if (!s11) return s11;
  Ref s12 = new_complex128_array3(s.S12.data(), s.nf, s.nm1, s.nm2);
  if (!s12) return s12;
  Ref s21 = new_complex128_array3(s.S21.data(), s.nf, s.nm2, s.nm1);
  if (!s21) return s21;
  Ref s22 = new_complex128_array3(s.S22.data(), s.nf, s.nm2, s.nm2);
  if (!s22) return s22;
  return Ref(PyTuple_Pack(4, s11.get(), s12.get(), s21.get(), s22.get()));
}

eme::BlockView SMatrixArrays::view() const {
  // The second mode count comes from S22, as S11 has only the first.
  return eme::BlockView{static_cast<int>(extent(S11, 0)), static_cast<int>(extent(S11, 1)),
                        static_cast<int>(extent(S22, 1)), data_of<const cd>(S11), data_of<const cd>(S12),
                        data_of<const cd>(S21), data_of<const cd>(S22)};
}

}  // namespace extras::py
