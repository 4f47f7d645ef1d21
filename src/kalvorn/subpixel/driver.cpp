#include "kalvorn/subpixel/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/scene/simulation_spec.h"
#include "kalvorn/subpixel/conformal.h"
#include "kalvorn/subpixel/grid.h"
#include "kalvorn/subpixel/hdf5_files.h"
#include "kalvorn/subpixel/pec_edges.h"
#include "kalvorn/subpixel/structure_grid.h"
#include "kalvorn/subpixel/tensor_averaging.h"

namespace kalvorn {
namespace {

constexpr std::uint64_t kSamplePoints = 30;
constexpr std::uint64_t kWellSpreadPoints = 8;

int run_job(const char* const argv[6]) {
  SimulationSpec spec;
  if (load_simulation_spec(spec, argv[1], argv[2]) != 0) {
    std::fputs("Error loading simulation specification JSON file.\n", stderr);
    return 1;
  }
  // Every HDF5 call below is checked here; the library's own reports would
  // only precede the internal-error message.
  Hdf5ErrorsSilenced quiet;

  std::vector<Subdomain> subdomains;
  read_subdomains(argv[2], subdomains);
  const std::vector<float> frequencies = read_frequencies(argv[3]);
  for (Subdomain& subdomain : subdomains) subdomain.freqs = frequencies;
  std::array<std::vector<float>, 3> lines = read_grid_lines(argv[2]);
  const std::int64_t nx = static_cast<std::int64_t>(lines[0].size()) - 1;
  const std::int64_t ny = static_cast<std::int64_t>(lines[1].size()) - 1;
  const std::int64_t nz = static_cast<std::int64_t>(lines[2].size()) - 1;
  const Grid grid(nx, ny, nz, std::move(lines[0]), std::move(lines[1]), std::move(lines[2]));
  check_subdomain_spans(subdomains, grid);

  const int scheme = std::atoi(argv[5]);
  if (static_cast<unsigned>(scheme) > 2u) internal_error();
  const FillIntegratorSet integrators = build_fill_integrators(scheme);
  const std::int64_t thread_count = 1;

  OutputFile output(argv[4]);
  // Allocating and filling the buffers afresh for every subdomain costs a
  // page fault per page and a pass over all of them.
  SubdomainBuffers buffers;
  for (std::size_t index = 0; index < subdomains.size(); ++index) {
    const Subdomain& subdomain = subdomains[index];
    const std::array<std::int64_t, 6> cell_range{subdomain.span[0], subdomain.span[1], subdomain.span[2],
                                                 subdomain.span[3], subdomain.span[4], subdomain.span[5]};
    run_subpixel_averaging(integrators, thread_count, grid, spec, cell_range, subdomain.freqs, buffers);
    const hid_t group = create_output_group(output.id(), subdomain.name);
    write_subdomain_field(group, subdomains, "eps", buffers.blocks, index);
    write_subdomain_field(group, subdomains, "mu", buffers.blocks, index);
    close_output_group(group);
    buffers.release();
  }
  output.commit();
  return 0;
}

}  // namespace

FillIntegratorSet build_fill_integrators(int subpixel_scheme) {
  FillIntegratorSet set;
  set.subpixel_scheme = subpixel_scheme;
  set.volume = std::make_unique<VolumeFillIntegrator>(TetrahedronSampleSet(kSamplePoints, 0, kWellSpreadPoints));
  set.area = std::make_unique<AreaFillIntegrator>(TriangleSampleSet(kSamplePoints, 0, kWellSpreadPoints));
  set.line = std::make_unique<LineFillIntegrator>(SegmentSampleSet(kSamplePoints, 0, kWellSpreadPoints));
  // Uses triangles like the area set, because the face integrator also splits its stencil into
  // triangles, eight instead of four.
  set.face = std::make_unique<FaceFillIntegrator>(TriangleSampleSet(kSamplePoints, 0, kWellSpreadPoints));
  return set;
}

int gencoeffs_main(const char* const argv[6]) {
  try {
    return run_job(argv);
  } catch (...) {
    internal_error();
  }
}

int run_subpixel_averaging(const FillIntegratorSet& integrators, const std::int64_t& thread_count,
                           const Grid& grid, const SimulationSpec& spec,
                           const std::array<std::int64_t, 6>& cell_range, const std::vector<float>& frequencies,
                           std::vector<FrequencyBlock>& blocks) {
  SubdomainBuffers buffers;
  buffers.blocks = std::move(blocks);
  run_subpixel_averaging(integrators, thread_count, grid, spec, cell_range, frequencies, buffers);
  blocks = std::move(buffers.blocks);
  return 0;
}

void SubdomainBuffers::release() {
  reset_to_identity(blocks, averaged, cell_range[0], cell_range[2], cell_range[4]);
  blocks_hold_identity = true;
  structure_grid.clear_painted();
}

int run_subpixel_averaging(const FillIntegratorSet& integrators, const std::int64_t& thread_count,
                           const Grid& grid, const SimulationSpec& spec,
                           const std::array<std::int64_t, 6>& cell_range, const std::vector<float>& frequencies,
                           SubdomainBuffers& buffers) {
  TensorAveragingJob job(frequencies, buffers.blocks, cell_range, spec, spec.needs_edge_correction || spec.has_pmc,
                         buffers.blocks_hold_identity);
  buffers.blocks_hold_identity = false;
  buffers.cell_range = cell_range;

  // The modal PEC frames are painted after the PEC edge classification, so
  // that they never take part in it.
  bool has_frame = false;
  for (const auto& structure : spec.structures) has_frame = has_frame || structure->is_modal_pec_frame;
  const bool frame_pass = spec.needs_edge_correction &&
                          (spec.pec_edge_correction || spec.lossy_metal_edge_correction) && has_frame;

  // The records of the faces below the subdomain's lower boundary share
  // their sides with its cells, and the edge codes of its upper nodes look at
  // the cells above: with edge correction the passes work over the subdomain
  // widened by one cell on each side (within the grid), so that any split
  // of the grid gives the records of the whole; only the subdomain's own
  // cells are averaged.
  std::array<std::int64_t, 6> work = cell_range;
  if (spec.needs_edge_correction) {
    for (int a = 0; a < 3; ++a) {
      work[2 * a] = std::max<std::int64_t>(cell_range[2 * a] - 1, 0);
      work[2 * a + 1] = std::min(cell_range[2 * a + 1] + 1, grid.cell_count(a));
    }
  }
  StructureGrid& structure_grid = buffers.structure_grid;
  structure_grid.build(work, grid, spec.structures, thread_count, spec,
                       frame_pass ? PAINT_WITHOUT_MODAL_PEC_FRAMES : PAINT_ALL);
  ConformalBuffers conformal;
  if (spec.needs_edge_correction) {
    conformal.resize(work[1] - work[0], work[3] - work[2], work[5] - work[4]);
    if (spec.pec_edge_correction || spec.lossy_metal_edge_correction) {
      if (frequencies.empty()) internal_error();
      const float middle = (frequencies.front() + frequencies.back()) / 2.0f;
      classify_pec_edges(spec, grid, structure_grid, thread_count, conformal, middle);
      if (frame_pass) {
        structure_grid.paint_structures(grid, spec.structures, thread_count, spec, PAINT_MODAL_PEC_FRAMES);
      }
    }
    build_conformal_records(spec, grid, structure_grid, integrators, thread_count, conformal);
  }
  average_cells(integrators, thread_count, grid, spec, structure_grid, job, conformal, &cell_range);
  buffers.averaged = averaged_cells(structure_grid, cell_range);
  return 0;
}

}  // namespace kalvorn
