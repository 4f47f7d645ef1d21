// Custom media: media whose values vary from grid cell to grid cell, read
// from the "custom_medium" group of the input HDF5 file, and the small
// dataset readers that the loader and the coefficient driver share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hdf5.h>

#include "kalvorn/scene/medium.h"

namespace kalvorn {

// A medium over nx x ny x nz material cells starting at grid cell `origin`;
// material cell (i', j', k') relative to the origin is (i' ny + j') nz + k'.
class CustomMedium : public Medium {
 public:
  // n[0] n[1] n[2] x 3 values, kind Custom; modulation frequencies 0, no
  // modulation data and no clamping.
  CustomMedium(const std::array<std::int32_t, 3>& n, const std::array<std::int32_t, 3>& origin);

  // Clamps (i, j, k) on the flagged sides; a cell outside the range after
  // clamping is the internal error.
  int cell_index(int i, int j, int k) const override;

  std::array<std::int32_t, 3> n;
  std::array<std::int32_t, 3> origin;
  std::array<float, 3> modulation_frequency{};
  // One (amplitude, phase) pair per entry, per component x, y, z.
  std::array<std::vector<ComplexF>, 3> eps_modulation;
  std::array<std::vector<ComplexF>, 3> sigma_modulation;
  // x low, x high, y low, y high, z low, z high.
  std::array<bool, 6> clamp_sides{};
};

struct CustomMediaSet {
  std::vector<std::shared_ptr<Medium>> media;  // all CustomMedium, in "istr_ind" order
  std::vector<std::int32_t> istr_ind;          // the str_index of each medium's structure
};

// Reads every custom medium of the HDF5 file; a file without the group
// "custom_medium" has none. Throws SpecFormatError when the file cannot be
// opened or a medium's data are missing or inconsistent (a dataset shorter
// or longer than the values that the medium takes from it).
CustomMediaSet load_custom_media(const std::string& hdf5_path);

// Dataset readers: read the whole dataset `name` under `location`, whatever
// its rank, converted by HDF5 to the memory type, and replace the vector's
// contents with it. They return 0 on success and -1, leaving the vector
// unchanged, when the dataset does not exist or cannot be read.
int read_float_dataset(hid_t location, const char* name, std::vector<float>& values);
int read_index_list(hid_t location, const char* name, std::vector<std::int32_t>& values);
int read_int_dataset(hid_t location, const char* name, std::vector<std::uint32_t>& values);
int read_bool_dataset(hid_t location, const char* name, std::vector<bool>& values);

// The pole list of one component: P = floor(ar.size() / cells) poles, pole p
// of cell k at index p cells + k of the four arrays, which must hold at
// least P cells values each.
PoleList build_pole_table(std::size_t cells, const std::vector<float>& ar, const std::vector<float>& ai,
                          const std::vector<float>& cr, const std::vector<float>& ci);

}  // namespace kalvorn
