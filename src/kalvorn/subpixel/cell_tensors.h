// The averaged permittivity and permeability tensors of one cell, and the
// results of one subdomain at one frequency.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace kalvorn {

struct CellTensors {
  // 0..8 the permittivity, 9..17 the permeability, each row-major.
  std::complex<float> entries[18];

  static CellTensors identity() {
    CellTensors t{};
    for (int d : {0, 4, 8, 9, 13, 17}) t.entries[d] = 1.0f;
    return t;
  }
};
static_assert(sizeof(CellTensors) == 144, "CellTensors is 18 complex floats");

struct FrequencyBlock {
  std::int64_t nx = 0, ny = 0, nz = 0;
  // Cell (i, j, k) of the subdomain, relative to its first cell, at (i ny + j) nz + k.
  std::vector<CellTensors> cells;
};

}  // namespace kalvorn
