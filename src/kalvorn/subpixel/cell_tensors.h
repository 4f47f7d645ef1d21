// The averaged permittivity and permeability tensors of one cell, and the
// results of one subdomain at one frequency.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace kalvorn {

struct CellAnalysis;
struct SimulationSpec;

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

// A row-major 3x3 complex tensor in single precision.
struct ComplexTensor3 {
  std::array<std::complex<float>, 9> entries{};

  static ComplexTensor3 identity() {
    ComplexTensor3 t;
    t.entries[0] = t.entries[4] = t.entries[8] = 1.0f;
    return t;
  }
  std::complex<float>& operator()(int row, int column) { return entries[static_cast<std::size_t>(3 * row + column)]; }
  std::complex<float> operator()(int row, int column) const {
    return entries[static_cast<std::size_t>(3 * row + column)];
  }
  ComplexTensor3 operator+(const ComplexTensor3& other) const {
    ComplexTensor3 sum;
    for (std::size_t e = 0; e < 9; ++e) sum.entries[e] = entries[e] + other.entries[e];
    return sum;
  }
  // Every entry times a real factor.
  ComplexTensor3 scaled(float factor) const {
    ComplexTensor3 product;
    for (std::size_t e = 0; e < 9; ++e) product.entries[e] = entries[e] * factor;
    return product;
  }
};

// The inverse by cofactors; |det| below 2^-23 ends the process through the
// internal error.
ComplexTensor3 invert_complex_tensor(const ComplexTensor3& m);

// Some electric component has a medium that is FullyAnisotropic on its axis.
bool has_fully_anisotropic_medium(const CellAnalysis& analysis, const SimulationSpec& spec);

// The permittivity (and, with compute_mu, the permeability) of global cell
// (i, j, k) at `frequency` from its analysis.
CellTensors evaluate_cell_tensors(const CellAnalysis& analysis, const SimulationSpec& spec, float frequency,
                                  int i, int j, int k, bool compute_mu);

}  // namespace kalvorn
