// Whole-device stacking: port 1, cell 0, interface 0, cell 1, ..., the last
// cell, port 2, composed with the star product; optionally with the modal
// amplitudes inside every cell.
#pragma once

#include <string>
#include <vector>

#include "extension/eme/smatrix.h"

namespace extras::eme {

// Where the amplitudes of one cell go (caller-owned, C order (f, m, p)):
// a1, b1 hold nf*nm_cell*nm_port1 values, a2, b2 nf*nm_cell*nm_port2.
// a is the cell's mode travelling towards port 2 at its left plane, b the
// mode travelling towards port 1 at its right plane; 1 and 2 name the port
// whose mode p is incident with unit amplitude.
struct CellCoefficients {
  int nf = 0;
  int nm_cell = 0;
  int nm_port1 = 0;
  int nm_port2 = 0;
  JunctionOutputs amplitudes;
};

struct StackResult {
  SMatrix smatrix;
  bool nan = false;  // a NaN appeared in some partial result
};

// Empty when the lists form a device: at least one cell, one interface fewer,
// every entry with cell 0's frequency count, interface k joining cell k's
// side 2 to cell k+1's side 1, and (square_cells) every cell with nm1 = nm2.
// Otherwise the message naming the first offending entry.
std::string check_device(const std::vector<BlockView>& cells, const std::vector<BlockView>& interfaces,
                         bool square_cells);

// The elements are views, so the caller's buffers are read in place.
// The device S-matrix; port fluxes are nf*N1 and nf*N2 values or null.
// Throws std::invalid_argument unless check_device passes.
StackResult stack_full(const std::vector<BlockView>& cells, const std::vector<BlockView>& interfaces,
                       const cd* port1_flux, const cd* port2_flux);

// The same, also filling one CellCoefficients per cell (sizes as above, with
// nm_port1 = cell 0's nm1 and nm_port2 = the last cell's nm2).
StackResult stack_full_with_coefficients(const std::vector<BlockView>& cells,
                                         const std::vector<BlockView>& interfaces,
                                         const cd* port1_flux, const cd* port2_flux,
                                         const std::vector<CellCoefficients>& coefficients);

}  // namespace extras::eme
