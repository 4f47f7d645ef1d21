// The HDF5 files of a job: subdomains and grid lines of the input file, the
// frequency file, and the output file of averaged tensors. Every input is
// checked before the output is created; an inconsistent input, and any
// failure to create, write or close the output, takes the internal-error
// exit.
#pragma once

#include <hdf5.h>
#include <sys/types.h>

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kalvorn/subpixel/cell_tensors.h"

namespace kalvorn {

class Grid;

struct Subdomain {
  std::string name;                 // its group in the input file; the output group has the same name
  std::array<std::int32_t, 6> span;  // half-open global cell ranges x0, x1, y0, y1, z0, z1
  std::vector<float> freqs;         // the job's frequency list
};

// ComplexH5Types: the 8-byte compound {"r", "i"} of two native floats,
// created on first use and never closed.
hid_t complex_h5_type();

// Turns off HDF5's own error-stack printing for its lifetime: the engine
// checks every call itself and reports through the internal-error exit.
class Hdf5ErrorsSilenced {
 public:
  Hdf5ErrorsSilenced();
  ~Hdf5ErrorsSilenced();
  Hdf5ErrorsSilenced(const Hdf5ErrorsSilenced&) = delete;
  Hdf5ErrorsSilenced& operator=(const Hdf5ErrorsSilenced&) = delete;

 private:
  H5E_auto2_t function_ = nullptr;
  void* data_ = nullptr;
};

// Appends one Subdomain per group member of "/subdomains", in ascending name
// order; other members are skipped. Each needs an integer "span_inds" of at
// least six values. Returns 0.
int read_subdomains(const char* path, std::vector<Subdomain>& subdomains);

// "freqs" of group "frequency": at least one value.
std::vector<float> read_frequencies(const char* path);

// "x", "y", "z" of group "grid": at least two finite, strictly increasing
// single-precision lines each.
std::array<std::vector<float>, 3> read_grid_lines(const char* path);

// Every span must satisfy 0 <= lo <= hi <= the grid's cell count.
void check_subdomain_spans(const std::vector<Subdomain>& subdomains, const Grid& grid);

// The output file, written under a temporary name in the target's directory
// and renamed over the target only by commit(); a job that ends early (an
// internal error, SIGTERM, SIGHUP or SIGINT included) leaves no partial file
// and any earlier file unchanged. A target that is a symbolic link is
// resolved: the link's final target is replaced and the link stays. A job
// whose parent process has changed since the file was created (its caller
// has gone) takes the internal-error exit instead of replacing the target.
class OutputFile {
 public:
  explicit OutputFile(const std::string& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  hid_t id() const { return file_; }
  // Closes the file and renames it over the target.
  void commit();

 private:
  std::string target_;
  pid_t parent_;
  hid_t file_ = H5I_INVALID_HID;
};

// Creates the group `name` at the root of the output.
hid_t create_output_group(hid_t file, const std::string& name);
void close_output_group(hid_t group);

// Writes dataset "eps" (entries 0..8 of each CellTensors) or "mu" (9..17) of
// subdomain `index`: ComplexH5Types, shape (frequencies, nx, ny, nz, 9),
// contiguous, element [f][i][j][k][c] from cell (i ny + j) nz + k of block f.
void write_subdomain_field(hid_t group, const std::vector<Subdomain>& subdomains, const char* name,
                           const std::vector<FrequencyBlock>& blocks, std::size_t index);

}  // namespace kalvorn
