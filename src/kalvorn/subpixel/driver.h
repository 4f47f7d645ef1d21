// The coefficient driver: one job of _gencoeffs from the input files to the
// output file, and the fixed sequence of passes over one subdomain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kalvorn/subpixel/cell_tensors.h"
#include "kalvorn/subpixel/fill_integrators.h"
#include "kalvorn/subpixel/structure_grid.h"

namespace kalvorn {

class Grid;
struct SimulationSpec;

// The job's subpixel_scheme and its four fill integrators, built once per
// job (destroyed face, line, area, volume).
struct FillIntegratorSet {
  int subpixel_scheme = 0;
  std::unique_ptr<VolumeFillIntegrator> volume;
  std::unique_ptr<AreaFillIntegrator> area;
  std::unique_ptr<LineFillIntegrator> line;
  std::unique_ptr<FaceFillIntegrator> face;
};

// Every sample set has 30 points, seed mode 0 and 8 well-spread points.
FillIntegratorSet build_fill_integrators(int subpixel_scheme);

// argv: "gencoeffs", the specification JSON path, the input HDF5 path, the
// frequency HDF5 path, the output path, subpixel_scheme as decimal text.
// Returns 0 when the output is written, 1 when the specification does not
// load; an inconsistent input ends the process through the internal error.
int gencoeffs_main(const char* const argv[6]);

// The passes of one subdomain over its cell range (x0, x1, y0, y1, z0, z1):
// sizes `blocks` (one per frequency, identity tensors), paints the structure
// grid and fills the cells the passes reach. Returns 0.
int run_subpixel_averaging(const FillIntegratorSet& integrators, const std::int64_t& thread_count,
                           const Grid& grid, const SimulationSpec& spec,
                           const std::array<std::int64_t, 6>& cell_range, const std::vector<float>& frequencies,
                           std::vector<FrequencyBlock>& blocks);

// The buffers of a subdomain, kept for the next one: allocated once (grown
// to the largest subdomain) and, between subdomains, returned to their
// initial state only where the passes wrote: the identity in the cells that
// the averaging reached, -1 in the painted part of the structure grid.
struct SubdomainBuffers {
  std::vector<FrequencyBlock> blocks;  // the last subdomain's results until release
  StructureGrid structure_grid;
  bool blocks_hold_identity = false;
  std::array<std::int64_t, 6> cell_range{};
  std::array<std::int64_t, 6> averaged{};  // the cells the averaging reached (global indexes)

  // Resets what the last subdomain wrote, once its results are written.
  void release();
};

// run_subpixel_averaging over reused buffers; the results are in
// buffers.blocks until buffers.release().
int run_subpixel_averaging(const FillIntegratorSet& integrators, const std::int64_t& thread_count,
                           const Grid& grid, const SimulationSpec& spec,
                           const std::array<std::int64_t, 6>& cell_range, const std::vector<float>& frequencies,
                           SubdomainBuffers& buffers);

}  // namespace kalvorn
